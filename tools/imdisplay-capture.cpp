// Stands in for the external image viewer that the viewer display driver starts: it takes the viewer's
// command line, reads the viewer stream from standard input, checks it, and writes the image it
// describes to a file, so that what a driver sends can be inspected without the viewer.
//
// Usage: imdisplay-capture -f -p -o X Y -Z WIDTH HEIGHT [--output FILE] [OTHER ARGUMENTS...]
//
// The display window starts at (X, Y) and is WIDTH x HEIGHT pixels. The image is written through the
// writer registry, so the extension of FILE chooses the format (".tvo", the object store, keeps every
// bit of every value); without --output the environment variable TAVIK_IMDISPLAY_OUTPUT names the file. Every
// argument after the program name, other arguments included, is kept in the image's blind data as the string
// vector "imdisplayArguments". Malformed input or arguments are reported on standard error, and the program
// then exits with 1 (input, output) or 2 (arguments) without writing anything.
#include "Tavik/CompoundData.h"
#include "Tavik/Exception.h"
#include "Tavik/VectorTypedData.h"
#include "Tavik/Writer.h"
#include "TavikImage/MPlayPipeAlgo.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

using namespace TavikImage;

namespace
{

const char *const g_program = "imdisplay-capture";

struct UsageError : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

struct Options
{
    Imath::Box2i displayWindow;
    std::string output;
};

Options parseArguments( const std::vector<std::string> &arguments )
{
    Options options;
    std::vector<std::string> others;
    try
    {
        options.displayWindow = MPlayPipeAlgo::parseWindowArguments( arguments, &others );
    }
    catch ( const Tavik::InvalidArgumentException &e )
    {
        throw UsageError( e.what() );
    }
    for ( size_t i = 0; i < others.size(); ++i )
    {
        if ( others[i] == "--output" )
        {
            if ( i + 1 >= others.size() )
            {
                throw UsageError( "--output takes a file name" );
            }
            options.output = others[++i];
        }
        // Anything else ("-f", "-p" and options of the viewer that this program does not act on) is
        // only recorded.
    }
    if ( options.output.empty() )
    {
        const char *fromEnvironment = std::getenv( "TAVIK_IMDISPLAY_OUTPUT" );
        if ( !fromEnvironment || !*fromEnvironment )
        {
            throw UsageError( "no output file: give --output FILE or set TAVIK_IMDISPLAY_OUTPUT" );
        }
        options.output = fromEnvironment;
    }
    return options;
}

} // namespace

int main( int argc, char **argv )
{
    const std::vector<std::string> arguments( argv + 1, argv + argc );

    Options options;
    try
    {
        options = parseArguments( arguments );
    }
    catch ( const UsageError &e )
    {
        std::cerr << g_program << ": " << e.what() << "\n"
                  << "usage: " << g_program
                  << " -f -p -o X Y -Z WIDTH HEIGHT [--output FILE] [ARGUMENTS...]\n";
        return 2;
    }

    try
    {
        std::ios::sync_with_stdio( false );
        const MPlayPipeAlgo::Stream stream = MPlayPipeAlgo::readStream( std::cin );

        ImagePrimitivePtr image = MPlayPipeAlgo::assembleImage( stream, options.displayWindow );
        image->blindData()->writable()["imdisplayArguments"] = new Tavik::StringVectorData( arguments );

        Tavik::Writer::create( image, options.output )->write();
    }
    catch ( const std::exception &e )
    {
        std::cerr << g_program << ": " << e.what() << "\n";
        return 1;
    }
    return 0;
}
