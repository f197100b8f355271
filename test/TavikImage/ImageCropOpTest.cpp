/*
 * Checks the crop op by running it on small synthetic images whose pixel values encode their own
 * coordinates, so that a misplaced pixel shows up as a wrong number. The table-driven tests build
 * an image, run the op and recompute each expected pixel from the crop box and the old data
 * window, while others call the crop functor directly or look at what a refused crop leaves
 * behind. A second set of helpers fills channels of many element types with values small enough
 * for all of them and counts mismatches in the result. The thread-count test changes a
 * process-wide setting, which a scope guard resets when the test ends.
 */
#include "TavikImage/ImageCropOp.h"

#include "Tavik/BoxAlgo.h"
#include "Tavik/Exception.h"
#include "Tavik/SimpleTypedData.h"
#include "Tavik/Threads.h"
#include "Tavik/VectorTypedData.h"

#include <Imath/half.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

using namespace Imath;
using namespace Tavik;
using namespace TavikImage;

namespace
{

// A value per pixel that tells where it came from; never zero for the coordinates used here.
float pixelValue( int x, int y )
{
    // With x between -500 and 499 each pixel gets a distinct number, because x + 500 stays below
    // the row stride of 1000. Pixel (10, 20) gives 1 + 510 + 520000 = 520511. The largest value
    // used here is about 600000, well below 2^24, so a float holds it exactly and the tests can
    // compare with ==.
    return float( 1 + ( x + 500 ) + 1000 * ( y + 500 ) );
}

// Both corners belong to the box, as in Imath's integer boxes. A default-constructed Box2i has its
// min above its max, so it contains no pixel.
bool contains( const Box2i &box, int x, int y )
{
    return x >= box.min.x && x <= box.max.x && y >= box.min.y && y <= box.max.y;
}

int64_t pixelCount( const Box2i &box )
{
    // This must come before the subtraction below: a default Box2i holds the extreme int values,
    // and max - min on them would overflow.
    if ( box.max.x < box.min.x || box.max.y < box.min.y )
    {
        return 0;
    }
    // The + 1 counts the inclusive far edge, so box( 0, 0, 19, 29 ) has 20 * 30 = 600 pixels. The
    // cast makes the product 64-bit.
    return int64_t( box.max.x - box.min.x + 1 ) * ( box.max.y - box.min.y + 1 );
}

// Fills "R" in row order, x fastest, which is the layout the checks assume when they walk a result
// with a single running index.
ImagePrimitivePtr makeImage( const Box2i &displayWindow, const Box2i &dataWindow )
{
    ImagePrimitivePtr image = new ImagePrimitive( dataWindow, displayWindow );
    std::vector<float> &r = image->createChannel<float>( "R" )->writable();
    size_t i = 0;
    for ( int y = dataWindow.min.y; y <= dataWindow.max.y; ++y )
    {
        for ( int x = dataWindow.min.x; x <= dataWindow.max.x; ++x )
        {
            r[i++] = pixelValue( x, y );
        }
    }
    return image;
}

// Leaves the copy parameter at its default, and WindowsAndPixels relies on that when it checks
// that the input is unchanged. The cast yields null if the op returns something other than an
// image.
ImagePrimitivePtr crop( const ImagePrimitivePtr &image, const Box2i &cropBox, bool matchDataWindow = true,
                        bool resetOrigin = true, bool intersect = true )
{
    ImageCropOpPtr op = new ImageCropOp();
    op->inputParameter()->setValue( image );
    op->cropBoxParameter()->setTypedValue( cropBox );
    op->matchDataWindowParameter()->setTypedValue( matchDataWindow );
    op->resetOriginParameter()->setTypedValue( resetOrigin );
    op->intersectParameter()->setTypedValue( intersect );
    return runTimeCast<ImagePrimitive>( op->operate() );
}

// The second corner is inclusive: box( 0, 0, 99, 99 ) is 100 pixels wide, and box( 5, 10, 5, 20 )
// is one column.
Box2i box( int x0, int y0, int x1, int y1 )
{
    return Box2i( V2i( x0, y0 ), V2i( x1, y1 ) );
}

} // namespace

// Each case is checked against the rule: a pixel of the new data window holds the old value if it
// lay in both the crop box and the old data window, else zero.
TEST( ImageCropOpTest, WindowsAndPixels )
{
    struct Case
    {
        const char *name;
        Box2i display, data, cropBox;
        bool matchDataWindow, resetOrigin, intersect;
        Box2i expectedDisplay, expectedData;
        // Zero when the origin is kept, and also when the cropped display window already starts at
        // (0, 0).
        V2i origin; // what was subtracted from both windows
    };
    const Box2i empty;
    // Intersecting limits the new display window, but an unmatched data window is still cut by the
    // crop box as given. In "data outside display, reset" the display becomes (2, 2)-(3, 4), while
    // the data becomes (-10, -10)-(3, 4) and keeps its part left of and above the display.
    // Subtracting the origin (2, 2) then gives (0, 0)-(1, 2) and (-12, -12)-(1, 2). When matched,
    // the data window equals the new display window instead.
    const Case cases[] = {
        { "defaults", box( 0, 0, 99, 99 ), box( 0, 0, 99, 99 ), box( 10, 20, 29, 49 ), true, true, true,
          box( 0, 0, 19, 29 ), box( 0, 0, 19, 29 ), V2i( 10, 20 ) },
        { "origin kept", box( 0, 0, 99, 99 ), box( 0, 0, 99, 99 ), box( 10, 20, 29, 49 ), true, false, true,
          box( 10, 20, 29, 49 ), box( 10, 20, 29, 49 ), V2i( 0 ) },
        { "beyond data, matched", box( 0, 0, 99, 99 ), box( 0, 0, 49, 49 ), box( 40, 40, 59, 69 ), true, true,
          true, box( 0, 0, 19, 29 ), box( 0, 0, 19, 29 ), V2i( 40, 40 ) },
        { "beyond data, overlap only", box( 0, 0, 99, 99 ), box( 0, 0, 49, 49 ), box( 40, 40, 59, 69 ), false,
          true, true, box( 0, 0, 19, 29 ), box( 0, 0, 9, 9 ), V2i( 40, 40 ) },
        { "beyond display, not intersected", box( 0, 0, 9, 9 ), box( 0, 0, 9, 9 ), box( -5, -3, 14, 12 ),
          true, false, false, box( -5, -3, 14, 12 ), box( -5, -3, 14, 12 ), V2i( 0 ) },
        { "beyond display, not intersected, reset", box( 0, 0, 9, 9 ), box( 0, 0, 9, 9 ),
          box( -5, -3, 14, 12 ), true, true, false, box( 0, 0, 19, 15 ), box( 0, 0, 19, 15 ), V2i( -5, -3 ) },
        { "beyond display, intersected", box( 0, 0, 9, 9 ), box( 0, 0, 9, 9 ), box( -5, -3, 14, 12 ), true,
          true, true, box( 0, 0, 9, 9 ), box( 0, 0, 9, 9 ), V2i( 0 ) },
        { "outside display, not intersected", box( 0, 0, 9, 9 ), box( 0, 0, 9, 9 ), box( 20, 20, 24, 26 ),
          true, true, false, box( 0, 0, 4, 6 ), box( 0, 0, 4, 6 ), V2i( 20, 20 ) },
        { "data outside display", box( 0, 0, 9, 9 ), box( -10, -10, 5, 5 ), box( -20, -20, 3, 3 ), false,
          false, true, box( 0, 0, 3, 3 ), box( -10, -10, 3, 3 ), V2i( 0 ) },
        { "data outside display, reset", box( 2, 2, 9, 9 ), box( -10, -10, 5, 5 ), box( -20, -20, 3, 4 ),
          false, true, true, box( 0, 0, 1, 2 ), box( -12, -12, 1, 2 ), V2i( 2, 2 ) },
        { "data missed, overlap only", box( 0, 0, 99, 99 ), box( 0, 0, 9, 9 ), box( 50, 50, 59, 64 ), false,
          true, true, box( 0, 0, 9, 14 ), empty, V2i( 50, 50 ) },
        { "data missed, overlap only, origin kept", box( 0, 0, 99, 99 ), box( 0, 0, 9, 9 ),
          box( 50, 50, 59, 64 ), false, false, true, box( 50, 50, 59, 64 ), empty, V2i( 0 ) },
        { "data missed, matched", box( 0, 0, 99, 99 ), box( 0, 0, 9, 9 ), box( 50, 50, 59, 64 ), true, true,
          true, box( 0, 0, 9, 14 ), box( 0, 0, 9, 14 ), V2i( 50, 50 ) },
    };

    for ( const Case &c : cases )
    {
        SCOPED_TRACE( c.name );
        ImagePrimitivePtr input = makeImage( c.display, c.data );
        ImagePrimitivePtr result = crop( input, c.cropBox, c.matchDataWindow, c.resetOrigin, c.intersect );

        EXPECT_EQ( result->getDisplayWindow().min, c.expectedDisplay.min );
        EXPECT_EQ( result->getDisplayWindow().max, c.expectedDisplay.max );
        EXPECT_EQ( result->getDataWindow().min, c.expectedData.min );
        EXPECT_EQ( result->getDataWindow().max, c.expectedData.max );

        const FloatVectorData *r = result->getChannel<float>( "R" );
        ASSERT_TRUE( r );
        // Stops the test before the loop below could index past the end of a short channel. Where
        // the data window is expected to be empty, the channel must still exist and hold no
        // values.
        ASSERT_EQ( int64_t( r->readable().size() ), pixelCount( c.expectedData ) );
        size_t i = 0;
        int wrong = 0;
        for ( int y = c.expectedData.min.y; !c.expectedData.isEmpty() && y <= c.expectedData.max.y; ++y )
        {
            for ( int x = c.expectedData.min.x; x <= c.expectedData.max.x; ++x, ++i )
            {
                // Adds the origin back to get the coordinates the pixel had in the input. In
                // "defaults", new pixel (0, 0) was (10, 20).
                const int ox = x + c.origin.x, oy = y + c.origin.y;
                const bool kept = contains( c.cropBox, ox, oy ) && contains( c.data, ox, oy );
                // In "beyond data, matched", new pixel (10, 0) maps back to (50, 40), one column
                // past the old data, so zero is expected there.
                const float expected = kept ? pixelValue( ox, oy ) : 0.0f;
                // Mismatches are counted, not reported one by one, so a broken case gives a single
                // failure instead of one for each pixel.
                wrong += r->readable()[i] != expected;
            }
        }
        EXPECT_EQ( wrong, 0 );
        // The input of a copying op is left alone.
        EXPECT_EQ( input->getDisplayWindow(), c.display );
        EXPECT_EQ( input->getDataWindow(), c.data );
    }
}

template <typename T> class ImageCropOpTypedTest : public ::testing::Test
{
};

typedef ::testing::Types<FloatVectorData, DoubleVectorData, HalfVectorData, IntVectorData, UIntVectorData,
                         CharVectorData, UCharVectorData, ShortVectorData, UShortVectorData, Int64VectorData,
                         UInt64VectorData>
    ChannelTypes;
TYPED_TEST_SUITE( ImageCropOpTypedTest, ChannelTypes );

// Every channel type is rebuilt as its own type with its values bit for bit, extremes included, and the
// old data object is left as it was even when the image is cropped in place.
TYPED_TEST( ImageCropOpTypedTest, CopiesValuesOfEachType )
{
    typedef typename TypeParam::ValueType::value_type Element;
    const Box2i dataWindow = box( 0, 0, 3, 2 );
    ImagePrimitivePtr image = new ImagePrimitive( dataWindow, dataWindow );
    boost::intrusive_ptr<TypeParam> data = new TypeParam();
    std::vector<Element> &values = data->writable();
    for ( int i = 0; i < 12; ++i )
    {
        values.push_back( Element( i + 1 ) );
    }
    // Index 5 is pixel (1, 1), the first one kept, so the lowest value has to survive the copy.
    // Index 0 is cropped away, so the maximum is looked at only in the final check on the old data
    // object.
    values[0] = std::numeric_limits<Element>::max();
    values[5] = std::numeric_limits<Element>::lowest();
    // Taken after the extremes are written and before the op runs, since it is the reference for
    // both comparisons below.
    const std::vector<Element> original = values;
    image->channels["A"] = data;

    ImageCropOpPtr op = new ImageCropOp();
    op->inputParameter()->setValue( image );
    // With copying off the op changes `image` itself, which is why the checks read `image` and
    // ignore the return value of operate().
    op->copyParameter()->setTypedValue( false );
    // The box reaches one column past the image, whose last column is 3, and the resulting window
    // is expected to stop there.
    op->cropBoxParameter()->setTypedValue( box( 1, 1, 4, 2 ) );
    op->resetOriginParameter()->setTypedValue( false );
    op->operate();

    ASSERT_EQ( image->getDataWindow(), box( 1, 1, 3, 2 ) );
    const TypeParam *result = runTimeCast<TypeParam>( image->channels["A"].get() );
    ASSERT_TRUE( result );
    EXPECT_EQ( result->typeId(), TypeParam::staticTypeId() );
    // The channel must be a new object. `data` still holds a reference to the old one, so its
    // contents can be compared at the end.
    EXPECT_NE( result, data.get() );
    const std::vector<Element> &out = result->readable();
    ASSERT_EQ( out.size(), 6u );
    // An old index is y * 4 + x, as the old rows are four wide: (1, 1) is 5 and (3, 2) is 11.
    const int kept[] = { 5, 6, 7, 9, 10, 11 }; // old indices of (1,1) (2,1) (3,1) (1,2) (2,2) (3,2)
    for ( int i = 0; i < 6; ++i )
    {
        EXPECT_EQ( std::memcmp( &out[i], &original[kept[i]], sizeof( Element ) ), 0 ) << i;
    }
    EXPECT_TRUE( std::memcmp( data->readable().data(), original.data(), sizeof( Element ) * 12 ) == 0 );
}

TEST( ImageCropOpTest, FailsBeforeChangingTheImage )
{
    struct Case
    {
        const char *name;
        // Damages the otherwise valid image before the op sees it; cases that test only the crop
        // box leave it empty.
        std::function<void( ImagePrimitive & )> spoil;
        Box2i cropBox;
        bool intersect;
        const char *message;
    };
    const Box2i empty;
    // The order of the checks matters too: with both an invalid image and an empty box, the
    // message must be the one about the image. The inverted box has intersecting turned off, so
    // its emptiness must be noticed without the display window. The two "missed" boxes lie
    // directly beside the display window, at x = 10 and x = -1, where an inclusive edge off by one
    // would let them through.
    const Case cases[] = {
        { "wrong size",
          []( ImagePrimitive &i ) { i.channels["G"] = new FloatVectorData( std::vector<float>( 3 ) ); },
          box( 1, 1, 2, 2 ), true, "ImageCropOp: Input image is not valid" },
        { "no data", []( ImagePrimitive &i ) { i.channels["G"] = nullptr; }, box( 1, 1, 2, 2 ), true,
          "ImageCropOp: Input image is not valid" },
        { "not a vector", []( ImagePrimitive &i ) { i.channels["G"] = new FloatData( 1.0f ); },
          box( 1, 1, 2, 2 ), true, "ImageCropOp: Input image is not valid" },
        { "invalid image and empty box", []( ImagePrimitive &i ) { i.channels["G"] = nullptr; }, empty, true,
          "ImageCropOp: Input image is not valid" },
        { "empty box", []( ImagePrimitive & ) {}, empty, true, "ImageCropOp: Specified crop box is empty" },
        { "inverted box", []( ImagePrimitive & ) {}, box( 5, 5, 4, 8 ), false,
          "ImageCropOp: Specified crop box is empty" },
        { "display window missed", []( ImagePrimitive & ) {}, box( 10, 0, 12, 3 ), true,
          "ImageCropOp: Crop box does not overlap the display window" },
        { "display window missed by one", []( ImagePrimitive & ) {}, box( -3, -3, -1, 9 ), true,
          "ImageCropOp: Crop box does not overlap the display window" },
    };

    for ( const Case &c : cases )
    {
        SCOPED_TRACE( c.name );
        ImagePrimitivePtr image = makeImage( box( 0, 0, 9, 9 ), box( 0, 0, 4, 4 ) );
        c.spoil( *image );
        const ImagePrimitivePtr before = image->copy();
        // Kept as a pointer because equal contents would not reveal a channel that had been
        // replaced by an identical copy.
        const DataPtr red = image->channels["R"];

        ImageCropOpPtr op = new ImageCropOp();
        op->inputParameter()->setValue( image );
        // The op works on `image` itself, so a change made before the failure would remain visible
        // in it.
        op->copyParameter()->setTypedValue( false );
        op->cropBoxParameter()->setTypedValue( c.cropBox );
        op->intersectParameter()->setTypedValue( c.intersect );
        try
        {
            op->operate();
            // Records the failure without leaving the test, so the checks on the image's state
            // still run. An exception of another type is not caught here and fails the test.
            ADD_FAILURE() << "no exception";
        }
        catch ( const InvalidArgumentException &e )
        {
            EXPECT_STREQ( e.what(), c.message );
        }
        EXPECT_TRUE( image->isEqualTo( before.get() ) );
        EXPECT_TRUE( before->isEqualTo( image.get() ) );
        EXPECT_EQ( image->channels["R"], red );
    }
}

// The functor on its own: a copy box outside the old data is limited to it, and data of the wrong
// length is refused instead of being read past its end.
TEST( ImageCropOpTest, CropFunctorGuardsItsInput )
{
    const FloatVectorDataPtr data = new FloatVectorData( std::vector<float>{ 1, 2, 3, 4 } );
    // The old data is 2 x 2 and the new window 3 x 2. The copy box extends one pixel beyond the
    // old data on each side, yet only the four real values are copied; the third column of both
    // rows becomes zero, giving 1, 2, 0, 3, 4, 0.
    ImageCropOp::ImageCropFn widerCopy( box( 0, 0, 1, 1 ), box( -1, -1, 2, 2 ), box( 0, 0, 2, 1 ) );
    const DataPtr result = widerCopy( data.get() );
    const FloatVectorData *out = runTimeCast<FloatVectorData>( result.get() );
    ASSERT_TRUE( out );
    EXPECT_EQ( out->readable(), ( std::vector<float>{ 1, 2, 0, 3, 4, 0 } ) );

    // A 3 x 2 old window needs six values, and `data` has four.
    ImageCropOp::ImageCropFn tooShort( box( 0, 0, 2, 1 ), box( 0, 0, 2, 1 ), box( 0, 0, 2, 1 ) );
    EXPECT_THROW( tooShort( data.get() ), InvalidArgumentException );
}

namespace
{

// A value of channel `c` at (x, y) that is never zero, differs between channels and between
// neighbouring pixels, and fits every element type.
unsigned channelValue( int c, int x, int y )
{
    // The result lies in 1 to 120, which even a signed char and a half hold exactly. For channel 0
    // at (0, 0) it is 1 + 676 % 120 = 77, and for channel 1 it is 1 + 713 % 120 = 114. Left of or
    // above the origin the sum can be negative; the conversion to unsigned wraps it before the
    // modulus, which keeps the result in range.
    return 1 + unsigned( ( x + 3 ) * 7 + ( y + 5 ) * 131 + c * 37 ) % 120;
}

// Needs the image's data window to be set already, since the window gives both the loop bounds and
// the coordinates that go into the values.
template <typename T> void addChannel( ImagePrimitive &image, const std::string &name, int c )
{
    const Box2i window = image.getDataWindow();
    std::vector<T> &v = image.createChannel<T>( name )->writable();
    size_t i = 0;
    for ( int y = window.min.y; y <= window.max.y; ++y )
    {
        for ( int x = window.min.x; x <= window.max.x; ++x )
        {
            v[i++] = T( channelValue( c, x, y ) );
        }
    }
}

// How many values of channel `c` of `result` break the rule: old value where the pixel lay in the
// crop box and the old data window, zero elsewhere (the origin kept).
template <typename T>
int64_t wrongValues( const ImagePrimitive &result, const std::string &name, int c, const Box2i &oldData,
                     const Box2i &cropBox )
{
    const TypedData<std::vector<T>> *data = result.getChannel<T>( name );
    const Box2i window = result.getDataWindow();
    // A channel that is missing, of another type or of the wrong length gives -1, which fails the
    // callers' comparison with 0 and avoids indexing past the end.
    if ( !data || int64_t( data->readable().size() ) != pixelCount( window ) )
    {
        return -1;
    }
    const std::vector<T> &v = data->readable();
    int64_t wrong = 0;
    size_t i = 0;
    for ( int y = window.min.y; y <= window.max.y; ++y )
    {
        for ( int x = window.min.x; x <= window.max.x; ++x, ++i )
        {
            // No origin is added back, so this holds only for results cropped with resetOrigin
            // off.
            const bool kept = contains( cropBox, x, y ) && contains( oldData, x, y );
            wrong += !( v[i] == T( kept ? channelValue( c, x, y ) : 0 ) );
        }
    }
    return wrong;
}

// Being a destructor, it also runs when an ASSERT returns from the test early, so the thread
// counts set in the loop do not carry over into later tests.
struct DefaultThreads
{
    ~DefaultThreads() { setThreads( 0 ); }
};

} // namespace

// The channels of an image are written together, their rows shared among threads in parts that
// may begin in one channel and end in another: channels of every element size, with zeros before,
// after and beside the copied rows, or whole rows copied, keep each value in its own channel and place.
TEST( ImageCropOpTest, ChannelsOfEveryElementSizeAtEachThreadCount )
{
    struct Case
    {
        const char *name;
        Box2i data, cropBox;
    };
    // Encloses every crop box below, so intersecting with it leaves them whole and the result's
    // data window must equal the crop box.
    const Box2i display = box( -20, -10, 419, 509 );
    // The data is 315 x 385. "zeros around" adds 4 columns on the left, 96 on the right, 2 rows
    // above and 125 below. "whole rows" keeps the full width, so the copied rows are contiguous in
    // both the old and the new channel. "one column" makes each row a single element, with 3 zero
    // rows above the data and 132 below.
    const Case cases[] = {
        { "zeros around", box( -13, -7, 301, 377 ), box( -17, -9, 397, 502 ) },
        { "inside", box( -13, -7, 301, 377 ), box( 1, 0, 260, 370 ) },
        { "whole rows", box( -13, -7, 301, 377 ), box( -13, 11, 301, 350 ) },
        { "one column", box( -13, -7, 301, 377 ), box( 5, -10, 5, 509 ) },
    };
    DefaultThreads restore;
    for ( const Case &c : cases )
    {
        ImagePrimitivePtr input = new ImagePrimitive( c.data, display );
        // Element sizes of 1, 2, 4, 8, 8 and 2 bytes sit next to each other, so a byte offset
        // computed with the wrong channel's size would land on wrong values.
        addChannel<unsigned char>( *input, "A", 0 );
        addChannel<half>( *input, "B", 1 );
        addChannel<float>( *input, "C", 2 );
        addChannel<double>( *input, "D", 3 );
        addChannel<int64_t>( *input, "E", 4 );
        addChannel<short>( *input, "F", 5 );
        // The same input is cropped at each count, so a mismatch at only some counts points to how
        // the rows are divided.
        for ( int threads : { 1, 2, 3, defaultThreads() } )
        {
            SCOPED_TRACE( std::string( c.name ) + ", " + std::to_string( threads ) + " threads" );
            setThreads( threads );
            const ImagePrimitivePtr result = crop( input, c.cropBox, true, false );
            ASSERT_EQ( result->getDataWindow(), c.cropBox );
            EXPECT_EQ( wrongValues<unsigned char>( *result, "A", 0, c.data, c.cropBox ), 0 );
            EXPECT_EQ( wrongValues<half>( *result, "B", 1, c.data, c.cropBox ), 0 );
            EXPECT_EQ( wrongValues<float>( *result, "C", 2, c.data, c.cropBox ), 0 );
            EXPECT_EQ( wrongValues<double>( *result, "D", 3, c.data, c.cropBox ), 0 );
            EXPECT_EQ( wrongValues<int64_t>( *result, "E", 4, c.data, c.cropBox ), 0 );
            EXPECT_EQ( wrongValues<short>( *result, "F", 5, c.data, c.cropBox ), 0 );
        }
    }
}

// A result larger than the caches is written past them: every byte still lands, at runs and zero
// fills that begin and end off any alignment, in one-byte channels.
TEST( ImageCropOpTest, LargeResultsKeepEveryValue )
{
    // 4096 x 2048 one-byte pixels make 8 MiB per channel, 32 MiB for the four.
    const Box2i display = box( 0, 0, 4095, 2047 );
    // Odd sizes and offsets keep the runs unaligned: each row that meets the data has 37 zeros,
    // 3001 copied bytes and 1058 zeros, with 5 zero rows above and 542 below.
    const Box2i data = box( 37, 5, 37 + 3001 - 1, 5 + 1501 - 1 );
    ImagePrimitivePtr input = new ImagePrimitive( data, display );
    const char *const names[] = { "A", "B", "C", "D" };
    for ( int c = 0; c < 4; ++c )
    {
        addChannel<unsigned char>( *input, names[c], c );
    }
    // The crop box is the whole display window, so matching enlarges the data window and nothing
    // is cut off.
    const ImagePrimitivePtr result = crop( input, display, true, false );
    ASSERT_EQ( result->getDataWindow(), display );
    for ( int c = 0; c < 4; ++c )
    {
        SCOPED_TRACE( names[c] );
        EXPECT_EQ( wrongValues<unsigned char>( *result, names[c], c, data, display ), 0 );
    }
}
