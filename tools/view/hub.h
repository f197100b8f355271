// The viewer's images and the pages that watch them: what the process holds, what of a live image has
// arrived, and how it reaches the pages.
#pragma once

#include "colour.h"
#include "net.h"

#include "Tavik/Threads.h"

#include "Imath/ImathBox.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace TavikImageTool
{
namespace View
{

// --- what the process holds

// Live images bigger than this are refused by the display server.
const uint64_t g_maxImageValues = uint64_t( 1 ) << 28;

struct ViewImage
{
    uint32_t id = 0;
    std::string name;
    // "file" or "render".
    std::string kind;
    std::string handle;
    Imath::Box2i displayWindow;
    Imath::Box2i dataWindow;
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
    Imath::Box2i arrivedExtent;
    // For a frame of a sequence: {"id", "name", "frame", "index", "count"}; null otherwise.
    nlohmann::json sequence;
};
typedef std::shared_ptr<ViewImage> ViewImagePtr;

// A box of an image that a page is still to be sent, and whether it is a bucket as it arrived (the page
// outlines those a moment) or a part of an image sent whole.
struct PendingBox
{
    Imath::Box2i box;
    bool live;
};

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
    void reserve( uint64_t bytes );

    void release( uint64_t bytes );

    // Comparisons, bakes and messages being made still hold the hub; they end before it does.
    ~Hub();

    // A render replaces the renders before it with the same handle (a re-render), so that memory does not
    // grow with every iteration.
    // `image` takes the room that `reserve` made for its pixels.
    ViewImagePtr add( ViewImage image );

    // Forgets an image; a render still arriving goes on into its driver's copy, which ends with it.
    void remove( uint32_t id );

    // Copies a bucket into the image and sends it to the pages that watch the image.
    void bucket( const ViewImagePtr &image, const Imath::Box2i &box, const float *data );

    void setState( const ViewImagePtr &image, const std::string &state );

    // Network thread only.
    void attach( const std::shared_ptr<WebSocketSession> &session );
    void detach( WebSocketSession *session );
    // Closes every page's connection as the viewer goes away and calls `closed` once the last one has
    // ended (at once when there are none). No page is taken on afterwards. Network thread only.
    void closePages( std::function<void()> closed );
    // After the loop has run for the last time: waits for the comparisons still running and posts
    // nothing more to the loop.
    void finish();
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
    void markDirty( const ViewImagePtr &image, const Imath::Box2i &box );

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

} // namespace View
} // namespace TavikImageTool
