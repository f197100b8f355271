// OpenEXR: the library reserves each attribute's claimed size before reading its value, and a file's
// chunks have a floor of bytes whatever their compression.
#include "FormatChecks.h"

#include "TavikImage/files/ErrorText.h"

#include <algorithm>

namespace TavikImage
{

namespace FileChecks
{

namespace
{

// The largest ratio of decoded to stored bytes of OpenEXR's compressions, 0 for those without one;
// and the scanlines each chunk of an untiled file holds.
void exrCompression( const std::string &name, uint64_t &ratio, uint64_t &lines )
{
    ratio = 0;
    lines = 32;
    if ( name == "none" )
    {
        ratio = 1;
        lines = 1;
    }
    else if ( name == "rle" )
    {
        // A run of 128 bytes in 2.
        ratio = 64;
        lines = 1;
    }
    else if ( name == "zips" )
    {
        ratio = 1032;
        lines = 1;
    }
    else if ( name == "zip" )
    {
        ratio = 1032;
        lines = 16;
    }
    else if ( name == "pxr24" )
    {
        // Deflate over 24 of each 32 bits.
        ratio = 1376;
        lines = 16;
    }
    else if ( name == "b44" )
    {
        ratio = 3; // 32 bytes of a 4 x 4 block in 14.
    }
    else if ( name == "b44a" )
    {
        ratio = 11; // a flat block in 3.
    }
    else if ( name == "dwab" )
    {
        lines = 256;
    }
}

} // namespace

// A 216-byte file with a string attribute claiming 2 GB takes 2 GB and seconds to fail: every claim is
// weighed against the bytes the file has left, without reading the values.
std::string exrHeaderProblem( const ByteReader &file )
{
    unsigned char magic[8];
    if ( !file.read( 0, magic, sizeof( magic ) ) || magic[0] != 0x76 || magic[1] != 0x2f ||
         magic[2] != 0x31 || magic[3] != 0x01 )
    {
        return std::string();
    }
    const uint64_t fileSize = file.size();
    const bool multiPart = ( magic[5] & 0x10 ) != 0;
    uint64_t offset = sizeof( magic );
    std::string problem;
    // A name and a type of at most 255 bytes each with their terminators, then the 4-byte size.
    unsigned char buffer[2 * 256 + 4];
    bool headerEmpty = true;
    while ( problem.empty() )
    {
        const size_t n = file.readUpTo( offset, buffer, sizeof( buffer ) );
        if ( n == 0 )
        {
            break; // Truncated: OpenEXR says so in its own words.
        }
        const unsigned char *const end = buffer + n;
        const unsigned char *name = buffer;
        const unsigned char *nameEnd = std::find( name, end, 0 );
        if ( nameEnd == end )
        {
            break;
        }
        if ( nameEnd == name )
        {
            // The end of a header; in a multi-part file an empty header ends the list.
            if ( !multiPart || headerEmpty )
            {
                break;
            }
            headerEmpty = true;
            offset += 1;
            continue;
        }
        const unsigned char *type = nameEnd + 1;
        const unsigned char *typeEnd = std::find( type, end, 0 );
        if ( typeEnd == end || end - ( typeEnd + 1 ) < 4 )
        {
            break;
        }
        const unsigned char *s = typeEnd + 1;
        const int32_t size = int32_t( uint32_t( ByteReader::unsignedIn( s, 4, ByteOrder::LittleEndian ) ) );
        offset += uint64_t( s + 4 - buffer );
        const uint64_t left = file.left( offset );
        if ( size < 0 || uint64_t( size ) > left )
        {
            problem = "Its OpenEXR header claims " + std::to_string( size ) + " bytes for attribute \"" +
                      boundedErrorText(
                          std::string( reinterpret_cast<const char *>( name ), size_t( nameEnd - name ) ) ) +
                      "\" with " + std::to_string( left ) + " bytes left in a file of " +
                      std::to_string( fileSize ) + " bytes.";
        }
        offset += uint64_t( size );
        headerEmpty = false;
    }
    return problem;
}

// Each chunk has its entry in the offset table and its own header, and its pixels at the
// compression's largest ratio.
std::string exrClaimProblem( const ByteReader &file, const Claim &claim )
{
    const OIIO::ImageSpec &spec = claim.spec;
    std::string compression = spec.get_string_attribute( "compression", "none" );
    compression = compression.substr( 0, compression.find( ':' ) );
    uint64_t ratio, lines;
    exrCompression( compression, ratio, lines );
    uint64_t chunks, chunkHeader;
    if ( spec.tile_width > 0 && spec.tile_height > 0 )
    {
        chunks = ceilDiv( uint64_t( spec.width ), uint64_t( spec.tile_width ) ) *
                 ceilDiv( uint64_t( spec.height ), uint64_t( spec.tile_height ) );
        chunkHeader = 20; // tile coordinates and levels, and the data size
    }
    else
    {
        chunks = ceilDiv( uint64_t( spec.height ), lines );
        chunkHeader = 8; // the first scanline and the data size
    }
    uint64_t pixelBytes = 0;
    for ( int c = 0; c < spec.nchannels; ++c )
    {
        pixelBytes += spec.channelformat( c ).size();
    }
    const std::string what =
        "openexr files of " + compression + " compression with " + std::to_string( chunks ) + " chunks";
    return needProblem( file, what,
                        chunks * ( 8 + chunkHeader ) + ( ratio ? claim.pixels * pixelBytes / ratio : 0 ) );
}

} // namespace FileChecks

} // namespace TavikImage
