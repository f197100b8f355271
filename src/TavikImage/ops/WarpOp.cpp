#include "TavikImage/WarpOp.h"

#include "Tavik/BoxAlgo.h"
#include "Tavik/DespatchTypedData.h"
#include "Tavik/MemoryAdvice.h"
#include "Tavik/Threads.h"
#include "Tavik/UninitialisedVector.h"
#include "TavikImage/ImagePrimitive.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

#if defined( __x86_64__ ) || defined( __i386__ )
#include <immintrin.h>
#define TAVIK_WARP_X86 1
#endif

using namespace Tavik;
using namespace Imath;

namespace TavikImage
{

namespace
{

RunTimeTypedDescription<WarpOp> g_warpOpDescription;

// Width or height of a window, counting an empty box as 1.
inline int64_t extent( int min, int max )
{
    return max < min ? 1 : int64_t( max ) - min + 1;
}

// Positions beyond this (or not finite) count as outside the input: the largest float below 2^31 that
// leaves room for the second bilinear tap, so every nearer position converts to int exactly.
const float g_farAway = 2147483520.0f;

template <typename T> inline double toDouble( T v )
{
    if constexpr ( std::is_same<T, half>::value )
    {
        return double( float( v ) );
    }
    else
    {
        return double( v );
    }
}

template <typename T> inline T fromDouble( double v )
{
    if constexpr ( std::is_same<T, half>::value )
    {
        return half( float( v ) );
    }
    else if constexpr ( std::is_floating_point<T>::value )
    {
        return T( v );
    }
    else
    {
        // Truncation toward zero; only 64-bit rounding can leave the range, and then it saturates.
        if ( !( v >= double( std::numeric_limits<T>::lowest() ) ) )
        {
            return std::numeric_limits<T>::lowest();
        }
        if ( v >= double( std::numeric_limits<T>::max() ) )
        {
            return std::numeric_limits<T>::max();
        }
        return T( v );
    }
}

// Positions are resampled this many at a time: the decoded taps of a block stay in the first-level
// cache.
const size_t g_block = 512;

// For a tap pair starting at relative column c (or row) to lie inside, c must lie in 0 .. size - 2.
// Done in unsigned 32-bit arithmetic, the difference wraps instead of overflowing, and one compare
// does both ends: for every int x0 and window of up to 2^32 pixels this is exactly
// "0 <= x0 - lo && x0 - lo + 1 < size".
inline bool pairInside( int x0, int lo, int64_t size )
{
    return uint32_t( x0 ) - uint32_t( lo ) < uint32_t( size - 1 );
}

#ifdef TAVIK_WARP_X86
// The tap pairs at base + at[0 .. 3], widened to double: the left taps in `left`, the right ones in
// `right`, in the order of `at`. Plain loads of pairs, two to a register: gathering the taps one by
// one measured slower.
__attribute__( ( target( "avx2" ) ) ) inline void taps( const float *base, const int *at, __m256d &left,
                                                        __m256d &right )
{
    const __m128 first = _mm_loadh_pi(
        _mm_castsi128_ps( _mm_loadl_epi64( reinterpret_cast<const __m128i *>( base + at[0] ) ) ),
        reinterpret_cast<const __m64 *>( base + at[1] ) );
    const __m128 second = _mm_loadh_pi(
        _mm_castsi128_ps( _mm_loadl_epi64( reinterpret_cast<const __m128i *>( base + at[2] ) ) ),
        reinterpret_cast<const __m64 *>( base + at[3] ) );
    // Left taps to the lower half, right taps to the upper one.
    const __m256 sorted =
        _mm256_permutevar8x32_ps( _mm256_insertf128_ps( _mm256_castps128_ps256( first ), second, 1 ),
                                  _mm256_setr_epi32( 0, 2, 4, 6, 1, 3, 5, 7 ) );
    left = _mm256_cvtps_pd( _mm256_castps256_ps128( sorted ) );
    right = _mm256_cvtps_pd( _mm256_extractf128_ps( sorted, 1 ) );
}

// x clamped into lo .. hi, lane by lane.
__attribute__( ( target( "avx2" ) ) ) inline __m256i clampInto( __m256i x, __m256i lo, __m256i hi )
{
    return _mm256_min_epi32( _mm256_max_epi32( x, lo ), hi );
}

// The lower (high = 0) or upper four lanes of x, widened to double.
__attribute__( ( target( "avx2" ) ) ) inline __m256d widenHalf( __m256 x, int high )
{
    return _mm256_cvtps_pd( high ? _mm256_extractf128_ps( x, 1 ) : _mm256_castps256_ps128( x ) );
}

// Whether the running processor and system can execute the AVX2 kernels.
inline bool haveAvx2()
{
    return __builtin_cpu_supports( "avx2" );
}
#endif

// One channel's resampling for a filter and bound mode known at compile time.
template <typename T, int FILTER, int BOUND> struct Resampler
{
    const T *source;
    int64_t inWidth, inHeight;
    int minX, minY;

    // The sample at absolute pixel (i, j).
    inline T sample( int64_t i, int64_t j ) const
    {
        int64_t c = i - minX;
        int64_t r = j - minY;
        if ( BOUND == WarpOp::Clamp )
        {
            c = c < 0 ? 0 : ( c >= inWidth ? inWidth - 1 : c );
            r = r < 0 ? 0 : ( r >= inHeight ? inHeight - 1 : r );
        }
        else if ( c < 0 || c >= inWidth || r < 0 || r >= inHeight )
        {
            return T( 0 );
        }
        return source[c + r * inWidth];
    }

    // floor for the finite coordinates nearer than g_farAway, without a call into the maths library;
    // float( result ) is exact, as every float beyond 2^24 is an integer already.
    static inline int64_t floorToInt( float u )
    {
        const int64_t i = int64_t( u );
        return u < float( i ) ? i - 1 : i;
    }

    // floor of a coordinate that is not far, in 32 bits: every such coordinate lies within the int
    // range, and float( result ) is exact, so this is floorToInt's value.
    static inline int floorToInt32( float u )
    {
        const int i = int( u );
        return u < float( i ) ? i - 1 : i;
    }

    // Resamples n positions, given as (u, v) pairs, into out: the results are those of operator().
    void span( const float *positions, T *out, size_t n ) const
    {
        spanOfChannels( positions, n, &source, &out, 1 );
    }

    // span() for `channels` channels of the same input window at once, sources[c] resampled into
    // outs[c]: where the kernel allows it each position is decoded once for all of them, and each
    // channel's values are those span() gives it alone.
    void spanOfChannels( const float *positions, size_t n, const T *const *sources, T *const *outs,
                         size_t channels ) const
    {
#ifdef TAVIK_WARP_X86
        if constexpr ( std::is_same<T, float>::value )
        {
            // The kernel addresses taps with 32-bit offsets.
            if ( FILTER == WarpOp::Bilinear && inWidth * inHeight < ( int64_t( 1 ) << 31 ) && haveAvx2() )
            {
                bilinearFloatAvx2( positions, n, sources, outs, channels );
                return;
            }
        }
#endif
        for ( size_t c = 0; c < channels; ++c )
        {
            Resampler channel = *this;
            channel.source = sources[c];
            if ( FILTER != WarpOp::Bilinear )
            {
                for ( size_t k = 0; k < n; ++k )
                {
                    outs[c][k] = channel( positions[2 * k], positions[2 * k + 1] );
                }
                continue;
            }
            for ( size_t begin = 0; begin < n; begin += g_block )
            {
                channel.bilinearBlock( positions + 2 * begin, outs[c] + begin,
                                       std::min( g_block, n - begin ) );
            }
        }
    }

    // The bilinear filter over at most g_block positions: the positions are decoded first, in a loop
    // without branches, then the common case, all four taps inside the input, blends without a bound
    // rule while the others take operator().
    void bilinearBlock( const float *t, T *o, size_t count ) const
    {
        uint64_t offset[g_block];
        float wx[g_block], wy[g_block];
        bool inside[g_block];
        bool allInside = true;
        for ( size_t i = 0; i < count; ++i )
        {
            const float u = t[2 * i], v = t[2 * i + 1];
            const bool near = !far( u ) && !far( v );
            const int x0 = floorToInt32( near ? u : 0.0f ), y0 = floorToInt32( near ? v : 0.0f );
            inside[i] = near && pairInside( x0, minX, inWidth ) && pairInside( y0, minY, inHeight );
            allInside &= inside[i];
            // Wraps for taps outside, which are not read through it.
            offset[i] = uint64_t( uint32_t( x0 ) - uint32_t( minX ) ) +
                        uint64_t( uint32_t( y0 ) - uint32_t( minY ) ) * uint64_t( inWidth );
            wx[i] = u - float( x0 );
            wy[i] = v - float( y0 );
        }
        for ( size_t i = 0; i < count; ++i )
        {
            if ( allInside || inside[i] )
            {
                const T *p = source + offset[i];
                const double s00 = toDouble( p[0] ), s10 = toDouble( p[1] );
                const double s01 = toDouble( p[inWidth] ), s11 = toDouble( p[inWidth + 1] );
                const double top = s00 + ( s10 - s00 ) * wx[i];
                const double bottom = s01 + ( s11 - s01 ) * wx[i];
                o[i] = fromDouble<T>( top + ( bottom - top ) * wy[i] );
            }
            else
            {
                o[i] = ( *this )( t[2 * i], t[2 * i + 1] );
            }
        }
    }

#ifdef TAVIK_WARP_X86
    // The tap indices of eight positions of which some have taps outside the input, by the bound
    // rule, in at[0 .. 3] for the taps (x0, y0), (x0 + 1, y0), (x0, y0 + 1) and (x0 + 1, y0 + 1):
    // each tap's clamped place, and with SetToBlack -1 for a tap outside, which reads +0 as in
    // sample(). Lanes whose position is far get clamped garbage here; the caller overwrites them.
    __attribute__( ( target( "avx2" ) ) ) inline void borderTapsAvx2( __m256i x0, __m256i y0,
                                                                      __m256i *at ) const
    {
        const __m256i one = _mm256_set1_epi32( 1 );
        const __m256i loX = _mm256_set1_epi32( minX ), loY = _mm256_set1_epi32( minY );
        const __m256i hiX = _mm256_set1_epi32( int( minX + inWidth - 1 ) );
        const __m256i hiY = _mm256_set1_epi32( int( minY + inHeight - 1 ) );
        const __m256i width = _mm256_set1_epi32( int( inWidth ) );
        // Near positions keep x0 + 1 and y0 + 1 within the int range.
        const __m256i x1 = _mm256_add_epi32( x0, one ), y1 = _mm256_add_epi32( y0, one );
        const __m256i cx0 = clampInto( x0, loX, hiX ), cx1 = clampInto( x1, loX, hiX );
        const __m256i cy0 = clampInto( y0, loY, hiY ), cy1 = clampInto( y1, loY, hiY );
        const __m256i row0 = _mm256_mullo_epi32( _mm256_sub_epi32( cy0, loY ), width );
        const __m256i row1 = _mm256_mullo_epi32( _mm256_sub_epi32( cy1, loY ), width );
        const __m256i col0 = _mm256_sub_epi32( cx0, loX ), col1 = _mm256_sub_epi32( cx1, loX );
        at[0] = _mm256_add_epi32( row0, col0 );
        at[1] = _mm256_add_epi32( row0, col1 );
        at[2] = _mm256_add_epi32( row1, col0 );
        at[3] = _mm256_add_epi32( row1, col1 );
        if ( BOUND == WarpOp::SetToBlack )
        {
            // A coordinate lies inside where clamping leaves it alone.
            const __m256i inX0 = _mm256_cmpeq_epi32( cx0, x0 ), inX1 = _mm256_cmpeq_epi32( cx1, x1 );
            const __m256i inY0 = _mm256_cmpeq_epi32( cy0, y0 ), inY1 = _mm256_cmpeq_epi32( cy1, y1 );
            const __m256i all = _mm256_set1_epi32( -1 );
            at[0] = _mm256_or_si256( at[0], _mm256_xor_si256( _mm256_and_si256( inX0, inY0 ), all ) );
            at[1] = _mm256_or_si256( at[1], _mm256_xor_si256( _mm256_and_si256( inX1, inY0 ), all ) );
            at[2] = _mm256_or_si256( at[2], _mm256_xor_si256( _mm256_and_si256( inX0, inY1 ), all ) );
            at[3] = _mm256_or_si256( at[3], _mm256_xor_si256( _mm256_and_si256( inX1, inY1 ), all ) );
        }
    }

    // The floats at src + index, lane by lane, and +0 for the lanes whose index is -1.
    __attribute__( ( target( "avx2" ) ) ) static inline __m256 gatherTaps( const float *src, __m256i index )
    {
        // Lanes are read where their mask's top bit is set: where the index is not negative.
        const __m256 read = _mm256_castsi256_ps( _mm256_xor_si256( index, _mm256_set1_epi32( -1 ) ) );
        return _mm256_mask_i32gather_ps( _mm256_setzero_ps(), src, index, read, 4 );
    }

    // Blends eight positions from the tap indices of borderTapsAvx2 and the weights widened to
    // double (fx[0 .. 7], fy[0 .. 7]), with the arithmetic of the common case.
    __attribute__( ( target( "avx2" ) ) ) static inline void
    blendGatheredAvx2( const float *src, const __m256i *at, const double *fx, const double *fy, float *o )
    {
        const __m256 t00 = gatherTaps( src, at[0] ), t10 = gatherTaps( src, at[1] );
        const __m256 t01 = gatherTaps( src, at[2] ), t11 = gatherTaps( src, at[3] );
        for ( int high = 0; high < 2; ++high )
        {
            const __m256d s00 = widenHalf( t00, high ), s10 = widenHalf( t10, high );
            const __m256d s01 = widenHalf( t01, high ), s11 = widenHalf( t11, high );
            const __m256d wx = _mm256_load_pd( fx + 4 * high ), wy = _mm256_load_pd( fy + 4 * high );
            const __m256d top = _mm256_add_pd( s00, _mm256_mul_pd( _mm256_sub_pd( s10, s00 ), wx ) );
            const __m256d bottom = _mm256_add_pd( s01, _mm256_mul_pd( _mm256_sub_pd( s11, s01 ), wx ) );
            const __m256d result = _mm256_add_pd( top, _mm256_mul_pd( _mm256_sub_pd( bottom, top ), wy ) );
            _mm_storeu_ps( o + 4 * high, _mm256_cvtpd_ps( result ) );
        }
    }

    // The weights of eight positions against the integer floor converted back, as the scalar code
    // has them (this also keeps the sign of a zero weight: -0 - 0 is -0, where -0 - floor(-0) would
    // be +0), widened to double into fx[0 .. 7] and fy[0 .. 7].
    __attribute__( ( target( "avx2" ) ) ) static inline void weightsAvx2( __m256 u, __m256 v, __m256i x0,
                                                                          __m256i y0, double *fx, double *fy )
    {
        const __m256 wx = _mm256_sub_ps( u, _mm256_cvtepi32_ps( x0 ) );
        const __m256 wy = _mm256_sub_ps( v, _mm256_cvtepi32_ps( y0 ) );
        _mm256_store_pd( fx, widenHalf( wx, 0 ) );
        _mm256_store_pd( fx + 4, widenHalf( wx, 1 ) );
        _mm256_store_pd( fy, widenHalf( wy, 0 ) );
        _mm256_store_pd( fy + 4, widenHalf( wy, 1 ) );
    }

    // Eight positions from t, decoded: the coordinates, their floors, the lanes whose coordinates are
    // both near, and whether every lane is near with all four taps inside the input.
    struct Decoded
    {
        __m256 u, v;
        __m256i x0, y0;
        int nearLanes;
        bool interior;
    };

    __attribute__( ( target( "avx2" ) ) ) inline Decoded decodeAvx2( const float *t ) const
    {
        const __m256 absMask = _mm256_castsi256_ps( _mm256_set1_epi32( 0x7fffffff ) );
        const __m256 farAway = _mm256_set1_ps( g_farAway );
        // Unsigned compares made signed by flipping the top bit of both sides.
        const __m256i bias = _mm256_set1_epi32( std::numeric_limits<int>::min() );
        const __m256i limitX = _mm256_xor_si256( _mm256_set1_epi32( int( inWidth - 1 ) ), bias );
        const __m256i limitY = _mm256_xor_si256( _mm256_set1_epi32( int( inHeight - 1 ) ), bias );
        Decoded d;
        const __m256 a = _mm256_loadu_ps( t ), b = _mm256_loadu_ps( t + 8 );
        // Lanes of u and v come out in the order 0 1 4 5 2 3 6 7; the 64-bit permute restores it.
        d.u = _mm256_castpd_ps(
            _mm256_permute4x64_pd( _mm256_castps_pd( _mm256_shuffle_ps( a, b, _MM_SHUFFLE( 2, 0, 2, 0 ) ) ),
                                   _MM_SHUFFLE( 3, 1, 2, 0 ) ) );
        d.v = _mm256_castpd_ps(
            _mm256_permute4x64_pd( _mm256_castps_pd( _mm256_shuffle_ps( a, b, _MM_SHUFFLE( 3, 1, 3, 1 ) ) ),
                                   _MM_SHUFFLE( 3, 1, 2, 0 ) ) );
        const __m256 near =
            _mm256_and_ps( _mm256_cmp_ps( _mm256_and_ps( d.u, absMask ), farAway, _CMP_LE_OQ ),
                           _mm256_cmp_ps( _mm256_and_ps( d.v, absMask ), farAway, _CMP_LE_OQ ) );
        d.x0 = _mm256_cvttps_epi32( _mm256_floor_ps( d.u ) );
        d.y0 = _mm256_cvttps_epi32( _mm256_floor_ps( d.v ) );
        const __m256i c = _mm256_sub_epi32( d.x0, _mm256_set1_epi32( minX ) );
        const __m256i r = _mm256_sub_epi32( d.y0, _mm256_set1_epi32( minY ) );
        const __m256i inside = _mm256_and_si256( _mm256_cmpgt_epi32( limitX, _mm256_xor_si256( c, bias ) ),
                                                 _mm256_cmpgt_epi32( limitY, _mm256_xor_si256( r, bias ) ) );
        d.nearLanes = _mm256_movemask_ps( near );
        d.interior = _mm256_movemask_ps( _mm256_and_ps( near, _mm256_castsi256_ps( inside ) ) ) == 0xff;
        return d;
    }

    // Groups of eight positions whose taps are asked for ahead of their blend: about the first-level
    // cache's worth of tap lines, enough to cover a read from memory.
    static constexpr size_t ahead = 48;

    // Asks for the lines of both rows of taps of the group of eight at `at`: its first and last
    // positions, between which a group's taps lie for any mapping that does not fold back.
    __attribute__( ( target( "avx2" ) ) ) static inline void prefetchTaps( const float *src, int64_t w,
                                                                           const int *at )
    {
        _mm_prefetch( reinterpret_cast<const char *>( src + at[0] ), _MM_HINT_T0 );
        _mm_prefetch( reinterpret_cast<const char *>( src + w + at[0] ), _MM_HINT_T0 );
        _mm_prefetch( reinterpret_cast<const char *>( src + at[7] + 1 ), _MM_HINT_T0 );
        _mm_prefetch( reinterpret_cast<const char *>( src + w + at[7] + 1 ), _MM_HINT_T0 );
    }

    // What a group of eight positions needs: interior groups have all four taps of every position
    // inside; border groups have some outside but every position near; mixed ones have a far position.
    enum GroupKind : unsigned char
    {
        Interior,
        Border,
        Mixed
    };

    // A block of positions decoded once for all channels: for interior groups each tap pair's offset
    // from the source's first pixel, for border groups the four tap indices of borderTapsAvx2, and
    // for both the weights widened to double. Mixed groups are decoded again by each channel.
    struct DecodedBlock
    {
        alignas( 32 ) int offsets[g_block];
        alignas( 32 ) int borderTaps[g_block / 8][4][8];
        alignas( 32 ) double fx[g_block];
        alignas( 32 ) double fy[g_block];
        GroupKind kind[g_block / 8];
        const float *positions;
        size_t count, groups;
    };

    __attribute__( ( target( "avx2" ) ) ) void decodeBlockAvx2( const float *block, size_t count,
                                                                const float *end, DecodedBlock &d ) const
    {
        const __m256i width = _mm256_set1_epi32( int( inWidth ) );
        const __m256i loX = _mm256_set1_epi32( minX ), loY = _mm256_set1_epi32( minY );
        d.positions = block;
        d.count = count;
        d.groups = count / 8;
        for ( size_t g = 0; g < d.groups; ++g )
        {
            // The block after the next one's positions, a line of them per group of this one: the
            // next is decoded before this one is blended.
            if ( 4 * g_block + 16 * g < size_t( end - block ) )
            {
                _mm_prefetch( reinterpret_cast<const char *>( block + 4 * g_block + 16 * g ), _MM_HINT_T0 );
            }
            const Decoded p = decodeAvx2( block + 16 * g );
            d.kind[g] = p.interior ? Interior : p.nearLanes == 0xff ? Border : Mixed;
            if ( d.kind[g] == Mixed )
            {
                continue;
            }
            weightsAvx2( p.u, p.v, p.x0, p.y0, d.fx + 8 * g, d.fy + 8 * g );
            if ( d.kind[g] == Border )
            {
                __m256i at[4];
                borderTapsAvx2( p.x0, p.y0, at );
                for ( int tap = 0; tap < 4; ++tap )
                {
                    _mm256_store_si256( reinterpret_cast<__m256i *>( d.borderTaps[g][tap] ), at[tap] );
                }
                continue;
            }
            const __m256i c = _mm256_sub_epi32( p.x0, loX ), r = _mm256_sub_epi32( p.y0, loY );
            _mm256_store_si256( reinterpret_cast<__m256i *>( d.offsets + 8 * g ),
                                _mm256_add_epi32( c, _mm256_mullo_epi32( r, width ) ) );
        }
    }

    // One channel's resampling of a decoded block into o. The taps are asked for `ahead` groups
    // ahead: past the block's end, in the block `then` (this block for the next channel, or the next
    // block for the first channel) from `thenSource`, when that is not null. Everything the loop
    // reads is held in locals: the stores may alias anything, so members would be read again after
    // each.
    __attribute__( ( target( "avx2" ) ) ) void blendBlockAvx2( const DecodedBlock &d, const float *src,
                                                               float *o, const DecodedBlock &then,
                                                               const float *thenSource ) const
    {
        const int64_t w = inWidth;
        const float *const block = d.positions;
        const int *const offsets = d.offsets;
        const double *const fx = d.fx;
        const double *const fy = d.fy;
        const GroupKind *const kind = d.kind;
        const size_t groups = d.groups;
        const int *const thenOffsets = then.offsets;
        const GroupKind *const thenKind = then.kind;
        const size_t thenGroups = thenSource ? then.groups : 0;
        for ( size_t g = 0; g < groups; ++g )
        {
            const size_t a = g + ahead;
            if ( a < groups )
            {
                if ( kind[a] == Interior )
                {
                    prefetchTaps( src, w, offsets + 8 * a );
                }
            }
            else if ( a - groups < thenGroups && thenKind[a - groups] == Interior )
            {
                prefetchTaps( thenSource, w, thenOffsets + 8 * ( a - groups ) );
            }
            if ( kind[g] == Border )
            {
                __m256i at[4];
                for ( int tap = 0; tap < 4; ++tap )
                {
                    at[tap] = _mm256_load_si256( reinterpret_cast<const __m256i *>( d.borderTaps[g][tap] ) );
                }
                blendGatheredAvx2( src, at, fx + 8 * g, fy + 8 * g, o + 8 * g );
                continue;
            }
            if ( kind[g] == Mixed )
            {
                const Decoded p = decodeAvx2( block + 16 * g );
                if ( p.nearLanes )
                {
                    __m256i at[4];
                    borderTapsAvx2( p.x0, p.y0, at );
                    alignas( 32 ) double wx[8], wy[8];
                    weightsAvx2( p.u, p.v, p.x0, p.y0, wx, wy );
                    blendGatheredAvx2( src, at, wx, wy, o + 8 * g );
                }
                for ( int lane = 0; lane < 8; ++lane )
                {
                    if ( !( p.nearLanes & ( 1 << lane ) ) )
                    {
                        const size_t k = 8 * g + size_t( lane );
                        o[k] = sampleWith( src, block[2 * k], block[2 * k + 1] );
                    }
                }
                continue;
            }
            for ( size_t half = 0; half < 2; ++half )
            {
                const size_t k = 8 * g + 4 * half;
                __m256d s00, s10, s01, s11;
                taps( src, offsets + k, s00, s10 );
                taps( src + w, offsets + k, s01, s11 );
                const __m256d wx = _mm256_load_pd( fx + k ), wy = _mm256_load_pd( fy + k );
                const __m256d t0 = _mm256_add_pd( s00, _mm256_mul_pd( _mm256_sub_pd( s10, s00 ), wx ) );
                const __m256d t1 = _mm256_add_pd( s01, _mm256_mul_pd( _mm256_sub_pd( s11, s01 ), wx ) );
                const __m256d result = _mm256_add_pd( t0, _mm256_mul_pd( _mm256_sub_pd( t1, t0 ), wy ) );
                _mm_storeu_ps( o + k, _mm256_cvtpd_ps( result ) );
            }
        }
        for ( size_t k = 8 * groups; k < d.count; ++k )
        {
            o[k] = sampleWith( src, block[2 * k], block[2 * k + 1] );
        }
    }

    // operator() on another source of the same window.
    inline float sampleWith( const float *src, float u, float v ) const
    {
        Resampler one = *this;
        one.source = src;
        return one( u, v );
    }

    // The bilinear filter for float channels, over `channels` channels at once: the positions are
    // decoded once, eight at a time, into buffers of a block that stay in the first-level cache, and
    // each channel then resamples the block from them. Each lane does what operator() does: the same
    // single-precision weights, the taps widened to double, the blend in double with separate
    // multiplies and adds (this target has no fused multiply-add and the file is built without
    // contraction), one rounding to float. A group of eight with taps outside the input reads each
    // tap on its own at its clamped place (blendGatheredAvx2); positions with a far coordinate take
    // operator() itself.
    //
    // The taps are read in an order the hardware cannot foresee (a block's rows for one channel,
    // then for the next), so they are asked for ahead along the whole sequence of groups, across
    // channels and into the next block, which is decoded before the last channel of this one.
    __attribute__( ( target( "avx2" ) ) ) void bilinearFloatAvx2( const float *t, size_t n,
                                                                  const float *const *sources,
                                                                  float *const *outs, size_t channels ) const
    {
        if ( !n )
        {
            return;
        }
        DecodedBlock decoded[2];
        const float *end = t + 2 * n;
        decodeBlockAvx2( t, std::min( g_block, n ), end, decoded[0] );
        for ( size_t g = 0; g < ahead && g < decoded[0].groups; ++g )
        {
            if ( decoded[0].kind[g] == Interior )
            {
                prefetchTaps( sources[0], inWidth, decoded[0].offsets + 8 * g );
            }
        }
        for ( size_t begin = 0, b = 0; begin < n; begin += g_block, ++b )
        {
            const DecodedBlock &d = decoded[b & 1];
            DecodedBlock &next = decoded[( b + 1 ) & 1];
            const bool more = begin + g_block < n;
            for ( size_t channel = 0; channel + 1 < channels; ++channel )
            {
                blendBlockAvx2( d, sources[channel], outs[channel] + begin, d, sources[channel + 1] );
            }
            if ( more )
            {
                decodeBlockAvx2( t + 2 * ( begin + g_block ), std::min( g_block, n - begin - g_block ), end,
                                 next );
            }
            blendBlockAvx2( d, sources[channels - 1], outs[channels - 1] + begin, next,
                            more ? sources[0] : nullptr );
        }
    }
#endif

    static inline bool far( float u )
    {
        return !( u >= -g_farAway && u <= g_farAway );
    }
    // The absolute pixel that clamping a far coordinate names: NaN and far negatives the minimum.
    static inline int64_t clampedFar( float u, int lo, int64_t size )
    {
        return u > 0 ? lo + size - 1 : lo;
    }

    // Filtering along one axis, `at` reading the taps.
    template <typename F> static inline T filter1( float t, F &&at )
    {
        if ( FILTER == WarpOp::None )
        {
            return at( int64_t( int( t ) ) );
        }
        const int64_t t0 = floorToInt( t );
        const float t0f = float( t0 );
        const double f = t - t0f;
        const double a = toDouble( at( t0 ) );
        return fromDouble<T>( a + ( toDouble( at( t0 + 1 ) ) - a ) * f );
    }

    inline T operator()( float u, float v ) const
    {
        const bool farU = far( u ), farV = far( v );
        if ( farU || farV )
        {
            if ( BOUND == WarpOp::SetToBlack )
            {
                return T( 0 );
            }
            // Clamp: both taps of a far axis read its edge, so only the other axis filters.
            if ( farU && farV )
            {
                return sample( clampedFar( u, minX, inWidth ), clampedFar( v, minY, inHeight ) );
            }
            if ( farU )
            {
                const int64_t i = clampedFar( u, minX, inWidth );
                return filter1( v, [&]( int64_t j ) { return sample( i, j ); } );
            }
            const int64_t j = clampedFar( v, minY, inHeight );
            return filter1( u, [&]( int64_t i ) { return sample( i, j ); } );
        }
        if ( FILTER == WarpOp::None )
        {
            return sample( int64_t( int( u ) ), int64_t( int( v ) ) );
        }
        const int64_t x0 = floorToInt( u ), y0 = floorToInt( v );
        const float x0f = float( x0 ), y0f = float( y0 );
        const int64_t c = x0 - minX, r = y0 - minY;
        const float fx = u - x0f;
        const float fy = v - y0f;
        double s00, s10, s01, s11;
        if ( c >= 0 && r >= 0 && c + 1 < inWidth && r + 1 < inHeight )
        {
            // All four taps inside: no bound rule to apply.
            const T *p = source + c + r * inWidth;
            s00 = toDouble( p[0] );
            s10 = toDouble( p[1] );
            s01 = toDouble( p[inWidth] );
            s11 = toDouble( p[inWidth + 1] );
        }
        else
        {
            s00 = toDouble( sample( x0, y0 ) );
            s10 = toDouble( sample( x0 + 1, y0 ) );
            s01 = toDouble( sample( x0, y0 + 1 ) );
            s11 = toDouble( sample( x0 + 1, y0 + 1 ) );
        }
        const double top = s00 + ( s10 - s00 ) * fx;
        const double bottom = s01 + ( s11 - s01 ) * fx;
        return fromDouble<T>( top + ( bottom - top ) * fy );
    }
};

// The resampling of every channel of one modify call. `Positions` gives the input position of an
// output pixel (the op's warp()); `table`, when not null, holds them all, row by row.
template <typename Positions> class ChannelWarp
{
public:
    typedef void ReturnType;

    ChannelWarp( const Positions &positions, const float *table, int filter, int boundMode,
                 const Box2i &outputWindow, const Box2i &inputWindow )
        : m_positions( positions ), m_table( table ), m_filter( filter ), m_boundMode( boundMode ),
          m_output( outputWindow ), m_input( inputWindow )
    {
    }

    template <typename D> void operator()( D *data )
    {
        typedef typename D::ValueType::value_type T;
        if ( m_filter != WarpOp::None && m_filter != WarpOp::Bilinear )
        {
            throw Exception( "Invalid filter type!" );
        }
        // The old values stay readable as the source while the new ones are made; the channel then
        // takes the new vector, so the old values are never copied.
        const std::vector<T> &source = data->readable();
        const int64_t outWidth = extent( m_output.min.x, m_output.max.x );
        const int64_t outHeight = extent( m_output.min.y, m_output.max.y );
        const size_t count = size_t( outWidth * outHeight );
        std::vector<T> channel = storage<D>( count );
        if ( !source.empty() )
        {
            if ( m_filter == WarpOp::None )
            {
                m_boundMode == WarpOp::Clamp
                    ? run<T, WarpOp::None, WarpOp::Clamp>( source, channel, count )
                    : run<T, WarpOp::None, WarpOp::SetToBlack>( source, channel, count );
            }
            else
            {
                m_boundMode == WarpOp::Clamp
                    ? run<T, WarpOp::Bilinear, WarpOp::Clamp>( source, channel, count )
                    : run<T, WarpOp::Bilinear, WarpOp::SetToBlack>( source, channel, count );
            }
        }
        replace( data, channel, count );
    }

    // The most channels resampled together: four share the decoding of each position, most of what
    // more would save, while an image changed in place holds at most four channels' new values beside
    // its old ones.
    static constexpr size_t maxGroup = 4;

    // Resamples float channels with the bilinear filter, up to maxGroup at a time, each position
    // decoded once for all the channels of a group. Each channel comes out as operator() makes it.
    void floatChannels( const std::vector<FloatVectorData *> &channels )
    {
        for ( size_t first = 0; first < channels.size(); first += maxGroup )
        {
            const size_t n = std::min( maxGroup, channels.size() - first );
            m_boundMode == WarpOp::Clamp ? floatGroup<WarpOp::Clamp>( channels.data() + first, n )
                                         : floatGroup<WarpOp::SetToBlack>( channels.data() + first, n );
        }
    }

private:
    template <int BOUND> void floatGroup( FloatVectorData *const *group, size_t n )
    {
        const int64_t outWidth = extent( m_output.min.x, m_output.max.x );
        const int64_t outHeight = extent( m_output.min.y, m_output.max.y );
        const size_t count = size_t( outWidth * outHeight );
        const float *sources[maxGroup];
        std::vector<float> values[maxGroup];
        for ( size_t c = 0; c < n; ++c )
        {
            sources[c] = group[c]->readable().data();
            if ( c == 0 )
            {
                values[c] = storage<FloatVectorData>( count );
            }
            else
            {
                reserveLarge( values[c], count );
            }
        }
        // Every channel has the input window's size, so all are empty or none.
        if ( !group[0]->readable().empty() && positionsCover() )
        {
            float *outs[maxGroup];
            for ( size_t c = 0; c < n; ++c )
            {
                resizeUninitialised( values[c], count );
                outs[c] = values[c].data();
            }
            const Resampler<float, WarpOp::Bilinear, BOUND> resample =
                resampler<float, WarpOp::Bilinear, BOUND>( nullptr );
            spans( count,
                   [&]( const float *positions, size_t k, size_t m )
                   {
                       float *at[maxGroup];
                       for ( size_t c = 0; c < n; ++c )
                       {
                           at[c] = outs[c] + k;
                       }
                       resample.spanOfChannels( positions, m, sources, at, n );
                   } );
        }
        for ( size_t c = 0; c < n; ++c )
        {
            replace( group[c], values[c], count );
        }
    }

    // Gives `data` the new values `channel`, first filled with zeros up to `count` wherever nothing
    // was sampled (an input without pixels, or an output window without positions).
    template <typename D>
    void replace( D *data, std::vector<typename D::ValueType::value_type> &channel, size_t count )
    {
        channel.resize( count, 0 );
        if ( data->storageShared() )
        {
            // A copy of the image keeps the old values: nothing is freed.
            data->assign( std::move( channel ) );
            return;
        }
        // The old values would be freed here; kept instead, their memory takes the next channel's
        // values. Fresh memory is faulted in and cleared by the system page by page, which for large
        // channels costs about as much as the resampling, while this memory is ready. The peak stays
        // one channel above the image, as without the reuse.
        typename D::Ptr old = new D;
        old->writable().swap( data->writable() );
        data->assign( std::move( channel ) );
        m_spare = old;
    }

    // An empty vector with room for `count` elements: the previous channel's old memory when it has
    // that element type and a size close to `count` (more room would stay with the image unused),
    // otherwise a fresh reservation, made after the old memory is released.
    template <typename D> std::vector<typename D::ValueType::value_type> storage( size_t count )
    {
        std::vector<typename D::ValueType::value_type> channel;
        if ( D *spare = runTimeCast<D>( m_spare.get() ) )
        {
            channel = takeSpareCapacity( spare->writable(), count );
        }
        m_spare = nullptr;
        if ( channel.capacity() < count )
        {
            reserveLarge( channel, count );
        }
        return channel;
    }

    // Fills the `count` values of `channel`, empty and reserved, with the resampled values.
    template <typename T, int FILTER, int BOUND>
    void run( const std::vector<T> &source, std::vector<T> &channel, size_t count ) const
    {
        const Resampler<T, FILTER, BOUND> resample = resampler<T, FILTER, BOUND>( source.data() );
        if ( !positionsCover() )
        {
            return;
        }
        resizeUninitialised( channel, count );
        T *out = channel.data();
        spans( count, [&]( const float *positions, size_t k, size_t m )
               { resample.span( positions, out + k, m ); } );
    }

    // Whether there is a position for every output: without a table, an output window empty on
    // either axis has none (its one counted pixel stays 0).
    bool positionsCover() const { return m_table || !m_output.isEmpty(); }

    template <typename T, int FILTER, int BOUND>
    Resampler<T, FILTER, BOUND> resampler( const T *source ) const
    {
        return Resampler<T, FILTER, BOUND>{ source, extent( m_input.min.x, m_input.max.x ),
                                            extent( m_input.min.y, m_input.max.y ), m_input.min.x,
                                            m_input.min.y };
    }

    // Calls body(positions, k, m) for consecutive spans of the output, m positions from output index
    // k, that together cover the `count` outputs once: from the table, or from warp() a row at a
    // time. With threads, the spans run on several threads at once; each output is made by the same
    // code from the same position whichever thread makes it.
    template <typename Body> void spans( size_t count, Body &&body ) const
    {
        if ( !positionsCover() )
        {
            return;
        }
        const bool shared = threads() > 1 && count > 2 * g_block;
        if ( m_table )
        {
            // A run of blocks in one call, so that the kernel can work ahead across its blocks.
            auto blocks = [&]( size_t begin, size_t end )
            {
                const size_t k = begin * g_block;
                body( m_table + 2 * k, k, std::min( end * g_block, count ) - k );
            };
            const size_t blockCount = ( count + g_block - 1 ) / g_block;
            if ( shared )
            {
                parallelFor( 0, blockCount, 8, blocks );
            }
            else
            {
                blocks( 0, blockCount );
            }
            return;
        }
        const int64_t outWidth = extent( m_output.min.x, m_output.max.x );
        // Resamples row r, a block at a time.
        auto rows = [&]( size_t begin, size_t end )
        {
            float positions[2 * g_block];
            for ( size_t r = begin; r < end; ++r )
            {
                const int64_t y = m_output.min.y + int64_t( r );
                size_t k = r * size_t( outWidth );
                for ( int64_t x = m_output.min.x; x <= m_output.max.x; )
                {
                    size_t m = 0;
                    for ( ; m < g_block && x <= m_output.max.x; ++m, ++x )
                    {
                        const V2f p = m_positions( V2f( float( x ), float( y ) ) );
                        positions[2 * m] = p.x;
                        positions[2 * m + 1] = p.y;
                    }
                    body( positions, k, m );
                    k += m;
                }
            }
        };
        const size_t rowCount = size_t( boxHeight( m_output ) );
        if ( shared && rowCount > 1 )
        {
            parallelFor( 0, rowCount, std::max<size_t>( 1, 4 * g_block / size_t( outWidth ) ), rows );
        }
        else
        {
            rows( 0, rowCount );
        }
    }

    const Positions &m_positions;
    const float *m_table;
    int m_filter;
    int m_boundMode;
    Box2i m_output;
    Box2i m_input;
    // The old values of the last channel resampled, when nothing else held them (see operator()).
    DataPtr m_spare;
};

} // namespace

WarpOp::WarpOp( const std::string &description )
    : ModifyOp( description, new ImagePrimitiveParameter( "result", "The result", new ImagePrimitive ),
                new ImagePrimitiveParameter( "input", "The image to modify", new ImagePrimitive ) ),
      m_filterParameter(
          new IntParameter( "filter", "Defines the filter to be used on the warped coordinates.", Bilinear,
                            None, Bilinear, { { "None", None }, { "Bilinear", Bilinear } }, true ) ),
      m_boundModeParameter( new IntParameter(
          "boundMode", "Defines how the Op handles pixel requests for pixels outside of the input image.",
          Clamp, Clamp, SetToBlack, { { "Clamp", Clamp }, { "SetToBlack", SetToBlack } }, true ) )
{
    parameters()->addParameter( m_filterParameter );
    parameters()->addParameter( m_boundModeParameter );
}

WarpOp::~WarpOp() = default;

void WarpOp::begin( const CompoundObject *operands ) {}

Box2i WarpOp::warpedDataWindow( const Box2i &dataWindow ) const
{
    return dataWindow;
}

void WarpOp::end() {}

const float *WarpOp::warpTable() const
{
    return nullptr;
}

void WarpOp::modify( Object *object, const CompoundObject *operands )
{
    ImagePrimitive *image = static_cast<ImagePrimitive *>( object );
    const Box2i inputWindow = image->getDataWindow();
    begin( operands );
    const Box2i outputWindow = warpedDataWindow( inputWindow );
    {
        // Scoped so that the old values it keeps for reuse are gone before end().
        // warp() is called from several threads at once when the work is shared.
        auto positions = [this]( const V2f &p ) { return warp( p ); };
        typedef ChannelWarp<decltype( positions )> Warp;
        Warp warp( positions, warpTable(), m_filterParameter->getNumericValue(),
                   m_boundModeParameter->getNumericValue(), outputWindow, inputWindow );
        const bool bilinear = m_filterParameter->getNumericValue() == Bilinear;
        // Float channels wait to be resampled together; any that are waiting are done before an
        // invalid channel stops the warp, so every channel before it has been resampled.
        std::vector<FloatVectorData *> floats;
        for ( auto &channel : image->channels )
        {
            std::string reason;
            if ( !image->channelValid( channel.second.get(), &reason ) )
            {
                warp.floatChannels( floats );
                throw Exception( reason );
            }
            FloatVectorData *f = bilinear ? runTimeCast<FloatVectorData>( channel.second.get() ) : nullptr;
            if ( f )
            {
                floats.push_back( f );
                continue;
            }
            despatchTypedData<Warp, TypeTraits::IsNumericVectorTypedData, DespatchTypedDataExceptionError>(
                channel.second.get(), warp );
        }
        warp.floatChannels( floats );
    }
    end();
    image->setDataWindow( outputWindow );
}

} // namespace TavikImage
