// Feeds arbitrary bytes to Font as a font file (written to a private temporary folder): makes the
// face, renders a few characters at a resolution the input chooses, and the atlas of all of them.
// Only the framework's own exceptions are expected.
#include "Tavik/Exception.h"
#include "TavikImage/Font.h"

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include <unistd.h>

using namespace Tavik;
using namespace TavikImage;

namespace
{

const std::string &fontFile()
{
    static const std::string path = []()
    {
        char name[] = "/tmp/FontFuzzer-XXXXXX";
        if ( !mkdtemp( name ) )
        {
            std::abort();
        }
        return std::string( name ) + "/input.ttf";
    }();
    return path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput( const uint8_t *data, size_t size )
{
    if ( size < 2 )
    {
        return 0;
    }
    {
        std::ofstream out( fontFile(), std::ios::binary | std::ios::trunc );
        out.write( reinterpret_cast<const char *>( data + 2 ), std::streamsize( size - 2 ) );
    }
    try
    {
        FontPtr font = new Font( fontFile() );
        // Resolutions from 1 to 256 pixels, and the odd hostile one.
        const float hostile[] = { 0.0f, -1.0f, 1e9f };
        font->setResolution( data[1] < 250 ? float( data[0] ) + 1.0f : hostile[( data[1] - 250 ) % 3] );
        for ( char c : { 'A', 'g', ' ', '~' } )
        {
            try
            {
                font->image( c );
            }
            catch ( const Exception & )
            {
            }
        }
        font->image();
    }
    catch ( const Exception & )
    {
    }
    ::unlink( fontFile().c_str() );
    return 0;
}
