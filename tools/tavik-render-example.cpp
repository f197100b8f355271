// A renderer, as an example of displaying into another process and for the browser viewer's tests, demo
// and benchmark: sends an image of known values through ClientDisplayDriver to a display server (such
// as tavik-image view's display port) in buckets, row of buckets after row, and says how long it took.
//   tavik-render-example host port handle width height bucketSize [stopAfter holdMilliseconds [passes]]
// The image has channels R, G, B, A with R = (x + 0.5) / width, G = (y + 0.5) / height,
// B = ((7x + 13y) mod 32) / 64 and A = 1, each computed in double and rounded to float. With passes
// above 1, every bucket is sent that many times, as a progressive renderer does, pass after pass: the
// passes before the last with values of noise (finite floats that do not compress), the last with the
// image's. With stopAfter, it sends that many buckets, waits holdMilliseconds, then sends the rest.
// Prints
// "sendMilliseconds=<open to the start of the close> closeEpochMilliseconds=<wall clock at the start of
// the close>" and exits 0, or prints the error to standard error and exits 1.
#include "TavikImage/DisplayDriver.h"

#include "Tavik/CompoundData.h"
#include "Tavik/SimpleTypedData.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <thread>
#include <vector>

// A finite float of random sign, exponent (from 2^-63 to 2^64) and mantissa, from a hash of its place.
static float noise( uint32_t x, uint32_t y, uint32_t k )
{
    uint32_t h = x * 0x9e3779b1u ^ ( y + 0x7f4a7c15u ) * 0x85ebca77u ^ ( k + 1 ) * 0xc2b2ae3du;
    h ^= h >> 15;
    h *= 0x2c1b3c6du;
    h ^= h >> 12;
    h *= 0x297a2d39u;
    h ^= h >> 15;
    const uint32_t bits = ( h & 0x807fffffu ) | ( ( 64u + ( ( h >> 23 ) & 0x7fu ) ) << 23 );
    float value;
    std::memcpy( &value, &bits, sizeof( value ) );
    return value;
}

int main( int argc, char **argv )
{
    if ( argc != 7 && argc != 9 && argc != 10 )
    {
        std::fprintf( stderr,
                      "usage: %s host port handle width height bucketSize [stopAfter holdMilliseconds "
                      "[passes]]\n",
                      argv[0] );
        return 2;
    }
    try
    {
        const int width = std::atoi( argv[4] );
        const int height = std::atoi( argv[5] );
        const int bucketSize = std::atoi( argv[6] );
        const long stopAfter = argc >= 9 ? std::atol( argv[7] ) : -1;
        const long hold = argc >= 9 ? std::atol( argv[8] ) : 0;
        const int passes = argc == 10 ? std::atoi( argv[9] ) : 1;
        if ( width < 1 || height < 1 || bucketSize < 1 || passes < 1 )
        {
            std::fprintf( stderr, "width, height, bucketSize and passes must be positive\n" );
            return 2;
        }

        Tavik::CompoundDataPtr parameters = new Tavik::CompoundData;
        parameters->writable()["displayHost"] = new Tavik::StringData( argv[1] );
        parameters->writable()["displayPort"] = new Tavik::StringData( argv[2] );
        parameters->writable()["remoteDisplayType"] = new Tavik::StringData( "ImageDisplayDriver" );
        parameters->writable()["handle"] = new Tavik::StringData( argv[3] );

        const std::vector<std::string> channels = { "R", "G", "B", "A" };
        const Imath::Box2i window( Imath::V2i( 0, 0 ), Imath::V2i( width - 1, height - 1 ) );

        // Every bucket is made before the clock starts, so that the time is the sending alone.
        std::vector<std::pair<Imath::Box2i, std::vector<float>>> buckets;
        for ( int pass = 0; pass < passes; ++pass )
        {
            for ( int y0 = 0; y0 < height; y0 += bucketSize )
            {
                for ( int x0 = 0; x0 < width; x0 += bucketSize )
                {
                    const Imath::Box2i box( Imath::V2i( x0, y0 ),
                                            Imath::V2i( std::min( x0 + bucketSize, width ) - 1,
                                                        std::min( y0 + bucketSize, height ) - 1 ) );
                    std::vector<float> values;
                    for ( int y = box.min.y; y <= box.max.y; ++y )
                    {
                        for ( int x = box.min.x; x <= box.max.x; ++x )
                        {
                            if ( pass + 1 < passes )
                            {
                                for ( uint32_t c = 0; c < 4; ++c )
                                {
                                    values.push_back(
                                        noise( uint32_t( x ), uint32_t( y ), uint32_t( pass ) * 4 + c ) );
                                }
                                continue;
                            }
                            values.push_back( float( ( x + 0.5 ) / width ) );
                            values.push_back( float( ( y + 0.5 ) / height ) );
                            values.push_back( float( ( ( 7 * x + 13 * y ) % 32 ) / 64.0 ) );
                            values.push_back( 1.0f );
                        }
                    }
                    buckets.emplace_back( box, std::move( values ) );
                }
            }
        }

        const auto start = std::chrono::steady_clock::now();
        TavikImage::DisplayDriverPtr driver =
            TavikImage::DisplayDriver::create( "ClientDisplayDriver", window, window, channels, parameters );
        long sent = 0;
        for ( const auto &bucket : buckets )
        {
            if ( sent++ == stopAfter )
            {
                std::this_thread::sleep_for( std::chrono::milliseconds( hold ) );
            }
            driver->imageData( bucket.first, bucket.second.data(), bucket.second.size() );
        }
        const auto closing = std::chrono::steady_clock::now();
        const long long closeEpoch = std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::system_clock::now().time_since_epoch() )
                                         .count();
        driver->imageClose();
        std::printf( "sendMilliseconds=%.3f closeEpochMilliseconds=%lld\n",
                     std::chrono::duration<double, std::milli>( closing - start ).count(), closeEpoch );
        return 0;
    }
    catch ( const std::exception &e )
    {
        std::fprintf( stderr, "%s\n", e.what() );
        return 1;
    }
}
