// The pixel values that display tests send and expect: every (image, x, y, channel) has its own bit
// pattern, always a finite float, so a value that lands in the wrong place or is altered shows.
#pragma once

#include <cstdint>
#include <cstring>

namespace DisplayPattern
{

inline float value( uint32_t image, int x, int y, int channel )
{
    uint32_t h = image * 0x9E3779B1u ^ uint32_t( x ) * 0x85EBCA77u ^ uint32_t( y ) * 0xC2B2AE3Du ^
                 uint32_t( channel ) * 0x27D4EB2Fu;
    h ^= h >> 15;
    h *= 0x2C1B3C6Du;
    h ^= h >> 12;
    // Sign, the low exponent bits and the mantissa vary; the high exponent bits keep it finite.
    const uint32_t bits = ( h & 0x83FFFFFFu ) | 0x38000000u;
    float result;
    std::memcpy( &result, &bits, sizeof( result ) );
    return result;
}

inline uint32_t bits( float value )
{
    uint32_t result;
    std::memcpy( &result, &value, sizeof( result ) );
    return result;
}

} // namespace DisplayPattern
