#include "StreamingStores.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>

#include <unistd.h>

#if defined( __x86_64__ ) && defined( __SSE2__ )
#include <immintrin.h>
#define TAVIK_STREAMING_X86 1
#endif

namespace TavikImage
{

namespace
{

#ifdef TAVIK_STREAMING_X86
const size_t g_largestStreamingThreshold = size_t( 32 ) << 20;

// The size of the largest cache, as the system describes the first processor's (the processor's own
// answer, in a virtual machine, may be the host's). 0 when it cannot be told.
size_t largestCacheBytes()
{
    size_t largest = 0;
    for ( int index = 0; index < 8; ++index )
    {
        std::ifstream file( "/sys/devices/system/cpu/cpu0/cache/index" + std::to_string( index ) + "/size" );
        unsigned long long size = 0;
        std::string unit;
        if ( !( file >> size ) )
        {
            continue;
        }
        file >> unit;
        const unsigned long long scale = unit == "K"    ? 1ull << 10
                                         : unit == "M"  ? 1ull << 20
                                         : unit.empty() ? 1
                                                        : 0;
        // Any cache of a machine is far below a TiB; a larger figure is not one to trust.
        if ( scale && size <= ( 1ull << 40 ) / scale )
        {
            largest = std::max( largest, size_t( size * scale ) );
        }
    }
    if ( !largest )
    {
        const long l3 = sysconf( _SC_LEVEL3_CACHE_SIZE );
        const long l2 = sysconf( _SC_LEVEL2_CACHE_SIZE );
        largest = size_t( std::max( { l3, l2, 0L } ) );
    }
    return largest;
}

// The bytes before the next `alignment` boundary, at most `bytes`.
inline size_t headBytes( const char *to, size_t bytes, size_t alignment )
{
    const size_t misaligned = reinterpret_cast<uintptr_t>( to ) & ( alignment - 1 );
    return std::min( bytes, misaligned ? alignment - misaligned : 0 );
}

__attribute__( ( target( "avx2" ) ) ) void copyAvx2( char *to, const char *from, size_t bytes )
{
    const size_t head = headBytes( to, bytes, 32 );
    std::memcpy( to, from, head );
    to += head, from += head, bytes -= head;
    for ( ; bytes >= 128; bytes -= 128 )
    {
        const __m256i a = _mm256_loadu_si256( reinterpret_cast<const __m256i *>( from ) );
        const __m256i b = _mm256_loadu_si256( reinterpret_cast<const __m256i *>( from + 32 ) );
        const __m256i c = _mm256_loadu_si256( reinterpret_cast<const __m256i *>( from + 64 ) );
        const __m256i d = _mm256_loadu_si256( reinterpret_cast<const __m256i *>( from + 96 ) );
        _mm256_stream_si256( reinterpret_cast<__m256i *>( to ), a );
        _mm256_stream_si256( reinterpret_cast<__m256i *>( to + 32 ), b );
        _mm256_stream_si256( reinterpret_cast<__m256i *>( to + 64 ), c );
        _mm256_stream_si256( reinterpret_cast<__m256i *>( to + 96 ), d );
        to += 128, from += 128;
    }
    for ( ; bytes >= 32; bytes -= 32 )
    {
        _mm256_stream_si256( reinterpret_cast<__m256i *>( to ),
                             _mm256_loadu_si256( reinterpret_cast<const __m256i *>( from ) ) );
        to += 32, from += 32;
    }
    std::memcpy( to, from, bytes );
}

__attribute__( ( target( "avx2" ) ) ) void zeroAvx2( char *to, size_t bytes )
{
    const size_t head = headBytes( to, bytes, 32 );
    std::memset( to, 0, head );
    to += head, bytes -= head;
    const __m256i zeros = _mm256_setzero_si256();
    for ( ; bytes >= 32; bytes -= 32 )
    {
        _mm256_stream_si256( reinterpret_cast<__m256i *>( to ), zeros );
        to += 32;
    }
    std::memset( to, 0, bytes );
}

void copySse2( char *to, const char *from, size_t bytes )
{
    const size_t head = headBytes( to, bytes, 16 );
    std::memcpy( to, from, head );
    to += head, from += head, bytes -= head;
    for ( ; bytes >= 16; bytes -= 16 )
    {
        _mm_stream_si128( reinterpret_cast<__m128i *>( to ),
                          _mm_loadu_si128( reinterpret_cast<const __m128i *>( from ) ) );
        to += 16, from += 16;
    }
    std::memcpy( to, from, bytes );
}

void zeroSse2( char *to, size_t bytes )
{
    const size_t head = headBytes( to, bytes, 16 );
    std::memset( to, 0, head );
    to += head, bytes -= head;
    const __m128i zeros = _mm_setzero_si128();
    for ( ; bytes >= 16; bytes -= 16 )
    {
        _mm_stream_si128( reinterpret_cast<__m128i *>( to ), zeros );
        to += 16;
    }
    std::memset( to, 0, bytes );
}

bool haveAvx2()
{
    static const bool have = __builtin_cpu_supports( "avx2" );
    return have;
}
#endif

} // namespace

size_t streamingThreshold()
{
#ifdef TAVIK_STREAMING_X86
    // By the time a result of half the largest cache is written, with the data it is made from, its
    // first lines are gone from the caches, so keeping it there gains nothing. A processor's cores
    // share the largest cache in groups of a few (the core complexes of large machines): no core sees
    // more than some tens of MiB of it, however large the figure for the whole chip.
    static const size_t threshold = []
    {
        const size_t cache = largestCacheBytes();
        return std::min( std::max( cache ? cache / 2 : g_largestStreamingThreshold, size_t( 1 ) << 20 ),
                         g_largestStreamingThreshold );
    }();
    return threshold;
#else
    return 0;
#endif
}

void streamingCopy( char *to, const char *from, size_t bytes )
{
#ifdef TAVIK_STREAMING_X86
    haveAvx2() ? copyAvx2( to, from, bytes ) : copySse2( to, from, bytes );
#else
    std::memcpy( to, from, bytes );
#endif
}

void streamingZero( char *to, size_t bytes )
{
#ifdef TAVIK_STREAMING_X86
    haveAvx2() ? zeroAvx2( to, bytes ) : zeroSse2( to, bytes );
#else
    std::memset( to, 0, bytes );
#endif
}

void streamingFence()
{
#ifdef TAVIK_STREAMING_X86
    _mm_sfence();
#endif
}

} // namespace TavikImage
