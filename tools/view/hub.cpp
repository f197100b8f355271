// The viewer's images and the pages that watch them: see hub.h.
#include "hub.h"
#include "pixels.h"
#include "tavik-image-common.h"
#include "websocket.h"

#include "Tavik/BoxAlgo.h"
#include "Tavik/Exception.h"
#include "TavikImage/ImageDiffOp.h"

#include <algorithm>
#include <cstring>
#include <utility>

using namespace Imath;
using namespace Tavik;
using namespace TavikImage;

namespace TavikImageTool
{
namespace View
{

namespace
{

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

// Whether some pixels of a live image have not arrived (yet, or ever, when it closed early).
bool partlyArrived( const ViewImage &image )
{
    return std::find( image.arrived.begin(), image.arrived.end(), uint8_t( 0 ) ) != image.arrived.end();
}

// The image as ImageDiffOp takes it; pixels that have not arrived are 0, of no account when only the
// windows are compared.
ImagePrimitivePtr wholeImage( const ViewImage &image )
{
    ImagePrimitivePtr result = new ImagePrimitive( image.dataWindow, image.displayWindow );
    const size_t channelCount = image.channels.size();
    const size_t count = size_t( boxPixelCount( image.dataWindow ) );
    for ( size_t c = 0; c < channelCount; ++c )
    {
        std::vector<float> &values = result->createChannel<float>( image.channels[c] )->writable();
        const float *in = image.pixels.data() + c;
        for ( size_t p = 0; p < count; ++p, in += channelCount )
        {
            values[p] = image.arrived.empty() || image.arrived[p] ? *in : 0.0f;
        }
    }
    return result;
}

// Where the value of pixel (x, y) of `image` is: its place in the data window, -1 outside it (where
// the value is 0), or -2 when it has not arrived (no value yet).
int64_t pixelAt( const ViewImage &image, int x, int y )
{
    const Box2i &window = image.dataWindow;
    if ( x < window.min.x || y < window.min.y || x > window.max.x || y > window.max.y )
    {
        return -1;
    }
    const int64_t p = int64_t( y - window.min.y ) * boxWidth( window ) + ( x - window.min.x );
    return image.arrived.empty() || image.arrived[size_t( p )] ? p : -2;
}

// The pixels of the display window (that of both `a` and `b`) that have a value in both images, as
// one row of each, in the order of the window's rows: ImageDiffOp measures those alone, in the order
// in which it measures a whole image. `count` is how many; the images are null when there are none.
void knownPixels( const ViewImage &a, const ViewImage &b, ImagePrimitivePtr &outA, ImagePrimitivePtr &outB,
                  uint64_t &count )
{
    const Box2i &grid = a.displayWindow;
    count = 0;
    for ( int pass = 0; pass < 2; ++pass )
    {
        std::vector<std::vector<float> *> channels[2];
        if ( pass == 1 )
        {
            if ( !count )
            {
                return;
            }
            const Box2i row( V2i( 0, 0 ), V2i( int( count - 1 ), 0 ) );
            outA = new ImagePrimitive( row, row );
            outB = new ImagePrimitive( row, row );
            for ( const std::string &name : a.channels )
            {
                channels[0].push_back( &outA->createChannel<float>( name )->writable() );
            }
            for ( const std::string &name : b.channels )
            {
                channels[1].push_back( &outB->createChannel<float>( name )->writable() );
            }
        }
        size_t at = 0;
        for ( int y = grid.min.y; y <= grid.max.y; ++y )
        {
            for ( int x = grid.min.x; x <= grid.max.x; ++x )
            {
                const int64_t pa = pixelAt( a, x, y ), pb = pixelAt( b, x, y );
                if ( pa == -2 || pb == -2 )
                {
                    continue;
                }
                if ( pass == 1 )
                {
                    const ViewImage *sides[2] = { &a, &b };
                    const int64_t places[2] = { pa, pb };
                    for ( int k = 0; k < 2; ++k )
                    {
                        const size_t n = sides[k]->channels.size();
                        for ( size_t c = 0; c < n; ++c )
                        {
                            ( *channels[k][c] )[at] =
                                places[k] < 0 ? 0.0f : sides[k]->pixels[size_t( places[k] ) * n + c];
                        }
                    }
                }
                ++at;
            }
        }
        count = at;
    }
}

} // namespace

void Hub::reserve( uint64_t bytes )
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
                if ( *state ? imageState == state : imageState != "arriving" && imageState != "closed early" )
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
                " bytes more within its limits of " + std::to_string( m_limits.maxImages ) + " images and " +
                std::to_string( m_limits.maxBytes ) + " bytes." );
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

void Hub::release( uint64_t bytes )
{
    std::lock_guard<std::mutex> lock( m_mutex );
    --m_reservedImages;
    m_reservedBytes -= bytes;
}

Hub::~Hub()
{
    m_comparisons.join();
    m_bakes.join();
    m_encoders.join();
}

ViewImagePtr Hub::add( ViewImage image )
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

void Hub::remove( uint32_t id )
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

void Hub::bucket( const ViewImagePtr &image, const Box2i &box, const float *data )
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

void Hub::setState( const ViewImagePtr &image, const std::string &state )
{
    std::string text;
    {
        std::lock_guard<std::mutex> lock( m_mutex );
        image->state = state;
        text = stateJson( *image ).dump();
    }
    broadcastText( text, 0 );
}

void Hub::finish()
{
    m_comparisons.join();
    m_bakes.join();
    m_encoders.join();
    m_pagesClosed = nullptr;
}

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
        ViewImagePtr found[2];
        for ( int k = 0; k < 2; ++k )
        {
            for ( const ViewImagePtr &candidate : m_images )
            {
                if ( candidate->id == ids[k] )
                {
                    found[k] = candidate;
                }
            }
            if ( !found[k] )
            {
                answer["error"] = "no image " + std::to_string( ids[k] );
                return answer.dump();
            }
        }
        if ( ( partlyArrived( *found[0] ) || partlyArrived( *found[1] ) ) &&
             found[0]->displayWindow == found[1]->displayWindow )
        {
            // Pixels that have not arrived have no value to be measured: the figures are those of the
            // pixels that both images have.
            uint64_t pixels = 0;
            knownPixels( *found[0], *found[1], images[0], images[1], pixels );
            answer["pixels"] = pixels;
            answer["of"] = boxPixelCount( found[0]->displayWindow );
            if ( !pixels )
            {
                answer["error"] = "no pixel has arrived in both images yet";
                return answer.dump();
            }
        }
        else
        {
            for ( int k = 0; k < 2; ++k )
            {
                images[k] = wholeImage( *found[k] );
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

} // namespace View
} // namespace TavikImageTool
