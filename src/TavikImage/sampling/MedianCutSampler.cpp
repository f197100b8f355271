#include "TavikImage/MedianCutSampler.h"

#include "Tavik/BoxAlgo.h"
#include "Tavik/CompoundObject.h"
#include "Tavik/ErrorText.h"
#include "Tavik/Exception.h"
#include "Tavik/MemoryAdvice.h"
#include "Tavik/NullObject.h"
#include "Tavik/VectorTypedData.h"
#include "TavikImage/ImagePrimitive.h"

#include "Tavik/Threads.h"
#include "Tavik/UninitialisedVector.h"

#include "AreaWalk.h"
#include "MedianCut.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <unistd.h>

#if defined( __SSE2__ )
#include <emmintrin.h>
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
// afterwards (see CentroidKernel); the recursion itself only reads the table.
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

// The summed-area table of the energy: every value is the running sum s = s + e along its row, then
// above + s with the finished value above it, in single precision, exactly as the summed-area op
// makes it. A row's running sum is a chain of dependent additions, so the chains of kRows rows are
// interleaved in a buffer whose rows are padded apart (rows of an image often lie a power of two
// apart in memory, and then stores to one row stall the loads from the next). The energies are made
// in the buffer on the way in, from strips long enough that each row of every channel they are made
// from streams in whole, so the table is written once.
constexpr size_t kRows = 8;
constexpr size_t kStrip = 4096;
constexpr size_t kBufferStride = kStrip + 16;

// row[c] = above[c] + sums[c] for c below count; row may be sums.
void addRowAbove( float *row, const float *above, const float *sums, size_t count )
{
    size_t c = 0;
#if defined( __SSE2__ )
    for ( ; c + 4 <= count; c += 4 )
    {
        _mm_storeu_ps( row + c, _mm_add_ps( _mm_loadu_ps( above + c ), _mm_loadu_ps( sums + c ) ) );
    }
#endif
    for ( ; c < count; ++c )
    {
        row[c] = above[c] + sums[c];
    }
}

struct TableSource
{
    MedianCut::EnergyOfRow energy;
    const void *context;
    size_t width, height;
};

// Rows [r0, r0 + rows) of the table, rows at most kRows: their running sums, and with `addAbove`
// (the rows above being finished) the whole table values; `buffer` holds kRows * kBufferStride floats.
void tableRows( const TableSource &source, float *table, size_t r0, size_t rows, bool addAbove,
                float *buffer )
{
    const size_t w = source.width;
    float s[kRows];
    std::fill( s, s + kRows, 0.0f );
    for ( size_t begin = 0; begin < w; begin += kStrip )
    {
        const size_t count = std::min( w - begin, kStrip );
        for ( size_t j = 0; j < rows; ++j )
        {
            source.energy( source.context, int64_t( r0 + j ), int64_t( begin ), int64_t( count ),
                           buffer + j * kBufferStride );
        }
        if ( rows == kRows )
        {
            for ( size_t c = 0; c < count; ++c )
            {
                for ( size_t j = 0; j < kRows; ++j )
                {
                    s[j] = s[j] + buffer[j * kBufferStride + c];
                    buffer[j * kBufferStride + c] = s[j];
                }
            }
        }
        else
        {
            for ( size_t j = 0; j < rows; ++j )
            {
                float *sums = buffer + j * kBufferStride;
                for ( size_t c = 0; c < count; ++c )
                {
                    s[j] = s[j] + sums[c];
                    sums[c] = s[j];
                }
            }
        }
        for ( size_t j = 0; j < rows; ++j )
        {
            float *out = table + ( r0 + j ) * w + begin;
            if ( addAbove && r0 + j > 0 )
            {
                addRowAbove( out, out - w, buffer + j * kBufferStride, count );
            }
            else
            {
                std::memcpy( out, buffer + j * kBufferStride, count * sizeof( float ) );
            }
        }
    }
}

std::vector<float> summedEnergy( const TableSource &source )
{
    const size_t w = source.width, h = source.height;
    std::vector<float> table;
    reserveLarge( table, w * h );
    // Every value is written below, each row first by the thread that makes it.
    resizeUninitialised( table, w * h );
    const size_t blocks = ( h + kRows - 1 ) / kRows;
    if ( threads() == 1 )
    {
        std::vector<float> buffer( kRows * kBufferStride );
        for ( size_t b = 0; b < blocks; ++b )
        {
            tableRows( source, table.data(), b * kRows, std::min( kRows, h - b * kRows ), true,
                       buffer.data() );
        }
        return table;
    }

    // With threads, every row's running sums first, the rows shared among threads; then each value
    // above + s down the columns, the columns shared.
    parallelFor( 0, blocks, std::max<size_t>( 1, 16384 / ( w * kRows ) ),
                 [&]( size_t begin, size_t end )
                 {
                     std::vector<float> buffer( kRows * kBufferStride );
                     for ( size_t b = begin; b < end; ++b )
                     {
                         tableRows( source, table.data(), b * kRows, std::min( kRows, h - b * kRows ), false,
                                    buffer.data() );
                     }
                 } );
    const size_t strips = ( w + kStrip - 1 ) / kStrip;
    parallelFor( 0, strips * 4, 1,
                 [&]( size_t begin, size_t end )
                 {
                     for ( size_t q = begin; q < end; ++q )
                     {
                         // A quarter of a strip, so that narrow images still give every thread columns.
                         const size_t first = ( q / 4 ) * kStrip + ( q % 4 ) * ( kStrip / 4 );
                         if ( first >= w )
                         {
                             continue;
                         }
                         const size_t count = std::min( w - first, kStrip / 4 );
                         for ( size_t r = 1; r < h; ++r )
                         {
                             float *row = table.data() + r * w + first;
                             addRowAbove( row, row - w, row, count );
                         }
                     }
                 } );
    return table;
}

} // namespace

namespace MedianCut
{

const FloatVectorData &energyChannel( const ImagePrimitive &image, const std::string &name )
{
    const FloatVectorData *channel = image.getChannel<float>( name );
    if ( !channel )
    {
        throw Exception( "No FloatVectorData channel named \"" + name + "\"." );
    }
    return *channel;
}

std::vector<float> rowWeights( int64_t height, bool latLong )
{
    std::vector<float> weights( static_cast<size_t>( height ), 1.0f );
    if ( latLong )
    {
        const float f = float( M_PI / double( height ) );
        float a = float( ( M_PI - double( f ) ) * 0.5 );
        for ( float &weight : weights )
        {
            weight = std::cos( a );
            a = a - f;
        }
    }
    return weights;
}

void ChannelEnergy::ofRow( const void *context, int64_t y, int64_t begin, int64_t count, float *out )
{
    const ChannelEnergy &energy = *static_cast<const ChannelEnergy *>( context );
    const float *in = energy.values + y * energy.width + begin;
    if ( !energy.latLong )
    {
        std::memcpy( out, in, size_t( count ) * sizeof( float ) );
        return;
    }
    const float weight = energy.rowWeight[y];
    for ( int64_t c = 0; c < count; ++c )
    {
        out[c] = in[c] * weight;
    }
}

void cut( EnergyOfRow energy, const void *context, bool latLong, int64_t width, int64_t height, int maxDepth,
          std::vector<Box2i> &areas )
{
    const std::vector<float> table = summedEnergy( { energy, context, size_t( width ), size_t( height ) } );
    const EnergyGrid grid{ table.data(), width, height, latLong };
    medianCut( grid, Box2i( V2i( 0 ), V2i( int( width - 1 ), int( height - 1 ) ) ), areas, 0, maxDepth );
}

} // namespace MedianCut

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

    // Only read: the table is made beside the image, which keeps its channel unchanged.
    const ImagePrimitive *image = m_imageParameter->getTypedValue();
    const Box2i dataWindow = image->getDataWindow();
    if ( isEmpty( dataWindow ) )
    {
        throw InvalidArgumentException( errorText( "MedianCutSampler", "the image's data window is empty" ) );
    }
    const int64_t width = boxWidth( dataWindow );
    const int64_t height = boxHeight( dataWindow );
    const float *values =
        MedianCut::energyChannel( *image, m_channelNameParameter->getTypedValue() ).readable().data();
    const bool latLong = m_projectionParameter->getNumericValue() == LatLong;
    const std::vector<float> rowWeight = MedianCut::rowWeights( height, latLong );

    CompoundObjectPtr result = new CompoundObject;
    V2fVectorDataPtr centroidData = new V2fVectorData;
    Box2iVectorDataPtr areaData = new Box2iVectorData;
    result->members()["centroids"] = centroidData;
    result->members()["areas"] = areaData;

    std::vector<Box2i> &areas = areaData->writable();
    areas.reserve( areaCount );
    const MedianCut::ChannelEnergy energy{ values, rowWeight.data(), width, latLong };
    MedianCut::cut( &MedianCut::ChannelEnergy::ofRow, &energy, latLong, width, height, maxDepth, areas );
    std::vector<V2f> &centroids = centroidData->writable();
    centroids.resize( areas.size() );
    AreaWalk::walkShared(
        areas, width,
        [&]( size_t count ) { return MedianCut::CentroidKernel( values, rowWeight.data(), count ); },
        [&]( const std::vector<size_t> &taken, const MedianCut::CentroidKernel &kernel )
        {
            for ( size_t i = 0; i < taken.size(); ++i )
            {
                centroids[taken[i]] = kernel.centroid( i );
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
