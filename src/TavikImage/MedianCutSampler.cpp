#include "TavikImage/MedianCutSampler.h"

#include "Tavik/BoxAlgo.h"
#include "Tavik/CompoundObject.h"
#include "Tavik/ErrorText.h"
#include "Tavik/Exception.h"
#include "Tavik/MemoryAdvice.h"
#include "Tavik/NullObject.h"
#include "Tavik/VectorTypedData.h"
#include "TavikImage/ImagePrimitive.h"
#include "TavikImage/SummedAreaOp.h"

#include "Tavik/Threads.h"
#include "Tavik/UninitialisedVector.h"

#include "AreaWalk.h"

#include <algorithm>
#include <cmath>
#include <unistd.h>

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

RunTimeTypedDescription<MedianCutSampler> g_medianCutSamplerDescription;

// What the op holds per area while it runs: the area and its centroid, three sums and the walk's index.
const size_t g_bytesPerArea = sizeof( Box2i ) + sizeof( V2f ) + 3 * sizeof( float ) + sizeof( size_t );

// The summed-area table of the energy, W x H floats with x varying fastest.
struct EnergyGrid
{
    const float *table;
    int64_t width;
    int64_t height;
    bool latLong;
};

inline bool isEmpty( const Box2i &box )
{
    return box.max.x < box.min.x || box.max.y < box.min.y;
}

// Entries left of the first column or above the first row are the zero border of the table.
inline float tableAt( const EnergyGrid &grid, int x, int y )
{
    return ( x < 0 || y < 0 ) ? 0.0f : grid.table[int64_t( x ) + int64_t( y ) * grid.width];
}

inline float boxSum( const EnergyGrid &grid, const Box2i &box )
{
    return ( ( tableAt( grid, box.max.x, box.max.y ) - tableAt( grid, box.max.x, box.min.y - 1 ) ) -
             tableAt( grid, box.min.x - 1, box.max.y ) ) +
           tableAt( grid, box.min.x - 1, box.min.y - 1 );
}

// Appends the leaves below `box` to `areas`, lower part of every cut first. Centroids are summed
// afterwards, four areas at a time (see CentroidKernel); the recursion itself only reads the table.
void medianCut( const EnergyGrid &grid, const Box2i &box, std::vector<Box2i> &areas, int depth, int maxDepth )
{
    if ( depth == maxDepth )
    {
        areas.push_back( box );
        return;
    }

    const bool empty = isEmpty( box );
    float w = empty ? 0.0f : float( box.max.x - box.min.x );
    const float h = empty ? 0.0f : float( box.max.y - box.min.y );
    if ( grid.latLong )
    {
        // Rows shrink towards the poles: a box far from the equator is narrower than it looks.
        const float l = float( M_PI / double( grid.height ) );
        const float middle = float( int64_t( box.min.y ) + box.max.y ) * 0.5f;
        const float phi = float( ( M_PI - double( l ) ) * 0.5 - double( middle * l ) );
        w = w * std::cos( phi );
    }

    const bool cutRows = w <= h;
    const int low = cutRows ? box.min.y : box.min.x;
    const int high = cutRows ? box.max.y : box.max.x;
    Box2i lower = box;
    int &lowerMax = cutRows ? lower.max.y : lower.max.x;

    const float total = boxSum( grid, box );
    const float half = 0.5f * total;
    int s = high;
    if ( total > half )
    {
        // Down from one below the maximum, so a box with energy always keeps a row or column above the
        // cut; the search ends at an empty lower part.
        for ( s = std::max( high - 1, low - 1 ); s > low - 1; --s )
        {
            lowerMax = s;
            if ( boxSum( grid, lower ) <= half )
            {
                break;
            }
        }
    }
    lowerMax = s;
    Box2i upper = box;
    ( cutRows ? upper.min.y : upper.min.x ) = s + 1;

    medianCut( grid, lower, areas, depth + 1, maxDepth );
    medianCut( grid, upper, areas, depth + 1, maxDepth );
}

// Sums S += v, Sx += x v and Sy += v y over each area's pixels in its own order, all in single
// precision, with v = value * rowWeight (the energy the table was built from); the centroid is
// (Sx / S, Sy / S). Four areas at a time, one per lane (see AreaWalk).
class CentroidKernel
{
public:
    CentroidKernel( const float *values, const float *rowWeight, size_t areaCount )
        : m_values( values ), m_rowWeight( rowWeight ), m_s( areaCount, 0.0f ), m_sx( m_s ), m_sy( m_s )
    {
        for ( int l = 0; l < 4; ++l )
        {
            idle( l );
            m_ls[l] = m_lsx[l] = m_lsy[l] = 0.0f;
        }
    }

    void begin( int l, size_t box, int x, int y )
    {
        m_ls[l] = m_s[box];
        m_lsx[l] = m_sx[box];
        m_lsy[l] = m_sy[box];
        m_w[l] = m_rowWeight[y];
        m_y[l] = float( y );
        m_x[l] = x;
    }

    void end( int l, size_t box )
    {
        m_s[box] = m_ls[l];
        m_sx[box] = m_lsx[l];
        m_sy[box] = m_lsy[l];
    }

    void idle( int l )
    {
        m_w[l] = m_y[l] = 0.0f;
        m_x[l] = 0;
    }

    // An area without pixels keeps its zero sums, and 0 / 0 is NaN.
    V2f centroid( size_t box ) const { return V2f( m_sx[box] / m_s[box], m_sy[box] / m_s[box] ); }

    void run( const int64_t index[4], int count )
    {
        const float *p[4] = { m_values + index[0], m_values + index[1], m_values + index[2],
                              m_values + index[3] };
#if defined( __SSE2__ )
        __m128 s = _mm_loadu_ps( m_ls ), sx = _mm_loadu_ps( m_lsx ), sy = _mm_loadu_ps( m_lsy );
        const __m128 w = _mm_loadu_ps( m_w ), fy = _mm_loadu_ps( m_y );
        __m128i x = _mm_loadu_si128( reinterpret_cast<const __m128i *>( m_x ) );
        const __m128i one = _mm_set1_epi32( 1 );
        auto step = [&]( __m128 v )
        {
            v = _mm_mul_ps( v, w );
            s = _mm_add_ps( s, v );
            sx = _mm_add_ps( sx, _mm_mul_ps( _mm_cvtepi32_ps( x ), v ) );
            sy = _mm_add_ps( sy, _mm_mul_ps( v, fy ) );
            x = _mm_add_epi32( x, one );
        };
        int j = 0;
        for ( ; j + 4 <= count; j += 4 )
        {
            // Four pixels of each lane, turned into four steps of all lanes.
            __m128 a = _mm_loadu_ps( p[0] + j ), b = _mm_loadu_ps( p[1] + j );
            __m128 c = _mm_loadu_ps( p[2] + j ), d = _mm_loadu_ps( p[3] + j );
            _MM_TRANSPOSE4_PS( a, b, c, d );
            step( a );
            step( b );
            step( c );
            step( d );
        }
        for ( ; j < count; ++j )
        {
            step( _mm_setr_ps( p[0][j], p[1][j], p[2][j], p[3][j] ) );
        }
        _mm_storeu_ps( m_ls, s );
        _mm_storeu_ps( m_lsx, sx );
        _mm_storeu_ps( m_lsy, sy );
        _mm_storeu_si128( reinterpret_cast<__m128i *>( m_x ), x );
#else
        for ( int l = 0; l < 4; ++l )
        {
            for ( int j = 0; j < count; ++j )
            {
                const float v = p[l][j] * m_w[l];
                m_ls[l] += v;
                m_lsx[l] += float( m_x[l] + j ) * v;
                m_lsy[l] += v * m_y[l];
            }
            m_x[l] += count;
        }
#endif
    }

private:
    const float *m_values;
    const float *m_rowWeight;
    std::vector<float> m_s, m_sx, m_sy;
    // The lanes' sums and rows.
    float m_ls[4], m_lsx[4], m_lsy[4], m_w[4], m_y[4];
    int m_x[4];
};

// Areas per group of the centroid walk that one thread takes.
const size_t g_areasPerGroup = 16;

} // namespace

MedianCutSampler::MedianCutSampler()
    : Op( "Performs importance sampling of an image.",
          new ObjectParameter( "result",
                               "A CompoundObject containing a vector of areas which cover the image, and all "
                               "of which represent the same amount of energy, and a vector of weighted "
                               "centroids of these areas.",
                               NullObject::defaultNullObject(), CompoundObjectTypeId ) ),
      m_imageParameter(
          new ImagePrimitiveParameter( "image", "The image to sample from.", new ImagePrimitive ) ),
      m_channelNameParameter( new StringParameter(
          "channelName", "The name of a channel to use when computing the point distribution.", "Y" ) ),
      m_subdivisionDepthParameter( new IntParameter( "subdivisionDepth",
                                                     "The number of times to subdivide the image. This "
                                                     "controls how many points will be created.",
                                                     4 ) ),
      m_projectionParameter( new IntParameter(
          "projection",
          "The projection the image represents. When in latLong mode the image intensities are weighted to "
          "account for pinching towards the .poles, and the splitting criteria is also weighted to account "
          "for changing box widths towards the poles.",
          LatLong, Rectilinear, LatLong, { { "rectilinear", Rectilinear }, { "latLong", LatLong } }, true ) )
{
    parameters()->addParameter( m_imageParameter );
    parameters()->addParameter( m_channelNameParameter );
    parameters()->addParameter( m_subdivisionDepthParameter );
    parameters()->addParameter( m_projectionParameter );
}

MedianCutSampler::~MedianCutSampler() = default;

size_t MedianCutSampler::checkedAreaCount( int subdivisionDepth, size_t bytesPerArea,
                                           const std::string &opName )
{
    if ( subdivisionDepth < 0 )
    {
        throw InvalidArgumentException( opName + ": subdivisionDepth must be 0 or more, not " +
                                        std::to_string( subdivisionDepth ) + "." );
    }
    const long pages = sysconf( _SC_PHYS_PAGES );
    const long pageSize = sysconf( _SC_PAGE_SIZE );
    const double memory = pages > 0 && pageSize > 0 ? double( pages ) * double( pageSize ) : 0.0;
    // In double, so that no depth overflows; every depth that passes is far below 2^64.
    if ( std::ldexp( double( std::max<size_t>( bytesPerArea, 1 ) ), subdivisionDepth ) > memory )
    {
        const std::string depth = std::to_string( subdivisionDepth );
        throw InvalidArgumentException( opName + ": subdivisionDepth " + depth + " asks for 2^" + depth +
                                        " areas, more than the memory of this machine can hold." );
    }
    return size_t( 1 ) << subdivisionDepth;
}

ObjectPtr MedianCutSampler::doOperation( const CompoundObject *operands )
{
    const int maxDepth = m_subdivisionDepthParameter->getNumericValue();
    const size_t areaCount = checkedAreaCount( maxDepth, g_bytesPerArea, staticTypeName() );

    const Box2i dataWindow = m_imageParameter->getTypedValue()->getDataWindow();
    if ( isEmpty( dataWindow ) )
    {
        throw InvalidArgumentException( errorText( "MedianCutSampler", "the image's data window is empty" ) );
    }
    // Copying shares the channels' storage; only the channel written below is copied.
    ImagePrimitivePtr image = m_imageParameter->getTypedValue()->copy();
    const int64_t width = boxWidth( dataWindow );
    const int64_t height = boxHeight( dataWindow );

    const std::string channelName = m_channelNameParameter->getTypedValue();
    FloatVectorData *channel = image->getChannel<float>( channelName );
    if ( !channel )
    {
        throw Exception( "No FloatVectorData channel named \"" + channelName + "\"." );
    }

    const bool latLong = m_projectionParameter->getNumericValue() == LatLong;
    // The energy is the channel times a weight per row. It is not kept: the centroids recompute it
    // from the channel's values, which this op holds unchanged through `values`.
    ConstFloatVectorDataPtr values = channel->copy();
    std::vector<float> rowWeight( static_cast<size_t>( height ), 1.0f );
    if ( latLong )
    {
        // Each row is weighted by the cosine of the latitude of its centre, the angle stepping down
        // from the north pole in single precision.
        const float f = float( M_PI / double( height ) );
        float a = float( ( M_PI - double( f ) ) * 0.5 );
        for ( float &weight : rowWeight )
        {
            weight = std::cos( a );
            a = a - f;
        }
        // Built row by row from a small buffer, so the large one is written once; with threads, it is
        // sized first and threads weight disjoint rows.
        const float *in = values->readable().data();
        std::vector<float> weighted, row( static_cast<size_t>( width ) );
        reserveLarge( weighted, values->readable().size() );
        const bool shared = threads() > 1;
        if ( shared )
        {
            // Every value is written below; unfilled, each row is first touched by its thread.
            resizeUninitialised( weighted, values->readable().size() );
            parallelFor( 0, size_t( height ),
                         std::max<size_t>( 1, 8192 / std::max<size_t>( 1, size_t( width ) ) ),
                         [&]( size_t begin, size_t end )
                         {
                             for ( size_t y = begin; y < end; ++y )
                             {
                                 const float weight = rowWeight[y];
                                 for ( size_t x = 0; x < size_t( width ); ++x )
                                 {
                                     weighted[x + y * size_t( width )] = in[x + y * size_t( width )] * weight;
                                 }
                             }
                         } );
        }
        for ( int64_t y = 0; y < height && !shared; ++y )
        {
            const float weight = rowWeight[y];
            for ( int64_t x = 0; x < width; ++x )
            {
                row[x] = in[x + y * width] * weight;
            }
            weighted.insert( weighted.end(), row.begin(), row.end() );
        }
        channel->assign( std::move( weighted ) );
    }

    SummedAreaOpPtr summedArea = new SummedAreaOp;
    summedArea->inputParameter()->setValue( image );
    summedArea->copyParameter()->setTypedValue( false );
    summedArea->channelNamesParameter()->setTypedValue( std::vector<std::string>{ channelName } );
    summedArea->operate();
    const FloatVectorData *table = image->getChannel<float>( channelName );

    CompoundObjectPtr result = new CompoundObject;
    V2fVectorDataPtr centroidData = new V2fVectorData;
    Box2iVectorDataPtr areaData = new Box2iVectorData;
    result->members()["centroids"] = centroidData;
    result->members()["areas"] = areaData;

    const EnergyGrid grid{ table->readable().data(), width, height, latLong };
    std::vector<Box2i> &areas = areaData->writable();
    areas.reserve( areaCount );
    medianCut( grid, Box2i( V2i( 0 ), V2i( int( width - 1 ), int( height - 1 ) ) ), areas, 0, maxDepth );
    // Every area's sums are its own chains, in its own order whichever areas share the walk: threads
    // walk groups of areas that lie together (the cut's order keeps neighbours together).
    std::vector<V2f> &centroids = centroidData->writable();
    centroids.resize( areas.size() );
    parallelFor( 0, ( areas.size() + g_areasPerGroup - 1 ) / g_areasPerGroup, 1,
                 [&]( size_t groupBegin, size_t groupEnd )
                 {
                     for ( size_t g = groupBegin; g < groupEnd; ++g )
                     {
                         const size_t first = g * g_areasPerGroup;
                         const std::vector<Box2i> group(
                             areas.begin() + first,
                             areas.begin() + std::min( areas.size(), first + g_areasPerGroup ) );
                         CentroidKernel kernel( values->readable().data(), rowWeight.data(), group.size() );
                         AreaWalk::walk( group, width, height, kernel );
                         for ( size_t i = 0; i < group.size(); ++i )
                         {
                             centroids[first + i] = kernel.centroid( i );
                         }
                     }
                 } );
    return result;
}

MedianCutSampler::Samples MedianCutSampler::sample()
{
    // The result parameter admits only this op's own compound, so its members are known to be there.
    CompoundObjectPtr result = operateAs<CompoundObject>();
    Samples samples;
    samples.centroids = result->member<V2fVectorData>( "centroids" );
    samples.areas = result->member<Box2iVectorData>( "areas" );
    return samples;
}

} // namespace TavikImage
