// Small helpers for Imath boxes.
#pragma once

#include <Imath/ImathBox.h>

#include <algorithm>
#include <cstdint>
#include <string>

namespace Tavik
{

// The overlap of two boxes; the canonical empty box when they do not overlap.
template <typename T>
Imath::Box<Imath::Vec2<T>> boxIntersection( const Imath::Box<Imath::Vec2<T>> &a,
                                            const Imath::Box<Imath::Vec2<T>> &b )
{
    Imath::Box<Imath::Vec2<T>> result;
    result.min.x = std::max( a.min.x, b.min.x );
    result.min.y = std::max( a.min.y, b.min.y );
    result.max.x = std::min( a.max.x, b.max.x );
    result.max.y = std::min( a.max.y, b.max.y );
    if ( result.max.x < result.min.x || result.max.y < result.min.y )
    {
        return Imath::Box<Imath::Vec2<T>>();
    }
    return result;
}

// The number of pixels of an inclusive integer box, in 64 bits so that no window overflows; 0 when empty,
// UINT64_MAX for the one box (the whole integer plane) whose count does not fit.
inline uint64_t boxPixelCount( const Imath::Box2i &box )
{
    if ( box.max.x < box.min.x || box.max.y < box.min.y )
    {
        return 0;
    }
    const uint64_t w = uint64_t( int64_t( box.max.x ) - box.min.x + 1 );
    const uint64_t h = uint64_t( int64_t( box.max.y ) - box.min.y + 1 );
    if ( w > UINT64_MAX / h )
    {
        return UINT64_MAX;
    }
    return w * h;
}

// The columns and rows of an inclusive integer box, in 64 bits so that no window overflows; zero or
// less for an empty box.
inline int64_t boxWidth( const Imath::Box2i &box )
{
    return int64_t( box.max.x ) - box.min.x + 1;
}
inline int64_t boxHeight( const Imath::Box2i &box )
{
    return int64_t( box.max.y ) - box.min.y + 1;
}

// A box in the library's error texts: "(min.x, min.y)-(max.x, max.y)", empty boxes included.
inline std::string boxText( const Imath::Box2i &box )
{
    return "(" + std::to_string( box.min.x ) + ", " + std::to_string( box.min.y ) + ")-(" +
           std::to_string( box.max.x ) + ", " + std::to_string( box.max.y ) + ")";
}

} // namespace Tavik
