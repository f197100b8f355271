// The process-wide thread setting: how many threads the library's own work may use, and the one way
// that work is shared. Every call still runs and returns on the caller's thread; inside it, work may
// be handed to worker threads (oneTBB's), and its result is bit for bit the same at every count, as
// each value is computed by the same arithmetic whichever thread computes it.
#pragma once

#include "Tavik/Export.h"

#include <cstddef>
#include <type_traits>

namespace Tavik
{

// The largest thread count the setting takes.
constexpr int maxThreads = 4096;

// The number of threads the library's work may use now, at least 1. In order of precedence: the
// count given to setThreads(), else the environment variable TAVIK_THREADS when it holds a whole
// number from 1 to maxThreads (read on every call, so a change takes effect at the next op), else
// defaultThreads(). A TAVIK_THREADS that is set but holds anything else is reported once per value
// as a warning with context "Tavik::threads" and ignored. A count above the core count is first tried
// once per process and value: when the process cannot start the threads it takes (its own pools and
// those of the libraries it is handed on to, under an address space cap or a process limit), a smaller
// count that it can is used instead, with a warning (context "Tavik::threads") naming both. Safe to
// call from any thread.
TAVIK_API int threads();

// Sets the thread count for the whole process; 0 clears it, so that the environment or the default
// applies again. 1 gives the single-thread model exactly: every op runs on the caller's thread alone
// and the library starts no thread for its work. Takes effect at the next op; ops already running
// finish with the count they started with. A count below 0 or above maxThreads throws
// Tavik::Exception "setThreads : the thread count must lie between 0 and 4096, not N" and leaves the
// setting as it was. Safe to call from any thread.
TAVIK_API void setThreads( int count );

// The count used when neither setThreads() nor TAVIK_THREADS says one: every core this process may
// run on.
TAVIK_API int defaultThreads();

// Starts now every thread that the work's pool may ever run on (as many as the process may run at
// once), and returns once all have started (or after about a second, when some cannot). oneTBB otherwise starts its threads as work
// first needs them, from threads of its own, where a start that fails (the process having reached an
// address-space or process limit meanwhile) ends the process. A server that must outlive such limits
// calls this as it starts. With one thread it does nothing. Safe to call from any thread.
TAVIK_API void startThreads();

// Runs body(b, e) over disjoint ranges [b, e) that together cover [begin, end) exactly once, each of
// about `grain` items or more (a grain of 0 counts as 1), and returns when all have run. With one
// thread, or a range no longer than the grain, it is one call body(begin, end) on the caller's
// thread. Otherwise the ranges run on up to threads() threads, the caller's among them, in a oneTBB
// arena of that concurrency; called from inside a oneTBB task (a host's parallel loop, or another
// parallelFor), it shares the threads of the caller's arena instead, in at most threads() pieces, and
// waits without taking up unrelated work of the host. An exception thrown by a body is rethrown
// here once all started ranges have finished; ranges not yet started may then be skipped.
TAVIK_API void parallelForRanges( size_t begin, size_t end, size_t grain,
                                  void ( *body )( void *, size_t, size_t ), void *context );

template <typename F> void parallelFor( size_t begin, size_t end, size_t grain, F &&body )
{
    typedef typename std::remove_reference<F>::type Body;
    parallelForRanges(
        begin, end, grain,
        []( void *context, size_t b, size_t e ) { ( *static_cast<Body *>( context ) )( b, e ); },
        const_cast<void *>( static_cast<const void *>( &body ) ) );
}

// Runs body(i, j) once for every cell of a rows x columns grid, each cell only after the cells
// (i - 1, j) and (i, j - 1) have run, and returns when all have run: the order of a computation
// that flows right and down. With one thread the cells run row by row on the caller's thread;
// otherwise each cell is handed to a thread as soon as the two before it are done, under the same
// rules as parallelForRanges (threads, arena, host tasks, exceptions).
TAVIK_API void parallelGridCells( size_t rows, size_t columns, void ( *body )( void *, size_t, size_t ),
                                  void *context );

template <typename F> void parallelGrid( size_t rows, size_t columns, F &&body )
{
    typedef typename std::remove_reference<F>::type Body;
    parallelGridCells(
        rows, columns,
        []( void *context, size_t i, size_t j ) { ( *static_cast<Body *>( context ) )( i, j ); },
        const_cast<void *>( static_cast<const void *>( &body ) ) );
}

} // namespace Tavik
