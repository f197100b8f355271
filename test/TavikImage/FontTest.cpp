#include "TavikImage/Font.h"

#include "Tavik/Exception.h"

#include <OpenImageIO/imagebuf.h>
#include <OpenImageIO/imagebufalgo.h>

#include <gtest/gtest.h>

#include "helpers/TestFiles.h"

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include <sys/stat.h>

using namespace TavikImage;

namespace
{

// Installed by scripts/bootstrap (Debian's fonts-dejavu-core).
const char *const g_fontPath = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

std::filesystem::path scratchDirectory()
{
    return TestFiles::scratchRoot();
}

std::vector<unsigned char> readFile( const std::string &path )
{
    std::ifstream in( path, std::ios::binary );
    return std::vector<unsigned char>( std::istreambuf_iterator<char>( in ),
                                       std::istreambuf_iterator<char>() );
}

void writeFile( const std::filesystem::path &path, const std::vector<unsigned char> &bytes )
{
    std::ofstream out( path, std::ios::binary );
    out.write( reinterpret_cast<const char *>( bytes.data() ), std::streamsize( bytes.size() ) );
}

unsigned readBigEndian( const std::vector<unsigned char> &bytes, size_t offset, int size )
{
    unsigned value = 0;
    for ( int i = 0; i < size; ++i )
    {
        value = ( value << 8 ) | bytes.at( offset + i );
    }
    return value;
}

// Where the TrueType 'head' table starts, read from the file's table directory.
size_t headTableOffset( const std::vector<unsigned char> &ttf )
{
    const unsigned numTables = readBigEndian( ttf, 4, 2 );
    for ( unsigned i = 0; i < numTables; ++i )
    {
        const size_t record = 12 + 16 * i;
        if ( std::string( ttf.begin() + record, ttf.begin() + record + 4 ) == "head" )
        {
            return readBigEndian( ttf, record + 8, 4 );
        }
    }
    ADD_FAILURE() << "no head table";
    return 0;
}

// The units per EM and the global bounding box (xMin, yMin, xMax, yMax) as the font file stores them.
struct HeadTable
{
    int unitsPerEm;
    int box[4];
};

const size_t g_unitsPerEmOffset = 18;
const size_t g_boxOffset = 36;

HeadTable readHead( const std::vector<unsigned char> &ttf )
{
    const size_t head = headTableOffset( ttf );
    HeadTable result;
    result.unitsPerEm = int( readBigEndian( ttf, head + g_unitsPerEmOffset, 2 ) );
    for ( int i = 0; i < 4; ++i )
    {
        result.box[i] = int16_t( readBigEndian( ttf, head + g_boxOffset + 2 * i, 2 ) );
    }
    return result;
}

void writeHeadBox( std::vector<unsigned char> &ttf, const int box[4] )
{
    const size_t head = headTableOffset( ttf );
    for ( int i = 0; i < 4; ++i )
    {
        const uint16_t v = uint16_t( int16_t( box[i] ) );
        ttf.at( head + g_boxOffset + 2 * i ) = uint8_t( v >> 8 );
        ttf.at( head + g_boxOffset + 2 * i + 1 ) = uint8_t( v & 0xff );
    }
}

// The font file with its global bounding box replaced, which FreeType takes as it stands.
std::string fontWithBox( const std::string &name, const int box[4] )
{
    std::vector<unsigned char> ttf = readFile( g_fontPath );
    writeHeadBox( ttf, box );
    const std::filesystem::path path = scratchDirectory() / name;
    writeFile( path, ttf );
    return path.string();
}

void appendBigEndian( std::vector<unsigned char> &bytes, uint32_t value, int size )
{
    for ( int i = size - 1; i >= 0; --i )
    {
        bytes.push_back( uint8_t( value >> ( 8 * i ) ) );
    }
}

// The rows of the one-bit bitmap given to every glyph by fontWithBitmapStrike(), 8 pixels wide.
const unsigned char g_strikeRows[8] = { 0xff, 0x81, 0x81, 0xff, 0x81, 0x81, 0x81, 0x00 };
const int g_strikeBearingX = 1;
const int g_strikeBearingY = 8;

// The font file with an embedded one-bit bitmap strike at 100 pixels added (EBLC and EBDT tables), in
// which every glyph has the bitmap of g_strikeRows. FreeType prefers such a strike to the outlines at
// its size, and hands its bitmaps over as they are stored, one bit per pixel.
std::string fontWithBitmapStrike( const std::string &name )
{
    const std::vector<unsigned char> ttf = readFile( g_fontPath );
    const unsigned numTables = readBigEndian( ttf, 4, 2 );
    unsigned numGlyphs = 0;
    for ( unsigned i = 0; i < numTables; ++i )
    {
        if ( std::string( ttf.begin() + 12 + 16 * i, ttf.begin() + 16 + 16 * i ) == "maxp" )
        {
            numGlyphs = readBigEndian( ttf, readBigEndian( ttf, 12 + 16 * i + 8, 4 ) + 4, 2 );
        }
    }
    EXPECT_GT( numGlyphs, 0u );

    std::vector<unsigned char> eblc;
    appendBigEndian( eblc, 0x00020000, 4 );
    appendBigEndian( eblc, 1, 4 );  // one strike
    appendBigEndian( eblc, 56, 4 ); // its index subtable array
    appendBigEndian( eblc, 28, 4 ); // the array's size
    appendBigEndian( eblc, 1, 4 );  // one index subtable
    appendBigEndian( eblc, 0, 4 );
    for ( int direction = 0; direction < 2; ++direction )
    {
        // ascender, descender, widest, caret slope 1/0, caret offset, side bearings, extents
        for ( int v : { 8, 0, 8, 1, 0, 0, 0, 0, 8, 0, 0, 0 } )
        {
            eblc.push_back( uint8_t( v ) );
        }
    }
    appendBigEndian( eblc, 0, 2 );
    appendBigEndian( eblc, numGlyphs - 1, 2 );
    for ( int v : { 100, 100, 1, 1 } ) // pixels per EM, one bit deep, horizontal metrics
    {
        eblc.push_back( uint8_t( v ) );
    }
    appendBigEndian( eblc, 0, 2 ); // the index subtable array: all glyphs in one subtable
    appendBigEndian( eblc, numGlyphs - 1, 2 );
    appendBigEndian( eblc, 8, 4 );
    appendBigEndian( eblc, 2, 2 ); // all glyphs of one size, their images bit-aligned with shared metrics
    appendBigEndian( eblc, 5, 2 );
    appendBigEndian( eblc, 4, 4 ); // images start after the EBDT header
    appendBigEndian( eblc, sizeof( g_strikeRows ), 4 );
    for ( int v : { 8, 8, g_strikeBearingX, g_strikeBearingY, 10, 0, 0, 8 } )
    {
        eblc.push_back( uint8_t( v ) );
    }

    std::vector<unsigned char> ebdt;
    appendBigEndian( ebdt, 0x00020000, 4 );
    for ( unsigned g = 0; g < numGlyphs; ++g )
    {
        ebdt.insert( ebdt.end(), std::begin( g_strikeRows ), std::end( g_strikeRows ) );
    }

    // A new table directory with two more entries; every existing table moves by their size.
    const unsigned shift = 32;
    std::vector<unsigned char> out( ttf.begin(), ttf.begin() + 4 );
    appendBigEndian( out, numTables + 2, 2 );
    out.insert( out.end(), ttf.begin() + 6, ttf.begin() + 12 );
    for ( unsigned i = 0; i < numTables; ++i )
    {
        const size_t record = 12 + 16 * i;
        out.insert( out.end(), ttf.begin() + record, ttf.begin() + record + 8 );
        appendBigEndian( out, readBigEndian( ttf, record + 8, 4 ) + shift, 4 );
        out.insert( out.end(), ttf.begin() + record + 12, ttf.begin() + record + 16 );
    }
    size_t end = ttf.size() + shift;
    end = ( end + 3 ) & ~size_t( 3 );
    const size_t ebdtOffset = end;
    const size_t eblcOffset = ( ebdtOffset + ebdt.size() + 3 ) & ~size_t( 3 );
    for ( const auto &table : { std::make_pair( "EBDT", std::make_pair( ebdtOffset, ebdt.size() ) ),
                                std::make_pair( "EBLC", std::make_pair( eblcOffset, eblc.size() ) ) } )
    {
        out.insert( out.end(), table.first, table.first + 4 );
        appendBigEndian( out, 0, 4 );
        appendBigEndian( out, uint32_t( table.second.first ), 4 );
        appendBigEndian( out, uint32_t( table.second.second ), 4 );
    }
    out.insert( out.end(), ttf.begin() + 12 + 16 * numTables, ttf.end() );
    out.resize( ebdtOffset, 0 );
    out.insert( out.end(), ebdt.begin(), ebdt.end() );
    out.resize( eblcOffset, 0 );
    out.insert( out.end(), eblc.begin(), eblc.end() );

    const std::filesystem::path path = scratchDirectory() / name;
    writeFile( path, out );
    return path.string();
}

// A TrueType font of the given glyphs (their 'glyf' records; glyph 0 is the first), with 'A' mapped to
// glyph 1, 'B' to glyph 2 and so on for `mapped` glyphs (all by default), an em of 1000 units and the given
// box in its header: the tables FreeType needs and no more.
std::string smallTrueTypeFont( const std::string &name, const std::vector<std::vector<unsigned char>> &glyphs,
                               const int box[4], int mapped = -1 )
{
    auto table = []( std::initializer_list<std::pair<uint32_t, int>> fields )
    {
        std::vector<unsigned char> t;
        for ( const auto &f : fields )
        {
            appendBigEndian( t, f.first, f.second );
        }
        return t;
    };
    const uint32_t numGlyphs = uint32_t( glyphs.size() );
    std::vector<unsigned char> glyf;
    std::vector<unsigned char> loca;
    for ( const std::vector<unsigned char> &g : glyphs )
    {
        appendBigEndian( loca, uint32_t( glyf.size() ), 4 );
        glyf.insert( glyf.end(), g.begin(), g.end() );
        glyf.resize( ( glyf.size() + 3 ) & ~size_t( 3 ) );
    }
    appendBigEndian( loca, uint32_t( glyf.size() ), 4 );
    std::vector<unsigned char> head = table( { { 0x10000, 4 },
                                               { 0x10000, 4 },
                                               { 0, 4 },
                                               { 0x5F0F3CF5, 4 },
                                               { 0, 2 },
                                               { 1000, 2 },
                                               { 0, 4 },
                                               { 0, 4 },
                                               { 0, 4 },
                                               { 0, 4 } } );
    for ( int i = 0; i < 4; ++i )
    {
        appendBigEndian( head, uint32_t( uint16_t( int16_t( box[i] ) ) ), 2 );
    }
    // style, smallest size, direction, long 'loca' offsets, glyph data format
    const std::vector<unsigned char> headTail = table( { { 0, 2 }, { 8, 2 }, { 2, 2 }, { 1, 2 }, { 0, 2 } } );
    head.insert( head.end(), headTail.begin(), headTail.end() );
    // ascender, descender, line gap, widest advance, bearings, extent, caret, reserved, metrics
    const std::vector<unsigned char> hhea = table( { { 0x10000, 4 },
                                                     { 800, 2 },
                                                     { uint16_t( -200 ), 2 },
                                                     { 0, 2 },
                                                     { 1000, 2 },
                                                     { 0, 2 },
                                                     { 0, 2 },
                                                     { 1000, 2 },
                                                     { 1, 2 },
                                                     { 0, 2 },
                                                     { 0, 2 },
                                                     { 0, 4 },
                                                     { 0, 4 },
                                                     { 0, 2 },
                                                     { numGlyphs, 2 } } );
    std::vector<unsigned char> hmtx;
    for ( uint32_t g = 0; g < numGlyphs; ++g )
    {
        appendBigEndian( hmtx, 1000, 2 );
        appendBigEndian( hmtx, 0, 2 );
    }
    // glyph count, points and contours of simple and composite glyphs, zones, the hinting programs'
    // needs, components, nesting depth
    const std::vector<unsigned char> maxp = table( { { 0x10000, 4 },
                                                     { numGlyphs, 2 },
                                                     { 64, 2 },
                                                     { 8, 2 },
                                                     { 0x7fff, 2 },
                                                     { 0x7fff, 2 },
                                                     { 2, 2 },
                                                     { 0, 2 },
                                                     { 0, 2 },
                                                     { 0, 2 },
                                                     { 0, 2 },
                                                     { 0, 2 },
                                                     { 0, 2 },
                                                     { 0xffff, 2 },
                                                     { 64, 2 } } );
    // A Unicode map of 'A' and on to glyph 1 and on (and the final segment every map needs).
    const uint32_t last = 'A' + ( mapped < 0 ? numGlyphs - 1 : uint32_t( mapped ) ) - 1;
    const std::vector<unsigned char> cmap =
        table( { { 0, 2 },    { 1, 2 },      { 3, 2 }, { 1, 2 },   { 12, 4 },     { 4, 2 },
                 { 32, 2 },   { 0, 2 },      { 4, 2 }, { 4, 2 },   { 1, 2 },      { 0, 2 },
                 { last, 2 }, { 0xffff, 2 }, { 0, 2 }, { 'A', 2 }, { 0xffff, 2 }, { uint16_t( 1 - 'A' ), 2 },
                 { 1, 2 },    { 0, 2 },      { 0, 2 } } );

    const std::pair<const char *, const std::vector<unsigned char> *> tables[] = {
        { "cmap", &cmap }, { "glyf", &glyf }, { "head", &head }, { "hhea", &hhea },
        { "hmtx", &hmtx }, { "loca", &loca }, { "maxp", &maxp } };
    const uint32_t count = uint32_t( std::size( tables ) );
    std::vector<unsigned char> out =
        table( { { 0x10000, 4 }, { count, 2 }, { 64, 2 }, { 2, 2 }, { count * 16 - 64, 2 } } );
    uint32_t offset = 12 + 16 * count;
    for ( const auto &t : tables )
    {
        out.insert( out.end(), t.first, t.first + 4 );
        appendBigEndian( out, 0, 4 );
        appendBigEndian( out, offset, 4 );
        appendBigEndian( out, uint32_t( t.second->size() ), 4 );
        offset += ( uint32_t( t.second->size() ) + 3 ) & ~3u;
    }
    for ( const auto &t : tables )
    {
        out.insert( out.end(), t.second->begin(), t.second->end() );
        out.resize( ( out.size() + 3 ) & ~size_t( 3 ) );
    }
    const std::filesystem::path path = scratchDirectory() / name;
    writeFile( path, out );
    return path.string();
}

// A square outline from (left, 0) to (right, top) in font units.
std::vector<unsigned char> squareGlyph( int left = 100, int right = 700, int top = 700 )
{
    std::vector<unsigned char> g;
    for ( int v : { 1, left, 0, right, top, 3, 0 } ) // one contour, its box, its last point, no instructions
    {
        appendBigEndian( g, uint32_t( uint16_t( int16_t( v ) ) ), 2 );
    }
    g.insert( g.end(), 4, 1 ); // four points on the curve, coordinates as 16-bit deltas
    for ( int v : { left, 0, right - left, 0, 0, top, 0, -top } )
    {
        appendBigEndian( g, uint32_t( uint16_t( int16_t( v ) ) ), 2 );
    }
    return g;
}

// A composite glyph using `component` `uses` times, each at the origin.
std::vector<unsigned char> compositeGlyph( unsigned component, unsigned uses )
{
    std::vector<unsigned char> g;
    for ( int v : { -1, 100, 0, 700, 700 } )
    {
        appendBigEndian( g, uint32_t( uint16_t( int16_t( v ) ) ), 2 );
    }
    for ( unsigned i = 0; i < uses; ++i )
    {
        // x and y offsets as bytes, more components after all but the last
        appendBigEndian( g, 0x0002 | ( i + 1 < uses ? 0x0020 : 0 ), 2 );
        appendBigEndian( g, component, 2 );
        appendBigEndian( g, 0, 2 );
    }
    return g;
}

const std::vector<float> &channelY( const ImagePrimitive *image )
{
    const Tavik::FloatVectorData *y = image->getChannel<float>( "Y" );
    EXPECT_TRUE( y );
    static const std::vector<float> none;
    return y ? y->readable() : none;
}

float valueAt( const ImagePrimitive *image, int x, int y )
{
    const Imath::Box2i &w = image->getDataWindow();
    if ( !w.intersects( Imath::V2i( x, y ) ) )
    {
        return 0.0f;
    }
    const int width = w.max.x - w.min.x + 1;
    return channelY( image )[size_t( y - w.min.y ) * width + ( x - w.min.x )];
}

// The glyph of `c` must be exactly what OpenImageIO's own FreeType text rendering draws for it with
// the pen at the origin, pixel for pixel, with nothing outside its data window.
void expectMatchesRenderedText( const ImagePrimitive *glyph, char c, int pixelSize )
{
    const int margin = 2 * pixelSize;
    const int size = 2 * margin;
    OIIO::ImageBuf reference( OIIO::ImageSpec( size, size, 1, OIIO::TypeDesc::FLOAT ) );
    OIIO::ImageBufAlgo::zero( reference );
    ASSERT_TRUE( OIIO::ImageBufAlgo::render_text( reference, margin, margin, std::string( 1, c ), pixelSize,
                                                  g_fontPath ) )
        << reference.geterror();

    const Imath::Box2i &w = glyph->getDataWindow();
    ASSERT_TRUE( w.min.x >= -margin && w.min.y >= -margin && w.max.x < margin && w.max.y < margin );
    int mismatches = 0;
    for ( int y = -margin; y < margin; ++y )
    {
        for ( int x = -margin; x < margin; ++x )
        {
            float expected = 0.0f;
            reference.getpixel( x + margin, y + margin, &expected, 1 );
            if ( valueAt( glyph, x, y ) != expected && mismatches++ < 5 )
            {
                ADD_FAILURE() << "pixel " << x << ", " << y << ": " << valueAt( glyph, x, y )
                              << " but expected " << expected;
            }
        }
    }
    EXPECT_EQ( mismatches, 0 );
}

class FontTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if ( !std::filesystem::exists( g_fontPath ) )
        {
            GTEST_SKIP() << g_fontPath << " is missing: install fonts-dejavu-core (scripts/bootstrap does)";
        }
    }

    // The font box as scaled from the file's own head table at the given pixel size.
    static Imath::Box2i expectedFontBox( const std::string &path, int pixelSize )
    {
        const HeadTable head = readHead( readFile( path ) );
        const float s = float( pixelSize ) / float( head.unitsPerEm );
        return Imath::Box2i(
            Imath::V2i( int( roundf( head.box[0] * s ) ), int( roundf( -head.box[3] * s ) ) ),
            Imath::V2i( int( roundf( head.box[2] * s ) ) - 1, int( roundf( -head.box[1] * s ) ) - 1 ) );
    }
};

TEST_F( FontTest, IsRegisteredAndStartsAtResolution100 )
{
    EXPECT_EQ( Tavik::RunTimeTyped::typeIdFromTypeName( "TavikImage::Font" ), Tavik::TypeId( FontTypeId ) );
    EXPECT_EQ( Tavik::RunTimeTyped::baseTypeId( Tavik::TypeId( FontTypeId ) ), Tavik::RunTimeTypedTypeId );

    FontPtr font = new Font( g_fontPath );
    EXPECT_EQ( font->typeId(), Tavik::TypeId( FontTypeId ) );
    EXPECT_STREQ( font->typeName(), "TavikImage::Font" );
    EXPECT_TRUE( font->isInstanceOf( "RunTimeTyped" ) );
    EXPECT_TRUE( font->isInstanceOf( Tavik::RunTimeTypedTypeId ) );
    EXPECT_EQ( font->fileName(), g_fontPath );
    EXPECT_EQ( font->getResolution(), 100.0f );
    EXPECT_EQ( font->getKerning(), 1.0f );
}

TEST_F( FontTest, FilesThatAreNotFontsAreRefused )
{
    const std::filesystem::path dir = scratchDirectory();
    writeFile( dir / "empty.ttf", {} );
    const std::string text = "not a font at all, just some words in a file\n";
    writeFile( dir / "text.ttf", std::vector<unsigned char>( text.begin(), text.end() ) );
    std::vector<unsigned char> truncated = readFile( g_fontPath );
    truncated.resize( 64 );
    writeFile( dir / "truncated.ttf", truncated );
    std::filesystem::remove( dir / "fifo.ttf" );
    ASSERT_EQ( mkfifo( ( dir / "fifo.ttf" ).c_str(), 0644 ), 0 );

    // Each error names the file and why FreeType could not use it.
    const std::pair<std::filesystem::path, const char *> cases[] = {
        { dir / "missing.ttf", "No such file" },
        { dir / "empty.ttf", nullptr },
        { dir / "text.ttf", nullptr },
        { dir / "truncated.ttf", nullptr },
        { dir, "It is a directory" },
        // FreeType would wait on a FIFO's open until something wrote to it.
        { dir / "fifo.ttf", "It is not a regular file" },
        { "/dev/zero", "It is not a regular file" },
    };
    for ( const auto &c : cases )
    {
        SCOPED_TRACE( c.first.string() );
        try
        {
            FontPtr font = new Font( c.first.string() );
            ADD_FAILURE() << "no exception";
        }
        catch ( const Tavik::IOException &e )
        {
            const std::string prefix =
                "Error creating new FreeType face. Cannot read font \"" + c.first.string() + "\": ";
            const std::string what = e.what();
            EXPECT_EQ( what.substr( 0, prefix.size() ), prefix );
            EXPECT_GT( what.size(), prefix.size() + 1 );
            if ( c.second )
            {
                EXPECT_EQ( what, prefix + c.second + "." );
            }
        }
    }
}

TEST_F( FontTest, GlyphsMatchFreeTypeRenderingAtTheirPixelSize )
{
    FontPtr font = new Font( g_fontPath );
    ConstImagePrimitivePtr large = font->image( 'A' );
    expectMatchesRenderedText( large.get(), 'A', 100 );
    expectMatchesRenderedText( font->image( 'g' ).get(), 'g', 100 );
    EXPECT_EQ( large->getDisplayWindow(), expectedFontBox( g_fontPath, 100 ) );
    EXPECT_EQ( large->channels.size(), 1u );

    font->setResolution( 50 );
    ConstImagePrimitivePtr small = font->image( 'A' );
    expectMatchesRenderedText( small.get(), 'A', 50 );
    EXPECT_EQ( small->getDisplayWindow(), expectedFontBox( g_fontPath, 50 ) );

    const Imath::V2i largeSize = large->getDataWindow().size();
    const Imath::V2i smallSize = small->getDataWindow().size();
    EXPECT_NEAR( smallSize.x, largeSize.x / 2, 2 );
    EXPECT_NEAR( smallSize.y, largeSize.y / 2, 2 );
}

TEST_F( FontTest, CacheHoldsGlyphsOfTheCurrentResolutionOnly )
{
    FontPtr font = new Font( g_fontPath );
    ConstImagePrimitivePtr first = font->image( 'A' );
    EXPECT_EQ( font->image( 'A' ), first );
    EXPECT_NE( font->image( 'B' ), first );

    font->setResolution( 100 );
    EXPECT_EQ( font->image( 'A' ), first );

    font->setResolution( 50 );
    ConstImagePrimitivePtr atFifty = font->image( 'A' );
    EXPECT_NE( atFifty, first );
    EXPECT_EQ( font->image( 'A' ), atFifty );

    // Back at 100 the glyph is rendered again, into a new image equal to the first.
    font->setResolution( 100 );
    ConstImagePrimitivePtr again = font->image( 'A' );
    EXPECT_NE( again, first );
    EXPECT_TRUE( again->isEqualTo( first.get() ) );
}

TEST_F( FontTest, ResolutionIsKeptAsGivenAndRenderedAtATruncatedSize )
{
    struct Case
    {
        float resolution;
        float renderedAs;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Below one pixel (negative, NaN) FreeType renders at its smallest size.
    for ( const Case &c :
          { Case{ 50.9f, 50.0f }, Case{ 12.2f, 12.0f }, Case{ -5.0f, 1.0f }, Case{ nan, 1.0f } } )
    {
        SCOPED_TRACE( c.resolution );
        FontPtr font = new Font( g_fontPath );
        font->setResolution( c.resolution );
        if ( std::isnan( c.resolution ) )
        {
            EXPECT_TRUE( std::isnan( font->getResolution() ) );
        }
        else
        {
            EXPECT_EQ( font->getResolution(), c.resolution );
        }
        FontPtr reference = new Font( g_fontPath );
        reference->setResolution( c.renderedAs );
        EXPECT_TRUE( font->image( 'A' )->isEqualTo( reference->image( 'A' ).get() ) );
    }
}

TEST_F( FontTest, SpaceHasNoPixelsAndTheFontBoxAsDisplayWindow )
{
    FontPtr font = new Font( g_fontPath );
    ConstImagePrimitivePtr space = font->image( ' ' );
    EXPECT_EQ( space->getDataWindow(), Imath::Box2i() );
    EXPECT_EQ( space->getDisplayWindow(), expectedFontBox( g_fontPath, 100 ) );
    ASSERT_TRUE( space->getChannel<float>( "Y" ) );
    EXPECT_TRUE( channelY( space.get() ).empty() );
}

TEST_F( FontTest, GlyphTooLargeToRasteriseHasNoPixels )
{
    FontPtr font = new Font( g_fontPath );
    font->setResolution( 60000 );
    ConstImagePrimitivePtr a = font->image( 'A' );
    EXPECT_EQ( a->getDataWindow(), Imath::Box2i() );
    EXPECT_EQ( a->getDisplayWindow(), expectedFontBox( g_fontPath, 60000 ) );
}

TEST_F( FontTest, CharacterCodesOutside0To127AreRefused )
{
    FontPtr font = new Font( g_fontPath );
    for ( int code : { -1, -128, 200 } )
    {
        try
        {
            font->image( char( code ) );
            ADD_FAILURE() << "no exception for " << code;
        }
        catch ( const Tavik::InvalidArgumentException &e )
        {
            EXPECT_EQ( std::string( e.what() ), "Font::image: character code " +
                                                    std::to_string( int( char( code ) ) ) +
                                                    " is outside 0 to 127." );
        }
    }
}

// The range that image( c ) takes, for callers with wider codes: the same refusal before any narrowing.
TEST( FontCodesTest, CodesAreCheckedBeforeTheyAreNarrowed )
{
    EXPECT_EQ( Font::characterCodesText(), "0 to 127" );
    for ( int64_t code : { int64_t( 0 ), int64_t( 'A' ), int64_t( 127 ) } )
    {
        EXPECT_TRUE( Font::hasCharacterCode( code ) ) << code;
        EXPECT_NO_THROW( Font::checkCharacterCode( code ) ) << code;
    }
    // 256 + 'A' and 2^32 + 'A' would be 'A' once narrowed to a char.
    for ( int64_t code :
          { int64_t( -1 ), int64_t( 128 ), int64_t( 256 + 'A' ), ( int64_t( 1 ) << 32 ) + 'A' } )
    {
        EXPECT_FALSE( Font::hasCharacterCode( code ) ) << code;
        try
        {
            Font::checkCharacterCode( code );
            ADD_FAILURE() << "no exception for " << code;
        }
        catch ( const Tavik::InvalidArgumentException &e )
        {
            EXPECT_EQ( std::string( e.what() ),
                       "Font::image: character code " + std::to_string( code ) + " is outside 0 to 127." );
        }
    }
}

TEST_F( FontTest, AtlasPlacesEachCharacterInItsCell )
{
    FontPtr font = new Font( g_fontPath );
    ImagePrimitivePtr atlas = font->image();
    const Imath::Box2i box = expectedFontBox( g_fontPath, 100 );
    const int cw = box.max.x + 1 - box.min.x;
    const int ch = box.max.y + 1 - box.min.y;
    const Imath::Box2i expectedWindow( Imath::V2i( 0 ), Imath::V2i( 16 * cw - 1, 8 * ch - 1 ) );
    EXPECT_EQ( atlas->getDataWindow(), expectedWindow );
    EXPECT_EQ( atlas->getDisplayWindow(), expectedWindow );
    ASSERT_TRUE( atlas->getChannel<float>( "Y" ) );

    // 'A' is character 65: cell column 1, cell row 4, its whole cell showing the glyph and nothing else.
    ConstImagePrimitivePtr a = font->image( 'A' );
    int mismatches = 0;
    for ( int y = 0; y < ch; ++y )
    {
        for ( int x = 0; x < cw; ++x )
        {
            const float expected = valueAt( a.get(), x + box.min.x, y + box.min.y );
            if ( valueAt( atlas.get(), 1 * cw + x, 4 * ch + y ) != expected )
            {
                ++mismatches;
            }
        }
    }
    EXPECT_EQ( mismatches, 0 );

    // The atlas filled the cache, and each glyph of this font lies within the font box, so the atlas
    // holds exactly the coverage of all 128 glyphs.
    EXPECT_EQ( font->image( 'A' ), a );
    double glyphTotal = 0;
    for ( int c = 0; c < 128; ++c )
    {
        const std::vector<float> &y = channelY( font->image( char( c ) ).get() );
        glyphTotal += std::accumulate( y.begin(), y.end(), 0.0 );
    }
    const std::vector<float> &atlasY = channelY( atlas.get() );
    EXPECT_GT( glyphTotal, 0.0 );
    EXPECT_NEAR( std::accumulate( atlasY.begin(), atlasY.end(), 0.0 ), glyphTotal, 1e-3 );
}

TEST_F( FontTest, GlyphsOutsideTheirCellRunOnInRowMajorOrder )
{
    const HeadTable head = readHead( readFile( g_fontPath ) );

    // A box narrower than the glyphs: wide glyphs run into the next cell and those of the last column
    // onto the next pixel row at the start of the atlas.
    const int narrow[4] = { 0, head.box[1], head.unitsPerEm / 4, head.box[3] };
    const std::string narrowPath = fontWithBox( "narrow.ttf", narrow );
    FontPtr font = new Font( narrowPath );
    ImagePrimitivePtr atlas = font->image();
    const Imath::Box2i box = expectedFontBox( narrowPath, 100 );
    const int cw = box.max.x + 1 - box.min.x;
    const int ch = box.max.y + 1 - box.min.y;
    ASSERT_EQ( atlas->getDataWindow().size(), Imath::V2i( 16 * cw - 1, 8 * ch - 1 ) );

    // 'O' (79) is the last character of cell row 4 and is placed after the others of that row, whose
    // cells its right part covers.
    ConstImagePrimitivePtr o = font->image( 'O' );
    const Imath::Box2i &w = o->getDataWindow();
    ASSERT_GT( w.max.x - box.min.x, cw );
    ASSERT_LT( w.max.y - box.min.y + 1, ch );
    int covered = 0;
    for ( int y = w.min.y; y <= w.max.y; ++y )
    {
        for ( int x = box.min.x + cw; x <= w.max.x; ++x )
        {
            ASSERT_EQ( valueAt( atlas.get(), x - box.min.x - cw, 4 * ch + y - box.min.y + 1 ),
                       valueAt( o.get(), x, y ) )
                << x << ", " << y;
            covered += valueAt( o.get(), x, y ) > 0;
        }
    }
    EXPECT_GT( covered, 0 );

    // A box much flatter than the glyphs: the first and last cell rows lose what sticks out of the
    // atlas, and the rest stays where the row-major index puts it.
    const int flat[4] = { 0, 0, head.unitsPerEm / 4, head.unitsPerEm / 16 };
    const std::string flatPath = fontWithBox( "flat.ttf", flat );
    font = new Font( flatPath );
    atlas = font->image();
    const Imath::Box2i flatBox = expectedFontBox( flatPath, 100 );
    const int flatCw = flatBox.max.x + 1 - flatBox.min.x;
    const int flatCh = flatBox.max.y + 1 - flatBox.min.y;
    ASSERT_EQ( atlas->getDataWindow().size(), Imath::V2i( 16 * flatCw - 1, 8 * flatCh - 1 ) );
    // DEL (127) is placed last, in the last cell: its bottom row lands on the atlas's bottom right.
    ConstImagePrimitivePtr del = font->image( char( 127 ) );
    const Imath::Box2i &dw = del->getDataWindow();
    ASSERT_FALSE( dw.isEmpty() );
    ASSERT_GE( dw.max.y - flatBox.min.y, flatCh - 1 );
    for ( int x = std::max( dw.min.x, flatBox.min.x ); x <= std::min( dw.max.x, flatBox.max.x ); ++x )
    {
        EXPECT_EQ( valueAt( atlas.get(), 15 * flatCw + x - flatBox.min.x, 8 * flatCh - 1 ),
                   valueAt( del.get(), x, flatBox.min.y + flatCh - 1 ) );
    }
}

TEST_F( FontTest, HeaderBoxesBeyondTheGlyphsShrinkToThem )
{
    // Every side of this font's header box is reached by one of its glyphs, so a side moved far out is
    // not borne out and comes back in to the glyphs; one moved out by less than 1 em is taken as the
    // header claims it.
    const HeadTable head = readHead( readFile( g_fontPath ) );
    const int *b = head.box;
    const int halfEm = head.unitsPerEm / 2;
    struct Case
    {
        const char *name;
        int box[4];
        bool claimKept;
    };
    const Case cases[] = {
        { "extremes", { -32767, -32768, 32767, 32767 }, false },
        { "bottom", { b[0], -32768, b[2], b[3] }, false },
        { "right", { b[0], b[1], 32767, b[3] }, false },
        { "topAndLeft", { b[0] - 8 * halfEm, b[1], b[2], b[3] + 8 * halfEm }, false },
        { "withinAnEm", { b[0] - halfEm, b[1] - halfEm, b[2] + halfEm, b[3] + halfEm }, true },
    };
    const int resolution = 40;
    FontPtr real = new Font( g_fontPath );
    real->setResolution( resolution );
    const ImagePrimitivePtr realAtlas = real->image();
    for ( const Case &c : cases )
    {
        SCOPED_TRACE( c.name );
        FontPtr font = new Font( fontWithBox( std::string( c.name ) + ".ttf", c.box ) );
        font->setResolution( resolution );
        const Imath::Box2i claimed = expectedFontBox( font->fileName(), resolution );
        const Imath::Box2i glyphs = expectedFontBox( g_fontPath, resolution );
        ASSERT_NE( claimed, glyphs );
        EXPECT_EQ( font->image( ' ' )->getDisplayWindow(), c.claimKept ? claimed : glyphs );
        const ImagePrimitivePtr atlas = font->image();
        if ( c.claimKept )
        {
            const Imath::V2i cell = claimed.size() + Imath::V2i( 1 );
            EXPECT_EQ( atlas->getDataWindow().size() + Imath::V2i( 1 ),
                       Imath::V2i( 16 * cell.x, 8 * cell.y ) );
        }
        else
        {
            EXPECT_TRUE( atlas->isEqualTo( realAtlas.get() ) );
        }
        expectMatchesRenderedText( font->image( 'A' ).get(), 'A', resolution );
    }
}

TEST_F( FontTest, BoxesOfFacesWithoutOutlinesStandAsClaimed )
{
    // Far beyond the one square of 700 units (from the origin, where its side bearing puts it): with the
    // square the box is the square's extent (and the origin's), without it the claim stands, there being
    // nothing to measure.
    const int claim[4] = { -3000, -2000, 5000, 4000 };
    const int square[4] = { 0, 0, 700, 700 };
    const std::vector<unsigned char> empty;
    const std::string withSquare =
        smallTrueTypeFont( "claim-square.ttf", { empty, squareGlyph( 0, 700, 700 ) }, claim );
    const std::string honest =
        smallTrueTypeFont( "honest-square.ttf", { empty, squareGlyph( 0, 700, 700 ) }, square );
    const std::string withoutOutlines = smallTrueTypeFont( "claim-empty.ttf", { empty, empty }, claim );
    for ( const auto &c :
          { std::make_pair( withSquare, honest ), std::make_pair( withoutOutlines, withoutOutlines ) } )
    {
        SCOPED_TRACE( c.first );
        FontPtr font = new Font( c.first );
        font->setResolution( 40 );
        EXPECT_EQ( font->image( ' ' )->getDisplayWindow(), expectedFontBox( c.second, 40 ) );
    }
}

TEST_F( FontTest, InstalledFacesKeepTheirHeaderBoxes )
{
    // Real faces whose box reaches well beyond 1 em of the origin (up to 2 em to the right) must keep
    // it exactly: the glyphs bear it out.
    const std::filesystem::path folder = std::filesystem::path( g_fontPath ).parent_path();
    int faces = 0;
    for ( const auto &entry : std::filesystem::directory_iterator( folder ) )
    {
        if ( entry.path().extension() != ".ttf" )
        {
            continue;
        }
        SCOPED_TRACE( entry.path().string() );
        FontPtr font = new Font( entry.path().string() );
        EXPECT_EQ( font->image( ' ' )->getDisplayWindow(), expectedFontBox( entry.path().string(), 100 ) );
        ++faces;
    }
    EXPECT_GT( faces, 0 );
}

TEST_F( FontTest, CellsBeyond16EmAreRefused )
{
    // The same outlines in an em of 16 units instead of 2048: glyphs of hundreds of em, which every
    // side of the box bears out, so the cells would be that large.
    std::vector<unsigned char> ttf = readFile( g_fontPath );
    const size_t head = headTableOffset( ttf );
    ttf.at( head + g_unitsPerEmOffset ) = 0;
    ttf.at( head + g_unitsPerEmOffset + 1 ) = 16;
    const std::filesystem::path path = scratchDirectory() / "tinyEm.ttf";
    writeFile( path, ttf );

    FontPtr font = new Font( path.string() );
    const Imath::Box2i box = expectedFontBox( path.string(), 100 );
    ASSERT_GT( box.size().x, 16 * 100 + 64 );
    EXPECT_EQ( font->image( ' ' )->getDisplayWindow(), box );
    const std::string expected = "Font::image: atlas of 16 x 8 cells of " +
                                 std::to_string( box.size().x + 1 ) + " x " +
                                 std::to_string( box.size().y + 1 ) + " pixels is too large.";
    try
    {
        font->image();
        ADD_FAILURE() << "no exception";
    }
    catch ( const Tavik::Exception &e )
    {
        EXPECT_EQ( std::string( e.what() ), expected );
    }
    // Outlines that large are not rendered at all.
    EXPECT_TRUE( font->image( 'A' )->getDataWindow().isEmpty() );
}

TEST_F( FontTest, AtlasBeyondTheFontsLimitIsRefused )
{
    EXPECT_EQ( FontPtr( new Font( g_fontPath ) )->getMaxAtlasValues(), Font::defaultMaxAtlasValues );
    const int resolution = 30;
    const Imath::Box2i box = expectedFontBox( g_fontPath, resolution );
    const int64_t width = 16 * int64_t( box.size().x + 1 );
    const int64_t height = 8 * int64_t( box.size().y + 1 );
    for ( const int64_t limit : { width * height, width * height - 1 } )
    {
        SCOPED_TRACE( limit );
        FontPtr font = new Font( g_fontPath );
        font->setResolution( resolution );
        font->setMaxAtlasValues( uint64_t( limit ) );
        EXPECT_EQ( font->getMaxAtlasValues(), uint64_t( limit ) );
        if ( limit == width * height )
        {
            EXPECT_EQ( font->image()->getDataWindow().size() + Imath::V2i( 1 ),
                       Imath::V2i( int( width ), int( height ) ) );
            continue;
        }
        try
        {
            font->image();
            ADD_FAILURE() << "no exception";
        }
        catch ( const Tavik::Exception &e )
        {
            EXPECT_EQ( std::string( e.what() ), "Font::image: the atlas of \"" + std::string( g_fontPath ) +
                                                    "\" at resolution 30 is " + std::to_string( width ) +
                                                    " x " + std::to_string( height ) + " pixels (" +
                                                    std::to_string( width * height ) +
                                                    " values), more than the font's limit of " +
                                                    std::to_string( limit ) + " values." );
        }
    }
}

TEST_F( FontTest, CompositesCostingTooManyLoadsAreNotLoaded )
{
    // FreeType loads a composite's components each time they are used, so nested composites multiply:
    // up to 1024 loads a glyph renders, beyond that it gets no pixels (and costs nothing).
    const int box[4] = { 0, -200, 800, 800 };
    std::vector<unsigned char> empty;
    struct Case
    {
        const char *name;
        std::vector<std::vector<unsigned char>> glyphs;
        bool rendered;
        int mapped;
    };
    // 'A' is glyph 1: the square itself, 1023 uses of it (1024 loads), 1024 uses, and a chain of
    // composites each using the next four times, ten deep (over a million loads).
    std::vector<std::vector<unsigned char>> chain = { empty };
    for ( unsigned g = 1; g <= 10; ++g )
    {
        chain.push_back( compositeGlyph( g + 1, 4 ) );
    }
    chain.push_back( squareGlyph() );
    const Case cases[] = {
        { "square", { empty, squareGlyph() }, true, -1 },
        { "1023uses", { empty, compositeGlyph( 2, 1023 ), squareGlyph() }, true, 1 },
        { "1024uses", { empty, compositeGlyph( 2, 1024 ), squareGlyph() }, false, 1 },
        { "chain", chain, false, 1 },
    };
    const int resolution = 40;
    Imath::Box2i squareWindow;
    for ( const Case &c : cases )
    {
        SCOPED_TRACE( c.name );
        FontPtr font =
            new Font( smallTrueTypeFont( std::string( c.name ) + ".ttf", c.glyphs, box, c.mapped ) );
        font->setResolution( resolution );
        const Imath::Box2i window = font->image( 'A' )->getDataWindow();
        if ( squareWindow.isEmpty() )
        {
            squareWindow = window;
            // 600 x 700 units at 40 pixels per 1000 units.
            EXPECT_EQ( window.size() + Imath::V2i( 1 ), Imath::V2i( 24, 28 ) );
        }
        EXPECT_EQ( window, c.rendered ? squareWindow : Imath::Box2i() );
        EXPECT_EQ( font->image()->getDataWindow().size() + Imath::V2i( 1 ), Imath::V2i( 16 * 32, 8 * 40 ) );
    }
}

TEST_F( FontTest, CachedGlyphsOfOneSizeStayWithin512EmSquare )
{
    // 63 characters of 16 em square each (the largest a glyph may be) would cache 63 x 256 em square:
    // glyphs are rendered until the cache holds 512 em square and 2^16 values, the rest get no pixels.
    const int box[4] = { 0, -200, 800, 800 };
    std::vector<std::vector<unsigned char>> glyphs( 64, squareGlyph( 0, 16000, 16000 ) );
    FontPtr font = new Font( smallTrueTypeFont( "huge-glyphs.ttf", glyphs, box ) );
    const int resolution = 10;
    font->setResolution( resolution );
    ConstImagePrimitivePtr a = font->image( 'A' );
    EXPECT_EQ( a->getDataWindow().size() + Imath::V2i( 1 ), Imath::V2i( 16 * resolution ) );
    font->image();
    size_t cached = 0;
    int rendered = 0;
    for ( int c = 0; c < 128; ++c )
    {
        const Imath::Box2i window = font->image( char( c ) )->getDataWindow();
        cached += channelY( font->image( char( c ) ).get() ).size();
        rendered += !window.isEmpty();
        EXPECT_TRUE( window.isEmpty() || window == a->getDataWindow() ) << c;
    }
    EXPECT_LE( cached, size_t( 512 * resolution * resolution + 65536 ) );
    EXPECT_GT( rendered, 1 );
    EXPECT_LT( rendered, 63 );
    // A new size starts a new cache.
    font->setResolution( resolution + 1 );
    EXPECT_FALSE( font->image( char( 'A' + 62 ) )->getDataWindow().isEmpty() );
}

TEST_F( FontTest, EmbeddedOneBitBitmapsGiveFullCoverage )
{
    FontPtr font = new Font( fontWithBitmapStrike( "strike.ttf" ) );
    ConstImagePrimitivePtr a = font->image( 'A' );
    const Imath::Box2i expectedWindow( Imath::V2i( g_strikeBearingX, -g_strikeBearingY ),
                                       Imath::V2i( g_strikeBearingX + 7, 7 - g_strikeBearingY ) );
    ASSERT_EQ( a->getDataWindow(), expectedWindow );
    const std::vector<float> &y = channelY( a.get() );
    ASSERT_EQ( y.size(), 64u );
    for ( int r = 0; r < 8; ++r )
    {
        for ( int x = 0; x < 8; ++x )
        {
            EXPECT_EQ( y[r * 8 + x], ( g_strikeRows[r] >> ( 7 - x ) ) & 1 ? 1.0f : 0.0f ) << x << ", " << r;
        }
    }
    // Away from the strike's size the outlines are used again.
    font->setResolution( 50 );
    expectMatchesRenderedText( font->image( 'A' ).get(), 'A', 50 );
}

TEST_F( FontTest, FaceWithoutOutlinesHasAnEmptyFontBox )
{
    // A one-character bitmap font: it has no units to scale, so its font box is empty.
    const std::string bdf =
        "STARTFONT 2.1\nFONT -test-fixed-medium-r-normal--8-80-75-75-c-80-iso10646-1\n"
        "SIZE 8 75 75\nFONTBOUNDINGBOX 8 8 0 -1\nSTARTPROPERTIES 2\nFONT_ASCENT 7\n"
        "FONT_DESCENT 1\nENDPROPERTIES\nCHARS 1\nSTARTCHAR A\nENCODING 65\nSWIDTH 500 0\n"
        "DWIDTH 8 0\nBBX 8 8 0 -1\nBITMAP\nFF\n81\n81\nFF\n81\n81\n81\n00\nENDCHAR\nENDFONT\n";
    const std::filesystem::path path = scratchDirectory() / "bitmap.bdf";
    writeFile( path, std::vector<unsigned char>( bdf.begin(), bdf.end() ) );
    FontPtr font = new Font( path.string() );
    for ( bool atlas : { false, true } )
    {
        try
        {
            if ( atlas )
            {
                font->image();
            }
            else
            {
                font->image( 'A' );
            }
            ADD_FAILURE() << "no exception";
        }
        catch ( const Tavik::InvalidArgumentException &e )
        {
            EXPECT_STREQ( e.what(), "ImagePrimitive: Cannot set displayWindow to the empty window" );
        }
    }
}

TEST_F( FontTest, KerningChangesNoImage )
{
    FontPtr plain = new Font( g_fontPath );
    FontPtr kerned = new Font( g_fontPath );
    kerned->setKerning( 3.5f );
    EXPECT_EQ( kerned->getKerning(), 3.5f );
    EXPECT_TRUE( kerned->image( 'A' )->isEqualTo( plain->image( 'A' ).get() ) );
    EXPECT_TRUE( kerned->image()->isEqualTo( plain->image().get() ) );
}

} // namespace
