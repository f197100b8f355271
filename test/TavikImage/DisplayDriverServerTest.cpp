/*
 * Drives DisplayDriverServer over real sockets, either through the client driver
 * (sendPatternImage, ClientDisplayDriver, a child renderer) or with hand-built bytes sent by
 * RawClient. The outcome is read from the bytes that come back, from the reports a Messages object
 * catches, and from the ObservedDriver record or the ImageDisplayDriver store. The fixture resets
 * that record before each test. The port range, driver registry, accept hook, injected allocation
 * failures and storage pool are process-wide too, so a test that alters one puts it back. Sessions
 * end on the server's own threads, so checks on their after-effects wait with eventually() or
 * waitFor(). Tests of refused or failed sessions often finish with expectGoodClientServed(), which
 * shows that the same server still works.
 */
#include "DisplayTestSupport.h"

#include "TavikImage/display/DisplayDriverServerSession.h"
#include "TavikImage/DisplayDriverServer.h"

#include "Tavik/Exception.h"
#include "Tavik/StoragePool.h"

#include <boost/asio/error.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <functional>

using namespace TavikImage;
using namespace DisplayTest;

// POSIX leaves this declaration to the program. It is handed to posix_spawn() so that the child
// renderer runs with the environment of this process.
extern char **environ;

namespace
{

// The contexts under which the server reports a session's failure, one for each step of reading. A
// body whose announced size is refused is reported under the header step, because the size is
// judged before the body is read.
const char *const g_headerContext = "DisplayDriverServer::Session::handleReadHeader";
const char *const g_openContext = "DisplayDriverServer::Session::handleReadOpenParameters";
const char *const g_dataContext = "DisplayDriverServer::Session::handleReadDataParameters";

// Taken from Boost at run time rather than written out, so the expected text is the one the linked
// library produces.
const std::string g_endOfFile = boost::system::error_code( boost::asio::error::eof ).message();

// Restores the unrestricted port range however a test ends.
struct PortRangeGuard
{
    ~PortRangeGuard() { DisplayDriverServer::setPortRange( { 0, 65535 } ); }
};

// Tries to open a server on the port and returns "Type: text" of the exception, or an empty string
// when it opened. A server that did open is released on leaving the try block, so its port is not
// kept.
std::string constructionError( unsigned short port )
{
    try
    {
        DisplayDriverServerPtr server = new DisplayDriverServer( port );
    }
    catch ( const Tavik::Exception &e )
    {
        return std::string( e.type() ) + ": " + e.what();
    }
    return "";
}

// A small image through the real client and server, checked bit for bit.
void expectGoodClientServed( unsigned short port, const std::string &handle )
{
    sendPatternImage( port, handle, 7, 16, 8, 8, { "R", "G", "B" } );
    // Taking the image out of the store, rather than only looking at it, leaves nothing behind
    // under this handle for a later check to find by mistake.
    ConstImagePrimitivePtr image = ImageDisplayDriver::removeStoredImage( handle );
    EXPECT_TRUE( holdsPattern( image.get(), 7, { "R", "G", "B" } ) ) << handle;
}

// Parameters that make the server open an ObservedDriver. Each flag becomes a true BoolData under
// its own name; "failData", "failClose" and the "starve..." flags make the driver fail at the step
// they name.
Tavik::CompoundDataPtr observedParameters( std::initializer_list<const char *> flags = {} )
{
    Tavik::CompoundDataPtr p = parameters( { { "remoteDisplayType", ObservedDriver::typeName } } );
    for ( const char *flag : flags )
    {
        p->writable()[flag] = new Tavik::BoolData( true );
    }
    return p;
}

// Box corners are inclusive, so this is 4 x 4 = 16 pixels. With the one channel "Y" the largest
// bucket body is 16 bytes of box plus 16 * 4 bytes of values, 80 bytes, the number the size checks
// below count on.
const Imath::Box2i g_small( Imath::V2i( 0 ), Imath::V2i( 3 ) );

Bytes observedOpen( std::initializer_list<const char *> flags = {} )
{
    return openMessage( g_small, { "Y" }, observedParameters( flags ).get() );
}

// Loads the bytes the way an open request's body is loaded and returns the library's own
// complaint, so the tests need not spell out a text that belongs to the library. Bytes that load
// after all give "loaded", which then fails the comparison.
std::string loadError( const Bytes &body )
{
    try
    {
        Tavik::CharVectorDataPtr buffer =
            new Tavik::CharVectorData( std::vector<char>( body.begin(), body.end() ) );
        Tavik::MemoryIndexedIOPtr io = new Tavik::MemoryIndexedIO(
            buffer, Tavik::IndexedIO::rootPath, Tavik::IndexedIO::Exclusive | Tavik::IndexedIO::Read );
        Tavik::Object::load( io, "displayWindow" );
    }
    catch ( const std::exception &e )
    {
        return e.what();
    }
    return "loaded";
}

// Gets the library's text for a key that is not there, by looking it up in an empty CompoundData.
// The second argument of member() asks for an exception instead of a null result.
std::string lookupError( const char *key )
{
    try
    {
        Tavik::CompoundDataPtr empty = new Tavik::CompoundData;
        empty->member<Tavik::StringData>( key, true );
    }
    catch ( const std::exception &e )
    {
        return e.what();
    }
    return "found";
}

class DisplayDriverServerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The driver type has to be registered before a server can open it by name, and the record
        // is shared by the whole process, so counts from an earlier test would otherwise leak into
        // this one.
        ObservedDriver::install();
        ObservedDriver::record().reset();
    }
};

} // namespace

TEST_F( DisplayDriverServerTest, SystemChosenPorts )
{
    // Port 0, like no port at all, leaves the choice to the server. Both servers are alive at
    // once, so the two ports have to differ.
    DisplayDriverServerPtr a = new DisplayDriverServer( 0 );
    DisplayDriverServerPtr b = new DisplayDriverServer;
    EXPECT_NE( a->portNumber(), 0 );
    EXPECT_NE( b->portNumber(), 0 );
    EXPECT_NE( a->portNumber(), b->portNumber() );
    // A connection shows that the reported port is the one really listened on, not merely a number
    // other than 0.
    RawClient client( a->portNumber() );
    EXPECT_TRUE( client.connected() );
    EXPECT_EQ( a->typeName(), std::string( "DisplayDriverServer" ) );
    EXPECT_EQ( DisplayDriverServer::baseTypeId(), Tavik::RunTimeTypedTypeId );
}

TEST_F( DisplayDriverServerTest, PortRange )
{
    // Declared first so that it is destroyed last: the range is static and would otherwise
    // restrict the servers of later tests, even when an assertion leaves this test early.
    PortRangeGuard guard;
    EXPECT_EQ( DisplayDriverServer::getPortRange(), DisplayDriverServer::PortRange( 0, 65535 ) );
    EXPECT_THROW( DisplayDriverServer::setPortRange( { 10, 5 } ), Tavik::InvalidArgumentException );
    try
    {
        DisplayDriverServer::setPortRange( { 10, 5 } );
    }
    catch ( const Tavik::Exception &e )
    {
        EXPECT_STREQ( e.what(), "DisplayDriverServer::setPortRange : The min port must be <= max port." );
    }
    // A refused range leaves the old one in force.
    EXPECT_EQ( DisplayDriverServer::getPortRange(), DisplayDriverServer::PortRange( 0, 65535 ) );
    // Equal bounds are valid: the check is min <= max, so a range may hold a single port.
    DisplayDriverServer::setPortRange( { 7, 7 } );
    EXPECT_EQ( DisplayDriverServer::getPortRange(), DisplayDriverServer::PortRange( 7, 7 ) );

    // A range of three ports that was free a moment ago. Other programs on this machine may take some
    // of them, so the servers take at most three, each the lowest free one, and then the range is full.
    unsigned short base = 0;
    {
        // The one-port range set above would confine the probe as well, so it is lifted first.
        DisplayDriverServer::setPortRange( { 0, 65535 } );
        DisplayDriverServerPtr probe = new DisplayDriverServer( 0 );
        // Capped so that base + 2 still fits in 16 bits: a probe on 65535 gives base 65533 and top
        // 65535. The probe is released at the end of this block, which frees its port for the
        // servers below.
        base = std::min<unsigned short>( probe->portNumber(), 65533 );
    }
    const unsigned short top = base + 2;
    DisplayDriverServer::setPortRange( { base, top } );
    std::vector<DisplayDriverServerPtr> servers;
    std::string error;
    // Three ports can hold at most three servers, so the fourth attempt at the latest has to
    // throw, and the text it leaves in `error` ends the loop. If nothing threw, four servers would
    // be counted and the check after the loop would fail.
    while ( error.empty() && servers.size() < 4 )
    {
        try
        {
            servers.push_back( new DisplayDriverServer( 0 ) );
        }
        catch ( const Tavik::Exception &e )
        {
            error = std::string( e.type() ) + ": " + e.what();
        }
    }
    EXPECT_LE( servers.size(), 3u );
    for ( size_t i = 0; i < servers.size(); ++i )
    {
        EXPECT_GE( servers[i]->portNumber(), base );
        EXPECT_LE( servers[i]->portNumber(), top );
        if ( i )
        {
            // The search takes the lowest free port, and the earlier servers still hold theirs, so
            // the numbers rise strictly even when another program occupies one in between.
            EXPECT_GT( servers[i]->portNumber(), servers[i - 1]->portNumber() );
        }
    }
    const std::string range = "[ " + std::to_string( base ) + ", " + std::to_string( top ) + " ].";
    EXPECT_EQ( error, "IOException: DisplayDriverServer : Unable to find a free port in the range " + range );

    // A given port must lie in the range; one in the range that is taken fails to open.
    EXPECT_EQ( constructionError( base > 1000 ? base - 1 : top + 1 ),
               "InvalidArgumentException: DisplayDriverServer : The portNumber must fall in the range " +
                   range );
    // If no server could be opened, other programs hold all three ports, so base is a taken one as
    // well.
    const unsigned short taken = servers.empty() ? base : servers.front()->portNumber();
    // Only the beginning is compared, because what follows "bind: " is the system's wording.
    EXPECT_THAT( constructionError( taken ),
                 ::testing::StartsWith( "IOException: DisplayDriverServer : Unable to connect to port " +
                                        std::to_string( taken ) + " : bind: " ) );
}

TEST_F( DisplayDriverServerTest, RegistryOfNamedPortRanges )
{
    const std::string prefix = "DisplayDriverServer::registerPortRange : ";
    // The registry is static, so both names added here are removed again before the last checks,
    // which also rely on "lighting" being gone.
    DisplayDriverServer::registerPortRange( "lighting", { 45000, 45010 } );
    EXPECT_EQ( DisplayDriverServer::registeredPortRange( "lighting" ),
               DisplayDriverServer::PortRange( 45000, 45010 ) );
    try
    {
        DisplayDriverServer::registerPortRange( "lighting", { 1, 2 } );
        ADD_FAILURE() << "registered twice";
    }
    catch ( const Tavik::InvalidArgumentException &e )
    {
        EXPECT_EQ( e.what(), prefix + "lighting is already registered." );
    }
    // The second registration was refused as a whole; the first range was not overwritten.
    EXPECT_EQ( DisplayDriverServer::registeredPortRange( "lighting" ),
               DisplayDriverServer::PortRange( 45000, 45010 ) );
    // Ranges are stored as given, unchecked.
    DisplayDriverServer::registerPortRange( "backwards", { 9, 3 } );
    EXPECT_EQ( DisplayDriverServer::registeredPortRange( "backwards" ),
               DisplayDriverServer::PortRange( 9, 3 ) );
    DisplayDriverServer::deregisterPortRange( "backwards" );
    DisplayDriverServer::deregisterPortRange( "lighting" );

    // Looking up and removing an unknown name fail alike, so both calls run through the same
    // check.
    for ( const std::function<void()> &call :
          { std::function<void()>( [] { DisplayDriverServer::registeredPortRange( "lighting" ); } ),
            std::function<void()>( [] { DisplayDriverServer::deregisterPortRange( "lighting" ); } ) } )
    {
        try
        {
            call();
            ADD_FAILURE() << "no exception";
        }
        catch ( const Tavik::InvalidArgumentException &e )
        {
            EXPECT_EQ( e.what(), prefix + "lighting is not registered." );
        }
    }
}

TEST_F( DisplayDriverServerTest, RendererInAChildProcess )
{
    // The server and the child wait on each other over sockets and a pipe. The watchdog bounds the
    // test should one of them never answer.
    Watchdog watchdog( std::chrono::seconds( 120 ) );
    // Real ImageDisplayDriver instances, made through a creator that also keeps their parameters.
    static std::mutex mutex;
    // Static, so that the creator below can reach it without a capture. The creator runs on one of
    // the server's threads while the test reads on its own, hence the mutex beside it.
    static Tavik::ConstCompoundDataPtr received;
    DisplayDriver::registerType(
        "RecordingImageDisplayDriver",
        []( const Imath::Box2i &display, const Imath::Box2i &data, const std::vector<std::string> &channels,
            Tavik::ConstCompoundDataPtr params )
        {
            {
                std::lock_guard<std::mutex> lock( mutex );
                received = params;
            }
            // Hands over to the registered ImageDisplayDriver with everything unchanged, so the
            // image lands in the usual store under the handle the child sent.
            return DisplayDriver::create( "ImageDisplayDriver", display, data, channels, params );
        } );

    DisplayDriverServerPtr server = new DisplayDriverServer( 0 );
    const std::string port = std::to_string( server->portNumber() );
    const std::string helper = std::string( TAVIK_TEST_HELPERS ) + "/DisplayRenderer";
    // Host, port, driver type and handle, then the pattern's seed 3, a 320 x 240 image and buckets
    // of 64. The checks below expect the same seed and size.
    std::vector<std::string> args = { helper, "127.0.0.1", port, "RecordingImageDisplayDriver", "child", "3",
                                      "320",  "240",       "64" };
    std::vector<char *> argv;
    for ( auto &a : args )
    {
        // The pointers refer into the strings of `args`, which therefore must not grow or go away
        // before the spawn.
        argv.push_back( a.data() );
    }
    // posix_spawn() finds the end of the arguments by this null pointer.
    argv.push_back( nullptr );

    int out[2];
    // Both ends close when the child starts its program. What the child keeps is the copy made on
    // descriptor 1 below, because dup2() does not carry the close-on-exec flag over.
    ASSERT_EQ( pipe2( out, O_CLOEXEC ), 0 );
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init( &actions );
    posix_spawn_file_actions_adddup2( &actions, out[1], 1 );
    pid_t child = 0;
    ASSERT_EQ( posix_spawn( &child, helper.c_str(), &actions, nullptr, argv.data(), environ ), 0 );
    posix_spawn_file_actions_destroy( &actions );
    // The parent's own write end has to go before the loop below: while it is open the pipe never
    // reports its end, and read() would wait forever after the child has exited.
    close( out[1] );
    std::string output;
    char chunk[256];
    ssize_t n;
    // Read to the end before waiting for the child. The other way round, a child with more output
    // than the pipe holds would block on writing while this process blocks on its exit.
    while ( ( n = read( out[0], chunk, sizeof( chunk ) ) ) > 0 )
    {
        output.append( chunk, size_t( n ) );
    }
    close( out[0] );
    int status = 0;
    ASSERT_EQ( waitpid( child, &status, 0 ), child );
    ASSERT_TRUE( WIFEXITED( status ) );
    EXPECT_EQ( WEXITSTATUS( status ), 0 );
    // The child prints the two answers its open got. They agree with openResults( false, true ),
    // which the raw clients expect of an ImageDisplayDriver further down.
    EXPECT_EQ( output, "scanLineOrderOnly=0 acceptsRepeatedData=1\n" );

    ConstImagePrimitivePtr image = ImageDisplayDriver::removeStoredImage( "child" );
    ASSERT_TRUE( image );
    EXPECT_EQ( image->getDataWindow(), Imath::Box2i( Imath::V2i( 0 ), Imath::V2i( 319, 239 ) ) );
    EXPECT_TRUE( holdsPattern( image.get(), 3, { "R", "G", "B", "A" } ) );

    // Held to the end of the test, since `received` is shared with the creator.
    std::lock_guard<std::mutex> lock( mutex );
    ASSERT_TRUE( received );
    const Tavik::IntData *pid = received->member<Tavik::IntData>( "clientPID" );
    ASSERT_TRUE( pid );
    // The parameter has to carry the process id of the child. The server runs in this process, so
    // an id filled in on the receiving side would be a different one.
    EXPECT_EQ( pid->readable(), int( child ) );
    EXPECT_EQ( received->member<Tavik::StringData>( "handle" )->readable(), "child" );
    EXPECT_EQ( received->member<Tavik::StringData>( "displayPort" )->readable(), port );
    // The registry outlives the test, and another test walks all registered types, so this one is
    // taken out again.
    DisplayDriver::typeNamesToCreators().erase( "RecordingImageDisplayDriver" );
}

TEST_F( DisplayDriverServerTest, ManyClientsAtOnce )
{
    Watchdog watchdog( std::chrono::seconds( 600 ) );
    // Every client sends 1024 x 1024 pixels of four float channels, 16 MiB, so the server stores
    // 512 MiB in all while the 32 sessions compete for its threads.
    const int clients = 32;
    const std::vector<std::string> channels = { "R", "G", "B", "A" };
    DisplayDriverServerPtr server = new DisplayDriverServer( 0 );
    Messages messages;

    std::atomic<int> ready( 0 );
    // One slot for each thread, sized beforehand, so the threads write without a lock; the slots
    // are read after the joins.
    std::vector<std::string> errors( clients );
    std::vector<std::thread> threads;
    for ( int i = 0; i < clients; ++i )
    {
        threads.emplace_back(
            [&, i]
            {
                ++ready;
                // A simple barrier: no client starts sending before all 32 threads run, so the
                // sessions really overlap.
                while ( ready < clients )
                {
                    std::this_thread::yield();
                }
                try
                {
                    // The seed differs from client to client, so a bucket that ended up in another
                    // session's image would break the pattern there.
                    sendPatternImage( server->portNumber(), "load" + std::to_string( i ), 100 + i, 1024, 1024,
                                      64, channels );
                }
                catch ( const std::exception &e )
                {
                    // An exception that left the thread's function would end the whole process, so
                    // it is kept as text and compared after the join.
                    errors[i] = e.what();
                }
            } );
    }
    for ( auto &t : threads )
    {
        t.join();
    }
    for ( int i = 0; i < clients; ++i )
    {
        EXPECT_EQ( errors[i], "" ) << "client " << i;
        ConstImagePrimitivePtr image = ImageDisplayDriver::removeStoredImage( "load" + std::to_string( i ) );
        EXPECT_TRUE( holdsPattern( image.get(), 100 + i, channels ) ) << "client " << i;
    }
    EXPECT_TRUE( messages.all().empty() );
}

TEST_F( DisplayDriverServerTest, BucketOfTheWholeImage )
{
    // One bucket of several megabytes: the body arrives over many reads into a growing buffer.
    Watchdog watchdog( std::chrono::seconds( 120 ) );
    DisplayDriverServerPtr server = new DisplayDriverServer( 0 );
    // The bucket size equals the width and exceeds the height, which leaves a single bucket: 700 *
    // 600 * 4 channels * 4 bytes = 6720000 bytes of values behind one header.
    sendPatternImage( server->portNumber(), "whole", 11, 700, 600, 700, { "R", "G", "B", "A" } );
    ConstImagePrimitivePtr image = ImageDisplayDriver::removeStoredImage( "whole" );
    EXPECT_TRUE( holdsPattern( image.get(), 11, { "R", "G", "B", "A" } ) );
}

TEST_F( DisplayDriverServerTest, ValidSessionOnTheWire )
{
    DisplayDriverServerPtr server = new DisplayDriverServer( 0 );
    RawClient client( server->portNumber() );
    ASSERT_TRUE( client.send( observedOpen() ) );
    // Sixteen bytes are the whole answer to an open request: the two flags the driver reported.
    // The client has to read them before the answer to its close, which follows on the same
    // stream.
    EXPECT_EQ( client.receive( 16 ), openResults( true, false ) );
    // Corners 1 and 2 are inclusive, so the box covers 2 x 2 pixels and takes four values of the
    // one channel.
    ASSERT_TRUE(
        client.send( bucketMessage( Imath::Box2i( Imath::V2i( 1 ), Imath::V2i( 2 ) ), { 1, 2, 3, 4 } ) ) );
    ASSERT_TRUE( client.send( header( DisplayDriverServerHeader::imageClose, 0 ) ) );
    // The close is answered with its own header: the magic byte 0x82, protocol version 2, type 3
    // for imageClose, and a body size of 0 in four bytes.
    EXPECT_EQ( client.receive( 7 ), ( Bytes{ 0x82, 0x02, 0x03, 0x00, 0x00, 0x00, 0x00 } ) );
    EXPECT_TRUE( client.closedByPeer() );
    EXPECT_EQ( ObservedDriver::record().buckets, 1 );
    EXPECT_EQ( ObservedDriver::record().closed, 1 );
    // The driver may be released on a server thread after the client already has its answer, so
    // this count is waited for, unlike `closed`, which has changed before the answer is sent.
    EXPECT_TRUE( eventually( [] { return ObservedDriver::record().destroyed == 1; } ) );
}

TEST_F( DisplayDriverServerTest, MalformedSessions )
{
    Watchdog watchdog( std::chrono::seconds( 300 ) );
    DisplayDriverServerPtr server = new DisplayDriverServer( 0 );
    // Several texts in the table contain these defaults as numbers, 64 << 20 = 67108864 bytes and
    // 2147483648 values. If a default changes, the test stops here rather than in a row of text
    // comparisons.
    ASSERT_EQ( server->limits().maxOpenRequestBytes, 64u << 20 );
    ASSERT_EQ( server->limits().maxImageValues, uint64_t( 1 ) << 31 );

    // Twelve bytes that are no store. What the library says about them comes from loadError().
    const Bytes garbage = { 'n', 'o', 't', ' ', 'a', ' ', 's', 't', 'o', 'r', 'e', '!' };
    Tavik::Box2iDataPtr window = new Tavik::Box2iData( g_small );
    Tavik::StringVectorDataPtr names = new Tavik::StringVectorData( { "Y" } );
    Tavik::StringDataPtr text = new Tavik::StringData( "text" );
    Tavik::CompoundDataPtr observed = observedParameters();
    // Well-formed stores with one entry of the wrong type each: here a StringData stands where the
    // data window belongs, and in the next body the list of names stands in for the parameters.
    const Bytes wrongWindowBody = openBody( window.get(), text.get(), names.get(), observed.get() );
    const Bytes wrongParametersBody = openBody( window.get(), window.get(), names.get(), names.get() );
    // The largest corner is inclusive, so this asks for 65536 x 65536 = 2^32 values, twice the
    // limit. It is refused from the request alone, before a driver exists.
    const Bytes huge =
        openMessage( Imath::Box2i( Imath::V2i( 0 ), Imath::V2i( 65535 ) ), { "Y" }, observed.get() );
    const Bytes unknown =
        openMessage( g_small, { "Y" }, parameters( { { "remoteDisplayType", "NoSuchDriver" } } ).get() );
    const Bytes untyped = openMessage( g_small, { "Y" }, parameters( { { "handle", "x" } } ).get() );
    const Bytes relay = openMessage(
        g_small, { "Y" },
        parameters( { { "remoteDisplayType", "ClientDisplayDriver" }, { "displayHost", "127.0.0.1" } } )
            .get() );
    const Bytes viewer = openMessage( g_small, { "Y" },
                                      parameters( { { "remoteDisplayType", "MPlayDisplayDriver" } } ).get() );

    struct Case
    {
        // Shown in the trace of a failing case, and also part of the handle of the good client
        // that follows it.
        const char *name;
        // When not empty, an open request sent first, whose results the client reads.
        Bytes open;
        // What is sent as the case itself, after the open request if there is one.
        Bytes bytes;
        // The client closes its end after sending.
        bool vanish;
        // The step under which the server has to report the failure.
        const char *context;
        std::string text;
        // The text also comes back to the client as an exception message.
        bool sent;
    };
    const Bytes opened = observedOpen();
    // The bucket cases follow from the 80 bytes of g_small: 84 is one float more, 8 cannot hold
    // the 16 bytes of box, and 22 leaves 6 bytes of values, which is no multiple of 4. The 4 GiB
    // cases send a header alone, so the server has to refuse them by the announced size without
    // waiting for a body. The `sent` flag is true where an open request's body or a driver's close
    // failed, and false for the header, bucket and lost-connection cases.
    const Case cases[] = {
        { "bad magic", Bytes(), header( 1, 0, 0x83 ), false, g_headerContext, "Invalid header!", false },
        { "version 1", Bytes(), header( 1, 0, 0x82, 1 ), false, g_headerContext, "Invalid header!", false },
        { "type 0", Bytes(), header( 0, 0 ), false, g_headerContext, "Invalid header!", false },
        { "type 5", Bytes(), header( 5, 0 ), false, g_headerContext, "Invalid header!", false },
        { "type 4", Bytes(), header( 4, 0 ), false, g_headerContext, "Unrecognized message type.", false },
        { "close before open", Bytes(), header( 3, 0 ), false, g_headerContext, "No DisplayDriver to close.",
          false },
        { "data before open", Bytes(), bucketMessage( Imath::Box2i( Imath::V2i( 0 ) ), { 1 } ), false,
          g_dataContext, "No display drivers!", false },
        { "data of 4 GiB before open", Bytes(), header( 2, 0xFFFFFFF0 ), false, g_dataContext,
          "No display drivers!", false },
        { "open body of 4 GiB", Bytes(), header( 1, 0xFFFFFFFF ), false, g_headerContext,
          "Open request of 4294967295 bytes exceeds the limit of 67108864 bytes.", false },
        { "open body one byte over the limit", Bytes(), header( 1, ( 64 << 20 ) + 1 ), false, g_headerContext,
          "Open request of 67108865 bytes exceeds the limit of 67108864 bytes.", false },
        { "bucket body of 4 GiB", opened, header( 2, 0xFFFFFFF0 ), false, g_headerContext,
          "Image data of 4294967280 bytes exceeds the largest bucket of 80 bytes for this image.", false },
        { "bucket one value larger than the image", opened, concat( { header( 2, 84 ), Bytes( 84 ) } ), false,
          g_headerContext, "Image data of 84 bytes exceeds the largest bucket of 80 bytes for this image.",
          false },
        { "short bucket body", opened, concat( { header( 2, 8 ), Bytes( 8 ) } ), false, g_headerContext,
          "Image data of 8 bytes is not a bucket: 16 bytes of box and 4 bytes per value.", false },
        { "ragged bucket body", opened, concat( { header( 2, 22 ), Bytes( 22 ) } ), false, g_headerContext,
          "Image data of 22 bytes is not a bucket: 16 bytes of box and 4 bytes per value.", false },
        { "garbage open bytes", Bytes(), concat( { header( 1, uint32_t( garbage.size() ) ), garbage } ),
          false, g_openContext, loadError( garbage ), true },
        { "empty open body", Bytes(), header( 1, 0 ), false, g_openContext, loadError( Bytes() ), true },
        { "window of the wrong type", Bytes(),
          concat( { header( 1, uint32_t( wrongWindowBody.size() ) ), wrongWindowBody } ), false,
          g_openContext,
          "DisplayDriverServer : The open request's \"dataWindow\" is a StringData, not a Box2iData.", true },
        { "parameters of the wrong type", Bytes(),
          concat( { header( 1, uint32_t( wrongParametersBody.size() ) ), wrongParametersBody } ), false,
          g_openContext,
          "DisplayDriverServer : The open request's \"parameters\" is a StringVectorData, not a "
          "CompoundData.",
          true },
        { "no remoteDisplayType", Bytes(), untyped, false, g_openContext, lookupError( "remoteDisplayType" ),
          true },
        { "unknown driver type", Bytes(), unknown, false, g_openContext,
          "Display driver \"NoSuchDriver\" not registered", true },
        { "a driver that relays to another host", Bytes(), relay, false, g_openContext,
          "DisplayDriverServer : Display driver type \"ClientDisplayDriver\" may not be opened by a remote "
          "client.",
          true },
        { "a driver that starts a program", Bytes(), viewer, false, g_openContext,
          "DisplayDriverServer : Display driver type \"MPlayDisplayDriver\" may not be opened by a remote "
          "client.",
          true },
        { "image too large", Bytes(), huge, false, g_openContext,
          "DisplayDriverServer : An image of 65536 x 65536 pixels and 1 channels exceeds the limit of "
          "2147483648 "
          "values.",
          true },
        { "driver rejects a bucket", observedOpen( { "failData" } ),
          bucketMessage( g_small, std::vector<float>( 16 ) ), false, g_dataContext,
          "imageData failed on purpose", false },
        { "driver fails to close", observedOpen( { "failClose" } ), header( 3, 0 ), false, g_headerContext,
          "imageClose failed on purpose", true },
        { "client vanishes mid-header", Bytes(), Bytes{ 0x82, 0x02 }, true, g_headerContext, g_endOfFile,
          false },
        { "client vanishes mid-open-body", Bytes(), concat( { header( 1, 100 ), Bytes( 10 ) } ), true,
          g_openContext, g_endOfFile, false },
        { "client vanishes mid-bucket-body", opened, concat( { header( 2, 80 ), Bytes( 20 ) } ), true,
          g_dataContext, g_endOfFile, false },
        { "client vanishes between messages", opened, Bytes(), true, g_headerContext, g_endOfFile, false },
    };

    for ( const Case &c : cases )
    {
        SCOPED_TRACE( c.name );
        ObservedDriver::record().reset();
        // New for every case, so the count at the end covers this case and the good client after
        // it, nothing earlier.
        Messages messages;
        {
            RawClient client( server->portNumber() );
            ASSERT_TRUE( client.connected() );
            if ( !c.open.empty() )
            {
                ASSERT_TRUE( client.send( c.open ) );
                // Reading the answer first makes sure the driver exists before the bad bytes
                // arrive, and leaves the stream empty for an exception message.
                ASSERT_EQ( client.receive( 16 ), openResults( true, false ) );
            }
            // The result is not checked: the server may refuse the header and close the connection
            // before it has taken the rest of the bytes.
            client.send( c.bytes );
            if ( c.vanish )
            {
                // Closing with a message half sent is what makes the server's pending read end
                // with the end-of-file error.
                client.close();
            }

            const auto message = messages.waitFor( c.context );
            ASSERT_TRUE( message );
            EXPECT_EQ( message->level, Tavik::Msg::Error );
            EXPECT_EQ( message->message, c.text );

            if ( !c.vanish )
            {
                if ( c.sent )
                {
                    // Read before waiting for the close, since the exception message is the last
                    // thing on the stream.
                    EXPECT_EQ( client.receiveException(), std::optional<std::string>( c.text ) );
                }
                EXPECT_TRUE( client.closedByPeer() );
            }
        }
        // The refused session's driver, if it had one, is released without imageClose().
        EXPECT_EQ( ObservedDriver::record().closed, 0 );
        // Compares with `made` rather than a number, so it holds both for cases without a driver
        // (0 and 0) and for those with one (1 and 1).
        EXPECT_TRUE( eventually(
            [] { return ObservedDriver::record().destroyed == ObservedDriver::record().made; } ) );
        EXPECT_EQ( ObservedDriver::record().made, c.open.empty() ? 0 : 1 );

        expectGoodClientServed( server->portNumber(), std::string( "after " ) + c.name );
        // One report for the refused session and none for the good client: a failure is neither
        // reported twice nor carried over into the next session.
        EXPECT_EQ( messages.all().size(), 1u );
    }
}

TEST_F( DisplayDriverServerTest, HostsChooseTheDriverTypesRemoteClientsMayOpen )
{
    Watchdog watchdog( std::chrono::seconds( 120 ) );
    DisplayDriverServer::Limits limits;
    // Assigning replaces the default set, so in this server ObservedDriver is the one type on the
    // list.
    limits.refusedDriverTypes = { ObservedDriver::typeName };
    DisplayDriverServerPtr server = new DisplayDriverServer( 0, limits );
    ObservedDriver::record().reset();
    Messages messages;
    RawClient client( server->portNumber() );
    ASSERT_TRUE( client.send( observedOpen() ) );
    const std::string text = std::string( "DisplayDriverServer : Display driver type \"" ) +
                             ObservedDriver::typeName + "\" may not be opened by a remote client.";
    EXPECT_EQ( client.receiveException(), std::optional<std::string>( text ) );
    // The type is refused before its creator is called, not after a driver has been made and
    // thrown away.
    EXPECT_EQ( ObservedDriver::record().made, 0 );
    const auto message = messages.waitFor( g_openContext );
    ASSERT_TRUE( message );
    EXPECT_EQ( message->message, text );
}

TEST_F( DisplayDriverServerTest, StalledClientsDoNotHoldUpOthers )
{
    Watchdog watchdog( std::chrono::seconds( 120 ) );
    DisplayDriverServerPtr server = new DisplayDriverServer( 0 );
    Messages messages;
    RawClient midHeader( server->portNumber() );
    // Three of a header's seven bytes. All three stalled clients stay connected until the end of
    // the test, each stuck in a different step: header, open body and bucket body.
    ASSERT_TRUE( midHeader.send( Bytes{ 0x82, 0x02, 0x01 } ) );
    RawClient midBody( server->portNumber() );
    ASSERT_TRUE( midBody.send( concat( { header( 1, 1000 ), Bytes( 10 ) } ) ) );
    // Opened, then asking for more than it will ever send.
    RawClient midBucket( server->portNumber() );
    // 80 bytes is exactly the largest bucket of this image, so the header is accepted and the
    // server waits for the body instead of refusing the size.
    ASSERT_TRUE( midBucket.send( concat( { observedOpen(), header( 2, 80 ) } ) ) );
    EXPECT_EQ( midBucket.receive( 16 ), openResults( true, false ) );

    expectGoodClientServed( server->portNumber(), "beside stalled clients" );
    // A second client shows that the first did not merely get the last free thread.
    expectGoodClientServed( server->portNumber(), "beside stalled clients, again" );
    // Waiting alone is no failure, so nothing may have been reported up to here.
    EXPECT_TRUE( messages.all().empty() );
}

TEST_F( DisplayDriverServerTest, ThreadKeepsServingAfterAnExceptionEscapesAHandler )
{
    Watchdog watchdog( std::chrono::seconds( 120 ) );
    // A creator that throws something the guarded steps do not catch.
    DisplayDriver::registerType( "ThrowsAnInt",
                                 []( const Imath::Box2i &, const Imath::Box2i &,
                                     const std::vector<std::string> &,
                                     Tavik::ConstCompoundDataPtr ) -> DisplayDriverPtr { throw 42; } );
    DisplayDriverServerPtr server = new DisplayDriverServer( 0 );
    Messages messages;
    RawClient client( server->portNumber() );
    ASSERT_TRUE( client.send(
        openMessage( g_small, { "Y" }, parameters( { { "remoteDisplayType", "ThrowsAnInt" } } ).get() ) ) );
    const auto message = messages.waitFor( "DisplayDriverServer::serverThread" );
    ASSERT_TRUE( message );
    EXPECT_EQ( message->message, "Unknown exception." );
    // That session is gone with its connection.
    EXPECT_TRUE( client.closedByPeer() );
    expectGoodClientServed( server->portNumber(), "after an escaped exception" );
    // Removed because other tests go through all registered types.
    DisplayDriver::typeNamesToCreators().erase( "ThrowsAnInt" );
}

TEST_F( DisplayDriverServerTest, DestroyedWithConnectionsOpen )
{
    DisplayDriverServerPtr server = new DisplayDriverServer( 0 );
    RawClient opened( server->portNumber() );
    ASSERT_TRUE( opened.send( observedOpen() ) );
    ASSERT_EQ( opened.receive( 16 ), openResults( true, false ) );
    // Connects and never sends, so the destructor also has to end a session that has no driver and
    // is still waiting for its first header.
    RawClient idle( server->portNumber() );
    ASSERT_TRUE( idle.connected() );
    ASSERT_TRUE( eventually( [] { return ObservedDriver::record().made == 1; } ) );

    // Drops the last reference, so the server is destroyed here. The destructor joins its threads,
    // which is why the record can be read right away without eventually().
    server = nullptr;
    // The thread has been joined and every connection closed; the open driver was released unclosed.
    EXPECT_EQ( ObservedDriver::record().destroyed, 1 );
    EXPECT_EQ( ObservedDriver::record().closed, 0 );
    EXPECT_TRUE( opened.closedByPeer() );
    EXPECT_TRUE( idle.closedByPeer() );
}

TEST_F( DisplayDriverServerTest, SmallerLimits )
{
    DisplayDriverServer::Limits limits;
    limits.maxOpenRequestBytes = 100000;
    // Room for the 16 pixels of g_small with three channels, 48 values. Four channels make 64 and
    // are refused; three meet the limit exactly and pass at the end of the test.
    limits.maxImageValues = 16 * 3;
    DisplayDriverServerPtr server = new DisplayDriverServer( 0, limits );
    Messages messages;
    {
        RawClient client( server->portNumber() );
        // The header announces one byte more than the limit and no body follows, so the refusal
        // rests on the announced size.
        client.send( header( 1, 100001 ) );
        const auto message = messages.waitFor( g_headerContext );
        ASSERT_TRUE( message );
        EXPECT_EQ( message->message, "Open request of 100001 bytes exceeds the limit of 100000 bytes." );
    }
    {
        // 4 x 4 pixels of 4 channels is one value per pixel too many.
        RawClient client( server->portNumber() );
        client.send( openMessage( g_small, { "R", "G", "B", "A" }, observedParameters().get() ) );
        const std::string expected =
            "DisplayDriverServer : An image of 4 x 4 pixels and 4 channels exceeds the limit of 48 values.";
        EXPECT_EQ( client.receiveException(), std::optional<std::string>( expected ) );
        EXPECT_EQ( ObservedDriver::record().made, 0 );
    }
    // Exactly at the limits is fine.
    RawClient client( server->portNumber() );
    client.send( openMessage( g_small, { "R", "G", "B" }, observedParameters().get() ) );
    EXPECT_EQ( client.receive( 16 ), openResults( true, false ) );
}

namespace
{

// An open request for a real ImageDisplayDriver, whose image can then be found in the store under
// the handle.
Bytes imageOpen( const std::string &handle, const Imath::Box2i &window,
                 const std::vector<std::string> &channels )
{
    return openMessage(
        window, channels,
        parameters( { { "remoteDisplayType", "ImageDisplayDriver" }, { "handle", handle } } ).get() );
}

// The number in the text is the limit itself, so this constant fits servers whose maxSessions is
// 2.
const std::string g_sessionLimit2 =
    "DisplayDriverServer : The server already serves 2 sessions, its limit; try again later.";

} // namespace

TEST_F( DisplayDriverServerTest, SessionsBeyondTheLimitAreTurnedAwayUntilOthersLeave )
{
    Watchdog watchdog( std::chrono::seconds( 120 ) );
    DisplayDriverServer::Limits limits;
    limits.maxSessions = 2;
    DisplayDriverServerPtr server = new DisplayDriverServer( 0, limits );
    Messages messages;
    // Held by pointer so that the test can close this connection halfway through. It never sends
    // an open request, yet it takes up one of the two places.
    auto first = std::make_unique<RawClient>( server->portNumber() );
    RawClient second( server->portNumber() );
    ASSERT_TRUE( second.send( observedOpen() ) );
    ASSERT_EQ( second.receive( 16 ), openResults( true, false ) );
    // Accepting runs on the server's side, so a connected client need not be counted yet. Without
    // this wait the third client could still find a place.
    ASSERT_TRUE( eventually( [&] { return server->sessionCount() == 2; } ) );

    // The third is told why, as the answer to its open request, and closed.
    RawClient third( server->portNumber() );
    // The third client has sent nothing: the refusal is already on its way, so a real client reads
    // it as the answer to the open request it sends.
    EXPECT_EQ( third.receiveException(), std::optional<std::string>( g_sessionLimit2 ) );
    EXPECT_TRUE( third.closedByPeer() );
    try
    {
        sendPatternImage( server->portNumber(), "over the limit", 7, 16, 8, 8, { "R" } );
        ADD_FAILURE() << "a client beyond the limit was served";
    }
    catch ( const Tavik::Exception &e )
    {
        // ClientDisplayDriver puts its own words before the server's text and throws the whole as
        // an exception.
        EXPECT_EQ( std::string( e.what() ), "Error on remote display driver: " + g_sessionLimit2 );
    }
    const auto message = messages.waitFor( "DisplayDriverServer::handleAccept" );
    ASSERT_TRUE( message );
    EXPECT_EQ( message->message, g_sessionLimit2 );

    // Once one leaves, a good client is served again.
    first.reset();
    // The place becomes free when the server notices the closed connection, not when the client
    // closes it. The second session is still open, hence 1.
    ASSERT_TRUE( eventually( [&] { return server->sessionCount() == 1; } ) );
    expectGoodClientServed( server->portNumber(), "after one left" );
}

TEST_F( DisplayDriverServerTest, MemoryOfAllSessionsTogetherIsCapped )
{
    Watchdog watchdog( std::chrono::seconds( 120 ) );
    DisplayDriverServer::Limits limits;
    // Two 64 x 64 RGBA float images (64 KiB each) fit with room for their buckets, a third does not.
    limits.maxTotalBytes = 2 * 65536 + 65536 / 2;
    DisplayDriverServerPtr server = new DisplayDriverServer( 0, limits );
    Messages messages;
    const Imath::Box2i window( Imath::V2i( 0 ), Imath::V2i( 63 ) );
    const std::vector<std::string> rgba = { "R", "G", "B", "A" };
    RawClient a( server->portNumber() ), b( server->portNumber() ), c( server->portNumber() );
    // Each open request counts as long as its session, beside its image.
    const uint64_t request =
        imageOpen( "capped a", window, rgba ).size() - DisplayDriverServerHeader::headerLength;
    ASSERT_TRUE( a.send( imageOpen( "capped a", window, rgba ) ) );
    ASSERT_EQ( a.receive( 16 ), openResults( false, true ) );
    ASSERT_TRUE( b.send( imageOpen( "capped b", window, rgba ) ) );
    ASSERT_EQ( b.receive( 16 ), openResults( false, true ) );
    EXPECT_EQ( server->heldBytes(), 2 * ( 65536 + request ) );

    ASSERT_TRUE( c.send( imageOpen( "capped c", window, rgba ) ) );
    // The third image is refused by its size before it is made, and the text gives the sum the
    // server asked for: the image plus the request, which is already held.
    EXPECT_EQ( c.receiveException(),
               std::optional<std::string>(
                   "DisplayDriverServer : An image of 64 x 64 pixels and 4 channels needs " +
                   std::to_string( 65536 + request ) + " bytes with its open request of " +
                   std::to_string( request ) +
                   ", more than the memory all sessions may hold (163840 bytes) has left." ) );
    EXPECT_EQ( ImageDisplayDriver::storedImage( "capped c" ), nullptr );

    // A bucket's buffer counts too: one of 16 x 64 RGBA fits what is left, the whole image does not.
    const Imath::Box2i strip( Imath::V2i( 0 ), Imath::V2i( 15, 63 ) );
    // The strip's body has 16 * 64 * 4 * 4 = 16384 bytes of values and 16 of box and fits into
    // what is left. The whole window's body, 65536 + 16 = 65552 bytes, does not, although its
    // image already exists.
    ASSERT_TRUE( a.send( bucketMessage( strip, patternBucket( 3, strip, 4 ) ) ) );
    ASSERT_TRUE( b.send( bucketMessage( window, patternBucket( 4, window, 4 ) ) ) );
    const auto message = messages.waitFor( g_dataContext );
    ASSERT_TRUE( message );
    EXPECT_EQ( message->message,
               "A message body of 65552 bytes would bring the memory all sessions hold over the "
               "limit of 163840 bytes." );
    EXPECT_TRUE( b.closedByPeer() );

    // What the sessions held comes back when they end.
    a.close();
    // Also waits for the refused sessions of b and c. The count has to reach 0 before heldBytes()
    // means anything.
    ASSERT_TRUE( eventually( [&] { return server->sessionCount() == 0; } ) );
    EXPECT_EQ( server->heldBytes(), 0u );
    expectGoodClientServed( server->portNumber(), "after the capped ones" );
}

TEST_F( DisplayDriverServerTest, ParametersADriverKeepsCountAgainstTheCap )
{
    // Header parameters are copied into the image and live as long as it: a tiny image with a large
    // one must not let sessions hold more than the cap between them.
    Watchdog watchdog( std::chrono::seconds( 120 ) );
    // The 600000 characters dwarf the 64 bytes of a 4 x 4 image, so a cap that counted pixels
    // alone would let this session hold far more than it admits.
    auto padded = []( const std::string &handle )
    {
        Tavik::CompoundDataPtr p =
            parameters( { { "remoteDisplayType", "ImageDisplayDriver" }, { "handle", handle } } );
        p->writable()["header:pad"] = new Tavik::StringData( std::string( 600000, 'p' ) );
        return openMessage( g_small, { "Y" }, p.get() );
    };
    const uint64_t request = padded( "padded a" ).size() - DisplayDriverServerHeader::headerLength;
    const uint64_t image = 4 * 4 * sizeof( float );
    // Room for one session's image and request and for a second request being received, not for
    // a second image with its request.
    DisplayDriverServer::Limits limits;
    // With the first session open and the second request received, 2 * request + 64 bytes are held
    // and 32 remain. That is too little for the second image of 64 bytes, so b is refused at its
    // image and not while its body is still being read.
    limits.maxTotalBytes = 2 * request + image + image / 2;
    DisplayDriverServerPtr server = new DisplayDriverServer( 0, limits );
    RawClient a( server->portNumber() ), b( server->portNumber() );
    ASSERT_TRUE( a.send( padded( "padded a" ) ) );
    ASSERT_EQ( a.receive( 16 ), openResults( false, true ) );
    // The request stays counted after the open has been answered, because the image keeps a copy
    // of the parameters.
    EXPECT_EQ( server->heldBytes(), request + image );
    ASSERT_TRUE( b.send( padded( "padded b" ) ) );
    EXPECT_EQ( b.receiveException(),
               std::optional<std::string>(
                   "DisplayDriverServer : An image of 4 x 4 pixels and 1 channels needs " +
                   std::to_string( request + image ) + " bytes with its open request of " +
                   std::to_string( request ) + ", more than the memory all sessions may hold (" +
                   std::to_string( limits.maxTotalBytes ) + " bytes) has left." ) );
    EXPECT_EQ( ImageDisplayDriver::storedImage( "padded b" ), nullptr );

    a.close();
    ASSERT_TRUE( eventually( [&] { return server->sessionCount() == 0; } ) );
    EXPECT_EQ( server->heldBytes(), 0u );
}

TEST_F( DisplayDriverServerTest, ImagesOfAbandonedSessionsAreDroppedOrKeptMarked )
{
    Watchdog watchdog( std::chrono::seconds( 120 ) );
    const Imath::Box2i window( Imath::V2i( 0 ), Imath::V2i( 7 ) );
    const Imath::Box2i half( Imath::V2i( 0 ), Imath::V2i( 7, 3 ) );
    // Runs the same abandoned session against both settings. The server is new in each round,
    // while the store is shared, hence the two handles.
    for ( bool keep : { false, true } )
    {
        SCOPED_TRACE( keep ? "kept" : "dropped" );
        DisplayDriverServer::Limits limits;
        limits.keepAbandonedImages = keep;
        DisplayDriverServerPtr server = new DisplayDriverServer( 0, limits );
        const std::string handle = keep ? "abandoned, kept" : "abandoned";
        {
            RawClient client( server->portNumber() );
            ASSERT_TRUE( client.send( imageOpen( handle, window, { "Y" } ) ) );
            ASSERT_EQ( client.receive( 16 ), openResults( false, true ) );
            EXPECT_EQ( ImageDisplayDriver::storedImageStatus( handle ),
                       ImageDisplayDriver::StoredImageStatus::Open );
            // Half the image, then the client vanishes without a close.
            ASSERT_TRUE( client.send( bucketMessage( half, patternBucket( 5, half, 1 ) ) ) );
        }
        // The status changes when the session ends on the server's side, so it is read after the
        // session count has dropped to 0.
        ASSERT_TRUE( eventually( [&] { return server->sessionCount() == 0; } ) );
        EXPECT_EQ( ImageDisplayDriver::storedImageStatus( handle ),
                   keep ? ImageDisplayDriver::StoredImageStatus::Abandoned
                        : ImageDisplayDriver::StoredImageStatus::None );
        ConstImagePrimitivePtr image = ImageDisplayDriver::removeStoredImage( handle );
        // The image has to be there exactly when the host asked to keep it.
        ASSERT_EQ( bool( image ), keep );
        if ( image )
        {
            // What arrived is there; the rest is the zeros it was made with.
            const std::vector<float> &y = image->getChannel<float>( "Y" )->readable();
            // The half covers rows 0 to 3 of an image 8 pixels wide. Index 8 * 3 + 7 = 31 is the
            // last pixel that arrived and 8 * 4 = 32 the first that did not.
            EXPECT_EQ( DisplayPattern::bits( y[8 * 3 + 7] ),
                       DisplayPattern::bits( DisplayPattern::value( 5, 7, 3, 0 ) ) );
            EXPECT_EQ( y[8 * 4], 0.0f );
        }
        // In the keeping round `image` is still alive here and the count is 0 all the same: the
        // cap covers what running sessions hold, not images that outlast them.
        EXPECT_EQ( server->heldBytes(), 0u );

        // A closed image stays, marked complete.
        sendPatternImage( server->portNumber(), "closed", 9, 8, 8, 4, { "Y" } );
        EXPECT_EQ( ImageDisplayDriver::storedImageStatus( "closed" ),
                   ImageDisplayDriver::StoredImageStatus::Closed );
        EXPECT_TRUE( holdsPattern( ImageDisplayDriver::removeStoredImage( "closed" ).get(), 9, { "Y" } ) );
    }
}

namespace
{

// How many of the next accepts are to fail. The test sets it and the server's accepting thread
// counts it down, so it is atomic.
std::atomic<int> g_failingAccepts( 0 );

// Called by the server before it waits for a connection. Throwing bad_alloc here has the same
// effect as running out of memory while preparing the accept.
void failSomeAccepts()
{
    if ( g_failingAccepts > 0 )
    {
        --g_failingAccepts;
        throw std::bad_alloc();
    }
}

// Installs the hook for one test and takes it out however the test ends.
struct AcceptHookGuard
{
    AcceptHookGuard() { TavikImage::Detail::setBeforeAcceptForTesting( &failSomeAccepts ); }
    ~AcceptHookGuard()
    {
        TavikImage::Detail::setBeforeAcceptForTesting( nullptr );
        g_failingAccepts = 0;
    }
};

} // namespace

TEST_F( DisplayDriverServerTest, AcceptIsArmedAgainAfterAnyFailure )
{
    Watchdog watchdog( std::chrono::seconds( 120 ) );
    // Declared before the server, so the hook is in place for the very first accept and is removed
    // after the server and its threads are gone.
    AcceptHookGuard guard;
    Messages messages;
    // The first accepts fail as if memory had run out, from the start.
    g_failingAccepts = 3;
    DisplayDriverServerPtr server = new DisplayDriverServer( 0 );
    expectGoodClientServed( server->portNumber(), "after failed accepts" );
    // All three failures were really used up, so the good client was served by a later attempt and
    // not by an accept that had never failed.
    EXPECT_EQ( g_failingAccepts, 0 );
    const auto message = messages.waitFor( "DisplayDriverServer::handleAccept" );
    ASSERT_TRUE( message );
    // The text of bad_alloc depends on the standard library, so it is asked for rather than
    // written out.
    EXPECT_EQ( message->message, std::bad_alloc().what() );

    // And right after a connection came in, while preparing the next: the one that came is served,
    // and so is the next.
    g_failingAccepts = 1;
    expectGoodClientServed( server->portNumber(), "while the next accept failed" );
    expectGoodClientServed( server->portNumber(), "once memory was back" );
    EXPECT_EQ( g_failingAccepts, 0 );
}

TEST_F( DisplayDriverServerTest, SessionsThatStallMidMessageTimeOut )
{
    Watchdog watchdog( std::chrono::seconds( 120 ) );
    DisplayDriverServer::Limits limits;
    limits.idleTimeout = std::chrono::milliseconds( 300 );
    DisplayDriverServerPtr server = new DisplayDriverServer( 0, limits );
    const std::string text =
        "The client sent nothing for 300 ms in the middle of a message or before its open request.";

    const Imath::Box2i box( Imath::V2i( 0 ), Imath::V2i( 1 ) );
    // The complete message is 7 bytes of header, 16 of box and 4 * 4 of values, 39 bytes. The
    // cases cut it at 20, which is 13 bytes into the body, and at 3, inside the header.
    const Bytes bucket = bucketMessage( box, std::vector<float>( 4, 1.0f ) );
    struct Case
    {
        const char *name;
        Bytes bytes;
        const char *context;
    };
    // Each case stops in another step, and the report has to name that step. The two with an open
    // request in front show that a session is timed again once a message has begun.
    const std::vector<Case> cases = {
        { "silent from the start", {}, g_headerContext },
        { "part of a header", { 0x82, 0x02, 0x01 }, g_headerContext },
        { "part of an open request", concat( { header( 1, 1000 ), Bytes( 10 ) } ), g_openContext },
        { "part of a bucket", concat( { observedOpen(), Bytes( bucket.begin(), bucket.begin() + 20 ) } ),
          g_dataContext },
        { "part of a header after an open",
          concat( { observedOpen(), Bytes( bucket.begin(), bucket.begin() + 3 ) } ), g_headerContext },
    };
    for ( const Case &c : cases )
    {
        SCOPED_TRACE( c.name );
        Messages messages;
        RawClient client( server->portNumber() );
        const auto start = std::chrono::steady_clock::now();
        ASSERT_TRUE( client.send( c.bytes ) );
        // Asks for more bytes than any case is answered with, so the call returns when the server
        // closes the connection and not before.
        const Bytes answer = client.receive( 64 );
        // Only the answers to an open arrive before the server gives up.
        EXPECT_TRUE( answer.empty() || answer == openResults( true, false ) );
        // The start is taken before the send, so the measured time cannot be shorter than the
        // server's wait.
        EXPECT_GE( std::chrono::steady_clock::now() - start, std::chrono::milliseconds( 300 ) );
        const auto message = messages.waitFor( c.context );
        ASSERT_TRUE( message );
        EXPECT_EQ( message->message, text );
    }

    // Between the messages of an open image a renderer takes as long as it needs.
    Messages messages;
    RawClient slow( server->portNumber() );
    ASSERT_TRUE( slow.send( observedOpen() ) );
    ASSERT_EQ( slow.receive( 16 ), openResults( true, false ) );
    // Three times the time-out, but between two messages, where it does not apply once the image
    // is open.
    std::this_thread::sleep_for( std::chrono::milliseconds( 900 ) );
    ASSERT_TRUE( slow.send( bucket ) );
    ASSERT_TRUE( eventually( [] { return ObservedDriver::record().buckets == 1; } ) );
    // A bucket that trickles in, a few bytes every 100 ms for a second, is not cut off: the time-out
    // counts from the last bytes that came.
    for ( size_t sent = 0; sent < bucket.size(); sent += 4 )
    {
        // 39 bytes in steps of 4 make ten sends, the last of 3 bytes. At 100 ms each they take
        // about a second, well over the 300 ms, yet no single gap comes near it.
        ASSERT_TRUE( slow.send( bucket.data() + sent, std::min<size_t>( 4, bucket.size() - sent ) ) );
        std::this_thread::sleep_for( std::chrono::milliseconds( 100 ) );
    }
    ASSERT_TRUE( eventually( [] { return ObservedDriver::record().buckets == 2; } ) );
    std::this_thread::sleep_for( std::chrono::milliseconds( 900 ) );
    ASSERT_TRUE( slow.send( header( 3, 0 ) ) );
    EXPECT_EQ( slow.receive( 7 ), header( 3, 0 ) );
    EXPECT_TRUE( messages.all().empty() );
}

TEST_F( DisplayDriverServerTest, RemoteClientsDoNotChooseTheViewersArguments )
{
    Tavik::CompoundDataPtr withArguments = observedParameters();
    withArguments->writable()["imdisplayExtraArguments"] = new Tavik::StringData( "-o /tmp/elsewhere.exr" );
    const Bytes open = openMessage( g_small, { "Y" }, withArguments.get() );
    {
        DisplayDriverServerPtr server = new DisplayDriverServer( 0 );
        Messages messages;
        RawClient client( server->portNumber() );
        ASSERT_TRUE( client.send( open ) );
        EXPECT_EQ(
            client.receiveException(),
            std::optional<std::string>( "DisplayDriverServer : The parameter \"imdisplayExtraArguments\" may "
                                        "not be set by a remote client." ) );
        // Refused before the driver was made, so the parameter never reached one.
        EXPECT_EQ( ObservedDriver::record().made, 0 );
    }
    // A host that allows it by name lets it through.
    DisplayDriverServer::Limits limits;
    // Removes this one name from the default set; the others stay refused.
    limits.refusedParameters.erase( "imdisplayExtraArguments" );
    DisplayDriverServerPtr server = new DisplayDriverServer( 0, limits );
    RawClient client( server->portNumber() );
    ASSERT_TRUE( client.send( open ) );
    EXPECT_EQ( client.receive( 16 ), openResults( true, false ) );
    ASSERT_TRUE( ObservedDriver::record().lastParameters() );
    EXPECT_EQ( ObservedDriver::record()
                   .lastParameters()
                   ->member<Tavik::StringData>( "imdisplayExtraArguments" )
                   ->readable(),
               "-o /tmp/elsewhere.exr" );
}

// Makes every driver of `type` an ObservedDriver for as long as it lives, keeping the type's declared
// parameters, so that what the server hands a driver of any type can be seen without starting viewers
// or reaching other hosts.
class ObservedInPlaceOf
{
public:
    // The original creator is copied before the type is registered anew, since it could not be
    // found afterwards. Both lookups throw for a type that is not registered, so ObservedDriver
    // has to be installed first, as the fixture does.
    explicit ObservedInPlaceOf( const std::string &type )
        : m_type( type ), m_original( DisplayDriver::typeNamesToCreators().at( type ) )
    {
        DisplayDriver::registerType( type,
                                     DisplayDriver::typeNamesToCreators().at( ObservedDriver::typeName ) );
    }
    // Puts the original creator back, so later tests open the real driver again.
    ~ObservedInPlaceOf() { DisplayDriver::registerType( m_type, m_original ); }

private:
    std::string m_type;
    DisplayDriver::CreatorFn m_original;
};

// What a remote open of `type` with `parameter` set to a text does: the exception text the client
// receives, or nothing when the driver was made, with the parameter it saw.
std::optional<std::string> remoteOpen( const DisplayDriverServer::Limits &limits, const std::string &type,
                                       const std::string &parameter )
{
    Tavik::CompoundDataPtr p = parameters( { { "remoteDisplayType", type } } );
    p->writable()[parameter] = new Tavik::StringData( "/tmp/chosen-by-the-client" );
    ObservedDriver::record().reset();
    DisplayDriverServerPtr server = new DisplayDriverServer( 0, limits, "127.0.0.1" );
    RawClient client( server->portNumber() );
    EXPECT_TRUE( client.send( openMessage( g_small, { "Y" }, p.get() ) ) );
    // One header is enough to tell the two answers apart: its third byte is the message type,
    // either an exception or the first of the open results.
    const Bytes answer = client.receive( 7 );
    if ( answer.size() == 7 && answer[2] == DisplayDriverServerHeader::exception )
    {
        // The body size is stored with the lowest byte first: 0x2C 0x01 0x00 0x00 is 44 + 256 =
        // 300. The highest byte is widened before its shift, because an int would overflow into
        // its sign bit from 0x80 on.
        const size_t size = answer[3] | answer[4] << 8 | answer[5] << 16 | size_t( answer[6] ) << 24;
        const Bytes text = client.receive( size );
        EXPECT_EQ( ObservedDriver::record().made, 0 ) << type << " " << parameter;
        // The text arrives with a closing zero byte, which is cut off. An empty body has none to
        // cut.
        return std::string( text.begin(), text.end() - ( text.empty() ? 0 : 1 ) );
    }
    const Bytes results = openResults( true, false );
    EXPECT_EQ( answer, Bytes( results.begin(), results.begin() + 7 ) );
    EXPECT_EQ( ObservedDriver::record().made, 1 ) << type << " " << parameter;
    const Tavik::ConstCompoundDataPtr seen = ObservedDriver::record().lastParameters();
    EXPECT_TRUE( seen && seen->member<Tavik::StringData>( parameter ) ) << type << " " << parameter;
    return std::nullopt;
}

TEST_F( DisplayDriverServerTest, EveryDriversTrustedOnlyParametersAreRefusedToRemoteClientsUnlessAllowed )
{
    Watchdog watchdog( std::chrono::seconds( 120 ) );
    // The parameters that choose the program the external viewer driver starts, and its arguments.
    const std::set<std::string> trustedOnly = DisplayDriver::trustedOnlyParameters();
    EXPECT_TRUE( trustedOnly.count( "imdisplayProgram" ) );
    EXPECT_TRUE( trustedOnly.count( "imdisplayExtraArguments" ) );
    // The server's default list is this same set, so a parameter a driver newly declares as
    // trustedOnly() is refused without a change to the server.
    EXPECT_EQ( DisplayDriverServer::Limits().refusedParameters, trustedOnly );

    // Counts the parameters checked, so that the loops cannot pass by finding nothing to walk
    // through.
    size_t walked = 0;
    for ( const auto &entry : DisplayDriver::typeNamesToCreators() )
    {
        const std::string &type = entry.first;
        if ( type == ObservedDriver::typeName || !entry.second )
        {
            continue;
        }
        // Lasts for this round of the loop, so each type has its own creator back before the next
        // one is replaced.
        ObservedInPlaceOf observed( type );
        for ( const DisplayDriver::CreationParameter &declared : DisplayDriver::creationParameters( type ) )
        {
            SCOPED_TRACE( type + " " + declared.name );
            ++walked;
            // Checks the set against the declarations: a name is in it exactly when its
            // declaration says trustedOnly().
            EXPECT_EQ( trustedOnly.count( declared.name ), declared.trustedOnly() ? 1u : 0u );
            // A host that admits every type, and one that has also emptied the set of refused names:
            // what the opened type declares is refused all the same.
            DisplayDriverServer::Limits admitting;
            admitting.refusedDriverTypes.clear();
            DisplayDriverServer::Limits emptied = admitting;
            emptied.refusedParameters.clear();
            // The expected outcome for both hosts: the refusal text for a trustedOnly() parameter,
            // and nothing, meaning an open driver, for an ordinary one.
            const std::optional<std::string> refusal =
                declared.trustedOnly()
                    ? std::optional<std::string>( "DisplayDriverServer : The parameter \"" + declared.name +
                                                  "\" may not be set by a remote client." )
                    : std::nullopt;
            EXPECT_EQ( remoteOpen( admitting, type, declared.name ), refusal );
            EXPECT_EQ( remoteOpen( emptied, type, declared.name ), refusal );
            // Allowed by name, it reaches the driver.
            DisplayDriverServer::Limits allowing = admitting;
            // A name allowed by the host outweighs both the default list and the declaration of
            // the driver type.
            allowing.allowedParameters = { declared.name };
            EXPECT_EQ( remoteOpen( allowing, type, declared.name ), std::nullopt );
        }
    }
    // The three drivers of the library declare what they read.
    EXPECT_GE( walked, 7u );

    // On the way to a driver of another type (a host's own, or a relay) the default set refuses it too.
    for ( const std::string &name : trustedOnly )
    {
        // ObservedDriver stands for a type that does not itself declare these names, so here the
        // refusal comes from the default list and not from the type.
        EXPECT_EQ( remoteOpen( DisplayDriverServer::Limits(), ObservedDriver::typeName, name ),
                   std::optional<std::string>( "DisplayDriverServer : The parameter \"" + name +
                                               "\" may not be set by a remote client." ) );
    }
}

TEST_F( DisplayDriverServerTest, ARequiredSecretIsCheckedFirstAndNotHandedOn )
{
    Watchdog watchdog( std::chrono::seconds( 120 ) );
    DisplayDriverServer::Limits limits;
    limits.requiredSecret = "0123456789abcdef0123456789abcdef";
    limits.refusedDriverTypes = { "Refused" };
    DisplayDriverServerPtr server = new DisplayDriverServer( 0, limits, "127.0.0.1" );
    const std::string refusal =
        "DisplayDriverServer : The open request does not carry the secret this server requires.";
    struct Case
    {
        const char *name;
        // Null leaves the parameter out altogether. The general Data type allows a value that is
        // no string.
        Tavik::DataPtr secret;
        const char *type;
    };
    // The near misses cover a wrong last character at equal length, a value that is too short and
    // one that is too long, so neither a comparison of lengths nor one of beginnings alone would
    // pass.
    const std::vector<Case> refused = {
        { "no secret", nullptr, ObservedDriver::typeName },
        { "one character off", new Tavik::StringData( "0123456789abcdef0123456789abcdee" ),
          ObservedDriver::typeName },
        { "a prefix", new Tavik::StringData( "0123456789abcdef" ), ObservedDriver::typeName },
        { "longer", new Tavik::StringData( limits.requiredSecret + "0" ), ObservedDriver::typeName },
        { "empty", new Tavik::StringData( "" ), ObservedDriver::typeName },
        { "not a string", new Tavik::IntData( 7 ), ObservedDriver::typeName },
        // Nothing else is answered without it, not even whether a type is refused.
        { "refused type", nullptr, "Refused" },
    };
    for ( const Case &c : refused )
    {
        Tavik::CompoundDataPtr p = parameters( { { "remoteDisplayType", c.type } } );
        if ( c.secret )
        {
            p->writable()["displaySecret"] = c.secret;
        }
        RawClient client( server->portNumber() );
        ASSERT_TRUE( client.send( openMessage( g_small, { "Y" }, p.get() ) ) );
        // The text is the same in all cases, including the refused type, so the answer does not
        // tell which part was wrong.
        EXPECT_EQ( client.receiveException(), std::optional<std::string>( refusal ) ) << c.name;
        EXPECT_TRUE( client.closedByPeer() ) << c.name;
    }
    EXPECT_EQ( ObservedDriver::record().made, 0 );

    Tavik::CompoundDataPtr p = observedParameters();
    p->writable()["displaySecret"] = new Tavik::StringData( limits.requiredSecret );
    RawClient client( server->portNumber() );
    ASSERT_TRUE( client.send( openMessage( g_small, { "Y" }, p.get() ) ) );
    EXPECT_EQ( client.receive( 16 ), openResults( true, false ) );
    const Tavik::ConstCompoundDataPtr seen = ObservedDriver::record().lastParameters();
    ASSERT_TRUE( seen );
    // The server takes the secret out of the parameters before it makes the driver. The next check
    // shows that the other parameters still get through.
    EXPECT_FALSE( seen->readable().count( "displaySecret" ) );
    EXPECT_TRUE( seen->readable().count( "remoteDisplayType" ) );
}

TEST_F( DisplayDriverServerTest, BindAddress )
{
    DisplayDriverServerPtr loopback =
        new DisplayDriverServer( 0, DisplayDriverServer::Limits(), "127.0.0.1" );
    expectGoodClientServed( loopback->portNumber(), "on 127.0.0.1" );
    try
    {
        // The bind address has to be an IP address; a host name with a port is refused as an
        // invalid argument. An address that is valid but cannot be opened gives an IOException
        // instead, as handled below.
        DisplayDriverServerPtr wrong =
            new DisplayDriverServer( 0, DisplayDriverServer::Limits(), "localhost:80" );
        ADD_FAILURE() << "no exception";
    }
    catch ( const Tavik::InvalidArgumentException &e )
    {
        EXPECT_STREQ( e.what(), "DisplayDriverServer : Invalid bind address \"localhost:80\"." );
    }
    // IPv6 loopback, where the machine has it: a server there is not reached over IPv4.
    DisplayDriverServerPtr v6;
    try
    {
        v6 = new DisplayDriverServer( 0, DisplayDriverServer::Limits(), "::1" );
    }
    catch ( const Tavik::IOException & )
    {
        // Ends the test here on machines without IPv6, after the IPv4 checks have already run.
        GTEST_SKIP() << "no IPv6 loopback here";
    }
    RawClient overIPv4( v6->portNumber() );
    EXPECT_FALSE( overIPv4.connected() );
    Tavik::CompoundDataPtr params = parameters( { { "displayHost", "::1" },
                                                  { "displayPort", std::to_string( v6->portNumber() ) },
                                                  { "remoteDisplayType", "ImageDisplayDriver" },
                                                  { "handle", "over IPv6" } } );
    ClientDisplayDriverPtr driver = new ClientDisplayDriver( g_small, g_small, { "Y" }, params );
    // Closed without a single bucket. The status follows from the close and says nothing about how
    // many pixels arrived.
    driver->imageClose();
    EXPECT_EQ( ImageDisplayDriver::storedImageStatus( "over IPv6" ),
               ImageDisplayDriver::StoredImageStatus::Closed );
    ImageDisplayDriver::removeStoredImage( "over IPv6" );
}

namespace
{

// Sets every injection point back to no failures, so a test that leaves early does not starve the
// servers of later tests.
struct AllocationFailureGuard
{
    ~AllocationFailureGuard()
    {
        for ( auto point : { Detail::AllocationPoint::SessionHandler, Detail::AllocationPoint::BodyBuffer,
                             Detail::AllocationPoint::DriverHandBack } )
        {
            Detail::failAllocationsForTesting( point, 0 );
        }
    }
};

// A message handler that cannot report the first few messages, as when memory has run out.
class StarvedHandler : public Tavik::MessageHandler
{
public:
    // The first three calls throw, so those reports are lost; later calls are counted. The
    // server's threads call this, which is why both counters are atomic.
    void handle( Tavik::Msg::Level, const std::string &, const std::string & ) override
    {
        if ( m_starved > 0 )
        {
            --m_starved;
            throw std::bad_alloc();
        }
        ++m_reported;
    }
    std::atomic<int> m_starved{ 3 };
    std::atomic<int> m_reported{ 0 };
};

} // namespace

// Memory running out in each of the server's threads ends only the session that needed it, with its
// text under the context of the step, and the server goes on serving. (The accept thread's case is
// AcceptIsArmedAgainAfterAnyFailure.)
TEST_F( DisplayDriverServerTest, RunningOutOfMemoryInAnyThreadDropsOnlyThatSession )
{
    Watchdog watchdog( std::chrono::seconds( 120 ) );
    AllocationFailureGuard guard;
    const Imath::Box2i box( Imath::V2i( 0 ), Imath::V2i( 1 ) );
    // 39 bytes in all. The text for a bucket that cannot be stored speaks of the body alone, 39 -
    // 7 = 32 bytes.
    const Bytes bucket = bucketMessage( box, std::vector<float>( 4, 1.0f ) );
    const std::string general = "DisplayDriverServer : Out of memory serving this session; it is dropped.";
    struct Case
    {
        const char *name;
        // Where the failure is injected, if not by the driver.
        std::optional<Detail::AllocationPoint> point;
        // How many allocations in a row fail at the point. It is unused when the driver itself
        // fails, by one of its "starve..." flags.
        int failures;
        Bytes bytes;
        const char *context;
        std::string text;
        // The client is sent the text as the answer to its open request or its close; the open is
        // answered first when it succeeds.
        bool told;
        bool opensFirst = false;
    };
    // The body case announces 200000 bytes and sends half, enough to make the buffer grow. The
    // hand-back case uses a million failures to outlast the server's retries, while the check
    // after the loop uses three, which the retries overcome.
    const std::vector<Case> cases = {
        { "a session thread's handler", Detail::AllocationPoint::SessionHandler, 1, observedOpen(),
          g_headerContext, general, false },
        { "a session thread growing a body's buffer", Detail::AllocationPoint::BodyBuffer, 1,
          concat( { header( 1, 200000 ), Bytes( 100000 ) } ), g_openContext,
          "DisplayDriverServer : Out of memory for a message body of 200000 bytes.", false },
        { "a session thread's driver storing a bucket", std::nullopt, 0,
          concat( { observedOpen( { "starveData" } ), bucket } ), g_dataContext,
          "DisplayDriverServer : Out of memory storing a bucket of " + std::to_string( bucket.size() - 7 ) +
              " bytes.",
          false, true },
        { "a driver thread making the driver", std::nullopt, 0, observedOpen( { "starveOpen" } ),
          g_openContext,
          "DisplayDriverServer : Out of memory making a display driver \"ObservedDisplayDriver\" for an "
          "image of "
          "4 x 4 pixels and 1 channels.",
          true },
        { "a driver thread closing the driver", std::nullopt, 0,
          concat( { observedOpen( { "starveClose" } ), header( 3, 0 ) } ), g_headerContext,
          "DisplayDriverServer : Out of memory closing the display driver \"ObservedDisplayDriver\"; the "
          "image is "
          "dropped.",
          true, true },
        { "a driver thread handing back for good", Detail::AllocationPoint::DriverHandBack, 1000000,
          observedOpen(), "DisplayDriverServer::serverThread",
          "DisplayDriverServer : Out of memory handing a driver's open or close back to its session; the "
          "session "
          "is dropped.",
          false },
    };
    DisplayDriverServerPtr server = new DisplayDriverServer( 0 );
    for ( const Case &c : cases )
    {
        SCOPED_TRACE( c.name );
        Messages messages;
        if ( c.point )
        {
            // Set before the client connects, because the first case already fails at the start of
            // handling the session.
            Detail::failAllocationsForTesting( *c.point, c.failures );
        }
        {
            RawClient client( server->portNumber() );
            ASSERT_TRUE( client.send( c.bytes ) );
            if ( c.opensFirst )
            {
                // Where the open succeeds, its answer comes before the exception on the same
                // stream and has to be read first.
                ASSERT_EQ( client.receive( 16 ), openResults( true, false ) );
            }
            if ( c.told )
            {
                EXPECT_EQ( client.receiveException(), std::optional<std::string>( c.text ) );
            }
            const auto message = messages.waitFor( c.context );
            ASSERT_TRUE( message );
            EXPECT_EQ( message->message, c.text );
            EXPECT_TRUE( client.closedByPeer() );
        }
        if ( c.point )
        {
            // Lifts whatever failures are left, above all the million of the last case, before a
            // good client is expected to be served.
            Detail::failAllocationsForTesting( *c.point, 0 );
        }
        // Both the count and the memory have to come back even though the session ended for want
        // of memory.
        ASSERT_TRUE( eventually( [&] { return server->sessionCount() == 0; } ) );
        EXPECT_EQ( server->heldBytes(), 0u );
        expectGoodClientServed( server->portNumber(), std::string( "after " ) + c.name );
    }

    // A hand-back that fails a few times is tried again: the client is served all the same.
    Detail::failAllocationsForTesting( Detail::AllocationPoint::DriverHandBack, 3 );
    expectGoodClientServed( server->portNumber(), "after a hand-back was retried" );

    // Reports that cannot be made for want of memory do not end a thread either.
    boost::intrusive_ptr<StarvedHandler> handler = new StarvedHandler;
    {
        Tavik::MessageHandler::Scope scope( handler );
        for ( int i = 0; i < 2; ++i )
        {
            RawClient client( server->portNumber() );
            // Type 4 is not a message the server takes, so each of these two sessions ends with a
            // report, which the starved handler at first cannot take.
            ASSERT_TRUE( client.send( header( 4, 0 ) ) );
            EXPECT_TRUE( client.closedByPeer() );
        }
        expectGoodClientServed( server->portNumber(), "after reports failed" );
        // The counter leaves 0 only with a fourth call of handle(), so this also shows that
        // reporting goes on after earlier reports have thrown.
        EXPECT_TRUE( eventually( [&] { return handler->m_reported >= 1; } ) );
    }
}

namespace
{

// Linux keeps one directory for each thread of the process under this path, so counting them gives
// the number of threads.
size_t threadsOfThisProcess()
{
    size_t count = 0;
    for ( const auto &entry : std::filesystem::directory_iterator( "/proc/self/task" ) )
    {
        count += entry.is_directory();
    }
    return count;
}

} // namespace

// Sessions are served by the server's fixed threads: one accepting, and the given number each for
// sessions and for drivers; no session brings a thread of its own.
TEST_F( DisplayDriverServerTest, ThreadCountStaysAtThePoolsSizeOverManySessions )
{
    Watchdog watchdog( std::chrono::seconds( 120 ) );
    // Taken before the server exists, so threads the test program already has do not disturb the
    // sums.
    const size_t before = threadsOfThisProcess();
    DisplayDriverServer::Limits limits;
    limits.threads = 3;
    DisplayDriverServerPtr server = new DisplayDriverServer( 0, limits );
    // One accepting thread, three for sessions and three for drivers: 7 more than before, all
    // started by the time the constructor returns.
    EXPECT_EQ( threadsOfThisProcess(), before + 1 + 2 * 3 );
    for ( int round = 0; round < 5; ++round )
    {
        std::vector<std::unique_ptr<RawClient>> clients;
        // Eight sessions are open at once, more than the three threads of either kind, so a server
        // that gave each session its own thread would show in the count.
        for ( int i = 0; i < 8; ++i )
        {
            clients.push_back( std::make_unique<RawClient>( server->portNumber() ) );
            ASSERT_TRUE( clients.back()->send( observedOpen() ) );
        }
        for ( auto &client : clients )
        {
            ASSERT_EQ( client->receive( 16 ), openResults( true, false ) );
            ASSERT_TRUE( client->send( header( 3, 0 ) ) );
            EXPECT_EQ( client->receive( 7 ), header( 3, 0 ) );
        }
        EXPECT_EQ( threadsOfThisProcess(), before + 1 + 2 * 3 ) << "round " << round;
    }
    // 5 rounds of 8 clients. Each client has read the answer to its close, so all 40 closes have
    // been recorded by now.
    EXPECT_EQ( ObservedDriver::record().closed, 40 );
    server = nullptr;
    // The destructor joined every thread it had started.
    EXPECT_EQ( threadsOfThisProcess(), before );
}

namespace
{

// The addresses of the channels' values. Being a set, it is equal for two images that share the
// same storage, even if the channels have swapped places.
std::set<const float *> storageOf( const ImagePrimitive *image )
{
    std::set<const float *> result;
    for ( const auto &entry : image->channels )
    {
        result.insert(
            Tavik::runTimeCast<const Tavik::FloatVectorData>( entry.second.get() )->readable().data() );
    }
    return result;
}

// The number of channels is checked first, since an image without channels would otherwise count
// as all zeros. A channel of the wrong size fails too.
bool allZero( const ImagePrimitive *image, size_t channelCount )
{
    if ( image->channels.size() != channelCount )
    {
        return false;
    }
    for ( const auto &entry : image->channels )
    {
        const std::vector<float> &values =
            Tavik::runTimeCast<const Tavik::FloatVectorData>( entry.second.get() )->readable();
        if ( values.size() != image->channelSize() ||
             std::any_of( values.begin(), values.end(), []( float v ) { return v != 0.0f; } ) )
        {
            return false;
        }
    }
    return true;
}

} // namespace

// A viewer shows one render after another: the storage of an image that nobody holds any more serves
// the next image of its size, which still starts as zeros.
TEST_F( DisplayDriverServerTest, ALaterSessionOfTheSameSizeReusesTheStorageOfAnImageNobodyHolds )
{
    Watchdog watchdog( std::chrono::seconds( 120 ) );
    // The limits of the pool are process-wide, so the old ones are kept here and put back at the
    // end. The pool is then emptied, so that the byte counts below start from 0.
    const size_t oldLimit = Tavik::storagePoolLimit();
    const double oldIdleLimit = Tavik::storagePoolIdleLimit();
    Tavik::releaseStoragePool();
    Tavik::setStoragePoolLimit( size_t( 64 ) << 20 );
    // A slow sanitizer run must not see the storage go for idling between two steps.
    Tavik::setStoragePoolIdleLimit( 3600 );
    const std::vector<std::string> channels = { "R", "G", "B", "A" };
    // 1 MiB a channel, the smallest storage the store keeps.
    const size_t imageBytes = 512 * 512 * 4 * 4;
    DisplayDriverServerPtr server = new DisplayDriverServer( 0 );

    sendPatternImage( server->portNumber(), "reused", 1, 512, 512, 64, channels );
    // Keeps the bare addresses for comparison, never to be read through. Holding the image itself
    // would keep its storage from going to the pool, so that pointer is dropped at the end of the
    // block.
    std::set<const float *> firstStorage;
    {
        ConstImagePrimitivePtr first = ImageDisplayDriver::storedImage( "reused" );
        EXPECT_TRUE( holdsPattern( first.get(), 1, channels ) );
        firstStorage = storageOf( first.get() );
    }
    // The second render replaces the first in the store, and nobody holds the first any more.
    sendPatternImage( server->portNumber(), "reused", 2, 512, 512, 64, channels );
    EXPECT_TRUE( holdsPattern( ImageDisplayDriver::storedImage( "reused" ).get(), 2, channels ) );
    // The last holder of the first image may be a thread of the server, so its storage can reach
    // the pool a moment after the client is done.
    ASSERT_TRUE( eventually( [&] { return Tavik::storagePoolContents().bytes == imageBytes; } ) );

    Tavik::CompoundDataPtr params = parameters( { { "displayHost", "127.0.0.1" },
                                                  { "displayPort", std::to_string( server->portNumber() ) },
                                                  { "remoteDisplayType", "ImageDisplayDriver" },
                                                  { "handle", "other size" } } );
    // Larger channels than the stored storage's, which cannot serve them.
    const Imath::Box2i otherSize( Imath::V2i( 0 ), Imath::V2i( 511, 1023 ) );
    ClientDisplayDriverPtr other = new ClientDisplayDriver( otherSize, otherSize, channels, params );
    ConstImagePrimitivePtr otherImage = ImageDisplayDriver::storedImage( "other size" );
    ASSERT_TRUE( otherImage );
    EXPECT_TRUE( allZero( otherImage.get(), channels.size() ) );
    EXPECT_EQ( Tavik::storagePoolContents().bytes, imageBytes );

    // Opened, and seen before its first bucket: the first image's storage, all zeros.
    params->writable()["handle"] = new Tavik::StringData( "same size" );
    const Imath::Box2i sameSize( Imath::V2i( 0 ), Imath::V2i( 511, 511 ) );
    ClientDisplayDriverPtr third = new ClientDisplayDriver( sameSize, sameSize, channels, params );
    ConstImagePrimitivePtr thirdImage = ImageDisplayDriver::storedImage( "same size" );
    ASSERT_TRUE( thirdImage );
    // The same four addresses as in the first render, so the storage was reused and not allocated
    // again. With all four taken, the pool is empty.
    EXPECT_EQ( storageOf( thirdImage.get() ), firstStorage );
    EXPECT_TRUE( allZero( thirdImage.get(), channels.size() ) );
    EXPECT_EQ( Tavik::storagePoolContents().bytes, 0u );
    // One bucket away from the left edge: columns 64 to 127 and rows 0 to 63, 64 * 64 * 4 = 16384
    // values.
    const Imath::Box2i box( Imath::V2i( 64, 0 ), Imath::V2i( 127, 63 ) );
    const std::vector<float> values = patternBucket( 3, box, 4 );
    third->imageData( box, values.data(), values.size() );
    // The close waits for the server's answer, so the bucket has been stored by the time the image
    // is read below.
    third->imageClose();
    other->imageClose();
    const std::vector<float> &red = thirdImage->getChannel<float>( "R" )->readable();
    // Index 64 is the first pixel of the bucket, 63 its left neighbour and 64 * 512 + 64 = 32832
    // the first pixel below it. The last two must still be zero, not values left over from the
    // first render.
    EXPECT_EQ( DisplayPattern::bits( red[64] ),
               DisplayPattern::bits( DisplayPattern::value( 3, 64, 0, 0 ) ) );
    EXPECT_EQ( red[63], 0.0f );
    EXPECT_EQ( red[64 * 512 + 64], 0.0f );

    for ( const char *handle : { "reused", "other size", "same size" } )
    {
        ImageDisplayDriver::removeStoredImage( handle );
    }
    Tavik::releaseStoragePool();
    Tavik::setStoragePoolLimit( oldLimit );
    Tavik::setStoragePoolIdleLimit( oldIdleLimit );
}
