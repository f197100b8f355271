// Reading and writing a 4096 x 2048 half RGBA OpenEXR file, beside OpenImageIO doing the same work
// directly: ImageInput::read_image into one interleaved float buffer (the reader delivers separate
// float channels through its image cache), and ImageOutput::write_image of one interleaved float
// buffer with the same settings (the writer interleaves the channels, writes a temporary file and
// renames it into place).
#include "BenchSupport.h"

#include "Tavik/MessageHandler.h"
#include "TavikImage/ImageReader.h"
#include "TavikImage/ImageWriter.h"

#include <OpenImageIO/imageio.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

using namespace Imath;
using namespace Tavik;
using namespace TavikImage;

namespace
{

const int g_width = 4096;
const int g_height = 2048;
const char *const g_rgba[] = { "R", "G", "B", "A" };

// Returns a path in a directory of its own below TMPDIR, or below /tmp when that is unset.
// Creating a directory that already exists is no error, so it can be called repeatedly.
std::string scratchFile( const std::string &name )
{
    const char *tmp = std::getenv( "TMPDIR" );
    std::filesystem::path dir = std::filesystem::path( tmp ? tmp : "/tmp" ) / "TavikImageIOBenchmark";
    std::filesystem::create_directories( dir );
    return ( dir / name ).string();
}

// Smooth with some texture, so that compression does real work.
std::vector<float> interleavedPixels()
{
    std::vector<float> pixels( size_t( g_width ) * g_height * 4 );
    for ( int y = 0; y < g_height; ++y )
    {
        for ( int x = 0; x < g_width; ++x )
        {
            float *p = &pixels[( size_t( y ) * g_width + x ) * 4];
            p[0] = float( x ) / g_width;
            p[1] = float( y ) / g_height;
            // Repeats through 257 steps from 0 to 1, which gives the texture: at x = 10, y = 5 it
            // is (70 + 65) % 257 = 135, so 135 / 256 = 0.527.
            p[2] = float( ( x * 7 + y * 13 ) % 257 ) / 256.0f;
            // Falls from 1 at the first pixel to just above 0.5 at the last, so alpha is not
            // constant either.
            p[3] = 1.0f - 0.5f * float( x + y ) / ( g_width + g_height );
        }
    }
    return pixels;
}

ImagePrimitivePtr imageOf( const std::vector<float> &pixels )
{
    const Box2i window( V2i( 0 ), V2i( g_width - 1, g_height - 1 ) );
    ImagePrimitivePtr image = new ImagePrimitive( window, window );
    for ( int c = 0; c < 4; ++c )
    {
        std::vector<float> &channel = image->createChannel<float>( g_rgba[c] )->writable();
        for ( size_t i = 0; i < channel.size(); ++i )
        {
            // Takes one channel out of the interleaved buffer: pixel 2 of channel 3 comes from
            // index 2 x 4 + 3 = 11.
            channel[i] = pixels[i * 4 + c];
        }
    }
    return image;
}

// Describes the file on disk, which holds halves. The callers hand over floats, and OpenImageIO
// converts them while writing. Used for the source file and for the peer's output alike.
OIIO::ImageSpec exrSpec()
{
    OIIO::ImageSpec spec( g_width, g_height, 4, OIIO::TypeDesc::HALF );
    spec.channelnames = { "R", "G", "B", "A" };
    spec.alpha_channel = 3;
    spec.attribute( "compression", "zips" );
    return spec;
}

// The size of the pixels in memory as floats, 4096 x 2048 x 4 x 4 = 134,217,728 bytes. Throughput
// is based on this and not on the smaller file, so that readers and writers are measured by the
// same amount.
size_t floatBytes()
{
    return size_t( g_width ) * g_height * 4 * sizeof( float );
}

// Prepares the shared data and registers a reading and a writing group. The pixels, path and image
// are static because the lambdas use them without capturing them, and because they must outlive
// this function if the benchmarks run after it returns.
void registerBenchmarks()
{
    // Made once: the file both readers read.
    static const std::vector<float> pixels = interleavedPixels();
    static const std::string source = scratchFile( "source.exr" );
    {
        // The steps run in order and stop at the first failure. close() is checked too, since
        // writing may only be completed there. Without this file neither reader could run, hence
        // the exception.
        auto output = OIIO::ImageOutput::create( source );
        if ( !output || !output->open( source, exrSpec() ) ||
             !output->write_image( OIIO::TypeFloat, pixels.data() ) || !output->close() )
        {
            throw std::runtime_error( "cannot make " + source + ": " + OIIO::geterror() );
        }
    }

    auto readOurs = []( benchmark::State &state )
    {
        for ( auto _ : state )
        {
            // A new reader each time, so that its construction belongs to the measured work.
            ImageReaderPtr reader = new ImageReader( source );
            ObjectPtr image = reader->read();
            benchmark::DoNotOptimize( image.get() );
        }
        state.SetBytesProcessed( int64_t( state.iterations() ) * int64_t( floatBytes() ) );
    };
    auto readPeer = []( benchmark::State &state, int threads )
    {
        // OpenImageIO's pool and OpenEXR's: 0 is every core; -1 keeps OpenEXR on the
        // calling thread.
        OIIO::attribute( "threads", threads );
        OIIO::attribute( "exr_threads", threads == 1 ? -1 : 0 );
        for ( auto _ : state )
        {
            // Allocated inside the timed loop, since the other reader also produces a new image
            // each time. new float[] leaves the values uninitialised, so no time goes into
            // clearing them.
            std::unique_ptr<float[]> buffer( new float[size_t( g_width ) * g_height * 4] );
            auto input = OIIO::ImageInput::open( source );
            // Subimage 0, mip level 0 and channels 0 up to but not including 4, converted from
            // half to float.
            if ( !input || !input->read_image( 0, 0, 0, 4, OIIO::TypeFloat, buffer.get() ) )
            {
                state.SkipWithError( "read_image failed" );
                // The loop must be left after SkipWithError, which only marks the run as failed.
                break;
            }
            benchmark::DoNotOptimize( buffer.get() );
        }
        state.SetBytesProcessed( int64_t( state.iterations() ) * int64_t( floatBytes() ) );
    };

    // Built once before timing, so the writer's figures do not include splitting the pixels into
    // channels.
    static const ImagePrimitivePtr image = imageOf( pixels );
    auto writeOurs = []( benchmark::State &state )
    {
        const std::string file = scratchFile( "ours.exr" );
        // Captures messages for the length of this run, so that they are not printed amid the
        // results.
        MessageHandler::Scope quiet( new CapturingMessageHandler );
        for ( auto _ : state )
        {
            // Each round writes to the same path again, so later rounds replace an existing file.
            ImageWriterPtr writer = new ImageWriter( image, file );
            writer->write();
        }
        state.SetBytesProcessed( int64_t( state.iterations() ) * int64_t( floatBytes() ) );
    };
    auto writePeer = []( benchmark::State &state, int threads )
    {
        // OpenImageIO's pool and OpenEXR's: 0 is every core; -1 keeps OpenEXR on the
        // calling thread.
        OIIO::attribute( "threads", threads );
        OIIO::attribute( "exr_threads", threads == 1 ? -1 : 0 );
        // A different name from the other writer's file, so neither replaces the output of the
        // other.
        const std::string file = scratchFile( "peer.exr" );
        for ( auto _ : state )
        {
            auto output = OIIO::ImageOutput::create( file );
            // close() belongs to the timed work, since the file is complete only after it.
            if ( !output || !output->open( file, exrSpec() ) ||
                 !output->write_image( OIIO::TypeFloat, pixels.data() ) || !output->close() )
            {
                state.SkipWithError( "write_image failed" );
                break;
            }
        }
        state.SetBytesProcessed( int64_t( state.iterations() ) * int64_t( floatBytes() ) );
    };
    TavikBench::addGroups( "ReadHalfRGBAExrIntoFloat", "ImageReader", readOurs, 0,
                           { { "ImageInput::read_image", readPeer, 1, 0 } } );
    TavikBench::addGroups( "WriteFloatRGBAToHalfExr", "ImageWriter", writeOurs, 0,
                           { { "ImageOutput::write_image", writePeer, 1, 0 } } );
}

} // namespace

TAVIK_BENCHMARK_MAIN( registerBenchmarks )
