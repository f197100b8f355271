#include "TavikImage/SummedAreaOp.h"

#include "Tavik/BoxAlgo.h"
#include "Tavik/DespatchTypedData.h"
#include "Tavik/Exception.h"
#include "Tavik/Threads.h"

#if defined( __SSE2__ )
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

using namespace Tavik;
using namespace TavikImage;

static RunTimeTypedDescription<SummedAreaOp> g_summedAreaOpDescription;

SummedAreaOp::SummedAreaOp() : ChannelOp( "Calculates summed area table for image channels." ) {}

SummedAreaOp::~SummedAreaOp() = default;

namespace
{

// The table in the plain order, for every element type: accumulating in T (with the language's
// usual promotions and the conversion back to T on each store).
template <typename T> void sumAreaInOrder( T *v, size_t w, size_t h )
{
    T s = T( 0 );
    for ( size_t c = 0; c < w; ++c )
    {
        s = s + v[c];
        v[c] = s;
    }
    for ( size_t r = 1; r < h; ++r )
    {
        T *row = v + w * r;
        const T *above = row - w;
        s = T( 0 );
        for ( size_t c = 0; c < w; ++c )
        {
            s = s + row[c];
            row[c] = above[c] + s;
        }
    }
}

// Each row's running sum is a chain of dependent additions, so a single row runs at the latency of
// one addition per value. Rows are independent until the row above is added, so the chains of kRows
// rows are interleaved, a strip of kStrip columns at a time, into a small buffer whose rows are
// padded apart: rows of an image often lie a power of two apart in memory, and then stores to one
// row stall the loads from the next. The row above is added to each buffered row, four values at a
// time, on the way back into the image. Every value sees exactly the additions of the plain order:
// s + v for the running sum, then above + s.
constexpr size_t kRows = 8;
constexpr size_t kStrip = 512;
constexpr size_t kBufferStride = kStrip + 16;

// row[c] = above[c] + sums[c] for c below count.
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

void sumAreaFloat( float *v, size_t w, size_t h )
{
    float first = 0.0f;
    for ( size_t c = 0; c < w; ++c )
    {
        first = first + v[c];
        v[c] = first;
    }

    size_t r = 1;
    if ( h >= 1 + kRows )
    {
        std::vector<float> buffer( kRows * kBufferStride );
        for ( ; r + kRows <= h; r += kRows )
        {
            float *rows[kRows];
            float s[kRows];
            for ( size_t j = 0; j < kRows; ++j )
            {
                rows[j] = v + w * ( r + j );
                s[j] = 0.0f;
            }
            for ( size_t begin = 0; begin < w; begin += kStrip )
            {
                const size_t count = std::min( w - begin, kStrip );
                for ( size_t c = 0; c < count; ++c )
                {
                    for ( size_t j = 0; j < kRows; ++j )
                    {
                        s[j] = s[j] + rows[j][begin + c];
                        buffer[j * kBufferStride + c] = s[j];
                    }
                }
                for ( size_t j = 0; j < kRows; ++j )
                {
                    float *row = rows[j] + begin;
                    addRowAbove( row, row - w, buffer.data() + j * kBufferStride, count );
                }
            }
        }
    }
    for ( ; r < h; ++r )
    {
        float *row = v + w * r;
        const float *above = row - w;
        float s = 0.0f;
        for ( size_t c = 0; c < w; ++c )
        {
            s = s + row[c];
            row[c] = above[c] + s;
        }
    }
}

// With threads the table is made in tiles, in one pass over memory. A value needs the running sum of
// its row to its left and the finished value above it, so a tile can be made once the tiles to its
// left and above are done, and is handed to a thread as soon as they are. Each row's running sum is carried
// from tile to tile, so every value is still s + v for its running sum, then above + s, in the plain order.
constexpr size_t kTileRows = 128;
constexpr size_t kTileColumns = 256;

// Rows [r0, r1) and columns [c0, c1) of the table; `carry` holds each row's running sum to c0.
template <typename T> void sumAreaTile( T *v, size_t w, size_t r0, size_t r1, size_t c0, size_t c1, T *carry )
{
    for ( size_t r = r0; r < r1; ++r )
    {
        T *row = v + w * r;
        T s = carry[r];
        if ( r == 0 )
        {
            for ( size_t c = c0; c < c1; ++c )
            {
                s = s + row[c];
                row[c] = s;
            }
        }
        else
        {
            const T *above = row - w;
            for ( size_t c = c0; c < c1; ++c )
            {
                s = s + row[c];
                row[c] = above[c] + s;
            }
        }
        carry[r] = s;
    }
}

// The float tile kRows rows at a time, interleaved through a buffer as in sumAreaFloat.
void sumAreaTileFloat( float *v, size_t w, size_t r0, size_t r1, size_t c0, size_t c1, float *carry )
{
    static_assert( kTileColumns <= kStrip, "a tile's row fits the buffer" );
    float buffer[kRows * kBufferStride];
    const size_t count = c1 - c0;
    size_t r = r0;
    for ( ; r + kRows <= r1; r += kRows )
    {
        float *rows[kRows];
        float s[kRows];
        for ( size_t j = 0; j < kRows; ++j )
        {
            rows[j] = v + w * ( r + j ) + c0;
            s[j] = carry[r + j];
        }
        for ( size_t c = 0; c < count; ++c )
        {
            for ( size_t j = 0; j < kRows; ++j )
            {
                s[j] = s[j] + rows[j][c];
                buffer[j * kBufferStride + c] = s[j];
            }
        }
        for ( size_t j = 0; j < kRows; ++j )
        {
            if ( r + j == 0 )
            {
                std::copy( buffer, buffer + count, rows[0] );
            }
            else
            {
                addRowAbove( rows[j], rows[j] - w, buffer + j * kBufferStride, count );
            }
            carry[r + j] = s[j];
        }
    }
    sumAreaTile( v, w, r, r1, c0, c1, carry );
}

template <typename T> void sumAreaShared( T *v, size_t w, size_t h )
{
    const size_t tileRows = ( h + kTileRows - 1 ) / kTileRows;
    const size_t tileColumns = ( w + kTileColumns - 1 ) / kTileColumns;
    std::vector<T> carry( h, T( 0 ) );
    parallelGrid( tileRows, tileColumns,
                  [&]( size_t i, size_t j )
                  {
                      const size_t r0 = i * kTileRows, r1 = std::min( h, ( i + 1 ) * kTileRows );
                      const size_t c0 = j * kTileColumns, c1 = std::min( w, ( j + 1 ) * kTileColumns );
                      if constexpr ( std::is_same<T, float>::value )
                      {
                          sumAreaTileFloat( v, w, r0, r1, c0, c1, carry.data() );
                      }
                      else
                      {
                          sumAreaTile( v, w, r0, r1, c0, c1, carry.data() );
                      }
                  } );
}

} // namespace

template <typename T> void SummedAreaOp::SumArea::operator()( T *data )
{
    typedef typename T::ValueType::value_type Element;
    if ( m_dataWindow.max.x < m_dataWindow.min.x || m_dataWindow.max.y < m_dataWindow.min.y )
    {
        return;
    }
    const size_t w = size_t( boxWidth( m_dataWindow ) );
    const size_t h = size_t( boxHeight( m_dataWindow ) );
    std::vector<Element> &values = data->writable();
    if ( values.size() != w * h )
    {
        throw InvalidArgumentException( "SummedAreaOp::SumArea : the data holds " +
                                        std::to_string( values.size() ) + " values but the data window has " +
                                        std::to_string( w * h ) + " pixels." );
    }
    if ( threads() > 1 && h > 1 && w * h >= ( size_t( 1 ) << 16 ) )
    {
        sumAreaShared( values.data(), w, h );
    }
    else if constexpr ( std::is_same<Element, float>::value )
    {
        sumAreaFloat( values.data(), w, h );
    }
    else
    {
        sumAreaInOrder( values.data(), w, h );
    }
}

#define TAVIK_INSTANTIATE_SUMAREA( T ) template void SummedAreaOp::SumArea::operator()<T>( T * );
TAVIK_INSTANTIATE_SUMAREA( FloatVectorData )
TAVIK_INSTANTIATE_SUMAREA( DoubleVectorData )
TAVIK_INSTANTIATE_SUMAREA( HalfVectorData )
TAVIK_INSTANTIATE_SUMAREA( IntVectorData )
TAVIK_INSTANTIATE_SUMAREA( UIntVectorData )
TAVIK_INSTANTIATE_SUMAREA( CharVectorData )
TAVIK_INSTANTIATE_SUMAREA( UCharVectorData )
TAVIK_INSTANTIATE_SUMAREA( ShortVectorData )
TAVIK_INSTANTIATE_SUMAREA( UShortVectorData )
TAVIK_INSTANTIATE_SUMAREA( Int64VectorData )
TAVIK_INSTANTIATE_SUMAREA( UInt64VectorData )
#undef TAVIK_INSTANTIATE_SUMAREA

void SummedAreaOp::modifyChannels( const Imath::Box2i &displayWindow, const Imath::Box2i &dataWindow,
                                   ChannelVector &channels )
{
    for ( const FloatVectorDataPtr &channel : channels )
    {
        SumArea sumArea( dataWindow );
        despatchTypedData<SumArea, TypeTraits::IsNumericVectorTypedData, DespatchTypedDataExceptionError>(
            channel.get(), sumArea );
    }
}
