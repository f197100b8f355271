// Reads, converts and writes image files from many host threads at once while the process-wide thread
// setting changes under them, as a multi-threaded host does. Used by the image I/O stress test, which
// runs it under a watchdog: a lost wake-up anywhere in the libraries below shows as a hang.
//   ImageIOStress DIR ROUNDS HOST_THREADS SETTINGS [tbb]
// SETTINGS is a comma-separated list of thread counts (0 for every core) that the rounds cycle through;
// with "tbb" the host threads are tasks of the host's own oneTBB arena instead of plain threads.
// Prints "<rounds> rounds, <files> files" and exits 0, or prints the first fault and exits 1.
#include "Tavik/MessageHandler.h"
#include "Tavik/MurmurHash.h"
#include "Tavik/Threads.h"
#include "Tavik/VectorTypedData.h"
#include "TavikImage/ImagePrimitive.h"
#include "TavikImage/ImageReader.h"
#include "TavikImage/ImageWriter.h"

#include <OpenImageIO/imageio.h>

#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace Imath;
using namespace Tavik;
using namespace TavikImage;

namespace
{

struct Fixture
{
    std::string name;
    std::string extension;
    // The channels read from the file, and read again after the reading was written in the same
    // format: every later reading, at any thread count and beside any other, must match them.
    std::string readHash;
    std::string rewrittenHash;
};

const int g_width = 97;
const int g_height = 203;

ImagePrimitivePtr pattern( int channelCount )
{
    const Box2i window( V2i( 0, 0 ), V2i( g_width - 1, g_height - 1 ) );
    ImagePrimitivePtr image = new ImagePrimitive( window, window );
    const char *names[] = { "R", "G", "B", "A" };
    for ( int c = 0; c < channelCount; ++c )
    {
        FloatVectorDataPtr data = new FloatVectorData;
        std::vector<float> &values = data->writable();
        values.resize( size_t( g_width ) * g_height );
        for ( size_t i = 0; i < values.size(); ++i )
        {
            // Multiples of 1/255, so that 8-bit files hold them exactly.
            values[i] = float( ( i * 7 + size_t( c ) * 31 ) % 256 ) / 255.0f;
        }
        image->channels[names[c]] = data;
    }
    return image;
}

std::string channelsHash( const ImagePrimitive &image )
{
    MurmurHash h;
    for ( const auto &channel : image.channels )
    {
        h.append( channel.first );
        channel.second->hash( h );
    }
    return h.toString();
}

ImagePrimitivePtr read( const std::string &file )
{
    ImageReaderPtr reader = new ImageReader( file );
    ImagePrimitivePtr image = runTimeCast<ImagePrimitive>( reader->read() );
    if ( !image )
    {
        throw std::runtime_error( file + " did not read as an image" );
    }
    return image;
}

void write( const ImagePrimitive &image, const std::string &file )
{
    ImageWriterPtr writer = new ImageWriter( &image, file );
    writer->write();
}

// A tiled file, which the image cache reads tile by tile, made through OpenImageIO directly: the
// writer makes scanline files.
void writeTiledExr( const std::string &file )
{
    ImagePrimitivePtr image = pattern( 4 );
    std::vector<float> interleaved( size_t( g_width ) * g_height * 4 );
    const char *names[] = { "R", "G", "B", "A" };
    for ( int c = 0; c < 4; ++c )
    {
        const std::vector<float> &values = image->getChannel<float>( names[c] )->readable();
        for ( size_t i = 0; i < values.size(); ++i )
        {
            interleaved[i * 4 + c] = values[i];
        }
    }
    OIIO::ImageSpec spec( g_width, g_height, 4, OIIO::TypeDesc::FLOAT );
    spec.tile_width = 32;
    spec.tile_height = 32;
    spec.attribute( "compression", "zip" );
    auto output = OIIO::ImageOutput::create( file );
    if ( !output || !output->open( file, spec ) || !output->write_image( OIIO::TypeDesc::FLOAT, interleaved.data() ) ||
         !output->close() )
    {
        throw std::runtime_error( "could not write " + file + ": " + OIIO::geterror() );
    }
}

std::vector<int> parseSettings( const std::string &text )
{
    std::vector<int> settings;
    std::stringstream stream( text );
    std::string item;
    while ( std::getline( stream, item, ',' ) )
    {
        settings.push_back( std::atoi( item.c_str() ) );
    }
    if ( settings.empty() )
    {
        settings.push_back( 0 );
    }
    return settings;
}

// The writer tells of every file it writes; thousands of those would bury what matters.
class QuietHandler : public MessageHandler
{
public:
    void handle( Msg::Level level, const std::string &context, const std::string &message ) override
    {
        if ( level <= Msg::Warning )
        {
            std::fprintf( stderr, "%s : %s : %s\n", Msg::levelAsString( level ), context.c_str(), message.c_str() );
        }
    }
};

} // namespace

int main( int argc, char **argv )
{
    if ( argc < 5 || argc > 6 || ( argc == 6 && std::string( argv[5] ) != "tbb" ) )
    {
        std::fprintf( stderr, "usage: %s DIR ROUNDS HOST_THREADS SETTINGS [tbb]\n", argv[0] );
        return 2;
    }
    const std::string dir = argv[1];
    const int rounds = std::atoi( argv[2] );
    const int hostThreads = std::max( 1, std::atoi( argv[3] ) );
    const std::vector<int> settings = parseSettings( argv[4] );
    const bool hostTbb = argc == 6;
    MessageHandler::setCurrentHandler( new QuietHandler );

    std::vector<Fixture> fixtures = {
        { "scanline", "exr", "", "" }, { "tiled", "exr", "", "" }, { "photo", "jpg", "", "" },
        { "plate", "tif", "", "" },    { "icon", "png", "", "" },
    };
    try
    {
        // The fixtures are made and read once before any thread starts: their reference readings.
        Tavik::setThreads( 1 );
        for ( Fixture &fixture : fixtures )
        {
            const std::string file = dir + "/" + fixture.name + "." + fixture.extension;
            if ( fixture.name == "tiled" )
            {
                writeTiledExr( file );
            }
            else
            {
                write( *pattern( fixture.extension == "jpg" ? 3 : 4 ), file );
            }
            ImagePrimitivePtr image = read( file );
            fixture.readHash = channelsHash( *image );
            const std::string rewritten = dir + "/reference-" + fixture.name + "." + fixture.extension;
            write( *image, rewritten );
            fixture.rewrittenHash = channelsHash( *read( rewritten ) );
        }
        Tavik::setThreads( 0 );
    }
    catch ( const std::exception &e )
    {
        std::fprintf( stderr, "making the fixtures failed: %s\n", e.what() );
        return 1;
    }

    std::atomic<bool> failed{ false };
    std::mutex reportMutex;
    std::atomic<long> files{ 0 };
    auto work = [&]( int worker ) {
        try
        {
            for ( int round = 0; round < rounds && !failed; ++round )
            {
                Tavik::setThreads( settings[size_t( round + worker ) % settings.size()] );
                const Fixture &fixture = fixtures[size_t( round + worker ) % fixtures.size()];
                const std::string source = dir + "/" + fixture.name + "." + fixture.extension;
                ImagePrimitivePtr image = read( source );
                if ( channelsHash( *image ) != fixture.readHash )
                {
                    throw std::runtime_error( source + " read differently in round " + std::to_string( round ) );
                }
                if ( image->getDataWindow() != Box2i( V2i( 0, 0 ), V2i( g_width - 1, g_height - 1 ) ) )
                {
                    throw std::runtime_error( source + " read with another data window" );
                }
                // Written again in its own format, then converted into the next fixture's.
                const Fixture &next = fixtures[size_t( round + worker + 1 ) % fixtures.size()];
                const std::string base = dir + "/w" + std::to_string( worker ) + "-";
                const std::string same = base + "same." + fixture.extension;
                const std::string other = base + "other." + next.extension;
                write( *image, same );
                write( *image, other );
                ImagePrimitivePtr again = read( same );
                if ( channelsHash( *again ) != fixture.rewrittenHash )
                {
                    throw std::runtime_error( same + " read back differently in round " + std::to_string( round ) );
                }
                read( other );
                files += 5;
            }
        }
        catch ( const std::exception &e )
        {
            std::lock_guard<std::mutex> lock( reportMutex );
            if ( !failed.exchange( true ) )
            {
                std::fprintf( stderr, "worker %d: %s\n", worker, e.what() );
            }
        }
    };

    if ( hostTbb )
    {
        tbb::task_arena arena( hostThreads );
        arena.execute( [&] { tbb::parallel_for( 0, hostThreads, 1, [&]( int worker ) { work( worker ); } ); } );
    }
    else
    {
        std::vector<std::thread> threads;
        for ( int worker = 0; worker < hostThreads; ++worker )
        {
            threads.emplace_back( work, worker );
        }
        for ( std::thread &thread : threads )
        {
            thread.join();
        }
    }
    if ( failed )
    {
        return 1;
    }
    std::printf( "%d rounds, %ld files\n", rounds, long( files ) );
    return 0;
}
