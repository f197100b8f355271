// The viewer-side program of the external viewer driver for tavik-image view: takes the viewer's command
// line, reads the viewer stream from standard input and hands the image it describes to a running
// `tavik-image view` through its display port, starting a viewer first when none runs. `tavik-image
// show` uses it when no other viewer program is installed.
//
// Usage: tavik-imdisplay -f -p -o X Y -Z WIDTH HEIGHT [OTHER ARGUMENTS...]
//
// The display window starts at (X, Y) and is WIDTH x HEIGHT pixels; "-n NAME" names the image (else it
// is "show"); other arguments are ignored. The viewer is found through the file that `view` writes (see
// tavik-view-state.h). The whole stream is read before the image is sent. Malformed input is reported
// on standard error and the program exits 1 (2 for arguments), sending nothing.
#include "tavik-view-state.h"

#include "Tavik/CompoundData.h"
#include "Tavik/Exception.h"
#include "Tavik/SimpleTypedData.h"
#include "TavikImage/DisplayDriver.h"
#include "TavikImage/MPlayPipeAlgo.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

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

std::filesystem::path ownDirectory()
{
    std::error_code error;
    const std::filesystem::path self = std::filesystem::read_symlink( "/proc/self/exe", error );
    return error ? std::filesystem::path( "." ) : self.parent_path();
}

// The image's name in the viewer: imdisplay's "-n NAME", else "show".
std::string imageName( int argc, char **argv )
{
    for ( int i = 1; i + 1 < argc; ++i )
    {
        if ( std::string( argv[i] ) == "-n" && *argv[i + 1] )
        {
            return argv[i + 1];
        }
    }
    return "show";
}

void send( const ImagePrimitive &image, const TavikImageTool::RunningViewer &viewer, const std::string &name )
{
    const int port = viewer.port;
    std::vector<std::string> names;
    image.channelNames( names );
    Tavik::CompoundDataPtr parameters = new Tavik::CompoundData;
    parameters->writable()["displayHost"] = new Tavik::StringData( "127.0.0.1" );
    parameters->writable()["displayPort"] = new Tavik::StringData( std::to_string( port ) );
    parameters->writable()["remoteDisplayType"] = new Tavik::StringData( "ImageDisplayDriver" );
    parameters->writable()["handle"] = new Tavik::StringData( name );
    if ( !viewer.secret.empty() )
    {
        parameters->writable()["displaySecret"] = new Tavik::StringData( viewer.secret );
    }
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
        TavikImageTool::RunningViewer viewer = TavikImageTool::runningViewer( stateFile );
        if ( viewer.port < 0 )
        {
            TavikImageTool::startViewer( ( ownDirectory() / "tavik-image" ).string(), stateFile, std::cerr );
            viewer = TavikImageTool::runningViewer( stateFile );
            if ( viewer.port < 0 )
            {
                throw std::runtime_error( "the viewer that was started ended before it took the image" );
            }
        }
        send( *image, viewer, imageName( argc, argv ) );
        return 0;
    }
    catch ( const std::exception &e )
    {
        std::cerr << g_program << ": " << e.what() << std::endl;
        return 1;
    }
}
