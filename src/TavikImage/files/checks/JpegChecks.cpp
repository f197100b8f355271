// JPEG: Huffman-coded data takes at least one bit for each 8 x 8 block of the component sampled most
// finely, which covers the whole image. Arithmetic coding has no such floor.
#include "FormatChecks.h"

namespace TavikImage
{

namespace FileChecks
{

namespace
{

// The least bytes of the file's scan data, found from the first frame marker; 0 where there is none.
uint64_t jpegLeastBytes( const ByteReader &file, uint64_t pixels )
{
    unsigned char marker[4];
    uint64_t offset = 2;
    for ( int segment = 0; segment < 4096 && file.read( offset, marker, sizeof( marker ) ); ++segment )
    {
        if ( marker[0] != 0xff )
        {
            return 0;
        }
        const unsigned kind = marker[1];
        if ( kind == 0xc0 || kind == 0xc1 || kind == 0xc2 )
        {
            return pixels / 512;
        }
        if ( ( kind >= 0xc3 && kind <= 0xcf && kind != 0xc4 && kind != 0xc8 && kind != 0xcc ) ||
             kind == 0xda )
        {
            return 0;
        }
        offset += 2 + ByteReader::unsignedIn( marker + 2, 2, ByteOrder::BigEndian );
    }
    return 0;
}

} // namespace

std::string jpegClaimProblem( const ByteReader &file, const Claim &claim )
{
    return needProblem( file, "jpeg files", jpegLeastBytes( file, claim.pixels ) );
}

} // namespace FileChecks

} // namespace TavikImage
