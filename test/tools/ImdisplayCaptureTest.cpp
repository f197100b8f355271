#include "helpers/ViewerTestSupport.h"

#include "TavikImage/MPlayPipeAlgo.h"

#include "Tavik/CompoundData.h"
#include "Tavik/VectorTypedData.h"

#include <OpenImageIO/imageio.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

using namespace TavikImage;

namespace
{

// A 2 x 2 image of one three-channel plane "C", all four pixels in one tile at (10, 20).
std::string smallStream()
{
    std::string bytes;
    // The headers come from the outside in, image, plane, tile, and the tile's values follow its
    // header directly.
    MPlayPipeAlgo::appendImageHeader( bytes, 2, 2, 1 );
    MPlayPipeAlgo::appendPlaneHeader( bytes, 0, "C", 3 );
    // Both corners belong to the box, so 10 to 11 by 20 to 21 is 2 x 2 pixels.
    MPlayPipeAlgo::appendTileHeader( bytes, 0, Imath::Box2i( Imath::V2i( 10, 20 ), Imath::V2i( 11, 21 ) ) );
    // Four pixels of three channels, interleaved: the first pixel is 1, 2, 3. That makes 12 floats
    // or 48 bytes, the total that the truncation message below counts against.
    const float values[12] = { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12 };
    bytes.append( reinterpret_cast<const char *>( values ), sizeof( values ) );
    return bytes;
}

// The output file may be named by the option or by the environment, and the option wins when both
// are given. The first two cases also swap the order of -o and -Z.
TEST( ImdisplayCaptureTest, WritesTheImageToTheNamedFile )
{
    const std::filesystem::path scratch = ViewerTest::scratchDirectory( "writes" );
    const std::string program = ViewerTest::captureProgram().string();
    const std::string byOption = ( scratch / "option.tvo" ).string();
    const std::string byEnvironment = ( scratch / "environment.tvo" ).string();
    const std::string ignored = ( scratch / "ignored.tvo" ).string();

    const struct
    {
        const char *what;
        std::vector<std::string> arguments;
        const char *environment;
        // The one file that the case must produce.
        std::string written;
    } cases[] = {
        { "--output",
          { program, "-f", "-p", "-o", "10", "20", "-Z", "4", "3", "--output", byOption, "--title", "a b" },
          nullptr,
          byOption },
        { "environment",
          { program, "-f", "-p", "-Z", "4", "3", "-o", "10", "20" },
          byEnvironment.c_str(),
          byEnvironment },
        { "--output wins",
          { program, "-o", "10", "20", "-Z", "4", "3", "--output", byOption },
          ignored.c_str(),
          byOption },
    };
    for ( const auto &c : cases )
    {
        SCOPED_TRACE( c.what );
        // Two cases write option.tvo, so without this the third could pass on the file left by the
        // first.
        std::filesystem::remove( c.written );
        if ( c.environment )
        {
            // This changes the test process itself; posix_spawn passes its environment on to the
            // viewer.
            setenv( "TAVIK_IMDISPLAY_OUTPUT", c.environment, 1 );
        }
        else
        {
            unsetenv( "TAVIK_IMDISPLAY_OUTPUT" );
        }
        const ViewerTest::RunResult result = ViewerTest::run( c.arguments, smallStream(), scratch );
        // Cleared before the first assertion that can leave the test, so that a failure does not
        // carry the variable into later tests.
        unsetenv( "TAVIK_IMDISPLAY_OUTPUT" );
        ASSERT_EQ( result.exitStatus, 0 ) << result.standardError;
        // Only the last case names this file, through the environment, where --output must
        // override it.
        EXPECT_FALSE( std::filesystem::exists( ignored ) );

        ImagePrimitivePtr image = ViewerTest::readImage( c.written );
        ASSERT_TRUE( image );
        // The display window comes from the arguments and includes its last pixel: 10 + 4 - 1 = 13
        // and 20 + 3 - 1 = 22.
        EXPECT_EQ( image->getDisplayWindow(), Imath::Box2i( Imath::V2i( 10, 20 ), Imath::V2i( 13, 22 ) ) );
        EXPECT_EQ( image->getDataWindow(), Imath::Box2i( Imath::V2i( 10, 20 ), Imath::V2i( 11, 21 ) ) );
        // The plane's channels come out as plain R, G and B. Green is the second of each three
        // values: 2, 5, 8 and 11.
        const Tavik::FloatVectorData *green = image->getChannel<float>( "G" );
        ASSERT_TRUE( green );
        EXPECT_EQ( green->readable(), std::vector<float>( { 2, 5, 8, 11 } ) );
        // The image carries the command line it was captured with, less the program's name, hence
        // begin() + 1 in the comparison.
        const Tavik::StringVectorData *arguments =
            image->blindData()->member<Tavik::StringVectorData>( "imdisplayArguments" );
        ASSERT_TRUE( arguments );
        EXPECT_EQ( arguments->readable(),
                   std::vector<std::string>( c.arguments.begin() + 1, c.arguments.end() ) );
    }
}

// Other extensions go through the image writer; OpenImageIO reads the file back independently.
TEST( ImdisplayCaptureTest, WritesImageFilesOfOtherFormats )
{
    const std::filesystem::path scratch = ViewerTest::scratchDirectory( "formats" );
    const std::string output = ( scratch / "captured.exr" ).string();
    // The origin is one pixel up and left of the tile, so a data window wrongly taken from -o, or
    // a tile placed relative to it, would show.
    const ViewerTest::RunResult result = ViewerTest::run(
        { ViewerTest::captureProgram().string(), "-o", "9", "19", "-Z", "4", "3", "--output", output },
        smallStream(), scratch );
    ASSERT_EQ( result.exitStatus, 0 ) << result.standardError;

    auto in = OIIO::ImageInput::open( output );
    ASSERT_TRUE( in ) << OIIO::geterror();
    const OIIO::ImageSpec &spec = in->spec();
    EXPECT_EQ( std::vector<int>( { spec.x, spec.y, spec.width, spec.height } ),
               std::vector<int>( { 10, 20, 2, 2 } ) );
    // The full window is the display window as origin and size, straight from -o 9 19 and -Z 4 3.
    EXPECT_EQ( std::vector<int>( { spec.full_x, spec.full_y, spec.full_width, spec.full_height } ),
               std::vector<int>( { 9, 19, 4, 3 } ) );
    EXPECT_EQ( spec.channelnames, std::vector<std::string>( { "R", "G", "B" } ) );
    std::vector<float> pixels( 12 );
    // Channels 0 up to but not including 3, for 2 x 2 pixels, fill the 12 floats.
    ASSERT_TRUE( in->read_image( 0, 0, 0, 3, OIIO::TypeDesc::FLOAT, pixels.data() ) );
    EXPECT_EQ( pixels, std::vector<float>( { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12 } ) );
}

// Exit status 1 stands for a stream or output file that fails, 2 for arguments that are refused.
TEST( ImdisplayCaptureTest, ReportsBadInputAndArgumentsWithoutWriting )
{
    const std::filesystem::path scratch = ViewerTest::scratchDirectory( "refuses" );
    const std::string program = ViewerTest::captureProgram().string();
    const std::string output = ( scratch / "out.tvo" ).string();
    // A value inherited from the caller would give the "no output" case a file to write.
    unsetenv( "TAVIK_IMDISPLAY_OUTPUT" );

    std::string truncated = smallStream();
    // The stream ends with the 48 bytes of values, so 43 of them remain.
    truncated.resize( truncated.size() - 5 );
    std::string badMagic = smallStream();
    // The fourth byte is the highest of the number in the message: 'x' is 0x78, which turns
    // 0x684d5030 into 0x784d5030.
    badMagic[3] = 'x';

    // Complete, valid arguments, so that the two cases using them can fail only through their
    // input.
    const std::vector<std::string> good = { program, "-f", "-p", "-o",       "0",   "0",
                                            "-Z",    "4",  "3",  "--output", output };
    // In "past the coordinates" the last column would be 2147483647 + 2 - 1, more than an int
    // holds, while the origin alone still fits.
    const struct
    {
        const char *what;
        std::vector<std::string> arguments;
        std::string input;
        int exitStatus;
        std::string message;
    } cases[] = {
        { "truncated values", good, truncated, 1,
          "imdisplay-capture: MPlayPipeAlgo::readStream: stream ends inside the values of tile 0 (43 of 48 "
          "bytes)\n" },
        { "magic", good, badMagic, 1,
          "imdisplay-capture: MPlayPipeAlgo::readStream: the image header starts with 0x784d5030 instead of "
          "0x684d5030\n" },
        { "unwritable output",
          { program, "-o", "0", "0", "-Z", "4", "3", "--output", ( scratch / "x.unknown" ).string() },
          smallStream(),
          1,
          ( "imdisplay-capture: Unrecognised output file format for \"" + ( scratch / "x.unknown" ).string() +
            "\".\n" ) },
        { "no origin",
          { program, "-Z", "4", "3", "--output", output },
          smallStream(),
          2,
          "imdisplay-capture: -o X Y and -Z WIDTH HEIGHT are required\n" },
        { "short -Z",
          { program, "-o", "0", "0", "-Z", "4" },
          smallStream(),
          2,
          "imdisplay-capture: -Z takes two integers\n" },
        { "not a number",
          { program, "-o", "0", "0x", "-Z", "4", "3" },
          smallStream(),
          2,
          "imdisplay-capture: -o takes integers, not \"0x\"\n" },
        { "empty size",
          { program, "-o", "0", "0", "-Z", "0", "3", "--output", output },
          smallStream(),
          2,
          "imdisplay-capture: -Z takes a positive width and height, not 0 3\n" },
        { "past the coordinates",
          { program, "-o", "2147483647", "0", "-Z", "2", "3", "--output", output },
          smallStream(),
          2,
          "imdisplay-capture: the display window of -o and -Z reaches past the largest coordinate\n" },
        { "no output",
          { program, "-o", "0", "0", "-Z", "4", "3" },
          smallStream(),
          2,
          "imdisplay-capture: no output file: give --output FILE or set TAVIK_IMDISPLAY_OUTPUT\n" },
        { "output without a name",
          { program, "-o", "0", "0", "-Z", "4", "3", "--output" },
          smallStream(),
          2,
          "imdisplay-capture: --output takes a file name\n" },
    };
    for ( const auto &c : cases )
    {
        SCOPED_TRACE( c.what );
        const ViewerTest::RunResult result = ViewerTest::run( c.arguments, c.input, scratch );
        EXPECT_EQ( result.exitStatus, c.exitStatus );
        // Usage errors add the usage line after the message.
        EXPECT_EQ( result.standardError.substr( 0, c.message.size() ), c.message );
        // The truncated stream has good headers and most of its values, and still must not leave a
        // partial image.
        EXPECT_FALSE( std::filesystem::exists( output ) );
    }
}

} // namespace
