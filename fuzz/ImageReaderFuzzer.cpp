// Feeds arbitrary bytes to ImageReader as an image file: the first byte chooses the file's extension
// (so that each OpenImageIO reader is reached first), the rest is the file, written to a private
// temporary folder. Queries the header, the windows and completeness, then reads the pixels converted
// and raw. Only the framework's own exceptions are expected; the value limit is lowered so that a
// claim the limit admits stays within the fuzzer's memory.
#include "Tavik/Exception.h"
#include "TavikImage/ImageReader.h"

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

using namespace Tavik;
using namespace TavikImage;

namespace
{

const char *const g_extensions[] = { "exr", "dpx", "hdr", "tif", "png", "jpg", "tx", "bmp", "tga", "cin" };

const std::string &folder()
{
    static const std::string path = []()
    {
        char name[] = "/tmp/ImageReaderFuzzer-XXXXXX";
        if ( !mkdtemp( name ) )
        {
            std::abort();
        }
        return std::string( name );
    }();
    return path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput( const uint8_t *data, size_t size )
{
    if ( size < 1 )
    {
        return 0;
    }
    const size_t count = sizeof( g_extensions ) / sizeof( g_extensions[0] );
    const std::string file = folder() + "/input." + g_extensions[data[0] % count];
    {
        std::ofstream out( file, std::ios::binary | std::ios::trunc );
        out.write( reinterpret_cast<const char *>( data + 1 ), std::streamsize( size - 1 ) );
    }

    ImageReaderPtr reader = new ImageReader( file );
    reader->setMaxValues( uint64_t( 1 ) << 22 );
    try
    {
        reader->readHeader();
        reader->dataWindow();
        reader->displayWindow();
        reader->isComplete();
        reader->read();
    }
    catch ( const Exception & )
    {
    }
    try
    {
        reader->rawChannelsParameter()->setTypedValue( true );
        reader->read();
    }
    catch ( const Exception & )
    {
    }
    ::unlink( file.c_str() );
    return 0;
}
