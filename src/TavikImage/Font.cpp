#include "TavikImage/Font.h"

#include "Tavik/BoxAlgo.h"
#include "Tavik/Exception.h"
#include "Tavik/Threads.h"

#include <boost/format.hpp>

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_BITMAP_H

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <sys/stat.h>

using namespace TavikImage;

namespace
{

Tavik::RunTimeTypedDescription<Font> g_typeDescription;

const int g_numCharacters = 128;
// Enough for an atlas at resolution 1000 of a font with a generous box; a hostile bounding box in a font
// file must not turn into a huge allocation.
const int64_t g_maxAtlasPixels = int64_t( 1 ) << 30;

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

} // namespace

class Font::Implementation : public Tavik::RefCounted
{
public:
    explicit Implementation( const std::string &fileName )
        : m_fileName( fileName ), m_face( nullptr ), m_kerning( 1.0f ), m_resolution( 0.0f )
    {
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
        setResolution( 100.0f );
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
        const FT_UInt size = pixelSize( resolution );
        FT_Set_Pixel_Sizes( m_face, size, size );
    }

    float getResolution() const { return m_resolution; }

    ConstImagePrimitivePtr image( char c )
    {
        if ( c < 0 || c >= g_numCharacters )
        {
            throw Tavik::InvalidArgumentException(
                ( boost::format( "Font::image: character code %d is outside 0 to 127." ) % int( c ) ).str() );
        }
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
            throw Tavik::Exception(
                ( boost::format( "Font::image: atlas of 16 x 8 cells of %d x %d pixels is too large." ) %
                  cellWidth % cellHeight )
                    .str() );
        }
        const int64_t width = 16 * cellWidth;
        const int64_t height = 8 * cellHeight;
        if ( width > g_maxAtlasPixels || height > g_maxAtlasPixels || width * height > g_maxAtlasPixels )
        {
            throw Tavik::Exception(
                ( boost::format( "Font::image: atlas of 16 x 8 cells of %d x %d pixels is too large." ) %
                  cellWidth % cellHeight )
                    .str() );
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

    FontBox fontBox() const
    {
        FontBox box;
        if ( m_face->units_per_EM == 0 )
        {
            // Faces without outlines have no units to scale: their box is empty.
            return box;
        }
        const float scale = float( m_face->size->metrics.x_ppem ) / float( m_face->units_per_EM );
        const FT_BBox &b = m_face->bbox;
        box.left = scaled( b.xMin, scale );
        box.top = scaled( -b.yMax, scale );
        box.right = scaled( b.xMax, scale );
        box.bottom = scaled( -b.yMin, scale );
        return box;
    }

    int scaled( FT_Pos value, float scale ) const
    {
        const float pixels = roundf( float( value ) * scale );
        // Well inside int, so that sizes and the atlas index arithmetic cannot overflow.
        if ( !( std::fabs( pixels ) <= float( 1 << 30 ) ) )
        {
            throw Tavik::Exception(
                ( boost::format( "Font::image: font box is out of range at resolution %g." ) % m_resolution )
                    .str() );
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
        const FT_GlyphSlot glyph = m_face->glyph;
        if ( FT_Load_Char( m_face, FT_ULong( c ), FT_LOAD_DEFAULT ) == 0 &&
             glyph->format != FT_GLYPH_FORMAT_BITMAP )
        {
            const int64_t limit = glyphSizeLimit();
            if ( int64_t( glyph->metrics.width >> 6 ) <= limit &&
                 int64_t( glyph->metrics.height >> 6 ) <= limit )
            {
                FT_Render_Glyph( glyph, FT_RENDER_MODE_NORMAL );
            }
        }

        // Outlines render to 8-bit grey. Bitmaps embedded in a font keep their own format (one bit per
        // pixel, two or four bits, colour), whose rows are not one byte per pixel: those are converted to
        // grey levels first.
        // A glyph too large for FreeType's rasteriser keeps its size but gets no pixels; so does a glyph
        // whose bitmap has rows but no buffer, which FreeType's own conversion would read through.
        const FT_Bitmap *bitmap = glyph->bitmap.buffer ? &glyph->bitmap : nullptr;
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

        if ( bitmap && !bitmap->buffer )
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
        result->channels["Y"] = new Tavik::FloatVectorData( std::move( values ) );
        return result;
    }

    std::string m_fileName;
    FT_Face m_face;
    float m_kerning;
    float m_resolution;
    std::vector<ConstImagePrimitivePtr> m_images;
};

Font::Font( const std::string &fileName ) : m_implementation( new Implementation( fileName ) ) {}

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

ConstImagePrimitivePtr Font::image( char c ) const
{
    return m_implementation->image( c );
}

ImagePrimitivePtr Font::image() const
{
    return m_implementation->image();
}
