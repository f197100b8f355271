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
#include <atomic>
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

// The highest s from `top` down to `bottom` at which the lower part, `box` with its maximum on the cut
// axis set to s, holds at most `half`; bottom - 1 when there is none.
int highestCut( const EnergyGrid &grid, Box2i box, bool cutRows, int top, int bottom, float half )
{
    int &lowerMax = cutRows ? box.max.y : box.max.x;
    for ( int s = top; s >= bottom; --s )
    {
        lowerMax = s;
        if ( boxSum( grid, box ) <= half )
        {
            return s;
        }
    }
    return bottom - 1;
}

// Below these the search for a cut, and the two parts of a cut, are not worth a thread's start.
constexpr int kSharedSearch = 256;
constexpr uint64_t kSharedParts = uint64_t( 1 ) << 14;

// highestCut( grid, box, cutRows, top, bottom, half ) with the candidates shared among threads, a run
// of them from the top down for each. The cut is the highest candidate that holds, whichever run finds
// it, so it is the one the search from the top alone finds (under rounding the sums of the lower parts
// need not fall steadily as the cut goes down, so no candidate is skipped but those below a cut found).
int sharedHighestCut( const EnergyGrid &grid, const Box2i &box, bool cutRows, int top, int bottom,
                      float half )
{
    // An empty box can have no candidate at all.
    if ( int64_t( top ) - bottom + 1 < 2 * kSharedSearch || threads() == 1 )
    {
        return highestCut( grid, box, cutRows, top, bottom, half );
    }
    const size_t candidates = size_t( int64_t( top ) - bottom + 1 );
    const size_t runs = std::min( size_t( threads() ), candidates / size_t( kSharedSearch ) );
    std::atomic<int> best( bottom - 1 );
    parallelFor( 0, runs, 1,
                 [&]( size_t begin, size_t end )
                 {
                     for ( size_t k = begin; k < end; ++k )
                     {
                         const int runTop = top - int( candidates * k / runs );
                         const int runBottom = top - int( candidates * ( k + 1 ) / runs ) + 1;
                         int found = best.load( std::memory_order_relaxed );
                         if ( found >= runTop )
                         {
                             continue;
                         }
                         const int s =
                             highestCut( grid, box, cutRows, runTop, std::max( runBottom, found + 1 ), half );
                         while ( s >= runBottom && s > found && !best.compare_exchange_weak( found, s ) )
                         {
                         }
                     }
                 } );
    return best.load();
}

// Writes the 2^(maxDepth - depth) leaves below `box` to `leaves`, lower part of every cut first.
// Centroids are summed afterwards (see CentroidKernel); the recursion itself only reads the table, so
// the two parts of a cut are made side by side.
void medianCut( const EnergyGrid &grid, const Box2i &box, Box2i *leaves, int depth, int maxDepth )
{
    if ( depth == maxDepth )
    {
        leaves[0] = box;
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

    const float total = boxSum( grid, box );
    const float half = 0.5f * total;
    // Down from one below the maximum, so a box with energy always keeps a row or column above the
    // cut; the search ends at an empty lower part.
    const int s = total > half ? sharedHighestCut( grid, box, cutRows, high - 1, low, half ) : high;
    Box2i parts[2] = { box, box };
    ( cutRows ? parts[0].max.y : parts[0].max.x ) = s;
    ( cutRows ? parts[1].min.y : parts[1].min.x ) = s + 1;

    const size_t halfLeaves = size_t( 1 ) << ( maxDepth - depth - 1 );
    if ( empty || boxPixelCount( box ) < kSharedParts )
    {
        medianCut( grid, parts[0], leaves, depth + 1, maxDepth );
        medianCut( grid, parts[1], leaves + halfLeaves, depth + 1, maxDepth );
        return;
    }
    parallelFor( 0, 2, 1,
                 [&]( size_t begin, size_t end )
                 {
                     for ( size_t part = begin; part < end; ++part )
                     {
                         medianCut( grid, parts[part], leaves + part * halfLeaves, depth + 1, maxDepth );
                     }
                 } );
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
constexpr size_t kPad = 16;
constexpr size_t kBufferStride = kStrip + kPad;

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

// Rows [r0, r0 + rows) and columns [c0, c1) of the table, rows at most kRows and the rows above
// being finished there; carry[j] holds the running sum of row r0 + j up to c0, and is left holding it
// up to c1. `buffer` holds kRows rows `stride` floats apart, each with room for stride - kPad values.
void tableRows( const TableSource &source, float *table, size_t r0, size_t rows, size_t c0, size_t c1,
                float *carry, float *buffer, size_t stride )
{
    const size_t strip = stride - kPad;
    const size_t w = source.width;
    float s[kRows];
    std::fill( s, s + kRows, 0.0f );
    std::copy( carry, carry + rows, s );
    for ( size_t begin = c0; begin < c1; begin += strip )
    {
        const size_t count = std::min( c1 - begin, strip );
        for ( size_t j = 0; j < rows; ++j )
        {
            source.energy( source.context, int64_t( r0 + j ), int64_t( begin ), int64_t( count ),
                           buffer + j * stride );
        }
        if ( rows == kRows )
        {
            for ( size_t c = 0; c < count; ++c )
            {
                for ( size_t j = 0; j < kRows; ++j )
                {
                    s[j] = s[j] + buffer[j * stride + c];
                    buffer[j * stride + c] = s[j];
                }
            }
        }
        else
        {
            for ( size_t j = 0; j < rows; ++j )
            {
                float *sums = buffer + j * stride;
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
            if ( r0 + j > 0 )
            {
                addRowAbove( out, out - w, buffer + j * stride, count );
            }
            else
            {
                std::memcpy( out, buffer + j * stride, count * sizeof( float ) );
            }
        }
    }
    std::copy( s, s + rows, carry );
}

// With threads the table is made in tiles, in one pass over memory as the summed-area op makes it: a
// tile needs the running sums of its rows from the tile to its left and the finished row above it
// from the tile above, so it is handed to a thread as soon as those two are done. The tiles are small
// enough that the wave of tiles across the table keeps every thread busy soon after it starts. One
// thread keeps to whole rows, which stream from memory faster than the short rows of tiles, and so
// do tables too small to be worth sharing.
constexpr size_t kTileRows = 4 * kRows;
constexpr size_t kTileColumns = 128;
constexpr size_t kTileStride = kTileColumns + kPad;

std::vector<float> summedEnergy( const TableSource &source )
{
    const size_t w = source.width, h = source.height;
    std::vector<float> table;
    reserveLarge( table, w * h );
    // Every value is written below, each row first by the thread that makes it.
    resizeUninitialised( table, w * h );
    if ( threads() == 1 || w * h < ( size_t( 1 ) << 16 ) )
    {
        std::vector<float> buffer( kRows * kBufferStride );
        for ( size_t r0 = 0; r0 < h; r0 += kRows )
        {
            float carry[kRows] = {};
            tableRows( source, table.data(), r0, std::min( kRows, h - r0 ), 0, w, carry, buffer.data(),
                       kBufferStride );
        }
        return table;
    }

    std::vector<float> carry( h, 0.0f );
    parallelGrid( ( h + kTileRows - 1 ) / kTileRows, ( w + kTileColumns - 1 ) / kTileColumns,
                  [&]( size_t i, size_t j )
                  {
                      float buffer[kRows * kTileStride];
                      const size_t r1 = std::min( h, ( i + 1 ) * kTileRows );
                      const size_t c0 = j * kTileColumns, c1 = std::min( w, c0 + kTileColumns );
                      for ( size_t r0 = i * kTileRows; r0 < r1; r0 += kRows )
                      {
                          tableRows( source, table.data(), r0, std::min( kRows, r1 - r0 ), c0, c1,
                                     carry.data() + r0, buffer, kTileStride );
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
    const size_t first = areas.size();
    areas.resize( first + ( size_t( 1 ) << maxDepth ) );
    medianCut( grid, Box2i( V2i( 0 ), V2i( int( width - 1 ), int( height - 1 ) ) ), areas.data() + first, 0,
               maxDepth );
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
