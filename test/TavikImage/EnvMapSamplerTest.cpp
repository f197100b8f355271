#include "TavikImage/EnvMapSampler.h"
#include "TavikImage/TavikImage.h"

#include "Tavik/Threads.h"

#include "MedianCutTranscription.h"

#include <Imath/ImathFun.h>
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>

using namespace Tavik;
using namespace TavikImage;
using namespace Imath;

namespace
{

typedef std::function<Color3f( int x, int y )> Radiance;

// A map of float "R", "G" and "B" over a data window starting at `origin`; `radiance` is given the
// pixel's place within the window.
ImagePrimitivePtr envMap( int width, int height, const Radiance &radiance, V2i origin = V2i( 0 ) )
{
    const Box2i window( origin, origin + V2i( width - 1, height - 1 ) );
    ImagePrimitivePtr image = new ImagePrimitive( window, window );
    std::vector<float> &r = image->createChannel<float>( "R" )->writable();
    std::vector<float> &g = image->createChannel<float>( "G" )->writable();
    std::vector<float> &b = image->createChannel<float>( "B" )->writable();
    for ( int y = 0; y < height; ++y )
    {
        for ( int x = 0; x < width; ++x )
        {
            const Color3f c = radiance( x, y );
            const size_t k = x + size_t( y ) * width;
            r[k] = c.x;
            g[k] = c.y;
            b[k] = c.z;
        }
    }
    return image;
}

struct Lights
{
    std::vector<V3f> directions;
    std::vector<Color3f> colors;
};

Lights sample( ImagePrimitivePtr image, int depth )
{
    EnvMapSamplerPtr op = new EnvMapSampler;
    op->imageParameter()->setValue( image );
    op->subdivisionDepthParameter()->setNumericValue( depth );
    CompoundObjectPtr result = runTimeCast<CompoundObject>( op->operate() );
    EXPECT_TRUE( result );
    EXPECT_EQ( result->members().size(), 2u );
    Lights lights;
    lights.directions = result->member<V3fVectorData>( "directions", true )->readable();
    lights.colors = result->member<Color3fVectorData>( "colors", true )->readable();
    EXPECT_EQ( lights.directions.size(), size_t( 1 ) << depth );
    EXPECT_EQ( lights.colors.size(), lights.directions.size() );
    return lights;
}

// The latitude of the centre of row j of h rows, and the longitude of column x of w columns.
double latitude( double j, int h )
{
    return M_PI / 2 - ( j + 0.5 ) * M_PI / h;
}

double longitude( double x, int w )
{
    return w > 1 ? 2 * M_PI * x / ( w - 1 ) : 0.0;
}

// The direction of a light at that place: from the place on the sphere towards the centre.
V3f towardsCentre( double theta, double phi )
{
    return V3f( float( -std::cos( phi ) * std::cos( theta ) ), float( -std::sin( theta ) ),
                float( -std::sin( phi ) * std::cos( theta ) ) );
}

float luminance( const Color3f &c )
{
    return 0.2125f * c.x + 0.7154f * c.y + 0.0721f * c.z;
}

void expectNear( const Color3f &actual, const Color3f &expected, float relative )
{
    for ( int i = 0; i < 3; ++i )
    {
        EXPECT_NEAR( actual[i], expected[i], relative * std::abs( expected[i] ) ) << i;
    }
}

} // namespace

TEST( EnvMapSamplerTest, Errors )
{
    struct Case
    {
        const char *name;
        ImagePrimitivePtr image;
        int depth;
        std::string message;
        bool invalidArgument;
    };
    ImagePrimitivePtr good = envMap( 4, 2, []( int x, int y ) { return Color3f( float( x + y ) ); } );
    ImagePrimitivePtr noRed = good->copy();
    noRed->channels.erase( "R" );
    ImagePrimitivePtr halfGreen = good->copy();
    halfGreen->channels["G"] = new HalfVectorData( std::vector<half>( 8, half( 1.0f ) ) );
    ImagePrimitivePtr shortBlue = good->copy();
    shortBlue->channels["B"] = new FloatVectorData( std::vector<float>( 7, 1.0f ) );
    ImagePrimitivePtr noPixels = new ImagePrimitive;
    for ( const char *c : { "R", "G", "B" } )
    {
        noPixels->channels[c] = new FloatVectorData;
    }

    const std::string noRgb = "Image does not contain valid RGB float channels.";
    const std::string beyondMemory = " areas, more than the memory of this machine can hold.";
    const std::vector<Case> cases = {
        { "no red", noRed, 1, noRgb, false },
        { "half green", halfGreen, 1, noRgb, false },
        { "short blue", shortBlue, 1, noRgb, false },
        { "negative depth", good, -3, "EnvMapSampler: subdivisionDepth must be 0 or more, not -3.", true },
        { "depth beyond memory", good, 61, "EnvMapSampler: subdivisionDepth 61 asks for 2^61" + beyondMemory,
          true },
        { "largest depth", good, INT_MAX,
          "EnvMapSampler: subdivisionDepth 2147483647 asks for 2^2147483647" + beyondMemory, true },
        { "empty data window", noPixels, 1, "EnvMapSampler: the image's data window is empty.", true },
    };
    for ( const Case &c : cases )
    {
        SCOPED_TRACE( c.name );
        ImagePrimitivePtr before = c.image->copy();
        EnvMapSamplerPtr op = new EnvMapSampler;
        op->imageParameter()->setValue( c.image );
        op->subdivisionDepthParameter()->setNumericValue( c.depth );
        try
        {
            op->operate();
            ADD_FAILURE() << "no exception";
        }
        catch ( const Exception &e )
        {
            EXPECT_EQ( std::string( e.what() ), c.message );
            EXPECT_EQ( std::string( e.type() ),
                       c.invalidArgument ? "InvalidArgumentException" : "Exception" );
        }
        EXPECT_TRUE( c.image->isEqualTo( before.get() ) );
        EXPECT_EQ( c.image->channels.size(), before->channels.size() );
    }
}

// A black map with one bright pixel in the middle row, at the equator: one light carries the pixel's
// colour over the map's pixel count; every other area holds no energy, so its light is black and its
// centroid, and with it its direction, is NaN.
TEST( EnvMapSamplerTest, SingleBrightPixel )
{
    const int width = 64, height = 33, column = 40;
    const Color3f bright( 3, 2, 1 );
    ImagePrimitivePtr image =
        envMap( width, height,
                [&]( int x, int y ) { return x == column && y == height / 2 ? bright : Color3f( 0 ); } );
    ImagePrimitivePtr before = image->copy();

    const Lights lights = sample( image, 3 );
    int lit = 0;
    for ( size_t i = 0; i < lights.colors.size(); ++i )
    {
        if ( lights.colors[i] == Color3f( 0 ) )
        {
            EXPECT_TRUE( std::isnan( lights.directions[i].x ) && std::isnan( lights.directions[i].y ) &&
                         std::isnan( lights.directions[i].z ) )
                << i << " " << lights.directions[i];
            continue;
        }
        ++lit;
        expectNear( lights.colors[i], bright / float( width * height ), 1e-5f );
        const V3f expected = towardsCentre( 0.0, longitude( column, width ) );
        EXPECT_TRUE( lights.directions[i].equalWithAbsError( expected, 1e-5f ) ) << lights.directions[i];
        EXPECT_NEAR( lights.directions[i].y, 0.0f, 1e-6f );
    }
    EXPECT_EQ( lit, 1 );
    // The op worked on a copy: the caller's map gained no luminance channel.
    EXPECT_TRUE( image->isEqualTo( before.get() ) );
    EXPECT_EQ( image->channels.size(), 3u );
}

// lights() gives the very members of operate()'s result, typed.
TEST( EnvMapSamplerTest, LightsGiveTheResultsMembersTyped )
{
    ImagePrimitivePtr image =
        envMap( 16, 8, []( int x, int y ) { return Color3f( float( x ), float( y ), 1.0f ); } );
    EnvMapSamplerPtr op = new EnvMapSampler;
    op->imageParameter()->setValue( image );
    op->subdivisionDepthParameter()->setNumericValue( 2 );
    const EnvMapSampler::Lights typed = op->lights();
    ASSERT_TRUE( typed.directions && typed.colors );
    const CompoundObject *result = runTimeCast<const CompoundObject>( op->resultParameter()->getValue() );
    ASSERT_TRUE( result );
    EXPECT_EQ( typed.directions.get(), result->member<V3fVectorData>( "directions" ) );
    EXPECT_EQ( typed.colors.get(), result->member<Color3fVectorData>( "colors" ) );

    const Lights lights = sample( image, 2 );
    EXPECT_EQ( typed.colors->readable(), lights.colors );
    EXPECT_EQ( typed.directions->readable(), lights.directions );
}

// The areas and centroids that lights() gives besides are the median cut of the map's luminance, the
// cut the lights were made from, and a default value has none.
TEST( EnvMapSamplerTest, LightsComeWithTheirAreasAndCentroids )
{
    EXPECT_FALSE( EnvMapSampler::Lights().areas || EnvMapSampler::Lights().centroids );
    for ( const V2i &origin : { V2i( 0 ), V2i( -5, 12 ) } )
    {
        SCOPED_TRACE( origin );
        ImagePrimitivePtr image = envMap(
            24, 12, []( int x, int y ) { return Color3f( float( x * x ), float( y ), 0.5f ); }, origin );
        EnvMapSamplerPtr op = new EnvMapSampler;
        op->imageParameter()->setValue( image );
        op->subdivisionDepthParameter()->setNumericValue( 3 );
        const EnvMapSampler::Lights lights = op->lights();
        ASSERT_TRUE( lights.areas && lights.centroids );

        ImagePrimitivePtr withLuminance = image->copy();
        LuminanceOpPtr luminance = new LuminanceOp;
        luminance->inputParameter()->setValue( withLuminance );
        luminance->copyParameter()->setTypedValue( false );
        luminance->removeColorChannelsParameter()->setTypedValue( false );
        luminance->operate();
        MedianCutSamplerPtr cut = new MedianCutSampler;
        cut->imageParameter()->setValue( withLuminance );
        cut->subdivisionDepthParameter()->setNumericValue( 3 );
        const MedianCutSampler::Samples samples = cut->sample();
        EXPECT_EQ( lights.areas->readable(), samples.areas->readable() );
        EXPECT_EQ( lights.centroids->readable(), samples.centroids->readable() );
        EXPECT_EQ( lights.areas->readable().size(), lights.directions->readable().size() );

        // And the lights are those of operate().
        const Lights expected = sample( image, 3 );
        EXPECT_EQ( lights.directions->readable(), expected.directions );
        EXPECT_EQ( lights.colors->readable(), expected.colors );
    }
}

// Where a single lit pixel puts its light: column 0 at longitude 0, the middle column at pi, the last
// column at 2 pi, and a one-column map always at longitude 0; the row gives the latitude.
TEST( EnvMapSamplerTest, DirectionOfALitPixel )
{
    struct Case
    {
        int width, height, column, row;
    };
    const std::vector<Case> cases = {
        { 9, 33, 0, 16 }, { 9, 33, 4, 16 }, { 9, 33, 8, 16 },
        { 9, 33, 4, 3 },  { 9, 33, 4, 30 }, { 1, 17, 0, 2 },
    };
    for ( const Case &c : cases )
    {
        SCOPED_TRACE( "width " + std::to_string( c.width ) + ", column " + std::to_string( c.column ) +
                      ", row " + std::to_string( c.row ) );
        const Lights lights = sample(
            envMap( c.width, c.height,
                    [&]( int x, int y ) { return Color3f( x == c.column && y == c.row ? 5.0f : 0.0f ); } ),
            0 );
        const V3f expected = towardsCentre( latitude( c.row, c.height ), longitude( c.column, c.width ) );
        EXPECT_TRUE( lights.directions[0].equalWithAbsError( expected, 1e-5f ) ) << lights.directions[0];
        EXPECT_NEAR( lights.directions[0].length(), 1.0f, 1e-5f );
    }
}

// A sun near the horizon, far brighter than the sky as in a real one: the brightest light points at the
// sun, to within the angular size of its own area (and of the sun's disc), wherever the map's data
// window lies.
TEST( EnvMapSamplerTest, SunNearTheHorizon )
{
    const int width = 256, height = 128, depth = 6;
    const V2f sun( 200.0f, 58.0f );
    const float sunRadius = 1.5f;
    auto inSun = [&]( int x, int y )
    { return ( V2f( float( x ), float( y ) ) - sun ).length() <= sunRadius; };
    const Radiance sky = [&]( int x, int y )
    {
        return inSun( x, y ) ? Color3f( 9e4f, 8e4f, 6e4f )
                             : Color3f( 0.2f, 0.3f, 0.6f ) * ( 0.2f + float( y ) / height );
    };
    // The luminance the sampler cuts, to find the brightest light's area.
    ImagePrimitivePtr luminanceMap =
        envMap( width, height, [&]( int x, int y ) { return Color3f( luminance( sky( x, y ) ) ); } );
    luminanceMap->channels["Y"] = luminanceMap->channels["R"];
    MedianCutSamplerPtr cut = new MedianCutSampler;
    cut->imageParameter()->setValue( luminanceMap );
    cut->subdivisionDepthParameter()->setNumericValue( depth );
    const std::vector<Box2i> areas =
        runTimeCast<CompoundObject>( cut->operate() )->member<Box2iVectorData>( "areas", true )->readable();

    Lights first;
    for ( const V2i &origin : { V2i( 0 ), V2i( -100, 40 ) } )
    {
        SCOPED_TRACE( origin );
        const Lights lights = sample( envMap( width, height, sky, origin ), depth );
        size_t brightest = 0;
        for ( size_t i = 1; i < lights.colors.size(); ++i )
        {
            if ( luminance( lights.colors[i] ) > luminance( lights.colors[brightest] ) )
            {
                brightest = i;
            }
        }
        const Box2i &area = areas[brightest];
        bool holdsSun = false;
        for ( int y = area.min.y; y <= area.max.y; ++y )
        {
            for ( int x = area.min.x; x <= area.max.x; ++x )
            {
                holdsSun = holdsSun || inSun( x, y );
            }
        }
        EXPECT_TRUE( holdsSun ) << area.min << area.max;

        const V3f expected = towardsCentre( latitude( sun.y, height ), longitude( sun.x, width ) );
        const double angle = std::acos( std::min( 1.0f, lights.directions[brightest].dot( expected ) ) );
        const V2i size = area.size() + V2i( 1 );
        EXPECT_LT( angle, std::hypot( size.x * 2 * M_PI / width, size.y * M_PI / height ) );
        EXPECT_LT( angle, sunRadius * 2 * M_PI / ( width - 1 ) );

        if ( origin == V2i( 0 ) )
        {
            first = lights;
            continue;
        }
        // Bit for bit, NaN directions of empty areas included.
        ASSERT_EQ( lights.colors.size(), first.colors.size() );
        EXPECT_EQ( std::memcmp( lights.colors.data(), first.colors.data(),
                                lights.colors.size() * sizeof( Color3f ) ),
                   0 );
        EXPECT_EQ( std::memcmp( lights.directions.data(), first.directions.data(),
                                lights.directions.size() * sizeof( V3f ) ),
                   0 );
    }
}

// A uniform map: the lights share its energy about equally, their colours add up to the map's
// cosine-weighted mean, and at depth 0 the one light points through the middle of the map (longitude
// pi, latitude 0).
TEST( EnvMapSamplerTest, UniformMap )
{
    const int width = 512, height = 256;
    const Color3f colour( 0.5f, 1.0f, 2.0f );
    ImagePrimitivePtr image = envMap( width, height, [&]( int, int ) { return colour; } );
    double meanWeight = 0;
    for ( int j = 0; j < height; ++j )
    {
        meanWeight += std::cos( latitude( j, height ) ) / height;
    }
    const Color3f mean = colour * float( meanWeight );

    for ( int depth : { 0, 4 } )
    {
        SCOPED_TRACE( depth );
        const Lights lights = sample( image, depth );
        Color3f total( 0 );
        for ( size_t i = 0; i < lights.colors.size(); ++i )
        {
            total += lights.colors[i];
            EXPECT_NEAR( luminance( lights.colors[i] ), luminance( mean ) / lights.colors.size(),
                         0.1 * luminance( mean ) / lights.colors.size() )
                << i;
            EXPECT_NEAR( lights.directions[i].length(), 1.0f, 1e-5f ) << i;
        }
        // Single-precision sums over the whole map: a depth-0 light adds up 2^17 pixels in one chain.
        expectNear( total, mean, 1e-3f );
        if ( depth == 0 )
        {
            EXPECT_TRUE( lights.directions[0].equalWithAbsError( V3f( 1, 0, 0 ), 1e-3f ) )
                << lights.directions[0];
        }
    }
}

namespace
{

// The lights written out one operation at a time: the luminance (of "Cs" when the map has it), its
// median cut in latLong projection, each area's cosine-weighted colour sum and the direction through
// its centroid.
EnvMapSampler::Lights plainLights( const ImagePrimitive &map, int depth )
{
    const Box2i window = map.getDataWindow();
    const int width = window.size().x + 1, height = window.size().y + 1;
    const std::vector<float> &r = map.getChannel<float>( "R" )->readable();
    const std::vector<float> &g = map.getChannel<float>( "G" )->readable();
    const std::vector<float> &b = map.getChannel<float>( "B" )->readable();
    const Color3fVectorData *cs = map.channels.count( "Cs" )
                                      ? runTimeCast<const Color3fVectorData>( map.channels.at( "Cs" ).get() )
                                      : nullptr;
    const float wr = 0.2125f, wg = 0.7154f, wb = 0.0721f;
    std::vector<float> y( r.size() );
    for ( size_t k = 0; k < y.size(); ++k )
    {
        const Color3f c = cs ? cs->readable()[k] : Color3f( r[k], g[k], b[k] );
        y[k] = ( c.x * wr + c.y * wg ) + c.z * wb;
    }
    const MedianCutTranscription::Cut cut =
        MedianCutTranscription::medianCut( y, width, height, true, depth );

    EnvMapSampler::Lights lights;
    V3fVectorDataPtr directions = new V3fVectorData;
    Color3fVectorDataPtr colors = new Color3fVectorData;
    const float f = float( M_PI / height );
    const float a0 = float( ( M_PI - f ) * 0.5 );
    const float n = float( r.size() );
    for ( size_t i = 0; i < cut.areas.size(); ++i )
    {
        const Box2i &area = cut.areas[i];
        float sr = 0.0f, sg = 0.0f, sb = 0.0f;
        for ( int j = area.min.y; j <= area.max.y; ++j )
        {
            const float w = std::cos( a0 - float( j ) * f );
            for ( int x = area.min.x; x <= area.max.x; ++x )
            {
                const size_t k = x + size_t( j ) * width;
                sr += r[k] * w;
                sg += g[k] * w;
                sb += b[k] * w;
            }
        }
        colors->writable().push_back( Color3f( sr / n, sg / n, sb / n ) );
        const V2f &c = cut.centroids[i];
        const float theta = a0 - c.y * f;
        const float t = lerpfactor( c.x, 0.0f, float( width - 1 ) );
        const float phi = float( double( t ) * 2.0 * M_PI );
        directions->writable().push_back( V3f( -std::cos( phi ) * std::cos( theta ), -std::sin( theta ),
                                               -std::sin( phi ) * std::cos( theta ) ) );
    }
    lights.directions = directions;
    lights.colors = colors;
    lights.areas = new Box2iVectorData( cut.areas );
    lights.centroids = new V2fVectorData( cut.centroids );
    return lights;
}

template <typename T> bool sameBits( const std::vector<T> &a, const std::vector<T> &b )
{
    return a.size() == b.size() && std::memcmp( a.data(), b.data(), a.size() * sizeof( T ) ) == 0;
}

} // namespace

// Every light, area and centroid is, bit for bit, that of the sampler written out one operation at a
// time, NaN directions of empty areas included: maps of every shape, a sun far brighter than its
// sky, colours of either sign, mostly black maps, a luminance taken from "Cs", maps large enough that
// the work is shared among threads (a cut searched for by several threads at once, when the energy lies
// far from where the search starts), at one thread and at several.
TEST( EnvMapSamplerTest, SameBitsAsThePlainSampler )
{
    struct Case
    {
        const char *name;
        int width, height, depth;
        float low, high, black;
        bool sun, colourChannel;
        // Where the sun is, as parts of the width and height.
        float sunX = 0.7f, sunY = 0.4f;
    };
    const std::vector<Case> cases = {
        { "one pixel", 1, 1, 2, 0.0f, 1.0f, 0.0f, false, false },
        { "one column", 1, 33, 4, 0.0f, 2.0f, 0.0f, false, false },
        { "wide", 300, 9, 7, 0.0f, 3.0f, 0.0f, false, false },
        { "tall", 9, 300, 7, 0.0f, 3.0f, 0.0f, false, false },
        { "colours of either sign", 61, 47, 6, -0.5f, 1.0f, 0.0f, false, false },
        { "mostly black", 97, 61, 6, 0.0f, 1e3f, 0.98f, false, false },
        { "sun", 256, 128, 8, 0.1f, 1.0f, 0.0f, true, false },
        { "luminance of Cs", 64, 32, 5, 0.0f, 2.0f, 0.1f, false, true },
        { "large", 613, 117, 7, 0.0f, 2.0f, 0.1f, false, false },
        { "sun by the first column", 1100, 61, 6, 0.1f, 1.0f, 0.0f, true, false, 0.02f, 0.5f },
        { "sun by the first row", 70, 1050, 6, 0.1f, 1.0f, 0.0f, true, false, 0.5f, 0.01f },
    };
    struct DefaultThreads
    {
        ~DefaultThreads() { setThreads( 0 ); }
    } defaultThreads;
    for ( int threads : { 1, 2, 3, 4, Tavik::defaultThreads() } )
    {
        setThreads( threads );
        for ( const Case &c : cases )
        {
            SCOPED_TRACE( std::string( c.name ) + ", threads " + std::to_string( threads ) );
            std::mt19937 random( c.width * 37 + c.height );
            std::uniform_real_distribution<float> uniform( 0.0f, 1.0f );
            auto value = [&]() { return c.low + ( c.high - c.low ) * uniform( random ); };
            ImagePrimitivePtr map = envMap(
                c.width, c.height,
                [&]( int x, int y )
                {
                    if ( c.sun && std::hypot( x - c.sunX * c.width, y - c.sunY * c.height ) < 3.0 )
                    {
                        return Color3f( 5e4f, 4e4f, 3e4f );
                    }
                    const Color3f colour( value(), value(), value() );
                    return uniform( random ) < c.black ? Color3f( 0.0f ) : colour;
                },
                V2i( -4, 7 ) );
            if ( c.colourChannel )
            {
                std::vector<Color3f> colours( size_t( c.width ) * c.height );
                for ( Color3f &colour : colours )
                {
                    colour = Color3f( value(), value(), value() );
                }
                map->channels["Cs"] = new Color3fVectorData( colours );
            }
            EnvMapSamplerPtr op = new EnvMapSampler;
            op->imageParameter()->setValue( map );
            op->subdivisionDepthParameter()->setNumericValue( c.depth );
            const EnvMapSampler::Lights lights = op->lights();
            const EnvMapSampler::Lights expected = plainLights( *map, c.depth );
            EXPECT_EQ( lights.areas->readable(), expected.areas->readable() );
            EXPECT_TRUE( sameBits( lights.centroids->readable(), expected.centroids->readable() ) );
            EXPECT_TRUE( sameBits( lights.colors->readable(), expected.colors->readable() ) );
            EXPECT_TRUE( sameBits( lights.directions->readable(), expected.directions->readable() ) );
        }
    }
}
