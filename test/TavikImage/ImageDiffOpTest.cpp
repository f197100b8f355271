/*
 * Checks ImageDiffOp, which decides whether two images differ, against hand-worked cases and
 * against OpenImageIO's own comparison. Helpers build small images in memory and pass them through
 * operate(), whose BoolData verdict is held against an expected one; the tables keep inputs and
 * answer together, and SCOPED_TRACE names a failing row. Further tests look at the conversion of
 * channels to float, the figures and reason from compare(), the warning for a shared input, and
 * the exceptions. Alignment changes the input images themselves, so table rows build their own.
 * The last test needs oiiotool and a directory named by TAVIK_TEST_TMP.
 */
#include "TavikImage/ImageDiffOp.h"

#include "Tavik/DespatchTypedData.h"
#include "Tavik/Exception.h"
#include "Tavik/MessageHandler.h"
#include "Tavik/SimpleTypedData.h"
#include "Tavik/VectorTypedData.h"

#include <OpenImageIO/imagebuf.h>
#include <OpenImageIO/imagebufalgo.h>
#include <OpenImageIO/imageio.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

using namespace Imath;
using namespace Tavik;
using namespace TavikImage;

namespace
{

// Both corners belong to the box, so box( 0, 0, 3, 2 ) spans 4 x 3 pixels and box( 0, 0, 2, 0 ) is
// one row of three.
Box2i box( int x0, int y0, int x1, int y1 )
{
    return Box2i( V2i( x0, y0 ), V2i( x1, y1 ) );
}

// Takes the display window first, whereas the ImagePrimitive constructor takes the data window
// first; the body swaps them. A vector needs one value per pixel of the data window, row by row,
// and its length is passed on as given.
ImagePrimitivePtr floatImage( const Box2i &displayWindow, const Box2i &dataWindow,
                              const std::map<std::string, std::vector<float>> &channels )
{
    ImagePrimitivePtr image = new ImagePrimitive( dataWindow, displayWindow );
    for ( const auto &c : channels )
    {
        image->channels[c.first] = new FloatVectorData( c.second );
    }
    return image;
}

// A 4 x 3 image with one channel per name, values from a ramp that starts where the name says.
ImagePrimitivePtr rampImage( const std::vector<std::string> &names, const Box2i &window = box( 0, 0, 3, 2 ) )
{
    ImagePrimitivePtr image = new ImagePrimitive( window, window );
    for ( const std::string &name : names )
    {
        // The loop takes its length from the vector that createChannel() made, so the ramp fits
        // whatever window is asked for.
        std::vector<float> &values = image->createChannel<float>( name )->writable();
        for ( size_t i = 0; i < values.size(); ++i )
        {
            // "R" starts at 17 * 0.5 = 8.5, and the last of its 12 default pixels holds 8.5 + 11 *
            // 0.125 = 9.875. The values are multiples of 1/8, so float holds them exactly. Names
            // with the same first letter get the same ramp.
            values[i] = 0.5f * float( name[0] - 'A' ) + 0.125f * float( i );
        }
    }
    return image;
}

// Runs a new op through operate() and returns its verdict, true meaning that the images differ.
// The op works on the caller's own images, so with alignDisplayWindows set their windows may have
// moved when this returns.
bool differ( const ImagePrimitivePtr &a, const ImagePrimitivePtr &b, float maxError = 0.01f,
             bool skipMissingChannels = false, bool alignDisplayWindows = false )
{
    ImageDiffOpPtr op = new ImageDiffOp();
    op->imageAParameter()->setValue( a );
    op->imageBParameter()->setValue( b );
    op->maxErrorParameter()->setNumericValue( maxError );
    op->skipMissingChannelsParameter()->setTypedValue( skipMissingChannels );
    op->alignDisplayWindowsParameter()->setTypedValue( alignDisplayWindows );
    ObjectPtr result = op->operate();
    const BoolData *answer = runTimeCast<BoolData>( result.get() );
    if ( !answer )
    {
        // Throwing keeps an unexpected result type from passing as a verdict of either kind.
        throw Exception( "the comparison gave no BoolData" );
    }
    return answer->readable();
}

} // namespace

TEST( ImageDiffOpTest, AccessorsWithoutTheSuffixReachTheSameParameters )
{
    ImageDiffOpPtr op = new ImageDiffOp;
    const ImageDiffOp *constOp = op.get();
    const auto &children = op->parameters()->orderedParameters();
    // Ends the test before children[3] and children[4] are read from a shorter list.
    ASSERT_EQ( children.size(), 5u );
    // These compare pointers: the accessors, const or not, must hand back the very parameter
    // objects that the op holds, at these positions in the list.
    EXPECT_EQ( op->skipMissingChannels(), children[3] );
    EXPECT_EQ( op->alignDisplayWindows(), children[4] );
    EXPECT_EQ( constOp->skipMissingChannels(), children[3] );
    EXPECT_EQ( constOp->alignDisplayWindows(), children[4] );
    EXPECT_EQ( op->skipMissingChannels()->name(), "skipMissingChannels" );
    EXPECT_EQ( op->alignDisplayWindows()->name(), "alignDisplayWindows" );
}

namespace
{

// The divisor that turns each element type into float, stated per type.
template <typename T> struct Scale;
// Writes one full specialisation. The primary template stays without a body, so there is no
// default divisor that a new type could fall back on unnoticed.
#define SCALE( T, D )                                                                                        \
    template <> struct Scale<T>                                                                              \
    {                                                                                                        \
        static double divisor() { return D; }                                                                \
    };
// The narrow integer types divide by their own maximum, so 255 / 255 gives 1. The 32-bit and
// 64-bit types divide by a power of two, which is what their maximum rounds to as a float:
// 2147483647 becomes 2^31, and the largest int still maps to exactly 1.0. The divisors listed here
// all convert to float without rounding.
SCALE( FloatVectorData, 1.0 )
SCALE( DoubleVectorData, 1.0 )
SCALE( HalfVectorData, 1.0 )
SCALE( IntVectorData, std::ldexp( 1.0, 31 ) )
SCALE( UIntVectorData, std::ldexp( 1.0, 32 ) )
SCALE( CharVectorData, 127.0 )
SCALE( UCharVectorData, 255.0 )
SCALE( ShortVectorData, 32767.0 )
SCALE( UShortVectorData, 65535.0 )
SCALE( Int64VectorData, std::ldexp( 1.0, 63 ) )
SCALE( UInt64VectorData, std::ldexp( 1.0, 64 ) )
#undef SCALE

template <typename T> class ImageDiffOpConverterTest : public ::testing::Test
{
};

// The typed test below runs once per entry. An entry without a SCALE line above leaves Scale<T>
// incomplete, which stops the build.
typedef ::testing::Types<FloatVectorData, DoubleVectorData, HalfVectorData, IntVectorData, UIntVectorData,
                         CharVectorData, UCharVectorData, ShortVectorData, UShortVectorData, Int64VectorData,
                         UInt64VectorData>
    ChannelTypes;
TYPED_TEST_SUITE( ImageDiffOpConverterTest, ChannelTypes );

} // namespace

TYPED_TEST( ImageDiffOpConverterTest, ScalesToFloat )
{
    typedef typename TypeParam::ValueType::value_type Element;
    // The ends of the range show the scaling at its limits, while 3 and 100 also fit char, whose
    // maximum is 127. For a signed type with an odd divisor the lowest value lands just past -1,
    // as with -32768 / 32767 for short.
    const std::vector<Element> values = { std::numeric_limits<Element>::lowest(), Element( 0 ),
                                          std::numeric_limits<Element>::max(), Element( 3 ), Element( 100 ) };
    boost::intrusive_ptr<TypeParam> data = new TypeParam( values );
    TavikImage::ImageDiffOp::FloatConverter converter;
    // A plain Data pointer hides the element type, so the dispatcher has to find it at run time
    // before it calls the converter.
    FloatVectorDataPtr converted =
        despatchTypedData<TavikImage::ImageDiffOp::FloatConverter, TypeTraits::IsNumericVectorTypedData,
                          DespatchTypedDataExceptionError>( static_cast<const Data *>( data.get() ),
                                                            converter );
    ASSERT_TRUE( converted );
    const std::vector<float> &out = converted->readable();
    ASSERT_EQ( out.size(), values.size() );
    for ( size_t i = 0; i < values.size(); ++i )
    {
        // The element becomes a float first, then is divided in single precision.
        const float expected = float( values[i] ) / float( Scale<TypeParam>::divisor() );
        // Exact equality is intended: dividing in double and rounding afterwards could give a
        // neighbouring float. The streamed i tells which element failed.
        EXPECT_EQ( out[i], expected ) << i;
    }
    // An ordinary if, compiled for all the element types but taken for char alone. It pins down
    // that the lowest value is not clamped to -1, and it expects plain char to be signed.
    if ( std::is_same<Element, char>::value )
    {
        EXPECT_NEAR( out[0], -1.0079f, 1e-4f ); // -128 / 127
    }
}

TEST( ImageDiffOpTest, ConverterRefusesOtherTypes )
{
    TavikImage::ImageDiffOp::FloatConverter converter;
    // This is a vector type too, but its elements are not numbers, so IsNumericVectorTypedData
    // does not accept it and the error handler throws.
    const DataPtr strings = new StringVectorData( std::vector<std::string>{ "a" } );
    try
    {
        despatchTypedData<TavikImage::ImageDiffOp::FloatConverter, TypeTraits::IsNumericVectorTypedData,
                          DespatchTypedDataExceptionError>( static_cast<const Data *>( strings.get() ),
                                                            converter );
        // Reached when nothing was thrown. ADD_FAILURE records the failure; without it a silent
        // success would pass the test.
        ADD_FAILURE() << "no exception";
    }
    catch ( const Exception &e )
    {
        EXPECT_STREQ( e.what(), "Unhandled data of type StringVectorData encountered by DespatchTypedData" );
    }
}

TEST( ImageDiffOpTest, Answers )
{
    const Box2i w = box( 0, 0, 1, 1 ); // four pixels
    // The closest float below 0.5. Used as a limit next to 0.5 itself, it shows that an error
    // equal to the limit still counts as the same and that one float step less does not.
    const float belowHalf = std::nextafter( 0.5f, 0.0f );
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case
    {
        const char *name;
        ImagePrimitivePtr a, b;
        float maxError;
        bool skipMissingChannels, alignDisplayWindows;
        bool expected;
    };
    // A limit of 1e30 in a row that expects true shows that windows, channel names or a NaN
    // decide, not the size of an error. Four differences of 0.5 have a mean square of 0.25 and so
    // an RMS of 0.5. The float after 1.0 is 2^-23 away; in one of four pixels that gives an RMS of
    // 2^-24, still above zero. A negative limit is exceeded even by an error of 0. With skipping
    // on and no name in common, R against S leaves nothing to compare and counts as the same.
    const Case cases[] = {
        { "equal values", rampImage( { "R", "G" } ), rampImage( { "R", "G" } ), 0.0f, false, false, false },
        { "display windows differ", rampImage( { "R" } ), rampImage( { "R" }, box( 1, 0, 4, 2 ) ), 1e30f,
          false, false, true },
        { "display windows differ, aligned", rampImage( { "R" } ), rampImage( { "R" }, box( 5, 5, 8, 7 ) ),
          0.0f, false, true, false },
        { "heights differ, aligned", rampImage( { "R" }, box( 0, 0, 9, 9 ) ),
          rampImage( { "R" }, box( 0, 0, 9, 10 ) ), 1e30f, false, true, true },
        { "widths differ, aligned", rampImage( { "R" }, box( 3, 0, 9, 9 ) ),
          rampImage( { "R" }, box( 0, 0, 7, 9 ) ), 1e30f, false, true, true },
        { "channel only in B", rampImage( { "R" } ), rampImage( { "R", "Z" } ), 1e30f, false, false, true },
        { "channel only in B, skipped", rampImage( { "R" } ), rampImage( { "R", "Z" } ), 0.0f, true, false,
          false },
        { "channel only in A", rampImage( { "A", "R" } ), rampImage( { "R" } ), 1e30f, false, false, true },
        { "channel only in A, skipped", rampImage( { "A", "R" } ), rampImage( { "R" } ), 0.0f, true, false,
          false },
        { "other channel names", rampImage( { "R" } ), rampImage( { "S" } ), 1e30f, true, false, false },
        // Differences of 0.5 in every pixel: an RMS error of exactly 0.5.
        { "error equal to the limit", floatImage( w, w, { { "R", { 0, 0, 0, 0 } } } ),
          floatImage( w, w, { { "R", { 0.5f, -0.5f, 0.5f, 0.5f } } } ), 0.5f, false, false, false },
        { "error just above the limit", floatImage( w, w, { { "R", { 0, 0, 0, 0 } } } ),
          floatImage( w, w, { { "R", { 0.5f, -0.5f, 0.5f, 0.5f } } } ), belowHalf, false, false, true },
        // A NaN error is no evidence of sameness, whatever the limit.
        { "error NaN", floatImage( w, w, { { "R", { nan, 0, 0, 0 } } } ),
          floatImage( w, w, { { "R", { 0, 0, 0, 0 } } } ), 1e30f, false, false, true },
        { "smallest difference, no tolerance", floatImage( w, w, { { "R", { 1, 1, 1, 1 } } } ),
          floatImage( w, w, { { "R", { 1, 1, std::nextafter( 1.0f, 2.0f ), 1 } } } ), 0.0f, false, false,
          true },
        { "negative limit", rampImage( { "R" } ), rampImage( { "R" } ), -1.0f, false, false, true },
        { "second channel differs", rampImage( { "A", "B" } ),
          floatImage( box( 0, 0, 3, 2 ), box( 0, 0, 3, 2 ),
                      { { "A", rampImage( { "A" } )->getChannel<float>( "A" )->readable() },
                        { "B", std::vector<float>( 12, 0.0f ) } } ),
          0.01f, false, false, true },
        // Pixels outside a data window count as zero; pixels outside the display window do not count.
        { "smaller data window, zeros beside it", floatImage( w, box( 0, 0, 0, 1 ), { { "R", { 3, 4 } } } ),
          floatImage( w, w, { { "R", { 3, 0, 4, 0 } } } ), 0.0f, false, false, false },
        { "smaller data window, values beside it", floatImage( w, box( 0, 0, 0, 1 ), { { "R", { 3, 4 } } } ),
          floatImage( w, w, { { "R", { 3, 1, 4, 0 } } } ), 0.1f, false, false, true },
        { "data beyond the display window",
          floatImage( w, box( 0, 0, 2, 1 ), { { "R", { 1, 2, 9, 3, 4, 9 } } } ),
          floatImage( w, w, { { "R", { 1, 2, 3, 4 } } } ), 0.0f, false, false, false },
    };
    // In the rows with a smaller data window, 3 and 4 fill the left column of the 2 x 2 display
    // window, so they match { 3, 0, 4, 0 }. A single 1 beside them gives an RMS of sqrt( 1 / 4 ) =
    // 0.5, above the limit of 0.1. In the row with data beyond the display window, the 9s lie in
    // column 2 and drop out.
    for ( const Case &c : cases )
    {
        SCOPED_TRACE( c.name );
        EXPECT_EQ( differ( c.a, c.b, c.maxError, c.skipMissingChannels, c.alignDisplayWindows ), c.expected );
    }
}

TEST( ImageDiffOpTest, ScaledChannelsCompareAsFloat )
{
    const Box2i w = box( 0, 0, 2, 0 );
    ImagePrimitivePtr a = new ImagePrimitive( w, w );
    // Divided by 255 these become 1, 0 and 0.2, and the half values below convert to float without
    // rounding, so the images match with no tolerance at all.
    a->channels["R"] = new UCharVectorData( std::vector<unsigned char>{ 255, 0, 51 } );
    a->channels["G"] = new HalfVectorData( std::vector<half>{ half( 0.25f ), half( 1.0f ), half( -2.0f ) } );
    ImagePrimitivePtr b =
        floatImage( w, w, { { "R", { 1.0f, 0.0f, 0.2f } }, { "G", { 0.25f, 1.0f, -2.0f } } } );
    EXPECT_FALSE( differ( a, b, 0.0f ) );
    // Changes the middle R value of b from 0 to 1/255. Over three pixels the RMS is ( 1 / 255 ) /
    // sqrt( 3 ), about 0.577 / 255, just above the limit of 0.5 / 255.
    b->getChannel<float>( "R" )->writable()[1] = 1.0f / 255.0f;
    EXPECT_TRUE( differ( a, b, 0.5f / 255.0f ) );
}

// With alignment, each image is moved by its own display window's offset and keeps the move.
TEST( ImageDiffOpTest, AlignmentMovesTheInputs )
{
    // Both data windows start 2 across and 3 along y from their display window's corner, so the
    // images coincide once aligned. Here a is at the origin already and stays put, while b moves
    // by (-5, -5), which takes its data from (7, 8) to (2, 3).
    ImagePrimitivePtr a = floatImage( box( 0, 0, 9, 9 ), box( 2, 3, 3, 3 ), { { "R", { 1, 2 } } } );
    ImagePrimitivePtr b = floatImage( box( 5, 5, 14, 14 ), box( 7, 8, 8, 8 ), { { "R", { 1, 2 } } } );
    EXPECT_FALSE( differ( a, b, 0.0f, false, true ) );
    EXPECT_EQ( a->getDisplayWindow(), box( 0, 0, 9, 9 ) );
    EXPECT_EQ( a->getDataWindow(), box( 2, 3, 3, 3 ) );
    EXPECT_EQ( b->getDisplayWindow(), box( 0, 0, 9, 9 ) );
    EXPECT_EQ( b->getDataWindow(), box( 2, 3, 3, 3 ) );

    // Both at the same offset from the origin: still moved.
    ImagePrimitivePtr c = floatImage( box( -4, 2, 5, 11 ), box( -4, 2, -3, 2 ), { { "R", { 1, 2 } } } );
    // The display window is the same as c's, but the data lies one row further on. After a move by
    // (4, -2), c's values are on y = 0 and d's on y = 1, so they meet pixels without data, which
    // count as zero.
    ImagePrimitivePtr d = floatImage( box( -4, 2, 5, 11 ), box( -4, 3, -3, 3 ), { { "R", { 1, 2 } } } );
    EXPECT_TRUE( differ( c, d, 0.0f, false, true ) );
    EXPECT_EQ( c->getDisplayWindow(), box( 0, 0, 9, 9 ) );
    EXPECT_EQ( c->getDataWindow(), box( 0, 0, 1, 0 ) );
    EXPECT_EQ( d->getDataWindow(), box( 0, 1, 1, 1 ) );

    // Without alignment nothing moves.
    ImagePrimitivePtr e = floatImage( box( 5, 5, 14, 14 ), box( 7, 8, 8, 8 ), { { "R", { 1, 2 } } } );
    // The display window of a still starts at the origin and that of e at (5, 5). With alignment
    // off, this alone makes them differ, although the pixel values are equal.
    EXPECT_TRUE( differ( a, e ) );
    EXPECT_EQ( e->getDisplayWindow(), box( 5, 5, 14, 14 ) );
}

TEST( ImageDiffOpTest, SameImageInBothWarns )
{
    CapturingMessageHandlerPtr handler = new CapturingMessageHandler();
    // Has to outlive both comparisons below, since the handler collects messages while the scope
    // is in force.
    MessageHandler::Scope scope( handler );

    // Invalid channels are not even looked at.
    ImagePrimitivePtr image = rampImage( { "R" } );
    image->channels["bad"] = nullptr;
    // For two separate images, a limit of -1 would give true and the null channel would raise an
    // exception. Getting false shows that the check for one shared image comes before both.
    EXPECT_FALSE( differ( image, image, -1.0f ) );
    auto messages = handler->messages();
    ASSERT_EQ( messages.size(), 1u );
    EXPECT_EQ( messages[0].level, Msg::Warning );
    EXPECT_EQ( messages[0].context, "ImageDiffOp" );
    EXPECT_EQ( messages[0].message, "Exact same image specified as both input parameters." );

    // Clearing removes the first warning, so that the check for an empty list sees the second call
    // alone. That call gets equal values in two objects: the warning goes by identity, not by
    // content.
    handler->clear();
    EXPECT_FALSE( differ( rampImage( { "R" } ), rampImage( { "R" } ) ) );
    EXPECT_TRUE( handler->messages().empty() );
}

namespace
{

// The using-declaration makes doOperation() callable from a test, so that the op's own check can
// be reached without going through operate().
struct ExposedImageDiffOp : public ImageDiffOp
{
    using ImageDiffOp::doOperation;
};

} // namespace

TEST( ImageDiffOpTest, Failures )
{
    const std::string invalid = "ImageDiffOp: Image with invalid channels specified as input parameter";
    struct Case
    {
        const char *name;
        // Gets the pointers by reference, so a row can change a channel or, like the last one, put
        // a different image in place of a or b.
        std::function<void( ImagePrimitivePtr &a, ImagePrimitivePtr &b )> spoil;
        std::string message;
    };
    // The strings have the right count and are refused for their type; the three floats have the
    // right type but fall short of the 12 pixels. The last row's message carries the name of
    // ImageCropOp: that failure comes from the crop, not from the channel check.
    const Case cases[] = {
        { "strings in A",
          []( ImagePrimitivePtr &a, ImagePrimitivePtr & )
          { a->channels["S"] = new StringVectorData( std::vector<std::string>( a->channelSize() ) ); },
          invalid },
        { "short channel in B",
          []( ImagePrimitivePtr &, ImagePrimitivePtr &b )
          { b->channels["R"] = new FloatVectorData( std::vector<float>( 3 ) ); },
          invalid },
        { "no data in B", []( ImagePrimitivePtr &, ImagePrimitivePtr &b ) { b->channels["X"] = nullptr; },
          invalid },
        { "no display windows",
          []( ImagePrimitivePtr &a, ImagePrimitivePtr &b )
          {
              a = new ImagePrimitive();
              b = new ImagePrimitive();
          },
          "ImageCropOp: Specified crop box is empty" },
    };
    for ( const Case &c : cases )
    {
        SCOPED_TRACE( c.name );
        // Offset windows with alignment on: a failure must come before the windows are moved.
        ImagePrimitivePtr a = rampImage( { "R" }, box( 2, 2, 5, 4 ) );
        // Both windows are 4 x 3 but start at (2, 2) and (3, 3). Aligning them would change both
        // images, which the comparisons with the copies would reveal.
        ImagePrimitivePtr b = rampImage( { "R" }, box( 3, 3, 6, 5 ) );
        c.spoil( a, b );
        // Taken after spoil, so that the checks below see changes made by the op and not those
        // made by the row.
        const ImagePrimitivePtr beforeA = a->copy(), beforeB = b->copy();
        try
        {
            differ( a, b, 0.01f, false, true );
            ADD_FAILURE() << "no exception";
        }
        catch ( const InvalidArgumentException &e )
        {
            EXPECT_EQ( e.what(), c.message );
        }
        EXPECT_EQ( a->getDisplayWindow(), beforeA->getDisplayWindow() );
        EXPECT_EQ( b->getDataWindow(), beforeB->getDataWindow() );
        EXPECT_TRUE( a->isEqualTo( beforeA.get() ) && b->isEqualTo( beforeB.get() ) );
    }

    // A parameter value that is not an image cannot pass operate()'s validation; the operation itself
    // refuses it too.
    boost::intrusive_ptr<ExposedImageDiffOp> op = new ExposedImageDiffOp();
    op->imageAParameter()->setValue( new FloatData( 1.0f ) );
    try
    {
        // Called directly, so no validation comes first. A value is present here but it is not an
        // image, and the op reports it with the same words as a NULL image.
        op->doOperation( nullptr );
        ADD_FAILURE() << "no exception";
    }
    catch ( const InvalidArgumentException &e )
    {
        EXPECT_STREQ( e.what(), "ImageDiffOp: NULL image specified as input parameter" );
    }
}

namespace
{

// Picks one channel out of pixels whose channels lie side by side: with 3 channels, channel 1 is
// made of elements 1, 4, 7 and so on. The bytes are reinterpreted, not converted, so T must be the
// type the buffer was filled with, and the buffer must hold count * nchannels elements.
template <typename T>
DataPtr channelFromInterleaved( const std::vector<unsigned char> &pixels, int nchannels, int channel,
                                size_t count )
{
    const T *values = reinterpret_cast<const T *>( pixels.data() );
    std::vector<T> out( count );
    for ( size_t i = 0; i < count; ++i )
    {
        out[i] = values[i * size_t( nchannels ) + size_t( channel )];
    }
    return new TypedData<std::vector<T>>( std::move( out ) );
}

// Reads a file with OpenImageIO into an image, each channel in the file's own element type.
ImagePrimitivePtr readWithOpenImageIO( const std::string &fileName )
{
    auto input = OIIO::ImageInput::open( fileName );
    if ( !input )
    {
        // With no input object to ask, the reason comes from the library-wide geterror(); the read
        // failure further down asks the input itself.
        throw Exception( "cannot open " + fileName + ": " + OIIO::geterror() );
    }
    const OIIO::ImageSpec spec = input->spec();
    const size_t count = size_t( spec.width ) * size_t( spec.height );
    // Sized by the file's native pixel size. The read below asks for spec.format, so the values
    // arrive in the file's own type.
    std::vector<unsigned char> pixels( count * spec.pixel_bytes( true ) );
    if ( !input->read_image( 0, 0, 0, spec.nchannels, spec.format, pixels.data() ) )
    {
        throw Exception( "cannot read " + fileName + ": " + input->geterror() );
    }
    // OpenImageIO gives an origin and a size while Box2i wants the last pixel included, hence the
    // - 1: 40 x 30 pixels at (5, 3) become (5, 3) - (44, 32). The plain fields describe the data
    // window and the full_ fields the display window.
    ImagePrimitivePtr image =
        new ImagePrimitive( box( spec.x, spec.y, spec.x + spec.width - 1, spec.y + spec.height - 1 ),
                            box( spec.full_x, spec.full_y, spec.full_x + spec.full_width - 1,
                                 spec.full_y + spec.full_height - 1 ) );
    for ( int c = 0; c < spec.nchannels; ++c )
    {
        DataPtr data;
        // Keeping the file's type leaves the scaling to float to the op. Other types are refused
        // rather than converted.
        switch ( spec.format.basetype )
        {
        case OIIO::TypeDesc::UINT8:
            data = channelFromInterleaved<unsigned char>( pixels, spec.nchannels, c, count );
            break;
        case OIIO::TypeDesc::UINT16:
            data = channelFromInterleaved<unsigned short>( pixels, spec.nchannels, c, count );
            break;
        case OIIO::TypeDesc::HALF:
            data = channelFromInterleaved<half>( pixels, spec.nchannels, c, count );
            break;
        case OIIO::TypeDesc::FLOAT:
            data = channelFromInterleaved<float>( pixels, spec.nchannels, c, count );
            break;
        default:
            throw Exception( "unexpected pixel type in " + fileName );
        }
        image->channels[spec.channelnames[c]] = data;
    }
    return image;
}

// ASSERT_EQ needs a function that returns void. A failure here leaves run() but not the test that
// called it.
void run( const std::string &command )
{
    ASSERT_EQ( std::system( command.c_str() ), 0 ) << command;
}

} // namespace

// For files written by oiiotool and read by OpenImageIO, the RMS error that decides each channel is
// OpenImageIO's own RMS error of that channel over the display window: the answer flips between a
// limit just above it and one just below it.
// The results say by how much each channel differs and, where the images cannot be compared value
// for value, why they differ.
TEST( ImageDiffOpTest, ResultsGiveEveryChannelAndTheReason )
{
    const Box2i w = box( 0, 0, 1, 1 );
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case
    {
        const char *name;
        ImagePrimitivePtr a, b;
        bool align;
        bool differ;
        std::string reason;
        // name, RMS, max, differs; NaN figures expected as NaN
        std::vector<std::tuple<std::string, float, float, bool>> channels;
    };
    // In the first row R is off by 2 in one of four pixels, so the RMS is sqrt( 4 / 4 ) = 1 and
    // the maximum 2. Where the windows do not match, no channel figures are expected, since the
    // pixels cannot be paired up.
    const std::vector<Case> cases = {
        { "values",
          floatImage( w, w, { { "G", { 0, 0, 0, 0 } }, { "R", { 1, 1, 1, 1 } } } ),
          floatImage( w, w, { { "G", { 0, 0, 0, 0 } }, { "R", { 1, 3, 1, 1 } } } ),
          false,
          true,
          "",
          { { "G", 0.0f, 0.0f, false }, { "R", 1.0f, 2.0f, true } } },
        { "NaN",
          floatImage( w, w, { { "R", { nan, 0, 0, 0 } } } ),
          floatImage( w, w, { { "R", { 0, 0, 0, 0 } } } ),
          false,
          true,
          "",
          { { "R", nan, nan, true } } },
        { "display windows",
          floatImage( w, w, { { "R", { 0, 0, 0, 0 } } } ),
          floatImage( box( 1, 1, 2, 2 ), box( 1, 1, 2, 2 ), { { "R", { 0, 0, 0, 0 } } } ),
          false,
          true,
          "the display windows differ: (0, 0) - (1, 1) in imageA, (1, 1) - (2, 2) in imageB",
          {} },
        { "display window sizes",
          floatImage( w, w, { { "R", { 0, 0, 0, 0 } } } ),
          floatImage( box( 1, 1, 3, 2 ), box( 1, 1, 3, 2 ), { { "R", { 0, 0, 0, 0, 0, 0 } } } ),
          true,
          true,
          "the display window sizes differ: 2 x 2 in imageA, 3 x 2 in imageB",
          {} },
        // The common channels are still measured, and the same: the reason alone makes the verdict.
        { "channel sets",
          floatImage( w, w, { { "A", { 0, 0, 0, 0 } }, { "R", { 0, 0, 0, 0 } } } ),
          floatImage( w, w, { { "R", { 0, 0, 0, 0 } }, { "Y", { 0, 0, 0, 0 } }, { "Z", { 0, 0, 0, 0 } } } ),
          false,
          true,
          "channels only in imageA: A; channels only in imageB: Y, Z",
          { { "R", 0.0f, 0.0f, false } } },
    };
    for ( const Case &c : cases )
    {
        SCOPED_TRACE( c.name );
        // No maximum error is set, so the verdicts here rest on the op's default limit.
        ImageDiffOpPtr op = new ImageDiffOp();
        op->imageAParameter()->setValue( c.a );
        op->imageBParameter()->setValue( c.b );
        op->alignDisplayWindowsParameter()->setTypedValue( c.align );
        const ImageDiffOp::Results results = op->compare();
        EXPECT_EQ( results.differ, c.differ );
        EXPECT_EQ( results.reason, c.reason );
        // The loop indexes the results by the expected rows, so the counts have to match first.
        // Order matters as well: the channels are expected sorted by name.
        ASSERT_EQ( results.channels.size(), c.channels.size() );
        for ( size_t i = 0; i < c.channels.size(); ++i )
        {
            const ImageDiffOp::ChannelResult &r = results.channels[i];
            EXPECT_EQ( r.name, std::get<0>( c.channels[i] ) );
            const float rms = std::get<1>( c.channels[i] ), max = std::get<2>( c.channels[i] );
            // NaN is unequal to itself, so an expected NaN has to be matched with isnan(). Other
            // figures must agree exactly.
            EXPECT_TRUE( std::isnan( rms ) ? std::isnan( r.rmsError ) : r.rmsError == rms ) << r.rmsError;
            EXPECT_TRUE( std::isnan( max ) ? std::isnan( r.maxError ) : r.maxError == max ) << r.maxError;
            EXPECT_EQ( r.differs, std::get<3>( c.channels[i] ) );
        }
        // The verdict of operate() is the same.
        EXPECT_EQ( runTimeCast<BoolData>( op->operate() )->readable(), c.differ );
    }
}

TEST( ImageDiffOpTest, AgreesWithOpenImageIOCompare )
{
    const char *tmp = std::getenv( "TAVIK_TEST_TMP" );
    // Stops the test when the variable is not set, before the null pointer would be turned into a
    // path.
    ASSERT_TRUE( tmp );
    const std::filesystem::path dir = std::filesystem::path( tmp ) / "compare";
    std::filesystem::create_directories( dir );
    const std::string d = dir.string() + "/";

    struct Pair
    {
        const char *name;
        std::string makeA, makeB; // oiiotool arguments writing a and b
        const char *extension;
    };
    // Fixed seeds give the same noise on repeated runs. A standard deviation of 0.05 in the jitter
    // puts the RMS error well above the 1e-3 required below.
    const std::string noise = "--pattern noise:type=uniform:min=0:max=1:seed=1 ";
    const std::string jitter = "--noise:type=gaussian:mean=0:stddev=0.05:seed=7 ";
    const Pair pairs[] = {
        { "8-bit", noise + "64x48 3 -d uint8", "{a} " + jitter + "-d uint8", "tif" },
        { "16-bit", noise + "33x17 2 -d uint16", "{a} " + jitter + "-d uint16", "tif" },
        { "float", noise + "20x30 1 -d float", "{a} --mulc 0.9 -d float", "exr" },
        // Data windows unlike each other and the display window: pixels without data count as black.
        { "half, windows", noise + "40x30 4 --origin +5+3 --fullsize 50x40+0+0 -d half",
          "{a} " + jitter + "--crop 30x25+8+5 -d half", "exr" },
    };

    for ( const Pair &pair : pairs )
    {
        SCOPED_TRACE( pair.name );
        const std::string a = d + pair.name + "-a." + pair.extension;
        const std::string b = d + pair.name + "-b." + pair.extension;
        std::string makeB = pair.makeB;
        // Puts the path of the first file where the placeholder stands. The quotes are needed
        // because a name such as "half, windows" contains a space.
        makeB.replace( makeB.find( "{a}" ), 3, "\"" + a + "\"" );
        // The first file has to be written before the second, whose command reads it.
        run( "oiiotool " + pair.makeA + " -o \"" + a + "\"" );
        run( "oiiotool " + makeB + " -o \"" + b + "\"" );

        const ImagePrimitivePtr imageA = readWithOpenImageIO( a );
        const ImagePrimitivePtr imageB = readWithOpenImageIO( b );
        OIIO::ImageBuf bufferA( a ), bufferB( b );
        ASSERT_TRUE( bufferA.read() && bufferB.read() );
        const OIIO::ImageSpec &spec = bufferA.spec();

        for ( int c = 0; c < spec.nchannels; ++c )
        {
            const std::string name = spec.channelnames[c];
            SCOPED_TRACE( name );
            // The ends of an ROI are exclusive, unlike those of Box2i, so there is no - 1 here,
            // and c to c + 1 selects a single channel. The region is the display window, the area
            // over which the op measures too.
            const OIIO::ROI roi( spec.full_x, spec.full_x + spec.full_width, spec.full_y,
                                 spec.full_y + spec.full_height, 0, 1, c, c + 1 );
            const OIIO::ImageBufAlgo::CompareResults peer =
                OIIO::ImageBufAlgo::compare( bufferA, bufferB, 1e30f, 1e30f, roi, 1 );
            ASSERT_FALSE( peer.error ); // with these thresholds, set only when the comparison could not run
            // With an error of almost zero the two limits below would nearly coincide, and the
            // flip between them would show nothing.
            ASSERT_GT( peer.rms_error, 1e-3 );

            // Each channel on its own, so that the answer depends on that channel alone.
            const auto only = [&]( const ImagePrimitivePtr &image )
            {
                // Keeps both windows, so pixels without data count as they do in the full image.
                // The channel data is shared with that image, not copied.
                ImagePrimitivePtr single =
                    new ImagePrimitive( image->getDataWindow(), image->getDisplayWindow() );
                single->channels[name] = image->channels.at( name );
                return single;
            };
            // Relative to the error: an RMS of 0.05 gives limits of 0.050005 and 0.049995. This
            // leaves room for rounding differences between the two calculations.
            const double tolerance = 1e-4;
            EXPECT_FALSE(
                differ( only( imageA ), only( imageB ), float( peer.rms_error * ( 1 + tolerance ) ) ) );
            EXPECT_TRUE(
                differ( only( imageA ), only( imageB ), float( peer.rms_error * ( 1 - tolerance ) ) ) );

            // The figures of the whole comparison are the peer's, channel by channel.
            ImageDiffOpPtr op = new ImageDiffOp();
            op->imageAParameter()->setValue( imageA );
            op->imageBParameter()->setValue( imageB );
            const ImageDiffOp::Results results = op->compare();
            // Looked up by name, because the file may list R, G, B while the results are sorted by
            // name.
            const auto channel =
                std::find_if( results.channels.begin(), results.channels.end(),
                              [&]( const ImageDiffOp::ChannelResult &r ) { return r.name == name; } );
            // Guards the dereferences that follow.
            ASSERT_NE( channel, results.channels.end() );
            EXPECT_NEAR( channel->rmsError, peer.rms_error, peer.rms_error * tolerance );
            EXPECT_NEAR( channel->maxError, peer.maxerror, peer.maxerror * tolerance );
            // Both files have the same channels and display window, so the values can be compared
            // directly and there is no reason to report.
            EXPECT_EQ( results.reason, "" );
        }
    }
}
