// What the store of large blocks does when fresh memory runs out. The process's allocator is replaced
// (in this program only) by one that can be told to refuse allocations of one size, so that memory
// runs out exactly where a case wants it to.
#include "Tavik/StoragePool.h"
#include "Tavik/UninitialisedVector.h"
#include "Tavik/VectorTypedData.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <new>
#include <vector>

namespace
{

std::atomic<size_t> g_refusedBytes{ 0 };
std::atomic<int> g_refusals{ 0 };

// Refuses the next `count` allocations of exactly `bytes`.
void refuse( size_t bytes, int count )
{
    g_refusedBytes = bytes;
    g_refusals = count;
}

void *allocate( size_t bytes )
{
    if ( bytes == g_refusedBytes.load() )
    {
        int left = g_refusals.load();
        while ( left > 0 )
        {
            if ( g_refusals.compare_exchange_weak( left, left - 1 ) )
            {
                throw std::bad_alloc();
            }
        }
    }
    if ( void *block = std::malloc( bytes ? bytes : 1 ) )
    {
        return block;
    }
    throw std::bad_alloc();
}

} // namespace

void *operator new( size_t bytes )
{
    return allocate( bytes );
}

void *operator new( size_t bytes, const std::nothrow_t & ) noexcept
{
    try
    {
        return allocate( bytes );
    }
    catch ( const std::bad_alloc & )
    {
        return nullptr;
    }
}

void operator delete( void *block ) noexcept
{
    std::free( block );
}

void operator delete( void *block, size_t ) noexcept
{
    std::free( block );
}

void operator delete( void *block, const std::nothrow_t & ) noexcept
{
    std::free( block );
}

using namespace Tavik;

namespace
{

const size_t MiB = size_t( 1 ) << 20;

class StoragePoolOutOfMemoryTest : public ::testing::Test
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
        refuse( 0, 0 );
        releaseStoragePool();
        setStoragePoolLimit( m_limit );
        setStoragePoolIdleLimit( m_idleLimit );
    }

private:
    size_t m_limit = 0;
    double m_idleLimit = 0;
};

} // namespace

// Memory kept for later must never be why an allocation fails: when fresh memory cannot be had, the
// store gives back what it holds and the allocation is tried once more. Each way of sizing large data
// is run with one refusal (the second try succeeds) and with two (the failure reaches the caller, who
// keeps what it had).
TEST_F( StoragePoolOutOfMemoryTest, AFailedAllocationEmptiesTheStoreAndIsTriedOnceMore )
{
#ifndef TAVIK_UNINITIALISED_VECTOR
    GTEST_SKIP() << "this standard library's vectors are not sized from the store";
#else
    // Of a size that none of the store's blocks serves, so that fresh memory is asked for.
    const size_t count = 3 * MiB / sizeof( float ) + 1;
    const std::vector<float> small = { 1.0f, 2.0f, 3.0f };
    struct Way
    {
        const char *what;
        // The data to size, then whatever must live while it is sized.
        std::function<std::vector<FloatVectorDataPtr>()> prepare;
        // Sizes the data to `count` floats, or throws and leaves it as it was.
        std::function<void( FloatVectorDataPtr &data )> size;
    };
    const Way ways[] = {
        { "made unfilled", [&] { return std::vector<FloatVectorDataPtr>{ new FloatVectorData( small ) }; },
          [&]( FloatVectorDataPtr &data ) { data = new FloatVectorData( count, uninitialised ); } },
        { "resized unfilled", [&] { return std::vector<FloatVectorDataPtr>{ new FloatVectorData( small ) }; },
          [&]( FloatVectorDataPtr &data ) { resizeUninitialised( data->writable(), count ); } },
        { "copied for writing",
          [&]
          {
              FloatVectorDataPtr source = new FloatVectorData( std::vector<float>( count, 4.0f ) );
              FloatVectorDataPtr copy = runTimeCast<FloatVectorData>( source->copy() );
              return std::vector<FloatVectorDataPtr>{ copy, source };
          },
          [&]( FloatVectorDataPtr &data ) { data->writable(); } },
    };
    for ( const Way &way : ways )
    {
        for ( int refusals : { 1, 2 } )
        {
            SCOPED_TRACE( std::string( way.what ) + ", " + std::to_string( refusals ) + " refusal(s)" );
            {
                // Leaves a block in the store.
                FloatVectorDataPtr released = new FloatVectorData( 2 * MiB / sizeof( float ), uninitialised );
            }
            ASSERT_EQ( storagePoolContents().blocks, 1u );
            std::vector<FloatVectorDataPtr> held = way.prepare();
            FloatVectorDataPtr data = held[0];
            const std::vector<float> before = data->readable();
            refuse( count * sizeof( float ), refusals );
            if ( refusals == 1 )
            {
                EXPECT_NO_THROW( way.size( data ) );
                EXPECT_EQ( data->readable().size(), count );
                EXPECT_FALSE( data->storageShared() );
            }
            else
            {
                EXPECT_THROW( way.size( data ), std::bad_alloc );
                EXPECT_TRUE( data->readable() == before );
            }
            EXPECT_EQ( g_refusals.load(), 0 );
            EXPECT_EQ( storagePoolContents().blocks, 0u );
            refuse( 0, 0 );
            held.clear();
            data = nullptr;
            releaseStoragePool();
        }
    }
#endif
}
