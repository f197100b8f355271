#include "TavikImage/SummedAreaOp.h"

#include "Tavik/DespatchTypedData.h"
#include "Tavik/Exception.h"
#include "Tavik/Threads.h"

#include <emmintrin.h>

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

// With threads the table is made in two passes that do the same additions: first every row's
// running sums (rows shared among threads), then down every column the row above is added (columns
// shared among threads). Each value is still s + v for its running sum, then above + s.
template <typename T> void rowSums( T *v, size_t w, size_t rowBegin, size_t rowEnd )
{
    for ( size_t r = rowBegin; r < rowEnd; ++r )
    {
        T *row = v + w * r;
        T s = T( 0 );
        for ( size_t c = 0; c < w; ++c )
        {
            s = s + row[c];
            row[c] = s;
        }
    }
}

// The float rows kRows at a time, interleaved as in sumAreaFloat.
void rowSumsFloat( float *v, size_t w, size_t rowBegin, size_t rowEnd )
{
    size_t r = rowBegin;
    if ( r + kRows <= rowEnd )
    {
        std::vector<float> buffer( kRows * kBufferStride );
        for ( ; r + kRows <= rowEnd; r += kRows )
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
                    std::copy( buffer.data() + j * kBufferStride, buffer.data() + j * kBufferStride + count,
                               rows[j] + begin );
                }
            }
        }
    }
    rowSums( v, w, r, rowEnd );
}

// row[c] = above[c] + row[c] down columns [columnBegin, columnEnd).
template <typename T> void columnSums( T *v, size_t w, size_t h, size_t columnBegin, size_t columnEnd )
{
    for ( size_t r = 1; r < h; ++r )
    {
        T *row = v + w * r;
        const T *above = row - w;
        if constexpr ( std::is_same<T, float>::value )
        {
            addRowAbove( row + columnBegin, above + columnBegin, row + columnBegin, columnEnd - columnBegin );
        }
        else
        {
            for ( size_t c = columnBegin; c < columnEnd; ++c )
            {
                row[c] = above[c] + row[c];
            }
        }
    }
}

template <typename T> void sumAreaShared( T *v, size_t w, size_t h )
{
    // Rows: a few tens of thousands of values a piece. Columns: strips of whole cache lines, wide
    // enough that walking down them streams.
    parallelFor( 0, h, std::max<size_t>( kRows, ( size_t( 1 ) << 15 ) / w ),
                 [&]( size_t begin, size_t end )
                 {
                     if constexpr ( std::is_same<T, float>::value )
                     {
                         rowSumsFloat( v, w, begin, end );
                     }
                     else
                     {
                         rowSums( v, w, begin, end );
                     }
                 } );
    const size_t strip = 256;
    parallelFor( 0, ( w + strip - 1 ) / strip, 1,
                 [&]( size_t begin, size_t end )
                 { columnSums( v, w, h, begin * strip, std::min( w, end * strip ) ); } );
}

} // namespace

template <typename T> void SummedAreaOp::SumArea::operator()( T *data )
{
    typedef typename T::ValueType::value_type Element;
    if ( m_dataWindow.max.x < m_dataWindow.min.x || m_dataWindow.max.y < m_dataWindow.min.y )
    {
        return;
    }
    const size_t w = size_t( int64_t( m_dataWindow.max.x ) - m_dataWindow.min.x + 1 );
    const size_t h = size_t( int64_t( m_dataWindow.max.y ) - m_dataWindow.min.y + 1 );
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
