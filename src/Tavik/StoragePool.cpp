#include "Tavik/StoragePool.h"

#include "Tavik/ErrorText.h"

#include "Tavik/Exception.h"
#include "Tavik/MessageHandler.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#if defined( __SANITIZE_ADDRESS__ )
#define TAVIK_POOL_UNDER_ASAN 1
#elif defined( __has_feature )
#if __has_feature( address_sanitizer )
#define TAVIK_POOL_UNDER_ASAN 1
#endif
#endif

#ifdef TAVIK_POOL_UNDER_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace Tavik
{

namespace
{

typedef std::chrono::steady_clock Clock;

// The byte AddressSanitizer fills fresh allocations with in the tests: a reused block gets the same,
// so that a value read before it is written shows there as it would in fresh memory.
const unsigned char g_reusedFill = 0xbe;

// Blocks in the store are the allocator's in name only: nothing may touch them until they are taken.
void hide( void *block, size_t bytes )
{
#ifdef TAVIK_POOL_UNDER_ASAN
    ASAN_POISON_MEMORY_REGION( block, bytes );
#else
    (void)block;
    (void)bytes;
#endif
}

void unhide( void *block, size_t bytes )
{
#ifdef TAVIK_POOL_UNDER_ASAN
    ASAN_UNPOISON_MEMORY_REGION( block, bytes );
#else
    (void)block;
    (void)bytes;
#endif
}

// A block taken from the store is as good as a fresh allocation to its new owner.
void reveal( void *block, size_t bytes )
{
    unhide( block, bytes );
#if defined( TAVIK_POOL_UNDER_ASAN ) || !defined( NDEBUG )
    std::memset( block, g_reusedFill, bytes );
#else
    (void)block;
    (void)bytes;
#endif
}

struct Block
{
    void *data;
    size_t bytes;
    Clock::time_point released;
};

// A size that unfilled allocations asked the store for, and how many more blocks it may keep for it.
// Each request adds a credit and each block kept for the size spends one, so that the store holds
// about as many blocks of a size as there were allocations of it in flight, and none for a size
// whose allocations are all filled (their memory is the allocator's to reuse).
struct Request
{
    size_t bytes = 0;
    size_t elementSize = 0;
    size_t credits = 0;
    Clock::time_point asked;
};

// Sizes remembered at once: a process makes results of a few sizes over and over, not of many.
const size_t g_requestSizes = 16;
// Blocks one size may earn: many images of one size with many channels each, yet a size whose
// allocations never come back to the store (plain vectors a function lets go of) cannot earn more.
const size_t g_mostCredits = 32;

void freeBlock( const Block &block )
{
    unhide( block.data, block.bytes );
    ::operator delete( block.data, block.bytes );
}

// On by default: the store keeps only blocks that a size asked for lately is likely to take again (see
// Pool::give), so what it holds is bounded by what those allocations use; the cap guards the rest of
// the process on a small machine.
size_t defaultLimit()
{
    size_t limit = size_t( 1 ) << 30;
    const long pages = sysconf( _SC_PHYS_PAGES );
    const long pageSize = sysconf( _SC_PAGESIZE );
    if ( pages > 0 && pageSize > 0 )
    {
        limit = std::min( limit, size_t( pages ) / 8 * size_t( pageSize ) );
    }
    return limit;
}

// The limit TAVIK_STORAGE_POOL names, or `fallback` when it is unset or (with a warning) unreadable.
size_t environmentLimit( size_t fallback )
{
    const char *value = std::getenv( "TAVIK_STORAGE_POOL" );
    if ( !value )
    {
        return fallback;
    }
    errno = 0;
    char *end = nullptr;
    const unsigned long long count = *value >= '0' && *value <= '9' ? std::strtoull( value, &end, 10 ) : 0;
    if ( end && end != value && errno == 0 )
    {
        unsigned shift = 0;
        switch ( *end )
        {
        case 'K':
            shift = 10, ++end;
            break;
        case 'M':
            shift = 20, ++end;
            break;
        case 'G':
            shift = 30, ++end;
            break;
        default:
            break;
        }
        if ( *end == '\0' && count <= ( uint64_t( SIZE_MAX ) >> shift ) )
        {
            return size_t( count ) << shift;
        }
    }
    // Quoted in part only: the environment is the host's, but its length is not ours to bound.
    const std::string shown = std::string( value ).substr( 0, 32 );
    msg( Msg::Warning, "Tavik::storagePoolLimit",
         "TAVIK_STORAGE_POOL is \"" + shown +
             "\", not a whole number of bytes optionally followed by K, M or G; keeping at most " +
             std::to_string( fallback ) + " bytes." );
    return fallback;
}

class Pool
{
public:
    Pool() : m_limit( environmentLimit( defaultLimit() ) ), m_idleLimit( std::chrono::seconds( 5 ) ) {}

    size_t limit() const { return m_limit.load( std::memory_order_relaxed ); }

    void *take( size_t bytes, size_t elementSize, size_t &blockBytes )
    {
        if ( !limit() || !elementSize || bytes < storagePoolMinimumBytes )
        {
            return nullptr;
        }
        std::vector<Block> victims;
        void *result = nullptr;
        {
            std::lock_guard<std::mutex> lock( m_mutex );
            const Clock::time_point now = Clock::now();
            trim( now, victims );
            noteRequest( bytes, elementSize, now );
            // The closest fit, and of equal fits the one released last, whose pages are likeliest to
            // be still in the caches and the address translation buffers.
            auto best = m_blocks.end();
            for ( auto it = m_blocks.begin(); it != m_blocks.end(); ++it )
            {
                if ( it->bytes >= bytes && it->bytes - bytes <= bytes / 8 && it->bytes % elementSize == 0 &&
                     ( best == m_blocks.end() || it->bytes <= best->bytes ) )
                {
                    best = it;
                }
            }
            if ( best != m_blocks.end() )
            {
                result = best->data;
                blockBytes = best->bytes;
                m_bytes -= best->bytes;
                m_blocks.erase( best );
            }
        }
        release( victims );
        if ( result )
        {
            reveal( result, blockBytes );
        }
        return result;
    }

    bool give( void *block, size_t bytes )
    {
        if ( !block || bytes < storagePoolMinimumBytes || bytes > limit() )
        {
            return false;
        }
        // Hidden before another thread can take it; the caller is done with it.
        hide( block, bytes );
        std::vector<Block> victims;
        bool kept = false;
        {
            std::lock_guard<std::mutex> lock( m_mutex );
            const size_t limit = m_limit.load( std::memory_order_relaxed );
            const Clock::time_point now = Clock::now();
            trim( now, victims );
            Request *request = bytes <= limit ? requestServedBy( bytes, now ) : nullptr;
            if ( request )
            {
                try
                {
                    m_blocks.push_back( Block{ block, bytes, now } );
                    m_bytes += bytes;
                    kept = true;
                    --request->credits;
                    shrink( limit, victims );
                }
                catch ( const std::bad_alloc & )
                {
                }
            }
        }
        release( victims );
        if ( !kept )
        {
            unhide( block, bytes );
        }
        return kept;
    }

    void setLimit( size_t bytes )
    {
        std::vector<Block> victims;
        {
            std::lock_guard<std::mutex> lock( m_mutex );
            m_limit.store( bytes, std::memory_order_relaxed );
            shrink( bytes, victims );
        }
        release( victims );
    }

    void clear()
    {
        std::vector<Block> victims;
        {
            std::lock_guard<std::mutex> lock( m_mutex );
            shrink( 0, victims );
            m_requests.fill( Request() );
        }
        release( victims );
    }

    double idleLimit()
    {
        std::lock_guard<std::mutex> lock( m_mutex );
        return std::chrono::duration<double>( m_idleLimit ).count();
    }

    void setIdleLimit( double seconds )
    {
        if ( !( seconds >= 0 ) )
        {
            std::ostringstream shown;
            shown << seconds;
            throw InvalidArgumentException(
                errorText( "StoragePool", "the idle limit must be 0 seconds or more, not " + shown.str() ) );
        }
        // Longer than anything a process lives is as good as forever, and fits the clock.
        const double forever = 1e9;
        std::lock_guard<std::mutex> lock( m_mutex );
        m_idleLimit = std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>( std::min( seconds, forever ) ) );
    }

    StoragePoolContents contents()
    {
        std::lock_guard<std::mutex> lock( m_mutex );
        StoragePoolContents result;
        result.bytes = m_bytes;
        result.blocks = m_blocks.size();
        return result;
    }

private:
    // Under the lock. The size's entry, or the one asked for longest ago, which it replaces.
    void noteRequest( size_t bytes, size_t elementSize, Clock::time_point now )
    {
        Request *entry = &m_requests[0];
        for ( Request &r : m_requests )
        {
            if ( r.bytes == bytes && r.elementSize == elementSize )
            {
                entry = &r;
                break;
            }
            if ( r.asked < entry->asked )
            {
                entry = &r;
            }
        }
        if ( entry->bytes != bytes || entry->elementSize != elementSize )
        {
            *entry = Request{ bytes, elementSize, 0, now };
        }
        entry->credits = std::min( entry->credits + 1, g_mostCredits );
        entry->asked = now;
    }

    // Under the lock. The request, asked for within the idle limit and with credit left, that a block
    // of `bytes` would serve (take's fit: up to an eighth more, a whole number of elements); of
    // several, the closest fit. Null when none would: the block is then better off with the allocator,
    // which reuses freed memory for allocations of any size, while the store could only sit on it.
    Request *requestServedBy( size_t bytes, Clock::time_point now )
    {
        Request *best = nullptr;
        for ( Request &r : m_requests )
        {
            if ( r.credits && now - r.asked < m_idleLimit && r.bytes <= bytes &&
                 bytes - r.bytes <= r.bytes / 8 && bytes % r.elementSize == 0 &&
                 ( !best || r.bytes > best->bytes ) )
            {
                best = &r;
            }
        }
        return best;
    }

    // Moves the blocks out of the store into `victims` (or frees them here when it cannot grow).
    void drop( std::vector<Block>::iterator end, std::vector<Block> &victims )
    {
        for ( auto it = m_blocks.begin(); it != end; ++it )
        {
            m_bytes -= it->bytes;
            try
            {
                victims.push_back( *it );
            }
            catch ( const std::bad_alloc & )
            {
                freeBlock( *it );
            }
        }
        m_blocks.erase( m_blocks.begin(), end );
    }

    // The blocks are in the order they were released: those idle too long are at the front.
    void trim( Clock::time_point now, std::vector<Block> &victims )
    {
        auto end = m_blocks.begin();
        while ( end != m_blocks.end() && now - end->released >= m_idleLimit )
        {
            ++end;
        }
        drop( end, victims );
    }

    // The oldest go first until the rest fit within `limit`.
    void shrink( size_t limit, std::vector<Block> &victims )
    {
        size_t bytes = m_bytes;
        auto end = m_blocks.begin();
        while ( bytes > limit )
        {
            bytes -= end->bytes;
            ++end;
        }
        drop( end, victims );
    }

    // Outside the lock: giving memory back to the system is the slow part.
    static void release( const std::vector<Block> &victims )
    {
        for ( const Block &block : victims )
        {
            freeBlock( block );
        }
    }

    std::mutex m_mutex;
    std::vector<Block> m_blocks;
    std::array<Request, g_requestSizes> m_requests;
    size_t m_bytes = 0;
    std::atomic<size_t> m_limit;
    Clock::duration m_idleLimit;
};

// Never destroyed: data held by other statics may let go of its memory after this file's statics end.
Pool &pool()
{
    static Pool *const thePool = new Pool;
    return *thePool;
}

} // namespace

size_t storagePoolLimit()
{
    return pool().limit();
}

void setStoragePoolLimit( size_t bytes )
{
    pool().setLimit( bytes );
}

void releaseStoragePool()
{
    pool().clear();
}

double storagePoolIdleLimit()
{
    return pool().idleLimit();
}

void setStoragePoolIdleLimit( double seconds )
{
    pool().setIdleLimit( seconds );
}

StoragePoolContents storagePoolContents()
{
    return pool().contents();
}

// Called where failing is not an option (destructors): a store that cannot be reached is one without
// blocks, and the caller allocates or frees as usual.
void *takePooledStorage( size_t bytes, size_t elementSize, size_t &blockBytes ) noexcept
{
    try
    {
        return pool().take( bytes, elementSize, blockBytes );
    }
    catch ( ... )
    {
        return nullptr;
    }
}

bool givePooledStorage( void *block, size_t bytes ) noexcept
{
    try
    {
        return pool().give( block, bytes );
    }
    catch ( ... )
    {
        return false;
    }
}

} // namespace Tavik
