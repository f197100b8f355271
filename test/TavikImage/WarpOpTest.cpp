#include "TavikImage/TavikImage.h"
#include "TavikImage/WarpOp.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

using namespace Tavik;
using namespace TavikImage;
using namespace Imath;

namespace
{

// A warp whose mapping and output window the test chooses.
class TestWarpOp : public WarpOp
{
public:
    TAVIK_DECLARE_RUNTIMETYPED( TestWarpOp, 99970, WarpOp )

    TestWarpOp() : WarpOp( "A warp for tests." ) {}

    std::function<V2f( const V2f & )> mapping = []( const V2f &p ) { return p; };
    std::function<Box2i( const Box2i & )> window;
    std::vector<std::string> calls;

protected:
    void begin( const CompoundObject * ) override { calls.push_back( "begin" ); }
    Box2i warpedDataWindow( const Box2i &w ) const override { return window ? window( w ) : w; }
    V2f warp( const V2f &p ) const override { return mapping( p ); }
    void end() override { calls.push_back( "end" ); }
};

ImagePrimitivePtr run( TestWarpOp &op, ImagePrimitivePtr image, int filter, int bound )
{
    op.inputParameter()->setValue( image );
    op.filterParameter()->setNumericValue( filter );
    op.parameters()->parameter<IntParameter>( "boundMode" )->setNumericValue( bound );
    return runTimeCast<ImagePrimitive>( op.operate() );
}

// A 4 x 3 float image at (10, 20) whose pixel (x, y) holds 10 * column + row.
ImagePrimitivePtr ramp()
{
    const Box2i window( V2i( 10, 20 ), V2i( 13, 22 ) );
    ImagePrimitivePtr image = new ImagePrimitive( window, window );
    std::vector<float> &r = image->createChannel<float>( "R" )->writable();
    for ( int y = 0; y < 3; ++y )
    {
        for ( int x = 0; x < 4; ++x )
        {
            r[x + 4 * y] = float( 10 * x + y );
        }
    }
    return image;
}

template <typename T> void addChannel( ImagePrimitive &image, const std::string &name )
{
    std::vector<T> &v = image.createChannel<T>( name )->writable();
    for ( size_t i = 0; i < v.size(); ++i )
    {
        v[i] = T( ( i * 7 ) % 100 );
    }
}

} // namespace

TEST( WarpOpTest, IdentityWarpKeepsEveryChannelType )
{
    const Box2i window( V2i( -3, 2 ), V2i( 6, 9 ) );
    ImagePrimitivePtr image = new ImagePrimitive( window, Box2i( V2i( 0 ), V2i( 20 ) ) );
    addChannel<float>( *image, "float" );
    addChannel<double>( *image, "double" );
    addChannel<half>( *image, "half" );
    addChannel<int>( *image, "int" );
    addChannel<unsigned int>( *image, "uint" );
    addChannel<char>( *image, "char" );
    addChannel<unsigned char>( *image, "uchar" );
    addChannel<short>( *image, "short" );
    addChannel<unsigned short>( *image, "ushort" );
    addChannel<int64_t>( *image, "int64" );
    addChannel<uint64_t>( *image, "uint64" );
    for ( int filter : { WarpOp::None, WarpOp::Bilinear } )
    {
        for ( int bound : { WarpOp::Clamp, WarpOp::SetToBlack } )
        {
            boost::intrusive_ptr<TestWarpOp> op = new TestWarpOp;
            ImagePrimitivePtr result = run( *op, image, filter, bound );
            EXPECT_TRUE( result->isEqualTo( image.get() ) ) << filter << " " << bound;
            EXPECT_EQ( op->calls, std::vector<std::string>( { "begin", "end" } ) );
        }
    }
}

TEST( WarpOpTest, BoundsAtEachEdge )
{
    struct Case
    {
        V2f offset;
        int bound;
        // Expected values of output pixels (10, 20) and (13, 22).
        float first, last;
    };
    const Case cases[] = {
        { V2f( -1, 0 ), WarpOp::Clamp, 0.0f, 20.0f + 2 }, { V2f( -1, 0 ), WarpOp::SetToBlack, 0.0f, 22.0f },
        { V2f( 1, 0 ), WarpOp::Clamp, 10.0f, 32.0f },     { V2f( 1, 0 ), WarpOp::SetToBlack, 10.0f, 0.0f },
        { V2f( 0, -1 ), WarpOp::Clamp, 0.0f, 31.0f },     { V2f( 0, -1 ), WarpOp::SetToBlack, 0.0f, 31.0f },
        { V2f( 0, 1 ), WarpOp::Clamp, 1.0f, 32.0f },      { V2f( 0, 1 ), WarpOp::SetToBlack, 1.0f, 0.0f },
    };
    for ( const Case &c : cases )
    {
        boost::intrusive_ptr<TestWarpOp> op = new TestWarpOp;
        op->mapping = [&]( const V2f &p ) { return p + c.offset; };
        ImagePrimitivePtr result = run( *op, ramp(), WarpOp::None, c.bound );
        const std::vector<float> &r = result->getChannel<float>( "R" )->readable();
        EXPECT_EQ( r.front(), c.first ) << c.offset << " " << c.bound;
        EXPECT_EQ( r.back(), c.last ) << c.offset << " " << c.bound;
    }
    // Left of the input, Clamp reads the edge of the same row; SetToBlack reads 0.
    boost::intrusive_ptr<TestWarpOp> op = new TestWarpOp;
    op->mapping = []( const V2f &p ) { return V2f( p.x - 100, p.y ); };
    const std::vector<float> &clamped =
        run( *op, ramp(), WarpOp::None, WarpOp::Clamp )->getChannel<float>( "R" )->readable();
    EXPECT_EQ( clamped[4 * 2 + 3], 2.0f );
    const std::vector<float> &black =
        run( *op, ramp(), WarpOp::None, WarpOp::SetToBlack )->getChannel<float>( "R" )->readable();
    EXPECT_EQ( black[4 * 2 + 3], 0.0f );
}

TEST( WarpOpTest, FilterWeightsAndTruncation )
{
    // Each case samples one row of the ramp (row 0, so the value is 10 * column) at u.
    struct Case
    {
        int filter;
        int bound;
        float u;
        float expected;
    };
    const Case cases[] = {
        { WarpOp::Bilinear, WarpOp::Clamp, 2.25f, 0.75f * 20 + 0.25f * 30 },
        { WarpOp::Bilinear, WarpOp::SetToBlack, -0.25f, 0.75f * 0 + 0.25f * 0 },
        { WarpOp::Bilinear, WarpOp::SetToBlack, 3.25f, 0.75f * 30 },
        { WarpOp::None, WarpOp::Clamp, 2.9f, 20.0f },
        { WarpOp::None, WarpOp::Clamp, -0.5f, 0.0f },
    };
    for ( const Case &c : cases )
    {
        boost::intrusive_ptr<TestWarpOp> op = new TestWarpOp;
        op->mapping = [&]( const V2f & ) { return V2f( 10 + c.u, 20 ); };
        const std::vector<float> &r =
            run( *op, ramp(), c.filter, c.bound )->getChannel<float>( "R" )->readable();
        EXPECT_FLOAT_EQ( r[0], c.expected ) << c.u;
    }

    // u = -0.25 lies between columns -1 and 0, weighted 0.25 and 0.75: with black outside, 0.75 of
    // column 0, here given a value so the weight shows.
    ImagePrimitivePtr image = ramp();
    image->getChannel<float>( "R" )->writable()[0] = 8.0f;
    boost::intrusive_ptr<TestWarpOp> op = new TestWarpOp;
    op->mapping = []( const V2f & ) { return V2f( 10 - 0.25f, 20 ); };
    EXPECT_FLOAT_EQ(
        run( *op, image, WarpOp::Bilinear, WarpOp::SetToBlack )->getChannel<float>( "R" )->readable()[0],
        6.0f );

    // Integers truncate: halfway between 10 and 11 gives 10.
    const Box2i window( V2i( 0 ), V2i( 1, 0 ) );
    ImagePrimitivePtr bytes = new ImagePrimitive( window, window );
    bytes->createChannel<unsigned char>( "Y" )->writable() = { 10, 11 };
    bytes->createChannel<half>( "H" )->writable() = { half( 1.0f ), half( 2.0f ) };
    op->mapping = []( const V2f & ) { return V2f( 0.5f, 0 ); };
    ImagePrimitivePtr result = run( *op, bytes, WarpOp::Bilinear, WarpOp::Clamp );
    EXPECT_EQ( result->getChannel<unsigned char>( "Y" )->readable()[0], 10 );
    EXPECT_EQ( float( result->getChannel<half>( "H" )->readable()[0] ), 1.5f );

    // Without a filter positions truncate toward zero: -0.5 reads column 0, not column -1.
    op->mapping = []( const V2f & ) { return V2f( -0.5f, 0 ); };
    result = run( *op, bytes, WarpOp::None, WarpOp::SetToBlack );
    EXPECT_EQ( result->getChannel<unsigned char>( "Y" )->readable()[0], 10 );
}

TEST( WarpOpTest, PositionsOutsideEveryRangeAndEmptyInputs )
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case
    {
        V2f position;
        int bound;
        float expected;
    };
    // The ramp's corners: (10, 20) holds 0, (13, 20) holds 30, (13, 22) holds 32, (10, 22) holds 2.
    const Case cases[] = {
        { V2f( nan, 20 ), WarpOp::Clamp, 0.0f },      { V2f( nan, 20 ), WarpOp::SetToBlack, 0.0f },
        { V2f( inf, 22 ), WarpOp::Clamp, 32.0f },     { V2f( -inf, 22 ), WarpOp::Clamp, 2.0f },
        { V2f( 13, 1e30f ), WarpOp::Clamp, 32.0f },   { V2f( 3e9f, 3e9f ), WarpOp::Clamp, 32.0f },
        { V2f( inf, 21 ), WarpOp::SetToBlack, 0.0f },
    };
    for ( int filter : { WarpOp::None, WarpOp::Bilinear } )
    {
        for ( const Case &c : cases )
        {
            boost::intrusive_ptr<TestWarpOp> op = new TestWarpOp;
            op->mapping = [&]( const V2f & ) { return c.position; };
            const std::vector<float> &r =
                run( *op, ramp(), filter, c.bound )->getChannel<float>( "R" )->readable();
            EXPECT_EQ( r[0], c.expected ) << c.position << " " << c.bound << " " << filter;
        }
    }

    // An input without pixels gives zeros in whatever window the warp chooses.
    ImagePrimitivePtr empty = new ImagePrimitive( Box2i(), Box2i( V2i( 0 ), V2i( 3 ) ) );
    empty->createChannel<float>( "R" );
    boost::intrusive_ptr<TestWarpOp> op = new TestWarpOp;
    op->window = []( const Box2i & ) { return Box2i( V2i( 0 ), V2i( 1 ) ); };
    ImagePrimitivePtr result = run( *op, empty, WarpOp::Bilinear, WarpOp::Clamp );
    EXPECT_EQ( result->getDataWindow(), Box2i( V2i( 0 ), V2i( 1 ) ) );
    EXPECT_EQ( result->getChannel<float>( "R" )->readable(), std::vector<float>( 4, 0.0f ) );
}

TEST( WarpOpTest, InvalidChannelsStopTheWarp )
{
    ImagePrimitivePtr image = ramp();
    image->channels["S"] = new FloatVectorData( { 1.0f } );
    boost::intrusive_ptr<TestWarpOp> op = new TestWarpOp;
    try
    {
        run( *op, image, WarpOp::Bilinear, WarpOp::Clamp );
        FAIL();
    }
    catch ( const Exception &e )
    {
        EXPECT_STREQ( e.what(), "Channel has wrong size (1 but should be 12)." );
    }
    EXPECT_EQ( op->calls, std::vector<std::string>( { "begin" } ) );
}
