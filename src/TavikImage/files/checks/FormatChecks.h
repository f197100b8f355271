// The checks of each format, one source each (<Format>Checks.cpp), as FileChecks.cpp runs them: every
// one reads the file through the ByteReader it is given and answers an empty text for a file that is
// not of its format or holds what it claims.
#pragma once

#include "ByteReader.h"

#include <OpenImageIO/imageio.h>

#include <cstdint>
#include <string>

namespace TavikImage
{

namespace FileChecks
{

// A level's claim, as the claim checks weigh it.
struct Claim
{
    const OIIO::ImageSpec &spec;
    uint64_t width;
    uint64_t height;
    // width x height x depth.
    uint64_t pixels;
    // pixels x channels.
    uint64_t values;
    // The bits of a stored value: OpenImageIO's "oiio:BitsPerSample", else those of the spec's type.
    uint64_t bits;
    // More than examinedAbove values: every claim check but TIFF's sees only these.
    bool examined;
};

inline uint64_t ceilDiv( uint64_t a, uint64_t b )
{
    return b == 0 ? 0 : a / b + ( a % b != 0 );
}

// "holds <size> bytes, and ", how a claim's problem begins.
std::string holds( const ByteReader &file );
// The problem of a claim that needs at least `need` bytes of "<what>" ("png files"), or an empty text
// where the file has them.
std::string needProblem( const ByteReader &file, const std::string &what, uint64_t need );

// Before the file is opened; each text completes "Failed to open file "<name>". ".
std::string dpxHeaderProblem( const ByteReader &file, uint64_t maxValues );
std::string exrHeaderProblem( const ByteReader &file );
std::string pngChunkProblem( const ByteReader &file );
std::string tiffStructureProblem( const ByteReader &file );
std::string gifProblem( const ByteReader &file );

// Once a level's spec is known; each text completes "... claims <the level> but ".
std::string bmpClaimProblem( const ByteReader &file, const Claim &claim );
std::string exrClaimProblem( const ByteReader &file, const Claim &claim );
std::string hdrClaimProblem( const ByteReader &file, const Claim &claim );
std::string jpegClaimProblem( const ByteReader &file, const Claim &claim );
std::string pngClaimProblem( const ByteReader &file, const Claim &claim );
std::string pnmClaimProblem( const ByteReader &file, const Claim &claim );
std::string sgiClaimProblem( const ByteReader &file, const Claim &claim );
std::string targaClaimProblem( const ByteReader &file, const Claim &claim );
// Also for claims that are not examined: strips or tiles past the end are refused at any size.
std::string tiffClaimProblem( const ByteReader &file, const Claim &claim );

// Before the pixels of DPX element `element` are decoded; the text completes "Failed to read channel
// "<name>". ".
std::string dpxDataProblem( const ByteReader &file, int element );

} // namespace FileChecks

} // namespace TavikImage
