// What a file's bytes rule out before the libraries that decode it reserve or decode what its header
// claims. A header is proved by no byte, and the decoders behind OpenImageIO reserve a claim (an
// attribute's size, a chunk's length, a whole untiled image as one tile) before the first missing
// byte shows. The reader asks at three moments: before any library opens the file, once a level's
// spec is known, and before a subimage's pixels are decoded. Every answer is a text that names what
// the file holds and what its claim needs, or an empty text; none throws for what a file holds.
#pragma once

#include <OpenImageIO/imageio.h>

#include <cstdint>
#include <string>

namespace TavikImage
{

namespace FileChecks
{

// Claims of at most this many values are not weighed against the file: they cost less than a look
// would save.
constexpr uint64_t examinedAbove = uint64_t( 1 ) << 24;

// What is wrong with a file's headers or structure that a library would reserve for as it opens the
// file, or an empty text (also for files of no format examined here): a DPX header claiming more user
// data than the file holds or more values than `maxValues`; an OpenEXR attribute or a PNG chunk claiming
// more bytes than are left; TIFF directories and strip or tile arrays beyond the end of the file; a
// GIF's first image claiming more pixels than its bytes can code. The text completes
// "Failed to open file "<name>". ".
std::string headerProblem( const std::string &fileName, uint64_t maxValues );

// What rules out that the file `fileName` of OpenImageIO's format `format` holds the pixels that
// `spec` (one of its levels, in the file's own layout) claims, or an empty text. The text completes
// "... claims <w> x <h> pixels of <c> channels (<n> values) but " and names the bytes the file holds
// and what the claim needs at least: the stored pixel bytes of uncompressed formats, the least bytes a
// scanline of run-length data takes, deflate's ceiling of 1032:1 for zlib data, the offset table and
// chunk headers of OpenEXR files, and for TIFF files each strip or tile inside the file and holding
// enough bytes for its pixels. Formats without such a bound answer an empty text; so do deep images
// and claims of at most examinedAbove values, except TIFF strips or tiles that end past the file,
// refused at any size.
std::string claimProblem( const std::string &fileName, const std::string &format,
                          const OIIO::ImageSpec &spec );

// What rules out the pixel data of subimage `subimage` before it is decoded, or an empty text: DPX
// elements, whose decoders make up pixels past the end of the file instead of failing, must hold their
// width x height x components x bits from their own offset. The text completes "Failed to read
// channel "<name>". ".
std::string pixelDataProblem( const std::string &fileName, int subimage );

// a x b, or the largest value where the product does not fit: still more than any file holds.
inline uint64_t saturatedProduct( uint64_t a, uint64_t b )
{
    uint64_t product;
    return __builtin_mul_overflow( a, b, &product ) ? UINT64_MAX : product;
}

} // namespace FileChecks

} // namespace TavikImage
