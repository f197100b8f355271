// The base of file writers, and the registry that finds a writer for an object and a file name.
#pragma once

#include "Tavik/Export.h"
#include "Tavik/ObjectParameter.h"
#include "Tavik/Op.h"
#include "Tavik/TypedParameter.h"

#include <string>
#include <vector>

namespace Tavik
{

class Writer;
TAVIK_DECLARE_PTR( Writer )

class TAVIK_API Writer : public Op
{
public:
    TAVIK_DECLARE_RUNTIMETYPED( Writer, WriterTypeId, Op )

    // Adds "object" (ObjectParameter accepting `writableType`, "The object to be written.") and
    // "fileName" (StringParameter, "The name of the file to be written.").
    Writer( const std::string &description, TypeId writableType );

    ObjectParameter *objectParameter() { return m_objectParameter.get(); }
    const ObjectParameter *objectParameter() const { return m_objectParameter.get(); }
    StringParameter *fileNameParameter() { return m_fileNameParameter.get(); }
    const StringParameter *fileNameParameter() const { return m_fileNameParameter.get(); }
    const Object *object() const;
    const std::string &fileName() const;

    // Validates the parameters and writes (operate() under another name).
    void write();

    typedef bool ( *CanWriteFn )( ConstObjectPtr object, const std::string &fileName );
    typedef WriterPtr ( *CreatorFn )();

    // `extensions` is a blank-separated list without dots, compared case-insensitively.
    static void registerWriter( const std::string &extensions, CanWriteFn canWrite, CreatorFn creator,
                                TypeId typeId );
    // The first writer registered for the file's extension that can write the object, with "object"
    // and "fileName" set. Throws Exception "Unrecognised output file format for "fileName"." when no
    // writer is registered for the extension, and "No writer for "fileName" can write an object of
    // type "T"." when none of them takes the object.
    static WriterPtr create( ObjectPtr object, const std::string &fileName );
    static void supportedExtensions( std::vector<std::string> &extensions );
    static void supportedExtensions( TypeId typeId, std::vector<std::string> &extensions );

    // A static instance registers T, which has a static canWrite and a default constructor.
    template <typename T> struct WriterDescription
    {
        explicit WriterDescription( const std::string &extensions )
        {
            registerWriter( extensions, &T::canWrite, &creator, T::staticTypeId() );
        }
        static WriterPtr creator() { return new T(); }
    };

protected:
    ~Writer() override;

    // Calls doWrite and returns the object written.
    ObjectPtr doOperation( const CompoundObject *operands ) override;
    virtual void doWrite( const CompoundObject *operands ) = 0;

private:
    ObjectParameterPtr m_objectParameter;
    StringParameterPtr m_fileNameParameter;
};

} // namespace Tavik
