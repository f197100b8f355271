// The commands that make images or analyse them into other data: ramp, glyph and atlas.
#include "tavik-image-common.h"

#include "Tavik/SplineData.h"
#include "TavikImage/Font.h"
#include "TavikImage/SplineToImage.h"

#include <algorithm>
#include <cctype>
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
    // Scalar points "X:V,...". Exactly one of this and colorPoints may be set; runRamp() refuses
    // both and neither.
    std::string points;
    std::string colorPoints;
    // The tool's choice: the straight ramp between the points given.
    std::string basis = "linear";
    // Empty when not given, so that the default of SplineToImage's own parameter applies.
    std::string resolution;
    WriteOptions write;
};

// The command line spells the library's basis names in lower case ("bspline" for "bSpline").
std::string optionName( std::string name )
{
    // tolower() is undefined for a negative char, hence the unsigned char parameter.
    std::transform( name.begin(), name.end(), name.begin(),
                    []( unsigned char c ) { return std::tolower( c ); } );
    return name;
}

// Built from the library's list, so that the help text, the check on --basis and basisNamed()
// agree on the spellings.
std::vector<std::string> basisOptionNames()
{
    std::vector<std::string> names;
    for ( const std::string &name : CubicBasisf::names() )
    {
        names.push_back( optionName( name ) );
    }
    return names;
}

// Of the names basisOptionNames() gives, which --basis admits alone.
CubicBasisf basisNamed( const std::string &optionNameGiven )
{
    for ( const std::string &name : CubicBasisf::names() )
    {
        // Compares the lowered spellings but hands named() the library's own, so "bspline" finds
        // "bSpline".
        if ( optionName( name ) == optionNameGiven )
        {
            return *CubicBasisf::named( name );
        }
    }
    throw Error( "--basis: no basis is named \"" + optionNameGiven + "\"" );
}

// "linear (default), bezier, bspline, catmullrom or constant".
std::string basisHelp( const std::string &defaultName )
{
    const std::vector<std::string> names = basisOptionNames();
    std::string text;
    for ( size_t i = 0; i < names.size(); ++i )
    {
        // The first name gets no separator, the last gets " or " and those between get a comma;
        // testing i == 0 first keeps a lone name from starting with " or ".
        text += ( i == 0                  ? ""
                  : i + 1 == names.size() ? " or "
                                          : ", " ) +
                names[i] + ( names[i] == defaultName ? " (default)" : "" );
    }
    return text;
}

// "X:V1:V2...,X:V1:V2..." as points of `values` numbers each.
std::vector<std::vector<float>> parsePoints( const std::string &option, const std::string &text,
                                             size_t values )
{
    std::vector<std::vector<float>> points;
    // Each item must hold the position plus `values` numbers: with 1, "0:0.5,1:2" gives {0, 0.5}
    // and {1, 2}; with 3, "0:1:0:0" is a red point at 0. A wrong count throws here, so callers may
    // index every point without checking.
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

// The basis's own rule for how many points make whole segments spanning a range, in its words.
void checkPointCount( const std::string &option, const std::string &basisName, const CubicBasisf &basis,
                      size_t count )
{
    if ( basis.fitsRangePointCount( count ) )
    {
        return;
    }
    // The hint about repeated end points is given only for a basis that needs more than one of
    // each to reach its ends; a basis with 2 says "twice".
    const unsigned repeats = basis.endPointRepeats();
    const std::string times = repeats == 2   ? "twice"
                              : repeats == 3 ? "three times"
                                             : std::to_string( repeats ) + " times";
    throw Error( option + ": the " + basisName + " basis takes " + basis.rangePointCountText() + " points, not " +
                 std::to_string( count ) +
                 ( repeats > 1 ? " (give the first and last points " + times + " to reach them)" : "" ) );
}

// Turns either option into a spline of the matching type, then lets SplineToImage render it.
// Problems leave as exceptions, so a return is always 0.
int runRamp( const RampOptions &options )
{
    // Equal emptiness means that both or neither were given, and both cases are refused.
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
        // Counts the points as typed, so end points given two or three times count each time.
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
            // parsePoints() was asked for 3 values, so p[0] is the position and p[1] to p[3] are
            // red, green and blue.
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
    float resolution = Font::defaultResolution;
    WriteOptions write;
};

int runGlyph( const GlyphOptions &options )
{
    // Counts bytes, not letters, so a character that takes two bytes in UTF-8 is refused. The
    // length is tested first, which guards the access to character[0], and the cast keeps codes
    // above 127 from turning negative.
    if ( options.character.size() != 1 ||
         !Font::hasCharacterCode( static_cast<unsigned char>( options.character[0] ) ) )
    {
        throw Error( "glyph takes one character of code " + Font::characterCodesText() + ", not \"" +
                     options.character + "\"" );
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
    float resolution = Font::defaultResolution;
    WriteOptions write;
};

int runAtlas( const AtlasOptions &options )
{
    FontPtr font = new Font( options.font );
    // Set before the image is asked for, so that the characters are drawn at the requested size.
    font->setResolution( options.resolution );
    writeImage( font->image(), options.output, options.write );
    return 0;
}

} // namespace

void addSynthesisCommands( CLI::App &app, Commands &commands )
{
    {
        // The parser keeps references to the fields and fills them after this function has
        // returned, so the options live on the heap. The lambda shares their ownership, and
        // `commands` must keep it until the command has been parsed and run.
        auto o = std::make_shared<RampOptions>();
        CLI::App *c = addCommand(
            app, "ramp",
            "Render a spline into a ramp image, its start on the top row. The linear and constant bases "
            "take 2 or more points and pass through each. catmullrom takes 4 or more and runs only from "
            "the second point to the second-to-last, so give the first and last points twice to reach "
            "them (0:0,0:0,1:1,1:1); bspline takes 4 or more and only approaches its points, reaching the "
            "first and last when each is given three times; bezier takes 4, 7, 10 ... points, each "
            "segment from one point to the third after it, the two between pulling the curve" );
        // The name matters: runSequence() recognises outputs by "output", and under another name a
        // file with a frame field would count as an input. A ramp has no input, so a sequence of
        // them needs --frames.
        c->add_option( "output", o->output, "The file to write" )->required();
        c->add_option( "--points", o->points, "A scalar curve X:V,... (channel Y)" );
        c->add_option( "--color-points", o->colorPoints, "A colour ramp X:R:G:B,... (channels R, G, B)" );
        // Made only to read the parameter's default, so that the help and an omitted --resolution
        // agree.
        const SplineToImagePtr op = new SplineToImage;
        // The default marked in the help is read from the struct, so changing it there is enough.
        // The check compares exactly, so "bSpline" is refused.
        c->add_option( "--basis", o->basis, basisHelp( o->basis ) )
            ->check( CLI::IsMember( basisOptionNames() ) );
        c->add_option( "--resolution", o->resolution,
                       withDefault( "Width and height W,H", op->resolutionParameter() ) );
        addWriteOptions( c, o->write );
        commands.push_back( { c, [o] { return runRamp( *o ); } } );
    }
    {
        auto o = std::make_shared<GlyphOptions>();
        CLI::App *c = addCommand( app, "glyph", "Render one character of a font file (channel Y)" );
        // Positionals are filled in the order they are added: font, character, output.
        c->add_option( "font", o->font, "The font file" )->required();
        // A lone "#" is also a frame number field; namesSequence() passes over a field that is the
        // whole argument, so that character can still be rendered.
        c->add_option( "char", o->character, "The character" )->required();
        c->add_option( "output", o->output, "The file to write" )->required();
        c->add_option( "--resolution", o->resolution,
                       "The size in pixels (default " + floatText( Font::defaultResolution ) + ")" );
        addWriteOptions( c, o->write );
        commands.push_back( { c, [o] { return runGlyph( *o ); } } );
    }
    {
        auto o = std::make_shared<AtlasOptions>();
        CLI::App *c = addCommand( app, "atlas",
                                  "Render characters " + Font::characterCodesText() +
                                      " of a font file on a 16 by 8 grid (channel Y)" );
        c->add_option( "font", o->font, "The font file" )->required();
        c->add_option( "output", o->output, "The file to write" )->required();
        c->add_option( "--resolution", o->resolution,
                       "The size of a character in pixels (default " + floatText( Font::defaultResolution ) +
                           ")" );
        addWriteOptions( c, o->write );
        commands.push_back( { c, [o] { return runAtlas( *o ); } } );
    }
}

} // namespace TavikImageTool
