#include "Tavik/Threads.h"

#include "Tavik/Exception.h"
#include "Tavik/MessageHandler.h"

#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/info.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_for_each.h>
#include <tbb/partitioner.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <chrono>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <pthread.h>
#include <sys/mman.h>
#include <thread>
#ifdef TAVIK_PLAIN_THREADS
#include <exception>
#endif

namespace Tavik
{

namespace
{

// 0 while no count was set.
std::atomic<int> g_setCount{ 0 };

std::mutex g_warnedMutex;
bool g_warned = false;
std::string g_warnedValue;

// The count TAVIK_THREADS names, or 0 when it is unset or (with a warning, once per value) invalid.
int environmentThreads()
{
    const char *value = std::getenv( "TAVIK_THREADS" );
    if ( !value )
    {
        return 0;
    }
    errno = 0;
    char *end = nullptr;
    const long count = std::strtol( value, &end, 10 );
    if ( end != value && *end == '\0' && errno == 0 && count >= 1 && count <= maxThreads )
    {
        return int( count );
    }
    std::lock_guard<std::mutex> lock( g_warnedMutex );
    if ( !g_warned || g_warnedValue != value )
    {
        g_warned = true;
        g_warnedValue = value;
        msg( Msg::Warning, "Tavik::threads",
             "TAVIK_THREADS is \"" + g_warnedValue + "\", not a whole number from 1 to " +
                 std::to_string( maxThreads ) + "; using " + std::to_string( defaultThreads() ) +
                 " threads." );
    }
    return 0;
}

// How many threads can start in this process now, up to `wanted`: each is started (with the stack
// every pool's threads get by default) and held until all have started or one could not, then let go.
// The reason for the first failure is left in `why`.
//
// The probe must not run the process out of address space: a thread maps more than its stack as it
// begins (a sanitizer's bookkeeping and signal stack, a block of dynamic thread-local storage), and
// such a mapping that fails ends the process rather than failing a start; so does any small mapping
// another thread of the host makes meanwhile. So each thread has begun before the next is asked for,
// and the next is asked for only while its stack, its guard and a margin for those mappings can still
// be mapped.
int startableThreads( int wanted, std::string &why )
{
    struct Gate
    {
        std::mutex mutex;
        std::condition_variable begun;
        std::condition_variable opened;
        int count = 0;
        bool open = false;
    } gate;
    const auto hold = []( void *context ) -> void *
    {
        Gate &g = *static_cast<Gate *>( context );
        std::unique_lock<std::mutex> lock( g.mutex );
        ++g.count;
        g.begun.notify_one();
        g.opened.wait( lock, [&g] { return g.open; } );
        return nullptr;
    };
    size_t stackSize = 8 << 20;
    size_t guardSize = 4096;
    pthread_attr_t defaults;
    if ( pthread_getattr_default_np( &defaults ) == 0 )
    {
        pthread_attr_getstacksize( &defaults, &stackSize );
        pthread_attr_getguardsize( &defaults, &guardSize );
        pthread_attr_destroy( &defaults );
    }
    // What a thread maps beside its stack as it begins is some tens of KiB; a MiB leaves it ample room.
    constexpr size_t beside = 1 << 20;
    const size_t room = stackSize + guardSize + beside;
    std::vector<pthread_t> started;
    started.reserve( size_t( wanted ) );
    for ( int i = 0; i < wanted; ++i )
    {
        // Mapped as the stack will be, and never touched, so that it costs no memory.
        void *trial = mmap( nullptr, room, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0 );
        if ( trial == MAP_FAILED )
        {
            why = std::strerror( errno );
            break;
        }
        munmap( trial, room );
        pthread_t thread;
        const int error = pthread_create( &thread, nullptr, hold, &gate );
        if ( error != 0 )
        {
            why = std::strerror( error );
            break;
        }
        started.push_back( thread );
        std::unique_lock<std::mutex> lock( gate.mutex );
        gate.begun.wait( lock, [&] { return gate.count == int( started.size() ); } );
    }
    {
        std::lock_guard<std::mutex> lock( gate.mutex );
        gate.open = true;
    }
    gate.opened.notify_all();
    for ( pthread_t thread : started )
    {
        pthread_join( thread, nullptr );
    }
    return int( started.size() );
}

// The work's threads, and the pools of the libraries that the setting is handed on to (OpenImageIO's
// and OpenEXR's), each start up to count - 1 threads; a quarter of what could start is kept spare for
// everything else the process starts or maps later.
constexpr int g_poolsPerCount = 3;
constexpr int g_spareShare = 4;

std::mutex g_usableMutex;
std::map<int, int> g_usable;
// The last count asked about in the high half, what it gave in the low half; 0 before any.
std::atomic<uint64_t> g_lastUsable{ 0 };

// `count`, or fewer when the process cannot start the threads that count takes (an address space
// cap, a limit on processes): a pool that could not start all its threads would fail part way, in a
// library that does not survive it. Counts up to the core count are taken as they are; a larger one
// is tried once per process and value, with a warning when it is cut.
int usableThreads( int count )
{
    if ( count <= defaultThreads() )
    {
        return count;
    }
    const uint64_t last = g_lastUsable.load( std::memory_order_acquire );
    if ( int( last >> 32 ) == count )
    {
        return int( uint32_t( last ) );
    }
    std::lock_guard<std::mutex> lock( g_usableMutex );
    auto found = g_usable.find( count );
    if ( found == g_usable.end() )
    {
        const int wanted = g_poolsPerCount * ( count - 1 );
        std::string why;
        const int started = startableThreads( wanted, why );
        int usable = count;
        if ( started < wanted )
        {
            usable =
                std::max( 1, std::min( count, 1 + ( started - started / g_spareShare ) / g_poolsPerCount ) );
            msg( Msg::Warning, "Tavik::threads",
                 "only " + std::to_string( started ) + " threads could start (" + why + "), not the " +
                     std::to_string( wanted ) + " that " + std::to_string( count ) + " threads take; using " +
                     std::to_string( usable ) + " threads." );
        }
        found = g_usable.emplace( count, usable ).first;
    }
    g_lastUsable.store( ( uint64_t( uint32_t( count ) ) << 32 ) | uint32_t( found->second ),
                        std::memory_order_release );
    return found->second;
}

// One arena per count, made when first needed and remade when the count changes. Ops that started
// with the previous one keep it alive through their own reference.
std::mutex g_arenaMutex;
std::shared_ptr<tbb::task_arena> g_arena;

std::shared_ptr<tbb::task_arena> arena( int count )
{
    // oneTBB never runs more workers than its own limit allows (the cores, unless a host raised it),
    // and warns about an arena that asks for more.
    count = int( std::min<size_t>( size_t( count ), tbb::global_control::active_value(
                                                        tbb::global_control::max_allowed_parallelism ) ) );
    std::lock_guard<std::mutex> lock( g_arenaMutex );
    if ( !g_arena || g_arena->max_concurrency() != count )
    {
        // One slot for the thread that enters it, the others for oneTBB's workers.
        g_arena = std::make_shared<tbb::task_arena>( count, 1 );
        g_arena->initialize();
    }
    return g_arena;
}

} // namespace

int defaultThreads()
{
    return std::max( 1, std::min( maxThreads, tbb::info::default_concurrency() ) );
}

int threads()
{
    if ( const int count = g_setCount.load( std::memory_order_relaxed ) )
    {
        return usableThreads( count );
    }
    if ( const int count = environmentThreads() )
    {
        return usableThreads( count );
    }
    return defaultThreads();
}

void setThreads( int count )
{
    if ( count < 0 || count > maxThreads )
    {
        throw Exception( "setThreads : the thread count must lie between 0 and " +
                         std::to_string( maxThreads ) + ", not " + std::to_string( count ) );
    }
    g_setCount.store( count, std::memory_order_relaxed );
}

void startThreads()
{
    if ( threads() <= 1 )
    {
        return;
    }
#ifndef TAVIK_PLAIN_THREADS
    // oneTBB's threads serve every arena, and it starts a new one whenever work arrives before an idle
    // one has gone to sleep, up to its limit; so all up to that limit are started. Each of as many
    // pieces waits until all have begun, so that no thread can take a second one; the wait is bounded
    // for a process that cannot start them all.
    const int count =
        int( tbb::global_control::active_value( tbb::global_control::max_allowed_parallelism ) );
    std::atomic<int> begun{ 0 };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds( 1 );
    tbb::task_arena everyone( count, 1 );
    everyone.execute(
        [&]
        {
            tbb::parallel_for(
                tbb::blocked_range<int>( 0, count, 1 ),
                [&]( const tbb::blocked_range<int> & )
                {
                    begun.fetch_add( 1 );
                    while ( begun.load() < count && std::chrono::steady_clock::now() < deadline )
                    {
                        std::this_thread::sleep_for( std::chrono::microseconds( 200 ) );
                    }
                },
                tbb::simple_partitioner() );
        } );
#endif
}

void parallelForRanges( size_t begin, size_t end, size_t grain, void ( *body )( void *, size_t, size_t ),
                        void *context )
{
    if ( end <= begin )
    {
        return;
    }
    grain = std::max<size_t>( grain, 1 );
    const int count = threads();
    if ( count == 1 || end - begin <= grain )
    {
        body( context, begin, end );
        return;
    }
#ifdef TAVIK_PLAIN_THREADS
    // ThreadSanitizer cannot see oneTBB's synchronisation (the library is not built with it), so its
    // builds share the work among threads of their own, started and joined here, in which every
    // hand-over is one it understands. The pieces are those of a static split.
    {
        const size_t pieces = std::min<size_t>( size_t( count ), ( end - begin + grain - 1 ) / grain );
        const size_t step = ( end - begin + pieces - 1 ) / pieces;
        std::vector<std::thread> workers;
        std::vector<std::exception_ptr> errors( pieces );
        auto piece = [&]( size_t i )
        {
            const size_t b = begin + i * step;
            if ( b < end )
            {
                try
                {
                    body( context, b, std::min( end, b + step ) );
                }
                catch ( ... )
                {
                    errors[i] = std::current_exception();
                }
            }
        };
        for ( size_t i = 1; i < pieces; ++i )
        {
            workers.emplace_back( piece, i );
        }
        piece( 0 );
        for ( std::thread &worker : workers )
        {
            worker.join();
        }
        for ( const std::exception_ptr &error : errors )
        {
            if ( error )
            {
                std::rethrow_exception( error );
            }
        }
        return;
    }
#endif
    auto run = [&]( const tbb::blocked_range<size_t> &r ) { body( context, r.begin(), r.end() ); };
    if ( tbb::this_task_arena::current_thread_index() != tbb::task_arena::not_initialized )
    {
        // Inside a task already: a second arena would ask the machine for threads the host's arena
        // holds. Share the host's threads, in no more pieces than the setting allows, and let the
        // waiting caller run only pieces of this loop (a host task it picked up instead could wait on
        // something the caller holds).
        const size_t pieces = std::min<size_t>( size_t( count ), ( end - begin + grain - 1 ) / grain );
        const size_t step = ( end - begin + pieces - 1 ) / pieces;
        tbb::this_task_arena::isolate(
            [&]
            {
                tbb::parallel_for(
                    tbb::blocked_range<size_t>( 0, pieces, 1 ),
                    [&]( const tbb::blocked_range<size_t> &r )
                    {
                        for ( size_t i = r.begin(); i < r.end(); ++i )
                        {
                            const size_t b = begin + i * step;
                            if ( b < end )
                            {
                                body( context, b, std::min( end, b + step ) );
                            }
                        }
                    },
                    tbb::simple_partitioner() );
            } );
        return;
    }
    std::shared_ptr<tbb::task_arena> a = arena( count );
    a->execute( [&] { tbb::parallel_for( tbb::blocked_range<size_t>( begin, end, grain ), run ); } );
}

void parallelGridCells( size_t rows, size_t columns, void ( *body )( void *, size_t, size_t ), void *context )
{
    if ( rows == 0 || columns == 0 )
    {
        return;
    }
    const int count = threads();
    if ( count == 1 || rows * columns == 1 )
    {
        for ( size_t i = 0; i < rows; ++i )
        {
            for ( size_t j = 0; j < columns; ++j )
            {
                body( context, i, j );
            }
        }
        return;
    }
#ifdef TAVIK_PLAIN_THREADS
    // The anti-diagonals one after another, the cells of each shared out.
    for ( size_t wave = 0; wave + 1 < rows + columns; ++wave )
    {
        const size_t first = wave >= columns ? wave - columns + 1 : 0;
        const size_t last = std::min( wave, rows - 1 );
        auto cells = [&]( size_t b, size_t e )
        {
            for ( size_t i = b; i < e; ++i )
            {
                body( context, i, wave - i );
            }
        };
        parallelForRanges(
            first, last + 1, 1,
            []( void *c, size_t b, size_t e ) { ( *static_cast<decltype( cells ) *>( c ) )( b, e ); },
            &cells );
    }
#else
    // Each cell waits for the count of cells before it that have not run; the one that brings it to
    // zero hands it on.
    std::vector<std::atomic<int>> waiting( rows * columns );
    for ( size_t i = 0; i < rows; ++i )
    {
        for ( size_t j = 0; j < columns; ++j )
        {
            waiting[i * columns + j].store( int( i > 0 ) + int( j > 0 ), std::memory_order_relaxed );
        }
    }
    auto run = [&]
    {
        const size_t start[1] = { 0 };
        tbb::parallel_for_each( start, start + 1,
                                [&]( size_t cell, tbb::feeder<size_t> &feeder )
                                {
                                    const size_t i = cell / columns, j = cell % columns;
                                    body( context, i, j );
                                    if ( i + 1 < rows && waiting[cell + columns].fetch_sub( 1 ) == 1 )
                                    {
                                        feeder.add( cell + columns );
                                    }
                                    if ( j + 1 < columns && waiting[cell + 1].fetch_sub( 1 ) == 1 )
                                    {
                                        feeder.add( cell + 1 );
                                    }
                                } );
    };
    if ( tbb::this_task_arena::current_thread_index() != tbb::task_arena::not_initialized )
    {
        tbb::this_task_arena::isolate( run );
        return;
    }
    arena( count )->execute( run );
#endif
}

} // namespace Tavik
