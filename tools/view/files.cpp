// The viewer's files: see files.h.
#include "files.h"
#include "tavik-image-common.h"

#include "Tavik/BoxAlgo.h"
#include "Tavik/Exception.h"
#include "Tavik/MessageHandler.h"
#include "Tavik/Reader.h"
#include "Tavik/SimpleTypedData.h"
#include "Tavik/VectorTypedData.h"
#include "TavikImage/ImageReader.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <unistd.h>

using namespace Imath;
using namespace Tavik;
using namespace TavikImage;

namespace TavikImageTool
{
namespace View
{

// --- files the page opens: those listed from the viewer's directories, and those dropped on the page

namespace
{

// The name's extension when it is one a file format could have (letters and digits only), else empty.
std::string uploadExtension( const std::string &name )
{
    const size_t dot = name.rfind( '.' );
    if ( dot == std::string::npos || dot + 1 == name.size() || name.size() - dot - 1 > 16 )
    {
        return {};
    }
    const std::string extension = name.substr( dot + 1 );
    for ( char c : extension )
    {
        if ( !std::isalnum( static_cast<unsigned char>( c ) ) )
        {
            return {};
        }
    }
    return extension;
}

} // namespace

// %XX escapes of a query value decoded; anything else as it is.
std::string percentDecoded( const std::string &text )
{
    std::string decoded;
    for ( size_t i = 0; i < text.size(); ++i )
    {
        if ( text[i] == '%' && i + 2 < text.size() &&
             std::isxdigit( static_cast<unsigned char>( text[i + 1] ) ) &&
             std::isxdigit( static_cast<unsigned char>( text[i + 2] ) ) )
        {
            decoded += char( std::stoi( text.substr( i + 1, 2 ), nullptr, 16 ) );
            i += 2;
        }
        else
        {
            decoded += text[i];
        }
    }
    return decoded;
}

// A dropped file's name as the name of its entry: its last component only (a name is never a path
// here), without control characters, valid UTF-8 and short.
std::string uploadName( const std::string &given )
{
    const size_t slash = given.find_last_of( "/\\" );
    std::string name;
    for ( char c : given.substr( slash == std::string::npos ? 0 : slash + 1 ) )
    {
        if ( static_cast<unsigned char>( c ) >= 0x20 && c != 0x7f )
        {
            name += c;
        }
    }
    name = validText( name, 200 );
    return name.empty() || name == "." || name == ".." ? "upload" : name;
}

void FileShelf::addDirectory( const std::string &directory )
{
    std::error_code error;
    std::vector<std::string> names;
    for ( std::filesystem::directory_iterator it( directory, error ), end; !error && it != end;
          it.increment( error ) )
    {
        // An entry that cannot be looked at (a broken link) is passed over, not the directory.
        std::error_code unreadable;
        if ( it->is_regular_file( unreadable ) && ImageReader::canRead( it->path().string() ) )
        {
            names.push_back( it->path().filename().string() );
        }
    }
    if ( error )
    {
        throw Error( "view: cannot list the directory \"" + directory + "\": " + error.message() );
    }
    std::sort( names.begin(), names.end() );
    m_directories.push_back( directory );
    for ( const std::string &name : names )
    {
        if ( m_listed.size() == g_maxListed )
        {
            msg( Msg::Warning, "view",
                 "the file list holds " + std::to_string( g_maxListed ) + " files; the others of " +
                     directory + " are not listed" );
            break;
        }
        m_listed.push_back(
            { validText( name, 1024 ), directory, ( std::filesystem::path( directory ) / name ).string() } );
    }
}

std::string FileShelf::listJson() const
{
    nlohmann::json files = nlohmann::json::array();
    for ( size_t i = 0; i < m_listed.size(); ++i )
    {
        files.push_back( { { "index", i },
                           { "name", m_listed[i].name },
                           { "directory", validText( m_listed[i].directory, 4096 ) } } );
    }
    nlohmann::json directories = nlohmann::json::array();
    for ( const std::string &directory : m_directories )
    {
        directories.push_back( validText( directory, 4096 ) );
    }
    return nlohmann::json(
               { { "directories", directories }, { "files", files }, { "uploadLimit", maxUploadBytes() } } )
        .dump();
}

uint64_t FileShelf::maxUploadBytes() const
{
    return std::min<uint64_t>( m_hub.limits().maxBytes, g_maxImageValues * sizeof( float ) );
}

std::shared_ptr<void> FileShelf::claimUpload( uint64_t bytes )
{
    std::lock_guard<std::mutex> lock( m_mutex );
    if ( m_uploading + bytes > maxUploadBytes() )
    {
        return nullptr;
    }
    m_uploading += bytes;
    return std::shared_ptr<void>( new char( 0 ),
                                  [this, bytes]( void *held )
                                  {
                                      delete static_cast<char *>( held );
                                      std::lock_guard<std::mutex> lock( m_mutex );
                                      m_uploading -= bytes;
                                  } );
}

void FileShelf::openListed( const std::string &index, const std::string &name, Done done )
{
    const Listed *found = nullptr;
    if ( !index.empty() )
    {
        if ( index.size() < 10 && index.find_first_not_of( "0123456789" ) == std::string::npos &&
             std::stoul( index ) < m_listed.size() )
        {
            found = &m_listed[std::stoul( index )];
        }
    }
    else
    {
        for ( const Listed &listed : m_listed )
        {
            if ( listed.name == name )
            {
                found = &listed;
                break;
            }
        }
    }
    if ( !found )
    {
        done( http::status::not_found,
              "FileShelf: the viewer lists no file \"" + validText( index.empty() ? name : index, 100 ) +
                  "\".",
              false );
        return;
    }
    const std::string path = found->path;
    const std::string shown = found->name;
    net::post( m_work,
               [this, path, shown, done]
               {
                   try
                   {
                       done( http::status::ok, idsJson( addFileImages( m_hub, path, shown ) ), true );
                   }
                   catch ( const std::exception &error )
                   {
                       done( http::status::unprocessable_entity, validText( error.what(), 1000 ), false );
                   }
               } );
}

void FileShelf::openUpload( const std::string &name, std::shared_ptr<std::string> bytes,
                            std::shared_ptr<void> claim, Done done )
{
    net::post( m_work,
               [this, name, bytes, claim, done]() mutable
               {
                   std::string error;
                   std::vector<uint32_t> ids;
                   try
                   {
                       ids = addUpload( name, *bytes, error );
                   }
                   catch ( const std::exception &e )
                   {
                       error = e.what();
                   }
                   bytes.reset();
                   claim.reset();
                   if ( !error.empty() )
                   {
                       done( http::status::unprocessable_entity, validText( error, 1000 ), false );
                       return;
                   }
                   done( http::status::ok, idsJson( ids ), true );
               } );
}

std::string FileShelf::idsJson( const std::vector<uint32_t> &ids )
{
    return nlohmann::json( { { "ids", ids } } ).dump();
}

std::vector<uint32_t> FileShelf::addUpload( const std::string &name, const std::string &bytes,
                                            std::string &error )
{
    const std::string extension = uploadExtension( name );
    if ( extension.empty() )
    {
        throw InvalidArgumentException( "FileShelf: \"" + name +
                                        "\" has no extension that names a file format." );
    }
    std::error_code noTemporary;
    std::string folder = std::filesystem::temp_directory_path( noTemporary ).string();
    if ( noTemporary || folder.empty() )
    {
        folder = "/tmp";
    }
    folder += "/tavik-image-view-XXXXXX";
    if ( !mkdtemp( folder.data() ) )
    {
        throw IOException( std::string( "FileShelf: no private folder for an upload: " ) +
                           std::strerror( errno ) + "." );
    }
    std::string path = folder + "/upload-XXXXXX." + extension;
    const int fd = mkstemps( path.data(), int( extension.size() + 1 ) );
    // Removed however the read ends.
    std::shared_ptr<void> cleanup( nullptr,
                                   [&]( void * )
                                   {
                                       if ( fd >= 0 )
                                       {
                                           ::unlink( path.c_str() );
                                       }
                                       ::rmdir( folder.c_str() );
                                   } );
    if ( fd < 0 )
    {
        throw IOException( std::string( "FileShelf: no private file for an upload: " ) +
                           std::strerror( errno ) + "." );
    }
    size_t written = 0;
    while ( written < bytes.size() )
    {
        const ssize_t n = ::write( fd, bytes.data() + written, bytes.size() - written );
        if ( n < 0 && errno == EINTR )
        {
            continue;
        }
        if ( n <= 0 )
        {
            const int code = errno;
            ::close( fd );
            throw IOException( std::string( "FileShelf: an upload could not be kept for reading: " ) +
                               std::strerror( code ) + "." );
        }
        written += size_t( n );
    }
    ::close( fd );
    try
    {
        return addFileImages( m_hub, path, name );
    }
    catch ( const std::exception &e )
    {
        // The reader names the private file; the page knows the file by its own name.
        error = e.what();
        for ( size_t at = error.find( path ); at != std::string::npos; at = error.find( path, at ) )
        {
            error.replace( at, path.size(), name );
            at += name.size();
        }
        return {};
    }
}

// --- files named on the command line

namespace
{

// The most bytes of JSON text of a header that go with an image: each image's message carries it, to
// every page, so a file with huge metadata must not make every one of them huge.
const size_t g_maxHeaderText = size_t( 64 ) << 10;

} // namespace

// `text` as valid UTF-8 (bytes that are not become U+FFFD) of at most `maxBytes` bytes, cut at the
// start of a character.
std::string validText( const std::string &text, size_t maxBytes )
{
    std::string valid =
        nlohmann::json( text ).dump( -1, ' ', false, nlohmann::json::error_handler_t::replace );
    valid = nlohmann::json::parse( valid ).get<std::string>();
    if ( valid.size() > maxBytes )
    {
        size_t end = maxBytes;
        while ( end > 0 && ( static_cast<unsigned char>( valid[end] ) & 0xc0 ) == 0x80 )
        {
            --end;
        }
        valid.resize( end );
    }
    return valid;
}

namespace
{

// The metadata of a file for the page's header panel, at most g_maxHeaderText bytes of JSON text: the
// entry that does not fit is cut (its text, with how long it was), and the entries after it are left
// out, with a note of how many under "(header cut)".
nlohmann::json cappedHeader( const CompoundData *metadata )
{
    nlohmann::json header = nlohmann::json::object();
    // What the entries may take, leaving room for the note.
    const size_t entriesText = g_maxHeaderText - 256;
    size_t used = 0;
    size_t left = 0;
    for ( const auto &member : metadata->readable() )
    {
        const std::string name = validText( member.first.string(), 256 );
        const std::string text =
            toJson( member.second.get() ).dump( -1, ' ', false, nlohmann::json::error_handler_t::replace );
        // The name as sent, quoted and escaped, and the colon and comma around it.
        const size_t nameSize = nlohmann::json( name ).dump().size() + 2;
        const size_t size = nameSize + text.size();
        if ( !left && used + size <= entriesText )
        {
            header[name] = nlohmann::json::parse( text );
            used += size;
            continue;
        }
        if ( !left && used + nameSize + 512 <= entriesText )
        {
            // Sent as a string, whose escapes may make it longer than the text it holds.
            const std::string note = "... (cut: " + std::to_string( text.size() ) + " bytes in all)";
            const size_t room = entriesText - used - nameSize;
            size_t keep = room;
            std::string cut;
            do
            {
                keep /= 2;
                cut = validText( text, keep ) + note;
            } while ( keep > 0 && nlohmann::json( cut ).dump().size() > room );
            header[name] = cut;
            used = entriesText;
            continue;
        }
        ++left;
    }
    if ( left )
    {
        header["(header cut)"] = std::to_string( left ) +
                                 " more entries not shown: the viewer sends at most " +
                                 std::to_string( g_maxHeaderText ) + " bytes of a header";
    }
    return header;
}

ViewImage viewImage( const ImagePrimitivePtr &image, const std::string &name );

ViewImage fileImage( const std::string &fileName, const ReadOptions &options, const std::string &name )
{
    return viewImage( readImage( fileName, options ), name );
}

ViewImage viewImage( const ImagePrimitivePtr &image, const std::string &name )
{
    ViewImage result;
    result.kind = "file";
    result.name = name;
    result.displayWindow = image->getDisplayWindow();
    result.dataWindow = image->getDataWindow();
    image->channelNames( result.channels );
    result.total = boxPixelCount( result.dataWindow );
    result.received = result.total;
    result.state = "complete";
    result.header = cappedHeader( image->blindData() );
    const size_t channelCount = result.channels.size();
    result.pixels.resize( size_t( result.total ) * channelCount );
    for ( size_t c = 0; c < channelCount; ++c )
    {
        ConstFloatVectorDataPtr values = floatChannel( image->channels.at( result.channels[c] ).get() );
        const std::vector<float> &v = values->readable();
        for ( size_t p = 0; p < v.size() && p < result.total; ++p )
        {
            result.pixels[p * channelCount + c] = v[p];
        }
    }
    return result;
}

} // namespace

// Every part of a file, each an image of its own: "plate.exr" for a file of one part, "plate.exr part 1:
// name" (the part's name, when it has one) for the parts of a multi-part file.
std::vector<ViewImage> fileImages( const std::string &fileName )
{
    std::vector<std::string> parts;
    {
        ReaderPtr reader = Reader::create( fileName );
        ConstCompoundObjectPtr header = reader->readHeader();
        if ( const StringVectorData *names = header->member<StringVectorData>( "subimages" ) )
        {
            parts = names->readable();
        }
    }
    const std::string base = std::filesystem::path( fileName ).filename().string();
    std::vector<ViewImage> images;
    if ( parts.size() <= 1 )
    {
        images.push_back( fileImage( fileName, {}, base ) );
        return images;
    }
    for ( size_t k = 0; k < parts.size(); ++k )
    {
        ReadOptions options;
        options.subimage = std::to_string( k );
        images.push_back( fileImage( fileName, options,
                                     base + " part " + std::to_string( k ) +
                                         ( parts[k].empty() ? "" : ": " + parts[k] ) ) );
    }
    return images;
}

std::vector<uint32_t> addFileImages( Hub &hub, const std::string &path, const std::string &name )
{
    // The reader refuses a claim beyond this before it reserves anything for it.
    const uint64_t maxValues =
        std::min<uint64_t>( g_maxImageValues, hub.limits().maxBytes / sizeof( float ) );
    size_t parts = 1;
    std::vector<std::string> partNames;
    {
        ImageReaderPtr reader = new ImageReader( path );
        reader->setMaxValues( maxValues );
        ConstCompoundObjectPtr header = reader->readHeader();
        if ( const StringVectorData *names = header->member<StringVectorData>( "subimages" ) )
        {
            partNames = names->readable();
            parts = std::max<size_t>( 1, partNames.size() );
        }
    }
    if ( parts > hub.limits().maxImages )
    {
        throw InvalidArgumentException( "FileShelf: \"" + name + "\" holds " + std::to_string( parts ) +
                                        " parts, more than the viewer keeps (" +
                                        std::to_string( hub.limits().maxImages ) + " images)." );
    }
    std::vector<uint32_t> ids;
    for ( size_t k = 0; k < parts; ++k )
    {
        ImageReaderPtr reader = new ImageReader( path );
        reader->setMaxValues( maxValues );
        reader->subimageParameter()->setNumericValue( int( k ) );
        reader->flattenParameter()->setTypedValue( true );
        ImagePrimitivePtr image = runTimeCast<ImagePrimitive>( reader->read() );
        if ( !image )
        {
            throw IOException( "FileShelf: \"" + name + "\" holds no image." );
        }
        ViewImage entry =
            viewImage( image, parts == 1 ? name
                                         : name + " part " + std::to_string( k ) +
                                               ( partNames[k].empty() ? "" : ": " + partNames[k] ) );
        const uint64_t bytes = uint64_t( entry.pixels.size() ) * sizeof( float );
        hub.reserve( bytes );
        ids.push_back( hub.add( std::move( entry ) )->id );
    }
    return ids;
}

// The frames of a sequence on disk, read up front, each an image of its own that the page shows as one
// entry with a frame slider. All of them must fit within the viewer's limits, so that none is dropped
// to make room for another.
void addSequence( Hub &hub, const FramePattern &pattern, uint32_t sequenceId )
{
    const std::vector<int> frames = pattern.framesOnDisk();
    if ( frames.empty() )
    {
        throw Error( "view: no frames of \"" + pattern.name() + "\" on disk" );
    }
    const KeepLimits &limits = hub.limits();
    if ( frames.size() > limits.maxImages )
    {
        throw Error( "view: \"" + pattern.name() + "\" has " + std::to_string( frames.size() ) +
                     " frames on disk, more than --max-images " + std::to_string( limits.maxImages ) );
    }
    const std::string name = std::filesystem::path( pattern.name() ).filename().string();
    uint64_t held = 0;
    for ( size_t k = 0; k < frames.size(); ++k )
    {
        const std::string fileName = pattern.fileName( frames[k] );
        ViewImage image = fileImage( fileName, {}, std::filesystem::path( fileName ).filename().string() );
        const uint64_t bytes = uint64_t( image.pixels.size() ) * sizeof( float );
        held += bytes;
        if ( held > limits.maxBytes )
        {
            throw Error( "view: the frames of \"" + pattern.name() + "\" up to " +
                         std::to_string( frames[k] ) + " hold " + std::to_string( held >> 20 ) +
                         " MB of pixels, more than --max-image-memory " +
                         std::to_string( limits.maxBytes >> 20 ) );
        }
        image.sequence = { { "id", sequenceId },
                           { "name", name },
                           { "frame", frames[k] },
                           { "index", k },
                           { "count", frames.size() } };
        hub.reserve( bytes );
        hub.add( std::move( image ) );
    }
}

} // namespace View
} // namespace TavikImageTool
