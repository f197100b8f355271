// The viewer driver: a 2048 x 1024 image of eight channels in three planes (C, diffuse, depth) sent in
// 64 x 64 buckets through MPlayDisplayDriver to a viewer that discards its input, start and close
// included, beside a raw loop that starts the same viewer and writes the same bytes, gathered in
// advance, in the same chunks.
#include "BenchSupport.h"

#include "TavikImage/MPlayDisplayDriver.h"
#include "TavikImage/MPlayPipeAlgo.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

// Times two ways of delivering the same image to a child process called imdisplay, which here is a
// small script placed first on PATH. buckets() makes the pixels once and expectedStream() turns
// them once into header and tile bytes. sendThroughDriver hands the interleaved buckets to the
// driver, while sendRaw writes the prepared strings to a pipe of its own. Both must call
// installDrain before a viewer starts, and both report expectedStream().totalBytes, so their rates
// compare directly.
extern char **environ;

using namespace TavikImage;

namespace
{

const int g_width = 2048;
const int g_height = 1024;
// Must divide both image dimensions, because buckets() does not clip at the edges. Here it gives
// 32 x 16 = 512 buckets.
const int g_bucket = 64;
// The position in this list is the offset of a channel's value within each interleaved pixel: R is
// at 3 and depth.Z at 7. The channelIndices of the planes refer to these positions.
const std::vector<std::string> g_channels = { "diffuse.R", "diffuse.G", "diffuse.B", "R",
                                              "G",         "B",         "A",         "depth.Z" };
const Imath::Box2i g_window( Imath::V2i( 0 ), Imath::V2i( g_width - 1, g_height - 1 ) );

struct Bucket
{
    Imath::Box2i box;
    // Interleaved by pixel, rows from the top of the box: 64 x 64 pixels of 8 channels make 32768
    // floats.
    std::vector<float> values;
};

const std::vector<Bucket> &buckets()
{
    static std::vector<Bucket> result = []
    {
        std::vector<Bucket> b;
        for ( int y = 0; y < g_height; y += g_bucket )
        {
            for ( int x = 0; x < g_width; x += g_bucket )
            {
                Bucket bucket;
                // Inclusive bounds again: the bucket starting at x = 64 ends at 127, and the next
                // one starts at 128.
                bucket.box =
                    Imath::Box2i( Imath::V2i( x, y ), Imath::V2i( x + g_bucket - 1, y + g_bucket - 1 ) );
                bucket.values.resize( size_t( g_bucket ) * g_bucket * g_channels.size() );
                for ( size_t i = 0; i < bucket.values.size(); ++i )
                {
                    // The origin shifts the pattern so that buckets differ: for x = 64, y = 0 and
                    // i = 1 the sum is 7 + 832 + 0 = 839, giving 839/1021.
                    bucket.values[i] = float( ( i * 7 + size_t( x ) * 13 + size_t( y ) ) % 1021 ) / 1021.0f;
                }
                b.push_back( std::move( bucket ) );
            }
        }
        return b;
    }();
    return result;
}

// Puts a viewer that discards its input first on PATH, once.
void installDrain()
{
    // The static initialiser runs once per process; repeating it would put the directory on PATH
    // again for each benchmark run. The process id in the name keeps simultaneous runs apart.
    static const bool installed = []
    {
        const std::filesystem::path dir =
            std::filesystem::temp_directory_path() / ( "tavik-mplay-bench-" + std::to_string( getpid() ) );
        std::filesystem::create_directories( dir );
        const std::filesystem::path script = dir / "imdisplay";
        // The temporary stream closes at the end of this statement, so the script is complete
        // before it can be run. Its exec replaces the shell with cat, so the process that gets
        // waited for is the one reading the pipe.
        std::ofstream( script ) << "#!/bin/sh\nexec cat > /dev/null\n";
        // A file created by ofstream has no execute permission, and without it the viewer could
        // not be started.
        chmod( script.c_str(), 0755 );
        const char *path = std::getenv( "PATH" );
        // The old PATH is kept behind the new directory because the script still has to find cat;
        // the fallback serves the same need when PATH is unset.
        setenv( "PATH", ( dir.string() + ":" + ( path ? path : "/usr/bin:/bin" ) ).c_str(), 1 );
        return true;
    }();
    (void)installed;
}

// The bytes the driver writes: the headers, then per bucket one tile per plane.
struct Stream
{
    std::string headers;
    std::vector<std::string> bucketBytes;
    size_t totalBytes = 0;
};

const Stream &expectedStream()
{
    static Stream result = []
    {
        Stream s;
        const std::vector<MPlayDisplayDriver::Plane> planes = MPlayDisplayDriver::groupPlanes( g_channels );
        MPlayPipeAlgo::appendImageHeader( s.headers, g_width, g_height, int32_t( planes.size() ) );
        for ( size_t i = 0; i < planes.size(); ++i )
        {
            // The index i written here is the one each tile header repeats, which ties a tile to
            // its plane.
            MPlayPipeAlgo::appendPlaneHeader( s.headers, int32_t( i ), planes[i].name,
                                              int32_t( planes[i].channelNames.size() ) );
        }
        s.totalBytes = s.headers.size();
        for ( const Bucket &bucket : buckets() )
        {
            std::string bytes;
            for ( size_t i = 0; i < planes.size(); ++i )
            {
                MPlayPipeAlgo::appendTileHeader( bytes, int32_t( i ), bucket.box );
                for ( size_t p = 0; p < size_t( g_bucket ) * g_bucket; ++p )
                {
                    for ( size_t index : planes[i].channelIndices )
                    {
                        // Picks one plane's channels out of the interleaved pixel: for pixel 2 and
                        // channel index 3 it reads values[2 * 8 + 3], which is values[19].
                        const float v = bucket.values[p * g_channels.size() + index];
                        bytes.append( reinterpret_cast<const char *>( &v ), sizeof( v ) );
                    }
                }
            }
            // Must come before the move below, after which the size of bytes is no longer
            // dependable.
            s.totalBytes += bytes.size();
            s.bucketBytes.push_back( std::move( bytes ) );
        }
        return s;
    }();
    return result;
}

void sendThroughDriver( benchmark::State &state )
{
    installDrain();
    for ( auto _ : state )
    {
        DisplayDriverPtr driver = new MPlayDisplayDriver( g_window, g_window, g_channels, nullptr );
        for ( const Bucket &bucket : buckets() )
        {
            // The last argument counts floats, not bytes: 32768 for each bucket.
            driver->imageData( bucket.box, bucket.values.data(), bucket.values.size() );
        }
        driver->imageClose();
    }
    state.SetBytesProcessed( int64_t( state.iterations() ) * int64_t( expectedStream().totalBytes ) );
}

void writeAll( int fd, const std::string &bytes )
{
    size_t done = 0;
    // write may accept only part of the data, so the loop resumes from the first byte not yet
    // taken. An empty string writes nothing.
    while ( done < bytes.size() )
    {
        const ssize_t n = write( fd, bytes.data() + done, bytes.size() - done );
        if ( n < 0 )
        {
            throw std::runtime_error( "write failed" );
        }
        done += size_t( n );
    }
}

void sendRaw( benchmark::State &state )
{
    installDrain();
    // Fetched before the loop, so gathering the bytes is not part of the raw timing.
    const Stream &stream = expectedStream();
    char program[] = "imdisplay";
    char *argv[] = { program, nullptr };
    for ( auto _ : state )
    {
        int ends[2];
        // Close-on-exec keeps the child from inheriting the write end. If it did, cat would hold
        // its own input open, never see end of file, and waitpid would block forever.
        if ( pipe2( ends, O_CLOEXEC ) != 0 )
        {
            throw std::runtime_error( "pipe failed" );
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init( &actions );
        // The duplicate on descriptor 0 does not carry the close-on-exec flag, so the read end
        // survives as the viewer's standard input.
        posix_spawn_file_actions_adddup2( &actions, ends[0], 0 );
        pid_t pid;
        // This variant searches PATH, which is how the script from installDrain is found. It
        // returns an error number directly, so any non-zero result is a failure.
        if ( posix_spawnp( &pid, program, &actions, nullptr, argv, environ ) != 0 )
        {
            throw std::runtime_error( "spawn failed" );
        }
        posix_spawn_file_actions_destroy( &actions );
        // With the parent's copy closed, the viewer holds the only read end; should it exit early,
        // a write fails instead of blocking on a full pipe.
        close( ends[0] );
        writeAll( ends[1], stream.headers );
        for ( const std::string &bytes : stream.bucketBytes )
        {
            writeAll( ends[1], bytes );
        }
        // Closing the last write end gives cat its end of file, so this must come before waitpid.
        // Waiting then puts the time to drain the pipe into the measurement, and reaps the child.
        close( ends[1] );
        int status;
        waitpid( pid, &status, 0 );
    }
    state.SetBytesProcessed( int64_t( state.iterations() ) * int64_t( stream.totalBytes ) );
}

void registerBenchmarks()
{
    const std::string group = "MPlayDisplayDriver2048x1024x8";
    TavikBench::add( group, "MPlayDisplayDriver", sendThroughDriver );
    TavikBench::add( group, "rawPipeLoop", sendRaw );
}

} // namespace

TAVIK_BENCHMARK_MAIN( registerBenchmarks )
