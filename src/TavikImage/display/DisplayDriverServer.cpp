#include "TavikImage/DisplayDriverServer.h"

#include "DisplayDriverServerSession.h"

#include "Tavik/ErrorText.h"
#include "Tavik/Exception.h"
#include "Tavik/MessageHandler.h"
#include "Tavik/Threads.h"

#include <boost/asio.hpp>

#include <fcntl.h>
#include <sys/resource.h>

#include <functional>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <thread>

using namespace TavikImage;
using boost::asio::ip::tcp;
using TavikImage::Detail::DisplaySession;
using TavikImage::Detail::DisplaySessionShared;

namespace
{

Tavik::RunTimeTypedDescription<DisplayDriverServer> g_typeDescription;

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

// The descriptors a server leaves to its host: its files, its other sockets, and what libraries and
// runtimes open for a moment (a sanitizer's memory probe, say). Connections that take every descriptor
// leave a host unable to write the image it has just been sent.
const rlim_t g_reservedDescriptors = 16;

// Whether the descriptor `fd` is one of the last the process may open. Descriptors are handed out
// lowest first, so one this high means that (nearly) all below it are taken.
bool inDescriptorReserve( int fd )
{
    rlimit limit;
    return getrlimit( RLIMIT_NOFILE, &limit ) == 0 && limit.rlim_cur != RLIM_INFINITY &&
           rlim_t( fd ) + g_reservedDescriptors >= limit.rlim_cur;
}

// Lets a test make the preparation of the next accept fail, as running out of memory would.
std::atomic<void ( * )()> g_beforeAccept{ nullptr };

// A session's connection over a TCP socket. Every operation and every handler runs on the event loop
// of the socket, which one thread runs, so that the session sees one call at a time; sessions of
// other loops run at the same time. A small stage, made on the first read, takes what follows a header, so
// that the next header usually needs no system call of its own; bodies are read straight into the session's
// buffer. One timer bounds every read and write (see DisplaySession::Connection::read).
class SocketConnection : public DisplaySession::Connection
{
public:
    SocketConnection( tcp::socket socket, std::chrono::milliseconds timeout,
                      boost::asio::any_io_executor worker )
        : m_socket( std::move( socket ) ), m_timer( m_socket.get_executor() ), m_timeout( timeout ),
          m_worker( std::move( worker ) ), m_stageBegin( 0 ), m_stageEnd( 0 ), m_generation( 0 ),
          m_timedOut( false )
    {
    }

    void read( char *buffer, size_t size, DisplaySession::Ptr session, bool untimed ) override
    {
        if ( untimed && m_stageEnd == m_stageBegin )
        {
            // Wait for the first byte without a limit, then go on as a timed read.
            stage();
            m_stageBegin = m_stageEnd = 0;
            m_socket.async_read_some(
                boost::asio::buffer( m_stage ),
                [this, buffer, size, session]( const boost::system::error_code &error, size_t n )
                {
                    if ( error )
                    {
                        session->readComplete( error );
                        return;
                    }
                    m_stageEnd = n;
                    read( buffer, size, session, false );
                } );
            return;
        }
        const size_t staged = std::min( size, m_stageEnd - m_stageBegin );
        if ( staged )
        {
            std::memcpy( buffer, m_stage.data() + m_stageBegin, staged );
            m_stageBegin += staged;
        }
        const size_t remaining = size - staged;
        if ( !remaining )
        {
            boost::asio::post( m_socket.get_executor(),
                               [session] { session->readComplete( boost::system::error_code() ); } );
            return;
        }
        // The stage is empty now: what arrives beyond this read fills it again.
        stage();
        m_stageBegin = m_stageEnd = 0;
        const std::array<boost::asio::mutable_buffer, 2> buffers = {
            boost::asio::buffer( buffer + staged, remaining ), boost::asio::buffer( m_stage ) };
        const unsigned generation = arm( session );
        boost::asio::async_read(
            m_socket, buffers, Progress{ this, remaining, 0 },
            [this, session, remaining, generation]( const boost::system::error_code &error, size_t n )
            {
                disarm( generation );
                if ( n > remaining )
                {
                    m_stageEnd = n - remaining;
                }
                session->readComplete( n >= remaining ? boost::system::error_code() : translate( error ) );
            } );
    }

    void write( const std::vector<char> &bytes, DisplaySession::Ptr session ) override
    {
        // Asio sends with MSG_NOSIGNAL: a client that has gone makes this fail, it raises no SIGPIPE.
        const unsigned generation = arm( session );
        boost::asio::async_write(
            m_socket, boost::asio::buffer( bytes ),
            [this, session, generation]( const boost::system::error_code &error, size_t )
            {
                disarm( generation );
                session->writeComplete( translate( error ) );
            } );
    }

    void runBlocking( std::function<void()> work, DisplaySession::Ptr session ) override
    {
        boost::asio::post( m_worker,
                           [work = std::move( work ), session, executor = m_socket.get_executor()]() mutable
                           {
                               work();
                               handBack( executor, std::move( session ) );
                           } );
    }

    void close() override
    {
        boost::system::error_code ignored;
        m_socket.close( ignored );
        m_timer.cancel();
    }

private:
    // Queues the session's next step on its own thread. Queueing allocates: when memory has run out
    // it is tried again for a while, for the driver that was just made or closed is worth its reply;
    // then the session is dropped here, which closes its connection and releases its driver.
    static void handBack( const boost::asio::any_io_executor &executor, DisplaySession::Ptr session ) noexcept
    {
        for ( int attempt = 0; attempt < g_handBackAttempts; ++attempt )
        {
            try
            {
                Detail::allocationPoint( Detail::AllocationPoint::DriverHandBack );
                boost::asio::post( executor, [session] { session->blockingComplete(); } );
                return;
            }
            catch ( ... )
            {
                std::this_thread::sleep_for( std::chrono::milliseconds( 10 ) );
            }
        }
        Detail::logServerError(
            "DisplayDriverServer::serverThread",
            "DisplayDriverServer : Out of memory handing a driver's open or close back to "
            "its session; the session is dropped." );
    }

    static const int g_handBackAttempts = 100;

    void stage()
    {
        if ( m_stage.empty() )
        {
            m_stage.resize( g_stageSize );
        }
    }

    // Starts the time-out of one operation; the returned generation tells its handler apart from a
    // later operation's.
    unsigned arm( const DisplaySession::Ptr &session )
    {
        const unsigned generation = ++m_generation;
        m_timedOut = false;
        m_lastProgress = std::chrono::steady_clock::now();
        wait( session, generation, m_timeout );
        return generation;
    }

    // The time-out counts from the last bytes that moved, not from the start of the operation: a large
    // body arriving slowly but steadily is not cut off.
    void wait( const DisplaySession::Ptr &session, unsigned generation,
               std::chrono::steady_clock::duration delay )
    {
        m_timer.expires_after( delay );
        // The session rides along, so that this connection outlives the handler.
        m_timer.async_wait(
            [this, session, generation]( const boost::system::error_code &error )
            {
                if ( error || generation != m_generation )
                {
                    return;
                }
                const auto idle = std::chrono::steady_clock::now() - m_lastProgress;
                if ( idle < m_timeout )
                {
                    wait( session, generation, m_timeout - idle );
                    return;
                }
                m_timedOut = true;
                boost::system::error_code ignored;
                m_socket.cancel( ignored );
            } );
    }

    // A completion condition that notes each step of progress of a transfer of at least `size` bytes.
    struct Progress
    {
        SocketConnection *connection;
        size_t size;
        size_t moved;

        size_t operator()( const boost::system::error_code &error, size_t n )
        {
            if ( n != moved )
            {
                moved = n;
                connection->m_lastProgress = std::chrono::steady_clock::now();
            }
            return error || n >= size ? 0 : 65536;
        }
    };

    void disarm( unsigned generation )
    {
        if ( generation == m_generation )
        {
            ++m_generation;
            m_timer.cancel();
        }
    }

    boost::system::error_code translate( const boost::system::error_code &error ) const
    {
        return error && m_timedOut ? boost::system::error_code( boost::asio::error::timed_out ) : error;
    }

    static const size_t g_stageSize = 4096;

    tcp::socket m_socket;
    boost::asio::steady_timer m_timer;
    std::chrono::milliseconds m_timeout;
    boost::asio::any_io_executor m_worker;
    std::vector<char> m_stage;
    size_t m_stageBegin;
    size_t m_stageEnd;
    unsigned m_generation;
    bool m_timedOut;
    std::chrono::steady_clock::time_point m_lastProgress;
};

unsigned threadCount( unsigned requested )
{
    if ( requested )
    {
        return requested;
    }
    return std::max( 1u, std::min( 16u, static_cast<unsigned>( Tavik::threads() ) ) );
}

} // namespace

namespace TavikImage
{
namespace Detail
{

void setBeforeAcceptForTesting( void ( *hook )() )
{
    g_beforeAccept = hook;
}

} // namespace Detail
} // namespace TavikImage

class DisplayDriverServer::Implementation : public Tavik::RefCounted
{
public:
    Implementation( unsigned short portNumber, const Limits &limits, const std::string &bindAddress )
        : m_shared( std::make_shared<DisplaySessionShared>( limits ) ), m_nextContext( 0 ),
          m_acceptor( m_ioContext ), m_retryTimer( m_ioContext ),
          m_work( boost::asio::make_work_guard( m_ioContext ) ),
          m_driverWork( boost::asio::make_work_guard( m_drivers ) ), m_stopping( false ),
          m_acceptLost( false )
    {
        boost::system::error_code addressError;
        m_address = boost::asio::ip::make_address( bindAddress, addressError );
        if ( addressError )
        {
            throw Tavik::InvalidArgumentException( "DisplayDriverServer : Invalid bind address \"" +
                                                   bindAddress + "\"." );
        }
        const PortRange range = portRange();
        const bool restricted = range != g_unrestricted;
        if ( restricted && portNumber == 0 )
        {
            bool opened = false;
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
        m_endpoint = m_acceptor.local_endpoint();
    }

    ~Implementation() override
    {
        m_stopping = true;
        m_work.reset();
        m_sessionWork.clear();
        m_driverWork.reset();
        m_ioContext.stop();
        for ( auto &context : m_sessionContexts )
        {
            context->stop();
        }
        // A driver call in progress finishes; queued ones are dropped with their sessions.
        m_drivers.stop();
        for ( std::thread &thread : m_threads )
        {
            thread.join();
        }
        boost::system::error_code ignored;
        m_acceptor.close( ignored );
        // The members go in reverse order: the sessions' event loops last, discarding every pending
        // operation and with them the idle sessions, their sockets and their drivers.
    }

    // One event loop per session thread, each connection on one of them in turn: a session's handlers
    // never change threads (which costs more than it gains on a loaded machine), sessions of different
    // loops run in parallel, and those of one loop one after the other. The listening socket has a
    // loop and thread of its own.
    void start()
    {
        const unsigned count = threadCount( m_shared->limits.threads );
        for ( unsigned i = 0; i < count; ++i )
        {
            m_sessionContexts.push_back( std::make_unique<boost::asio::io_context>( 1 ) );
            m_sessionWork.push_back( boost::asio::make_work_guard( *m_sessionContexts.back() ) );
            // A timer makes the loop's reactor (three descriptors) now: made at the loop's first
            // connection instead, it failed once connections had taken the descriptors, and the
            // descriptors kept for the host were not there.
            boost::asio::steady_timer reactor( *m_sessionContexts.back() );
        }
        accept();
        m_threads.emplace_back( [this] { acceptThread(); } );
        for ( unsigned i = 0; i < count; ++i )
        {
            m_threads.emplace_back( [this, i] { sessionThread( *m_sessionContexts[i] ); } );
        }
        for ( unsigned i = 0; i < count; ++i )
        {
            m_threads.emplace_back( [this] { sessionThread( m_drivers ); } );
        }
    }

    unsigned short portNumber() const { return m_endpoint.port(); }
    const Limits &limits() const { return m_shared->limits; }
    size_t sessionCount() const { return m_shared->sessions; }
    uint64_t heldBytes() const { return m_shared->heldBytes; }

private:
    void openPort( unsigned short port )
    {
        const tcp::endpoint endpoint( m_address, port );
        m_acceptor.open( endpoint.protocol() );
        setCloseOnExec( m_acceptor.native_handle() );
        m_acceptor.set_option( tcp::acceptor::reuse_address( true ) );
        m_acceptor.bind( endpoint );
        m_acceptor.listen( 128 );
    }

    // Arms the next accept. Whatever fails here (an allocation, say) leaves a retry armed, or, when
    // even that cannot be had, a flag that the threads' loop turns into a retry.
    void accept()
    {
        try
        {
            if ( void ( *hook )() = g_beforeAccept.load() )
            {
                hook();
            }
            boost::asio::io_context &context = *m_sessionContexts[m_nextContext++ % m_sessionContexts.size()];
            m_acceptor.async_accept( context,
                                     [this]( const boost::system::error_code &error, tcp::socket socket )
                                     { handleAccept( error, std::move( socket ) ); } );
        }
        catch ( const std::exception &e )
        {
            logAcceptError( e.what() );
            retryAccept();
        }
    }

    void retryAccept()
    {
        try
        {
            m_retryTimer.expires_after( std::chrono::milliseconds( 100 ) );
            m_retryTimer.async_wait(
                [this]( const boost::system::error_code &timerError )
                {
                    if ( !timerError )
                    {
                        accept();
                    }
                } );
        }
        catch ( ... )
        {
            m_acceptLost = true;
        }
    }

    static void logAcceptError( const std::string &text ) noexcept
    {
        Detail::logServerError( "DisplayDriverServer::handleAccept", text );
    }

    void handleAccept( const boost::system::error_code &error, tcp::socket socket )
    {
        if ( error == boost::asio::error::operation_aborted || m_stopping )
        {
            return;
        }
        if ( error )
        {
            // Running out of descriptors, say, must not end the service for good: try again once
            // some connections had a chance to close, without spinning meanwhile.
            logAcceptError( error.message() );
            retryAccept();
            return;
        }
        setCloseOnExec( socket.native_handle() );
        // Every reply is written whole in one go: nothing is gained by holding a small one back until
        // the client has acknowledged what came before.
        boost::system::error_code ignored;
        socket.set_option( tcp::no_delay( true ), ignored );
        // The next accept first: whatever happens to this connection, the server goes on accepting.
        accept();
        if ( inDescriptorReserve( socket.native_handle() ) )
        {
            logAcceptError( Tavik::errorText( "DisplayDriverServer", "The process is down to its last " +
                                                                   std::to_string( g_reservedDescriptors ) +
                                                                   " descriptors, which it keeps; the "
                                                                   "connection is closed" ) );
            boost::system::error_code ignored;
            socket.close( ignored );
            return;
        }
        try
        {
            if ( m_shared->sessions >= m_shared->limits.maxSessions )
            {
                refuse( std::move( socket ) );
                return;
            }
            auto connection = std::make_unique<SocketConnection>(
                std::move( socket ), m_shared->limits.idleTimeout, m_drivers.get_executor() );
            DisplaySession::Ptr session = new DisplaySession( std::move( connection ), m_shared );
            session->start();
        }
        catch ( const std::exception &e )
        {
            logAcceptError( e.what() );
        }
    }

    // Tells a connection beyond the limit why it is closed, as the answer to the open request it is
    // about to send.
    void refuse( tcp::socket socket )
    {
        const std::string text = "DisplayDriverServer : The server already serves " +
                                 std::to_string( m_shared->limits.maxSessions ) +
                                 " sessions, its limit; try again later.";
        logAcceptError( text );
        const DisplayDriverServerHeader header( DisplayDriverServerHeader::exception, text.size() + 1 );
        const size_t headerLength = DisplayDriverServerHeader::headerLength;
        auto bytes = std::make_shared<std::vector<char>>( headerLength + text.size() + 1 );
        std::memcpy( bytes->data(), header.buffer(), headerLength );
        std::memcpy( bytes->data() + headerLength, text.c_str(), text.size() + 1 );
        auto connection = std::make_shared<tcp::socket>( std::move( socket ) );
        boost::asio::async_write( *connection, boost::asio::buffer( *bytes ),
                                  [this, connection, bytes]( const boost::system::error_code &error, size_t )
                                  {
                                      if ( error )
                                      {
                                          boost::system::error_code ignored;
                                          connection->close( ignored );
                                          return;
                                      }
                                      drain( connection );
                                  } );
    }

    // Reads and drops what a refused client still sends (its open request), for a short while and up to
    // the largest open request, so that the client's send succeeds and it reads the refusal; closing
    // at once would make its send fail and lose the reason.
    void drain( const std::shared_ptr<tcp::socket> &connection )
    {
        boost::system::error_code ignored;
        connection->shutdown( tcp::socket::shutdown_send, ignored );
        auto timer = std::make_shared<boost::asio::steady_timer>( connection->get_executor() );
        timer->expires_after( std::min( m_shared->limits.idleTimeout, std::chrono::milliseconds( 2000 ) ) );
        timer->async_wait(
            [connection]( const boost::system::error_code & )
            {
                boost::system::error_code ignored;
                connection->close( ignored );
            } );
        auto buffer = std::make_shared<std::array<char, 4096>>();
        auto left = std::make_shared<uint64_t>( m_shared->limits.maxOpenRequestBytes + 64 );
        auto next = std::make_shared<std::function<void()>>();
        // The function refers to itself through a weak pointer, so that it goes with the last read.
        std::weak_ptr<std::function<void()>> weak = next;
        *next = [connection, timer, buffer, left, weak]
        {
            connection->async_read_some( boost::asio::buffer( *buffer ),
                                         [connection, timer, left, self = weak.lock()](
                                             const boost::system::error_code &error, size_t n )
                                         {
                                             if ( error || n >= *left )
                                             {
                                                 timer->cancel();
                                                 return;
                                             }
                                             *left -= n;
                                             ( *self )();
                                         } );
        };
        ( *next )();
    }

    // An exception escaping a handler is logged and the loop resumes: one connection's failure must not
    // end the service of the others. The log itself may fail when memory has run out; that must not
    // end the thread either.
    template <typename F> static void guarded( F f ) noexcept
    {
        try
        {
            f();
        }
        catch ( const std::exception &e )
        {
            Detail::logServerError( "DisplayDriverServer::serverThread", e.what() );
        }
        catch ( ... )
        {
            Detail::logServerError( "DisplayDriverServer::serverThread", "Unknown exception." );
        }
    }

    void acceptThread()
    {
        // Polled, so that an accept that could not even arm its retry is armed again.
        while ( !m_ioContext.stopped() )
        {
            guarded(
                [this]
                {
                    m_ioContext.run_for( std::chrono::milliseconds( 250 ) );
                    if ( m_acceptLost.exchange( false ) )
                    {
                        accept();
                    }
                } );
        }
    }

    static void sessionThread( boost::asio::io_context &context )
    {
        while ( !context.stopped() )
        {
            guarded( [&context] { context.run(); } );
        }
    }

    std::shared_ptr<DisplaySessionShared> m_shared;
    boost::asio::ip::address m_address;
    tcp::endpoint m_endpoint;
    // Before the listening loop, so that they outlive it: a pending accept holds a socket of one of
    // them.
    std::vector<std::unique_ptr<boost::asio::io_context>> m_sessionContexts;
    std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> m_sessionWork;
    size_t m_nextContext;
    boost::asio::io_context m_ioContext;
    tcp::acceptor m_acceptor;
    boost::asio::steady_timer m_retryTimer;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> m_work;
    // The loop of the threads that make and close drivers. Declared after the sessions' loops, so that
    // queued driver work (holding sessions, whose sockets belong to those loops) goes first.
    boost::asio::io_context m_drivers;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> m_driverWork;
    std::vector<std::thread> m_threads;
    std::atomic<bool> m_stopping;
    std::atomic<bool> m_acceptLost;
};

DisplayDriverServer::DisplayDriverServer( unsigned short portNumber )
    : DisplayDriverServer( portNumber, Limits() )
{
}

DisplayDriverServer::DisplayDriverServer( unsigned short portNumber, const Limits &limits,
                                          const std::string &bindAddress )
    : m_implementation( new Implementation( portNumber, limits, bindAddress ) )
{
    // Drivers share their work among the work's threads; started now, none has to start later, when
    // memory may have run out and a failed start would end the process.
    Tavik::startThreads();
    m_implementation->start();
}

DisplayDriverServer::~DisplayDriverServer() = default;

unsigned short DisplayDriverServer::portNumber() const
{
    return m_implementation->portNumber();
}

const DisplayDriverServer::Limits &DisplayDriverServer::limits() const
{
    return m_implementation->limits();
}

size_t DisplayDriverServer::sessionCount() const
{
    return m_implementation->sessionCount();
}

uint64_t DisplayDriverServer::heldBytes() const
{
    return m_implementation->heldBytes();
}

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
