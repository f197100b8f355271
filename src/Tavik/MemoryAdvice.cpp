/*
 * Asks Linux for huge pages over the whole 2 MiB units inside a buffer.
 */
#include "Tavik/MemoryAdvice.h"

#include <cstdint>

#if defined( __linux__ )
#include <sys/mman.h>
#endif

namespace Tavik
{

void adviseHugePages( const void *data, size_t bytes )
{
#if defined( __linux__ ) && defined( MADV_HUGEPAGE )
    const uintptr_t hugePage = uintptr_t( 1 ) << 21;
    // Begin rounds up and end down: 3 MiB starting at 1 MiB gives 2 to 4 MiB.
    const uintptr_t begin = ( reinterpret_cast<uintptr_t>( data ) + hugePage - 1 ) & ~( hugePage - 1 );
    const uintptr_t end = ( reinterpret_cast<uintptr_t>( data ) + bytes ) & ~( hugePage - 1 );
    if ( end > begin )
    {
        madvise( reinterpret_cast<void *>( begin ), end - begin, MADV_HUGEPAGE );
    }
#endif
}

} // namespace Tavik
