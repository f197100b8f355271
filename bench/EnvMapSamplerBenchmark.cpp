// The environment light sampler on a 2048 x 1024 map at depth 8 (256 lights), beside the summed-area
// table of one channel of the same map: the sampler builds such a table inside, and the rest of its
// work (luminance, weighting, the cut, the sums of every area) should cost no more than a few more.
// The luminance op, which the sampler runs inside, is timed on its own too.
#include "BenchSupport.h"

#include "TavikImage/TavikImage.h"

#include <cmath>
#include <random>

using namespace Tavik;
using namespace TavikImage;
using namespace Imath;

namespace
{

const int g_width = 2048, g_height = 1024, g_depth = 8;

// A sky: a gradient from the horizon up, noise, and a sun far brighter than the rest.
ImagePrimitivePtr skyMap()
{
    const Box2i window( V2i( 0 ), V2i( g_width - 1, g_height - 1 ) );
    ImagePrimitivePtr image = new ImagePrimitive( window, window );
    std::vector<float> &r = image->createChannel<float>( "R" )->writable();
    std::vector<float> &g = image->createChannel<float>( "G" )->writable();
    std::vector<float> &b = image->createChannel<float>( "B" )->writable();
    std::mt19937 random( 3 );
    std::uniform_real_distribution<float> noise( 0.9f, 1.1f );
    const V2f sun( 1500.0f, 420.0f );
    for ( int y = 0; y < g_height; ++y )
    {
        const float up = 1.0f - float( y ) / g_height;
        for ( int x = 0; x < g_width; ++x )
        {
            const size_t k = x + size_t( y ) * g_width;
            const float n = noise( random );
            const float sunlight = ( V2f( float( x ), float( y ) ) - sun ).length2() < 64.0f ? 5e4f : 0.0f;
            r[k] = ( 0.3f + 0.2f * up ) * n + sunlight;
            g[k] = ( 0.4f + 0.3f * up ) * n + sunlight;
            b[k] = ( 0.5f + 0.6f * up ) * n + sunlight * 0.8f;
        }
    }
    return image;
}

const int64_t g_pixels = int64_t( g_width ) * g_height;

void envMapSamplerOurs( benchmark::State &state )
{
    ImagePrimitivePtr image = skyMap();
    EnvMapSamplerPtr op = new EnvMapSampler;
    op->imageParameter()->setValue( image );
    op->subdivisionDepthParameter()->setNumericValue( g_depth );
    for ( auto _ : state )
    {
        benchmark::DoNotOptimize( op->operate() );
    }
    state.SetItemsProcessed( state.iterations() * g_pixels );
}

// The table is made in place, so each run starts from a fresh copy of the channel, made while the
// clock is stopped.
void summedAreaOneChannel( benchmark::State &state )
{
    ImagePrimitivePtr image = skyMap();
    const std::vector<float> red = image->getChannel<float>( "R" )->readable();
    FloatVectorData *channel = image->getChannel<float>( "R" );
    SummedAreaOpPtr op = new SummedAreaOp;
    op->channelNamesParameter()->setTypedValue( { "R" } );
    op->copyParameter()->setTypedValue( false );
    op->inputParameter()->setValue( image );
    for ( auto _ : state )
    {
        state.PauseTiming();
        channel->writable() = red;
        state.ResumeTiming();
        op->operate();
    }
    state.SetItemsProcessed( state.iterations() * g_pixels );
}

// The luminance op the sampler runs first, on its own: a part of the sampler's time that no change of
// the sampler can remove.
void luminanceOfTheMap( benchmark::State &state )
{
    ImagePrimitivePtr image = skyMap();
    LuminanceOpPtr op = new LuminanceOp;
    op->inputParameter()->setValue( image );
    op->removeColorChannelsParameter()->setTypedValue( false );
    for ( auto _ : state )
    {
        benchmark::DoNotOptimize( op->operate() );
    }
    state.SetItemsProcessed( state.iterations() * g_pixels );
}

void registerBenchmarks()
{
    TavikBench::addOurs( "EnvMapSampler", "TavikImage EnvMapSampler depth 8", 1, envMapSamplerOurs );
    TavikBench::addOurs( "EnvMapSampler", "TavikImage SummedAreaOp one channel", 1, summedAreaOneChannel );
    TavikBench::addOurs( "EnvMapSampler", "TavikImage LuminanceOp (runs inside)", 1, luminanceOfTheMap );
    // At every core, against the one-channel table at one thread.
    const int all = TavikBench::allThreads();
    const std::string group = "EnvMapSampler (" + std::to_string( all ) + " threads)";
    TavikBench::addOurs( group, "TavikImage EnvMapSampler depth 8", all, envMapSamplerOurs );
    TavikBench::addOurs( group, "TavikImage SummedAreaOp one channel 1 thread", 1, summedAreaOneChannel );
    TavikBench::addOurs( group, "TavikImage LuminanceOp (runs inside)", all, luminanceOfTheMap );
    TavikBench::addOurs( group, "TavikImage EnvMapSampler depth 8 1 thread", 1, envMapSamplerOurs );
}

} // namespace

TAVIK_BENCHMARK_MAIN( registerBenchmarks )
