/*
 * Checks an operation that reduces three colour channels to one weighted sum, by rebuilding the
 * expected values in the same order of float operations and comparing exactly. The tests share an
 * image filled from fixed seeds, so its contents can be generated again after the operation has
 * removed them. Apart from the first test, the operation runs in place and the tests then inspect
 * the image they passed in: channel list, windows and computed channel. The last test checks exact
 * error messages and that a failed run leaves the image unchanged.
 */
#include "TavikImage/LuminanceOp.h"

#include "Tavik/Exception.h"
#include "Tavik/SimpleTypedData.h"
#include "Tavik/VectorTypedData.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

using namespace Imath;
using namespace Tavik;
using namespace TavikImage;

namespace
{

// Both corners are inclusive, so the width is 13 - (-2) + 1 = 16 and the height 10 - 3 + 1 = 8,
// hence the 128 values per channel expected in the wrong-size message.
const Box2i g_window( V2i( -2, 3 ), V2i( 13, 10 ) ); // 16 x 8 pixels
const float g_wr = 0.2125f, g_wg = 0.7154f, g_wb = 0.0721f;

// The same seed gives the same values on each call. The tests rely on this when they call it again
// with seeds 1, 2 and 3 to get the contents of R, G and B.
std::vector<float> randomFloats( unsigned seed, size_t n )
{
    std::mt19937 generator( seed );
    std::uniform_real_distribution<float> distribution( -2.0f, 5.0f );
    std::vector<float> values( n );
    for ( float &v : values )
    {
        v = distribution( generator );
    }
    return values;
}

ImagePrimitivePtr rgbImage()
{
    ImagePrimitivePtr image = new ImagePrimitive( g_window, g_window );
    const size_t n = image->channelSize();
    image->channels["R"] = new FloatVectorData( randomFloats( 1, n ) );
    image->channels["G"] = new FloatVectorData( randomFloats( 2, n ) );
    image->channels["B"] = new FloatVectorData( randomFloats( 3, n ) );
    return image;
}

// The cast is unchecked, so the caller must know that the channel holds float vector data, by
// asserting getChannel<float> first or by using rgbImage(). The reference points into the image's
// data and is valid only while that data lives.
const std::vector<float> &floats( const ImagePrimitive &image, const std::string &name )
{
    return static_cast<const FloatVectorData *>( image.channels.at( name ).get() )->readable();
}

std::vector<std::string> channelNames( const ImagePrimitive &image )
{
    std::vector<std::string> names;
    for ( const auto &c : image.channels )
    {
        names.push_back( c.first );
    }
    return names;
}

// Turning copying off makes operate() change the given image itself, so the tests read the results
// through the pointer they passed in.
LuminanceOpPtr inPlaceOp( const ImagePrimitivePtr &image )
{
    LuminanceOpPtr op = new LuminanceOp();
    op->inputParameter()->setValue( image );
    op->copyParameter()->setTypedValue( false );
    return op;
}

} // namespace

// The sum is taken as (r wr + g wg) + b wb in single precision: with random inputs another association
// or a wider accumulator gives different bits for some pixels, which an exact comparison catches.
TEST( LuminanceOpTest, FloatChannelsInOrderOfOperations )
{
    // Copying is left at its default here. R, G and B of the input are read after operate(), so
    // the input has to keep the channels that the result has lost.
    ImagePrimitivePtr input = rgbImage();
    LuminanceOpPtr op = new LuminanceOp();
    op->inputParameter()->setValue( input );
    ImagePrimitivePtr result = runTimeCast<ImagePrimitive>( op->operate() );

    EXPECT_EQ( channelNames( *result ), std::vector<std::string>{ "Y" } );
    EXPECT_EQ( result->getDataWindow(), g_window );
    EXPECT_EQ( result->getDisplayWindow(), g_window );
    ASSERT_TRUE( result->getChannel<float>( "Y" ) );
    const std::vector<float> &y = floats( *result, "Y" );
    const std::vector<float> &r = floats( *input, "R" ), &g = floats( *input, "G" ),
                             &b = floats( *input, "B" );
    int wrong = 0, otherAssociationDiffers = 0;
    for ( size_t i = 0; i < y.size(); ++i )
    {
        // Storing the partial sum in a float variable fixes the rounding between the two
        // additions.
        const float rg = r[i] * g_wr + g[i] * g_wg;
        const float expected = rg + b[i] * g_wb;
        const float gb = g[i] * g_wg + b[i] * g_wb;
        wrong += y[i] != expected;
        otherAssociationDiffers += ( r[i] * g_wr + gb ) != expected;
    }
    EXPECT_EQ( wrong, 0 );
    // Guards the test itself: if both groupings agreed for all 128 pixels, the exact comparison
    // would prove nothing about the order of additions.
    ASSERT_GT( otherAssociationDiffers, 0 ) << "the fixture would not tell the association apart";
}

// Half inputs give a half channel: components widened to float, the float sum rounded to the nearest
// half, ties to even.
TEST( LuminanceOpTest, HalfChannelsRoundToNearestEven )
{
    ImagePrimitivePtr image = new ImagePrimitive( g_window, g_window );
    const size_t n = image->channelSize();
    std::vector<half> channel[3];
    for ( int c = 0; c < 3; ++c )
    {
        for ( float v : randomFloats( 10 + c, n ) )
        {
            channel[c].push_back( half( v ) );
        }
    }
    // With weights (0.5, 0.5, 0) these pairs average to exact ties between neighbouring halves:
    // 1 + 2^-11 lies between 1 and 1 + 2^-10 and goes to 1; 1 + 3 * 2^-11 goes to 1 + 2^-9.
    const float ulp = 1.0f / 1024.0f;
    // Pixel 0 averages 1 and 1 + 2^-10, pixel 1 averages 1 + 2^-10 and 1 + 2^-9. Blue keeps its
    // random value, which the zero weight takes out of the sum.
    channel[0][0] = half( 1.0f );
    channel[1][0] = half( 1.0f + ulp );
    channel[0][1] = half( 1.0f + ulp );
    channel[1][1] = half( 1.0f + 2 * ulp );
    image->channels["R"] = new HalfVectorData( channel[0] );
    image->channels["G"] = new HalfVectorData( channel[1] );
    image->channels["B"] = new HalfVectorData( channel[2] );

    for ( const Color3f &weights : { Color3f( 0.5f, 0.5f, 0.0f ), Color3f( g_wr, g_wg, g_wb ) } )
    {
        // Each round needs a fresh copy, because the in-place run removes R, G and B from the
        // image it works on.
        ImagePrimitivePtr result = image->copy();
        LuminanceOpPtr op = inPlaceOp( result );
        op->weightsParameter()->setTypedValue( weights );
        op->operate();
        const HalfVectorData *y = result->getChannel<half>( "Y" );
        ASSERT_TRUE( y );
        int wrong = 0;
        for ( size_t i = 0; i < n; ++i )
        {
            const float sum = ( float( channel[0][i] ) * weights[0] + float( channel[1][i] ) * weights[1] ) +
                              float( channel[2][i] ) * weights[2];
            // Comparing bits also tells +0 from -0, which are equal as numbers.
            wrong += y->readable()[i].bits() != half( sum ).bits();
        }
        EXPECT_EQ( wrong, 0 );
        // Pixels 0 and 1 are built as ties for the weights without blue, so the literal results
        // hold in that round only. They also check the half conversion that the expected sum
        // itself uses.
        if ( weights[2] == 0.0f )
        {
            EXPECT_EQ( float( y->readable()[0] ), 1.0f );
            EXPECT_EQ( float( y->readable()[1] ), 1.0f + 2 * ulp );
        }
    }
}

// Which channels are read, which are written and which remain.
TEST( LuminanceOpTest, ChannelSelectionAndRemoval )
{
    struct Case
    {
        const char *name;
        std::function<void( ImagePrimitive & )> addChannels;
        std::function<void( LuminanceOp & )> configure;
        std::vector<std::string> expectedChannels;
        const char *luminanceName;            // null when no luminance channel should remain
        // Empty when luminanceName is null. Calling an empty std::function throws, so the loop
        // tests the name first.
        std::function<float( size_t )> value; // the expected luminance of pixel i
    };

    const size_t n = ImagePrimitivePtr( rgbImage() )->channelSize();
    // The seeds must be those of rgbImage(): these vectors stand for the image's channels after
    // the operation has removed or overwritten them.
    const std::vector<float> r = randomFloats( 1, n ), g = randomFloats( 2, n ), b = randomFloats( 3, n );
    std::vector<Color3f> colours( n );
    for ( size_t i = 0; i < n; ++i )
    {
        colours[i] = Color3f( b[i], r[i], g[i] ); // differs from the separate channels
    }
    const auto luminanceOf = []( float x, float y, float z, const Color3f &w )
    { return ( x * w[0] + y * w[1] ) + z * w[2]; };
    const Color3f w( g_wr, g_wg, g_wb );
    // The separate channels are summed as r, g, b and the colour channel as b, r, g, so the result
    // shows which of the two sources was read.
    const auto rgbLuminance = [&]( size_t i ) { return luminanceOf( r[i], g[i], b[i], w ); };
    const auto csLuminance = [&]( size_t i ) { return luminanceOf( b[i], r[i], g[i], w ); };
    const auto noChange = []( ImagePrimitive & ) {};
    const auto defaults = []( LuminanceOp & ) {};

    // A Cs entry with a null pointer is passed over when choosing the source, yet it still stays
    // in the list when removal is off.
    const Case cases[] = {
        { "channels kept",
          noChange,
          []( LuminanceOp &op ) { op.removeColorChannelsParameter()->setTypedValue( false ); },
          { "B", "G", "R", "Y" },
          "Y",
          rgbLuminance },
        { "colours first",
          [&]( ImagePrimitive &i ) { i.channels["Cs"] = new Color3fVectorData( colours ); },
          defaults,
          { "Y" },
          "Y",
          csLuminance },
        { "colours first, kept",
          [&]( ImagePrimitive &i ) { i.channels["Cs"] = new Color3fVectorData( colours ); },
          []( LuminanceOp &op ) { op.removeColorChannelsParameter()->setTypedValue( false ); },
          { "B", "Cs", "G", "R", "Y" },
          "Y",
          csLuminance },
        { "colour channel without data",
          []( ImagePrimitive &i ) { i.channels["Cs"] = nullptr; },
          defaults,
          { "Y" },
          "Y",
          rgbLuminance },
        { "colour channel without data, kept",
          []( ImagePrimitive &i ) { i.channels["Cs"] = nullptr; },
          []( LuminanceOp &op ) { op.removeColorChannelsParameter()->setTypedValue( false ); },
          { "B", "Cs", "G", "R", "Y" },
          "Y",
          rgbLuminance },
        { "luminance replaces a colour channel, then is removed",
          noChange,
          []( LuminanceOp &op ) { op.luminanceChannelParameter()->setTypedValue( "G" ); },
          {},
          nullptr,
          nullptr },
        { "luminance replaces a colour channel, kept",
          noChange,
          []( LuminanceOp &op )
          {
              // G is input and output at once, so the sums must come from the green values as they
              // were before being overwritten. In the row before this one removal takes the new
              // channel away too, because it bears the name of the green input.
              op.luminanceChannelParameter()->setTypedValue( "G" );
              op.removeColorChannelsParameter()->setTypedValue( false );
          },
          { "B", "G", "R" },
          "G",
          rgbLuminance },
        { "existing luminance replaced, others left",
          []( ImagePrimitive &i )
          {
              // The inputs stay below 5 and the default weights add up to 1, so 9 cannot be a
              // correct luminance and a stale value would be noticed.
              i.channels["L"] = new FloatVectorData( std::vector<float>( i.channelSize(), 9.0f ) );
              i.channels["A"] = new FloatVectorData( std::vector<float>( i.channelSize(), 1.0f ) );
          },
          []( LuminanceOp &op ) { op.luminanceChannelParameter()->setTypedValue( "L" ); },
          { "A", "L" },
          "L",
          rgbLuminance },
        { "other names and weights",
          []( ImagePrimitive &i )
          {
              // The new names share the data of B, R and G; removal drops these names while the
              // original entries stay.
              i.channels["x"] = i.channels["B"];
              i.channels["y"] = i.channels["R"];
              i.channels["z"] = i.channels["G"];
          },
          []( LuminanceOp &op )
          {
              op.redChannelParameter()->setTypedValue( "x" );
              op.greenChannelParameter()->setTypedValue( "y" );
              op.blueChannelParameter()->setTypedValue( "z" );
              op.luminanceChannelParameter()->setTypedValue( "lum" );
              // A negative weight and a total of 1.75 show that weights are neither clamped nor
              // normalised.
              op.weightsParameter()->setTypedValue( Color3f( 0.5f, -2.0f, 3.25f ) );
          },
          { "B", "G", "R", "lum" },
          "lum",
          [&]( size_t i ) { return luminanceOf( b[i], r[i], g[i], Color3f( 0.5f, -2.0f, 3.25f ) ); } },
    };

    for ( const Case &c : cases )
    {
        SCOPED_TRACE( c.name );
        ImagePrimitivePtr image = rgbImage();
        c.addChannels( *image );
        LuminanceOpPtr op = inPlaceOp( image );
        c.configure( *op );
        op->operate();

        EXPECT_EQ( channelNames( *image ), c.expectedChannels );
        EXPECT_EQ( image->getDataWindow(), g_window );
        EXPECT_EQ( image->getDisplayWindow(), g_window );
        if ( c.luminanceName )
        {
            // Fatal, because floats() casts without a check.
            ASSERT_TRUE( image->getChannel<float>( c.luminanceName ) );
            const std::vector<float> &y = floats( *image, c.luminanceName );
            int wrong = 0;
            for ( size_t i = 0; i < n; ++i )
            {
                wrong += y[i] != c.value( i );
            }
            EXPECT_EQ( wrong, 0 );
        }
    }
}

// A colour channel holding a single Color3f gives a single float and not a vector of 128, and it
// takes precedence over R, G and B. The expected value is 0.25 * 0.2125 + 2 * 0.7154 - 4 * 0.0721,
// about 1.1955.
TEST( LuminanceOpTest, SingleColour )
{
    ImagePrimitivePtr image = rgbImage();
    image->channels["Cs"] = new Color3fData( Color3f( 0.25f, 2.0f, -4.0f ) );
    LuminanceOpPtr op = inPlaceOp( image );
    op->removeColorChannelsParameter()->setTypedValue( false );
    op->operate();
    const FloatData *y = runTimeCast<FloatData>( image->channels["Y"].get() );
    ASSERT_TRUE( y );
    EXPECT_EQ( y->readable(), ( 0.25f * g_wr + 2.0f * g_wg ) + -4.0f * g_wb );
    EXPECT_EQ( channelNames( *image ), ( std::vector<std::string>{ "B", "Cs", "G", "R", "Y" } ) );
}

// The messages are compared whole, so they also fix the order of the checks: with green and blue
// both missing, the one reported is green.
TEST( LuminanceOpTest, FailsBeforeChangingTheImage )
{
    struct Case
    {
        const char *name;
        std::function<void( ImagePrimitive & )> spoil;
        const char *message;
    };
    // Red sets the type that the other two must have: a half red beside float green and blue is
    // reported as a mismatch of G. A double red gets the message about unsupported types and not
    // the one about a mismatch.
    const Case cases[] = {
        { "colours of another type",
          []( ImagePrimitive &i )
          { i.channels["Cs"] = new FloatVectorData( std::vector<float>( i.channelSize() ) ); },
          "Channel has unsupported type." },
        { "colours of four components",
          []( ImagePrimitive &i ) { i.channels["Cs"] = new Color4fData( Color4f( 1.0f ) ); },
          "Channel has unsupported type." },
        { "no green", []( ImagePrimitive &i ) { i.channels.erase( "G" ); },
          "Channel \"G\" is invalid: Channel \"G\" does not exist." },
        { "no green and no blue",
          []( ImagePrimitive &i )
          {
              i.channels.erase( "G" );
              i.channels.erase( "B" );
          },
          "Channel \"G\" is invalid: Channel \"G\" does not exist." },
        { "short red",
          []( ImagePrimitive &i ) { i.channels["R"] = new FloatVectorData( std::vector<float>( 3 ) ); },
          "Channel \"R\" is invalid: Channel has wrong size (3 but should be 128)." },
        { "scalar blue", []( ImagePrimitive &i ) { i.channels["B"] = new FloatData( 1.0f ); },
          "Channel \"B\" is invalid: Channel data has inappropriate type." },
        { "blue without data", []( ImagePrimitive &i ) { i.channels["B"] = nullptr; },
          "Channel \"B\" is invalid: Channel has no data." },
        { "integer channels",
          []( ImagePrimitive &i )
          {
              for ( const char *name : { "R", "G", "B" } )
              {
                  i.channels[name] = new IntVectorData( std::vector<int>( i.channelSize() ) );
              }
          },
          "Channels have unsupported type." },
        { "double red",
          []( ImagePrimitive &i )
          { i.channels["R"] = new DoubleVectorData( std::vector<double>( i.channelSize() ) ); },
          "Channels have unsupported type." },
        { "half blue beside float red",
          []( ImagePrimitive &i )
          { i.channels["B"] = new HalfVectorData( std::vector<half>( i.channelSize() ) ); },
          "Channel \"B\" has type HalfVectorData but should have type FloatVectorData like channel \"R\"." },
        { "float green beside half red",
          []( ImagePrimitive &i )
          { i.channels["R"] = new HalfVectorData( std::vector<half>( i.channelSize() ) ); },
          "Channel \"G\" has type FloatVectorData but should have type HalfVectorData like channel \"R\"." },
    };

    for ( const Case &c : cases )
    {
        SCOPED_TRACE( c.name );
        ImagePrimitivePtr image = rgbImage();
        c.spoil( *image );
        // Taken after spoiling, so it holds the state that the failed run must leave behind.
        const ImagePrimitivePtr before = image->copy();
        LuminanceOpPtr op = inPlaceOp( image );
        try
        {
            op->operate();
            ADD_FAILURE() << "no exception";
        }
        catch ( const Exception &e )
        {
            EXPECT_STREQ( e.what(), c.message );
        }
        // Compared from both sides, so that a channel present in one image alone cannot slip past
        // a one-sided comparison.
        EXPECT_TRUE( image->isEqualTo( before.get() ) );
        EXPECT_TRUE( before->isEqualTo( image.get() ) );
    }
}
