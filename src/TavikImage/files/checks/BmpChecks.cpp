// BMP: uncompressed rows (bit fields too) of the stored bits a pixel, padded to 4 bytes. Run-length
// data may skip pixels: no floor.
#include "FormatChecks.h"

#include <algorithm>

namespace TavikImage
{

namespace FileChecks
{

std::string bmpClaimProblem( const ByteReader &file, const Claim &claim )
{
    unsigned char head[34];
    if ( !file.read( 0, head, sizeof( head ) ) )
    {
        return std::string();
    }
    // The info header's size at 14 tells the old OS/2 header (12 bytes, no compression field) from the
    // others.
    const ByteOrder order = ByteOrder::LittleEndian;
    const uint64_t headerSize = ByteReader::unsignedIn( head + 14, 4, order );
    const uint64_t pixelBits = ByteReader::unsignedIn( head + ( headerSize == 12 ? 24 : 28 ), 2, order );
    const uint64_t compression = headerSize == 12 ? 0 : ByteReader::unsignedIn( head + 30, 4, order );
    if ( compression != 0 && compression != 3 )
    {
        return std::string();
    }
    return needProblem( file, "bmp files",
                        claim.height * ceilDiv( claim.width * std::max<uint64_t>( pixelBits, 1 ), 32 ) * 4 );
}

} // namespace FileChecks

} // namespace TavikImage
