// The view command: a viewer in the browser. One process serves the viewer page over HTTP and
// WebSocket (Boost.Beast) and hosts a display driver server; renders that arrive there, and files named
// on the command line, are shown on the page as they arrive.
//
// Images are private data, so the page is guarded: the HTTP server binds 127.0.0.1 unless told
// otherwise, every request must carry the access token made at start (in the printed URL, then in an
// HttpOnly, SameSite=Strict cookie), the Host header must name this machine when bound to loopback
// (which defeats DNS rebinding), and a WebSocket handshake must also come from the page's own origin.
// Nothing on the file system is reachable from the browser: the page can only ask for images by the
// numbers this process gave them.
#include "tavik-image-view.h"
#include "tavik-image-view-pixels.h"
#include "tavik-image.h"
#include "tavik-view-state.h"

#include "Tavik/BoxAlgo.h"
#include "Tavik/DespatchTypedData.h"
#include "Tavik/Exception.h"
#include "Tavik/MessageHandler.h"
#include "Tavik/Reader.h"
#include "Tavik/SimpleTypedData.h"
#include "Tavik/Threads.h"
#include "Tavik/VectorTypedData.h"
#include "TavikImage/DisplayDriver.h"
#include "TavikImage/DisplayDriverServer.h"
#include "TavikImage/ImageDiffOp.h"
#include "TavikImage/ImageDisplayDriver.h"

#include <boost/asio.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include <fcntl.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

extern char **environ;

using namespace Imath;
using namespace Tavik;
using namespace TavikImage;

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace TavikImageTool
{

namespace ViewerAssets
{
// The page's files, embedded at build time (see tools/viewer/embed.cmake).
struct Asset
{
    const char *path;
    const char *contentType;
    const unsigned char *data;
    size_t size;
};
extern const Asset g_assets[];
extern const size_t g_assetCount;
} // namespace ViewerAssets

namespace
{

// --- what the process holds

// A page that falls this far behind the renderer is disconnected rather than buffered without bound.
const size_t g_maxQueuedBytes = size_t( 1 ) << 30;
// The most bytes of bucket records (before compression) joined into one WebSocket message.
const size_t g_maxJoinedBytes = size_t( 4 ) << 20;
// Pixel messages of a page made ahead of its socket: the page's intake is the slow part, and what
// waits unmade can still take in newer buckets of the same pixels.
const size_t g_maxMessagesAhead = 3;
// Boxes of an image waiting for a page beyond this are sent as the one box around them, so that a
// renderer of tiny buckets cannot make the wait list grow with every one.
const size_t g_maxPendingBoxes = 4096;
// What a page may send: small JSON requests only.
const size_t g_maxPageMessage = 4096;
// The largest HTTP request header; no request has a body.
const size_t g_maxRequestHeader = 8192;
// Live images bigger than this are refused by the display server.
const uint64_t g_maxImageValues = uint64_t( 1 ) << 28;

struct ViewImage
{
    uint32_t id = 0;
    std::string name;
    // "file" or "render".
    std::string kind;
    std::string handle;
    Box2i displayWindow;
    Box2i dataWindow;
    std::vector<std::string> channels;
    // Interleaved, the data window's pixels in rows from min.y, each pixel every channel in order.
    std::vector<float> pixels;
    // "arriving", "complete" or "closed early".
    std::string state;
    uint64_t received = 0;
    uint64_t total = 0;
    // Where buckets of a render have reached: all a page that subscribes while it arrives is sent of
    // it at first, the rest following as it arrives.
    Box2i arrived;
    // A file's metadata, name to value, for the page's header panel; a render has none.
    nlohmann::json header = nlohmann::json::object();
};
typedef std::shared_ptr<ViewImage> ViewImagePtr;

nlohmann::json boxJson( const Box2i &box )
{
    return nlohmann::json::array( { box.min.x, box.min.y, box.max.x, box.max.y } );
}

nlohmann::json infoJson( const ViewImage &image )
{
    return { { "type", "image" },
             { "id", image.id },
             { "name", image.name },
             { "kind", image.kind },
             { "handle", image.handle },
             { "displayWindow", boxJson( image.displayWindow ) },
             { "dataWindow", boxJson( image.dataWindow ) },
             { "channels", image.channels },
             { "state", image.state },
             { "received", image.received },
             { "total", image.total },
             { "header", image.header } };
}

std::string removedJson( uint32_t id )
{
    return nlohmann::json( { { "type", "removed" }, { "id", id } } ).dump();
}

// An image that the viewer let go to make room for a newer one; the page says so instead of letting it
// vanish unexplained.
std::string droppedJson( const ViewImage &image )
{
    return nlohmann::json( { { "type", "removed" },
                             { "id", image.id },
                             { "reason", "dropped" },
                             { "name", image.name } } )
        .dump();
}

nlohmann::json stateJson( const ViewImage &image )
{
    return { { "type", "state" },
             { "id", image.id },
             { "state", image.state },
             { "received", image.received },
             { "total", image.total } };
}

// A box of an image that a page is still to be sent, and whether it is a bucket as it arrived (the page
// outlines those a moment) or a part of an image sent whole.
struct PendingBox
{
    Box2i box;
    bool live;
};

class WebSocketSession;

// What the viewer keeps at most: images in the list, and bytes of pixels of every image still alive,
// whether listed, arriving into a driver or replaced while it still arrives.
struct KeepLimits
{
    size_t maxImages = 100;
    uint64_t maxBytes = uint64_t( 4 ) << 30;
};

// The images and the pages that watch them. Images are added and changed on the display server's
// thread (live renders) and read on the network thread; the mutex guards the list and every image's
// pixels. Pages are only touched on the network thread, through `post`.
class Hub
{
public:
    Hub( net::io_context &context, const std::string &instance, const KeepLimits &limits )
        : m_context( context ), m_instance( instance ), m_limits( limits )
    {
    }

    const KeepLimits &limits() const { return m_limits; }

    // Makes room for an image of `bytes` bytes of pixels before they are allocated: drops the oldest
    // images that closed early, then the oldest others that are no longer arriving, until the new one
    // fits; throws when it cannot. The room is held until `add` (or `release`) with the same bytes.
    void reserve( uint64_t bytes )
    {
        std::vector<ViewImagePtr> dropped;
        {
            std::lock_guard<std::mutex> lock( m_mutex );
            // The victims in the order they go; none goes unless the new image then fits.
            std::vector<size_t> victims;
            for ( const char *state : { "closed early", "" } )
            {
                for ( size_t i = 0; i < m_images.size(); ++i )
                {
                    const std::string &imageState = m_images[i]->state;
                    if ( *state ? imageState == state
                                : imageState != "arriving" && imageState != "closed early" )
                    {
                        victims.push_back( i );
                    }
                }
            }
            size_t images = m_images.size() + m_reservedImages + 1;
            uint64_t held = *m_bytesHeld + m_reservedBytes + bytes;
            size_t taken = 0;
            auto fits = [&] { return images <= m_limits.maxImages && held <= m_limits.maxBytes; };
            for ( ; taken < victims.size() && !fits(); ++taken )
            {
                const ViewImagePtr &victim = m_images[victims[taken]];
                --images;
                // Counted as gone although a page's copy in flight may hold it a moment longer.
                held -= std::min<uint64_t>( held, uint64_t( victim->pixels.size() ) * sizeof( float ) );
            }
            if ( !fits() )
            {
                throw InvalidArgumentException(
                    "Hub: the viewer holds " + std::to_string( m_images.size() + m_reservedImages ) +
                    " images of " + std::to_string( *m_bytesHeld + m_reservedBytes ) +
                    " bytes and cannot make room for " + std::to_string( bytes ) +
                    " bytes more within its limits of " + std::to_string( m_limits.maxImages ) +
                    " images and " + std::to_string( m_limits.maxBytes ) + " bytes." );
            }
            victims.resize( taken );
            std::sort( victims.begin(), victims.end() );
            for ( auto it = victims.rbegin(); it != victims.rend(); ++it )
            {
                dropped.push_back( m_images[*it] );
                m_images.erase( m_images.begin() + std::ptrdiff_t( *it ) );
            }
            std::reverse( dropped.begin(), dropped.end() );
            ++m_reservedImages;
            m_reservedBytes += bytes;
        }
        for ( const ViewImagePtr &image : dropped )
        {
            broadcastText( droppedJson( *image ), 0 );
        }
    }

    void release( uint64_t bytes )
    {
        std::lock_guard<std::mutex> lock( m_mutex );
        --m_reservedImages;
        m_reservedBytes -= bytes;
    }

    // Comparisons still running hold the hub; they end before it does.
    ~Hub()
    {
        m_comparisons.join();
        m_encoders.join();
    }

    // A render replaces the renders before it with the same handle (a re-render), so that memory does not
    // grow with every iteration.
    // `image` takes the room that `reserve` made for its pixels.
    ViewImagePtr add( ViewImage image )
    {
        const uint64_t bytes = uint64_t( image.pixels.size() ) * sizeof( float );
        // Counted until the last holder lets go: a replaced render goes on arriving into its driver.
        std::shared_ptr<std::atomic<uint64_t>> held = m_bytesHeld;
        ViewImagePtr result( new ViewImage( std::move( image ) ),
                             [held, bytes]( ViewImage *gone )
                             {
                                 delete gone;
                                 *held -= bytes;
                             } );
        std::vector<uint32_t> replaced;
        {
            std::lock_guard<std::mutex> lock( m_mutex );
            --m_reservedImages;
            m_reservedBytes -= bytes;
            *m_bytesHeld += bytes;
            result->id = m_nextId++;
            if ( result->kind == "render" && !result->handle.empty() )
            {
                for ( auto it = m_images.begin(); it != m_images.end(); )
                {
                    if ( ( *it )->kind == "render" && ( *it )->handle == result->handle )
                    {
                        replaced.push_back( ( *it )->id );
                        it = m_images.erase( it );
                    }
                    else
                    {
                        ++it;
                    }
                }
            }
            m_images.push_back( result );
        }
        broadcastText( infoJson( *result ).dump(), 0 );
        for ( uint32_t id : replaced )
        {
            broadcastText( removedJson( id ), 0 );
        }
        return result;
    }

    // Forgets an image; a render still arriving goes on into its driver's copy, which ends with it.
    void remove( uint32_t id )
    {
        bool found = false;
        {
            std::lock_guard<std::mutex> lock( m_mutex );
            auto it = std::find_if( m_images.begin(), m_images.end(),
                                    [&]( const ViewImagePtr &image ) { return image->id == id; } );
            if ( it != m_images.end() )
            {
                m_images.erase( it );
                found = true;
            }
        }
        if ( found )
        {
            broadcastText( removedJson( id ), 0 );
        }
    }

    // Copies a bucket into the image and sends it to the pages that watch the image.
    void bucket( const ViewImagePtr &image, const Box2i &box, const float *data )
    {
        const size_t channelCount = image->channels.size();
        const size_t bucketWidth = size_t( boxWidth( box ) );
        const size_t rowFloats = bucketWidth * channelCount;
        {
            std::lock_guard<std::mutex> lock( m_mutex );
            const Box2i &window = image->dataWindow;
            const size_t windowWidth = size_t( boxWidth( window ) );
            for ( int y = box.min.y; y <= box.max.y; ++y )
            {
                const size_t offset =
                    ( size_t( y - window.min.y ) * windowWidth + size_t( box.min.x - window.min.x ) ) *
                    channelCount;
                std::memcpy( &image->pixels[offset], data + size_t( y - box.min.y ) * rowFloats,
                             rowFloats * sizeof( float ) );
            }
            image->received = std::min( image->total, image->received + boxPixelCount( box ) );
            image->arrived.extendBy( box );
        }
        markDirty( image, box );
    }

    void setState( const ViewImagePtr &image, const std::string &state )
    {
        std::string text;
        {
            std::lock_guard<std::mutex> lock( m_mutex );
            image->state = state;
            text = stateJson( *image ).dump();
        }
        broadcastText( text, 0 );
    }

    // Network thread only.
    void attach( const std::shared_ptr<WebSocketSession> &session );
    void detach( WebSocketSession *session );
    // Closes every page's connection as the viewer goes away and calls `closed` once the last one has
    // ended (at once when there are none). No page is taken on afterwards. Network thread only.
    void closePages( std::function<void()> closed );
    // After the loop has run for the last time: waits for the comparisons still running and posts
    // nothing more to the loop.
    void finish()
    {
        m_comparisons.join();
        m_encoders.join();
        m_pagesClosed = nullptr;
    }
    // Sends the image's pixels as they are now to `session`, which from then on also receives its
    // buckets. Network thread only.
    void subscribe( const std::shared_ptr<WebSocketSession> &session, uint32_t id );
    // Makes a pixel message of `boxes` of `image` from its pixels as they are then, compressed when that
    // pays, off the network thread, and hands it to `done` on the network thread (null when the image
    // has gone).
    void encode( const std::weak_ptr<ViewImage> &image, std::vector<PendingBox> boxes,
                 std::function<void( std::shared_ptr<std::string> )> done );
    // Compares images `a` and `b` as they are now with ImageDiffOp, off the network thread, and hands
    // the session the answer (see comparisonJson). Network thread only.
    void compare( const std::shared_ptr<WebSocketSession> &session, uint32_t a, uint32_t b );

private:
    // The answer to a comparison request: {"type": "diff", "a", "b", "differ", "reason", "channels":
    // [{"name", "rms", "max", "differs"}]} with the figures as the diff command prints them, or
    // {"type": "diff", "a", "b", "error"} when the images cannot be compared.
    std::string comparisonJson( uint32_t a, uint32_t b );

    void broadcastText( const std::string &text, uint32_t );
    // Tells the pages that watch `image` that `box` of it changed.
    void markDirty( const ViewImagePtr &image, const Box2i &box );

    net::io_context &m_context;
    const std::string m_instance;
    const KeepLimits m_limits;
    std::mutex m_mutex;
    std::vector<ViewImagePtr> m_images;
    std::shared_ptr<std::atomic<uint64_t>> m_bytesHeld = std::make_shared<std::atomic<uint64_t>>( 0 );
    size_t m_reservedImages = 0;
    uint64_t m_reservedBytes = 0;
    uint32_t m_nextId = 1;
    std::map<WebSocketSession *, std::weak_ptr<WebSocketSession>> m_sessions;
    bool m_closingPages = false;
    std::function<void()> m_pagesClosed;
    // One thread: a comparison of large images takes a while, and pages ask for one at a time.
    net::thread_pool m_comparisons{ 1 };
    // Pixel messages are made (copied and compressed) here, a few at once, so that the network thread
    // only writes them.
    net::thread_pool m_encoders{ size_t( std::max( 1, std::min( 4, Tavik::threads() ) ) ) };
};

// --- the in-memory driver of this process

// Made by the display server for each render: keeps the image in the hub and tells the pages about each
// bucket as it arrives.
class ViewerDisplayDriver : public DisplayDriver
{
public:
    ViewerDisplayDriver( const Box2i &displayWindow, const Box2i &dataWindow,
                         const std::vector<std::string> &channelNames, ConstCompoundDataPtr parameters,
                         Hub &hub )
        : DisplayDriver( displayWindow, dataWindow, channelNames, parameters ), m_hub( hub )
    {
        if ( displayWindow.isEmpty() )
        {
            throw InvalidArgumentException( "The viewer takes no image with an empty display window." );
        }
        const uint64_t values = boxPixelCount( dataWindow ) * channelNames.size();
        if ( values > g_maxImageValues )
        {
            throw InvalidArgumentException( "An image of " + std::to_string( values ) +
                                            " values exceeds the viewer's limit of " +
                                            std::to_string( g_maxImageValues ) + " values." );
        }
        ViewImage image;
        image.kind = "render";
        if ( parameters )
        {
            if ( const StringData *handle = parameters->member<StringData>( "handle" ) )
            {
                // Shown as text on the page, which escapes it; kept short.
                image.handle = handle->readable().substr( 0, 200 );
            }
        }
        image.name = image.handle.empty() ? "render" : image.handle;
        image.displayWindow = displayWindow;
        image.dataWindow = dataWindow;
        image.channels = channelNames;
        image.state = "arriving";
        image.total = boxPixelCount( dataWindow );
        const uint64_t bytes = values * sizeof( float );
        m_hub.reserve( bytes );
        try
        {
            image.pixels.assign( size_t( values ), 0.0f );
        }
        catch ( ... )
        {
            m_hub.release( bytes );
            throw;
        }
        m_image = m_hub.add( std::move( image ) );
    }

    ~ViewerDisplayDriver() override
    {
        if ( !m_closed )
        {
            // The message to the pages is allocated; short of memory, they go on showing "arriving"
            // rather than the viewer ending here.
            try
            {
                m_hub.setState( m_image, "closed early" );
            }
            catch ( ... )
            {
            }
        }
    }

    void imageData( const Box2i &box, const float *data, size_t dataSize ) override
    {
        const Box2i window = dataWindow();
        if ( box.isEmpty() || box.min.x < window.min.x || box.min.y < window.min.y ||
             box.max.x > window.max.x || box.max.y > window.max.y )
        {
            throw Exception( "The box is outside image data window." );
        }
        if ( dataSize != boxPixelCount( box ) * channelNames().size() )
        {
            throw Exception( "Invalid dataSize value." );
        }
        m_hub.bucket( m_image, box, data );
    }

    void imageClose() override
    {
        m_closed = true;
        m_hub.setState( m_image, "complete" );
    }

    bool scanLineOrderOnly() const override { return false; }
    bool acceptsRepeatedData() const override { return true; }

private:
    Hub &m_hub;
    ViewImagePtr m_image;
    bool m_closed = false;
};

// --- access

std::string makeToken()
{
    unsigned char bytes[32];
    size_t got = 0;
    while ( got < sizeof( bytes ) )
    {
        const ssize_t n = getrandom( bytes + got, sizeof( bytes ) - got, 0 );
        if ( n < 0 )
        {
            if ( errno == EINTR )
            {
                continue;
            }
            throw Error( std::string( "could not make an access token: " ) + std::strerror( errno ) );
        }
        got += size_t( n );
    }
    static const char hex[] = "0123456789abcdef";
    std::string token;
    for ( unsigned char b : bytes )
    {
        token += hex[b >> 4];
        token += hex[b & 15];
    }
    return token;
}

// The token of the viewer that last used `file`, when the file is this user's alone and holds one;
// otherwise a new token, kept there for the next viewer. A page left open across a restart then
// reconnects by itself: its cookie still holds.
std::string lastingToken( const std::filesystem::path &file )
{
    struct stat status;
    if ( lstat( file.c_str(), &status ) == 0 && S_ISREG( status.st_mode ) && status.st_uid == geteuid() &&
         ( status.st_mode & 077 ) == 0 && status.st_size == 64 )
    {
        std::ifstream in( file );
        std::string token;
        in >> token;
        if ( token.size() == 64 && token.find_first_not_of( "0123456789abcdef" ) == std::string::npos )
        {
            return token;
        }
    }
    const std::string token = makeToken();
    std::error_code ignored;
    std::filesystem::create_directories( file.parent_path(), ignored );
    const std::string temporary = file.string() + "." + std::to_string( getpid() );
    const int fd = ::open( temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600 );
    if ( fd < 0 || ::write( fd, token.data(), token.size() ) != ssize_t( token.size() ) ||
         ::close( fd ) != 0 || std::rename( temporary.c_str(), file.c_str() ) != 0 )
    {
        // Not kept: this viewer still works, and a restarted one makes another token.
        ::unlink( temporary.c_str() );
    }
    return token;
}

// Compares in time independent of where the texts first differ.
bool sameSecret( const std::string &a, const std::string &b )
{
    if ( a.size() != b.size() )
    {
        return false;
    }
    unsigned char difference = 0;
    for ( size_t i = 0; i < a.size(); ++i )
    {
        difference |= static_cast<unsigned char>( a[i] ^ b[i] );
    }
    return difference == 0;
}

struct Access
{
    std::string token;
    // Host names (without port) that the Host header may give; empty to take any.
    std::set<std::string> hosts;
};

std::string cookieValue( const std::string &header, const std::string &name )
{
    size_t position = 0;
    while ( position < header.size() )
    {
        size_t end = header.find( ';', position );
        if ( end == std::string::npos )
        {
            end = header.size();
        }
        std::string part = header.substr( position, end - position );
        const size_t first = part.find_first_not_of( ' ' );
        part = first == std::string::npos ? std::string() : part.substr( first );
        if ( part.compare( 0, name.size() + 1, name + "=" ) == 0 )
        {
            return part.substr( name.size() + 1 );
        }
        position = end + 1;
    }
    return {};
}

std::string queryValue( const std::string &target, const std::string &name )
{
    const size_t question = target.find( '?' );
    if ( question == std::string::npos )
    {
        return {};
    }
    for ( const std::string &pair : splitList( target.substr( question + 1 ), '&' ) )
    {
        if ( pair.compare( 0, name.size() + 1, name + "=" ) == 0 )
        {
            return pair.substr( name.size() + 1 );
        }
    }
    return {};
}

// The host that a Host header names, in lower case (host names are case-insensitive), without its
// port: a name or IPv4 address of letters, digits, dots and dashes, or an IPv6 address in brackets,
// then nothing or ":" and a port's digits. Empty for anything else, so that text after the host (as in
// "127.0.0.1:80@evil.com") never passes for it.
std::string hostName( const std::string &hostHeader )
{
    size_t end = 0;
    if ( !hostHeader.empty() && hostHeader[0] == '[' )
    {
        end = hostHeader.find( ']' );
        if ( end == std::string::npos || end == 1 )
        {
            return {};
        }
        for ( size_t i = 1; i < end; ++i )
        {
            if ( !std::isxdigit( static_cast<unsigned char>( hostHeader[i] ) ) && hostHeader[i] != ':' &&
                 hostHeader[i] != '.' )
            {
                return {};
            }
        }
        ++end;
    }
    else
    {
        while ( end < hostHeader.size() && ( std::isalnum( static_cast<unsigned char>( hostHeader[end] ) ) ||
                                             hostHeader[end] == '.' || hostHeader[end] == '-' ) )
        {
            ++end;
        }
    }
    if ( end == 0 )
    {
        return {};
    }
    if ( end < hostHeader.size() )
    {
        const std::string port = hostHeader.substr( end + 1 );
        if ( hostHeader[end] != ':' || port.empty() || port.size() > 5 ||
             port.find_first_not_of( "0123456789" ) != std::string::npos )
        {
            return {};
        }
    }
    std::string host = hostHeader.substr( 0, end );
    for ( char &c : host )
    {
        c = char( std::tolower( static_cast<unsigned char>( c ) ) );
    }
    return host;
}

const char *const g_cookieName = "tavik_view_token";

// --- HTTP

template <typename Body> void addSafetyHeaders( http::response<Body> &response )
{
    response.set( http::field::server, "tavik-image view" );
    response.set( http::field::cache_control, "no-store" );
    response.set( "X-Content-Type-Options", "nosniff" );
    response.set( "X-Frame-Options", "DENY" );
    response.set( "Referrer-Policy", "no-referrer" );
    response.set( "Content-Security-Policy",
                  "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
                  "connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'none'" );
}

http::response<http::string_body> textResponse( http::status status, const std::string &text,
                                                unsigned version, bool keepAlive )
{
    http::response<http::string_body> response( status, version );
    addSafetyHeaders( response );
    response.set( http::field::content_type, "text/plain; charset=utf-8" );
    response.keep_alive( keepAlive );
    response.body() = text + "\n";
    response.prepare_payload();
    return response;
}

// The bytes a page may send between two whole messages, frames and control frames included. Beast
// caps a message's payload, but not the frames it comes in: without this, endless empty continuation
// frames kept the network thread busy for as long as a page sent them.
const size_t g_maxBytesPerPageMessage = size_t( 64 ) << 10;

// A rate policy of the page's connection that is a budget instead of a rate: reads stop once it is
// spent, and `spent` is called (once) to end the connection. The session refills it after each message.
class PageReadBudget
{
public:
    void refill() { m_left = g_maxBytesPerPageMessage; }
    std::function<void()> spent;

private:
    friend class beast::rate_policy_access;

    size_t available_read_bytes() const { return m_left; }
    size_t available_write_bytes() const { return std::numeric_limits<size_t>::max(); }
    void transfer_read_bytes( size_t n )
    {
        m_left -= std::min( n, m_left );
        if ( !m_left && spent )
        {
            std::function<void()> once = std::move( spent );
            spent = nullptr;
            once();
        }
    }
    void transfer_write_bytes( size_t ) {}
    void on_timer() {}

    size_t m_left = g_maxBytesPerPageMessage;
};

typedef beast::basic_stream<tcp, net::any_io_executor, PageReadBudget> PageStream;

// How long a connection may take to send a request's header, or stay idle between requests.
const std::chrono::seconds g_requestTimeout( 10 );

// The connections of the page's port, HTTP and WebSocket. Network thread only.
struct Connections
{
    size_t open = 0;
    size_t max = 256;
};

// Held by a connection for as long as it counts against the limit. Connections may outlive the listener.
class ConnectionSlot
{
public:
    explicit ConnectionSlot( std::shared_ptr<Connections> connections )
        : m_connections( std::move( connections ) )
    {
        ++m_connections->open;
    }
    ~ConnectionSlot() { --m_connections->open; }
    ConnectionSlot( const ConnectionSlot & ) = delete;
    ConnectionSlot &operator=( const ConnectionSlot & ) = delete;

private:
    std::shared_ptr<Connections> m_connections;
};
typedef std::shared_ptr<ConnectionSlot> ConnectionSlotPtr;

class WebSocketSession : public std::enable_shared_from_this<WebSocketSession>
{
public:
    WebSocketSession( tcp::socket &&socket, Hub &hub, ConnectionSlotPtr slot )
        : m_ws( std::move( socket ) ), m_hub( hub ), m_slot( std::move( slot ) )
    {
    }

    ~WebSocketSession() { m_hub.detach( this ); }

    void start( http::request<http::empty_body> request )
    {
        m_ws.set_option( websocket::stream_base::timeout::suggested( beast::role_type::server ) );
        m_ws.set_option( websocket::stream_base::decorator(
            []( websocket::response_type &response )
            { response.set( http::field::server, "tavik-image view" ); } ) );
        m_ws.read_message_max( g_maxPageMessage );
        // Ended from outside the read that spent the budget, which is still running.
        std::weak_ptr<WebSocketSession> weak = shared_from_this();
        beast::get_lowest_layer( m_ws ).rate_policy().spent = [weak, executor = m_ws.get_executor()]
        {
            net::post( executor,
                       [weak]
                       {
                           if ( auto self = weak.lock() )
                           {
                               beast::get_lowest_layer( self->m_ws ).close();
                           }
                       } );
        };
        // Each message goes as one frame: split into Beast's default few-kilobyte fragments, the pixels
        // of one render took thousands of writes here and as many frames for the browser to parse, which
        // left the page seconds behind a renderer on loopback.
        m_ws.auto_fragment( false );
        beast::error_code ignored;
        beast::get_lowest_layer( m_ws ).socket().set_option( net::socket_base::send_buffer_size( 4 << 20 ),
                                                             ignored );
        m_ws.async_accept( request,
                           [self = shared_from_this()]( beast::error_code error )
                           {
                               if ( error )
                               {
                                   return;
                               }
                               self->m_hub.attach( self );
                               self->read();
                           } );
    }

    void sendText( const std::string &text ) { enqueue( std::make_shared<std::string>( text ), false ); }

    // `box` of `image`, which the page watches, changed: it goes out with the next pixel message of the
    // image, read from the image then. A box that an earlier one still waiting covers is left to that
    // one: when a page falls behind, a renderer that sends the same pixels again and again costs it
    // only their last values.
    void markDirty( const ViewImagePtr &image, const Box2i &box, bool live )
    {
        if ( m_closing )
        {
            return;
        }
        for ( const std::shared_ptr<Outgoing> &item : m_queue )
        {
            if ( item->pending && item->pending->id == image->id )
            {
                for ( const PendingBox &waiting : item->pending->boxes )
                {
                    if ( waiting.box.intersects( box.min ) && waiting.box.intersects( box.max ) )
                    {
                        return;
                    }
                }
            }
        }
        if ( m_queue.empty() || !m_queue.back()->pending || m_queue.back()->pending->id != image->id )
        {
            auto item = std::make_shared<Outgoing>();
            item->pending = std::make_shared<Pending>();
            item->pending->image = image;
            item->pending->id = image->id;
            m_queue.push_back( item );
        }
        std::deque<PendingBox> &boxes = m_queue.back()->pending->boxes;
        boxes.push_back( { box, live } );
        if ( boxes.size() > g_maxPendingBoxes )
        {
            PendingBox around = { Box2i(), false };
            for ( const PendingBox &waiting : boxes )
            {
                around.box.extendBy( waiting.box );
                around.live = around.live || waiting.live;
            }
            boxes.assign( 1, around );
        }
        pump();
    }

    bool subscribed( uint32_t id ) const { return m_subscribed.count( id ) != 0; }

    // The viewer is stopping: the page is told so, rather than finding its connection broken.
    void goingAway() { close( websocket::close_code::going_away ); }

    // A page asks again as its selection changes; only the newest request waits behind the running one,
    // so that no page can queue up work without bound.
    void requestComparison( uint32_t a, uint32_t b )
    {
        if ( m_comparing )
        {
            m_nextComparison = std::make_pair( a, b );
            return;
        }
        m_comparing = true;
        m_hub.compare( shared_from_this(), a, b );
    }

    void comparisonDone( const std::string &text )
    {
        m_comparing = false;
        sendText( text );
        if ( m_nextComparison )
        {
            const std::pair<uint32_t, uint32_t> next = *m_nextComparison;
            m_nextComparison.reset();
            requestComparison( next.first, next.second );
        }
    }
    void markSubscribed( uint32_t id ) { m_subscribed.insert( id ); }

    // Sends `box` of `image` (empty for none), then `stateText`.
    void sendSnapshot( const ViewImagePtr &image, const Box2i &box, const std::string &stateText )
    {
        if ( !box.isEmpty() && !image->channels.empty() )
        {
            // Queued as one box, taken a few megabytes at a time as the page reads them, so that a page
            // that reads nothing holds no copy of the images it asked for; buckets that arrive meanwhile
            // are in it already.
            auto item = std::make_shared<Outgoing>();
            item->pending = std::make_shared<Pending>();
            item->pending->image = image;
            item->pending->id = image->id;
            item->pending->boxes.push_back( { box, false } );
            m_queue.push_back( item );
        }
        sendText( stateText );
    }

private:
    // Boxes of an image still to be made into messages.
    struct Pending
    {
        std::weak_ptr<ViewImage> image;
        uint32_t id = 0;
        std::deque<PendingBox> boxes;
    };

    // What goes to the page, in order: a message made (`bytes`), one being made (`making`), or the
    // boxes of an image (`pending`) from which messages are made, ahead of it, as the page takes them.
    struct Outgoing
    {
        std::shared_ptr<const std::string> bytes;
        bool binary = true;
        bool making = false;
        // Counted among the messages made ahead until written.
        bool ahead = false;
        std::shared_ptr<Pending> pending;
    };

    void enqueue( const std::shared_ptr<const std::string> &bytes, bool binary )
    {
        if ( m_closing )
        {
            return;
        }
        if ( m_queuedBytes + bytes->size() > g_maxQueuedBytes )
        {
            msg( Msg::Warning, "view", "a page fell too far behind the images and is disconnected" );
            close( websocket::close_code::policy_error );
            return;
        }
        auto item = std::make_shared<Outgoing>();
        item->bytes = bytes;
        item->binary = binary;
        m_queue.push_back( item );
        m_queuedBytes += bytes->size();
        pump();
    }

    // Takes the next boxes of the first image's pending boxes, up to a message's worth, while fewer than
    // a few messages are made and unwritten. Boxes wait while the page is behind; those that wait longer
    // are joined into fewer, larger messages.
    void pump()
    {
        while ( !m_closing && m_messagesAhead < g_maxMessagesAhead )
        {
            auto at = std::find_if( m_queue.begin(), m_queue.end(),
                                    []( const std::shared_ptr<Outgoing> &item )
                                    { return item->pending != nullptr; } );
            if ( at == m_queue.end() )
            {
                break;
            }
            Pending &pending = *( *at )->pending;
            const ViewImagePtr image = pending.image.lock();
            if ( !image || pending.boxes.empty() )
            {
                m_queue.erase( at );
                continue;
            }
            const size_t pixelBytes = image->channels.size() * sizeof( float );
            std::vector<PendingBox> taken;
            size_t bytes = 0;
            while ( !pending.boxes.empty() )
            {
                PendingBox &next = pending.boxes.front();
                const size_t rowBytes = size_t( boxWidth( next.box ) ) * pixelBytes;
                const size_t left = g_maxJoinedBytes - std::min( bytes, g_maxJoinedBytes );
                const int64_t rows = boxHeight( next.box );
                // Whole boxes while they fit; of a larger one, the rows that fit (at least one, into a
                // message of its own).
                const int64_t fit = int64_t( std::min<size_t>( size_t( rows ), left / ( rowBytes + 1 ) ) );
                if ( fit == rows )
                {
                    taken.push_back( next );
                    bytes += ViewPixels::recordSize( next.box, image->channels.size() );
                    pending.boxes.pop_front();
                    continue;
                }
                if ( fit > 0 || taken.empty() )
                {
                    const int band = int( std::max<int64_t>( fit, 1 ) );
                    PendingBox part = next;
                    part.box.max.y = next.box.min.y + band - 1;
                    next.box.min.y += band;
                    taken.push_back( part );
                }
                break;
            }
            auto message = std::make_shared<Outgoing>();
            message->making = true;
            message->ahead = true;
            m_queue.insert( at, message );
            ++m_messagesAhead;
            std::weak_ptr<WebSocketSession> weak = shared_from_this();
            m_hub.encode( image, std::move( taken ),
                          [weak, message]( std::shared_ptr<std::string> bytes )
                          {
                              if ( auto self = weak.lock() )
                              {
                                  self->made( message, std::move( bytes ) );
                              }
                          } );
        }
        write();
    }

    void made( const std::shared_ptr<Outgoing> &message, std::shared_ptr<std::string> bytes )
    {
        message->making = false;
        message->bytes = std::move( bytes );
        if ( !message->bytes )
        {
            // The image went while it was being made.
            --m_messagesAhead;
            m_queue.erase( std::remove( m_queue.begin(), m_queue.end(), message ), m_queue.end() );
            pump();
            return;
        }
        m_queuedBytes += message->bytes->size();
        write();
    }

    void write()
    {
        if ( m_writing || m_closing )
        {
            return;
        }
        // Pending boxes at the front have no messages made ahead of them yet: pump makes them.
        if ( m_queue.empty() || m_queue.front()->making || m_queue.front()->pending )
        {
            return;
        }
        const std::shared_ptr<Outgoing> next = m_queue.front();
        m_writing = true;
        m_ws.binary( next->binary );
        m_ws.async_write( net::buffer( *next->bytes ),
                          [self = shared_from_this(), next]( beast::error_code error, size_t )
                          {
                              self->m_writing = false;
                              if ( error )
                              {
                                  self->m_queue.clear();
                                  self->m_closing = true;
                                  return;
                              }
                              self->m_queuedBytes -= next->bytes->size();
                              if ( !self->m_queue.empty() && self->m_queue.front() == next )
                              {
                                  self->m_queue.pop_front();
                              }
                              if ( next->ahead )
                              {
                                  --self->m_messagesAhead;
                              }
                              self->pump();
                          } );
    }

    void read()
    {
        m_ws.async_read( m_buffer,
                         [self = shared_from_this()]( beast::error_code error, size_t )
                         {
                             if ( error )
                             {
                                 // Oversized messages and malformed frames end here: Beast has already failed
                                 // the connection with the matching close code.
                                 return;
                             }
                             const std::string text = beast::buffers_to_string( self->m_buffer.data() );
                             self->m_buffer.consume( self->m_buffer.size() );
                             beast::get_lowest_layer( self->m_ws ).rate_policy().refill();
                             if ( !self->handle( text ) )
                             {
                                 self->close( websocket::close_code::policy_error );
                                 return;
                             }
                             self->read();
                         } );
    }

    // Requests of the page: {"type": "subscribe", "id": N}, {"type": "diff", "a": N, "b": M} and
    // {"type": "remove", "id": N}.
    // Anything else closes the connection.
    bool handle( const std::string &text )
    {
        if ( !m_ws.got_text() )
        {
            return false;
        }
        const nlohmann::json request = nlohmann::json::parse( text, nullptr, false );
        if ( request.is_discarded() || !request.is_object() || !request.contains( "type" ) )
        {
            return false;
        }
        auto id = [&]( const char *key ) -> std::optional<uint32_t>
        {
            if ( !request.contains( key ) || !request[key].is_number_unsigned() ||
                 request[key].get<uint64_t>() > 0xffffffffu )
            {
                return std::nullopt;
            }
            return request[key].get<uint32_t>();
        };
        if ( request["type"] == "subscribe" && id( "id" ) )
        {
            m_hub.subscribe( shared_from_this(), *id( "id" ) );
            return true;
        }
        if ( request["type"] == "diff" && id( "a" ) && id( "b" ) )
        {
            requestComparison( *id( "a" ), *id( "b" ) );
            return true;
        }
        if ( request["type"] == "remove" && id( "id" ) )
        {
            m_hub.remove( *id( "id" ) );
            return true;
        }
        return false;
    }

    void close( websocket::close_code code )
    {
        if ( m_closing )
        {
            return;
        }
        m_closing = true;
        // The message being written lives until its write ends (its handler holds it); the close frame
        // follows it.
        m_queue.clear();
        m_ws.async_close( code,
                          [self = shared_from_this()]( beast::error_code )
                          {
                              // A page that does not answer the close frame is not waited for.
                              beast::error_code ignored;
                              beast::get_lowest_layer( self->m_ws ).socket().close( ignored );
                          } );
    }

    websocket::stream<PageStream> m_ws;
    Hub &m_hub;
    ConnectionSlotPtr m_slot;
    beast::flat_buffer m_buffer;
    std::deque<std::shared_ptr<Outgoing>> m_queue;
    size_t m_queuedBytes = 0;
    size_t m_messagesAhead = 0;
    bool m_writing = false;
    bool m_closing = false;
    std::set<uint32_t> m_subscribed;
    bool m_comparing = false;
    std::optional<std::pair<uint32_t, uint32_t>> m_nextComparison;
};

void Hub::attach( const std::shared_ptr<WebSocketSession> &session )
{
    if ( m_closingPages )
    {
        session->goingAway();
        return;
    }
    m_sessions[session.get()] = session;
    std::vector<std::string> infos;
    {
        std::lock_guard<std::mutex> lock( m_mutex );
        for ( const ViewImagePtr &image : m_images )
        {
            infos.push_back( infoJson( *image ).dump() );
        }
    }
    // A page that reconnects to another viewer process (restarted) forgets the images of the old one.
    session->sendText( nlohmann::json( { { "type", "hello" }, { "instance", m_instance } } ).dump() );
    for ( const std::string &info : infos )
    {
        session->sendText( info );
    }
}

void Hub::detach( WebSocketSession *session )
{
    if ( m_sessions.erase( session ) && m_closingPages && m_sessions.empty() && m_pagesClosed )
    {
        // Called from a session's destructor: the callback runs after it, not inside it.
        net::post( m_context, std::exchange( m_pagesClosed, nullptr ) );
    }
}

void Hub::closePages( std::function<void()> closed )
{
    m_closingPages = true;
    if ( m_sessions.empty() )
    {
        net::post( m_context, std::move( closed ) );
        return;
    }
    m_pagesClosed = std::move( closed );
    // Copied first: a session may leave the map while it is told.
    std::vector<std::shared_ptr<WebSocketSession>> sessions;
    for ( auto &entry : m_sessions )
    {
        if ( auto session = entry.second.lock() )
        {
            sessions.push_back( session );
        }
    }
    for ( const auto &session : sessions )
    {
        session->goingAway();
    }
}

void Hub::subscribe( const std::shared_ptr<WebSocketSession> &session, uint32_t id )
{
    if ( session->subscribed( id ) )
    {
        return;
    }
    ViewImagePtr image;
    Box2i whole;
    std::string state;
    {
        std::lock_guard<std::mutex> lock( m_mutex );
        for ( const ViewImagePtr &candidate : m_images )
        {
            if ( candidate->id == id )
            {
                image = candidate;
            }
        }
        if ( !image )
        {
            return;
        }
        // Buckets copied in from now on reach the page through markDirty, after the snapshot, which
        // holds the same pixels or newer ones and so takes them in while it waits.
        session->markSubscribed( id );
        // Of a render, what has arrived; what has not is zeros, as the page makes it.
        whole = image->kind == "render" ? image->arrived : image->dataWindow;
        // Marked as the end of the snapshot: the page takes the image as complete only after it.
        nlohmann::json stateAfter = stateJson( *image );
        stateAfter["snapshot"] = true;
        state = stateAfter.dump();
    }
    session->sendSnapshot( image, whole, state );
}

void Hub::encode( const std::weak_ptr<ViewImage> &weak, std::vector<PendingBox> boxes,
                  std::function<void( std::shared_ptr<std::string> )> done )
{
    net::post( m_encoders,
               [this, weak, boxes = std::move( boxes ), done = std::move( done )]
               {
                   auto plain = std::make_shared<std::string>();
                   {
                       std::lock_guard<std::mutex> lock( m_mutex );
                       const ViewImagePtr image = weak.lock();
                       if ( image )
                       {
                           const Box2i &window = image->dataWindow;
                           const size_t channelCount = image->channels.size();
                           const size_t rowFloats = size_t( boxWidth( window ) ) * channelCount;
                           size_t bytes = 0;
                           for ( const PendingBox &pending : boxes )
                           {
                               bytes += ViewPixels::recordSize( pending.box, channelCount );
                           }
                           plain->reserve( bytes );
                           for ( const PendingBox &pending : boxes )
                           {
                               const Box2i &box = pending.box;
                               ViewPixels::appendRecord(
                                   *plain, image->id, box, channelCount, image->received, pending.live,
                                   [&]( int y )
                                   {
                                       return image->pixels.data() + size_t( y - window.min.y ) * rowFloats +
                                              size_t( box.min.x - window.min.x ) * channelCount;
                                   } );
                           }
                       }
                   }
                   std::shared_ptr<std::string> message;
                   if ( !plain->empty() )
                   {
                       message = ViewPixels::compressed( *plain );
                       if ( !message )
                       {
                           message = std::move( plain );
                       }
                   }
                   net::post( m_context, [done, message] { done( message ); } );
               } );
}

void Hub::compare( const std::shared_ptr<WebSocketSession> &session, uint32_t a, uint32_t b )
{
    std::weak_ptr<WebSocketSession> weak = session;
    net::post( m_comparisons,
               [this, weak, a, b]
               {
                   std::string text = comparisonJson( a, b );
                   net::post( m_context,
                              [weak, text = std::move( text )]
                              {
                                  if ( auto session = weak.lock() )
                                  {
                                      session->comparisonDone( text );
                                  }
                              } );
               } );
}

std::string Hub::comparisonJson( uint32_t a, uint32_t b )
{
    nlohmann::json answer = { { "type", "diff" }, { "a", a }, { "b", b } };
    ImagePrimitivePtr images[2];
    {
        // A live image is compared as it is at this moment: its pixels are copied out under the lock,
        // and buckets that arrive meanwhile wait only for the copy.
        std::lock_guard<std::mutex> lock( m_mutex );
        const uint32_t ids[2] = { a, b };
        for ( int k = 0; k < 2; ++k )
        {
            ViewImagePtr image;
            for ( const ViewImagePtr &candidate : m_images )
            {
                if ( candidate->id == ids[k] )
                {
                    image = candidate;
                }
            }
            if ( !image )
            {
                answer["error"] = "no image " + std::to_string( ids[k] );
                return answer.dump();
            }
            images[k] = new ImagePrimitive( image->dataWindow, image->displayWindow );
            const size_t channelCount = image->channels.size();
            const size_t count = size_t( boxPixelCount( image->dataWindow ) );
            for ( size_t c = 0; c < channelCount; ++c )
            {
                std::vector<float> &values =
                    images[k]->createChannel<float>( image->channels[c] )->writable();
                const float *in = image->pixels.data() + c;
                for ( size_t p = 0; p < count; ++p, in += channelCount )
                {
                    values[p] = *in;
                }
            }
        }
    }
    try
    {
        // The diff command's defaults, so that the page shows what `tavik-image diff A B` prints.
        ImageDiffOpPtr op = new ImageDiffOp;
        op->imageAParameter()->setValue( images[0] );
        op->imageBParameter()->setValue( images[1] );
        const ImageDiffOp::Results results = op->compare();
        answer["differ"] = results.differ;
        answer["reason"] = results.reason;
        answer["channels"] = nlohmann::json::array();
        for ( const ImageDiffOp::ChannelResult &channel : results.channels )
        {
            answer["channels"].push_back( { { "name", channel.name },
                                            { "rms", floatText( channel.rmsError ) },
                                            { "max", floatText( channel.maxError ) },
                                            { "differs", channel.differs } } );
        }
    }
    catch ( const std::exception &error )
    {
        answer["error"] = error.what();
    }
    return answer.dump();
}

void Hub::broadcastText( const std::string &text, uint32_t )
{
    net::post( m_context,
               [this, text]
               {
                   for ( auto &entry : m_sessions )
                   {
                       if ( auto session = entry.second.lock() )
                       {
                           session->sendText( text );
                       }
                   }
               } );
}

void Hub::markDirty( const ViewImagePtr &image, const Box2i &box )
{
    std::weak_ptr<ViewImage> weak = image;
    net::post( m_context,
               [this, weak, box]
               {
                   const ViewImagePtr image = weak.lock();
                   if ( !image )
                   {
                       return;
                   }
                   for ( auto &entry : m_sessions )
                   {
                       if ( auto session = entry.second.lock() )
                       {
                           if ( session->subscribed( image->id ) )
                           {
                               session->markDirty( image, box, true );
                           }
                       }
                   }
               } );
}

class HttpSession : public std::enable_shared_from_this<HttpSession>
{
public:
    HttpSession( tcp::socket &&socket, Hub &hub, const Access &access, ConnectionSlotPtr slot )
        : m_stream( std::move( socket ) ), m_hub( hub ), m_access( access ), m_slot( std::move( slot ) )
    {
    }

    void start() { read(); }

    // Whether the connection waits for a request (its header still arriving, or idle between requests).
    bool waiting() const { return m_waiting && m_slot; }

    // Makes room for a newer connection: this one gives up its place and its descriptor at once.
    void evict()
    {
        m_slot.reset();
        beast::error_code ignored;
        m_stream.socket().close( ignored );
    }

private:
    void read()
    {
        m_parser.emplace();
        m_parser->header_limit( g_maxRequestHeader );
        m_parser->body_limit( 0 );
        m_stream.expires_after( g_requestTimeout );
        m_waiting = true;
        http::async_read( m_stream, m_buffer, *m_parser,
                          [self = shared_from_this()]( beast::error_code error, size_t )
                          {
                              self->m_waiting = false;
                              self->onRead( error );
                          } );
    }

    void onRead( beast::error_code error )
    {
        if ( !m_slot )
        {
            return;
        }
        if ( error == http::error::end_of_stream || error == beast::error::timeout ||
             error == net::error::eof )
        {
            m_stream.socket().shutdown( tcp::socket::shutdown_send, error );
            return;
        }
        if ( error )
        {
            // A malformed or oversized request: say so and close.
            send( textResponse( http::status::bad_request, "Bad request: " + error.message(), 11, false ) );
            return;
        }
        http::request<http::empty_body> request = m_parser->release();
        const unsigned version = request.version();
        const bool keepAlive = request.keep_alive();

        // One Host header that names a host; on loopback, this machine. Two could be read differently
        // by a proxy in front and by this check.
        const std::string host = request.count( http::field::host ) == 1
                                     ? hostName( std::string( request[http::field::host] ) )
                                     : "";
        if ( host.empty() || ( !m_access.hosts.empty() && !m_access.hosts.count( host ) ) )
        {
            send( textResponse( http::status::forbidden, "Forbidden: unknown host", version, false ) );
            return;
        }
        const std::string target( request.target() );
        const std::string cookie = cookieValue( std::string( request[http::field::cookie] ), g_cookieName );
        const std::string queryToken = queryValue( target, "token" );
        const bool cookieOk = sameSecret( cookie, m_access.token );
        const bool queryOk = sameSecret( queryToken, m_access.token );
        if ( !cookieOk && !queryOk )
        {
            send( textResponse( http::status::forbidden,
                                "Forbidden: open the URL that tavik-image view printed", version, false ) );
            return;
        }
        const std::string path = target.substr( 0, target.find( '?' ) );

        if ( websocket::is_upgrade( request ) )
        {
            // The cookie alone opens the WebSocket, and only for the page's own origin: another site's
            // script cannot send it (SameSite) nor pass this check.
            const std::string origin( request[http::field::origin] );
            if ( path != "/ws" || !cookieOk ||
                 origin != "http://" + std::string( request[http::field::host] ) )
            {
                send( textResponse( http::status::forbidden, "Forbidden: foreign origin", version, false ) );
                return;
            }
            m_stream.expires_never();
            std::make_shared<WebSocketSession>( m_stream.release_socket(), m_hub, std::move( m_slot ) )
                ->start( std::move( request ) );
            return;
        }
        if ( request.method() != http::verb::get && request.method() != http::verb::head )
        {
            send( textResponse( http::status::method_not_allowed, "Method not allowed", version, false ) );
            return;
        }
        if ( queryOk && path == "/" )
        {
            // The token moves into the cookie and out of the address bar and the history.
            http::response<http::string_body> response( http::status::see_other, version );
            addSafetyHeaders( response );
            response.set( http::field::location, "/" );
            response.set( http::field::set_cookie, std::string( g_cookieName ) + "=" + m_access.token +
                                                       "; HttpOnly; SameSite=Strict; Path=/" );
            response.keep_alive( keepAlive );
            response.prepare_payload();
            send( std::move( response ) );
            return;
        }
        const std::string asset = path == "/" ? "/index.html" : path;
        for ( size_t i = 0; i < ViewerAssets::g_assetCount; ++i )
        {
            const ViewerAssets::Asset &entry = ViewerAssets::g_assets[i];
            if ( asset == entry.path )
            {
                http::response<http::string_body> response( http::status::ok, version );
                addSafetyHeaders( response );
                response.set( http::field::content_type, entry.contentType );
                response.keep_alive( keepAlive );
                if ( request.method() == http::verb::get )
                {
                    response.body().assign( reinterpret_cast<const char *>( entry.data ), entry.size );
                }
                response.prepare_payload();
                if ( request.method() == http::verb::head )
                {
                    response.content_length( entry.size );
                }
                send( std::move( response ) );
                return;
            }
        }
        if ( path == "/favicon.ico" )
        {
            http::response<http::string_body> response( http::status::no_content, version );
            addSafetyHeaders( response );
            response.keep_alive( keepAlive );
            send( std::move( response ) );
            return;
        }
        send( textResponse( http::status::not_found, "Not found", version, keepAlive ) );
    }

    void send( http::response<http::string_body> &&response )
    {
        auto shared = std::make_shared<http::response<http::string_body>>( std::move( response ) );
        http::async_write( m_stream, *shared,
                           [self = shared_from_this(), shared]( beast::error_code error, size_t )
                           {
                               if ( error || !shared->keep_alive() )
                               {
                                   self->m_stream.socket().shutdown( tcp::socket::shutdown_send, error );
                                   return;
                               }
                               self->read();
                           } );
    }

    beast::tcp_stream m_stream;
    beast::flat_buffer m_buffer;
    std::optional<http::request_parser<http::empty_body>> m_parser;
    Hub &m_hub;
    const Access &m_access;
    ConnectionSlotPtr m_slot;
    bool m_waiting = false;
};

class Listener : public std::enable_shared_from_this<Listener>
{
public:
    Listener( net::io_context &context, const tcp::endpoint &endpoint, Hub &hub, const Access &access,
              size_t maxConnections )
        : m_acceptor( context ), m_retry( context ), m_hub( hub ), m_access( access )
    {
        m_connections->max = maxConnections;
        m_acceptor.open( endpoint.protocol() );
        m_acceptor.set_option( net::socket_base::reuse_address( true ) );
        m_acceptor.bind( endpoint );
        m_acceptor.listen( net::socket_base::max_listen_connections );
    }

    unsigned short port() const { return m_acceptor.local_endpoint().port(); }

    void accept()
    {
        m_acceptor.async_accept(
            [self = shared_from_this()]( beast::error_code error, tcp::socket socket )
            {
                if ( error == net::error::operation_aborted || !self->m_acceptor.is_open() )
                {
                    return;
                }
                if ( error )
                {
                    // Out of descriptors (or a connection gone before it was taken): the connection that
                    // waits longest for its request makes room; without one, the accept waits a little
                    // instead of failing again at once, round after round, on a busy core.
                    if ( ( error == net::error::no_descriptors ||
                           error == boost::system::errc::too_many_files_open_in_system ) &&
                         self->evictOldest() )
                    {
                        self->accept();
                        return;
                    }
                    self->m_retry.expires_after( std::chrono::milliseconds( 100 ) );
                    self->m_retry.async_wait(
                        [self]( beast::error_code timerError )
                        {
                            if ( !timerError && self->m_acceptor.is_open() )
                            {
                                self->accept();
                            }
                        } );
                    return;
                }
                // At the limit, a newcomer takes the place of the connection that has waited longest for
                // its request, so that slow senders cannot hold every place; when none waits (every place
                // a page), the newcomer is closed.
                if ( self->m_connections->open < self->m_connections->max || self->evictOldest() )
                {
                    auto session = std::make_shared<HttpSession>(
                        std::move( socket ), self->m_hub, self->m_access,
                        std::make_shared<ConnectionSlot>( self->m_connections ) );
                    if ( self->m_sessions.size() > 2 * self->m_connections->max )
                    {
                        self->m_sessions.erase( std::remove_if( self->m_sessions.begin(),
                                                                self->m_sessions.end(),
                                                                []( const std::weak_ptr<HttpSession> &entry )
                                                                { return entry.expired(); } ),
                                                self->m_sessions.end() );
                    }
                    self->m_sessions.push_back( session );
                    session->start();
                }
                self->accept();
            } );
    }

    void stop()
    {
        beast::error_code ignored;
        m_acceptor.close( ignored );
        m_retry.cancel();
    }

private:
    bool evictOldest()
    {
        for ( auto it = m_sessions.begin(); it != m_sessions.end(); )
        {
            std::shared_ptr<HttpSession> session = it->lock();
            if ( !session )
            {
                it = m_sessions.erase( it );
            }
            else if ( session->waiting() )
            {
                session->evict();
                m_sessions.erase( it );
                return true;
            }
            else
            {
                ++it;
            }
        }
        return false;
    }

    tcp::acceptor m_acceptor;
    net::steady_timer m_retry;
    Hub &m_hub;
    const Access &m_access;
    std::shared_ptr<Connections> m_connections = std::make_shared<Connections>();
    // HTTP connections, oldest first; those that have gone or became pages are skipped when met.
    std::deque<std::weak_ptr<HttpSession>> m_sessions;
};

// --- files named on the command line

ViewImage fileImage( const std::string &fileName, const ReadOptions &options, const std::string &name )
{
    ImagePrimitivePtr image = readImage( fileName, options );
    ViewImage result;
    result.kind = "file";
    result.name = name;
    result.displayWindow = image->getDisplayWindow();
    result.dataWindow = image->getDataWindow();
    image->channelNames( result.channels );
    result.total = boxPixelCount( result.dataWindow );
    result.received = result.total;
    result.state = "complete";
    for ( const auto &member : image->blindData()->readable() )
    {
        result.header[member.first.string()] = toJson( member.second.get() );
    }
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

// Opens the page in the system's browser through a file only this user can read, so that the token
// never appears on a command line, where other users could see it.
void openBrowser( const std::string &url )
{
    std::string opener;
    for ( const char *candidate : { "xdg-open", "sensible-browser" } )
    {
        const char *path = std::getenv( "PATH" );
        for ( const std::string &dir : splitList( path ? path : "", ':' ) )
        {
            if ( !dir.empty() && access( ( dir + "/" + candidate ).c_str(), X_OK ) == 0 )
            {
                opener = candidate;
                break;
            }
        }
        if ( !opener.empty() )
        {
            break;
        }
    }
    if ( opener.empty() )
    {
        msg( Msg::Warning, "view", "no browser found (xdg-open); open the URL yourself" );
        return;
    }
    char directory[] = "/tmp/tavik-image-view-XXXXXX";
    if ( !mkdtemp( directory ) )
    {
        msg( Msg::Warning, "view",
             std::string( "could not make a folder for --open: " ) + std::strerror( errno ) );
        return;
    }
    const std::string file = std::string( directory ) + "/open.html";
    {
        std::ofstream out( file );
        out << "<!DOCTYPE html><meta http-equiv=\"refresh\" content=\"0; url=" << url << "\">\n";
    }
    chmod( file.c_str(), 0600 );
    const std::string fileUrl = "file://" + file;
    const char *argv[] = { opener.c_str(), fileUrl.c_str(), nullptr };
    pid_t pid;
    if ( posix_spawnp( &pid, opener.c_str(), nullptr, nullptr, const_cast<char **>( argv ), environ ) != 0 )
    {
        msg( Msg::Warning, "view", "could not start " + opener );
    }
}

bool isLoopback( const net::ip::address &address )
{
    return address.is_loopback();
}

int runView( const ViewOptions &options )
{
    if ( options.port < 0 || options.port > 65535 )
    {
        throw Error( "--port takes 0 to 65535, not " + std::to_string( options.port ) );
    }
    if ( options.displayPort < 0 || options.displayPort > 65535 )
    {
        throw Error( "--display-port takes 0 to 65535, not " + std::to_string( options.displayPort ) );
    }
    beast::error_code parseError;
    const net::ip::address bindAddress = net::ip::make_address( options.bind, parseError );
    if ( parseError )
    {
        throw Error( "--bind takes an IP address, not \"" + options.bind + "\"" );
    }

    // The loop ends before the hub: connections it still holds at the end detach from the hub as they go.
    std::optional<net::io_context> loop( std::in_place, 1 );
    net::io_context &context = *loop;
    if ( options.maxConnections < 1 )
    {
        throw Error( "--max-connections takes 1 or more, not " + std::to_string( options.maxConnections ) );
    }
    if ( options.maxImages < 1 )
    {
        throw Error( "--max-images takes 1 or more, not " + std::to_string( options.maxImages ) );
    }
    if ( options.maxImageMemory < 1 || options.maxImageMemory > ( int64_t( 1 ) << 30 ) )
    {
        throw Error( "--max-image-memory takes 1 or more megabytes, not " +
                     std::to_string( options.maxImageMemory ) );
    }
    KeepLimits keep;
    keep.maxImages = size_t( options.maxImages );
    keep.maxBytes = uint64_t( options.maxImageMemory ) << 20;
    Hub hub( context, makeToken().substr( 0, 16 ), keep );
    for ( const std::string &file : options.files )
    {
        for ( ViewImage &image : fileImages( file ) )
        {
            hub.reserve( uint64_t( image.pixels.size() ) * sizeof( float ) );
            hub.add( std::move( image ) );
        }
    }

    const std::filesystem::path stateFile =
        options.stateFile.empty() ? viewStateFile() : std::filesystem::path( options.stateFile );
    Access access;
    access.token = lastingToken( std::filesystem::path( stateFile ).replace_extension( ".token" ) );
    if ( isLoopback( bindAddress ) )
    {
        access.hosts = { "127.0.0.1", "localhost", "[::1]" };
        // The address the printed URL names, such as 127.0.0.2.
        access.hosts.insert( bindAddress.is_v6() ? "[" + bindAddress.to_string() + "]"
                                                 : bindAddress.to_string() );
    }
    else
    {
        std::cerr << "tavik-image: warning: view: the page is served on " << options.bind
                  << ", not only to this machine; anyone who learns the URL can see the images" << std::endl;
    }

    auto listener = std::make_shared<Listener>(
        context, tcp::endpoint( bindAddress, static_cast<unsigned short>( options.port ) ), hub, access,
        size_t( options.maxConnections ) );
    listener->accept();

    // Renders reach the hub through this process's own in-memory driver; no other driver type may be
    // made by a remote client.
    DisplayDriver::registerType(
        ImageDisplayDriver::staticTypeName(),
        [&hub]( const Box2i &displayWindow, const Box2i &dataWindow,
                const std::vector<std::string> &channelNames,
                ConstCompoundDataPtr parameters ) -> DisplayDriverPtr
        { return new ViewerDisplayDriver( displayWindow, dataWindow, channelNames, parameters, hub ); } );
    DisplayDriverServer::Limits limits;
    limits.maxImageValues = g_maxImageValues;
    // Beyond this machine, anyone who can reach the display port could put images on the page.
    if ( options.requireSecret && options.noSecret )
    {
        throw Error( "view takes --display-secret or --no-display-secret, not both" );
    }
    if ( options.requireSecret || ( !isLoopback( bindAddress ) && !options.noSecret ) )
    {
        limits.requiredSecret = makeToken();
    }
    limits.refusedDriverTypes.clear();
    for ( const auto &entry : DisplayDriver::typeNamesToCreators() )
    {
        if ( entry.first != ImageDisplayDriver::staticTypeName() )
        {
            limits.refusedDriverTypes.insert( entry.first );
        }
    }
    // The display port listens where the page does: renderers on other hosts reach it only when the
    // user has chosen to serve the page beyond this machine too.
    DisplayDriverServerPtr server = new DisplayDriverServer(
        static_cast<unsigned short>( options.displayPort ), limits, bindAddress.to_string() );

    std::string host = bindAddress.is_v6() ? "[" + bindAddress.to_string() + "]" : bindAddress.to_string();
    if ( bindAddress.is_unspecified() )
    {
        host = "127.0.0.1";
    }
    const std::string url =
        "http://" + host + ":" + std::to_string( listener->port() ) + "/?token=" + access.token;
    std::cout << "viewer page: " << url << "\n"
              << "display port: " << server->portNumber() << std::endl;
    if ( !limits.requiredSecret.empty() )
    {
        std::cout << "display secret: " << limits.requiredSecret
                  << " (renderers pass it as the creation parameter \"displaySecret\"; tavik-image send "
                     "takes it from $TAVIK_DISPLAY_SECRET)"
                  << std::endl;
    }

    // Where tavik-imdisplay finds this viewer: the display port and the secret if there is one, in a
    // file only this user may read, in a folder of this user's. The newest viewer wins; each removes
    // the file at the end only while it is still its own.
    nlohmann::json viewerState = { { "displayPort", server->portNumber() }, { "pid", getpid() } };
    if ( !limits.requiredSecret.empty() )
    {
        viewerState["displaySecret"] = limits.requiredSecret;
    }
    const std::string state = viewerState.dump() + "\n";
    {
        std::error_code error;
        std::filesystem::create_directories( stateFile.parent_path(), error );
        const std::string temporary = stateFile.string() + "." + std::to_string( getpid() );
        const int fd = ::open( temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600 );
        if ( fd < 0 || ::write( fd, state.data(), state.size() ) != ssize_t( state.size() ) ||
             ::close( fd ) != 0 || std::rename( temporary.c_str(), stateFile.c_str() ) != 0 )
        {
            msg( Msg::Warning, "view",
                 "could not write " + stateFile.string() + " (" + std::strerror( errno ) +
                     "); tavik-imdisplay will not find this viewer" );
            ::unlink( temporary.c_str() );
        }
    }

    if ( options.open )
    {
        openBrowser( url );
    }

    // An orderly stop: no new connections, every page told that the viewer goes away, and the loop ended
    // once they have gone (or after a grace period, for pages that do not answer).
    {
        net::signal_set signals( context, SIGINT, SIGTERM );
        net::steady_timer grace( context );
        signals.async_wait(
            [&]( beast::error_code error, int )
            {
                if ( error )
                {
                    return;
                }
                listener->stop();
                grace.expires_after( std::chrono::seconds( 2 ) );
                grace.async_wait( [&]( beast::error_code ) { context.stop(); } );
                hub.closePages( [&] { context.stop(); } );
            } );
        context.run();
    }
    // Everything that refers to the hub ends before it: the display server's sessions and drivers (whose
    // last words are posted to the loop and never run), the comparisons, then the loop with the
    // connections it still holds.
    server = nullptr;
    hub.finish();
    listener.reset();
    loop.reset();
    std::ifstream current( stateFile );
    const std::string held( ( std::istreambuf_iterator<char>( current ) ), std::istreambuf_iterator<char>() );
    if ( held == state )
    {
        ::unlink( stateFile.c_str() );
    }
    return 0;
}

} // namespace

void addViewCommand( CLI::App &app, Commands &commands )
{
    auto o = std::make_shared<ViewOptions>();
    CLI::App *c = addCommand(
        app, "view", "Show images in the browser: renders as they arrive on the display port, and files" );
    c->add_option( "files", o->files, "Images to open (every layer)" );
    c->add_option( "--port", o->port, "The page's HTTP port (default: any free port)" );
    c->add_option( "--display-port", o->displayPort, "The display server's port (default: any free port)" );
    c->add_option( "--bind", o->bind,
                   "The address the page and the display port are served on (default 127.0.0.1)" );
    c->add_flag( "--display-secret", o->requireSecret,
                 "Require renderers to send the secret printed at start (the default when --bind is not "
                 "a loopback address)" );
    c->add_flag(
        "--no-display-secret", o->noSecret,
        "Take renders from anyone who reaches the display port, also when bound beyond this machine" );
    c->add_flag( "--open", o->open, "Open the page in the system's browser" );
    c->add_option( "--max-connections", o->maxConnections,
                   "The most connections the page's port holds at once (default 256); at the limit, a new "
                   "one replaces the one that has waited longest for its request" );
    c->add_option( "--max-images", o->maxImages,
                   "The most images kept (default 100); the oldest closed early go first, then the oldest "
                   "others no longer arriving" );
    c->add_option( "--max-image-memory", o->maxImageMemory,
                   "The megabytes of pixels kept, arriving renders included (default 4096)" );
    c->add_option( "--state-file", o->stateFile,
                   "Where to say the display port while running, for tavik-imdisplay (default: "
                   "$TAVIK_VIEW_STATE, else tavik-image/view.json in $XDG_RUNTIME_DIR or ~/.cache)" );
    commands.push_back( { c, [o] { return runView( *o ); } } );
}

} // namespace TavikImageTool
