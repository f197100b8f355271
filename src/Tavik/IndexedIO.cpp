#include "Tavik/IndexedIO.h"

#include "IndexedIOTree.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <type_traits>

#include <sys/mman.h>

// The payloads are kept in their stored encoding and copied with memcpy, which is only right on a
// little-endian machine.
static_assert( __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the store's byte layout is little-endian" );

namespace Tavik
{

const IndexedIO::EntryIDList IndexedIO::rootPath;

namespace
{

RunTimeTypedDescription<IndexedIO> g_description;

} // namespace

//////////////////////////////////////////////////////////////////////////
// Format helpers
//////////////////////////////////////////////////////////////////////////

namespace IndexedIOFormat
{

bool isValidDataType( unsigned type )
{
    return type >= IndexedIO::Float && type <= IndexedIO::StringArray;
}

bool isArray( IndexedIO::DataType type )
{
    return type != IndexedIO::Invalid && type % 2 == 0;
}

size_t elementSize( IndexedIO::DataType type )
{
    switch ( type )
    {
    case IndexedIO::Float:
    case IndexedIO::FloatArray:
    case IndexedIO::Int:
    case IndexedIO::IntArray:
    case IndexedIO::UInt:
    case IndexedIO::UIntArray:
        return 4;
    case IndexedIO::Double:
    case IndexedIO::DoubleArray:
    case IndexedIO::Int64:
    case IndexedIO::Int64Array:
    case IndexedIO::UInt64:
    case IndexedIO::UInt64Array:
        return 8;
    case IndexedIO::Half:
    case IndexedIO::HalfArray:
    case IndexedIO::Short:
    case IndexedIO::ShortArray:
    case IndexedIO::UShort:
    case IndexedIO::UShortArray:
        return 2;
    case IndexedIO::Char:
    case IndexedIO::CharArray:
    case IndexedIO::UChar:
    case IndexedIO::UCharArray:
        return 1;
    default:
        return 0;
    }
}

const char *dataTypeName( IndexedIO::DataType type )
{
    static const char *names[] = { "Invalid",    "Float",      "FloatArray",  "Double",      "DoubleArray",
                                   "Half",       "HalfArray",  "Int",         "IntArray",    "UInt",
                                   "UIntArray",  "Char",       "CharArray",   "UChar",       "UCharArray",
                                   "Short",      "ShortArray", "UShort",      "UShortArray", "Int64",
                                   "Int64Array", "UInt64",     "UInt64Array", "String",      "StringArray" };
    return isValidDataType( type ) ? names[type] : names[0];
}

} // namespace IndexedIOFormat

using namespace IndexedIOFormat;

//////////////////////////////////////////////////////////////////////////
// Node and Tree
//////////////////////////////////////////////////////////////////////////

void intrusive_ptr_add_ref( IndexedIO::Tree *tree )
{
    tree->addRef();
}

void intrusive_ptr_release( IndexedIO::Tree *tree )
{
    tree->removeRef();
}

void intrusive_ptr_add_ref( IndexedIO::Node *node )
{
    node->addRef();
}

void intrusive_ptr_release( IndexedIO::Node *node )
{
    node->removeRef();
}

IndexedIO::Node::Node( const InternedString &n, bool directory ) : name( n ), isDirectory( directory ) {}

IndexedIO::Node::~Node() = default;

IndexedIO::Node *IndexedIO::Node::child( const InternedString &childName ) const
{
    auto it = index.find( childName );
    return it == index.end() ? nullptr : it->second;
}

void IndexedIO::Node::attach( Node *node )
{
    node->parent = this;
    node->depth = depth + 1;
    index[node->name] = node;
}

void IndexedIO::Node::addChild( const NodePtr &node )
{
    attach( node.get() );
    children.push_back( node );
}

void IndexedIO::Node::setChild( const NodePtr &node )
{
    Node *existing = child( node->name );
    if ( !existing )
    {
        addChild( node );
        return;
    }
    for ( NodePtr &c : children )
    {
        if ( c.get() == existing )
        {
            markRemoved( existing );
            attach( node.get() );
            c = node;
            return;
        }
    }
}

void IndexedIO::Node::removeChild( Node *node )
{
    index.erase( node->name );
    for ( auto it = children.begin(); it != children.end(); ++it )
    {
        if ( it->get() == node )
        {
            markRemoved( node );
            children.erase( it );
            return;
        }
    }
}

void IndexedIO::Node::removeAllChildren()
{
    for ( NodePtr &c : children )
    {
        markRemoved( c.get() );
    }
    children.clear();
    index.clear();
}

// Parents of removed nodes may be destroyed while handles still hold their descendants, so every
// node of the removed subtree forgets its parent.
void IndexedIO::Node::markRemoved( Node *node )
{
    node->removed = true;
    node->parent = nullptr;
    for ( NodePtr &c : node->children )
    {
        markRemoved( c.get() );
    }
}

char *IndexedIO::Node::allocatePayload( size_t size )
{
    keepAlive.reset();
    if ( size <= sizeof( inlineBytes ) )
    {
        owned.reset();
        bytes = inlineBytes;
    }
    else
    {
        // Not value-initialised: the caller fills every byte, and large arrays should cost one pass.
        owned.reset( new char[size] );
        bytes = owned.get();
        if ( size >= largeArraySize )
        {
            adviseHugePages( bytes, size );
        }
    }
    byteSize = size;
    return const_cast<char *>( bytes );
}

IndexedIO::Tree::Tree() : root( new Node( InternedString(), true ) ) {}

IndexedIO::Tree::~Tree() = default;

ByteSink::~ByteSink() = default;

//////////////////////////////////////////////////////////////////////////
// Serialising
//////////////////////////////////////////////////////////////////////////

namespace
{

size_t padding( uint64_t offset )
{
    return size_t( ( arrayAlignment - offset % arrayAlignment ) % arrayAlignment );
}

uint64_t directorySize( const IndexedIO::Node *dir, uint64_t offset )
{
    offset += 4;
    for ( const NodePtr &c : dir->children )
    {
        offset += 2 + c->name.size() + 1;
        if ( c->isDirectory )
        {
            offset = directorySize( c.get(), offset );
        }
        else
        {
            offset += 1;
            if ( isArray( c->dataType ) )
            {
                offset += 8;
                offset += padding( offset );
            }
            offset += c->byteSize;
        }
    }
    return offset;
}

template <typename T> void appendInt( ByteSink &sink, T value )
{
    sink.append( &value, sizeof( value ) );
}

void serialiseDirectory( const IndexedIO::Node *dir, ByteSink &sink )
{
    static const char zeros[arrayAlignment] = {};
    appendInt( sink, uint32_t( dir->children.size() ) );
    for ( const NodePtr &c : dir->children )
    {
        appendInt( sink, uint16_t( c->name.size() ) );
        sink.append( c->name.c_str(), c->name.size() );
        appendInt( sink, uint8_t( c->isDirectory ? 0 : 1 ) );
        if ( c->isDirectory )
        {
            serialiseDirectory( c.get(), sink );
            continue;
        }
        appendInt( sink, uint8_t( c->dataType ) );
        if ( isArray( c->dataType ) )
        {
            appendInt( sink, uint64_t( c->count ) );
            sink.append( zeros, padding( sink.offset ) );
        }
        sink.append( c->bytes, c->byteSize );
    }
}

} // namespace

uint64_t serialisedSize( const IndexedIO::Node *root )
{
    return directorySize( root, headerSize );
}

void serialise( const IndexedIO::Node *root, ByteSink &sink )
{
    sink.append( magic, sizeof( magic ) );
    appendInt( sink, version );
    serialiseDirectory( root, sink );
}

//////////////////////////////////////////////////////////////////////////
// Parsing
//////////////////////////////////////////////////////////////////////////

namespace
{

class Parser
{
public:
    Parser( const char *bytes, size_t size, const ConstRefCountedPtr &keepAlive )
        : m_begin( bytes ), m_p( bytes ), m_end( bytes + size ), m_keepAlive( keepAlive )
    {
    }

    NodePtr parseStore()
    {
        if ( remaining() < headerSize || std::memcmp( m_p, magic, sizeof( magic ) ) )
        {
            fail( "it does not start with the store's magic bytes", m_p );
        }
        m_p += sizeof( magic );
        const char *at = m_p;
        const uint16_t storedVersion = readInt<uint16_t>( "version" );
        if ( storedVersion != version )
        {
            fail( "version " + std::to_string( storedVersion ) + " is not supported", at );
        }
        NodePtr root = new IndexedIO::Node( InternedString(), true );
        parseDirectory( root.get() );
        if ( m_p != m_end )
        {
            fail( std::to_string( remaining() ) + " bytes follow the root directory", m_p );
        }
        return root;
    }

private:
    [[noreturn]] void fail( const std::string &reason, const char *at ) const
    {
        throw IOException( "IndexedIO: malformed store: " + reason + " (at byte " +
                           std::to_string( at - m_begin ) + ")." );
    }

    size_t remaining() const { return size_t( m_end - m_p ); }

    void need( size_t size, const char *what ) const
    {
        if ( remaining() < size )
        {
            fail( std::string( "truncated " ) + what, m_p );
        }
    }

    template <typename T> T readInt( const char *what )
    {
        need( sizeof( T ), what );
        T value;
        std::memcpy( &value, m_p, sizeof( T ) );
        m_p += sizeof( T );
        return value;
    }

    void parseDirectory( IndexedIO::Node *dir )
    {
        const char *at = m_p;
        const uint32_t count = readInt<uint32_t>( "entry count" );
        if ( count > maxEntries )
        {
            fail( "entry count " + std::to_string( count ) + " is above " + std::to_string( maxEntries ),
                  at );
        }
        for ( uint32_t i = 0; i < count; ++i )
        {
            parseEntry( dir );
        }
    }

    void parseEntry( IndexedIO::Node *dir )
    {
        const char *at = m_p;
        const uint16_t nameLength = readInt<uint16_t>( "name length" );
        if ( nameLength == 0 || nameLength > maxNameLength )
        {
            fail( "name length " + std::to_string( nameLength ) + " is not between 1 and " +
                      std::to_string( maxNameLength ),
                  at );
        }
        at = m_p;
        need( nameLength, "name" );
        if ( std::memchr( m_p, 0, nameLength ) )
        {
            fail( "a name holds a NUL byte", at );
        }
        const InternedString name( m_p, nameLength );
        m_p += nameLength;
        if ( dir->child( name ) )
        {
            fail( "the name \"" + name.string() + "\" appears twice in one directory", at );
        }

        at = m_p;
        const uint8_t kind = readInt<uint8_t>( "entry kind" );
        if ( kind == 0 )
        {
            if ( dir->depth + 1 > maxDepth )
            {
                fail( "directories nest deeper than " + std::to_string( maxDepth ), at );
            }
            NodePtr node = new IndexedIO::Node( name, true );
            dir->addChild( node );
            parseDirectory( node.get() );
        }
        else if ( kind == 1 )
        {
            NodePtr node = new IndexedIO::Node( name, false );
            parseData( node.get() );
            dir->addChild( node );
        }
        else
        {
            fail( "entry kind " + std::to_string( kind ) + " is unknown", at );
        }
    }

    void parseData( IndexedIO::Node *node )
    {
        const char *at = m_p;
        const uint8_t type = readInt<uint8_t>( "data type" );
        if ( !isValidDataType( type ) )
        {
            fail( "data type " + std::to_string( type ) + " is unknown", at );
        }
        node->dataType = IndexedIO::DataType( type );

        uint64_t count = 1;
        if ( isArray( node->dataType ) )
        {
            at = m_p;
            count = readInt<uint64_t>( "array count" );
            const size_t pad = padding( uint64_t( m_p - m_begin ) );
            need( pad, "array padding" );
            for ( size_t i = 0; i < pad; ++i )
            {
                if ( m_p[i] )
                {
                    fail( "array padding is not zero", m_p + i );
                }
            }
            m_p += pad;
            // Every element takes at least one byte (a string at least its length field), so a count
            // is checked against what remains before anything depends on it.
            const size_t minimumSize = elementSize( node->dataType ) ? elementSize( node->dataType ) : 4;
            if ( count > remaining() / minimumSize )
            {
                fail( "array count " + std::to_string( count ) + " exceeds the remaining " +
                          std::to_string( remaining() ) + " bytes",
                      at );
            }
        }
        node->count = count;

        const char *payload = m_p;
        if ( const size_t size = elementSize( node->dataType ) )
        {
            need( size_t( count ) * size, "payload" );
            m_p += size_t( count ) * size;
        }
        else
        {
            for ( uint64_t i = 0; i < count; ++i )
            {
                const uint32_t length = readInt<uint32_t>( "string length" );
                if ( length > remaining() )
                {
                    fail( "string length " + std::to_string( length ) + " exceeds the remaining " +
                              std::to_string( remaining() ) + " bytes",
                          m_p - 4 );
                }
                m_p += length;
            }
        }
        node->bytes = payload;
        node->byteSize = size_t( m_p - payload );
        node->keepAlive = m_keepAlive;
    }

    const char *m_begin;
    const char *m_p;
    const char *m_end;
    ConstRefCountedPtr m_keepAlive;
};

} // namespace

NodePtr parse( const char *bytes, size_t size, const ConstRefCountedPtr &keepAlive )
{
    if ( !bytes )
    {
        size = 0;
    }
    return Parser( bytes, size, keepAlive ).parseStore();
}

//////////////////////////////////////////////////////////////////////////
// Entry
//////////////////////////////////////////////////////////////////////////

bool IndexedIO::Entry::isArray() const
{
    return IndexedIOFormat::isArray( m_dataType );
}

//////////////////////////////////////////////////////////////////////////
// Handles
//////////////////////////////////////////////////////////////////////////

namespace
{

std::string pathString( const IndexedIO::Node *node )
{
    std::vector<const IndexedIO::Node *> chain;
    for ( ; node && node->parent; node = node->parent )
    {
        chain.push_back( node );
    }
    if ( chain.empty() )
    {
        return "/";
    }
    std::string result;
    for ( auto it = chain.rbegin(); it != chain.rend(); ++it )
    {
        result += "/";
        result += ( *it )->name.string();
    }
    return result;
}

std::string inQuotes( const std::string &s )
{
    return "\"" + s + "\"";
}

[[noreturn]] void throwMissing( const IndexedIO::Node *dir, const IndexedIO::EntryID &name )
{
    throw IOException( "IndexedIO: no entry " + inQuotes( name ) + " in " + inQuotes( pathString( dir ) ) +
                       "." );
}

[[noreturn]] void throwNotADirectory( const IndexedIO::Node *dir, const IndexedIO::EntryID &name )
{
    throw IOException( "IndexedIO: " + inQuotes( name ) + " in " + inQuotes( pathString( dir ) ) +
                       " is data, not a directory." );
}

void checkName( const IndexedIO::EntryID &name )
{
    if ( name.size() == 0 || name.size() > maxNameLength || std::memchr( name.c_str(), 0, name.size() ) )
    {
        throw InvalidArgumentException( "IndexedIO: " + inQuotes( name ) +
                                        " is not a valid entry name (1 to 4096 bytes, no NUL)." );
    }
}

// One step of navigation from `dir`; null when missing and `missing` allows it.
IndexedIO::Node *step( IndexedIO::Node *dir, const IndexedIO::EntryID &name,
                       IndexedIO::MissingBehaviour missing, const std::function<void()> &beforeCreate )
{
    IndexedIO::Node *c = dir->child( name );
    if ( c && c->isDirectory )
    {
        return c;
    }
    if ( c )
    {
        if ( missing == IndexedIO::NullIfMissing )
        {
            return nullptr;
        }
        throwNotADirectory( dir, name );
    }
    switch ( missing )
    {
    case IndexedIO::NullIfMissing:
        return nullptr;
    case IndexedIO::CreateIfMissing:
    {
        beforeCreate();
        checkName( name );
        if ( dir->depth + 1 > maxDepth )
        {
            throw IOException( "IndexedIO: cannot create " + inQuotes( name ) + " in " +
                               inQuotes( pathString( dir ) ) + ": directories nest at most " +
                               std::to_string( maxDepth ) + " deep." );
        }
        if ( dir->children.size() >= maxEntries )
        {
            throw IOException( "IndexedIO: cannot create " + inQuotes( name ) + " in " +
                               inQuotes( pathString( dir ) ) + ": a directory holds at most " +
                               std::to_string( maxEntries ) + " entries." );
        }
        NodePtr node = new IndexedIO::Node( name, true );
        dir->addChild( node );
        return node.get();
    }
    default:
        throwMissing( dir, name );
    }
}

} // namespace

IndexedIO::IndexedIO( boost::intrusive_ptr<Tree> tree, boost::intrusive_ptr<Node> node, OpenMode mode )
    : m_tree( std::move( tree ) ), m_node( std::move( node ) ), m_mode( mode )
{
}

namespace
{

NodePtr locate( IndexedIO::Tree *tree, const IndexedIO::EntryIDList &root, IndexedIO::OpenMode mode )
{
    const bool writable = mode & ( IndexedIO::Write | IndexedIO::Append );
    IndexedIO::Node *dir = tree->root.get();
    for ( const IndexedIO::EntryID &name : root )
    {
        dir = step( dir, name, writable ? IndexedIO::CreateIfMissing : IndexedIO::ThrowIfMissing,
                    [tree] { tree->modified = true; } );
    }
    return dir;
}

} // namespace

IndexedIO::IndexedIO( boost::intrusive_ptr<Tree> tree, const EntryIDList &root, OpenMode mode )
    : m_tree( std::move( tree ) ), m_node( locate( m_tree.get(), root, mode ) ), m_mode( mode )
{
}

void IndexedIO::checkOpenMode( OpenMode mode, const char *who )
{
    const OpenMode basic = mode & ( Read | Write | Append );
    if ( ( basic != Read && basic != Write && basic != Append ) || ( mode & ~OpenMode( 31 ) ) )
    {
        throw InvalidArgumentException( std::string( who ) + ": open mode " + std::to_string( mode ) +
                                        " does not hold exactly one of Read (1), Write (2) and Append (4)." );
    }
}

IndexedIO::~IndexedIO() = default;

IndexedIOPtr IndexedIO::duplicate( Node *node ) const
{
    return new IndexedIO( m_tree, node, m_mode );
}

namespace
{

void checkAlive( const IndexedIO::Node *node )
{
    if ( node->removed )
    {
        throw IOException( "IndexedIO: the directory " + inQuotes( node->name ) + " has been removed." );
    }
}

void checkWritable( const IndexedIO::Node *node, IndexedIO::OpenMode mode )
{
    if ( !( mode & ( IndexedIO::Write | IndexedIO::Append ) ) )
    {
        throw IOException( "IndexedIO: cannot change " + inQuotes( pathString( node ) ) +
                           ": the store is open for reading only." );
    }
}

} // namespace

IndexedIO::OpenMode IndexedIO::openMode() const
{
    return m_mode;
}

IndexedIO::EntryID IndexedIO::currentEntryId() const
{
    return m_node->name;
}

void IndexedIO::path( EntryIDList &result ) const
{
    checkAlive( m_node.get() );
    result.clear();
    for ( const Node *n = m_node.get(); n->parent; n = n->parent )
    {
        result.push_back( n->name );
    }
    std::reverse( result.begin(), result.end() );
}

bool IndexedIO::hasEntry( const EntryID &name ) const
{
    checkAlive( m_node.get() );
    return m_node->child( name );
}

void IndexedIO::entryIds( EntryIDList &names ) const
{
    checkAlive( m_node.get() );
    names.clear();
    names.reserve( m_node->children.size() );
    for ( const NodePtr &c : m_node->children )
    {
        names.push_back( c->name );
    }
}

void IndexedIO::entryIds( EntryIDList &names, EntryType type ) const
{
    checkAlive( m_node.get() );
    names.clear();
    for ( const NodePtr &c : m_node->children )
    {
        if ( c->isDirectory == ( type == Directory ) )
        {
            names.push_back( c->name );
        }
    }
}

IndexedIO::Entry IndexedIO::entry( const EntryID &name ) const
{
    checkAlive( m_node.get() );
    const Node *c = m_node->child( name );
    if ( !c )
    {
        throwMissing( m_node.get(), name );
    }
    if ( c->isDirectory )
    {
        return Entry( name, Directory, Invalid, 0 );
    }
    return Entry( name, File, c->dataType, c->count );
}

IndexedIOPtr IndexedIO::subdirectory( const EntryID &name, MissingBehaviour missing )
{
    checkAlive( m_node.get() );
    Node *c = step( m_node.get(), name, missing,
                    [this]
                    {
                        checkWritable( m_node.get(), m_mode );
                        m_tree->modified = true;
                    } );
    return c ? duplicate( c ) : nullptr;
}

ConstIndexedIOPtr IndexedIO::subdirectory( const EntryID &name, MissingBehaviour missing ) const
{
    return const_cast<IndexedIO *>( this )->subdirectory( name, missing == CreateIfMissing ? ThrowIfMissing
                                                                                           : missing );
}

IndexedIOPtr IndexedIO::createSubdirectory( const EntryID &name )
{
    checkAlive( m_node.get() );
    checkWritable( m_node.get(), m_mode );
    if ( m_node->child( name ) )
    {
        throw IOException( "IndexedIO: " + inQuotes( name ) + " already exists in " +
                           inQuotes( pathString( m_node.get() ) ) + "." );
    }
    return subdirectory( name, CreateIfMissing );
}

IndexedIOPtr IndexedIO::parentDirectory()
{
    checkAlive( m_node.get() );
    return m_node->parent ? duplicate( m_node->parent ) : nullptr;
}

ConstIndexedIOPtr IndexedIO::parentDirectory() const
{
    return const_cast<IndexedIO *>( this )->parentDirectory();
}

IndexedIOPtr IndexedIO::directory( const EntryIDList &path, MissingBehaviour missing )
{
    checkAlive( m_node.get() );
    Node *dir = m_tree->root.get();
    for ( const EntryID &name : path )
    {
        dir = step( dir, name, missing,
                    [this]
                    {
                        checkWritable( m_tree->root.get(), m_mode );
                        m_tree->modified = true;
                    } );
        if ( !dir )
        {
            return nullptr;
        }
    }
    return duplicate( dir );
}

ConstIndexedIOPtr IndexedIO::directory( const EntryIDList &path, MissingBehaviour missing ) const
{
    return const_cast<IndexedIO *>( this )->directory( path, missing == CreateIfMissing ? ThrowIfMissing
                                                                                        : missing );
}

void IndexedIO::remove( const EntryID &name, bool throwIfNonExistent )
{
    checkAlive( m_node.get() );
    checkWritable( m_node.get(), m_mode );
    Node *c = m_node->child( name );
    if ( !c )
    {
        if ( throwIfNonExistent )
        {
            throwMissing( m_node.get(), name );
        }
        return;
    }
    m_node->removeChild( c );
    m_tree->modified = true;
}

void IndexedIO::removeAll()
{
    checkAlive( m_node.get() );
    checkWritable( m_node.get(), m_mode );
    m_node->removeAllChildren();
    m_tree->modified = true;
}

//////////////////////////////////////////////////////////////////////////
// Writing and reading data
//////////////////////////////////////////////////////////////////////////

namespace
{

template <typename T> struct StoredType;

#define TAVIK_STORED_TYPE( TYPE, SCALAR )                                                                    \
    template <> struct StoredType<TYPE>                                                                      \
    {                                                                                                        \
        static const IndexedIO::DataType scalar = IndexedIO::SCALAR;                                         \
        static const IndexedIO::DataType array = IndexedIO::SCALAR##Array;                                   \
    };

TAVIK_STORED_TYPE( float, Float )
TAVIK_STORED_TYPE( double, Double )
TAVIK_STORED_TYPE( half, Half )
TAVIK_STORED_TYPE( int32_t, Int )
TAVIK_STORED_TYPE( uint32_t, UInt )
TAVIK_STORED_TYPE( int8_t, Char )
TAVIK_STORED_TYPE( uint8_t, UChar )
TAVIK_STORED_TYPE( int16_t, Short )
TAVIK_STORED_TYPE( uint16_t, UShort )
TAVIK_STORED_TYPE( int64_t, Int64 )
TAVIK_STORED_TYPE( uint64_t, UInt64 )
TAVIK_STORED_TYPE( std::string, String )
TAVIK_STORED_TYPE( InternedString, String )

#undef TAVIK_STORED_TYPE

const std::string &stringOf( const std::string &s )
{
    return s;
}

const std::string &stringOf( const InternedString &s )
{
    return s.string();
}

// The stored encoding of `count` strings.
template <typename S> void encodeStrings( IndexedIO::Node *node, const S *strings, size_t count )
{
    size_t size = 0;
    for ( size_t i = 0; i < count; ++i )
    {
        const size_t length = stringOf( strings[i] ).size();
        if ( length > std::numeric_limits<uint32_t>::max() )
        {
            throw IOException( "IndexedIO: cannot store " + inQuotes( node->name ) + ": a string of " +
                               std::to_string( length ) + " bytes is longer than 4294967295 bytes." );
        }
        size += 4 + length;
    }
    char *out = node->allocatePayload( size );
    for ( size_t i = 0; i < count; ++i )
    {
        const std::string &s = stringOf( strings[i] );
        const uint32_t length = uint32_t( s.size() );
        std::memcpy( out, &length, 4 );
        std::memcpy( out + 4, s.data(), s.size() );
        out += 4 + s.size();
    }
}

// Calls `f( data, length )` for each of the node's strings; the payload was checked when it was made.
template <typename F> void decodeStrings( const IndexedIO::Node *node, F &&f )
{
    const char *p = node->bytes;
    for ( uint64_t i = 0; i < node->count; ++i )
    {
        uint32_t length;
        std::memcpy( &length, p, 4 );
        f( p + 4, size_t( length ) );
        p += 4 + length;
    }
}

} // namespace

namespace
{

// The data node to read from, checked for its type and (for arrays) its length.
const IndexedIO::Node *dataNode( const IndexedIO::Node *dir, const IndexedIO::EntryID &name,
                                 IndexedIO::DataType type, const size_t *arrayLength )
{
    checkAlive( dir );
    const IndexedIO::Node *c = dir->child( name );
    if ( !c )
    {
        throwMissing( dir, name );
    }
    if ( c->isDirectory )
    {
        throw IOException( "IndexedIO: " + inQuotes( name ) + " in " + inQuotes( pathString( dir ) ) +
                           " is a directory, not data." );
    }
    if ( c->dataType != type )
    {
        throw IOException( "IndexedIO: " + inQuotes( name ) + " in " + inQuotes( pathString( dir ) ) +
                           " holds " + dataTypeName( c->dataType ) + ", not " + dataTypeName( type ) + "." );
    }
    if ( arrayLength && c->count != *arrayLength )
    {
        throw IOException( "IndexedIO: " + inQuotes( name ) + " in " + inQuotes( pathString( dir ) ) +
                           " holds " + std::to_string( c->count ) + " elements, not " +
                           std::to_string( *arrayLength ) + "." );
    }
    return c;
}

} // namespace

// The one place that puts data into the tree: `fill` writes the payload into the new node.
#define TAVIK_NEW_DATA_NODE( NAME, TYPE, COUNT )                                                             \
    checkAlive( m_node.get() );                                                                              \
    checkWritable( m_node.get(), m_mode );                                                                   \
    checkName( NAME );                                                                                       \
    if ( !m_node->child( NAME ) && m_node->children.size() >= maxEntries )                                   \
    {                                                                                                        \
        throw IOException( "IndexedIO: cannot store " + inQuotes( NAME ) + " in " +                          \
                           inQuotes( pathString( m_node.get() ) ) + ": a directory holds at most " +         \
                           std::to_string( maxEntries ) + " entries." );                                     \
    }                                                                                                        \
    NodePtr node = new Node( NAME, false );                                                                  \
    node->dataType = TYPE;                                                                                   \
    node->count = COUNT;

#define TAVIK_ATTACH_DATA_NODE()                                                                             \
    m_node->setChild( node );                                                                                \
    m_tree->modified = true;

#define TAVIK_NUMERIC_IO( T )                                                                                \
    void IndexedIO::write( const EntryID &name, T x )                                                        \
    {                                                                                                        \
        TAVIK_NEW_DATA_NODE( name, StoredType<T>::scalar, 1 )                                                \
        std::memcpy( node->allocatePayload( sizeof( T ) ), &x, sizeof( T ) );                                \
        TAVIK_ATTACH_DATA_NODE()                                                                             \
    }                                                                                                        \
    void IndexedIO::write( const EntryID &name, const T *x, size_t arrayLength )                             \
    {                                                                                                        \
        TAVIK_NEW_DATA_NODE( name, StoredType<T>::array, arrayLength )                                       \
        char *payload = node->allocatePayload( arrayLength * sizeof( T ) );                                  \
        if ( arrayLength )                                                                                   \
        {                                                                                                    \
            std::memcpy( payload, x, arrayLength * sizeof( T ) );                                            \
        }                                                                                                    \
        TAVIK_ATTACH_DATA_NODE()                                                                             \
    }                                                                                                        \
    void IndexedIO::write( const EntryID &name, const T *x, size_t arrayLength, ConstRefCountedPtr owner )   \
    {                                                                                                        \
        TAVIK_NEW_DATA_NODE( name, StoredType<T>::array, arrayLength )                                       \
        node->bytes = reinterpret_cast<const char *>( x );                                                   \
        node->byteSize = arrayLength * sizeof( T );                                                          \
        node->keepAlive = std::move( owner );                                                                \
        TAVIK_ATTACH_DATA_NODE()                                                                             \
    }                                                                                                        \
    void IndexedIO::read( const EntryID &name, T &x ) const                                                  \
    {                                                                                                        \
        const Node *c = dataNode( m_node.get(), name, StoredType<T>::scalar, nullptr );                      \
        std::memcpy( &x, c->bytes, sizeof( T ) );                                                            \
    }                                                                                                        \
    void IndexedIO::read( const EntryID &name, T *x, size_t arrayLength ) const                              \
    {                                                                                                        \
        const Node *c = dataNode( m_node.get(), name, StoredType<T>::array, &arrayLength );                  \
        if ( arrayLength )                                                                                   \
        {                                                                                                    \
            std::memcpy( x, c->bytes, arrayLength * sizeof( T ) );                                           \
        }                                                                                                    \
    }                                                                                                        \
    void IndexedIO::read( const EntryID &name, std::vector<T> &x ) const                                     \
    {                                                                                                        \
        const Node *c = dataNode( m_node.get(), name, StoredType<T>::array, nullptr );                       \
        const size_t count = size_t( c->count );                                                             \
        if ( reinterpret_cast<uintptr_t>( c->bytes ) % alignof( T ) == 0 )                                   \
        {                                                                                                    \
            if ( count * sizeof( T ) >= largeArraySize && x.capacity() < count )                             \
            {                                                                                                \
                x = std::vector<T>();                                                                        \
                x.reserve( count );                                                                          \
                adviseHugePages( x.data(), count * sizeof( T ) );                                            \
            }                                                                                                \
            const T *first = count ? reinterpret_cast<const T *>( c->bytes ) : nullptr;                      \
            x.assign( first, first + count );                                                                \
        }                                                                                                    \
        else                                                                                                 \
        {                                                                                                    \
            x.resize( count );                                                                               \
            if ( count )                                                                                     \
            {                                                                                                \
                std::memcpy( x.data(), c->bytes, count * sizeof( T ) );                                      \
            }                                                                                                \
        }                                                                                                    \
    }

TAVIK_NUMERIC_IO( float )
TAVIK_NUMERIC_IO( double )
TAVIK_NUMERIC_IO( half )
TAVIK_NUMERIC_IO( int32_t )
TAVIK_NUMERIC_IO( uint32_t )
TAVIK_NUMERIC_IO( int8_t )
TAVIK_NUMERIC_IO( uint8_t )
TAVIK_NUMERIC_IO( int16_t )
TAVIK_NUMERIC_IO( uint16_t )
TAVIK_NUMERIC_IO( int64_t )
TAVIK_NUMERIC_IO( uint64_t )

#undef TAVIK_NUMERIC_IO

void IndexedIO::write( const EntryID &name, const std::string &x )
{
    TAVIK_NEW_DATA_NODE( name, String, 1 )
    encodeStrings( node.get(), &x, 1 );
    TAVIK_ATTACH_DATA_NODE()
}

void IndexedIO::write( const EntryID &name, const std::string *x, size_t arrayLength )
{
    TAVIK_NEW_DATA_NODE( name, StringArray, arrayLength )
    encodeStrings( node.get(), x, arrayLength );
    TAVIK_ATTACH_DATA_NODE()
}

void IndexedIO::write( const EntryID &name, const InternedString *x, size_t arrayLength )
{
    TAVIK_NEW_DATA_NODE( name, StringArray, arrayLength )
    encodeStrings( node.get(), x, arrayLength );
    TAVIK_ATTACH_DATA_NODE()
}

#undef TAVIK_NEW_DATA_NODE
#undef TAVIK_ATTACH_DATA_NODE

void IndexedIO::read( const EntryID &name, std::string &x ) const
{
    const Node *c = dataNode( m_node.get(), name, String, nullptr );
    decodeStrings( c, [&x]( const char *data, size_t length ) { x.assign( data, length ); } );
}

void IndexedIO::read( const EntryID &name, std::string *x, size_t arrayLength ) const
{
    const Node *c = dataNode( m_node.get(), name, StringArray, &arrayLength );
    decodeStrings( c, [&x]( const char *data, size_t length ) { ( x++ )->assign( data, length ); } );
}

void IndexedIO::read( const EntryID &name, InternedString *x, size_t arrayLength ) const
{
    const Node *c = dataNode( m_node.get(), name, StringArray, &arrayLength );
    decodeStrings( c, [&x]( const char *data, size_t length ) { *x++ = InternedString( data, length ); } );
}

void IndexedIO::read( const EntryID &name, std::vector<std::string> &x ) const
{
    const Node *c = dataNode( m_node.get(), name, StringArray, nullptr );
    x.clear();
    x.reserve( size_t( c->count ) );
    decodeStrings( c, [&x]( const char *data, size_t length ) { x.emplace_back( data, length ); } );
}

void IndexedIO::read( const EntryID &name, std::vector<InternedString> &x ) const
{
    const Node *c = dataNode( m_node.get(), name, StringArray, nullptr );
    x.clear();
    x.reserve( size_t( c->count ) );
    decodeStrings( c, [&x]( const char *data, size_t length ) { x.emplace_back( data, length ); } );
}

} // namespace Tavik
