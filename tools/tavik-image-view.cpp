// The view command: a viewer in the browser. One process serves the viewer page over HTTP and
// WebSocket (Boost.Beast) and hosts a display driver server; renders that arrive there, and files named
// on the command line, are shown on the page as they arrive.
//
// Images are private data, so the page is guarded: the HTTP server binds 127.0.0.1 unless told
// otherwise, every request must carry the access token made at start (in the printed URL, then in an
// HttpOnly, SameSite=Strict cookie), the Host header must name this machine when bound to loopback
// (which defeats DNS rebinding), and a WebSocket handshake must also come from the page's own origin.
// Nothing on the file system is reachable from the browser but the files this process listed from
// its own directory arguments, which the page names by their place in the list or their exact name,
// never by a path; a file dropped on the page comes as bytes, read from a private file made for them.
#include "tavik-image-view.h"
#include "tavik-image-view-colour.h"
#include "tavik-image-common.h"
#include "tavik-image-view-pixels.h"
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
#include "TavikImage/FrameSequence.h"
#include "TavikImage/ImageDiffOp.h"
#include "TavikImage/ImageDisplayDriver.h"
#include "TavikImage/ImageReader.h"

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
#include <sys/resource.h>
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

// The most bytes of bucket records (before compression) joined into one WebSocket message.
const size_t g_maxJoinedBytes = size_t( 4 ) << 20;
// Pixel messages of a page made ahead of its socket: the page's intake is the slow part, and what
// waits unmade can still take in newer buckets of the same pixels.
const size_t g_maxMessagesAhead = 3;
// Boxes of an image waiting for a page beyond this are sent as the one box around them, so that a
// renderer of tiny buckets cannot make the wait list grow with every one.
const size_t g_maxPendingBoxes = 4096;
// The page tells binary messages apart by their first word.
static_assert( ViewColour::g_lutMessage != ViewPixels::g_plainRecord &&
                   ViewColour::g_lutMessage != ViewPixels::g_compressedMessage,
               "a baked view's message and pixel messages need types of their own" );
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
    // A file's metadata, name to value, for the page's header panel; a render has none.
    nlohmann::json header = nlohmann::json::object();
    // A render's pixels that have arrived, one flag per pixel of the data window; empty for an image
    // that came whole. What has not arrived is no value to the page's measurements, and is never sent.
    std::vector<uint8_t> arrived;
    // The box around the arrived pixels: all a page that subscribes while a render arrives is sent of
    // it at first, the rest following as it arrives.
    Box2i arrivedExtent;
    // For a frame of a sequence: {"id", "name", "frame", "index", "count"}; null otherwise.
    nlohmann::json sequence;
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
             { "header", image.header },
             { "sequence", image.sequence } };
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

// --- what of a live image has arrived

void markArrived( ViewImage &image, const Box2i &box )
{
    if ( image.arrived.empty() )
    {
        return;
    }
    const Box2i &window = image.dataWindow;
    const size_t windowWidth = size_t( boxWidth( window ) );
    for ( int y = box.min.y; y <= box.max.y; ++y )
    {
        uint8_t *row = image.arrived.data() + size_t( y - window.min.y ) * windowWidth;
        std::fill( row + ( box.min.x - window.min.x ), row + ( box.max.x - window.min.x ) + 1, uint8_t( 1 ) );
    }
}

// The arrived pixels of a live image within `box`, as the rectangles that their runs make row after
// row, so that a render in buckets goes as about as many buckets.
std::vector<Box2i> arrivedBoxes( const ViewImage &image, const Box2i &box )
{
    const Box2i &window = image.dataWindow;
    const size_t windowWidth = size_t( boxWidth( window ) );
    const size_t x0 = size_t( box.min.x - window.min.x );
    const size_t x1 = size_t( box.max.x - window.min.x );
    std::vector<Box2i> boxes;
    // Runs of the row above, [x0, x1] in window offsets, with the row each started on.
    std::map<std::pair<size_t, size_t>, int> open;
    auto closeRun = [&]( const std::pair<size_t, size_t> &run, int firstRow, int lastRow )
    {
        boxes.emplace_back( V2i( window.min.x + int( run.first ), firstRow ),
                            V2i( window.min.x + int( run.second ), lastRow ) );
    };
    for ( int y = box.min.y; y <= box.max.y; ++y )
    {
        const uint8_t *flags = image.arrived.data() + size_t( y - window.min.y ) * windowWidth;
        std::map<std::pair<size_t, size_t>, int> next;
        for ( size_t x = x0; x <= x1; )
        {
            if ( !flags[x] )
            {
                ++x;
                continue;
            }
            size_t end = x;
            while ( end < x1 && flags[end + 1] )
            {
                ++end;
            }
            const std::pair<size_t, size_t> run( x, end );
            auto it = open.find( run );
            next[run] = it == open.end() ? y : it->second;
            x = end + 1;
        }
        for ( const auto &entry : open )
        {
            if ( !next.count( entry.first ) )
            {
                closeRun( entry.first, entry.second, y - 1 );
            }
        }
        open = std::move( next );
    }
    for ( const auto &entry : open )
    {
        closeRun( entry.first, entry.second, box.max.y );
    }
    return boxes;
}

class WebSocketSession;

// What the viewer keeps at most: images in the list, and bytes of pixels of every image still alive,
// whether listed, arriving into a driver or replaced while it still arrives.
struct KeepLimits
{
    size_t maxImages = 100;
    uint64_t maxBytes = uint64_t( 4 ) << 30;
    // A page that falls this far behind the images (bytes queued for it) is disconnected rather than
    // buffered without bound.
    uint64_t maxPageBacklog = uint64_t( 1 ) << 30;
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

    // Comparisons, bakes and messages being made still hold the hub; they end before it does.
    ~Hub()
    {
        m_comparisons.join();
        m_bakes.join();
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
            markArrived( *image, box );
            image->received = std::min( image->total, image->received + boxPixelCount( box ) );
            image->arrivedExtent.extendBy( box );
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
        m_bakes.join();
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
    // Bakes a display's view of the colour configuration off the network thread and hands the session
    // the answer (see ViewColour::bake). Network thread only.
    void bakeView( const std::shared_ptr<WebSocketSession> &session, const ViewColour::LutRequest &request );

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
    // One thread: a page looks at one view at a time.
    net::thread_pool m_bakes{ 1 };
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
            image.arrived.assign( size_t( image.total ), 0 );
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

class FileShelf;

struct Access
{
    std::string token;
    // Host names (without port) that the Host header may give; empty to take any.
    std::set<std::string> hosts;
    // What the page may open: the listed files of the viewer's directories, and files it uploads.
    FileShelf *files = nullptr;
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

// The descriptors that the page's port leaves to the rest of the viewer: the display port's renderers,
// the files it writes, and what libraries open for a moment. Without them, slow connections to the page
// took every descriptor and renderers could no longer connect.
const rlim_t g_descriptorsKeptFromPages = 64;

// Whether a connection on descriptor `fd` would take one of those. Descriptors are handed out lowest
// first, so one this high means that (nearly) all below it are taken.
bool keptFromPages( int fd )
{
    rlimit limit;
    return getrlimit( RLIMIT_NOFILE, &limit ) == 0 && limit.rlim_cur != RLIM_INFINITY &&
           rlim_t( fd ) + g_descriptorsKeptFromPages >= limit.rlim_cur;
}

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

    // As with comparisons, only the newest request waits behind the bake that runs.
    void requestLut( const ViewColour::LutRequest &request )
    {
        if ( m_baking )
        {
            m_nextLut = request;
            return;
        }
        m_baking = true;
        m_hub.bakeView( shared_from_this(), request );
    }

    void lutDone( const ViewColour::LutAnswer &answer )
    {
        m_baking = false;
        sendText( answer.text );
        if ( answer.binary )
        {
            enqueue( answer.binary, true );
        }
        if ( m_nextLut )
        {
            const ViewColour::LutRequest next = std::move( *m_nextLut );
            m_nextLut.reset();
            requestLut( next );
        }
    }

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
        // A page already let go is not warned about again for each message that follows.
        if ( m_queuedBytes + bytes->size() > m_hub.limits().maxPageBacklog )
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

    // Requests of the page: {"type": "subscribe", "id": N}, {"type": "diff", "a": N, "b": M},
    // {"type": "remove", "id": N} and {"type": "lut", "display": D, "view": V}.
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
        if ( request["type"] == "lut" )
        {
            // Names the configuration lacks are answered with an error; only a malformed request ends
            // the connection.
            const std::optional<ViewColour::LutRequest> lut = ViewColour::lutRequest( request );
            if ( !lut )
            {
                return false;
            }
            requestLut( *lut );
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
    bool m_baking = false;
    std::optional<ViewColour::LutRequest> m_nextLut;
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
    session->sendText(
        nlohmann::json(
            { { "type", "hello" }, { "instance", m_instance }, { "colour", ViewColour::colours() } } )
            .dump() );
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
        // Of a render, the box around what has arrived, of which only the arrived pixels go (see
        // encode); what has not is zeros, as the page makes it.
        whole = image->arrived.empty() ? image->dataWindow : image->arrivedExtent;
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
                           auto append = [&]( const Box2i &box, bool live )
                           {
                               ViewPixels::appendRecord(
                                   *plain, image->id, box, channelCount, image->received, live,
                                   [&]( int y )
                                   {
                                       return image->pixels.data() + size_t( y - window.min.y ) * rowFloats +
                                              size_t( box.min.x - window.min.x ) * channelCount;
                                   } );
                           };
                           for ( const PendingBox &pending : boxes )
                           {
                               if ( image->arrived.empty() )
                               {
                                   append( pending.box, pending.live );
                                   continue;
                               }
                               // Of a live image, only what has arrived, not zeros the page would take
                               // for values: a box may be the box around a snapshot's pixels, or around
                               // buckets joined while they waited.
                               for ( const Box2i &part : arrivedBoxes( *image, pending.box ) )
                               {
                                   append( part, pending.live );
                               }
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

void Hub::bakeView( const std::shared_ptr<WebSocketSession> &session, const ViewColour::LutRequest &request )
{
    std::weak_ptr<WebSocketSession> weak = session;
    net::post( m_bakes,
               [this, weak, request]
               {
                   ViewColour::LutAnswer answer = ViewColour::bake( request );
                   net::post( m_context,
                              [weak, answer = std::move( answer )]
                              {
                                  if ( auto session = weak.lock() )
                                  {
                                      session->lutDone( answer );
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

// --- files the page opens: those listed from the viewer's directories, and those dropped on the page

// Reads every part of the file at `path` into the hub, named after `name`, with the reader's own
// checks of damaged files and no more values than the viewer keeps; the ids of the images made.
std::vector<uint32_t> addFileImages( Hub &hub, const std::string &path, const std::string &name );
std::string validText( const std::string &text, size_t maxBytes );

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

// The files of the viewer's directory arguments, which the page may open by their place in the list
// or their exact name, and the files the page uploads. Files are read off the network thread, one at
// a time. No name from the page is ever joined to a path: a listed file is opened by the path this
// process found, an uploaded one from a private file this process made.
class FileShelf
{
public:
    // The answer to the page: an HTTP status, the body and whether it is JSON (else text). Called on
    // the reading thread.
    typedef std::function<void( http::status, const std::string &, bool )> Done;

    explicit FileShelf( Hub &hub ) : m_hub( hub ) {}
    ~FileShelf() { finish(); }

    // Lists the image files of `directory` (not those of its subdirectories) that the reader takes, by
    // name.
    void addDirectory( const std::string &directory )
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
            m_listed.push_back( { validText( name, 1024 ), directory,
                                  ( std::filesystem::path( directory ) / name ).string() } );
        }
    }

    // {"directories": [...], "files": [{"index", "name", "directory"}], "uploadLimit": bytes}.
    std::string listJson() const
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
        return nlohmann::json( { { "directories", directories },
                                 { "files", files },
                                 { "uploadLimit", maxUploadBytes() } } )
            .dump();
    }

    // What one upload may hold, and all that arrive at once together: the pixels the viewer keeps
    // (--max-image-memory), and no more than the largest image it takes.
    uint64_t maxUploadBytes() const
    {
        return std::min<uint64_t>( m_hub.limits().maxBytes, g_maxImageValues * sizeof( float ) );
    }

    // Holds `bytes` of the uploads' budget until the result is let go; null when the uploads arriving
    // already hold too much of it.
    std::shared_ptr<void> claimUpload( uint64_t bytes )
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

    // Opens the listed file that `index` (its place in the list, as digits) or else `name` (its exact
    // name) gives.
    void openListed( const std::string &index, const std::string &name, Done done )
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

    // Reads the bytes of an uploaded file through a private file: in a folder of its own that only this
    // user may enter (mkdtemp), made with mkstemps and removed once read.
    void openUpload( const std::string &name, std::shared_ptr<std::string> bytes, std::shared_ptr<void> claim,
                     Done done )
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

    // Waits for the reads still running; none starts afterwards.
    void finish() { m_work.join(); }

private:
    static const size_t g_maxListed = 10000;

    struct Listed
    {
        std::string name;
        std::string directory;
        std::string path;
    };

    static std::string idsJson( const std::vector<uint32_t> &ids )
    {
        return nlohmann::json( { { "ids", ids } } ).dump();
    }

    // The ids of the images read, or none and `error` set to why not.
    std::vector<uint32_t> addUpload( const std::string &name, const std::string &bytes, std::string &error )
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

    Hub &m_hub;
    std::vector<std::string> m_directories;
    std::vector<Listed> m_listed;
    std::mutex m_mutex;
    uint64_t m_uploading = 0;
    // One thread: files are read one after the other, as the page asks for them.
    net::thread_pool m_work{ 1 };
};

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
        // Only an upload has a body, whose size is judged once the request has passed the checks; any
        // other request with one is refused as its body comes.
        m_parser->body_limit( std::numeric_limits<std::uint64_t>::max() );
        m_stream.expires_after( g_requestTimeout );
        m_waiting = true;
        http::async_read_header( m_stream, m_buffer, *m_parser,
                                 [self = shared_from_this()]( beast::error_code error, size_t )
                                 {
                                     if ( error || self->isUpload() )
                                     {
                                         // An upload's body is read once the request has passed the checks.
                                         self->m_waiting = false;
                                         self->onRead( error );
                                         return;
                                     }
                                     http::async_read( self->m_stream, self->m_buffer, *self->m_parser,
                                                       [self]( beast::error_code error, size_t )
                                                       {
                                                           self->m_waiting = false;
                                                           self->onRead( error );
                                                       } );
                                 } );
    }

    bool isUpload() const
    {
        const auto &request = m_parser->get();
        const std::string target( request.target() );
        return request.method() == http::verb::post && target.substr( 0, target.find( '?' ) ) == "/upload";
    }

    // GET /files: the list of the viewer's directories. POST /open?index=N or ?name=NAME: opens a listed
    // file. POST /upload?name=NAME with the file's bytes: opens a file dropped on the page. Both POSTs
    // answer {"ids": [...]}, the images made, or a text that says why not. What changes the viewer's
    // images must come from the page itself: its cookie and its own origin.
    void onFileRequest( const http::request<http::empty_body> &request, const std::string &path,
                        const std::string &target, bool cookieOk )
    {
        const unsigned version = request.version();
        const bool keepAlive = request.keep_alive();
        FileShelf &files = *m_access.files;
        if ( path == "/files" )
        {
            if ( request.method() != http::verb::get )
            {
                send(
                    textResponse( http::status::method_not_allowed, "Method not allowed", version, false ) );
                return;
            }
            send( jsonResponse( http::status::ok, files.listJson(), version, keepAlive ) );
            return;
        }
        const bool upload = path == "/upload";
        if ( request.method() != http::verb::post )
        {
            send( textResponse( http::status::method_not_allowed, "Method not allowed", version, false ) );
            return;
        }
        const std::string origin( request[http::field::origin] );
        if ( !cookieOk || origin != "http://" + std::string( request[http::field::host] ) )
        {
            send( textResponse( http::status::forbidden, "Forbidden: foreign origin", version, false ) );
            return;
        }
        if ( !upload )
        {
            files.openListed( queryValue( target, "index" ), percentDecoded( queryValue( target, "name" ) ),
                              answer( version, keepAlive ) );
            return;
        }
        const std::string name = uploadName( percentDecoded( queryValue( target, "name" ) ) );
        const boost::optional<uint64_t> length = m_parser->content_length();
        if ( !length )
        {
            send( textResponse( http::status::length_required,
                                "FileShelf: the upload of \"" + name + "\" gives no Content-Length.", version,
                                false ) );
            return;
        }
        if ( *length > files.maxUploadBytes() )
        {
            send( textResponse( http::status::payload_too_large,
                                "FileShelf: \"" + name + "\" holds " + std::to_string( *length ) +
                                    " bytes, more than the viewer takes (" +
                                    std::to_string( files.maxUploadBytes() ) +
                                    " bytes, its --max-image-memory).",
                                version, false ) );
            return;
        }
        std::shared_ptr<void> claim = files.claimUpload( *length );
        if ( !claim )
        {
            send( textResponse( http::status::service_unavailable,
                                "FileShelf: other uploads hold the viewer's " +
                                    std::to_string( files.maxUploadBytes() ) + " bytes for uploads; \"" +
                                    name + "\" may be sent again once they are read.",
                                version, false ) );
            return;
        }
        m_upload.emplace( std::move( *m_parser ) );
        m_upload->body_limit( *length );
        readUpload( name, std::move( claim ), version, keepAlive );
    }

    void readUpload( const std::string &name, std::shared_ptr<void> claim, unsigned version, bool keepAlive )
    {
        // A sender that stops for this long is given up, however much it has sent.
        m_stream.expires_after( g_requestTimeout );
        http::async_read_some(
            m_stream, m_buffer, *m_upload,
            [self = shared_from_this(), name, claim, version, keepAlive]( beast::error_code error, size_t )
            {
                if ( !self->m_slot )
                {
                    return;
                }
                if ( error )
                {
                    self->m_upload.reset();
                    self->send( textResponse( http::status::bad_request,
                                              "Bad request: the upload of \"" + name + "\" ended early (" +
                                                  error.message() + ")",
                                              version, false ) );
                    return;
                }
                if ( !self->m_upload->is_done() )
                {
                    self->readUpload( name, claim, version, keepAlive );
                    return;
                }
                auto bytes = std::make_shared<std::string>( std::move( self->m_upload->release().body() ) );
                self->m_upload.reset();
                self->m_access.files->openUpload( name, bytes, claim, self->answer( version, keepAlive ) );
            } );
    }

    // Sends the shelf's answer from whichever thread gives it.
    FileShelf::Done answer( unsigned version, bool keepAlive )
    {
        return [self = shared_from_this(), version, keepAlive]( http::status status, const std::string &body,
                                                                bool json )
        {
            net::post( self->m_stream.get_executor(),
                       [self, status, body, json, version, keepAlive]
                       {
                           if ( !self->m_slot )
                           {
                               return;
                           }
                           // Reading the file may have taken longer than a request's time.
                           self->m_stream.expires_after( g_requestTimeout );
                           self->send( json ? jsonResponse( status, body, version, keepAlive )
                                            : textResponse( status, body, version, keepAlive ) );
                       } );
        };
    }

    static http::response<http::string_body> jsonResponse( http::status status, const std::string &body,
                                                           unsigned version, bool keepAlive )
    {
        http::response<http::string_body> response( status, version );
        addSafetyHeaders( response );
        response.set( http::field::content_type, "application/json" );
        response.keep_alive( keepAlive );
        response.body() = body;
        response.prepare_payload();
        return response;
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
        if ( m_access.files && ( path == "/files" || path == "/open" || path == "/upload" ) )
        {
            onFileRequest( request, path, target, cookieOk );
            return;
        }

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
    std::optional<http::request_parser<http::string_body>> m_upload;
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
                // At the limit (of connections, or of the descriptors pages may have), a newcomer takes the
                // place of the connection that has waited longest for its request, so that slow senders
                // cannot hold every place; when none waits (every place a page), the newcomer is closed.
                if ( ( self->m_connections->open < self->m_connections->max &&
                       !keptFromPages( socket.native_handle() ) ) ||
                     self->evictOldest() )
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

// The most bytes of JSON text of a header that go with an image: each image's message carries it, to
// every page, so a file with huge metadata must not make every one of them huge.
const size_t g_maxHeaderText = size_t( 64 ) << 10;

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
    // Below two joined messages, a page that reads could be disconnected for the whole images it asked for.
    const int64_t minPageBacklog = int64_t( 2 * g_maxJoinedBytes ) >> 20;
    if ( options.maxPageBacklog < minPageBacklog || options.maxPageBacklog > ( int64_t( 1 ) << 30 ) )
    {
        throw Error( "--max-page-backlog takes " + std::to_string( minPageBacklog ) +
                     " or more megabytes, not " + std::to_string( options.maxPageBacklog ) );
    }
    KeepLimits keep;
    keep.maxImages = size_t( options.maxImages );
    keep.maxBytes = uint64_t( options.maxImageMemory ) << 20;
    keep.maxPageBacklog = uint64_t( options.maxPageBacklog ) << 20;
    Hub hub( context, makeToken().substr( 0, 16 ), keep );
    FileShelf shelf( hub );
    uint32_t sequences = 0;
    for ( const std::string &file : options.files )
    {
        std::error_code error;
        if ( std::filesystem::is_directory( file, error ) )
        {
            shelf.addDirectory( file );
            continue;
        }
        // A name with a frame number field that is no file itself names the frames of a sequence.
        std::optional<FramePattern> pattern;
        if ( !std::filesystem::exists( file, error ) )
        {
            try
            {
                pattern.emplace( file );
            }
            catch ( const std::exception &e )
            {
                throw Error( std::string( "view: " ) + e.what() );
            }
        }
        if ( pattern && pattern->isSequence() && !pattern->fieldIsWholeName() )
        {
            addSequence( hub, *pattern, ++sequences );
            continue;
        }
        for ( ViewImage &image : fileImages( file ) )
        {
            hub.reserve( uint64_t( image.pixels.size() ) * sizeof( float ) );
            hub.add( std::move( image ) );
        }
    }

    const std::filesystem::path stateFile =
        options.stateFile.empty() ? viewStateFile() : std::filesystem::path( options.stateFile );
    Access access;
    access.files = &shelf;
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
    shelf.finish();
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
    c->add_option( "files", o->files,
                   "Images to open (every layer and part); a directory lists its image files (not those of "
                   "its subdirectories) in the page's Files panel, where a click opens one; a name with a "
                   "frame number field (plate.####.exr, plate.%04d.exr, plate.@@@@.exr) reads every frame "
                   "of it on disk up front, within --max-images and --max-image-memory, and shows them as "
                   "one flipbook: a frame slider, play/pause (space), the previous and next frame (, and .). "
                   "Image files dropped on the page open too" );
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
    c->add_option( "--max-page-backlog", o->maxPageBacklog,
                   "The megabytes of images a page may fall behind by before it is disconnected (default "
                   "1024)" );
    c->add_option( "--state-file", o->stateFile,
                   "Where to say the display port while running, for tavik-imdisplay (default: "
                   "$TAVIK_VIEW_STATE, else tavik-image/view.json in $XDG_RUNTIME_DIR or ~/.cache)" );
    commands.push_back( { c, [o] { return runView( *o ); }, true } );
}

} // namespace TavikImageTool
