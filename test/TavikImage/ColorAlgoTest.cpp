/*
 * Checks ColorAlgo's conversions of channels and images, and the view cubes it bakes, against
 * curves and matrices worked out here and against OpenColorIO's own command line tools.
 * Conversions work in place, so tests keep a copy of the input or convert back and compare with
 * the start. $OCIO is unset while the program's globals are initialised, before any test runs, so
 * all the tests see the bundled configuration. The later tests treat a baked cube as a GPU would:
 * a value goes through the shaper, then to the nodes around it.
 */
#include "TavikImage/ColorAlgo.h"

#include "ImageFileTestSupport.h"

#include "Tavik/Exception.h"
#include "Tavik/CompoundParameter.h"
#include "Tavik/Reader.h"
#include "Tavik/TypedParameter.h"
#include "Tavik/VectorTypedData.h"
#include "Tavik/Writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <cstdlib>

using namespace TavikImage;
using namespace Tavik;
using namespace ImageFileTest;

namespace
{

// Without $OCIO the library uses the configuration bundled with it (the build tree's copy here).
const bool g_bundledColourConfiguration = ( unsetenv( "OCIO" ), true );

// Gives n evenly spaced values from 0 to 1 with both ends included, so ramp( 7 ) steps by 1/6. It
// needs n of at least 2, since a single value would divide zero by zero.
std::vector<float> ramp( size_t n )
{
    std::vector<float> values( n );
    for ( size_t i = 0; i < n; ++i )
    {
        values[i] = float( i ) / float( n - 1 );
    }
    return values;
}

TEST( ColorAlgoTest, SrgbToLinearFollowsTheStandardCurveAndBack )
{
    // 257 values make steps of 1/256, which a float holds exactly, so the input itself adds no
    // rounding error.
    const std::vector<float> original = ramp( 257 );
    FloatVectorDataPtr channel = new FloatVectorData( original );
    ColorAlgo::transformChannel( channel.get(), "sRGB", "linear" );
    for ( size_t i = 0; i < original.size(); ++i )
    {
        EXPECT_NEAR( channel->readable()[i], srgbToLinear( original[i] ), 1e-5 ) << original[i];
    }
    // Converts the already converted data back, so the errors of both directions together must
    // stay within the tolerance.
    ColorAlgo::transformChannel( channel.get(), "linear", "sRGB" );
    for ( size_t i = 0; i < original.size(); ++i )
    {
        EXPECT_NEAR( channel->readable()[i], original[i], 1e-5 );
    }
}

TEST( ColorAlgoTest, EveryConvertibleElementTypeIsConverted )
{
    // Integer channels are converted as values normalised to their type's range.
    HalfVectorDataPtr halves =
        new HalfVectorData( { half( 0.0f ), half( 0.25f ), half( 0.5f ), half( 1.0f ) } );
    ColorAlgo::transformChannel( halves.get(), "sRGB", "linear" );
    for ( size_t i = 0; i < 4; ++i )
    {
        const float in[] = { 0.0f, 0.25f, 0.5f, 1.0f };
        // The tolerance is wider than for floats because a half has only 11 significant bits: just
        // below 1 its neighbours lie about 0.0005 apart.
        EXPECT_NEAR( float( halves->readable()[i] ), srgbToLinear( in[i] ), 2e-3 );
    }

    DoubleVectorDataPtr doubles = new DoubleVectorData( { 0.5, 0.75 } );
    ColorAlgo::transformChannel( doubles.get(), "sRGB", "linear" );
    // Doubles are held to the same tolerance as floats, so no extra precision is promised for
    // them.
    EXPECT_NEAR( doubles->readable()[0], srgbToLinear( 0.5 ), 1e-5 );
    EXPECT_NEAR( doubles->readable()[1], srgbToLinear( 0.75 ), 1e-5 );

    UCharVectorDataPtr bytes = new UCharVectorData( { 0, 64, 128, 255 } );
    ColorAlgo::transformChannel( bytes.get(), "sRGB", "linear" );
    const int in[] = { 0, 64, 128, 255 };
    for ( size_t i = 0; i < 4; ++i )
    {
        // The result is stored as a whole code, hence the tolerance of one. For 128 the curve
        // gives 0.2159 at 128/255, and 255 times that is 55.04, so 55 is the natural result.
        EXPECT_NEAR( bytes->readable()[i], 255.0 * srgbToLinear( in[i] / 255.0 ), 1.0 ) << in[i];
    }
}

TEST( ColorAlgoTest, TransformChannelTreatsTheDataAsOneRow )
{
    // Seven is prime, so the data cannot be split into several rows and columns; a transform that
    // guessed a squarer shape would miss values.
    const std::vector<float> original = ramp( 7 );
    FloatVectorDataPtr channel = new FloatVectorData( original );
    ColorAlgo::transformChannel( channel.get(), "linear", "sRGB" );
    for ( size_t i = 0; i < 7; ++i )
    {
        EXPECT_NEAR( channel->readable()[i], linearToSrgb( original[i] ), 1e-5 );
    }
}

TEST( ColorAlgoTest, TransformImageLeavesAlphaAndDepthAlone )
{
    // The window is 8 by 3 pixels and begins at (2, 3), so a transform that took the origin for
    // its first pixel would go wrong. The values run from 0.25 to 0.75 and differ between
    // channels, which would expose channels mixed up with each other.
    ImagePrimitivePtr image =
        makeImage( box( 2, 3, 9, 5 ), box( 0, 0, 15, 15 ), { "A", "B", "G", "R", "Z", "alpha" },
                   []( int c, int x, int y ) { return float( x + y ) / 20.0f + c * 0.01f; } );
    ImagePrimitivePtr original = image->copy();
    ColorAlgo::transformImage( image.get(), "linear", "sRGB" );

    for ( const auto &channel : original->channels )
    {
        const std::vector<float> &before =
            static_cast<const FloatVectorData *>( channel.second.get() )->readable();
        const std::vector<float> &after = image->getChannel<float>( channel.first )->readable();
        // Only the exact names "A" and "Z" are exempt. "alpha" counts as an ordinary channel and
        // is converted on its own.
        const bool converted = channel.first != "A" && channel.first != "Z";
        for ( size_t i = 0; i < before.size(); ++i )
        {
            const double expected = converted ? linearToSrgb( before[i] ) : before[i];
            ASSERT_NEAR( after[i], expected, 1e-5 ) << channel.first << " " << i;
        }
    }
}

TEST( ColorAlgoTest, EqualNamesChangeNothingWhateverTheData )
{
    ImagePrimitivePtr image = new ImagePrimitive( box( 0, 0, 1, 0 ), box( 0, 0, 1, 0 ) );
    image->channels["R"] = new FloatVectorData( { 0.5f, 0.25f } );
    // Strings and shorts cannot be converted between different spaces, as the next test shows.
    // With equal names they must pass without an error, so the names have to be compared before
    // the data is looked at.
    image->channels["S"] = new StringVectorData( { "a", "b" } );
    image->channels["I"] = new ShortVectorData( { 1, 2 } );
    ImagePrimitivePtr original = image->copy();
    ColorAlgo::transformImage( image.get(), "sRGB", "sRGB" );
    EXPECT_TRUE( image->isEqualTo( original.get() ) );
    ColorAlgo::transformChannel( image->channels["S"].get(), "linear", "linear" );
    EXPECT_TRUE( image->isEqualTo( original.get() ) );
}

TEST( ColorAlgoTest, FailuresThrowTheirTexts )
{
    struct Case
    {
        const char *what;
        DataPtr data;
        const char *inputSpace;
        const char *expected;
    };
    // For the unknown space only the beginning is fixed, because the rest is OpenColorIO's own
    // wording. The other texts name the offending type.
    const Case cases[] = {
        { "unknown space", new FloatVectorData( { 0.5f } ), "NoSuchSpace", "ColorAlgo::transformImage : " },
        { "short", new ShortVectorData( { 1 } ), "sRGB",
          "ColorAlgo::transformImage : Cannot convert data of type ShortVectorData." },
        { "uint64", new UInt64VectorData( { 1 } ), "sRGB",
          "ColorAlgo::transformImage : Cannot convert data of type UInt64VectorData." },
        { "strings", new StringVectorData( { "a" } ), "sRGB",
          "Unhandled data of type StringVectorData encountered by DespatchTypedData" },
    };
    for ( const Case &c : cases )
    {
        try
        {
            ColorAlgo::transformChannel( c.data.get(), c.inputSpace, "linear" );
            ADD_FAILURE() << c.what << ": no exception";
        }
        catch ( const Exception &e )
        {
            // Position 0 means that the message starts with the expected text; what follows is
            // left open.
            EXPECT_EQ( std::string( e.what() ).find( c.expected ), 0u ) << c.what << ": " << e.what();
            // Makes sure that something follows the bare prefix, which is all that the first case
            // compares.
            EXPECT_GT( std::string( e.what() ).size(), std::string( "ColorAlgo::transformImage : " ).size() );
        }
    }

    StringVectorDataPtr strings = new StringVectorData( { "a" } );
    // The loop above accepts any library exception; for strings the exact type matters too.
    EXPECT_THROW( ColorAlgo::transformChannel( strings.get(), "sRGB", "linear" ), InvalidArgumentException );
}

TEST( ColorAlgoTest, AChannelThatDoesNotFillTheWindowIsRefusedNotOverrun )
{
    // The window holds 10 by 10 = 100 pixels but the channel only 10 values, so converting the
    // full window would run 90 values past the end.
    ImagePrimitivePtr image = new ImagePrimitive( box( 0, 0, 9, 9 ), box( 0, 0, 9, 9 ) );
    image->channels["R"] = new FloatVectorData( std::vector<float>( 10, 0.5f ) );
    EXPECT_THROW( ColorAlgo::transformImage( image.get(), "sRGB", "linear" ), Exception );
    FloatVectorDataPtr unchanged = new FloatVectorData( std::vector<float>( 10, 0.5f ) );
    // The size has to be checked before the first value is written, so a refused image keeps its
    // old contents.
    EXPECT_TRUE( image->channels["R"]->isEqualTo( unchanged.get() ) );
}

// The bundled configuration's curves, at a few points, against their standards computed here.
TEST( ColorAlgoTest, BundledCurvesFollowTheirStandards )
{
    // Cineon printing density: white 685, black 95 of 1023, 0.002 density per code, gamma 0.6.
    const double black = std::pow( 10.0, ( 95.0 - 685.0 ) * 0.002 / 0.6 );
    // `black` is the unscaled value at code 95, about 0.0108. Subtracting it and dividing by 1 -
    // black puts code 95 at 0 and code 685 at 1. Codes below 95 come out slightly negative, about
    // -0.0057 at code 0, and code 1023 reaches about 13.52.
    auto cineon = [black]( double code )
    { return ( std::pow( 10.0, ( code - 685.0 ) * 0.002 / 0.6 ) - black ) / ( 1.0 - black ); };
    // ITU-R BT.709, inverted.
    auto rec709 = []( double v )
    { return v < 0.081 ? v / 4.5 : std::pow( ( v + 0.099 ) / 1.099, 1 / 0.45 ); };

    struct Case
    {
        const char *space;
        std::vector<double> encoded;
        std::function<double( double )> toLinear;
    };
    // The first entry captures `cineon` by reference, which holds because the lambda lives as long
    // as this table. Rec709 has no codes between 0 and 0.081 here, since that stretch needs the
    // wider tolerance used at the end of the test.
    const Case cases[] = {
        { "Cineon",
          { 0 / 1023.0, 95 / 1023.0, 445 / 1023.0, 685 / 1023.0, 1023 / 1023.0 },
          [&cineon]( double v ) { return cineon( v * 1023.0 ); } },
        { "sRGB", { 0.0, 0.02, 0.04045, 0.2, 0.5, 1.0 }, srgbToLinear },
        { "Rec709", { 0.0, 0.081, 0.3, 0.7, 1.0 }, rec709 },
    };
    for ( const Case &c : cases )
    {
        std::vector<float> values( c.encoded.begin(), c.encoded.end() );
        FloatVectorDataPtr channel = new FloatVectorData( values );
        ColorAlgo::transformChannel( channel.get(), c.space, "linear" );
        for ( size_t i = 0; i < values.size(); ++i )
        {
            const double expected = c.toLinear( c.encoded[i] );
            // The tolerance grows with the value, because a float's precision is relative: it is
            // 4e-6 at 1, and about 2.9e-5 at Cineon's highest value of 13.52.
            EXPECT_NEAR( channel->readable()[i], expected, 2e-6 + 2e-6 * std::abs( expected ) )
                << c.space << " " << c.encoded[i];
        }
        // And back to the codes.
        ColorAlgo::transformChannel( channel.get(), "linear", c.space );
        for ( size_t i = 0; i < values.size(); ++i )
        {
            // An absolute tolerance is enough on the way back, as all the codes lie between 0 and
            // 1.
            EXPECT_NEAR( channel->readable()[i], c.encoded[i], 2e-6 ) << c.space << " " << c.encoded[i];
        }
    }
    // Below code 0.081 OpenColorIO joins BT.709's power segment by a tangent, which the standard's own
    // two segments do not quite do: the toe's slope departs from 4.5 by a third of a percent.
    const std::vector<float> toeCodes = { 0.02f, 0.05f, 0.08f };
    FloatVectorDataPtr toe = new FloatVectorData( toeCodes );
    ColorAlgo::transformChannel( toe.get(), "Rec709", "linear" );
    for ( size_t i = 0; i < toeCodes.size(); ++i )
    {
        const double expected = rec709( toeCodes[i] );
        // Purely relative: 0.4 percent leaves a little room above the third of a percent by which
        // the slopes differ. At code 0.02 the expected value is 0.00444 and the allowance about
        // 0.000018.
        EXPECT_NEAR( toe->readable()[i], expected, 0.004 * expected ) << toeCodes[i];
    }
    // These two lines check this test's own Cineon formula at its black and white codes, since the
    // comparisons above are worth no more than the formula.
    EXPECT_NEAR( cineon( 95 ), 0.0, 1e-15 );
    EXPECT_NEAR( cineon( 685 ), 1.0, 1e-15 );
}

// A change of primaries mixes R, G and B: they are converted together, and a lone channel as a grey.
TEST( ColorAlgoTest, PrimariesAreConvertedAsColoursAndLoneChannelsAsGreys )
{
    // The AP0 to AP1 matrix of the ACES documentation (both share the ACES white).
    const double ap0ToAp1[3][3] = { { 1.4514393161, -0.2365107469, -0.2149285693 },
                                    { -0.0765537734, 1.1762296998, -0.0996759264 },
                                    { 0.0083161484, -0.0060324498, 0.9977163014 } };
    // Pixel i holds the i-th unit colour; the fourth a grey, in all three and in a lone "Y".
    ImagePrimitivePtr image = makeImage(
        box( 0, 0, 3, 0 ), box( 0, 0, 3, 0 ), { "R", "G", "B", "Y", "A" },
        []( int c, int x, int ) { return x == 3 ? 0.5f : ( c == x ? 1.0f : ( c < 3 ? 0.0f : 0.25f ) ); } );
    // R, G and B have to be taken together here: converted one at a time, each as a grey, they
    // would come out unchanged.
    ColorAlgo::transformImage( image.get(), "ACES2065-1", "ACEScg" );
    const char *names[3] = { "R", "G", "B" };
    for ( int row = 0; row < 3; ++row )
    {
        const std::vector<float> &out = image->getChannel<float>( names[row] )->readable();
        for ( int column = 0; column < 3; ++column )
        {
            // A unit colour picks out one column of the matrix, so pixel `column` of channel `row`
            // is that matrix element. Pure green, pixel 1, leaves -0.2365 in R.
            EXPECT_NEAR( out[column], ap0ToAp1[row][column], 1e-5 ) << row << " " << column;
        }
        // Each row of the matrix adds up to 1, so equal parts of 0.5 give 0.5 again.
        EXPECT_NEAR( out[3], 0.5, 1e-5 ) << row;
    }
    // A grey stays grey (both spaces have one white), and "A" is untouched.
    const std::vector<float> &y = image->getChannel<float>( "Y" )->readable();
    EXPECT_NEAR( y[3], 0.5, 1e-5 );
    // In "Y" the first three pixels hold 0.25, since the unit colours concern only the first three
    // channels; the last holds the grey 0.5.
    EXPECT_NEAR( y[0], 0.25, 1e-5 );
    // Compared exactly and not within a tolerance, because alpha must not go through the
    // arithmetic at all.
    EXPECT_EQ( image->getChannel<float>( "A" )->readable()[0], 0.25f );

    FloatVectorDataPtr grey = new FloatVectorData( { 0.18f, 1.0f } );
    // transformChannel() has no partner channels to work with, so its data stands for equal R, G
    // and B. Both spaces are linear and keep greys, so the values come back as they were.
    ColorAlgo::transformChannel( grey.get(), "ACEScg", "linear" );
    EXPECT_NEAR( grey->readable()[0], 0.18, 1e-5 );
    EXPECT_NEAR( grey->readable()[1], 1.0, 1e-5 );
}

TEST( ColorAlgoTest, TheBundledConfigurationPassesOcioCheckWithoutWarnings )
{
    const std::string output =
        runChecked( "ociocheck --iconfig " + quote( TAVIK_BINARY_DIR "/share/TavikImage/ocio/config.ocio" ) );
    // The line breaks on both sides make sure that "passed" stands on a line of its own and is not
    // part of a longer message.
    EXPECT_NE( output.find( "\npassed\n" ), std::string::npos ) << output;
    EXPECT_EQ( output.find( "WARNING" ), std::string::npos ) << output;
    EXPECT_EQ( output.find( "ERROR" ), std::string::npos ) << output;
}

// Every pair of the bundled configuration's spaces, on a grid of colours, against OpenColorIO's own
// ocioconvert reading the same configuration.
TEST( ColorAlgoTest, TransformsAgreeWithOcioconvertForEveryPairOfBundledSpaces )
{
    const std::string config = TAVIK_BINARY_DIR "/share/TavikImage/ocio/config.ocio";
    const std::string dir = scratchDirectory( "ocioconvert" );
    // The levels include zero, very dark values and one above 1, so both the toes of the curves
    // and their continuation past white are compared.
    const std::vector<float> levels = { 0.0f, 0.02f, 0.18f, 0.5f, 0.9f, 1.0f, 1.5f };
    const int n = int( levels.size() );
    // 49 by 7 pixels hold all 7 * 7 * 7 = 343 combinations of the levels.
    const Imath::Box2i window = box( 0, 0, n * n - 1, n - 1 );
    auto grid = [&levels, n]( int c, int x, int y )
    {
        // Red changes fastest along x, green every n pixels, and blue with y. Pixel (10, 2) has
        // the indices 3, 1 and 2, so its colour is (0.5, 0.02, 0.18).
        const int index[3] = { x % n, x / n, y };
        return levels[index[c]];
    };
    ImagePrimitivePtr input = makeImage( window, window, { "R", "G", "B" }, grid );
    {
        WriterPtr writer = Writer::create( input, dir + "/grid.exr" );
        // The file must hold full floats. Half precision would round 0.18 by about 5e-5, more than
        // the tolerance below, and the tool would then convert a different input from ours.
        CompoundParameter *settings = writer->parameters()->parameter<CompoundParameter>( "formatSettings" );
        settings->parameter<CompoundParameter>( "openexr" )
            ->parameter<StringParameter>( "dataType" )
            ->setTypedValue( "float" );
        writer->write();
    }

    const std::vector<std::string> spaces = { "linear", "sRGB",       "Rec709",      "Cineon",
                                              "ACEScg", "ACES2065-1", "CIE-XYZ-D65", "raw" };
    for ( const std::string &from : spaces )
    {
        for ( const std::string &to : spaces )
        {
            // Leaves 8 * 7 = 56 ordered pairs, so each conversion is tested in both directions.
            if ( from == to )
            {
                continue;
            }
            const std::string output = dir + "/" + from + "-" + to + ".exr";
            // The program's own environment has no OCIO, so the variable is set for this one
            // command, to make the tool read the same configuration.
            runChecked( "OCIO=" + quote( config ) + " ocioconvert " + quote( dir + "/grid.exr" ) + " " +
                        quote( from ) + " " + quote( output ) + " " + quote( to ) );
            ReaderPtr reader = Reader::create( output );
            // The comparison needs the numbers as the tool stored them, so the channels are asked
            // for raw.
            reader->parameters()->parameter<BoolParameter>( "rawChannels" )->setTypedValue( true );
            ImagePrimitivePtr theirs = runTimeCast<ImagePrimitive>( reader->read() );
            ASSERT_TRUE( theirs );

            // transformImage() works in place and `input` serves every pair, so each pair converts
            // its own copy.
            ImagePrimitivePtr ours = input->copy();
            ColorAlgo::transformImage( ours.get(), from, to );
            for ( const char *name : { "R", "G", "B" } )
            {
                const std::vector<float> &a = ours->getChannel<float>( name )->readable();
                ASSERT_TRUE( theirs->getChannel<float>( name ) ) << output;
                const std::vector<float> &b = theirs->getChannel<float>( name )->readable();
                ASSERT_EQ( a.size(), b.size() );
                for ( size_t i = 0; i < a.size(); ++i )
                {
                    // Stops at the first difference: one wrong matrix would otherwise report
                    // hundreds of pixels for each of the many pairs.
                    ASSERT_NEAR( a[i], b[i], 1e-5 + 1e-5 * std::abs( b[i] ) )
                        << from << " to " << to << " " << name << " at " << i;
                }
            }
        }
    }
}

TEST( ColorAlgoTest, TheBundledDisplaysAndViewsAreListed )
{
    const std::vector<ColorAlgo::Display> &displays = ColorAlgo::displays();
    // Has to stop the test on another count, because the next lines index both entries.
    ASSERT_EQ( displays.size(), 2u );
    EXPECT_EQ( displays[0].name, "sRGB" );
    EXPECT_EQ( displays[1].name, "Rec709" );
    for ( const ColorAlgo::Display &display : displays )
    {
        // Compares whole vectors, so the order of the views is fixed as well as their names.
        EXPECT_EQ( display.views, ( std::vector<std::string>{ "Standard", "Raw" } ) ) << display.name;
        EXPECT_EQ( display.defaultView, "Standard" ) << display.name;
    }
    EXPECT_EQ( ColorAlgo::defaultDisplay(), "sRGB" );
}

// The shaper spreads nodes from 0 to its top: it maps both ends exactly and is undone by unshaped.
TEST( ColorAlgoTest, TheCubesShaperCoversZeroToItsTopAndIsUndone )
{
    // Only the shaper is examined here, so a cube of 3 nodes a side is enough.
    const ColorAlgo::ViewLut lut = ColorAlgo::bakeView( "sRGB", "Raw", "scene_linear", 3 );
    EXPECT_EQ( lut.offset, ColorAlgo::viewLutOffset );
    EXPECT_EQ( lut.top, ColorAlgo::viewLutTop );
    // Zero, negative and undefined input all give exactly 0, and infinity gives 1 below. A look-up
    // can therefore scale the result to a node index without leaving the cube.
    EXPECT_EQ( lut.shaped( 0.0f ), 0.0f );
    EXPECT_EQ( lut.shaped( -3.0f ), 0.0f );
    EXPECT_EQ( lut.shaped( std::nanf( "" ) ), 0.0f );
    EXPECT_FLOAT_EQ( lut.shaped( 256.0f ), 1.0f );
    EXPECT_FLOAT_EQ( lut.shaped( INFINITY ), 1.0f );
    EXPECT_EQ( lut.unshaped( 0.0f ), 0.0f );
    EXPECT_EQ( lut.unshaped( 1.0f ), 256.0f );
    // Equal steps of stops above the offset: 1 lies a touch above the middle of 1/256 to 256.
    EXPECT_NEAR( lut.shaped( 1.0f ), std::log2( 257.0 ) / std::log2( 65537.0 ), 1e-6 );
    for ( float x : { 1e-4f, 0.003f, 0.18f, 1.0f, 7.5f, 100.0f } )
    {
        // The allowance grows with x, as the inverse is an exponential that magnifies rounding
        // errors at the upper end: it is about 0.001 at 100.
        EXPECT_NEAR( lut.unshaped( lut.shaped( x ) ), x, 1e-5f * ( 1.0f + x ) ) << x;
    }
}

// Every node against the display curves computed here: the sRGB curve (which the configuration carries on
// above 1) and the identity for Raw, for grey and coloured nodes alike.
TEST( ColorAlgoTest, BakedViewsHoldTheDisplayCurveAtEveryNode )
{
    struct Case
    {
        const char *display;
        const char *view;
        std::function<double( double )> curve;
    };
    const Case cases[] = {
        { "sRGB", "Standard",
          []( double x ) { return x <= 0.0031308 ? 12.92 * x : 1.055 * std::pow( x, 1 / 2.4 ) - 0.055; } },
        { "sRGB", "Raw", []( double x ) { return x; } },
        { "Rec709", "Raw", []( double x ) { return x; } },
    };
    for ( const Case &c : cases )
    {
        const int size = 9;
        // "scene_linear" is a role and not the name of a space; the result reports the space it
        // stands for, hence "linear" below.
        const ColorAlgo::ViewLut lut = ColorAlgo::bakeView( c.display, c.view, "scene_linear", size );
        EXPECT_EQ( lut.display, c.display );
        EXPECT_EQ( lut.view, c.view );
        EXPECT_EQ( lut.inputSpace, "linear" );
        ASSERT_EQ( lut.size, size );
        // Three values for each of 729 nodes. The loops below index without further checks, so a
        // wrong size must end the test.
        ASSERT_EQ( lut.values.size(), size_t( size * size * size * 3 ) );
        for ( int b = 0; b < size; ++b )
        {
            for ( int g = 0; g < size; ++g )
            {
                for ( int r = 0; r < size; ++r )
                {
                    const int index[3] = { r, g, b };
                    for ( int k = 0; k < 3; ++k )
                    {
                        // Finds the scene value a node stands for by undoing the shaper on its
                        // position. Index 4 of 0 to 8 lies at 0.5, which unshaped() turns into
                        // about 0.9961.
                        const double x = lut.unshaped( float( index[k] ) / float( size - 1 ) );
                        const double expected = c.curve( x );
                        // Red varies fastest, then green, then blue, with three values to a node.
                        // Node (1, 2, 0) starts at ((0 * 9 + 2) * 9 + 1) * 3 = 57. Each output
                        // depends on its own index alone, as these views only apply a curve.
                        EXPECT_NEAR( lut.values[size_t( ( ( b * size + g ) * size + r ) * 3 + k )], expected,
                                     2e-6 + 2e-6 * expected )
                            << c.display << "/" << c.view << " node " << r << " " << g << " " << b << " "
                            << k;
                    }
                }
            }
        }
    }
}

// The cube the viewer uses, looked up with trilinear interpolation as a GPU does, stays within a code of
// 8 bits of the view's own curve from black to well above white.
TEST( ColorAlgoTest, ACubeOf65HoldsTheViewWithinACodeOver0To256 )
{
    for ( const char *view : { "Standard", "Raw" } )
    {
        // Called without a size, so the default is what is tested; the next line fixes it at 65.
        const ColorAlgo::ViewLut lut = ColorAlgo::bakeView( "sRGB", view, "scene_linear" );
        ASSERT_EQ( lut.size, 65 );
        const int n = lut.size;
        auto node = [&]( int r, int g, int b, int k )
        { return double( lut.values[size_t( ( ( b * n + g ) * n + r ) * 3 + k )] ); };
        // Returns output channel k for one colour by blending the eight nodes around it, after the
        // shaper has turned each component into a position from 0 to 64.
        auto lookUp = [&]( const double rgb[3], int k )
        {
            int i[3];
            double f[3];
            for ( int a = 0; a < 3; ++a )
            {
                const double t = double( lut.shaped( float( rgb[a] ) ) ) * ( n - 1 );
                // The cell's lower node stops at n - 2, so that its upper neighbour exists. At the
                // top of 256 the position is 64, the lower node 63 and the fraction 1, which gives
                // all the weight to node 64.
                i[a] = std::min( n - 2, int( t ) );
                f[a] = t - i[a];
            }
            double sum = 0.0;
            for ( int corner = 0; corner < 8; ++corner )
            {
                // The three bits of `corner` choose the lower or upper node along red, green and
                // blue: corner 5, binary 101, is upper in red and blue and lower in green.
                const int d[3] = { corner & 1, ( corner >> 1 ) & 1, ( corner >> 2 ) & 1 };
                double w = 1.0;
                for ( int a = 0; a < 3; ++a )
                {
                    // Along each axis the two weights add up to 1, so the eight products do too
                    // and a constant cube would be returned unchanged.
                    w *= d[a] ? f[a] : 1.0 - f[a];
                }
                sum += w * node( i[0] + d[0], i[1] + d[1], i[2] + d[2], k );
            }
            return sum;
        };
        const bool standard = std::string( view ) == "Standard";
        double worst = 0.0;
        // Steps of 0.0001 lead away from zero, where multiplying would never move; above 0.001
        // each step adds 1.3 percent, which covers the range evenly in stops.
        for ( double x = 0.0; x <= 256.0; x = x < 1e-3 ? x + 1e-4 : x * 1.013 )
        {
            // The components differ, so the colours leave the cube's grey diagonal and need real
            // blending between all eight corners. The cap keeps the third within the cube's range.
            const double rgb[3] = { x, 0.5 * x, std::min( 256.0, 3.0 * x ) };
            for ( int k = 0; k < 3; ++k )
            {
                const double v = std::min( 1.0, rgb[k] );
                const double expected = standard ? linearToSrgb( v ) : v;
                // Both sides are clipped at 1, since a display shows nothing brighter; the
                // difference is then scaled to 8 bit codes.
                worst = std::max( worst, std::abs( std::min( 1.0, lookUp( rgb, k ) ) - expected ) * 255.0 );
            }
        }
        EXPECT_LT( worst, 1.0 ) << view;
    }
}

TEST( ColorAlgoTest, BakingRefusesWhatTheConfigurationLacks )
{
    // 4 bytes of escape sequence and 300 letters make 304 bytes. The message shows the first 64,
    // which are the sequence and 60 letters, and reports the other 240.
    const std::string hostile = "\x1b[2J" + std::string( 300, 'x' );
    struct Case
    {
        std::string display;
        std::string view;
        std::string space;
        int size;
        std::string expected;
    };
    // The sizes 1 and 130 lie just outside the two ends of the allowed range. The name checks use
    // a valid size of 9, so that only the name can be at fault.
    const Case cases[] = {
        { "sRGB", "Standard", "linear", 1, "ColorAlgo::bakeView: size must be 2 to 129, not 1." },
        { "sRGB", "Standard", "linear", 130, "ColorAlgo::bakeView: size must be 2 to 129, not 130." },
        { "Nope", "Standard", "linear", 9,
          "ColorAlgo::bakeView: the colour configuration has no display \"Nope\"." },
        { "Rec709", "Nope", "linear", 9,
          "ColorAlgo::bakeView: the display \"Rec709\" has no view \"Nope\"." },
        // A name's case matters, as it does to OpenColorIO's displays.
        { "srgb", "Standard", "linear", 9,
          "ColorAlgo::bakeView: the colour configuration has no display \"srgb\"." },
        { hostile, "Standard", "linear", 9,
          "ColorAlgo::bakeView: the colour configuration has no display \"\\x1b[2J" + std::string( 60, 'x' ) +
              "\" [... 240 more bytes]." },
    };
    for ( const Case &c : cases )
    {
        try
        {
            // The result is dropped, because each of these calls has to throw.
            ColorAlgo::bakeView( c.display, c.view, c.space, c.size );
            ADD_FAILURE() << c.expected << ": no exception";
        }
        catch ( const InvalidArgumentException &e )
        {
            EXPECT_EQ( std::string( e.what() ), c.expected );
        }
    }
    try
    {
        // Kept out of the table because only the beginning of this message is compared, while the
        // table compares whole texts.
        ColorAlgo::bakeView( "sRGB", "Standard", "NoSuchSpace", 9 );
        ADD_FAILURE() << "no exception";
    }
    catch ( const InvalidArgumentException &e )
    {
        // rfind() with position 0 can match only at the very start, so this tests for a prefix.
        EXPECT_EQ( std::string( e.what() ).rfind( "Unknown colour space \"NoSuchSpace\"", 0 ), 0u )
            << e.what();
    }
}

} // namespace
