// The crop, luminance and comparison ops beside their peers on the same data: the crop of a 4096 x 2048
// RGBA float image to its central half against memcpy of the kept bytes and ImageBufAlgo::cut, the
// luminance of float R, G and B against memcpy of the same bytes (and ImageBufAlgo::channel_sum), and
// the comparison of two such images against ImageBufAlgo::compare. Each at one thread and at all threads (see
// TavikBench::addGroups).
#include "BenchSupport.h"

#include "TavikImage/TavikImage.h"

#include <OpenImageIO/imagebuf.h>
#include <OpenImageIO/imagebufalgo.h>

#include <random>

using namespace Tavik;
using namespace TavikImage;

namespace
{

const int g_width = 4096, g_height = 2048;
const size_t g_pixels = size_t( g_width ) * g_height;
const char *const g_rgba[] = { "R", "G", "B", "A" };
// The central half of the frame on each axis.
const Imath::Box2i g_cropBox( Imath::V2i( g_width / 4, g_height / 4 ),
                              Imath::V2i( g_width / 4 + g_width / 2 - 1, g_height / 4 + g_height / 2 - 1 ) );
const size_t g_keptBytes = size_t( g_width / 2 ) * ( g_height / 2 ) * 4 * sizeof( float );

std::vector<float> randomValues( size_t count, unsigned seed )
{
    std::mt19937 random( seed );
    std::uniform_real_distribution<float> spread( 0.0f, 1.0f );
    std::vector<float> values( count );
    for ( float &v : values )
    {
        v = spread( random );
    }
    return values;
}

// One image of `channels` float channels, and the same pixels interleaved for OpenImageIO.
struct Frame
{
    ImagePrimitivePtr image;
    OIIO::ImageBuf buffer;
};

Frame makeFrame( int channels, unsigned seed, float jitter = 0.0f )
{
    const Imath::Box2i window( Imath::V2i( 0, 0 ), Imath::V2i( g_width - 1, g_height - 1 ) );
    Frame frame;
    frame.image = new ImagePrimitive( window, window );
    std::vector<float> interleaved( g_pixels * channels );
    std::vector<float> noise = randomValues( g_pixels, seed + 100 );
    for ( int c = 0; c < channels; ++c )
    {
        std::vector<float> values = randomValues( g_pixels, 1 + c );
        for ( size_t i = 0; i < g_pixels; ++i )
        {
            values[i] += jitter * noise[i];
            interleaved[i * channels + c] = values[i];
        }
        frame.image->channels[g_rgba[c]] = new FloatVectorData( std::move( values ) );
    }
    frame.buffer.reset( OIIO::ImageSpec( g_width, g_height, channels, OIIO::TypeDesc::FLOAT ) );
    frame.buffer.set_pixels( frame.buffer.roi(), OIIO::TypeDesc::FLOAT, interleaved.data() );
    return frame;
}

// Throughput of the crop is the kept bytes per second: each is read and written once, as memcpy does.
void cropOurs( benchmark::State &state )
{
    Frame frame = makeFrame( 4, 1 );
    ImageCropOpPtr op = new ImageCropOp;
    op->inputParameter()->setValue( frame.image );
    op->cropBoxParameter()->setTypedValue( g_cropBox );
    for ( auto _ : state )
    {
        ObjectPtr result = op->operate();
        benchmark::DoNotOptimize( result.get() );
    }
    state.SetBytesProcessed( int64_t( state.iterations() ) * int64_t( g_keptBytes ) );
}

void cropImageBufAlgo( benchmark::State &state, int threads )
{
    Frame frame = makeFrame( 4, 1 );
    const OIIO::ROI roi( g_cropBox.min.x, g_cropBox.max.x + 1, g_cropBox.min.y, g_cropBox.max.y + 1 );
    for ( auto _ : state )
    {
        OIIO::ImageBuf result = OIIO::ImageBufAlgo::cut( frame.buffer, roi, threads );
        benchmark::DoNotOptimize( result.localpixels() );
    }
    state.SetBytesProcessed( int64_t( state.iterations() ) * int64_t( g_keptBytes ) );
}

// Throughput of the luminance is the bytes of R, G and B per second.
void luminanceOurs( benchmark::State &state )
{
    Frame frame = makeFrame( 3, 1 );
    LuminanceOpPtr op = new LuminanceOp;
    op->inputParameter()->setValue( frame.image );
    for ( auto _ : state )
    {
        ObjectPtr result = op->operate();
        benchmark::DoNotOptimize( result.get() );
    }
    state.SetBytesProcessed( int64_t( state.iterations() ) * int64_t( g_pixels * 3 * sizeof( float ) ) );
}

void luminanceImageBufAlgo( benchmark::State &state, int threads )
{
    Frame frame = makeFrame( 3, 1 );
    const float weights[3] = { 0.2125f, 0.7154f, 0.0721f };
    for ( auto _ : state )
    {
        OIIO::ImageBuf result = OIIO::ImageBufAlgo::channel_sum( frame.buffer, weights, {}, threads );
        benchmark::DoNotOptimize( result.localpixels() );
    }
    state.SetBytesProcessed( int64_t( state.iterations() ) * int64_t( g_pixels * 3 * sizeof( float ) ) );
}

// Throughput of the comparison is the bytes of both images per second. The limit is high enough for
// every channel to be compared.
void compareOurs( benchmark::State &state )
{
    Frame a = makeFrame( 4, 1 ), b = makeFrame( 4, 1, 0.01f );
    ImageDiffOpPtr op = new ImageDiffOp;
    op->imageAParameter()->setValue( a.image );
    op->imageBParameter()->setValue( b.image );
    op->maxErrorParameter()->setNumericValue( 1.0f );
    for ( auto _ : state )
    {
        ObjectPtr result = op->operate();
        benchmark::DoNotOptimize( result.get() );
    }
    state.SetBytesProcessed( int64_t( state.iterations() ) * int64_t( 2 * g_pixels * 4 * sizeof( float ) ) );
}

void compareImageBufAlgo( benchmark::State &state, int threads )
{
    Frame a = makeFrame( 4, 1 ), b = makeFrame( 4, 1, 0.01f );
    for ( auto _ : state )
    {
        OIIO::ImageBufAlgo::CompareResults result =
            OIIO::ImageBufAlgo::compare( a.buffer, b.buffer, 1e30f, 1e30f, OIIO::ROI(), threads );
        benchmark::DoNotOptimize( result.rms_error );
    }
    state.SetBytesProcessed( int64_t( state.iterations() ) * int64_t( 2 * g_pixels * 4 * sizeof( float ) ) );
}

void registerBenchmarks()
{
    TavikBench::addGroups( "crop", "ImageCropOp", cropOurs, g_keptBytes,
                           { { "ImageBufAlgo::cut", cropImageBufAlgo, 1, 0 } } );
    TavikBench::addGroups( "luminance", "LuminanceOp", luminanceOurs, g_pixels * 3 * sizeof( float ),
                           { { "ImageBufAlgo::channel_sum", luminanceImageBufAlgo, 1, 0 } } );
    TavikBench::addGroups( "compare", "ImageDiffOp", compareOurs, 2 * g_pixels * 4 * sizeof( float ),
                           { { "ImageBufAlgo::compare", compareImageBufAlgo, 1, 0 } } );
}

} // namespace

TAVIK_BENCHMARK_MAIN( registerBenchmarks )
