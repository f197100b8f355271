// The page's HTTP port: see http.h.
#include "http.h"
#include "files.h"
#include "websocket.h"

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>

#include <sys/resource.h>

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

namespace View
{

namespace
{

// The largest HTTP request header; no request has a body.
const size_t g_maxRequestHeader = 8192;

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

// How long a connection may take to send a request's header, or stay idle between requests.
const std::chrono::seconds g_requestTimeout( 10 );

// The most of a refused upload's body that is read (and dropped) so that the answer reaches the
// sender, and the time it may take.
const uint64_t g_maxDroppedBody = uint64_t( 1 ) << 30;
const std::chrono::seconds g_droppedBodyTime( 30 );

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

} // namespace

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
                                         self->m_bodyUnread = !error;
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
        m_bodyUnread = false;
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
                               if ( error || !shared->keep_alive() || self->m_bodyUnread )
                               {
                                   self->m_stream.socket().shutdown( tcp::socket::shutdown_send, error );
                                   if ( !error && self->m_bodyUnread )
                                   {
                                       self->dropBody();
                                   }
                                   return;
                               }
                               self->read();
                           } );
    }

    // Reads and drops the body of an upload refused before it was read, within a time and a size,
    // then closes. Closed while the body still arrives, the connection was reset, and the browser
    // showed a network error instead of the answer, which was lost with it.
    void dropBody()
    {
        m_bodyUnread = false;
        const boost::optional<uint64_t> length = m_parser->content_length();
        const uint64_t buffered = m_buffer.size();
        const uint64_t left = length ? *length - std::min<uint64_t>( *length, buffered ) : g_maxDroppedBody;
        m_buffer.consume( m_buffer.size() );
        m_stream.expires_after( g_droppedBodyTime );
        // A newer connection may take its place meanwhile.
        m_waiting = true;
        dropSome( std::min( left, g_maxDroppedBody ) );
    }

    void dropSome( uint64_t left )
    {
        if ( !left || !m_slot )
        {
            beast::error_code ignored;
            m_stream.socket().close( ignored );
            return;
        }
        auto scratch = std::make_shared<std::vector<char>>( size_t( 64 ) << 10 );
        m_stream.async_read_some(
            net::buffer( *scratch, size_t( std::min<uint64_t>( left, scratch->size() ) ) ),
            [self = shared_from_this(), scratch, left]( beast::error_code error, size_t n )
            {
                if ( error )
                {
                    self->m_waiting = false;
                    return;
                }
                self->dropSome( left - std::min<uint64_t>( left, n ) );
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
    // An upload's body that no answer has read yet.
    bool m_bodyUnread = false;
};

Listener::Listener( net::io_context &context, const tcp::endpoint &endpoint, Hub &hub, const Access &access,
                    size_t maxConnections )
    : m_acceptor( context ), m_retry( context ), m_hub( hub ), m_access( access )
{
    m_connections->max = maxConnections;
    m_acceptor.open( endpoint.protocol() );
    m_acceptor.set_option( net::socket_base::reuse_address( true ) );
    m_acceptor.bind( endpoint );
    m_acceptor.listen( net::socket_base::max_listen_connections );
}

void Listener::accept()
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
                auto session =
                    std::make_shared<HttpSession>( std::move( socket ), self->m_hub, self->m_access,
                                                   std::make_shared<ConnectionSlot>( self->m_connections ) );
                if ( self->m_sessions.size() > 2 * self->m_connections->max )
                {
                    self->m_sessions.erase( std::remove_if( self->m_sessions.begin(), self->m_sessions.end(),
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

void Listener::stop()
{
    beast::error_code ignored;
    m_acceptor.close( ignored );
    m_retry.cancel();
}

bool Listener::evictOldest()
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

} // namespace View
} // namespace TavikImageTool
