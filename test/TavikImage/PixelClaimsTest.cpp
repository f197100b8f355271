// Tiny files whose headers claim large images must fail before anything of the claim's size is
// reserved, and valid files of the same formats, however well they compress, must still read.
#include "TavikImage/ImageReader.h"

#include "ImageFileTestSupport.h"

#include "Tavik/Exception.h"
#include "Tavik/VectorTypedData.h"

#include <OpenImageIO/imageio.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>

// AddressSanitizer's runtime looks this function up by its unmangled name as it starts, hence the
// C linkage. The option makes it record allocation stacks with the slow unwinder, which follows
// unwind tables instead of frame pointers, so stacks through libraries built without frame
// pointers stay whole.
extern "C" const char *__asan_default_options()
{
    return "fast_unwind_on_malloc=0";
}

using namespace TavikImage;
using namespace Tavik;
using namespace ImageFileTest;

namespace
{

// The comma expression runs unsetenv while statics are initialised, before main and so before a
// test opens an image or starts oiiotool, which inherits this environment. OCIO names an
// OpenColorIO configuration, and one set on the developer's machine could otherwise change the
// results. The value true only gives the constant something to hold.
const bool g_bundledColourConfiguration = ( unsetenv( "OCIO" ), true );

// A claim of 6144 x 6144 pixels: large enough to be examined even with one channel, small enough that
// a regression costs the suite a few hundred megabytes rather than the machine.
constexpr uint32_t side = 6144;
// Serves both the text headers of the claims and the expected messages. Some expected texts
// further down hold numbers worked out from 6144 by hand (384, 9216, 37748736, 13824), so they
// have to change along with `side`.
const std::string sideText = std::to_string( side );

// The lowest `bytes` bytes of `value`, least significant first; higher bits are dropped silently.
// 6144 is 0x1800, so two bytes give 00 18. `bytes` must not exceed 8, the width of the value being
// shifted.
std::string littleEndian( uint64_t value, int bytes )
{
    std::string s;
    for ( int i = 0; i < bytes; ++i )
    {
        s += char( ( value >> ( 8 * i ) ) & 0xff );
    }
    return s;
}

// The counterpart for PNG, SGI and JPEG fields: it walks from the highest kept byte down, so 6144
// in two bytes gives 18 00.
std::string bigEndian( uint64_t value, int bytes )
{
    std::string s;
    for ( int i = bytes - 1; i >= 0; --i )
    {
        s += char( ( value >> ( 8 * i ) ) & 0xff );
    }
    return s;
}

// The CRC that ends each PNG chunk, worked out bit by bit with the reflected polynomial. The
// register starts as all ones and is inverted at the end; without either step the checksums would
// not match those a PNG decoder computes.
uint32_t crc32( const std::string &bytes )
{
    uint32_t crc = 0xffffffffu;
    for ( const char c : bytes )
    {
        // char may be signed: without the cast a byte such as 0x89 would be sign-extended and flip
        // the upper 24 bits of the register too.
        crc ^= uint8_t( c );
        for ( int k = 0; k < 8; ++k )
        {
            // 0u - ( crc & 1 ) is all ones when the lowest bit is set and zero otherwise, so the
            // polynomial is mixed in only when a one is shifted out.
            crc = ( crc >> 1 ) ^ ( 0xedb88320u & ( 0u - ( crc & 1 ) ) );
        }
    }
    return ~crc;
}

// The length counts `data` alone, while the checksum covers the type and the data but not the
// length. `type` has to be four characters long.
std::string pngChunk( const std::string &type, const std::string &data )
{
    return bigEndian( data.size(), 4 ) + type + data + bigEndian( crc32( type + data ), 4 );
}

// One directory entry, 12 bytes when written. Type 3 is a 16-bit and type 4 a 32-bit integer.
// `value` holds the value itself when `count` values fit in four bytes, and otherwise the file
// offset of the array. A single 16-bit value can be written as 32 bits because its low bytes come
// first.
struct TiffEntry
{
    uint16_t tag, type;
    uint32_t count, value;
};

// A little-endian TIFF: the header, one directory of `entries` (sorted by tag as written), then `data`
// at offset tiffDataOffset( entries.size() ).
uint32_t tiffDataOffset( size_t entries )
{
    // An 8-byte header, a 2-byte entry count, 12 bytes an entry and the 4-byte offset of the next
    // directory: 122 for 9 entries and 134 for 10.
    return uint32_t( 8 + 2 + 12 * entries + 4 );
}

std::string tiff( std::vector<TiffEntry> entries, const std::string &data )
{
    // TIFF wants a directory in ascending tag order. `entries` is a copy, so the caller's vector
    // keeps its own order.
    std::sort( entries.begin(), entries.end(),
               []( const TiffEntry &a, const TiffEntry &b ) { return a.tag < b.tag; } );
    // The zero byte is appended separately because a string literal converted to std::string ends
    // at its first zero. The 8 places the directory right behind the header, which
    // tiffDataOffset() relies on.
    std::string s = "II*" + std::string( 1, '\0' ) + littleEndian( 8, 4 ) + littleEndian( entries.size(), 2 );
    for ( const TiffEntry &e : entries )
    {
        s += littleEndian( e.tag, 2 ) + littleEndian( e.type, 2 ) + littleEndian( e.count, 4 ) +
             littleEndian( e.value, 4 );
    }
    // A next-directory offset of zero marks this directory as the last, so the file holds one
    // image.
    return s + littleEndian( 0, 4 ) + data;
}

// An 8-bit grey TIFF of `width` x `height` in one strip of `stripBytes` bytes of `compression`,
// holding `data`.
std::string greyTiff( uint32_t width, uint32_t height, uint16_t compression, uint32_t stripBytes,
                      const std::string &data )
{
    // The 9 passed to tiffDataOffset() must equal the number of entries listed here, or the strip
    // offset misses `data`. Rows per strip (278) equals the height, which makes a single strip.
    // `stripBytes` is not compared with data.size(), and this lets the tests declare a strip
    // longer than the file.
    return tiff( { { 256, 4, 1, width },
                   { 257, 4, 1, height },
                   { 258, 3, 1, 8 },
                   { 259, 3, 1, compression },
                   { 262, 3, 1, 1 },
                   { 273, 4, 1, tiffDataOffset( 9 ) },
                   { 277, 3, 1, 1 },
                   { 278, 4, 1, height },
                   { 279, 4, 1, stripBytes } },
                 data );
}

// The tests share one scratch directory, made once before the first of them runs, so each file
// name has to be unique across the whole suite. path() only joins names and creates nothing.
class PixelClaimsTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { dir = scratchDirectory( "PixelClaimsTest" ); }

    static std::string path( const std::string &name ) { return dir + "/" + name; }

    // A small file written by oiiotool, with the header fields that give its size patched to claim
    // side x side pixels.
    static std::string patchedFromPeer( const std::string &name, const std::string &arguments,
                                        const std::function<void( std::string & )> &patch )
    {
        // oiiotool chooses the format from the extension, so `name` must carry the right one. The
        // "peer-" prefix keeps its output apart from the patched file, which the caller writes
        // under `name` itself; here the changed bytes are only returned.
        runChecked( "oiiotool " + arguments + " -o " + path( "peer-" + name ) );
        std::string bytes = readFile( path( "peer-" + name ) );
        patch( bytes );
        return bytes;
    }

    static std::string dir;
};

std::string PixelClaimsTest::dir;

// The end of an OpenEXR file's single header, and the value offset of the named attribute in it.
size_t exrAttribute( const std::string &bytes, const std::string &name, size_t &headerEnd )
{
    size_t found = std::string::npos;
    // Attributes start after the 4-byte magic number and the 4-byte version field.
    size_t p = 8;
    // Each attribute is a zero-terminated name, a zero-terminated type, a 4-byte size and the
    // value; an empty name, a lone zero byte, closes the header. The walk goes on after a match
    // because `headerEnd` is wanted as well.
    while ( p < bytes.size() && bytes[p] != '\0' )
    {
        const size_t nameEnd = bytes.find( '\0', p );
        const size_t typeEnd = bytes.find( '\0', nameEnd + 1 );
        uint32_t size = 0;
        // The size may lie at any alignment, so it is copied out rather than read through a
        // pointer. The copy takes the file's little-endian order as the machine's own.
        std::memcpy( &size, bytes.data() + typeEnd + 1, 4 );
        if ( bytes.compare( p, nameEnd - p, name ) == 0 )
        {
            // One byte for the zero that ends the type and four for the size lie before the value.
            found = typeEnd + 5;
        }
        p = typeEnd + 5 + size;
    }
    // One past the closing zero, where the offset table begins. The result stays npos when the
    // name is not found.
    headerEnd = p + 1;
    return found;
}

// An OpenEXR file from oiiotool's `arguments`, its windows patched to side x side, then an offset
// table of `chunks` entries all pointing at one small chunk.
std::string exrClaiming( const std::string &bytes, size_t chunks )
{
    std::string e = bytes;
    size_t headerEnd = 0;
    for ( const char *window : { "dataWindow", "displayWindow" } )
    {
        const size_t at = exrAttribute( e, window, headerEnd );
        // A window is stored as xMin, yMin, xMax, yMax, four bytes each, so the maxima start 8
        // bytes in. They are inclusive, hence 6143 for 6144 pixels. The replacement is as long as
        // what it replaces, so no later offset moves.
        e.replace( at + 8, 8, littleEndian( side - 1, 4 ) + littleEndian( side - 1, 4 ) );
    }
    // The empty name matches no attribute, since the walk stops at an empty name; the call is made
    // only for `headerEnd`.
    exrAttribute( e, "", headerEnd );
    std::string file = e.substr( 0, headerEnd );
    // The first byte after the table, where the shared chunk will lie. oiiotool's own table and
    // pixels are cut off, so offsets have to be counted from the new layout.
    const uint64_t chunk = headerEnd + 8 * chunks;
    for ( size_t i = 0; i < chunks; ++i )
    {
        file += littleEndian( chunk, 8 );
    }
    // The chunk is 16 bytes: a 4-byte zero, a 4-byte data size of 8, and 8 bytes of filler.
    return file + littleEndian( 0, 4 ) + littleEndian( 8, 4 ) + std::string( 8, '\x10' );
}

} // namespace

TEST_F( PixelClaimsTest, TinyFilesClaimingLargeImagesAreRefusedBeforeAnythingIsReserved )
{
    const std::string claim = sideText + " " + sideText;
    const std::string peerGrey = "--pattern constant:color=0.5 16x16 1 -d uint8";
    // `reason` is matched as a prefix of the rest of the message, so it can stop before a byte
    // count that varies with the file.
    struct Case
    {
        std::string name;
        std::string bytes;
        std::string reason; // what follows "but holds <n> bytes, and "
    };
    // Strings with embedded zeros are given an explicit length, or they would be cut at the first
    // one. Sizes follow from the formats: the BMP has 14 + 40 = 54 header bytes and 70 with its 16
    // of filler, and the SGI's 20 written bytes are padded to a 512-byte header. The EXR claims
    // need 6144 / 16 = 384 zip chunks or 96 x 96 = 9216 tiles. The uncompressed TIFF strip would
    // end at 122 + 37748736 = 37748858, and the tiled TIFF lists one tile where 2 x 2 are needed.
    const Case cases[] = {
        { "claim.hdr",
          "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y " + sideText + " +X " + sideText +
              "\n\x02\x02\x10\x00\x81\x10",
          "hdr files need at least" },
        { "claim.ppm", "P6\n" + claim + "\n255\n" + std::string( 16, '\x10' ), "pnm files need at least" },
        { "claim.bmp",
          "BM" + littleEndian( 70, 4 ) + littleEndian( 0, 4 ) + littleEndian( 54, 4 ) +
              littleEndian( 40, 4 ) + littleEndian( side, 4 ) + littleEndian( side, 4 ) +
              littleEndian( 1, 2 ) + littleEndian( 24, 2 ) + std::string( 24, '\0' ) +
              std::string( 16, '\x10' ),
          "bmp files need at least" },
        { "claim.tga",
          std::string( "\0\0\x02", 3 ) + std::string( 9, '\0' ) + littleEndian( side, 2 ) +
              littleEndian( side, 2 ) + "\x18\x20" + std::string( 16, '\x10' ),
          "targa files need at least" },
        { "claim-rle.tga",
          std::string( "\0\0\x0a", 3 ) + std::string( 9, '\0' ) + littleEndian( side, 2 ) +
              littleEndian( side, 2 ) + "\x18\x20" + "\xff\x10\x10\x10",
          "targa files need at least" },
        { "claim.sgi",
          ( bigEndian( 474, 2 ) + std::string( "\0\x01", 2 ) + bigEndian( 3, 2 ) + bigEndian( side, 2 ) +
            bigEndian( side, 2 ) + bigEndian( 3, 2 ) + bigEndian( 0, 4 ) + bigEndian( 255, 4 ) )
                  .append( 512 - 20, '\0' ) +
              std::string( 16, '\x10' ),
          "sgi files need at least" },
        { "claim.png",
          "\x89PNG\r\n\x1a\n" +
              pngChunk( "IHDR",
                        bigEndian( side, 4 ) + bigEndian( side, 4 ) + std::string( "\x08\x02\0\0\0", 5 ) ) +
              pngChunk( "IDAT", std::string( 32, '\0' ) ),
          "png files need at least" },
        { "claim.jpg",
          patchedFromPeer( "claim.jpg", "--pattern constant:color=0.5,0.2,0.1 16x16 3 -d uint8",
                           []( std::string &b )
                           {
                               // Marker of the baseline frame header. Two marker bytes, two length
                               // bytes and one precision byte come before the height and width,
                               // which are big-endian and 16 bits each.
                               const size_t frame = b.find( "\xff\xc0" );
                               b.replace( frame + 5, 4, bigEndian( side, 2 ) + bigEndian( side, 2 ) );
                               // The scan header is followed by the coded pixels. Cutting 64 bytes
                               // after its marker keeps the tables a decoder needs to read the
                               // header, but leaves hardly any image data.
                               const size_t scan = b.find( "\xff\xda" );
                               b.resize( scan + 64 );
                           } ),
          "jpeg files need at least" },
        // The offset tables are whole: OpenEXR reads them as it opens a file.
        { "claim-zip.exr",
          exrClaiming( patchedFromPeer( "claim-zip.exr", peerGrey + " -d half --compression zip",
                                        []( std::string & ) {} ),
                       side / 16 ),
          "openexr files of zip compression with 384 chunks need at least" },
        { "claim-tiled.exr",
          exrClaiming( patchedFromPeer( "claim-tiled.exr", peerGrey + " -d half --tile 64 64",
                                        []( std::string & ) {} ),
                       ( side / 64 ) * ( side / 64 ) ),
          "openexr files of zip compression with 9216 chunks need at least" },
        { "claim.tif", greyTiff( side, side, 1, side * side, std::string( 16, '\x10' ) ),
          "its strip 0 of 1 ends at byte " + std::to_string( tiffDataOffset( 9 ) + side * side ) + "." },
        { "claim-zip.tif", greyTiff( side, side, 8, 16, std::string( 16, '\x10' ) ),
          "its strip 0 of 1 holds 16 bytes of deflate data for 37748736 bytes of pixels, which need at "
          "least" },
        { "claim-tiled.tif",
          tiff( { { 256, 4, 1, side },
                  { 257, 4, 1, side },
                  { 258, 3, 1, 8 },
                  { 259, 3, 1, 1 },
                  { 262, 3, 1, 1 },
                  { 277, 3, 1, 1 },
                  { 322, 4, 1, side / 2 },
                  { 323, 4, 1, side / 2 },
                  { 324, 4, 1, tiffDataOffset( 10 ) },
                  { 325, 4, 1, 16 } },
                std::string( 16, '\x10' ) ),
          "its tile offsets and byte counts hold 1 and 1 entries for 4 tiles." },
    };
    for ( const Case &c : cases )
    {
        SCOPED_TRACE( c.name );
        const std::string file = path( c.name );
        writeFile( file, c.bytes );
        ImageReaderPtr reader = new ImageReader( file );
        // The header still reads: only pixels are refused.
        ASSERT_EQ( reader->dataWindow(), box( 0, 0, side - 1, side - 1 ) );
        std::vector<std::string> names;
        reader->channelNames( names );
        // The channel count comes from the reader, as it differs between formats: one channel
        // makes 37748736 values, three make 113246208. The cast carries the product out in 64
        // bits.
        const std::string prefix = "ImageReader : \"" + file + "\" claims " + sideText + " x " + sideText +
                                   " pixels of " + std::to_string( names.size() ) + " channels (" +
                                   std::to_string( uint64_t( side ) * side * names.size() ) +
                                   " values) but holds " + std::to_string( c.bytes.size() ) + " bytes, and ";
        EXPECT_FALSE( reader->isComplete() );
        // Both ways to the pixels must refuse, the whole image and a single channel. They share
        // one reader, so the second query also shows that a refusal does not wear off after the
        // first.
        for ( int query = 0; query < 2; ++query )
        {
            try
            {
                // The two calls return different pointer types, and the casts to void give the
                // conditional operator one common type.
                query == 0 ? (void)reader->read() : (void)reader->readChannel( names.back() );
                ADD_FAILURE() << "no exception from query " << query;
            }
            catch ( const IOException &e )
            {
                const std::string text = e.what();
                EXPECT_EQ( text.substr( 0, prefix.size() ), prefix ) << text;
                EXPECT_EQ( text.substr( prefix.size(), c.reason.size() ), c.reason ) << text;
            }
        }
    }
}

// OpenImageIO's parallel strip decoder hands zlib strips it failed to read (a 563-byte deflate TIFF
// crashed inside inflate): strips that end past the file are refused whatever the claim.
TEST_F( PixelClaimsTest, SmallTiffStripsEndingPastTheFileAreRefused )
{
    // 1 is uncompressed and 8 is deflate; the strip's end is checked the same way for both.
    for ( uint16_t compression : { 1, 8 } )
    {
        SCOPED_TRACE( compression );
        const std::string file = path( "short-strip-" + std::to_string( compression ) + ".tif" );
        // The strip declares 256 bytes from offset 122 but only 40 follow, so the file is 162
        // bytes long while the strip would end at byte 378. With 256 pixels the claim itself is
        // tiny, and nothing but the strip's end can cause the refusal.
        const std::string bytes = greyTiff( 16, 16, compression, 256, std::string( 40, '\x10' ) );
        writeFile( file, bytes );
        ImageReaderPtr reader = new ImageReader( file );
        EXPECT_FALSE( reader->isComplete() );
        try
        {
            reader->read();
            ADD_FAILURE() << "no exception";
        }
        catch ( const IOException &e )
        {
            // The whole message is compared here, not a prefix, because every number in it follows
            // from the file just built.
            EXPECT_EQ( std::string( e.what() ),
                       "ImageReader : \"" + file +
                           "\" claims 16 x 16 pixels of 1 channels (256 values) but holds " +
                           std::to_string( bytes.size() ) + " bytes, and its strip 0 of 1 ends at byte " +
                           std::to_string( tiffDataOffset( 9 ) + 256 ) + "." );
        }
    }
}

// OpenImageIO's GIF input decodes the first image whole as it opens the file (2.2 GB for an 843-byte
// file): its claim is weighed before, and even telling whether the file is a GIF file does not open it.
TEST_F( PixelClaimsTest, AGifImageClaimingMoreThanItsBytesIsRefusedBeforeItIsOpened )
{
    // Nothing is patched by the callback: the place of the image descriptor has to be found first,
    // and the asserts that guard the search must run in the test body.
    std::string bytes = patchedFromPeer( "claim.gif", "--pattern constant:color=0.5,0.2,0.1 8x8 3 -d uint8",
                                         []( std::string & ) {} );
    // The first image descriptor: after the colour table and any extensions (labelled sub-blocks).
    size_t descriptor = 13 + ( bytes[10] & 0x80 ? 3 * ( size_t( 2 ) << ( bytes[10] & 7 ) ) : 0 );
    // 0x21 introduces an extension and a label byte follows it, hence the step of 2. Then come
    // sub-blocks, each a length byte and that many bytes, up to a zero length, which the last step
    // passes over.
    while ( descriptor < bytes.size() && bytes[descriptor] == '\x21' )
    {
        descriptor += 2;
        while ( descriptor < bytes.size() && bytes[descriptor] != 0 )
        {
            // Lengths run up to 255; as a signed char those from 128 on would move the position
            // backwards.
            descriptor += 1 + uint8_t( bytes[descriptor] );
        }
        descriptor += 1;
    }
    // A walk that ran off the end or stopped at something else would make the patches below land
    // on unrelated bytes, so the test ends here instead.
    ASSERT_LT( descriptor, bytes.size() );
    ASSERT_EQ( bytes[descriptor], ',' );
    // The logical screen's width and height follow the 6-byte signature. They are raised together
    // with the image's own size so that the image still fits its screen.
    bytes.replace( 6, 4, littleEndian( side, 2 ) + littleEndian( side, 2 ) );
    // A separator byte and the 16-bit left and top positions come before the image's width and
    // height.
    bytes.replace( descriptor + 5, 4, littleEndian( side, 2 ) + littleEndian( side, 2 ) );
    const std::string file = path( "claim.gif" );
    writeFile( file, bytes );
    EXPECT_TRUE( ImageReader::canRead( file ) );
    ImageReaderPtr reader = new ImageReader( file );
    EXPECT_FALSE( reader->isComplete() );
    try
    {
        // Unlike the claims in the first test, whose headers still read, this one is refused by
        // readHeader() already, since reading a GIF header means opening the file and so decoding
        // it.
        reader->readHeader();
        ADD_FAILURE() << "no exception";
    }
    catch ( const IOException &e )
    {
        EXPECT_EQ( std::string( e.what() ), "Failed to open file \"" + file + "\". Its GIF image claims " +
                                                sideText + " x " + sideText + " pixels in a file of " +
                                                std::to_string( bytes.size() ) +
                                                " bytes, and their LZW data need at least 13824 bytes." );
    }
}

// libtiff reads the strip or tile offsets and byte counts whole as it opens a file.
TEST_F( PixelClaimsTest, TiffArraysBeyondTheFileAreRefusedBeforeLibtiffReadsThem )
{
    // The control case: 16 x 16 one-byte pixels are exactly the 256 bytes of the strip. It shows
    // that the same layout reads when its counts are true, so the refusals below come from the
    // changed count alone.
    const std::string sound = greyTiff( 16, 16, 1, 256, std::string( 256, '\x40' ) );
    writeFile( path( "sound.tif" ), sound );
    ImageReaderPtr reader = new ImageReader( path( "sound.tif" ) );
    EXPECT_TRUE( reader->isComplete() );
    EXPECT_EQ( reader->dataWindow(), box( 0, 0, 15, 15 ) );

    struct Case
    {
        const char *name;
        uint16_t tag;
        uint32_t count;
    };
    // 1 << 28 values of 4 bytes are 1 GiB, which still fits in 32 bits. 0xffffffff values are
    // 17179869180 bytes, which do not, so a 32-bit product would wrap around.
    const Case cases[] = {
        { "offsets.tif", 273, 1u << 28 },
        { "counts.tif", 279, 0xffffffffu },
    };
    for ( const Case &c : cases )
    {
        SCOPED_TRACE( c.name );
        std::vector<TiffEntry> entries = {
            { 256, 4, 1, 16 }, { 257, 4, 1, 16 }, { 258, 3, 1, 8 },
            { 259, 3, 1, 1 },  { 262, 3, 1, 1 },  { 273, 4, 1, tiffDataOffset( 9 ) },
            { 277, 3, 1, 1 },  { 278, 4, 1, 1 },  { 279, 4, 1, 256 } };
        for ( TiffEntry &e : entries )
        {
            if ( e.tag == c.tag )
            {
                // A count above one also changes the meaning of `value`: four-byte values no
                // longer fit in the entry, so it is now read as the offset of an array.
                e.count = c.count;
            }
        }
        const std::string bytes = tiff( entries, std::string( 256, '\x40' ) );
        const std::string file = path( c.name );
        writeFile( file, bytes );
        // The entry's unchanged value is the offset the message must name. The file has 122 + 256
        // = 378 bytes, so tag 273 points to 122 with 256 bytes left, and tag 279 to 256 with 122
        // left.
        uint32_t offset = 0;
        for ( const TiffEntry &e : entries )
        {
            offset = e.tag == c.tag ? e.value : offset;
        }
        try
        {
            // The temporary pointer keeps the reader alive until the statement ends, which is long
            // enough for readHeader() to throw.
            ImageReaderPtr( new ImageReader( file ) )->readHeader();
            ADD_FAILURE() << "no exception";
        }
        catch ( const IOException &e )
        {
            EXPECT_EQ( std::string( e.what() ),
                       "Failed to open file \"" + file + "\". Its TIFF tag " + std::to_string( c.tag ) +
                           " claims " + std::to_string( c.count ) + " values of 4 bytes at offset " +
                           std::to_string( offset ) + " with " + std::to_string( bytes.size() - offset ) +
                           " bytes left in a file of " + std::to_string( bytes.size() ) + " bytes." );
        }
    }
}

// The bounds are ceilings of what each coding can do: files written as compactly as their writers
// manage still read, value for value as OpenImageIO reads them.
TEST_F( PixelClaimsTest, HighlyCompressedValidFilesStillReadBitExact )
{
    struct Case
    {
        const char *name;
        const char *arguments;
    };
    // A constant image is about the easiest input for each coder, so these files come close to the
    // least bytes a valid file of their size can have. A bound set too high for a format shows up
    // here as a valid file refused.
    const Case cases[] = {
        { "zip.exr", "8192x8192 1 -d half --compression zip" },
        { "rle.exr", "8192x8192 1 -d half --compression rle" },
        { "tiled.exr", "8192x2304 1 -d half --tile 64 64 --compression zip" },
        { "flat.png", "8192x2304 1 -d uint8" },
        { "zip.tif", "8192x2304 1 -d uint8 --compression zip" },
        { "lzw.tif", "8192x2304 1 -d uint8 --compression lzw" },
        { "flat.jpg", "8192x2304 1 -d uint8" },
        { "flat.hdr", "2560x2560 3" },
        { "rle.tga", "8192x2304 1 -d uint8 --compression rle" },
        { "rle.sgi", "8192x2304 1 -d uint8 --compression rle" },
        { "flat.dpx", "8192x2304 1 -d uint8" },
    };
    for ( const Case &c : cases )
    {
        SCOPED_TRACE( c.name );
        const std::string file = path( c.name );
        runChecked( std::string( "oiiotool --pattern constant:color=0.25,0.5,0.75 " ) + c.arguments + " -o " +
                    file );
        ImageReaderPtr reader = new ImageReader( file );
        // The comparison below is of stored values, so raw channels are asked for here as well as
        // in each readChannel() call.
        reader->rawChannelsParameter()->setTypedValue( true );
        EXPECT_TRUE( reader->isComplete() );
        std::vector<std::string> names;
        reader->channelNames( names );
        // A second decoding straight through OpenImageIO gives the reference values.
        auto input = OIIO::ImageInput::open( file );
        ASSERT_TRUE( input ) << OIIO::geterror();
        const OIIO::ImageSpec &spec = input->spec();
        const size_t pixels = size_t( spec.width ) * spec.height;
        // The loop index picks a name for the reader and a channel number for OpenImageIO, so both
        // must list the channels in the same order.
        for ( size_t channel = 0; channel < names.size(); ++channel )
        {
            SCOPED_TRACE( names[channel] );
            DataPtr read = reader->readChannel( names[channel], true );
            // Room for one channel in the file's own type: 8192 x 8192 half values take 134217728
            // bytes.
            std::vector<char> peer( pixels * spec.format.size() );
            ASSERT_TRUE(
                input->read_image( 0, 0, int( channel ), int( channel ) + 1, spec.format, peer.data() ) );
            // The stored values, byte for byte.
            const char *stored = nullptr;
            size_t storedBytes = 0;
            // The type of the returned data decides how its bytes are reached. A type outside
            // these three leaves `stored` null, and the assert below then names it.
            if ( auto half = runTimeCast<HalfVectorData>( read.get() ) )
            {
                stored = reinterpret_cast<const char *>( half->readable().data() );
                storedBytes = half->readable().size() * sizeof( half->readable()[0] );
            }
            else if ( auto bytes = runTimeCast<UCharVectorData>( read.get() ) )
            {
                stored = reinterpret_cast<const char *>( bytes->readable().data() );
                storedBytes = bytes->readable().size();
            }
            else if ( auto floats = runTimeCast<FloatVectorData>( read.get() ) )
            {
                stored = reinterpret_cast<const char *>( floats->readable().data() );
                storedBytes = floats->readable().size() * sizeof( float );
            }
            ASSERT_TRUE( stored ) << "unexpected channel type " << read->typeName();
            const std::vector<char> ours( stored, stored + storedBytes );
            // Comparing vectors checks the length as well as the bytes. The plain == inside
            // EXPECT_TRUE keeps a failure from printing the contents of both buffers.
            EXPECT_TRUE( ours == peer );
        }
    }
}
