// The base of file readers, and the registry that finds a reader for a file: by its extension first,
// then by asking each reader whether it can read the file.
#pragma once

#include "Tavik/Export.h"
#include "Tavik/Op.h"
#include "Tavik/TypedParameter.h"

#include <string>
#include <vector>

namespace Tavik
{

class Reader;
TAVIK_DECLARE_PTR( Reader )

class TAVIK_API Reader : public Op
{
public:
    TAVIK_DECLARE_RUNTIMETYPED( Reader, ReaderTypeId, Op )

    // Adds "fileName" (StringParameter, "The name of the file to be loaded."). A null result parameter
    // becomes an ObjectParameter "result" ("The loaded object.") accepting any Object.
    explicit Reader( const std::string &description, ParameterPtr resultParameter = nullptr );

    StringParameter *fileNameParameter() { return m_fileNameParameter.get(); }
    const StringParameter *fileNameParameter() const { return m_fileNameParameter.get(); }
    const std::string &fileName() const;

    // operate() under another name.
    ObjectPtr read();
    // What the file holds, without reading all of it; the base gives an empty compound.
    virtual CompoundObjectPtr readHeader();

    typedef bool ( *CanReadFn )( const std::string &fileName );
    typedef ReaderPtr ( *CreatorFn )( const std::string &fileName );

    // `extensions` is a blank-separated list without dots, compared case-insensitively.
    static void registerReader( const std::string &extensions, CanReadFn canRead, CreatorFn creator,
                                TypeId typeId );
    // The reader for `fileName`: the first reader registered for its extension that can read it; else
    // the first of all readers that can; else the first registered for the extension. A name that is
    // neither a regular file nor a directory (a FIFO, a device) is asked no reader about: it throws
    // IOException "Failed to open file "fileName". It is not a regular file.". When there is
    // none, throws IOException "Failed to open file "fileName". No such file." (or "It is a
    // directory.", or the system's reason) when there is no file to read, else Exception
    // "Unrecognised input file format for "fileName"."
    static ReaderPtr create( const std::string &fileName );
    static void supportedExtensions( std::vector<std::string> &extensions );
    static void supportedExtensions( TypeId typeId, std::vector<std::string> &extensions );

    // A static instance registers T, which has a static canRead and a constructor from a file name.
    template <typename T> struct ReaderDescription
    {
        explicit ReaderDescription( const std::string &extensions )
        {
            registerReader( extensions, &T::canRead, &creator, T::staticTypeId() );
        }
        static ReaderPtr creator( const std::string &fileName ) { return new T( fileName ); }
    };

protected:
    ~Reader() override;

private:
    StringParameterPtr m_fileNameParameter;
};

} // namespace Tavik
