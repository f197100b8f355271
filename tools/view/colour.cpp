// The viewer's colour configuration: see colour.h.
#include "colour.h"

#include "Tavik/Exception.h"
#include "TavikImage/ColorAlgo.h"

#include <cstring>
#include <list>
#include <mutex>
#include <utility>

using namespace TavikImage;

namespace TavikImageTool
{

namespace ViewColour
{

namespace
{

// Longer than any display or view name; a longer one is no name but a greedy page.
const size_t g_maxNameBytes = 256;
// Baked cubes kept for the pages that switch between a few views (each is some megabytes).
const size_t g_keptLuts = 4;

// Texts from outside (a configuration's names, OpenColorIO's reasons) may hold bytes that are not
// UTF-8; they are replaced rather than failing the whole message.
std::string dumped( const nlohmann::json &value )
{
    return value.dump( -1, ' ', false, nlohmann::json::error_handler_t::replace );
}

std::string sceneSpace()
{
    const std::string scene = ColorAlgo::colorSpaceName( "scene_linear" );
    return scene.empty() ? ColorAlgo::colorSpaceName( "linear" ) : scene;
}

void putU32( std::string &bytes, size_t offset, uint32_t value )
{
    for ( int i = 0; i < 4; ++i )
    {
        bytes[offset + size_t( i )] = char( ( value >> ( 8 * i ) ) & 0xff );
    }
}

std::shared_ptr<std::string> lutMessage( const ColorAlgo::ViewLut &lut )
{
    auto message =
        std::make_shared<std::string>( g_lutHeaderSize + lut.values.size() * sizeof( float ), '\0' );
    putU32( *message, 0, g_lutMessage );
    putU32( *message, 4, uint32_t( lut.size ) );
    putU32( *message, 8, uint32_t( lut.values.size() ) );
    std::memcpy( &( *message )[g_lutHeaderSize], lut.values.data(), lut.values.size() * sizeof( float ) );
    return message;
}

struct Kept
{
    std::string display;
    std::string view;
    LutAnswer answer;
};

std::mutex g_keptMutex;
// The newest first.
std::list<Kept> g_kept;

} // namespace

const nlohmann::json &colours()
{
    static const nlohmann::json value = []
    {
        nlohmann::json displays = nlohmann::json::array();
        for ( const ColorAlgo::Display &display : ColorAlgo::displays() )
        {
            displays.push_back( { { "name", display.name },
                                  { "views", display.views },
                                  { "defaultView", display.defaultView } } );
        }
        const nlohmann::json described = {
            { "source", ColorAlgo::sourceName( ColorAlgo::configuration().source ) },
            { "scene", sceneSpace() },
            { "displays", displays },
            { "defaultDisplay", ColorAlgo::defaultDisplay() },
            { "lutSize", g_lutSize } };
        return nlohmann::json::parse( dumped( described ) );
    }();
    return value;
}

std::optional<LutRequest> lutRequest( const nlohmann::json &request )
{
    for ( const char *key : { "display", "view" } )
    {
        if ( !request.contains( key ) || !request[key].is_string() ||
             request[key].get_ref<const std::string &>().size() > g_maxNameBytes )
        {
            return std::nullopt;
        }
    }
    return LutRequest{ request["display"].get<std::string>(), request["view"].get<std::string>() };
}

LutAnswer bake( const LutRequest &request )
{
    {
        std::lock_guard<std::mutex> lock( g_keptMutex );
        for ( auto it = g_kept.begin(); it != g_kept.end(); ++it )
        {
            if ( it->display == request.display && it->view == request.view )
            {
                g_kept.splice( g_kept.begin(), g_kept, it );
                return it->answer;
            }
        }
    }
    nlohmann::json text = { { "type", "lut" }, { "display", request.display }, { "view", request.view } };
    LutAnswer answer;
    try
    {
        const ColorAlgo::ViewLut lut =
            ColorAlgo::bakeView( request.display, request.view, sceneSpace(), g_lutSize );
        text["size"] = lut.size;
        text["offset"] = lut.offset;
        text["top"] = lut.top;
        text["inputSpace"] = lut.inputSpace;
        answer.binary = lutMessage( lut );
    }
    catch ( const std::exception &e )
    {
        // Unknown names are the page's mistake and leave nothing behind to keep.
        text["error"] = e.what();
        answer.text = dumped( text );
        return answer;
    }
    answer.text = dumped( text );
    std::lock_guard<std::mutex> lock( g_keptMutex );
    g_kept.push_front( { request.display, request.view, answer } );
    if ( g_kept.size() > g_keptLuts )
    {
        g_kept.pop_back();
    }
    return answer;
}

} // namespace ViewColour

} // namespace TavikImageTool
