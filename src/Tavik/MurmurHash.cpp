/*
 * Keeps a running 128-bit hash as two 64-bit halves that start at zero. Byte data goes through
 * appendBytes, which mixes it into the halves and stores them back, while the other appends turn
 * their argument into bytes or into further appends. They return the hash itself, so calls can be
 * chained.
 */
#include "Tavik/MurmurHash.h"

#include "Tavik/InternedString.h"

#include <cstdio>
#include <cstring>
#include <ostream>

namespace Tavik
{

namespace
{

inline uint64_t rotl64( uint64_t x, int r )
{
    // r must lie between 1 and 63, because shifting a 64-bit value by 64 is undefined.
    return ( x << r ) | ( x >> ( 64 - r ) );
}

inline uint64_t fmix64( uint64_t k )
{
    // Each step can be undone (the multipliers are odd), so two different inputs never give the
    // same output here.
    k ^= k >> 33;
    k *= 0xff51afd7ed558ccdULL;
    k ^= k >> 33;
    k *= 0xc4ceb9fe1a85ec53ULL;
    k ^= k >> 33;
    return k;
}

const uint64_t c1 = 0x87c37b91114253d5ULL;
const uint64_t c2 = 0x4cf5ad432745937fULL;

} // namespace

MurmurHash::MurmurHash() : m_h1( 0 ), m_h2( 0 ) {}

// Each append runs MurmurHash3 (x64, 128 bit) over the bytes, seeded with the current state, so the
// result depends on every value appended, on their order and on where one value ends.
MurmurHash &MurmurHash::appendBytes( const void *data, size_t bytes )
{
    const uint8_t *p = static_cast<const uint8_t *>( data );
    const size_t nblocks = bytes / 16;
    uint64_t h1 = m_h1;
    uint64_t h2 = m_h2;

    for ( size_t i = 0; i < nblocks; ++i )
    {
        uint64_t k1, k2;
        // memcpy allows data of any alignment, which reading through a cast pointer would not.
        std::memcpy( &k1, p + i * 16, 8 );
        std::memcpy( &k2, p + i * 16 + 8, 8 );

        k1 *= c1;
        k1 = rotl64( k1, 31 );
        k1 *= c2;
        h1 ^= k1;
        h1 = rotl64( h1, 27 );
        h1 += h2;
        h1 = h1 * 5 + 0x52dce729;

        k2 *= c2;
        k2 = rotl64( k2, 33 );
        k2 *= c1;
        h2 ^= k2;
        h2 = rotl64( h2, 31 );
        h2 += h1;
        h2 = h2 * 5 + 0x38495ab5;
    }

    const uint8_t *tail = p + nblocks * 16;
    uint64_t k1 = 0;
    uint64_t k2 = 0;
    // The 0 to 15 bytes left over are gathered from the last one down by falling through. With 20
    // bytes one block is done and 4 remain, so entry is at case 4 and only k1 is used; with none
    // left no case runs.
    switch ( bytes & 15 )
    {
    case 15:
        k2 ^= uint64_t( tail[14] ) << 48;
        [[fallthrough]];
    case 14:
        k2 ^= uint64_t( tail[13] ) << 40;
        [[fallthrough]];
    case 13:
        k2 ^= uint64_t( tail[12] ) << 32;
        [[fallthrough]];
    case 12:
        k2 ^= uint64_t( tail[11] ) << 24;
        [[fallthrough]];
    case 11:
        k2 ^= uint64_t( tail[10] ) << 16;
        [[fallthrough]];
    case 10:
        k2 ^= uint64_t( tail[9] ) << 8;
        [[fallthrough]];
    case 9:
        k2 ^= uint64_t( tail[8] ) << 0;
        // k2 is mixed only when 9 or more bytes remain, as it holds tail bytes 8 to 14.
        k2 *= c2;
        k2 = rotl64( k2, 33 );
        k2 *= c1;
        h2 ^= k2;
        [[fallthrough]];
    case 8:
        k1 ^= uint64_t( tail[7] ) << 56;
        [[fallthrough]];
    case 7:
        k1 ^= uint64_t( tail[6] ) << 48;
        [[fallthrough]];
    case 6:
        k1 ^= uint64_t( tail[5] ) << 40;
        [[fallthrough]];
    case 5:
        k1 ^= uint64_t( tail[4] ) << 32;
        [[fallthrough]];
    case 4:
        k1 ^= uint64_t( tail[3] ) << 24;
        [[fallthrough]];
    case 3:
        k1 ^= uint64_t( tail[2] ) << 16;
        [[fallthrough]];
    case 2:
        k1 ^= uint64_t( tail[1] ) << 8;
        [[fallthrough]];
    case 1:
        k1 ^= uint64_t( tail[0] ) << 0;
        k1 *= c1;
        k1 = rotl64( k1, 31 );
        k1 *= c2;
        h1 ^= k1;
    }

    // The length separates inputs whose tails pack to the same words, such as one zero byte and
    // two zero bytes.
    h1 ^= uint64_t( bytes );
    h2 ^= uint64_t( bytes );
    h1 += h2;
    h2 += h1;
    h1 = fmix64( h1 );
    h2 = fmix64( h2 );
    h1 += h2;
    h2 += h1;

    m_h1 = h1;
    m_h2 = h2;
    return *this;
}

MurmurHash &MurmurHash::append( const char *s )
{
    // The terminator is not hashed, and s must not be null.
    return appendBytes( s, std::strlen( s ) );
}

MurmurHash &MurmurHash::append( const InternedString &s )
{
    return append( s.string() );
}

MurmurHash &MurmurHash::append( const MurmurHash &other )
{
    const uint64_t v[2] = { other.m_h1, other.m_h2 };
    return appendBytes( v, sizeof( v ) );
}

MurmurHash &MurmurHash::append( const std::string *v, size_t n )
{
    for ( size_t i = 0; i < n; ++i )
    {
        append( v[i] );
    }
    // The closing count marks where the array ends: {a} then {b} appends a, 1, b, 1, while {a, b}
    // appends a, b, 2.
    return append( uint64_t( n ) );
}

MurmurHash &MurmurHash::append( const InternedString *v, size_t n )
{
    for ( size_t i = 0; i < n; ++i )
    {
        append( v[i].string() );
    }
    return append( uint64_t( n ) );
}

std::string MurmurHash::toString() const
{
    // Two halves of 16 hex digits, zero padded, plus the terminator make 33.
    char buffer[33];
    std::snprintf( buffer, sizeof( buffer ), "%016llx%016llx", (unsigned long long)m_h1,
                   (unsigned long long)m_h2 );
    return buffer;
}

std::ostream &operator<<( std::ostream &o, const MurmurHash &h )
{
    return o << h.toString();
}

} // namespace Tavik
