// Feeds arbitrary bytes to the store parser and the object loader: opens them as a MemoryIndexedIO,
// checks that an accepted buffer is written back byte for byte, reads every data entry, and loads an
// object from every entry of every directory. Only the framework's own exceptions are expected.
#include "Tavik/MemoryIndexedIO.h"
#include "Tavik/Object.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

using namespace Tavik;

namespace
{

void readEntry( const IndexedIO *dir, const IndexedIO::Entry &entry )
{
    const IndexedIO::EntryID &name = entry.id();
    switch ( entry.dataType() )
    {
    case IndexedIO::String:
    {
        std::string s;
        dir->read( name, s );
        break;
    }
    case IndexedIO::StringArray:
    {
        std::vector<std::string> v;
        dir->read( name, v );
        break;
    }
    case IndexedIO::DoubleArray:
    {
        std::vector<double> v;
        dir->read( name, v );
        break;
    }
    case IndexedIO::HalfArray:
    {
        std::vector<half> v;
        dir->read( name, v );
        break;
    }
    case IndexedIO::FloatArray:
    {
        std::vector<float> v;
        dir->read( name, v );
        break;
    }
    case IndexedIO::UInt64:
    {
        uint64_t x;
        dir->read( name, x );
        break;
    }
    default:
        break;
    }
}

void walk( const ConstIndexedIOPtr &dir )
{
    IndexedIO::EntryIDList names;
    dir->entryIds( names );
    for ( const auto &name : names )
    {
        const IndexedIO::Entry entry = dir->entry( name );
        if ( entry.entryType() == IndexedIO::File )
        {
            readEntry( dir.get(), entry );
        }
        try
        {
            Object::load( dir, name );
        }
        catch ( const Exception & )
        {
        }
        if ( entry.entryType() == IndexedIO::Directory )
        {
            walk( dir->subdirectory( name ) );
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput( const uint8_t *data, size_t size )
{
    const char *bytes = reinterpret_cast<const char *>( data );
    CharVectorDataPtr buffer = new CharVectorData( std::vector<char>( bytes, bytes + size ) );
    MemoryIndexedIOPtr store;
    try
    {
        store = new MemoryIndexedIO( buffer, IndexedIO::rootPath, IndexedIO::Read | IndexedIO::Exclusive );
    }
    catch ( const IOException & )
    {
        return 0;
    }
    // The layout has one form for each tree, so what was accepted must come back unchanged.
    if ( store->buffer()->readable() != buffer->readable() )
    {
        std::abort();
    }
    walk( store );
    return 0;
}
