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

int parseInt( const std::string &option, const char *text )
{
    errno = 0;
    char *end = nullptr;
    const long value = std::strtol( text, &end, 10 );
    if ( !*text || *end || errno == ERANGE || value < INT_MIN || value > INT_MAX )
    {
        throw UsageError( option + " takes integers, not \"" + text + "\"" );
    }
    return int( value );
}

struct Options
{
    bool haveOrigin = false;
    bool haveSize = false;
    Imath::V2i origin;
    Imath::V2i size;
    std::string output;
};

Options parseArguments( const std::vector<std::string> &arguments )
{
    Options options;
    for ( size_t i = 0; i < arguments.size(); ++i )
    {
        const std::string &argument = arguments[i];
        if ( argument == "-o" || argument == "-Z" )
        {
            if ( i + 2 >= arguments.size() )
            {
                throw UsageError( argument + " takes two integers" );
            }
            const Imath::V2i value( parseInt( argument, arguments[i + 1].c_str() ),
                                    parseInt( argument, arguments[i + 2].c_str() ) );
            i += 2;
            if ( argument == "-o" )
            {
                options.origin = value;
                options.haveOrigin = true;
            }
            else
            {
                if ( value.x < 1 || value.y < 1 )
                {
                    throw UsageError( "-Z takes a positive width and height, not " +
                                      std::to_string( value.x ) + " " + std::to_string( value.y ) );
                }
                options.size = value;
                options.haveSize = true;
            }
        }
        else if ( argument == "--output" )
        {
            if ( i + 1 >= arguments.size() )
            {
                throw UsageError( "--output takes a file name" );
            }
            options.output = arguments[++i];
        }
        // Anything else ("-f", "-p" and options of the viewer that this program does not act on) is
        // only recorded.
    }

    if ( !options.haveOrigin || !options.haveSize )
    {
        throw UsageError( "-o X Y and -Z WIDTH HEIGHT are required" );
    }
    for ( int axis = 0; axis < 2; ++axis )
    {
        if ( int64_t( options.origin[axis] ) + options.size[axis] - 1 > INT_MAX )
        {
            throw UsageError( "the display window of -o and -Z reaches past the largest coordinate" );
        }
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

        const Imath::Box2i displayWindow( options.origin, options.origin + options.size - Imath::V2i( 1 ) );
        ImagePrimitivePtr image = MPlayPipeAlgo::assembleImage( stream, displayWindow );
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
