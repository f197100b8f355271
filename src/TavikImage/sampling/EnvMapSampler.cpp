#include "TavikImage/EnvMapSampler.h"

#include "Tavik/BoxAlgo.h"
#include "Tavik/ErrorText.h"
#include "Tavik/Threads.h"

#include "Tavik/CompoundObject.h"
#include "Tavik/Exception.h"
#include "Tavik/NullObject.h"
#include "Tavik/VectorTypedData.h"
#include "TavikImage/ImagePrimitive.h"
#include "TavikImage/LuminanceOp.h"
#include "TavikImage/MedianCutSampler.h"

#include "AreaWalk.h"
#include "MedianCut.h"

#include <Imath/ImathFun.h>

#include <algorithm>
#include <cmath>

#if defined( __SSE2__ )
#include <emmintrin.h>
#include <xmmintrin.h>
#endif

using namespace Tavik;
using namespace Imath;

namespace TavikImage
{

namespace
{

RunTimeTypedDescription<EnvMapSampler> g_envMapSamplerDescription;

// What the op holds per light while it runs: the median cut's area, centroid, sums and index, then
// the colour sums, their walk's index, the direction and the colour.
const size_t g_bytesPerLight = sizeof( Box2i ) + sizeof( V2f ) + 3 * sizeof( float ) + sizeof( size_t ) +
                               sizeof( Color3f ) + sizeof( size_t ) + sizeof( V3f ) + sizeof( Color3f );

// The luminance weights of the luminance op, which the median cut of the map is made from.
Color3f luminanceWeights()
{
    LuminanceOpPtr op = new LuminanceOp;
    return op->weightsParameter()->getTypedValue();
}

// Where the energy of the median cut comes from: a luminance channel made by the luminance op, or,
// when the luminance op would take it from the map's "R", "G" and "B", those channels themselves,
// each pixel's luminance (r wr + g wg) + b wb computed where it is needed rather than stored. Either
// way the energy is the luminance times the weight of the pixel's row.
struct LightSource
{
    const float *red, *green, *blue;
    // Null when the luminance is computed from the colours.
    const float *luminance;
    Color3f weights;
    // The weights of the rows for the energy, and for the colours.
    const float *energyWeight, *colourWeight;
    int64_t width;

    static void energyOfRow( const void *context, int64_t y, int64_t begin, int64_t count, float *out )
    {
        const LightSource &source = *static_cast<const LightSource *>( context );
        const int64_t first = y * source.width + begin;
        const float weight = source.energyWeight[y];
        if ( source.luminance )
        {
            const float *in = source.luminance + first;
            for ( int64_t c = 0; c < count; ++c )
            {
                out[c] = in[c] * weight;
            }
            return;
        }
        const float *__restrict r = source.red + first;
        const float *__restrict g = source.green + first;
        const float *__restrict b = source.blue + first;
        const float wr = source.weights[0], wg = source.weights[1], wb = source.weights[2];
        for ( int64_t c = 0; c < count; ++c )
        {
            const float luminance = ( r[c] * wr + g[c] * wg ) + b[c] * wb;
            out[c] = luminance * weight;
        }
    }
};

// Sums, over each area's pixels in its own order and all in single precision, with v the pixel's
// energy (as the median cut's centroids have it) and w the colour weight of its row: S += v,
// Sx += x v and Sy += v y for the centroid (Sx / S, Sy / S), and sR += R w, sG += G w, sB += B w for
// the colour. Four areas at a time, one per lane (see AreaWalk); the map is read once for all six.
class LightKernel
{
public:
    LightKernel( const LightSource &source, size_t areaCount )
        : m_source( source ), m_sums( areaCount, Sums{ 0.0f, 0.0f, 0.0f, Color3f( 0.0f ) } )
    {
        for ( int l = 0; l < 4; ++l )
        {
            idle( l );
            m_s[l] = m_sx[l] = m_sy[l] = m_r[l] = m_g[l] = m_b[l] = 0.0f;
        }
    }

    void begin( int l, size_t box, int x, int y )
    {
        const Sums &sums = m_sums[box];
        m_s[l] = sums.s;
        m_sx[l] = sums.sx;
        m_sy[l] = sums.sy;
        m_r[l] = sums.colour.x;
        m_g[l] = sums.colour.y;
        m_b[l] = sums.colour.z;
        m_ew[l] = m_source.energyWeight[y];
        m_cw[l] = m_source.colourWeight[y];
        m_y[l] = float( y );
        m_x[l] = x;
    }

    void end( int l, size_t box )
    {
        m_sums[box] = Sums{ m_s[l], m_sx[l], m_sy[l], Color3f( m_r[l], m_g[l], m_b[l] ) };
    }

    void idle( int l )
    {
        m_ew[l] = m_cw[l] = m_y[l] = 0.0f;
        m_x[l] = 0;
    }

    // An area without pixels keeps its zero sums: a NaN centroid (0 / 0) and a black colour.
    V2f centroid( size_t box ) const
    {
        return V2f( m_sums[box].sx / m_sums[box].s, m_sums[box].sy / m_sums[box].s );
    }
    const Color3f &colourSum( size_t box ) const { return m_sums[box].colour; }

    void runOne( int l, int64_t index, int count )
    {
        const float *r = m_source.red + index, *g = m_source.green + index, *b = m_source.blue + index;
        const float *y = m_source.luminance ? m_source.luminance + index : nullptr;
        const float wr = m_source.weights[0], wg = m_source.weights[1], wb = m_source.weights[2];
        const float ew = m_ew[l], cw = m_cw[l], fy = m_y[l];
        float s = m_s[l], sx = m_sx[l], sy = m_sy[l], sr = m_r[l], sg = m_g[l], sb = m_b[l];
        int x = m_x[l];
        int j = 0;
#if defined( __SSE2__ )
        // A lane alone is often the largest area of the map, the walk's last to end. One pixel at a
        // time it takes eight scalar additions, more than the adders can start in the latency of one;
        // so the six sums share two vectors, (S, Sx, Sy, sR) and (sG, sB, -, -), and each pixel adds to
        // both, its addends made for four pixels at a time. Every sum still adds its pixels in order.
        __m128 first = _mm_setr_ps( s, sx, sy, sr ), second = _mm_setr_ps( sg, sb, 0.0f, 0.0f );
        const __m128 vew = _mm_set1_ps( ew ), vcw = _mm_set1_ps( cw ), vfy = _mm_set1_ps( fy );
        const __m128 vwr = _mm_set1_ps( wr ), vwg = _mm_set1_ps( wg ), vwb = _mm_set1_ps( wb );
        __m128i column = _mm_setr_epi32( x, x + 1, x + 2, x + 3 );
        const __m128i four = _mm_set1_epi32( 4 );
        for ( ; j + 4 <= count; j += 4 )
        {
            const __m128 red = _mm_loadu_ps( r + j ), green = _mm_loadu_ps( g + j ),
                         blue = _mm_loadu_ps( b + j );
            const __m128 luminance =
                y ? _mm_loadu_ps( y + j )
                  : _mm_add_ps( _mm_add_ps( _mm_mul_ps( red, vwr ), _mm_mul_ps( green, vwg ) ),
                                _mm_mul_ps( blue, vwb ) );
            __m128 v = _mm_mul_ps( luminance, vew );
            __m128 xv = _mm_mul_ps( _mm_cvtepi32_ps( column ), v );
            __m128 vy = _mm_mul_ps( v, vfy );
            __m128 rw = _mm_mul_ps( red, vcw );
            column = _mm_add_epi32( column, four );
            _MM_TRANSPOSE4_PS( v, xv, vy, rw );
            const __m128 gw = _mm_mul_ps( green, vcw ), bw = _mm_mul_ps( blue, vcw );
            const __m128 low = _mm_unpacklo_ps( gw, bw ), high = _mm_unpackhi_ps( gw, bw );
            first = _mm_add_ps( first, v );
            second = _mm_add_ps( second, low );
            first = _mm_add_ps( first, xv );
            second = _mm_add_ps( second, _mm_movehl_ps( low, low ) );
            first = _mm_add_ps( first, vy );
            second = _mm_add_ps( second, high );
            first = _mm_add_ps( first, rw );
            second = _mm_add_ps( second, _mm_movehl_ps( high, high ) );
        }
        float sums[8];
        _mm_storeu_ps( sums, first );
        _mm_storeu_ps( sums + 4, second );
        s = sums[0];
        sx = sums[1];
        sy = sums[2];
        sr = sums[3];
        sg = sums[4];
        sb = sums[5];
        x += j;
#endif
        for ( ; j < count; ++j, ++x )
        {
            const float luminance = y ? y[j] : ( r[j] * wr + g[j] * wg ) + b[j] * wb;
            const float v = luminance * ew;
            s += v;
            sx += float( x ) * v;
            sy += v * fy;
            sr += r[j] * cw;
            sg += g[j] * cw;
            sb += b[j] * cw;
        }
        m_s[l] = s;
        m_sx[l] = sx;
        m_sy[l] = sy;
        m_r[l] = sr;
        m_g[l] = sg;
        m_b[l] = sb;
        m_x[l] = x;
    }

    void run( const int64_t index[4], int count )
    {
        const float *r[4], *g[4], *b[4], *y[4];
        for ( int l = 0; l < 4; ++l )
        {
            r[l] = m_source.red + index[l];
            g[l] = m_source.green + index[l];
            b[l] = m_source.blue + index[l];
            y[l] = m_source.luminance ? m_source.luminance + index[l] : nullptr;
        }
#if defined( __SSE2__ )
        __m128 s = _mm_loadu_ps( m_s ), sx = _mm_loadu_ps( m_sx ), sy = _mm_loadu_ps( m_sy );
        __m128 sr = _mm_loadu_ps( m_r ), sg = _mm_loadu_ps( m_g ), sb = _mm_loadu_ps( m_b );
        const __m128 ew = _mm_loadu_ps( m_ew ), cw = _mm_loadu_ps( m_cw ), fy = _mm_loadu_ps( m_y );
        const __m128 wr = _mm_set1_ps( m_source.weights[0] ), wg = _mm_set1_ps( m_source.weights[1] ),
                     wb = _mm_set1_ps( m_source.weights[2] );
        __m128i x = _mm_loadu_si128( reinterpret_cast<const __m128i *>( m_x ) );
        const __m128i one = _mm_set1_epi32( 1 );
        // One pixel of every lane; the six sums are separate chains, so their additions overlap.
        auto step = [&]( __m128 red, __m128 green, __m128 blue, __m128 luminance )
        {
            const __m128 v = _mm_mul_ps( luminance, ew );
            s = _mm_add_ps( s, v );
            sx = _mm_add_ps( sx, _mm_mul_ps( _mm_cvtepi32_ps( x ), v ) );
            sy = _mm_add_ps( sy, _mm_mul_ps( v, fy ) );
            x = _mm_add_epi32( x, one );
            sr = _mm_add_ps( sr, _mm_mul_ps( red, cw ) );
            sg = _mm_add_ps( sg, _mm_mul_ps( green, cw ) );
            sb = _mm_add_ps( sb, _mm_mul_ps( blue, cw ) );
        };
        auto luminanceOf = [&]( __m128 red, __m128 green, __m128 blue )
        {
            return _mm_add_ps( _mm_add_ps( _mm_mul_ps( red, wr ), _mm_mul_ps( green, wg ) ),
                               _mm_mul_ps( blue, wb ) );
        };
        int j = 0;
        for ( ; j + 4 <= count; j += 4 )
        {
            // Four pixels of each lane, turned into four steps of all lanes.
            __m128 r0 = _mm_loadu_ps( r[0] + j ), r1 = _mm_loadu_ps( r[1] + j );
            __m128 r2 = _mm_loadu_ps( r[2] + j ), r3 = _mm_loadu_ps( r[3] + j );
            __m128 g0 = _mm_loadu_ps( g[0] + j ), g1 = _mm_loadu_ps( g[1] + j );
            __m128 g2 = _mm_loadu_ps( g[2] + j ), g3 = _mm_loadu_ps( g[3] + j );
            __m128 b0 = _mm_loadu_ps( b[0] + j ), b1 = _mm_loadu_ps( b[1] + j );
            __m128 b2 = _mm_loadu_ps( b[2] + j ), b3 = _mm_loadu_ps( b[3] + j );
            _MM_TRANSPOSE4_PS( r0, r1, r2, r3 );
            _MM_TRANSPOSE4_PS( g0, g1, g2, g3 );
            _MM_TRANSPOSE4_PS( b0, b1, b2, b3 );
            __m128 y0, y1, y2, y3;
            if ( y[0] )
            {
                y0 = _mm_loadu_ps( y[0] + j ), y1 = _mm_loadu_ps( y[1] + j );
                y2 = _mm_loadu_ps( y[2] + j ), y3 = _mm_loadu_ps( y[3] + j );
                _MM_TRANSPOSE4_PS( y0, y1, y2, y3 );
            }
            else
            {
                y0 = luminanceOf( r0, g0, b0 );
                y1 = luminanceOf( r1, g1, b1 );
                y2 = luminanceOf( r2, g2, b2 );
                y3 = luminanceOf( r3, g3, b3 );
            }
            step( r0, g0, b0, y0 );
            step( r1, g1, b1, y1 );
            step( r2, g2, b2, y2 );
            step( r3, g3, b3, y3 );
        }
        for ( ; j < count; ++j )
        {
            const __m128 red = _mm_setr_ps( r[0][j], r[1][j], r[2][j], r[3][j] );
            const __m128 green = _mm_setr_ps( g[0][j], g[1][j], g[2][j], g[3][j] );
            const __m128 blue = _mm_setr_ps( b[0][j], b[1][j], b[2][j], b[3][j] );
            step( red, green, blue,
                  y[0] ? _mm_setr_ps( y[0][j], y[1][j], y[2][j], y[3][j] )
                       : luminanceOf( red, green, blue ) );
        }
        _mm_storeu_ps( m_s, s );
        _mm_storeu_ps( m_sx, sx );
        _mm_storeu_ps( m_sy, sy );
        _mm_storeu_ps( m_r, sr );
        _mm_storeu_ps( m_g, sg );
        _mm_storeu_ps( m_b, sb );
        _mm_storeu_si128( reinterpret_cast<__m128i *>( m_x ), x );
#else
        const float wr = m_source.weights[0], wg = m_source.weights[1], wb = m_source.weights[2];
        for ( int l = 0; l < 4; ++l )
        {
            for ( int j = 0; j < count; ++j )
            {
                const float luminance = y[l] ? y[l][j] : ( r[l][j] * wr + g[l][j] * wg ) + b[l][j] * wb;
                const float v = luminance * m_ew[l];
                m_s[l] += v;
                m_sx[l] += float( m_x[l] + j ) * v;
                m_sy[l] += v * m_y[l];
                m_r[l] += r[l][j] * m_cw[l];
                m_g[l] += g[l][j] * m_cw[l];
                m_b[l] += b[l][j] * m_cw[l];
            }
            m_x[l] += count;
        }
#endif
    }

private:
    struct Sums
    {
        float s, sx, sy;
        Color3f colour;
    };

    const LightSource &m_source;
    std::vector<Sums> m_sums;
    // The lanes' sums, row weights and rows.
    float m_s[4], m_sx[4], m_sy[4], m_r[4], m_g[4], m_b[4], m_ew[4], m_cw[4], m_y[4];
    int m_x[4];
};

} // namespace

EnvMapSampler::EnvMapSampler()
    : Op( "Samples an environment map to generate lights.",
          new ObjectParameter( "result", "A CompoundObject containing the light directions and colours.",
                               NullObject::defaultNullObject(), CompoundObjectTypeId ) ),
      m_imageParameter( new ImagePrimitiveParameter(
          "image",
          "The image to sample lights from. This should be in lat-long format, andmust have 3 float channels "
          "named R, G and B.",
          new ImagePrimitive ) ),
      m_subdivisionDepthParameter( new IntParameter( "subdivisionDepth",
                                                     "The number of times to subdivide the image. This "
                                                     "controls how many lights will be created.",
                                                     4 ) )
{
    parameters()->addParameter( m_imageParameter );
    parameters()->addParameter( m_subdivisionDepthParameter );
}

EnvMapSampler::~EnvMapSampler() = default;

namespace
{

// The lights and the median cut they come from.
struct Sampled
{
    V3fVectorDataPtr directions;
    Color3fVectorDataPtr colors;
    ConstBox2iVectorDataPtr areas;
    ConstV2fVectorDataPtr centroids;
};

CompoundObjectPtr resultOf( const Sampled &sampled )
{
    CompoundObjectPtr result = new CompoundObject;
    result->members()["directions"] = sampled.directions;
    result->members()["colors"] = sampled.colors;
    return result;
}

Sampled sampleLights( const ImagePrimitive *map, int depth )
{
    const size_t lightCount =
        MedianCutSampler::checkedAreaCount( depth, g_bytesPerLight, EnvMapSampler::staticTypeName() );

    const Box2i dataWindow = map->getDataWindow();
    if ( dataWindow.max.x < dataWindow.min.x || dataWindow.max.y < dataWindow.min.y )
    {
        throw InvalidArgumentException( errorText( "EnvMapSampler", "the image's data window is empty" ) );
    }
    ImagePrimitivePtr image = map->copy();
    const int64_t width = boxWidth( dataWindow );
    const int64_t height = boxHeight( dataWindow );

    ConstFloatVectorDataPtr red = image->getChannel<float>( "R" );
    ConstFloatVectorDataPtr green = image->getChannel<float>( "G" );
    ConstFloatVectorDataPtr blue = image->getChannel<float>( "B" );
    if ( !red || !green || !blue )
    {
        throw Exception( "Image does not contain valid RGB float channels." );
    }

    // The luminance op takes a colour channel "Cs" before the three channels; then it alone says
    // what the luminance is, and it is read from the channel it makes.
    LightSource source{ red->readable().data(),
                        green->readable().data(),
                        blue->readable().data(),
                        nullptr,
                        luminanceWeights(),
                        nullptr,
                        nullptr,
                        width };
    const auto colour = image->channels.find( "Cs" );
    if ( colour != image->channels.end() && colour->second )
    {
        LuminanceOpPtr luminance = new LuminanceOp;
        luminance->inputParameter()->setValue( image );
        luminance->copyParameter()->setTypedValue( false );
        luminance->removeColorChannelsParameter()->setTypedValue( false );
        luminance->operate();
        // The median-cut sampler's own error when the luminance is no float channel.
        source.luminance = MedianCut::energyChannel( *image, "Y" ).readable().data();
    }

    // The median cut of the luminance in latLong projection, as the median-cut sampler makes it.
    const std::vector<float> energyWeight = MedianCut::rowWeights( height, true );
    source.energyWeight = energyWeight.data();
    Box2iVectorDataPtr areaData = new Box2iVectorData;
    std::vector<Box2i> &areas = areaData->writable();
    areas.reserve( lightCount );
    MedianCut::cut( &LightSource::energyOfRow, &source, true, width, height, depth, areas );

    // The colours weight each row by the cosine of its latitude too, with the angle of each row
    // computed from its index rather than stepped.
    const float f = float( M_PI / double( height ) );
    const float a0 = float( ( M_PI - double( f ) ) * 0.5 );
    std::vector<float> rowWeight( static_cast<size_t>( height ) );
    for ( int64_t j = 0; j < height; ++j )
    {
        rowWeight[j] = std::cos( a0 - float( j ) * f );
    }
    source.colourWeight = rowWeight.data();

    V2fVectorDataPtr centroidData = new V2fVectorData;
    std::vector<V2f> &centroids = centroidData->writable();
    centroids.resize( areas.size() );
    std::vector<Color3f> sums( areas.size() );
    AreaWalk::walkShared(
        areas, width, [&]( size_t count ) { return LightKernel( source, count ); },
        [&]( const std::vector<size_t> &taken, const LightKernel &kernel )
        {
            for ( size_t i = 0; i < taken.size(); ++i )
            {
                centroids[taken[i]] = kernel.centroid( i );
                sums[taken[i]] = kernel.colourSum( i );
            }
        } );

    Sampled sampled = { new V3fVectorData, new Color3fVectorData, areaData, centroidData };
    std::vector<V3f> &directions = sampled.directions->writable();
    std::vector<Color3f> &colours = sampled.colors->writable();
    directions.reserve( lightCount );
    colours.reserve( lightCount );

    const float pixelCount = float( red->readable().size() );
    const float lastColumn = float( width - 1 );
    for ( size_t i = 0; i < centroids.size(); ++i )
    {
        const Color3f &sum = sums[i];
        colours.push_back( Color3f( sum.x / pixelCount, sum.y / pixelCount, sum.z / pixelCount ) );

        const V2f &c = centroids[i];
        const float theta = a0 - c.y * f;
        float sinTheta, cosTheta;
        sincosf( theta, &sinTheta, &cosTheta );
        const float t = lerpfactor( c.x, 0.0f, lastColumn );
        const float phi = float( double( t ) * 2.0 * M_PI );
        float sinPhi, cosPhi;
        sincosf( phi, &sinPhi, &cosPhi );
        directions.push_back( V3f( -cosPhi * cosTheta, -sinTheta, -sinPhi * cosTheta ) );
    }
    return sampled;
}

} // namespace

ObjectPtr EnvMapSampler::doOperation( const CompoundObject *operands )
{
    return resultOf(
        sampleLights( m_imageParameter->getTypedValue(), m_subdivisionDepthParameter->getNumericValue() ) );
}

EnvMapSampler::Lights EnvMapSampler::lights()
{
    // As operate() does, so that the result parameter holds what it would; only the median cut is kept
    // besides.
    for ( const ParameterPtr &parameter : parameters()->orderedParameters() )
    {
        parameter->validate();
    }
    const Sampled sampled =
        sampleLights( m_imageParameter->getTypedValue(), m_subdivisionDepthParameter->getNumericValue() );
    resultParameter()->setValue( resultOf( sampled ) );
    return { sampled.directions, sampled.colors, sampled.areas, sampled.centroids };
}

} // namespace TavikImage
