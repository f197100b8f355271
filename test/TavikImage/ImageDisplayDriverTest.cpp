/*
 * Tests a display driver that takes rectangular buckets of interleaved floats and spreads them
 * over the separate channel buffers of one image. The helpers build a driver, deliver a bucket and
 * read a channel back, so a test mostly compares whole buffers with hand-worked values. Further
 * tests cover the parameters given at construction: prefixed entries that end up in the image's
 * blind data, and a handle under which the image is kept in a static store. That store is shared
 * by the whole process and outlives the drivers, so tests that use it need handles of their own.
 */
#include "TavikImage/ImageDisplayDriver.h"

#include "Tavik/CompoundData.h"
#include "Tavik/Exception.h"
#include "Tavik/SimpleTypedData.h"

#include <gtest/gtest.h>

#include <thread>

using namespace TavikImage;

namespace
{

typedef Imath::Box2i Box;
typedef Imath::V2i V;

// The display window is fixed at 640 x 480 pixels, since box maxima are inclusive; only the data
// window decides how large the channels are. With the default null parameters there is no handle,
// so the image does not enter the store.
ImageDisplayDriverPtr makeDriver( const Box &dataWindow, const std::vector<std::string> &channels,
                                  Tavik::ConstCompoundDataPtr parameters = nullptr )
{
    return new ImageDisplayDriver( Box( V( 0 ), V( 639, 479 ) ), dataWindow, channels, parameters );
}

// Builds the smallest parameter set that makes a driver store its image: a string entry named
// "handle".
Tavik::CompoundDataPtr withHandle( const std::string &handle )
{
    Tavik::CompoundDataPtr p = new Tavik::CompoundData;
    p->writable()["handle"] = new Tavik::StringData( handle );
    return p;
}

// The reference points into the live image rather than to a copy, so it follows later buckets and
// must not be used once the driver's image is gone or the channel has been replaced. The name must
// be that of an existing float channel.
const std::vector<float> &channel( const ImageDisplayDriver *driver, const std::string &name )
{
    return driver->image()->getChannel<float>( name )->readable();
}

// Delivers a bucket filled with 7 and turns a refusal into its message, so that a table of cases
// can compare texts. Exceptions other than Tavik's pass through to the test.
std::string bucketError( ImageDisplayDriver *driver, const Box &box, size_t dataSize )
{
    // One float more than announced keeps data() pointing at real storage even when dataSize is 0.
    const std::vector<float> data( dataSize + 1, 7.0f );
    try
    {
        driver->imageData( box, data.data(), dataSize );
    }
    catch ( const Tavik::Exception &e )
    {
        return e.what();
    }
    return "";
}

} // namespace

TEST( ImageDisplayDriverTest, ConstructionMakesZeroFilledFloatChannels )
{
    // Inclusive bounds make this 4 x 3 pixels, hence the 12 zeros expected in a channel below.
    const Box dataWindow( V( 10, 20 ), V( 13, 22 ) );
    ImageDisplayDriverPtr driver = makeDriver( dataWindow, { "R", "G", "R" } );
    ConstImagePrimitivePtr image = driver->image();
    EXPECT_EQ( image->getDataWindow(), dataWindow );
    EXPECT_EQ( image->getDisplayWindow(), Box( V( 0 ), V( 639, 479 ) ) );
    // A repeated name ends up as one channel.
    EXPECT_EQ( image->channels.size(), 2u );
    for ( const char *name : { "R", "G" } )
    {
        EXPECT_EQ( channel( driver.get(), name ), std::vector<float>( 12, 0.0f ) ) << name;
    }
    EXPECT_FALSE( driver->scanLineOrderOnly() );
    EXPECT_TRUE( driver->acceptsRepeatedData() );
}

TEST( ImageDisplayDriverTest, EmptyDisplayWindowThrowsTheImagesError )
{
    // The handle is supplied on purpose: a construction that throws must not leave an entry in the
    // store, which the next check confirms.
    EXPECT_THROW( ImageDisplayDriverPtr( new ImageDisplayDriver( Box(), Box( V( 0 ), V( 1 ) ), { "R" },
                                                                 withHandle( "emptyDisplay" ) ) ),
                  Tavik::InvalidArgumentException );
    EXPECT_FALSE( ImageDisplayDriver::storedImage( "emptyDisplay" ) );
}

TEST( ImageDisplayDriverTest, BucketsAreDeinterleavedIntoChannels )
{
    ImageDisplayDriverPtr driver = makeDriver( Box( V( 0 ), V( 3, 1 ) ), { "R", "G", "B" } );
    // Two pixels of three channels, pixel by pixel: (1, 2, 3) then (4, 5, 6). R therefore receives
    // 1 and 4 at the start of the 4-wide top row.
    const float data[] = { 1, 2, 3, 4, 5, 6 };
    driver->imageData( Box( V( 0 ), V( 1, 0 ) ), data, 6 );
    EXPECT_EQ( channel( driver.get(), "R" ), ( std::vector<float>{ 1, 4, 0, 0, 0, 0, 0, 0 } ) );
    EXPECT_EQ( channel( driver.get(), "G" ), ( std::vector<float>{ 2, 5, 0, 0, 0, 0, 0, 0 } ) );
    EXPECT_EQ( channel( driver.get(), "B" ), ( std::vector<float>{ 3, 6, 0, 0, 0, 0, 0, 0 } ) );

    // A 2 x 2 bucket at the far corner, delivered twice: the newer values win.
    const std::vector<float> older( 12, -1.0f );
    // Rows run top to bottom within the bucket as well. The third pixel, 30, 31, 32, belongs to
    // (2, 1), which is index 1 * 4 + 2 = 6 in the image, not the index after the second pixel.
    const float corner[] = { 10, 11, 12, 20, 21, 22, 30, 31, 32, 40, 41, 42 };
    driver->imageData( Box( V( 2, 0 ), V( 3, 1 ) ), older.data(), 12 );
    driver->imageData( Box( V( 2, 0 ), V( 3, 1 ) ), corner, 12 );
    // The 1 and 4 of the first bucket must survive, because a bucket writes only its own pixels,
    // and no -1 may remain from the older delivery.
    EXPECT_EQ( channel( driver.get(), "R" ), ( std::vector<float>{ 1, 4, 10, 20, 0, 0, 30, 40 } ) );
    EXPECT_EQ( channel( driver.get(), "B" ), ( std::vector<float>{ 3, 6, 12, 22, 0, 0, 32, 42 } ) );
}

TEST( ImageDisplayDriverTest, DataWindowOffsetIsHonoured )
{
    // The window is 3 x 2 pixels and does not start at the origin, so positions count from its
    // minimum: (12, 21) lands at (21 - 20) * 3 + (12 - 10) = 5, the last element.
    ImageDisplayDriverPtr driver = makeDriver( Box( V( 10, 20 ), V( 12, 21 ) ), { "Y" } );
    const float first = 5.0f;
    driver->imageData( Box( V( 10, 20 ) ), &first, 1 );
    const float last = 9.0f;
    driver->imageData( Box( V( 12, 21 ) ), &last, 1 );
    EXPECT_EQ( channel( driver.get(), "Y" ), ( std::vector<float>{ 5, 0, 0, 0, 0, 9 } ) );
}

TEST( ImageDisplayDriverTest, BadBucketsAreRefusedAndLeaveTheImageUntouched )
{
    const char *outside = "The box is outside image data window.";
    const char *size = "Invalid dataSize value.";
    // One bucket and the exact message it must produce. The full window is 4 x 4 pixels with two
    // channels, so it needs 32 floats: 31 is one short, and 16 would cover a single channel only.
    struct Case
    {
        Box box;
        size_t dataSize;
        const char *error;
    };
    // Data window (10, 20)-(13, 23), two channels.
    const Case cases[] = {
        { Box( V( 10, 20 ), V( 13, 23 ) ), 32, "" },
        { Box( V( 9, 20 ), V( 13, 23 ) ), 40, outside },
        { Box( V( 10, 19 ), V( 13, 23 ) ), 40, outside },
        { Box( V( 10, 20 ), V( 14, 23 ) ), 40, outside },
        { Box( V( 10, 20 ), V( 13, 24 ) ), 40, outside },
        // The bounds test comes first, also when the size is wrong as well.
        { Box( V( 10, 20 ), V( 14, 23 ) ), 3, outside },
        { Box( V( 10, 20 ), V( 13, 23 ) ), 31, size },
        { Box( V( 10, 20 ), V( 13, 23 ) ), 16, size },
        { Box( V( 11, 21 ) ), 1, size },
        // Maximum below minimum on both axes: (-1) x (-1) pixels x 2 channels would pass the size test.
        { Box( V( 13, 23 ), V( 12, 22 ) ), 2, outside },
        { Box( V( 13, 20 ), V( 11, 23 ) ), 0, outside },
        { Box( V( 10, 23 ), V( 13, 21 ) ), 0, outside },
        { Box(), 0, outside },
    };
    for ( const Case &c : cases )
    {
        // A fresh driver for each case keeps an accepted bucket from hiding what a refused one
        // wrote.
        ImageDisplayDriverPtr driver = makeDriver( Box( V( 10, 20 ), V( 13, 23 ) ), { "A", "B" } );
        EXPECT_EQ( bucketError( driver.get(), c.box, c.dataSize ), c.error ) << c.box.min << c.box.max;
        // All 16 pixels are compared, so a bucket that was refused only after part of it had been
        // written would show up as stray sevens.
        const std::vector<float> expected( 16, *c.error ? 0.0f : 7.0f );
        EXPECT_EQ( channel( driver.get(), "A" ), expected ) << c.box.min << c.box.max;
        EXPECT_EQ( channel( driver.get(), "B" ), expected ) << c.box.min << c.box.max;
    }
}

TEST( ImageDisplayDriverTest, ChannelsReplacedBehindTheDriversBackAreNotWrittenThrough )
{
    ImageDisplayDriverPtr driver = makeDriver( Box( V( 0 ), V( 1 ) ), { "R", "G" } );
    // The driver hands out its image as const; the cast lets the test alter the channels while the
    // driver still uses them.
    ImagePrimitive *image = const_cast<ImagePrimitive *>( driver->image().get() );
    // Four ints match the 2 x 2 window in length, so only the element type can give this channel
    // away.
    image->channels["G"] = new Tavik::IntVectorData( std::vector<int>( 4 ) );
    const float data[] = { 1, 2 };
    EXPECT_EQ( bucketError( driver.get(), Box( V( 0 ) ), 2 ),
               "Channel \"G\" of the image is missing or not a float channel of the data window's size." );
    // R comes before G and is intact, yet it must stay zero: the channels have to be checked
    // before the first value is written.
    EXPECT_EQ( channel( driver.get(), "R" ), std::vector<float>( 4, 0.0f ) );
    image->channels.erase( "G" );
    EXPECT_THROW( driver->imageData( Box( V( 0 ) ), data, 2 ), Tavik::Exception );
    // With a proper G back in place the same driver works again and fills the new buffer, so it
    // cannot depend on the buffers it was built with.
    image->createChannel<float>( "G" );
    driver->imageData( Box( V( 0 ) ), data, 2 );
    EXPECT_EQ( channel( driver.get(), "G" )[0], 2.0f );
}

// Only keys that begin with exactly "header:" are taken over, and the prefix is dropped:
// "header:gain" becomes "gain". A missing colon or a capital H is enough to be left out, and the
// plain "gain" must not overwrite the prefixed one.
TEST( ImageDisplayDriverTest, HeaderParametersBecomeBlindDataCopies )
{
    Tavik::CompoundDataPtr p = new Tavik::CompoundData;
    Tavik::FloatDataPtr gain = new Tavik::FloatData( 2.0f );
    p->writable()["header:gain"] = gain;
    p->writable()["header:"] = new Tavik::IntData( 3 );
    p->writable()["headers"] = new Tavik::IntData( 4 );
    p->writable()["Header:x"] = new Tavik::IntData( 5 );
    p->writable()["gain"] = new Tavik::IntData( 6 );
    ImageDisplayDriverPtr driver = makeDriver( Box( V( 0 ) ), { "Y" }, p );
    // Changed after construction, so the 2 expected below proves that the driver holds a copy and
    // not the caller's object.
    gain->writable() = 3.0f;

    const Tavik::CompoundDataMap &blind = driver->image()->blindData()->readable();
    EXPECT_EQ( blind.size(), 2u );
    const Tavik::FloatData *copied = driver->image()->blindData()->member<Tavik::FloatData>( "gain" );
    ASSERT_TRUE( copied );
    EXPECT_EQ( copied->readable(), 2.0f );
    const Tavik::IntData *empty = driver->image()->blindData()->member<Tavik::IntData>( "" );
    ASSERT_TRUE( empty );
    EXPECT_EQ( empty->readable(), 3 );
}

TEST( ImageDisplayDriverTest, StoreOfImages )
{
    EXPECT_FALSE( ImageDisplayDriver::storedImage( "store" ) );
    ImageDisplayDriverPtr first = makeDriver( Box( V( 0 ) ), { "Y" }, withHandle( "store" ) );
    // Stored at construction: the same live image, filled later.
    EXPECT_EQ( ImageDisplayDriver::storedImage( "store" ), first->image() );
    const float value = 4.0f;
    first->imageData( Box( V( 0 ) ), &value, 1 );
    EXPECT_EQ( ImageDisplayDriver::storedImage( "store" )->getChannel<float>( "Y" )->readable()[0], 4.0f );

    // The second driver with that handle replaces the first one's image; the first image lives on only
    // through other references.
    ConstImagePrimitivePtr firstImage = first->image();
    ImageDisplayDriverPtr second = makeDriver( Box( V( 0 ) ), { "Y" }, withHandle( "store" ) );
    EXPECT_EQ( ImageDisplayDriver::storedImage( "store" ), second->image() );
    // A third reference would mean that the store still held the replaced image.
    EXPECT_EQ( firstImage->refCount(), 2 ); // `first` and `firstImage`

    // Entries outlive their drivers and leave only through removal.
    ConstImagePrimitivePtr secondImage = second->image();
    second = nullptr;
    EXPECT_EQ( ImageDisplayDriver::storedImage( "store" ), secondImage );
    EXPECT_EQ( ImageDisplayDriver::removeStoredImage( "store" ), secondImage );
    EXPECT_FALSE( ImageDisplayDriver::removeStoredImage( "store" ) );
    EXPECT_FALSE( ImageDisplayDriver::storedImage( "store" ) );

    // The empty handle is an ordinary key; no handle, or one of another type, stores nothing.
    ImageDisplayDriverPtr unnamed = makeDriver( Box( V( 0 ) ), { "Y" }, withHandle( "" ) );
    EXPECT_EQ( ImageDisplayDriver::removeStoredImage( "" ), unnamed->image() );
    Tavik::CompoundDataPtr intHandle = new Tavik::CompoundData;
    intHandle->writable()["handle"] = new Tavik::IntData( 1 );
    // The returned driver is dropped at once, but an entry would outlive it, so the lookups below
    // would still find one. Looking up "1" also rules out that the int was turned into text.
    makeDriver( Box( V( 0 ) ), { "Y" }, intHandle );
    makeDriver( Box( V( 0 ) ), { "Y" }, nullptr );
    EXPECT_FALSE( ImageDisplayDriver::storedImage( "" ) );
    EXPECT_FALSE( ImageDisplayDriver::storedImage( "1" ) );
}

TEST( ImageDisplayDriverTest, StoreIsSafeAcrossThreads )
{
    // Drivers made and images fetched and removed from several threads at once, each thread on its
    // own handles: every thread must find exactly what it stored.
    std::vector<std::thread> threads;
    for ( int t = 0; t < 4; ++t )
    {
        // The thread number is captured by value, because the loop goes on changing its own
        // variable while the threads run.
        threads.emplace_back(
            [t]
            {
                for ( int i = 0; i < 200; ++i )
                {
                    // Five handles per thread are reused in turn, so i = 7 in thread 2 gives
                    // "thread2-2". Most rounds therefore replace or re-create an entry instead of
                    // adding a new name.
                    const std::string handle = "thread" + std::to_string( t ) + "-" + std::to_string( i % 5 );
                    ImageDisplayDriverPtr driver = makeDriver( Box( V( 0 ) ), { "Y" }, withHandle( handle ) );
                    // Every thread reads a handle that thread 0 keeps replacing and removing. The
                    // result depends on timing, so it is not checked; the call is there for the
                    // contention.
                    ImageDisplayDriver::storedImage( "thread0-0" );
                    EXPECT_EQ( ImageDisplayDriver::storedImage( handle ), driver->image() );
                    // Removing only every third round mixes replacement with re-creation. Some
                    // images stay stored when the test ends: handle 4 is last used at i = 199,
                    // which 3 does not divide.
                    if ( i % 3 == 0 )
                    {
                        EXPECT_EQ( ImageDisplayDriver::removeStoredImage( handle ), driver->image() );
                    }
                }
            } );
    }
    for ( auto &t : threads )
    {
        // A std::thread destroyed while still joinable ends the program, so all of them are joined
        // before the vector goes away.
        t.join();
    }
}
