/*
 * Exercises the image writer from outside: a test builds an image in memory, writes it into a
 * directory of its own and judges the result by other means than the writer itself, such as
 * OpenImageIO's reader, the iinfo, idiff and oiiotool programs, or our own ImageReader. The path
 * of a good write runs from image through format settings and colour conversion to pixels and
 * metadata. The path of a bad one must end in an exception that leaves an older file and the
 * directory as they were. Tests share the process, so environment variables, resource limits and
 * mounts are shared state, and those a test changes for itself it puts back before it ends.
 */
#include "TavikImage/ImageWriter.h"

#include "ImageFileTestSupport.h"

#include "Tavik/AtomicFile.h"
#include "Tavik/BoxAlgo.h"
#include "Tavik/CompoundData.h"
#include "Tavik/Exception.h"
#include "Tavik/MessageHandler.h"
#include "Tavik/SimpleTypedData.h"
#include "Tavik/VectorTypedData.h"
#include "Tavik/Version.h"
#include "TavikImage/ImageReader.h"

#include <OpenImageIO/imageio.h>

#include <gtest/gtest.h>

#include <climits>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <sys/utsname.h>
#include <unistd.h>

using namespace TavikImage;
using namespace Tavik;
using namespace ImageFileTest;

namespace
{

// Without $OCIO the library uses the configuration bundled with it (the build tree's copy here).
const bool g_bundledColourConfiguration = ( unsetenv( "OCIO" ), true );

// A smooth value, distinct per channel and pixel, within 0 to 1.
float gradient( int c, int x, int y )
{
    // Over the usual 64 by 32 window the largest value, at x 63, y 31 and channel 2, is 0.05 +
    // 0.2953 + 0.2906 + 0.2 = 0.836, so an integer file can hold the image without clipping. The
    // channel index is the position in the list of names given to makeImage, not the position in
    // the file.
    return 0.05f + 0.3f * float( x ) / 64.0f + 0.3f * float( y ) / 32.0f + 0.1f * float( c );
}

// Gives each test a scratch directory and the helpers to write, read back and list files in it.
// The helpers that need no directory are static and take full file names, so a test passes path(
// name ) to them.
class ImageWriterTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The directory carries the test's name, so tests cannot see each other's files. The
        // checks that list the directory rely on it being empty when the test starts.
        dir = scratchDirectory( std::string( "ImageWriterTest/" ) +
                                ::testing::UnitTest::GetInstance()->current_test_info()->name() );
        // The writer records the user as the file's Artist, so a known name makes that line
        // predictable wherever the tests run.
        setenv( "USER", "tester", 1 );
    }

    // Only joins the names: nothing is created, and a name with slashes in it gives a path in
    // directories that may not exist yet.
    std::string path( const std::string &name ) const { return dir + "/" + name; }

    // A change made to the writer between its construction and its write. An empty one means the
    // default settings.
    typedef std::function<void( ImageWriter * )> Configure;

    // Throws whatever the writer throws, so tests of failure wrap this call in a try block, and in
    // other tests an exception fails the test by itself.
    static void write( ObjectPtr image, const std::string &file, const Configure &configure = Configure() )
    {
        ImageWriterPtr writer = new ImageWriter( image, file );
        // Calling an empty std::function throws std::bad_function_call, so the default argument
        // has to be caught here.
        if ( configure )
        {
            configure( writer.get() );
        }
        writer->write();
    }

    // Sets a format setting by its dotted name, such as "tiff.dataType", where the first part is
    // the format. It serves string settings only: the integer jpeg.quality is set directly by the
    // test that needs it.
    static void setSetting( ImageWriter *writer, const std::string &setting, const std::string &value )
    {
        StringParameter *p =
            runTimeCast<StringParameter>( writer->formatSettingsParameter()->descendant( setting ) );
        // A failed ASSERT returns from this function alone. The caller goes on to write with the
        // setting unchanged, but the test is already marked as failed and the message names the
        // setting.
        ASSERT_TRUE( p ) << setting;
        p->setTypedValue( value );
    }

    // With raw left false the reader converts the file's colours to linear, the inverse of what
    // the writer does by default, so the values can be compared with the source image. The result
    // is null if what was read is not an image.
    static ImagePrimitivePtr read( const std::string &file, bool raw = false )
    {
        ImageReaderPtr reader = new ImageReader( file );
        reader->rawChannelsParameter()->setTypedValue( raw );
        return runTimeCast<ImagePrimitive>( reader->read() );
    }

    // All channels of a file as OpenImageIO itself reads them, interleaved, in the file's own range.
    static std::vector<float> peerPixels( const std::string &file, OIIO::ImageSpec *spec = nullptr )
    {
        auto input = OIIO::ImageInput::open( file );
        EXPECT_TRUE( input ) << OIIO::geterror();
        // EXPECT does not leave the function, so a file that failed to open must be stopped here
        // before the null input is used. The caller then gets no pixels.
        if ( !input )
        {
            return {};
        }
        if ( spec )
        {
            *spec = input->spec();
        }
        // Sample c of pixel i is at i * nchannels + c, with rows from the top. The count covers
        // the stored data window, which in an EXR file can differ from the display window.
        std::vector<float> values( input->spec().image_pixels() * input->spec().nchannels );
        // Asking for floats makes OpenImageIO scale integer samples to 0 to 1: a stored 8-bit 51
        // arrives as 51 / 255 = 0.2. No colour conversion takes place.
        EXPECT_TRUE( input->read_image( 0, 0, 0, input->spec().nchannels, OIIO::TypeFloat, values.data() ) );
        return values;
    }

    // Lists one level only, directories included. Names that start with a dot are listed too,
    // which is how a temporary left behind by a write is noticed.
    static std::vector<std::string> filesIn( const std::string &directory )
    {
        std::vector<std::string> names;
        for ( const auto &entry : std::filesystem::directory_iterator( directory ) )
        {
            names.push_back( entry.path().filename().string() );
        }
        // A directory is iterated in no particular order, and the callers compare the whole list
        // with an expected one.
        std::sort( names.begin(), names.end() );
        return names;
    }

    // Set by SetUp before the body of a test runs.
    std::string dir;
};

// Covers both ways to the writer: Writer::create, which picks a writer from the image and the file
// name, and canWrite, which answers for one image without making a writer.
TEST_F( ImageWriterTest, IsFoundThroughTheRegistryForImagesItCanWrite )
{
    // The corners of a box are inclusive, so this image is 4 by 4 and a valid channel has 16
    // values. The sizes of the channels below follow from that.
    ImagePrimitivePtr image = makeImage( box( 0, 0, 3, 3 ), box( 0, 0, 3, 3 ), { "R", "G", "B" }, gradient );
    WriterPtr writer = Writer::create( image, path( "x.tif" ) );
    ASSERT_TRUE( runTimeCast<ImageWriter>( writer ) );
    // Pins the numeric id and the name, so a change to either shows up here.
    EXPECT_EQ( writer->typeId(), Tavik::TypeId( 104003 ) );
    EXPECT_STREQ( writer->typeName(), "ImageWriter" );
    EXPECT_TRUE( runTimeCast<ImageWriter>( Writer::create( image, path( "x.exr" ) ) ) );

    // Four values fit the 2 by 2 window, so the element type is the only reason left to reject
    // this image.
    ImagePrimitivePtr shorts = new ImagePrimitive( box( 0, 0, 1, 1 ), box( 0, 0, 1, 1 ) );
    shorts->channels["R"] = new ShortVectorData( std::vector<short>( 4 ) );
    // Each faulty image starts as a copy and has one channel replaced or added. The first image
    // stays valid, which the "float" case depends on.
    ImagePrimitivePtr mixed = image->copy();
    mixed->channels["A"] = new HalfVectorData( std::vector<half>( 16 ) );
    ImagePrimitivePtr wrongSize = image->copy();
    wrongSize->channels["R"] = new FloatVectorData( std::vector<float>( 3 ) );
    ImagePrimitivePtr nullChannel = image->copy();
    nullChannel->channels["R"] = nullptr;
    ImagePrimitivePtr halves = new ImagePrimitive( box( 0, 0, 1, 1 ), box( 0, 0, 1, 1 ) );
    halves->channels["Y"] = new HalfVectorData( std::vector<half>( 4 ) );
    struct Case
    {
        const char *what;
        ObjectPtr object;
        bool expected;
    };
    const Case cases[] = {
        { "float", image, true },
        { "half", halves, true },
        { "no channels", new ImagePrimitive( box( 0, 0, 1, 1 ), box( 0, 0, 1, 1 ) ), false },
        { "short", shorts, false },
        { "mixed", mixed, false },
        { "wrong size", wrongSize, false },
        { "null channel", nullChannel, false },
        { "not an image", new FloatData( 1 ), false },
    };
    for ( const Case &c : cases )
    {
        // The file name is the same for every case, so the answers differ because of the object
        // alone.
        EXPECT_EQ( ImageWriter::canWrite( c.object, "x.exr" ), c.expected ) << c.what;
    }
}

// Writes one image once per format, data type and compression, then checks what iinfo reports and
// how far the values move on the way out and back through our reader.
TEST_F( ImageWriterTest, RoundTripsThroughEachFormatAndSetting )
{
    struct Case
    {
        std::string file;
        Configure configure;
        const char *pixelType; // as iinfo names it
        const char *compression;
        // Largest absolute difference allowed between a value written and the value read back, in
        // linear light. 0 demands identical floats.
        double tolerance;
    };
    auto settings = []( std::vector<std::pair<std::string, std::string>> values )
    {
        // The list is captured by value, because the returned function is stored in a case and
        // runs long after the argument has gone.
        return [values]( ImageWriter *w )
        {
            for ( const auto &v : values )
            {
                setSetting( w, v.first, v.second );
            }
        };
    };
    // The 8-bit tolerance follows from the sRGB curve. Rounding is off by at most half a code, 1 /
    // 510 = 0.00196, and near the image's brightest value of 0.836 the curve back to linear is
    // about 2.05 times as steep, which gives 0.0040, below 0.005. OpenEXR has no double pixels, so
    // the "double" setting is expected to give a float file.
    std::vector<Case> cases = {
        { "default.exr", Configure(), "half", "zips", 2e-3 },
        { "float.exr", settings( { { "openexr.dataType", "float" } } ), "float", "zips", 0 },
        { "double.exr", settings( { { "openexr.dataType", "double" } } ), "float", "zips", 1e-7 },
        { "8.tif", Configure(), "uint8", "zip", 5e-3 },
        { "16.tif", settings( { { "tiff.dataType", "uint16" }, { "tiff.compression", "lzw" } } ), "uint16",
          "lzw", 1e-4 },
        { "float.tif", settings( { { "tiff.dataType", "float" }, { "tiff.compression", "none" } } ), "float",
          "none", 0 },
        { "x.png", Configure(), "uint8", "", 5e-3 },
        { "x.jpg", Configure(), "uint8", "", 0.03 },
        { "8.dpx", settings( { { "dpx.dataType", "uint8" } } ), "uint8", "", 5e-3 },
        { "16.dpx", settings( { { "dpx.dataType", "uint16" } } ), "uint16", "", 1e-4 },
    };
    // Lossless compressions keep the half values; the lossy ones stay close on a smooth image.
    for ( const char *compression : { "none", "rle", "zip", "piz", "pxr24", "b44", "b44a", "dwaa", "dwab" } )
    {
        // Tests for a prefix, so "b44a", "dwaa" and "dwab" count as lossy as well. PXR24 drops
        // bits from 32-bit floats only, so for the half pixels written here it belongs with the
        // lossless ones.
        const bool lossy =
            std::string( compression ).find( "b44" ) == 0 || std::string( compression ).find( "dwa" ) == 0;
        cases.push_back( { std::string( compression ) + ".exr",
                           settings( { { "openexr.compression", compression } } ), "half", compression,
                           lossy ? 0.02 : 2e-3 } );
    }

    ImagePrimitivePtr image =
        makeImage( box( 0, 0, 63, 31 ), box( 0, 0, 63, 31 ), { "R", "G", "B" }, gradient );
    for ( const Case &c : cases )
    {
        const std::string file = path( c.file );
        write( image, file, c.configure );
        const std::string info = iinfo( file );
        // iinfo pads each size to four columns, so 32 has three spaces in front of it. The
        // expected strings in this and later tests depend on that layout.
        EXPECT_NE( info.find( "64 x   32, 3 channel, " + std::string( c.pixelType ) ), std::string::npos )
            << c.file << "\n"
            << info;
        // An empty name means that the case makes no claim about compression.
        if ( *c.compression )
        {
            // The text stops before the closing quote, so a value with more after the name, such
            // as a compression level, still matches.
            EXPECT_NE( info.find( "compression: \"" + std::string( c.compression ) ), std::string::npos )
                << c.file << "\n"
                << info;
        }

        ImagePrimitivePtr back = read( file );
        ASSERT_TRUE( back ) << c.file;
        // Compared before the values, because equal value counts alone would not show that the
        // window had moved.
        EXPECT_EQ( back->getDataWindow(), image->getDataWindow() ) << c.file;
        // One maximum over all three channels, so a case yields a single number to compare with
        // its tolerance. The differences are taken in double so that the subtraction adds no float
        // rounding of its own.
        double worst = 0;
        for ( const char *name : { "R", "G", "B" } )
        {
            const std::vector<float> &original = image->getChannel<float>( name )->readable();
            const std::vector<float> &loaded = back->getChannel<float>( name )->readable();
            ASSERT_EQ( loaded.size(), original.size() ) << c.file;
            for ( size_t i = 0; i < original.size(); ++i )
            {
                worst = std::max( worst, std::abs( double( loaded[i] ) - original[i] ) );
            }
        }
        EXPECT_LE( worst, c.tolerance ) << c.file;
    }
}

// Checks 10-bit DPX twice: with raw channels the numbers go in as they are, and by default they go
// through the Cineon curve. The second file is also converted back by oiiotool, so the curve is
// judged by other code than the writer's.
TEST_F( ImageWriterTest, TenBitDpxWritesCineonCodesOrRawValues )
{
    ImagePrimitivePtr image =
        makeImage( box( 0, 0, 63, 31 ), box( 0, 0, 63, 31 ), { "R", "G", "B" }, gradient );
    write( image, path( "raw.dpx" ),
           []( ImageWriter *w ) { w->rawChannelsParameter()->setTypedValue( true ); } );
    const std::string info = iinfo( path( "raw.dpx" ) );
    EXPECT_NE( info.find( "3 channel, uint10 dpx" ), std::string::npos ) << info;
    const std::vector<float> stored = peerPixels( path( "raw.dpx" ) );
    const std::vector<float> &red = image->getChannel<float>( "R" )->readable();
    for ( size_t i = 0; i < red.size(); ++i )
    {
        // Red is the first of three interleaved channels. The tolerance is a whole code, not half
        // a code, because the output truncates to 10 bits instead of rounding.
        ASSERT_NEAR( stored[i * 3], red[i], 1.0 / 1023 ) << i;
    }

    // Linear values go out as Cineon codes, and OpenImageIO, through the same configuration, gives
    // them back.
    write( image, path( "log.dpx" ) );
    const std::vector<float> codes = peerPixels( path( "log.dpx" ) );
    // The assignment in front of the command sets OCIO for that one process, so oiiotool uses the
    // same configuration as the writer while this process keeps running without the variable.
    runChecked( "OCIO=" + quote( bundledColourConfiguration() ) + " oiiotool " + quote( path( "log.dpx" ) ) +
                " --colorconvert Cineon linear -d float -o " + quote( path( "back.exr" ) ) );
    const std::vector<float> back = peerPixels( path( "back.exr" ) );
    ASSERT_EQ( back.size(), codes.size() );
    const char *names[] = { "R", "G", "B" };
    for ( int c = 0; c < 3; ++c )
    {
        const std::vector<float> &linear = image->getChannel<float>( names[c] )->readable();
        for ( size_t i = 0; i < linear.size(); ++i )
        {
            // The code is a real number on the 0 to 1023 scale, which is why the stored value is
            // multiplied by 1023 before the two are compared.
            const double code = linearToCineon( linear[i] );
            // OpenImageIO's DPX output truncates to 10 bits, so a code may be one below the nearest.
            ASSERT_NEAR( codes[i * 3 + c] * 1023.0, code, 1.0 + 1e-3 ) << names[c] << " " << i;
            // The curve is logarithmic, so one code spans more linear light the brighter the value
            // is. Measuring the span at each value keeps the check strict in the shadows without
            // failing in the highlights.
            const double step = cineonToLinear( code + 1 ) - cineonToLinear( code );
            ASSERT_NEAR( back[i * 3 + c], linear[i], 1.01 * step ) << names[c] << " " << i;
        }
    }
}

// An image that was read from a file carries that file's bit depth in its blind data. These cases
// plant a depth that contradicts the setting, or the default where no setting is given, and expect
// the depth of the setting or the default.
TEST_F( ImageWriterTest, BitDepthComesFromTheSettingsNeverFromABitDepthInBlindData )
{
    struct Case
    {
        std::string file;
        int blindBits; // as a read file leaves it in the blind data
        std::string setting;
        std::string expected; // as iinfo names the pixels
    };
    const std::vector<Case> cases = {
        // A 32-bit float TIFF's depth made OpenImageIO's DPX output refuse the 16-bit write.
        { "from-float.dpx", 32, "dpx.dataType=uint16", "3 channel, uint16 dpx" },
        { "from-ten.dpx", 10, "dpx.dataType=uint16", "3 channel, uint16 dpx" },
        { "from-twelve.dpx", 12, "", "3 channel, uint10 dpx" },
        { "from-ten.tif", 10, "tiff.dataType=uint16", "3 channel, uint16 tiff" },
        { "from-ten-8.tif", 10, "", "3 channel, uint8 tiff" },
    };
    for ( const Case &c : cases )
    {
        SCOPED_TRACE( c.file );
        ImagePrimitivePtr image =
            makeImage( box( 0, 0, 15, 7 ), box( 0, 0, 15, 7 ), { "R", "G", "B" }, gradient );
        // Planted directly instead of by reading a file, so the depth can be any number, also one
        // that the target format would not use.
        image->blindData()->writable()["oiio:BitsPerSample"] = new IntData( c.blindBits );
        write( image, path( c.file ),
               [&c]( ImageWriter *w )
               {
                   // An empty setting tests the default type of the format: 10 bits for DPX and 8
                   // bits for TIFF, whatever the blind data says.
                   if ( !c.setting.empty() )
                   {
                       // Splits "dpx.dataType=uint16" at index 12 into "dpx.dataType" and
                       // "uint16".
                       const size_t equals = c.setting.find( '=' );
                       setSetting( w, c.setting.substr( 0, equals ), c.setting.substr( equals + 1 ) );
                   }
               } );
        const std::string info = iinfo( path( c.file ) );
        EXPECT_NE( info.find( c.expected ), std::string::npos ) << info;
        // The pixel type could be right while the header still repeats the old depth, so the text
        // is searched for as well.
        EXPECT_EQ( info.find( "BitsPerSample: " + std::to_string( c.blindBits ) ), std::string::npos )
            << info;
    }
}

// The transfer field must describe the values as they were converted: the log types hold Cineon
// codes, while 16-bit data holds sRGB.
TEST_F( ImageWriterTest, DpxHeadersStateTheTransferOfTheirValues )
{
    ImagePrimitivePtr image =
        makeImage( box( 0, 0, 15, 7 ), box( 0, 0, 15, 7 ), { "R", "G", "B" }, gradient );
    struct Case
    {
        std::string file;
        std::string dataType;
        std::string transfer;
    };
    const Case cases[] = {
        { "log.dpx", "uint10", "Logarithmic" },
        { "log12.dpx", "uint12", "Logarithmic" },
        // sRGB has no DPX transfer code of its own; it is not "Linear", which the values are not.
        { "display.dpx", "uint16", "Undefined" },
    };
    for ( const Case &c : cases )
    {
        write( image, path( c.file ),
               [&c]( ImageWriter *w ) { setSetting( w, "dpx.dataType", c.dataType ); } );
        OIIO::ImageSpec spec;
        // Called for the header it copies into spec. The pixels are not used.
        peerPixels( path( c.file ), &spec );
        EXPECT_EQ( spec.get_string_attribute( "dpx:Transfer" ), c.transfer ) << c.file;
    }
}

// Compares the whole text of the clipping warning, so the limits, the counts and the range of the
// clipped values are all pinned. Types that hold every value must give no warning.
TEST_F( ImageWriterTest, FloatValuesAnIntegerTypeClipsAreWarnedOfOnce )
{
    // Linear values from 0 to 4 (a highlight), one per pixel, and one below 0.
    auto highlight = []( int c, int x, int y )
    { return x == 0 && y == 0 && c == 0 ? -0.5f : 4.0f * x / 15.0f; };
    ImagePrimitivePtr image =
        makeImage( box( 0, 0, 15, 1 ), box( 0, 0, 15, 1 ), { "R", "G", "B" }, highlight );
    // Runs from 0 to 20, past the top of the Cineon range, so that even the log type clips.
    ImagePrimitivePtr bright = makeImage( box( 0, 0, 15, 1 ), box( 0, 0, 15, 1 ), { "R", "G", "B" },
                                          []( int, int x, int ) { return 20.0f * x / 15.0f; } );
    // Ends at 13, above 1 but below the Cineon limit of about 13.52, so the 10-bit type must take
    // it in silence.
    ImagePrimitivePtr within = makeImage( box( 0, 0, 15, 1 ), box( 0, 0, 15, 1 ), { "R", "G", "B" },
                                          []( int, int x, int ) { return 13.0f * x / 15.0f; } );
    // One row of two half values, 0.5 and 2, shows that half channels are counted like float ones.
    // With a single value clipped, the range in the message reads "from 2 to 2".
    ImagePrimitivePtr halves = new ImagePrimitive( box( 0, 0, 1, 0 ), box( 0, 0, 1, 0 ) );
    halves->channels["Y"] = new HalfVectorData( std::vector<half>{ half( 0.5f ), half( 2.0f ) } );
    struct Case
    {
        std::string file;
        ImagePrimitivePtr image;
        Configure configure;
        std::string expected; // empty: no warning
    };
    auto dataType = []( const std::string &setting, const std::string &value )
    { return [=]( ImageWriter *w ) { setSetting( w, setting, value ); }; };
    // The counts come from 16 columns, 2 rows and 3 channels, 96 values in all. For the first
    // image, 4x / 15 is above 1 from x = 4 on, so 12 * 2 * 3 = 72 values are too high, and the
    // single -0.5 makes 73. For the bright image, 20x / 15 passes 13.52 from x = 11 on, so 5 * 2 *
    // 3 = 30 values are clipped, the lowest being 14.67.
    const std::vector<Case> cases = {
        // 12 of the 16 values of each row and channel are above 1, and one below 0.
        { "display.dpx", image, dataType( "dpx.dataType", "uint16" ),
          "\"" + path( "display.dpx" ) +
              "\" is written as uint16 in \"sRGB\", which holds the image's values from 0 to 1 only: 73 of "
              "96 "
              "values, from -0.5 to 4, are clipped." },
        { "raw.tif", image,
          []( ImageWriter *w )
          {
              w->rawChannelsParameter()->setTypedValue( true );
              setSetting( w, "tiff.dataType", "uint16" );
          },
          "\"" + path( "raw.tif" ) +
              "\" is written as uint16 without colour conversion, which holds the image's values from 0 to 1 "
              "only: 73 of 96 values, from -0.5 to 4, are clipped." },
        { "halves.tif", halves, Configure(),
          "\"" + path( "halves.tif" ) +
              "\" is written as uint8 in \"sRGB\", which holds the image's values from 0 to 1 only: 1 of 2 "
              "values, "
              "from 2 to 2, are clipped." },
        // Cineon codes hold linear light to about 13.5, and a little below 0.
        { "log.dpx", image, Configure(),
          "\"" + path( "log.dpx" ) +
              "\" is written as uint10 in \"Cineon\", which holds the image's values from -0.005651 to 13.52 "
              "only: 1 "
              "of 96 values, from -0.5 to -0.5, are clipped." },
        { "bright.dpx", bright, Configure(),
          "\"" + path( "bright.dpx" ) +
              "\" is written as uint10 in \"Cineon\", which holds the image's values from -0.005651 to 13.52 "
              "only: "
              "30 of 96 values, from 14.67 to 20, are clipped." },
        { "float.tif", image, dataType( "tiff.dataType", "float" ), "" },
        { "half.exr", image, Configure(), "" },
        { "within.dpx", within, dataType( "dpx.dataType", "uint10" ), "" },
    };
    for ( const Case &c : cases )
    {
        SCOPED_TRACE( c.file );
        Tavik::CapturingMessageHandlerPtr messages = new Tavik::CapturingMessageHandler;
        {
            // The capture covers the write alone, and the earlier handler is back before the
            // checks report anything.
            Tavik::MessageHandler::Scope scope( messages );
            write( c.image, path( c.file ), c.configure );
        }
        std::vector<std::string> warnings;
        for ( const auto &m : messages->messages() )
        {
            // A write also announces the file with an Info message, which is not what this test
            // counts.
            if ( m.level == Msg::Warning )
            {
                EXPECT_EQ( m.context, "TavikImage::ImageWriter" );
                warnings.push_back( m.message );
            }
        }
        if ( c.expected.empty() )
        {
            EXPECT_TRUE( warnings.empty() ) << ( warnings.empty() ? "" : warnings[0] );
        }
        else
        {
            // Comparing whole lists also proves the number: a second warning, say one per channel
            // or per row, would fail here.
            EXPECT_EQ( warnings, std::vector<std::string>{ c.expected } );
        }
    }
}

// Checks the header of an EXR file: the windows, the channel order, who wrote it and where, which
// entries of the blind data are passed on and which are not. The pixels are then compared through
// our own reader.
TEST_F( ImageWriterTest, FilesSayWhatTheImageIsAndWhoWroteIt )
{
    struct Case
    {
        const char *file;
        Imath::Box2i dataWindow;
        Imath::Box2i displayWindow;
        std::vector<std::string> expected;
    };
    // The first data window lies inside the display window. The second sticks out on all four
    // sides: -5 to 24 is 30 columns and -8 to 11 is 20 rows, around a display of 16 by 16.
    const Case cases[] = {
        { "inside.exr",
          box( 10, 10, 19, 19 ),
          box( 0, 0, 99, 99 ),
          { "10 x   10, 5 channel, half openexr", "pixel data origin: x=10, y=10",
            "full/display size: 100 x 100" } },
        { "outside.exr",
          box( -5, -8, 24, 11 ),
          box( 0, 0, 15, 15 ),
          { "30 x   20, 5 channel, half openexr", "pixel data origin: x=-5, y=-8",
            "full/display size: 16 x 16" } },
    };
    struct utsname names;
    // The expected HostComputer line is made from the node name of the machine that runs the test.
    ASSERT_EQ( uname( &names ), 0 );

    for ( const Case &c : cases )
    {
        ImagePrimitivePtr image =
            makeImage( c.dataWindow, c.displayWindow, { "A", "B", "G", "R", "Z" }, gradient );
        // writable() gives a reference to the map inside the image, so the entries set below are
        // what the writer sees.
        CompoundDataMap &blind = image->blindData()->writable();
        blind["note"] = new StringData( "hello" );
        // A nested compound has no direct counterpart in a file header, so its members are
        // expected under joined names: "a" holding "b" becomes "a.b".
        CompoundDataPtr nested = new CompoundData;
        nested->writable()["b"] = new IntData( 2 );
        blind["a"] = nested;
        // This entry and the four after it describe some other file. The writer has to state its
        // own format, type, compression and software, so none of these values may reach the
        // header.
        blind["oiio:ColorSpace"] = new StringData( "Bogus" );
        blind["fileFormat"] = new StringData( "png" );
        blind["dataType"] = new StringData( "uint8" );
        blind["compression"] = new StringData( "piz" );
        blind["Software"] = new StringData( "someone else" );

        Tavik::CapturingMessageHandlerPtr messages = new Tavik::CapturingMessageHandler;
        {
            Tavik::MessageHandler::Scope scope( messages );
            write( image, path( c.file ) );
        }
        const std::string info = iinfo( path( c.file ) );
        std::vector<std::string> expected = c.expected;
        // With no setting given, the compression is the default "zips", although the blind data
        // asks for "piz".
        expected.insert( expected.end(), { "channel list: R, G, B, A, Z", "compression: \"zips\"",
                                           "Software: \"Orvane " + Tavik::versionString() + "\"",
                                           "HostComputer: \"" + std::string( names.nodename ) + "\"",
                                           "Artist: \"tester\"", "note: \"hello\"", "a.b: 2" } );
        for ( const std::string &e : expected )
        {
            EXPECT_NE( info.find( e ), std::string::npos ) << c.file << ": " << e << "\n" << info;
        }
        // Searches the whole output, names and values alike, so an entry passed on under another
        // name would be found by its value.
        for ( const char *absent : { "fileFormat", "Bogus", "dataType", "someone else", "piz" } )
        {
            EXPECT_EQ( info.find( absent ), std::string::npos ) << c.file << ": " << absent << "\n" << info;
        }

        const std::vector<Tavik::CapturingMessageHandler::Message> captured = messages->messages();
        // Exactly one message, so leaving out the blind data entries and storing floats as half
        // must both happen without a warning. ASSERT, because the next lines index the first
        // message.
        ASSERT_EQ( captured.size(), 1u );
        EXPECT_EQ( captured[0].level, Tavik::Msg::Info );
        EXPECT_EQ( captured[0].context, "TavikImage::ImageWriter" );
        EXPECT_EQ( captured[0].message, "Writing " + path( c.file ) );

        // Our reader agrees on the windows and on the pixels, also for alpha and depth.
        ImagePrimitivePtr back = read( path( c.file ) );
        ASSERT_TRUE( back );
        EXPECT_EQ( back->getDataWindow(), c.dataWindow );
        EXPECT_EQ( back->getDisplayWindow(), c.displayWindow );
        for ( const char *name : { "A", "B", "G", "R", "Z" } )
        {
            // Channels are compared by name, because the file stores them as R, G, B, A, Z while
            // the image was built as A, B, G, R, Z.
            const std::vector<float> &a = image->getChannel<float>( name )->readable();
            const std::vector<float> &b = back->getChannel<float>( name )->readable();
            ASSERT_EQ( a.size(), b.size() );
            for ( size_t i = 0; i < a.size(); ++i )
            {
                ASSERT_NEAR( a[i], b[i], 2e-3 ) << name << " " << i;
            }
        }
    }
}

// Fixes the rule for choosing channels: R, G, B and A come first in that order, others follow, and
// what the format cannot hold is left out.
TEST_F( ImageWriterTest, ChannelsAreOrderedAndLimitedToWhatTheFormatHolds )
{
    struct Case
    {
        const char *file;
        std::vector<std::string> wanted;
        std::vector<std::string> imageChannels;
        std::vector<std::string> expected;
    };
    // The order of a request has no effect: asking for B and R gives R, B. JPEG keeps three
    // channels and loses the alpha, PNG keeps four, and an image of Y and Z goes into a PNG as Y
    // alone.
    const Case cases[] = {
        { "x.exr", {}, { "A", "B", "G", "R" }, { "R", "G", "B", "A" } },
        { "x.exr", { "B", "R" }, { "A", "B", "G", "R" }, { "R", "B" } },
        { "x.exr", {}, { "A", "B", "G", "R", "Z" }, { "R", "G", "B", "A", "Z" } },
        { "x.exr", {}, { "G", "depth", "R" }, { "R", "G", "depth" } },
        { "x.jpg", {}, { "A", "B", "G", "R", "Z" }, { "R", "G", "B" } },
        { "x.png", {}, { "A", "B", "G", "R", "Z" }, { "R", "G", "B", "A" } },
        { "x.png", {}, { "Y", "Z" }, { "Y" } },
    };
    for ( const Case &c : cases )
    {
        ImagePrimitivePtr image =
            makeImage( box( 0, 0, 1, 1 ), box( 0, 0, 1, 1 ), c.imageChannels, gradient );
        ImageWriterPtr writer = new ImageWriter( image, path( c.file ) );
        writer->channelNamesParameter()->setTypedValue( c.wanted );
        std::vector<std::string> names;
        // Fills the list without writing, so the rule can be tested for each case without a file.
        writer->channelsToWrite( names );
        EXPECT_EQ( names, c.expected ) << c.file;
    }

    // What is selected is what the file holds.
    ImagePrimitivePtr image =
        makeImage( box( 0, 0, 7, 7 ), box( 0, 0, 7, 7 ), { "A", "B", "G", "R" }, gradient );
    write( image, path( "rb.exr" ),
           []( ImageWriter *w ) {
               w->channelNamesParameter()->setTypedValue( { "B", "R" } );
           } );
    // The line break is part of the search, so the list has to end after B and a further channel
    // would fail the test.
    EXPECT_NE( iinfo( path( "rb.exr" ) ).find( "channel list: R, B\n" ), std::string::npos );
}

// When a format cannot store where the data sits, the writer has to fill a whole display window,
// with the data in its place and zeros around it. Data outside the display window is cut off.
TEST_F( ImageWriterTest, FormatsWithoutDisplayWindowGetTheDataPlacedInIt )
{
    struct Case
    {
        const char *file;
        Imath::Box2i dataWindow;
        Imath::Box2i displayWindow;
    };
    // Each display window is 100 by 100. The "offset" cases do not start at 0, so forgetting to
    // subtract the display origin would move the block. In "overhang", only columns 0 to 9 and
    // rows 90 to 99 of the data are left.
    const Case cases[] = {
        { "inside.png", box( 10, 10, 19, 19 ), box( 0, 0, 99, 99 ) },
        { "offset.png", box( 150, 150, 159, 159 ), box( 100, 100, 199, 199 ) },
        { "overhang.png", box( -4, 90, 9, 120 ), box( 0, 0, 99, 99 ) },
        { "offset.dpx", box( 150, 150, 159, 159 ), box( 100, 100, 199, 199 ) },
        // Storing a data window needs two pixels at least on each axis.
        { "thin.exr", box( 5, 0, 5, 99 ), box( 0, 0, 99, 99 ) },
    };
    for ( const Case &c : cases )
    {
        // Each channel has one constant value, 0.2, 0.5 or 0.8, none of them 0, so image and
        // padding can be told apart at every pixel.
        ImagePrimitivePtr image = makeImage( c.dataWindow, c.displayWindow, { "R", "G", "B" },
                                             []( int ch, int x, int y ) { return 0.2f + 0.3f * ch; } );
        write( image, path( c.file ),
               []( ImageWriter *w )
               {
                   // Raw channels keep the sRGB curve out of it, so the stored values can be
                   // compared with these constants directly.
                   w->rawChannelsParameter()->setTypedValue( true );
                   setSetting( w, "dpx.dataType", "uint16" );
               } );
        OIIO::ImageSpec spec;
        const std::vector<float> pixels = peerPixels( path( c.file ), &spec );
        // ASSERT, because the loops below index the pixels as 100 by 100 by 3.
        ASSERT_EQ( spec.width, 100 ) << c.file;
        ASSERT_EQ( spec.height, 100 ) << c.file;
        ASSERT_EQ( spec.full_width, 100 ) << c.file;
        for ( int y = 0; y < 100; ++y )
        {
            for ( int x = 0; x < 100; ++x )
            {
                // Turns a file pixel, counted from 0, into the image's coordinates. In the
                // "offset" cases, file pixel (50, 50) is image pixel (150, 150), the first one of
                // the data.
                const Imath::V2i p( c.displayWindow.min.x + x, c.displayWindow.min.y + y );
                const bool inside = c.dataWindow.intersects( p );
                for ( int ch = 0; ch < 3; ++ch )
                {
                    const float expected = inside ? 0.2f + 0.3f * ch : 0.0f;
                    // 0.5 in 8 bits is 127.5 codes and is stored half a code off, which is an
                    // error of 0.00196. The tolerance of 0.003 allows that but not a whole code of
                    // 0.0039.
                    ASSERT_NEAR( pixels[( size_t( y ) * 100 + x ) * 3 + ch], expected, 0.003 )
                        << c.file << " " << x << "," << y;
                }
            }
        }
    }
}

// Checks where the conversion applies: to the colour channels of the TIFF files unless raw is set,
// never to alpha, and not to linear EXR. The caller's image has to survive each write unchanged.
TEST_F( ImageWriterTest, ColourIsConvertedForDisplayFormatsOnlyAndNeverInTheCallersImage )
{
    ImagePrimitivePtr image =
        makeImage( box( 0, 0, 63, 31 ), box( 0, 0, 63, 31 ), { "A", "B", "G", "R" }, gradient );
    // Taken before the first write, as the reference for the comparison after each one.
    ImagePrimitivePtr original = image->copy();
    struct Case
    {
        const char *file;
        bool raw;
        bool converted;
        double step; // one code value of the file, in 0 to 1
    };
    // TIFF keeps alpha associated, so the stored colour is the converted colour itself.
    const Case cases[] = {
        { "display.tif", false, true, 1.0 / 255 },
        { "raw.tif", true, false, 1.0 / 255 },
        { "display16.tif", false, true, 1.0 / 65535 },
        { "linear.exr", false, false, 0 },
    };
    for ( const Case &c : cases )
    {
        write( image, path( c.file ),
               [&c]( ImageWriter *w )
               {
                   w->rawChannelsParameter()->setTypedValue( c.raw );
                   // Set for every case but of use to the EXR one, where float pixels avoid the
                   // rounding to half, so a step of 0 is fair.
                   setSetting( w, "openexr.dataType", "float" );
                   if ( std::string( c.file ) == "display16.tif" )
                   {
                       setSetting( w, "tiff.dataType", "uint16" );
                   }
               } );
        // Repeated for each case, because a conversion done in place would change the image and
        // also spoil the cases after it.
        EXPECT_TRUE( image->isEqualTo( original.get() ) ) << c.file;

        const std::vector<float> stored = peerPixels( path( c.file ) );
        const char *order[] = { "R", "G", "B", "A" };
        // The order of the file's channels, not of the image's. Index 3 is the alpha, which is
        // expected as it is even where colour is converted.
        for ( int ch = 0; ch < 4; ++ch )
        {
            const std::vector<float> &values = image->getChannel<float>( order[ch] )->readable();
            const bool convert = c.converted && ch != 3;
            for ( size_t i = 0; i < values.size(); ++i )
            {
                const double expected = convert ? linearToSrgb( values[i] ) : values[i];
                // Allows one whole code of the file, plus a little for float arithmetic when the
                // step is 0.
                ASSERT_NEAR( stored[i * 4 + ch], expected, c.step + 1e-6 ) << c.file << " " << order[ch] << i;
            }
        }
    }
}

// The source is made by oiiotool, so a mistake that our reader and writer share and that would
// cancel in a round trip still has to match a foreign file.
TEST_F( ImageWriterTest, FilesMadeByOiiotoolComeBackUnchanged )
{
    // Read by us, written by us, compared by idiff: colour conversion both ways must cancel exactly.
    const std::string pattern =
        "--pattern fill:topleft=0,0,0,1:topright=1,0,0,1:bottomleft=0,1,0,0.5:bottomright=1,1,1,0 48x24 4";
    struct Case
    {
        const char *file;
        const char *options;
        Configure configure;
        const char *idiffOptions;
    };
    // PNG colour comes premultiplied by its alpha, which 8 bits cannot undo exactly: no alpha there.
    // The colour curve in float precision may move a 16-bit value by one code.
    const Case cases[] = {
        { "source.tif", "-d uint8", Configure(), "" },
        { "source.png", "-d uint8 --ch R,G,B", Configure(), "" },
        { "source.exr", "-d half", Configure(), "" },
        { "source16.tif", "-d uint16", []( ImageWriter *w ) { setSetting( w, "tiff.dataType", "uint16" ); },
          "-fail 2e-5 " },
    };
    for ( const Case &c : cases )
    {
        const std::string source = path( c.file );
        runChecked( "oiiotool " + pattern + " " + c.options + " -o " + quote( source ) );
        ImagePrimitivePtr image = read( source );
        ASSERT_TRUE( image );
        // The prefix goes in front of the name so that the extension, which selects the format,
        // stays the same.
        const std::string copy = path( std::string( "copy-" ) + c.file );
        write( image, copy, c.configure );
        const CommandResult diff =
            run( "idiff " + std::string( c.idiffOptions ) + quote( source ) + " " + quote( copy ) );
        EXPECT_EQ( diff.status, 0 ) << c.file << "\n" << diff.output;
    }
}

// The usual life of an image: read, cropped, written, read again. The blind data still describes
// the windows of the first file, and the written file has to state those of the cropped image.
TEST_F( ImageWriterTest, ReadCropWriteReadStatesTheNewWindows )
{
    const std::string source = path( "source.exr" );
    // 100 by 50 pixels placed at (10, 20) in a frame of 200 by 100, so the data and display
    // windows differ and neither matches the crop.
    runChecked( "oiiotool --pattern checker:width=3:height=5 100x50 3 --origin +10+20 --fullsize 200x100+0+0 "
                "-d half -o " +
                quote( source ) );
    ImagePrimitivePtr image = read( source );
    ASSERT_TRUE( image );
    // Makes sure the outdated window really is in the blind data. Without it the test would pass
    // and prove nothing.
    ASSERT_TRUE( image->blindData()->member<Box2iData>( "dataWindow" ) );

    // Crop by hand to (30, 30)-(59, 49), moved to the origin.
    const Imath::Box2i crop = box( 30, 30, 59, 49 );
    ImagePrimitivePtr cropped = new ImagePrimitive( box( 0, 0, 29, 19 ), box( 0, 0, 29, 19 ) );
    // Copies the entries as they are, the old dataWindow among them, as an operation on the image
    // would.
    cropped->blindData()->writable() = image->blindData()->readable();
    for ( const auto &channel : image->channels )
    {
        // The cast is unchecked and relies on the reader giving float channels, also for a file of
        // half pixels.
        const std::vector<float> &from =
            static_cast<const FloatVectorData *>( channel.second.get() )->readable();
        std::vector<float> &to = cropped->createChannel<float>( channel.first )->writable();
        for ( int y = crop.min.y; y <= crop.max.y; ++y )
        {
            for ( int x = crop.min.x; x <= crop.max.x; ++x )
            {
                // Source rows are 100 wide and start at (10, 20), crop rows are 30 wide. The first
                // pixel, (30, 30), is read from 10 * 100 + 20 = 1020 and goes to 0. The last, (59,
                // 49), is read from 29 * 100 + 49 = 2949 and goes to 599.
                to[( y - crop.min.y ) * 30 + ( x - crop.min.x )] = from[( y - 20 ) * 100 + ( x - 10 )];
            }
        }
    }

    const std::string file = path( "cropped.exr" );
    write( cropped, file );
    const std::string info = iinfo( file );
    EXPECT_NE( info.find( "30 x   20, 3 channel" ), std::string::npos ) << info;
    // iinfo prints the origin and the full size only where they differ from the plain image size,
    // so with both windows equal neither line may appear.
    EXPECT_EQ( info.find( "pixel data origin" ), std::string::npos ) << info;
    EXPECT_EQ( info.find( "full/display size" ), std::string::npos ) << info;

    ImagePrimitivePtr back = read( file );
    ASSERT_TRUE( back );
    EXPECT_EQ( back->getDataWindow(), box( 0, 0, 29, 19 ) );
    EXPECT_EQ( back->getDisplayWindow(), box( 0, 0, 29, 19 ) );
    for ( const char *name : { "R", "G", "B" } )
    {
        // Compared exactly: the values come from a half file, so storing them as half again under
        // lossless compression loses nothing.
        EXPECT_EQ( back->getChannel<float>( name )->readable(),
                   cropped->getChannel<float>( name )->readable() );
    }
}

// The blind data names a compression that JPEG does not have. The quality setting still has to
// take effect, which is shown by matching files that oiiotool writes at the same quality.
TEST_F( ImageWriterTest, JpegQualityHoldsWhateverCompressionTheMetadataCarries )
{
    // Values that jump between 17 levels from pixel to pixel are hard on JPEG, so a different
    // quality gives visibly different pixels.
    ImagePrimitivePtr image =
        makeImage( box( 0, 0, 63, 31 ), box( 0, 0, 63, 31 ), { "R", "G", "B" },
                   []( int c, int x, int y ) { return float( ( x * 7 + y * 13 + c * 5 ) % 17 ) / 16.0f; } );
    image->blindData()->writable()["compression"] = new StringData( "zips" );
    const std::string source = path( "source.exr" );
    // A float copy without conversion, so that oiiotool starts from the same numbers as our
    // writer.
    write( image, source,
           []( ImageWriter *w )
           {
               w->rawChannelsParameter()->setTypedValue( true );
               setSetting( w, "openexr.dataType", "float" );
           } );

    for ( int quality : { 40, 95 } )
    {
        const std::string ours = path( "ours" + std::to_string( quality ) + ".jpg" );
        write( image, ours,
               [quality]( ImageWriter *w )
               {
                   w->rawChannelsParameter()->setTypedValue( true );
                   // The quality is an integer parameter, so setSetting, which looks for a string
                   // parameter, cannot set it.
                   runTimeCast<IntParameter>( w->formatSettingsParameter()->descendant( "jpeg.quality" ) )
                       ->setNumericValue( quality );
               } );
        const std::string theirs = path( "theirs" + std::to_string( quality ) + ".jpg" );
        runChecked( "oiiotool " + quote( source ) +
                    " -d uint8 --compression jpeg:" + std::to_string( quality ) + " -o " + quote( theirs ) );
        // Both files are compared as decoded pixels, so differences in their metadata do not
        // matter.
        const CommandResult same = run( "idiff " + quote( ours ) + " " + quote( theirs ) );
        EXPECT_EQ( same.status, 0 ) << quality << "\n" << same.output;
    }
    // The counter-check: quality 40 and 95 have to differ, or the matches above could hold with
    // the setting ignored.
    const CommandResult different =
        run( "idiff " + quote( path( "ours40.jpg" ) ) + " " + quote( path( "ours95.jpg" ) ) );
    EXPECT_NE( different.status, 0 ) << different.output;
}

// None of a, b and c exists beforehand, so the write has to create the whole chain.
TEST_F( ImageWriterTest, MissingDirectoriesAreCreated )
{
    ImagePrimitivePtr image = makeImage( box( 0, 0, 3, 3 ), box( 0, 0, 3, 3 ), { "R", "G", "B" }, gradient );
    const std::string file = path( "a/b/c/x.exr" );
    write( image, file );
    EXPECT_NE( iinfo( file ).find( "4 x    4, 3 channel" ), std::string::npos );
}

// Puts a known file in the way of each failing write. Afterwards the file must be untouched and
// alone in the directory, which rules out both a partial overwrite and a forgotten temporary.
TEST_F( ImageWriterTest, FailedWritesLeaveTheExistingFileAndNothingElse )
{
    ImagePrimitivePtr good =
        makeImage( box( 0, 0, 15, 15 ), box( 0, 0, 15, 15 ), { "R", "G", "B" }, gradient );
    ImagePrimitivePtr wrongSize = good->copy();
    wrongSize->channels["R"] = new FloatVectorData( std::vector<float>( 3 ) );
    ImagePrimitivePtr onlyQ = makeImage( box( 0, 0, 15, 15 ), box( 0, 0, 15, 15 ), { "Q" }, gradient );
    ImagePrimitivePtr mixed = good->copy();
    mixed->channels["A"] = new HalfVectorData( std::vector<half>( 256 ) );
    ImagePrimitivePtr shorts = new ImagePrimitive( box( 0, 0, 15, 15 ), box( 0, 0, 15, 15 ) );
    shorts->channels["R"] = new ShortVectorData( std::vector<short>( 256, 7 ) );
    // A default Box2i is empty, so a channel without values has the right size. The type alone has
    // to be refused, even though there is nothing to convert.
    ImagePrimitivePtr emptyShorts = new ImagePrimitive( Imath::Box2i(), box( 0, 0, 15, 15 ) );
    emptyShorts->channels["R"] = new ShortVectorData;

    struct Case
    {
        const char *file;
        ImagePrimitivePtr image;
        std::string error; // the start of the exception's text
    };
    const std::vector<Case> cases = {
        { "x.exr", wrongSize, "ImageWriter: Invalid channels on image" },
        { "x.jpg", onlyQ,
          "TavikImage::ImageWriter : No valid channels were specified for the file format \"jpeg\"." },
        { "x.exr", mixed, "TavikImage::ImageWriter : Image must have channels of the same type." },
        // Refused before a conversion of the values (which would fail on them too) or a file is made.
        { "x.exr", shorts,
          "TavikImage::ImageWriter : Failed to write \"" + path( "x.exr" ) +
              "\". Unsupported dataType ShortVectorData." },
        { "x.dpx", shorts,
          "TavikImage::ImageWriter : Failed to write \"" + path( "x.dpx" ) +
              "\". Unsupported dataType ShortVectorData." },
        { "x.exr", emptyShorts,
          "TavikImage::ImageWriter : Failed to write \"" + path( "x.exr" ) +
              "\". Unsupported dataType ShortVectorData." },
        // OpenImageIO's DPX output aborts on these.
        { "x.dpx", makeImage( box( 0, 0, 3, 3 ), box( 0, 0, 3, 3 ), { "Y", "A" }, gradient ),
          "TavikImage::ImageWriter : Failed to write \"" + path( "x.dpx" ) +
              "\". The dpx format holds 1, 3 or 4 channels, not 2." },
        { "x.dpx", makeImage( box( 0, 0, 3, 3 ), box( 0, 0, 3, 3 ), { "R", "G", "B", "A", "Y" }, gradient ),
          "TavikImage::ImageWriter : Failed to write \"" + path( "x.dpx" ) +
              "\". The dpx format holds 1, 3 or 4 channels, not 5." },
    };
    for ( const Case &c : cases )
    {
        const std::string file = path( c.file );
        // Not an image at all, so any write to the file, even of a header, would show.
        writeFile( file, "precious contents" );
        try
        {
            write( c.image, file );
            // Reached only if the write did not throw.
            ADD_FAILURE() << c.error << ": no exception";
        }
        catch ( const Exception &e )
        {
            // find returning 0 means that the message starts with the expected text. What follows
            // it is left open.
            EXPECT_EQ( std::string( e.what() ).find( c.error ), 0u ) << e.what();
        }
        EXPECT_EQ( readFile( file ), "precious contents" ) << c.error;
        EXPECT_EQ( filesIn( dir ), std::vector<std::string>{ c.file } ) << c.error;
        // Several cases use the same name, and the listing expects one file, so each case has to
        // clean up after itself.
        std::filesystem::remove( file );
    }

    try
    {
        // No format belongs to this extension. The text is not pinned, but it must not be empty,
        // and no file may be left.
        write( good, path( "x.nosuchformat" ) );
        ADD_FAILURE() << "no exception";
    }
    catch ( const Exception &e )
    {
        EXPECT_NE( std::string( e.what() ), "" );
    }
    EXPECT_TRUE( filesIn( dir ).empty() );
}

// A caller may ask before writing: the answer is the text the write throws, and asking makes nothing.
TEST_F( ImageWriterTest, TheRefusalIsTheTextTheWriteThrows )
{
    ImagePrimitivePtr good = makeImage( box( 0, 0, 3, 3 ), box( 0, 0, 3, 3 ), { "R", "G", "B" }, gradient );
    ImagePrimitivePtr wrongSize = good->copy();
    wrongSize->channels["R"] = new FloatVectorData( std::vector<float>( 3 ) );
    ImagePrimitivePtr nullChannel = good->copy();
    nullChannel->channels["G"] = nullptr;
    ImagePrimitivePtr shorts = new ImagePrimitive( box( 0, 0, 3, 3 ), box( 0, 0, 3, 3 ) );
    shorts->channels["R"] = new ShortVectorData( std::vector<short>( 16, 7 ) );
    ImagePrimitivePtr int64s = new ImagePrimitive( box( 0, 0, 3, 3 ), box( 0, 0, 3, 3 ) );
    int64s->channels["Y"] = new Int64VectorData( std::vector<int64_t>( 16, 7 ) );
    ImagePrimitivePtr mixed = good->copy();
    mixed->channels["A"] = new HalfVectorData( std::vector<half>( 16 ) );
    // What a deep file without flattening reads as.
    ImagePrimitivePtr noChannels = new ImagePrimitive( box( 0, 0, 3, 3 ), box( 0, 0, 3, 3 ) );
    // From INT_MIN to 0 is 2147483649 columns, more than a 32-bit int can hold. The data window is
    // empty, so the image itself needs no memory for pixels.
    ImagePrimitivePtr tooWide = new ImagePrimitive( Imath::Box2i(), box( INT_MIN, 0, 0, 0 ) );
    tooWide->channels["Y"] = new FloatVectorData;

    // This directory is never created by the test. A writer that made it while being asked, or
    // before refusing, would leave "sub" in the listing.
    const std::string sub = path( "sub" );
    struct Case
    {
        const char *what;
        ObjectPtr object;
        std::string file;
        Configure configure;
        // Empty where the wording is left open. An empty text is found at position 0 of any
        // string, so the check that the refusal is not empty carries those cases.
        std::string error; // the start of the text
    };
    const std::vector<Case> cases = {
        { "not an image", new FloatData( 1 ), sub + "/x.exr", Configure(), "" },
        { "channel of the wrong size", wrongSize, sub + "/x.exr", Configure(),
          "ImageWriter: Invalid channels on image" },
        { "null channel", nullChannel, sub + "/x.exr", Configure(),
          "ImageWriter: Invalid channels on image" },
        { "no output for the name", good, sub + "/x.nosuchformat", Configure(), "" },
        { "no channels", noChannels, sub + "/x.exr", Configure(),
          "TavikImage::ImageWriter : No valid channels were specified for the file format \"openexr\"." },
        { "none of the channels asked for", good, sub + "/x.exr",
          []( ImageWriter *w ) { w->channelNamesParameter()->setTypedValue( { "Q" } ); },
          "TavikImage::ImageWriter : No valid channels were specified for the file format \"openexr\"." },
        { "mixed types", mixed, sub + "/x.exr", Configure(),
          "TavikImage::ImageWriter : Image must have channels of the same type." },
        { "16-bit integers", shorts, sub + "/x.exr", Configure(),
          "TavikImage::ImageWriter : Failed to write \"" + sub +
              "/x.exr\". Unsupported dataType ShortVectorData." },
        { "16-bit integers converted", shorts, sub + "/x.tif", Configure(),
          "TavikImage::ImageWriter : Failed to write \"" + sub +
              "/x.tif\". Unsupported dataType ShortVectorData." },
        { "64-bit integers", int64s, sub + "/x.png", Configure(),
          "TavikImage::ImageWriter : Failed to write \"" + sub +
              "/x.png\". Unsupported dataType Int64VectorData." },
        { "two channels in a dpx file",
          makeImage( box( 0, 0, 3, 3 ), box( 0, 0, 3, 3 ), { "Y", "A" }, gradient ), sub + "/x.dpx",
          Configure(),
          "TavikImage::ImageWriter : Failed to write \"" + sub +
              "/x.dpx\". The dpx format holds 1, 3 or 4 channels, not 2." },
        { "a window no file holds", tooWide, sub + "/x.exr", Configure(),
          "TavikImage::ImageWriter : Failed to write \"" + sub + "/x.exr\". The display window" },
        { "a colour space the configuration lacks", good, sub + "/x.tif",
          []( ImageWriter *w ) { w->colorSpaceParameter()->setTypedValue( "no such space" ); }, "" },
    };
    for ( const Case &c : cases )
    {
        SCOPED_TRACE( c.what );
        ImageWriterPtr writer = new ImageWriter( c.object, c.file );
        if ( c.configure )
        {
            c.configure( writer.get() );
        }
        const std::string refusal = writer->refusal();
        EXPECT_EQ( refusal.find( c.error ), 0u ) << refusal;
        EXPECT_FALSE( refusal.empty() );
        // The static form takes an object and a file name but no settings, so it can agree with
        // the writer only where the settings are the defaults.
        if ( !c.configure )
        {
            EXPECT_EQ( ImageWriter::refusal( c.object, c.file ), refusal );
        }
        EXPECT_TRUE( filesIn( dir ).empty() ) << "asking made a file";
        try
        {
            writer->write();
            ADD_FAILURE() << "no exception";
        }
        catch ( const Exception &e )
        {
            // The whole text is compared here, not only its start, so a caller may show either
            // one.
            EXPECT_EQ( e.what(), refusal );
        }
        EXPECT_TRUE( filesIn( dir ).empty() ) << "the refused write made a file";
    }

    // Accepted: no refusal, and the write succeeds.
    EXPECT_EQ( ImageWriter::refusal( good, path( "good.exr" ) ), "" );
    ImageWriterPtr writer = new ImageWriter( good, path( "good.exr" ) );
    EXPECT_EQ( writer->refusal(), "" );
    writer->write();
    EXPECT_EQ( filesIn( dir ), std::vector<std::string>{ "good.exr" } );

    // A PNG holds no Z, so a write stores R, G and B alone, but the registry holds every channel to one
    // type and finds no writer: the question as the registry puts it gets the write's text for that.
    ImagePrimitivePtr depth = good->copy();
    depth->channels["Z"] = new HalfVectorData( std::vector<half>( 16 ) );
    // The half Z next to float colour breaks the rule of one type for all channels, although a PNG
    // would not store Z.
    EXPECT_FALSE( ImageWriter::canWrite( depth, path( "depth.png" ) ) );
    EXPECT_EQ( ImageWriter::refusal( depth, path( "depth.png" ) ),
               "TavikImage::ImageWriter : Image must have channels of the same type." );
    // The writer itself judges only the channels it would store, R, G and B, which are all float,
    // so it has nothing to refuse.
    EXPECT_EQ( ImageWriterPtr( new ImageWriter( depth, path( "depth.png" ) ) )->refusal(), "" );
}

// Lists the accepted element types one by one. Empty vectors are enough, because only the type id
// is passed on. FloatData is a single number, not a channel, and is turned down as well.
TEST_F( ImageWriterTest, WhichChannelTypesAFileHolds )
{
    struct Case
    {
        DataPtr data;
        bool written;
    };
    const Case cases[] = {
        { new FloatVectorData, true },   { new DoubleVectorData, true },  { new HalfVectorData, true },
        { new IntVectorData, true },     { new UIntVectorData, true },    { new CharVectorData, true },
        { new UCharVectorData, true },   { new ShortVectorData, false },  { new UShortVectorData, false },
        { new Int64VectorData, false },  { new UInt64VectorData, false }, { new FloatData, false },
        { new StringVectorData, false },
    };
    for ( const Case &c : cases )
    {
        EXPECT_EQ( ImageWriter::canWriteChannelType( c.data->typeId() ), c.written ) << c.data->typeName();
    }
}

// Lets a write start normally and fail once pixels are going out, which the checks made before
// writing cannot foresee.
TEST_F( ImageWriterTest, AWriteThatFailsOnItsRowsLeavesTheExistingFile )
{
    // A file size limit makes the output's writes fail part way; the signal it raises is ignored so
    // that the writes return an error instead.
    ImagePrimitivePtr image =
        makeImage( box( 0, 0, 511, 511 ), box( 0, 0, 511, 511 ), { "R", "G", "B" },
                   []( int c, int x, int y )
                   { return float( ( x * 2654435761u + y * 40503u + c ) % 1000 ) / 1000.0f; } );
    const std::string file = path( "big.tif" );
    writeFile( file, "precious contents" );

    struct rlimit saved;
    ASSERT_EQ( getrlimit( RLIMIT_FSIZE, &saved ), 0 );
    // By default SIGXFSZ ends the process, which would take the whole test run with it.
    auto previousHandler = std::signal( SIGXFSZ, SIG_IGN );
    struct rlimit limited = saved;
    // Only the soft limit is lowered, which the process may raise again by itself. The image needs
    // 512 * 512 * 3 * 4 = 3145728 bytes as uncompressed floats, far more than 20000.
    limited.rlim_cur = 20000;
    ASSERT_EQ( setrlimit( RLIMIT_FSIZE, &limited ), 0 );
    std::string error;
    try
    {
        write( image, file,
               []( ImageWriter *w )
               {
                   setSetting( w, "tiff.compression", "none" );
                   setSetting( w, "tiff.dataType", "float" );
               } );
    }
    catch ( const Exception &e )
    {
        error = e.what();
    }
    // Both are restored before anything is checked, because the limit applies to the whole
    // process, including files that later tests write. The exception has been caught by then, so a
    // failed write gets here too.
    setrlimit( RLIMIT_FSIZE, &saved );
    std::signal( SIGXFSZ, previousHandler );

    // The start of the message is pinned, while the reason after "error = " comes from below the
    // writer and is left open.
    EXPECT_EQ( error.find( "TavikImage::ImageWriter : Failed to write \"" + file + "\", error = " ), 0u )
        << error;
    // The old contents can only survive if the new data goes to another file first and replaces
    // this one on success.
    EXPECT_EQ( readFile( file ), "precious contents" );
    EXPECT_EQ( filesIn( dir ), std::vector<std::string>{ "big.tif" } );

    // Without the limit the same write replaces the file.
    write( image, file );
    EXPECT_NE( iinfo( file ).find( "512 x  512, 3 channel" ), std::string::npos );
    EXPECT_EQ( filesIn( dir ), std::vector<std::string>{ "big.tif" } );
}

// Pixels no encoder can squeeze: what fills a small disk quickly.
ImagePrimitivePtr noiseImage( int size )
{
    // A constant seed gives the same pixels on each run, so the file sizes do not vary between
    // runs either.
    std::mt19937 random( 7 );
    std::uniform_real_distribution<float> uniform( 0.0f, 1.0f );
    // The generator is captured by reference, so each call draws the next number. Captured by copy
    // it would need a mutable lambda.
    return makeImage( box( 0, 0, size - 1, size - 1 ), box( 0, 0, size - 1, size - 1 ), { "R", "G", "B" },
                      [&]( int, int, int ) { return uniform( random ); } );
}

// An image may have a display window and no pixels at all. It is still written, as a frame of
// zeros, instead of being refused.
TEST_F( ImageWriterTest, AnEmptyDataWindowIsWrittenAsABlankFrameOfTheDisplayWindow )
{
    // The empty window makes zero-length channels valid. The display window is 20 by 10.
    ImagePrimitivePtr image = new ImagePrimitive( Imath::Box2i(), box( 0, 0, 19, 9 ) );
    image->channels["R"] = new FloatVectorData;
    image->channels["G"] = new FloatVectorData;
    image->channels["B"] = new FloatVectorData;
    for ( const char *name : { "blank.exr", "blank.png", "blank.tif" } )
    {
        SCOPED_TRACE( name );
        write( image, path( name ) );
        OIIO::ImageSpec spec;
        const std::vector<float> pixels = peerPixels( path( name ), &spec );
        EXPECT_EQ( spec.full_width, 20 );
        EXPECT_EQ( spec.full_height, 10 );
        EXPECT_EQ( spec.nchannels, 3 );
        // The count comes from the size the file states, so the check holds however much of the
        // frame a format chooses to store.
        EXPECT_EQ( pixels, std::vector<float>( size_t( spec.width ) * spec.height * 3, 0.0f ) );
    }
}

// Sizes and far edges are counted one past the last pixel, so a window that ends near INT_MAX can
// have int corners and still have a size or an end that is not an int.
TEST_F( ImageWriterTest, WindowsBeyondThe32BitRangeAreRefusedNotWrapped )
{
    struct Case
    {
        Imath::Box2i display;
        Imath::Box2i data;
        const char *file;
        std::string error;
    };
    // In "far.exr" the data window is only 4 wide, but its end is 2147483644 + 4 = 2147483648, one
    // more than INT_MAX. The data windows are 4 by 4 throughout, so the channels need 16 values
    // each however large the display window is.
    const std::vector<Case> cases = {
        // A full width of 2147483647 + 1.
        { box( -1, 0, INT_MAX - 1, 7 ), box( 0, 0, 3, 3 ), "wide.exr",
          "display window (-1, 0)-(2147483646, 7)" },
        { box( 0, 0, 11, INT_MAX ), box( 0, 0, 3, 3 ), "tall.exr", "display window (0, 0)-(11, 2147483647)" },
        { box( 0, 0, 11, INT_MAX ), box( 0, 0, 3, 3 ), "tall.dpx", "display window (0, 0)-(11, 2147483647)" },
        { box( 0, 0, 7, 7 ), box( INT_MAX - 3, 0, INT_MAX, 3 ), "far.exr",
          "data window (2147483644, 0)-(2147483647, 3)" },
    };
    for ( const Case &c : cases )
    {
        SCOPED_TRACE( c.file );
        ImagePrimitivePtr image = new ImagePrimitive( c.data, c.display );
        image->channels["R"] = new FloatVectorData( std::vector<float>( 16, 0.5f ) );
        try
        {
            write( image, path( c.file ) );
            ADD_FAILURE() << "no exception";
        }
        catch ( const InvalidArgumentException &e )
        {
            // Only InvalidArgumentException is caught, so another exception type fails the test.
            // The whole message is compared, because it has to name the window at fault with its
            // corners.
            EXPECT_EQ( std::string( e.what() ), "TavikImage::ImageWriter : Failed to write \"" +
                                                    path( c.file ) + "\". The " + c.error +
                                                    " does not fit a file's 32-bit sizes and coordinates." );
        }
        EXPECT_TRUE( filesIn( dir ).empty() );
    }
}

// Uses a real file system that is too small, so the failure can come at any stage, also when
// buffered data is flushed or the file is closed.
TEST_F( ImageWriterTest, AFullDiskIsAnExceptionForEveryFormatAndTheOldFileStays )
{
    if ( geteuid() != 0 )
    {
        // Skipping keeps an ordinary user's run from failing for lack of rights.
        GTEST_SKIP() << "mounting a small file system needs root";
    }
    const std::string disk = path( "disk" );
    std::filesystem::create_directories( disk );
    // 256 KB has room for the small files but not for the large image.
    ASSERT_EQ( mount( "tmpfs", disk.c_str(), "tmpfs", 0, "size=256k" ), 0 ) << std::strerror( errno );
    // The destructor unmounts on every way out of the test, including a failed ASSERT, which
    // returns early, and an exception. MNT_DETACH takes the mount away even while something still
    // has a file open on it.
    struct Unmount
    {
        std::string at;
        ~Unmount() { umount2( at.c_str(), MNT_DETACH ); }
    } unmount{ disk };

    ImagePrimitivePtr small = noiseImage( 8 );
    ImagePrimitivePtr large = noiseImage( 400 );
    for ( const char *name : { "x.jpg", "x.png", "x.exr", "x.tif", "x.sgi" } )
    {
        SCOPED_TRACE( name );
        const std::string file = disk + "/" + name;
        // The small image is written first and becomes the old file that the failing write must
        // leave alone.
        write( small, file );
        const std::string before = readFile( file );
        try
        {
            // The setting concerns the EXR case, where 400 * 400 * 3 floats are 1920000 bytes
            // before compression. Setting it for the other formats as well keeps the loop simple.
            write( large, file, []( ImageWriter *w ) { setSetting( w, "openexr.dataType", "float" ); } );
            ADD_FAILURE() << "no exception";
        }
        catch ( const Exception &e )
        {
            EXPECT_EQ( std::string( e.what() )
                           .find( "TavikImage::ImageWriter : Failed to write \"" + file + "\", error = " ),
                       0u )
                << e.what();
        }
        // Compared inside EXPECT_TRUE so that a failure prints a short message and not two binary
        // files.
        EXPECT_TRUE( readFile( file ) == before ) << "the old file changed";
        EXPECT_EQ( filesIn( disk ), std::vector<std::string>{ name } );
        // Gives the space back, so that the next format starts with an empty disk.
        std::filesystem::remove( file );
    }
}

// Common file systems allow 255 bytes in a name. With 250 taken, a temporary named after the
// target plus a suffix would soon be too long, so the temporary's name must not grow with the
// target's.
TEST_F( ImageWriterTest, ANameAsLongAsTheFileSystemAllowsIsWritten )
{
    const std::string name = std::string( 246, 'n' ) + ".exr";
    ASSERT_EQ( name.size(), 250u );
    ImagePrimitivePtr image = makeImage( box( 0, 0, 7, 7 ), box( 0, 0, 7, 7 ), { "R", "G", "B" }, gradient );
    write( image, path( name ) );
    EXPECT_EQ( filesIn( dir ), std::vector<std::string>{ name } );
    EXPECT_NE( iinfo( path( name ) ).find( "8 x    8, 3 channel" ), std::string::npos )
        << iinfo( path( name ) );
}

// A killed process cannot clean up, so the next writer to the same target has to. The finished
// file must stay whole until it is replaced.
TEST_F( ImageWriterTest, TemporariesOfAKilledWriterAreRemovedByTheNextWrite )
{
    const std::string file = path( "frame.exr" );
    ImagePrimitivePtr image = makeImage( box( 0, 0, 7, 7 ), box( 0, 0, 7, 7 ), { "R", "G", "B" }, gradient );
    write( image, file );
    const std::string written = readFile( file );
    // Separate processes, killed in the middle of their writes: the temporary of each stays behind
    // until the next write to the same target, the next killed one's included.
    for ( int i = 0; i < 3; ++i )
    {
        const pid_t child = fork();
        ASSERT_GE( child, 0 );
        if ( child == 0 )
        {
            // Uses AtomicFile directly, because it can be stopped at an exact point, with 11 bytes
            // written and the target not yet replaced.
            AtomicFile half( file );
            half.append( "half a file", 11 );
            // SIGKILL cannot be caught, so no destructor runs and the temporary stays on disk.
            raise( SIGKILL );
            // Reached only if the signal could not be raised. _exit ends the child without running
            // the rest of the tests a second time, and the parent then sees that it was not
            // killed.
            _exit( 0 );
        }
        int status = 0;
        // Waiting also reaps the child, so its process id is no longer in use when the next writer
        // starts.
        ASSERT_EQ( waitpid( child, &status, 0 ), child );
        ASSERT_TRUE( WIFSIGNALED( status ) );
        // The finished file and one temporary. The count stays at 2 in the second and third round
        // because each child removes what the one before it left.
        EXPECT_EQ( filesIn( dir ).size(), 2u );
    }
    EXPECT_EQ( readFile( file ), written );
    write( image, file );
    EXPECT_EQ( filesIn( dir ), std::vector<std::string>{ "frame.exr" } );
}

// The name of a temporary contains the process id of its writer. temporaryWriter reads it back and
// answers -1 for any name that does not have exactly the expected form.
TEST_F( ImageWriterTest, ATemporaryNamesItsWriterAndNothingElseDoes )
{
    AtomicFile file( path( "named.exr" ) );
    const std::string name = std::filesystem::path( file.temporaryPath() ).filename().string();
    // Tested on a real name first, so the code that makes names and the code that reads them
    // cannot drift apart.
    EXPECT_EQ( AtomicFile::temporaryWriter( name ), long( getpid() ) ) << name;

    const std::string hash = "0123456789abcdef", host = "89abcdef";
    // The accepted form is ".tavik-", 16 hex digits, 8 hex digits, a process id and a further
    // number, joined by dashes and ended by ".tmp". Each refused name breaks one rule: a missing
    // number, an id of 0, extra text at the end, a letter inside the id, a "g" among the hex
    // digits, a dash in the wrong place, or an id too large for a process.
    const std::vector<std::pair<std::string, long>> cases = {
        { ".tavik-" + hash + "-" + host + "-4242-7.tmp", 4242 },
        { ".tavik-" + hash + "-" + host + "-4242-.tmp", -1 },
        { ".tavik-" + hash + "-" + host + "--7.tmp", -1 },
        { ".tavik-" + hash + "-" + host + "-0-7.tmp", -1 },
        { ".tavik-" + hash + "-" + host + "-4242-7.tmpx", -1 },
        { ".tavik-" + hash + "-" + host + "-42x42-7.tmp", -1 },
        { ".tavik-0123456789abcdeg-" + host + "-4242-7.tmp", -1 },
        { ".tavik-" + hash + host + "--4242-7.tmp", -1 },
        { ".tavik-" + hash + "-" + host + "-99999999999-7.tmp", -1 },
        { ".frame.tmp4242-7.exr", -1 },
        { "frame.exr", -1 },
        { "", -1 },
    };
    for ( const auto &c : cases )
    {
        EXPECT_EQ( AtomicFile::temporaryWriter( c.first ), c.second ) << c.first;
    }
}

} // namespace

TEST_F( ImageWriterTest, FloatChannelsWrittenAsHalfHoldTheBitsOpenImageIOWrites )
{
    // The writer converts float rows to half itself: the file must hold what OpenImageIO makes of the
    // same floats, for every kind of value (rounding ties, overflow, underflow, infinities, NaN, -0),
    // and the whole data window, also where it reaches beyond the display window.
    const Imath::Box2i display = box( 0, 0, 79, 49 );
    const Imath::Box2i data = box( -5, -3, 70, 44 );
    ImagePrimitivePtr image = new ImagePrimitive( data, display );
    const size_t n = image->channelSize();
    const char *names[] = { "R", "G", "B", "A" };
    std::mt19937 random( 7 );
    // Half reaches from about 2^-24, its smallest subnormal, to 65504, just below 2^16. Exponents
    // from -30 to 18 pass both ends, so the random values also cover underflow and overflow.
    std::uniform_real_distribution<float> exponent( -30.0f, 18.0f );
    // The boundary values of the conversion. 65504 is the largest half and 65520 lies midway to
    // the next step, 65536. 5.9604645e-8 is 2^-24, the smallest half above 0, and 2.9802322e-8
    // lies midway between it and 0. The last two are 1 + 1/2048 and 1 + 3/2048, each midway
    // between two neighbouring halves, once with the even one below and once above.
    const float specials[] = { 0.0f,
                               -0.0f,
                               65504.0f,
                               65520.0f,
                               1e6f,
                               -1e6f,
                               5.9604645e-8f,
                               2.9802322e-8f,
                               1e-10f,
                               std::numeric_limits<float>::infinity(),
                               -std::numeric_limits<float>::infinity(),
                               std::numeric_limits<float>::quiet_NaN(),
                               1.00048828125f,
                               1.00146484375f };
    std::vector<float> interleaved( n * 4 );
    for ( int c = 0; c < 4; ++c )
    {
        std::vector<float> &values = image->createChannel<float>( names[c] )->writable();
        for ( size_t i = 0; i < n; ++i )
        {
            const float v = std::exp2( exponent( random ) ) * ( random() % 2 ? 1.0f : -1.0f );
            // Every 17th value is one of the 14 specials, shifted by one per channel: at i = 17 in
            // channel 1 the index is (1 + 1) % 14 = 2, which is 65504. With 215 such places in a
            // channel, each special turns up there at least 15 times.
            values[i] = i % 17 == 0 ? specials[( i / 17 + size_t( c ) ) % std::size( specials )] : v;
            // The same floats in OpenImageIO's pixel order, for the file it writes itself.
            interleaved[i * 4 + size_t( c )] = values[i];
        }
    }
    write( image, path( "ours.exr" ) );

    OIIO::ImageSpec spec( int( Tavik::boxWidth( data ) ), int( Tavik::boxHeight( data ) ), 4,
                          OIIO::TypeHalf );
    // The position and the full size are given to OpenImageIO by hand, to match what the writer
    // derives from the two windows.
    spec.x = data.min.x;
    spec.y = data.min.y;
    spec.full_x = display.min.x;
    spec.full_y = display.min.y;
    spec.full_width = int( Tavik::boxWidth( display ) );
    spec.full_height = int( Tavik::boxHeight( display ) );
    spec.channelnames = { "R", "G", "B", "A" };
    auto output = OIIO::ImageOutput::create( path( "peer.exr" ) );
    ASSERT_TRUE( output && output->open( path( "peer.exr" ), spec ) );
    // close is part of the condition because buffered data may only reach the file there.
    ASSERT_TRUE( output->write_image( OIIO::TypeFloat, interleaved.data() ) && output->close() );

    // Reads the stored halves as 16-bit integers. Compared as floats, a NaN would differ from
    // itself and -0 would equal 0, so only the bits can show whether two files are the same.
    auto halves = []( const std::string &file, OIIO::ImageSpec &read )
    {
        auto input = OIIO::ImageInput::open( file );
        std::vector<uint16_t> bits;
        EXPECT_TRUE( input ) << OIIO::geterror();
        if ( input )
        {
            read = input->spec();
            bits.resize( read.image_pixels() * size_t( read.nchannels ) );
            EXPECT_TRUE( input->read_image( 0, 0, 0, read.nchannels, OIIO::TypeHalf, bits.data() ) );
        }
        return bits;
    };
    OIIO::ImageSpec oursSpec, peerSpec;
    const std::vector<uint16_t> ours = halves( path( "ours.exr" ), oursSpec );
    const std::vector<uint16_t> peer = halves( path( "peer.exr" ), peerSpec );
    EXPECT_EQ( oursSpec.format, OIIO::TypeHalf );
    EXPECT_EQ( oursSpec.x, data.min.x );
    EXPECT_EQ( oursSpec.y, data.min.y );
    EXPECT_EQ( oursSpec.width, peerSpec.width );
    EXPECT_EQ( oursSpec.height, peerSpec.height );
    // ASSERT, because the loop indexes both lists with one counter.
    ASSERT_EQ( ours.size(), peer.size() );
    size_t differing = 0;
    for ( size_t i = 0; i < ours.size(); ++i )
    {
        // Counted instead of checked one by one, so that a broken conversion gives one number and
        // not thousands of messages.
        differing += ours[i] != peer[i];
    }
    EXPECT_EQ( differing, 0u );
}
