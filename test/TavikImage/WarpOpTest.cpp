#include "Tavik/Threads.h"
#include "TavikImage/TavikImage.h"
#include "TavikImage/WarpOp.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <random>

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

    // Takes the position of an output pixel and returns the input position to sample, so an offset
    // of (-1, 0) moves the picture one pixel to the right. The default is the identity.
    std::function<V2f( const V2f & )> mapping = []( const V2f &p ) { return p; };
    // While this is empty, the output window equals the input window.
    std::function<Box2i( const Box2i & )> window;
    // The hooks append their names here, so a test can check both their order and that end() is
    // not reached after an error.
    std::vector<std::string> calls;

protected:
    void begin( const CompoundObject * ) override { calls.push_back( "begin" ); }
    Box2i warpedDataWindow( const Box2i &w ) const override { return window ? window( w ) : w; }
    V2f warp( const V2f &p ) const override { return mapping( p ); }
    void end() override { calls.push_back( "end" ); }
};

// Sets the input, filter and bound mode, then runs the op. The copy parameter keeps its default,
// so `image` survives and can be passed in again. The caller holds the op by a counted pointer and
// can inspect `calls` afterwards.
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
    // The origin is away from zero on both axes and differs between them, so mixing up absolute
    // positions with offsets into the window, or x with y, changes the result.
    const Box2i window( V2i( 10, 20 ), V2i( 13, 22 ) );
    ImagePrimitivePtr image = new ImagePrimitive( window, window );
    std::vector<float> &r = image->createChannel<float>( "R" )->writable();
    for ( int y = 0; y < 3; ++y )
    {
        for ( int x = 0; x < 4; ++x )
        {
            // Pixels are stored row by row. Pixel (12, 21) is column 2, row 1, so it sits at index
            // 2 + 4 * 1 = 6 and holds 21.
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
        // Values stay within 0 .. 99, which each channel type used here holds exactly, including
        // char and half, so an identity warp can be compared for equality.
        v[i] = T( ( i * 7 ) % 100 );
    }
}

// A warp that hands its positions over as a table, so that the op can read them in bulk.
class TableWarpOp : public WarpOp
{
public:
    TAVIK_DECLARE_RUNTIMETYPED( TableWarpOp, 99971, WarpOp )

    TableWarpOp() : WarpOp( "A warp through a table, for tests." ) {}

    Box2i window;
    // Two floats per output pixel, u then v, row by row from window.min. It must cover the whole
    // window, since warp() indexes it without a range check.
    std::vector<float> table;
    // Off: the op has to ask warp() for every position.
    bool bulk = true;

protected:
    Box2i warpedDataWindow( const Box2i & ) const override { return window; }
    V2f warp( const V2f &p ) const override
    {
        // Whole pixel positions become an index relative to the window's corner. With a window of
        // (3, -2) .. (39, 24), 37 pixels wide, position (5, -1) gives 2 + 37 * 1 = 39, so its u
        // and v are table[78] and table[79].
        const size_t k = size_t( int( p.x ) - window.min.x ) +
                         size_t( window.max.x - window.min.x + 1 ) * size_t( int( p.y ) - window.min.y );
        return V2f( table[2 * k], table[2 * k + 1] );
    }
    const float *warpTable() const override { return bulk ? table.data() : nullptr; }
};

// The sampling rules one position at a time, in the plainest form, as the header states them: this is
// what every faster path of the op must reproduce bit for bit.
template <typename T> double widen( T v )
{
    // half is a class, not a built-in floating point type, so it takes its own branch. Going
    // through float loses nothing.
    if constexpr ( std::is_same<T, half>::value )
    {
        return double( float( v ) );
    }
    else
    {
        return double( v );
    }
}

// Brings a blended double back to the channel type: floating types round, integers saturate at
// their limits and otherwise truncate toward zero, so 10.5 becomes 10 and -10.5 becomes -10.
template <typename T> T narrow( double v )
{
    if constexpr ( std::is_same<T, half>::value )
    {
        return half( float( v ) );
    }
    else if constexpr ( std::is_floating_point<T>::value )
    {
        return T( v );
    }
    else
    {
        // The negated comparison also catches NaN, which therefore becomes the lowest value
        // instead of reaching the cast, where it would be undefined.
        if ( !( v >= double( std::numeric_limits<T>::lowest() ) ) )
        {
            return std::numeric_limits<T>::lowest();
        }
        // This has to be >= because the maximum of int64_t rounds up to 2^63 as a double. A value
        // equal to that would pass a plain > and then not fit the type in the cast.
        if ( v >= double( std::numeric_limits<T>::max() ) )
        {
            return std::numeric_limits<T>::max();
        }
        return T( v );
    }
}

template <typename T> struct Reference
{
    // Held by reference, so the channel data must outlive this object and must still contain the
    // input values when it is called.
    const std::vector<T> &source;
    Box2i window;
    int filter, bound;

    // Window corners are inclusive, hence the + 1. Widening before the subtraction keeps windows
    // near the ends of the int range from overflowing.
    int64_t width() const { return int64_t( window.max.x ) - window.min.x + 1; }
    int64_t height() const { return int64_t( window.max.y ) - window.min.y + 1; }

    T sample( int64_t i, int64_t j ) const
    {
        // i and j are absolute pixel positions and c and r are offsets into the window. The axes
        // clamp independently: on the ramp, (9, 21) gives c = -1, r = 1, which clamps to column 0
        // of row 1, index 4, value 1.
        int64_t c = i - window.min.x, r = j - window.min.y;
        if ( bound == WarpOp::Clamp )
        {
            c = std::min( std::max( c, int64_t( 0 ) ), width() - 1 );
            r = std::min( std::max( r, int64_t( 0 ) ), height() - 1 );
        }
        else if ( c < 0 || c >= width() || r < 0 || r >= height() )
        {
            return T( 0 );
        }
        return source[size_t( c + r * width() )];
    }

    // Not finite, or so large that the second tap would leave the int range.
    static bool far( float t ) { return !( std::fabs( t ) <= 2147483520.0f ); }
    // NaN fails t > 0 and so goes to the low edge together with negative values. On the ramp's x
    // axis, +inf gives 10 + 4 - 1 = 13, while NaN and -inf give 10.
    static int64_t edge( float t, int lo, int64_t size ) { return t > 0 ? lo + size - 1 : lo; }

    // Along one axis only, the other one held at its edge.
    template <typename F> T along( float t, F at ) const
    {
        if ( filter == WarpOp::None )
        {
            return at( int64_t( int( t ) ) );
        }
        // floor, not truncation, keeps the fraction in the right direction below zero: t = -0.25
        // gives t0 = -1 and f = 0.75. The fraction is computed in float, and its rounding is part
        // of the expected bits.
        const int64_t t0 = int64_t( std::floor( t ) );
        const float f = t - float( t0 );
        const double a = widen( at( t0 ) ), b = widen( at( t0 + 1 ) );
        // The form a + (b - a) * f matters. Writing it as a * (1 - f) + b * f can round
        // differently, and an infinite b yields NaN here even when f is 0.
        return narrow<T>( a + ( b - a ) * double( f ) );
    }

    T operator()( float u, float v ) const
    {
        // far() is a negated comparison, so NaN counts as far. Its limit, 2147483520, is the
        // largest float below 2^31 and is itself still near, while -2147483648 is far although it
        // fits an int.
        if ( far( u ) || far( v ) )
        {
            if ( bound == WarpOp::SetToBlack )
            {
                // One far axis is enough for black, even where the other coordinate lies inside
                // the input.
                return T( 0 );
            }
            const int64_t i = edge( u, window.min.x, width() ), j = edge( v, window.min.y, height() );
            if ( far( u ) && far( v ) )
            {
                return sample( i, j );
            }
            // The far axis reads a single edge sample instead of blending two equal ones, since
            // blending an infinite sample with itself would compute inf - inf and give NaN. The
            // near axis is still filtered as usual.
            if ( far( u ) )
            {
                return along( v, [&]( int64_t y ) { return sample( i, y ); } );
            }
            return along( u, [&]( int64_t x ) { return sample( x, j ); } );
        }
        if ( filter == WarpOp::None )
        {
            return sample( int( u ), int( v ) );
        }
        // Blends along x in both rows, then along y, and narrows once at the end. On the ramp,
        // (12.25, 20.5) reads 20 and 30 above and 21 and 31 below, so top is 22.5, bottom is 23.5
        // and the result is 23. Narrowing between the steps would lose precision.
        const int64_t x0 = int64_t( std::floor( u ) ), y0 = int64_t( std::floor( v ) );
        const float fx = u - float( x0 ), fy = v - float( y0 );
        const double s00 = widen( sample( x0, y0 ) ), s10 = widen( sample( x0 + 1, y0 ) );
        const double s01 = widen( sample( x0, y0 + 1 ) ), s11 = widen( sample( x0 + 1, y0 + 1 ) );
        const double top = s00 + ( s10 - s00 ) * double( fx );
        const double bottom = s01 + ( s11 - s01 ) * double( fx );
        return narrow<T>( top + ( bottom - top ) * double( fy ) );
    }
};

// Comparing bits tells -0 from 0 and lets a NaN match an identical NaN, neither of which == does.
// T may be at most eight bytes; the bytes it does not fill stay zero.
template <typename T> uint64_t bitsOf( T v )
{
    uint64_t bits = 0;
    std::memcpy( &bits, &v, sizeof( T ) );
    return bits;
}

// Sample values of each kind a channel can hold, extremes included.
template <typename T> T randomValue( std::mt19937 &random )
{
    std::uniform_int_distribution<int> pick( 0, 15 );
    const int kind = pick( random );
    if constexpr ( std::is_floating_point<T>::value || std::is_same<T, half>::value )
    {
        // Six of the sixteen kinds pick one of these. 65504 is the largest finite half, and 1e-7
        // falls among its subnormals.
        const float special[] = {
            0.0f,     -0.0f, std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
            65504.0f, 1e-7f };
        if ( kind < 6 )
        {
            return T( special[kind] );
        }
        return T( std::uniform_real_distribution<float>( -1000.0f, 1000.0f )( random ) );
    }
    else
    {
        if ( kind == 0 )
        {
            return std::numeric_limits<T>::lowest();
        }
        if ( kind == 1 )
        {
            return std::numeric_limits<T>::max();
        }
        return std::uniform_int_distribution<T>( std::numeric_limits<T>::lowest(),
                                                 std::numeric_limits<T>::max() )( random );
    }
}

// A position of one kind: well inside, on or next to an edge, outside, far away or not a number;
// `inside` asks for one whose two taps lie within lo .. hi, where there is room for them.
float randomCoordinate( std::mt19937 &random, int lo, int hi, bool inside )
{
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    const float special[] = { nan,
                              inf,
                              -inf,
                              3e9f,
                              -3e9f,
                              2147483520.0f,
                              -2147483520.0f,
                              -2147483648.0f,
                              2147483648.0f,
                              1e9f,
                              -0.0f,
                              float( lo ),
                              float( hi ),
                              float( lo ) - 1,
                              float( hi ) + 1,
                              std::nextafter( float( hi ), -inf ),
                              std::nextafter( float( lo ), -inf ),
                              float( lo ) - 0.5f,
                              float( hi ) + 0.5f };
    // A window one pixel wide has no room for two taps, so a request for an inside position falls
    // through to the unrestricted choice below.
    if ( inside && lo < hi )
    {
        // Both taps inside; whole pixels and -0 give zero weights, whose signs must survive.
        switch ( std::uniform_int_distribution<int>( 0, 7 )( random ) )
        {
        case 0:
            // Stops at hi - 1 because the second tap, though its weight is zero, is read at the
            // next pixel.
            return float( std::uniform_int_distribution<int>( lo, hi - 1 )( random ) );
        case 1:
            // -0 samples pixels 0 and 1, so it is used only when both lie in the window; otherwise
            // the low edge stands in.
            return lo <= 0 && 0 < hi ? -0.0f : float( lo );
        default:
            return std::uniform_real_distribution<float>( float( lo ), float( hi ) )( random );
        }
    }
    const int count = sizeof( special ) / sizeof( special[0] );
    // The upper bound is inclusive, so of the 2 * 19 + 1 = 39 kinds, 19 pick a special value and
    // the other 20 a random position.
    const int kind = std::uniform_int_distribution<int>( 0, 2 * count )( random );
    if ( kind < count )
    {
        return special[kind];
    }
    // Within the window or up to two pixels beyond it.
    return std::uniform_real_distribution<float>( lo - 2.0f, hi + 2.0f )( random );
}

// Resamples random positions through the table and through warp() and compares every value, bit for
// bit, with the reference; most rows lie inside the input, as most of a real warp does.
// With `negativeZeros` every value is -0, where a wrongly signed zero weight shows. With more than
// one channel, each holds values of its own, and the image is also changed in place.
template <typename T>
void compareWithReference( const Box2i &input, unsigned seed, bool negativeZeros = false, int channels = 1,
                           const Box2i &output = Box2i( V2i( 3, -2 ), V2i( 39, 24 ) ) )
{
    std::mt19937 random( seed );
    ImagePrimitivePtr image = new ImagePrimitive( input, input );
    std::vector<std::string> names;
    for ( int c = 0; c < channels; ++c )
    {
        names.push_back( channels == 1 ? "C" : "C" + std::to_string( c ) );
        for ( T &v : image->createChannel<T>( names.back() )->writable() )
        {
            v = negativeZeros ? T( -0.0f ) : randomValue<T>( random );
        }
    }
    std::vector<float> table;
    for ( int y = output.min.y; y <= output.max.y; ++y )
    {
        for ( int x = output.min.x; x <= output.max.x; ++x )
        {
            // Rows wholly inside, then rows with a stray position now and then, then anything.
            const int row = y - output.min.y;
            const bool inside =
                row < 12 || ( row < 20 && std::uniform_int_distribution<int>( 0, 11 )( random ) );
            table.push_back( randomCoordinate( random, input.min.x, input.max.x, inside ) );
            table.push_back( randomCoordinate( random, input.min.y, input.max.y, inside ) );
        }
    }
    for ( int filter : { WarpOp::Bilinear, WarpOp::None } )
    {
        for ( int bound : { WarpOp::Clamp, WarpOp::SetToBlack } )
        {
            for ( int pass = 0; pass < ( channels == 1 ? 2 : 4 ); ++pass )
            {
                const bool bulk = pass % 2 == 0, inPlace = pass >= 2;
                boost::intrusive_ptr<TableWarpOp> op = new TableWarpOp;
                op->window = output;
                op->table = table;
                op->inputParameter()->setValue( inPlace ? image->copy() : image );
                op->copyParameter()->setTypedValue( !inPlace );
                op->filterParameter()->setNumericValue( filter );
                op->parameters()->parameter<IntParameter>( "boundMode" )->setNumericValue( bound );
                op->bulk = bulk;
                ImagePrimitivePtr result = runTimeCast<ImagePrimitive>( op->operate() );
                for ( const std::string &name : names )
                {
                    const std::vector<T> &got = result->getChannel<T>( name )->readable();
                    ASSERT_EQ( got.size(), table.size() / 2 );
                    const Reference<T> reference{ image->getChannel<T>( name )->readable(), input, filter,
                                                  bound };
                    size_t wrong = 0;
                    for ( size_t k = 0; k < got.size() && wrong < 5; ++k )
                    {
                        const T expected = reference( table[2 * k], table[2 * k + 1] );
                        if ( bitsOf( got[k] ) != bitsOf( expected ) )
                        {
                            ++wrong;
                            ADD_FAILURE()
                                << "channel " << name << " position (" << table[2 * k] << ", "
                                << table[2 * k + 1] << ") filter " << filter << " bound " << bound << " bulk "
                                << bulk << " in place " << inPlace << ": got " << double( widen( got[k] ) )
                                << ", expected " << double( widen( expected ) );
                        }
                    }
                }
            }
        }
    }
}

} // namespace

TEST( WarpOpTest, IdentityWarpKeepsEveryChannelType )
{
    // The data window has negative and positive x and differs from the display window.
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
            // Under Bilinear the fractions are zero, so each value must come back exactly, even in
            // the last column and row, where the second tap lies outside and reads black under
            // SetToBlack.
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
    // With offset (1, 0), output pixel (13, 22) reads (14, 22): Clamp brings it back to column 13,
    // which holds 32, and SetToBlack gives 0. Pixel (10, 20) reads (11, 20), which holds 10, in
    // both modes.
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
    // Output pixel (13, 22) reads (-87, 22), which clamps to column 0 of row 2 and so holds 2. A
    // nonzero row is checked because row 0 would give 0 in both modes.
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
    // u counts from the ramp's first column. 2.25 blends 20 and 30 into 22.5, 3.25 blends 30 with
    // black into 22.5, and 2.9 truncates to column 2. At -0.5 the position is 9.5, which truncates
    // to 9 and clamps to column 0.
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
        // The mapping ignores its argument, so all output pixels sample the same place and
        // checking the first one is enough.
        op->mapping = [&]( const V2f & ) { return V2f( 10 + c.u, 20 ); };
        const std::vector<float> &r =
            run( *op, ramp(), c.filter, c.bound )->getChannel<float>( "R" )->readable();
        EXPECT_FLOAT_EQ( r[0], c.expected ) << c.u;
    }

    // u = -0.25 lies between columns -1 and 0, weighted 0.25 and 0.75: with black outside, 0.75 of
    // column 0, here given a value so the weight shows.
    ImagePrimitivePtr image = ramp();
    // Position 9.75 has floor 9 and fraction 0.75, so the blend is 0 + (8 - 0) * 0.75 = 6. Swapped
    // weights would give 2.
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
    // Blends 10 with 11 and 1 with 2. The same 0.5 is cut off in the byte channel and kept in the
    // half channel.
    op->mapping = []( const V2f & ) { return V2f( 0.5f, 0 ); };
    ImagePrimitivePtr result = run( *op, bytes, WarpOp::Bilinear, WarpOp::Clamp );
    EXPECT_EQ( result->getChannel<unsigned char>( "Y" )->readable()[0], 10 );
    EXPECT_EQ( float( result->getChannel<half>( "H" )->readable()[0] ), 1.5f );

    // Without a filter positions truncate toward zero: -0.5 reads column 0, not column -1.
    op->mapping = []( const V2f & ) { return V2f( -0.5f, 0 ); };
    // SetToBlack makes the difference visible: flooring to column -1 would give 0, while under
    // Clamp both roundings would read 10. `bytes` still holds its original values because the run
    // above worked on a copy.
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
    // The finite coordinates in range are whole numbers, so both filters must agree. For (13,
    // 1e30) the row is held at 22 and column 13 is read, giving 32; NaN takes the low edge, column
    // 10, giving 0.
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
    // Put into the map directly, because createChannel would size it to the window. The window has
    // 4 * 3 = 12 pixels, the number the message quotes.
    image->channels["S"] = new FloatVectorData( { 1.0f } );
    boost::intrusive_ptr<TestWarpOp> op = new TestWarpOp;
    try
    {
        run( *op, image, WarpOp::Bilinear, WarpOp::Clamp );
        // Reached if nothing was thrown; it records the failure and leaves the test.
        FAIL();
    }
    catch ( const Exception &e )
    {
        EXPECT_STREQ( e.what(), "Channel has wrong size (1 but should be 12)." );
    }
    // begin() has already run when the channels are rejected, and end() is not called, so a warp
    // cannot count on end() to release what begin() set up.
    EXPECT_EQ( op->calls, std::vector<std::string>( { "begin" } ) );
}

TEST( WarpOpTest, EveryPathMatchesThePlainArithmeticBitForBit )
{
    // An ordinary window, one far from the origin, one a single column wide (no tap pair fits), and
    // one at the end of the int range, where -2^31 would name its first column were it not too far.
    const int lowest = std::numeric_limits<int>::min();
    // In the last window float( lowest + 20 ) rounds to -2^31, so the x positions drawn as inside
    // all become -2^31, which counts as far: Clamp reads the first column and SetToBlack gives 0.
    const Box2i windows[] = {
        Box2i( V2i( -3, -2 ), V2i( 28, 14 ) ), Box2i( V2i( 1000000, -1000003 ), V2i( 1000020, -999990 ) ),
        Box2i( V2i( 5, 5 ), V2i( 5, 9 ) ), Box2i( V2i( lowest, -2 ), V2i( lowest + 20, 10 ) ) };
    // Each call gets its own seed, so inserting a call changes the random data of those after it.
    unsigned seed = 1;
    for ( const Box2i &window : windows )
    {
        SCOPED_TRACE( ::testing::Message() << window.min << " " << window.max );
        compareWithReference<float>( window, seed++ );
        // With all samples -0, position (0, 0) blends to -0 + 0 * 0 = +0, but at (-0, -0) the
        // fractions are -0 and the result stays -0. A shortcut that returns the first tap when the
        // weight is zero would miss this.
        compareWithReference<float>( window, seed++, true );
        compareWithReference<half>( window, seed++ );
        compareWithReference<half>( window, seed++, true );
        compareWithReference<double>( window, seed++ );
        compareWithReference<unsigned short>( window, seed++ );
        compareWithReference<int64_t>( window, seed++ );
    }
}

TEST( WarpOpTest, ChannelsResampledTogetherEachMatchThePlainArithmetic )
{
    // Several float channels share the decoding of each position; each must still read its own
    // values, at the border and far away too, in groups of every size up to more than one group.
    const Box2i windows[] = { Box2i( V2i( -3, -2 ), V2i( 28, 14 ) ), Box2i( V2i( 5, 5 ), V2i( 5, 9 ) ) };
    unsigned seed = 100;
    for ( const Box2i &window : windows )
    {
        for ( int channels : { 2, 3, 4, 5, 9 } )
        {
            SCOPED_TRACE( ::testing::Message() << window.min << " " << window.max << " " << channels );
            compareWithReference<float>( window, seed++, false, channels );
        }
        compareWithReference<half>( window, seed++, false, 3 );
    }
}

TEST( WarpOpTest, ManyBlocksOnAnyThreadsMatchThePlainArithmetic )
{
    // An output of many blocks of positions: each thread takes a run of them in one go, working
    // ahead from one block and channel into the next, with border positions among inside ones.
    const Box2i input( V2i( -3, -2 ), V2i( 60, 30 ) );
    const Box2i output( V2i( 3, -2 ), V2i( 222, 24 ) );
    unsigned seed = 200;
    for ( int threads : { 1, 2, 3, 0 } )
    {
        setThreads( threads );
        for ( int channels : { 1, 4 } )
        {
            SCOPED_TRACE( ::testing::Message() << threads << " threads, " << channels << " channels" );
            compareWithReference<float>( input, seed++, false, channels, output );
        }
    }
    setThreads( 0 );
}

TEST( WarpOpTest, AnInvalidChannelComesAfterEveryChannelBeforeIt )
{
    // Float channels before the invalid one, with a channel of another type between them, are all
    // resampled when it stops the warp; the ones after it are not.
    ImagePrimitivePtr image = ramp();
    const std::vector<float> &r = image->getChannel<float>( "R" )->readable();
    image->channels["A"] = new FloatVectorData( r );
    image->createChannel<half>( "B" )->writable().assign( 12, half( 1.0f ) );
    image->channels["C"] = new FloatVectorData( r );
    image->channels["D"] = new FloatVectorData( { 1.0f } );
    boost::intrusive_ptr<TestWarpOp> op = new TestWarpOp;
    op->window = []( const Box2i &w ) { return Box2i( w.min, w.max + V2i( 1, 0 ) ); };
    op->copyParameter()->setTypedValue( false );
    EXPECT_THROW( run( *op, image, WarpOp::Bilinear, WarpOp::Clamp ), Exception );
    // The data window is still the old one, so the resampled channels no longer fit it.
    auto floats = [&]( const char *name )
    { return runTimeCast<FloatVectorData>( image->channels[name].get() )->readable().size(); };
    EXPECT_EQ( floats( "A" ), 15u );
    EXPECT_EQ( runTimeCast<HalfVectorData>( image->channels["B"].get() )->readable().size(), 15u );
    EXPECT_EQ( floats( "C" ), 15u );
    EXPECT_EQ( floats( "R" ), 12u );
    EXPECT_EQ( image->getDataWindow(), ramp()->getDataWindow() );
}

TEST( WarpOpTest, InPlaceAndOnACopyGiveTheSameChannels )
{
    // Channels of mixed types; output windows of the input's size, a little smaller, much smaller and
    // larger, so that the memory of one channel's old values can or cannot take the next channel's.
    const Box2i input( V2i( 0 ), V2i( 39, 29 ) );
    // Finite values, so that results compare equal to themselves.
    auto makeImage = [&]()
    {
        // The fixed seed makes repeated calls build equal images, which is how the test below
        // checks that the input was left alone.
        std::mt19937 random( 7 );
        std::uniform_real_distribution<float> value( -100.0f, 100.0f );
        ImagePrimitivePtr image = new ImagePrimitive( input, input );
        for ( const char *name : { "A", "B", "D" } )
        {
            for ( float &v : image->createChannel<float>( name )->writable() )
            {
                v = value( random );
            }
        }
        for ( half &v : image->createChannel<half>( "C" )->writable() )
        {
            v = half( value( random ) );
        }
        for ( unsigned char &v : image->createChannel<unsigned char>( "E" )->writable() )
        {
            v = randomValue<unsigned char>( random );
        }
        return image;
    };
    // The input has 40 * 30 = 1200 pixels; these windows have 1200, 1080, 200 and 2000.
    const Box2i outputs[] = { Box2i( V2i( 5, 5 ), V2i( 44, 34 ) ), Box2i( V2i( 0 ), V2i( 35, 29 ) ),
                              Box2i( V2i( 0 ), V2i( 19, 9 ) ), Box2i( V2i( -5 ), V2i( 44, 34 ) ) };
    for ( const Box2i &output : outputs )
    {
        std::mt19937 random( 11 );
        boost::intrusive_ptr<TableWarpOp> op = new TableWarpOp;
        op->window = output;
        for ( int i = ( output.max.x - output.min.x + 1 ) * ( output.max.y - output.min.y + 1 ); i > 0; --i )
        {
            // u may stray at every fifth position and v at every seventh, so most positions keep
            // both taps inside. Filter and bound mode stay at the op's defaults.
            op->table.push_back( randomCoordinate( random, input.min.x, input.max.x, i % 5 != 0 ) );
            op->table.push_back( randomCoordinate( random, input.min.y, input.max.y, i % 7 != 0 ) );
        }
        ImagePrimitivePtr image = makeImage();
        op->inputParameter()->setValue( image );
        ImagePrimitivePtr copied = runTimeCast<ImagePrimitive>( op->operate() );
        // Must come before the in-place run, which overwrites `image`.
        EXPECT_TRUE( image->isEqualTo( makeImage().get() ) ) << output.max;
        EXPECT_EQ( copied->getDataWindow(), output );

        op->copyParameter()->setTypedValue( false );
        ImagePrimitivePtr inPlace = runTimeCast<ImagePrimitive>( op->operate() );
        // Compares pointers: without the copy, the op returns the very object it was given.
        EXPECT_EQ( inPlace, image );
        EXPECT_TRUE( inPlace->isEqualTo( copied.get() ) ) << output.max;
    }
}
