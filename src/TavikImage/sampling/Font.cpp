#include "TavikImage/Font.h"

#include "Tavik/BoxAlgo.h"
#include "Tavik/ErrorText.h"
#include "Tavik/Exception.h"
#include "Tavik/Threads.h"

#include <boost/format.hpp>

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_BITMAP_H
#include FT_OUTLINE_H
#include FT_TRUETYPE_TABLES_H
#include FT_TRUETYPE_TAGS_H

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <sys/stat.h>

using namespace TavikImage;

namespace
{

Tavik::RunTimeTypedDescription<Font> g_typeDescription;

// The cache's slots and the atlas's cells are indexed by the code itself.
static_assert( Font::firstCharacterCode == 0, "character codes start at 0" );
const int g_numCharacters = Font::lastCharacterCode - Font::firstCharacterCode + 1;

// The scaled bounding box of the face, in pixels with y growing downwards.
struct FontBox
{
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;

    bool empty() const { return bottom - 1 < top || right - 1 < left; }
};

// FreeType takes pixel sizes as unsigned integers and holds them to 1..65535 itself; converting out of
// range floats directly would be undefined, and a negative size would wrap to the largest one.
FT_UInt pixelSize( float resolution )
{
    if ( !( resolution > 0.0f ) )
    {
        return 0;
    }
    if ( resolution >= 65535.0f )
    {
        return 65535;
    }
    return FT_UInt( resolution );
}

// Why FreeType refused a face, in words: the file system's when the file cannot be had at all.
std::string faceFailure( const std::string &fileName, FT_Error error )
{
    struct stat info;
    if ( ::stat( fileName.c_str(), &info ) != 0 )
    {
        return errno == ENOENT ? std::string( "No such file" ) : std::string( std::strerror( errno ) );
    }
    if ( S_ISDIR( info.st_mode ) )
    {
        return "It is a directory";
    }
    if ( const char *text = FT_Error_String( error ) )
    {
        return text;
    }
    return error == FT_Err_Unknown_File_Format ? std::string( "Not a font file FreeType knows" )
                                               : "FreeType error " + std::to_string( int( error ) );
}

// The most glyph loads one glyph may cost: FreeType's TrueType loader loads a composite glyph's
// components each time they are used, so components that are themselves composites of components
// multiply. Real composites (accented letters, ligatures) take a handful; a file of a few hundred bytes
// nesting four uses of a glyph twelve deep takes 16 million loads, seconds and hundreds of megabytes in
// FreeType before anything can stop it.
const uint32_t g_maxGlyphLoads = 1024;
// The most glyph loads the scan of a face's outlines for its real extent may make altogether: a real
// face of 65535 glyphs takes about a tenth of it.
const uint64_t g_maxScanLoads = uint64_t( 1 ) << 20;

// Counts the loads FreeType's TrueType loader makes for a glyph from the face's 'loca' and 'glyf'
// tables, before FreeType is asked to load it. Each glyph's components are read once and its count
// kept. Faces without those tables (CFF, Type 1, bitmap fonts) count 1 for every glyph.
class GlyphLoadCounter
{
public:
    explicit GlyphLoadCounter( FT_Face face ) : m_face( face )
    {
        FT_ULong glyfLength = 0;
        FT_ULong locaLength = 0;
        const TT_Header *head = static_cast<const TT_Header *>( FT_Get_Sfnt_Table( face, FT_SFNT_HEAD ) );
        if ( !head || FT_Load_Sfnt_Table( face, TTAG_glyf, 0, nullptr, &glyfLength ) != 0 ||
             FT_Load_Sfnt_Table( face, TTAG_loca, 0, nullptr, &locaLength ) != 0 || face->num_glyphs <= 0 )
        {
            return;
        }
        std::vector<unsigned char> loca( locaLength );
        if ( locaLength && FT_Load_Sfnt_Table( face, TTAG_loca, 0, loca.data(), &locaLength ) != 0 )
        {
            return;
        }
        const bool longOffsets = head->Index_To_Loc_Format != 0;
        const size_t entrySize = longOffsets ? 4 : 2;
        const size_t entries = std::min<size_t>( locaLength / entrySize, size_t( face->num_glyphs ) + 1 );
        m_offsets.reserve( entries );
        for ( size_t i = 0; i < entries; ++i )
        {
            const unsigned char *e = loca.data() + i * entrySize;
            m_offsets.push_back( longOffsets ? uint32_t( e[0] ) << 24 | uint32_t( e[1] ) << 16 |
                                                   uint32_t( e[2] ) << 8 | e[3]
                                             : ( uint32_t( e[0] ) << 8 | e[1] ) * 2u );
        }
        m_glyfLength = glyfLength;
        m_loads.assign( m_offsets.empty() ? 0 : m_offsets.size() - 1, 0 );
    }

    // The loads glyph `glyph` costs, at most g_maxGlyphLoads + 1 (which means more than the limit).
    uint32_t loads( FT_UInt glyph ) { return count( glyph, 0 ); }

private:
    static const uint32_t unknown = 0;
    static const uint32_t counting = ~uint32_t( 0 );

    uint32_t count( FT_UInt glyph, int depth )
    {
        if ( glyph >= m_loads.size() )
        {
            // No data FreeType could read as a composite: it loads it once, or fails.
            return 1;
        }
        uint32_t &known = m_loads[glyph];
        if ( known == counting || depth > 64 )
        {
            // A composite that contains itself, or one nested deeper than any font's: refused.
            return g_maxGlyphLoads + 1;
        }
        if ( known != unknown )
        {
            return known;
        }
        known = counting;
        uint32_t total = 1;
        for ( FT_UInt component : components( glyph ) )
        {
            total = std::min<uint32_t>( g_maxGlyphLoads + 1, total + count( component, depth + 1 ) );
            if ( total > g_maxGlyphLoads )
            {
                break;
            }
        }
        m_loads[glyph] = total;
        return total;
    }

    // The glyph indices a composite glyph's records name, in order; none for a simple or empty glyph.
    std::vector<FT_UInt> components( FT_UInt glyph )
    {
        std::vector<FT_UInt> result;
        const uint64_t begin = m_offsets[glyph];
        uint64_t end = m_offsets[glyph + 1];
        // Where the next offset is before this one or past the table, the glyph is taken to run to the
        // table's end, the most FreeType may read for it.
        if ( end < begin || end > m_glyfLength )
        {
            end = m_glyfLength;
        }
        if ( begin + 10 > end )
        {
            return result;
        }
        // The header first, which says whether the glyph is a composite at all; then no more records
        // than it takes to exceed the limit of loads, however long the glyph's data claims to be.
        unsigned char header[10];
        FT_ULong length = sizeof( header );
        if ( FT_Load_Sfnt_Table( m_face, TTAG_glyf, FT_Long( begin ), header, &length ) != 0 ||
             int16_t( unsigned( header[0] ) << 8 | header[1] ) >= 0 )
        {
            return result;
        }
        std::vector<unsigned char> data(
            size_t( std::min<uint64_t>( end - begin, 10 + 16 * ( g_maxGlyphLoads + 1 ) ) ) );
        length = FT_ULong( data.size() );
        if ( FT_Load_Sfnt_Table( m_face, TTAG_glyf, FT_Long( begin ), data.data(), &length ) != 0 )
        {
            return result;
        }
        auto u16 = [&]( size_t at ) { return unsigned( data[at] ) << 8 | data[at + 1]; };
        size_t at = 10;
        for ( ;; )
        {
            if ( at + 4 > data.size() )
            {
                break;
            }
            const unsigned flags = u16( at );
            result.push_back( FT_UInt( u16( at + 2 ) ) );
            at += 4 + ( flags & 0x0001 ? 4 : 2 );                                   // word or byte arguments
            at += flags & 0x0008 ? 2 : flags & 0x0040 ? 4 : flags & 0x0080 ? 8 : 0; // scale, x/y scale, 2 x 2
            if ( !( flags & 0x0020 ) )                                              // no more components
            {
                break;
            }
        }
        return result;
    }

    FT_Face m_face;
    uint64_t m_glyfLength = 0;
    std::vector<uint32_t> m_offsets;
    std::vector<uint32_t> m_loads;
};

} // namespace

class Font::Implementation : public Tavik::RefCounted
{
public:
    explicit Implementation( const std::string &fileName )
        : m_fileName( fileName ), m_face( nullptr ), m_kerning( 1.0f ), m_resolution( 0.0f )
    {
        // FreeType would read a FIFO or a device until it ended, perhaps never.
        struct stat info;
        if ( ::stat( fileName.c_str(), &info ) == 0 && !S_ISREG( info.st_mode ) && !S_ISDIR( info.st_mode ) )
        {
            throw Tavik::IOException( "Error creating new FreeType face. Cannot read font \"" + fileName +
                                      "\": It is not a regular file." );
        }
        FT_Library l = library();
        {
            std::lock_guard<std::mutex> lock( libraryMutex() );
            if ( const FT_Error error = FT_New_Face( l, fileName.c_str(), 0, &m_face ) )
            {
                m_face = nullptr;
                throw Tavik::IOException( "Error creating new FreeType face. Cannot read font \"" + fileName +
                                          "\": " + faceFailure( fileName, error ) + "." );
            }
        }
        setResolution( Font::defaultResolution );
        m_images.resize( g_numCharacters );
    }

    ~Implementation() override
    {
        std::lock_guard<std::mutex> lock( libraryMutex() );
        FT_Done_Face( m_face );
    }

    // The one FreeType library of the process, made on first use and never released. A failed attempt
    // throws and leaves the next call to try again.
    static FT_Library library()
    {
        static FT_Library l = []()
        {
            FT_Library created = nullptr;
            if ( FT_Init_FreeType( &created ) )
            {
                throw Tavik::Exception( "Error initialising FreeType library." );
            }
            return created;
        }();
        return l;
    }

    const std::string &fileName() const { return m_fileName; }

    void setKerning( float kerning ) { m_kerning = kerning; }
    float getKerning() const { return m_kerning; }

    void setResolution( float resolution )
    {
        if ( resolution == m_resolution )
        {
            return;
        }
        m_resolution = resolution;
        std::fill( m_images.begin(), m_images.end(), ConstImagePrimitivePtr() );
        m_cachedValues = 0;
        const FT_UInt size = pixelSize( resolution );
        FT_Set_Pixel_Sizes( m_face, size, size );
    }

    float getResolution() const { return m_resolution; }

    void setMaxAtlasValues( uint64_t maxValues ) { m_maxAtlasValues = maxValues; }
    uint64_t getMaxAtlasValues() const { return m_maxAtlasValues; }

    ConstImagePrimitivePtr image( char c )
    {
        Font::checkCharacterCode( c );
        return cachedImage( c, fontBox() );
    }

    ImagePrimitivePtr image()
    {
        const FontBox box = fontBox();
        int64_t cellWidth = 1;
        int64_t cellHeight = 1;
        if ( !box.empty() )
        {
            cellWidth = int64_t( box.right ) - box.left;
            cellHeight = int64_t( box.bottom ) - box.top;
        }
        if ( cellWidth > glyphSizeLimit() || cellHeight > glyphSizeLimit() )
        {
            throw Tavik::Exception( Tavik::errorText(
                "Font::image", ( boost::format( "atlas of 16 x 8 cells of %d x %d pixels is too large" ) %
                                 cellWidth % cellHeight )
                                   .str() ) );
        }
        const int64_t width = 16 * cellWidth;
        const int64_t height = 8 * cellHeight;
        // Cells are at most 16 em plus 64 pixels, so neither side nor their product can overflow.
        if ( uint64_t( width * height ) > m_maxAtlasValues )
        {
            throw Tavik::Exception( Tavik::errorText(
                "Font::image",
                ( boost::format( "the atlas of \"%s\" at resolution %g is %d x %d pixels "
                                 "(%d values), more than the font's limit of %d values" ) %
                  m_fileName % m_resolution % width % height % ( width * height ) % m_maxAtlasValues )
                    .str() ) );
        }

        const Imath::Box2i window( Imath::V2i( 0 ), Imath::V2i( int( width ) - 1, int( height ) - 1 ) );
        ImagePrimitivePtr atlas = new ImagePrimitive( window, window );
        const int64_t size = width * height;
        // Zeroed as one block, which the C library writes past the caches; an atlas is mostly empty.
        Tavik::FloatVectorDataPtr atlasY = new Tavik::FloatVectorData( std::vector<float>( size_t( size ) ) );
        atlas->channels["Y"] = atlasY;
        float *const out = atlasY->writable().data();

        // The glyphs are made first, on this thread (the glyph cache and the font are not shared
        // between threads). Threads then copy into disjoint bands of the atlas's rows; each walks the
        // glyphs in order, so where glyphs overlap the later one wins, as on one thread.
        std::vector<ConstImagePrimitivePtr> glyphs( g_numCharacters );
        for ( int c = 0; c < g_numCharacters; ++c )
        {
            glyphs[c] = cachedImage( c, box );
        }
        Tavik::parallelFor(
            0, size_t( height ), std::max<size_t>( 1, 8192 / size_t( std::max<int64_t>( width, 1 ) ) ),
            [&]( size_t bandBegin, size_t bandEnd )
            {
                const int64_t lo = int64_t( bandBegin ) * width;
                const int64_t hi = std::min<int64_t>( size, int64_t( bandEnd ) * width );
                for ( int c = 0; c < g_numCharacters; ++c )
                {
                    const Imath::Box2i &dataWindow = glyphs[c]->getDataWindow();
                    if ( dataWindow.isEmpty() )
                    {
                        continue;
                    }
                    const float *const in = glyphs[c]->getChannel<float>( "Y" )->readable().data();
                    const int64_t glyphWidth = Tavik::boxWidth( dataWindow );
                    const int64_t cellOrigin = ( c >> 4 ) * cellHeight * width + ( c & 15 ) * cellWidth;
                    for ( int y = dataWindow.min.y; y <= dataWindow.max.y; ++y )
                    {
                        // Cells share one row-major index, so a glyph wider than its cell runs on into
                        // the next one; only what leaves the channel altogether is dropped.
                        const int64_t rowStart = cellOrigin + ( int64_t( y ) - box.top ) * width +
                                                 ( int64_t( dataWindow.min.x ) - box.left );
                        const int64_t first = std::max<int64_t>( 0, lo - rowStart );
                        const int64_t last = std::min<int64_t>( glyphWidth, hi - rowStart );
                        if ( first < last )
                        {
                            const float *row = in + ( int64_t( y ) - dataWindow.min.y ) * glyphWidth;
                            std::copy( row + first, row + last, out + rowStart + first );
                        }
                    }
                }
            } );
        return atlas;
    }

private:
    struct ConvertedBitmap
    {
        ConvertedBitmap() { FT_Bitmap_Init( &bitmap ); }
        ~ConvertedBitmap() { FT_Bitmap_Done( library(), &bitmap ); }
        FT_Bitmap bitmap;
    };

    // Face creation and destruction change the shared library's list of faces.
    static std::mutex &libraryMutex()
    {
        static std::mutex m;
        return m;
    }

    // The widest or highest a glyph or a cell may be, in pixels: 16 em at the current size, far beyond
    // any real font's box (2 to 3 em), so that only a hostile face's claims are refused.
    int64_t glyphSizeLimit() const { return 16 * int64_t( m_face->size->metrics.x_ppem ) + 64; }

    // The most values the cached glyphs of one size may hold together: 512 em square (4 em square for
    // each of the 128 glyphs, where a real font's take about half of one) plus 512 values for each at
    // the smallest sizes. Without it, 128 characters mapped to one glyph of 16 em would cache 128 of
    // its images, 1.4 GB at resolution 100.
    uint64_t cacheBudget() const
    {
        const uint64_t ppem = m_face->size->metrics.x_ppem;
        return 512 * ppem * ppem + 128 * 512;
    }

    FontBox fontBox()
    {
        FontBox box;
        if ( m_face->units_per_EM == 0 )
        {
            // Faces without outlines have no units to scale: their box is empty.
            return box;
        }
        const float scale = float( m_face->size->metrics.x_ppem ) / float( m_face->units_per_EM );
        const FT_BBox &b = unitBox();
        box.left = scaled( b.xMin, scale );
        box.top = scaled( -b.yMax, scale );
        box.right = scaled( b.xMax, scale );
        box.bottom = scaled( -b.yMin, scale );
        return box;
    }

    // The face's bounding box in font units as far as its glyphs bear it out. Every side of a real
    // font's box is reached by some glyph, but the box is only a claim of the header, and the atlas's
    // size follows it: a side reaching more than 1 em beyond every outline of the face (whose control
    // boxes FreeType takes from the points in the file) is moved in to the outlines' extent. Sides
    // within 1 em of the pen origin are taken as they stand, so most faces are never scanned; the scan
    // ends as soon as every other side is borne out, and is made once per face, for every size.
    const FT_BBox &unitBox()
    {
        if ( m_unitBoxKnown )
        {
            return m_unitBox;
        }
        const FT_BBox &claim = m_face->bbox;
        const FT_Pos tolerance = FT_Pos( m_face->units_per_EM );
        // The pen origin belongs to every face's extent, so that the sides near it need no glyph.
        FT_BBox extent = { 0, 0, 0, 0 };
        auto borneOut = [&]()
        {
            return claim.xMin >= extent.xMin - tolerance && claim.yMin >= extent.yMin - tolerance &&
                   claim.xMax <= extent.xMax + tolerance && claim.yMax <= extent.yMax + tolerance;
        };
        uint64_t scanLoads = 0;
        bool outlines = false;
        for ( FT_Long g = 0; g < m_face->num_glyphs && !borneOut(); ++g )
        {
            const uint32_t loads = loadCounter().loads( FT_UInt( g ) );
            if ( loads > g_maxGlyphLoads )
            {
                continue;
            }
            scanLoads += loads;
            if ( scanLoads > g_maxScanLoads )
            {
                break;
            }
            if ( FT_Load_Glyph( m_face, FT_UInt( g ), FT_LOAD_NO_SCALE ) != 0 ||
                 m_face->glyph->format != FT_GLYPH_FORMAT_OUTLINE || m_face->glyph->outline.n_points <= 0 )
            {
                continue;
            }
            FT_BBox c;
            FT_Outline_Get_CBox( &m_face->glyph->outline, &c );
            extent.xMin = std::min( extent.xMin, c.xMin );
            extent.yMin = std::min( extent.yMin, c.yMin );
            extent.xMax = std::max( extent.xMax, c.xMax );
            extent.yMax = std::max( extent.yMax, c.yMax );
            outlines = true;
        }
        m_unitBox = claim;
        m_unitBoxKnown = true;
        if ( !outlines )
        {
            // Faces of embedded bitmaps only, and faces none of whose outlines load, have nothing to
            // bear their box out or to measure instead: their claim stands, within the limits of cells
            // and atlases.
            return m_unitBox;
        }
        if ( claim.xMin < extent.xMin - tolerance )
        {
            m_unitBox.xMin = extent.xMin;
        }
        if ( claim.yMin < extent.yMin - tolerance )
        {
            m_unitBox.yMin = extent.yMin;
        }
        if ( claim.xMax > extent.xMax + tolerance )
        {
            m_unitBox.xMax = extent.xMax;
        }
        if ( claim.yMax > extent.yMax + tolerance )
        {
            m_unitBox.yMax = extent.yMax;
        }
        return m_unitBox;
    }

    GlyphLoadCounter &loadCounter()
    {
        if ( !m_loadCounter )
        {
            m_loadCounter.reset( new GlyphLoadCounter( m_face ) );
        }
        return *m_loadCounter;
    }

    int scaled( FT_Pos value, float scale ) const
    {
        const float pixels = roundf( float( value ) * scale );
        // Well inside int, so that sizes and the atlas index arithmetic cannot overflow.
        if ( !( std::fabs( pixels ) <= float( 1 << 30 ) ) )
        {
            throw Tavik::Exception( Tavik::errorText(
                "Font::image",
                ( boost::format( "font box is out of range at resolution %g" ) % m_resolution ).str() ) );
        }
        return int( pixels );
    }

    ConstImagePrimitivePtr cachedImage( int c, const FontBox &box )
    {
        ConstImagePrimitivePtr &slot = m_images[c];
        if ( !slot )
        {
            slot = renderImage( c, box );
        }
        return slot;
    }

    ImagePrimitivePtr renderImage( int c, const FontBox &box )
    {
        // Loaded first and rendered only when the outline is of a size a glyph can have: a hostile
        // outline would otherwise make FreeType render (and this copy) a bitmap of any size it claims.
        // A glyph whose composites would cost more loads than any real one is not loaded at all.
        const FT_GlyphSlot glyph = m_face->glyph;
        const FT_UInt index = m_face->charmap ? FT_Get_Char_Index( m_face, FT_ULong( c ) ) : FT_UInt( c );
        const bool affordable = loadCounter().loads( index ) <= g_maxGlyphLoads;
        if ( affordable && FT_Load_Glyph( m_face, index, FT_LOAD_DEFAULT ) == 0 &&
             glyph->format != FT_GLYPH_FORMAT_BITMAP )
        {
            const int64_t limit = glyphSizeLimit();
            const int64_t width = glyph->metrics.width >> 6;
            const int64_t height = glyph->metrics.height >> 6;
            // The bitmap is at most a pixel larger each way than the outline's box.
            if ( width <= limit && height <= limit &&
                 uint64_t( ( width + 2 ) * ( height + 2 ) ) <= cacheBudget() - m_cachedValues )
            {
                FT_Render_Glyph( glyph, FT_RENDER_MODE_NORMAL );
            }
        }

        // Outlines render to 8-bit grey. Bitmaps embedded in a font keep their own format (one bit per
        // pixel, two or four bits, colour), whose rows are not one byte per pixel: those are converted to
        // grey levels first.
        // A glyph too large for FreeType's rasteriser keeps its size but gets no pixels; so does a glyph
        // whose bitmap has rows but no buffer, which FreeType's own conversion would read through.
        const FT_Bitmap *bitmap = affordable && glyph->bitmap.buffer ? &glyph->bitmap : nullptr;
        ConvertedBitmap converted;
        float maxLevel = 255.0f;
        if ( bitmap && ( bitmap->pixel_mode != FT_PIXEL_MODE_GRAY || bitmap->pitch < int( bitmap->width ) ) )
        {
            if ( FT_Bitmap_Convert( library(), bitmap, &converted.bitmap, 1 ) == 0 &&
                 converted.bitmap.num_grays > 1 )
            {
                bitmap = &converted.bitmap;
                maxLevel = float( converted.bitmap.num_grays - 1 );
            }
            else
            {
                bitmap = nullptr;
            }
        }

        if ( bitmap && ( !bitmap->buffer ||
                         uint64_t( bitmap->width ) * bitmap->rows > cacheBudget() - m_cachedValues ) )
        {
            bitmap = nullptr;
        }
        const int width = bitmap ? int( bitmap->width ) : 0;
        const int rows = bitmap ? int( bitmap->rows ) : 0;
        Imath::Box2i dataWindow;
        if ( width > 0 && rows > 0 )
        {
            dataWindow =
                Imath::Box2i( Imath::V2i( glyph->bitmap_left, -glyph->bitmap_top ),
                              Imath::V2i( glyph->bitmap_left + width - 1, rows - glyph->bitmap_top - 1 ) );
        }
        const Imath::Box2i displayWindow( Imath::V2i( box.left, box.top ),
                                          Imath::V2i( box.right - 1, box.bottom - 1 ) );

        std::vector<float> values;
        values.reserve( size_t( width ) * size_t( rows ) );
        for ( int r = 0; r < rows; ++r )
        {
            const unsigned char *in = bitmap->buffer + ptrdiff_t( r ) * bitmap->pitch;
            values.insert( values.end(), in, in + width );
        }
        for ( float &v : values )
        {
            v /= maxLevel;
        }

        ImagePrimitivePtr result = new ImagePrimitive( dataWindow, displayWindow );
        m_cachedValues += values.size();
        result->channels["Y"] = new Tavik::FloatVectorData( std::move( values ) );
        return result;
    }

    std::string m_fileName;
    FT_Face m_face;
    float m_kerning;
    float m_resolution;
    std::vector<ConstImagePrimitivePtr> m_images;
    std::unique_ptr<GlyphLoadCounter> m_loadCounter;
    uint64_t m_cachedValues = 0;
    uint64_t m_maxAtlasValues = Font::defaultMaxAtlasValues;
    bool m_unitBoxKnown = false;
    FT_BBox m_unitBox;
};

Font::Font( const std::string &fileName ) : m_implementation( new Implementation( fileName ) ) {}

std::string Font::characterCodesText()
{
    return std::to_string( firstCharacterCode ) + " to " + std::to_string( lastCharacterCode );
}

void Font::checkCharacterCode( int64_t code )
{
    if ( !hasCharacterCode( code ) )
    {
        throw Tavik::InvalidArgumentException(
            Tavik::errorText( "Font::image", "character code " + std::to_string( code ) + " is outside " +
                                                 characterCodesText() ) );
    }
}

Font::~Font() {}

const std::string &Font::fileName() const
{
    return m_implementation->fileName();
}

void Font::setKerning( float kerning )
{
    m_implementation->setKerning( kerning );
}

float Font::getKerning() const
{
    return m_implementation->getKerning();
}

void Font::setResolution( float resolution )
{
    m_implementation->setResolution( resolution );
}

float Font::getResolution() const
{
    return m_implementation->getResolution();
}

void Font::setMaxAtlasValues( uint64_t maxValues )
{
    m_implementation->setMaxAtlasValues( maxValues );
}

uint64_t Font::getMaxAtlasValues() const
{
    return m_implementation->getMaxAtlasValues();
}

ConstImagePrimitivePtr Font::image( char c ) const
{
    return m_implementation->image( c );
}

ImagePrimitivePtr Font::image() const
{
    return m_implementation->image();
}
