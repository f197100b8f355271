#include "TavikImage/ImageThinner.h"

#include "Tavik/BoxAlgo.h"
#include "Tavik/Exception.h"
#include "Tavik/Threads.h"

#if defined( __SSE2__ )
#include <emmintrin.h>
#endif

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <algorithm>
#include <vector>

using namespace Tavik;
using namespace TavikImage;

static RunTimeTypedDescription<ImageThinner> g_imageThinnerDescription;

namespace
{

// A pixel's neighbourhood code has nine bits: 8, 7, 6 for the previous row at columns x - 1, x, x + 1;
// 5, 4, 3 for its own row; 2, 1, 0 for the next row. The sub-iteration of a mask removes a pixel
// whose code has the mask's bit clear and a 1 in g_delete; the masks name the neighbour in the
// previous row, the next row, to the left and to the right.
constexpr int g_masks[4] = { 0x80, 0x02, 0x20, 0x08 };

// clang-format off
const unsigned char g_delete[512] = {
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 1, 1, 0, 1, 1, 1, 0, 0, 1, 1,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 0, 1, 1, 0, 0, 1, 1, 0, 0, 1, 1,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 0, 0, 1, 1,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0, 0, 1, 1,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 0, 0, 1, 1,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1, 1, 1, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 0, 0, 1, 1,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1, 1, 1, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1, 1, 1, 0, 1, 1, 0, 0, 1, 1, 0, 0, 1, 1,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0, 0, 1, 1,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 0, 0, 1, 1,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1, 1, 1, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 0, 0, 1, 1,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1, 1, 1, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
};
// clang-format on

// Bit j of word k of a row is the pixel in column 64 k + j. A sub-iteration first finds, 64 pixels at
// a time with a few logical operations, the pixels that could go at all (foreground, with the
// mask's neighbour background: near the end of a run almost none), and looks only those up in
// g_delete. Each row has a background word on either side and there is a background row above and
// below, so that neighbours outside the data window need no test. The left-hand neighbours of a
// word come from shifting it up by one, the right-hand ones from shifting it down.
template <int Mask>
void removableRow( const uint64_t *above, const uint64_t *row, const uint64_t *below, uint64_t *out,
                   size_t words )
{
    for ( size_t k = 0; k < words; ++k )
    {
        const uint64_t n = above[k], c = row[k], s = below[k];
        const uint64_t nw = ( n << 1 ) | ( above[k - 1] >> 63 ), ne = ( n >> 1 ) | ( above[k + 1] << 63 );
        const uint64_t w = ( c << 1 ) | ( row[k - 1] >> 63 ), e = ( c >> 1 ) | ( row[k + 1] << 63 );
        const uint64_t sw = ( s << 1 ) | ( below[k - 1] >> 63 ), se = ( s >> 1 ) | ( below[k + 1] << 63 );
        // The pixels whose code has no bit of the mask set.
        const uint64_t masked = ( Mask & 0x100 ? nw : 0 ) | ( Mask & 0x80 ? n : 0 ) |
                                ( Mask & 0x40 ? ne : 0 ) | ( Mask & 0x20 ? w : 0 ) | ( Mask & 0x10 ? c : 0 ) |
                                ( Mask & 0x08 ? e : 0 ) | ( Mask & 0x04 ? sw : 0 ) | ( Mask & 0x02 ? s : 0 ) |
                                ( Mask & 0x01 ? se : 0 );
        uint64_t candidates = c & ~masked;
        uint64_t removed = 0;
        while ( candidates )
        {
            const int j = __builtin_ctzll( candidates );
            candidates &= candidates - 1;
            // The code's bits in the order of the table; the centre is set.
            const unsigned code = unsigned( ( nw >> j ) & 1 ) << 8 | unsigned( ( n >> j ) & 1 ) << 7 |
                                  unsigned( ( ne >> j ) & 1 ) << 6 | unsigned( ( w >> j ) & 1 ) << 5 | 16u |
                                  unsigned( ( e >> j ) & 1 ) << 3 | unsigned( ( sw >> j ) & 1 ) << 2 |
                                  unsigned( ( s >> j ) & 1 ) << 1 | unsigned( ( se >> j ) & 1 );
            removed |= uint64_t( g_delete[code] ) << j;
        }
        out[k] = removed;
    }
}

typedef void ( *RowFunction )( const uint64_t *, const uint64_t *, const uint64_t *, uint64_t *, size_t );
const RowFunction g_rowFunctions[4] = { removableRow<g_masks[0]>, removableRow<g_masks[1]>,
                                        removableRow<g_masks[2]>, removableRow<g_masks[3]> };

inline int bit( const uint64_t *row, size_t x )
{
    return int( ( row[x >> 6] >> ( x & 63 ) ) & 1 );
}

class BitImage
{
public:
    BitImage( size_t width, size_t height )
        : m_width( width ), m_height( height ), m_words( ( width + 63 ) / 64 ), m_stride( m_words + 2 ),
          m_bits( m_stride * ( height + 2 ), 0 )
    {
    }

    // Row -1 and row `height` exist and are all background.
    uint64_t *row( ptrdiff_t y ) { return m_bits.data() + m_stride * ( y + 1 ) + 1; }

    // A value is foreground unless it is below the threshold, so NaN is foreground.
    void binarise( const float *values, float threshold )
    {
        parallelFor( 0, m_height, rowGrain(),
                     [&]( size_t begin, size_t end ) { binariseRows( values, threshold, begin, end ); } );
    }

    void store( float *values )
    {
        parallelFor( 0, m_height, rowGrain(),
                     [&]( size_t begin, size_t end ) { storeRows( values, begin, end ); } );
    }

    // Runs passes of the four sub-iterations until a pass removes no pixel.
    void thin()
    {
        if ( m_width < 2 )
        {
            // Neither the first column nor any other then ever sees a code with its centre set.
            return;
        }
        std::vector<uint64_t> removed( m_words * m_height, 0 );
        // The last sub-iteration in which each row lost a pixel; rows start as changed.
        std::vector<long> changedAt( m_height, -1 );
        std::vector<char> active( m_height, 1 );
        for ( long subIteration = 0;; ++subIteration )
        {
            const int maskIndex = int( subIteration % 4 );
            if ( maskIndex == 0 && subIteration > 0 )
            {
                // A pass without removals means the image is a fixed point: another pass would see the
                // same codes and make the same decisions.
                const long passStart = subIteration - 4;
                bool changed = false;
                for ( size_t y = 0; y < m_height && !changed; ++y )
                {
                    changed = changedAt[y] >= passStart;
                }
                if ( !changed )
                {
                    return;
                }
            }
            if ( subIteration >= 4 )
            {
                // A row's decisions for a mask can only differ from the last time that mask ran (four
                // sub-iterations ago) if it or a row beside it has lost pixels since.
                const long since = subIteration - 4;
                for ( size_t y = 0; y < m_height; ++y )
                {
                    active[y] = changedAt[y] >= since || ( y > 0 && changedAt[y - 1] >= since ) ||
                                ( y + 1 < m_height && changedAt[y + 1] >= since );
                }
            }
            // Every decision reads the rows as they were when the sub-iteration began: all rows decide
            // first, then all rows lose their pixels, so rows may be shared among threads freely.
            parallelFor( 0, m_height, rowGrain(),
                         [&]( size_t begin, size_t end )
                         { decideRows( maskIndex, active, removed, begin, end ); } );
            parallelFor( 0, m_height, rowGrain(),
                         [&]( size_t begin, size_t end )
                         { removeRows( subIteration, active, removed, changedAt, begin, end ); } );
        }
    }

private:
    // Rows per piece of work: a few thousand words.
    size_t rowGrain() const { return std::max<size_t>( 1, 4096 / std::max<size_t>( 1, m_words ) ); }

    void binariseRows( const float *values, float threshold, size_t rowBegin, size_t rowEnd )
    {
        for ( size_t y = rowBegin; y < rowEnd; ++y )
        {
            const float *src = values + m_width * y;
            uint64_t *dst = row( y );
            size_t x = 0;
#if defined( __SSE2__ )
            const __m128 t = _mm_set1_ps( threshold );
            for ( ; x + 64 <= m_width; x += 64 )
            {
                uint64_t word = 0;
                for ( int i = 0; i < 16; ++i )
                {
                    const int below = _mm_movemask_ps( _mm_cmplt_ps( _mm_loadu_ps( src + x + 4 * i ), t ) );
                    word |= uint64_t( ~below & 0xf ) << ( 4 * i );
                }
                dst[x >> 6] = word;
            }
#endif
            for ( ; x < m_width; ++x )
            {
                if ( !( src[x] < threshold ) )
                {
                    dst[x >> 6] |= uint64_t( 1 ) << ( x & 63 );
                }
            }
        }
    }

    void storeRows( float *values, size_t rowBegin, size_t rowEnd )
    {
        // clang-format off
        alignas( 16 ) static const float nibbles[16][4] = {
            { 0, 0, 0, 0 }, { 1, 0, 0, 0 }, { 0, 1, 0, 0 }, { 1, 1, 0, 0 },
            { 0, 0, 1, 0 }, { 1, 0, 1, 0 }, { 0, 1, 1, 0 }, { 1, 1, 1, 0 },
            { 0, 0, 0, 1 }, { 1, 0, 0, 1 }, { 0, 1, 0, 1 }, { 1, 1, 0, 1 },
            { 0, 0, 1, 1 }, { 1, 0, 1, 1 }, { 0, 1, 1, 1 }, { 1, 1, 1, 1 },
        };
        // clang-format on
        for ( size_t y = rowBegin; y < rowEnd; ++y )
        {
            float *dst = values + m_width * y;
            const uint64_t *src = row( y );
            size_t x = 0;
            for ( ; x + 4 <= m_width; x += 4 )
            {
                const unsigned nibble = unsigned( src[x >> 6] >> ( x & 63 ) ) & 0xf;
                std::memcpy( dst + x, nibbles[nibble], sizeof( nibbles[nibble] ) );
            }
            for ( ; x < m_width; ++x )
            {
                dst[x] = float( bit( src, x ) );
            }
        }
    }

    // The pixels that rows [rowBegin, rowEnd) lose in the sub-iteration of mask `maskIndex`, into
    // `removed` (m_words words a row); inactive rows are left alone.
    void decideRows( int maskIndex, const std::vector<char> &active, std::vector<uint64_t> &removedRows,
                     size_t rowBegin, size_t rowEnd )
    {
        const RowFunction rowFunction = g_rowFunctions[maskIndex];
        const size_t last = m_height - 1;
        for ( size_t y = rowBegin; y < rowEnd; ++y )
        {
            if ( !active[y] )
            {
                continue;
            }
            // Row -1 is background, as are the words on either side of every row.
            const uint64_t *previous = row( ptrdiff_t( y ) - 1 );
            const uint64_t *current = row( y );
            const uint64_t *below = row( y + 1 );
            uint64_t *removed = removedRows.data() + m_words * y;
            // The neighbourhood code is built incrementally along each row, and at the row's start
            // it is not yet made of the true neighbours: for a row above the last, column 0 of that
            // row and of the row above reads as a copy of column 1 (so column 0 takes its centre
            // from column 1); in the last row, column 0 of it and of the row above reads as
            // background, and a single row also sees its own last pixel below column 0. Word 0 is
            // decided on inputs altered that way; only the decisions in columns 0 and 1 see them.
            uint64_t aboveStart[3] = { 0, previous[0], previous[1] };
            uint64_t currentStart[3] = { 0, current[0], current[1] };
            uint64_t belowStart[3] = { 0, below[0], below[1] };
            if ( y < last )
            {
                aboveStart[1] = ( previous[0] & ~uint64_t( 1 ) ) | ( ( previous[0] >> 1 ) & 1 );
                currentStart[1] = ( current[0] & ~uint64_t( 1 ) ) | ( ( current[0] >> 1 ) & 1 );
            }
            else
            {
                aboveStart[1] = previous[0] & ~uint64_t( 1 );
                currentStart[1] = current[0] & ~uint64_t( 1 );
                if ( m_height == 1 )
                {
                    belowStart[1] |= uint64_t( bit( current, m_width - 1 ) );
                }
            }
            rowFunction( aboveStart + 1, currentStart + 1, belowStart + 1, removed, 1 );
            rowFunction( previous + 1, current + 1, below + 1, removed + 1, m_words - 1 );
        }
    }

    // Takes the decided pixels out of rows [rowBegin, rowEnd), noting the rows that lost any.
    void removeRows( long subIteration, const std::vector<char> &active,
                     const std::vector<uint64_t> &removedRows, std::vector<long> &changedAt, size_t rowBegin,
                     size_t rowEnd )
    {
        for ( size_t y = rowBegin; y < rowEnd; ++y )
        {
            if ( !active[y] )
            {
                continue;
            }
            uint64_t *current = row( y );
            const uint64_t *removed = removedRows.data() + m_words * y;
            uint64_t lost = 0;
            for ( size_t k = 0; k < m_words; ++k )
            {
                lost |= current[k] & removed[k];
                current[k] &= ~removed[k];
            }
            if ( lost )
            {
                changedAt[y] = subIteration;
            }
        }
    }

    size_t m_width;
    size_t m_height;
    size_t m_words;
    size_t m_stride;
    std::vector<uint64_t> m_bits;
};

} // namespace

ImageThinner::ImageThinner()
    : ChannelOp( "Performs thinning of binary images." ),
      m_thresholdParameter( new FloatParameter(
          "threshold", "The threshold above which pixels are considered to be part of the foreground.",
          0.5f ) )
{
    parameters()->addParameter( m_thresholdParameter );
}

ImageThinner::~ImageThinner() = default;

void ImageThinner::modifyChannels( const Imath::Box2i &displayWindow, const Imath::Box2i &dataWindow,
                                   ChannelVector &channels )
{
    const float threshold = thresholdParameter()->getNumericValue();
    const size_t width = size_t( boxWidth( dataWindow ) );
    const size_t height = size_t( boxHeight( dataWindow ) );
    for ( const FloatVectorDataPtr &channel : channels )
    {
        if ( !channel )
        {
            throw Exception( "ImageThinner::modifyChannels : only float channels supported." );
        }
        std::vector<float> &values = channel->writable();
        BitImage image( width, height );
        image.binarise( values.data(), threshold );
        image.thin();
        image.store( values.data() );
    }
}
