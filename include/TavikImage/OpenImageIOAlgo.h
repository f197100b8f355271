// The bridge between framework data and OpenImageIO: the file extensions the reader and writer
// register, the process-wide colour configuration, the colour space a file format stores its pixels
// in, and conversions of typed data to and from OpenImageIO types and attribute values.
// Unlike every other installed header it includes OpenImageIO's, so it stays out of TavikImage.h: a
// consumer links TavikImage::OpenImageIOAlgo (CMake) or asks pkg-config for TavikImageOpenImageIOAlgo.
#pragma once

#include "Tavik/Data.h"
#include "Tavik/GeometricTypedData.h"
#include "TavikImage/Export.h"

#include <OpenImageIO/color.h>
#include <OpenImageIO/imageio.h>
#include <OpenImageIO/paramlist.h>
#include <OpenImageIO/typedesc.h>

#include <string>
#include <vector>

namespace TavikImage
{

namespace OpenImageIOAlgo
{

// The OpenImageIO version the library was built against: major * 10000 + minor * 100 + patch.
TAVIKIMAGE_API int version();

// Every file extension that OpenImageIO knows, each preceded by one blank, in OpenImageIO's order of
// formats and extensions (duplicates kept). Computed on the first call that finds any and kept for
// the life of the process; an empty answer is not kept, so a later call asks OpenImageIO again.
// Safe to call from several threads at once.
TAVIKIMAGE_API std::string extensions();

// The process-wide colour configuration that ColorAlgo::configuration() describes ($OCIO, else the
// bundled configuration, else OpenImageIO's built-in one), chosen on the first call, safely under
// concurrent first use, and never destroyed. Never null.
TAVIKIMAGE_API OIIO::ColorConfig *colorConfig();

// The name of the colour space in which a file of OpenImageIO format `fileFormat` described by
// `spec` stores its pixels: the one rule by which the reader decodes and the writer encodes. Three
// names come from the configuration's roles: linear ("scene_linear", else "Linear"), logarithmic
// ("compositing_log", else "Cineon") and display ("color_picking", else "sRGB"). "bmp", "png",
// "gif", "webp" and "heif" are display; "cineon" is logarithmic; "dpx" is logarithmic when the pixel
// format is UINT16 and "oiio:BitsPerSample" is 10 or 12, else display; "jpeg" and "jpeg2000" are
// linear for a single channel named "Y", else display; "tiff" is display for UINT8 and UINT16
// pixels, else linear; "pnm" is the configuration's "Rec709" when it has one, else linear. Any other
// format with integer pixels whose "oiio:ColorSpace" says "sRGB" is display, or names a colour space
// of the configuration is that one; everything else (also "") is linear.
TAVIKIMAGE_API std::string colorSpace( const std::string &fileFormat, const OIIO::ImageSpec &spec );

// Framework interpretation to OpenImageIO vector semantics: Point POINT, Normal NORMAL, Vector
// VECTOR, Color COLOR, Rational RATIONAL, anything else NOXFORM.
TAVIKIMAGE_API OIIO::TypeDesc::VECSEMANTICS
vecSemantics( Tavik::GeometricData::Interpretation interpretation );
// The reverse: COLOR Color, POINT Point, VECTOR Vector, NORMAL Normal, RATIONAL Rational, anything
// else (NOXFORM, TIMECODE, KEYCODE) None.
TAVIKIMAGE_API Tavik::GeometricData::Interpretation
geometricInterpretation( OIIO::TypeDesc::VECSEMANTICS semantics );

// A non-owning view of framework data as an OpenImageIO type and the address of its values, for
// setting attributes and writing pixels. Numeric vectors (float, double, half, int, unsigned int,
// char, unsigned char), vectors of V2f, V3f, V2i, V3i, M44f, Color3f, Color4f and strings, single
// numbers (not 64-bit ones nor bool), strings, V2/V3 of float, double and int, Box2i/2f/2d,
// matrices, colours and time codes have a view; anything else (and null) gets the unknown type and a
// null `data`. The view is valid only while the data lives; for strings viewed without interning,
// also only while the strings are unchanged.
struct TAVIKIMAGE_API DataView
{
    // Unknown type, null data.
    DataView();
    // With `createUStrings`, strings are viewed through interned OpenImageIO strings that outlive
    // the data; otherwise through the strings' own characters.
    explicit DataView( const Tavik::Data *data, bool createUStrings = false );
    DataView( const DataView &other );
    DataView &operator=( const DataView &other );

    OIIO::TypeDesc type;
    // The first value, or for strings an array of one C string pointer per string; null when the
    // type is unknown.
    const void *data;

private:
    std::vector<const char *> m_charPointers;
};

// A new framework data object holding the value of an OpenImageIO attribute, or null when its type
// has no framework counterpart (for example 64-bit integers, VEC4 or arrays of matrices). Single
// values of UINT8, INT8, UINT16, INT16 and UINT32 take the first value; INT32, FLOAT and DOUBLE
// scalars become a single value (array length 0) or a vector (length n); two-element VEC2 arrays
// become boxes; VEC2 and VEC3 become the geometric types (RATIONAL INT32 VEC2 keeps the Rational
// interpretation); TIMECODE becomes a time code; STRING becomes a string or a vector of strings
// (null strings read as empty ones).
TAVIKIMAGE_API Tavik::DataPtr data( const OIIO::ParamValue &value );

} // namespace OpenImageIOAlgo

} // namespace TavikImage
