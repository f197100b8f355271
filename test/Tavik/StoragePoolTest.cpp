#include "Tavik/Exception.h"
#include "Tavik/MessageHandler.h"
#include "Tavik/StoragePool.h"
#include "Tavik/UninitialisedVector.h"
#include "Tavik/VectorTypedData.h"

#include "helpers/CappedProcess.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#if defined( __SANITIZE_ADDRESS__ )
#define TEST_UNDER_ASAN 1
#elif defined( __has_feature )
#if __has_feature( address_sanitizer )
#define TEST_UNDER_ASAN 1
#endif
#endif
#ifdef TEST_UNDER_ASAN
#include <sanitizer/asan_interface.h>
#endif

using namespace Tavik;

namespace
{

const size_t MiB = size_t( 1 ) << 20;

// Starts every case from an empty store with room for 64 MiB and no idle trimming (a slow sanitizer
// run must not see blocks go between two steps), and leaves the settings as it found them.
class StoragePoolTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_limit = storagePoolLimit();
        m_idleLimit = storagePoolIdleLimit();
        releaseStoragePool();
        setStoragePoolLimit( 64 * MiB );
        setStoragePoolIdleLimit( 3600 );
    }
    void TearDown() override
    {
        releaseStoragePool();
        setStoragePoolLimit( m_limit );
        setStoragePoolIdleLimit( m_idleLimit );
    }

private:
    size_t m_limit = 0;
    double m_idleLimit = 0;
};

// A vector of `count` floats whose memory is a block of exactly count * 4 bytes.
std::vector<float> floats( size_t count )
{
    std::vector<float> v = uninitialisedVector<float>( count );
    EXPECT_EQ( v.capacity(), count );
    return v;
}

#if defined( TAVIK_UNINITIALISED_VECTOR )

TEST_F( StoragePoolTest, ALargeDataReleasedGivesItsBlockToTheNextOfTheSameSize )
{
    const size_t count = 2 * MiB / sizeof( float );
    FloatVectorDataPtr first = new FloatVectorData( count, uninitialised );
    const float *block = first->readable().data();
    first = nullptr;
    EXPECT_EQ( storagePoolContents().bytes, 2 * MiB );
    EXPECT_EQ( storagePoolContents().blocks, 1u );

    FloatVectorDataPtr second = new FloatVectorData( count, uninitialised );
    EXPECT_EQ( second->readable().data(), block );
    EXPECT_EQ( second->readable().size(), count );
    EXPECT_EQ( second->readable().capacity(), count );
    EXPECT_EQ( storagePoolContents().bytes, 0u );

    // The other ways of making a large vector take from the store as well: sizing a plain vector,
    // growing one, and the copy that writing to shared data makes.
    second = nullptr;
    std::vector<float> plain = uninitialisedVector<float>( count );
    EXPECT_EQ( plain.data(), block );
    recycleStorage( plain );
    EXPECT_EQ( plain.capacity(), 0u );
    std::vector<float> grown( 10, 3.0f );
    resizeUninitialised( grown, count );
    EXPECT_EQ( grown.data(), block );
    EXPECT_EQ( grown[9], 3.0f );
    for ( size_t i = 10; i < count; ++i )
    {
        grown[i] = float( i );
    }
    FloatVectorDataPtr original = new FloatVectorData( std::move( grown ) );
    FloatVectorDataPtr copy = original->copy();
    std::vector<float> spare = floats( count );
    const float *spareBlock = spare.data();
    recycleStorage( spare );
    copy->writable();
    EXPECT_EQ( copy->readable().data(), spareBlock );
    EXPECT_EQ( original->readable().data(), block );
    EXPECT_EQ( copy->readable(), original->readable() );
    EXPECT_EQ( storagePoolContents().blocks, 0u );
}

TEST_F( StoragePoolTest, ABlockGoesOnlyToAVectorItFitsExactly )
{
    // A block of 2 MiB + 4 bytes: a whole number of floats but not of doubles.
    const size_t given = 2 * MiB / sizeof( float ) + 1;
    struct Case
    {
        const char *what;
        size_t elementSize;
        size_t count;
        bool reused;
        size_t capacity;
    };
    const Case cases[] = {
        { "the same floats", 4, given, true, given },
        { "fewer floats, within an eighth", 4, given - given / 9, true, given },
        { "fewer floats, more than an eighth less", 4, given - given / 7, false, 0 },
        { "one float more", 4, given + 1, false, 0 },
        { "doubles of nearly the same bytes", 8, given / 2, false, 0 },
        { "unsigned chars of the same bytes", 1, given * 4, true, given * 4 },
        { "a small vector", 4, 1000, false, 0 },
    };
    for ( const Case &c : cases )
    {
        releaseStoragePool();
        std::vector<float> v = floats( given );
        const void *block = v.data();
        recycleStorage( v );
        ASSERT_EQ( v.capacity(), 0u ) << c.what;
        ASSERT_EQ( storagePoolContents().bytes, given * 4 ) << c.what;
        // Made, checked against the store and given back (the sanitizer checks that the store is
        // given the size each block was made with when it finally frees them).
        const void *taken = nullptr;
        size_t capacity = 0;
        auto make = [&]( auto element )
        {
            typedef decltype( element ) E;
            std::vector<E> d = uninitialisedVector<E>( c.count );
            taken = d.data();
            capacity = d.capacity();
            EXPECT_EQ( d.size(), c.count ) << c.what;
            d.back() = E( 1 );
            EXPECT_EQ( storagePoolContents().bytes, c.reused ? 0u : given * 4 ) << c.what;
            recycleStorage( d );
        };
        if ( c.elementSize == 4 )
        {
            make( 0.0f );
        }
        else if ( c.elementSize == 8 )
        {
            make( 0.0 );
        }
        else
        {
            make( (unsigned char)0 );
        }
        if ( c.reused )
        {
            EXPECT_EQ( taken, block ) << c.what;
            EXPECT_EQ( capacity, c.capacity ) << c.what;
        }
        else
        {
            EXPECT_NE( taken, block ) << c.what;
            EXPECT_EQ( capacity, c.count ) << c.what;
        }
    }
}

TEST_F( StoragePoolTest, TheLimitHoldsAndTheOldestGoFirst )
{
    setStoragePoolLimit( 7 * MiB );
    const size_t count = 2 * MiB / sizeof( float );
    std::vector<std::vector<float>> made;
    std::vector<const float *> blocks;
    for ( int i = 0; i < 4; ++i )
    {
        made.push_back( floats( count ) );
        blocks.push_back( made.back().data() );
    }
    for ( size_t i = 0; i < made.size(); ++i )
    {
        recycleStorage( made[i] );
        EXPECT_LE( storagePoolContents().bytes, 7 * MiB ) << i;
    }
    EXPECT_EQ( storagePoolContents().blocks, 3u );

    // The first released went first; of equal fits the last released comes back first.
    for ( size_t i = 3; i >= 1; --i )
    {
        std::vector<float> again = uninitialisedVector<float>( count );
        EXPECT_EQ( again.data(), blocks[i] ) << i;
        made[i] = std::move( again );
    }
    EXPECT_EQ( storagePoolContents().blocks, 0u );

    // A block larger than the limit is left to its vector.
    std::vector<float> large = floats( 8 * MiB / sizeof( float ) );
    recycleStorage( large );
    EXPECT_EQ( large.capacity(), 8 * MiB / sizeof( float ) );
    EXPECT_EQ( storagePoolContents().bytes, 0u );

    // Lowering the limit frees the oldest at once.
    for ( size_t i = 1; i < 4; ++i )
    {
        recycleStorage( made[i] );
    }
    EXPECT_EQ( storagePoolContents().bytes, 6 * MiB );
    setStoragePoolLimit( 5 * MiB );
    EXPECT_EQ( storagePoolLimit(), 5 * MiB );
    EXPECT_EQ( storagePoolContents().bytes, 4 * MiB );
    std::vector<float> newest = uninitialisedVector<float>( count );
    EXPECT_EQ( newest.data(), blocks[3] );
    std::vector<float> older = uninitialisedVector<float>( count );
    EXPECT_EQ( older.data(), blocks[2] );
}

TEST_F( StoragePoolTest, ALimitOfZeroTurnsTheStoreOff )
{
    const size_t count = 2 * MiB / sizeof( float );
    std::vector<float> v = floats( count );
    recycleStorage( v );
    EXPECT_EQ( storagePoolContents().blocks, 1u );
    setStoragePoolLimit( 0 );
    EXPECT_EQ( storagePoolLimit(), 0u );
    EXPECT_EQ( storagePoolContents().blocks, 0u );
    v = floats( count );
    recycleStorage( v );
    EXPECT_EQ( v.capacity(), count );
    FloatVectorDataPtr d = new FloatVectorData( count, uninitialised );
    d = nullptr;
    EXPECT_EQ( storagePoolContents().bytes, 0u );
}

TEST_F( StoragePoolTest, BlocksIdleTooLongAreFreedAtTheNextUse )
{
    const size_t count = 2 * MiB / sizeof( float );
    std::vector<float> a = floats( count ), b = floats( count );
    const float *second = b.data();
    recycleStorage( a );
    EXPECT_EQ( storagePoolContents().blocks, 1u );
    setStoragePoolIdleLimit( 0 );
    EXPECT_EQ( storagePoolIdleLimit(), 0.0 );
    // Giving b first frees a, which has waited the whole idle limit of no time; b is not kept either,
    // its size having been asked for longer ago than that.
    recycleStorage( b );
    EXPECT_EQ( storagePoolContents().blocks, 0u );
    EXPECT_EQ( b.capacity(), count );

    // Within a longer limit the same request is recent again, and is owed the second block.
    setStoragePoolIdleLimit( 3600 );
    recycleStorage( b );
    EXPECT_EQ( storagePoolContents().bytes, 2 * MiB );
    std::vector<float> again = uninitialisedVector<float>( count );
    EXPECT_EQ( again.data(), second );

    for ( double bad : { -1.0, -0.5, std::nan( "" ) } )
    {
        try
        {
            setStoragePoolIdleLimit( bad );
            ADD_FAILURE() << bad;
        }
        catch ( const InvalidArgumentException &e )
        {
            std::ostringstream shown;
            shown << bad;
            EXPECT_EQ( std::string( e.what() ),
                       "StoragePool: the idle limit must be 0 seconds or more, not " + shown.str() + "." );
        }
        EXPECT_EQ( storagePoolIdleLimit(), 3600.0 );
    }
}

TEST_F( StoragePoolTest, SharedDataIsRecycledOnlyWhenTheLastOwnerLetsGo )
{
    const size_t count = 2 * MiB / sizeof( float );
    FloatVectorDataPtr first = new FloatVectorData( count, uninitialised );
    std::fill( first->writable().begin(), first->writable().end(), 2.0f );
    FloatVectorDataPtr copy = first->copy();
    ConstFloatVectorDataPtr reader = copy;
    first = nullptr;
    EXPECT_EQ( storagePoolContents().blocks, 0u );
    copy = nullptr;
    EXPECT_EQ( storagePoolContents().blocks, 0u );
    // Still read through the last owner, whatever else is made meanwhile.
    std::vector<float> other = uninitialisedVector<float>( count );
    std::fill( other.begin(), other.end(), 5.0f );
    EXPECT_EQ( reader->readable()[0], 2.0f );
    EXPECT_EQ( reader->readable()[count - 1], 2.0f );
    reader = nullptr;
    EXPECT_EQ( storagePoolContents().blocks, 1u );

    // Replacing the value of unshared data lets its old block go; of shared data, not.
    FloatVectorDataPtr replaced = new FloatVectorData( count, uninitialised );
    EXPECT_EQ( storagePoolContents().blocks, 0u );
    FloatVectorDataPtr sharer = replaced->copy();
    replaced->assign( std::vector<float>( 10 ) );
    EXPECT_EQ( storagePoolContents().blocks, 0u );
    sharer->assign( std::vector<float>( 10 ) );
    EXPECT_EQ( storagePoolContents().blocks, 1u );
}

TEST_F( StoragePoolTest, ManyThreadsTakeAndGiveWithoutSharingABlock )
{
    setStoragePoolLimit( 12 * MiB );
    const size_t sizes[] = { MiB / 4, MiB / 4 + 1000, MiB / 2 };
    std::vector<std::thread> threads;
    std::vector<int> faults( 8, 0 );
    for ( int t = 0; t < 8; ++t )
    {
        threads.emplace_back(
            [t, &sizes, &faults]
            {
                for ( int i = 0; i < 40; ++i )
                {
                    const size_t count = sizes[( t + i ) % 3];
                    FloatVectorDataPtr d = new FloatVectorData( count, uninitialised );
                    std::vector<float> &v = d->writable();
                    const float tag = float( t * 1000 + i );
                    std::fill( v.begin(), v.end(), tag );
                    std::this_thread::yield();
                    // Another owner of the same block would have written its own tag.
                    faults[t] +=
                        std::count_if( v.begin(), v.end(), [tag]( float x ) { return x != tag; } ) > 0;
                }
            } );
    }
    for ( auto &thread : threads )
    {
        thread.join();
    }
    for ( int t = 0; t < 8; ++t )
    {
        EXPECT_EQ( faults[t], 0 ) << t;
    }
    EXPECT_LE( storagePoolContents().bytes, 12 * MiB );
    EXPECT_GT( storagePoolContents().blocks, 0u );
}

// Sizes an unfilled vector of `bytes` bytes of elements `elementSize` bytes long, which asks the
// store for a block, and lets it go as a plain vector does, past the store.
void request( size_t bytes, size_t elementSize )
{
    if ( elementSize == 1 )
    {
        uninitialisedVector<char>( bytes );
    }
    else if ( elementSize == 4 )
    {
        uninitialisedVector<float>( bytes / 4 );
    }
    else
    {
        uninitialisedVector<double>( bytes / 8 );
    }
}

TEST_F( StoragePoolTest, ABlockIsKeptOnlyForASizeThatUnfilledAllocationsAskedFor )
{
    struct Asked
    {
        size_t bytes;
        size_t elementSize;
    };
    struct Case
    {
        const char *what;
        std::vector<Asked> requests;
        // Blocks of filled vectors of floats let go of in turn, and whether the store keeps each.
        std::vector<size_t> given;
        std::vector<bool> kept;
    };
    const size_t two = 2 * MiB, three = 3 * MiB;
    const Case cases[] = {
        { "no request", {}, { two }, { false } },
        { "a request of the same floats", { { two, 4 } }, { two }, { true } },
        { "a request of the same bytes of chars", { { two, 1 } }, { two }, { true } },
        { "a request an eighth smaller at most", { { 1900000, 4 } }, { two }, { true } },
        { "a request more than an eighth smaller", { { 1800000, 4 } }, { two }, { false } },
        { "a request one float larger", { { two + 4, 4 } }, { two }, { false } },
        { "a request of doubles the block's bytes do not divide", { { two, 8 } }, { two + 4 }, { false } },
        { "one request, two blocks", { { two, 4 } }, { two, two }, { true, false } },
        { "two requests, three blocks",
          { { two, 4 }, { two, 4 } },
          { two, two, two },
          { true, true, false } },
        { "requests of two sizes",
          { { two, 4 }, { three, 4 } },
          { three, two, three, two },
          { true, true, false, false } },
    };
    for ( const Case &c : cases )
    {
        SCOPED_TRACE( c.what );
        releaseStoragePool();
        for ( const Asked &a : c.requests )
        {
            request( a.bytes, a.elementSize );
        }
        ASSERT_EQ( storagePoolContents().blocks, 0u );
        size_t keptBytes = 0;
        for ( size_t i = 0; i < c.given.size(); ++i )
        {
            std::vector<float> filled( c.given[i] / 4, 1.0f );
            recycleStorage( filled );
            EXPECT_EQ( filled.capacity() == 0, bool( c.kept[i] ) ) << i;
            keptBytes += c.kept[i] ? c.given[i] : 0;
            EXPECT_EQ( storagePoolContents().bytes, keptBytes ) << i;
        }
    }

    // A kept block goes to the next request of its size, which may then leave its own block in turn.
    releaseStoragePool();
    request( two, 4 );
    std::vector<float> filled( two / 4, 1.0f );
    const float *block = filled.data();
    recycleStorage( filled );
    std::vector<float> next = uninitialisedVector<float>( two / 4 );
    EXPECT_EQ( next.data(), block );
    recycleStorage( next );
    EXPECT_EQ( storagePoolContents().blocks, 1u );

    // Letting the store go forgets what was asked for.
    releaseStoragePool();
    std::vector<float> afterwards( two / 4, 1.0f );
    recycleStorage( afterwards );
    EXPECT_EQ( afterwards.capacity(), two / 4 );
    EXPECT_EQ( storagePoolContents().blocks, 0u );
}

// The store holds no more than what recent requests use, however many blocks are let go of: an op
// making one result of a size at a time leaves one block of it, not every block the process frees.
TEST_F( StoragePoolTest, RepeatedResultsOfOneSizeKeepOneBlockAmongOtherFreedData )
{
    const size_t count = 2 * MiB / sizeof( float );
    FloatVectorDataPtr result;
    for ( int i = 0; i < 6; ++i )
    {
        FloatVectorDataPtr next = new FloatVectorData( count, uninitialised );
        // Working data of the same size, filled, made and let go of beside each result.
        FloatVectorDataPtr working = new FloatVectorData( std::vector<float>( count, 2.0f ) );
        working = nullptr;
        result = next;
        EXPECT_LE( storagePoolContents().blocks, 1u ) << i;
    }
    EXPECT_EQ( storagePoolContents().blocks, 1u );
}

#ifdef TEST_UNDER_ASAN
TEST_F( StoragePoolTest, UnderTheSanitizerAKeptBlockIsOutOfBoundsAndAReusedOneIsPatterned )
{
    const size_t count = 2 * MiB / sizeof( float );
    std::vector<float> v = floats( count );
    std::fill( v.begin(), v.end(), 0.0f );
    float *block = v.data();
    recycleStorage( v );
    EXPECT_TRUE( __asan_address_is_poisoned( block ) );
    EXPECT_TRUE( __asan_address_is_poisoned( block + count - 1 ) );
    std::vector<float> again = uninitialisedVector<float>( count );
    ASSERT_EQ( again.data(), block );
    EXPECT_FALSE( __asan_region_is_poisoned( block, count * sizeof( float ) ) );
    const unsigned char *bytes = reinterpret_cast<const unsigned char *>( block );
    EXPECT_EQ( size_t( std::count( bytes, bytes + count * sizeof( float ), 0xbe ) ),
               count * sizeof( float ) );
}
#endif

#endif // TAVIK_UNINITIALISED_VECTOR

// The limit TAVIK_STORAGE_POOL sets, checked in a fresh process each, which reads it at its first use.
TEST( StoragePoolEnvironmentTest, TheEnvironmentSetsTheLimit )
{
    const long pages = sysconf( _SC_PHYS_PAGES );
    const size_t defaultLimit =
        std::min( size_t( 1 ) << 30, size_t( pages ) / 8 * size_t( sysconf( _SC_PAGESIZE ) ) );
    struct Case
    {
        const char *value;
        size_t limit;
        bool warns;
    };
    const Case cases[] = {
        { nullptr, defaultLimit, false },
        { "0", 0, false },
        { "3M", 3 * MiB, false },
        { "123456789", 123456789, false },
        { "2G", size_t( 2 ) << 30, false },
        { "16K", 16 * 1024, false },
        { "lots", defaultLimit, true },
        { "-1", defaultLimit, true },
        { "3MB", defaultLimit, true },
        { "", defaultLimit, true },
        { "99999999999999999999", defaultLimit, true },
    };
    const char *child = std::getenv( "TAVIK_STORAGE_POOL_TEST_CHILD" );
    if ( child )
    {
        const Case &c = cases[std::atoi( child )];
        CapturingMessageHandlerPtr capture = new CapturingMessageHandler;
        {
            MessageHandler::Scope scope( capture );
            EXPECT_EQ( storagePoolLimit(), c.limit );
        }
        const auto messages = capture->messages();
        if ( !c.warns )
        {
            EXPECT_TRUE( messages.empty() );
            return;
        }
        ASSERT_EQ( messages.size(), 1u );
        EXPECT_EQ( messages[0].level, Msg::Warning );
        EXPECT_EQ( messages[0].context, "Tavik::storagePoolLimit" );
        EXPECT_EQ( messages[0].message,
                   std::string( "TAVIK_STORAGE_POOL is \"" ) + c.value +
                       "\", not a whole number of bytes optionally followed by K, M or G; keeping at most " +
                       std::to_string( defaultLimit ) + " bytes." );
        return;
    }
    const char *outer = std::getenv( "TAVIK_STORAGE_POOL" );
    const std::string kept = outer ? outer : "";
    for ( size_t i = 0; i < sizeof( cases ) / sizeof( cases[0] ); ++i )
    {
        SCOPED_TRACE( cases[i].value ? cases[i].value : "(unset)" );
        if ( cases[i].value )
        {
            setenv( "TAVIK_STORAGE_POOL", cases[i].value, 1 );
        }
        else
        {
            unsetenv( "TAVIK_STORAGE_POOL" );
        }
        const std::string marker = "TAVIK_STORAGE_POOL_TEST_CHILD=" + std::to_string( i );
        CappedProcess::runCurrentTestAgain( marker.c_str() );
    }
    if ( outer )
    {
        setenv( "TAVIK_STORAGE_POOL", kept.c_str(), 1 );
    }
    else
    {
        unsetenv( "TAVIK_STORAGE_POOL" );
    }
}

} // namespace
