// PNG: libpng reserves a metadata chunk's claimed length before reading it, and its image data is
// deflate over rows of a filter byte and the stored bits.
#include "FormatChecks.h"

#include <cstring>

namespace TavikImage
{

namespace FileChecks
{

// A 331-byte file whose text chunk claims 650 MB takes 650 MB: every length is weighed against the
// bytes the file has left.
std::string pngChunkProblem( const ByteReader &file )
{
    static const unsigned char signature[8] = { 0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n' };
    unsigned char head[8];
    if ( !file.read( 0, head, sizeof( head ) ) || std::memcmp( head, signature, sizeof( signature ) ) != 0 )
    {
        return std::string();
    }
    const uint64_t fileSize = file.size();
    uint64_t offset = sizeof( signature );
    std::string problem;
    unsigned char chunk[8];
    while ( problem.empty() && file.read( offset, chunk, sizeof( chunk ) ) )
    {
        const uint32_t length = uint32_t( ByteReader::unsignedIn( chunk, 4, ByteOrder::BigEndian ) );
        offset += sizeof( chunk );
        // The data, then a 4-byte checksum.
        const uint64_t left = fileSize > offset + 4 ? fileSize - offset - 4 : 0;
        if ( length > left && std::memcmp( chunk + 4, "IDAT", 4 ) == 0 )
        {
            // Image data is streamed, not reserved: a truncated file keeps its header, and its pixel
            // reads fail in libpng's words.
            break;
        }
        if ( length > left )
        {
            const std::string type( reinterpret_cast<const char *>( chunk + 4 ), 4 );
            bool printable = true;
            for ( const char c : type )
            {
                printable = printable && ( ( c >= 'a' && c <= 'z' ) || ( c >= 'A' && c <= 'Z' ) );
            }
            problem = "Its PNG chunk " +
                      ( printable ? "\"" + type + "\"" : std::string( "of unknown type" ) ) + " claims " +
                      std::to_string( length ) + " bytes with " + std::to_string( left ) +
                      " bytes left in a file of " + std::to_string( fileSize ) + " bytes.";
        }
        if ( std::memcmp( chunk + 4, "IEND", 4 ) == 0 )
        {
            break;
        }
        offset += uint64_t( length ) + 4;
    }
    return problem;
}

std::string pngClaimProblem( const ByteReader &file, const Claim &claim )
{
    unsigned char head[29];
    if ( !file.read( 0, head, sizeof( head ) ) )
    {
        return std::string();
    }
    // The header chunk's bit depth at 24 and colour type at 25.
    static const uint64_t samples[7] = { 1, 0, 3, 1, 2, 0, 4 };
    const uint64_t depth = head[24];
    const uint64_t perPixel = head[25] < 7 ? samples[head[25]] * depth : 0;
    return needProblem( file, "png files",
                        claim.height * ( 1 + ceilDiv( claim.width * perPixel, 8 ) ) / 1032 );
}

} // namespace FileChecks

} // namespace TavikImage
