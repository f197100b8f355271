// Conventions shared by the benchmark programs. A benchmark is named "<group>/<implementation>"; the
// first one registered in a group is ours, the others are its peers on the same data (memcpy of the
// same bytes, OpenImageIO's ImageBufAlgo, OpenCV, a raw socket loop). Each sets the bytes it
// processed, so scripts/bench can print throughputs and the ratio of ours to each peer.
#pragma once

#include "Tavik/Threads.h"

#include <benchmark/benchmark.h>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace TavikBench
{

// Registers `fn` as "<group>/<implementation>", single-threaded, timed in real time.
inline benchmark::internal::Benchmark *add( const std::string &group, const std::string &implementation,
                                            std::function<void( benchmark::State & )> fn )
{
    return benchmark::RegisterBenchmark( ( group + "/" + implementation ).c_str(), fn )
        ->UseRealTime()
        ->Unit( benchmark::kMillisecond );
}

// The memcpy peer: copies `bytes` bytes per iteration between two buffers made once.
inline benchmark::internal::Benchmark *addMemcpy( const std::string &group, size_t bytes )
{
    return add( group, "memcpy",
                [bytes]( benchmark::State &state )
                {
                    std::vector<char> a( bytes, 1 ), b( bytes, 0 );
                    for ( auto _ : state )
                    {
                        std::memcpy( b.data(), a.data(), bytes );
                        benchmark::DoNotOptimize( b.data() );
                        benchmark::ClobberMemory();
                    }
                    state.SetBytesProcessed( int64_t( state.iterations() ) * int64_t( bytes ) );
                } );
}

// The thread count of "all threads": the library's default, every core this process may use.
inline int allThreads()
{
    return Tavik::defaultThreads();
}

// Registers ours at a thread count: the library's setting is `threads` while `fn` runs.
inline benchmark::internal::Benchmark *addOurs( const std::string &group, const std::string &implementation,
                                                int threads, std::function<void( benchmark::State & )> fn )
{
    return add( group, implementation,
                [threads, fn]( benchmark::State &state )
                {
                    Tavik::setThreads( threads );
                    fn( state );
                    Tavik::setThreads( 0 );
                } );
}

// The multi-threaded memcpy peer: `bytes` bytes copied per iteration by `threads` threads, each
// copying one contiguous part, in a oneTBB arena of that concurrency.
inline benchmark::internal::Benchmark *addThreadedMemcpy( const std::string &group, size_t bytes,
                                                          int threads )
{
    return add(
        group, "memcpy " + std::to_string( threads ) + " threads",
        [bytes, threads]( benchmark::State &state )
        {
            std::vector<char> a( bytes, 1 ), b( bytes, 0 );
            tbb::task_arena arena( threads );
            const size_t parts = size_t( threads );
            const size_t part = ( bytes + parts - 1 ) / parts;
            for ( auto _ : state )
            {
                arena.execute(
                    [&]
                    {
                        tbb::parallel_for(
                            tbb::blocked_range<size_t>( 0, parts, 1 ),
                            [&]( const tbb::blocked_range<size_t> &r )
                            {
                                for ( size_t i = r.begin(); i < r.end(); ++i )
                                {
                                    const size_t begin = i * part, end = std::min( bytes, begin + part );
                                    if ( begin < end )
                                    {
                                        std::memcpy( b.data() + begin, a.data() + begin, end - begin );
                                    }
                                }
                            },
                            tbb::simple_partitioner() );
                    } );
                benchmark::DoNotOptimize( b.data() );
                benchmark::ClobberMemory();
            }
            state.SetBytesProcessed( int64_t( state.iterations() ) * int64_t( bytes ) );
        } );
}

// A peer that takes a thread count: `oneThread` gives its one-thread run, `byDefault` its default
// (OpenImageIO: 0 for every core; OpenCV: -1 for its default).
struct Peer
{
    std::string name;
    std::function<void( benchmark::State &, int )> run;
    int oneThread;
    int byDefault;
};

// Two groups: "<group>" with ours, memcpy of `memcpyBytes` bytes (none for 0) and the peers, all at
// one thread; "<group> (N threads)" with ours at all N threads, memcpy by N threads, the peers at their
// defaults, and ours at one thread, whose ratio is the scaling. `configure`, when given, is applied to
// every row (a warm-up or a longer minimum time, so that no row times a single run).
inline void addGroups( const std::string &group, const std::string &ours,
                       std::function<void( benchmark::State & )> fn, size_t memcpyBytes,
                       const std::vector<Peer> &peers,
                       std::function<void( benchmark::internal::Benchmark * )> configure = nullptr )
{
    auto row = [&configure]( benchmark::internal::Benchmark *b )
    {
        if ( configure )
        {
            configure( b );
        }
    };
    const int all = allThreads();
    row( addOurs( group, ours, 1, fn ) );
    if ( memcpyBytes )
    {
        row( addMemcpy( group, memcpyBytes ) );
    }
    for ( const Peer &peer : peers )
    {
        auto run = peer.run;
        const int n = peer.oneThread;
        row( add( group, peer.name, [run, n]( benchmark::State &state ) { run( state, n ); } ) );
    }
    const std::string allGroup = group + " (" + std::to_string( all ) + " threads)";
    row( addOurs( allGroup, ours, all, fn ) );
    if ( memcpyBytes )
    {
        row( addThreadedMemcpy( allGroup, memcpyBytes, all ) );
    }
    for ( const Peer &peer : peers )
    {
        auto run = peer.run;
        const int n = peer.byDefault;
        row( add( allGroup, peer.name + " default",
                  [run, n]( benchmark::State &state ) { run( state, n ); } ) );
    }
    row( addOurs( allGroup, ours + " 1 thread", 1, fn ) );
}

} // namespace TavikBench

// Each benchmark program ends with this: registration happens in functions called from main.
#define TAVIK_BENCHMARK_MAIN( REGISTER )                                                                     \
    int main( int argc, char **argv )                                                                        \
    {                                                                                                        \
        REGISTER();                                                                                          \
        benchmark::Initialize( &argc, argv );                                                                \
        benchmark::RunSpecifiedBenchmarks();                                                                 \
        benchmark::Shutdown();                                                                               \
        return 0;                                                                                            \
    }
