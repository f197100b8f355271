/*
 * Checks both ends of an image stream and the window arguments that go with it. Expected and
 * malformed streams are spelled out from 32-bit fields by le() and floatBytes(), so the header
 * writers are compared with bytes they did not produce themselves. Streams then go through
 * readStream(), which yields planes and tiles, and on to assembleImage(), which places the tiles
 * in a data window and splits the planes into named channels. Refused input is matched against the
 * full text of its exception, so rewording a message in the implementation breaks these tests.
 */
#include "TavikImage/MPlayPipeAlgo.h"

#include "Tavik/Exception.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using namespace TavikImage;

namespace
{

// Little-endian 32-bit fields spelled out byte by byte, independently of the host's memory layout.
std::string le( std::initializer_list<int32_t> fields )
{
    std::string bytes;
    for ( int32_t field : fields )
    {
        // Converting to unsigned wraps negative fields modulo 2^32, so -1 becomes 0xffffffff and
        // is written as four ff bytes. The shifts below then work on plain bits, without a sign to
        // carry along.
        const uint32_t u = uint32_t( field );
        // The lowest byte goes first: 640 is 0x280 and comes out as 80 02 00 00.
        for ( int shift = 0; shift < 32; shift += 8 )
        {
            bytes += char( ( u >> shift ) & 0xff );
        }
    }
    return bytes;
}

std::string floatBytes( const std::vector<float> &values )
{
    std::string bytes;
    for ( float v : values )
    {
        uint32_t u;
        // Copies the bit pattern, where a cast would convert the number. 1.0f has the bits
        // 0x3f800000 and is written as 00 00 80 3f.
        std::memcpy( &u, &v, sizeof( u ) );
        bytes += le( { int32_t( u ) } );
    }
    return bytes;
}

TEST( MPlayPipeAlgoTest, HeadersHaveTheirByteLayout )
{
    std::string image;
    MPlayPipeAlgo::appendImageHeader( image, 640, 480, 3 );
    // The magic number 0x684d5030 has the low byte 0x30, so in the stream it reads as the
    // characters 0, P, M, h.
    EXPECT_EQ( image.substr( 0, 4 ), "0PMh" );
    EXPECT_EQ( image, le( { 0x684d5030, 640, 480, 0, 0, 3, 0, 0 } ) );

    std::string plane;
    MPlayPipeAlgo::appendPlaneHeader( plane, 2, "diffuse", 3 );
    // The second field counts the bytes of the name, 7 here, and the name follows the 32 bytes of
    // the header without terminator or padding. A reader finds the next header by that count
    // alone.
    EXPECT_EQ( plane, le( { 2, 7, 0, 3, 0, 0, 0, 0 } ) + "diffuse" );

    std::string unnamed;
    MPlayPipeAlgo::appendPlaneHeader( unnamed, 0, "", 1 );
    // An empty name has the count 0 and adds nothing after the 32 bytes.
    EXPECT_EQ( unnamed, le( { 0, 0, 0, 1, 0, 0, 0, 0 } ) );

    // Both x bounds come before the y bounds.
    std::string tile;
    MPlayPipeAlgo::appendTileHeader( tile, 1, Imath::Box2i( Imath::V2i( 16, 8 ), Imath::V2i( 31, 15 ) ) );
    // The leading -1 is what the reader demands at the start of a tile header; the plane index
    // comes second.
    EXPECT_EQ( tile, le( { -1, 1, 0, 0, 16, 31, 8, 15 } ) );
    std::string negative;
    MPlayPipeAlgo::appendTileHeader( negative, 0,
                                     Imath::Box2i( Imath::V2i( -5, -7 ), Imath::V2i( -1, -2 ) ) );
    EXPECT_EQ( negative, le( { -1, 0, 0, 0, -5, -1, -7, -2 } ) );
}

// A well-formed stream of a 4 x 3 image with the planes C (4 channels) and depth (1 channel).
std::string validHeaders()
{
    // Comes to 102 bytes: 32 for the image, 33 for C and 37 for depth. Tests append tiles to it,
    // with plane index 0 meaning four values per pixel and 1 meaning one.
    return le( { 0x684d5030, 4, 3, 0, 0, 2, 0, 0 } ) + le( { 0, 1, 0, 4, 0, 0, 0, 0 } ) + "C" +
           le( { 1, 5, 0, 1, 0, 0, 0, 0 } ) + "depth";
}

std::string tile( int32_t plane, int minX, int minY, int maxX, int maxY, int channels )
{
    // Both corners belong to the box, hence the + 1. From (10, 20) to (13, 22) with 4 channels
    // this gives 4 * 3 * 4 = 48 values.
    const size_t count = size_t( maxX - minX + 1 ) * size_t( maxY - minY + 1 ) * size_t( channels );
    std::vector<float> values( count );
    for ( size_t i = 0; i < count; ++i )
    {
        // Multiples of a half this small are exact in a float, so tests may compare them with
        // plain equality. For plane 0 the value at index 47 is 23.5; plane 1 starts at 1.0.
        values[i] = float( i ) * 0.5f + float( plane );
    }
    return le( { -1, plane, 0, 0, minX, maxX, minY, maxY } ) + floatBytes( values );
}

MPlayPipeAlgo::Stream read( const std::string &bytes )
{
    std::istringstream in( bytes );
    return MPlayPipeAlgo::readStream( in );
}

// The viewer's command line is written and read by the same pair: what one writes the other reads back.
TEST( MPlayPipeAlgoTest, WindowArgumentsReadBackAsTheirWindow )
{
    struct Case
    {
        Imath::Box2i window;
        std::vector<std::string> arguments;
    };
    // The size is maximum minus minimum plus one, so -20 to -20 is 1 wide and 7 to 9 is 3 high.
    // The last case sits at the end of the int range: its maximum, 2147483647 + 1 - 1, fits, but
    // the sum before the subtraction does not fit in 32 bits.
    const std::vector<Case> cases = {
        { Imath::Box2i( Imath::V2i( 0, 0 ), Imath::V2i( 639, 479 ) ),
          { "-o", "0", "0", "-Z", "640", "480" } },
        { Imath::Box2i( Imath::V2i( -20, 7 ), Imath::V2i( -20, 9 ) ), { "-o", "-20", "7", "-Z", "1", "3" } },
        { Imath::Box2i( Imath::V2i( INT32_MAX ), Imath::V2i( INT32_MAX ) ),
          { "-o", "2147483647", "2147483647", "-Z", "1", "1" } },
    };
    for ( const Case &c : cases )
    {
        EXPECT_EQ( MPlayPipeAlgo::windowArguments( c.window ), c.arguments );
        // Parsing without the second argument must work too; it is left out here and passed
        // further down.
        EXPECT_EQ( MPlayPipeAlgo::parseWindowArguments( c.arguments ), c.window );
    }
    // An empty window is sent as one pixel where its minimum lies; a window wider than 32 bits as wide
    // as a field holds.
    EXPECT_EQ( MPlayPipeAlgo::windowSize( Imath::Box2i() ), Imath::V2i( 1, 1 ) );
    // The true width is 5 + 2147483648 + 1 = 2147483654, which is 7 more than INT32_MAX, so the
    // width is held at INT32_MAX while the height stays 1.
    EXPECT_EQ( MPlayPipeAlgo::windowSize( Imath::Box2i( Imath::V2i( INT32_MIN, 0 ), Imath::V2i( 5, 0 ) ) ),
               Imath::V2i( INT32_MAX, 1 ) );

    // Wherever they stand; the others kept in order; the last of each counting.
    std::vector<std::string> others;
    // The later -Z 3 4 replaces -Z 9 9. With the origin (1, 2) the maximum becomes 1 + 3 - 1 = 3
    // and 2 + 4 - 1 = 5. The numbers belonging to both flags are consumed with them and must not
    // turn up among the others.
    EXPECT_EQ( MPlayPipeAlgo::parseWindowArguments(
                   { "-f", "-Z", "9", "9", "-p", "-o", "1", "2", "-x", "-Z", "3", "4", "name" }, &others ),
               Imath::Box2i( Imath::V2i( 1, 2 ), Imath::V2i( 3, 5 ) ) );
    EXPECT_EQ( others, std::vector<std::string>( { "-f", "-p", "-x", "name" } ) );
}

TEST( MPlayPipeAlgoTest, WindowArgumentsRefusedWithTheirReason )
{
    // Both flags are required, and each number must be a complete 32-bit integer: trailing
    // characters, an empty string and 2147483648, one past the maximum, are refused with the
    // argument quoted. A negative size parses as an integer and is refused afterwards for its
    // sign. In the last case both flags are fine alone, but 2147483647 + 2 - 1 lies beyond the
    // coordinate range.
    const struct
    {
        std::vector<std::string> arguments;
        const char *message;
    } cases[] = {
        { { "-o", "0", "0" }, "-o X Y and -Z WIDTH HEIGHT are required" },
        { { "-Z", "4", "3", "-f" }, "-o X Y and -Z WIDTH HEIGHT are required" },
        { { "-o", "0", "0", "-Z", "4" }, "-Z takes two integers" },
        { { "-o", "0", "0x", "-Z", "4", "3" }, "-o takes integers, not \"0x\"" },
        { { "-o", "0", "", "-Z", "4", "3" }, "-o takes integers, not \"\"" },
        { { "-o", "0", "2147483648", "-Z", "4", "3" }, "-o takes integers, not \"2147483648\"" },
        { { "-o", "0", "0", "-Z", "0", "3" }, "-Z takes a positive width and height, not 0 3" },
        { { "-o", "0", "0", "-Z", "4", "-3" }, "-Z takes a positive width and height, not 4 -3" },
        { { "-o", "2147483647", "0", "-Z", "2", "3" },
          "the display window of -o and -Z reaches past the largest coordinate" },
    };
    for ( const auto &c : cases )
    {
        try
        {
            MPlayPipeAlgo::parseWindowArguments( c.arguments );
            // Reached when the call returns normally. It records the failure without leaving the
            // test, so the remaining cases still run.
            ADD_FAILURE() << "no exception for " << c.message;
        }
        catch ( const Tavik::InvalidArgumentException &e )
        {
            EXPECT_STREQ( e.what(), c.message );
        }
    }
}

// One rule for the planes the driver makes, the stream reader takes and the tool's messages name.
TEST( MPlayPipeAlgoTest, PlanesHoldOneThreeOrFourChannels )
{
    std::vector<int64_t> taken;
    // The range runs past both ends of the accepted counts, so that -1, 0 and 5 are seen to be
    // refused as well as the gap at 2.
    for ( int64_t count = -1; count <= 6; ++count )
    {
        if ( MPlayPipeAlgo::isPlaneChannelCount( count ) )
        {
            taken.push_back( count );
        }
    }
    EXPECT_EQ( taken, std::vector<int64_t>( { 1, 3, 4 } ) );
    EXPECT_STREQ( MPlayPipeAlgo::g_planeChannelCountsText, "1, 3 or 4" );
}

TEST( MPlayPipeAlgoTest, ReadsHeadersAndTilesInOrder )
{
    // The tile of plane 1 is sent before that of plane 0, so the checks below would notice a
    // reader that sorts tiles by plane. The boxes lie away from the origin, which the reader
    // accepts because together they span 4 x 3 pixels, the size in the image header.
    const std::string bytes = validHeaders() + tile( 1, 10, 20, 11, 20, 1 ) + tile( 0, 10, 20, 13, 22, 4 );
    const MPlayPipeAlgo::Stream stream = read( bytes );
    EXPECT_EQ( stream.width, 4 );
    EXPECT_EQ( stream.height, 3 );
    // An assertion rather than an expectation, because the lines below index into the vector.
    ASSERT_EQ( stream.planes.size(), 2u );
    EXPECT_EQ( stream.planes[0].name, "C" );
    EXPECT_EQ( stream.planes[0].channelCount, 4 );
    EXPECT_EQ( stream.planes[1].name, "depth" );
    EXPECT_EQ( stream.planes[1].channelCount, 1 );
    ASSERT_EQ( stream.tiles.size(), 2u );
    EXPECT_EQ( stream.tiles[0].planeIndex, 1 );
    EXPECT_EQ( stream.tiles[0].box, Imath::Box2i( Imath::V2i( 10, 20 ), Imath::V2i( 11, 20 ) ) );
    EXPECT_EQ( stream.tiles[0].values, std::vector<float>( { 1.0f, 1.5f } ) );
    EXPECT_EQ( stream.tiles[1].planeIndex, 0 );
    ASSERT_EQ( stream.tiles[1].values.size(), 48u );
    EXPECT_EQ( stream.tiles[1].values[47], 23.5f );

    // A stream may end right after its plane headers.
    EXPECT_TRUE( read( validHeaders() ).tiles.empty() );
}

TEST( MPlayPipeAlgoTest, RefusesMalformedStreamsWithTheirReason )
{
    const std::string headers = validHeaders();
    // The first 12 of the 32 bytes of an image header. Cases append five more fields, at bytes 12
    // to 28, of which the one at byte 20 is the number of planes.
    const std::string magicAndSize = le( { 0x684d5030, 4, 3 } );
    const std::string firstPlane = le( { 0, 1, 0, 4, 0, 0, 0, 0 } ) + "C";
    // Cases follow the order of the stream: image header, plane headers, tile headers, values.
    // Several stop right after the offending header, so the check has to come before the data it
    // announces is read; a name of 4097 bytes, for instance, is refused on its length although no
    // name follows.
    const struct
    {
        const char *what;
        // The value limit adds up over planes: 4096 x 4097 pixels with 3 channels are 50343936
        // values and pass, but the fourth channel from plane 1 makes 67125248, above 67108864.
        // Tiles are judged together as well: rows 0 and 3 span 4 rows where the window has 3.
        // Pixels are counted per plane, so after a full tile of 12 a thirteenth is refused.
        std::string bytes;
        const char *message;
    } cases[] = {
        { "nothing", "", "stream ends inside the image header (0 of 32 bytes)" },
        { "short image header", magicAndSize, "stream ends inside the image header (12 of 32 bytes)" },
        { "magic", le( { 0x684d5031, 4, 3, 0, 0, 0, 0, 0 } ),
          "the image header starts with 0x684d5031 instead of 0x684d5030" },
        { "zero width", le( { 0x684d5030, 0, 3, 0, 0, 0, 0, 0 } ), "the image header gives a size of 0 x 3" },
        { "negative height", le( { 0x684d5030, 4, -3, 0, 0, 0, 0, 0 } ),
          "the image header gives a size of 4 x -3" },
        { "image reserved", magicAndSize + le( { 0, 0, 0, 0, 9 } ),
          "the image header has 9 at byte 28 where 0 belongs" },
        { "negative planes", magicAndSize + le( { 0, 0, -1, 0, 0 } ),
          "the image header gives -1 planes (at most 4096 are read)" },
        { "too many planes", magicAndSize + le( { 0, 0, 4097, 0, 0 } ),
          "the image header gives 4097 planes (at most 4096 are read)" },
        { "missing plane header", magicAndSize + le( { 0, 0, 1, 0, 0 } ),
          "stream ends inside plane header 0 (0 of 32 bytes)" },
        { "plane index", magicAndSize + le( { 0, 0, 1, 0, 0 } ) + le( { 1, 1, 0, 4, 0, 0, 0, 0 } ) + "C",
          "plane header 0 gives plane index 1" },
        { "long name", magicAndSize + le( { 0, 0, 1, 0, 0 } ) + le( { 0, 4097, 0, 4, 0, 0, 0, 0 } ),
          "plane header 0 gives a name of 4097 bytes (at most 4096 are read)" },
        { "two channels", magicAndSize + le( { 0, 0, 1, 0, 0 } ) + le( { 0, 1, 0, 2, 0, 0, 0, 0 } ) + "C",
          "plane header 0 gives 2 channels (1, 3 or 4 belong)" },
        { "plane reserved", magicAndSize + le( { 0, 0, 1, 0, 0 } ) + le( { 0, 1, 7, 4, 0, 0, 0, 0 } ) + "C",
          "plane header 0 has 7 at byte 8 where 0 belongs" },
        { "short name",
          magicAndSize + le( { 0, 0, 2, 0, 0 } ) + firstPlane + le( { 1, 5, 0, 1, 0, 0, 0, 0 } ) + "dep",
          "stream ends inside the name of plane 1 (3 of 5 bytes)" },
        { "too many values",
          le( { 0x684d5030, 4096, 4097, 0, 0, 2, 0, 0 } ) + le( { 0, 1, 0, 3, 0, 0, 0, 0 } ) + "C" +
              le( { 1, 1, 0, 1, 0, 0, 0, 0 } ) + "Z",
          "plane header 1 makes 4096 x 4097 pixels of 4 channels, more than the limit of 67108864 values" },
        { "selector", headers + le( { 0, 0, 0, 0, 0, 0, 0, 0 } ),
          "tile header 0 starts with 0 instead of -1" },
        { "plane out of range", headers + le( { -1, 2, 0, 0, 0, 0, 0, 0 } ),
          "tile header 0 names plane 2 of 2" },
        { "negative plane", headers + le( { -1, -1, 0, 0, 0, 0, 0, 0 } ),
          "tile header 0 names plane -1 of 2" },
        { "tile reserved", headers + le( { -1, 0, 0, 3, 0, 0, 0, 0 } ),
          "tile header 0 has 3 at byte 12 where 0 belongs" },
        { "inverted box", headers + le( { -1, 0, 0, 0, 5, 4, 0, 0 } ),
          "tile header 0 has the empty box (5, 0)-(4, 0)" },
        { "box too wide", headers + le( { -1, 1, 0, 0, 0, 4, 0, 0 } ),
          "tile header 0 has the box (0, 0)-(4, 0), which does not fit with the tiles before it (spanning "
          "(0, 0)-(4, 0)) in a window of 4 x 3" },
        { "tiles spread too far", headers + tile( 1, 0, 0, 0, 0, 1 ) + le( { -1, 1, 0, 0, 0, 0, 3, 3 } ),
          "tile header 1 has the box (0, 3)-(0, 3), which does not fit with the tiles before it (spanning "
          "(0, 0)-(0, 3)) in a window of 4 x 3" },
        { "pixels sent twice", headers + tile( 1, 0, 0, 3, 2, 1 ) + tile( 1, 0, 0, 0, 0, 1 ),
          "tile header 1 brings plane 1 more pixels than its window of 4 x 3 holds" },
        { "short tile header", headers + le( { -1, 0, 0, 0 } ),
          "stream ends inside tile header 0 (16 of 32 bytes)" },
        { "short values", headers + le( { -1, 1, 0, 0, 0, 1, 0, 0 } ) + floatBytes( { 1.0f } ),
          "stream ends inside the values of tile 0 (4 of 8 bytes)" },
    };
    for ( const auto &c : cases )
    {
        SCOPED_TRACE( c.what );
        try
        {
            read( c.bytes );
            ADD_FAILURE() << "no exception";
        }
        catch ( const Tavik::IOException &e )
        {
            // The reader puts its own name before the reason, unlike parseWindowArguments(), and
            // throws an IOException where that throws an InvalidArgumentException. The table
            // leaves the prefix out.
            EXPECT_EQ( std::string( e.what() ), std::string( "MPlayPipeAlgo::readStream: " ) + c.message );
        }
    }
}

namespace
{

// A stream of given bytes that remembers the largest read asked of it: what a reader asks for is
// what it has allocated room for.
class RecordingBuffer : public std::stringbuf
{
public:
    explicit RecordingBuffer( const std::string &bytes ) : std::stringbuf( bytes ) {}
    // In bytes, and 0 until the first bulk read.
    std::streamsize largestRead = 0;

protected:
    std::streamsize xsgetn( char *s, std::streamsize n ) override
    {
        // Notes the size asked for, not the size delivered, since a short stream would otherwise
        // hide a huge request. Bulk reads such as std::istream::read() arrive here; taking single
        // characters does not.
        largestRead = std::max( largestRead, n );
        return std::stringbuf::xsgetn( s, n );
    }
};

} // namespace

TEST( MPlayPipeAlgoTest, TileValuesAreAllocatedAsTheyArrive )
{
    // The largest window the limit allows, one tile claiming all of it, and a few values.
    const std::string claim = le( { 0x684d5030, 8192, 8192, 0, 0, 1, 0, 0 } ) +
                              le( { 0, 1, 0, 1, 0, 0, 0, 0 } ) + "Y" +
                              le( { -1, 0, 0, 0, 0, 8191, 0, 8191 } ) + floatBytes( { 1, 2, 3 } );
    // Has to outlive the stream below, which merely refers to it. The claim is 8192 * 8192 =
    // 67108864 values, exactly the limit, so the headers pass and the stream fails on its values:
    // 12 bytes arrive of 268435456.
    RecordingBuffer buffer( claim );
    std::istream in( &buffer );
    try
    {
        MPlayPipeAlgo::readStream( in );
        ADD_FAILURE() << "no exception";
    }
    catch ( const Tavik::IOException &e )
    {
        EXPECT_EQ(
            std::string( e.what() ),
            "MPlayPipeAlgo::readStream: stream ends inside the values of tile 0 (12 of 268435456 bytes)" );
    }
    // 1 << 18 is 262144 bytes, or 65536 floats. Raising the reader's step beyond that fails here.
    EXPECT_LE( buffer.largestRead, std::streamsize( 1 ) << 18 );

    // A whole tile larger than the first step still arrives intact.
    const int32_t side = 300;
    // 300 * 300 floats take 360000 bytes, more than the 262144 allowed for one read above, so the
    // values have to be joined from several reads. Numbering them exposes a lost, repeated or
    // misplaced piece.
    std::vector<float> values( size_t( side ) * side );
    for ( size_t i = 0; i < values.size(); ++i )
    {
        values[i] = float( i );
    }
    std::istringstream whole( le( { 0x684d5030, side, side, 0, 0, 1, 0, 0 } ) +
                              le( { 0, 1, 0, 1, 0, 0, 0, 0 } ) + "Y" +
                              le( { -1, 0, 0, 0, 0, side - 1, 0, side - 1 } ) + floatBytes( values ) );
    const MPlayPipeAlgo::Stream stream = MPlayPipeAlgo::readStream( whole );
    ASSERT_EQ( stream.tiles.size(), 1u );
    EXPECT_EQ( stream.tiles[0].values, values );
}

TEST( MPlayPipeAlgoTest, PlacesTheDataWindowWhereTheTilesPutIt )
{
    const Imath::Box2i display( Imath::V2i( 0, 0 ), Imath::V2i( 9, 9 ) );
    // The window has the 4 x 3 size of the image header and starts at the display minimum, then
    // moves just far enough to hold the tiles. A tile at x = 100 needs a maximum of 100, hence a
    // minimum of 100 - 3 = 97, while y stays at 0 to 2. Without tiles it still moves back when it
    // would pass INT32_MAX, so that its size is kept.
    const struct
    {
        const char *what;
        std::vector<Imath::Box2i> tiles;
        Imath::Box2i displayWindow;
        Imath::Box2i dataWindow;
    } cases[] = {
        { "tiles cover the window",
          { Imath::Box2i( Imath::V2i( 5, 6 ), Imath::V2i( 8, 6 ) ),
            Imath::Box2i( Imath::V2i( 5, 7 ), Imath::V2i( 8, 8 ) ) },
          display,
          Imath::Box2i( Imath::V2i( 5, 6 ), Imath::V2i( 8, 8 ) ) },
        { "partial tiles stay at the display origin",
          { Imath::Box2i( Imath::V2i( 2, 1 ), Imath::V2i( 3, 1 ) ) },
          display,
          Imath::Box2i( Imath::V2i( 0, 0 ), Imath::V2i( 3, 2 ) ) },
        { "a tile before the display origin pulls the window back",
          { Imath::Box2i( Imath::V2i( -3, -2 ), Imath::V2i( -3, -2 ) ) },
          display,
          Imath::Box2i( Imath::V2i( -3, -2 ), Imath::V2i( 0, 0 ) ) },
        { "a tile far out pushes the window on",
          { Imath::Box2i( Imath::V2i( 100, 0 ), Imath::V2i( 100, 0 ) ) },
          display,
          Imath::Box2i( Imath::V2i( 97, 0 ), Imath::V2i( 100, 2 ) ) },
        { "no tiles",
          {},
          Imath::Box2i( Imath::V2i( 7, -4 ), Imath::V2i( 20, 20 ) ),
          Imath::Box2i( Imath::V2i( 7, -4 ), Imath::V2i( 10, -2 ) ) },
        { "at the largest coordinates",
          {},
          Imath::Box2i( Imath::V2i( INT32_MAX - 1 ), Imath::V2i( INT32_MAX ) ),
          Imath::Box2i( Imath::V2i( INT32_MAX - 3, INT32_MAX - 2 ), Imath::V2i( INT32_MAX ) ) },
    };
    for ( const auto &c : cases )
    {
        SCOPED_TRACE( c.what );
        std::string bytes =
            le( { 0x684d5030, 4, 3, 0, 0, 1, 0, 0 } ) + le( { 0, 1, 0, 1, 0, 0, 0, 0 } ) + "C";
        for ( const Imath::Box2i &box : c.tiles )
        {
            bytes += tile( 0, box.min.x, box.min.y, box.max.x, box.max.y, 1 );
        }
        ImagePrimitivePtr image = MPlayPipeAlgo::assembleImage( read( bytes ), c.displayWindow );
        EXPECT_EQ( image->getDataWindow(), c.dataWindow );
        // Moving the data window must leave the display window as it was passed in.
        EXPECT_EQ( image->getDisplayWindow(), c.displayWindow );
    }
}

TEST( MPlayPipeAlgoTest, AssemblesPlanesIntoNamedChannels )
{
    // Planes: C (4), diffuse (3), a (1), b (1), a again (1), the empty name (1), C again (1).
    const std::vector<std::pair<std::string, int>> planes = {
        { "C", 4 }, { "diffuse", 3 }, { "a", 1 }, { "b", 1 }, { "a", 1 }, { "", 1 }, { "C", 1 } };
    // The first plane C gives bare R, G, B, A; the others put their name before a dot, with Y for
    // a single channel. A name already taken gets # and the index of its plane, so the second a,
    // plane 4, becomes a#4.Y and does not overwrite the first. The empty name counts as a name of
    // its own.
    const std::vector<std::vector<std::string>> expectedNames = { { "R", "G", "B", "A" },
                                                                  { "diffuse.R", "diffuse.G", "diffuse.B" },
                                                                  { "a.Y" },
                                                                  { "b.Y" },
                                                                  { "a#4.Y" },
                                                                  { ".Y" },
                                                                  { "C#6.Y" } };

    const int width = 5;
    // Matches the 5 x 4 of the header: -2 to 2 and 3 to 6. It begins at the minimum of the display
    // window, since the buckets fit into it there.
    const Imath::Box2i dataWindow( Imath::V2i( -2, 3 ), Imath::V2i( 2, 6 ) );
    std::string bytes;
    MPlayPipeAlgo::appendImageHeader( bytes, width, 4, int32_t( planes.size() ) );
    for ( size_t i = 0; i < planes.size(); ++i )
    {
        MPlayPipeAlgo::appendPlaneHeader( bytes, int32_t( i ), planes[i].first, planes[i].second );
    }
    // Distinct values per plane, channel and pixel.
    auto value = []( size_t plane, int channel, int x, int y )
    { return float( plane * 1000 + size_t( channel ) * 100 ) + float( x ) + float( y ) * 0.125f; };
    // Two buckets; the second leaves the last row untouched.
    const Imath::Box2i buckets[] = { Imath::Box2i( Imath::V2i( -2, 3 ), Imath::V2i( 2, 4 ) ),
                                     Imath::Box2i( Imath::V2i( -2, 5 ), Imath::V2i( 1, 5 ) ) };
    for ( const Imath::Box2i &box : buckets )
    {
        // A bucket is sent for each plane before the next bucket starts, so tiles of different
        // planes alternate in the stream and have to be sorted out by plane index.
        for ( size_t i = 0; i < planes.size(); ++i )
        {
            MPlayPipeAlgo::appendTileHeader( bytes, int32_t( i ), box );
            std::vector<float> values;
            // Values run row by row from the smallest y, with the channels of a pixel side by
            // side. Changing the nesting of these loops would describe a different format.
            for ( int y = box.min.y; y <= box.max.y; ++y )
            {
                for ( int x = box.min.x; x <= box.max.x; ++x )
                {
                    for ( int c = 0; c < planes[i].second; ++c )
                    {
                        values.push_back( value( i, c, x, y ) );
                    }
                }
            }
            bytes += floatBytes( values );
        }
    }

    const Imath::Box2i displayWindow( Imath::V2i( -2, 3 ), Imath::V2i( 9, 9 ) );
    ImagePrimitivePtr image = MPlayPipeAlgo::assembleImage( read( bytes ), displayWindow );
    // The indices computed below hold for this window, so the test stops here if it differs.
    ASSERT_EQ( image->getDataWindow(), dataWindow );

    std::set<std::string> allNames;
    for ( size_t i = 0; i < planes.size(); ++i )
    {
        for ( int c = 0; c < planes[i].second; ++c )
        {
            const std::string &name = expectedNames[i][size_t( c )];
            allNames.insert( name );
            const Tavik::FloatVectorData *channel = image->getChannel<float>( name );
            // Ends the test on a missing channel before the pointer is used.
            ASSERT_TRUE( channel ) << name;
            const std::vector<float> &values = channel->readable();
            for ( int y = dataWindow.min.y; y <= dataWindow.max.y; ++y )
            {
                for ( int x = dataWindow.min.x; x <= dataWindow.max.x; ++x )
                {
                    const bool covered = buckets[0].intersects( Imath::V2i( x, y ) ) ||
                                         buckets[1].intersects( Imath::V2i( x, y ) );
                    // Pixel (2, 5) and the row y = 6 lie in neither bucket and must read as zero.
                    // Covered pixels have exact values: plane 1, channel 2 at (-2, 3) is 1000 +
                    // 200 - 2 + 0.375 = 1198.375.
                    const float expected = covered ? value( i, c, x, y ) : 0.0f;
                    // Channels are stored separately, row by row from the window's minimum: (2, 6)
                    // is at 3 * 5 + 4 = 19, the last of 20.
                    EXPECT_EQ( values[size_t( ( y - dataWindow.min.y ) * width + ( x - dataWindow.min.x ) )],
                               expected )
                        << name << " at " << x << ", " << y;
                }
            }
        }
    }
    std::vector<std::string> channelNames;
    image->channelNames( channelNames );
    // Compared as sets because the order of the names does not matter here. This catches channels
    // beyond the expected ones, which the lookups by name above would not notice.
    EXPECT_EQ( std::set<std::string>( channelNames.begin(), channelNames.end() ), allNames );
}

} // namespace
