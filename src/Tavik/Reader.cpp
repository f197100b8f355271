#include "Tavik/Reader.h"

#include "Tavik/NullObject.h"
#include "Tavik/ObjectParameter.h"

#include "FileNameExtensions.h"

#include <algorithm>
#include <mutex>

namespace Tavik
{

namespace
{

struct ReaderEntry
{
    std::vector<std::string> extensions;
    Reader::CanReadFn canRead;
    Reader::CreatorFn creator;
    TypeId typeId;
};

struct Registry
{
    std::mutex mutex;
    std::vector<ReaderEntry> entries;
};

Registry &registry()
{
    static Registry *r = new Registry;
    return *r;
}

std::vector<ReaderEntry> entries()
{
    Registry &r = registry();
    std::lock_guard<std::mutex> lock( r.mutex );
    return r.entries;
}

RunTimeTypedDescription<Reader> g_readerDescription;

} // namespace

Reader::Reader( const std::string &description, ParameterPtr resultParameter )
    : Op( description, resultParameter
                           ? resultParameter
                           : ParameterPtr( new ObjectParameter( "result", "The loaded object.",
                                                                new NullObject, ObjectTypeId ) ) ),
      m_fileNameParameter( new StringParameter( "fileName", "The name of the file to be loaded.", "" ) )
{
    parameters()->addParameter( m_fileNameParameter );
}

Reader::~Reader() = default;

const std::string &Reader::fileName() const
{
    return m_fileNameParameter->getTypedValue();
}

ObjectPtr Reader::read()
{
    return operate();
}

CompoundObjectPtr Reader::readHeader()
{
    return new CompoundObject;
}

void Reader::registerReader( const std::string &extensions, CanReadFn canRead, CreatorFn creator,
                             TypeId typeId )
{
    Registry &r = registry();
    std::lock_guard<std::mutex> lock( r.mutex );
    r.entries.push_back( ReaderEntry{ Detail::splitExtensions( extensions ), canRead, creator, typeId } );
}

ReaderPtr Reader::create( const std::string &fileName )
{
    const std::vector<ReaderEntry> all = entries();
    const std::string extension = Detail::extensionOf( fileName );
    const ReaderEntry *firstForExtension = nullptr;
    for ( const auto &entry : all )
    {
        if ( std::find( entry.extensions.begin(), entry.extensions.end(), extension ) !=
             entry.extensions.end() )
        {
            if ( !firstForExtension )
            {
                firstForExtension = &entry;
            }
            if ( entry.canRead( fileName ) )
            {
                return entry.creator( fileName );
            }
        }
    }
    for ( const auto &entry : all )
    {
        if ( entry.canRead( fileName ) )
        {
            return entry.creator( fileName );
        }
    }
    if ( firstForExtension )
    {
        // Its own errors say best what is wrong with the file.
        return firstForExtension->creator( fileName );
    }
    throw Exception( "Unrecognised input file format for \"" + fileName + "\"." );
}

void Reader::supportedExtensions( std::vector<std::string> &extensions )
{
    extensions.clear();
    for ( const auto &entry : entries() )
    {
        Detail::appendUnique( entry.extensions, extensions );
    }
}

void Reader::supportedExtensions( TypeId typeId, std::vector<std::string> &extensions )
{
    extensions.clear();
    for ( const auto &entry : entries() )
    {
        if ( entry.typeId != typeId && !RunTimeTyped::inheritsFrom( entry.typeId, typeId ) )
        {
            continue;
        }
        Detail::appendUnique( entry.extensions, extensions );
    }
}

} // namespace Tavik
