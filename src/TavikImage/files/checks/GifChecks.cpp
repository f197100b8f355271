// GIF: OpenImageIO's GIF input decodes the first image whole as it opens the file, before its spec is
// known.
#include "FileChecks.h"
#include "FormatChecks.h"

#include <cstring>

namespace TavikImage
{

namespace FileChecks
{

std::string gifProblem( const ByteReader &file )
{
    unsigned char header[13];
    if ( !file.read( 0, header, sizeof( header ) ) || std::memcmp( header, "GIF8", 4 ) != 0 )
    {
        return std::string();
    }
    uint64_t offset =
        sizeof( header ) + ( header[10] & 0x80 ? 3 * ( uint64_t( 2 ) << ( header[10] & 7 ) ) : 0 );
    unsigned char block[10];
    // Extensions before the first image, each a label and sub-blocks ending in an empty one; bounded.
    for ( int blocks = 0; blocks < 65536 && file.read( offset, block, 1 ); ++blocks )
    {
        if ( block[0] == 0x21 )
        {
            offset += 2;
            unsigned char length = 0;
            while ( file.read( offset, &length, 1 ) && length != 0 && ++blocks < 65536 )
            {
                offset += 1 + length;
            }
            offset += 1;
            continue;
        }
        if ( block[0] != 0x2c || !file.read( offset, block, sizeof( block ) ) )
        {
            return std::string();
        }
        // LZW codes of at most 12 bits, each for a string of at most 4096 pixels.
        const uint64_t width = ByteReader::unsignedIn( block + 5, 2, ByteOrder::LittleEndian );
        const uint64_t height = ByteReader::unsignedIn( block + 7, 2, ByteOrder::LittleEndian );
        const uint64_t pixels = width * height;
        const uint64_t need = pixels * 12 / ( 4096 * 8 );
        if ( pixels * 4 > examinedAbove && need > file.size() )
        {
            return "Its GIF image claims " + std::to_string( width ) + " x " + std::to_string( height ) +
                   " pixels in a file of " + std::to_string( file.size() ) +
                   " bytes, and their LZW data need at least " + std::to_string( need ) + " bytes.";
        }
        return std::string();
    }
    return std::string();
}

} // namespace FileChecks

} // namespace TavikImage
