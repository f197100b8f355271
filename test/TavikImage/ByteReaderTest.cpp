// The file checks' byte reader at the edges a hostile header reaches: fields that end at or past the end
// of the file, offsets and lengths that wrap, files that are not regular, and reads that cross the
// block it keeps.
#include "TavikImage/files/checks/ByteReader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>

using namespace TavikImage::FileChecks;

namespace
{

// The directory comes from TAVIK_TEST_TMP, or a fixed one under /tmp when that is unset, and is
// created if absent. Nothing is deleted afterwards, so files outlive a run, and two callers
// passing the same name share one path.
std::filesystem::path scratch( const std::string &name )
{
    const char *root = std::getenv( "TAVIK_TEST_TMP" );
    const std::filesystem::path dir = std::filesystem::path( root ? root : "/tmp/ByteReaderTest" );
    std::filesystem::create_directories( dir );
    return dir / name;
}

// A file of `size` bytes, byte i holding i mod 251 (a prime, so that no two blocks read alike).
std::string patternFile( const std::string &name, size_t size )
{
    // The trunc flag replaces whatever an earlier run or test left under this name. The stream is
    // closed when the function returns, so the bytes are written out before a caller opens the
    // path.
    const std::filesystem::path path = scratch( name );
    std::ofstream stream( path, std::ios::binary | std::ios::trunc );
    for ( size_t i = 0; i < size; ++i )
    {
        stream.put( char( i % 251 ) );
    }
    return path.string();
}

// The value patternFile() writes at this offset, worked out without keeping the contents in
// memory. Offset 65536 gives 25 while offset 0 gives 0, so data taken from the wrong 64 KiB
// stretch shows up as a mismatch.
unsigned char patternAt( uint64_t offset )
{
    return (unsigned char)( offset % 251 );
}

// Checks that read() is all or nothing: it succeeds only if the whole range lies within the file,
// and the bytes are compared only after a success.
TEST( ByteReaderTest, ReadsSucceedUpToTheEndAndFailPastIt )
{
    const ByteReader file( patternFile( "ten", 10 ) );
    ASSERT_EQ( file.size(), 10u );
    struct Case
    {
        uint64_t offset;
        size_t n;
        bool succeeds;
    };
    // In the last four rows offset + n is too large for 64 bits. UINT64_MAX - 3 plus 8 wraps to 4,
    // and with a 64-bit size_t 5 + SIZE_MAX also wraps to 4; both sums look as if they lay inside
    // the ten bytes. A bounds check that compares the plain sum with the size would let them
    // through.
    const Case cases[] = {
        { 0, 10, true },
        { 9, 1, true },
        { 10, 0, true }, // nothing, at the very end
        { 10, 1, false },
        { 9, 2, false },
        { 0, 11, false },
        { 11, 0, false }, // past the end, even for nothing
        // Offsets and lengths whose sum wraps.
        { UINT64_MAX, 1, false },
        { UINT64_MAX - 3, 8, false },
        { 5, SIZE_MAX, false },
        { 9, SIZE_MAX, false },
    };
    for ( const Case &c : cases )
    {
        // The buffer never exceeds 16 bytes, since a SIZE_MAX request cannot be allocated. Longer
        // requests pass a null target instead, which is acceptable only because read() has to
        // refuse them before it writes anything. A new row longer than 16 bytes that should
        // succeed would need a real buffer.
        std::vector<unsigned char> target( c.n <= 16 ? c.n : 16, 0 );
        const bool read = file.read( c.offset, c.n <= 16 ? target.data() : nullptr, c.n );
        EXPECT_EQ( read, c.succeeds ) << "offset " << c.offset << ", " << c.n << " bytes";
        if ( read && c.n <= 16 )
        {
            for ( size_t i = 0; i < c.n; ++i )
            {
                EXPECT_EQ( target[i], patternAt( c.offset + i ) ) << "offset " << c.offset << " + " << i;
            }
        }
    }
}

// Unlike read(), readUpTo() shortens a request to what remains: 8 bytes from offset 6 of a
// ten-byte file give 4. At the end or past it the answer is 0 rather than an error.
TEST( ByteReaderTest, ReadUpToGivesWhatTheFileHasThere )
{
    const ByteReader file( patternFile( "ten", 10 ) );
    struct Case
    {
        uint64_t offset;
        size_t n;
        size_t expected;
    };
    const Case cases[] = {
        { 0, 4, 4 }, { 6, 8, 4 }, { 9, 8, 1 }, { 10, 8, 0 }, { 11, 8, 0 }, { UINT64_MAX, 8, 0 }, { 3, 0, 0 },
    };
    for ( const Case &c : cases )
    {
        // Holds the largest length in the table; a row asking for more than 8 bytes needs a bigger
        // array.
        unsigned char target[8] = {};
        const size_t n = file.readUpTo( c.offset, target, c.n );
        EXPECT_EQ( n, c.expected ) << "offset " << c.offset;
        for ( size_t i = 0; i < n; ++i )
        {
            EXPECT_EQ( target[i], patternAt( c.offset + i ) );
        }
        // left() has to stop at 0 past the end. A bare unsigned 10 - 11 would wrap to a huge
        // count.
        EXPECT_EQ( file.left( c.offset ), c.offset < 10 ? 10 - c.offset : 0 );
    }
}

TEST( ByteReaderTest, NumbersAreReadInEitherOrderAndOnlyWhereTheFileHoldsAllTheirBytes )
{
    const std::filesystem::path path = scratch( "numbers" );
    {
        // The enclosing braces close the stream, and so flush it, before ByteReader opens the
        // file.
        std::ofstream stream( path, std::ios::binary | std::ios::trunc );
        const unsigned char bytes[] = { 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0xff };
        stream.write( reinterpret_cast<const char *>( bytes ), sizeof( bytes ) );
    }
    const ByteReader file( path.string() );
    struct Case
    {
        uint64_t offset;
        int width;
        ByteOrder order;
        std::optional<uint64_t> expected;
    };
    // The bytes run from 0x01 to 0x08 and end with 0xff at offset 8. Two bytes at offset 0 give
    // 0x0102 with the first byte most significant and 0x0201 with it least significant. The 0xff
    // ends up in the top byte of one eight-byte value, which would expose a signed conversion.
    // Four bytes at offset 6 would need offset 9, which the file lacks, so the result is nullopt
    // and not a partial number.
    const Case cases[] = {
        { 0, 1, ByteOrder::BigEndian, 0x01 },
        { 0, 2, ByteOrder::BigEndian, 0x0102 },
        { 0, 2, ByteOrder::LittleEndian, 0x0201 },
        { 0, 4, ByteOrder::BigEndian, 0x01020304 },
        { 0, 4, ByteOrder::LittleEndian, 0x04030201 },
        { 1, 8, ByteOrder::BigEndian, 0x02030405060708ffull },
        { 1, 8, ByteOrder::LittleEndian, 0xff08070605040302ull },
        { 8, 1, ByteOrder::LittleEndian, 0xff },
        // A field cut by the end of the file.
        { 6, 4, ByteOrder::BigEndian, std::nullopt },
        { 8, 2, ByteOrder::LittleEndian, std::nullopt },
        { 9, 1, ByteOrder::LittleEndian, std::nullopt },
        { UINT64_MAX - 1, 4, ByteOrder::LittleEndian, std::nullopt },
        // Widths no field has.
        { 0, 0, ByteOrder::LittleEndian, std::nullopt },
        { 0, 9, ByteOrder::LittleEndian, std::nullopt },
        { 0, -1, ByteOrder::BigEndian, std::nullopt },
    };
    for ( const Case &c : cases )
    {
        EXPECT_EQ( file.unsignedAt( c.offset, c.width, c.order ), c.expected )
            << "offset " << c.offset << ", width " << c.width;
    }
    const unsigned char bytes[9] = { 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0xff };
    // unsignedIn() decodes bytes already in memory and returns a plain number. It cannot signal
    // failure the way unsignedAt() does: widths 0 and 9 give 0, the same as a field that really
    // holds zero. Width 3 here takes 07 08 ff.
    EXPECT_EQ( ByteReader::unsignedIn( bytes + 6, 3, ByteOrder::BigEndian ), 0x0708ffu );
    EXPECT_EQ( ByteReader::unsignedIn( bytes + 6, 3, ByteOrder::LittleEndian ), 0xff0807u );
    EXPECT_EQ( ByteReader::unsignedIn( bytes, 0, ByteOrder::BigEndian ), 0u );
    EXPECT_EQ( ByteReader::unsignedIn( bytes, 9, ByteOrder::BigEndian ), 0u );
}

TEST( ByteReaderTest, ReadsAcrossAndBeyondTheKeptBlockReturnTheFilesBytes )
{
    // Larger than the block kept for small reads, and not a multiple of it.
    const size_t size = 3 * 65536 + 123;
    // The size is 196731 bytes, three stretches of 65536 and a short tail of 123.
    const ByteReader file( patternFile( "large", size ) );
    ASSERT_EQ( file.size(), size );
    // Small reads in an order that makes the kept block move back and forth, straddle its end and be
    // cut by the end of the file; then reads large enough to bypass it.
    const uint64_t offsets[] = { 0, 65530, 65536, 10, 131070, 65535, size - 8, size - 70000, 1, size - 1 };
    for ( const uint64_t offset : offsets )
    {
        // Clips the request to the file, since read() refuses a range that overruns it. Only size
        // - 1 is affected and asks for a single byte.
        const size_t n = size_t( std::min<uint64_t>( 8, size - offset ) );
        unsigned char target[8];
        ASSERT_TRUE( file.read( offset, target, n ) ) << "offset " << offset;
        for ( size_t i = 0; i < n; ++i )
        {
            EXPECT_EQ( target[i], patternAt( offset + i ) ) << "offset " << offset << " + " << i;
        }
    }
    // The last offset makes a 40000-byte read finish exactly at the end of the file.
    for ( const uint64_t offset : { uint64_t( 0 ), uint64_t( 12345 ), uint64_t( size - 40000 ) } )
    {
        std::vector<unsigned char> target( 40000 );
        ASSERT_TRUE( file.read( offset, target.data(), target.size() ) ) << "offset " << offset;
        // Samples 41 of the 40000 bytes. The step of 997 is not a multiple of 251, so neighbouring
        // samples expect different values.
        for ( size_t i = 0; i < target.size(); i += 997 )
        {
            EXPECT_EQ( target[i], patternAt( offset + i ) ) << "offset " << offset << " + " << i;
        }
    }
    std::vector<unsigned char> tooMany( 40000 );
    // Starts one byte later than the last successful read above, so it overruns the file by a
    // single byte and must fail as a whole.
    EXPECT_FALSE( file.read( size - 39999, tooMany.data(), tooMany.size() ) );
    EXPECT_EQ( file.head( 16 ).size(), 16u );
    // head() shortens an oversized request to the whole file instead of failing.
    EXPECT_EQ( file.head( size + 100 ).size(), size );
}

// Each of these names must construct a reader without an exception, and the reader must then
// behave like one on a file of zero bytes.
TEST( ByteReaderTest, WhatIsNotARegularFileReadsAsEmpty )
{
    const std::filesystem::path directory = scratch( "a-directory" );
    std::filesystem::create_directories( directory );
    const std::filesystem::path fifo = scratch( "a-fifo" );
    // A FIFO left by an earlier run would make mkfifo() fail with EEXIST.
    std::filesystem::remove( fifo );
    // Nothing ever writes to this FIFO. A plain blocking open for reading would wait for a writer,
    // so a reader that opened it that way would hang the test instead of failing it.
    ASSERT_EQ( mkfifo( fifo.c_str(), 0600 ), 0 );
    const std::string empty = patternFile( "empty", 0 );
    // The "missing" path relies on no other test creating a scratch file of that name, because the
    // directory persists between runs.
    for ( const std::string &name :
          { directory.string(), fifo.string(), scratch( "missing" ).string(), empty, std::string() } )
    {
        const ByteReader file( name );
        unsigned char byte = 0;
        EXPECT_EQ( file.size(), 0u ) << name;
        EXPECT_FALSE( file.read( 0, &byte, 1 ) ) << name;
        EXPECT_EQ( file.readUpTo( 0, &byte, 1 ), 0u ) << name;
        EXPECT_FALSE( file.unsignedAt( 0, 1, ByteOrder::LittleEndian ) ) << name;
        EXPECT_TRUE( file.head( 4 ).empty() ) << name;
    }
}

} // namespace
