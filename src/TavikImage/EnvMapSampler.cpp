/*
 * Turns an environment map into lights: a median cut divides the image into areas, and each area
 * yields one direction and one colour. sampleLights() does the work on a copy of the image, adding
 * luminance for the cut, summing the colours of the areas in parallel through ColourKernel, and
 * turning centroids into directions. doOperation() and lights() both go through it; lights() also
 * hands back the areas and centroids. Additions follow a fixed order within each area, so the
 * grouping into lanes and threads does not alter the rounding.
 */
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

// Sums sR += R w, sG += G w and sB += B w over each area's pixels in its own order, w being the
// weight of the pixel's row, all in single precision. Four areas at a time, one per lane (see AreaWalk).
class ColourKernel
{
public:
    // Keeps plain pointers to the planes and row weights, so those must outlive the kernel.
    ColourKernel( const float *red, const float *green, const float *blue, const float *rowWeight,
                  size_t areaCount )
        : m_planes{ red, green, blue }, m_rowWeight( rowWeight ), m_sums( areaCount, Color3f( 0.0f ) )
    {
        for ( int l = 0; l < 4; ++l )
        {
            m_r[l] = m_g[l] = m_b[l] = m_w[l] = 0.0f;
        }
    }

    // Puts area `box` into lane `l`, resuming from the sums saved so far, so an area can be added
    // up in several runs. The weight is fixed here, so the lane has to begin again for another
    // row. `y` counts from 0 at the image's first row, as rowWeight does.
    void begin( int l, size_t box, int x, int y )
    {
        m_r[l] = m_sums[box].x;
        m_g[l] = m_sums[box].y;
        m_b[l] = m_sums[box].z;
        m_w[l] = m_rowWeight[y];
    }

    // Saves the lane's sums. This must come before the lane begins another area, as begin()
    // overwrites them.
    void end( int l, size_t box ) { m_sums[box] = Color3f( m_r[l], m_g[l], m_b[l] ); }

    // run() still reads and adds for an idle lane, so its index must point at readable pixels.
    // With a weight of 0 finite pixels add nothing, and begin() reloads the sums anyway.
    void idle( int l ) { m_w[l] = 0.0f; }

    // Areas without pixels keep sums of 0.
    const Color3f &sum( size_t box ) const { return m_sums[box]; }

    // Adds the next `count` pixels of all four lanes, starting at each lane's own index into the
    // planes. A lane adds its pixels strictly from left to right, because float addition in
    // another order would round differently.
    void run( const int64_t index[4], int count )
    {
        const float *r[4], *g[4], *b[4];
        for ( int l = 0; l < 4; ++l )
        {
            r[l] = m_planes[0] + index[l];
            g[l] = m_planes[1] + index[l];
            b[l] = m_planes[2] + index[l];
        }
#if defined( __SSE2__ )
        __m128 sr = _mm_loadu_ps( m_r ), sg = _mm_loadu_ps( m_g ), sb = _mm_loadu_ps( m_b );
        const __m128 w = _mm_loadu_ps( m_w );
        int j = 0;
        // Whole blocks of four first, the rest one by one below. With a count of 10, this loop
        // takes pixels 0 to 7 and the next takes 8 and 9.
        for ( ; j + 4 <= count; j += 4 )
        {
            // Four pixels of each lane, turned into four steps of all lanes; the three colours are
            // separate chains, so their additions overlap.
            __m128 r0 = _mm_loadu_ps( r[0] + j ), r1 = _mm_loadu_ps( r[1] + j );
            __m128 r2 = _mm_loadu_ps( r[2] + j ), r3 = _mm_loadu_ps( r[3] + j );
            __m128 g0 = _mm_loadu_ps( g[0] + j ), g1 = _mm_loadu_ps( g[1] + j );
            __m128 g2 = _mm_loadu_ps( g[2] + j ), g3 = _mm_loadu_ps( g[3] + j );
            __m128 b0 = _mm_loadu_ps( b[0] + j ), b1 = _mm_loadu_ps( b[1] + j );
            __m128 b2 = _mm_loadu_ps( b[2] + j ), b3 = _mm_loadu_ps( b[3] + j );
            // Before this, r0 holds four neighbouring pixels of lane 0; afterwards it holds pixel
            // j of all four lanes, r1 holds pixel j + 1, and so on. One addition then advances
            // every lane by one pixel.
            _MM_TRANSPOSE4_PS( r0, r1, r2, r3 );
            _MM_TRANSPOSE4_PS( g0, g1, g2, g3 );
            _MM_TRANSPOSE4_PS( b0, b1, b2, b3 );
            // r0 to r3 are added one after another on purpose. Adding them together first would
            // save dependent steps but change the order of additions and so the result.
            sr = _mm_add_ps( sr, _mm_mul_ps( r0, w ) );
            sg = _mm_add_ps( sg, _mm_mul_ps( g0, w ) );
            sb = _mm_add_ps( sb, _mm_mul_ps( b0, w ) );
            sr = _mm_add_ps( sr, _mm_mul_ps( r1, w ) );
            sg = _mm_add_ps( sg, _mm_mul_ps( g1, w ) );
            sb = _mm_add_ps( sb, _mm_mul_ps( b1, w ) );
            sr = _mm_add_ps( sr, _mm_mul_ps( r2, w ) );
            sg = _mm_add_ps( sg, _mm_mul_ps( g2, w ) );
            sb = _mm_add_ps( sb, _mm_mul_ps( b2, w ) );
            sr = _mm_add_ps( sr, _mm_mul_ps( r3, w ) );
            sg = _mm_add_ps( sg, _mm_mul_ps( g3, w ) );
            sb = _mm_add_ps( sb, _mm_mul_ps( b3, w ) );
        }
        for ( ; j < count; ++j )
        {
            // Gathers one pixel from each lane by hand, since loading four at once could read past
            // the end of the plane.
            sr = _mm_add_ps( sr, _mm_mul_ps( _mm_setr_ps( r[0][j], r[1][j], r[2][j], r[3][j] ), w ) );
            sg = _mm_add_ps( sg, _mm_mul_ps( _mm_setr_ps( g[0][j], g[1][j], g[2][j], g[3][j] ), w ) );
            sb = _mm_add_ps( sb, _mm_mul_ps( _mm_setr_ps( b[0][j], b[1][j], b[2][j], b[3][j] ), w ) );
        }
        _mm_storeu_ps( m_r, sr );
        _mm_storeu_ps( m_g, sg );
        _mm_storeu_ps( m_b, sb );
#else
        // The same additions per lane in the same order, but finishing one lane before starting
        // the next.
        for ( int l = 0; l < 4; ++l )
        {
            for ( int j = 0; j < count; ++j )
            {
                m_r[l] += r[l][j] * m_w[l];
                m_g[l] += g[l][j] * m_w[l];
                m_b[l] += b[l][j] * m_w[l];
            }
        }
#endif
    }

private:
    // Red, green and blue, in that order; not owned.
    const float *m_planes[3];
    const float *m_rowWeight;
    std::vector<Color3f> m_sums;
    // The lanes' sums and row weights.
    float m_r[4], m_g[4], m_b[4], m_w[4];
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
    // Entry i of all four vectors belongs to the same light.
    V3fVectorDataPtr directions;
    Color3fVectorDataPtr colors;
    ConstBox2iVectorDataPtr areas;
    ConstV2fVectorDataPtr centroids;
};

// The compound refers to the same vectors as `sampled`; nothing is copied here. The areas and
// centroids are left out.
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
    // Bounds are inclusive, so equal corners are one pixel and pass. An empty window has to stop
    // here because the height and the pixel count are divisors below.
    if ( dataWindow.max.x < dataWindow.min.x || dataWindow.max.y < dataWindow.min.y )
    {
        throw InvalidArgumentException( errorText( "EnvMapSampler", "the image's data window is empty" ) );
    }
    // The luminance step below works in place, so it is given a copy and the caller's image stays
    // as it was.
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

    LuminanceOpPtr luminance = new LuminanceOp;
    luminance->inputParameter()->setValue( image );
    // With copying off, the luminance lands in `image` itself, which is what the sampler reads
    // next. The colour channels are kept, as the light colours are summed from them. This step
    // must run before the cut.
    luminance->copyParameter()->setTypedValue( false );
    luminance->removeColorChannelsParameter()->setTypedValue( false );
    luminance->operate();

    MedianCutSamplerPtr sampler = new MedianCutSampler;
    sampler->imageParameter()->setValue( image );
    sampler->subdivisionDepthParameter()->setNumericValue( depth );
    const MedianCutSampler::Samples cut = sampler->sample();
    const std::vector<V2f> &centroids = cut.centroids->readable();
    const std::vector<Box2i> &areas = cut.areas->readable();

    // f is the angle covered by one row and a0 the latitude of the first row's centre. For a
    // height of 4, f is 45 degrees and a0 is (180 - 45) / 2 = 67.5, so the rows lie at 67.5, 22.5,
    // -22.5 and -67.5 degrees.
    const float f = float( M_PI / double( height ) );
    const float a0 = float( ( M_PI - double( f ) ) * 0.5 );
    std::vector<float> rowWeight( static_cast<size_t>( height ) );
    for ( int64_t j = 0; j < height; ++j )
    {
        // In a lat-long map, rows near the poles cover less of the sphere; the cosine of the
        // latitude makes up for that. In the example of 4 rows the weights are about 0.38, 0.92,
        // 0.92 and 0.38.
        rowWeight[j] = std::cos( a0 - float( j ) * f );
    }

    // Every light's sums are its own chains, in its own order whichever areas share the walk: threads
    // walk groups of areas that lie together.
    const size_t perGroup = 16;
    std::vector<Color3f> sums( areas.size() );
    // The group count is rounded up: 40 areas make (40 + 15) / 16 = 3 groups, of 16, 16 and 8.
    parallelFor( 0, ( areas.size() + perGroup - 1 ) / perGroup, 1,
                 [&]( size_t groupBegin, size_t groupEnd )
                 {
                     for ( size_t g = groupBegin; g < groupEnd; ++g )
                     {
                         const size_t first = g * perGroup;
                         const std::vector<Box2i> group( areas.begin() + first,
                                                         areas.begin() +
                                                             std::min( areas.size(), first + perGroup ) );
                         // Each group has its own kernel and copies its sums to its own range of
                         // `sums`, so the threads need no lock.
                         ColourKernel kernel( red->readable().data(), green->readable().data(),
                                              blue->readable().data(), rowWeight.data(), group.size() );
                         AreaWalk::walk( group, width, height, kernel );
                         for ( size_t i = 0; i < group.size(); ++i )
                         {
                             sums[first + i] = kernel.sum( i );
                         }
                     }
                 } );

    Sampled sampled = { new V3fVectorData, new Color3fVectorData, cut.areas, cut.centroids };
    std::vector<V3f> &directions = sampled.directions->writable();
    std::vector<Color3f> &colours = sampled.colors->writable();
    directions.reserve( lightCount );
    colours.reserve( lightCount );

    // Colours are divided by the pixel count of the whole image, not of the area, so a light
    // carries its area's share of the total and the lights can be added up. In an image of 8
    // pixels, a weighted sum of 2 gives 0.25.
    const float pixelCount = float( red->readable().size() );
    const float lastColumn = float( width - 1 );
    for ( size_t i = 0; i < centroids.size(); ++i )
    {
        const Color3f &sum = sums[i];
        colours.push_back( Color3f( sum.x / pixelCount, sum.y / pixelCount, sum.z / pixelCount ) );

        const V2f &c = centroids[i];
        // The same mapping as for the row weights, but at a fractional row: with 4 rows, a
        // centroid at 1.5 lies on the horizon, at angle 0.
        const float theta = a0 - c.y * f;
        float sinTheta, cosTheta;
        sincosf( theta, &sinTheta, &cosTheta );
        // Column 0 maps to 0 and the last column to 1, a full turn, so both edges face the same
        // way. In an image 101 columns wide, column 50 gives 0.5 and a phi of pi. With a single
        // column the range is empty and lerpfactor() returns 0.
        const float t = lerpfactor( c.x, 0.0f, lastColumn );
        const float phi = float( double( t ) * 2.0 * M_PI );
        float sinPhi, cosPhi;
        sincosf( phi, &sinPhi, &cosPhi );
        // The point on the unit sphere is (cosPhi cosTheta, sinTheta, sinPhi cosTheta). It is
        // negated, so the vector runs from that point towards the centre: a light in the upper
        // half of the map points down. The length is 1 up to rounding.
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
        // Done before any sampling, so that a parameter whose validation throws leaves the result
        // parameter untouched.
        parameter->validate();
    }
    const Sampled sampled =
        sampleLights( m_imageParameter->getTypedValue(), m_subdivisionDepthParameter->getNumericValue() );
    // The result parameter gets the same directions and colours that are returned below, so code
    // reading either one sees the same lights.
    resultParameter()->setValue( resultOf( sampled ) );
    return { sampled.directions, sampled.colors, sampled.areas, sampled.centroids };
}

} // namespace TavikImage
