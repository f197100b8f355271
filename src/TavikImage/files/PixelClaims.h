// Whether a file's bytes can hold the pixels its header claims, asked before anything of the claim's
// size is reserved: a header is proved by no byte, and OpenImageIO's cache reserves an untiled file's
// whole claim as one tile before the first missing byte shows.
#pragma once

#include <OpenImageIO/imageio.h>

#include <cstdint>
#include <string>

namespace TavikImage
{

namespace PixelClaims
{

// Claims of at most this many values are not examined: they cost less than a look would save.
constexpr uint64_t examinedAbove = uint64_t( 1 ) << 24;

// What rules out that the file `fileName` of OpenImageIO's format `format` holds the pixels that
// `spec` (one of its levels) claims, or an empty text. The text completes "... claims <w> x <h> pixels
// of <c> channels (<n> values) but " and names the bytes the file holds and what the claim needs at
// least: the stored pixel bytes of uncompressed formats, the least bytes a scanline of run-length
// data takes, deflate's ceiling of 1032:1 for zlib data, the offset table and chunk headers of
// OpenEXR files, and for TIFF files each strip or tile inside the file and holding enough bytes for
// its pixels. Formats without such a bound answer an empty text; so do claims of at most
// examinedAbove values, except TIFF strips or tiles that end past the file, refused at any size.
// DPX elements are not examined here: the reader weighs each element's data against the file itself.
// Never throws for what a file holds.
std::string problem( const std::string &fileName, const std::string &format, const OIIO::ImageSpec &spec );

// What is wrong with a TIFF file's structure before libtiff reads it, or an empty text (also for
// files that are not TIFF files): a directory, or the strip or tile offsets or byte counts of one,
// lying beyond the end of the file. The text completes "Failed to open file "<name>". ".
std::string tiffStructureProblem( const std::string &fileName );

// What rules out that a GIF file holds its first image, or an empty text (also for files that are not
// GIF files): OpenImageIO's GIF input decodes it whole as it opens the file, before its ImageSpec is known.
// The text completes "Failed to open file "<name>". ".
std::string gifProblem( const std::string &fileName );

} // namespace PixelClaims

} // namespace TavikImage
