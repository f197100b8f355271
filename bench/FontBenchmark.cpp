// The atlas of a font, made from a new Font each time (so every glyph is rendered), beside the bare
// FreeType work it rests on: opening the face and loading and rendering the same 128 glyphs into
// bitmaps of their own.
#include "BenchSupport.h"

#include "TavikImage/Font.h"

#include <ft2build.h>
#include FT_FREETYPE_H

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
}

} // namespace

TAVIK_BENCHMARK_MAIN( registerBenchmarks )
