// A font file opened with FreeType, rasterising characters into images: one small image per character,
// whose data window is the glyph's bitmap and whose display window is the font's whole bounding box, and
// one atlas of the first 128 characters on a 16 by 8 grid of equal cells.
#pragma once

#include "Tavik/RunTimeTyped.h"
#include "TavikImage/Export.h"
#include "TavikImage/ImagePrimitive.h"
#include "TavikImage/TypeIds.h"

#include <cstdint>
#include <string>

namespace TavikImage
{

// Coordinates are in pixels at the current resolution, y growing downwards, with the baseline at y = 0
// and the pen origin at x = 0. The font box runs from (left, top) to (right - 1, bottom - 1), where
// left, top, right and bottom are the face's global bounding box scaled to the current pixel size and
// rounded (top and bottom negated, so that they count downwards). The box is a claim of the file's
// header, which every real font's glyphs bear out: a side that reaches more than 1 em beyond the
// control boxes of all the face's outlines (and the pen origin) is taken from those outlines instead,
// so that a hostile header cannot make the atlas larger than the glyphs need. Finding that out loads
// the outlines (unscaled, once per face) only when a side lies more than 1 em from the origin. A face
// none of whose outlines load (one of embedded bitmaps only) keeps the box it claims.
//
// Glyph images are cached per font (one slot per character code 0 to 127) and only ever hold images
// rendered at the current resolution. The cache is filled by the const image functions, so a Font must
// not be used from several threads at once without outside locking; different Fonts may be used from
// different threads.
class TAVIKIMAGE_API Font : public Tavik::RunTimeTyped
{
public:
    TAVIK_DECLARE_RUNTIMETYPED_NAMED( Font, FontTypeId, "TavikImage::Font", Tavik::RunTimeTyped )

    // Opens face 0 of the file at resolution 100, with kerning 1 and an empty cache. Throws
    // Tavik::Exception "Error initialising FreeType library." when the process-wide FreeType library
    // (made once, on first use, and never released) cannot be made, and Tavik::IOException "Error
    // creating new FreeType face. Cannot read font "<file>": <reason>." when FreeType cannot open the
    // file as a font; the reason is "No such file", "It is a directory", "It is not a regular file" (a
    // FIFO or a device, which is never opened), the system's reason, or
    // FreeType's (an empty file, a file of another kind).
    explicit Font( const std::string &fileName );

    // The file name given to the constructor.
    const std::string &fileName() const;

    // Stored and returned only: no image depends on it.
    void setKerning( float kerning );
    float getKerning() const;

    // The resolution a new Font renders at.
    static constexpr float defaultResolution = 100.0f;

    // The pixel size of rendering. Setting the current value does nothing; any other value is stored
    // (getResolution() returns it exactly), empties the glyph cache and sets FreeType's pixel size to the
    // value truncated towards zero, held within FreeType's range of 0 to 65535 (so a negative or NaN
    // value renders at FreeType's smallest size). A size FreeType refuses is not reported.
    void setResolution( float resolution );
    float getResolution() const;

    // The most values (pixels) an atlas of image() may have; its size follows the font box and the
    // resolution, so a host that means to make larger atlases raises it. The default holds a text
    // font's atlas up to a resolution of about 300.
    static constexpr uint64_t defaultMaxAtlasValues = uint64_t( 1 ) << 28;
    void setMaxAtlasValues( uint64_t maxValues );
    uint64_t getMaxAtlasValues() const;

    // The character codes that have images (0 to 127): the cache's slots, the atlas's cells and what
    // image( c ) takes.
    static constexpr int firstCharacterCode = 0;
    static constexpr int lastCharacterCode = 127;
    static bool hasCharacterCode( int64_t code )
    {
        return code >= firstCharacterCode && code <= lastCharacterCode;
    }
    // "0 to 127", for messages.
    static std::string characterCodesText();
    // Throws the Tavik::InvalidArgumentException of image( c ) for a code outside them, for callers that
    // take wider codes (a Python str, a command-line argument) and must not wrap them into a char first.
    static void checkCharacterCode( int64_t code );

    // The image of one character, rendered on first use and then returned from the cache: the same
    // image until the resolution changes. Its float channel "Y" holds the glyph's coverage from 0
    // (background) to 1 (fully covered), grey levels of bitmaps embedded in the font (one bit and more)
    // scaled to the same range; a character without a bitmap (a space) has an empty data window.
    // Rendering errors are not reported: the bitmap FreeType then holds is used (none for a glyph too
    // large for its rasteriser, and none for an outline wider or higher than 16 em plus 64 pixels, which
    // only a hostile face claims: it is not rendered at all; nor is a TrueType composite glyph whose
    // nested components would cost FreeType more than 1024 glyph loads, which is not loaded, nor a glyph
    // that would take the cached glyphs of the current size beyond 512 em square and 2^16 values
    // together, which only a hostile face's glyphs reach). The pointer
    // keeps the image alive after the cache lets it go. Throws Tavik::InvalidArgumentException "Font::image:
    // character code %d is outside 0 to 127." for other codes, Tavik::InvalidArgumentException
    // "ImagePrimitive: Cannot set displayWindow to the empty window" when the font box is empty at the
    // current resolution (as for a face without scalable outlines), and Tavik::Exception "Font::image: font
    // box is out of range at resolution %g." when the scaled box does not fit in pixel coordinates.
    ConstImagePrimitivePtr image( char c ) const;

    // A new atlas of characters 0 to 127, with data and display windows (0, 0)-(16 cw - 1, 8 ch - 1),
    // where the cell is cw = right - left by ch = bottom - top (1 by 1 for an empty font box). Character c
    // sits in cell column c & 15 and cell row c >> 4, placed within its cell relative to the font box's
    // top-left corner. The cells form one row-major index into the channel "Y": a glyph that sticks out of
    // its cell continues into the next one (or onto the next row from the last column), and what falls
    // outside the atlas is dropped. The glyph images are taken from the cache (rendered and stored when
    // missing), so this throws what image( c ) throws, Tavik::Exception "Font::image: atlas of 16 x 8
    // cells of %d x %d pixels is too large." when a cell would be wider or higher than 16 em plus 64
    // pixels, and Tavik::Exception "Font::image: the atlas of "<file>" at resolution <r> is <w> x <h>
    // pixels (<n> values), more than the font's limit of <limit> values." beyond getMaxAtlasValues();
    // both are checked before any glyph is rendered or anything is reserved.
    ImagePrimitivePtr image() const;

protected:
    ~Font() override;

private:
    class TAVIKIMAGE_LOCAL Implementation;
    boost::intrusive_ptr<Implementation> m_implementation;
};

TAVIK_DECLARE_PTR( Font )

} // namespace TavikImage
