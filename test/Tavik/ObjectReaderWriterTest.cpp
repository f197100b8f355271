#include "Tavik/Tavik.h"
#include "helpers/TestFiles.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <sys/stat.h>

using namespace Tavik;

namespace
{

using TestFiles::fileBytes;
using TestFiles::scratchDirectory;

} // namespace

TEST( ObjectReaderWriterTest, ObjectsRoundTripThroughTheRegistries )
{
    const std::filesystem::path dir = scratchDirectory( "RoundTrip" );
    const std::string fileName = ( dir / "thing.tvo" ).string();

    FloatVectorDataPtr shared = new FloatVectorData( { 1, 2, 3 } );
    CompoundObjectPtr object = new CompoundObject;
    // One object is stored under two names. Equality by value could not tell a shared object from
    // two copies, so the pointers of "a" and "b" are compared after loading.
    object->members()["a"] = shared;
    object->members()["b"] = shared;
    object->members()["name"] = new StringData( "thing" );

    WriterPtr writer = Writer::create( object, fileName );
    ASSERT_TRUE( runTimeCast<ObjectWriter>( writer ) );
    writer->write();
    EXPECT_TRUE( ObjectReader::canRead( fileName ) );

    ReaderPtr reader = Reader::create( fileName );
    ASSERT_TRUE( runTimeCast<ObjectReader>( reader ) );
    CompoundObjectPtr loaded = runTimeCast<CompoundObject>( reader->read() );
    ASSERT_TRUE( loaded );
    EXPECT_TRUE( loaded->isEqualTo( object.get() ) );
    EXPECT_EQ( loaded->members()["a"], loaded->members()["b"] );

    CompoundObjectPtr header = reader->readHeader();
    const StringData *typeName = header->member<StringData>( "typeName" );
    ASSERT_TRUE( typeName );
    EXPECT_EQ( typeName->readable(), "CompoundObject" );

    // The store holds exactly the documented entries.
    FileIndexedIOPtr io = new FileIndexedIO( fileName, IndexedIO::rootPath, IndexedIO::Read );
    IndexedIO::EntryIDList names;
    io->entryIds( names );
    EXPECT_EQ( names, ( IndexedIO::EntryIDList{ "object", "header" } ) );

    std::vector<std::string> extensions;
    Reader::supportedExtensions( ObjectReader::staticTypeId(), extensions );
    EXPECT_EQ( extensions, std::vector<std::string>{ "tvo" } );
    // The vector still holds "tvo" from the reader call, so this call has to replace the contents,
    // not append.
    Writer::supportedExtensions( ObjectWriter::staticTypeId(), extensions );
    EXPECT_EQ( extensions, std::vector<std::string>{ "tvo" } );
}

TEST( ObjectReaderWriterTest, FailuresLeaveThePreviousFile )
{
    const std::filesystem::path dir = scratchDirectory( "Failures" );
    const std::string fileName = ( dir / "thing.tvo" ).string();
    ObjectWriterPtr( new ObjectWriter( new IntData( 1 ), fileName ) )->write();
    const std::vector<char> before = fileBytes( fileName );

    // A graph that cannot be stored.
    CompoundObjectPtr cyclic = new CompoundObject;
    cyclic->members()["self"] = cyclic;
    EXPECT_THROW( ObjectWriterPtr( new ObjectWriter( cyclic, fileName ) )->write(), IOException );
    // The compound holds a counted pointer to itself; without this clear its count would never
    // reach zero.
    cyclic->members().clear();
    EXPECT_EQ( fileBytes( fileName ), before );
    // One entry means that the failed write left no partial or temporary file beside the old one.
    EXPECT_EQ(
        std::distance( std::filesystem::directory_iterator( dir ), std::filesystem::directory_iterator() ),
        1 );
    EXPECT_EQ( runTimeCast<IntData>( ObjectReaderPtr( new ObjectReader( fileName ) )->read() )->readable(),
               1 );

    // Files that are not stores are not read as such.
    const std::string text = ( dir / "text.tvo" ).string();
    // The unnamed stream is closed at the end of the statement, so the text is on disk before
    // canRead() looks.
    std::ofstream( text ) << "not a store";
    EXPECT_FALSE( ObjectReader::canRead( text ) );
    EXPECT_THROW( ObjectReaderPtr( new ObjectReader( text ) )->read(), IOException );
    EXPECT_FALSE( ObjectReader::canRead( ( dir / "missing.tvo" ).string() ) );
}

// A FIFO would block the open until something wrote to it: it is refused unopened.
TEST( ObjectReaderWriterTest, AFifoIsRefusedUnopened )
{
    const std::filesystem::path dir = scratchDirectory( "Fifo" );
    const std::string fifo = ( dir / "fifo.tvo" ).string();
    ASSERT_EQ( mkfifo( fifo.c_str(), 0644 ), 0 );
    EXPECT_FALSE( ObjectReader::canRead( fifo ) );
    try
    {
        Reader::create( fifo );
        ADD_FAILURE() << "no exception";
    }
    catch ( const IOException &e )
    {
        EXPECT_EQ( std::string( e.what() ),
                   "Failed to open file \"" + fifo + "\". It is not a regular file." );
    }
    try
    {
        ObjectReaderPtr( new ObjectReader( fifo ) )->read();
        ADD_FAILURE() << "no exception";
    }
    catch ( const IOException &e )
    {
        EXPECT_EQ( std::string( e.what() ),
                   "FileIndexedIO: cannot read \"" + fifo + "\": it is not a regular file." );
    }
}
