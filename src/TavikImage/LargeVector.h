// Private to the library's sources: room for large channel vectors that are written right after they
// are made. Fresh memory is faulted in one 4 KiB page at a time, which costs more than writing it;
// asking the kernel for huge pages first turns thousands of faults into a few.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#if defined( __linux__ )
#include <sys/mman.h>
#endif

namespace TavikImage
{
namespace Detail
{

// A hint only: a failure or an unsupported system leaves the memory as it is.
inline void adviseHugePages( const void *data, size_t bytes )
{
#if defined( __linux__ ) && defined( MADV_HUGEPAGE )
    const uintptr_t hugePage = uintptr_t( 2 ) << 20;
    if ( bytes < 2 * hugePage )
    {
        return;
    }
    const uintptr_t page = 4096;
    const uintptr_t begin = ( uintptr_t( data ) + page - 1 ) & ~( page - 1 );
    const uintptr_t end = ( uintptr_t( data ) + bytes ) & ~( page - 1 );
    if ( end > begin )
    {
        madvise( reinterpret_cast<void *>( begin ), end - begin, MADV_HUGEPAGE );
    }
#endif
}

// Reserves room for `count` elements in the empty vector `v`, before any of it is touched.
template <typename T> void reserveLarge( std::vector<T> &v, size_t count )
{
    v.reserve( count );
    adviseHugePages( v.data(), count * sizeof( T ) );
}

} // namespace Detail
} // namespace TavikImage
