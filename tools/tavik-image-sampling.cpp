// The commands that sample images by median cut: mediancut (areas of equal energy and their
// centroids) and envlights (directional lights from an environment map, with a picture of them).
#include "tavik-image-common.h"

#include "Tavik/BoxAlgo.h"
#include "Tavik/CompoundObject.h"
#include "Tavik/VectorTypedData.h"
#include "TavikImage/EnvMapSampler.h"
#include "TavikImage/LuminanceOp.h"
#include "TavikImage/MedianCutSampler.h"

#include <cmath>
#include <iostream>
#include <memory>

using namespace Imath;
using namespace Tavik;
using namespace TavikImage;
using nlohmann::json;

namespace TavikImageTool
{

namespace
{

// Adds the luminance channel "Y" (the luminance op with its defaults), keeping the colour.
void addLuminance( const ImagePrimitivePtr &image )
{
    LuminanceOpPtr luminance = new LuminanceOp;
    luminance->inputParameter()->setValue( image );
    // With copying off, the channel is added to the caller's own image. The caller depends on
    // that, as the op's result is not returned.
    luminance->copyParameter()->setTypedValue( false );
    luminance->removeColorChannelsParameter()->setTypedValue( false );
    luminance->operate();
}

// Parallel lists: centroids[i] belongs to areas[i], and runMedianCut indexes both by the number of
// areas.
struct Areas
{
    std::vector<Box2i> areas;
    std::vector<V2f> centroids;
};

Areas medianCut( const ImagePrimitivePtr &image, const std::string &channel, int depth, int projection )
{
    MedianCutSamplerPtr sampler = new MedianCutSampler;
    sampler->imageParameter()->setValue( image );
    sampler->channelNameParameter()->setTypedValue( channel );
    sampler->subdivisionDepthParameter()->setNumericValue( depth );
    sampler->projectionParameter()->setNumericValue( projection );
    const MedianCutSampler::Samples samples = sampler->sample();
    // The lists are copied into the returned struct, so it stays valid after the sampler is gone.
    return { samples.areas->readable(), samples.centroids->readable() };
}

// Gives [[minX, minY], [maxX, maxY]], the layout promised in the help of --json. The corners are
// passed on as they are, with max inclusive.
json boxJson( const Box2i &box )
{
    return json::array(
        { json::array( { box.min.x, box.min.y } ), json::array( { box.max.x, box.max.y } ) } );
}

// --- mediancut

// The depth and projection start as the sampler's defaults (see addSamplingCommands).
struct MedianCutOptions
{
    std::string input;
    std::string channel;
    // Has no initialiser, so it must be set before parsing.
    int depth;
    std::string projection;
    // Inside this struct the name hides the JSON type; outside it, `options.json` is the flag and
    // plain `json` the type.
    bool json = false;
    ReadOptions read;
};

int runMedianCut( const MedianCutOptions &options )
{
    ImagePrimitivePtr image = readImage( options.input, options.read );
    std::string channel = options.channel;
    // Only an absent --channel leads to the fallback: an existing Y is used as it is, and one is
    // computed only when missing. A channel named explicitly goes straight to the sampler, so
    // `--channel Y` adds no luminance to an image without Y.
    if ( channel.empty() )
    {
        channel = "Y";
        if ( !image->channels.count( "Y" ) )
        {
            addLuminance( image );
        }
    }
    const Areas cut = medianCut( image, channel, options.depth,
                                 options.projection == "rectilinear" ? MedianCutSampler::Rectilinear
                                                                     : MedianCutSampler::LatLong );
    if ( options.json )
    {
        json areas = json::array();
        json centroids = json::array();
        // Both arrays are filled in one loop, so entry i of one matches entry i of the other in
        // the output.
        for ( size_t i = 0; i < cut.areas.size(); ++i )
        {
            areas.push_back( boxJson( cut.areas[i] ) );
            centroids.push_back(
                json::array( { floatJson( cut.centroids[i].x ), floatJson( cut.centroids[i].y ) } ) );
        }
        std::cout << json{ { "areas", areas }, { "centroids", centroids } }.dump() << "\n";
        return 0;
    }
    for ( size_t i = 0; i < cut.areas.size(); ++i )
    {
        std::cout << "area " << boxText( cut.areas[i] ) << " centroid (" << floatText( cut.centroids[i].x )
                  << ", " << floatText( cut.centroids[i].y ) << ")\n";
    }
    return 0;
}

// --- envlights

struct EnvLightsOptions
{
    std::string map;
    int depth;
    // Empty means no picture. The write options below concern the picture alone, since the lights
    // go to standard output.
    std::string preview;
    WriteOptions write;
    ReadOptions read;
};

// Blends `color` over the pixel (x, y) of the picture (in data-window pixels) by `opacity`.
void paint( std::vector<float> *rgb, const Box2i &window, int x, int y, const Color3f &color, float opacity )
{
    // Coordinates count from the window's corner, so a window from (10, 10) to (19, 14) accepts x
    // from 0 to 9 and y from 0 to 4. Pixels outside are dropped silently, which lets preview draw
    // the arms of a cross past the edge of the map.
    if ( x < 0 || y < 0 || x > window.max.x - window.min.x || y > window.max.y - window.min.y )
    {
        return;
    }
    // Rows are stored one after another: in a window 10 pixels wide, (3, 2) has index 23.
    const size_t index = size_t( y ) * size_t( boxWidth( window ) ) + size_t( x );
    for ( int c = 0; c < 3; ++c )
    {
        // Moves the value towards the colour by the share `opacity`: 0.2 painted with 1.0 at 0.6
        // becomes 0.68. An opacity of 1 replaces it.
        rgb[c][index] += ( color[c] - rgb[c][index] ) * opacity;
    }
}

// The map tone-mapped into 0 to 1 (v / (1 + v)), the borders between areas in half-transparent
// yellow (one line between neighbours: each area draws its top and left edges, and the edges it
// shares with the map's bottom and right) and a red cross on each light's centroid.
ImagePrimitivePtr preview( const ImagePrimitive *map, const Areas &cut )
{
    const Box2i &window = map->getDataWindow();
    // The last column and row counted from the window's corner, the coordinates that paint takes.
    const V2i last = window.max - window.min;
    ImagePrimitivePtr picture = new ImagePrimitive( window, window );
    std::vector<float> rgb[3];
    const char *names[3] = { "R", "G", "B" };
    for ( int c = 0; c < 3; ++c )
    {
        // Copies the channel, so the tone mapping and the drawing leave the map itself unchanged.
        // The map must hold R, G and B as float channels.
        rgb[c] = map->getChannel<float>( names[c] )->readable();
        for ( float &v : rgb[c] )
        {
            // Maps 1 to 0.5 and 3 to 0.75. Negative values and NaN fail the comparison and become
            // black.
            v = v > 0.0f ? v / ( 1.0f + v ) : 0.0f;
        }
    }
    const Color3f border( 1.0f, 0.85f, 0.1f );
    for ( const Box2i &area : cut.areas )
    {
        if ( area.isEmpty() )
        {
            continue;
        }
        for ( int x = area.min.x; x <= area.max.x; ++x )
        {
            paint( rgb, window, x, area.min.y, border, 0.6f );
            // The bottom edge is drawn only on the map's last row; elsewhere the top edge of the
            // area below serves as the line. The second condition spares an area one row high,
            // whose top and bottom are the same pixels: painting them twice at 0.6 would cover
            // 0.84 of the picture instead of 0.6.
            if ( area.max.y == last.y && area.max.y != area.min.y )
            {
                paint( rgb, window, x, area.max.y, border, 0.6f );
            }
        }
        // Starts one row down because the loop above has already painted the top left corner.
        for ( int y = area.min.y + 1; y <= area.max.y; ++y )
        {
            paint( rgb, window, area.min.x, y, border, 0.6f );
            // The same rule as for the bottom edge, applied to the map's last column and to areas
            // one column wide.
            if ( area.max.x == last.x && area.max.x != area.min.x )
            {
                paint( rgb, window, area.max.x, y, border, 0.6f );
            }
        }
    }
    const Color3f mark( 1.0f, 0.05f, 0.05f );
    // The crosses come after all the borders and are opaque, so no border line runs over a mark.
    for ( const V2f &centroid : cut.centroids )
    {
        // An infinite or NaN centroid has no pixel, and rounding it to an integer would give no
        // meaningful result.
        if ( !std::isfinite( centroid.x ) || !std::isfinite( centroid.y ) )
        {
            continue;
        }
        const int x = int( std::lround( centroid.x ) );
        const int y = int( std::lround( centroid.y ) );
        for ( int d = -2; d <= 2; ++d )
        {
            paint( rgb, window, x + d, y, mark, 1.0f );
            // At d = 0 both arms meet in the centre, which the horizontal arm has just painted. A
            // whole cross is nine pixels: five across and five down, sharing one.
            if ( d )
            {
                paint( rgb, window, x, y + d, mark, 1.0f );
            }
        }
    }
    for ( int c = 0; c < 3; ++c )
    {
        // The buffers are moved into the picture and not used again. Their size fits because the
        // picture was made with the map's data window.
        picture->createChannel<float>( names[c] )->writable() = std::move( rgb[c] );
    }
    return picture;
}

int runEnvLights( const EnvLightsOptions &options )
{
    ImagePrimitivePtr map = readImage( options.map, options.read );
    EnvMapSamplerPtr sampler = new EnvMapSampler;
    sampler->imageParameter()->setValue( map );
    sampler->subdivisionDepthParameter()->setNumericValue( options.depth );
    const EnvMapSampler::Lights lights = sampler->lights();
    const std::vector<V3f> &directions = lights.directions->readable();
    const std::vector<Color3f> &colors = lights.colors->readable();

    // One light a line, direction before colour.
    std::cout << "{\"lights\": [";
    // Stops at the shorter of the two lists, so that neither is read past its end.
    for ( size_t i = 0; i < directions.size() && i < colors.size(); ++i )
    {
        const V3f &d = directions[i];
        const Color3f &c = colors[i];
        // An ordered object keeps the order of insertion; the plain json type sorts its keys and
        // would put "color" before "direction".
        nlohmann::ordered_json light;
        light["direction"] = json::array( { floatJson( d.x ), floatJson( d.y ), floatJson( d.z ) } );
        light["color"] = json::array( { floatJson( c.x ), floatJson( c.y ), floatJson( c.z ) } );
        // The comma is written before each light but the first, so none trails after the last.
        // With no lights the array is empty and the output is still valid JSON.
        std::cout << ( i ? ",\n  " : "\n  " ) << light.dump();
    }
    std::cout << "\n]}\n";

    if ( !options.preview.empty() )
    {
        const Areas cut = { lights.areas->readable(), lights.centroids->readable() };
        writeImage( preview( map.get(), cut ), options.preview, options.write );
    }
    return 0;
}

} // namespace

// Follows the same pattern as addOpCommands: the callback shares ownership of the options that
// CLI11 fills during parsing, and the samplers made here only supply defaults and help texts.
void addSamplingCommands( CLI::App &app, Commands &commands )
{
    {
        auto o = std::make_shared<MedianCutOptions>();
        const MedianCutSamplerPtr op = new MedianCutSampler;
        o->depth = defaultOf<int>( op->subdivisionDepthParameter() );
        // Turns the parameter's number into the word that the option takes. This has to come
        // before --projection is added, because its help reads the field to mark the default.
        o->projection = defaultOf<int>( op->projectionParameter() ) == MedianCutSampler::Rectilinear
                            ? "rectilinear"
                            : "latlong";
        CLI::App *c =
            addCommand( app, "mediancut",
                        "Divide an image into areas of equal energy by median cut and print them with "
                        "their centroids (data-window pixel coordinates)" );
        c->add_option( "input", o->input, "The image" )->required();
        addSubimageOption( c, o->read );
        c->add_option(
            "--channel", o->channel,
            "The channel holding the energy (default Y; an image without Y uses the luminance of R, G, B)" );
        // A depth of 3 asks for 2^3 = 8 areas.
        c->add_option( "--depth", o->depth,
                       withDefault( "The number of cuts: 2^depth areas", op->subdivisionDepthParameter() ) );
        c->add_option( "--projection", o->projection,
                       o->projection == "latlong" ? "latlong (default) or rectilinear"
                                                  : "latlong or rectilinear (default)" )
            ->check( CLI::IsMember( { "latlong", "rectilinear" } ) );
        c->add_flag( "--json", o->json,
                     "Print {\"areas\": [[[minX, minY], [maxX, maxY]], ...], \"centroids\": [[x, y], ...]}" );
        commands.push_back( { c, [o] { return runMedianCut( *o ); } } );
    }
    {
        auto o = std::make_shared<EnvLightsOptions>();
        const EnvMapSamplerPtr op = new EnvMapSampler;
        o->depth = defaultOf<int>( op->subdivisionDepthParameter() );
        CLI::App *c = addCommand(
            app, "envlights",
            "Print the directional lights of a lat-long environment map as JSON, one per area of a median "
            "cut of its luminance. A light's \"direction\" is the unit vector along which its light "
            "travels, from its area's centroid towards the centre of the sphere, in a y-up frame whose "
            "north pole is the map's first row and whose longitude 0 is its first column: a light from "
            "the top of the map points down (y near -1), one at longitude phi along "
            "(-cos phi, 0, -sin phi). Its \"color\" is the area's share of the map's cosine-weighted "
            "mean R, G, B, so the colours of all lights add up to that mean" );
        c->add_option( "map", o->map, "The environment map (float R, G, B)" )->required();
        addSubimageOption( c, o->read );
        c->add_option( "--depth", o->depth,
                       withDefault( "The number of cuts: 2^depth lights", op->subdivisionDepthParameter() ) );
        c->add_option(
            "--preview", o->preview,
            "Also write a picture: the tone-mapped map with each area's border and each light's centroid" );
        addWriteOptions( c, o->write );
        commands.push_back( { c, [o] { return runEnvLights( *o ); } } );
    }
}

} // namespace TavikImageTool
