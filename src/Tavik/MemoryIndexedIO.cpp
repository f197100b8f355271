#include "Tavik/MemoryIndexedIO.h"

#include "Tavik/ErrorText.h"

#include "IndexedIOTree.h"

namespace Tavik
{

namespace
{

RunTimeTypedDescription<MemoryIndexedIO> g_description;

// Appends into a vector reserved to the final size, so nothing is cleared first or moved later.
class VectorSink : public ByteSink
{
public:
    explicit VectorSink( std::vector<char> &bytes ) : m_bytes( bytes ) {}

protected:
    void write( const char *data, size_t size ) override
    {
        m_bytes.insert( m_bytes.end(), data, data + size );
    }

private:
    std::vector<char> &m_bytes;
};

boost::intrusive_ptr<IndexedIO::Tree> openTree( const ConstCharVectorDataPtr &buffer,
                                                IndexedIO::OpenMode mode )
{
    IndexedIO::checkOpenMode( mode, "MemoryIndexedIO" );
    boost::intrusive_ptr<IndexedIO::Tree> tree = new IndexedIO::Tree;
    const bool hasBytes = buffer && !buffer->readable().empty();
    if ( mode & IndexedIO::Write || ( mode & IndexedIO::Append && !hasBytes ) )
    {
        return tree;
    }
    if ( !buffer )
    {
        throw IOException( errorText( "MemoryIndexedIO", "no buffer to read from" ) );
    }
    // Payloads point into the buffer. Holding a copy (which shares the storage) rather than the
    // caller's object means that a later change through the caller's object copies the storage
    // instead of moving it under the tree.
    ConstCharVectorDataPtr bytes = buffer->copy();
    tree->root = parse( bytes->readable().data(), bytes->readable().size(), bytes );
    return tree;
}

} // namespace

MemoryIndexedIO::MemoryIndexedIO( ConstCharVectorDataPtr buffer, const IndexedIO::EntryIDList &root,
                                  IndexedIO::OpenMode mode )
    : IndexedIO( openTree( buffer, mode ), root, mode )
{
}

MemoryIndexedIO::MemoryIndexedIO( boost::intrusive_ptr<Tree> tree, Node *node, IndexedIO::OpenMode mode )
    : IndexedIO( std::move( tree ), node, mode )
{
}

MemoryIndexedIO::~MemoryIndexedIO() = default;

IndexedIOPtr MemoryIndexedIO::duplicate( Node *node ) const
{
    return new MemoryIndexedIO( tree(), node, openMode() );
}

CharVectorDataPtr MemoryIndexedIO::buffer() const
{
    CharVectorDataPtr result = new CharVectorData;
    std::vector<char> &bytes = result->writable();
    const size_t size = size_t( serialisedSize( tree()->root.get() ) );
    bytes.reserve( size );
    if ( size >= largeArraySize )
    {
        adviseHugePages( bytes.data(), size );
    }
    VectorSink sink( bytes );
    serialise( tree()->root.get(), sink );
    return result;
}

} // namespace Tavik
