/*
 * Sends a rendered image to an external viewer process through a pipe on its standard input. The
 * constructor groups the channels into planes, starts the viewer and writes the image and plane
 * headers; each imageData() call then appends one tile per plane, and closing the pipe ends the
 * stream and waits for the viewer to exit. m_pipe tells whether the image is still open, and
 * m_writeFailed turns later writes into no-ops once one has failed. Channel names should go
 * through channelOrder() first unless each layer's channels are already adjacent, because
 * groupPlanes() splits on runs.
 */
#include "TavikImage/MPlayDisplayDriver.h"

#include "CommandLineAlgo.h"
#include "TavikImage/MPlayPipeAlgo.h"

#include "Tavik/BoxAlgo.h"
#include "Tavik/Exception.h"
#include "Tavik/SimpleTypedData.h"

#include <boost/format.hpp>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

using namespace TavikImage;

namespace
{

Tavik::RunTimeTypedDescription<MPlayDisplayDriver> g_typeDescription;

const char *const g_viewerProgram = "imdisplay";

// The keys commandLine() reads, named once here for it and for the declaration.
const char *const g_programKey = "imdisplayProgram";
const char *const g_extraArgumentsKey = "imdisplayExtraArguments";

// Starts the viewer with `readEnd` as its standard input and returns its process id.
pid_t startViewer( const std::vector<std::string> &arguments, int readEnd )
{
    std::vector<char *> argv;
    for ( const std::string &argument : arguments )
    {
        // These pointers borrow the strings' own storage, so `arguments` must stay alive and
        // unchanged until the spawn returns.
        argv.push_back( const_cast<char *>( argument.c_str() ) );
    }
    argv.push_back( nullptr );

    posix_spawn_file_actions_t actions;
    int error = posix_spawn_file_actions_init( &actions );
    if ( !error )
    {
        error = posix_spawn_file_actions_adddup2( &actions, readEnd, STDIN_FILENO );
    }
    pid_t viewer = -1;
    if ( !error )
    {
        // The posix_spawn family returns the error number instead of setting errno, which is why
        // `error` is what the message below formats.
        error = posix_spawnp( &viewer, argv[0], &actions, nullptr, argv.data(), environ );
    }
    posix_spawn_file_actions_destroy( &actions );
    if ( error )
    {
        throw Tavik::Exception( boost::str( boost::format( "MPlayDisplayDriver: cannot start \"%s\": %s" ) %
                                            arguments[0] % std::strerror( error ) ) );
    }
    return viewer;
}

// One plane's values of a bucket: for each pixel, its K channels at `indices`, out of n per pixel. K is
// fixed so that the index loads leave the loop.
template <size_t K>
void gather( float *out, const float *data, size_t pixels, size_t n, const size_t *indices )
{
    size_t index[K];
    for ( size_t j = 0; j < K; ++j )
    {
        index[j] = indices[j];
    }
    for ( size_t p = 0; p < pixels; ++p )
    {
        // Pixels are interleaved, n floats each. With n = 5, K = 3 and indices {1, 2, 3}, pixel 2
        // starts at data[10], and data[11..13] go to out[6..8].
        const float *pixel = data + p * n;
        for ( size_t j = 0; j < K; ++j )
        {
            out[p * K + j] = pixel[index[j]];
        }
    }
}

} // namespace

namespace
{

const DisplayDriver::DisplayDriverDescription<MPlayDisplayDriver> g_description;

} // namespace

// The table is built on the first call and lives until the program ends, so callers may keep the
// reference.
const DisplayDriver::CreationParameters &MPlayDisplayDriver::creationParameters()
{
    static const CreationParameters parameters = {
        { g_programKey, CreationParameter::Program,
          "The program started in place of \"imdisplay\": a name found on PATH or a path." },
        { g_extraArgumentsKey, CreationParameter::Arguments,
          "Further arguments of the viewer, split into words as a shell would but never run by one." },
    };
    return parameters;
}

// An unsupported channel count throws from groupPlanes() in the initialiser list, and
// commandLine() runs ahead of pipe2(), so a failure in either leaves no descriptor or process
// behind.
MPlayDisplayDriver::MPlayDisplayDriver( const Imath::Box2i &displayWindow, const Imath::Box2i &dataWindow,
                                        const std::vector<std::string> &channelNames,
                                        Tavik::ConstCompoundDataPtr parameters )
    : DisplayDriver( displayWindow, dataWindow, channelNames, parameters ), m_pipe( -1 ), m_viewer( -1 ),
      m_writeFailed( false ), m_planes( groupPlanes( channelNames ) )
{
    const std::vector<std::string> arguments = commandLine( displayWindow, parameters.get() );

    // Both ends close on exec, so that no other program the host starts keeps the viewer's input open;
    // the viewer's own standard input is a duplicate, which stays open.
    int ends[2];
    if ( pipe2( ends, O_CLOEXEC ) != 0 )
    {
        throw Tavik::Exception( boost::str( boost::format( "MPlayDisplayDriver: cannot start \"%s\": %s" ) %
                                            g_viewerProgram % std::strerror( errno ) ) );
    }
    try
    {
        m_viewer = startViewer( arguments, ends[0] );
    }
    catch ( ... )
    {
        // The destructor does not run for a constructor that throws, so both ends have to be
        // closed here.
        close( ends[0] );
        close( ends[1] );
        throw;
    }
    // The host must give up its copy of the read end. While it held one, a write after the
    // viewer's exit would not fail with EPIPE but would block once the pipe was full.
    close( ends[0] );
    m_pipe = ends[1];

    // The stream carries the size of the data window but not its position; the display window
    // travels on the command line instead.
    const Imath::V2i size = MPlayPipeAlgo::windowSize( dataWindow );
    std::string headers;
    MPlayPipeAlgo::appendImageHeader( headers, size.x, size.y, int32_t( m_planes.size() ) );
    for ( size_t i = 0; i < m_planes.size(); ++i )
    {
        MPlayPipeAlgo::appendPlaneHeader( headers, int32_t( i ), m_planes[i].name,
                                          int32_t( m_planes[i].channelNames.size() ) );
    }
    // The headers must precede every tile. A viewer that has already gone does not make the
    // constructor throw; it only sets m_writeFailed.
    writeToViewer( headers.data(), headers.size() );
}

MPlayDisplayDriver::~MPlayDisplayDriver()
{
    closePipe();
}

void MPlayDisplayDriver::imageData( const Imath::Box2i &box, const float *data, size_t dataSize )
{
    // Tested before m_writeFailed, so a bucket sent after imageClose() throws even if the viewer
    // was lost earlier.
    if ( m_pipe < 0 )
    {
        throw Tavik::Exception( "MPlayDisplayDriver::imageData: the image is closed" );
    }

    const uint64_t pixels = box.isEmpty() ? 1 : Tavik::boxPixelCount( box );
    const uint64_t channelCount = channelNames().size();
    // Dividing first avoids a wrapped product: a count too large for 64 bits becomes UINT64_MAX
    // and fails the size test below. The max() keeps an image without channels from dividing by
    // zero.
    const uint64_t needed =
        pixels > UINT64_MAX / std::max<uint64_t>( channelCount, 1 ) ? UINT64_MAX : pixels * channelCount;
    if ( needed > dataSize )
    {
        throw Tavik::Exception(
            boost::str( boost::format( "MPlayDisplayDriver::imageData: the bucket (%d, %d)-(%d, %d) needs %d "
                                       "values but holds %d" ) %
                        box.min.x % box.min.y % box.max.x % box.max.y % needed % dataSize ) );
    }
    // A lost viewer does not stop the render: its buckets are dropped silently, though their size
    // is still checked above.
    if ( m_writeFailed || m_planes.empty() )
    {
        return;
    }

    // Whole tiles, all planes at once, so that the viewer gets the bucket in one write. The buffer holds
    // floats, the headers' integers copied in as their bits.
    const size_t n = size_t( channelCount );
    const size_t pixelCount = size_t( pixels );
    const size_t headerFloats = MPlayPipeAlgo::g_headerSize / sizeof( float );
    // The size is exact because groupPlanes() puts each channel in one plane. An RGB and a
    // one-channel plane with a 64 x 64 bucket take two headers plus 4 * 4096 = 16384 values. The
    // buffer is a member reused between calls, so calls on one driver must not overlap.
    m_buffer.resize( m_planes.size() * headerFloats + size_t( needed ) );
    float *out = m_buffer.data();
    std::string header;
    for ( size_t i = 0; i < m_planes.size(); ++i )
    {
        header.clear();
        MPlayPipeAlgo::appendTileHeader( header, int32_t( i ), box );
        std::memcpy( out, header.data(), MPlayPipeAlgo::g_headerSize );
        out += headerFloats;

        const std::vector<size_t> &indices = m_planes[i].channelIndices;
        switch ( indices.size() )
        {
        case 1:
            gather<1>( out, data, pixelCount, n, indices.data() );
            break;
        case 3:
            gather<3>( out, data, pixelCount, n, indices.data() );
            break;
        // Four channels are all that is left here, since groupPlanes() lets through counts of 1, 3
        // and 4. Another count would need its own case.
        default:
            gather<4>( out, data, pixelCount, n, indices.data() );
            break;
        }
        out += pixelCount * indices.size();
    }
    writeToViewer( m_buffer.data(), m_buffer.size() * sizeof( float ) );
}

void MPlayDisplayDriver::imageClose()
{
    closePipe();
}

// Each tile header carries its own box, so buckets may arrive in any order.
bool MPlayDisplayDriver::scanLineOrderOnly() const
{
    return false;
}

// MPlayPipeAlgo::readStream() adds up the pixels each plane receives and rejects more than the
// window holds, so a region sent twice would count twice.
bool MPlayDisplayDriver::acceptsRepeatedData() const
{
    return false;
}

// closePipe() sets this once the viewer has been waited for, so read it after imageClose().
int MPlayDisplayDriver::viewerExitStatus() const
{
    return m_viewerExitStatus;
}

const std::vector<MPlayDisplayDriver::Plane> &MPlayDisplayDriver::planes() const
{
    return m_planes;
}

// Returns the names reordered so that each layer's channels are adjacent, as groupPlanes() needs.
// {"B", "diffuse.R", "G", "R", "diffuse.G", "diffuse.B"} becomes R, G, B, diffuse.R, diffuse.G,
// diffuse.B.
std::vector<std::string> MPlayDisplayDriver::channelOrder( const std::vector<std::string> &channelNames,
                                                           std::vector<Plane> *leftOut )
{
    // Layers by first appearance; the channels without a layer are always the first entry.
    std::vector<Plane> layers( 1, Plane{ "C", {}, {} } );
    for ( size_t i = 0; i < channelNames.size(); ++i )
    {
        const std::string &name = channelNames[i];
        // The first dot splits the name, so "a.b.R" belongs to layer "a" with the local name
        // ".b.R".
        const size_t dot = name.find( '.' );
        const bool dotted = dot != std::string::npos;
        const std::string layer = dotted ? name.substr( 0, dot ) : std::string();
        auto it = dotted ? std::find_if( layers.begin() + 1, layers.end(),
                                         [&]( const Plane &p ) { return p.name == layer; } )
                         : layers.begin();
        if ( it == layers.end() )
        {
            layers.push_back( Plane{ layer, {}, {} } );
            // push_back() may have moved the elements, so the iterator has to be taken afresh.
            it = layers.end() - 1;
        }
        it->channelNames.push_back( dotted ? name.substr( dot ) : name );
        it->channelIndices.push_back( i );
    }

    std::vector<std::string> order;
    if ( leftOut )
    {
        leftOut->clear();
    }
    for ( const Plane &layer : layers )
    {
        const size_t count = layer.channelNames.size();
        if ( count == 0 )
        {
            continue;
        }
        // A layer of, say, two channels would make groupPlanes() throw, so it is kept out of the
        // order and reported through `leftOut` if the caller passed one.
        if ( !MPlayPipeAlgo::isPlaneChannelCount( int64_t( count ) ) )
        {
            if ( leftOut )
            {
                leftOut->push_back( layer );
            }
            continue;
        }
        std::vector<bool> taken( count, false );
        // R, G, B and A come first, then the rest in their given order: "A", "Z", "R" becomes R,
        // A, Z. `taken` keeps a channel from being listed in both passes.
        for ( const char *first : { "R", "G", "B", "A" } )
        {
            for ( size_t i = 0; i < count; ++i )
            {
                const std::string &local = layer.channelNames[i];
                const std::string suffix = local[0] == '.' ? local.substr( 1 ) : local;
                if ( !taken[i] && suffix == first )
                {
                    order.push_back( channelNames[layer.channelIndices[i]] );
                    taken[i] = true;
                }
            }
        }
        for ( size_t i = 0; i < count; ++i )
        {
            if ( !taken[i] )
            {
                order.push_back( channelNames[layer.channelIndices[i]] );
            }
        }
    }
    return order;
}

// A plane is a run of neighbouring channels of one layer; a layer that comes back later starts a
// second plane. "R", "G", "diffuse.R", "B" gives runs of 2, 1 and 1, and the first makes this
// throw. No names give no planes.
std::vector<MPlayDisplayDriver::Plane>
MPlayDisplayDriver::groupPlanes( const std::vector<std::string> &channelNames )
{
    std::vector<Plane> planes;
    for ( size_t i = 0; i < channelNames.size(); ++i )
    {
        const std::string &name = channelNames[i];
        const size_t dot = name.find( '.' );
        const std::string layer = dot == std::string::npos ? "C" : name.substr( 0, dot );
        const std::string local = dot == std::string::npos ? name : name.substr( dot );
        if ( planes.empty() || planes.back().name != layer )
        {
            planes.push_back( Plane{ layer, {}, {} } );
        }
        planes.back().channelNames.push_back( local );
        planes.back().channelIndices.push_back( i );
    }

    for ( size_t i = 0; i < planes.size(); ++i )
    {
        const size_t count = planes[i].channelNames.size();
        if ( !MPlayPipeAlgo::isPlaneChannelCount( int64_t( count ) ) )
        {
            throw Tavik::Exception( "MPlayDisplayDriver only supports 1, 3, and 4 channel images" );
        }
        // Brings the plane without a layer to the front by a swap, so diffuse, depth, C becomes C,
        // depth, diffuse. The indices move with their plane and still point into the bucket's
        // pixels.
        if ( i != 0 && planes[i].name == "C" )
        {
            std::swap( planes[0], planes[i] );
        }
    }
    return planes;
}

std::vector<std::string> MPlayDisplayDriver::commandLine( const Imath::Box2i &displayWindow,
                                                          const Tavik::CompoundData *parameters )
{
    // For a display window of (0, 0)-(639, 479) this gives: imdisplay -f -p -o 0 0 -Z 640 480.
    // Extra words follow at the end, and an empty program name keeps the default.
    std::vector<std::string> arguments = { g_viewerProgram, "-f", "-p" };
    for ( const std::string &argument : MPlayPipeAlgo::windowArguments( displayWindow ) )
    {
        arguments.push_back( argument );
    }
    if ( parameters )
    {
        const Tavik::StringData *program = parameters->member<Tavik::StringData>( g_programKey );
        if ( program && !program->readable().empty() )
        {
            arguments[0] = program->readable();
        }
        if ( const Tavik::StringData *extra = parameters->member<Tavik::StringData>( g_extraArgumentsKey ) )
        {
            for ( const std::string &word : CommandLineAlgo::splitWords( extra->readable() ) )
            {
                arguments.push_back( word );
            }
        }
    }
    return arguments;
}

// Blocks while the pipe is full and returns when all bytes are written or a write has failed.
// Failure is recorded in m_writeFailed, not thrown.
void MPlayDisplayDriver::writeToViewer( const void *bytes, size_t size )
{
    if ( m_writeFailed )
    {
        return;
    }

    // A write to a pipe whose reader has gone raises SIGPIPE in the writing thread, which would end a
    // host that keeps the default action. Holding the signal back for the write and taking it
    // afterwards leaves the host's disposition and any signal already pending as they were.
    sigset_t pipeSignal;
    sigemptyset( &pipeSignal );
    sigaddset( &pipeSignal, SIGPIPE );
    sigset_t previousMask;
    pthread_sigmask( SIG_BLOCK, &pipeSignal, &previousMask );
    sigset_t pending;
    sigpending( &pending );
    // Has to be sampled before the write: afterwards the host's own SIGPIPE could not be told from
    // the one raised here.
    const bool alreadyPending = sigismember( &pending, SIGPIPE );

    const char *next = static_cast<const char *>( bytes );
    size_t left = size;
    bool brokenPipe = false;
    while ( left )
    {
        const ssize_t written = write( m_pipe, next, left );
        if ( written < 0 )
        {
            if ( errno == EINTR )
            {
                continue;
            }
            brokenPipe = errno == EPIPE;
            m_writeFailed = true;
            break;
        }
        // A pipe may accept only part of the data, so the loop goes on from the first unsent byte.
        next += written;
        left -= size_t( written );
    }

    // The signal must be taken while still blocked, as restoring the mask would deliver it. The
    // zero timeout returns at once if there is none.
    if ( brokenPipe && !alreadyPending )
    {
        const timespec noWait = { 0, 0 };
        while ( sigtimedwait( &pipeSignal, nullptr, &noWait ) < 0 && errno == EINTR )
        {
        }
    }
    pthread_sigmask( SIG_SETMASK, &previousMask, nullptr );
}

// Does nothing on a second call, so the destructor may follow imageClose(). The close has to come
// before the wait: a viewer reading to the end of its input would otherwise not exit, and
// waitpid() would block forever.
void MPlayDisplayDriver::closePipe()
{
    if ( m_pipe < 0 )
    {
        return;
    }
    close( m_pipe );
    m_pipe = -1;
    int status = 0;
    pid_t waited;
    while ( ( waited = waitpid( m_viewer, &status, 0 ) ) < 0 && errno == EINTR )
    {
    }
    if ( waited == m_viewer )
    {
        // Follows the shell's convention: exit code 3 gives 3, and death by signal 15 gives 128 +
        // 15 = 143.
        m_viewerExitStatus = WIFEXITED( status )     ? WEXITSTATUS( status )
                             : WIFSIGNALED( status ) ? 128 + WTERMSIG( status )
                                                     : -1;
    }
    m_viewer = -1;
}
