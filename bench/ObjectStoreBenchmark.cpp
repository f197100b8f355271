// Saving and loading a 2048 x 2048 RGBA float image's worth of channels through MemoryIndexedIO,
// beside memcpy of the same bytes: large arrays should cost about one copy each way.
#include "BenchSupport.h"

#include "Tavik/CompoundObject.h"
#include "Tavik/MemoryIndexedIO.h"
#include "Tavik/VectorTypedData.h"

using namespace Tavik;

namespace
{

const size_t pixelCount = 2048 * 2048;
const size_t bytes = pixelCount * 4 * sizeof( float );

CompoundObjectPtr makeImage()
{
    CompoundObjectPtr image = new CompoundObject;
    for ( const char *channel : { "R", "G", "B", "A" } )
    {
        image->members()[channel] = new FloatVectorData( std::vector<float>( pixelCount, 0.5f ) );
    }
    return image;
}

CharVectorDataPtr save( const Object *image )
{
    MemoryIndexedIOPtr io = new MemoryIndexedIO( nullptr, IndexedIO::rootPath, IndexedIO::Write );
    image->save( io.get(), "image" );
    return io->buffer();
}

void registerBenchmarks()
{
    TavikBench::add( "RGBAFloat2048Save", "MemoryIndexedIO",
                     []( benchmark::State &state )
                     {
                         CompoundObjectPtr image = makeImage();
                         // As the memcpy peer's buffers are, the memory is touched once before timing starts:
                         // the first touch of fresh memory on a virtual machine costs far more than any later
                         // one.
                         save( image.get() );
                         for ( auto _ : state )
                         {
                             CharVectorDataPtr buffer = save( image.get() );
                             benchmark::DoNotOptimize( buffer->readable().data() );
                         }
                         state.SetBytesProcessed( int64_t( state.iterations() ) * int64_t( bytes ) );
                     } );
    TavikBench::addMemcpy( "RGBAFloat2048Save", bytes );

    TavikBench::add(
        "RGBAFloat2048Load", "MemoryIndexedIO",
        []( benchmark::State &state )
        {
            CharVectorDataPtr buffer = save( makeImage().get() );
            Object::load( new MemoryIndexedIO( buffer, IndexedIO::rootPath, IndexedIO::Read ), "image" );
            for ( auto _ : state )
            {
                ConstIndexedIOPtr io = new MemoryIndexedIO( buffer, IndexedIO::rootPath, IndexedIO::Read );
                ObjectPtr image = Object::load( io, "image" );
                benchmark::DoNotOptimize( image.get() );
            }
            state.SetBytesProcessed( int64_t( state.iterations() ) * int64_t( bytes ) );
        } );
    TavikBench::addMemcpy( "RGBAFloat2048Load", bytes );
}

} // namespace

TAVIK_BENCHMARK_MAIN( registerBenchmarks )
