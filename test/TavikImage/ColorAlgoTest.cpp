#include "TavikImage/ColorAlgo.h"

#include "ImageFileTestSupport.h"

#include "Tavik/Exception.h"
#include "Tavik/VectorTypedData.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace TavikImage;
using namespace Tavik;
using namespace ImageFileTest;

namespace
{

const bool g_builtInColourConfiguration = ( unsetenv( "OCIO" ), true );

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
    const std::vector<float> original = ramp( 257 );
    FloatVectorDataPtr channel = new FloatVectorData( original );
    ColorAlgo::transformChannel( channel.get(), "sRGB", "linear" );
    for ( size_t i = 0; i < original.size(); ++i )
    {
        EXPECT_NEAR( channel->readable()[i], srgbToLinear( original[i] ), 1e-5 ) << original[i];
    }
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
        EXPECT_NEAR( float( halves->readable()[i] ), srgbToLinear( in[i] ), 2e-3 );
    }

    DoubleVectorDataPtr doubles = new DoubleVectorData( { 0.5, 0.75 } );
    ColorAlgo::transformChannel( doubles.get(), "sRGB", "linear" );
    EXPECT_NEAR( doubles->readable()[0], srgbToLinear( 0.5 ), 1e-5 );
    EXPECT_NEAR( doubles->readable()[1], srgbToLinear( 0.75 ), 1e-5 );

    UCharVectorDataPtr bytes = new UCharVectorData( { 0, 64, 128, 255 } );
    ColorAlgo::transformChannel( bytes.get(), "sRGB", "linear" );
    const int in[] = { 0, 64, 128, 255 };
    for ( size_t i = 0; i < 4; ++i )
    {
        EXPECT_NEAR( bytes->readable()[i], 255.0 * srgbToLinear( in[i] / 255.0 ), 1.0 ) << in[i];
    }
}

TEST( ColorAlgoTest, TransformChannelTreatsTheDataAsOneRow )
{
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
            EXPECT_EQ( std::string( e.what() ).find( c.expected ), 0u ) << c.what << ": " << e.what();
            EXPECT_GT( std::string( e.what() ).size(), std::string( "ColorAlgo::transformImage : " ).size() );
        }
    }

    StringVectorDataPtr strings = new StringVectorData( { "a" } );
    EXPECT_THROW( ColorAlgo::transformChannel( strings.get(), "sRGB", "linear" ), InvalidArgumentException );
}

TEST( ColorAlgoTest, AChannelThatDoesNotFillTheWindowIsRefusedNotOverrun )
{
    ImagePrimitivePtr image = new ImagePrimitive( box( 0, 0, 9, 9 ), box( 0, 0, 9, 9 ) );
    image->channels["R"] = new FloatVectorData( std::vector<float>( 10, 0.5f ) );
    EXPECT_THROW( ColorAlgo::transformImage( image.get(), "sRGB", "linear" ), Exception );
    FloatVectorDataPtr unchanged = new FloatVectorData( std::vector<float>( 10, 0.5f ) );
    EXPECT_TRUE( image->channels["R"]->isEqualTo( unchanged.get() ) );
}

} // namespace
