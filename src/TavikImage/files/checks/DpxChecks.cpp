// DPX: OpenImageIO's DPX input reserves what the header claims as it opens the file, and its decoders
// read an element's pixels from wherever the header says they are.
#include "FileChecks.h"
#include "FormatChecks.h"

#include <algorithm>
#include <cstring>

namespace TavikImage
{

namespace FileChecks
{

namespace
{

// The components a DPX element's descriptor stores per pixel, or 0 for descriptors without a fixed
// count (user-defined ones).
unsigned dpxComponentCount( unsigned descriptor )
{
    if ( descriptor >= 1 && descriptor <= 8 )
    {
        return 1;
    }
    switch ( descriptor )
    {
    case 50:
    case 102:
        return 3;
    case 51:
    case 52:
    case 101:
    case 103:
        return 4;
    case 100:
        return 2;
    default:
        return descriptor >= 150 && descriptor <= 156 ? descriptor - 148 : 0;
    }
}

// The file and image information headers of a DPX file (the latter holds 8 element headers of 72
// bytes from offset 780), as far as the file has them.
struct DpxHeader
{
    unsigned char bytes[780 + 72 * 8];
    ByteOrder order = ByteOrder::LittleEndian;

    // The unsigned field of `width` bytes at `offset`, in the file's byte order.
    uint32_t field( size_t offset, int width ) const
    {
        return uint32_t( ByteReader::unsignedIn( bytes + offset, width, order ) );
    }
};

// False for files that are not DPX files or end before `least` bytes.
bool readDpxHeader( const ByteReader &file, size_t least, DpxHeader &header )
{
    const size_t n = file.readUpTo( 0, header.bytes, sizeof( header.bytes ) );
    if ( n < std::max<size_t>( least, 4 ) ||
         ( std::memcmp( header.bytes, "SDPX", 4 ) != 0 && std::memcmp( header.bytes, "XPDS", 4 ) != 0 ) )
    {
        return false;
    }
    header.order = header.bytes[0] == 'S' ? ByteOrder::BigEndian : ByteOrder::LittleEndian;
    return true;
}

} // namespace

// The user data block OpenImageIO reads whole, and a decoding buffer of the first element's
// width x height x components (3.4 GB for a 3.4 KB file), before any spec is seen: claims beyond the
// file's size or the value limit are refused first.
std::string dpxHeaderProblem( const ByteReader &file, uint64_t maxValues )
{
    DpxHeader header;
    if ( !readDpxHeader( file, 804, header ) )
    {
        return std::string();
    }
    // The user data size at 32; 0 and all ones mean none.
    const uint32_t userBytes = header.field( 32, 4 );
    if ( userBytes != 0 && userBytes != 0xffffffffu && uint64_t( userBytes ) > file.size() )
    {
        return "Its DPX header claims " + std::to_string( userBytes ) + " bytes of user data in a file of " +
               std::to_string( file.size() ) + " bytes.";
    }
    // The image information header: pixels per line at 772, lines per element at 776; the first
    // element's descriptor at 800. Descriptors without a fixed count are taken at 8 components.
    const uint64_t pixels = uint64_t( header.field( 772, 4 ) ) * uint64_t( header.field( 776, 4 ) );
    const unsigned counted = dpxComponentCount( header.bytes[800] );
    const uint64_t values = pixels * ( counted != 0 ? counted : 8 );
    if ( values > maxValues )
    {
        return "Its DPX header claims " + std::to_string( values ) +
               " values, more than the reader's limit of " + std::to_string( maxValues ) + " values.";
    }
    return std::string();
}

// DPX pixels are stored as they are, so an element needs at least width x height x components x bits
// of data. OpenImageIO's DPX input does not notice 10- and 12-bit data that ends early or starts past
// the file's end: it decodes the whole claim from a file of a few KB (one of 9 KB claiming
// 32767 x 4095 pixels took 5 s and 3 GB to succeed). Run-length encoded elements are exempt:
// OpenImageIO refuses to decode them at once.
std::string dpxDataProblem( const ByteReader &file, int element )
{
    if ( element < 0 || element >= 8 )
    {
        return std::string();
    }
    const size_t elementBase = 780 + 72 * size_t( element );
    DpxHeader header;
    if ( !readDpxHeader( file, elementBase + 32, header ) )
    {
        return std::string();
    }
    const uint32_t encoding = header.field( elementBase + 26, 2 );
    if ( encoding == 1 )
    {
        return std::string();
    }
    // Unknown descriptors and bit depths count as one component of one bit: the least any file holds.
    const uint64_t width = header.field( 772, 4 );
    const uint64_t height = header.field( 776, 4 );
    const uint64_t components = std::max( dpxComponentCount( header.bytes[elementBase + 20] ), 1u );
    const unsigned depth = header.bytes[elementBase + 23];
    const uint64_t bits =
        depth == 8 || depth == 10 || depth == 12 || depth == 16 || depth == 32 || depth == 64 ? depth : 1;
    const uint64_t needed =
        saturatedProduct( saturatedProduct( saturatedProduct( width, height ), components ), bits ) / 8;
    const uint64_t fileSize = file.size();
    const uint64_t offset = header.field( elementBase + 28, 4 );
    // The decoders read from the element's own offset, taken as it is (all ones too): past the file
    // they made up every pixel.
    if ( offset > fileSize || needed > fileSize - offset )
    {
        return "Its DPX header claims " + std::to_string( width ) + " x " + std::to_string( height ) +
               " pixels of " + std::to_string( components ) + " components at " + std::to_string( bits ) +
               " bits in element " + std::to_string( element ) + ", at least " + std::to_string( needed ) +
               " bytes of pixel data from offset " + std::to_string( offset ) + " in a file of " +
               std::to_string( fileSize ) + " bytes.";
    }
    return std::string();
}

} // namespace FileChecks

} // namespace TavikImage
