// What the display server and client tests share: raw loopback sockets that speak the protocol byte
// by byte, message capture with bounded waits, open requests built by hand, and test drivers that
// show what the server did with them.
#pragma once

#include "helpers/DisplayPattern.h"

#include "TavikImage/ClientDisplayDriver.h"
#include "TavikImage/DisplayDriver.h"
#include "TavikImage/DisplayDriverServerHeader.h"
#include "TavikImage/ImageDisplayDriver.h"

#include "Tavik/CompoundData.h"
#include "Tavik/MemoryIndexedIO.h"
#include "Tavik/MessageHandler.h"
#include "Tavik/SimpleTypedData.h"
#include "Tavik/VectorTypedData.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace DisplayTest
{

typedef std::vector<unsigned char> Bytes;

// Every wait of these tests ends by this time, so a hung server fails a test instead of hanging it.
const std::chrono::seconds g_timeout( 60 );

// Aborts the whole test program when a test overruns, for the calls that block without a time-out of
// their own (ClientDisplayDriver has none).
class Watchdog
{
public:
    explicit Watchdog( std::chrono::seconds limit ) : m_done( false )
    {
        m_thread = std::thread(
            [this, limit]
            {
                const auto end = std::chrono::steady_clock::now() + limit;
                while ( !m_done )
                {
                    if ( std::chrono::steady_clock::now() > end )
                    {
                        std::fprintf( stderr, "watchdog: the test did not finish in %d s\n",
                                      int( limit.count() ) );
                        std::abort();
                    }
                    std::this_thread::sleep_for( std::chrono::milliseconds( 20 ) );
                }
            } );
    }
    ~Watchdog()
    {
        m_done = true;
        m_thread.join();
    }

private:
    std::atomic<bool> m_done;
    std::thread m_thread;
};

// Captures messages for the lifetime of the object.
class Messages
{
public:
    Messages() : m_handler( new Tavik::CapturingMessageHandler ), m_scope( m_handler ) {}

    // The first message under `context`, waiting for it up to the time-out.
    std::optional<Tavik::CapturingMessageHandler::Message> waitFor( const std::string &context ) const
    {
        const auto end = std::chrono::steady_clock::now() + g_timeout;
        do
        {
            for ( const auto &m : m_handler->messages() )
            {
                if ( m.context == context )
                {
                    return m;
                }
            }
            std::this_thread::sleep_for( std::chrono::milliseconds( 5 ) );
        } while ( std::chrono::steady_clock::now() < end );
        return std::nullopt;
    }

    std::vector<Tavik::CapturingMessageHandler::Message> all() const { return m_handler->messages(); }
    void clear() { m_handler->clear(); }

private:
    Tavik::CapturingMessageHandlerPtr m_handler;
    Tavik::MessageHandler::Scope m_scope;
};

// A plain blocking TCP connection to 127.0.0.1, with a receive time-out.
class RawClient
{
public:
    explicit RawClient( unsigned short port ) : m_fd( ::socket( AF_INET, SOCK_STREAM, 0 ) )
    {
        timeval tv = { int( g_timeout.count() ), 0 };
        setsockopt( m_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof( tv ) );
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_port = htons( port );
        address.sin_addr.s_addr = htonl( INADDR_LOOPBACK );
        m_connected = ::connect( m_fd, reinterpret_cast<sockaddr *>( &address ), sizeof( address ) ) == 0;
    }
    ~RawClient() { close(); }
    RawClient( const RawClient & ) = delete;
    RawClient &operator=( const RawClient & ) = delete;

    bool connected() const { return m_connected; }

    // False when the connection failed; never raises SIGPIPE.
    bool send( const void *data, size_t size )
    {
        const char *p = static_cast<const char *>( data );
        while ( size )
        {
            const ssize_t n = ::send( m_fd, p, size, MSG_NOSIGNAL );
            if ( n <= 0 )
            {
                return false;
            }
            p += n;
            size -= size_t( n );
        }
        return true;
    }
    bool send( const Bytes &bytes ) { return send( bytes.data(), bytes.size() ); }

    // Exactly `size` bytes, or fewer when the connection ended (or the time-out passed) first.
    Bytes receive( size_t size )
    {
        Bytes result( size );
        size_t got = 0;
        while ( got < size )
        {
            const ssize_t n = ::recv( m_fd, result.data() + got, size - got, 0 );
            if ( n <= 0 )
            {
                break;
            }
            got += size_t( n );
        }
        result.resize( got );
        return result;
    }

    // True when the server has closed the connection: a read ends without data.
    bool closedByPeer()
    {
        char c;
        return ::recv( m_fd, &c, 1, 0 ) <= 0;
    }

    // Reads one exception message and returns its text, or nothing if the next bytes are not one.
    std::optional<std::string> receiveException()
    {
        const Bytes header = receive( 7 );
        if ( header.size() != 7 || header[0] != 0x82 ||
             header[2] != TavikImage::DisplayDriverServerHeader::exception )
        {
            return std::nullopt;
        }
        const size_t size = header[3] | header[4] << 8 | header[5] << 16 | size_t( header[6] ) << 24;
        const Bytes body = receive( size );
        if ( body.size() != size || size == 0 || body.back() != 0 )
        {
            return std::nullopt;
        }
        return std::string( body.begin(), body.end() - 1 );
    }

    void shutdownWrite() { ::shutdown( m_fd, SHUT_WR ); }
    void close()
    {
        if ( m_fd >= 0 )
        {
            ::close( m_fd );
            m_fd = -1;
        }
    }

private:
    int m_fd;
    bool m_connected;
};

inline Bytes header( int type, uint32_t dataSize, unsigned char magic = 0x82, unsigned char version = 2 )
{
    return { magic,
             version,
             static_cast<unsigned char>( type ),
             static_cast<unsigned char>( dataSize ),
             static_cast<unsigned char>( dataSize >> 8 ),
             static_cast<unsigned char>( dataSize >> 16 ),
             static_cast<unsigned char>( dataSize >> 24 ) };
}

inline Bytes concat( std::initializer_list<Bytes> parts )
{
    Bytes result;
    for ( const auto &p : parts )
    {
        result.insert( result.end(), p.begin(), p.end() );
    }
    return result;
}

inline Bytes fromChars( const std::vector<char> &chars )
{
    return Bytes( chars.begin(), chars.end() );
}

// The body of an open request, with each entry given as an object (so that tests can give entries of
// the wrong type).
inline Bytes openBody( const Tavik::Object *displayWindow, const Tavik::Object *dataWindow,
                       const Tavik::Object *channelNames, const Tavik::Object *parameters )
{
    Tavik::MemoryIndexedIOPtr io = new Tavik::MemoryIndexedIO(
        nullptr, Tavik::IndexedIO::rootPath, Tavik::IndexedIO::Exclusive | Tavik::IndexedIO::Write );
    displayWindow->save( io.get(), "displayWindow" );
    dataWindow->save( io.get(), "dataWindow" );
    channelNames->save( io.get(), "channelNames" );
    parameters->save( io.get(), "parameters" );
    return fromChars( io->buffer()->readable() );
}

inline Tavik::CompoundDataPtr
parameters( std::initializer_list<std::pair<const char *, std::string>> strings )
{
    Tavik::CompoundDataPtr result = new Tavik::CompoundData;
    for ( const auto &s : strings )
    {
        result->writable()[s.first] = new Tavik::StringData( s.second );
    }
    return result;
}

// A whole open message (header and body) for a well-formed request.
inline Bytes openMessage( const Imath::Box2i &window, const std::vector<std::string> &channels,
                          const Tavik::CompoundData *params )
{
    Tavik::Box2iDataPtr w = new Tavik::Box2iData( window );
    Tavik::StringVectorDataPtr names = new Tavik::StringVectorData( channels );
    const Bytes body = openBody( w.get(), w.get(), names.get(), params );
    return concat(
        { header( TavikImage::DisplayDriverServerHeader::imageOpen, uint32_t( body.size() ) ), body } );
}

// The server's two answers to a successful open.
inline Bytes openResults( bool scanLineOrderOnly, bool acceptsRepeatedData )
{
    return concat( { header( 1, 1 ), Bytes{ static_cast<unsigned char>( scanLineOrderOnly ) }, header( 1, 1 ),
                     Bytes{ static_cast<unsigned char>( acceptsRepeatedData ) } } );
}

inline Bytes bucketMessage( const Imath::Box2i &box, const std::vector<float> &values )
{
    const int32_t coordinates[4] = { box.min.x, box.min.y, box.max.x, box.max.y };
    Bytes body( 16 + 4 * values.size() );
    std::memcpy( body.data(), coordinates, 16 );
    if ( !values.empty() )
    {
        std::memcpy( body.data() + 16, values.data(), 4 * values.size() );
    }
    return concat(
        { header( TavikImage::DisplayDriverServerHeader::imageData, uint32_t( body.size() ) ), body } );
}

// The values of a bucket in the shared pattern.
inline std::vector<float> patternBucket( uint32_t image, const Imath::Box2i &box, int channelCount )
{
    std::vector<float> values;
    for ( int y = box.min.y; y <= box.max.y; ++y )
    {
        for ( int x = box.min.x; x <= box.max.x; ++x )
        {
            for ( int c = 0; c < channelCount; ++c )
            {
                values.push_back( DisplayPattern::value( image, x, y, c ) );
            }
        }
    }
    return values;
}

// Whether `image` holds the pattern of image number `image` in every pixel of its data window, in
// float channels named `channels` (bit for bit). Reports the first difference.
inline ::testing::AssertionResult holdsPattern( const TavikImage::ImagePrimitive *image, uint32_t number,
                                                const std::vector<std::string> &channels )
{
    if ( !image )
    {
        return ::testing::AssertionFailure() << "no image";
    }
    const Imath::Box2i dw = image->getDataWindow();
    for ( size_t c = 0; c < channels.size(); ++c )
    {
        const Tavik::FloatVectorData *channel = image->getChannel<float>( channels[c] );
        if ( !channel )
        {
            return ::testing::AssertionFailure() << "no float channel " << channels[c];
        }
        const std::vector<float> &v = channel->readable();
        size_t i = 0;
        for ( int y = dw.min.y; y <= dw.max.y; ++y )
        {
            for ( int x = dw.min.x; x <= dw.max.x; ++x, ++i )
            {
                const uint32_t expected =
                    DisplayPattern::bits( DisplayPattern::value( number, x, y, int( c ) ) );
                if ( DisplayPattern::bits( v[i] ) != expected )
                {
                    return ::testing::AssertionFailure()
                           << channels[c] << " at (" << x << ", " << y << ") has bits "
                           << DisplayPattern::bits( v[i] ) << ", expected " << expected;
                }
            }
        }
    }
    return ::testing::AssertionSuccess();
}

// Sends a whole pattern image through a ClientDisplayDriver to an ImageDisplayDriver under `handle`.
inline void sendPatternImage( unsigned short port, const std::string &handle, uint32_t number, int width,
                              int height, int bucketSize, const std::vector<std::string> &channels )
{
    Tavik::CompoundDataPtr params = parameters( { { "displayHost", "127.0.0.1" },
                                                  { "displayPort", std::to_string( port ) },
                                                  { "remoteDisplayType", "ImageDisplayDriver" },
                                                  { "handle", handle } } );
    const Imath::Box2i window( Imath::V2i( 0 ), Imath::V2i( width - 1, height - 1 ) );
    TavikImage::ClientDisplayDriverPtr driver =
        new TavikImage::ClientDisplayDriver( window, window, channels, params );
    for ( int y = 0; y < height; y += bucketSize )
    {
        for ( int x = 0; x < width; x += bucketSize )
        {
            const Imath::Box2i box(
                Imath::V2i( x, y ),
                Imath::V2i( std::min( x + bucketSize, width ) - 1, std::min( y + bucketSize, height ) - 1 ) );
            const std::vector<float> values = patternBucket( number, box, int( channels.size() ) );
            driver->imageData( box, values.data(), values.size() );
        }
    }
    driver->imageClose();
}

// A driver that shows what was done to it. Its answers are the opposite of ImageDisplayDriver's, so a
// client that mixes the two up is caught. Parameters: "failClose" or "failData" (any data) make
// imageClose() or imageData() throw Tavik::Exception "<which> failed on purpose"; "starveOpen",
// "starveData" or "starveClose" make the constructor, imageData() or imageClose() throw std::bad_alloc,
// as running out of memory there would.
class ObservedDriver : public TavikImage::DisplayDriver
{
public:
    static constexpr const char *typeName = "ObservedDisplayDriver";

    struct Record
    {
        std::mutex mutex;
        Tavik::ConstCompoundDataPtr parameters;
        std::atomic<int> made{ 0 };
        std::atomic<int> buckets{ 0 };
        std::atomic<int> closed{ 0 };
        std::atomic<int> destroyed{ 0 };

        void reset()
        {
            std::lock_guard<std::mutex> lock( mutex );
            parameters = nullptr;
            made = buckets = closed = destroyed = 0;
        }
        Tavik::ConstCompoundDataPtr lastParameters()
        {
            std::lock_guard<std::mutex> lock( mutex );
            return parameters;
        }
    };

    static Record &record()
    {
        static Record r;
        return r;
    }

    static void install()
    {
        TavikImage::DisplayDriver::registerType(
            typeName,
            []( const Imath::Box2i &display, const Imath::Box2i &data,
                const std::vector<std::string> &channels,
                Tavik::ConstCompoundDataPtr params ) -> TavikImage::DisplayDriverPtr
            { return new ObservedDriver( display, data, channels, params ); } );
    }

    ObservedDriver( const Imath::Box2i &display, const Imath::Box2i &data,
                    const std::vector<std::string> &channels, Tavik::ConstCompoundDataPtr params )
        : DisplayDriver( display, data, channels, params ),
          m_failClose( params && params->readable().count( "failClose" ) ),
          m_failData( params && params->readable().count( "failData" ) ),
          m_starveData( params && params->readable().count( "starveData" ) ),
          m_starveClose( params && params->readable().count( "starveClose" ) )
    {
        if ( params && params->readable().count( "starveOpen" ) )
        {
            throw std::bad_alloc();
        }
        std::lock_guard<std::mutex> lock( record().mutex );
        record().parameters = params;
        ++record().made;
    }

    void imageData( const Imath::Box2i &, const float *, size_t ) override
    {
        if ( m_failData )
        {
            throw Tavik::Exception( "imageData failed on purpose" );
        }
        if ( m_starveData )
        {
            throw std::bad_alloc();
        }
        ++record().buckets;
    }
    void imageClose() override
    {
        if ( m_failClose )
        {
            throw Tavik::Exception( "imageClose failed on purpose" );
        }
        if ( m_starveClose )
        {
            throw std::bad_alloc();
        }
        ++record().closed;
    }
    bool scanLineOrderOnly() const override { return true; }
    bool acceptsRepeatedData() const override { return false; }

protected:
    ~ObservedDriver() override { ++record().destroyed; }

private:
    bool m_failClose;
    bool m_failData;
    bool m_starveData;
    bool m_starveClose;
};

// Waits until `condition` holds, up to the time-out.
template <typename F> bool eventually( F condition )
{
    const auto end = std::chrono::steady_clock::now() + g_timeout;
    while ( !condition() )
    {
        if ( std::chrono::steady_clock::now() > end )
        {
            return false;
        }
        std::this_thread::sleep_for( std::chrono::milliseconds( 2 ) );
    }
    return true;
}

} // namespace DisplayTest
