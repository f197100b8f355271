// The byte stream that the external viewer driver writes to the viewer's standard input: writing its
// parts, and reading a whole stream back into an image, for programs that stand in for the viewer and
// for checking what the driver sends.
#pragma once

#include "TavikImage/Export.h"
#include "TavikImage/ImagePrimitive.h"

#include <Imath/ImathBox.h>

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

namespace TavikImage
{

namespace MPlayPipeAlgo
{

// The stream: one image header, one plane header per plane (each followed by the plane's name, without
// a terminator), then any number of tiles, each a tile header followed by the plane's values. Every
// field is a signed 32-bit integer or a 32-bit float, least significant byte first.
//
//   image header (32 bytes): magic, width, height, 0, 0, plane count, 0, 0
//   plane header (32 bytes): plane index, name length in bytes, 0, channel count, 0, 0, 0, 0
//   tile header (32 bytes):  -1, plane index, 0, 0, box min.x, box max.x, min.y, max.y
//
// A tile's values are its box's pixels, rows from min.y, each row from min.x, each pixel the plane's
// channels in order. Boxes are inclusive and in absolute pixel coordinates.
const int32_t g_magic = 0x684d5030; // the bytes "0PMh"
const size_t g_headerSize = 32;

// Each appends its header's 32 bytes to `bytes`; the values are written as given.
TAVIKIMAGE_API void appendImageHeader( std::string &bytes, int32_t width, int32_t height,
                                       int32_t planeCount );
// Appends the plane header, then the bytes of `name`.
TAVIKIMAGE_API void appendPlaneHeader( std::string &bytes, int32_t planeIndex, const std::string &name,
                                       int32_t channelCount );
TAVIKIMAGE_API void appendTileHeader( std::string &bytes, int32_t planeIndex, const Imath::Box2i &box );

// The channel counts a plane may have, as the viewer shows them: 1, 3 or 4 (a grey, a colour, a colour
// with alpha). The driver groups channels into planes of these counts, readStream() refuses others,
// and g_planeChannelCountsText names them in messages.
TAVIKIMAGE_API bool isPlaneChannelCount( int64_t count );
const char *const g_planeChannelCountsText = "1, 3 or 4";

// The width and height of a window as the viewer takes them, in the image header and on its command
// line: the window's size, each held to the largest 32-bit integer, and 1 by 1 for an empty window.
TAVIKIMAGE_API Imath::V2i windowSize( const Imath::Box2i &window );

// The viewer's arguments that place the image's display window: "-o", min.x, min.y, "-Z", then the
// width and height of windowSize().
TAVIKIMAGE_API std::vector<std::string> windowArguments( const Imath::Box2i &displayWindow );

// The display window of a viewer's command line (the arguments after the program's name): "-o X Y" its
// minimum corner and "-Z WIDTH HEIGHT" its size, wherever they stand among other arguments, the last of
// each counting. The other arguments go to `others` (when not null) in their order. Throws
// Tavik::InvalidArgumentException, in the words a program standing in for the viewer prints after its
// name: "-o takes two integers" (or "-Z ...") when fewer than two arguments follow, "-o takes integers,
// not "<argument>"" for one that is no 32-bit decimal integer, "-Z takes a positive width and height,
// not <width> <height>", "-o X Y and -Z WIDTH HEIGHT are required" when either is missing, and "the
// display window of -o and -Z reaches past the largest coordinate". For every window that
// windowArguments() is given, whose size is within 32 bits, it gives that window back.
TAVIKIMAGE_API Imath::Box2i parseWindowArguments( const std::vector<std::string> &arguments,
                                   std::vector<std::string> *others = nullptr );

// Limits on what readStream() accepts, so that hostile input cannot make it allocate without bound:
// the plane count, the length of a plane name, and width x height x (the channels of all planes).
const int32_t g_maxPlanes = 4096;
const int32_t g_maxNameLength = 4096;
const uint64_t g_maxValues = uint64_t( 1 ) << 26;

struct TAVIKIMAGE_API Plane
{
    std::string name;
    int32_t channelCount;
};

struct TAVIKIMAGE_API Tile
{
    int32_t planeIndex;
    Imath::Box2i box;
    // box pixels x the plane's channel count.
    std::vector<float> values;
};

struct TAVIKIMAGE_API Stream
{
    int32_t width;
    int32_t height;
    std::vector<Plane> planes;
    // In the order they arrived.
    std::vector<Tile> tiles;
};

// Reads a whole stream from `in`, up to its end, checking every header as it arrives. Throws
// Tavik::IOException, with a text that names the part of the stream and the offending value, when:
//   - the stream ends inside a header, a name or a tile's values (a stream may end after any whole
//     tile, or after the plane headers);
//   - the image header does not start with the magic number, its width or height is not positive, its
//     plane count is negative or above g_maxPlanes, or a field that must be 0 is not;
//   - a plane header has another index than its position, a name length that is negative or above
//     g_maxNameLength, a channel count other than 1, 3 or 4, or a field that must be 0 is not;
//   - width x height x (all planes' channels) exceeds g_maxValues;
//   - a tile header does not start with -1, names no plane, has a field that must be 0 and is not, has
//     an empty (inverted) box, or has a box that does not fit, together with all tiles before it, in a
//     window of the image header's width and height;
//   - the tiles of one plane hold more pixels in total than width x height (data sent twice).
TAVIKIMAGE_API Stream readStream( std::istream &in );

// The image the stream describes, shown in `displayWindow`. The data window has the image header's size
// and lies where the tiles put it: the box of all tiles must fit in it, and where the tiles leave its
// place open it lies as near to the display window's origin as they allow (with no tiles, at the
// display window's origin). Each plane channel becomes a float channel, zero where no tile reached:
// channels "R", "G", "B" (and "A") for planes of 3 (4) channels and "Y" for planes of one channel,
// prefixed with the plane name and a dot unless the plane is named "C". A plane whose name an earlier
// plane already has takes "#<plane index>" after it (again, until the name is new). Throws Tavik::IOException
// when the tiles span more than the header's width or height (a stream from readStream() never does), and
// whatever ImagePrimitive throws for an empty display window.
TAVIKIMAGE_API ImagePrimitivePtr assembleImage( const Stream &stream, const Imath::Box2i &displayWindow );

} // namespace MPlayPipeAlgo

} // namespace TavikImage
