/*
 * Accepts display driver clients on a TCP port and runs their sessions on a single background
 * thread. The constructor of PrivateData opens the port, within the process-wide range if one is
 * set; start() then queues the first accept and launches the thread. An accepted socket belongs to
 * a Session, which is called back when the reads and writes asked of its SocketConnection finish.
 * handleAccept() queues the next accept or a retry, so the event loop does not run out of work.
 * Destruction stops the loop and joins the thread before the members go.
 */
#include "TavikImage/DisplayDriverServer.h"

#include "DisplayDriverServerSession.h"

#include "Tavik/Exception.h"
#include "Tavik/MessageHandler.h"

#include <boost/asio.hpp>

#include <fcntl.h>

#include <array>
#include <chrono>
#include <cstring>
#include <map>
#include <thread>

using namespace TavikImage;
using boost::asio::ip::tcp;

namespace
{

Tavik::RunTimeTypedDescription<DisplayDriverServer> g_typeDescription;

// Doubles as the mark for no restriction: a range set to exactly these bounds behaves as if none
// were set.
const DisplayDriverServer::PortRange g_unrestricted( 0, 65535 );

DisplayDriverServer::PortRange &portRange()
{
    static DisplayDriverServer::PortRange g_portRange = g_unrestricted;
    return g_portRange;
}

std::map<std::string, DisplayDriverServer::PortRange> &registeredPortRanges()
{
    static std::map<std::string, DisplayDriverServer::PortRange> g_ranges;
    return g_ranges;
}

// Keeps sockets out of the processes that the host spawns later.
void setCloseOnExec( int fd )
{
    const int flags = fcntl( fd, F_GETFD );
    if ( flags >= 0 )
    {
        fcntl( fd, F_SETFD, flags | FD_CLOEXEC );
    }
}

// A session's connection over a TCP socket, driven by the server's event loop. Every read also takes
// up to a few kilobytes of what follows, so that the next header usually needs no system call of its
// own; bodies are read straight into the session's buffer.
class SocketConnection : public DisplayDriverServer::Session::Connection
{
public:
    explicit SocketConnection( boost::asio::io_context &ioContext )
        : m_socket( ioContext ), m_stage( g_stageSize ), m_stageBegin( 0 ), m_stageEnd( 0 )
    {
    }

    tcp::socket &socket() { return m_socket; }

    // Serves the request from the stage first and goes to the socket just for the rest. For 100
    // bytes with 40 staged, 40 are copied and 60 remain; if 200 then arrive, the first 60 complete
    // the buffer and 140 become the new stage. One read at a time: buffer and stage are in use
    // until readComplete().
    void read( char *buffer, size_t size, DisplayDriverServer::Session::Ptr session ) override
    {
        const size_t staged = std::min( size, m_stageEnd - m_stageBegin );
        if ( staged )
        {
            std::memcpy( buffer, m_stage.data() + m_stageBegin, staged );
            m_stageBegin += staged;
        }
        const size_t remaining = size - staged;
        if ( !remaining )
        {
            // Posted instead of called, so that readComplete() does not run inside read() and a
            // run of staged messages does not deepen the stack.
            boost::asio::post( m_socket.get_executor(),
                               [session] { session->readComplete( boost::system::error_code() ); } );
            return;
        }
        // The stage is empty now: what arrives beyond this read fills it again.
        m_stageBegin = m_stageEnd = 0;
        const std::array<boost::asio::mutable_buffer, 2> buffers = {
            boost::asio::buffer( buffer + staged, remaining ), boost::asio::buffer( m_stage ) };
        // Completes as soon as the remaining bytes are in, without waiting for the stage to fill.
        // The captured session keeps itself, and the connection it owns, alive until the handler
        // has run.
        boost::asio::async_read(
            m_socket, buffers, boost::asio::transfer_at_least( remaining ),
            [this, session, remaining]( const boost::system::error_code &error, size_t n )
            {
                if ( n > remaining )
                {
                    m_stageEnd = n - remaining;
                }
                // Enough bytes count as success even if an error came with them; a broken
                // connection shows up at the next read that needs the socket.
                session->readComplete( n >= remaining ? boost::system::error_code() : error );
            } );
    }

    // The bytes are not copied: they must stay in place and unchanged until writeComplete() is
    // called.
    void write( const std::vector<char> &bytes, DisplayDriverServer::Session::Ptr session ) override
    {
        // Asio sends with MSG_NOSIGNAL: a client that has gone makes this fail, it raises no SIGPIPE.
        boost::asio::async_write( m_socket, boost::asio::buffer( bytes ),
                                  [session]( const boost::system::error_code &error, size_t )
                                  { session->writeComplete( error ); } );
    }

    void close() override
    {
        boost::system::error_code ignored;
        m_socket.close( ignored );
    }

private:
    static const size_t g_stageSize = 128 * 1024;

    tcp::socket m_socket;
    std::vector<char> m_stage;
    size_t m_stageBegin;
    size_t m_stageEnd;
};

} // namespace

class DisplayDriverServer::PrivateData : public Tavik::RefCounted
{
public:
    PrivateData( unsigned short portNumber, const Limits &limits )
        : m_acceptor( m_ioContext ), m_retryTimer( m_ioContext ), m_limits( limits )
    {
        // The range is read once, here; a later setPortRange() does not affect this server. With
        // the range 3000 to 3010, port 0 tries 3000, 3001 and so on, 3005 is opened as given, and
        // 2999 is refused.
        const PortRange range = portRange();
        const bool restricted = range != g_unrestricted;
        if ( restricted && portNumber == 0 )
        {
            bool opened = false;
            // The wider type lets the loop end after 65535, where an unsigned short would wrap to
            // 0.
            for ( unsigned port = range.first; port <= range.second && !opened; ++port )
            {
                try
                {
                    openPort( static_cast<unsigned short>( port ) );
                    opened = true;
                }
                catch ( const std::exception & )
                {
                    boost::system::error_code ignored;
                    // A failed bind or listen leaves the acceptor open, and opening it again for
                    // the next port would fail.
                    m_acceptor.close( ignored );
                }
            }
            if ( !opened )
            {
                throw Tavik::IOException( "DisplayDriverServer : Unable to find a free port in the range [ " +
                                          std::to_string( range.first ) + ", " +
                                          std::to_string( range.second ) + " ]." );
            }
        }
        else if ( restricted && ( portNumber < range.first || portNumber > range.second ) )
        {
            throw Tavik::InvalidArgumentException(
                "DisplayDriverServer : The portNumber must fall in the range [ " +
                std::to_string( range.first ) + ", " + std::to_string( range.second ) + " ]." );
        }
        else
        {
            try
            {
                openPort( portNumber );
            }
            catch ( const std::exception &e )
            {
                throw Tavik::IOException( "DisplayDriverServer : Unable to connect to port " +
                                          std::to_string( portNumber ) + " : " + e.what() );
            }
        }
        // Asked of the socket, because port 0 lets the system choose the port.
        m_endpoint = m_acceptor.local_endpoint();
    }

    ~PrivateData() override
    {
        // The handlers use the members on the other thread, so that thread has to be done before
        // they go; destroying a joinable std::thread would also terminate the process.
        m_ioContext.stop();
        if ( m_thread.joinable() )
        {
            m_thread.join();
        }
        boost::system::error_code ignored;
        m_acceptor.close( ignored );
        // The members go in reverse order: the event loop last, discarding every pending operation and
        // with them the idle sessions, their sockets and their drivers.
    }

    void start()
    {
        // The accept must be queued first: run() returns at once when it has no work, and the
        // thread would end.
        accept();
        m_thread = std::thread( [this] { serverThread(); } );
    }

    unsigned short portNumber() const { return m_endpoint.port(); }
    const Limits &limits() const { return m_limits; }

private:
    void openPort( unsigned short port )
    {
        const tcp::endpoint endpoint( tcp::v4(), port );
        m_acceptor.open( endpoint.protocol() );
        setCloseOnExec( m_acceptor.native_handle() );
        // Has to precede bind(); it lets a restarted server take a port that still has old
        // connections in TIME_WAIT.
        m_acceptor.set_option( tcp::acceptor::reuse_address( true ) );
        m_acceptor.bind( endpoint );
        m_acceptor.listen( 128 );
    }

    void accept()
    {
        auto connection = std::make_unique<SocketConnection>( m_ioContext );
        // Taken before the move empties the pointer; the connection object itself stays where it
        // is, so the reference remains good.
        tcp::socket &socket = connection->socket();
        Session::Ptr session = new Session( std::move( connection ), m_limits );
        m_acceptor.async_accept( socket, [this, session]( const boost::system::error_code &error )
                                 { handleAccept( session, error ); } );
    }

    void handleAccept( const Session::Ptr &session, const boost::system::error_code &error )
    {
        if ( error == boost::asio::error::operation_aborted )
        {
            return;
        }
        if ( error )
        {
            // Running out of descriptors, say, must not end the service for good: try again once
            // some connections had a chance to close, without spinning meanwhile.
            Tavik::msg( Tavik::Msg::Error, "DisplayDriverServer::handleAccept", error.message() );
            m_retryTimer.expires_after( std::chrono::milliseconds( 100 ) );
            m_retryTimer.async_wait(
                [this]( const boost::system::error_code &timerError )
                {
                    if ( !timerError )
                    {
                        accept();
                    }
                } );
            return;
        }
        // An accepted socket does not inherit the flag from the listening one.
        setCloseOnExec( static_cast<SocketConnection &>( session->connection() ).socket().native_handle() );
        // Queued before the session starts, so that an exception from start() does not stop the
        // accepting.
        accept();
        session->start();
    }

    void serverThread()
    {
        // An exception escaping a handler is logged and the loop resumes: one connection's failure must
        // not end the service of the others.
        for ( ;; )
        {
            try
            {
                // After an exception run() can be called again without restart(); after stop() it
                // returns at once, which is how the thread ends.
                m_ioContext.run();
                return;
            }
            catch ( const std::exception &e )
            {
                Tavik::msg( Tavik::Msg::Error, "DisplayDriverServer::serverThread", e.what() );
            }
            catch ( ... )
            {
                Tavik::msg( Tavik::Msg::Error, "DisplayDriverServer::serverThread", "Unknown exception." );
            }
        }
    }

    tcp::endpoint m_endpoint;
    boost::asio::io_context m_ioContext;
    tcp::acceptor m_acceptor;
    boost::asio::steady_timer m_retryTimer;
    std::thread m_thread;
    Limits m_limits;
};

DisplayDriverServer::DisplayDriverServer( unsigned short portNumber )
    : DisplayDriverServer( portNumber, Limits() )
{
}

DisplayDriverServer::DisplayDriverServer( unsigned short portNumber, const Limits &limits )
    : m_data( new PrivateData( portNumber, limits ) )
{
    m_data->start();
}

DisplayDriverServer::~DisplayDriverServer() = default;

unsigned short DisplayDriverServer::portNumber() const
{
    return m_data->portNumber();
}

const DisplayDriverServer::Limits &DisplayDriverServer::limits() const
{
    return m_data->limits();
}

// Applies to servers constructed afterwards. Equal bounds are allowed and leave one port.
void DisplayDriverServer::setPortRange( const PortRange &range )
{
    if ( range.second < range.first )
    {
        throw Tavik::InvalidArgumentException(
            "DisplayDriverServer::setPortRange : The min port must be <= max port." );
    }
    portRange() = range;
}

DisplayDriverServer::PortRange DisplayDriverServer::getPortRange()
{
    return portRange();
}

// Only stores the range under a name; setPortRange() is what puts one into use. A name already
// present keeps its range.
void DisplayDriverServer::registerPortRange( const std::string &name, const PortRange &range )
{
    if ( !registeredPortRanges().emplace( name, range ).second )
    {
        throw Tavik::InvalidArgumentException( "DisplayDriverServer::registerPortRange : " + name +
                                               " is already registered." );
    }
}

void DisplayDriverServer::deregisterPortRange( const std::string &name )
{
    if ( !registeredPortRanges().erase( name ) )
    {
        throw Tavik::InvalidArgumentException( "DisplayDriverServer::registerPortRange : " + name +
                                               " is not registered." );
    }
}

// The reference leads into the registry itself: writing through it changes the registered range,
// and it is valid until the name is deregistered.
DisplayDriverServer::PortRange &DisplayDriverServer::registeredPortRange( const std::string &name )
{
    auto it = registeredPortRanges().find( name );
    if ( it == registeredPortRanges().end() )
    {
        throw Tavik::InvalidArgumentException( "DisplayDriverServer::registerPortRange : " + name +
                                               " is not registered." );
    }
    return it->second;
}
