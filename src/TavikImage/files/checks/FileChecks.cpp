/*
 * Asks the format checks for a problem text, where an empty text means no objection. Before a file
 * is opened the header checks run in turn until one objects, each passing over files of other
 * formats; once a spec is known, a table keyed by format name picks a single check. Each entry
 * point builds its own ByteReader, so nothing carries over between calls.
 */
#include "FileChecks.h"

#include "FormatChecks.h"

#include <algorithm>
#include <cstring>

using namespace OIIO;

namespace TavikImage
{

namespace FileChecks
{

namespace
{

struct ClaimCheck
{
    // OpenImageIO's name of the format.
    const char *format;
    std::string ( *problem )( const ByteReader &, const Claim & );
    // Whether claims of at most examinedAbove values are examined too.
    bool atAnySize;
};

const ClaimCheck g_claimChecks[] = {
    { "bmp", &bmpClaimProblem, false },   { "hdr", &hdrClaimProblem, false },
    { "jpeg", &jpegClaimProblem, false }, { "openexr", &exrClaimProblem, false },
    { "png", &pngClaimProblem, false },   { "pnm", &pnmClaimProblem, false },
    { "sgi", &sgiClaimProblem, false },   { "targa", &targaClaimProblem, false },
    { "tiff", &tiffClaimProblem, true },
};

} // namespace

std::string holds( const ByteReader &file )
{
    return "holds " + std::to_string( file.size() ) + " bytes, and ";
}

std::string needProblem( const ByteReader &file, const std::string &what, uint64_t need )
{
    // A need of 0 passes for any file, which is how a check without a bound, such as JPEG's for
    // arithmetic coding, stays silent.
    if ( need > file.size() )
    {
        return holds( file ) + what + " need at least " + std::to_string( need ) + " bytes for that.";
    }
    return std::string();
}

std::string headerProblem( const std::string &fileName, uint64_t maxValues )
{
    const ByteReader file( fileName );
    std::string problem = dpxHeaderProblem( file, maxValues );
    // The DPX check runs apart because its extra maxValues argument does not fit this list's
    // function type.
    for ( auto check : { &exrHeaderProblem, &pngChunkProblem, &tiffStructureProblem, &gifProblem } )
    {
        if ( !problem.empty() )
        {
            break;
        }
        problem = check( file );
    }
    return problem;
}

std::string claimProblem( const std::string &fileName, const std::string &format, const ImageSpec &spec )
{
    const ClaimCheck *check = std::find_if( std::begin( g_claimChecks ), std::end( g_claimChecks ),
                                            [&]( const ClaimCheck &c ) { return format == c.format; } );
    if ( check == std::end( g_claimChecks ) )
    {
        return std::string();
    }
    const uint64_t pixels =
        uint64_t( spec.width ) * uint64_t( spec.height ) * uint64_t( std::max( spec.depth, 1 ) );
    const uint64_t values = pixels * uint64_t( std::max( spec.nchannels, 0 ) );
    // 4096 x 4096 with 1 channel is exactly 2^24 values and is skipped, with 3 channels it is
    // weighed. A small TIFF goes on with examined false, so its strips' positions are checked but
    // not their compression ratio.
    if ( spec.deep || ( values <= examinedAbove && !check->atAnySize ) )
    {
        return std::string();
    }
    const ByteReader file( fileName );
    // With a size of 0, any need above 0 would be reported as a problem.
    if ( file.size() == 0 )
    {
        return std::string();
    }
    const uint64_t bits =
        uint64_t( spec.get_int_attribute( "oiio:BitsPerSample", int( spec.format.size() * 8 ) ) );
    // The claim refers to the caller's spec rather than copying it, so it must not outlive this
    // call.
    const Claim claim{ spec, uint64_t( spec.width ), uint64_t( spec.height ), pixels, values,
                       bits, values > examinedAbove };
    return check->problem( file, claim );
}

std::string pixelDataProblem( const std::string &fileName, int subimage )
{
    return dpxDataProblem( ByteReader( fileName ), subimage );
}

} // namespace FileChecks

} // namespace TavikImage
