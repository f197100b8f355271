/*
 * Checks ImagePrimitive from the outside: its windows, channel queries, the matrices between
 * pixel, UV and object space, copying, one-sided equality, hashing, memory accounting and stored
 * layouts. Helpers at the top build small images and send them through an in-memory store; most
 * tests then compare results with values worked out by hand. Stores in older layouts are written
 * entry by entry, so loading them does not depend on what the current save code produces. Each
 * test builds its own images, so no test needs another to have run first.
 */
#include "TavikImage/ImagePrimitive.h"

#include "Tavik/CompoundObject.h"
#include "Tavik/Exception.h"
#include "Tavik/MemoryIndexedIO.h"
#include "Tavik/SimpleTypedData.h"
#include "Tavik/VectorTypedData.h"

#include <gtest/gtest.h>

#include <Imath/ImathMatrix.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

using namespace Imath;
using namespace Tavik;
using namespace TavikImage;

namespace
{

// Data that the typed data despatch has never heard of.
class UnknownData : public Tavik::Data
{
public:
    // The id and the name both turn up in the exception text that the unknown-type test compares,
    // so changing either here means changing that string too.
    TAVIK_DECLARE_RUNTIMETYPED( UnknownData, 100999, Tavik::Data )
};

// These limits serve both as the corners of the default empty window and as the widest coordinates
// a window can have, where 32-bit size arithmetic would overflow.
const int32_t g_intMin = std::numeric_limits<int32_t>::min();
const int32_t g_intMax = std::numeric_limits<int32_t>::max();

// Both corners are inclusive, so box( 0, 0, 1, 2 ) covers 2 x 3 = 6 pixels. A maximum below its
// minimum on either axis gives an empty window, which several tests ask for on purpose.
Box2i box( int minX, int minY, int maxX, int maxY )
{
    return Box2i( V2i( minX, minY ), V2i( maxX, maxY ) );
}

// Builds a new data object on each call, so two ramps with the same arguments are equal in value
// but are different objects. Tests of sharing must therefore reuse one pointer instead of calling
// this twice.
template <typename T> boost::intrusive_ptr<TypedData<std::vector<T>>> ramp( size_t n, double start = 0.0 )
{
    boost::intrusive_ptr<TypedData<std::vector<T>>> data = new TypedData<std::vector<T>>();
    std::vector<T> &v = data->writable();
    for ( size_t i = 0; i < n; ++i )
    {
        // The index wraps at 100 so that long ramps stay within small element types. The start is
        // added before the conversion to T: ramp<int>( 8, -4 ) gives -4 to 3, and ramp<float>( 8,
        // 0.25 ) gives 0.25 to 7.25.
        v.push_back( T( start + double( i % 100 ) ) );
    }
    return data;
}

// Eight pixels of data (4 x 2) inside a 10 x 10 display window, three channels of different types and
// one blind data attribute.
ImagePrimitivePtr makeImage()
{
    // The data window runs from 1 to 4 and from 2 to 3, so the ramps below need exactly 8 elements
    // to be valid channels. The stored layout test spells out these eight coordinates again.
    ImagePrimitivePtr image = new ImagePrimitive( box( 1, 2, 4, 3 ), box( 0, 0, 9, 9 ) );
    image->channels["R"] = ramp<float>( 8, 0.25 );
    image->channels["G"] = ramp<half>( 8, 1.0 );
    image->channels["Z"] = ramp<int>( 8, -4 );
    image->blindData()->writable()["artist"] = new StringData( "someone" );
    return image;
}

// Returns a borrowed pointer that is good only while the image keeps the channel. The cast gives
// null when the channel holds another type of data, and the subscript enters a null channel when
// the name is missing.
FloatVectorData *floatChannel( ImagePrimitive *image, const std::string &name )
{
    return runTimeCast<FloatVectorData>( image->channels[name].get() );
}

IndexedIO::OpenMode writeMode()
{
    return IndexedIO::Write | IndexedIO::Exclusive;
}

IndexedIO::OpenMode readMode()
{
    return IndexedIO::Read | IndexedIO::Exclusive;
}

// Saves `object` under "image" and reopens the store from its bytes, as a file or a socket would.
ConstIndexedIOPtr saveToBytes( const Tavik::Object *object )
{
    MemoryIndexedIOPtr out = new MemoryIndexedIO( nullptr, IndexedIO::rootPath, writeMode() );
    object->save( out.get(), "image" );
    // The reader gets only the buffer, so whatever a test loads has to come from the stored bytes
    // and not from objects the writer still held.
    return new MemoryIndexedIO( out->buffer(), IndexedIO::rootPath, readMode() );
}

// Can return null: an ASSERT is not allowed in a function that returns a value, so the failure is
// only recorded here and callers must check the pointer before using it.
ImagePrimitivePtr roundTrip( const ImagePrimitive *image )
{
    ObjectPtr loaded = Tavik::Object::load( saveToBytes( image ), "image" );
    ImagePrimitivePtr result = runTimeCast<ImagePrimitive>( loaded );
    EXPECT_TRUE( result );
    return result;
}

// --- Type and construction ---

TEST( ImagePrimitiveTest, RegistersItsTypeAndFactoryEntryAtLoad )
{
    // The ids are written as plain numbers because a constant from the header would follow any
    // renumbering and hide it.
    EXPECT_EQ( RunTimeTyped::typeNameFromTypeId( Tavik::TypeId( 104001 ) ), std::string( "ImagePrimitive" ) );
    EXPECT_EQ( RunTimeTyped::typeIdFromTypeName( "ImagePrimitive" ), Tavik::TypeId( 104001 ) );
    EXPECT_EQ( RunTimeTyped::baseTypeId( Tavik::TypeId( 104001 ) ), Tavik::TypeId( 52 ) );

    // Creation by id and creation by name are separate lookups, and both have to give an image in
    // its default state.
    for ( ObjectPtr made :
          { Tavik::Object::create( Tavik::TypeId( 104001 ) ), Tavik::Object::create( "ImagePrimitive" ) } )
    {
        ImagePrimitivePtr image = runTimeCast<ImagePrimitive>( made );
        ASSERT_TRUE( image );
        EXPECT_TRUE( image->isInstanceOf( "BlindDataHolder" ) );
        EXPECT_TRUE( image->channels.empty() );
        EXPECT_TRUE( image->getDisplayWindow().isEmpty() );
    }
}

TEST( ImagePrimitiveTest, DefaultImageHasEmptyWindowsAndNoChannels )
{
    ImagePrimitivePtr image = new ImagePrimitive;
    // The default windows are inverted as far as they go, with the minimum at the largest integer
    // and the maximum at the smallest. Subtracting such corners in 32 bits overflows, so size code
    // has to test for emptiness first.
    for ( const Box2i &window : { image->getDataWindow(), image->getDisplayWindow() } )
    {
        EXPECT_EQ( window.min, V2i( g_intMax, g_intMax ) );
        EXPECT_EQ( window.max, V2i( g_intMin, g_intMin ) );
    }
    EXPECT_EQ( image->channelSize(), 0u );
    // The list starts with an entry so that the check below shows channelNames replacing its
    // contents instead of appending to them.
    std::vector<std::string> names{ "stale" };
    image->channelNames( names );
    EXPECT_TRUE( names.empty() );
    // With no channels there is nothing to reject, so the image is valid, and the caller's reason
    // string must keep whatever it held before.
    std::string reason = "untouched";
    EXPECT_TRUE( image->channelsValid( &reason ) );
    EXPECT_EQ( reason, "untouched" );

    // Setting windows afterwards makes it an ordinary image.
    image->setDataWindow( box( 0, 0, 1, 2 ) );
    image->setDisplayWindow( box( 0, 0, 1, 2 ) );
    // The window set above is 2 pixels wide and 3 high, hence six zeros.
    EXPECT_EQ( image->createChannel<float>( "Y" )->readable(), std::vector<float>( 6, 0.0f ) );
    EXPECT_TRUE( image->channelsValid() );
}

TEST( ImagePrimitiveTest, EmptyDisplayWindowIsRefusedAndLeavesTheWindowAlone )
{
    const std::string expected = "ImagePrimitive: Cannot set displayWindow to the empty window";
    ImagePrimitivePtr image = new ImagePrimitive( box( 0, 0, 3, 3 ), box( 0, 0, 3, 3 ) );
    // Three ways to be empty: the default box, one inverted in x only (-1 is below 0) and one
    // inverted in y only (4 is below 5). One inverted axis is enough.
    for ( const Box2i &empty : { Box2i(), box( 0, 0, -1, 3 ), box( 0, 5, 3, 4 ) } )
    {
        // The catch is written out because the message matters as well as the type. An exception
        // of another type is not caught here and fails the test.
        try
        {
            image->setDisplayWindow( empty );
            ADD_FAILURE() << "no exception";
        }
        catch ( const InvalidArgumentException &e )
        {
            EXPECT_EQ( std::string( e.what() ), expected );
        }
        // The refusal must come before the assignment, so the window set at construction is still
        // in place after each attempt.
        EXPECT_EQ( image->getDisplayWindow(), box( 0, 0, 3, 3 ) );
    }
    // The constructor applies the same rule to its display window. The smart pointer is there to
    // release the image should the constructor return instead of throwing.
    EXPECT_THROW( ImagePrimitivePtr( new ImagePrimitive( box( 0, 0, 1, 1 ), Box2i() ) ),
                  InvalidArgumentException );

    // The data window takes anything, unchanged.
    for ( const Box2i &any : { Box2i(), box( 0, 5, 3, 4 ), box( -100, -100, 500, 500 ) } )
    {
        // No check applies here: empty, inverted and oversized boxes are stored as given, corners
        // included, and are not normalised to the default empty box.
        image->setDataWindow( any );
        EXPECT_EQ( image->getDataWindow(), any );
    }
}

TEST( ImagePrimitiveTest, ChannelSizeIsThePixelCountWithoutOverflow )
{
    // Each side is max - min + 1, so the third case is 9 + 10 + 1 = 20 by -11 + 20 + 1 = 10. The
    // full x range has 2^32 columns; with 2^31 rows that makes 2^63, and with 2^32 - 1 rows it
    // makes 2^64 - 2^32, which still fits. One more row gives 2^64, where the count stays at the
    // largest 64-bit value.
    struct Case
    {
        Box2i dataWindow;
        uint64_t expected;
    } cases[] = {
        { box( 0, 0, 639, 479 ), 640u * 480u },
        { box( 7, -3, 7, -3 ), 1 },
        { box( -10, -20, 9, -11 ), 20u * 10u },
        { Box2i(), 0 },
        { box( 0, 0, -1, 10 ), 0 },
        { box( 0, 10, 10, 9 ), 0 },
        // Sides of 2^32 and 2^31 pixels: no 32-bit product survives these.
        { box( g_intMin, 0, g_intMax, 0 ), uint64_t( 1 ) << 32 },
        { box( g_intMin, 0, g_intMax, g_intMax ), uint64_t( 1 ) << 63 },
        { box( g_intMin, g_intMin, g_intMax, g_intMax - 1 ), ~uint64_t( 0 ) - ( uint64_t( 1 ) << 32 ) + 1 },
        // The one count that does not fit in 64 bits saturates.
        { box( g_intMin, g_intMin, g_intMax, g_intMax ), ~uint64_t( 0 ) },
    };
    for ( const Case &c : cases )
    {
        ImagePrimitivePtr image = new ImagePrimitive;
        // Only the data window is set. The count depends on nothing else, and no channel storage
        // is allocated, so the huge windows cost nothing.
        image->setDataWindow( c.dataWindow );
        EXPECT_EQ( uint64_t( image->channelSize() ), c.expected )
            << c.dataWindow.min << " " << c.dataWindow.max;
    }
}

// --- Channels ---

TEST( ImagePrimitiveTest, ChannelValidityAndReasons )
{
    // 3 x 2 pixels.
    ImagePrimitivePtr image = new ImagePrimitive( box( 2, 3, 4, 4 ), box( 0, 0, 9, 9 ) );
    const std::string wrongSize5 = "Channel has wrong size (5 but should be 6).";
    const std::string wrongType = "Channel data has inappropriate type.";
    // Numeric vectors of six elements pass, whatever their element type. The rest fail for one of
    // three causes: a wrong element count, a type that is not a numeric vector, or no data at all.
    // The expected reason is left empty for the valid rows, where it is not compared.
    struct Case
    {
        const char *label;
        DataPtr data;
        bool valid;
        std::string reason;
    } cases[] = {
        { "float", ramp<float>( 6 ), true, "" },
        { "double", ramp<double>( 6 ), true, "" },
        { "half", ramp<half>( 6 ), true, "" },
        { "int", ramp<int>( 6 ), true, "" },
        { "unsigned int", ramp<unsigned int>( 6 ), true, "" },
        { "char", ramp<char>( 6 ), true, "" },
        { "unsigned char", ramp<unsigned char>( 6 ), true, "" },
        { "short", ramp<short>( 6 ), true, "" },
        { "unsigned short", ramp<unsigned short>( 6 ), true, "" },
        { "int64", ramp<int64_t>( 6 ), true, "" },
        { "uint64", ramp<uint64_t>( 6 ), true, "" },
        { "one short", ramp<float>( 5 ), false, wrongSize5 },
        { "one long", ramp<half>( 7 ), false, "Channel has wrong size (7 but should be 6)." },
        { "empty", new FloatVectorData, false, "Channel has wrong size (0 but should be 6)." },
        { "single float", new FloatData( 1.0f ), false, wrongType },
        { "V3f vector", new V3fVectorData( std::vector<V3f>( 6 ) ), false, wrongType },
        { "string vector", new StringVectorData( std::vector<std::string>( 6 ) ), false, wrongType },
        { "bool vector", new BoolVectorData( std::vector<bool>( 6 ) ), false, wrongType },
        { "compound", new CompoundData, false, wrongType },
        { "null", nullptr, false, "Channel has no data." },
    };
    for ( const Case &c : cases )
    {
        SCOPED_TRACE( c.label );
        // The marker shows whether the reason was written: a valid channel must leave it alone, an
        // invalid one must overwrite it.
        std::string reason = "untouched";
        EXPECT_EQ( image->channelValid( c.data.get(), &reason ), c.valid );
        EXPECT_EQ( reason, c.valid ? "untouched" : c.reason );
        // The reason is optional, and leaving it out must not change the verdict.
        EXPECT_EQ( image->channelValid( c.data.get() ), c.valid );

        // The same data looked up by name has to give the same verdict and the same text. The
        // entry "X" is overwritten in each round, so no result carries over from the case before.
        image->channels["X"] = c.data;
        reason = "untouched";
        EXPECT_EQ( image->channelValid( "X", &reason ), c.valid );
        EXPECT_EQ( reason, c.valid ? "untouched" : c.reason );
    }

    std::string reason;
    // A name that is not in the map gets a reason that quotes it, unlike a name that is present
    // with null data, which reports "Channel has no data."
    EXPECT_FALSE( image->channelValid( "Missing channel", &reason ) );
    EXPECT_EQ( reason, "Channel \"Missing channel\" does not exist." );
}

// A type the despatch knows but channels cannot hold, such as a bool vector, only makes a query
// answer false. A type it does not know raises an exception, even from queries that otherwise
// report failure by returning false or null.
TEST( ImagePrimitiveTest, DataOfUnknownTypeThrowsFromEveryChannelQuery )
{
    ImagePrimitivePtr image = new ImagePrimitive( box( 0, 0, 1, 1 ), box( 0, 0, 1, 1 ) );
    // A valid channel that sorts before "U" means the whole-image queries have to get past a good
    // entry before they meet the unknown one.
    image->channels["A"] = ramp<float>( 4 );
    image->channels["U"] = new UnknownData;
    // The message ends in a space after the closing quote, and the comparison is exact, so the
    // space has to stay.
    const std::string expected = "Data has unknown type '100999' / 'UnknownData' ";

    // Each query is wrapped in a function so that one loop can check them all for the same
    // message. The cast to const picks the const overload of getChannel, which would otherwise go
    // unexercised.
    std::vector<std::function<void()>> queries = {
        [&] { image->channelValid( image->channels["U"].get() ); },
        [&] { image->channelValid( "U" ); },
        [&] { image->channelsValid(); },
        [&]
        {
            std::vector<std::string> names;
            image->channelNames( names );
        },
        [&] { image->getChannel<float>( "U" ); },
        [&] { static_cast<const ImagePrimitive *>( image.get() )->getChannel<float>( "U" ); },
    };
    for ( size_t i = 0; i < queries.size(); ++i )
    {
        try
        {
            // Results are ignored: reaching the next line at all is the failure.
            queries[i]();
            ADD_FAILURE() << "query " << i << " did not throw";
        }
        catch ( const InvalidArgumentException &e )
        {
            EXPECT_EQ( std::string( e.what() ), expected ) << "query " << i;
        }
    }
}

TEST( ImagePrimitiveTest, ChannelsValidStopsAtTheFirstInvalidChannelInMapOrder )
{
    ImagePrimitivePtr image = new ImagePrimitive( box( 0, 0, 1, 0 ), box( 0, 0, 1, 0 ) );
    // Entries are inserted in the reverse of their sorted order, so a scan in insertion order
    // would meet the null channel first and give the wrong reason. The window is 2 x 1 pixels, so
    // only "A" has the right size.
    image->channels["b"] = nullptr;
    image->channels["B"] = ramp<float>( 3 );
    image->channels["A"] = ramp<float>( 2 );
    std::string reason;
    EXPECT_FALSE( image->channelsValid( &reason ) );
    // "B" sorts before "b": its reason wins, and the reason does not name the channel.
    EXPECT_EQ( reason, "Channel has wrong size (3 but should be 2)." );

    // Once "B" has the right size the scan gets as far as "b", and its reason replaces the one
    // left in the string by the previous call.
    image->channels["B"] = ramp<float>( 2 );
    EXPECT_FALSE( image->channelsValid( &reason ) );
    EXPECT_EQ( reason, "Channel has no data." );

    image->channels.erase( "b" );
    reason = "untouched";
    EXPECT_TRUE( image->channelsValid( &reason ) );
    EXPECT_EQ( reason, "untouched" );
}

// Byte order puts upper case before lower case and a prefix before its extensions, so "A" comes
// before "A.x" and "a" comes last.
TEST( ImagePrimitiveTest, ChannelNamesListsValidChannelsInByteOrder )
{
    ImagePrimitivePtr image = new ImagePrimitive( box( 0, 0, 2, 0 ), box( 0, 0, 2, 0 ) );
    for ( const char *name : { "a", "B", "A.x", "A", "Z" } )
    {
        image->channels[name] = ramp<float>( 3 );
    }
    // Three unusable channels, each for a different cause: too short, null, and a single value
    // instead of a vector. They are left out of the list without an exception.
    image->channels["C"] = ramp<float>( 2 );
    image->channels["D"] = nullptr;
    image->channels["E"] = new IntData( 3 );
    std::vector<std::string> names{ "stale" };
    image->channelNames( names );
    EXPECT_EQ( names, ( std::vector<std::string>{ "A", "A.x", "B", "Z", "a" } ) );
}

// An unusable channel and a channel of another element type both give null; nothing is converted.
// Callers can therefore take a non-null result as both present and of the right size.
TEST( ImagePrimitiveTest, GetChannelWantsAValidChannelOfThatExactType )
{
    ImagePrimitivePtr image = new ImagePrimitive( box( 0, 0, 1, 1 ), box( 0, 0, 1, 1 ) );
    FloatVectorDataPtr r = ramp<float>( 4 );
    HalfVectorDataPtr h = ramp<half>( 4 );
    image->channels["R"] = r;
    image->channels["H"] = h;
    image->channels["short"] = ramp<float>( 3 );
    image->channels["null"] = nullptr;
    const ImagePrimitive *constImage = image.get();

    // The result is compared by address: getChannel hands out the very object stored in the map,
    // so writing through it changes the image.
    EXPECT_EQ( image->getChannel<float>( "R" ), r.get() );
    EXPECT_EQ( constImage->getChannel<float>( "R" ), r.get() );
    EXPECT_EQ( image->getChannel<half>( "H" ), h.get() );
    for ( const char *name : { "short", "null", "missing" } )
    {
        EXPECT_EQ( image->getChannel<float>( name ), nullptr ) << name;
        EXPECT_EQ( constImage->getChannel<float>( name ), nullptr ) << name;
    }
    // "R" is a valid channel but holds floats, so asking for half or double fails although the
    // values could be converted.
    EXPECT_EQ( image->getChannel<half>( "R" ), nullptr );
    EXPECT_EQ( image->getChannel<double>( "R" ), nullptr );
    EXPECT_EQ( constImage->getChannel<float>( "H" ), nullptr );
    // A query never enters a missing name.
    EXPECT_EQ( image->channels.count( "missing" ), 0u );
}

TEST( ImagePrimitiveTest, CreateChannelMakesAZeroFilledChannelOfTheDataWindowSize )
{
    // The data window is 5 x 2 = 10 pixels and the display window 2 x 2 = 4, so the length of the
    // new channel tells which of the two was used.
    ImagePrimitivePtr image = new ImagePrimitive( box( -2, 5, 2, 6 ), box( 0, 0, 1, 1 ) );
    FloatVectorData *y = image->createChannel<float>( "Y" );
    ASSERT_TRUE( y );
    // The returned pointer is the image's own object; the caller does not own it.
    EXPECT_EQ( image->channels["Y"].get(), y );
    EXPECT_EQ( y->readable(), std::vector<float>( 10, 0.0f ) );
    EXPECT_TRUE( image->channelValid( "Y" ) );

    // An existing name is replaced, so the returned channel is always the image's.
    y->writable()[0] = 3.0f;
    // From here on the test uses only the new pointer, because the image may have held the last
    // reference to the object behind y.
    FloatVectorData *again = image->createChannel<float>( "Y" );
    EXPECT_EQ( image->channels["Y"].get(), again );
    // The 3 written to the first element must not show up again, which it would if the call had
    // handed back the existing channel.
    EXPECT_EQ( again->readable()[0], 0.0f );

    EXPECT_EQ( image->createChannel<half>( "H" )->readable().size(), 10u );
    EXPECT_EQ( image->getChannel<half>( "H" ), image->channels["H"].get() );
}

// --- Spaces ---

// What the documented scale-then-translate constructions give, row by row, from the display window.
struct ExpectedExtents
{
    // w and h are the display window's size in pixels, minX and minY its lower corner, and cx and
    // cy its centre in pixel coordinates.
    float w, h, minX, minY, cx, cy;
};

// Works the extents out independently of the class. For a window from 0 to 639, w is 640 and cx is
// 0 + 639 * 0.5 = 319.5, between the two middle pixels. The differences are taken in int, so a
// window passed in needs sides that fit in 32 bits.
ExpectedExtents expectedExtents( const Box2i &window )
{
    ExpectedExtents e;
    e.minX = float( window.min.x );
    e.minY = float( window.min.y );
    // This has to come before the subtractions, since the default window's corners are so far
    // apart that max - min overflows. An empty window counts as one unit in size, centred on its
    // minimum corner, which keeps the reciprocals finite.
    if ( window.isEmpty() )
    {
        e.w = e.h = 1.0f;
        e.cx = e.minX;
        e.cy = e.minY;
        return e;
    }
    e.w = float( window.max.x - window.min.x + 1 );
    e.h = float( window.max.y - window.min.y + 1 );
    e.cx = e.minX + float( window.max.x - window.min.x ) * 0.5f;
    e.cy = e.minY + float( window.max.y - window.min.y ) * 0.5f;
    return e;
}

// Takes the elements in row order. Imath multiplies a row vector from the left, as in v * M, so
// the translation is the last row: g and h.
M33f rows( float a, float b, float c, float d, float e, float f, float g, float h, float i )
{
    return M33f( a, b, c, d, e, f, g, h, i );
}

// The windows cover an ordinary 640 x 480 frame, an 8 x 5 one that straddles zero, a single pixel,
// coordinates far from the origin, and an empty window. Comparison is exact, so the expected
// values are sensitive to how the floating point arithmetic is arranged.
TEST( ImagePrimitiveTest, TheSixMatricesMatchTheirConstruction )
{
    // An image whose display window is empty can only be made by default construction.
    std::vector<ImagePrimitivePtr> images = {
        new ImagePrimitive( box( 0, 0, 1, 1 ), box( 0, 0, 639, 479 ) ),
        new ImagePrimitive( box( 0, 0, 1, 1 ), box( -3, 10, 4, 14 ) ),
        new ImagePrimitive( box( 0, 0, 1, 1 ), box( 5, 7, 5, 7 ) ),
        new ImagePrimitive( box( 0, 0, 1, 1 ), box( 1000001, -77, 1000002, 2000000 ) ),
        new ImagePrimitive,
    };
    for ( const ImagePrimitivePtr &image : images )
    {
        const Box2i &window = image->getDisplayWindow();
        SCOPED_TRACE( ::testing::Message() << window.min << " " << window.max );
        const ExpectedExtents e = expectedExtents( window );
        // The size is never zero, not even for the empty window, so the division is well defined.
        const float rw = 1.0f / e.w;
        const float rh = 1.0f / e.h;

        // Object space is centred on the display window with y up, while UV runs from 0 to 1 with
        // y down. That gives the negative y scale and the offset of one half.
        EXPECT_EQ( image->objectToUVMatrix(), rows( rw, 0, 0, 0, -rh, 0, 0.5f, 0.5f, 1 ) );
        // The inverse of the matrix above: UV (0, 0) goes to half the width to the left of the
        // origin and half the height above it.
        EXPECT_EQ( image->uvToObjectMatrix(), rows( e.w, 0, 0, 0, -e.h, 0, -0.5f * e.w, 0.5f * e.h, 1 ) );
        // No scaling: one object unit is one pixel. Only y is flipped, and the object origin lands
        // on the window's centre.
        EXPECT_EQ( image->objectToPixelMatrix(), rows( 1, 0, 0, 0, -1, 0, e.cx, e.cy, 1 ) );
        EXPECT_EQ( image->pixelToObjectMatrix(), rows( 1, 0, 0, 0, -1, 0, -e.cx, e.cy, 1 ) );
        // Pixel coordinates name pixel centres, so the minimum pixel lies half a pixel inside the
        // UV edge: with minX at 0 and a width of 640, x = 0 goes to 0.5 / 640 = 1 / 1280. Both
        // spaces have y down, so neither scale is negative.
        EXPECT_EQ( image->pixelToUVMatrix(),
                   rows( rw, 0, 0, 0, rh, 0, ( 0.5f - e.minX ) * rw, ( 0.5f - e.minY ) * rh, 1 ) );
        EXPECT_EQ( image->uvToPixelMatrix(), rows( e.w, 0, 0, 0, e.h, 0, e.minX - 0.5f, e.minY - 0.5f, 1 ) );
    }
}

// Pins the matrices to points that can be checked by hand, so that a mistake made both in the
// class and in the expected extents above would still be noticed.
TEST( ImagePrimitiveTest, MatricesMapKnownPoints )
{
    ImagePrimitivePtr vga = new ImagePrimitive( box( 0, 0, 639, 479 ), box( 0, 0, 639, 479 ) );
    // The centre of columns 0 to 639 is 319.5 and that of rows 0 to 479 is 239.5.
    EXPECT_EQ( V2f( 0, 0 ) * vga->objectToPixelMatrix(), V2f( 319.5f, 239.5f ) );
    EXPECT_EQ( V2f( 0, 0 ) * vga->pixelToUVMatrix(), V2f( 1.0f / 1280.0f, 1.0f / 960.0f ) );
    // The last pixel's centre is half a pixel short of the far edge: 639.5 / 640 = 1 - 1 / 1280.
    // The sum rounds in float, hence the tolerance.
    const V2f farCorner = V2f( 639, 479 ) * vga->pixelToUVMatrix();
    EXPECT_NEAR( farCorner.x, 1.0f - 1.0f / 1280.0f, 1e-6 );
    EXPECT_NEAR( farCorner.y, 1.0f - 1.0f / 960.0f, 1e-6 );
    // UV (0, 0) is the outer top-left corner; object space has y up.
    EXPECT_EQ( V2f( 0, 0 ) * vga->uvToPixelMatrix(), V2f( -0.5f, -0.5f ) );
    EXPECT_EQ( V2f( 0, 0 ) * vga->uvToObjectMatrix(), V2f( -320.0f, 240.0f ) );
    // Half the size to the right and upwards is the top-right corner: 320 / 640 + 0.5 = 1 in u,
    // and 0.5 - 240 / 480 = 0 in v.
    const V2f uvCorner = V2f( 320, 240 ) * vga->objectToUVMatrix();
    EXPECT_NEAR( uvCorner.x, 1.0f, 1e-6 );
    EXPECT_NEAR( uvCorner.y, 0.0f, 1e-6 );

    // A one-pixel window: the pixel is the object origin, and objectToPixel translates by exactly min.
    ImagePrimitivePtr dot = new ImagePrimitive( box( 0, 0, 0, 0 ), box( 5, 7, 5, 7 ) );
    EXPECT_EQ( V2f( 0, 0 ) * dot->objectToPixelMatrix(), V2f( 5, 7 ) );
    // Half a pixel in from the edge of a window one pixel wide is its middle, so the only pixel
    // maps to the centre of UV space.
    EXPECT_EQ( V2f( 5, 7 ) * dot->pixelToUVMatrix(), V2f( 0.5f, 0.5f ) );
}

// All nine pairs of spaces are listed. Equal spaces must give the identity, and the other six must
// match the separately named matrix functions exactly.
TEST( ImagePrimitiveTest, MatrixPicksTheMatrixBetweenTwoSpacesAndComposes )
{
    ImagePrimitivePtr image = new ImagePrimitive( box( 0, 0, 1, 1 ), box( -3, 10, 4, 14 ) );
    typedef ImagePrimitive I;
    struct Case
    {
        I::Space from, to;
        M33f expected;
    } cases[] = {
        { I::Pixel, I::Pixel, M33f() },
        { I::UV, I::UV, M33f() },
        { I::Object, I::Object, M33f() },
        { I::Pixel, I::UV, image->pixelToUVMatrix() },
        { I::Pixel, I::Object, image->pixelToObjectMatrix() },
        { I::UV, I::Pixel, image->uvToPixelMatrix() },
        { I::UV, I::Object, image->uvToObjectMatrix() },
        { I::Object, I::Pixel, image->objectToPixelMatrix() },
        { I::Object, I::UV, image->objectToUVMatrix() },
    };
    for ( const Case &c : cases )
    {
        EXPECT_EQ( image->matrix( c.from, c.to ), c.expected ) << c.from << " to " << c.to;
        // There and back again, and the detour through the third space, agree.
        EXPECT_TRUE( ( image->matrix( c.from, c.to ) * image->matrix( c.to, c.from ) )
                         .equalWithAbsError( M33f(), 1e-5f ) );
        // Products of float matrices round, so these comparisons take a tolerance, unlike the
        // direct one above. When the middle space equals either end, one factor is the identity.
        for ( I::Space via : { I::Pixel, I::UV, I::Object } )
        {
            EXPECT_TRUE( ( image->matrix( c.from, via ) * image->matrix( via, c.to ) )
                             .equalWithAbsError( image->matrix( c.from, c.to ), 1e-4f ) );
        }
    }
}

// When both spaces are bad the input is reported, as the pairs ( Invalid, Invalid ) and ( -1, 9 )
// show.
TEST( ImagePrimitiveTest, MatrixRefusesUnknownSpacesInputFirst )
{
    ImagePrimitivePtr image = new ImagePrimitive( box( 0, 0, 1, 1 ), box( 0, 0, 1, 1 ) );
    typedef ImagePrimitive I;
    struct Case
    {
        // Held as int because some of the values are bare numbers; they are converted to Space
        // only at the call.
        int from, to;
        const char *message;
    } cases[] = {
        { I::Invalid, I::Pixel, "Unknown input space" },   { 4, I::UV, "Unknown input space" },
        { I::Invalid, I::Invalid, "Unknown input space" }, { -1, 9, "Unknown input space" },
        { I::Pixel, I::Invalid, "Unknown output space" },  { I::Object, 4, "Unknown output space" },
    };
    for ( const Case &c : cases )
    {
        try
        {
            image->matrix( I::Space( c.from ), I::Space( c.to ) );
            ADD_FAILURE() << c.from << " to " << c.to << " did not throw";
        }
        catch ( const Tavik::Exception &e )
        {
            // Caught through the base exception, so what is pinned down here is the message and
            // not the exact exception class.
            EXPECT_EQ( std::string( e.what() ), c.message ) << c.from << " to " << c.to;
        }
    }
}

// --- Copying ---

TEST( ImagePrimitiveTest, CopySharesChannelStorageUntilWritten )
{
    ImagePrimitivePtr original = makeImage();
    ImagePrimitivePtr copy = original->copy();
    EXPECT_TRUE( copy->isEqualTo( original.get() ) );
    EXPECT_EQ( copy->getDataWindow(), original->getDataWindow() );
    EXPECT_EQ( copy->getDisplayWindow(), original->getDisplayWindow() );

    FloatVectorData *originalR = floatChannel( original.get(), "R" );
    FloatVectorData *copyR = floatChannel( copy.get(), "R" );
    ASSERT_TRUE( copyR );
    // The copy has its own data object, but both objects refer to the same storage until one of
    // them is written.
    EXPECT_NE( copyR, originalR );
    EXPECT_TRUE( copyR->sharesStorageWith( originalR ) );

    // Held by value, so the later comparison still sees the old contents even if the write below
    // were to reach the original.
    const std::vector<float> before = originalR->readable();
    // Asking for writable access is what separates the storage, so element 2 changes in the copy
    // alone.
    copyR->writable()[2] = -1.0f;
    EXPECT_FALSE( copyR->sharesStorageWith( originalR ) );
    EXPECT_EQ( originalR->readable(), before );
    EXPECT_EQ( copyR->readable()[2], -1.0f );
    EXPECT_FALSE( copy->isEqualTo( original.get() ) );

    // The other channels still share.
    EXPECT_TRUE( runTimeCast<HalfVectorData>( copy->channels["G"] )
                     ->sharesStorageWith( runTimeCast<HalfVectorData>( original->channels["G"] ).get() ) );
}

// Copies into an image that already has contents, which copy() on its own never exercises. The old
// windows, channels and blind data must all give way to those of the source.
TEST( ImagePrimitiveTest, CopyKeepsSharingBetweenChannelsAndReplacesWhatWasThere )
{
    ImagePrimitivePtr original = new ImagePrimitive( box( 0, 0, 1, 0 ), box( 0, 0, 1, 0 ) );
    original->channels["R"] = ramp<float>( 2 );
    // Two names for one data object. Copying each entry separately would turn this into two
    // objects with equal values.
    original->channels["G"] = original->channels["R"];
    original->channels["null"] = nullptr;

    ImagePrimitivePtr target = new ImagePrimitive( box( 5, 5, 6, 6 ), box( 5, 5, 6, 6 ) );
    target->channels["old"] = ramp<float>( 4 );
    target->blindData()->writable()["old"] = new IntData( 1 );
    // Calling copyFrom directly means supplying the context that copying uses; a context of its
    // own keeps this copy apart from any other.
    Tavik::Object::CopyContext context;
    target->copyFrom( original.get(), &context );

    std::vector<std::string> keys;
    for ( const auto &c : target->channels )
    {
        keys.push_back( c.first );
    }
    // "old" is gone, and the null entry survives as a name without data.
    EXPECT_EQ( keys, ( std::vector<std::string>{ "G", "R", "null" } ) );
    // The copied names point at one object, as they did in the source, but the next line requires
    // it to be a new object and not the source's own.
    EXPECT_EQ( target->channels["R"], target->channels["G"] );
    EXPECT_NE( target->channels["R"], original->channels["R"] );
    EXPECT_FALSE( target->channels["null"] );
    EXPECT_EQ( target->getDataWindow(), original->getDataWindow() );
    EXPECT_EQ( target->getDisplayWindow(), original->getDisplayWindow() );
    // The source has no blind data, so the target's previous member must be dropped and not
    // merged.
    EXPECT_TRUE( target->blindData()->readable().empty() );
    EXPECT_TRUE( target->isEqualTo( original.get() ) );
}

// --- Comparison, hashing and memory ---

TEST( ImagePrimitiveTest, EqualityIsOneSided )
{
    ImagePrimitivePtr p = new ImagePrimitive( box( 0, 0, 1, 1 ), box( 0, 0, 1, 1 ) );
    p->channels["R"] = ramp<float>( 4 );
    ImagePrimitivePtr q = new ImagePrimitive( box( 0, 0, 1, 1 ), box( 0, 0, 1, 1 ) );
    q->channels["R"] = ramp<float>( 4 );
    q->channels["G"] = ramp<float>( 4, 9 );
    // Only the channels of the object on the left are looked up in the other, so the extra "G" in
    // q goes unnoticed from p and is found missing from q.
    EXPECT_TRUE( p->isEqualTo( q.get() ) );
    EXPECT_FALSE( q->isEqualTo( p.get() ) );
    EXPECT_TRUE( *p == *q );
    // Holds together with the line above: the operators follow the same one-sided rule, so
    // swapping the operands can change the answer. Code that needs true equality must compare both
    // ways.
    EXPECT_TRUE( *q != *p );

    EXPECT_FALSE( p->isEqualTo( FloatDataPtr( new FloatData( 1.0f ) ).get() ) );
    // An object of the base class is not equal either, although an image is a kind of
    // BlindDataHolder.
    EXPECT_FALSE( p->isEqualTo( BlindDataHolderPtr( new BlindDataHolder ).get() ) );
}

// Each case changes one thing in a copy, then checks equality in both directions and requires a
// hash that differs from the original's and from that of each earlier case.
TEST( ImagePrimitiveTest, EveryFieldTakesPartInEqualityAndHash )
{
    typedef std::function<void( ImagePrimitive & )> Mutation;
    struct Case
    {
        std::string label;
        Mutation mutate;
        // Equality is one-sided: a mutation that adds or removes a channel leaves one direction equal.
        bool originalEqualsMutated;
        bool mutatedEqualsOriginal;
    };
    std::vector<Case> cases;

    // Each of the eight window coordinates on its own.
    for ( int window = 0; window < 2; ++window )
    {
        for ( int corner = 0; corner < 4; ++corner )
        {
            const std::string label =
                std::string( window ? "display" : "data" ) + " window coordinate " + std::to_string( corner );
            // The loop variables are captured by value because the function runs later, long after
            // both loops have ended.
            cases.push_back( { label,
                               [window, corner]( ImagePrimitive &image )
                               {
                                   Box2i b = window ? image.getDisplayWindow() : image.getDataWindow();
                                   // Corners 0 and 1 are the minimum's x and y, 2 and 3 the
                                   // maximum's. The minimum moves down and the maximum up, so the
                                   // window only grows and setDisplayWindow never sees an empty
                                   // box. Corner 3 of the display window, for example, takes max.y
                                   // from 9 to 10.
                                   V2i &v = corner < 2 ? b.min : b.max;
                                   v[corner % 2] += corner < 2 ? -1 : 1;
                                   window ? image.setDisplayWindow( b ) : image.setDataWindow( b );
                               },
                               false, false } );
        }
    }
    // Changes the last of the eight elements, so a comparison or hash that stopped short of the
    // end would miss it.
    cases.push_back( { "channel value",
                       []( ImagePrimitive &image ) { floatChannel( &image, "R" )->writable()[7] += 1.0f; },
                       false, false } );
    // The new channel holds the same numbers, 0.25 to 7.25, as doubles: the element type alone has
    // to make the difference.
    cases.push_back( { "channel type",
                       []( ImagePrimitive &image ) { image.channels["R"] = ramp<double>( 8, 0.25 ); }, false,
                       false } );
    cases.push_back( { "channel made null", []( ImagePrimitive &image ) { image.channels["R"] = nullptr; },
                       false, false } );
    // The data object stays the same and only its name changes, so each image has a name that the
    // other lacks and both directions fail.
    cases.push_back( { "channel renamed",
                       []( ImagePrimitive &image )
                       {
                           image.channels["S"] = image.channels["R"];
                           image.channels.erase( "R" );
                       },
                       false, false } );
    // The same two names and the same two data objects remain, paired the other way round. A hash
    // that mixed names and data without tying them together would not change.
    cases.push_back( { "channel data swapped",
                       []( ImagePrimitive &image ) { std::swap( image.channels["R"], image.channels["G"] ); },
                       false, false } );
    // All that is left in the mutated image is also in the original, so only the mutated image
    // finds itself equal.
    cases.push_back(
        { "channel removed", []( ImagePrimitive &image ) { image.channels.erase( "G" ); }, false, true } );
    // A name with null data still counts as a channel: the original does not look for it, but the
    // mutated image finds it missing from the original, and the hash must change.
    cases.push_back( { "null channel added", []( ImagePrimitive &image ) { image.channels["N"] = nullptr; },
                       true, false } );
    cases.push_back( { "channel added",
                       []( ImagePrimitive &image ) { image.channels["A"] = ramp<float>( 8 ); }, true,
                       false } );
    cases.push_back( { "blind data",
                       []( ImagePrimitive &image )
                       { image.blindData()->writable()["artist"] = new StringData( "other" ); },
                       false, false } );

    ImagePrimitivePtr original = makeImage();
    const MurmurHash originalHash = original->hash();
    // Equal contents must hash alike whether the storage is shared, as in a copy, or built
    // separately, as in the next line.
    EXPECT_EQ( original->copy()->hash(), originalHash );
    EXPECT_EQ( makeImage()->hash(), originalHash );

    // Grows by one hash per case, so two different mutations that happened to hash alike are
    // caught as well. This is stricter than equality, which holds in one direction for some of the
    // cases.
    std::vector<MurmurHash> seen{ originalHash };
    for ( const Case &c : cases )
    {
        SCOPED_TRACE( c.label );
        ImagePrimitivePtr mutated = original->copy();
        c.mutate( *mutated );
        EXPECT_EQ( mutated->isEqualTo( original.get() ), c.mutatedEqualsOriginal );
        EXPECT_EQ( original->isEqualTo( mutated.get() ), c.originalEqualsMutated );
        const MurmurHash h = mutated->hash();
        for ( const MurmurHash &other : seen )
        {
            EXPECT_NE( h, other );
        }
        seen.push_back( h );
        // Mutating the copy never reaches the original.
        EXPECT_EQ( original->hash(), originalHash );
    }
}

TEST( ImagePrimitiveTest, MemoryUsageCountsSharedChannelsOnce )
{
    const size_t bare = ImagePrimitivePtr( new ImagePrimitive )->memoryUsage();
    EXPECT_EQ( bare, BlindDataHolderPtr( new BlindDataHolder )->memoryUsage() + 32 );

    FloatVectorDataPtr data = ramp<float>( 1000 );
    ImagePrimitivePtr one = new ImagePrimitive( box( 0, 0, 999, 0 ), box( 0, 0, 999, 0 ) );
    one->channels["R"] = data;
    // A channel adds exactly what its data object reports; neither the name nor the map entry is
    // counted.
    EXPECT_EQ( one->memoryUsage(), bare + data->memoryUsage() );

    ImagePrimitivePtr three = one->copy();
    // The copy's "R" is a separate data object, so it is replaced first to make both names refer
    // to the very same object.
    three->channels["R"] = data;
    three->channels["G"] = data;
    three->channels["null"] = nullptr;
    // The second name for the same object and the null entry must both add nothing.
    EXPECT_EQ( three->memoryUsage(), one->memoryUsage() );
    // Equal values in a separate object do count again, since only shared data is counted once.
    three->channels["B"] = ramp<float>( 1000 );
    EXPECT_GT( three->memoryUsage(), one->memoryUsage() );
}

// --- Storage ---

TEST( ImagePrimitiveTest, SaveWritesTheDocumentedEntriesAndStoresSharedDataOnce )
{
    ImagePrimitivePtr image = makeImage();
    // One object under three names; "Z" from makeImage keeps its own data, which gives four
    // channels with two distinct objects.
    FloatVectorDataPtr shared = ramp<float>( 8, 3 );
    for ( const char *name : { "R", "G", "B" } )
    {
        image->channels[name] = shared;
    }
    ConstIndexedIOPtr stored = saveToBytes( image.get() );

    // Each class in the hierarchy stores its members in its own directory under the object's
    // "data", named after the class.
    ConstIndexedIOPtr container =
        stored->directory( IndexedIO::EntryIDList{ "image", "data", "ImagePrimitive" } );
    uint32_t version = 0;
    container->read( "ioVersion", version );
    EXPECT_EQ( version, 2u );
    EXPECT_EQ( ImagePrimitive::m_ioVersion, 2u );

    IndexedIO::EntryIDList entries;
    container->entryIds( entries );
    std::vector<std::string> names;
    for ( const auto &e : entries )
    {
        // The version entry is dropped from the list, so where it stands among the others is not
        // tested. The order of the rest is.
        if ( e.string() != "ioVersion" )
        {
            names.push_back( e.string() );
        }
    }
    EXPECT_EQ( names, ( std::vector<std::string>{ "channels", "displayWindowMinX", "displayWindowMinY",
                                                  "displayWindowMaxX", "displayWindowMaxY", "dataWindowMinX",
                                                  "dataWindowMinY", "dataWindowMaxX", "dataWindowMaxY" } ) );
    // Display window first, then data window, each as minimum x, minimum y, maximum x, maximum y,
    // with the values makeImage sets. The index is shifted by one below to step over "channels".
    const int expected[] = { 0, 0, 9, 9, 1, 2, 4, 3 };
    for ( size_t i = 0; i < 8; ++i )
    {
        // Starts at a value that none of the expected numbers has, so a read that stored nothing
        // would be noticed.
        int32_t value = -1;
        container->read( names[i + 1], value );
        EXPECT_EQ( value, expected[i] ) << names[i + 1];
    }

    ConstIndexedIOPtr channels = container->subdirectory( "channels" );
    channels->entryIds( entries );
    std::vector<std::string> channelNames;
    for ( const auto &e : entries )
    {
        channelNames.push_back( e.string() );
    }
    EXPECT_EQ( channelNames, ( std::vector<std::string>{ "B", "G", "R", "Z" } ) );
    // The shared object is stored in full in its first place only; the others refer to it.
    EXPECT_EQ( channels->subdirectory( "B" )->entry( "data" ).entryType(), IndexedIO::Directory );
    for ( const char *name : { "G", "R" } )
    {
        EXPECT_EQ( channels->subdirectory( name )->entry( "data" ).entryType(), IndexedIO::File ) << name;
    }

    ImagePrimitivePtr loaded = runTimeCast<ImagePrimitive>( Tavik::Object::load( stored, "image" ) );
    ASSERT_TRUE( loaded );
    // Equality is one-sided, so both directions are needed to rule out lost as well as added
    // channels.
    EXPECT_TRUE( loaded->isEqualTo( image.get() ) );
    EXPECT_TRUE( image->isEqualTo( loaded.get() ) );
    // Sharing must survive the trip: the three names have to come back as one object, not as three
    // equal ones.
    EXPECT_EQ( loaded->channels["R"], loaded->channels["G"] );
    EXPECT_EQ( loaded->channels["R"], loaded->channels["B"] );
    EXPECT_NE( loaded->channels["R"], loaded->channels["Z"] );
    EXPECT_EQ( loaded->blindData()->member<StringData>( "artist", true )->readable(), "someone" );
}

TEST( ImagePrimitiveTest, SaveAndLoadRoundTrips )
{
    // Each image comes from a function, so it is built inside its own trace and a failure while
    // building it carries the case's label.
    struct Case
    {
        const char *label;
        std::function<ImagePrimitivePtr()> make;
    } cases[] = {
        { "default image", [] { return ImagePrimitivePtr( new ImagePrimitive ); } },
        { "typical image", [] { return makeImage(); } },
        { "null channel",
          []
          {
              ImagePrimitivePtr image = makeImage();
              image->channels["N"] = nullptr;
              return image;
          } },
        { "invalid channels and odd names",
          []
          {
              ImagePrimitivePtr image = makeImage();
              // Saving must not judge channels: wrong lengths, wrong types, and names with dots,
              // slashes or bytes outside ASCII all have to come back as they were.
              image->channels["too short"] = ramp<float>( 2 );
              image->channels["not a vector"] = new Color3fData( Color3f( 1, 2, 3 ) );
              image->channels["dotted.name.with/slash"] = ramp<unsigned char>( 8 );
              image->channels["\xc3\xbc"] = ramp<uint64_t>( 8 );
              return image;
          } },
        { "empty data window outside the display window",
          []
          {
              ImagePrimitivePtr image = new ImagePrimitive( box( 50, 50, 49, 60 ), box( -5, -5, 5, 5 ) );
              // The data window is empty (49 is below 50), so the channel has zero elements. It
              // must still return as a channel and not as null.
              image->createChannel<float>( "R" );
              return image;
          } },
        { "extreme windows",
          []
          {
              // No channel is created here, because the data window is 2^32 pixels wide. Only the
              // coordinates at the limits of 32 bits are of interest.
              return ImagePrimitivePtr( new ImagePrimitive( box( g_intMin, g_intMin, g_intMax, g_intMin ),
                                                            box( g_intMin, -1, g_intMax, g_intMax ) ) );
          } },
    };
    for ( const Case &c : cases )
    {
        SCOPED_TRACE( c.label );
        ImagePrimitivePtr image = c.make();
        ImagePrimitivePtr loaded = roundTrip( image.get() );
        ASSERT_TRUE( loaded );
        // A load that lost a channel would still pass this first direction, and one that invented
        // a channel would pass the second, so both are checked.
        EXPECT_TRUE( loaded->isEqualTo( image.get() ) );
        EXPECT_TRUE( image->isEqualTo( loaded.get() ) );
        EXPECT_EQ( loaded->hash(), image->hash() );
        EXPECT_EQ( loaded->getDataWindow(), image->getDataWindow() );
        EXPECT_EQ( loaded->getDisplayWindow(), image->getDisplayWindow() );
        EXPECT_EQ( loaded->channels.size(), image->channels.size() );
    }
}

// Writes an image in the stored layout of an older (or a broken) version by hand: the object
// directory "image" with its "type", and in its "data" the class directories of the blind data
// holder and of the image. The data objects inside are saved through a save context.
struct StoredLayout
{
    // Written as the "ioVersion" of the ImagePrimitive directory only; the base class directory
    // has a version of its own.
    unsigned int version;
    // Name of the directory that holds the channels: "variables" in versions 0 and 1, "channels"
    // in version 2. A mismatch with the version makes a broken store.
    std::string channelDirectory;
    // Whether the four data window entries are written at all. The display window entries do not
    // depend on it.
    bool dataWindow;
    // Name of one window entry to leave out, for stores that are meant to be incomplete.
    std::string omit;
};

ConstIndexedIOPtr writeStoredImage( const StoredLayout &layout )
{
    MemoryIndexedIOPtr io = new MemoryIndexedIO( nullptr, IndexedIO::rootPath, writeMode() );
    // One context serves all the saves below. It is what lets the data saved under both "R" and
    // "G" come back as a single object.
    Tavik::Object::SaveContext context( io );

    IndexedIOPtr object = io->createSubdirectory( "image" );
    object->write( "type", std::string( "ImagePrimitive" ) );
    IndexedIOPtr classes = object->createSubdirectory( "data" );

    IndexedIOPtr base = classes->createSubdirectory( "BlindDataHolder" );
    base->write( "ioVersion", uint32_t( 0 ) );
    CompoundDataPtr blind = new CompoundData;
    blind->writable()["note"] = new StringData( "old" );
    context.save( blind.get(), base.get(), "blindData" );

    IndexedIOPtr image = classes->createSubdirectory( "ImagePrimitive" );
    image->write( "ioVersion", uint32_t( layout.version ) );
    IndexedIOPtr channels = image->createSubdirectory( layout.channelDirectory );
    FloatVectorDataPtr shared = ramp<float>( 6, 2 );
    for ( const char *name : { "R", "G" } )
    {
        context.save( shared.get(), channels->createSubdirectory( name ).get(), "data" );
    }
    context.save( ramp<short>( 6 ).get(), channels->createSubdirectory( "A" ).get(), "data" );
    // An object that is not a kind of Data, in a place where a channel's data is expected. Loading
    // must keep the name and give it a null channel instead of failing.
    CompoundObjectPtr notData = new CompoundObject;
    context.save( notData.get(), channels->createSubdirectory( "notData" ).get(), "data" );
    // A plain value among the channel directories. It must not turn into a channel when the image
    // is loaded.
    channels->write( "stray", int32_t( 7 ) );

    // The first four entries must stay the display window's, because the loop below tells the two
    // windows apart by index. The display window is 3 x 2 and the data window 2 x 3, so the
    // six-element channels fit either one.
    const std::vector<std::pair<std::string, int32_t>> windows = {
        { "displayWindowMinX", 0 }, { "displayWindowMinY", 0 }, { "displayWindowMaxX", 2 },
        { "displayWindowMaxY", 1 }, { "dataWindowMinX", 10 },   { "dataWindowMinY", 20 },
        { "dataWindowMaxX", 11 },   { "dataWindowMaxY", 22 },
    };
    for ( size_t i = 0; i < windows.size(); ++i )
    {
        // With version 0 and no data window, for instance, the loop writes entries 0 to 3 and
        // skips 4 to 7.
        if ( ( i < 4 || layout.dataWindow ) && windows[i].first != layout.omit )
        {
            image->write( windows[i].first, windows[i].second );
        }
    }
    return new MemoryIndexedIO( io->buffer(), IndexedIO::rootPath, readMode() );
}

// Version 0 takes its data window from the display window, while versions 1 and 2 read their own
// entries. The channel and blind data checks are the same for all of them.
TEST( ImagePrimitiveTest, LoadsEveryStoredVersion )
{
    struct Case
    {
        StoredLayout layout;
        Box2i expectedDataWindow;
    } cases[] = {
        { { 0, "variables", false, "" }, box( 0, 0, 2, 1 ) },
        { { 1, "variables", true, "" }, box( 10, 20, 11, 22 ) },
        { { 2, "channels", true, "" }, box( 10, 20, 11, 22 ) },
        // Version 0 never had a data window: entries of that name are not read.
        { { 0, "variables", true, "" }, box( 0, 0, 2, 1 ) },
    };
    for ( const Case &c : cases )
    {
        SCOPED_TRACE( ::testing::Message() << "version " << c.layout.version );
        ObjectPtr loaded = Tavik::Object::load( writeStoredImage( c.layout ), "image" );
        ImagePrimitivePtr image = runTimeCast<ImagePrimitive>( loaded );
        ASSERT_TRUE( image );
        EXPECT_EQ( image->getDisplayWindow(), box( 0, 0, 2, 1 ) );
        EXPECT_EQ( image->getDataWindow(), c.expectedDataWindow );

        std::vector<std::string> keys;
        for ( const auto &channel : image->channels )
        {
            keys.push_back( channel.first );
        }
        // Keys come out in byte order, with "notData" present and "stray" absent.
        EXPECT_EQ( keys, ( std::vector<std::string>{ "A", "G", "R", "notData" } ) );
        EXPECT_EQ( image->channels["R"], image->channels["G"] );
        EXPECT_TRUE( image->channels["R"]->isEqualTo( ramp<float>( 6, 2 ).get() ) );
        EXPECT_TRUE( image->channels["A"]->isEqualTo( ramp<short>( 6 ).get() ) );
        EXPECT_FALSE( image->channels["notData"] );
        EXPECT_EQ( image->blindData()->member<StringData>( "note", true )->readable(), "old" );
    }
}

TEST( ImagePrimitiveTest, LoadingIncompleteStorageRaisesIOException )
{
    // One defect per row: the channel directory named for the wrong version (the first two), a
    // window entry missing in each of versions 0, 1 and 2, and a version newer than the 2 that is
    // written today.
    const StoredLayout layouts[] = {
        { 1, "channels", true, "" },
        { 2, "variables", true, "" },
        { 0, "variables", false, "displayWindowMaxY" },
        { 1, "variables", true, "dataWindowMinX" },
        { 2, "channels", true, "displayWindowMinX" },
        { 3, "channels", true, "" },
    };
    for ( const StoredLayout &layout : layouts )
    {
        EXPECT_THROW( Tavik::Object::load( writeStoredImage( layout ), "image" ), IOException )
            << "version " << layout.version << " " << layout.channelDirectory << " without " << layout.omit;
    }
}

} // namespace
