// Merging a bracket of five 4096 x 2048 float RGB exposures, beside memcpy of the bytes the merge
// reads (three channels of each exposure) and writes (the four result channels).
#include "BenchSupport.h"

#include "Tavik/ObjectVector.h"
#include "TavikImage/HdrMergeOp.h"
#include "TavikImage/ImagePrimitive.h"

#include <cmath>
#include <random>

using namespace Tavik;
using namespace TavikImage;

namespace
{

const int g_width = 4096;
const int g_height = 2048;
const int g_exposures = 5;

// A scene spanning several stops, seen one stop brighter in each exposure and clipped at 1, so that
// every weighting case (dark, full, highlight, clipped) occurs.
ObjectVectorPtr makeBracket()
{
    const size_t count = size_t( g_width ) * g_height;
    std::vector<float> scene( count );
    std::mt19937 random( 1 );
    std::uniform_real_distribution<float> stops( -8.0f, 3.0f );
    for ( float &v : scene )
    {
        v = std::exp2( stops( random ) );
    }

    ObjectVectorPtr bracket = new ObjectVector();
    const Imath::Box2i window( Imath::V2i( 0 ), Imath::V2i( g_width - 1, g_height - 1 ) );
    for ( int k = 0; k < g_exposures; ++k )
    {
        ImagePrimitivePtr image = new ImagePrimitive( window, window );
        const float gain = std::exp2( float( k - g_exposures / 2 ) );
        const float tint[3] = { 1.0f, 0.9f, 0.8f };
        for ( int c = 0; c < 3; ++c )
        {
            std::vector<float> &values =
                image->createChannel<float>( std::string( 1, "RGB"[c] ) )->writable();
            for ( size_t i = 0; i < count; ++i )
            {
                values[i] = std::min( 1.0f, scene[i] * gain * tint[c] );
            }
        }
        bracket->members().push_back( image );
    }
    return bracket;
}

void registerBenchmarks()
{
    const size_t pixels = size_t( g_width ) * g_height;
    const size_t bytes = ( size_t( g_exposures ) * 3 + 4 ) * sizeof( float ) * pixels;

    auto ours = [bytes]( benchmark::State &state )
    {
        ObjectVectorPtr bracket = makeBracket();
        HdrMergeOpPtr op = new HdrMergeOp();
        op->inputImagesParameter()->setValue( bracket );
        // One merge first, untimed, so that the result's memory comes from a warm process as
        // memcpy's buffers do: the very first mapping of fresh memory costs far more on
        // these machines.
        op->operate();
        op->resultParameter()->setValue( new ImagePrimitive() );
        for ( auto _ : state )
        {
            ObjectPtr result = op->operate();
            benchmark::DoNotOptimize( result.get() );
            // Free the previous result while timed, as a caller merging again would.
            op->resultParameter()->setValue( new ImagePrimitive() );
        }
        state.SetBytesProcessed( int64_t( state.iterations() ) * int64_t( bytes ) );
    };
    TavikBench::addGroups( "HdrMerge", "HdrMergeOp", ours, bytes, {} );
}

} // namespace

TAVIK_BENCHMARK_MAIN( registerBenchmarks )
