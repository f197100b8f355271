// PNM: binary values take their bits, text values at least a digit.
#include "FormatChecks.h"

#include <algorithm>

namespace TavikImage
{

namespace FileChecks
{

std::string pnmClaimProblem( const ByteReader &file, const Claim &claim )
{
    return needProblem( file, "pnm files", claim.values * std::min<uint64_t>( claim.bits, 8 ) / 8 );
}

} // namespace FileChecks

} // namespace TavikImage
