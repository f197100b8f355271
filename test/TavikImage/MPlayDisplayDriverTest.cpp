/*
 * Tests a display driver that sends image buckets down a pipe to an external viewer program. Two
 * tests need no process and check how channels are grouped into planes and how the command line is
 * built. The others point PATH at a prepared directory, construct a driver and, where it starts,
 * feed or close it and examine what the viewer left behind. Order matters: the environment must be
 * set before the driver is constructed, and files are read after the driver is closed or
 * destroyed, when the viewer has finished.
 */
#include "helpers/ViewerTestSupport.h"

#include "TavikImage/MPlayDisplayDriver.h"

#include "Tavik/CompoundData.h"
#include "Tavik/Exception.h"
#include "Tavik/SimpleTypedData.h"
#include "Tavik/VectorTypedData.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

using namespace TavikImage;

namespace
{

// Sets environment variables for the lifetime of the object, restoring their earlier values.
class ScopedEnvironment
{
public:
    // Child processes inherit these values, which is how the viewer scripts are found and how they
    // get CAPTURE and STARTED.
    ScopedEnvironment( const std::vector<std::pair<std::string, std::string>> &values )
    {
        for ( const auto &value : values )
        {
            const char *previous = std::getenv( value.first.c_str() );
            m_previous.push_back(
                { value.first, previous ? std::optional<std::string>( previous ) : std::nullopt } );
            setenv( value.first.c_str(), value.second.c_str(), 1 );
        }
    }
    ~ScopedEnvironment()
    {
        // Going backwards matters when a name is listed twice: its second entry recorded the first
        // new value, so the oldest value has to be written last.
        for ( auto it = m_previous.rbegin(); it != m_previous.rend(); ++it )
        {
            if ( it->second )
            {
                setenv( it->first.c_str(), it->second->c_str(), 1 );
            }
            else
            {
                unsetenv( it->first.c_str() );
            }
        }
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> m_previous;
};

// A directory holding one program "imdisplay": a shell script with the given body.
std::filesystem::path scriptViewer( const std::filesystem::path &scratch, const std::string &body )
{
    const std::filesystem::path dir = scratch / "script";
    std::filesystem::create_directories( dir );
    const std::filesystem::path script = dir / "imdisplay";
    // The stream is a temporary that closes at the end of this statement, so the script is
    // complete on disk before a driver runs it.
    std::ofstream( script ) << "#!/bin/sh\n" << body << "\n";
    chmod( script.c_str(), 0755 );
    return dir;
}

// PATH with only `dir` and the system's programs (which the scripts use).
std::string pathWith( const std::filesystem::path &dir )
{
    // The directory comes first, so its imdisplay wins over an installed one.
    return dir.string() + ":/usr/bin:/bin";
}

Tavik::CompoundDataPtr extraArguments( const std::string &text )
{
    Tavik::CompoundDataPtr parameters = new Tavik::CompoundData;
    parameters->writable()["imdisplayExtraArguments"] = new Tavik::StringData( text );
    return parameters;
}

// Packs each field into four bytes, lowest first, whatever the byte order of the host: 640 (0x280)
// becomes 80 02 00 00 and -1 becomes ff ff ff ff.
std::string le( std::initializer_list<int32_t> fields )
{
    std::string bytes;
    for ( int32_t field : fields )
    {
        for ( int shift = 0; shift < 32; shift += 8 )
        {
            bytes += char( ( uint32_t( field ) >> shift ) & 0xff );
        }
    }
    return bytes;
}

// Packs the bit pattern and not a converted number: 1.0f, which is 0x3f800000, becomes 00 00 80
// 3f.
std::string floatBytes( const std::vector<float> &values )
{
    std::string bytes;
    for ( float v : values )
    {
        int32_t bits;
        std::memcpy( &bits, &v, sizeof( bits ) );
        bytes += le( { bits } );
    }
    return bytes;
}

// When nothing is thrown, the fallback text matches none of the expected messages and the
// comparison fails. Exceptions of an unrelated type pass through to the test framework.
std::string exceptionText( const std::function<void()> &f )
{
    try
    {
        f();
    }
    catch ( const Tavik::Exception &e )
    {
        return e.what();
    }
    return "no exception";
}

const Imath::Box2i g_window( Imath::V2i( 0, 0 ), Imath::V2i( 639, 479 ) );

// The text before the first dot names the plane and the rest, dot included, the channel; a name
// without a dot goes to plane "C". Neighbours of one layer join, while a.R, b.R, a.G give three
// planes because the run of a is broken. A later "C" plane trades places with the front one: for
// a.R, Y, b.R, Z the order goes from a, C(Y), b, C(Z) to C(Y), a, b, C(Z) and then to C(Z), a, b,
// C(Y).
TEST( MPlayDisplayDriverTest, GroupsChannelsIntoPlanes )
{
    typedef MPlayDisplayDriver::Plane Plane;
    const struct
    {
        std::vector<std::string> channels;
        // The indices refer to the full channel list, so a moved plane still finds its samples: Z
        // becomes the first plane but keeps index 3.
        std::vector<Plane> planes;
    } cases[] = {
        { { "R", "G", "B", "A" }, { { "C", { "R", "G", "B", "A" }, { 0, 1, 2, 3 } } } },
        { { "diffuse.R", "diffuse.G", "diffuse.B", "Z" },
          { { "C", { "Z" }, { 3 } }, { "diffuse", { ".R", ".G", ".B" }, { 0, 1, 2 } } } },
        { { "a.R", "b.R", "a.G" },
          { { "a", { ".R" }, { 0 } }, { "b", { ".R" }, { 1 } }, { "a", { ".G" }, { 2 } } } },
        { { ".x" }, { { "", { ".x" }, { 0 } } } },
        // Only the first dot splits; "C.R" is in the layer "C" too.
        { { "a.b.c", "C.R", "C.G", "C.B" },
          { { "C", { ".R", ".G", ".B" }, { 1, 2, 3 } }, { "a", { ".b.c" }, { 0 } } } },
        // Each later "C" plane is swapped with the front one in turn.
        { { "a.R", "Y", "b.R", "Z" },
          { { "C", { "Z" }, { 3 } },
            { "a", { ".R" }, { 0 } },
            { "b", { ".R" }, { 2 } },
            { "C", { "Y" }, { 1 } } } },
        { {}, {} },
    };
    for ( const auto &c : cases )
    {
        SCOPED_TRACE( ::testing::PrintToString( c.channels ) );
        const std::vector<Plane> planes = MPlayDisplayDriver::groupPlanes( c.channels );
        ASSERT_EQ( planes.size(), c.planes.size() );
        for ( size_t i = 0; i < planes.size(); ++i )
        {
            EXPECT_EQ( planes[i].name, c.planes[i].name ) << i;
            EXPECT_EQ( planes[i].channelNames, c.planes[i].channelNames ) << i;
            EXPECT_EQ( planes[i].channelIndices, c.planes[i].channelIndices ) << i;
        }
    }

    // The limit applies to each plane and not to the total: a.R, a.G, Z has three channels, but
    // plane a has two. One bad plane refuses the whole list.
    const std::vector<std::string> refused[] = {
        { "R", "G" }, { "a.R", "a.G", "Z" }, { "R", "G", "B", "A", "Q" }, { "R", "G", "B", "x.R", "x.G" } };
    for ( const auto &channels : refused )
    {
        EXPECT_EQ( exceptionText( [&] { MPlayDisplayDriver::groupPlanes( channels ); } ),
                   "MPlayDisplayDriver only supports 1, 3, and 4 channel images" )
            << ::testing::PrintToString( channels );
    }
}

// After -o come the display window's minimum x and y, after -Z its width and height, and the extra
// words go at the end. Parameters that are null, empty or of the wrong type leave the base line as
// it is.
TEST( MPlayDisplayDriverTest, BuildsTheViewerCommandLine )
{
    Tavik::CompoundDataPtr wrongType = new Tavik::CompoundData;
    wrongType->writable()["imdisplayExtraArguments"] = new Tavik::IntData( 3 );
    Tavik::CompoundDataPtr program = extraArguments( "-x" );
    program->writable()["imdisplayProgram"] = new Tavik::StringData( "/opt/viewer/tavik-imdisplay" );
    Tavik::CompoundDataPtr emptyProgram = new Tavik::CompoundData;
    emptyProgram->writable()["imdisplayProgram"] = new Tavik::StringData( "" );
    const std::vector<std::string> base = { "imdisplay", "-f", "-p", "-o", "0", "0", "-Z", "640", "480" };
    auto with = [&]( std::vector<std::string> extra )
    {
        std::vector<std::string> line = base;
        line.insert( line.end(), extra.begin(), extra.end() );
        return line;
    };
    // The window from -16 to 15 and 8 to 9 gives 32 by 2. A default Box2i is empty, with its
    // minimum at the largest int; that minimum is passed on as it stands, with a size of 1 by 1.
    const struct
    {
        const char *what;
        Imath::Box2i displayWindow;
        Tavik::ConstCompoundDataPtr parameters;
        std::vector<std::string> arguments;
    } cases[] = {
        { "no parameters", g_window, nullptr, base },
        { "no extra arguments", g_window, new Tavik::CompoundData, base },
        { "empty extra arguments", g_window, extraArguments( "" ), base },
        { "extra arguments of another type", g_window, wrongType, base },
        { "extra arguments", g_window, extraArguments( "-t 'first pass' -x" ),
          with( { "-t", "first pass", "-x" } ) },
        { "another program",
          g_window,
          program,
          { "/opt/viewer/tavik-imdisplay", "-f", "-p", "-o", "0", "0", "-Z", "640", "480", "-x" } },
        { "an empty program name", g_window, emptyProgram, base },
        { "offset window",
          Imath::Box2i( Imath::V2i( -16, 8 ), Imath::V2i( 15, 9 ) ),
          nullptr,
          { "imdisplay", "-f", "-p", "-o", "-16", "8", "-Z", "32", "2" } },
        { "empty window",
          Imath::Box2i(),
          nullptr,
          { "imdisplay", "-f", "-p", "-o", "2147483647", "2147483647", "-Z", "1", "1" } },
    };
    for ( const auto &c : cases )
    {
        SCOPED_TRACE( c.what );
        EXPECT_EQ( MPlayDisplayDriver::commandLine( c.displayWindow, c.parameters.get() ), c.arguments );
    }
}

// The driver end to end: the stand-in viewer receives the command line and the stream and writes the
// image, which must arrive bit for bit.
TEST( MPlayDisplayDriverTest, StreamsTheImageToTheViewer )
{
    const std::filesystem::path scratch = ViewerTest::scratchDirectory( "streams" );
    const ScopedEnvironment environment( { { "PATH", pathWith( ViewerTest::viewerDirectory( scratch ) ) } } );
    const std::string output = ( scratch / "my render's \"final\".tvo" ).string();

    // Shell syntax that, run by a shell, would create these files or expand to something else.
    const std::string marker = ( scratch / "ran" ).string();
    // Single quotes have no escape inside them, so the apostrophe is written by closing the
    // quotes, adding \' and opening them again. The marker path is unquoted and must contain no
    // spaces or quotes for the expected words to match.
    const std::string extra = "--output '" + std::string( scratch / "my render'\\''s \"final\".tvo" ) +
                              "' ; touch " + marker + " | tee " + marker + " && $(touch " + marker +
                              ") `touch " + marker + "` > " + marker +
                              " * $HOME ~ \"a \\\"b\\\" \\$c\" d\\ e";
    // The words after splitting without expansion: ; and | are ordinary words, * and $HOME stay as
    // typed. Inside double quotes a backslash is dropped before a quote but kept before $; outside
    // quotes, a backslash before a space joins d and e.
    const std::vector<std::string> extraWords = {
        "--output", output, ";",       "touch",      marker,         "|",          "tee",
        marker,     "&&",   "$(touch", marker + ")", "`touch",       marker + "`", ">",
        marker,     "*",    "$HOME",   "~",          "a \"b\" \\$c", "d e" };

    const Imath::Box2i displayWindow( Imath::V2i( -8, 4 ), Imath::V2i( 23, 19 ) );
    // Overscan on the left, inside on the right.
    const Imath::Box2i dataWindow( Imath::V2i( -10, 3 ), Imath::V2i( 13, 14 ) );
    // Gives the planes diffuse, C and depth, of which C is moved to the front, so the order in the
    // stream differs from the order of the channels.
    const std::vector<std::string> channels = { "diffuse.R", "diffuse.G", "diffuse.B", "R",
                                                "G",         "B",         "A",         "depth.Z" };

    // Values whose bits a lossy path would change: a NaN with a payload, both zeros, infinities and
    // denormals, among values that differ per channel and pixel.
    const int width = 24, height = 12;
    // Stored channel by channel, as the image is read back, while the driver takes pixels with
    // their channels side by side.
    std::vector<std::vector<float>> expected( channels.size(), std::vector<float>( width * height ) );
    const float specials[] = { std::nanf( "0x2a" ),
                               -0.0f,
                               0.0f,
                               std::numeric_limits<float>::infinity(),
                               -std::numeric_limits<float>::infinity(),
                               std::numeric_limits<float>::denorm_min(),
                               -1e-40f,
                               std::numeric_limits<float>::max() };
    for ( size_t c = 0; c < channels.size(); ++c )
    {
        for ( int p = 0; p < width * height; ++p )
        {
            // The shift by c varies the specials: pixel 0 is the NaN in channel 0 and -0 in
            // channel 1. Plain values, such as 2003.7 for channel 2 at pixel 10, cannot coincide
            // between channels, as the pixel term stays below 107.
            expected[c][p] =
                ( p % 7 == 0 ) ? specials[( p / 7 + c ) % 8] : float( c ) * 1000.0f + float( p ) * 0.37f;
        }
    }

    MPlayDisplayDriverPtr driver = Tavik::runTimeCast<MPlayDisplayDriver>( DisplayDriver::create(
        "MPlayDisplayDriver", displayWindow, dataWindow, channels, extraArguments( extra ) ) );
    ASSERT_TRUE( driver );
    EXPECT_FALSE( driver->scanLineOrderOnly() );
    EXPECT_FALSE( driver->acceptsRepeatedData() );

    // Buckets out of scan-line order, of uneven sizes, together covering the data window once.
    const Imath::Box2i buckets[] = { Imath::Box2i( Imath::V2i( 3, 9 ), Imath::V2i( 13, 14 ) ),
                                     Imath::Box2i( Imath::V2i( -10, 3 ), Imath::V2i( 2, 8 ) ),
                                     Imath::Box2i( Imath::V2i( 3, 3 ), Imath::V2i( 13, 8 ) ),
                                     Imath::Box2i( Imath::V2i( -10, 9 ), Imath::V2i( 2, 13 ) ),
                                     Imath::Box2i( Imath::V2i( -10, 14 ), Imath::V2i( 2, 14 ) ) };
    for ( const Imath::Box2i &box : buckets )
    {
        std::vector<float> data;
        for ( int y = box.min.y; y <= box.max.y; ++y )
        {
            for ( int x = box.min.x; x <= box.max.x; ++x )
            {
                // Turns window coordinates into a row-major index from the data window's corner:
                // (3, 9) gives 6 * 24 + 13 = 157.
                const int p = ( y - dataWindow.min.y ) * width + ( x - dataWindow.min.x );
                for ( size_t c = 0; c < channels.size(); ++c )
                {
                    data.push_back( expected[c][p] );
                }
            }
        }
        driver->imageData( box, data.data(), data.size() );
    }
    // Must come before the file is read: the test relies on this call returning after the viewer
    // has written its output.
    driver->imageClose();

    ImagePrimitivePtr image = ViewerTest::readImage( output );
    ASSERT_TRUE( image );
    EXPECT_EQ( image->getDisplayWindow(), displayWindow );
    EXPECT_EQ( image->getDataWindow(), dataWindow );
    // The stand-in names the planes' channels by position: C gives R, G, B, A; one channel gives Y.
    const char *const received[] = { "diffuse.R", "diffuse.G", "diffuse.B", "R", "G", "B", "A", "depth.Y" };
    for ( size_t c = 0; c < channels.size(); ++c )
    {
        const Tavik::FloatVectorData *channel = image->getChannel<float>( received[c] );
        ASSERT_TRUE( channel ) << received[c];
        ASSERT_EQ( channel->readable().size(), expected[c].size() );
        // Bytes are compared because under == a NaN differs from itself and -0 equals 0.
        EXPECT_EQ( std::memcmp( channel->readable().data(), expected[c].data(),
                                expected[c].size() * sizeof( float ) ),
                   0 )
            << channels[c];
    }

    const Tavik::StringVectorData *arguments =
        image->blindData()->member<Tavik::StringVectorData>( "imdisplayArguments" );
    ASSERT_TRUE( arguments );
    // The origin is that of the display window, -8 and 4, not that of the data window.
    std::vector<std::string> expectedArguments = { "-f", "-p", "-o", "-8", "4", "-Z", "32", "16" };
    expectedArguments.insert( expectedArguments.end(), extraWords.begin(), extraWords.end() );
    EXPECT_EQ( arguments->readable(), expectedArguments );
    EXPECT_FALSE( std::filesystem::exists( marker ) );
    EXPECT_FALSE( std::filesystem::exists( scratch / "ran)" ) );
}

// The bytes on the pipe, captured by a viewer that only copies its input to a file.
TEST( MPlayDisplayDriverTest, WritesTheStreamByteForByte )
{
    const std::filesystem::path scratch = ViewerTest::scratchDirectory( "bytes" );
    const std::filesystem::path captured = scratch / "captured";
    // exec replaces the shell with cat, so the process that the driver started is the one writing
    // the file. The redirection empties the file first, so a case sees no bytes of the one before.
    const ScopedEnvironment environment(
        { { "PATH", pathWith( scriptViewer( scratch, "exec cat > \"$CAPTURE\"" ) ) },
          { "CAPTURE", captured.string() } } );

    const Imath::Box2i bucket( Imath::V2i( 16, 8 ), Imath::V2i( 31, 15 ) );
    // Channel c of pixel p holds 10 p + c.
    auto bucketData = []( size_t channelCount )
    {
        // With no channels the vector is empty and the loop does not run, so nothing is divided by
        // zero.
        std::vector<float> data( 128 * channelCount );
        for ( size_t i = 0; i < data.size(); ++i )
        {
            // With 4 channels, i = 6 is channel 2 of pixel 1 and gets 12.
            data[i] = float( ( i / channelCount ) * 10 + i % channelCount );
        }
        return data;
    };
    // The values of a tile: for each pixel, the given channels of the bucket.
    auto tileValues = []( std::vector<size_t> indices )
    {
        std::vector<float> values;
        for ( size_t p = 0; p < 128; ++p )
        {
            for ( size_t c : indices )
            {
                values.push_back( float( p * 10 + c ) );
            }
        }
        return floatBytes( values );
    };

    const std::string magic = le( { 0x684d5030 } );
    // The rows spell out this layout: the magic number, then width, height, two zeros, the number
    // of planes and two zeros. Each plane header holds its index, the length of its name, a zero,
    // its channel count and four zeros, followed by the name without a terminator. Each tile
    // starts with -1, the plane index and two zeros, then the inclusive x and y ranges, then the
    // samples pixel by pixel. A bucket yields one tile per plane, in plane order.
    const struct
    {
        const char *what;
        // The size sent comes from this window and not from the display window: 10 to 41 by 5 to
        // 20 gives 32 by 16. Tile ranges stay in absolute coordinates and are not shifted by the
        // origin.
        Imath::Box2i dataWindow;
        std::vector<std::string> channels;
        std::string expected;
    } cases[] = {
        { "one plane",
          g_window,
          { "R", "G", "B", "A" },
          magic + le( { 640, 480, 0, 0, 1, 0, 0 } ) + le( { 0, 1, 0, 4, 0, 0, 0, 0 } ) + "C" +
              le( { -1, 0, 0, 0, 16, 31, 8, 15 } ) + tileValues( { 0, 1, 2, 3 } ) },
        { "reordered planes",
          Imath::Box2i( Imath::V2i( 10, 5 ), Imath::V2i( 41, 20 ) ),
          { "diffuse.R", "diffuse.G", "diffuse.B", "Z" },
          magic + le( { 32, 16, 0, 0, 2, 0, 0 } ) + le( { 0, 1, 0, 1, 0, 0, 0, 0 } ) + "C" +
              le( { 1, 7, 0, 3, 0, 0, 0, 0 } ) + "diffuse" + le( { -1, 0, 0, 0, 16, 31, 8, 15 } ) +
              tileValues( { 3 } ) + le( { -1, 1, 0, 0, 16, 31, 8, 15 } ) + tileValues( { 0, 1, 2 } ) },
        { "an unnamed plane",
          Imath::Box2i(),
          { ".x" },
          magic + le( { 1, 1, 0, 0, 1, 0, 0 } ) + le( { 0, 0, 0, 1, 0, 0, 0, 0 } ) +
              le( { -1, 0, 0, 0, 16, 31, 8, 15 } ) + tileValues( { 0 } ) },
        { "no channels", g_window, {}, magic + le( { 640, 480, 0, 0, 0, 0, 0 } ) },
    };
    for ( const auto &c : cases )
    {
        SCOPED_TRACE( c.what );
        DisplayDriverPtr driver = new MPlayDisplayDriver( g_window, c.dataWindow, c.channels, nullptr );
        const std::vector<float> data = bucketData( c.channels.size() );
        driver->imageData( bucket, data.data(), data.size() );
        driver->imageClose();
        EXPECT_EQ( ViewerTest::readFile( captured ), c.expected );
    }
}

// A refused bucket must write nothing and leave the driver usable, as the later good bucket and
// the final comparison of the stream show.
TEST( MPlayDisplayDriverTest, RefusesBucketsItCannotSend )
{
    const std::filesystem::path scratch = ViewerTest::scratchDirectory( "refuses" );
    const std::filesystem::path captured = scratch / "captured";
    const ScopedEnvironment environment(
        { { "PATH", pathWith( scriptViewer( scratch, "exec cat > \"$CAPTURE\"" ) ) },
          { "CAPTURE", captured.string() } } );

    DisplayDriverPtr driver = new MPlayDisplayDriver( g_window, g_window, { "R", "G", "B" }, nullptr );
    std::vector<float> data( 12, 1.0f );
    // The need is pixels times channels, and the empty box counts as one pixel. The largest box
    // has 2^32 by 2^32 pixels, more than 64 bits can count; the expected figure is the greatest
    // 64-bit value and not a small number left after wrapping, which could pass the check.
    const struct
    {
        Imath::Box2i box;
        size_t dataSize;
        const char *message;
    } cases[] = {
        { Imath::Box2i( Imath::V2i( 0, 0 ), Imath::V2i( 1, 1 ) ), 11,
          "MPlayDisplayDriver::imageData: the bucket (0, 0)-(1, 1) needs 12 values but holds 11" },
        { Imath::Box2i(), 0,
          "MPlayDisplayDriver::imageData: the bucket (2147483647, 2147483647)-(-2147483648, -2147483648) "
          "needs 3 "
          "values but holds 0" },
        { Imath::Box2i( Imath::V2i( INT32_MIN ), Imath::V2i( INT32_MAX ) ), 12,
          "MPlayDisplayDriver::imageData: the bucket (-2147483648, -2147483648)-(2147483647, 2147483647) "
          "needs "
          "18446744073709551615 values but holds 12" },
    };
    for ( const auto &c : cases )
    {
        EXPECT_EQ( exceptionText( [&] { driver->imageData( c.box, data.data(), c.dataSize ); } ), c.message );
    }
    // A bucket with more values than it needs is taken.
    driver->imageData( Imath::Box2i( Imath::V2i( 5, 6 ), Imath::V2i( 5, 6 ) ), data.data(), data.size() );
    driver->imageClose();
    // The size would be right, one pixel and three values, so it is the closed state that is
    // refused.
    EXPECT_EQ( exceptionText( [&] { driver->imageData( Imath::Box2i( Imath::V2i( 0 ) ), data.data(), 3 ); } ),
               "MPlayDisplayDriver::imageData: the image is closed" );
    driver->imageClose();

    // Only the headers and the one bucket taken reached the viewer.
    const std::string expected = le( { 0x684d5030, 640, 480, 0, 0, 1, 0, 0 } ) +
                                 le( { 0, 1, 0, 3, 0, 0, 0, 0 } ) + "C" + le( { -1, 0, 0, 0, 5, 5, 6, 6 } ) +
                                 floatBytes( { 1.0f, 1.0f, 1.0f } );
    // The one pixel takes the first 3 of the 12 values offered; the other 9 must not appear in the
    // stream.
    EXPECT_EQ( ViewerTest::readFile( captured ), expected );
}

// Bad channels and unfinished quoting must be found before the viewer is launched. The first row
// is the control: it shows that a launch does leave the file whose absence the other rows check.
TEST( MPlayDisplayDriverTest, StartsNoViewerWhenTheImageCannotBeShown )
{
    const std::filesystem::path scratch = ViewerTest::scratchDirectory( "start" );
    const std::filesystem::path started = scratch / "started";
    const ScopedEnvironment environment(
        { { "PATH", pathWith( scriptViewer( scratch, "touch \"$STARTED\"" ) ) },
          { "STARTED", started.string() } } );
    const struct
    {
        std::vector<std::string> channels;
        const char *extra;
        const char *message;
    } cases[] = {
        { { "R", "G", "B" }, "", "" },
        { { "R", "G" }, "", "MPlayDisplayDriver only supports 1, 3, and 4 channel images" },
        { { "R", "G", "B" }, "-t 'open", "No closing quotation in arguments \"-t 'open\"" },
        { { "R", "G", "B" }, "-t \\", "No escaped character in arguments \"-t \\\"" },
    };
    for ( const auto &c : cases )
    {
        SCOPED_TRACE( c.message );
        std::filesystem::remove( started );
        std::string message;
        try
        {
            // The pointer lives inside the try block, so the viewer has ended before the file is
            // looked for below.
            MPlayDisplayDriverPtr driver =
                new MPlayDisplayDriver( g_window, g_window, c.channels, extraArguments( c.extra ) );
            // Destroying an open driver closes the pipe and waits for the viewer.
        }
        catch ( const Tavik::Exception &e )
        {
            message = e.what();
        }
        EXPECT_EQ( message, c.message );
        EXPECT_EQ( std::filesystem::exists( started ), !*c.message );
    }
}

TEST( MPlayDisplayDriverTest, ReportsAViewerThatCannotBeStarted )
{
    const std::filesystem::path scratch = ViewerTest::scratchDirectory( "missing" );
    const std::filesystem::path empty = scratch / "empty";
    const std::filesystem::path unusable = scratch / "unusable";
    std::filesystem::create_directories( empty );
    std::filesystem::create_directories( unusable );
    std::ofstream( unusable / "imdisplay" ) << "not a program\n";
    chmod( ( unusable / "imdisplay" ).c_str(), 0644 );

    const struct
    {
        std::filesystem::path path;
        const char *message;
    } cases[] = {
        { empty, "MPlayDisplayDriver: cannot start \"imdisplay\": No such file or directory" },
        { unusable, "MPlayDisplayDriver: cannot start \"imdisplay\": Permission denied" },
    };
    for ( const auto &c : cases )
    {
        // PATH leaves out the system's directories, where an installed imdisplay could be found
        // and started.
        const ScopedEnvironment environment( { { "PATH", c.path.string() } } );
        EXPECT_EQ( exceptionText( [] { new MPlayDisplayDriver( g_window, g_window, { "Y" }, nullptr ); } ),
                   c.message );
    }
}

// Tells whether a SIGPIPE has been raised but is held back by the signal mask, for this thread or
// for the process.
bool sigpipePending()
{
    sigset_t pending;
    sigpending( &pending );
    return sigismember( &pending, SIGPIPE );
}

// A viewer that ends at once: the driver's writes then fail quietly, and the broken-pipe signal
// neither ends the test program (which keeps the default action) nor is left pending, nor takes a
// signal that the host itself has pending.
TEST( MPlayDisplayDriverTest, SurvivesAViewerThatEndsEarly )
{
    const std::filesystem::path scratch = ViewerTest::scratchDirectory( "early" );
    // The script ends without reading its input, so the pipe loses its reader while the driver is
    // writing.
    const ScopedEnvironment environment( { { "PATH", pathWith( scriptViewer( scratch, "exit 0" ) ) } } );
    // signal returns the action it replaces, so this line sets the default and also asserts that
    // it was in force. Under it, an unblocked SIGPIPE ends the process.
    ASSERT_EQ( signal( SIGPIPE, SIG_DFL ), SIG_DFL );

    // More than a pipe holds, so that a write is still under way when the viewer has gone.
    const Imath::Box2i box( Imath::V2i( 0, 0 ), Imath::V2i( 511, 511 ) );
    const std::vector<float> data( 512 * 512, 0.5f );

    for ( bool hostHasOnePending : { false, true } )
    {
        SCOPED_TRACE( hostHasOnePending ? "host signal pending" : "nothing pending" );
        sigset_t pipeSignal, before, after;
        sigemptyset( &pipeSignal );
        sigaddset( &pipeSignal, SIGPIPE );
        if ( hostHasOnePending )
        {
            // Blocking comes first, as the signal would otherwise end the program at once.
            // pthread_kill leaves it pending on this thread, the one that calls the driver.
            pthread_sigmask( SIG_BLOCK, &pipeSignal, nullptr );
            pthread_kill( pthread_self(), SIGPIPE );
        }
        // With a null set this changes nothing and reads the current mask.
        pthread_sigmask( SIG_SETMASK, nullptr, &before );

        DisplayDriverPtr driver = new MPlayDisplayDriver( g_window, g_window, { "Y" }, nullptr );
        driver->imageData( box, data.data(), data.size() );
        // The first call cannot finish writing while the pipe is full and has a reader, so this
        // one starts with the viewer already gone.
        driver->imageData( box, data.data(), data.size() );
        driver->imageClose();

        pthread_sigmask( SIG_SETMASK, nullptr, &after );
        EXPECT_EQ( sigismember( &after, SIGPIPE ), sigismember( &before, SIGPIPE ) );
        EXPECT_EQ( sigpipePending(), hostHasOnePending );
        EXPECT_EQ( signal( SIGPIPE, SIG_DFL ), SIG_DFL );
        if ( hostHasOnePending )
        {
            const timespec noWait = { 0, 0 };
            // Takes the pending signal without waiting. This must precede the unblocking, which
            // would otherwise deliver the signal and end the program.
            EXPECT_EQ( sigtimedwait( &pipeSignal, nullptr, &noWait ), SIGPIPE );
            pthread_sigmask( SIG_UNBLOCK, &pipeSignal, nullptr );
        }
    }
}

} // namespace
