#include "Tavik/InternedString.h"
#include "Tavik/MemoryIndexedIO.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

using namespace Tavik;

namespace
{

std::string uniqueName( const std::string &prefix, int i )
{
    return prefix + "-" + std::to_string( i );
}

} // namespace

TEST( InternedStringTest, EqualStringsShareOneCopyWhileHeld )
{
    // The empty string is made on first use and kept.
    const InternedString empty;
    const size_t before = InternedString::numUniqueStrings();
    {
        InternedString a( std::string( "interned-test-shared" ) );
        InternedString b( "interned-test-shared" );
        InternedString c( "interned-test-shared-and-more", 20 );
        EXPECT_EQ( a, b );
        EXPECT_EQ( a, c );
        EXPECT_EQ( a.c_str(), c.c_str() );
        EXPECT_EQ( InternedString::numUniqueStrings(), before + 1 );
        InternedString copy = a;
        a = InternedString();
        EXPECT_EQ( a, empty );
        EXPECT_EQ( copy, b );
    }
    EXPECT_EQ( InternedString::numUniqueStrings(), before );
    EXPECT_EQ( InternedString( "interned-test-shared" ).string(), "interned-test-shared" );
    EXPECT_EQ( InternedString::numUniqueStrings(), before );
}

// A hostile store full of new names costs memory only while the store is open.
TEST( InternedStringTest, NamesParsedFromAStoreLeaveWithIt )
{
    const int count = 2000;
    CharVectorDataPtr bytes;
    // Whatever the first store interns for good (type names and the like) is interned before counting.
    MemoryIndexedIOPtr( new MemoryIndexedIO( nullptr, IndexedIO::rootPath, IndexedIO::Write ) )->buffer();
    const size_t before = InternedString::numUniqueStrings();
    {
        MemoryIndexedIOPtr out = new MemoryIndexedIO( nullptr, IndexedIO::rootPath, IndexedIO::Write );
        for ( int i = 0; i < count; ++i )
        {
            out->write( uniqueName( "parsed-name", i ), int32_t( i ) );
        }
        bytes = out->buffer();
    }
    ASSERT_EQ( InternedString::numUniqueStrings(), before );
    {
        ConstIndexedIOPtr in = new MemoryIndexedIO( bytes, IndexedIO::rootPath, IndexedIO::Read );
        EXPECT_EQ( InternedString::numUniqueStrings(), before + count );
        int32_t value = 0;
        in->read( uniqueName( "parsed-name", 7 ), value );
        EXPECT_EQ( value, 7 );
    }
    EXPECT_EQ( InternedString::numUniqueStrings(), before );
    // Refused bytes leave nothing behind either.
    bytes->writable().resize( bytes->readable().size() - 1 );
    EXPECT_THROW( MemoryIndexedIOPtr( new MemoryIndexedIO( bytes, IndexedIO::rootPath, IndexedIO::Read ) ),
                  IOException );
    EXPECT_EQ( InternedString::numUniqueStrings(), before );
}

// Threads that intern, copy and drop the same few names at once never see one freed under them, and
// every name leaves the table once the last holder goes.
TEST( InternedStringTest, ConcurrentHoldersAndReleasersAgree )
{
    const size_t before = InternedString::numUniqueStrings();
    std::atomic<bool> wrong( false );
    std::vector<std::thread> threads;
    for ( int t = 0; t < 8; ++t )
    {
        threads.emplace_back(
            [&wrong, t]()
            {
                for ( int i = 0; i < 20000; ++i )
                {
                    const std::string name = uniqueName( "concurrent", ( i + t ) % 5 );
                    InternedString a( name );
                    InternedString b = a;
                    if ( b.string() != name || !( InternedString( name ) == a ) )
                    {
                        wrong = true;
                    }
                }
            } );
    }
    for ( std::thread &thread : threads )
    {
        thread.join();
    }
    EXPECT_FALSE( wrong );
    EXPECT_EQ( InternedString::numUniqueStrings(), before );
}
