/*
 * Checks the image thinning op against a plain reference that works one pixel at a time.
 * Hand-drawn pictures pin both the reference and the op, so the comparison on random images rests
 * on an account that is itself tested. Pixels travel as flat rows of floats indexed x + w * y; the
 * thin() helpers load them into image channels, run the op and read the same channels back.
 * referenceThin() overwrites its argument, so a caller that still needs the input passes a copy.
 */
#include "TavikImage/TavikImage.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <random>

using namespace Tavik;
using namespace TavikImage;
using Imath::Box2i;
using Imath::V2i;

namespace
{

// The removal table: the neighbourhood codes (bits 8, 7, 6 the row above at x - 1, x, x + 1; 5, 4,
// 3 the pixel's row; 2, 1, 0 the row below) whose centre may be removed.
const int g_removable[] = {
    19,  22,  23,  25,  26,  27,  30,  31,  50,  51,  52,  54,  55,  58,  59,  62,  63,  88,  89,  90,  91,
    94,  95,  122, 123, 126, 127, 152, 153, 154, 155, 158, 159, 176, 178, 179, 180, 182, 183, 184, 185, 186,
    187, 188, 189, 190, 191, 208, 216, 217, 218, 219, 222, 223, 240, 242, 243, 244, 246, 247, 248, 249, 250,
    251, 252, 253, 254, 255, 304, 306, 307, 308, 310, 311, 314, 315, 318, 319, 378, 379, 382, 383, 400, 408,
    409, 410, 411, 414, 415, 432, 434, 435, 436, 438, 439, 440, 441, 442, 443, 444, 445, 446, 447, 464, 472,
    473, 474, 475, 478, 479, 496, 498, 499, 500, 502, 503, 504, 505, 506, 507, 508, 509, 510, 511,
};

// The thinning written out step by step, one pixel at a time with the incremental code and a one
// byte per column buffer, as the independent account the op must agree with bit for bit. A pass
// counts the pixels that actually turn from 1 to 0. Returns the number of passes.
int referenceThin( std::vector<float> &v, int w, int h, float threshold )
{
    // Built on the first call and reused. Each listed code has bit 4, the pixel itself, set, so a
    // code with a background centre removes nothing.
    static std::vector<unsigned char> table;
    if ( table.empty() )
    {
        table.assign( 512, 0 );
        for ( int code : g_removable )
        {
            table[code] = 1;
        }
    }
    for ( float &x : v )
    {
        x = x < threshold ? 0.0f : 1.0f;
    }
    auto b = [&]( int x, int y ) { return v[x + w * y] > 0.5f ? 1 : 0; };
    // Keeps the low byte of each column's last code, of which only bits 3 and 0 are used again:
    // shifted up by three they give column x + 1 of the row above and of the pixel's row. Entry w
    // - 1 is never written and stays 0, so the column past the right edge counts as background.
    std::vector<unsigned char> buf( w, 0 );
    int passes = 0;
    // Ends after a pass that removes nothing, and that pass is counted too: the 5 x 5 square
    // reports 3, two passes that change pixels and one that does not.
    for ( int count = 1; count; )
    {
        ++passes;
        count = 0;
        // Each round needs the neighbour above, below, left or right, in that order, to be
        // background. In a bar two rows thick the inner top pixels have code 63 and the bottom
        // ones 504, both in the table, so one round for all directions would delete both rows.
        // Taken in turn, the top row goes and the bottom row then has code 56, which is not in the
        // table.
        for ( int mask : { 0x80, 0x02, 0x20, 0x08 } )
        {
            auto test = [&]( int x, int y, int p )
            {
                if ( !( p & mask ) && table[p] )
                {
                    // Adds 1 only for a real change; counting a pixel that was already 0 could
                    // keep the outer loop running for ever.
                    count += v[x + w * y] != 0.0f;
                    v[x + w * y] = 0.0f;
                }
            };
            int p = b( 0, 0 );
            for ( int x = 0; x < w - 1; ++x )
            {
                p = ( ( p << 1 ) & 0x006 ) | b( x + 1, 0 );
                buf[x] = p;
            }
            for ( int y = 0; y < h - 1; ++y )
            {
                // Puts column 1 in bits 6 and 3. The first shift below moves it to bits 7 and 4
                // and buf[0] fills 6 and 3 again, so at x = 0 column 1 stands for both the centre
                // and its right neighbour.
                p = ( ( buf[0] << 3 ) & 0x048 ) | b( 0, y + 1 );
                for ( int x = 0; x < w - 1; ++x )
                {
                    // Slides the window one column: 0x1b6 keeps the bits that move left within
                    // their row and clears 6, 3 and 0 for the new column. The row below is read
                    // before it is tested, and removals do not touch p or buf, so each decision
                    // sees the image as it stood when the round began.
                    p = ( ( p << 1 ) & 0x1b6 ) | ( ( buf[x] << 3 ) & 0x048 ) | b( x + 1, y + 1 );
                    buf[x] = p & 0xff;
                    test( x, y, p );
                }
                // No new column is fed in at the right edge. With w = 1 the loop above does not
                // run, so bit 4 stays 0 and no pixel goes.
                p = ( p << 1 ) & 0x1b6;
                test( w - 1, y, p );
            }
            for ( int x = 0; x < w; ++x )
            {
                // At x = 0 the centre is bit 3 of the previous code, which is 0 here; from x = 1
                // on it comes from buf[x - 1].
                p = ( ( p << 1 ) & 0x1b6 ) | ( ( buf[x] << 3 ) & 0x048 );
                test( x, h - 1, p );
            }
        }
    }
    return passes;
}

std::vector<float> fromPicture( const std::vector<std::string> &rows )
{
    std::vector<float> v;
    for ( const std::string &row : rows )
    {
        for ( char c : row )
        {
            v.push_back( c == '#' ? 1.0f : 0.0f );
        }
    }
    return v;
}

std::vector<std::string> toPicture( const std::vector<float> &v, int w )
{
    std::vector<std::string> rows;
    for ( size_t i = 0; i < v.size(); ++i )
    {
        if ( i % w == 0 )
        {
            rows.emplace_back();
        }
        // A value other than 0 or 1 becomes '?', which matches no expected picture.
        rows.back() += v[i] == 1.0f ? '#' : ( v[i] == 0.0f ? '.' : '?' );
    }
    return rows;
}

// Runs the op in place on an image whose channels hold `channels` over a w x h window at (4, -2).
std::vector<std::vector<float>> thin( const std::vector<std::vector<float>> &channels, int w, int h,
                                      float threshold = 0.5f )
{
    // Imath boxes include both corners, so w = 5 covers columns 4 to 8.
    const Box2i window( V2i( 4, -2 ), V2i( 4 + w - 1, -2 + h - 1 ) );
    ImagePrimitivePtr image = new ImagePrimitive( window, Box2i( V2i( 0, -5 ), V2i( 200, 200 ) ) );
    std::vector<std::string> names;
    for ( size_t i = 0; i < channels.size(); ++i )
    {
        names.push_back( "C" + std::to_string( i ) );
        image->createChannel<float>( names.back() )->writable() = channels[i];
    }
    ImageThinnerPtr op = new ImageThinner;
    op->thresholdParameter()->setNumericValue( threshold );
    op->channelNamesParameter()->setTypedValue( names );
    op->copyParameter()->setTypedValue( false );
    op->inputParameter()->setValue( image );
    op->operate();
    std::vector<std::vector<float>> result;
    for ( const std::string &name : names )
    {
        result.push_back( image->getChannel<float>( name )->readable() );
    }
    return result;
}

std::vector<float> thin( const std::vector<float> &channel, int w, int h, float threshold = 0.5f )
{
    return thin( std::vector<std::vector<float>>{ channel }, w, h, threshold )[0];
}

} // namespace

TEST( ImageThinnerTest, Shapes )
{
    struct Case
    {
        const char *what;
        std::vector<std::string> in, out;
        int passes;
    };
    const Case cases[] = {
        { "a filled square thins to the middle of its middle row",
          { ".........", ".........", "..#####..", "..#####..", "..#####..", "..#####..", "..#####..",
            ".........", "........." },
          { ".........", ".........", ".........", ".........", "...###...", ".........", ".........",
            ".........", "........." },
          3 },
        { "a bar three rows thick thins to its middle row",
          { "..............", "..##########..", "..##########..", "..##########..", ".............." },
          { "..............", "..............", "..##########..", "..............", ".............." },
          2 },
        // The last row is decided without its column 0, which therefore stays.
        { "a channel that is all foreground",
          { "#####", "#####", "#####", "#####", "#####" },
          { ".....", ".....", ".###.", ".....", "#...." },
          3 },
        // Column 0's decisions read the centre from column 1, so they would remove pixels that are already
        // background, in every pass; as nothing changes, the first pass is the last.
        { "a checkerboard",
          { ".#.#.", "#.#.#", ".#.#.", "#.#.#", ".#.#." },
          { ".#.#.", "#.#.#", ".#.#.", "#.#.#", ".#.#." },
          1 },
        { "the other checkerboard",
          { "#.#.#", ".#.#.", "#.#.#", ".#.#.", "#.#.#" },
          { "#.#.#", ".#.#.", "#.#.#", ".#.#.", "#.#.#" },
          1 },
        { "background", { "....", "....", "...." }, { "....", "....", "...." }, 1 },
        { "an isolated pixel", { "....", ".#..", "...." }, { "....", ".#..", "...." }, 1 },
        { "a column one pixel wide is never thinned", { "#", "#", "#", "#" }, { "#", "#", "#", "#" }, 1 },
    };
    for ( const Case &c : cases )
    {
        SCOPED_TRACE( c.what );
        const int w = int( c.in[0].size() ), h = int( c.in.size() );
        std::vector<float> reference = fromPicture( c.in );
        // Only the reference reports its passes. This has to come before the next line, as it
        // thins reference in place.
        EXPECT_EQ( referenceThin( reference, w, h, 0.5f ), c.passes );
        EXPECT_EQ( toPicture( reference, w ), c.out );
        EXPECT_EQ( toPicture( thin( fromPicture( c.in ), w, h ), w ), c.out );
    }
}

TEST( ImageThinnerTest, BinarisesByTheThreshold )
{
    const float qnan = std::numeric_limits<float>::quiet_NaN();
    // Width 1: made binary but never thinned.
    const std::vector<float> in = { -1.0f, 0.29f, 0.3f, 0.31f, 7.0f, qnan, -0.0f };
    EXPECT_EQ( thin( in, 1, 7, 0.3f ), ( std::vector<float>{ 0, 0, 1, 1, 1, 1, 0 } ) );
    // This row does go through the thinning, but its codes from column 1 on are 28, then 56, and
    // 48 at the right end, none of them in the table. The last value becomes 1 because -0.0f <
    // -0.0f is false.
    EXPECT_EQ( thin( in, 7, 1, -0.0f ), ( std::vector<float>{ 0, 1, 1, 1, 1, 1, 1 } ) );
}

TEST( ImageThinnerTest, ChannelsAreThinnedIndependently )
{
    const std::vector<float> square = fromPicture(
        { "........", ".######.", ".######.", ".######.", ".######.", ".######.", ".######.", "........" } );
    const std::vector<float> bar = fromPicture(
        { "........", "........", "..####..", "..####..", "..####..", "........", "........", "........" } );
    std::vector<float> expectedSquare = square, expectedBar = bar;
    referenceThin( expectedSquare, 8, 8, 0.5f );
    referenceThin( expectedBar, 8, 8, 0.5f );
    // If both shapes thinned to the same picture, results swapped between channels would go
    // unnoticed.
    EXPECT_NE( expectedSquare, expectedBar );
    const std::vector<std::vector<float>> result = thin( { square, bar, square }, 8, 8 );
    EXPECT_EQ( result[0], expectedSquare );
    EXPECT_EQ( result[1], expectedBar );
    EXPECT_EQ( result[2], expectedSquare );
}

// Random images of many shapes and densities, from the degenerate sizes to rows of several words
// with a partial last word, against the step-by-step account.
TEST( ImageThinnerTest, AgreesWithTheStepByStepAccount )
{
    std::mt19937 random( 3 );
    std::uniform_real_distribution<float> unit( 0.0f, 1.0f );
    const int sizes[] = { 1, 2, 3, 4, 5, 9, 63, 64, 65, 130 };
    for ( int w : sizes )
    {
        for ( int h : sizes )
        {
            for ( float density : { 0.5f, 0.85f, 0.97f } )
            {
                SCOPED_TRACE( testing::Message() << w << " x " << h << " at " << density );
                std::vector<float> in( size_t( w ) * h );
                for ( float &v : in )
                {
                    // Foreground values start at 0.5 and background ones end at 0.25, so the
                    // threshold of 0.5 splits them just as density chose.
                    v = unit( random ) < density ? 0.5f + unit( random ) : unit( random ) * 0.5f - 0.25f;
                }
                // Thick blocks as well as noise.
                for ( int block = 0; block < 3; ++block )
                {
                    const int x0 = int( random() % w ), y0 = int( random() % h );
                    const int x1 = std::min( w, x0 + 1 + int( random() % 40 ) );
                    const int y1 = std::min( h, y0 + 1 + int( random() % 40 ) );
                    for ( int y = y0; y < y1; ++y )
                    {
                        for ( int x = x0; x < x1; ++x )
                        {
                            in[x + size_t( w ) * y] = 1.0f;
                        }
                    }
                }
                std::vector<float> expected = in;
                referenceThin( expected, w, h, 0.5f );
                const std::vector<float> actual = thin( in, w, h );
                // Compares bytes, since == would accept -0.0f for 0.0f. The ASSERT ends the test
                // at the first image that differs.
                ASSERT_EQ( std::memcmp( actual.data(), expected.data(), actual.size() * sizeof( float ) ),
                           0 );
            }
        }
    }
}
