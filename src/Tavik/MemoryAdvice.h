// Advice to the kernel for large blocks that are about to be written once from end to end: fresh
// memory is faulted in a small page at a time, which can cost more than writing it; asking for huge
// pages turns thousands of faults into a few. Advice only: where it is not taken nothing changes.
// Not installed: shared by the core and the image library, so exported, but no part of the public API.
#pragma once

#include "Tavik/Export.h"
#include "Tavik/UninitialisedVector.h"

#include <cstddef>
#include <vector>

namespace Tavik
{

// Asks for huge pages over the whole huge pages that lie within [data, data + bytes); does nothing
// for blocks too small to hold one, or where the system does not support it.
TAVIK_API void adviseHugePages( const void *data, size_t bytes );

// Reserves room for `count` elements in the empty vector `v` and advises huge pages for it, before
// any of it is touched. Room for plain values is taken from the store of large blocks
// (Tavik/StoragePool.h) when it has a block that fits, which may hold up to an eighth more.
template <typename T> void reserveLarge( std::vector<T> &v, size_t count )
{
#ifdef TAVIK_UNINITIALISED_VECTOR
    if constexpr ( IsUninitialisable<T>::value )
    {
        if ( count > v.capacity() )
        {
            const size_t size = v.size();
            resizeUninitialised( v, count );
            resizeUninitialised( v, size );
        }
        return;
    }
#endif
    v.reserve( count );
    adviseHugePages( v.data(), count * sizeof( T ) );
}

// Memory for a result of `count` elements about to be filled, taken from `spare`: fresh memory is
// faulted in and cleared page by page at about the cost of filling it. When `spare` has room for
// `count` with at most a quarter to spare (more would stay unused with the result), its memory comes
// back in an empty vector and `spare` is left empty; otherwise the vector has no memory and `spare`
// is unchanged. Callers release what they no longer need before they reserve (reserveLarge).
template <typename T> std::vector<T> takeSpareCapacity( std::vector<T> &spare, size_t count )
{
    std::vector<T> result;
    if ( spare.capacity() >= count && spare.capacity() - count <= count / 4 )
    {
        result.swap( spare );
        result.clear();
    }
    return result;
}

} // namespace Tavik
