// The displays and views of the process-wide colour configuration, and views baked into cubes for
// viewers that look colours up on the GPU. Everything goes through the one configuration object that
// ColorConfiguration.cpp chose and checked; nothing here opens a configuration of its own.
#include "TavikImage/ColorAlgo.h"
#include "TavikImage/OpenImageIOAlgo.h"

#include "Tavik/Exception.h"
#include "Tavik/ErrorText.h"
#include "Tavik/QuotedText.h"

#include "ErrorText.h"

#include <algorithm>
#include <cmath>

using namespace OIIO;

namespace TavikImage
{

namespace ColorAlgo
{

namespace
{

// Names in error texts may come from a browser; a short prefix says enough.
const size_t g_quotedNameLimit = 64;

std::string quoted( const std::string &name )
{
    return Tavik::quotedText( name, g_quotedNameLimit );
}

std::vector<Display> listDisplays()
{
    std::vector<Display> result;
    const ColorConfig *config = OpenImageIOAlgo::colorConfig();
    for ( const std::string &name : config->getDisplayNames() )
    {
        Display display;
        display.name = name;
        display.views = config->getViewNames( name );
        const char *defaultView = config->getDefaultViewName( name );
        display.defaultView = defaultView ? defaultView : "";
        if ( display.defaultView.empty() && !display.views.empty() )
        {
            display.defaultView = display.views.front();
        }
        result.push_back( std::move( display ) );
    }
    return result;
}

} // namespace

const std::vector<Display> &displays()
{
    static const std::vector<Display> list = listDisplays();
    return list;
}

std::string defaultDisplay()
{
    const std::vector<Display> &list = displays();
    const char *name = OpenImageIOAlgo::colorConfig()->getDefaultDisplayName();
    if ( name &&
         std::any_of( list.begin(), list.end(), [name]( const Display &d ) { return d.name == name; } ) )
    {
        return name;
    }
    return list.empty() ? std::string() : list.front().name;
}

float ViewLut::shaped( float linear ) const
{
    // NaN goes to 0 with the values below it.
    const float x = linear > 0.0f ? std::min( linear, top ) : 0.0f;
    return std::log2( ( x + offset ) / offset ) / std::log2( ( top + offset ) / offset );
}

float ViewLut::unshaped( float shapedValue ) const
{
    const float s = shapedValue > 0.0f ? std::min( shapedValue, 1.0f ) : 0.0f;
    if ( s == 0.0f )
    {
        return 0.0f;
    }
    if ( s == 1.0f )
    {
        return top;
    }
    return offset * std::exp2( s * std::log2( ( top + offset ) / offset ) ) - offset;
}

ViewLut bakeView( const std::string &display, const std::string &view, const std::string &inputSpace,
                  int size )
{
    if ( size < 2 || size > viewLutMaxSize )
    {
        throw Tavik::InvalidArgumentException(
            Tavik::errorText( "ColorAlgo::bakeView", "size must be 2 to " + std::to_string( viewLutMaxSize ) +
                                                         ", not " + std::to_string( size ) ) );
    }
    const std::vector<Display> &list = displays();
    const auto found = std::find_if( list.begin(), list.end(),
                                     [&display]( const Display &d ) { return d.name == display; } );
    if ( found == list.end() )
    {
        throw Tavik::InvalidArgumentException( Tavik::errorText(
            "ColorAlgo::bakeView", "the colour configuration has no display " + quoted( display ) ) );
    }
    if ( std::find( found->views.begin(), found->views.end(), view ) == found->views.end() )
    {
        throw Tavik::InvalidArgumentException( Tavik::errorText(
            "ColorAlgo::bakeView", "the display " + quoted( display ) + " has no view " + quoted( view ) ) );
    }
    const std::string space = checkedColorSpaceName( inputSpace );

    ColorConfig *config = OpenImageIOAlgo::colorConfig();
    // No looks given: the view's own looks apply, as they do for a display transform in OpenColorIO.
    ColorProcessorHandle processor = config->createDisplayTransform( display, view, space );
    if ( !processor )
    {
        const std::string reason = boundedErrorText( config->geterror() );
        throw Tavik::Exception( Tavik::errorText(
            "ColorAlgo::bakeView", "OpenColorIO cannot convert " + quoted( space ) + " to the view " +
                                       quoted( view ) + " of " + quoted( display ) +
                                       ( reason.empty() ? "" : " (" + reason + ")" ) ) );
    }

    ViewLut lut;
    lut.display = display;
    lut.view = view;
    lut.inputSpace = space;
    lut.size = size;
    lut.offset = viewLutOffset;
    lut.top = viewLutTop;
    std::vector<float> nodes( static_cast<size_t>( size ) );
    for ( int i = 0; i < size; ++i )
    {
        nodes[size_t( i )] = lut.unshaped( float( i ) / float( size - 1 ) );
    }
    const size_t n = size_t( size );
    lut.values.resize( n * n * n * 3 );
    float *out = lut.values.data();
    for ( size_t b = 0; b < n; ++b )
    {
        for ( size_t g = 0; g < n; ++g )
        {
            for ( size_t r = 0; r < n; ++r )
            {
                *out++ = nodes[r];
                *out++ = nodes[g];
                *out++ = nodes[b];
            }
        }
    }
    // One image of size * size rows: the processor runs over it in one call.
    const stride_t pixel = 3 * sizeof( float );
    processor->apply( lut.values.data(), size, size * size, 3, sizeof( float ), pixel, pixel * size );
    return lut;
}

} // namespace ColorAlgo

} // namespace TavikImage
