#include "TavikImage/HdrMergeOp.h"

#include "Tavik/CompoundObject.h"
#include "Tavik/ObjectVector.h"
#include "Tavik/SimpleTypedData.h"
#include "TavikImage/ImagePrimitive.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

using namespace Tavik;
using namespace TavikImage;
using namespace Imath;

namespace
{

typedef std::function<Color3f( size_t )> PixelFn;

// An image with "R", "G" and "B" of element type T over `dataWindow`, pixel i coloured by `pixel`.
template <typename T = float>
ImagePrimitivePtr makeImage( const Box2i &dataWindow, const PixelFn &pixel,
                             const Box2i &displayWindow = Box2i() )
{
    ImagePrimitivePtr image =
        new ImagePrimitive( dataWindow, displayWindow.isEmpty() ? dataWindow : displayWindow );
    const char *names[3] = { "R", "G", "B" };
    for ( int c = 0; c < 3; ++c )
    {
        std::vector<T> &values = image->createChannel<T>( names[c] )->writable();
        for ( size_t i = 0; i < values.size(); ++i )
        {
            values[i] = T( pixel( i )[c] );
        }
    }
    return image;
}

Box2i box( int width, int height )
{
    return Box2i( V2i( 0 ), V2i( width - 1, height - 1 ) );
}

ImagePrimitivePtr merge( const std::vector<ObjectPtr> &images, float step = 1.0f, float adjustment = 1.0f,
                         const Box2f *windowing = nullptr )
{
    HdrMergeOpPtr op = new HdrMergeOp();
    ObjectVectorPtr inputs = new ObjectVector();
    inputs->members() = images;
    op->inputImagesParameter()->setValue( inputs );
    op->exposureStepParameter()->setNumericValue( step );
    op->exposureAdjustmentParameter()->setNumericValue( adjustment );
    if ( windowing )
    {
        op->windowingParameter()->setTypedValue( *windowing );
    }
    ImagePrimitivePtr result = runTimeCast<ImagePrimitive>( op->operate() );
    EXPECT_TRUE( result );
    return result;
}

Color3f pixelOf( const ImagePrimitive *image, size_t i )
{
    return Color3f( image->getChannel<float>( "R" )->readable()[i],
                    image->getChannel<float>( "G" )->readable()[i],
                    image->getChannel<float>( "B" )->readable()[i] );
}

float weightOf( const ImagePrimitive *image, size_t i )
{
    return image->getChannel<float>( "A" )->readable()[i];
}

// One image: the colour times 2^adjustment wherever the lower weight is positive, "A" holds that
// weight; the mean intensity (not a single channel) decides the weight.
TEST( HdrMergeOpTest, OneImage )
{
    const std::vector<Color3f> colours = {
        Color3f( 0.0f ),       Color3f( 0.075f, 0.0f, 0.0f ), Color3f( 0.025f ),
        Color3f( 0.01f ),      Color3f( 0.3f, 0.5f, 0.1f ),   Color3f( 7.0f ),
        Color3f( -1.0f, 0, 0 ) };
    const std::vector<float> weights = { 0.0f, 0.5f, 0.5f, 0.2f * 0.2f * ( 3 - 0.4f ), 1.0f, 1.0f, 0.0f };
    ImagePrimitivePtr image =
        makeImage( box( int( colours.size() ), 1 ), [&]( size_t i ) { return colours[i]; } );
    for ( float adjustment : { 0.0f, 1.0f, 2.5f } )
    {
        ImagePrimitivePtr result = merge( { image }, 1.0f, adjustment );
        for ( size_t i = 0; i < colours.size(); ++i )
        {
            const Color3f expected =
                weights[i] > 0 ? colours[i] * std::pow( 2.0f, adjustment ) : Color3f( 0.0f );
            const Color3f actual = pixelOf( result.get(), i );
            for ( int c = 0; c < 3; ++c )
            {
                EXPECT_NEAR( actual[c], expected[c], 1e-5f * std::max( 1.0f, expected[c] ) )
                    << "pixel " << i << " adjustment " << adjustment;
            }
            EXPECT_NEAR( weightOf( result.get(), i ), weights[i], 1e-6f ) << "pixel " << i;
        }
    }
}

// The list form shares the images as the vector form does; a null member fails like the vector's.
TEST( HdrMergeOpTest, ListOfImagesIsTheInputVector )
{
    const Box2i window = box( 3, 1 );
    ImagePrimitivePtr dark = makeImage( window, []( size_t i ) { return Color3f( 0.1f * float( i + 1 ) ); } );
    ImagePrimitivePtr bright = makeImage( window, []( size_t i ) { return Color3f( 0.2f * float( i + 1 ) ); } );

    HdrMergeOpPtr op = new HdrMergeOp;
    op->setInputImages( { dark, bright } );
    const ObjectVector *inputs = runTimeCast<const ObjectVector>( op->inputImagesParameter()->getValue() );
    ASSERT_TRUE( inputs );
    ASSERT_EQ( inputs->members().size(), 2u );
    EXPECT_EQ( inputs->members()[0], dark );
    EXPECT_EQ( inputs->members()[1], bright );
    ImagePrimitivePtr fromList = op->operateAs<ImagePrimitive>();
    ImagePrimitivePtr fromVector = merge( { dark, bright } );
    ASSERT_TRUE( fromList && fromVector );
    EXPECT_TRUE( fromList->isEqualTo( fromVector.get() ) );

    op->setInputImages( { dark, nullptr } );
    try
    {
        op->operate();
        FAIL();
    }
    catch ( const Exception &e )
    {
        EXPECT_STREQ( e.what(), "Input should contain images only!" );
    }
}

// Three images, each lit in one pixel only (the others are black and carry no weight), show each
// image's factor: 2^((N - 1) step / 2 - k step), times 2^adjustment. A fourth pixel lit in all three
// gives their mean. The windows come from the first image even where the others differ.
TEST( HdrMergeOpTest, ExposureFactors )
{
    const Box2i firstData( V2i( 2, 3 ), V2i( 5, 3 ) );
    const Box2i firstDisplay( V2i( 0, 0 ), V2i( 9, 9 ) );
    std::vector<ObjectPtr> images;
    for ( int k = 0; k < 3; ++k )
    {
        const Box2i data = k == 0 ? firstData : box( 2, 2 );
        images.push_back( makeImage(
            data, [k]( size_t i ) { return Color3f( int( i ) == k || i == 3 ? 0.5f : 0.0f ); },
            k == 0 ? firstDisplay : Box2i() ) );
    }
    struct Case
    {
        float step, adjustment;
    };
    for ( const Case &c : { Case{ 1, 0 }, Case{ 1, 1 }, Case{ 2, 0 }, Case{ 0.5f, 3 } } )
    {
        SCOPED_TRACE( "step " + std::to_string( c.step ) + " adjustment " + std::to_string( c.adjustment ) );
        ImagePrimitivePtr result = merge( images, c.step, c.adjustment );
        EXPECT_EQ( result->getDataWindow(), firstData );
        EXPECT_EQ( result->getDisplayWindow(), firstDisplay );
        const float gain = std::pow( 2.0f, c.adjustment );
        float sum = 0;
        for ( int k = 0; k < 3; ++k )
        {
            const float factor = std::pow( 2.0f, c.step - k * c.step );
            sum += factor;
            EXPECT_NEAR( pixelOf( result.get(), k )[0], 0.5f * factor * gain, 1e-5f * gain * factor )
                << "image " << k;
            EXPECT_NEAR( weightOf( result.get(), k ), 1.0f, 1e-6f );
        }
        EXPECT_NEAR( pixelOf( result.get(), 3 )[1], 0.5f * sum / 3 * gain, 1e-5f * gain * sum );
        EXPECT_NEAR( weightOf( result.get(), 3 ), 3.0f, 1e-6f );
    }
    // With step 1 the three factors are exactly 2, 1 and 0.5.
    ImagePrimitivePtr result = merge( images, 1.0f, 0.0f );
    EXPECT_FLOAT_EQ( pixelOf( result.get(), 0 )[2], 1.0f );
    EXPECT_FLOAT_EQ( pixelOf( result.get(), 1 )[2], 0.5f );
    EXPECT_FLOAT_EQ( pixelOf( result.get(), 2 )[2], 0.25f );
}

// The two transition zones of the default window: a mean of 0.025 is halfway up the lower zone, and
// 0.95 in a later image halfway down the upper one. Highlights above the window in every image come
// from the least exposed one alone; a pixel dark in every image stays black with no weight.
TEST( HdrMergeOpTest, WindowWeights )
{
    const std::vector<Color3f> first = { Color3f( 0.025f ), Color3f( 1.5f ), Color3f( 0.0f ),
                                         Color3f( 0.5f ) };
    const std::vector<Color3f> second = { Color3f( 0.95f, 0.85f, 1.05f ), Color3f( 3.0f ), Color3f( -0.1f ),
                                          Color3f( 0.95f ) };
    std::vector<ObjectPtr> images = {
        makeImage( box( 4, 1 ), [&]( size_t i ) { return first[i]; } ),
        makeImage( box( 4, 1 ), [&]( size_t i ) { return second[i]; } ),
    };
    ImagePrimitivePtr result = merge( images, 1.0f, 0.0f );
    const float m0 = std::sqrt( 2.0f ), m1 = 1 / std::sqrt( 2.0f );

    const Color3f halfway = ( first[0] * m0 * 0.5f + second[0] * m1 * 0.5f ) / 1.0f;
    const Color3f highlight = first[1] * m0;
    const Color3f mixed = ( first[3] * m0 + second[3] * m1 * 0.5f ) / 1.5f;
    const std::vector<std::pair<Color3f, float>> expected = {
        { halfway, 1.0f }, { highlight, 1.0f }, { Color3f( 0.0f ), 0.0f }, { mixed, 1.5f } };
    for ( size_t i = 0; i < expected.size(); ++i )
    {
        const Color3f actual = pixelOf( result.get(), i );
        for ( int c = 0; c < 3; ++c )
        {
            EXPECT_NEAR( actual[c], expected[i].first[c], 1e-5f ) << "pixel " << i << " channel " << c;
        }
        EXPECT_NEAR( weightOf( result.get(), i ), expected[i].second, 1e-5f ) << "pixel " << i;
    }

    // The four window values are used as stored, even out of order.
    const Box2f reversed( V2f( 0.1f, 0.0f ), V2f( 0.9f, 1.0f ) );
    ImagePrimitivePtr odd = merge( { images[0] }, 1.0f, 0.0f, &reversed );
    EXPECT_NEAR( weightOf( odd.get(), 3 ), 0.0f, 1e-6f ); // t = (0.5 - 0.1) / -0.1 < 0
    EXPECT_NEAR( weightOf( odd.get(), 2 ), 1.0f, 1e-6f ); // t = 1

    // Zones of no width: a mean on the edge gives the ratio 0 / 0, which counts as below the lower
    // zone (no weight) and below the upper one (full weight); a mean past the edge is infinitely far.
    const Box2f edges( V2f( 0.5f, 0.5f ), V2f( 0.8f, 0.8f ) );
    std::vector<ObjectPtr> pair = {
        makeImage( box( 3, 1 ), []( size_t i ) { return Color3f( i == 0 ? 0.5f : 0.6f ); } ),
        makeImage( box( 3, 1 ), []( size_t i ) { return Color3f( i == 0   ? 0.5f
                                                                 : i == 1 ? 0.8f
                                                                          : 0.9f ); } ),
    };
    ImagePrimitivePtr sharp = merge( pair, 1.0f, 0.0f, &edges );
    const std::vector<float> sharpWeights = { 0.0f, 2.0f, 1.0f };
    for ( size_t i = 0; i < sharpWeights.size(); ++i )
    {
        EXPECT_EQ( weightOf( sharp.get(), i ), sharpWeights[i] ) << "pixel " << i;
    }
}

// Each image is read in its own element type: a series of half and float images merges exactly as
// the same values all given as float.
TEST( HdrMergeOpTest, HalfAndFloatSeries )
{
    std::mt19937 random( 7 );
    std::uniform_real_distribution<float> value( 0.0f, 1.2f );
    const size_t count = 50 * 61;
    std::vector<std::vector<Color3f>> colours( 3, std::vector<Color3f>( count ) );
    for ( auto &image : colours )
    {
        for ( Color3f &c : image )
        {
            c = Color3f( float( half( value( random ) ) ), float( half( value( random ) ) ),
                         float( half( value( random ) ) ) );
        }
    }
    std::vector<ObjectPtr> mixed, floats;
    for ( size_t k = 0; k < 3; ++k )
    {
        const PixelFn pixel = [&, k]( size_t i ) { return colours[k][i]; };
        mixed.push_back( k == 1 ? makeImage<float>( box( 50, 61 ), pixel )
                                : makeImage<half>( box( 50, 61 ), pixel ) );
        floats.push_back( makeImage<float>( box( 50, 61 ), pixel ) );
    }
    ImagePrimitivePtr fromMixed = merge( mixed );
    ImagePrimitivePtr fromFloats = merge( floats );
    EXPECT_TRUE( fromMixed->isEqualTo( fromFloats.get() ) );
    EXPECT_GT( weightOf( fromMixed.get(), count - 1 ), 0.0f );
}

// A bracket made from a known HDR image, each exposure scaled by a stop and clipped at 1, merges back
// to the HDR image wherever some exposure is unclipped. The colours are nearly grey, so an exposure
// with one channel clipped has its mean in the upper transition zone and little weight.
TEST( HdrMergeOpTest, SyntheticBracketMergesBackToTheScene )
{
    const int width = 64, height = 48;
    const size_t count = size_t( width * height );
    std::mt19937 random( 3 );
    // The least exposed image (a quarter of the scene) stays below 0.97, so it is never clipped.
    std::uniform_real_distribution<float> logValue( std::log( 0.002f ), std::log( 3.8f ) );
    std::uniform_real_distribution<float> tint( 0.98f, 1.02f );
    std::vector<Color3f> scene( count );
    for ( Color3f &c : scene )
    {
        const float v = std::exp( logValue( random ) );
        c = Color3f( v * tint( random ), v * tint( random ), v * tint( random ) );
    }

    const int exposures = 5;
    std::vector<ObjectPtr> bracket;
    for ( int k = 0; k < exposures; ++k )
    {
        const float gain = std::pow( 2.0f, float( k - 2 ) );
        bracket.push_back( makeImage( box( width, height ),
                                      [&]( size_t i )
                                      {
                                          const Color3f c = scene[i] * gain;
                                          return Color3f( std::min( c[0], 1.0f ), std::min( c[1], 1.0f ),
                                                          std::min( c[2], 1.0f ) );
                                      } ) );
    }

    ImagePrimitivePtr result = merge( bracket, 1.0f, 0.0f );
    double worst = 0;
    for ( size_t i = 0; i < count; ++i )
    {
        const Color3f actual = pixelOf( result.get(), i );
        for ( int c = 0; c < 3; ++c )
        {
            worst = std::max( worst, std::abs( double( actual[c] ) / scene[i][c] - 1 ) );
        }
    }
    EXPECT_LT( worst, 0.001 );
}

// A class derived from the image, which the op refuses like any other non-image.
class DerivedImage : public ImagePrimitive
{
public:
    TAVIK_DECLARE_RUNTIMETYPED( DerivedImage, Tavik::FirstExtensionTypeId + 999, ImagePrimitive )
};

TEST( HdrMergeOpTest, Errors )
{
    const PixelFn grey = []( size_t ) { return Color3f( 0.5f ); };
    auto good = [&]() { return makeImage( box( 2, 2 ), grey ); };
    auto withChannel = [&]( const std::string &name, DataPtr data )
    {
        ImagePrimitivePtr image = good();
        image->channels[name] = data;
        return image;
    };
    ImagePrimitivePtr derived = new DerivedImage();
    derived->setDataWindow( box( 2, 2 ) );
    derived->setDisplayWindow( box( 2, 2 ) );
    for ( const char *name : { "R", "G", "B" } )
    {
        derived->createChannel<float>( name );
    }
    ImagePrimitivePtr missingB = good();
    missingB->channels.erase( "B" );

    const std::string images = "Input should contain images only!";
    const std::string rgb = "Input images must have RGB channels of either half or float data types.";
    struct Case
    {
        const char *name;
        std::vector<ObjectPtr> inputs;
        std::string message;
    };
    const std::vector<Case> cases = {
        { "data member", { good(), new FloatVectorData( std::vector<float>( 4 ) ) }, images },
        { "null member", { good(), nullptr }, images },
        { "derived image", { derived }, images },
        { "missing channel", { good(), missingB }, rgb },
        { "half blue", { withChannel( "B", new HalfVectorData( std::vector<half>( 4 ) ) ) }, rgb },
        { "short red", { withChannel( "R", new FloatVectorData( std::vector<float>( 3 ) ) ) }, rgb },
        { "int channels", { makeImage<int>( box( 2, 2 ), grey ) }, rgb },
        { "empty", {}, "Input group has no images to merge!" },
        { "other size",
          { good(), makeImage( box( 3, 2 ), grey ) },
          "Images are not of the same resolution!!" },
        { "other size before a bad member",
          { good(), makeImage( box( 3, 2 ), grey ), new FloatData( 1 ) },
          images },
    };
    for ( const Case &c : cases )
    {
        HdrMergeOpPtr op = new HdrMergeOp();
        ObjectVectorPtr inputs = new ObjectVector();
        inputs->members() = c.inputs;
        op->inputImagesParameter()->setValue( inputs );
        try
        {
            op->operate();
            ADD_FAILURE() << c.name << ": no error";
        }
        catch ( const Exception &e )
        {
            EXPECT_STREQ( e.type(), "Exception" ) << c.name;
            EXPECT_EQ( e.what(), c.message ) << c.name;
        }
    }
}

} // namespace
