/*
 * Exercises a hierarchical store of named, typed entries, first in memory and then on disk. Most
 * tests write through one handle, turn the tree into bytes with buffer() or a file, and open those
 * bytes again to compare what comes back. Others feed hand-built or cut-off bytes to the reader
 * and check the text of the refusal. Handles share one tree, so several tests change it through
 * one handle and look through another. For files, the order matters: pending changes are written
 * by flush() or when the last handle goes, unless discardChanges() comes first.
 */
#include "Tavik/FileIndexedIO.h"
#include "Tavik/MemoryIndexedIO.h"
#include "Tavik/MessageHandler.h"
#include "helpers/TestFiles.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <signal.h>
#include <sys/resource.h>

using namespace Tavik;

namespace
{

const IndexedIO::OpenMode writeMode = IndexedIO::Write | IndexedIO::Exclusive;
// A store opened with this mode refuses write, remove and CreateIfMissing with an IOException, so
// tests that must change a reopened store use Append instead.
const IndexedIO::OpenMode readMode = IndexedIO::Read | IndexedIO::Exclusive;

// For the cases that only open, to see whether that throws.
void openMemory( ConstCharVectorDataPtr bytes, const IndexedIO::EntryIDList &root, IndexedIO::OpenMode mode )
{
    MemoryIndexedIOPtr store = new MemoryIndexedIO( bytes, root, mode );
}

// The local handle is the only one, so a writing open that succeeded would also write the file on
// return. The callers here all expect the constructor to throw first.
void openFile( const std::string &fileName, const IndexedIO::EntryIDList &root, IndexedIO::OpenMode mode )
{
    FileIndexedIOPtr store = new FileIndexedIO( fileName, root, mode );
}

MemoryIndexedIOPtr newStore()
{
    // Write mode needs no bytes, so null is accepted here; the same null with readMode throws.
    return new MemoryIndexedIO( nullptr, IndexedIO::rootPath, writeMode );
}

// Takes the tree through its byte form and parses it again, so a check on the result covers both
// the writer and the reader. The new store is a separate tree: later changes to `store` do not
// show in it.
MemoryIndexedIOPtr reopen( const MemoryIndexedIO *store )
{
    return new MemoryIndexedIO( store->buffer(), IndexedIO::rootPath, readMode );
}

ConstCharVectorDataPtr bytesOf( const std::vector<char> &bytes )
{
    return new CharVectorData( bytes );
}

// Returns the message of the IOException that `f` is expected to throw. An
// InvalidArgumentException is a different case, so tests for it use EXPECT_THROW or their own
// catch.
std::string errorOf( const std::function<void()> &f )
{
    return TestFiles::errorOf<IOException>( f, "an IOException" );
}

// Writes `scalar` and `array` of one type, then checks what a reopened store reports and reads back.
template <typename T>
void checkRoundTrip( IndexedIO::DataType scalarType, T scalar, const std::vector<T> &array )
{
    // One test calls this for many types, so the trace tells which type a failure belongs to.
    SCOPED_TRACE( scalarType );
    MemoryIndexedIOPtr out = newStore();
    out->write( "scalar", scalar );
    out->write( "array", array.data(), array.size() );
    // A count of zero must still create an entry, one that reports length 0 and reads back as an
    // empty vector.
    out->write( "empty", array.data(), 0 );

    MemoryIndexedIOPtr in = reopen( out.get() );
    const IndexedIO::Entry s = in->entry( "scalar" );
    EXPECT_EQ( s.entryType(), IndexedIO::File );
    EXPECT_EQ( s.dataType(), scalarType );
    EXPECT_FALSE( s.isArray() );
    EXPECT_EQ( s.arrayLength(), 1u );
    const IndexedIO::Entry a = in->entry( "array" );
    // Relies on each array type having the enumerator directly after its scalar type, as in Float
    // and FloatArray. A new type has to keep that pairing for this helper to work.
    EXPECT_EQ( a.dataType(), IndexedIO::DataType( scalarType + 1 ) );
    EXPECT_TRUE( a.isArray() );
    EXPECT_EQ( a.arrayLength(), array.size() );
    EXPECT_EQ( in->entry( "empty" ).arrayLength(), 0u );

    T readScalar{};
    in->read( "scalar", readScalar );
    // Comparing inside EXPECT_TRUE keeps a failure short: the values, which include a string of
    // 70000 characters, are not printed.
    EXPECT_TRUE( readScalar == scalar );

    // This form of read takes the caller's length, which must equal the stored one, so the vector
    // is sized beforehand.
    std::vector<T> readArray( array.size() );
    in->read( "array", readArray.data(), readArray.size() );
    EXPECT_TRUE( readArray == array );
    // The vector form sets the size itself. Starting at three elements makes the float array
    // (four) grow it and the int64_t array (two) shrink it, and the read of "empty" then has to
    // clear what is left.
    std::vector<T> wholeArray( 3 );
    in->read( "array", wholeArray );
    EXPECT_TRUE( wholeArray == array );
    in->read( "empty", wholeArray );
    EXPECT_TRUE( wholeArray.empty() );
}

} // namespace

TEST( IndexedIOTest, EveryDataTypeRoundTrips )
{
    // The values sit at the edges of each type, where a wrong width or sign would show. NaN is
    // left out because the helper compares with ==, which is false for NaN even after a perfect
    // round trip.
    checkRoundTrip<float>( IndexedIO::Float, -1.5f,
                           { 0.0f, 1e-30f, std::numeric_limits<float>::infinity(), 3.25f } );
    checkRoundTrip<double>( IndexedIO::Double, 1e300, { -0.0, 1.0 / 3.0, 7.0 } );
    checkRoundTrip<half>( IndexedIO::Half, half( 0.5f ), { half( 1.0f ), half( -2.0f ), half( 65504.0f ) } );
    checkRoundTrip<int32_t>( IndexedIO::Int, -7, { std::numeric_limits<int32_t>::min(), 0, 5 } );
    // 4000000000 is above the largest int32_t, 2147483647, so passing through a signed type would
    // change it.
    checkRoundTrip<uint32_t>( IndexedIO::UInt, 4000000000u,
                              { 1u, 2u, std::numeric_limits<uint32_t>::max() } );
    checkRoundTrip<int8_t>( IndexedIO::Char, int8_t( -128 ), { 1, -1, 127 } );
    checkRoundTrip<uint8_t>( IndexedIO::UChar, uint8_t( 255 ), { 0, 128, 7 } );
    checkRoundTrip<int16_t>( IndexedIO::Short, int16_t( -32768 ), { 1, -2, 32767 } );
    checkRoundTrip<uint16_t>( IndexedIO::UShort, uint16_t( 65535 ), { 0, 9, 1000 } );
    checkRoundTrip<int64_t>( IndexedIO::Int64, std::numeric_limits<int64_t>::min(),
                             { int64_t( 1 ) << 62, -3 } );
    checkRoundTrip<uint64_t>( IndexedIO::UInt64, std::numeric_limits<uint64_t>::max(),
                              { 0, uint64_t( 1 ) << 63 } );
    // The explicit length 8 keeps the NUL inside the string; without it the constructor would stop
    // after "with". The 70000 characters do not fit a 16-bit length, and the empty first element
    // checks that an element of no bytes keeps its place.
    checkRoundTrip<std::string>( IndexedIO::String, std::string( "with\0nul", 8 ),
                                 { "", "a", std::string( 70000, 'x' ), "last" } );

    // Interned strings are stored as string arrays.
    MemoryIndexedIOPtr out = newStore();
    const std::vector<InternedString> names = { "red", "", "blue" };
    out->write( "names", names.data(), names.size() );
    std::vector<InternedString> readNames;
    reopen( out.get() )->read( "names", readNames );
    EXPECT_EQ( readNames, names );
}

// Compares the bytes themselves, which a round trip cannot do: a writer and a reader that changed
// together would still agree with each other, but could no longer open existing stores.
TEST( IndexedIOTest, BufferFollowsTheDocumentedLayout )
{
    MemoryIndexedIOPtr out = newStore();
    out->createSubdirectory( "d" )->write( "s", std::string( "hi" ) );
    const uint16_t values[] = { 1, 2 };
    out->write( "a", values, 2 );

    // Assembled by hand from the layout description.
    std::vector<char> expected = { 'T', 'V', 'K', 'I', 'O', 0, 1, 0 };
    // Takes ints so that numbers, characters and data type enumerators can be mixed in one list;
    // each becomes a single byte, so multi-byte fields are spelled out with the low byte first.
    auto add = [&expected]( std::initializer_list<int> bytes )
    {
        for ( int b : bytes )
        {
            expected.push_back( char( b ) );
        }
    };
    add( { 2, 0, 0, 0 } );                           // root: two entries
    add( { 1, 0, 'd', 0 } );                         // "d", a directory
    add( { 1, 0, 0, 0 } );                           // with one entry
    add( { 1, 0, 's', 1, IndexedIO::String } );      // "s", data, a string
    add( { 2, 0, 0, 0, 'h', 'i' } );                 // of two bytes
    add( { 1, 0, 'a', 1, IndexedIO::UShortArray } ); // "a", data, an array
    add( { 2, 0, 0, 0, 0, 0, 0, 0 } );               // of two elements, ending at byte 44
    add( { 0, 0, 0, 0 } );                           // padding to byte 48
    add( { 1, 0, 2, 0 } );                           // the elements
    // Checks the hand count before the contents: 8 bytes of header, 4 of root count, 19 for "d"
    // and what it holds, 13 for the head of "a", 4 of padding and 4 of elements make 52.
    ASSERT_EQ( expected.size(), 52u );

    EXPECT_EQ( out->buffer()->readable(), expected );
}

TEST( IndexedIOTest, ReadsCheckNameTypeAndLength )
{
    MemoryIndexedIOPtr out = newStore();
    out->createSubdirectory( "a" )->createSubdirectory( "b" );
    IndexedIOPtr b = out->directory( { "a", "b" } );
    b->write( "f", 1.0f );
    const float values[3] = { 1, 2, 3 };
    b->write( "v", values, 3 );
    // The reopened root handle is a temporary that is gone after this statement. The directory
    // handle alone has to keep the tree alive for the reads below.
    ConstIndexedIOPtr in = reopen( out.get() )->directory( { "a", "b" } );

    float f = 0;
    int32_t i = 0;
    // Four elements, one more than stored, so the read that asks for 4 has room even if it wrongly
    // went ahead.
    float v[4];
    std::vector<double> d;
    // Each case pairs a call with its full message. The lambdas capture by reference and run only
    // in the loop below. No conversion between types is made, not even from float to double or
    // from a scalar to an array of one. The const_casts get past the const handle, so that the
    // refusal comes from the store's open mode at run time rather than from the compiler.
    const struct
    {
        std::function<void()> read;
        std::string error;
    } cases[] = {
        { [&] { in->read( "x", f ); }, "IndexedIO: no entry \"x\" in \"/a/b\"." },
        { [&] { in->read( "f", i ); }, "IndexedIO: \"f\" in \"/a/b\" holds Float, not Int." },
        { [&] { in->read( "f", v, 1 ); }, "IndexedIO: \"f\" in \"/a/b\" holds Float, not FloatArray." },
        { [&] { in->read( "v", f ); }, "IndexedIO: \"v\" in \"/a/b\" holds FloatArray, not Float." },
        { [&] { in->read( "v", v, 4 ); }, "IndexedIO: \"v\" in \"/a/b\" holds 3 elements, not 4." },
        { [&] { in->read( "v", d ); }, "IndexedIO: \"v\" in \"/a/b\" holds FloatArray, not DoubleArray." },
        { [&] { in->parentDirectory()->read( "b", f ); },
          "IndexedIO: \"b\" in \"/a\" is a directory, not data." },
        { [&] { in->entry( "nothing" ); }, "IndexedIO: no entry \"nothing\" in \"/a/b\"." },
        { [&] { in->subdirectory( "f" ); }, "IndexedIO: \"f\" in \"/a/b\" is data, not a directory." },
        { [&] { in->subdirectory( "g" ); }, "IndexedIO: no entry \"g\" in \"/a/b\"." },
        { [&] { const_cast<IndexedIO *>( in.get() )->write( "g", 1 ); },
          "IndexedIO: cannot change \"/a/b\": the store is open for reading only." },
        { [&] { const_cast<IndexedIO *>( in.get() )->subdirectory( "g", IndexedIO::CreateIfMissing ); },
          "IndexedIO: cannot change \"/a/b\": the store is open for reading only." },
        { [&] { const_cast<IndexedIO *>( in.get() )->remove( "f" ); },
          "IndexedIO: cannot change \"/a/b\": the store is open for reading only." },
    };
    for ( const auto &c : cases )
    {
        EXPECT_EQ( errorOf( c.read ), c.error );
    }
    // The failed reads left the store as it was.
    in->read( "v", v, 3 );
    // Reading the array with its true length still works, and the last element shows that the
    // whole of it was copied.
    EXPECT_EQ( v[2], 3.0f );
}

TEST( IndexedIOTest, NamesAndModesAreChecked )
{
    MemoryIndexedIOPtr out = newStore();
    // A name has 1 to 4096 bytes and no NUL. The three bad ones are empty, one byte too long, and
    // "a", NUL, "b", whose explicit length 3 keeps the part after the NUL.
    for ( const std::string &bad : { std::string(), std::string( 4097, 'n' ), std::string( "a\0b", 3 ) } )
    {
        EXPECT_THROW( out->write( bad, 1 ), InvalidArgumentException );
        EXPECT_THROW( out->createSubdirectory( bad ), InvalidArgumentException );
    }
    // The longest allowed name has to pass both ways, since writer and reader each check the
    // limit.
    out->write( std::string( 4096, 'n' ), 1 );
    EXPECT_EQ( reopen( out.get() )->entry( std::string( 4096, 'n' ) ).dataType(), IndexedIO::Int );

    // The bytes are null here as well, which with a valid read mode gives the IOException checked
    // next. An unusable mode has to be reported as an invalid argument instead.
    for ( IndexedIO::OpenMode mode : { 0u, 3u, 6u, 8u, 32u | IndexedIO::Read } )
    {
        EXPECT_THROW( openMemory( nullptr, IndexedIO::rootPath, mode ), InvalidArgumentException ) << mode;
    }
    EXPECT_EQ( errorOf( [] { openMemory( nullptr, IndexedIO::rootPath, readMode ); } ),
               "MemoryIndexedIO: no buffer to read from." );
    // Append without bytes starts empty; Write ignores the bytes it is given.
    MemoryIndexedIOPtr appended = new MemoryIndexedIO( nullptr, IndexedIO::rootPath, IndexedIO::Append );
    appended->write( "x", 1 );
    MemoryIndexedIOPtr written = new MemoryIndexedIO( appended->buffer(), IndexedIO::rootPath, writeMode );
    // `written` was given bytes that hold "x", so its absence shows that Write dropped them;
    // Append, given the same bytes below, keeps it.
    EXPECT_FALSE( written->hasEntry( "x" ) );
    MemoryIndexedIOPtr appendedAgain =
        new MemoryIndexedIO( appended->buffer(), IndexedIO::rootPath, IndexedIO::Append );
    EXPECT_TRUE( appendedAgain->hasEntry( "x" ) );
}

TEST( IndexedIOTest, NavigationSharesOneTree )
{
    MemoryIndexedIOPtr root = newStore();
    IndexedIOPtr a = root->subdirectory( "a", IndexedIO::CreateIfMissing );
    IndexedIOPtr b = a->createSubdirectory( "b" );
    b->write( "x", 1 );

    // Handles of the same class, on the same tree.
    EXPECT_TRUE( runTimeCast<MemoryIndexedIO>( b ) );
    // "x" was written through `b`, yet a handle reached afresh from the root sees it, because the
    // handles refer to the tree and do not hold copies of it.
    EXPECT_TRUE( root->directory( { "a", "b" } )->hasEntry( "x" ) );
    IndexedIO::EntryIDList path;
    b->path( path );
    EXPECT_EQ( path, ( IndexedIO::EntryIDList{ "a", "b" } ) );
    EXPECT_EQ( b->currentEntryId(), IndexedIO::EntryID( "b" ) );
    EXPECT_EQ( root->currentEntryId(), IndexedIO::EntryID( "" ) );
    EXPECT_EQ( b->parentDirectory()->parentDirectory()->currentEntryId(), IndexedIO::EntryID( "" ) );
    // The root has no parent and answers with null rather than an exception, so code that walks
    // upwards can use that as its end.
    EXPECT_FALSE( root->parentDirectory() );

    EXPECT_FALSE( a->subdirectory( "missing", IndexedIO::NullIfMissing ) );
    // The path breaks off at its second name; NullIfMissing then gives null for the whole path
    // instead of throwing on the way to "deeper".
    EXPECT_FALSE( root->directory( { "a", "missing", "deeper" }, IndexedIO::NullIfMissing ) );
    // Neither "c" nor "d" exists, so one call has to create both levels.
    EXPECT_TRUE( root->directory( { "c", "d" }, IndexedIO::CreateIfMissing ) );
    EXPECT_EQ( errorOf( [&] { a->createSubdirectory( "b" ); } ),
               "IndexedIO: \"b\" already exists in \"/a\"." );
    // Data is never replaced by navigation.
    EXPECT_FALSE( b->subdirectory( "x", IndexedIO::NullIfMissing ) );
    // NullIfMissing treats an entry of the wrong kind as absent, but CreateIfMissing must throw:
    // creating the directory would destroy the value of "x".
    EXPECT_THROW( b->subdirectory( "x", IndexedIO::CreateIfMissing ), IOException );
    EXPECT_EQ( b->entry( "x" ).dataType(), IndexedIO::Int );

    // A handle opened below the root sees its directory; buffer() still gives the whole tree.
    MemoryIndexedIOPtr inner = new MemoryIndexedIO( root->buffer(), { "a", "b" }, readMode );
    EXPECT_TRUE( inner->hasEntry( "x" ) );
    // Parsing the bytes and writing them again gives the same bytes, whichever directory the
    // handle was opened on.
    EXPECT_EQ( inner->buffer()->readable(), root->buffer()->readable() );
    EXPECT_THROW( openMemory( root->buffer(), { "a", "nothing" }, readMode ), IOException );
    // In write mode a missing root path is created, whereas the read above throws for one.
    MemoryIndexedIOPtr created = new MemoryIndexedIO( nullptr, { "p", "q" }, writeMode );
    EXPECT_TRUE( created->parentDirectory()->hasEntry( "q" ) );
}

// Entries are listed in the order in which they were first written, not by name. Replacing "z" and
// "m" changes their types but leaves them in first and second place.
TEST( IndexedIOTest, EntriesKeepTheirOrderAndReplacementsTheirPlace )
{
    MemoryIndexedIOPtr out = newStore();
    out->write( "z", 1 );
    out->createSubdirectory( "m" );
    out->write( "a", 2 );
    out->write( "z", std::string( "replaced" ) );
    // A write may replace a whole directory with data; the opposite, a directory over data, is
    // refused by subdirectory().
    out->write( "m", 3.0 );

    IndexedIO::EntryIDList names;
    MemoryIndexedIOPtr in = reopen( out.get() );
    in->entryIds( names );
    EXPECT_EQ( names, ( IndexedIO::EntryIDList{ "z", "m", "a" } ) );
    EXPECT_EQ( in->entry( "z" ).dataType(), IndexedIO::String );
    EXPECT_EQ( in->entry( "m" ).dataType(), IndexedIO::Double );

    out->createSubdirectory( "d1" );
    out->remove( "a" );
    out->createSubdirectory( "d2" );
    out->entryIds( names, IndexedIO::Directory );
    // "m" was created as a directory but holds a double by now, so the filter goes by the present
    // kind and lists it with the data below.
    EXPECT_EQ( names, ( IndexedIO::EntryIDList{ "d1", "d2" } ) );
    out->entryIds( names, IndexedIO::File );
    EXPECT_EQ( names, ( IndexedIO::EntryIDList{ "z", "m" } ) );
}

TEST( IndexedIOTest, HandlesOnRemovedDirectoriesStaySafe )
{
    MemoryIndexedIOPtr root = newStore();
    IndexedIOPtr a = root->createSubdirectory( "a" );
    IndexedIOPtr deep = a->createSubdirectory( "b" )->createSubdirectory( "c" );
    deep->write( "x", 1 );
    IndexedIOPtr other = root->createSubdirectory( "other" );

    // Only "a" is removed, but `deep` is two levels further down, so the removal has to reach the
    // handles on everything beneath it.
    root->remove( "a" );
    EXPECT_FALSE( root->hasEntry( "a" ) );
    int x = 0;
    // The message names the directory of the handle that was used, here "c", and not the ancestor
    // that was removed.
    const std::string removed = "IndexedIO: the directory \"c\" has been removed.";
    EXPECT_EQ( errorOf( [&] { deep->read( "x", x ); } ), removed );
    EXPECT_EQ( errorOf( [&] { deep->write( "y", 2 ); } ), removed );
    EXPECT_EQ( errorOf( [&] { deep->parentDirectory(); } ), removed );
    EXPECT_EQ( errorOf( [&] { a->subdirectory( "b" ); } ),
               "IndexedIO: the directory \"a\" has been removed." );
    // The name stays readable on a detached handle, which is what lets the errors above say which
    // directory is meant.
    EXPECT_EQ( deep->currentEntryId(), IndexedIO::EntryID( "c" ) );

    // A directory of the same name made afterwards is a new one.
    root->createSubdirectory( "a" );
    // A handle is tied to the directory itself and not to its path. If it looked the path up
    // again, it would quietly begin to work on the new "a".
    EXPECT_EQ( errorOf( [&] { a->hasEntry( "b" ); } ), "IndexedIO: the directory \"a\" has been removed." );

    // Replacing a directory with data, and removing everything, detach the same way.
    root->write( "other", 5 );
    EXPECT_THROW( other->write( "y", 1 ), IOException );
    IndexedIOPtr again = root->createSubdirectory( "again" );
    root->removeAll();
    EXPECT_THROW( again->hasEntry( "y" ), IOException );
    IndexedIO::EntryIDList names;
    root->entryIds( names );
    EXPECT_TRUE( names.empty() );
    EXPECT_EQ( errorOf( [&] { root->remove( "gone" ); } ), "IndexedIO: no entry \"gone\" in \"/\"." );
    // With false as the second argument a missing name is accepted silently; without it the same
    // call throws, as checked just before.
    root->remove( "gone", false );
}

TEST( IndexedIOTest, OpeningFromBytesIsUnaffectedByLaterChangesToThem )
{
    MemoryIndexedIOPtr out = newStore();
    const std::vector<float> values( 1000, 2.5f );
    out->write( "v", values.data(), values.size() );
    CharVectorDataPtr bytes = out->buffer();
    MemoryIndexedIOPtr in = new MemoryIndexedIO( bytes, IndexedIO::rootPath, readMode );

    // A store that still looked into these bytes would read zeros, or memory already given back
    // after the clear and shrink below. The fill comes first, so that stale data cannot pass for
    // the right values.
    std::fill( bytes->writable().begin(), bytes->writable().end(), 0 );
    bytes->writable().clear();
    bytes->writable().shrink_to_fit();
    std::vector<float> read;
    in->read( "v", read );
    EXPECT_EQ( read, values );
}

TEST( IndexedIOTest, LargeAndBorrowedArraysRoundTrip )
{
    // Large enough for the paths that treat big arrays specially.
    FloatVectorDataPtr owner = new FloatVectorData( std::vector<float>( 3 << 20 ) );
    std::vector<float> &values = owner->writable();
    for ( size_t i = 0; i < values.size(); ++i )
    {
        // The values run from -0.5 to 998.5 and then repeat. A float holds each of them exactly,
        // and neighbours differ, so shifted or missing blocks show up in the comparison.
        values[i] = float( i % 1000 ) - 0.5f;
    }
    // Taken before the first write, as the checks below count references against it.
    const int countBefore = owner->refCount();

    MemoryIndexedIOPtr out = newStore();
    out->write( "borrowed", values.data(), values.size(), owner );
    out->write( "copied", values.data(), values.size() );
    // Two arrays were written but only one reference was added: the store holds on to `owner` for
    // "borrowed", while "copied" has no tie to it.
    EXPECT_EQ( owner->refCount(), countBefore + 1 );
    MemoryIndexedIOPtr in = reopen( out.get() );
    out->remove( "borrowed" );
    // Removing the entry has to let go of the owner. `in` is still open at this point, so the
    // count also shows that the reopened store holds no reference.
    EXPECT_EQ( owner->refCount(), countBefore );

    for ( const char *name : { "borrowed", "copied" } )
    {
        std::vector<float> read = { 1.0f };
        in->read( name, read );
        EXPECT_TRUE( read == values ) << name;
    }
}

//////////////////////////////////////////////////////////////////////////
// Malformed bytes
//////////////////////////////////////////////////////////////////////////

namespace
{

// Builds store bytes field by field, with the padding of the layout.
class Bytes
{
public:
    // Size 6 takes in the NUL that ends the literal, which belongs to the magic bytes. With the
    // 16-bit version the header is 8 bytes long, and it is part of `bytes`, so offsets into the
    // vector are offsets into the store.
    Bytes() { raw( "TVKIO", 6 ).u16( 1 ); }
    // The other methods all append through this one and return the object, so that a store can be
    // written as one chain.
    Bytes &raw( const void *data, size_t size )
    {
        bytes.insert( bytes.end(), static_cast<const char *>( data ),
                      static_cast<const char *>( data ) + size );
        return *this;
    }
    Bytes &u8( uint8_t v ) { return raw( &v, 1 ); }
    // Integers are copied as they lie in memory, which matches the layout on a little-endian
    // machine.
    Bytes &u16( uint16_t v ) { return raw( &v, 2 ); }
    Bytes &u32( uint32_t v ) { return raw( &v, 4 ); }
    Bytes &u64( uint64_t v ) { return raw( &v, 8 ); }
    // The length is cut to 16 bits, so `n` may have at most 65535 bytes. Cases that need a false
    // length write it with u16() and add the characters with raw().
    Bytes &name( const std::string &n ) { return u16( uint16_t( n.size() ) ).raw( n.data(), n.size() ); }
    // `entries` is only the number claimed; the caller appends the children, or leaves them out to
    // make a count that lies.
    Bytes &directory( const std::string &n, uint32_t entries ) { return name( n ).u8( 0 ).u32( entries ); }
    // Writes everything up to the first element and leaves the elements to the caller. For a first
    // entry "a" the name ends at byte 15, kind and type at 17 and the count at 25, so seven zeros
    // bring the elements to byte 32.
    Bytes &array( const std::string &n, IndexedIO::DataType type, uint64_t count )
    {
        name( n ).u8( 1 ).u8( type ).u64( count );
        while ( bytes.size() % 8 )
        {
            u8( 0 );
        }
        return *this;
    }
    std::vector<char> bytes;
};

std::string repeated( const std::string &s, size_t times )
{
    std::string result;
    for ( size_t i = 0; i < times; ++i )
    {
        result += s;
    }
    return result;
}

// The message must begin with the general prefix but need only contain `reason`, so a case may
// give the byte position or leave it out.
void expectMalformed( const std::vector<char> &bytes, const std::string &reason )
{
    const std::string error =
        errorOf( [&] { openMemory( bytesOf( bytes ), IndexedIO::rootPath, readMode ); } );
    // rfind with position 0 can match only at the very start, which makes this a test for a
    // prefix.
    EXPECT_EQ( error.rfind( "IndexedIO: malformed store: ", 0 ), 0u ) << error;
    EXPECT_NE( error.find( reason ), std::string::npos ) << error;
}

} // namespace

// The store mixes a nested directory, a string, a string array, a padded array and a final scalar,
// so that the cuts fall inside many kinds of field.
TEST( IndexedIOTest, EveryTruncationOfAValidStoreIsRefused )
{
    MemoryIndexedIOPtr out = newStore();
    IndexedIOPtr d = out->createSubdirectory( "dir" );
    d->write( "s", std::string( "text" ) );
    const std::string strings[] = { "", "ab" };
    d->write( "strings", strings, 2 );
    const double values[] = { 1, 2, 3 };
    out->write( "doubles", values, 3 );
    out->write( "h", half( 1 ) );
    const std::vector<char> valid = out->buffer()->readable();

    // If the full bytes were refused too, the refusals in the loop would prove nothing.
    ASSERT_NO_THROW( openMemory( bytesOf( valid ), IndexedIO::rootPath, readMode ) );
    for ( size_t length = 0; length < valid.size(); ++length )
    {
        SCOPED_TRACE( length );
        const std::vector<char> truncated( valid.begin(), valid.begin() + length );
        // Only the type of the exception is checked, as the reason depends on the field in which
        // the cut falls.
        EXPECT_THROW( openMemory( bytesOf( truncated ), IndexedIO::rootPath, readMode ), IOException );
    }
    std::vector<char> longer = valid;
    // Even a single zero byte after the root directory is an error, reported at the first byte
    // that is left over.
    longer.push_back( 0 );
    expectMalformed( longer,
                     "1 bytes follow the root directory (at byte " + std::to_string( valid.size() ) + ")" );
}

TEST( IndexedIOTest, MalformedBytesAreRefused )
{
    // 2^60 elements of 4 bytes are 2^62 bytes, which still fits 64 bits; the case with ~uint64_t(
    // 0 ) is the one where the multiplication itself overflows.
    const uint64_t huge = uint64_t( 1 ) << 60;
    const std::vector<char> badMagic = { 'T', 'V', 'K', 'I', 'X', 0, 1, 0, 0, 0, 0, 0 };
    Bytes wrongVersion;
    // Bytes 0 to 5 are the magic, so index 6 is the low byte of the version.
    wrongVersion.bytes[6] = 2;
    wrongVersion.u32( 0 );
    Bytes padded;
    padded.u32( 1 ).array( "a", IndexedIO::UCharArray, 1 ).u8( 1 );
    // The single element is at byte 32, the last of 33, so this sets byte 31, the final byte of
    // the padding.
    padded.bytes[padded.bytes.size() - 2] = 1;

    struct Case
    {
        const char *what;
        std::vector<char> bytes;
        std::string reason;
    };
    // Each case breaks one rule and leaves the bytes before it valid, so the reader gets as far as
    // that rule. Three entries claimed with one present fail at the second name's length. The
    // count 16777217 has no entries after it, yet the limit is reported and not a truncation, so
    // it is checked first. For ~0 doubles, count times 8 wraps to 2^64 - 8, so a plain product
    // would not give the true size. The 4096 line breaks are quoted as 256 escapes, leaving 3840
    // bytes.
    const Case cases[] = {
        { "bad magic", badMagic, "it does not start with the store's magic bytes (at byte 0)" },
        { "wrong version", wrongVersion.bytes, "version 2 is not supported (at byte 6)" },
        { "lying entry count", Bytes().u32( 3 ).directory( "a", 0 ).bytes, "truncated name length" },
        { "entry count above the limit", Bytes().u32( ( 1u << 24 ) + 1 ).bytes,
          "entry count 16777217 is above 16777216" },
        { "empty name", Bytes().u32( 1 ).u16( 0 ).bytes, "name length 0 is not between 1 and 4096" },
        { "long name", Bytes().u32( 1 ).u16( 4097 ).bytes, "name length 4097 is not between 1 and 4096" },
        { "name longer than the bytes", Bytes().u32( 1 ).u16( 50 ).raw( "abc", 3 ).bytes, "truncated name" },
        { "NUL in a name", Bytes().u32( 1 ).u16( 3 ).raw( "a\0b", 3 ).u8( 0 ).u32( 0 ).bytes,
          "a name holds a NUL byte" },
        { "duplicate names", Bytes().u32( 2 ).directory( "a", 0 ).directory( "a", 0 ).bytes,
          "the name \"a\" appears twice in one directory" },
        { "duplicate longest names of line breaks",
          Bytes()
              .u32( 2 )
              .directory( std::string( 4096, '\n' ), 0 )
              .directory( std::string( 4096, '\n' ), 0 )
              .bytes,
          "the name \"" + repeated( "\\n", 256 ) +
              "\" [... 3840 more bytes] appears twice in one directory (at" },
        { "unknown kind", Bytes().u32( 1 ).name( "a" ).u8( 2 ).bytes, "entry kind 2 is unknown" },
        { "invalid data type", Bytes().u32( 1 ).name( "a" ).u8( 1 ).u8( 0 ).bytes, "data type 0 is unknown" },
        { "unknown data type", Bytes().u32( 1 ).name( "a" ).u8( 1 ).u8( 25 ).bytes,
          "data type 25 is unknown" },
        { "truncated scalar", Bytes().u32( 1 ).name( "a" ).u8( 1 ).u8( IndexedIO::Double ).u32( 0 ).bytes,
          "truncated payload" },
        { "lying array count", Bytes().u32( 1 ).array( "a", IndexedIO::FloatArray, huge ).u32( 0 ).bytes,
          "array count 1152921504606846976 exceeds the remaining 4 bytes" },
        { "array count that overflows",
          Bytes().u32( 1 ).array( "a", IndexedIO::DoubleArray, ~uint64_t( 0 ) ).bytes,
          "exceeds the remaining 0 bytes" },
        { "lying string count", Bytes().u32( 1 ).array( "a", IndexedIO::StringArray, huge ).u32( 0 ).bytes,
          "array count 1152921504606846976 exceeds the remaining 4 bytes" },
        { "lying string length",
          Bytes().u32( 1 ).name( "a" ).u8( 1 ).u8( IndexedIO::String ).u32( 100 ).u32( 0 ).bytes,
          "string length 100 exceeds the remaining 4 bytes" },
        { "nonzero padding", padded.bytes, "array padding is not zero" },
        { "trailing bytes", Bytes().u32( 0 ).u8( 7 ).u8( 7 ).bytes,
          "2 bytes follow the root directory (at byte 12)" },
    };
    for ( const Case &c : cases )
    {
        SCOPED_TRACE( c.what );
        expectMalformed( c.bytes, c.reason );
    }
}

TEST( IndexedIOTest, NestingIsBounded )
{
    // The root is not counted. For depth 256 the loop adds 255 directories with one entry each,
    // and the empty one after it is the 256th.
    auto nested = []( unsigned depth )
    {
        Bytes b;
        b.u32( 1 );
        for ( unsigned i = 1; i < depth; ++i )
        {
            b.directory( "d", 1 );
        }
        b.directory( "d", 0 );
        return b.bytes;
    };
    EXPECT_NO_THROW( openMemory( bytesOf( nested( 256 ) ), IndexedIO::rootPath, readMode ) );
    expectMalformed( nested( 257 ), "directories nest deeper than 256" );
    // A huge depth is refused at the limit, long before the stack could suffer.
    expectMalformed( nested( 100000 ), "directories nest deeper than 256" );

    // Writing cannot make what reading would refuse.
    MemoryIndexedIOPtr out = newStore();
    // 256 names reach exactly the deepest level allowed, so one more directory has to fail.
    IndexedIO::EntryIDList path( 256, "d" );
    IndexedIOPtr deepest = out->directory( path, IndexedIO::CreateIfMissing );
    EXPECT_THROW( deepest->createSubdirectory( "d" ), IOException );
    // The refused directory must leave nothing behind in the tree, or these bytes would nest 257
    // deep and be rejected.
    EXPECT_NO_THROW( reopen( out.get() ) );
}

TEST( IndexedIOTest, NamesInErrorsAreBoundedAndEscaped )
{
    MemoryIndexedIOPtr out = newStore();
    const std::string escapes( 5000, '\x1b' );
    // Caught by hand because errorOf() expects an IOException and a bad name is an
    // InvalidArgumentException. Of the 5000 bytes 256 are quoted, each as a four-character escape,
    // and 4744 are counted.
    try
    {
        out->write( escapes, 1 );
        ADD_FAILURE() << "no exception";
    }
    catch ( const InvalidArgumentException &e )
    {
        EXPECT_EQ( std::string( e.what() ), "IndexedIO: \"" + repeated( "\\x1b", 256 ) +
                                                "\" [... 4744 more bytes] is not a valid entry name (1 to "
                                                "4096 bytes, no NUL)." );
    }

    // The deepest path of the longest names is a megabyte; its errors stay short.
    const std::string longest( 4096, 'd' );
    out->directory( IndexedIO::EntryIDList( 256, longest ), IndexedIO::CreateIfMissing );
    ConstIndexedIOPtr deepest = reopen( out.get() )->directory( IndexedIO::EntryIDList( 256, longest ) );
    // The path is 256 times a slash and 4096 letters, 1048832 bytes. The first 256 shown are the
    // slash and 255 letters, which leaves 1048576. The tab in the short name is escaped as well.
    EXPECT_EQ( errorOf( [&] { deepest->entry( "x\ty" ); } ),
               "IndexedIO: no entry \"x\\ty\" in \"/" + std::string( 255, 'd' ) + "\" [... " +
                   std::to_string( 256 * 4097 - 256 ) + " more bytes]." );
    int value = 0;
    // This message quotes both a longest name and a long path. With each cut to 256 bytes it stays
    // under the limit, whereas the full texts would take about a megabyte.
    EXPECT_LT( errorOf( [&] { deepest->parentDirectory()->read( longest, value ); } ).size(), 1200u );
}

//////////////////////////////////////////////////////////////////////////
// Files
//////////////////////////////////////////////////////////////////////////

namespace
{

using TestFiles::fileBytes;
using TestFiles::scratchDirectory;

// Counts what lies directly in `dir`, subdirectories included but not their contents. The file
// tests use it to show that no temporary file was left next to the store.
size_t fileCount( const std::filesystem::path &dir )
{
    size_t count = 0;
    for ( auto it = std::filesystem::directory_iterator( dir ); it != std::filesystem::directory_iterator();
          ++it )
    {
        ++count;
    }
    return count;
}

} // namespace

TEST( IndexedIOTest, FilesRoundTripAndAppend )
{
    const std::filesystem::path dir = scratchDirectory( "FilesRoundTripAndAppend" );
    const std::string fileName = ( dir / "store.tvo" ).string();
    {
        // The handle starts inside "top", which write mode creates, so the entries below land in
        // /top and not in the root.
        FileIndexedIOPtr out = new FileIndexedIO( fileName, { "top" }, writeMode );
        out->write( "n", 42 );
        const float values[] = { 1, 2 };
        out->createSubdirectory( "sub" )->write( "v", values, 2 );
        EXPECT_EQ( out->fileName(), fileName );
        // Written when the last handle goes.
    }
    EXPECT_TRUE( FileIndexedIO::isStoreFile( fileName ) );
    {
        FileIndexedIOPtr append = new FileIndexedIO( fileName, IndexedIO::rootPath, IndexedIO::Append );
        // Changes made through a handle on a subdirectory belong to the same store, so the flush
        // on `append` writes them too.
        append->subdirectory( "top" )->write( "added", std::string( "yes" ) );
        append->flush();
    }
    FileIndexedIOPtr in = new FileIndexedIO( fileName, { "top" }, readMode );
    int n = 0;
    in->read( "n", n );
    EXPECT_EQ( n, 42 );
    std::vector<float> v;
    // "sub" dates from the first session, so finding it shows that appending kept the old contents
    // beside the new entry.
    in->subdirectory( "sub" )->read( "v", v );
    EXPECT_EQ( v, ( std::vector<float>{ 1, 2 } ) );
    std::string added;
    in->read( "added", added );
    EXPECT_EQ( added, "yes" );
    EXPECT_TRUE( runTimeCast<FileIndexedIO>( in->subdirectory( "sub" ) ) );
    // Reading does not write; flush on a read-only store does nothing.
    in->flush();
    EXPECT_EQ( fileCount( dir ), 1u );

    // Write starts afresh; Append of a missing file starts empty and creates it.
    FileIndexedIOPtr( new FileIndexedIO( fileName, IndexedIO::rootPath, writeMode ) )->flush();
    EXPECT_FALSE(
        FileIndexedIOPtr( new FileIndexedIO( fileName, IndexedIO::rootPath, readMode ) )->hasEntry( "top" ) );
    const std::string fresh = ( dir / "fresh.tvo" ).string();
    // The temporary handle goes at the end of the statement, and that alone has to create the
    // file, even though nothing was written to the store.
    FileIndexedIOPtr( new FileIndexedIO( fresh, IndexedIO::rootPath, IndexedIO::Append ) );
    EXPECT_TRUE( FileIndexedIO::isStoreFile( fresh ) );
}

TEST( IndexedIOTest, FileErrorsNameTheFile )
{
    const std::filesystem::path dir = scratchDirectory( "FileErrorsNameTheFile" );
    const std::string missing = ( dir / "missing.tvo" ).string();
    EXPECT_EQ( errorOf( [&] { openFile( missing, IndexedIO::rootPath, readMode ); } ),
               "FileIndexedIO: cannot read \"" + missing + "\": No such file or directory." );
    EXPECT_FALSE( FileIndexedIO::isStoreFile( missing ) );

    const std::string bad = ( dir / "bad.tvo" ).string();
    // The temporary stream closes at the end of the statement, so the file is complete before it
    // is opened below. Its five bytes lack the NUL of the magic, so even the first check of the
    // reader fails.
    std::ofstream( bad ) << "TVKIO";
    EXPECT_FALSE( FileIndexedIO::isStoreFile( bad ) );
    EXPECT_EQ(
        errorOf( [&] { openFile( bad, IndexedIO::rootPath, readMode ); } ),
        "FileIndexedIO: cannot read \"" + bad +
            "\": IndexedIO: malformed store: it does not start with the store's magic bytes (at byte 0)." );
    // A malformed file opened for appending is refused and left as it was.
    EXPECT_THROW( openFile( bad, IndexedIO::rootPath, IndexedIO::Append ), IOException );
    // The refused handle must not write on its way out, or the damaged file would be replaced by
    // an empty store and its contents lost.
    EXPECT_EQ( fileBytes( bad ), ( std::vector<char>{ 'T', 'V', 'K', 'I', 'O' } ) );

    // A failed open for writing writes nothing.
    const std::string never = ( dir / "never.tvo" ).string();
    EXPECT_THROW( openFile( never, { "" }, writeMode ), InvalidArgumentException );
    EXPECT_FALSE( std::filesystem::exists( never ) );

    const std::string noDirectory = ( dir / "no" / "such" / "store.tvo" ).string();
    // Opening for writing does not touch the disk, so a path that cannot be written shows up only
    // at the flush.
    FileIndexedIOPtr out = new FileIndexedIO( noDirectory, IndexedIO::rootPath, writeMode );
    EXPECT_EQ( errorOf( [&] { out->flush(); } ),
               "FileIndexedIO: cannot write \"" + noDirectory + "\": No such file or directory." );
    // The same failure when the last handle goes is reported as a message.
    CapturingMessageHandlerPtr messages = new CapturingMessageHandler;
    {
        MessageHandler::Scope scope( messages );
        // The failed flush left the changes pending, so dropping the last handle tries once more.
        // This has to happen while the scope is in place, for the message to reach the capturing
        // handler.
        out = nullptr;
    }
    // An ASSERT, because the checks below index the first message and must not run on an empty
    // list.
    ASSERT_EQ( messages->messages().size(), 1u );
    EXPECT_EQ( messages->messages()[0].level, Msg::Error );
    EXPECT_EQ( messages->messages()[0].message,
               "FileIndexedIO: cannot write \"" + noDirectory + "\": No such file or directory." );
}

TEST( IndexedIOTest, FilesAreReplacedAtomically )
{
    const std::filesystem::path dir = scratchDirectory( "FilesAreReplacedAtomically" );
    const std::string fileName = ( dir / "store.tvo" ).string();
    {
        FileIndexedIOPtr out = new FileIndexedIO( fileName, IndexedIO::rootPath, writeMode );
        out->write( "version", 1 );
    }
    // Gives the file a mode of its own choosing, so that the check further down can tell whether a
    // replacement takes over the permissions of the file it replaces.
    std::filesystem::permissions( fileName, std::filesystem::perms( 0640 ) );
    const std::vector<char> oldBytes = fileBytes( fileName );

    // A reader that opened the old file keeps reading all of it: the new file is another one.
    std::ifstream oldReader( fileName, std::ios::binary );
    {
        FileIndexedIOPtr out = new FileIndexedIO( fileName, IndexedIO::rootPath, writeMode );
        const std::vector<double> big( 100000, 1.0 );
        out->write( "big", big.data(), big.size() );
        out->flush();
    }
    // The reading happens after the flush. Had the store been rewritten in place, the old reader
    // would now see the new bytes or a mixture.
    const std::vector<char> seenByOldReader( ( std::istreambuf_iterator<char>( oldReader ) ),
                                             std::istreambuf_iterator<char>() );
    EXPECT_EQ( seenByOldReader, oldBytes );
    EXPECT_TRUE(
        FileIndexedIOPtr( new FileIndexedIO( fileName, IndexedIO::rootPath, readMode ) )->hasEntry( "big" ) );
    EXPECT_EQ( std::filesystem::status( fileName ).permissions(), std::filesystem::perms( 0640 ) );
    EXPECT_EQ( fileCount( dir ), 1u );

    // A write that fails half way (the file size limit stops it) leaves the old file as it was, and no
    // temporary file behind.
    const std::vector<char> before = fileBytes( fileName );
    {
        FileIndexedIOPtr out = new FileIndexedIO( fileName, IndexedIO::rootPath, writeMode );
        // 2^20 doubles are 8 MiB, far above the limit of 65536 bytes set below, so the write is
        // sure to stop part of the way through.
        const std::vector<double> big( 1 << 20, 2.0 );
        out->write( "bigger", big.data(), big.size() );

        struct rlimit limit;
        ASSERT_EQ( getrlimit( RLIMIT_FSIZE, &limit ), 0 );
        // Lowers only the soft limit. The hard limit is kept, as an ordinary process could not
        // raise it again afterwards.
        const struct rlimit small = { 1 << 16, limit.rlim_max };
        // By default this signal ends the process when a write passes the limit. Ignored, it lets
        // the write fail with the error "File too large", which the store can report.
        void ( *previous )( int ) = signal( SIGXFSZ, SIG_IGN );
        ASSERT_EQ( setrlimit( RLIMIT_FSIZE, &small ), 0 );
        // The message is stored and compared only after the limit and the signal handler are
        // restored, so that the test's own output does not run under the limit.
        const std::string error = errorOf( [&] { out->flush(); } );
        setrlimit( RLIMIT_FSIZE, &limit );
        signal( SIGXFSZ, previous );
        EXPECT_EQ( error, "FileIndexedIO: cannot write \"" + fileName + "\": File too large." );
        // Without this, dropping `out` would write again, now with the normal limit. That would
        // succeed and replace the file whose old bytes are compared next.
        out->discardChanges();
    }
    EXPECT_EQ( fileBytes( fileName ), before );
    EXPECT_EQ( fileCount( dir ), 1u );

    // So does a failing rename (here onto a directory that is in the way).
    const std::filesystem::path blocked = dir / "blocked.tvo";
    // Creates both directories; "inside" makes the obstacle non-empty, and finding it afterwards
    // shows that nothing was cleared out of the way.
    std::filesystem::create_directories( blocked / "inside" );
    FileIndexedIOPtr out = new FileIndexedIO( blocked.string(), IndexedIO::rootPath, writeMode );
    EXPECT_THROW( out->flush(), IOException );
    // Keeps the handle from trying the same write again when it goes out of scope.
    out->discardChanges();
    EXPECT_TRUE( std::filesystem::is_directory( blocked / "inside" ) );
    // The two are store.tvo and blocked.tvo; a temporary file left by the failed rename would make
    // three.
    EXPECT_EQ( fileCount( dir ), 2u );
}

TEST( IndexedIOTest, StoresWithTheLongestNamesAreWrittenAndLeaveNothingElse )
{
    const std::filesystem::path dir = scratchDirectory( "LongNames" );
    // The name has 250 bytes. Common file systems allow 255, so a temporary name made by adding a
    // longer suffix to it could not be created.
    const std::string name = std::string( 246, 's' ) + ".tvo";
    const std::string fileName = ( dir / name ).string();
    // The first round creates the file and the second replaces it, so both ways of writing meet
    // the long name.
    for ( int version = 1; version <= 2; ++version )
    {
        FileIndexedIOPtr out = new FileIndexedIO( fileName, IndexedIO::rootPath, writeMode );
        out->write( "version", version );
        out->flush();
    }
    EXPECT_EQ( fileCount( dir ), 1u );
    FileIndexedIOPtr in = new FileIndexedIO( fileName, IndexedIO::rootPath, readMode );
    int version = 0;
    in->read( "version", version );
    EXPECT_EQ( version, 2 );
}
