// A renderer in its own process: sends one image of DisplayPattern values through ClientDisplayDriver
// and prints the remote driver's two answers. Used by the display server's tests.
//   DisplayRenderer host port remoteDisplayType handle imageNumber width height bucketSize
// Prints "scanLineOrderOnly=<0|1> acceptsRepeatedData=<0|1>" and exits 0, or prints the error to
// standard error and exits 1.
#include "DisplayPattern.h"

#include "TavikImage/ClientDisplayDriver.h"
#include "TavikImage/DisplayDriver.h"

#include "Tavik/CompoundData.h"
#include "Tavik/SimpleTypedData.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

int main( int argc, char **argv )
{
    if ( argc != 9 )
    {
        std::fprintf( stderr,
                      "usage: %s host port remoteDisplayType handle imageNumber width height bucketSize\n",
                      argv[0] );
        return 2;
    }
    try
    {
        const uint32_t imageNumber = uint32_t( std::strtoul( argv[5], nullptr, 10 ) );
        const int width = std::atoi( argv[6] );
        const int height = std::atoi( argv[7] );
        const int bucketSize = std::atoi( argv[8] );

        Tavik::CompoundDataPtr parameters = new Tavik::CompoundData;
        parameters->writable()["displayHost"] = new Tavik::StringData( argv[1] );
        parameters->writable()["displayPort"] = new Tavik::StringData( argv[2] );
        parameters->writable()["remoteDisplayType"] = new Tavik::StringData( argv[3] );
        parameters->writable()["handle"] = new Tavik::StringData( argv[4] );
        // A stale id that the driver must replace with this process's own.
        parameters->writable()["clientPID"] = new Tavik::IntData( 1 );

        const std::vector<std::string> channels = { "R", "G", "B", "A" };
        const Imath::Box2i window( Imath::V2i( 0, 0 ), Imath::V2i( width - 1, height - 1 ) );
        TavikImage::DisplayDriverPtr driver =
            TavikImage::DisplayDriver::create( "ClientDisplayDriver", window, window, channels, parameters );

        std::vector<float> bucket;
        for ( int y0 = 0; y0 < height; y0 += bucketSize )
        {
            for ( int x0 = 0; x0 < width; x0 += bucketSize )
            {
                const Imath::Box2i box( Imath::V2i( x0, y0 ),
                                        Imath::V2i( std::min( x0 + bucketSize, width ) - 1,
                                                    std::min( y0 + bucketSize, height ) - 1 ) );
                bucket.clear();
                for ( int y = box.min.y; y <= box.max.y; ++y )
                {
                    for ( int x = box.min.x; x <= box.max.x; ++x )
                    {
                        for ( int c = 0; c < int( channels.size() ); ++c )
                        {
                            bucket.push_back( DisplayPattern::value( imageNumber, x, y, c ) );
                        }
                    }
                }
                driver->imageData( box, bucket.data(), bucket.size() );
            }
        }
        driver->imageClose();
        std::printf( "scanLineOrderOnly=%d acceptsRepeatedData=%d\n", int( driver->scanLineOrderOnly() ),
                     int( driver->acceptsRepeatedData() ) );
        return 0;
    }
    catch ( const std::exception &e )
    {
        std::fprintf( stderr, "%s\n", e.what() );
        return 1;
    }
}
