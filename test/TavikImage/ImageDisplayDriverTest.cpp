#include "TavikImage/ImageDisplayDriver.h"

#include "Tavik/CompoundData.h"
#include "Tavik/Exception.h"
#include "Tavik/SimpleTypedData.h"
#include "Tavik/StoragePool.h"
#include "Tavik/VectorTypedData.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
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

namespace
{

// Sets the limit of the core's store of storage for one test, with no idle trimming (a slow sanitizer
// run must not see blocks go between two steps), and empties it before and after, so that tests do not
// see each other's storage.
struct PooledStorage
{
    explicit PooledStorage( size_t limit )
        : m_limit( Tavik::storagePoolLimit() ), m_idleLimit( Tavik::storagePoolIdleLimit() )
    {
        Tavik::releaseStoragePool();
        Tavik::setStoragePoolLimit( limit );
        Tavik::setStoragePoolIdleLimit( 3600 );
    }
    ~PooledStorage()
    {
        Tavik::releaseStoragePool();
        Tavik::setStoragePoolLimit( m_limit );
        Tavik::setStoragePoolIdleLimit( m_idleLimit );
    }
    size_t m_limit;
    double m_idleLimit;
};

size_t pooledBytes()
{
    return Tavik::storagePoolContents().bytes;
}

std::set<const float *> storageOf( const ImagePrimitive *image )
{
    std::set<const float *> result;
    for ( const auto &entry : image->channels )
    {
        result.insert(
            Tavik::runTimeCast<const Tavik::FloatVectorData>( entry.second.get() )->readable().data() );
    }
    return result;
}

// Whether every channel of the image has the data window's size and holds only zeros.
::testing::AssertionResult allZero( const ImagePrimitive *image )
{
    for ( const auto &entry : image->channels )
    {
        const std::vector<float> &values =
            Tavik::runTimeCast<const Tavik::FloatVectorData>( entry.second.get() )->readable();
        if ( values.size() != image->channelSize() )
        {
            return ::testing::AssertionFailure()
                   << entry.first << " has " << values.size() << " values, not " << image->channelSize();
        }
        for ( size_t i = 0; i < values.size(); ++i )
        {
            if ( values[i] != 0.0f )
            {
                return ::testing::AssertionFailure()
                       << entry.first << "[" << i << "] is " << values[i] << ", not 0";
            }
        }
    }
    return ::testing::AssertionSuccess();
}

// Fills the whole data window with non-zero values.
void fill( ImageDisplayDriver *driver, float value )
{
    const Box dw = driver->dataWindow();
    const std::vector<float> data(
        size_t( dw.size().x + 1 ) * size_t( dw.size().y + 1 ) * driver->channelNames().size(), value );
    driver->imageData( dw, data.data(), data.size() );
}

const std::vector<std::string> g_rgba = { "R", "G", "B", "A" };
// 1 MiB a channel: the smallest storage the store keeps.
const Box g_large( V( 0 ), V( 511, 511 ) );
const size_t g_largeChannelBytes = 512 * 512 * 4;
static_assert( g_largeChannelBytes == Tavik::storagePoolMinimumBytes, "the smallest kept" );

} // namespace

TEST( ImageDisplayDriverTest, ImagesNobodyHoldsLeaveTheirStorageToTheNextImageOfTheSameSize )
{
    PooledStorage pooled( size_t( 64 ) << 20 );
    // 2 MiB a channel, so that images a little smaller are large enough to take stored storage too.
    const Box window( V( 0 ), V( 1023, 511 ) );
    const size_t channelBytes = 1024 * 512 * 4;
    std::set<const float *> firstStorage;
    {
        ImageDisplayDriverPtr first = makeDriver( window, g_rgba, withHandle( "spare" ) );
        fill( first.get(), 3.0f );
        firstStorage = storageOf( first->image().get() );
        // Stored, so still seen: nothing is spare.
        first = nullptr;
        EXPECT_EQ( pooledBytes(), 0u );
    }
    // The second image under the handle replaces the first, which nobody holds any more.
    ImageDisplayDriverPtr second = makeDriver( window, g_rgba, withHandle( "spare" ) );
    EXPECT_EQ( pooledBytes(), 4 * channelBytes );
    EXPECT_TRUE( allZero( second->image().get() ) );

    // The third image of that size gets the first one's storage, zeroed before anyone sees it.
    ImageDisplayDriverPtr third = makeDriver( window, g_rgba );
    EXPECT_EQ( storageOf( third->image().get() ), firstStorage );
    EXPECT_EQ( pooledBytes(), 0u );
    EXPECT_TRUE( allZero( third->image().get() ) );
    const float value = 5.0f;
    third->imageData( Box( V( 7, 9 ) ), std::vector<float>( 4, value ).data(), 4 );
    EXPECT_EQ( channel( third.get(), "B" )[9 * 1024 + 7], 5.0f );
    EXPECT_EQ( channel( third.get(), "B" )[9 * 1024 + 8], 0.0f );

    // Released with its driver (it is not stored), the third image's storage is spare again. Images of
    // other sizes do not take it, except one so little smaller that the storage barely goes unused;
    // whichever storage they get, they start as zeros and take buckets up to their edges.
    third = nullptr;
    EXPECT_EQ( pooledBytes(), 4 * channelBytes );
    struct Other
    {
        const char *what;
        Box window;
        bool reuses;
    };
    const Other others[] = {
        { "one column more", Box( V( 0 ), V( 1024, 511 ) ), false },
        { "an eighth fewer rows", Box( V( 0 ), V( 1023, 447 ) ), false },
        { "half the rows", Box( V( 0 ), V( 1023, 255 ) ), false },
        { "one row fewer", Box( V( 0 ), V( 1023, 510 ) ), true },
    };
    // Kept alive, so that their own storage does not go to the store in between.
    std::vector<ImageDisplayDriverPtr> drivers;
    for ( const Other &other : others )
    {
        drivers.push_back( makeDriver( other.window, g_rgba ) );
        ImageDisplayDriver *driver = drivers.back().get();
        const ImagePrimitive *image = driver->image().get();
        EXPECT_TRUE( allZero( image ) ) << other.what;
        size_t reused = 0;
        for ( const float *storage : storageOf( image ) )
        {
            reused += firstStorage.count( storage );
        }
        EXPECT_EQ( reused, other.reuses ? 4u : 0u ) << other.what;
        EXPECT_EQ( pooledBytes(), other.reuses ? 0u : 4 * channelBytes ) << other.what;
        const Box corner( other.window.max );
        driver->imageData( corner, std::vector<float>( 4, value ).data(), 4 );
        EXPECT_EQ( channel( driver, "A" ).back(), value ) << other.what;
    }
    Tavik::releaseStoragePool();
    ImageDisplayDriver::removeStoredImage( "spare" );
}

TEST( ImageDisplayDriverTest, StorageThatOthersStillSeeIsNotReused )
{
    PooledStorage pooled( size_t( 64 ) << 20 );
    struct Holder
    {
        const char *what;
        std::function<Tavik::ConstObjectPtr( const ImagePrimitive * )> hold;
        // How many of the four channels become spare while the holder lives.
        size_t spareChannels;
    };
    const std::vector<Holder> holders = {
        { "the image", []( const ImagePrimitive *image ) { return Tavik::ConstObjectPtr( image ); }, 0 },
        { "one channel",
          []( const ImagePrimitive *image ) { return Tavik::ConstObjectPtr( image->channels.at( "G" ) ); },
          3 },
        { "a copy of the image", []( const ImagePrimitive *image ) { return image->copy(); }, 0 },
        { "a copy of one channel",
          []( const ImagePrimitive *image ) { return image->channels.at( "A" )->copy(); }, 3 },
    };
    for ( const Holder &h : holders )
    {
        Tavik::releaseStoragePool();
        ImageDisplayDriverPtr driver = makeDriver( g_large, g_rgba );
        fill( driver.get(), 2.0f );
        Tavik::ConstObjectPtr held = h.hold( driver->image().get() );
        const Tavik::ConstObjectPtr expected = held->copy();
        driver = nullptr;
        EXPECT_EQ( pooledBytes(), h.spareChannels * g_largeChannelBytes ) << h.what;
        // Images made now zero whatever storage they were given: what the holder sees must not change.
        ImageDisplayDriverPtr next = makeDriver( g_large, g_rgba );
        EXPECT_TRUE( allZero( next->image().get() ) ) << h.what;
        fill( next.get(), 9.0f );
        EXPECT_TRUE( held->isEqualTo( expected.get() ) ) << h.what;
    }
}

TEST( ImageDisplayDriverTest, SpareStorageStaysWithinItsLimit )
{
    // Room for five channels of the large image.
    const size_t limit = 5 * g_largeChannelBytes;
    PooledStorage pooled( limit );
    EXPECT_EQ( Tavik::storagePoolLimit(), limit );
    // All made while nothing is spare, then released one by one.
    struct Step
    {
        const char *what;
        Box window;
        std::vector<std::string> channels;
        size_t spareAfter;
    };
    const std::vector<Step> steps = {
        { "channels below 1 MiB are not kept", Box( V( 0 ), V( 510, 511 ) ), g_rgba, 0 },
        { "four channels", g_large, g_rgba, 4 * g_largeChannelBytes },
        { "one more", g_large, { "Y" }, 5 * g_largeChannelBytes },
        { "four more, the oldest four going", g_large, g_rgba, 5 * g_largeChannelBytes },
        { "a channel larger than the limit is not kept",
          Box( V( 0 ), V( 2047, 1023 ) ),
          { "Z" },
          5 * g_largeChannelBytes },
    };
    std::vector<ImageDisplayDriverPtr> drivers;
    for ( const Step &step : steps )
    {
        drivers.push_back( makeDriver( step.window, step.channels ) );
    }
    const std::set<const float *> newest = storageOf( drivers[3]->image().get() );
    for ( size_t i = 0; i < steps.size(); ++i )
    {
        drivers[i] = nullptr;
        EXPECT_EQ( pooledBytes(), steps[i].spareAfter ) << steps[i].what;
    }
    // What was kept is the newest storage.
    EXPECT_EQ( storageOf( makeDriver( g_large, g_rgba )->image().get() ), newest );

    // A lower limit lets the oldest go at once; 0 keeps nothing.
    Tavik::setStoragePoolLimit( 2 * g_largeChannelBytes );
    EXPECT_EQ( pooledBytes(), 2 * g_largeChannelBytes );
    Tavik::setStoragePoolLimit( 0 );
    EXPECT_EQ( pooledBytes(), 0u );
    makeDriver( g_large, g_rgba );
    EXPECT_EQ( pooledBytes(), 0u );
}

namespace
{

// The bucket layout taken apart value by value, as the contract states it.
void writePlainly( std::vector<std::vector<float>> &channels, const Box &dw, const Box &box,
                   const std::vector<float> &data )
{
    const int n = int( channels.size() );
    const int width = box.max.x - box.min.x + 1;
    const int dwWidth = dw.max.x - dw.min.x + 1;
    for ( int c = 0; c < n; ++c )
    {
        for ( int y = 0; y <= box.max.y - box.min.y; ++y )
        {
            for ( int x = 0; x < width; ++x )
            {
                channels[c][size_t( box.min.y - dw.min.y + y ) * dwWidth + ( box.min.x - dw.min.x + x )] =
                    data[( size_t( y ) * width + x ) * n + c];
            }
        }
    }
}

} // namespace

// Images too large for the caches are written in another way than small ones: buckets of every width
// and alignment, for every channel count up to two groups of four, land where the contract says.
TEST( ImageDisplayDriverTest, LargeImagesTakeBucketsOfAnyWidthAndAlignment )
{
    PooledStorage pooled( 0 );
    const int width = 1031;
    const std::vector<Box> boxes = {
        Box( V( 0, 0 ), V( 63, 63 ) ),      Box( V( 1, 64 ), V( 1, 64 ) ),
        Box( V( 2, 65 ), V( 4, 66 ) ),      Box( V( 3, 67 ), V( 19, 70 ) ),
        Box( V( 5, 71 ), V( 72, 71 ) ),     Box( V( 0, 72 ), V( 1030, 73 ) ),
        Box( V( 967, 74 ), V( 1030, 80 ) ), Box( V( 500, 81 ), V( 506, 81 ) ),
    };
    for ( int channelCount = 1; channelCount <= 8; ++channelCount )
    {
        // More than 16 MiB of values in all.
        const int height = int( ( ( size_t( 17 ) << 20 ) / 4 / channelCount ) / width + 1 );
        const Box dw( V( -3, 10 ), V( width - 4, 10 + height - 1 ) );
        std::vector<std::string> names;
        for ( int c = 0; c < channelCount; ++c )
        {
            names.push_back( "c" + std::to_string( c ) );
        }
        ImageDisplayDriverPtr driver = new ImageDisplayDriver( dw, dw, names, nullptr );
        std::vector<std::vector<float>> expected( channelCount,
                                                  std::vector<float>( size_t( width ) * height, 0.0f ) );
        for ( size_t b = 0; b < boxes.size(); ++b )
        {
            const Box box( boxes[b].min + dw.min, boxes[b].max + dw.min );
            std::vector<float> data( size_t( box.max.x - box.min.x + 1 ) * ( box.max.y - box.min.y + 1 ) *
                                     channelCount );
            for ( size_t i = 0; i < data.size(); ++i )
            {
                data[i] = float( b * 100000 + i + 1 );
            }
            driver->imageData( box, data.data(), data.size() );
            writePlainly( expected, dw, box, data );
        }
        for ( int c = 0; c < channelCount; ++c )
        {
            EXPECT_TRUE( channel( driver.get(), names[c] ) == expected[c] )
                << channelCount << " channels, channel " << c;
        }
    }
}
