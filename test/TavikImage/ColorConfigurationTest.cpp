// Which colour configuration the library uses. This program runs with $OCIO naming a small
// configuration of its own, set before the library first asks; the other choices (no $OCIO, a missing
// file) are seen through the tool, in processes of their own.
#include "TavikImage/ColorAlgo.h"
#include "TavikImage/ImageReader.h"
#include "TavikImage/ImageWriter.h"

#include "Tavik/Exception.h"
#include "Tavik/VectorTypedData.h"

#include "ImageFileTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include <sys/stat.h>

using namespace TavikImage;
using namespace Tavik;
using namespace ImageFileTest;

namespace
{

// The checks run on two paths. In this process, static initialisation writes the studio
// configuration and points $OCIO at it, so library calls made by the tests see that configuration
// and its simple curves give expected values by plain arithmetic. Other environments are tried by
// starting the tool as a child with its own $OCIO and comparing exit status, printed text and
// written images. The fixture gives a test a scratch directory under its own name, through which
// images and configurations pass between the two.
const std::string g_tool = TAVIK_BINARY_DIR "/tools/tavik-image";
const std::string g_bundled = TAVIK_BINARY_DIR "/share/TavikImage/ocio/config.ocio";

// A studio's configuration in miniature: its own names for the linear and display spaces (none of
// them "linear" or "sRGB"), a display curve that is not sRGB's, and one space of its own.
const char *g_studioConfig = R"(ocio_profile_version: 2
roles:
  default: scene
  scene_linear: scene
  color_picking: gamma22
file_rules:
  - !<Rule> {name: Default, colorspace: default}
displays:
  screen:
    - !<View> {name: plain, colorspace: gamma22}
colorspaces:
  - !<ColorSpace>
    name: scene
  - !<ColorSpace>
    name: gamma22
    to_scene_reference: !<ExponentTransform> {value: 2.2}
  - !<ColorSpace>
    name: squared
    to_scene_reference: !<ExponentTransform> {value: 0.5}
)";

// Gives the path of the studio configuration, writing the file on the first call. That call comes
// from the initialiser of g_studioConfiguration, before main, so whatever this function uses must
// be usable during static initialisation.
std::string studioConfigPath()
{
    // A function-local static runs the lambda once, so the file is written a single time and later
    // callers get the same path. Tests compare this path with what the library and the tool
    // report.
    static const std::string path = []
    {
        const std::string dir = scratchDirectory( "config" );
        const std::string file = dir + "/studio.ocio";
        writeFile( file, g_studioConfig );
        return file;
    }();
    return path;
}

// Before anything in the library asks for the configuration.
const bool g_studioConfiguration = ( setenv( "OCIO", studioConfigPath().c_str(), 1 ), true );

class ColorConfigurationTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The directory is named after the running test, so tests that use the same file name,
        // such as in.exr, do not overwrite one another.
        m_dir = scratchDirectory( ::testing::UnitTest::GetInstance()->current_test_info()->name() );
    }
    std::string path( const std::string &name ) const { return m_dir + "/" + name; }
    std::string m_dir;
};

TEST_F( ColorConfigurationTest, TheConfigurationNamedByOcioIsUsedAndDescribed )
{
    const ColorAlgo::Configuration &config = ColorAlgo::configuration();
    EXPECT_EQ( config.source, ColorAlgo::ConfigurationSource::Environment );
    EXPECT_EQ( config.path, studioConfigPath() );
    // The spaces are expected in the order the configuration lists them. Vector equality also
    // rules out extra spaces.
    EXPECT_EQ( config.colorSpaces, ( std::vector<std::string>{ "scene", "gamma22", "squared" } ) );
    // Roles are expected sorted by name, unlike the spaces: the file gives default, scene_linear,
    // color_picking, and here color_picking comes first.
    const std::vector<std::pair<std::string, std::string>> roles = {
        { "color_picking", "gamma22" }, { "default", "scene" }, { "scene_linear", "scene" } };
    EXPECT_EQ( config.roles, roles );

    // A space's name comes back as it is, a role's name comes back as the space it points to, and
    // an unknown name gives an empty string, not an exception. The checked variant below turns
    // that last case into an error.
    EXPECT_EQ( ColorAlgo::colorSpaceName( "squared" ), "squared" );
    EXPECT_EQ( ColorAlgo::colorSpaceName( "scene_linear" ), "scene" );
    EXPECT_EQ( ColorAlgo::colorSpaceName( "Cineon" ), "" );
    try
    {
        ColorAlgo::checkedColorSpaceName( "Cineon" );
        // Reached when the call above returns normally. Without it a missing exception would let
        // the test pass, as the message check sits in the catch block.
        ADD_FAILURE() << "no exception";
    }
    catch ( const InvalidArgumentException &e )
    {
        EXPECT_EQ( std::string( e.what() ),
                   "Unknown colour space \"Cineon\"; the colour configuration $OCIO " + studioConfigPath() +
                       " has: scene, gamma22, squared." );
    }
}

TEST_F( ColorConfigurationTest, ASpaceOfTheConfigurationIsUsableByName )
{
    FloatVectorDataPtr values = new FloatVectorData( { 0.25f, 0.81f, 1.0f } );
    // Converts the values in place. The squared space reaches scene by the exponent 0.5, a square
    // root, so 0.25 becomes 0.5, 0.81 becomes 0.9 and 1 stays 1.
    ColorAlgo::transformChannel( values.get(), "squared", "scene" );
    const std::vector<float> expected = { 0.5f, 0.9f, 1.0f };
    for ( size_t i = 0; i < expected.size(); ++i )
    {
        EXPECT_NEAR( values->readable()[i], expected[i], 1e-6 ) << i;
    }

    // Through the reader and the writer: values stored squared in an OpenEXR file read back linear.
    ImagePrimitivePtr image = makeImage( box( 0, 0, 3, 0 ), box( 0, 0, 3, 0 ), { "R" },
                                         []( int, int x, int ) { return 0.2f * float( x + 1 ); } );
    ImageWriterPtr writer = new ImageWriter( image, path( "squared.exr" ) );
    // The image is linear and this names the space to store it in, so the pixels 0.2, 0.4, 0.6,
    // 0.8 go out as 0.04, 0.16, 0.36, 0.64.
    writer->colorSpaceParameter()->setTypedValue( "squared" );
    writer->write();
    ImageReaderPtr reader = new ImageReader( path( "squared.exr" ) );
    // This read must come before the reader is told the colour space: it returns the numbers as
    // the file holds them, 0.16 for the pixel that was 0.4. The second read, after the parameter
    // is set, returns 0.4.
    ImagePrimitivePtr stored = runTimeCast<ImagePrimitive>( reader->read() );
    reader->colorSpaceParameter()->setTypedValue( "squared" );
    EXPECT_EQ( reader->fileColorSpace(), "squared" );
    ImagePrimitivePtr decoded = runTimeCast<ImagePrimitive>( reader->read() );
    for ( int x = 0; x < 4; ++x )
    {
        const float v = 0.2f * float( x + 1 );
        // The tolerance leaves room for half-float storage, whose neighbouring values between 0.5
        // and 1 are about 0.0005 apart.
        EXPECT_NEAR( stored->getChannel<float>( "R" )->readable()[x], v * v, 1e-3 ) << x;
        EXPECT_NEAR( decoded->getChannel<float>( "R" )->readable()[x], v, 1e-3 ) << x;
    }
}

// The displays are $OCIO's own, and a view bakes through its display curve from the space asked for.
TEST_F( ColorConfigurationTest, TheDisplaysOfOcioAreListedAndTheirViewsBaked )
{
    const std::vector<ColorAlgo::Display> &displays = ColorAlgo::displays();
    // Fatal on failure, because the lines below index the first display.
    ASSERT_EQ( displays.size(), 1u );
    EXPECT_EQ( displays[0].name, "screen" );
    EXPECT_EQ( displays[0].views, std::vector<std::string>{ "plain" } );
    EXPECT_EQ( displays[0].defaultView, "plain" );
    EXPECT_EQ( ColorAlgo::defaultDisplay(), "screen" );

    // From the scene-linear role, and from the squared space (whose values are the linear ones' squares).
    for ( const char *space : { "scene_linear", "squared" } )
    {
        const int size = 5;
        const ColorAlgo::ViewLut lut = ColorAlgo::bakeView( "screen", "plain", space, size );
        // The baked result carries the resolved space: asking by the role scene_linear reports
        // scene, while squared is already a space and is reported unchanged.
        EXPECT_EQ( lut.inputSpace, std::string( space ) == "squared" ? "squared" : "scene" );
        for ( int i = 0; i < size; ++i )
        {
            // Node i sits at i / (size - 1) along an axis, so the five nodes are at 0, 0.25, 0.5,
            // 0.75 and 1. The result is that position turned back into a value of the input space,
            // which need not be the same number.
            const double x = lut.unshaped( float( i ) / float( size - 1 ) );
            // Brings the input value to linear before the display curve is applied by hand. In the
            // squared space an input of 0.25 stands for linear 0.5.
            const double linear = std::string( space ) == "squared" ? std::sqrt( x ) : x;
            // The red of node (i, 0, 0) and the blue of node (0, 0, i).
            const double expected = std::pow( linear, 1 / 2.2 );
            // Red varies fastest and there are three floats a node, so for i = 2 the red is at
            // index 6. The tolerance is near absolute for small values and grows in proportion for
            // large ones.
            EXPECT_NEAR( lut.values[size_t( i ) * 3], expected, 1e-5 * ( 1 + expected ) )
                << space << " " << i;
            // Blue varies slowest, one step being size * size nodes. For i = 2 its index is 2 * 25
            // * 3 + 2 = 152. Checking both ends of the layout would catch swapped axes.
            EXPECT_NEAR( lut.values[size_t( i * size * size ) * 3 + 2], expected, 1e-5 * ( 1 + expected ) )
                << space << " " << i;
        }
    }
    // The studio configuration replaces the list of displays and does not add to one, so a display
    // it lacks is refused.
    EXPECT_THROW( ColorAlgo::bakeView( "sRGB", "Standard", "scene_linear" ), InvalidArgumentException );
}

// The reader and the writer decide a PNG's colour space by one rule, the configuration's roles: a
// display role that is not sRGB is what the file holds, and what is decoded again.
TEST_F( ColorConfigurationTest, PngIsEncodedAndDecodedByTheConfigurationsDisplayRole )
{
    const std::vector<float> linear = { 0.0f, 0.05f, 0.2f, 0.5f, 1.0f };
    ImagePrimitivePtr image = makeImage( box( 0, 0, 4, 0 ), box( 0, 0, 4, 0 ), { "R", "G", "B" },
                                         [&linear]( int, int x, int ) { return linear[x]; } );
    // No colour space is set on the writer, which leaves the choice to the configuration's
    // color_picking role, here gamma22.
    ImageWriterPtr writer = new ImageWriter( image, path( "display.png" ) );
    writer->write();

    ImageReaderPtr reader = new ImageReader( path( "display.png" ) );
    EXPECT_EQ( reader->fileColorSpace(), "gamma22" );
    // With raw channels on, the read gives the file's 8-bit codes as unsigned char; with it off
    // again, the same reader gives decoded floats. The channel types asked for below depend on
    // this order.
    reader->rawChannelsParameter()->setTypedValue( true );
    ImagePrimitivePtr codes = runTimeCast<ImagePrimitive>( reader->read() );
    reader->rawChannelsParameter()->setTypedValue( false );
    ImagePrimitivePtr back = runTimeCast<ImagePrimitive>( reader->read() );
    const std::vector<unsigned char> &stored = codes->getChannel<unsigned char>( "G" )->readable();
    const std::vector<float> &decoded = back->getChannel<float>( "G" )->readable();
    for ( size_t i = 0; i < linear.size(); ++i )
    {
        // One code of slack still tells the curves apart: linear 0.05 gives code 65 with the
        // exponent 2.2, but 63 with the sRGB curve.
        EXPECT_NEAR( stored[i], std::round( 255.0 * std::pow( linear[i], 1 / 2.2 ) ), 1.0 ) << i;
        // The expectation starts from the stored code, so rounding to 8 bits does not enter and
        // the tolerance can be tight.
        EXPECT_NEAR( decoded[i], std::pow( stored[i] / 255.0, 2.2 ), 1e-5 ) << i;
        // The whole round trip does include that rounding. Near white one code is worth about 2.2
        // / 255, or 0.009, hence the wider tolerance.
        EXPECT_NEAR( decoded[i], linear[i], 0.01 ) << i;
    }
}

// The tool in a process of its own, with the environment given.
CommandResult tool( const std::string &environment, const std::string &arguments )
{
    // The environment text goes to env unquoted, so that it can be an option such as "-u OCIO" as
    // well as an assignment. Callers quote the values inside it. Without either, the child would
    // inherit the $OCIO this program has set.
    return run( "env " + environment + " " + quote( g_tool ) + " " + arguments );
}

// Counts the places where part starts in text. The search resumes one character after a match, so
// overlapping matches count: "aa" occurs twice in "aaa".
size_t occurrences( const std::string &text, const std::string &part )
{
    size_t count = 0;
    for ( size_t at = text.find( part ); at != std::string::npos; at = text.find( part, at + 1 ) )
    {
        ++count;
    }
    return count;
}

TEST_F( ColorConfigurationTest, WithoutOcioTheBundledConfigurationIsUsed )
{
    // The variable has to be removed explicitly, since this process set it for itself and its
    // children.
    const CommandResult result = tool( "-u OCIO", "colorspaces" );
    ASSERT_EQ( result.status, 0 ) << result.output;
    // Position 0 means the output opens with this line, with no message ahead of it.
    EXPECT_EQ( result.output.find( "configuration: bundled " + g_bundled + "\n" ), 0u ) << result.output;
    // The two leading spaces and the newline tie a match to a whole entry: "  raw" is not found
    // inside "  data: raw", where a single space precedes the word.
    for ( const char *line : { "  linear\n", "  sRGB\n", "  Rec709\n", "  Cineon\n", "  ACEScg\n",
                               "  ACES2065-1\n", "  raw\n", "  scene_linear: linear\n",
                               "  compositing_log: Cineon\n", "  color_picking: sRGB\n", "  data: raw\n" } )
    {
        EXPECT_NE( result.output.find( line ), std::string::npos ) << line << result.output;
    }
    EXPECT_EQ( result.output.find( "warning" ), std::string::npos ) << result.output;
}

TEST_F( ColorConfigurationTest, AnOcioFileThatCannotBeUsedIsNamedOnceAndTheBundledOneTakesOver )
{
    // A DPX read and write need the configuration more than once; the warning still comes once.
    const std::string missing = path( "no-such.ocio" );
    // The list of colour spaces is opened and not closed, so the file exists but does not parse.
    // The other case is a path where no file was written.
    writeFile( path( "broken.ocio" ), "ocio_profile_version: 2\ncolorspaces: [\n" );
    ImagePrimitivePtr image = makeImage( box( 0, 0, 3, 3 ), box( 0, 0, 3, 3 ), { "R", "G", "B" },
                                         []( int c, int x, int y ) { return 0.1f * float( c + x + y ); } );
    Writer::create( image, path( "in.exr" ) )->write();
    for ( const std::string &config : { missing, path( "broken.ocio" ) } )
    {
        const std::string environment = "OCIO=" + quote( config );
        // Writing and reading the DPX are separate runs, so the single warning is expected from
        // each process.
        const CommandResult out =
            tool( environment, "convert " + quote( path( "in.exr" ) ) + " " + quote( path( "log.dpx" ) ) );
        const CommandResult back =
            tool( environment, "convert " + quote( path( "log.dpx" ) ) + " " + quote( path( "back.exr" ) ) );
        ASSERT_EQ( out.status, 0 ) << out.output;
        ASSERT_EQ( back.status, 0 ) << back.output;
        // The text stops at the opening bracket because the reason that follows differs between
        // the two files.
        const std::string warning = "tavik-image: warning: ColorAlgo: The colour configuration \"" + config +
                                    "\" named by $OCIO cannot be used (";
        for ( const std::string &output : { out.output, back.output } )
        {
            EXPECT_EQ( occurrences( output, warning ), 1u ) << output;
            EXPECT_NE( output.find( "; using the bundled configuration \"" + g_bundled + "\" instead.\n" ),
                       std::string::npos )
                << output;
        }

        const CommandResult listing = tool( "OCIO=" + quote( config ), "colorspaces" );
        EXPECT_EQ( listing.status, 0 ) << listing.output;
        EXPECT_NE( listing.output.find( "configuration: bundled " + g_bundled ), std::string::npos )
            << listing.output;
    }
    // The wording of the reason is checked for the missing file alone.
    const CommandResult result = tool( "OCIO=" + quote( missing ), "colorspaces" );
    EXPECT_NE( result.output.find( "(no such file)" ), std::string::npos ) << result.output;
}

// Configurations that OpenColorIO would follow without end as it builds a conversion: transforms
// that refer in a cycle (it runs out of stack), and a configuration or a transform's file that is a
// FIFO (it waits for ever). Each is passed over with its reason, and the bundled one takes over.
TEST_F( ColorConfigurationTest, ConfigurationsThatCannotEndArePassedOverWithTheirReason )
{
    ImagePrimitivePtr image = makeImage( box( 0, 0, 3, 3 ), box( 0, 0, 3, 3 ), { "R", "G", "B" },
                                         []( int c, int x, int y ) { return 0.1f * float( c + x + y ); } );
    Writer::create( image, path( "in.exr" ) )->write();
    // Common start of the configurations below. Both roles point to b, which has no transform, so
    // the trouble lies in space a and what it refers to. The search path is the current directory,
    // which is why the tool is later run from the scratch directory.
    const std::string head = "ocio_profile_version: 2\nsearch_path: .\nroles:\n  default: b\n"
                             "  scene_linear: b\n";
    const std::string spaceB = "  - !<ColorSpace>\n    name: b\n";
    // mkfifo fails if the path already exists, so the scratch directory must not still hold a pipe
    // from an earlier run.
    ASSERT_EQ( mkfifo( path( "lut.cube" ).c_str(), 0644 ), 0 );
    ASSERT_EQ( mkfifo( path( "fifo.ocio" ).c_str(), 0644 ), 0 );
    // An empty content means that the path has been prepared already and must not be written. The
    // reason is the exact text expected between the brackets of the warning.
    struct Case
    {
        std::string name;
        std::string content;
        std::string reason;
    };
    // The reason spells out the path walked. In pair.ocio, a converts from c, and c's group
    // converts to a, giving a -> c -> a; in look.ocio the way back to a is the look's process
    // space.
    const std::vector<Case> cases = {
        { "itself.ocio",
          head +
              "colorspaces:\n  - !<ColorSpace>\n    name: a\n"
              "    to_scene_reference: !<ColorSpaceTransform> {src: a, dst: b}\n" +
              spaceB,
          "its transforms refer in a cycle: colour space \"a\" -> colour space \"a\"" },
        { "pair.ocio",
          head +
              "colorspaces:\n  - !<ColorSpace>\n    name: a\n"
              "    to_scene_reference: !<ColorSpaceTransform> {src: c, dst: b}\n" +
              spaceB +
              "  - !<ColorSpace>\n    name: c\n"
              "    from_scene_reference: !<GroupTransform>\n      children:\n"
              "        - !<ColorSpaceTransform> {src: b, dst: a}\n",
          "its transforms refer in a cycle: colour space \"a\" -> colour space \"c\" -> colour space \"a\"" },
        { "look.ocio",
          head +
              "looks:\n  - !<Look>\n    name: grade\n    process_space: a\n"
              "    transform: !<ExponentTransform> {value: 2}\n"
              "colorspaces:\n  - !<ColorSpace>\n    name: a\n"
              "    to_scene_reference: !<LookTransform> {src: b, dst: b, looks: +grade}\n" +
              spaceB,
          "its transforms refer in a cycle: colour space \"a\" -> look \"grade\" -> colour space \"a\"" },
        { "file.ocio",
          head +
              "colorspaces:\n  - !<ColorSpace>\n    name: a\n"
              "    to_scene_reference: !<FileTransform> {src: lut.cube}\n" +
              spaceB,
          "the file \"" + path( "lut.cube" ) +
              "\" of a file transform of colour space \"a\" is not a regular file" },
        { "fifo.ocio", "", "it is not a regular file" },
        // A chain longer than is followed (each step costs OpenColorIO stack, and the check too).
        { "chain.ocio",
          [&]
          {
              std::string config = head + "colorspaces:\n" + spaceB;
              // Builds a line and not a cycle: a takes s1 as its source, s1 takes s2, and so on.
              // With 1200 links it passes the limit of 1000 steps.
              for ( int i = 0; i < 1200; ++i )
              {
                  // The first space is named a, the one the conversion starts from and the one the
                  // reason names.
                  config += "  - !<ColorSpace>\n    name: " + ( i ? "s" + std::to_string( i ) : "a" ) +
                            "\n    to_scene_reference: !<ColorSpaceTransform> {src: s" +
                            std::to_string( i + 1 ) + ", dst: b}\n";
              }
              return config;
          }(),
          "its transforms refer through more than 1000 steps from colour space \"a\"" },
    };
    for ( const Case &c : cases )
    {
        SCOPED_TRACE( c.name );
        // The pipe fifo.ocio is skipped here, as opening a FIFO for writing waits until something
        // opens it for reading.
        if ( !c.content.empty() )
        {
            writeFile( path( c.name ), c.content );
        }
        // A run that cannot end is cut short, so that it fails rather than hangs.
        const CommandResult result =
            run( "cd " + quote( m_dir ) + " && env OCIO=" + quote( path( c.name ) ) + " timeout 30 " +
                 quote( g_tool ) + " convert --from-space a --to-space b in.exr out.exr" );
        // Status 2 comes from the tool's own refusal. A run cut short by timeout would give 124
        // instead, so a hang cannot pass for this error.
        EXPECT_EQ( result.status, 2 ) << result.output;
        EXPECT_NE( result.output.find( "tavik-image: warning: ColorAlgo: The colour configuration \"" +
                                       path( c.name ) + "\" named by $OCIO cannot be used (" + c.reason +
                                       "); using the bundled configuration \"" + g_bundled +
                                       "\" instead.\n" ),
                   std::string::npos )
            << result.output;
        // Space a exists just in the configuration that was passed over, so failing to find it
        // shows that the bundled one really was in use.
        EXPECT_NE( result.output.find( "tavik-image: Unknown colour space \"a\"" ), std::string::npos )
            << result.output;
    }
}

TEST_F( ColorConfigurationTest, TheToolConvertsBetweenSpacesOfTheConfigurationInUse )
{
    ImagePrimitivePtr image = makeImage( box( 0, 0, 3, 0 ), box( 0, 0, 3, 0 ), { "R" },
                                         []( int, int x, int ) { return 0.2f * float( x + 1 ); } );
    Writer::create( image, path( "in.exr" ) )->write();
    // The tool gets the same configuration as this process, so the readers used below interpret
    // its files by the same names and roles.
    const std::string environment = "OCIO=" + quote( studioConfigPath() );

    const CommandResult listing = tool( environment, "colorspaces" );
    EXPECT_EQ( listing.output.find( "configuration: $OCIO " + studioConfigPath() + "\n" ), 0u )
        << listing.output;
    EXPECT_NE( listing.output.find( "  squared\n" ), std::string::npos ) << listing.output;

    // One end of the conversion is named and the other left to its default. Float output keeps the
    // squares precise enough for the 1e-6 comparison below.
    CommandResult result =
        tool( environment, "convert --to-space squared " + quote( path( "in.exr" ) ) + " " +
                               quote( path( "squared.exr" ) ) + " --data-type float" );
    ASSERT_EQ( result.status, 0 ) << result.output;
    result = tool( environment, "convert --from-space squared " + quote( path( "squared.exr" ) ) + " " +
                                    quote( path( "back.exr" ) ) + " --data-type float" );
    ASSERT_EQ( result.status, 0 ) << result.output;
    // The input went out as half: the expectations start from what it holds.
    ImagePrimitivePtr in = runTimeCast<ImagePrimitive>( Reader::create( path( "in.exr" ) )->read() );
    ImagePrimitivePtr squared =
        runTimeCast<ImagePrimitive>( Reader::create( path( "squared.exr" ) )->read() );
    ImagePrimitivePtr back = runTimeCast<ImagePrimitive>( Reader::create( path( "back.exr" ) )->read() );
    for ( int x = 0; x < 4; ++x )
    {
        // The nearest half to 0.2 is about 0.19995, an error of 5e-5, which would already exceed
        // the tolerance if the literal were used.
        const float v = in->getChannel<float>( "R" )->readable()[x];
        EXPECT_NEAR( squared->getChannel<float>( "R" )->readable()[x], v * v, 1e-6 ) << x;
        EXPECT_NEAR( back->getChannel<float>( "R" )->readable()[x], v, 1e-6 ) << x;
    }

    result = tool( environment, "info " + quote( path( "squared.exr" ) ) );
    // The file is reported as scene although squared values were written to it. This is why the
    // conversion back had to name its source space.
    EXPECT_NE( result.output.find( "  colour space: scene\n" ), std::string::npos ) << result.output;

    result = tool( environment, "convert --from-space Cineon " + quote( path( "in.exr" ) ) + " " +
                                    quote( path( "never.exr" ) ) );
    EXPECT_EQ( result.status, 2 );
    // Compares the complete output, so an additional warning or a second message would fail as
    // well.
    EXPECT_EQ( result.output,
               "tavik-image: Unknown colour space \"Cineon\"; the colour configuration $OCIO " +
                   studioConfigPath() + " has: scene, gamma22, squared.\n" );
    // The unknown name must be refused before the output file is created.
    EXPECT_FALSE( std::filesystem::exists( path( "never.exr" ) ) );
}

} // namespace
