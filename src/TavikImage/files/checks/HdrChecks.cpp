// Radiance HDR: run-length scanlines have a floor of bytes per scanline.
#include "FormatChecks.h"

#include <algorithm>

namespace TavikImage
{

namespace FileChecks
{

std::string hdrClaimProblem( const ByteReader &file, const Claim &claim )
{
    // Run-length scanlines (widths of 8 to 32767 only): a 4-byte marker, then for each of the 4
    // components runs of at most 127 values in 2 bytes. Any scanline may be flat instead, 4 bytes a
    // pixel.
    const uint64_t width = claim.width, height = claim.height;
    const uint64_t flat = 4 * width;
    const uint64_t need = width < 8 || width > 0x7fff
                              ? height * flat
                              : height * std::min( flat, 4 + 4 * 2 * ceilDiv( width, 127 ) );
    return needProblem( file, "hdr files", need );
}

} // namespace FileChecks

} // namespace TavikImage
