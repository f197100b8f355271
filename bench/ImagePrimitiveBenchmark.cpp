// The image object beside memcpy of its pixels: copying (which shares channel storage, so it should
// cost O(channels) whatever the size) and saving to and loading from an in-memory store (which should
// run at a good fraction of memcpy's bandwidth).
#include "BenchSupport.h"

#include "Tavik/MemoryIndexedIO.h"
#include "TavikImage/ImagePrimitive.h"

#include <cstdint>
#include <memory>
#include <string>

using namespace Imath;
using namespace Tavik;
using namespace TavikImage;

namespace
{

// Builds images with repeatable contents and registers copy, save and load timings over them, each
// beside memcpy of the same number of bytes. The images are made once at registration, and the
// lambdas capture the reference-counted pointers by value, so the pixels outlive the registering
// function. The load timing reads a buffer that registerSaveLoad saves for itself, so it does not
// depend on the save timing having run. Every entry reports its bytes from pixelBytes, which makes
// the rates within a group comparable.
ImagePrimitivePtr makeImage( int width, int height, const char *const *names, size_t channelCount )
{
    // Box2i bounds are inclusive, hence the minus one: a width of 4096 covers x from 0 to 4095.
    const Box2i window( V2i( 0 ), V2i( width - 1, height - 1 ) );
    ImagePrimitivePtr image = new ImagePrimitive( window, window );
    for ( size_t c = 0; c < channelCount; ++c )
    {
        std::vector<float> &pixels = image->createChannel<float>( names[c] )->writable();
        for ( size_t i = 0; i < pixels.size(); ++i )
        {
            // The factor c + 3 gives each channel its own sequence, so mixed-up channels would
            // fail the equality check after loading: pixel 1 holds 3/1021 in R, 4/1021 in G,
            // 5/1021 in B and 6/1021 in A. Values stay in the range from 0 to 1020/1021.
            pixels[i] = float( ( i * ( c + 3 ) ) % 1021 ) / 1021.0f;
        }
    }
    return image;
}

size_t pixelBytes( const ImagePrimitive *image )
{
    // Holds only while every channel is float, as makeImage creates them. For 4096 x 4096 with
    // four channels it gives 268435456 bytes.
    return image->channelSize() * image->channels.size() * sizeof( float );
}

// Passed as a bare pointer, so the count of 4 given to makeImage must be kept in step with this
// array by hand.
const char *const g_rgba[] = { "R", "G", "B", "A" };

// A second peer for save and load, which must hand back memory that did not exist before: memcpy into
// a buffer allocated for each iteration, so the first touch of every page is part of the cost (as it
// is for the store's buffer and the loaded channels).
void addMemcpyToNewBuffer( const std::string &group, size_t bytes )
{
    TavikBench::add( group, "memcpy to new buffer",
                     [bytes]( benchmark::State &state )
                     {
                         // Filling the source touches its pages before timing starts, so only the
                         // destination's first touch is measured.
                         std::vector<char> source( bytes, 1 );
                         for ( auto _ : state )
                         {
                             // Plain new char[] leaves the memory uninitialised, so memcpy makes
                             // the first write. A zeroing allocation such as
                             // std::make_unique<char[]> would add a second pass over the buffer.
                             std::unique_ptr<char[]> destination( new char[bytes] );
                             std::memcpy( destination.get(), source.data(), bytes );
                             // The destination is freed without being read, so without these two
                             // calls the compiler could drop the copy altogether.
                             benchmark::DoNotOptimize( destination.get() );
                             benchmark::ClobberMemory();
                         }
                         state.SetBytesProcessed( int64_t( state.iterations() ) * int64_t( bytes ) );
                     } );
}

void registerCopy()
{
    const std::string group = "ImageCopy4096x4096x4";
    ImagePrimitivePtr image = makeImage( 4096, 4096, g_rgba, 4 );
    const size_t bytes = pixelBytes( image.get() );
    TavikBench::add( group, "ImagePrimitive::copy",
                     [image, bytes]( benchmark::State &state )
                     {
                         for ( auto _ : state )
                         {
                             ImagePrimitivePtr copy = image->copy();
                             benchmark::DoNotOptimize( copy.get() );
                         }
                         // Counts the bytes the image represents, not bytes moved. If the copy
                         // shares its storage, the rate comes out far above memcpy's.
                         state.SetBytesProcessed( int64_t( state.iterations() ) * int64_t( bytes ) );
                     } );
    TavikBench::addMemcpy( group, bytes );
}

void registerSaveLoad()
{
    ImagePrimitivePtr image = makeImage( 2048, 2048, g_rgba, 4 );
    const size_t bytes = pixelBytes( image.get() );

    const std::string saveGroup = "ImageSave2048x2048RGBA";
    TavikBench::add( saveGroup, "ImagePrimitive::save",
                     [image, bytes]( benchmark::State &state )
                     {
                         for ( auto _ : state )
                         {
                             // A new store for each iteration, so no save meets the "image" entry
                             // of the one before; its construction is part of the measured time.
                             MemoryIndexedIOPtr io = new MemoryIndexedIO(
                                 nullptr, IndexedIO::rootPath, IndexedIO::Write | IndexedIO::Exclusive );
                             image->save( io.get(), "image" );
                             // Fetched inside the loop so that any work needed to hand over the
                             // finished bytes counts as part of saving.
                             CharVectorDataPtr buffer = io->buffer();
                             benchmark::DoNotOptimize( buffer->readable().data() );
                         }
                         state.SetBytesProcessed( int64_t( state.iterations() ) * int64_t( bytes ) );
                     } );
    TavikBench::addMemcpy( saveGroup, bytes );
    addMemcpyToNewBuffer( saveGroup, bytes );

    // One untimed save supplies the input that all load iterations share.
    MemoryIndexedIOPtr io =
        new MemoryIndexedIO( nullptr, IndexedIO::rootPath, IndexedIO::Write | IndexedIO::Exclusive );
    image->save( io.get(), "image" );
    ConstCharVectorDataPtr buffer = io->buffer();

    const std::string loadGroup = "ImageLoad2048x2048RGBA";
    TavikBench::add( loadGroup, "ImagePrimitive::load",
                     [image, buffer, bytes]( benchmark::State &state )
                     {
                         for ( auto _ : state )
                         {
                             ConstIndexedIOPtr in = new MemoryIndexedIO(
                                 buffer, IndexedIO::rootPath, IndexedIO::Read | IndexedIO::Exclusive );
                             ObjectPtr loaded = Tavik::Object::load( in, "image" );
                             benchmark::DoNotOptimize( loaded.get() );
                         }
                         // Checked once, outside the timing: the benchmark must measure a faithful load.
                         ConstIndexedIOPtr in = new MemoryIndexedIO( buffer, IndexedIO::rootPath,
                                                                     IndexedIO::Read | IndexedIO::Exclusive );
                         // Compares a fresh load of the same buffer, not one of the timed results.
                         // On a mismatch the run is reported as an error instead of as a valid
                         // timing.
                         if ( !Tavik::Object::load( in, "image" )->isEqualTo( image.get() ) )
                         {
                             state.SkipWithError( "the loaded image differs from the saved one" );
                         }
                         state.SetBytesProcessed( int64_t( state.iterations() ) * int64_t( bytes ) );
                     } );
    TavikBench::addMemcpy( loadGroup, bytes );
    addMemcpyToNewBuffer( loadGroup, bytes );
}

void registerAll()
{
    registerCopy();
    registerSaveLoad();
}

} // namespace

TAVIK_BENCHMARK_MAIN( registerAll )
