// Feeds bytes to the viewer-stream reader as a stand-in viewer would get them on its standard input,
// and assembles what it accepts, so that both see whatever a misbehaving writer could send.
#include "TavikImage/MPlayPipeAlgo.h"

#include "Tavik/Exception.h"

#include <cstdint>
#include <sstream>
#include <string>

using namespace TavikImage;

extern "C" int LLVMFuzzerTestOneInput( const uint8_t *data, size_t size )
{
    std::istringstream in( std::string( reinterpret_cast<const char *>( data ), size ) );
    try
    {
        const MPlayPipeAlgo::Stream stream = MPlayPipeAlgo::readStream( in );
        // Large but valid windows only cost time; the reader's limits already bound the memory.
        if ( uint64_t( stream.width ) * uint64_t( stream.height ) <= 1 << 16 )
        {
            MPlayPipeAlgo::assembleImage( stream, Imath::Box2i( Imath::V2i( -3, 5 ), Imath::V2i( 12, 20 ) ) );
        }
    }
    catch ( const Tavik::IOException & )
    {
    }
    return 0;
}
