// SGI: verbatim files store every value; run-length files a start and a length for every row of every
// channel, then runs of at most 127 values in 1 + 1 values' bytes.
#include "FormatChecks.h"

#include <algorithm>

namespace TavikImage
{

namespace FileChecks
{

std::string sgiClaimProblem( const ByteReader &file, const Claim &claim )
{
    // The storage (0 verbatim, 1 run-length) at 2 and the bytes per value at 3.
    unsigned char head[4];
    if ( !file.read( 0, head, sizeof( head ) ) )
    {
        return std::string();
    }
    const uint64_t bytesPerValue = std::max<uint64_t>( head[3], 1 );
    const uint64_t need = head[2] == 0 ? claim.values * bytesPerValue
                                       : claim.height * uint64_t( claim.spec.nchannels ) * 8 +
                                             claim.values * 2 * bytesPerValue / 127;
    return needProblem( file, "sgi files", need );
}

} // namespace FileChecks

} // namespace TavikImage
