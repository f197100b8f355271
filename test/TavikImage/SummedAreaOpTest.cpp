#include "TavikImage/TavikImage.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

using namespace Tavik;
using namespace TavikImage;
using Imath::Box2i;
using Imath::V2i;

namespace
{

// Box2i bounds are inclusive, hence the - 1: ( 5, 5, 3, 2 ) gives ( 5, 5 ) to ( 7, 6 ), six
// pixels.
Box2i windowAt( int x, int y, int width, int height )
{
    return Box2i( V2i( x, y ), V2i( x + width - 1, y + height - 1 ) );
}

// Runs the op in place on an image whose "R" channel holds `values` over `window`.
std::vector<float> summedArea( const Box2i &window, const std::vector<float> &values )
{
    ImagePrimitivePtr image = new ImagePrimitive( window, window );
    // The assignment replaces the whole vector, so `values` must bring one element per pixel of
    // `window`.
    image->createChannel<float>( "R" )->writable() = values;
    SummedAreaOpPtr op = new SummedAreaOp;
    op->channelNamesParameter()->setTypedValue( { "R" } );
    // With copying off the op changes `image` itself, which is why the result is read from there
    // and not from what operate() returns.
    op->copyParameter()->setTypedValue( false );
    op->inputParameter()->setValue( image );
    op->operate();
    return image->getChannel<float>( "R" )->readable();
}

// The additions in their defining order: along each row a running sum, added to the row above.
template <typename T> std::vector<T> inOrder( std::vector<T> v, size_t w, size_t h )
{
    for ( size_t r = 0; r < h; ++r )
    {
        T s = T( 0 );
        for ( size_t c = 0; c < w; ++c )
        {
            s = s + v[c + w * r];
            // For { 1, 2, 3, 4, 5, 6 } at width 3 the second row's running sum goes 4, 9, 15, and
            // adding 1, 3, 6 from above gives 5, 12, 21. Grouping the additions differently could
            // round differently in float.
            v[c + w * r] = r == 0 ? s : T( v[c + w * ( r - 1 )] + s );
        }
    }
    return v;
}

} // namespace

TEST( SummedAreaOpTest, SmallTables )
{
    struct Case
    {
        const char *what;
        int width, height;
        std::vector<float> in, out;
    };
    // These inputs and sums are exactly representable in float, so plain equality is enough.
    const Case cases[] = {
        { "two rows", 3, 2, { 1, 2, 3, 4, 5, 6 }, { 1, 3, 6, 5, 12, 21 } },
        { "one row", 4, 1, { 1, -2, 0.5f, 4 }, { 1, -1, -0.5f, 3.5f } },
        { "one column", 1, 4, { 1, -2, 0.5f, 4 }, { 1, -1, -0.5f, 3.5f } },
        { "one pixel", 1, 1, { -3 }, { -3 } },
    };
    for ( const Case &c : cases )
    {
        SCOPED_TRACE( c.what );
        // The second origin catches indexing by absolute pixel position instead of by offset from
        // the window's corner.
        for ( const V2i &origin : { V2i( 0, 0 ), V2i( -7, 12 ) } )
        {
            EXPECT_EQ( summedArea( windowAt( origin.x, origin.y, c.width, c.height ), c.in ), c.out );
        }
    }
}

// Sizes on either side of the row blocks and column strips in which the work is done; values of
// mixed sizes and signs make any change in the order of the additions show in the low bits.
TEST( SummedAreaOpTest, LargeTablesAddInTheDefinedOrder )
{
    std::mt19937 random( 11 );
    std::uniform_real_distribution<float> spread( -1.0f, 1.0f );
    const V2i sizes[] = { { 1, 17 },   { 3, 9 },     { 511, 8 }, { 512, 10 },
                          { 513, 25 }, { 1030, 19 }, { 64, 33 } };
    for ( const V2i &size : sizes )
    {
        SCOPED_TRACE( testing::Message() << size.x << " x " << size.y );
        std::vector<float> values( size_t( size.x ) * size.y );
        for ( float &v : values )
        {
            // The factor runs over powers of two from 1 to 524288. Adding a small value to a large
            // one drops low bits, and which bits are lost depends on the order.
            v = spread( random ) * float( 1 << ( random() % 20 ) );
        }
        const std::vector<float> expected = inOrder( values, size.x, size.y );
        const std::vector<float> actual = summedArea( windowAt( 2, -3, size.x, size.y ), values );
        // Must stop the test on a mismatch, since memcmp below reads actual.size() floats from
        // both vectors.
        ASSERT_EQ( actual.size(), expected.size() );
        EXPECT_EQ( std::memcmp( actual.data(), expected.data(), actual.size() * sizeof( float ) ), 0 );
    }
}

TEST( SummedAreaOpTest, EachNamedChannel )
{
    const Box2i window = windowAt( 0, 0, 2, 2 );
    ImagePrimitivePtr image = new ImagePrimitive( window, window );
    for ( const char *name : { "R", "G", "B", "A" } )
    {
        image->createChannel<float>( name )->writable() = { 1, 1, 1, 1 };
    }
    // The copy parameter keeps its default here, so the tables are taken from the image that
    // operate() returns.
    SummedAreaOpPtr op = new SummedAreaOp;
    op->channelNamesParameter()->setTypedValue( { "R", "G", "R" } );
    op->inputParameter()->setValue( image );
    ImagePrimitivePtr result = runTimeCast<ImagePrimitive>( op->operate() );
    ASSERT_TRUE( result );
    EXPECT_EQ( result->getChannel<float>( "G" )->readable(), ( std::vector<float>{ 1, 2, 2, 4 } ) );
    // Listed twice, so summed twice: the table of { 1, 2, 2, 4 }.
    EXPECT_EQ( result->getChannel<float>( "R" )->readable(), ( std::vector<float>{ 1, 3, 3, 9 } ) );
    for ( const char *name : { "B", "A" } )
    {
        EXPECT_EQ( result->getChannel<float>( name )->readable(), ( std::vector<float>{ 1, 1, 1, 1 } ) )
            << name;
    }
}

TEST( SummedAreaOpTest, EmptyDataWindowIsLeftAlone )
{
    ImagePrimitivePtr image = new ImagePrimitive;
    image->setDisplayWindow( windowAt( 0, 0, 4, 4 ) );
    // Two values sit in a channel whose data window has no pixels; summing them anyway would show
    // as { 1, 3 }.
    image->channels["R"] = new FloatVectorData( { 1, 2 } );
    SummedAreaOpPtr op = new SummedAreaOp;
    op->copyParameter()->setTypedValue( false );
    op->inputParameter()->setValue( image );
    op->operate();
    EXPECT_EQ( runTimeCast<FloatVectorData>( image->channels["R"] )->readable(),
               ( std::vector<float>{ 1, 2 } ) );
}

// The functor accumulates in the element type of the data.
TEST( SummedAreaOpTest, SumAreaAddsInTheElementType )
{
    const Box2i window = windowAt( 5, 5, 3, 2 );

    // Half cannot hold 2049 or 2051: each sum is rounded (to even) as it is stored in the running sum.
    HalfVectorDataPtr halves =
        new HalfVectorData( { half( 2048 ), half( 1 ), half( 1 ), half( 1 ), half( 1 ), half( 1 ) } );
    // Halves from 2048 to 4096 are 2 apart. In the second row the running sum is 1, 2, 3, so the
    // stored values are 2049 rounded to 2048, 2050 as it is, and 2051 rounded to 2052.
    SummedAreaOp::SumArea sumHalves( window );
    sumHalves( halves.get() );
    std::vector<float> asFloats( halves->readable().begin(), halves->readable().end() );
    EXPECT_EQ( asFloats, ( std::vector<float>{ 2048, 2048, 2048, 2048, 2050, 2052 } ) );

    // Unsigned chars wrap.
    UCharVectorDataPtr bytes = new UCharVectorData( { 200, 50, 10, 1, 2, 3 } );
    // Modulo 256: 200 + 50 + 10 = 260 is stored as 4, and the pixel below it becomes 4 + 6 = 10.
    SummedAreaOp::SumArea sumBytes( window );
    sumBytes( bytes.get() );
    EXPECT_EQ( bytes->readable(), ( std::vector<unsigned char>{ 200, 250, 4, 201, 253, 10 } ) );

    // 64-bit integers keep every unit beyond the 53 bits a double would.
    const int64_t big = int64_t( 1 ) << 60;
    Int64VectorDataPtr wide = new Int64VectorData( { big, 1, 1, 1, 1, 1 } );
    SummedAreaOp::SumArea sumWide( window );
    sumWide( wide.get() );
    EXPECT_EQ( wide->readable(),
               ( std::vector<int64_t>{ big, big + 1, big + 2, big + 1, big + 3, big + 5 } ) );

    FloatVectorDataPtr wrongSize = new FloatVectorData( { 1, 2, 3 } );
    // The window has six pixels and the vector three values. The size has to be checked before the
    // first write, because the data must come out of the throw unchanged.
    SummedAreaOp::SumArea sumWrong( window );
    EXPECT_THROW( sumWrong( wrongSize.get() ), InvalidArgumentException );
    EXPECT_EQ( wrongSize->readable(), ( std::vector<float>{ 1, 2, 3 } ) );
}
