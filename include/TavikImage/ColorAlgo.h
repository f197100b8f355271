// Conversion of image channels between named colour spaces of the process-wide colour configuration,
// and which configuration that is. The reader converts what it loads into the linear space, the writer
// converts a copy of what it writes into the file's space. Conversion runs in place, in each
// channel's own memory.
#pragma once

#include "Tavik/Data.h"
#include "TavikImage/Export.h"
#include "TavikImage/ImagePrimitive.h"

#include <string>
#include <utility>
#include <vector>

namespace TavikImage
{

namespace ColorAlgo
{

// Where the process-wide colour configuration came from.
enum class ConfigurationSource
{
    // The file named by the OCIO environment variable.
    Environment,
    // The configuration installed with the library, in share/TavikImage/ocio beside the library's
    // folder (found from the library's own place, so a moved installation still finds it).
    Bundled,
    // OpenImageIO's built-in configuration ("linear", "sRGB", "Rec709" and a few aliases).
    BuiltIn,
};

// The colour configuration that the reader, the writer and the transforms below use. It is decided
// once per process, on first use: the file named by $OCIO when that variable is set and not empty,
// else the bundled configuration, else OpenImageIO's built-in one. A configuration that cannot be
// loaded is passed over for the next with one warning (Tavik::msg, context "ColorAlgo") naming the
// file and the reason; it is never an error. So is one that could not be used to the end: a file
// that is not a regular one (a FIFO, a device), transforms that refer in a cycle (the reason names
// the spaces, looks or transforms in it: "colour space "a" -> colour space "a"") or through more than
// 1000 steps, and a file transform whose file is not a regular one.
struct TAVIKIMAGE_API Configuration
{
    ConfigurationSource source;
    // The configuration file; empty for the built-in configuration.
    std::string path;
    // The colour space names, in the configuration's order.
    std::vector<std::string> colorSpaces;
    // Each role and the colour space it names, in the configuration's order.
    std::vector<std::pair<std::string, std::string>> roles;
};

// The configuration in use (see above); the same object for the life of the process. Safe to call
// from several threads at once.
TAVIKIMAGE_API const Configuration &configuration();

// "$OCIO", "bundled" or "built-in".
TAVIKIMAGE_API const char *sourceName( ConfigurationSource source );

// The canonical name of the colour space that `name` (a colour space name, an alias or a role,
// matched as the configuration matches them) denotes in the configuration in use, or an empty string
// when it denotes none.
TAVIKIMAGE_API std::string colorSpaceName( const std::string &name );

// colorSpaceName, for a name that must denote a colour space. Throws Tavik::InvalidArgumentException
// "Unknown colour space \"NAME\"; the colour configuration SOURCE PATH has: A, B, C." otherwise.
TAVIKIMAGE_API std::string checkedColorSpaceName( const std::string &name );

// A display of the configuration in use, with its views in the configuration's order.
struct TAVIKIMAGE_API Display
{
    std::string name;
    std::vector<std::string> views;
    // The view the configuration names first for this display.
    std::string defaultView;
};

// The displays of the configuration in use (its active ones, when it names some), in order; none for
// OpenImageIO's built-in configuration. The same list for the life of the process.
TAVIKIMAGE_API const std::vector<Display> &displays();

// The configuration's default display, or an empty string when it has none.
TAVIKIMAGE_API std::string defaultDisplay();

// A display's view baked into a cube of colours for a viewer to look up, as OpenColorIO's CPU
// processor computes them: node (r, g, b) holds the view of the input colour whose components are
// `unshaped( r / ( size - 1 ) )` and so on. The shaper spreads the nodes evenly over stops of
// scene-linear light from 0 to `top`, and evenly over values near 0, so that a 65-node cube holds HDR
// renders and a display curve's toe alike:
//   shaped( x ) = log2( ( x + offset ) / offset ) / log2( ( top + offset ) / offset ),  x in 0 to top,
// values below 0 taken as 0 and above `top` as `top`.
struct TAVIKIMAGE_API ViewLut
{
    std::string display;
    std::string view;
    std::string inputSpace;
    int size = 0;
    float offset = 0.0f;
    float top = 0.0f;
    // size * size * size RGB triples, red varying fastest, then green, then blue.
    std::vector<float> values;

    float shaped( float linear ) const;
    float unshaped( float shaped ) const;
};

// The shaper's constants that bakeView uses: 1/256 and 256 (eight stops above 1).
constexpr float viewLutOffset = 1.0f / 256.0f;
constexpr float viewLutTop = 256.0f;
// The most nodes per axis that bakeView makes.
constexpr int viewLutMaxSize = 129;

// Bakes `view` of `display` for colours in `inputSpace` (a space, alias or role of the configuration,
// such as "scene_linear"), with `size` nodes per axis and the shaper constants above.
// Errors (Tavik::InvalidArgumentException): a size outside 2 to 129, "ColorAlgo::bakeView: size must be
// 2 to 129, not N."; a display the configuration lacks, "ColorAlgo::bakeView: the colour configuration
// has no display "NAME"."; a view the display lacks, "ColorAlgo::bakeView: the display "DISPLAY" has no
// view "NAME"."; an unknown input space, the text of checkedColorSpaceName. Names are quoted as
// Tavik::quotedText quotes them (escaped, at most 64 bytes). OpenColorIO's refusal to build the
// conversion throws Tavik::Exception "ColorAlgo::bakeView: OpenColorIO cannot convert "SPACE" to the view
// "VIEW" of "DISPLAY" (REASON).", without the reason when OpenColorIO gives none.
TAVIKIMAGE_API ViewLut bakeView( const std::string &display, const std::string &view,
                                 const std::string &inputSpace, int size = 65 );

// Converts every channel of `image` except those named exactly "A" and "Z", in map order, as a
// one-channel image of the data window's size (1 by 1 for an empty window), in the channel's own
// memory. A conversion that mixes channels (a change of primaries, such as "ACEScg" to "linear")
// instead converts R, G and B together as colours when all three are there, and every other channel
// as a grey (all three components equal to it), through a float buffer of the window's size. Channels
// with null data or no elements are skipped. Nothing happens when the two names are equal. Errors are
// those of transformChannel; channels converted before a failing one stay converted.
TAVIKIMAGE_API void transformImage( ImagePrimitive *image, const std::string &inputSpace,
                                    const std::string &outputSpace );

// Converts one channel as an image one row high and as wide as the data has elements (as a grey when
// the conversion mixes channels). Nothing happens when the two names are equal.
// Errors: data that is not one of the eleven numeric vectors throws Tavik::InvalidArgumentException
// "Unhandled data of type %s encountered by DespatchTypedData" (or "Data supplied is not of a known
// TypedData type."); short, unsigned short and 64-bit channels, which OpenImageIO cannot convert,
// throw Tavik::Exception "ColorAlgo::transformImage : Cannot convert data of type %s."; a failed
// conversion (for example an unknown colour space name) throws Tavik::Exception
// "ColorAlgo::transformImage : " followed by OpenImageIO's error text.
TAVIKIMAGE_API void transformChannel( Tavik::Data *channel, const std::string &inputSpace,
                                      const std::string &outputSpace );

} // namespace ColorAlgo

} // namespace TavikImage
