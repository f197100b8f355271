// Conventions shared by the benchmark programs. A benchmark is named "<group>/<implementation>"; the
// first one registered in a group is ours, the others are its peers on the same data (memcpy of the
// same bytes, OpenImageIO's ImageBufAlgo, OpenCV, a raw socket loop). Each sets the bytes it
// processed, so scripts/bench can print throughputs and the ratio of ours to each peer.
#pragma once

#include <benchmark/benchmark.h>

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
    return add( group, "memcpy", [bytes]( benchmark::State &state ) {
        std::vector<char> a( bytes, 1 ), b( bytes, 0 );
        for( auto _ : state )
        {
            std::memcpy( b.data(), a.data(), bytes );
            benchmark::DoNotOptimize( b.data() );
            benchmark::ClobberMemory();
        }
        state.SetBytesProcessed( int64_t( state.iterations() ) * int64_t( bytes ) );
    } );
}

} // namespace TavikBench

// Each benchmark program ends with this: registration happens in functions called from main.
#define TAVIK_BENCHMARK_MAIN( REGISTER )                                                                   \
    int main( int argc, char **argv )                                                                      \
    {                                                                                                      \
        REGISTER();                                                                                        \
        benchmark::Initialize( &argc, argv );                                                              \
        benchmark::RunSpecifiedBenchmarks();                                                               \
        benchmark::Shutdown();                                                                             \
        return 0;                                                                                          \
    }
