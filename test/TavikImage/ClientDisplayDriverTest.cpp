/*
 * Runs ClientDisplayDriver against real loopback sockets and checks the bytes it sends, the errors
 * it raises and the time it waits. Its peers are of three kinds: a ScriptedServer that returns
 * fixed bytes from its own thread, a DisplayDriverServer with an ObservedDriver behind it, and
 * bare listening sockets that answer nothing. Most tests build a driver from clientParameters(),
 * let its constructor do the opening exchange, send buckets with imageData() and end with
 * imageClose(). ObservedDriver::record() and the client's time-outs are shared by the whole
 * process, so the fixture resets the one and TimeoutsGuard restores the other.
 */
#include "DisplayTestSupport.h"

#include "TavikImage/DisplayDriverServer.h"

#include "Tavik/Exception.h"

#include <boost/asio/error.hpp>

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <poll.h>

using namespace TavikImage;
using namespace DisplayTest;

namespace
{

// Both corners are inclusive, so the window is 4 by 2 pixels and one channel of it takes 8 values.
const Imath::Box2i g_window( Imath::V2i( 0 ), Imath::V2i( 3, 1 ) );

// A listening socket on 127.0.0.1 that plays the server's part from a script: it reads the open
// request, answers with `openReply`, then records whatever arrives until a close request (or the end
// of the connection), which it answers with `closeReply`.
class ScriptedServer
{
public:
    // The default close reply is a bare type 3 message, the same seven bytes as the close request
    // itself. An empty reply sends nothing, which suits scripts whose client gives up before it
    // closes.
    ScriptedServer( Bytes openReply, Bytes closeReply = header( 3, 0 ) )
        : m_openReply( std::move( openReply ) ), m_closeReply( std::move( closeReply ) )
    {
        // The socket is bound and listening before the constructor returns, so a client may
        // connect at once: the system queues the connection until serve() accepts it.
        m_listener = ::socket( AF_INET, SOCK_STREAM, 0 );
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl( INADDR_LOOPBACK );
        ::bind( m_listener, reinterpret_cast<sockaddr *>( &address ), sizeof( address ) );
        ::listen( m_listener, 4 );
        // The port was left at zero in the bind, which makes the system choose a free one;
        // getsockname() reads back which.
        socklen_t length = sizeof( address );
        ::getsockname( m_listener, reinterpret_cast<sockaddr *>( &address ), &length );
        m_port = ntohs( address.sin_port );
        // Started in the body and not in the initialiser list, because m_openBody and m_afterOpen
        // are declared after m_thread and would not be constructed yet when serve() writes to
        // them.
        m_thread = std::thread( [this] { serve(); } );
    }
    ~ScriptedServer()
    {
        // The join comes before the close because serve() still polls and accepts on the listener.
        // It returns once the client has closed, or once a wait in serve() has timed out.
        m_thread.join();
        ::close( m_listener );
    }

    unsigned short port() const { return m_port; }
    // After the session: the open request's body, and every byte after it up to the close request.
    const Bytes &openBody() const { return m_openBody; }
    // No lock guards these bytes. The last of them is stored before the close reply is sent, so
    // they may be read after imageClose() has returned, and not while a session is running.
    const Bytes &afterOpen() const { return m_afterOpen; }

private:
    // Handles exactly one connection and then ends; a second client would stay in the queue
    // unanswered.
    void serve()
    {
        pollfd p = { m_listener, POLLIN, 0 };
        // A client that never connects must not hang the destructor's join, so the wait for it is
        // limited and the recorded bytes then stay empty.
        if ( ::poll( &p, 1, int( g_timeout.count() * 1000 ) ) != 1 )
        {
            return;
        }
        const int fd = ::accept( m_listener, nullptr, nullptr );
        // Limits each recv() on the connection, so a client that falls silent without closing
        // looks like the end of the stream to receive().
        timeval tv = { int( g_timeout.count() ), 0 };
        setsockopt( fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof( tv ) );
        const Bytes h = receive( fd, 7 );
        if ( h.size() == 7 )
        {
            // Bytes 3 to 6 of the header hold the body's length, lowest byte first: 44, 1, 0, 0
            // mean 44 + 256 = 300. The cast of the top byte keeps a value of 128 or more from
            // being shifted into the sign bit of an int.
            m_openBody = receive( fd, h[3] | h[4] << 8 | h[5] << 16 | size_t( h[6] ) << 24 );
            sendAll( fd, m_openReply );
            // Everything up to the close request (the last 7 bytes read, when they are one).
            for ( ;; )
            {
                // Reading single bytes lets the close request be recognised wherever it falls,
                // without knowing how the messages before it are divided.
                const Bytes b = receive( fd, 1 );
                if ( b.empty() )
                {
                    break;
                }
                m_afterOpen.push_back( b[0] );
                // Compares the last seven bytes after every byte read. A test's bucket data must
                // therefore not contain the close request's seven bytes in a row, or the recording
                // would end there.
                if ( m_afterOpen.size() >= 7 &&
                     Bytes( m_afterOpen.end() - 7, m_afterOpen.end() ) == header( 3, 0 ) )
                {
                    sendAll( fd, m_closeReply );
                    break;
                }
            }
        }
        ::close( fd );
    }

    // Collects pieces until `size` bytes have come, since recv() may return fewer than asked for.
    // A result shorter than `size` means the connection ended, failed or timed out; a size of zero
    // returns at once without touching the socket.
    static Bytes receive( int fd, size_t size )
    {
        Bytes result( size );
        size_t got = 0;
        while ( got < size )
        {
            const ssize_t n = ::recv( fd, result.data() + got, size - got, 0 );
            if ( n <= 0 )
            {
                break;
            }
            got += size_t( n );
        }
        result.resize( got );
        return result;
    }

    // MSG_NOSIGNAL makes a write to a client that has already hung up return an error, where the
    // default would be a SIGPIPE that ends the test program.
    static void sendAll( int fd, const Bytes &bytes )
    {
        ::send( fd, bytes.data(), bytes.size(), MSG_NOSIGNAL );
    }

    Bytes m_openReply;
    Bytes m_closeReply;
    int m_listener;
    unsigned short m_port;
    std::thread m_thread;
    Bytes m_openBody;
    Bytes m_afterOpen;
};

// The port travels as a string: an IntData under "displayPort" is refused, as the first test
// shows.
Tavik::CompoundDataPtr clientParameters( unsigned short port,
                                         const std::string &remoteType = "ImageDisplayDriver" )
{
    return parameters( { { "displayHost", "127.0.0.1" },
                         { "displayPort", std::to_string( port ) },
                         { "remoteDisplayType", remoteType } } );
}

// Returns the text of whatever the constructor throws, or an empty string when it succeeds, so a
// missing exception shows up as a mismatch with the expected text. A driver that was built is
// destroyed again here without imageClose().
std::string constructionError( Tavik::ConstCompoundDataPtr params )
{
    try
    {
        ClientDisplayDriverPtr driver = new ClientDisplayDriver( g_window, g_window, { "R" }, params );
    }
    catch ( const std::exception &e )
    {
        return e.what();
    }
    return "";
}

// A listening socket that only tells whether anyone tried to connect.
class Listener
{
public:
    Listener() : m_fd( ::socket( AF_INET, SOCK_STREAM, 0 ) )
    {
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl( INADDR_LOOPBACK );
        ::bind( m_fd, reinterpret_cast<sockaddr *>( &address ), sizeof( address ) );
        ::listen( m_fd, 4 );
        socklen_t length = sizeof( address );
        ::getsockname( m_fd, reinterpret_cast<sockaddr *>( &address ), &length );
        m_port = ntohs( address.sin_port );
    }
    ~Listener() { ::close( m_fd ); }
    unsigned short port() const { return m_port; }
    // Nothing accepts here, yet the system completes the connection by itself and marks the
    // listener readable. A false result costs the full 200 ms.
    bool connectionPending() const
    {
        pollfd p = { m_fd, POLLIN, 0 };
        return ::poll( &p, 1, 200 ) == 1;
    }

private:
    int m_fd;
    unsigned short m_port;
};

// A port on which nothing listens (it was free a moment ago).
unsigned short unusedPort()
{
    // The socket is bound to obtain a port number but never set to listen, so after the close a
    // connection to that port is refused and does not wait.
    const int fd = ::socket( AF_INET, SOCK_STREAM, 0 );
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl( INADDR_LOOPBACK );
    ::bind( fd, reinterpret_cast<sockaddr *>( &address ), sizeof( address ) );
    socklen_t length = sizeof( address );
    ::getsockname( fd, reinterpret_cast<sockaddr *>( &address ), &length );
    ::close( fd );
    return ntohs( address.sin_port );
}

// Builds a type 4 message whose length counts the zero byte when there is one: "boom" gives a body
// of 5 bytes, or 4 with `terminated` false.
Bytes exceptionMessage( const std::string &text, bool terminated = true )
{
    Bytes body( text.begin(), text.end() );
    if ( terminated )
    {
        body.push_back( 0 );
    }
    return concat( { header( 4, uint32_t( body.size() ) ), body } );
}

class ClientDisplayDriverTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The record is shared by every test in the program, so counts left by an earlier test
        // would spoil checks such as `closed == 0`.
        ObservedDriver::install();
        ObservedDriver::record().reset();
    }
    // googletest makes a new fixture object for each test, so the 120 seconds are counted for one
    // test and not for the whole suite.
    Watchdog m_watchdog{ std::chrono::seconds( 120 ) };
};

} // namespace

TEST_F( ClientDisplayDriverTest, MissingOrMistypedAddressMakesNoConnection )
{
    Listener listener;
    const std::string port = std::to_string( listener.port() );
    Tavik::CompoundDataPtr intPort = parameters( { { "displayHost", "127.0.0.1" } } );
    // The right port number in the wrong type: it has to be refused for its type, although it
    // could be converted.
    intPort->writable()["displayPort"] = new Tavik::IntData( listener.port() );
    struct Case
    {
        Tavik::ConstCompoundDataPtr parameters;
        const char *error;
    };
    const Case cases[] = {
        { nullptr, "CompoundData has no child named \"displayHost\"." },
        { parameters( { { "displayPort", port } } ), "CompoundData has no child named \"displayHost\"." },
        { parameters( { { "displayHost", "127.0.0.1" } } ),
          "CompoundData has no child named \"displayPort\"." },
        { intPort, "CompoundData child \"displayPort\" is not of type \"StringData\"." },
    };
    for ( const Case &c : cases )
    {
        EXPECT_EQ( constructionError( c.parameters ), c.error );
    }
    // One check after the loop is enough. Nothing accepts on the listener, so a connection made by
    // any of the cases would still be waiting in its queue.
    EXPECT_FALSE( listener.connectionPending() );
}

TEST_F( ClientDisplayDriverTest, NoServerListening )
{
    // The system's own wording for a refused connection differs between platforms, so the expected
    // text is built from the error code.
    EXPECT_EQ( constructionError( clientParameters( unusedPort() ) ),
               "Could not connect to remote display driver server : " +
                   boost::system::error_code( boost::asio::error::connection_refused ).message() );
}

TEST_F( ClientDisplayDriverTest, ServerThatCannotOpenTheDriver )
{
    // Port 0 leaves the choice to the system, and portNumber() tells the client where to connect.
    // Fixed ports could collide with other programs.
    DisplayDriverServerPtr server = new DisplayDriverServer( 0 );
    Messages messages;
    EXPECT_EQ( constructionError( clientParameters( server->portNumber(), "NoSuchDriver" ) ),
               "Error on remote display driver: Display driver \"NoSuchDriver\" not registered" );
    // The client does not check for the display type itself: the prefix "Error on remote display
    // driver" shows that the complaint came back over the connection.
    Tavik::CompoundDataPtr untyped = parameters(
        { { "displayHost", "127.0.0.1" }, { "displayPort", std::to_string( server->portNumber() ) } } );
    EXPECT_EQ( constructionError( untyped ),
               "Error on remote display driver: CompoundData has no child named \"remoteDisplayType\"." );
}

TEST_F( ClientDisplayDriverTest, RepliesOfAScriptedServer )
{
    // Opening gets two answers, each a type 1 message with a body of one byte: first
    // scanLineOrderOnly, then acceptsRepeatedData.
    const Bytes good = openResults( true, false );
    struct Case
    {
        const char *name;
        Bytes openReply;
        Bytes closeReply;
        // Of the constructor, or (when that succeeds) of imageClose(); empty when both succeed.
        std::string error;
    };
    // The exception cases fix how remote text is shown: it ends at its first zero byte, an escape
    // character becomes the visible text \x1b, a newline becomes a space, and long text is cut
    // after 1024 bytes. So 60000 bytes leave 60000 - 1024 = 58976 to report. The explicit length 8
    // for "cut\0tail" keeps std::string from stopping at the inner zero.
    const Case cases[] = {
        { "exception", exceptionMessage( "boom" ), {}, "Error on remote display driver: boom" },
        { "exception text without its zero byte",
          exceptionMessage( "no end", false ),
          {},
          "Error on remote display driver: no end" },
        { "exception text with bytes after its zero",
          exceptionMessage( std::string( "cut\0tail", 8 ) ),
          {},
          "Error on remote display driver: cut" },
        { "exception text that would drive a terminal",
          exceptionMessage( "a\x1b[2J\nb" ),
          {},
          "Error on remote display driver: a\\x1b[2J b" },
        { "exception text of 60 KB",
          exceptionMessage( std::string( 60000, 'x' ) ),
          {},
          "Error on remote display driver: " + std::string( 1024, 'x' ) + " [... 58976 more bytes]" },
        { "bad magic",
          concat( { header( 1, 1, 0x83 ), Bytes{ 1 } } ),
          {},
          "Invalid display driver header block on socket package." },
        { "version 1",
          concat( { header( 1, 1, 0x82, 1 ), Bytes{ 1 } } ),
          {},
          "Invalid display driver header block on socket package." },
        { "type 5", header( 5, 0 ), {}, "Invalid display driver header block on socket package." },
        { "unexpected type",
          header( 3, 0 ),
          {},
          "Unexpected message type on display driver socket package." },
        { "first answer of two bytes",
          concat( { header( 1, 2 ), Bytes{ 1, 1 } } ),
          {},
          "Invalid returned scanLineOrder from display driver server!" },
        { "second answer of no bytes",
          concat( { header( 1, 1 ), Bytes{ 1 }, header( 1, 0 ) } ),
          {},
          "Invalid returned acceptsRepeatedData from display driver server!" },
        { "exception after the first answer",
          concat( { header( 1, 1 ), Bytes{ 0 }, exceptionMessage( "late" ) } ),
          {},
          "Error on remote display driver: late" },
        { "good session", good, header( 3, 0 ), "" },
        { "close fails remotely", good, exceptionMessage( "close failed" ),
          "Error on remote display driver: close failed" },
        { "close answered with data", good, header( 2, 0 ),
          "Unexpected message type on display driver socket package." },
    };
    for ( const Case &c : cases )
    {
        SCOPED_TRACE( c.name );
        // Declared outside the try block so that it outlives the driver. The driver's end closes
        // the connection, which ends the server's loop and lets its destructor join without
        // waiting for a time-out.
        ScriptedServer server( c.openReply, c.closeReply );
        std::string error;
        try
        {
            ClientDisplayDriverPtr driver =
                new ClientDisplayDriver( g_window, g_window, { "R" }, clientParameters( server.port() ) );
            // Any non-zero byte reads as true.
            EXPECT_TRUE( driver->scanLineOrderOnly() );
            EXPECT_FALSE( driver->acceptsRepeatedData() );
            driver->imageClose();
        }
        catch ( const Tavik::Exception &e )
        {
            // Only the library's own exception type is caught, so an error of another type would
            // escape and fail the test.
            error = e.what();
        }
        EXPECT_EQ( error, c.error );
    }
}

TEST_F( ClientDisplayDriverTest, WhatTheClientSends )
{
    // The two flags are the reverse of those in the previous test, so a client that swapped them
    // or returned constants would fail one of the two.
    ScriptedServer server( openResults( false, true ) );
    Tavik::CompoundDataPtr given = clientParameters( server.port(), "Anything" );
    // A stale process id given by the caller, which the client must replace in what it sends but
    // not in the caller's object.
    given->writable()["clientPID"] = new Tavik::IntData( 1 );
    given->writable()["header:note"] = new Tavik::StringData( "passed on" );
    const Tavik::CompoundDataPtr before = given->copy();
    const Imath::Box2i display( Imath::V2i( -2, -3 ), Imath::V2i( 9, 8 ) );
    const Imath::Box2i data( Imath::V2i( 1, 2 ), Imath::V2i( 3, 4 ) );
    const std::vector<std::string> channels = { "R", "G" };
    ClientDisplayDriverPtr driver = new ClientDisplayDriver( display, data, channels, given );
    EXPECT_EQ( driver->host(), "127.0.0.1" );
    EXPECT_EQ( driver->port(), std::to_string( server.port() ) );
    EXPECT_FALSE( driver->scanLineOrderOnly() );
    EXPECT_TRUE( driver->acceptsRepeatedData() );

    const Imath::Box2i box( Imath::V2i( 1, 2 ), Imath::V2i( 2, 2 ) );
    const std::vector<float> values = { 1.5f, -2.0f, 3.25f, 4.0f };
    // The box is 2 pixels wide and 1 high, with 2 channels, which makes the 4 values. The scripted
    // server answers no data message, so this call must return without waiting for a reply.
    driver->imageData( box, values.data(), values.size() );
    // A bucket without values still carries its box.
    driver->imageData( box, nullptr, 0 );
    // Returns once the close reply has arrived; only from here on are the server's recorded bytes
    // complete.
    driver->imageClose();

    // The caller's parameters are untouched; the copy sent carries this process's id.
    EXPECT_TRUE( given->isEqualTo( before.get() ) );
    const Bytes &body = server.openBody();
    // The body of the open request is a serialised IndexedIO tree, so it is loaded back from
    // memory and compared object by object, not byte by byte.
    Tavik::CharVectorDataPtr buffer =
        new Tavik::CharVectorData( std::vector<char>( body.begin(), body.end() ) );
    Tavik::ConstIndexedIOPtr io = new Tavik::MemoryIndexedIO(
        buffer, Tavik::IndexedIO::rootPath, Tavik::IndexedIO::Exclusive | Tavik::IndexedIO::Read );
    auto sentDisplay = Tavik::runTimeCast<Tavik::Box2iData>( Tavik::Object::load( io, "displayWindow" ) );
    auto sentData = Tavik::runTimeCast<Tavik::Box2iData>( Tavik::Object::load( io, "dataWindow" ) );
    auto sentChannels =
        Tavik::runTimeCast<Tavik::StringVectorData>( Tavik::Object::load( io, "channelNames" ) );
    auto sentParameters = Tavik::runTimeCast<Tavik::CompoundData>( Tavik::Object::load( io, "parameters" ) );
    // runTimeCast() yields null for an object of another type, so this has to stop the test before
    // the pointers are used.
    ASSERT_TRUE( sentDisplay && sentData && sentChannels && sentParameters );
    EXPECT_EQ( sentDisplay->readable(), display );
    EXPECT_EQ( sentData->readable(), data );
    EXPECT_EQ( sentChannels->readable(), channels );
    Tavik::CompoundDataPtr expected = before->copy();
    expected->writable()["clientPID"] = new Tavik::IntData( int( getpid() ) );
    EXPECT_TRUE( sentParameters->isEqualTo( expected.get() ) );

    // The whole stream after opening is compared, so an extra, missing or reordered message fails
    // as surely as a wrong value.
    EXPECT_EQ( server.afterOpen(),
               concat( { bucketMessage( box, values ), bucketMessage( box, {} ), header( 3, 0 ) } ) );
}

namespace
{

// A lost connection is the library's own IOException, naming the server and the system's text.
void expectLostConnection( const Tavik::IOException &e, const ClientDisplayDriver *driver )
{
    const std::string prefix =
        "ClientDisplayDriver: the connection to " + driver->host() + ":" + driver->port() + " was lost: ";
    const std::string text = e.what();
    EXPECT_EQ( text.compare( 0, prefix.size(), prefix ), 0 ) << text;
    // Beyond the prefix there must be more than the closing full stop, that is, at least one
    // character of the system's text.
    EXPECT_GT( text.size(), prefix.size() + 1 ) << text;
    EXPECT_EQ( text.back(), '.' ) << text;
}

// An exception of another type is not caught here and fails the test by itself.
template <typename F> void expectLostConnection( F call, const ClientDisplayDriver *driver )
{
    try
    {
        call();
        ADD_FAILURE() << "no exception";
    }
    catch ( const Tavik::IOException &e )
    {
        // For an IOException the plain overload is preferred to this template, so the call does
        // not recurse.
        expectLostConnection( e, driver );
    }
}

} // namespace

TEST_F( ClientDisplayDriverTest, LostConnectionRaisesErrorsNotSignals )
{
    // The default disposition: a SIGPIPE would end this test program.
    std::signal( SIGPIPE, SIG_DFL );
    DisplayDriverServerPtr server = new DisplayDriverServer( 0 );
    Messages messages;
    Tavik::CompoundDataPtr p = clientParameters( server->portNumber(), ObservedDriver::typeName );
    p->writable()["failData"] = new Tavik::BoolData( true );
    ClientDisplayDriverPtr driver = new ClientDisplayDriver( g_window, g_window, { "R" }, p );
    const std::vector<float> values( 8, 1.0f );
    // The first bucket is rejected and the server closes the connection; later writes fail.
    bool failed = false;
    // A write to a connection the peer has just closed can still succeed, because the system only
    // queues the bytes. The failure may come some buckets later, so the loop repeats until it
    // does, with 1000 as a limit.
    for ( int i = 0; i < 1000 && !failed; ++i )
    {
        try
        {
            driver->imageData( g_window, values.data(), values.size() );
        }
        catch ( const Tavik::IOException &e )
        {
            expectLostConnection( e, driver.get() );
            failed = true;
        }
        if ( i == 0 )
        {
            // Waits until the server has reported the rejected bucket, so that the remaining
            // writes run against a session that is ending and not one that has yet to read.
            ASSERT_TRUE( messages.waitFor( "DisplayDriverServer::Session::handleReadDataParameters" ) );
        }
    }
    EXPECT_TRUE( failed );
    // Closing a lost connection must raise the same kind of error as writing to it.
    expectLostConnection( [&] { driver->imageClose(); }, driver.get() );
}

TEST_F( ClientDisplayDriverTest, DestroyedUnclosed )
{
    DisplayDriverServerPtr server = new DisplayDriverServer( 0 );
    Messages messages;
    ClientDisplayDriverPtr driver = new ClientDisplayDriver(
        g_window, g_window, { "R" }, clientParameters( server->portNumber(), ObservedDriver::typeName ) );
    const std::vector<float> values( 8, 1.0f );
    driver->imageData( g_window, values.data(), values.size() );
    // Drops the only reference, so the destructor runs without an imageClose() before it.
    driver = nullptr;
    // The server was waiting for the next header when the connection ended, so it reports an end
    // of file from there.
    const auto message = messages.waitFor( "DisplayDriverServer::Session::handleReadHeader" );
    ASSERT_TRUE( message );
    EXPECT_EQ( message->message, boost::system::error_code( boost::asio::error::eof ).message() );
    // The remote driver is destroyed on the server's side after the message, so the test polls for
    // it. The counts below are read only after that, when they can no longer change.
    EXPECT_TRUE( eventually( [] { return ObservedDriver::record().destroyed == 1; } ) );
    EXPECT_EQ( ObservedDriver::record().buckets, 1 );
    // A client that vanishes must not look like one that finished its image.
    EXPECT_EQ( ObservedDriver::record().closed, 0 );
}

TEST_F( ClientDisplayDriverTest, CallsAfterImageCloseFail )
{
    DisplayDriverServerPtr server = new DisplayDriverServer( 0 );
    ClientDisplayDriverPtr driver = new ClientDisplayDriver(
        g_window, g_window, { "R" }, clientParameters( server->portNumber(), ObservedDriver::typeName ) );
    driver->imageClose();
    // Needs no polling: imageClose() returns only after the server's reply, which follows the
    // remote close.
    EXPECT_EQ( ObservedDriver::record().closed, 1 );
    const float value = 0.0f;
    // A box made from one point holds one pixel, which matches the single value, so the lost
    // connection is the only thing wrong with the call.
    expectLostConnection( [&] { driver->imageData( Imath::Box2i( Imath::V2i( 0 ) ), &value, 1 ); },
                          driver.get() );
    expectLostConnection( [&] { driver->imageClose(); }, driver.get() );
}

namespace
{

// Short time-outs for one test, the defaults again after it.
struct TimeoutsGuard
{
    // The time-outs are static and apply to drivers built from now on in the whole process; the
    // same limit serves connecting and reading.
    explicit TimeoutsGuard( std::chrono::milliseconds t ) { ClientDisplayDriver::setTimeouts( { t, t } ); }
    // Also runs when an ASSERT leaves the test early, so later tests never inherit the short
    // limits.
    ~TimeoutsGuard() { ClientDisplayDriver::setTimeouts( ClientDisplayDriver::Timeouts() ); }
};

} // namespace

TEST_F( ClientDisplayDriverTest, TimeOutsBoundEveryWait )
{
    // Read before the guard below changes them.
    const ClientDisplayDriver::Timeouts defaults = ClientDisplayDriver::timeouts();
    EXPECT_EQ( defaults.connect, std::chrono::milliseconds( 10000 ) );
    EXPECT_EQ( defaults.read, std::chrono::milliseconds( 60000 ) );
    TimeoutsGuard guard( std::chrono::milliseconds( 300 ) );

    // A listener that never accepts: the connection is made by the system, no answer ever comes.
    {
        Listener silent;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ( constructionError( clientParameters( silent.port() ) ),
                   "ClientDisplayDriver : No progress with 127.0.0.1:" + std::to_string( silent.port() ) +
                       " within 300 ms." );
        const auto took = std::chrono::steady_clock::now() - start;
        // The lower bound shows that the client really waited; the upper one is wide enough for a
        // slow machine, yet far below the default read limit of 60 seconds.
        EXPECT_GE( took, std::chrono::milliseconds( 300 ) );
        EXPECT_LT( took, std::chrono::seconds( 10 ) );
    }

    // A listener whose queue is full: the system drops further connection requests unanswered.
    const int full = ::socket( AF_INET, SOCK_STREAM, 0 );
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl( INADDR_LOOPBACK );
    ASSERT_EQ( ::bind( full, reinterpret_cast<sockaddr *>( &address ), sizeof( address ) ), 0 );
    ASSERT_EQ( ::listen( full, 0 ), 0 );
    socklen_t length = sizeof( address );
    ::getsockname( full, reinterpret_cast<sockaddr *>( &address ), &length );
    std::vector<int> fillers;
    // These connections are never accepted and take up the queue. They are non-blocking because
    // those that find it full would otherwise hold up the test in connect().
    for ( int i = 0; i < 4; ++i )
    {
        const int fd = ::socket( AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0 );
        ::connect( fd, reinterpret_cast<sockaddr *>( &address ), sizeof( address ) );
        fillers.push_back( fd );
    }
    // Gives the system time to finish the handshakes that fit, so that the queue is full when the
    // driver tries.
    std::this_thread::sleep_for( std::chrono::milliseconds( 100 ) );
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ( constructionError( clientParameters( ntohs( address.sin_port ) ) ),
               "Could not connect to remote display driver server : No connection within 300 ms." );
    EXPECT_LT( std::chrono::steady_clock::now() - start, std::chrono::seconds( 10 ) );
    for ( int fd : fillers )
    {
        ::close( fd );
    }
    ::close( full );

    // A zero in either place has to be refused; here the connect limit is zero and the read limit
    // is valid.
    EXPECT_THROW(
        ClientDisplayDriver::setTimeouts( { std::chrono::milliseconds( 0 ), std::chrono::seconds( 1 ) } ),
        Tavik::InvalidArgumentException );
}
