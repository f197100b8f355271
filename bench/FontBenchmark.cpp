// The atlas of a font, made from a new Font each time (so every glyph is rendered), beside the bare
// FreeType work it rests on (opening the face and loading and rendering the same 128 glyphs into bitmaps
// of their own) and beside that same loop writing the glyphs straight into a float atlas of the same
// size and layout, the least any atlas costs. And one glyph of a new Font beside FreeType's own.
#include "BenchSupport.h"

#include "TavikImage/Font.h"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <vector>

namespace
{

const char *const g_fontPath = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
const int g_resolution = 100;

void fontAtlas( benchmark::State &state )
{
    size_t bytes = 0;
    for ( auto _ : state )
    {
        TavikImage::FontPtr font = new TavikImage::Font( g_fontPath );
        font->setResolution( float( g_resolution ) );
        TavikImage::ImagePrimitivePtr atlas = font->image();
        bytes = atlas->channelSize() * sizeof( float );
        benchmark::DoNotOptimize( atlas.get() );
    }
    state.SetBytesProcessed( int64_t( state.iterations() ) * int64_t( bytes ) );
}

void freeTypeGlyphs( benchmark::State &state, size_t atlasBytes )
{
    FT_Library library = nullptr;
    if ( FT_Init_FreeType( &library ) )
    {
        state.SkipWithError( "FT_Init_FreeType failed" );
        return;
    }
    std::vector<std::vector<unsigned char>> bitmaps( 128 );
    for ( auto _ : state )
    {
        FT_Face face = nullptr;
        if ( FT_New_Face( library, g_fontPath, 0, &face ) )
        {
            state.SkipWithError( "FT_New_Face failed" );
            break;
        }
        FT_Set_Pixel_Sizes( face, g_resolution, g_resolution );
        for ( int c = 0; c < 128; ++c )
        {
            FT_Load_Char( face, FT_ULong( c ), FT_LOAD_RENDER );
            const FT_Bitmap &bitmap = face->glyph->bitmap;
            std::vector<unsigned char> &out = bitmaps[c];
            out.resize( size_t( bitmap.rows ) * bitmap.width );
            for ( unsigned r = 0; r < bitmap.rows; ++r )
            {
                std::copy( bitmap.buffer + ptrdiff_t( r ) * bitmap.pitch,
                           bitmap.buffer + ptrdiff_t( r ) * bitmap.pitch + bitmap.width,
                           out.data() + size_t( r ) * bitmap.width );
            }
        }
        benchmark::DoNotOptimize( bitmaps.data() );
        FT_Done_Face( face );
    }
    FT_Done_FreeType( library );
    state.SetBytesProcessed( int64_t( state.iterations() ) * int64_t( atlasBytes ) );
}

void freeTypeAtlas( benchmark::State &state )
{
    FT_Library library = nullptr;
    if ( FT_Init_FreeType( &library ) )
    {
        state.SkipWithError( "FT_Init_FreeType failed" );
        return;
    }
    size_t bytes = 0;
    for ( auto _ : state )
    {
        FT_Face face = nullptr;
        if ( FT_New_Face( library, g_fontPath, 0, &face ) )
        {
            state.SkipWithError( "FT_New_Face failed" );
            break;
        }
        FT_Set_Pixel_Sizes( face, g_resolution, g_resolution );
        const float s = float( face->size->metrics.x_ppem ) / float( face->units_per_EM );
        const int left = int( roundf( face->bbox.xMin * s ) );
        const int top = int( roundf( -face->bbox.yMax * s ) );
        const int cw = int( roundf( face->bbox.xMax * s ) ) - left;
        const int ch = int( roundf( -face->bbox.yMin * s ) ) - top;
        const int64_t width = 16 * cw;
        const int64_t size = width * 8 * ch;
        std::vector<float> atlas( size_t( size ), 0.0f );
        for ( int c = 0; c < 128; ++c )
        {
            FT_Load_Char( face, FT_ULong( c ), FT_LOAD_RENDER );
            const FT_GlyphSlot glyph = face->glyph;
            const FT_Bitmap &bitmap = glyph->bitmap;
            for ( unsigned r = 0; r < bitmap.rows; ++r )
            {
                const int64_t start =
                    ( ( c >> 4 ) * ch + ( int64_t( r ) - glyph->bitmap_top - top ) ) * width +
                    ( c & 15 ) * cw + ( glyph->bitmap_left - left );
                const unsigned char *in = bitmap.buffer + ptrdiff_t( r ) * bitmap.pitch;
                for ( unsigned x = 0; x < bitmap.width; ++x )
                {
                    const int64_t i = start + x;
                    if ( i >= 0 && i < size )
                    {
                        atlas[size_t( i )] = float( in[x] ) / 255.0f;
                    }
                }
            }
        }
        bytes = atlas.size() * sizeof( float );
        benchmark::DoNotOptimize( atlas.data() );
        FT_Done_Face( face );
    }
    FT_Done_FreeType( library );
    state.SetBytesProcessed( int64_t( state.iterations() ) * int64_t( bytes ) );
}

// One glyph from a newly opened face: what a host that draws a single character pays, including the
// check of the face's box against its outlines (DejaVu Sans reaches more than 1 em left of the origin).
void fontFirstGlyph( benchmark::State &state )
{
    for ( auto _ : state )
    {
        TavikImage::FontPtr font = new TavikImage::Font( g_fontPath );
        font->setResolution( float( g_resolution ) );
        benchmark::DoNotOptimize( font->image( 'A' ).get() );
    }
}

void freeTypeFirstGlyph( benchmark::State &state )
{
    FT_Library library = nullptr;
    if ( FT_Init_FreeType( &library ) )
    {
        state.SkipWithError( "FT_Init_FreeType failed" );
        return;
    }
    for ( auto _ : state )
    {
        FT_Face face = nullptr;
        if ( FT_New_Face( library, g_fontPath, 0, &face ) )
        {
            state.SkipWithError( "FT_New_Face failed" );
            break;
        }
        FT_Set_Pixel_Sizes( face, g_resolution, g_resolution );
        FT_Load_Char( face, FT_ULong( 'A' ), FT_LOAD_RENDER );
        benchmark::DoNotOptimize( face->glyph->bitmap.buffer );
        FT_Done_Face( face );
    }
    FT_Done_FreeType( library );
}

void registerBenchmarks()
{
    if ( !std::filesystem::exists( g_fontPath ) )
    {
        std::fprintf( stderr, "FontBenchmark: %s is missing (install fonts-dejavu-core)\n", g_fontPath );
        return;
    }
    // Both report the atlas's bytes, so that their throughputs compare as their times do.
    TavikImage::FontPtr font = new TavikImage::Font( g_fontPath );
    const size_t atlasBytes = font->image()->channelSize() * sizeof( float );
    TavikBench::add( "FontAtlas", "ours", fontAtlas );
    TavikBench::add( "FontAtlas", "freetype",
                     [atlasBytes]( benchmark::State &state ) { freeTypeGlyphs( state, atlasBytes ); } );
    TavikBench::add( "FontAtlas", "freetype-atlas", freeTypeAtlas );
    TavikBench::add( "FontFirstGlyph", "ours", fontFirstGlyph );
    TavikBench::add( "FontFirstGlyph", "freetype", freeTypeFirstGlyph );
}

} // namespace

TAVIK_BENCHMARK_MAIN( registerBenchmarks )
