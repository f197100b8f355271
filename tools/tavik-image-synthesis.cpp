// The commands that make images or analyse them into other data: ramp, glyph and atlas.
#include "tavik-image.h"

#include "Tavik/SplineData.h"
#include "TavikImage/Font.h"
#include "TavikImage/SplineToImage.h"

#include <iostream>
#include <memory>

using namespace Imath;
using namespace Tavik;
using namespace TavikImage;

namespace TavikImageTool
{

namespace
{

// --- ramp

struct RampOptions
{
    std::string output;
    std::string points;
    std::string colorPoints;
    std::string basis = "linear";
    std::string resolution;
    WriteOptions write;
};

CubicBasisf basisNamed( const std::string &name )
{
    if ( name == "linear" )
    {
        return CubicBasisf::linear();
    }
    if ( name == "bezier" )
    {
        return CubicBasisf::bezier();
    }
    if ( name == "bspline" )
    {
        return CubicBasisf::bSpline();
    }
    if ( name == "catmullrom" )
    {
        return CubicBasisf::catmullRom();
    }
    return CubicBasisf::constant();
}

// "X:V1:V2...,X:V1:V2..." as points of `values` numbers each.
std::vector<std::vector<float>> parsePoints( const std::string &option, const std::string &text,
                                             size_t values )
{
    std::vector<std::vector<float>> points;
    for ( const std::string &item : splitList( text ) )
    {
        const std::vector<std::string> fields = splitList( item, ':' );
        if ( fields.size() != values + 1 )
        {
            throw Error( option + " takes points of " + std::to_string( values + 1 ) +
                         " numbers separated by \":\", not \"" + item + "\"" );
        }
        std::vector<float> point;
        for ( const std::string &field : fields )
        {
            point.push_back( float( parseNumber( option, field ) ) );
        }
        points.push_back( point );
    }
    return points;
}

// A spline of this basis covers a range only with a whole number of segments: the points of one,
// and `step` more for each further segment. A segment of one point (the constant basis) starts and
// ends at that point, so one such segment covers no range: it takes a second.
void checkPointCount( const std::string &option, const std::string &basisName, const CubicBasisf &basis,
                      size_t count )
{
    const size_t step = basis.step;
    const size_t n = basis.numCoefficients() > 1 ? basis.numCoefficients() : basis.numCoefficients() + step;
    if ( count >= n && ( count - n ) % step == 0 )
    {
        return;
    }
    std::string counts = std::to_string( n );
    if ( step == 1 )
    {
        counts = "at least " + counts;
    }
    else
    {
        counts += ", " + std::to_string( n + step ) + ", " + std::to_string( n + 2 * step ) + " ...";
    }
    throw Error( option + ": the " + basisName + " basis takes " + counts + " points, not " +
                 std::to_string( count ) +
                 ( basisName == "catmullrom" ? " (give the first and last points twice to reach them)"
                   : basisName == "bspline"  ? " (give the first and last points three times to reach them)"
                                             : "" ) );
}

int runRamp( const RampOptions &options )
{
    if ( options.points.empty() == options.colorPoints.empty() )
    {
        throw Error( "ramp takes either --points or --color-points" );
    }
    const CubicBasisf basis = basisNamed( options.basis );
    DataPtr spline;
    if ( !options.points.empty() )
    {
        Splineff curve( basis );
        const std::vector<std::vector<float>> points = parsePoints( "--points", options.points, 1 );
        checkPointCount( "--points", options.basis, basis, points.size() );
        for ( const std::vector<float> &p : points )
        {
            curve.points.insert( { p[0], p[1] } );
        }
        spline = new SplineffData( curve );
    }
    else
    {
        SplinefColor3f ramp( basis );
        const std::vector<std::vector<float>> points =
            parsePoints( "--color-points", options.colorPoints, 3 );
        checkPointCount( "--color-points", options.basis, basis, points.size() );
        for ( const std::vector<float> &p : points )
        {
            ramp.points.insert( { p[0], Color3f( p[1], p[2], p[3] ) } );
        }
        spline = new SplinefColor3fData( ramp );
    }
    SplineToImagePtr op = new SplineToImage;
    op->splineParameter()->setValue( spline );
    if ( !options.resolution.empty() )
    {
        const std::vector<int> size = parseInts( "--resolution", options.resolution, 2 );
        op->resolutionParameter()->setTypedValue( V2i( size[0], size[1] ) );
    }
    ImagePrimitivePtr image = op->operateAs<ImagePrimitive>();
    writeImage( image, options.output, options.write );
    return 0;
}

// --- glyph, atlas

struct GlyphOptions
{
    std::string font;
    std::string character;
    std::string output;
    float resolution = 100.0f;
    WriteOptions write;
};

int runGlyph( const GlyphOptions &options )
{
    if ( options.character.size() != 1 || static_cast<unsigned char>( options.character[0] ) > 127 )
    {
        throw Error( "glyph takes one character of code 0 to 127, not \"" + options.character + "\"" );
    }
    FontPtr font = new Font( options.font );
    font->setResolution( options.resolution );
    // The font's cache keeps its own image; the writer gets a copy it may hold on to.
    ImagePrimitivePtr image = font->image( options.character[0] )->copy();
    writeImage( image, options.output, options.write );
    return 0;
}

struct AtlasOptions
{
    std::string font;
    std::string output;
    float resolution = 100.0f;
    WriteOptions write;
};

int runAtlas( const AtlasOptions &options )
{
    FontPtr font = new Font( options.font );
    font->setResolution( options.resolution );
    writeImage( font->image(), options.output, options.write );
    return 0;
}

} // namespace

void addSynthesisCommands( CLI::App &app, Commands &commands )
{
    {
        auto o = std::make_shared<RampOptions>();
        CLI::App *c = addCommand(
            app, "ramp",
            "Render a spline into a ramp image, its start on the top row. The linear and constant bases "
            "take 2 or more points and pass through each. catmullrom takes 4 or more and runs only from "
            "the second point to the second-to-last, so give the first and last points twice to reach "
            "them (0:0,0:0,1:1,1:1); bspline takes 4 or more and only approaches its points, reaching the "
            "first and last when each is given three times; bezier takes 4, 7, 10 ... points, each "
            "segment from one point to the third after it, the two between pulling the curve" );
        c->add_option( "output", o->output, "The file to write" )->required();
        c->add_option( "--points", o->points, "A scalar curve X:V,... (channel Y)" );
        c->add_option( "--color-points", o->colorPoints, "A colour ramp X:R:G:B,... (channels R, G, B)" );
        c->add_option( "--basis", o->basis, "linear (default), bezier, bspline, catmullrom or constant" )
            ->check( CLI::IsMember( { "linear", "bezier", "bspline", "catmullrom", "constant" } ) );
        c->add_option( "--resolution", o->resolution, "Width and height W,H (default 128,128)" );
        addWriteOptions( c, o->write );
        commands.push_back( { c, [o] { return runRamp( *o ); } } );
    }
    {
        auto o = std::make_shared<GlyphOptions>();
        CLI::App *c = addCommand( app, "glyph", "Render one character of a font file (channel Y)" );
        c->add_option( "font", o->font, "The font file" )->required();
        c->add_option( "char", o->character, "The character" )->required();
        c->add_option( "output", o->output, "The file to write" )->required();
        c->add_option( "--resolution", o->resolution, "The size in pixels (default 100)" );
        addWriteOptions( c, o->write );
        commands.push_back( { c, [o] { return runGlyph( *o ); } } );
    }
    {
        auto o = std::make_shared<AtlasOptions>();
        CLI::App *c = addCommand( app, "atlas",
                                  "Render characters 0 to 127 of a font file on a 16 by 8 grid (channel Y)" );
        c->add_option( "font", o->font, "The font file" )->required();
        c->add_option( "output", o->output, "The file to write" )->required();
        c->add_option( "--resolution", o->resolution, "The size of a character in pixels (default 100)" );
        addWriteOptions( c, o->write );
        commands.push_back( { c, [o] { return runAtlas( *o ); } } );
    }
}

} // namespace TavikImageTool
