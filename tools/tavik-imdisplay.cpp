// The viewer-side program of the external viewer driver for tavik-image view: takes the viewer's command
// line, reads the viewer stream from standard input and hands the image it describes to a running
// `tavik-image view` through its display port, starting a viewer first when none runs. `tavik-image
// show` uses it when no other viewer program is installed.
//
// Usage: tavik-imdisplay -f -p -o X Y -Z WIDTH HEIGHT [OTHER ARGUMENTS...]
//
// The display window starts at (X, Y) and is WIDTH x HEIGHT pixels; other arguments are ignored. The
// viewer is found through the file that `view` writes (see tavik-view-state.h). The whole stream is read
// before the image is sent. Malformed input is reported on standard error and the program exits 1
// (2 for arguments), sending nothing.
#include "tavik-view-state.h"

#include "Tavik/CompoundData.h"
#include "Tavik/Exception.h"
#include "Tavik/SimpleTypedData.h"
#include "TavikImage/DisplayDriver.h"
#include "TavikImage/MPlayPipeAlgo.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

extern char **environ;

using namespace TavikImage;

namespace
{

const char *const g_program = "tavik-imdisplay";

struct UsageError : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

Imath::Box2i displayWindow( int argc, char **argv )
{
    try
    {
        return MPlayPipeAlgo::parseWindowArguments( std::vector<std::string>( argv + 1, argv + argc ) );
    }
    catch ( const Tavik::InvalidArgumentException &e )
    {
        throw UsageError( e.what() );
    }
}

// The display port of a running viewer, or -1.
int viewerPort( const std::filesystem::path &stateFile )
{
    if ( !TavikImageTool::trustedStateFile( stateFile ) )
    {
        return -1;
    }
    std::ifstream in( stateFile );
    const nlohmann::json state = nlohmann::json::parse( in, nullptr, false );
    if ( state.is_discarded() || !state.is_object() || !state.contains( "displayPort" ) ||
         !state["displayPort"].is_number_unsigned() || state["displayPort"].get<unsigned>() > 65535 ||
         !state.contains( "pid" ) || !state["pid"].is_number_integer() )
    {
        return -1;
    }
    // A viewer that ended without cleaning up leaves a file naming a process that is gone.
    if ( kill( state["pid"].get<pid_t>(), 0 ) != 0 && errno == ESRCH )
    {
        return -1;
    }
    return int( state["displayPort"].get<unsigned>() );
}

std::filesystem::path ownDirectory()
{
    std::error_code error;
    const std::filesystem::path self = std::filesystem::read_symlink( "/proc/self/exe", error );
    return error ? std::filesystem::path( "." ) : self.parent_path();
}

// Starts `tavik-image view` (the one installed beside this program) in a session of its own, so that it
// outlives the renderer that started this program; its output (the page's URL) goes where ours goes.
void startViewer( const std::filesystem::path &stateFile )
{
    const std::string tool = ( ownDirectory() / "tavik-image" ).string();
    std::vector<std::string> arguments = { tool, "view", "--state-file", stateFile.string() };
    const char *display = std::getenv( "DISPLAY" );
    const char *wayland = std::getenv( "WAYLAND_DISPLAY" );
    if ( ( display && *display ) || ( wayland && *wayland ) )
    {
        arguments.push_back( "--open" );
    }
    std::vector<char *> argv;
    for ( std::string &argument : arguments )
    {
        argv.push_back( &argument[0] );
    }
    argv.push_back( nullptr );
    posix_spawnattr_t attributes;
    posix_spawnattr_init( &attributes );
    posix_spawnattr_setflags( &attributes, POSIX_SPAWN_SETSID );
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init( &actions );
    posix_spawn_file_actions_addopen( &actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0 );
    pid_t pid;
    const int error = posix_spawn( &pid, tool.c_str(), &actions, &attributes, argv.data(), environ );
    posix_spawn_file_actions_destroy( &actions );
    posix_spawnattr_destroy( &attributes );
    if ( error )
    {
        throw std::runtime_error( "cannot start " + tool + ": " + std::strerror( error ) );
    }
    std::cerr << g_program << ": started a viewer (process " << pid << ")" << std::endl;
}

void send( const ImagePrimitive &image, int port )
{
    std::vector<std::string> names;
    image.channelNames( names );
    Tavik::CompoundDataPtr parameters = new Tavik::CompoundData;
    parameters->writable()["displayHost"] = new Tavik::StringData( "127.0.0.1" );
    parameters->writable()["displayPort"] = new Tavik::StringData( std::to_string( port ) );
    parameters->writable()["remoteDisplayType"] = new Tavik::StringData( "ImageDisplayDriver" );
    parameters->writable()["handle"] = new Tavik::StringData( "show" );
    DisplayDriverPtr driver = DisplayDriver::create( "ClientDisplayDriver", image.getDisplayWindow(),
                                                     image.getDataWindow(), names, parameters );
    const Imath::Box2i window = image.getDataWindow();
    const int width = window.max.x - window.min.x + 1;
    std::vector<const std::vector<float> *> channels;
    for ( const std::string &name : names )
    {
        channels.push_back(
            &Tavik::runTimeCast<const Tavik::FloatVectorData>( image.channels.at( name ).get() )
                 ->readable() );
    }
    std::vector<float> bucket;
    for ( int y0 = window.min.y; y0 <= window.max.y; y0 += 64 )
    {
        const int y1 = std::min( window.max.y, y0 + 63 );
        bucket.clear();
        for ( int y = y0; y <= y1; ++y )
        {
            const size_t row = size_t( y - window.min.y ) * size_t( width );
            for ( int x = 0; x < width; ++x )
            {
                for ( const std::vector<float> *channel : channels )
                {
                    bucket.push_back( ( *channel )[row + size_t( x )] );
                }
            }
        }
        driver->imageData( Imath::Box2i( Imath::V2i( window.min.x, y0 ), Imath::V2i( window.max.x, y1 ) ),
                           bucket.data(), bucket.size() );
    }
    driver->imageClose();
}

} // namespace

int main( int argc, char **argv )
{
    Imath::Box2i window;
    try
    {
        window = displayWindow( argc, argv );
    }
    catch ( const UsageError &e )
    {
        std::cerr << g_program << ": " << e.what() << std::endl;
        return 2;
    }
    try
    {
        std::cin.exceptions( std::ios::badbit );
        const MPlayPipeAlgo::Stream stream = MPlayPipeAlgo::readStream( std::cin );
        ImagePrimitivePtr image = MPlayPipeAlgo::assembleImage( stream, window );

        const std::filesystem::path stateFile = TavikImageTool::viewStateFile();
        int port = viewerPort( stateFile );
        if ( port < 0 )
        {
            startViewer( stateFile );
            // Bounded: a viewer that has not said where it is within 30 seconds will not.
            for ( int i = 0; i < 300 && port < 0; ++i )
            {
                std::this_thread::sleep_for( std::chrono::milliseconds( 100 ) );
                port = viewerPort( stateFile );
            }
            if ( port < 0 )
            {
                throw std::runtime_error( "the viewer that was started did not write " + stateFile.string() );
            }
        }
        send( *image, port );
        return 0;
    }
    catch ( const std::exception &e )
    {
        std::cerr << g_program << ": " << e.what() << std::endl;
        return 1;
    }
}
