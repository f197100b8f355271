// Display drivers. A 2048 x 1024 RGBA float image sent in 64 x 64 buckets through
// ClientDisplayDriver to a DisplayDriverServer feeding an ImageDisplayDriver over loopback, beside a
// raw socket loop that sends the same bytes in the same chunks to a reader that discards them; the
// same with 8 renderers at once into one server, beside 8 raw loops at once; and
// ImageDisplayDriver::imageData of one bucket beside memcpy of the bucket's bytes, and of every bucket
// of a new image beside memcpy of the image's bytes.
#include "BenchSupport.h"

#include "TavikImage/ClientDisplayDriver.h"
#include "TavikImage/DisplayDriverServer.h"
#include "TavikImage/DisplayDriverServerHeader.h"
#include "TavikImage/ImageDisplayDriver.h"

#include "Tavik/CompoundData.h"
#include "Tavik/MemoryIndexedIO.h"
#include "Tavik/SimpleTypedData.h"
#include "Tavik/VectorTypedData.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <thread>

using namespace TavikImage;

namespace
{

// The buckets tile the image exactly: 2048 / 64 = 32 across and 1024 / 64 = 16 down, 512 in all.
// buckets() doesn't clip at the edges, so both dimensions must stay multiples of g_bucket or the
// last boxes would reach past g_window.
const int g_width = 2048;
const int g_height = 1024;
const int g_bucket = 64;
const std::vector<std::string> g_channels = { "R", "G", "B", "A" };
// Box bounds are inclusive, hence the - 1 on each axis.
const Imath::Box2i g_window( Imath::V2i( 0 ), Imath::V2i( g_width - 1, g_height - 1 ) );
// Pixel bytes of one image: 2048 * 1024 * 4 channels * 4 bytes = 33,554,432. The size of
// g_channels is read during static initialization, so this must stay below g_channels in the file.
const size_t g_imageBytes = size_t( g_width ) * g_height * g_channels.size() * sizeof( float );

// One tile as the drivers take it: an inclusive box and its interleaved values, 64 * 64 * 4 =
// 16,384 floats or 65,536 bytes.
struct Bucket
{
    Imath::Box2i box;
    std::vector<float> values;
};

// Built once, on the first call, and then shared read-only by every benchmark and sending thread.
// The benchmarks call it before their timed loops, directly or through rawSessionBytes(), so
// generating the values isn't timed.
const std::vector<Bucket> &buckets()
{
    static std::vector<Bucket> result = []
    {
        std::vector<Bucket> b;
        for ( int y = 0; y < g_height; y += g_bucket )
        {
            for ( int x = 0; x < g_width; x += g_bucket )
            {
                Bucket bucket;
                bucket.box =
                    Imath::Box2i( Imath::V2i( x, y ), Imath::V2i( x + g_bucket - 1, y + g_bucket - 1 ) );
                bucket.values.resize( size_t( g_bucket ) * g_bucket * g_channels.size() );
                for ( size_t i = 0; i < bucket.values.size(); ++i )
                {
                    // A cheap repeatable pattern in [0, 1) that differs between buckets. For i = 1
                    // in the bucket at x = 64, y = 0 it gives ( 7 + 832 ) % 1021 = 839, so 839 /
                    // 1021, about 0.82.
                    bucket.values[i] = float( ( i * 7 + size_t( x ) * 13 + size_t( y ) ) % 1021 ) / 1021.0f;
                }
                b.push_back( std::move( bucket ) );
            }
        }
        return b;
    }();
    return result;
}

const int g_renderers = 8;

// The handle is the name the benchmarks later give to removeStoredImage(), so clients that run at
// once each need their own. The port is passed as a string, like the other parameters.
Tavik::CompoundDataPtr clientParameters( unsigned short port, const std::string &handle = "benchmark" )
{
    Tavik::CompoundDataPtr p = new Tavik::CompoundData;
    p->writable()["displayHost"] = new Tavik::StringData( "127.0.0.1" );
    p->writable()["displayPort"] = new Tavik::StringData( std::to_string( port ) );
    p->writable()["remoteDisplayType"] = new Tavik::StringData( "ImageDisplayDriver" );
    p->writable()["handle"] = new Tavik::StringData( handle );
    return p;
}

// Runs `fn( i )` on `count` threads at once and waits for all.
template <typename F> void together( int count, F fn )
{
    std::vector<std::thread> threads;
    for ( int i = 0; i < count; ++i )
    {
        // The index is captured by value because the loop variable changes while threads start.
        // `fn` is captured by reference, which holds because every thread is joined before this
        // function returns; it is called from several threads at once, so it must tolerate that.
        threads.emplace_back( [&fn, i] { fn( i ); } );
    }
    for ( std::thread &t : threads )
    {
        t.join();
    }
}

// Each iteration is a whole session: a new driver, all 512 buckets, then the close. Setting up and
// closing are therefore timed here just as connecting and the final reply are in rawSession().
void sendThroughClient( benchmark::State &state )
{
    DisplayDriverServerPtr server = new DisplayDriverServer( 0 );
    Tavik::CompoundDataPtr parameters = clientParameters( server->portNumber() );
    const std::vector<Bucket> &all = buckets();
    for ( auto _ : state )
    {
        ClientDisplayDriverPtr driver = new ClientDisplayDriver( g_window, g_window, g_channels, parameters );
        for ( const Bucket &b : all )
        {
            driver->imageData( b.box, b.values.data(), b.values.size() );
        }
        // The acknowledgement comes after the server has taken every bucket.
        driver->imageClose();
    }
    // Must match the default handle in clientParameters(), under which the image was sent.
    ImageDisplayDriver::removeStoredImage( "benchmark" );
    state.SetBytesProcessed( int64_t( state.iterations() ) * int64_t( g_imageBytes ) );
}

void sendThroughClients( benchmark::State &state )
{
    DisplayDriverServerPtr server = new DisplayDriverServer( 0 );
    std::vector<Tavik::CompoundDataPtr> parameters;
    for ( int i = 0; i < g_renderers; ++i )
    {
        // Handles benchmark0 to benchmark7 keep the images of the simultaneous clients apart. The
        // parameters are made before the clock starts.
        parameters.push_back( clientParameters( server->portNumber(), "benchmark" + std::to_string( i ) ) );
    }
    const std::vector<Bucket> &all = buckets();
    for ( auto _ : state )
    {
        // Starting and joining the eight threads is inside the timed loop. sendRawAtOnce() does
        // the same, so both rows carry that cost.
        together( g_renderers,
                  [&]( int i )
                  {
                      ClientDisplayDriverPtr driver =
                          new ClientDisplayDriver( g_window, g_window, g_channels, parameters[i] );
                      for ( const Bucket &b : all )
                      {
                          driver->imageData( b.box, b.values.data(), b.values.size() );
                      }
                      driver->imageClose();
                  } );
    }
    for ( int i = 0; i < g_renderers; ++i )
    {
        ImageDisplayDriver::removeStoredImage( "benchmark" + std::to_string( i ) );
    }
    state.SetBytesProcessed( int64_t( state.iterations() ) * g_renderers * int64_t( g_imageBytes ) );
}

// The peer: the bytes the client sends, in the same chunks, to a reader that only counts them and
// answers one byte when all have arrived; a thread per connection, so that loops run side by side.
class DiscardingReader
{
public:
    // The address leaves its port at zero, so the system picks a free one, and getsockname() reads
    // it back for port(). The accept thread starts last, once the listener and the port are set.
    explicit DiscardingReader( size_t sessionBytes ) : m_sessionBytes( sessionBytes ), m_stop( false )
    {
        m_listener = ::socket( AF_INET, SOCK_STREAM, 0 );
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl( INADDR_LOOPBACK );
        ::bind( m_listener, reinterpret_cast<sockaddr *>( &address ), sizeof( address ) );
        ::listen( m_listener, 64 );
        socklen_t length = sizeof( address );
        ::getsockname( m_listener, reinterpret_cast<sockaddr *>( &address ), &length );
        m_port = ntohs( address.sin_port );
        m_thread = std::thread( [this] { serve(); } );
    }
    // The order matters. Shutting the listener down wakes the blocked accept(), so serve()
    // returns. Joining that thread first means nothing can still append to m_connections while its
    // threads are joined. The descriptor is closed last, when no thread uses it any more.
    ~DiscardingReader()
    {
        m_stop = true;
        ::shutdown( m_listener, SHUT_RDWR );
        m_thread.join();
        for ( std::thread &t : m_connections )
        {
            t.join();
        }
        ::close( m_listener );
    }
    unsigned short port() const { return m_port; }

private:
    // Leaves when accept() fails, which is how the destructor's shutdown ends it. Each connection
    // gets its own thread at once, so one sender never waits for another to finish.
    void serve()
    {
        while ( !m_stop )
        {
            const int fd = ::accept( m_listener, nullptr, nullptr );
            if ( fd < 0 )
            {
                return;
            }
            m_connections.emplace_back( [this, fd] { discard( fd ); } );
        }
    }

    // TCP keeps no message boundaries, so the end of a session is found by counting bytes up to
    // m_sessionBytes. That total must equal what rawSession() sends: if it were larger, this side
    // would wait for more data while the sender waits for the reply.
    void discard( int fd )
    {
        std::vector<char> buffer( 1 << 18 );
        {
            size_t received = 0;
            while ( received < m_sessionBytes )
            {
                const ssize_t n = ::recv( fd, buffer.data(), buffer.size(), 0 );
                if ( n <= 0 )
                {
                    // The sender closed early or the connection failed; the loop ends without the
                    // full count.
                    break;
                }
                received += size_t( n );
            }
            const char done = 1;
            ::send( fd, &done, 1, MSG_NOSIGNAL );
            ::close( fd );
        }
    }

    size_t m_sessionBytes;
    // Atomic because the destructor sets it while the accept thread reads it.
    std::atomic<bool> m_stop;
    int m_listener;
    unsigned short m_port;
    std::thread m_thread;
    // Appended to by the accept thread alone; the destructor touches it only after joining that
    // thread.
    std::vector<std::thread> m_connections;
};

// Repeats writev() until everything is sent, since one call may take only part of the data. It
// changes the entries of `parts`, so callers build a fresh array for each message.
void writeAll( int fd, iovec *parts, int count )
{
    while ( count )
    {
        ssize_t n = ::writev( fd, parts, count );
        if ( n < 0 )
        {
            throw std::runtime_error( "writev failed" );
        }
        // Drops the parts that went out whole, then moves into the one cut short. With parts of 7,
        // 16 and 65,536 bytes and n = 20, the first is dropped, n becomes 13, and the second
        // resumes 13 bytes in with 3 left.
        while ( count && size_t( n ) >= parts->iov_len )
        {
            n -= ssize_t( parts->iov_len );
            ++parts;
            --count;
        }
        if ( count )
        {
            parts->iov_base = static_cast<char *>( parts->iov_base ) + n;
            parts->iov_len -= size_t( n );
        }
    }
}

// The open request the client would send, so that both loops move the same bytes.
std::vector<char> openRequest()
{
    Tavik::MemoryIndexedIOPtr io = new Tavik::MemoryIndexedIO(
        nullptr, Tavik::IndexedIO::rootPath, Tavik::IndexedIO::Exclusive | Tavik::IndexedIO::Write );
    Tavik::Box2iDataPtr( new Tavik::Box2iData( g_window ) )->save( io.get(), "displayWindow" );
    Tavik::Box2iDataPtr( new Tavik::Box2iData( g_window ) )->save( io.get(), "dataWindow" );
    Tavik::StringVectorDataPtr( new Tavik::StringVectorData( g_channels ) )->save( io.get(), "channelNames" );
    // The port is only a filler value here: the reader discards these bytes, and rawSession() gets
    // its real port separately.
    clientParameters( 1 )->save( io.get(), "parameters" );
    return io->buffer()->readable();
}

// Must mirror rawSession() message by message: 7 header bytes each for open and close plus the
// open payload, then per bucket 7 header bytes, 16 for four 32-bit coordinates and the pixels. The
// buckets add 512 * ( 7 + 16 + 65,536 ) = 33,566,208 bytes.
size_t rawSessionBytes( const std::vector<char> &open )
{
    size_t sessionBytes = 7 + open.size() + 7;
    for ( const Bucket &b : buckets() )
    {
        sessionBytes += 7 + 16 + b.values.size() * sizeof( float );
    }
    return sessionBytes;
}

// One session of raw bytes, as the client sends them; false when the connection failed.
bool rawSession( unsigned short port, const std::vector<char> &open )
{
    const int fd = ::socket( AF_INET, SOCK_STREAM, 0 );
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons( port );
    address.sin_addr.s_addr = htonl( INADDR_LOOPBACK );
    if ( ::connect( fd, reinterpret_cast<sockaddr *>( &address ), sizeof( address ) ) != 0 )
    {
        ::close( fd );
        return false;
    }
    DisplayDriverServerHeader openHeader( DisplayDriverServerHeader::imageOpen, open.size() );
    // writev() only reads from the buffers; the const_cast is there because iovec holds a
    // non-const pointer.
    iovec openParts[2] = { { openHeader.buffer(), 7 }, { const_cast<char *>( open.data() ), open.size() } };
    writeAll( fd, openParts, 2 );
    for ( const Bucket &b : buckets() )
    {
        // The size in the header counts what follows it, the coordinates and the pixels, and not
        // the 7 header bytes themselves.
        DisplayDriverServerHeader h( DisplayDriverServerHeader::imageData,
                                     16 + b.values.size() * sizeof( float ) );
        int32_t coordinates[4] = { b.box.min.x, b.box.min.y, b.box.max.x, b.box.max.y };
        iovec parts[3] = { { h.buffer(), 7 },
                           { coordinates, 16 },
                           { const_cast<float *>( b.values.data() ), b.values.size() * sizeof( float ) } };
        // One gathered write sends header, box and pixels without first copying them into a joint
        // buffer.
        writeAll( fd, parts, 3 );
    }
    DisplayDriverServerHeader closeHeader( DisplayDriverServerHeader::imageClose, 0 );
    iovec closeParts[1] = { { closeHeader.buffer(), 7 } };
    writeAll( fd, closeParts, 1 );
    // Waiting for the reader's byte makes the session last until all data has arrived, not merely
    // until the kernel has accepted it for sending.
    char done = 0;
    ::recv( fd, &done, 1, 0 );
    ::close( fd );
    return true;
}

void sendRaw( benchmark::State &state )
{
    const std::vector<char> open = openRequest();
    // One reader serves all iterations, each of which opens a new connection to it.
    DiscardingReader reader( rawSessionBytes( open ) );
    for ( auto _ : state )
    {
        if ( !rawSession( reader.port(), open ) )
        {
            state.SkipWithError( "connect failed" );
            break;
        }
    }
    // Counts pixel bytes only, as sendThroughClient() does, so headers and the open request don't
    // affect the comparison.
    state.SetBytesProcessed( int64_t( state.iterations() ) * int64_t( g_imageBytes ) );
}

void sendRawAtOnce( benchmark::State &state )
{
    const std::vector<char> open = openRequest();
    DiscardingReader reader( rawSessionBytes( open ) );
    for ( auto _ : state )
    {
        std::atomic<bool> failed( false );
        together( g_renderers, [&]( int ) { failed = !rawSession( reader.port(), open ) || failed; } );
        if ( failed )
        {
            state.SkipWithError( "connect failed" );
            break;
        }
    }
    state.SetBytesProcessed( int64_t( state.iterations() ) * g_renderers * int64_t( g_imageBytes ) );
}

void imageDataOfOneBucket( benchmark::State &state )
{
    ImageDisplayDriverPtr driver = new ImageDisplayDriver( g_window, g_window, g_channels, nullptr );
    // Buckets are stored row by row, 32 to a row, so index 37 is row 1, column 5: the box from
    // (320, 64) to (383, 127), away from the image's edges.
    const Bucket &b = buckets()[37];
    for ( auto _ : state )
    {
        driver->imageData( b.box, b.values.data(), b.values.size() );
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed( int64_t( state.iterations() ) * int64_t( b.values.size() * sizeof( float ) ) );
}

// A whole image as a render delivers it: a new driver, then every bucket once, so that the image's
// memory is written once per image rather than held in the caches as one bucket written again is.
void imageDataOfAWholeImage( benchmark::State &state )
{
    const std::vector<Bucket> &all = buckets();
    for ( auto _ : state )
    {
        // Creating the driver is timed too, so this row includes whatever setting up a new image
        // costs, while its memcpy peer reuses buffers made once.
        ImageDisplayDriverPtr driver = new ImageDisplayDriver( g_window, g_window, g_channels, nullptr );
        for ( const Bucket &b : all )
        {
            driver->imageData( b.box, b.values.data(), b.values.size() );
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed( int64_t( state.iterations() ) * int64_t( g_imageBytes ) );
}

void registerBenchmarks()
{
    const std::string remote = "RemoteDisplay2048x1024RGBA";
    TavikBench::add( remote, "ClientDisplayDriver", sendThroughClient );
    TavikBench::add( remote, "rawSocketLoop", sendRaw );

    const std::string parallel = "RemoteDisplay8Renderers2048x1024RGBA";
    TavikBench::add( parallel, "ClientDisplayDriver", sendThroughClients );
    TavikBench::add( parallel, "rawSocketLoops", sendRawAtOnce );

    const std::string bucket = "ImageDisplayDriverImageData64x64RGBA";
    // Replaces the milliseconds set by add(), too coarse a unit for 64 KiB. The memcpy peer gets
    // the same unit so that the two rows read alike.
    TavikBench::add( bucket, "ImageDisplayDriver", imageDataOfOneBucket )->Unit( benchmark::kMicrosecond );
    TavikBench::addMemcpy( bucket, size_t( g_bucket ) * g_bucket * g_channels.size() * sizeof( float ) )
        ->Unit( benchmark::kMicrosecond );

    const std::string whole = "ImageDisplayDriverWholeImage2048x1024RGBA";
    TavikBench::add( whole, "ImageDisplayDriver", imageDataOfAWholeImage );
    TavikBench::addMemcpy( whole, g_imageBytes );
}

} // namespace

// Stands outside the namespace because it defines main(); registerBenchmarks is still visible
// here, being in the same source file.
TAVIK_BENCHMARK_MAIN( registerBenchmarks )
