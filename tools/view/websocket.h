// The page's WebSocket: the handshake, the page's requests, and the messages of images, text and
// pixels, that go to it in order as it takes them.
#pragma once

#include "colour.h"
#include "http.h"
#include "hub.h"
#include "net.h"

#include "Imath/ImathBox.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>

namespace TavikImageTool
{
namespace View
{

// The most bytes of bucket records (before compression) joined into one WebSocket message.
const size_t g_maxJoinedBytes = size_t( 4 ) << 20;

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

class WebSocketSession : public std::enable_shared_from_this<WebSocketSession>
{
public:
    WebSocketSession( tcp::socket &&socket, Hub &hub, ConnectionSlotPtr slot )
        : m_ws( std::move( socket ) ), m_hub( hub ), m_slot( std::move( slot ) )
    {
    }

    ~WebSocketSession() { m_hub.detach( this ); }

    void start( http::request<http::empty_body> request );

    void sendText( const std::string &text ) { enqueue( std::make_shared<std::string>( text ), false ); }

    // `box` of `image`, which the page watches, changed: it goes out with the next pixel message of the
    // image, read from the image then. A box that an earlier one still waiting covers is left to that
    // one: when a page falls behind, a renderer that sends the same pixels again and again costs it
    // only their last values.
    void markDirty( const ViewImagePtr &image, const Imath::Box2i &box, bool live );

    bool subscribed( uint32_t id ) const { return m_subscribed.count( id ) != 0; }

    // The page no longer shows the image: its buckets stop, and what waits of it unmade is not made.
    // Messages of it made already still go (the page passes over them); a later subscription starts
    // again from a snapshot.
    void unsubscribe( uint32_t id );

    // The viewer is stopping: the page is told so, rather than finding its connection broken.
    void goingAway() { close( websocket::close_code::going_away ); }

    // A page asks again as its selection changes; only the newest request waits behind the running one,
    // so that no page can queue up work without bound.
    void requestComparison( uint32_t a, uint32_t b );

    void comparisonDone( const std::string &text );
    void markSubscribed( uint32_t id ) { m_subscribed.insert( id ); }

    // As with comparisons, only the newest request waits behind the bake that runs.
    void requestLut( const ViewColour::LutRequest &request );

    void lutDone( const ViewColour::LutAnswer &answer );

    // Sends `box` of `image` (empty for none), then `stateText`.
    void sendSnapshot( const ViewImagePtr &image, const Imath::Box2i &box, const std::string &stateText );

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

    void enqueue( const std::shared_ptr<const std::string> &bytes, bool binary );

    // Takes the next boxes of the first image's pending boxes, up to a message's worth, while fewer than
    // a few messages are made and unwritten. Boxes wait while the page is behind; those that wait longer
    // are joined into fewer, larger messages.
    void pump();

    void made( const std::shared_ptr<Outgoing> &message, std::shared_ptr<std::string> bytes );

    void write();

    void read();

    // Requests of the page: {"type": "subscribe", "id": N}, {"type": "unsubscribe", "id": N},
    // {"type": "diff", "a": N, "b": M},
    // {"type": "remove", "id": N} and {"type": "lut", "display": D, "view": V}.
    // Anything else closes the connection.
    bool handle( const std::string &text );

    void close( websocket::close_code code );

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

} // namespace View
} // namespace TavikImageTool
