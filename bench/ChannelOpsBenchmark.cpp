// The channel ops beside their peers on the same data: the clamp against memcpy of the same bytes
// and OpenImageIO's ImageBufAlgo::clamp, the summed area table against OpenCV's cv::integral, and
// the thinning against OpenCV's cv::ximgproc::thinning. Each runs at one thread and at all threads
// (ours at every core, the peers at their defaults); the all-thread groups also hold ours at one
// thread, which gives the scaling.
#include "BenchSupport.h"

#include "TavikImage/TavikImage.h"

#include <OpenImageIO/imagebuf.h>
#include <OpenImageIO/imagebufalgo.h>

#if defined( TAVIK_HAVE_OPENCV )
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/ximgproc.hpp>
#endif

#include <functional>
#include <random>

using namespace Tavik;
using namespace TavikImage;

namespace
{

const int g_clampWidth = 4096, g_clampHeight = 2048;
const int g_areaWidth = 4096, g_areaHeight = 2048;
const int g_thinSize = 2048;

std::vector<float> randomValues( size_t count, float low, float high, unsigned seed )
{
    std::mt19937 random( seed );
    std::uniform_real_distribution<float> spread( low, high );
    std::vector<float> values( count );
    for ( float &v : values )
    {
        v = spread( random );
    }
    return values;
}

ImagePrimitivePtr makeImage( int width, int height )
{
    const Imath::Box2i window( Imath::V2i( 0, 0 ), Imath::V2i( width - 1, height - 1 ) );
    return new ImagePrimitive( window, window );
}

// Throughput is the bytes of channel data per second: each value is read and written once, as memcpy
// reads and writes each byte once.
void clampOurs( benchmark::State &state )
{
    ImagePrimitivePtr image = makeImage( g_clampWidth, g_clampHeight );
    const size_t pixels = size_t( g_clampWidth ) * g_clampHeight;
    unsigned seed = 1;
    for ( const char *name : { "R", "G", "B" } )
    {
        image->createChannel<float>( name )->writable() = randomValues( pixels, -0.5f, 1.5f, seed++ );
    }
    ClampOpPtr op = new ClampOp;
    op->copyParameter()->setTypedValue( false );
    op->inputParameter()->setValue( image );
    // The clamp selects instead of branching, so the values (in range or not after the first run)
    // do not change what each run costs.
    for ( auto _ : state )
    {
        op->operate();
    }
    state.SetBytesProcessed( int64_t( state.iterations() ) * int64_t( pixels * 3 * sizeof( float ) ) );
}

void clampImageBufAlgo( benchmark::State &state, int threads )
{
    const OIIO::ImageSpec layout( g_clampWidth, g_clampHeight, 3, OIIO::TypeDesc::FLOAT );
    OIIO::ImageBuf src( layout ), dst( layout );
    const std::vector<float> values =
        randomValues( size_t( g_clampWidth ) * g_clampHeight * 3, -0.5f, 1.5f, 1 );
    src.set_pixels( src.roi(), OIIO::TypeDesc::FLOAT, values.data() );
    const float low[3] = { 0, 0, 0 }, high[3] = { 1, 1, 1 };
    for ( auto _ : state )
    {
        OIIO::ImageBufAlgo::clamp( dst, src, low, high, false, {}, threads );
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed( int64_t( state.iterations() ) * int64_t( values.size() * sizeof( float ) ) );
}

// The table is made in place, so each run starts from a fresh copy of the input, copied while the
// clock is stopped.
void summedAreaOurs( benchmark::State &state )
{
    ImagePrimitivePtr image = makeImage( g_areaWidth, g_areaHeight );
    const std::vector<float> input = randomValues( size_t( g_areaWidth ) * g_areaHeight, 0.0f, 1.0f, 2 );
    FloatVectorData *channel = image->createChannel<float>( "Y" );
    SummedAreaOpPtr op = new SummedAreaOp;
    op->channelNamesParameter()->setTypedValue( { "Y" } );
    op->copyParameter()->setTypedValue( false );
    op->inputParameter()->setValue( image );
    for ( auto _ : state )
    {
        state.PauseTiming();
        channel->writable() = input;
        state.ResumeTiming();
        op->operate();
    }
    state.SetBytesProcessed( int64_t( state.iterations() ) * int64_t( input.size() * sizeof( float ) ) );
}

// A picture of thick shapes: overlapping discs and rectangles tens of pixels across, about a quarter
// of the area.
std::vector<unsigned char> thickShapes()
{
    const int n = g_thinSize;
    std::vector<unsigned char> shapes( size_t( n ) * n, 0 );
    std::mt19937 random( 7 );
    for ( int i = 0; i < 60; ++i )
    {
        const int cx = int( random() % n ), cy = int( random() % n ), r = 20 + int( random() % 60 );
        for ( int y = std::max( 0, cy - r ); y <= std::min( n - 1, cy + r ); ++y )
        {
            for ( int x = std::max( 0, cx - r ); x <= std::min( n - 1, cx + r ); ++x )
            {
                if ( ( x - cx ) * ( x - cx ) + ( y - cy ) * ( y - cy ) <= r * r )
                {
                    shapes[x + size_t( n ) * y] = 1;
                }
            }
        }
        const int w = 20 + int( random() % 150 ), h = 20 + int( random() % 150 );
        const int x0 = int( random() % n ), y0 = int( random() % n );
        for ( int y = y0; y <= std::min( n - 1, y0 + h ); ++y )
        {
            for ( int x = x0; x <= std::min( n - 1, x0 + w ); ++x )
            {
                shapes[x + size_t( n ) * y] = 1;
            }
        }
    }
    return shapes;
}

void thinningOurs( benchmark::State &state )
{
    const std::vector<unsigned char> shapes = thickShapes();
    const std::vector<float> input( shapes.begin(), shapes.end() );
    ImagePrimitivePtr image = makeImage( g_thinSize, g_thinSize );
    FloatVectorData *channel = image->createChannel<float>( "Y" );
    ImageThinnerPtr op = new ImageThinner;
    op->channelNamesParameter()->setTypedValue( { "Y" } );
    op->copyParameter()->setTypedValue( false );
    op->inputParameter()->setValue( image );
    for ( auto _ : state )
    {
        state.PauseTiming();
        channel->writable() = input;
        state.ResumeTiming();
        op->operate();
    }
    state.SetItemsProcessed( int64_t( state.iterations() ) * int64_t( input.size() ) );
}

#if defined( TAVIK_HAVE_OPENCV )

void summedAreaOpenCV( benchmark::State &state, int threads )
{
    cv::setNumThreads( threads );
    const std::vector<float> input = randomValues( size_t( g_areaWidth ) * g_areaHeight, 0.0f, 1.0f, 2 );
    const cv::Mat src( g_areaHeight, g_areaWidth, CV_32F, const_cast<float *>( input.data() ) );
    cv::Mat sum( g_areaHeight + 1, g_areaWidth + 1, CV_32F );
    for ( auto _ : state )
    {
        cv::integral( src, sum, CV_32F );
        benchmark::DoNotOptimize( sum.data );
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed( int64_t( state.iterations() ) * int64_t( input.size() * sizeof( float ) ) );
}

void thinningOpenCV( benchmark::State &state, int threads )
{
    cv::setNumThreads( threads );
    std::vector<unsigned char> shapes = thickShapes();
    for ( unsigned char &v : shapes )
    {
        v = v ? 255 : 0;
    }
    const cv::Mat src( g_thinSize, g_thinSize, CV_8U, shapes.data() );
    cv::Mat dst;
    for ( auto _ : state )
    {
        cv::ximgproc::thinning( src, dst );
        benchmark::DoNotOptimize( dst.data );
    }
    state.SetItemsProcessed( int64_t( state.iterations() ) * int64_t( shapes.size() ) );
}

#endif

void registerBenchmarks()
{
    TavikBench::addGroups( "Clamp", "TavikImage ClampOp", clampOurs,
                           size_t( g_clampWidth ) * g_clampHeight * 3 * sizeof( float ),
                           { { "OIIO ImageBufAlgo::clamp", clampImageBufAlgo, 1, 0 } } );
    TavikBench::addGroups( "SummedArea", "TavikImage SummedAreaOp", summedAreaOurs, 0, {
#if defined( TAVIK_HAVE_OPENCV )
        {
            "OpenCV cv::integral", summedAreaOpenCV, 1, -1
        }
#endif
    } );
    TavikBench::addGroups( "Thinning", "TavikImage ImageThinner", thinningOurs, 0, {
#if defined( TAVIK_HAVE_OPENCV )
        {
            "OpenCV ximgproc::thinning", thinningOpenCV, 1, -1
        }
#endif
    } );
}

} // namespace

TAVIK_BENCHMARK_MAIN( registerBenchmarks )
