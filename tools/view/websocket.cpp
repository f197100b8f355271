// The page's WebSocket: see websocket.h.
#include "websocket.h"
#include "pixels.h"

#include "Tavik/BoxAlgo.h"
#include "Tavik/MessageHandler.h"

using namespace Imath;
using namespace Tavik;

namespace TavikImageTool
{
namespace View
{

namespace
{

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

// The fewest bytes of bucket records joined into one message while more wait.
const size_t g_minJoinedBytes = size_t( 256 ) << 10;

// Boxes that waited together, joined where one continues the one before it (a row of buckets, then
// rows of the same width): the page takes in one rectangle for many buckets, a row of it at a time.
void joinAdjacent( std::vector<PendingBox> &boxes )
{
    std::vector<PendingBox> joined;
    for ( const PendingBox &next : boxes )
    {
        if ( !joined.empty() && joined.back().live == next.live )
        {
            Box2i &last = joined.back().box;
            if ( last.min.y == next.box.min.y && last.max.y == next.box.max.y &&
                 last.max.x + 1 == next.box.min.x )
            {
                last.max.x = next.box.max.x;
                continue;
            }
            if ( last.min.x == next.box.min.x && last.max.x == next.box.max.x &&
                 last.max.y + 1 == next.box.min.y )
            {
                last.max.y = next.box.max.y;
                continue;
            }
        }
        joined.push_back( next );
    }
    boxes = std::move( joined );
}

} // namespace

void WebSocketSession::start( http::request<http::empty_body> request )
{
    m_ws.set_option( websocket::stream_base::timeout::suggested( beast::role_type::server ) );
    m_ws.set_option(
        websocket::stream_base::decorator( []( websocket::response_type &response )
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
    // Without it the last small messages of a render waited for the page's delayed acknowledgement of
    // the ones before (tens of milliseconds each), well after the server had written them.
    beast::get_lowest_layer( m_ws ).socket().set_option( tcp::no_delay( true ), ignored );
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

void WebSocketSession::markDirty( const ViewImagePtr &image, const Box2i &box, bool live )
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

void WebSocketSession::unsubscribe( uint32_t id )
{
    m_subscribed.erase( id );
    m_queue.erase( std::remove_if( m_queue.begin(), m_queue.end(),
                                   [id]( const std::shared_ptr<Outgoing> &item )
                                   { return item->pending && item->pending->id == id; } ),
                   m_queue.end() );
    pump();
}

void WebSocketSession::requestComparison( uint32_t a, uint32_t b )
{
    if ( m_comparing )
    {
        m_nextComparison = std::make_pair( a, b );
        return;
    }
    m_comparing = true;
    m_hub.compare( shared_from_this(), a, b );
}

void WebSocketSession::comparisonDone( const std::string &text )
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

void WebSocketSession::requestLut( const ViewColour::LutRequest &request )
{
    if ( m_baking )
    {
        m_nextLut = request;
        return;
    }
    m_baking = true;
    m_hub.bakeView( shared_from_this(), request );
}

void WebSocketSession::lutDone( const ViewColour::LutAnswer &answer )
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

void WebSocketSession::sendSnapshot( const ViewImagePtr &image, const Box2i &box,
                                     const std::string &stateText )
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

void WebSocketSession::enqueue( const std::shared_ptr<const std::string> &bytes, bool binary )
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

void WebSocketSession::pump()
{
    while ( !m_closing && m_messagesAhead < g_maxMessagesAhead )
    {
        auto at =
            std::find_if( m_queue.begin(), m_queue.end(),
                          []( const std::shared_ptr<Outgoing> &item ) { return item->pending != nullptr; } );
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
        // What waits is spread over the messages that may be made at once, so that they are made (and
        // taken in by the page) side by side: at the end of a render, the last buckets went as one
        // large message that the page waited for.
        size_t waiting = 0;
        for ( const PendingBox &box : pending.boxes )
        {
            waiting += ViewPixels::recordSize( box.box, image->channels.size() );
        }
        const size_t most =
            std::max( g_minJoinedBytes, std::min( g_maxJoinedBytes, waiting / g_maxMessagesAhead + 1 ) );
        std::vector<PendingBox> taken;
        size_t bytes = 0;
        while ( !pending.boxes.empty() )
        {
            PendingBox &next = pending.boxes.front();
            const size_t rowBytes = size_t( boxWidth( next.box ) ) * pixelBytes;
            const size_t left = most - std::min( bytes, most );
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
        joinAdjacent( taken );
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

void WebSocketSession::made( const std::shared_ptr<Outgoing> &message, std::shared_ptr<std::string> bytes )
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

void WebSocketSession::write()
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

void WebSocketSession::read()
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

bool WebSocketSession::handle( const std::string &text )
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
    if ( request["type"] == "unsubscribe" && id( "id" ) )
    {
        unsubscribe( *id( "id" ) );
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

void WebSocketSession::close( websocket::close_code code )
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

} // namespace View
} // namespace TavikImageTool
