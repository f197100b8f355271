/*
 * Picks and builds the reader for a file out of a registry of candidates. registerReader adds an
 * entry holding extensions, a test and a creator; create runs those tests on a file name and calls
 * the creator of the entry it settles on. A Reader is itself an Op whose file name is a parameter,
 * so reading is just operating it. An entry has to be registered before create is called, since
 * create searches a list taken at that moment.
 */
#include "Tavik/Reader.h"

#include "Tavik/NullObject.h"
#include "Tavik/ObjectParameter.h"

#include "FormatRegistry.h"

#include "Tavik/Exception.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include <sys/stat.h>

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

Detail::FormatRegistry<ReaderEntry> &registry()
{
    // Built on first use, so a registration made from another file's static initialiser finds it
    // ready, and never deleted, so it outlasts static destruction.
    static Detail::FormatRegistry<ReaderEntry> *r = new Detail::FormatRegistry<ReaderEntry>;
    return *r;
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
    registry().add( ReaderEntry{ Detail::splitExtensions( extensions ), canRead, creator, typeId } );
}

// With entries A (tif), B (exr) and C (exr) and an exr file, the tests run B, C, then A, B, C; if
// all refuse, B's creator is called anyway.
ReaderPtr Reader::create( const std::string &fileName )
{
    // A FIFO or a device would be read until it ended, perhaps never, by the readers' own tests.
    struct stat status;
    // A failed stat is let through here, and so is a directory: a reader's own test may still
    // accept the name.
    if ( ::stat( fileName.c_str(), &status ) == 0 && !S_ISREG( status.st_mode ) &&
         !S_ISDIR( status.st_mode ) )
    {
        throw IOException( "Failed to open file \"" + fileName + "\". It is not a regular file." );
    }
    // firstForExtension points into this vector, so it must stay alive and unchanged until the
    // last creator call.
    const std::vector<ReaderEntry> all = registry().entries();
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
    // Finds a reader for a file whose extension is missing or misleading.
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
    // Said plainly: no reader could have taken it.
    struct stat info;
    // Reached only when no entry lists the extension; a missing file with a listed one gets its
    // reader's error instead.
    if ( ::stat( fileName.c_str(), &info ) != 0 )
    {
        // Saved first, as building the message may overwrite errno.
        const int error = errno;
        throw IOException( "Failed to open file \"" + fileName + "\". " +
                           ( error == ENOENT ? std::string( "No such file." )
                                             : std::string( std::strerror( error ) ) + "." ) );
    }
    if ( S_ISDIR( info.st_mode ) )
    {
        throw IOException( "Failed to open file \"" + fileName + "\". It is a directory." );
    }
    throw Exception( "Unrecognised input file format for \"" + fileName + "\"." );
}

void Reader::supportedExtensions( std::vector<std::string> &extensions )
{
    registry().supportedExtensions( extensions );
}

void Reader::supportedExtensions( TypeId typeId, std::vector<std::string> &extensions )
{
    registry().supportedExtensions( extensions, typeId );
}

} // namespace Tavik
