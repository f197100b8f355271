// Helpers shared by the image file tests: a scratch directory, running the OpenImageIO command-line
// tools (the independent peers that make and check files), and building small images in code.
#pragma once

#include "Tavik/VectorTypedData.h"
#include "TavikImage/ImagePrimitive.h"
#include "helpers/TestFiles.h"

#include <Imath/ImathBox.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/wait.h>

namespace ImageFileTest
{

// A fresh, empty directory under TAVIK_TEST_TMP for one test.
inline std::string scratchDirectory( const std::string &name )
{
    return TestFiles::scratchDirectory( name ).string();
}

struct CommandResult
{
    int status;
    std::string output;
};

// Runs a shell command, capturing standard output and standard error together.
inline CommandResult run( const std::string &command )
{
    CommandResult result{ -1, std::string() };
    FILE *pipe = popen( ( command + " 2>&1" ).c_str(), "r" );
    if ( !pipe )
    {
        return result;
    }
    char buffer[4096];
    size_t n;
    while ( ( n = fread( buffer, 1, sizeof( buffer ), pipe ) ) > 0 )
    {
        result.output.append( buffer, n );
    }
    const int status = pclose( pipe );
    result.status = WIFEXITED( status ) ? WEXITSTATUS( status ) : -1;
    return result;
}

// Runs a command that must succeed; its output otherwise becomes the failure.
inline std::string runChecked( const std::string &command )
{
    CommandResult result = run( command );
    if ( result.status != 0 )
    {
        throw std::runtime_error( "command failed: " + command + "\n" + result.output );
    }
    return result.output;
}

inline std::string quote( const std::string &s )
{
    return "'" + s + "'";
}

// `iinfo -v` of a file: resolution, windows, channel list, pixel type and every attribute.
inline std::string iinfo( const std::string &file )
{
    return runChecked( "iinfo -v " + quote( file ) );
}

using TestFiles::readFile;
using TestFiles::writeFile;

inline Imath::Box2i box( int minX, int minY, int maxX, int maxY )
{
    return Imath::Box2i( Imath::V2i( minX, minY ), Imath::V2i( maxX, maxY ) );
}

// A float image whose channel `names[c]` holds value( c, x, y ) at pixel (x, y).
inline TavikImage::ImagePrimitivePtr makeImage( const Imath::Box2i &dataWindow,
                                                const Imath::Box2i &displayWindow,
                                                const std::vector<std::string> &names,
                                                const std::function<float( int, int, int )> &value )
{
    TavikImage::ImagePrimitivePtr image = new TavikImage::ImagePrimitive( dataWindow, displayWindow );
    for ( size_t c = 0; c < names.size(); ++c )
    {
        std::vector<float> &values = image->createChannel<float>( names[c] )->writable();
        size_t i = 0;
        for ( int y = dataWindow.min.y; y <= dataWindow.max.y; ++y )
        {
            for ( int x = dataWindow.min.x; x <= dataWindow.max.x; ++x )
            {
                values[i++] = value( int( c ), x, y );
            }
        }
    }
    return image;
}

// The sRGB transfer functions of IEC 61966-2-1.
inline double srgbToLinear( double v )
{
    return v <= 0.04045 ? v / 12.92 : std::pow( ( v + 0.055 ) / 1.055, 2.4 );
}

inline double linearToSrgb( double v )
{
    return v <= 0.0031308 ? v * 12.92 : 1.055 * std::pow( v, 1.0 / 2.4 ) - 0.055;
}

// Cineon printing density (white 685, black 95 of 1023, 0.002 density per code, gamma 0.6, black
// offset so that code 95 is 0): a 10-bit code to linear light, and linear light to a code.
inline double cineonToLinear( double code )
{
    const double black = std::pow( 10.0, ( 95.0 - 685.0 ) * 0.002 / 0.6 );
    return ( std::pow( 10.0, ( code - 685.0 ) * 0.002 / 0.6 ) - black ) / ( 1.0 - black );
}

inline double linearToCineon( double v )
{
    const double black = std::pow( 10.0, ( 95.0 - 685.0 ) * 0.002 / 0.6 );
    return 685.0 + std::log10( v * ( 1.0 - black ) + black ) * 0.6 / 0.002;
}

// The bundled colour configuration as the build tree holds it.
inline std::string bundledColourConfiguration()
{
    return TAVIK_BINARY_DIR "/share/TavikImage/ocio/config.ocio";
}

} // namespace ImageFileTest
