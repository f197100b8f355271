// A bounded load run of the display server over loopback, one process: 500 greedy clients each open
// the largest image the limits allow and then send nothing, 100,000 open requests full of new entry
// names arrive over a few connections, and meanwhile good renderers send whole images through
// ClientDisplayDriver. Prints the process's memory at the start, at its peak and after everyone has
// left, what the server held, and whether every good image arrived bit for bit. Exits 1 when a good
// image is missing or wrong, or the server still holds memory at the end.
//
// Usage: DisplayServerLoad [GREEDY_CLIENTS [OPEN_REQUESTS]]
#include "../test/helpers/DisplayPattern.h"

#include "TavikImage/ClientDisplayDriver.h"
#include "TavikImage/DisplayDriverServer.h"
#include "TavikImage/DisplayDriverServerHeader.h"
#include "TavikImage/ImageDisplayDriver.h"

#include "Tavik/CompoundData.h"
#include "Tavik/MemoryIndexedIO.h"
#include "Tavik/MessageHandler.h"
#include "Tavik/SimpleTypedData.h"
#include "Tavik/VectorTypedData.h"

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace TavikImage;

namespace
{

// Kilobytes of the named line of /proc/self/status ("VmRSS", "VmHWM").
long statusKiB( const char *name )
{
    std::ifstream status( "/proc/self/status" );
    std::string line;
    const size_t length = std::strlen( name );
    while ( std::getline( status, line ) )
    {
        // The colon check keeps a name from matching a longer one that begins with it. Indexing at
        // length is allowed even when the line ends there, since std::string then gives a null
        // character.
        if ( line.compare( 0, length, name ) == 0 && line[length] == ':' )
        {
            // From "VmRSS:   2048 kB" stol skips the blanks, reads 2048 and stops at the unit, so
            // the result stays in kilobytes.
            return std::stol( line.substr( length + 1 ) );
        }
    }
    // Reached when no line has the name, or when the file cannot be opened, since getline then
    // fails at once.
    return -1;
}

// Counts the server's messages instead of printing them: the refusals are expected.
class CountingHandler : public Tavik::MessageHandler
{
public:
    void handle( Tavik::Msg::Level, const std::string &context, const std::string &text ) override
    {
        ++count;
        std::lock_guard<std::mutex> lock( mutex );
        // Only the first 120 characters form the key, so texts that differ later on count as one
        // kind. emplace leaves an existing entry alone, which keeps the context of the first
        // appearance.
        kinds.emplace( text.substr( 0, 120 ), context );
    }
    std::atomic<size_t> count{ 0 };
    std::mutex mutex;
    // The distinct texts (cut), with the context of their first appearance.
    std::map<std::string, std::string> kinds;
};

// Connects over TCP to the loopback address and returns the descriptor, which the caller must
// close, or -1 on failure. A failed socket() also ends in -1, because connect() then fails on the
// bad descriptor.
int connectTo( unsigned short port )
{
    const int fd = ::socket( AF_INET, SOCK_STREAM, 0 );
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons( port );
    address.sin_addr.s_addr = htonl( INADDR_LOOPBACK );
    if ( ::connect( fd, reinterpret_cast<sockaddr *>( &address ), sizeof( address ) ) != 0 )
    {
        ::close( fd );
        return -1;
    }
    return fd;
}

// Loops because send() may take only part of the bytes. After false, part of the message may
// already have gone out, so the callers give the connection up instead of trying again.
bool sendAll( int fd, const std::vector<char> &bytes )
{
    size_t sent = 0;
    while ( sent < bytes.size() )
    {
        // Without MSG_NOSIGNAL, writing to a connection closed at the other end would raise
        // SIGPIPE and end the whole process, server included. With it, send() returns an error.
        const ssize_t n = ::send( fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL );
        if ( n <= 0 )
        {
            return false;
        }
        sent += size_t( n );
    }
    return true;
}

// Fills exactly size bytes, joining the pieces in which TCP may deliver them. A 0 from recv()
// means that the peer has closed, and it fails the call as an error does, even if some bytes had
// arrived.
bool receiveAll( int fd, char *data, size_t size )
{
    size_t got = 0;
    while ( got < size )
    {
        const ssize_t n = ::recv( fd, data + got, size - got, 0 );
        if ( n <= 0 )
        {
            return false;
        }
        got += size_t( n );
    }
    return true;
}

std::vector<char> openMessage( const Imath::Box2i &window, const std::vector<std::string> &channels,
                               const Tavik::CompoundData *parameters )
{
    Tavik::MemoryIndexedIOPtr io = new Tavik::MemoryIndexedIO(
        nullptr, Tavik::IndexedIO::rootPath, Tavik::IndexedIO::Exclusive | Tavik::IndexedIO::Write );
    Tavik::Box2iDataPtr( new Tavik::Box2iData( window ) )->save( io.get(), "displayWindow" );
    Tavik::Box2iDataPtr( new Tavik::Box2iData( window ) )->save( io.get(), "dataWindow" );
    Tavik::StringVectorDataPtr( new Tavik::StringVectorData( channels ) )->save( io.get(), "channelNames" );
    parameters->save( io.get(), "parameters" );
    Tavik::ConstCharVectorDataPtr buffer = io->buffer();
    const std::vector<char> &body = buffer->readable();
    const DisplayDriverServerHeader header( DisplayDriverServerHeader::imageOpen, body.size() );
    const size_t headerLength = DisplayDriverServerHeader::headerLength;
    std::vector<char> message( headerLength + body.size() );
    std::memcpy( message.data(), header.buffer(), headerLength );
    std::copy( body.begin(), body.end(), message.begin() + headerLength );
    return message;
}

// Opens the largest image the limits allow (one channel) and keeps the connection, sending nothing.
int greedyClient( unsigned short port, int side )
{
    const int fd = connectTo( port );
    if ( fd < 0 )
    {
        return -1;
    }
    Tavik::CompoundDataPtr parameters = new Tavik::CompoundData;
    parameters->writable()["remoteDisplayType"] = new Tavik::StringData( "ImageDisplayDriver" );
    // Box bounds are inclusive, so a side of 512 gives 0 to 511 on both axes: 512 x 512 values in
    // one channel are 262,144, exactly the limit that main sets.
    const std::vector<char> open =
        openMessage( Imath::Box2i( Imath::V2i( 0 ), Imath::V2i( side - 1 ) ), { "Y" }, parameters.get() );
    char answers[16];
    // Waiting for the answer makes sure that a client counts as holding an image only once the
    // server has replied to its open. A short answer, or another message type in byte 2, gives the
    // connection up.
    if ( !sendAll( fd, open ) || !receiveAll( fd, answers, sizeof( answers ) ) ||
         answers[2] != DisplayDriverServerHeader::imageOpen )
    {
        ::close( fd );
        return -1;
    }
    // The connection is handed back open, and main closes it when the load is over.
    return fd;
}

// Sends `count` open requests of a 1 x 1 image over one connection, each with eight entry names
// never seen before, counting the answers.
void nameFlood( unsigned short port, int connection, size_t count, std::atomic<size_t> &answered )
{
    const int fd = connectTo( port );
    if ( fd < 0 )
    {
        return;
    }
    for ( size_t i = 0; i < count; ++i )
    {
        Tavik::CompoundDataPtr parameters = new Tavik::CompoundData;
        parameters->writable()["remoteDisplayType"] = new Tavik::StringData( "ImageDisplayDriver" );
        for ( int n = 0; n < 8; ++n )
        {
            // Connection, request and position together make each name unique in the run:
            // connection 3, request 7 gives name_3_7_0 to name_3_7_7. With the defaults that makes
            // 100,000 x 8 = 800,000 names.
            parameters->writable()["name_" + std::to_string( connection ) + "_" + std::to_string( i ) + "_" +
                                   std::to_string( n )] = new Tavik::IntData( n );
        }
        const std::vector<char> open =
            openMessage( Imath::Box2i( Imath::V2i( 0 ), Imath::V2i( 0 ) ), { "Y" }, parameters.get() );
        char answers[16];
        // The answer is awaited before the next request goes out, so a connection has at most one
        // request pending. The first failure ends this connection's share.
        if ( !sendAll( fd, open ) || !receiveAll( fd, answers, sizeof( answers ) ) ||
             answers[2] != DisplayDriverServerHeader::imageOpen )
        {
            break;
        }
        ++answered;
    }
    ::close( fd );
}

// 256 x 256 pixels in four channels are 262,144 values, so a good image also sits exactly at the
// limit for one image.
const int g_goodSide = 256;
const std::vector<std::string> g_goodChannels = { "R", "G", "B", "A" };

// Plays one renderer: opens a driver on the server, feeds it bucket by bucket and closes it. The
// caller fetches the stored image by the handle and checks it by the number, which selects the
// pattern, so concurrent images need handles of their own.
void sendGoodImage( unsigned short port, const std::string &handle, uint32_t number )
{
    Tavik::CompoundDataPtr parameters = new Tavik::CompoundData;
    parameters->writable()["displayHost"] = new Tavik::StringData( "127.0.0.1" );
    parameters->writable()["displayPort"] = new Tavik::StringData( std::to_string( port ) );
    parameters->writable()["remoteDisplayType"] = new Tavik::StringData( "ImageDisplayDriver" );
    parameters->writable()["handle"] = new Tavik::StringData( handle );
    const Imath::Box2i window( Imath::V2i( 0 ), Imath::V2i( g_goodSide - 1 ) );
    ClientDisplayDriverPtr driver = new ClientDisplayDriver( window, window, g_goodChannels, parameters );
    const int bucket = 64;
    std::vector<float> values;
    for ( int y = 0; y < g_goodSide; y += bucket )
    {
        for ( int x = 0; x < g_goodSide; x += bucket )
        {
            // The first bucket covers 0 to 63 on both axes. The side is a multiple of 64, so 4 x 4
            // buckets cover the image without overlap or overhang.
            const Imath::Box2i box( Imath::V2i( x, y ), Imath::V2i( x + bucket - 1, y + bucket - 1 ) );
            values.clear();
            for ( int py = box.min.y; py <= box.max.y; ++py )
            {
                for ( int px = box.min.x; px <= box.max.x; ++px )
                {
                    // Channels run fastest, then x, then y, so the pixels are interleaved: 64 x 64
                    // x 4 = 16,384 floats a bucket.
                    for ( int c = 0; c < int( g_goodChannels.size() ); ++c )
                    {
                        values.push_back( DisplayPattern::value( number, px, py, c ) );
                    }
                }
            }
            driver->imageData( box, values.data(), values.size() );
        }
    }
    // Closed before returning, since the caller looks for the stored image straight away.
    driver->imageClose();
}

// Checks a stored image against the pattern that sendGoodImage sent under the same number. A null
// image or a missing channel simply gives false.
bool holdsPattern( const ConstImagePrimitivePtr &image, uint32_t number )
{
    if ( !image )
    {
        return false;
    }
    for ( int c = 0; c < int( g_goodChannels.size() ); ++c )
    {
        const Tavik::FloatVectorData *channel = image->getChannel<float>( g_goodChannels[c] );
        if ( !channel )
        {
            return false;
        }
        const std::vector<float> &v = channel->readable();
        for ( int y = 0; y < g_goodSide; ++y )
        {
            for ( int x = 0; x < g_goodSide; ++x )
            {
                // Bits are compared because float equality would take 0 and -0 for the same value
                // and would call a NaN different from itself.
                if ( DisplayPattern::bits( v[size_t( y ) * g_goodSide + x] ) !=
                     DisplayPattern::bits( DisplayPattern::value( number, x, y, c ) ) )
                {
                    return false;
                }
            }
        }
    }
    return true;
}

double mib( uint64_t bytes )
{
    return double( bytes ) / ( 1024.0 * 1024.0 );
}

} // namespace

int main( int argc, char **argv )
{
    const int greedyCount = argc > 1 ? std::atoi( argv[1] ) : 500;
    const size_t openRequests = argc > 2 ? size_t( std::atoll( argv[2] ) ) : 100000;
    const int floodConnections = 8;
    const int goodRenderers = 16;
    const int imagesPerRenderer = 4;

    // Each greedy client holds a descriptor here and one in the server.
    rlimit files;
    getrlimit( RLIMIT_NOFILE, &files );
    // Raises the soft limit as far as the hard limit permits. At two descriptors each, 500 greedy
    // clients need 1,000 before the other connections are counted.
    files.rlim_cur = files.rlim_max;
    setrlimit( RLIMIT_NOFILE, &files );

    DisplayDriverServer::Limits limits;
    // Scaled to a shared machine: images of at most 512 x 512 values (1 MiB; the good ones are 256 x 256
    // RGBA), 768 MiB for all sessions together, enough sessions for everyone at once.
    limits.maxImageValues = 512 * 512;
    // The pixels of 500 greedy images take 500 MiB and those of 16 good images at a time another
    // 16 MiB, so the default load fits below this total.
    limits.maxTotalBytes = uint64_t( 768 ) << 20;
    // By default 500 greedy, 16 good and 8 flooding connections can be open together, 524 in all.
    limits.maxSessions = 1024;
    const int greedySide = 512;

    // Held by a pointer of its own because its counts are printed at the end of the run.
    boost::intrusive_ptr<CountingHandler> handler = new CountingHandler;
    Tavik::MessageHandler::Scope scope( handler );
    // Gives free heap pages back to the system, so that the resident size reflects memory still in
    // use. The later readings at the end do the same and can be compared with this one.
    malloc_trim( 0 );
    const long startKiB = statusKiB( "VmRSS" );
    DisplayDriverServerPtr server = new DisplayDriverServer( 0, limits, "127.0.0.1" );
    // Port 0 lets the system choose a free port, so the real number has to be asked for before a
    // client can connect.
    const unsigned short port = server->portNumber();
    const auto start = std::chrono::steady_clock::now();

    // Sized before the thread starts and read here only after the join, so it needs no lock. An
    // entry of -1 marks a client that got no image.
    std::vector<int> greedy( greedyCount, -1 );
    std::thread greedyThread(
        [&]
        {
            for ( int i = 0; i < greedyCount; ++i )
            {
                greedy[i] = greedyClient( port, greedySide );
            }
        } );
    std::atomic<size_t> answered( 0 );
    std::vector<std::thread> flood;
    for ( int c = 0; c < floodConnections; ++c )
    {
        // c is captured by value because the loop goes on changing it. By default each connection
        // gets 100,000 / 8 = 12,500 requests.
        flood.emplace_back( [&, c] { nameFlood( port, c, openRequests / floodConnections, answered ); } );
    }
    // Only the sampler thread writes the two peaks, and they are read after it is joined, so they
    // need not be atomic. A peak shorter than the 5 ms pause can be missed.
    uint64_t peakHeld = 0;
    size_t peakSessions = 0;
    std::atomic<bool> sampling( true );
    std::thread sampler(
        [&]
        {
            while ( sampling )
            {
                peakHeld = std::max( peakHeld, server->heldBytes() );
                peakSessions = std::max( peakSessions, server->sessionCount() );
                std::this_thread::sleep_for( std::chrono::milliseconds( 5 ) );
            }
        } );

    // The good renderers come once every greedy client holds its image, while the names still pour in.
    greedyThread.join();
    const auto goodStart = std::chrono::steady_clock::now();
    std::vector<std::string> goodErrors;
    std::mutex goodMutex;
    std::vector<std::thread> good;
    for ( int r = 0; r < goodRenderers; ++r )
    {
        good.emplace_back(
            [&, r]
            {
                for ( int i = 0; i < imagesPerRenderer; ++i )
                {
                    // Gives each image of the run its own number and handle: renderer 2, image 3
                    // is number 2 x 4 + 3 = 11, "good11".
                    const uint32_t number = uint32_t( r * imagesPerRenderer + i );
                    const std::string handle = "good" + std::to_string( number );
                    try
                    {
                        sendGoodImage( port, handle, number );
                        if ( !holdsPattern( ImageDisplayDriver::removeStoredImage( handle ), number ) )
                        {
                            throw std::runtime_error( "not bit-exact" );
                        }
                    }
                    catch ( const std::exception &e )
                    {
                        // An exception that left the thread function would end the process, so it
                        // is noted here and the renderer goes on to its next image.
                        std::lock_guard<std::mutex> lock( goodMutex );
                        goodErrors.push_back( handle + ": " + e.what() );
                    }
                }
            } );
    }
    for ( std::thread &t : good )
    {
        t.join();
    }
    const double goodSeconds =
        std::chrono::duration<double>( std::chrono::steady_clock::now() - goodStart ).count();
    // Read before the flood is joined, so it shows how far the name requests had come when the
    // last good image was done.
    const size_t answeredMeanwhile = answered;
    for ( std::thread &t : flood )
    {
        t.join();
    }
    const double allSeconds =
        std::chrono::duration<double>( std::chrono::steady_clock::now() - start ).count();
    int greedyOpen = 0;
    for ( int fd : greedy )
    {
        greedyOpen += fd >= 0;
    }
    // Taken after the flood and the good renderers have finished but before the greedy connections
    // are closed.
    const uint64_t heldWithGreedy = server->heldBytes();

    // Everyone leaves.
    for ( int fd : greedy )
    {
        if ( fd >= 0 )
        {
            ::close( fd );
        }
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds( 60 );
    // The server notices closed connections in its own time, so both counts are polled until they
    // reach zero. After 60 seconds the run goes on, and whatever is left makes the exit code 1.
    while ( ( server->sessionCount() || server->heldBytes() ) && std::chrono::steady_clock::now() < deadline )
    {
        std::this_thread::sleep_for( std::chrono::milliseconds( 10 ) );
    }
    sampling = false;
    sampler.join();
    // These two decide the exit code and must be read before the server pointer is cleared below.
    const uint64_t heldAtEnd = server->heldBytes();
    const size_t sessionsAtEnd = server->sessionCount();
    // The kernel keeps this high-water mark itself, so it includes peaks too short for the
    // sampler.
    const long peakKiB = statusKiB( "VmHWM" );
    malloc_trim( 0 );
    const long endKiB = statusKiB( "VmRSS" );
    server = nullptr;
    malloc_trim( 0 );
    const long stoppedKiB = statusKiB( "VmRSS" );

    std::printf( "cores: %u\n", std::thread::hardware_concurrency() );
    std::printf( "greedy clients: %d asked, %d holding a %d x %d image each\n", greedyCount, greedyOpen,
                 greedySide, greedySide );
    std::printf( "open requests with new names: %zu sent, %zu answered\n", openRequests, answered.load() );
    std::printf( "good images (256 x 256 RGBA): %d sent in %.2f s beside the greedy clients, while %zu name "
                 "requests had been answered; %zu failed\n",
                 goodRenderers * imagesPerRenderer, goodSeconds, answeredMeanwhile, goodErrors.size() );
    for ( const std::string &e : goodErrors )
    {
        std::printf( "  %s\n", e.c_str() );
    }
    std::printf( "all done in %.1f s; server messages: %zu, of these kinds:\n", allSeconds,
                 handler->count.load() );
    for ( const auto &kind : handler->kinds )
    {
        std::printf( "  %s: %s\n", kind.second.c_str(), kind.first.c_str() );
    }
    std::printf( "server held: peak %.1f MiB, %.1f MiB with the greedy clients in, %.1f MiB at the end; peak "
                 "sessions %zu, %zu at the end\n",
                 mib( peakHeld ), mib( heldWithGreedy ), mib( heldAtEnd ), peakSessions, sessionsAtEnd );
    std::printf(
        "process memory: %.1f MiB at the start, %.1f MiB at the peak, %.1f MiB after everyone left, %.1f MiB "
        "after the server stopped\n",
        startKiB / 1024.0, peakKiB / 1024.0, endKiB / 1024.0, stoppedKiB / 1024.0 );
    return goodErrors.empty() && heldAtEnd == 0 && sessionsAtEnd == 0 ? 0 : 1;
}
