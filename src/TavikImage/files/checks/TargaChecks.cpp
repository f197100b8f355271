// Targa: colour-mapped, true-colour and grey pixels of at least a byte; run-length packets of at most
// 128 pixels in a byte and a pixel.
#include "FormatChecks.h"

#include <algorithm>

namespace TavikImage
{

namespace FileChecks
{

std::string targaClaimProblem( const ByteReader &file, const Claim &claim )
{
    // The image type at 2 (1 to 3 uncompressed, 9 to 11 run-length) and the bits a pixel at 16.
    unsigned char head[18];
    if ( !file.read( 0, head, sizeof( head ) ) )
    {
        return std::string();
    }
    const uint64_t pixelBytes = std::max<uint64_t>( ceilDiv( head[16], 8 ), 1 );
    const uint64_t need = head[2] <= 3 ? claim.pixels * pixelBytes : claim.pixels * ( 1 + pixelBytes ) / 128;
    return needProblem( file, "targa files", need );
}

} // namespace FileChecks

} // namespace TavikImage
