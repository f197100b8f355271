/*
 * Implements the handles through which callers use an in-memory tree of named directories and
 * data. A handle joins a node to the shared tree and an open mode; navigation goes through step()
 * and returns new handles made by duplicate(). A write builds a detached node with newDataNode(),
 * fills its payload and hangs it in the tree with attachDataNode(), while a read finds its node
 * with dataNode(), which checks the type before bytes are copied out. Changes set the tree's
 * `modified` flag. Nodes that are removed live on while handles hold them, but those handles then
 * refuse to navigate, read or write.
 */
#include "Tavik/IndexedIO.h"

#include "IndexedIOTree.h"

#include "Tavik/ErrorText.h"
#include "Tavik/QuotedText.h"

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

// Empty because a path lists the names below the root and leaves out the root's own.
const IndexedIO::EntryIDList IndexedIO::rootPath;

namespace
{

RunTimeTypedDescription<IndexedIO> g_description;

} // namespace

using namespace IndexedIOFormat;

// boost::intrusive_ptr finds these hooks by argument-dependent lookup. They are defined here,
// where Tree and Node are complete types.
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

// `index` gives the lookup by name and holds plain pointers; `children` owns the nodes and keeps
// their order. The two must change together.
IndexedIO::Node *IndexedIO::Node::child( const InternedString &childName ) const
{
    auto it = index.find( childName );
    return it == index.end() ? nullptr : it->second;
}

// Links the node and indexes it, but leaves `children` to the caller, which either appends or
// replaces. Depths further down are not updated, so a node should be attached before it is given
// children of its own.
void IndexedIO::Node::attach( Node *node )
{
    node->parent = this;
    node->depth = depth + 1;
    index[node->name] = node;
}

// The name must not be in use here: the index would pass to the new node while the old one stayed
// in `children`, listed but out of reach by name. setChild() is the call for a name that may
// exist.
void IndexedIO::Node::addChild( const NodePtr &node )
{
    attach( node.get() );
    children.push_back( node );
}

// Replaces a child of the same name in its old position, so that the order of entries holds, or
// appends when there is none. A directory that is replaced goes with everything below it.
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
            // Has to come before the assignment to `c`, which may drop the last reference to
            // `existing` and destroy it.
            markRemoved( existing );
            attach( node.get() );
            c = node;
            return;
        }
    }
}

// The index lookup is quick, but finding the owning pointer is a linear search, so a removal costs
// time in proportion to the number of entries.
void IndexedIO::Node::removeChild( Node *node )
{
    index.erase( node->name );
    for ( auto it = children.begin(); it != children.end(); ++it )
    {
        if ( it->get() == node )
        {
            // The node is marked while `children` still holds it; erasing the pointer may destroy
            // it.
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
        // Handles may still hold these nodes, so each subtree is marked before the pointers are
        // dropped.
        markRemoved( c.get() );
    }
    children.clear();
    index.clear();
}

// Parents of removed nodes may be destroyed while handles still hold their descendants, so every
// node of the removed subtree forgets its parent.
void IndexedIO::Node::markRemoved( Node *node )
{
    // Set on every node of the subtree, so that checkAlive() also refuses a handle that stands
    // several levels below the directory removed.
    node->removed = true;
    node->parent = nullptr;
    for ( NodePtr &c : node->children )
    {
        markRemoved( c.get() );
    }
}

// Gives the node a buffer of its own and drops whatever payload it had. Small payloads live inside
// the node and cost no separate allocation. The caller must fill all `size` bytes; even a size of
// 0 returns a pointer that is not null.
char *IndexedIO::Node::allocatePayload( size_t size )
{
    // The node may have pointed into a shared array; its own buffer takes over, so the owner is
    // let go.
    keepAlive.reset();
    if ( size <= sizeof( inlineBytes ) )
    {
        owned.reset();
        // Points into the node itself, so a node with a small payload cannot be copied or moved
        // bytewise.
        bytes = inlineBytes;
    }
    else
    {
        // Not value-initialised: the caller fills every byte, and large arrays should cost one pass.
        owned.reset( new char[size] );
        bytes = owned.get();
        if ( size >= largeArraySize )
        {
            // Done before the caller fills the buffer, while its pages have yet to be written.
            adviseHugePages( bytes, size );
        }
    }
    byteSize = size;
    // `bytes` is const because it may also point at shared data; here it is the node's own
    // writable buffer.
    return const_cast<char *>( bytes );
}

// The root is a directory with an empty name and no parent, which is where walks up the tree end.
IndexedIO::Tree::Tree() : root( new Node( InternedString(), true ) ) {}

IndexedIO::Tree::~Tree() = default;

bool IndexedIO::Entry::isArray() const
{
    return IndexedIOFormat::isArray( m_dataType );
}

namespace
{

// The quoted path of `node`: names come from stores and requests, so it is bounded and escaped.
std::string pathString( const IndexedIO::Node *node )
{
    IndexedIO::EntryIDList chain;
    // Names are gathered from the node upwards and then reversed: for c in b in a, the chain c, b,
    // a becomes a, b, c. The root has no parent and so adds no name.
    for ( ; node && node->parent; node = node->parent )
    {
        chain.push_back( node->name );
    }
    std::reverse( chain.begin(), chain.end() );
    return quotedPath( chain );
}

std::string inQuotes( const std::string &s )
{
    return quotedText( s );
}

[[noreturn]] void throwMissing( const IndexedIO::Node *dir, const IndexedIO::EntryID &name )
{
    throw IOException(
        errorText( "IndexedIO", "no entry " + inQuotes( name ) + " in " + pathString( dir ) ) );
}

[[noreturn]] void throwNotADirectory( const IndexedIO::Node *dir, const IndexedIO::EntryID &name )
{
    throw IOException( "IndexedIO: " + inQuotes( name ) + " in " + pathString( dir ) +
                       " is data, not a directory." );
}

// Applied only when an entry is about to be made. A lookup needs no such check, since a name that
// breaks these rules is simply not found.
void checkName( const IndexedIO::EntryID &name )
{
    // The length is tested first, so memchr scans at most `maxNameLength` bytes.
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
        // Data in the way counts as missing for NullIfMissing. The other behaviours throw, so
        // CreateIfMissing does not replace data with a directory.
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
        // Runs only when a directory really has to be made. Callers use it to refuse a store open
        // for reading and to mark the tree; if it throws, no node has been added.
        beforeCreate();
        checkName( name );
        // The new directory would lie one level below `dir`, so a directory already at `maxDepth`
        // cannot take another.
        if ( dir->depth + 1 > maxDepth )
        {
            throw IOException( errorText( "IndexedIO", "cannot create " + inQuotes( name ) + " in " +
                                                           pathString( dir ) + ": directories nest at most " +
                                                           std::to_string( maxDepth ) + " deep" ) );
        }
        if ( dir->children.size() >= maxEntries )
        {
            throw IOException( errorText( "IndexedIO", "cannot create " + inQuotes( name ) + " in " +
                                                           pathString( dir ) +
                                                           ": a directory holds at most " +
                                                           std::to_string( maxEntries ) + " entries" ) );
        }
        NodePtr node = new IndexedIO::Node( name, true );
        dir->addChild( node );
        // `dir->children` holds a reference too, so the node outlives the local pointer.
        return node.get();
    }
    default:
        // Does not return, so this branch needs no value.
        throwMissing( dir, name );
    }
}

} // namespace

// Takes a node already found, without checks; duplicate() uses it. The counted pointers keep both
// tree and node alive for as long as the handle.
IndexedIO::IndexedIO( boost::intrusive_ptr<Tree> tree, boost::intrusive_ptr<Node> node, OpenMode mode )
    : m_tree( std::move( tree ) ), m_node( std::move( node ) ), m_mode( mode )
{
}

namespace
{

// Finds the node for a handle being opened, starting from the tree's root. Write and Append make
// the directories that are missing; Read throws at the first one. An empty `root` gives the tree's
// root itself.
NodePtr locate( IndexedIO::Tree *tree, const IndexedIO::EntryIDList &root, IndexedIO::OpenMode mode )
{
    const bool writable = mode & ( IndexedIO::Write | IndexedIO::Append );
    IndexedIO::Node *dir = tree->root.get();
    for ( const IndexedIO::EntryID &name : root )
    {
        // The callback need not check for permission, because creation is asked for only in a
        // writable mode.
        dir = step( dir, name, writable ? IndexedIO::CreateIfMissing : IndexedIO::ThrowIfMissing,
                    [tree] { tree->modified = true; } );
    }
    return dir;
}

} // namespace

// locate() is given `m_tree` because `tree` has been moved from by then. This needs `m_tree` to be
// declared before `m_node`, as members are initialised in the order of their declaration.
IndexedIO::IndexedIO( boost::intrusive_ptr<Tree> tree, const EntryIDList &root, OpenMode mode )
    : m_tree( std::move( tree ) ), m_node( locate( m_tree.get(), root, mode ) ), m_mode( mode )
{
}

void IndexedIO::checkOpenMode( OpenMode mode, const char *who )
{
    // Exactly one of the three basic modes must be set, and no bit above the lowest five. So 9
    // (Read with 8) passes, while 3 (Read and Write), 8 (no basic mode) and 33 (Read with 32) are
    // refused.
    const OpenMode basic = mode & ( Read | Write | Append );
    if ( ( basic != Read && basic != Write && basic != Append ) || ( mode & ~OpenMode( 31 ) ) )
    {
        throw InvalidArgumentException( std::string( who ) + ": open mode " + std::to_string( mode ) +
                                        " does not hold exactly one of Read (1), Write (2) and Append (4)." );
    }
}

IndexedIO::~IndexedIO() = default;

// subdirectory(), parentDirectory() and directory() make their results here. A derived class
// overrides it to have them return handles of its own kind.
IndexedIOPtr IndexedIO::duplicate( Node *node ) const
{
    return new IndexedIO( m_tree, node, m_mode );
}

namespace
{

// Comes first in operations on the node: once removed, it has no parent, and changes below it
// would not reach the store. The text gives the name alone, as the path can no longer be worked
// out.
void checkAlive( const IndexedIO::Node *node )
{
    if ( node->removed )
    {
        throw IOException(
            errorText( "IndexedIO", "the directory " + inQuotes( node->name ) + " has been removed" ) );
    }
}

// Looks at the handle's own mode, which duplicate() passes on, so every handle reached from a
// read-only one is read-only too.
void checkWritable( const IndexedIO::Node *node, IndexedIO::OpenMode mode )
{
    if ( !( mode & ( IndexedIO::Write | IndexedIO::Append ) ) )
    {
        throw IOException( errorText( "IndexedIO", "cannot change " + pathString( node ) +
                                                       ": the store is open for reading only" ) );
    }
}

} // namespace

IndexedIO::OpenMode IndexedIO::openMode() const
{
    return m_mode;
}

// Makes no check for removal, so the name can still be asked for afterwards. At the root it is
// empty.
IndexedIO::EntryID IndexedIO::currentEntryId() const
{
    return m_node->name;
}

// Gives the names from the root down to this directory. A handle on b in a yields a, b, and one on
// the root yields an empty list; directory() accepts the result.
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
    // True for data and directories alike.
    return m_node->child( name );
}

// The names come in the order of `children`: new entries go to the end, and one that is
// overwritten keeps its place.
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
        // Directory selects the directories; any other value of `type` selects the data.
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
        // A directory has neither data type nor element count, hence Invalid and 0.
        return Entry( name, Directory, Invalid, 0 );
    }
    return Entry( name, File, c->dataType, c->count );
}

// With NullIfMissing the result is also null when the name belongs to data.
IndexedIOPtr IndexedIO::subdirectory( const EntryID &name, MissingBehaviour missing )
{
    checkAlive( m_node.get() );
    Node *c = step( m_node.get(), name, missing,
                    [this]
                    {
                        // Checked only when something must be created, so CreateIfMissing on a
                        // read-only store still opens a directory that exists.
                        checkWritable( m_node.get(), m_mode );
                        m_tree->modified = true;
                    } );
    return c ? duplicate( c ) : nullptr;
}

// A const handle may not create, so CreateIfMissing is turned into ThrowIfMissing. That is what
// keeps the const_cast from leading to a change in the tree.
ConstIndexedIOPtr IndexedIO::subdirectory( const EntryID &name, MissingBehaviour missing ) const
{
    return const_cast<IndexedIO *>( this )->subdirectory( name, missing == CreateIfMissing ? ThrowIfMissing
                                                                                           : missing );
}

// Unlike subdirectory() with CreateIfMissing, this throws when the name is taken, whether by a
// directory or by data, so the result is always a new and empty directory.
IndexedIOPtr IndexedIO::createSubdirectory( const EntryID &name )
{
    checkAlive( m_node.get() );
    checkWritable( m_node.get(), m_mode );
    if ( m_node->child( name ) )
    {
        throw IOException( "IndexedIO: " + inQuotes( name ) + " already exists in " +
                           pathString( m_node.get() ) + "." );
    }
    return subdirectory( name, CreateIfMissing );
}

// Null at the root, which has no parent.
IndexedIOPtr IndexedIO::parentDirectory()
{
    checkAlive( m_node.get() );
    return m_node->parent ? duplicate( m_node->parent ) : nullptr;
}

ConstIndexedIOPtr IndexedIO::parentDirectory() const
{
    return const_cast<IndexedIO *>( this )->parentDirectory();
}

// `path` starts at the tree's root, not at this handle's directory, and an empty one gives the
// root. The handle itself must still be alive all the same.
IndexedIOPtr IndexedIO::directory( const EntryIDList &path, MissingBehaviour missing )
{
    checkAlive( m_node.get() );
    Node *dir = m_tree->root.get();
    for ( const EntryID &name : path )
    {
        // Directories are made one step at a time, so if a later name is refused, those made
        // before it stay in the tree.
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

// Removes data, or a directory with everything below it. The mode is checked before the lookup, so
// a read-only store throws even for a name that does not exist.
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
        // Nothing was changed, so `modified` is left as it was.
        return;
    }
    m_node->removeChild( c );
    m_tree->modified = true;
}

// Empties the directory but keeps it, so this handle stays usable while handles on anything below
// it do not.
void IndexedIO::removeAll()
{
    checkAlive( m_node.get() );
    checkWritable( m_node.get(), m_mode );
    m_node->removeAllChildren();
    m_tree->modified = true;
}

namespace
{

// The stored types of each C++ type the handles read and write.
template <typename T> struct StoredType;

// The primary template is only declared, so a type without a specialisation here fails to compile
// instead of being stored under a wrong type.
template <> struct StoredType<float>
{
    static constexpr IndexedIO::DataType scalar = IndexedIO::Float;
    static constexpr IndexedIO::DataType array = IndexedIO::FloatArray;
};
template <> struct StoredType<double>
{
    static constexpr IndexedIO::DataType scalar = IndexedIO::Double;
    static constexpr IndexedIO::DataType array = IndexedIO::DoubleArray;
};
template <> struct StoredType<half>
{
    static constexpr IndexedIO::DataType scalar = IndexedIO::Half;
    static constexpr IndexedIO::DataType array = IndexedIO::HalfArray;
};
template <> struct StoredType<int32_t>
{
    static constexpr IndexedIO::DataType scalar = IndexedIO::Int;
    static constexpr IndexedIO::DataType array = IndexedIO::IntArray;
};
template <> struct StoredType<uint32_t>
{
    static constexpr IndexedIO::DataType scalar = IndexedIO::UInt;
    static constexpr IndexedIO::DataType array = IndexedIO::UIntArray;
};
template <> struct StoredType<int8_t>
{
    static constexpr IndexedIO::DataType scalar = IndexedIO::Char;
    static constexpr IndexedIO::DataType array = IndexedIO::CharArray;
};
template <> struct StoredType<uint8_t>
{
    static constexpr IndexedIO::DataType scalar = IndexedIO::UChar;
    static constexpr IndexedIO::DataType array = IndexedIO::UCharArray;
};
template <> struct StoredType<int16_t>
{
    static constexpr IndexedIO::DataType scalar = IndexedIO::Short;
    static constexpr IndexedIO::DataType array = IndexedIO::ShortArray;
};
template <> struct StoredType<uint16_t>
{
    static constexpr IndexedIO::DataType scalar = IndexedIO::UShort;
    static constexpr IndexedIO::DataType array = IndexedIO::UShortArray;
};
template <> struct StoredType<int64_t>
{
    static constexpr IndexedIO::DataType scalar = IndexedIO::Int64;
    static constexpr IndexedIO::DataType array = IndexedIO::Int64Array;
};
template <> struct StoredType<uint64_t>
{
    static constexpr IndexedIO::DataType scalar = IndexedIO::UInt64;
    static constexpr IndexedIO::DataType array = IndexedIO::UInt64Array;
};
template <> struct StoredType<std::string>
{
    static constexpr IndexedIO::DataType scalar = IndexedIO::String;
    static constexpr IndexedIO::DataType array = IndexedIO::StringArray;
};
// Has the same stored types as std::string, so text written as one can be read back as the other.
template <> struct StoredType<InternedString>
{
    static constexpr IndexedIO::DataType scalar = IndexedIO::String;
    static constexpr IndexedIO::DataType array = IndexedIO::StringArray;
};

template <typename T>
constexpr bool isStringType = std::is_same_v<T, std::string> || std::is_same_v<T, InternedString>;

// These overloads let encodeStrings() reach the characters of either string type by reference,
// without a copy.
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
    // The first pass checks and adds up, the second writes. Each string takes a 4-byte length and
    // then its bytes, with no terminator: "ab" and an empty string need 4 + 2 and 4 + 0, 10 bytes
    // in all.
    size_t size = 0;
    for ( size_t i = 0; i < count; ++i )
    {
        const size_t length = stringOf( strings[i] ).size();
        if ( length > std::numeric_limits<uint32_t>::max() )
        {
            throw IOException( errorText( "IndexedIO", "cannot store " + inQuotes( node->name ) +
                                                           ": a string of " + std::to_string( length ) +
                                                           " bytes is longer than 4294967295 bytes" ) );
        }
        size += 4 + length;
    }
    char *out = node->allocatePayload( size );
    for ( size_t i = 0; i < count; ++i )
    {
        const std::string &s = stringOf( strings[i] );
        const uint32_t length = uint32_t( s.size() );
        // Copied bytewise because `out` need not be aligned: after "ab" the next length starts at
        // offset 6.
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
        // The length may lie at any offset, so it is copied out and not read through a uint32_t
        // pointer.
        std::memcpy( &length, p, 4 );
        // The bytes are not NUL-terminated, so the callback must go by the length.
        f( p + 4, size_t( length ) );
        p += 4 + length;
    }
}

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
        throw IOException( "IndexedIO: " + inQuotes( name ) + " in " + pathString( dir ) +
                           " is a directory, not data." );
    }
    // The stored type must match exactly, as nothing is converted: an Int cannot be read as a
    // Float, nor a single value as an array of one.
    if ( c->dataType != type )
    {
        throw IOException( "IndexedIO: " + inQuotes( name ) + " in " + pathString( dir ) + " holds " +
                           dataTypeName( c->dataType ) + ", not " + dataTypeName( type ) + "." );
    }
    // `arrayLength` is null for single values and for vectors, which take their size from the
    // node. For a caller's own buffer the count must be equal, neither more nor less.
    if ( arrayLength && c->count != *arrayLength )
    {
        throw IOException( "IndexedIO: " + inQuotes( name ) + " in " + pathString( dir ) + " holds " +
                           std::to_string( c->count ) + " elements, not " + std::to_string( *arrayLength ) +
                           "." );
    }
    return c;
}

} // namespace

// With attachDataNode, the one place that puts data into the tree: every check happens before the
// tree changes, so a refused write leaves it as it was.
NodePtr IndexedIO::newDataNode( const EntryID &name, DataType type, uint64_t count ) const
{
    checkAlive( m_node.get() );
    checkWritable( m_node.get(), m_mode );
    checkName( name );
    // Overwriting adds no entry, so a full directory still accepts a write to a name it already
    // holds.
    if ( !m_node->child( name ) && m_node->children.size() >= maxEntries )
    {
        throw IOException( errorText(
            "IndexedIO", "cannot store " + inQuotes( name ) + " in " + pathString( m_node.get() ) +
                             ": a directory holds at most " + std::to_string( maxEntries ) + " entries" ) );
    }
    // The node stays outside the tree until attachDataNode(). If filling its payload throws, it is
    // simply released and any older entry of that name remains.
    NodePtr node = new Node( name, false );
    node->dataType = type;
    node->count = count;
    return node;
}

// Call this last, when the payload is complete, because readers can find the node from here on. An
// older entry of the same name is replaced, not edited.
void IndexedIO::attachDataNode( const NodePtr &node )
{
    m_node->setChild( node );
    m_tree->modified = true;
}

template <typename T> void IndexedIO::writeValue( const EntryID &name, const T &x )
{
    NodePtr node = newDataNode( name, StoredType<T>::scalar, 1 );
    if constexpr ( isStringType<T> )
    {
        // A single string uses the encoding of an array of one, so decodeStrings() serves both.
        encodeStrings( node.get(), &x, 1 );
    }
    else
    {
        std::memcpy( node->allocatePayload( sizeof( T ) ), &x, sizeof( T ) );
    }
    attachDataNode( node );
}

// Copies the elements, so the caller may change or free `x` afterwards.
template <typename T> void IndexedIO::writeArray( const EntryID &name, const T *x, size_t arrayLength )
{
    NodePtr node = newDataNode( name, StoredType<T>::array, arrayLength );
    if constexpr ( isStringType<T> )
    {
        encodeStrings( node.get(), x, arrayLength );
    }
    else
    {
        char *payload = node->allocatePayload( arrayLength * sizeof( T ) );
        // An empty array may come with a null `x`, which memcpy must not be given even for zero
        // bytes.
        if ( arrayLength )
        {
            std::memcpy( payload, x, arrayLength * sizeof( T ) );
        }
    }
    attachDataNode( node );
}

// Stores the pointer instead of a copy, which spares large arrays a pass over memory. The elements
// must stay in place and unchanged for as long as the node uses them. Strings have no such form,
// as they need encoding.
template <typename T>
void IndexedIO::writeSharedArray( const EntryID &name, const T *x, size_t arrayLength,
                                  ConstRefCountedPtr owner )
{
    NodePtr node = newDataNode( name, StoredType<T>::array, arrayLength );
    node->bytes = reinterpret_cast<const char *>( x );
    node->byteSize = arrayLength * sizeof( T );
    // This reference is what keeps the array alive, so `owner` has to be the object that holds the
    // memory behind `x`.
    node->keepAlive = std::move( owner );
    attachDataNode( node );
}

template <typename T> void IndexedIO::readValue( const EntryID &name, T &x ) const
{
    const Node *c = dataNode( m_node.get(), name, StoredType<T>::scalar, nullptr );
    if constexpr ( isStringType<T> )
    {
        decodeStrings( c, [&x]( const char *data, size_t length ) { x.assign( data, length ); } );
    }
    else
    {
        // Copied bytewise, so `bytes` need not be aligned for T. dataNode() has already matched
        // the type, and with it the size.
        std::memcpy( &x, c->bytes, sizeof( T ) );
    }
}

template <typename T> void IndexedIO::readArray( const EntryID &name, T *x, size_t arrayLength ) const
{
    const Node *c = dataNode( m_node.get(), name, StoredType<T>::array, &arrayLength );
    if constexpr ( isStringType<T> )
    {
        // `x` is captured by reference, so each string moves the pointer on to the next element of
        // the caller's array.
        decodeStrings( c,
                       [&x]( const char *data, size_t length ) { *x++ = T( std::string( data, length ) ); } );
    }
    else if ( arrayLength )
    {
        std::memcpy( x, c->bytes, arrayLength * sizeof( T ) );
    }
}

// Takes the length from the node and replaces whatever `x` held. Numbers are copied in one of two
// ways, depending on whether the stored bytes are aligned for T.
template <typename T> void IndexedIO::readVector( const EntryID &name, std::vector<T> &x ) const
{
    const Node *c = dataNode( m_node.get(), name, StoredType<T>::array, nullptr );
    const size_t count = size_t( c->count );
    if constexpr ( isStringType<T> )
    {
        x.clear();
        x.reserve( count );
        decodeStrings( c, [&x]( const char *data, size_t length ) { x.emplace_back( data, length ); } );
    }
    else if ( reinterpret_cast<uintptr_t>( c->bytes ) % alignof( T ) == 0 )
    {
        if ( count * sizeof( T ) >= largeArraySize && x.capacity() < count )
        {
            // The old buffer is released first, so that it is not held alongside the new one.
            // reserve() then gets memory without writing the elements, which lets the advice come
            // before assign() fills it.
            x = std::vector<T>();
            x.reserve( count );
            adviseHugePages( x.data(), count * sizeof( T ) );
        }
        // Aligned bytes can be read as T, so assign() fills the vector in one pass. A float array
        // at address 4096 comes this way, while one at 4098 goes to the memcpy below. An empty
        // array gives an empty range of null pointers.
        const T *first = count ? reinterpret_cast<const T *>( c->bytes ) : nullptr;
        x.assign( first, first + count );
    }
    else
    {
        // Misaligned bytes must not be read through a T pointer. resize() first sets every element
        // and memcpy then overwrites them, which costs a second pass.
        x.resize( count );
        if ( count )
        {
            std::memcpy( x.data(), c->bytes, count * sizeof( T ) );
        }
    }
}

// The overloads of the interface, in its order.

void IndexedIO::write( const EntryID &name, float x )
{
    // The type of the argument picks the overload, and so the stored type: 1.0f is stored as Float
    // and 1.0 as Double. Reading must ask for that same type.
    writeValue( name, x );
}

void IndexedIO::write( const EntryID &name, double x )
{
    writeValue( name, x );
}

void IndexedIO::write( const EntryID &name, half x )
{
    writeValue( name, x );
}

void IndexedIO::write( const EntryID &name, int32_t x )
{
    writeValue( name, x );
}

void IndexedIO::write( const EntryID &name, uint32_t x )
{
    writeValue( name, x );
}

void IndexedIO::write( const EntryID &name, int8_t x )
{
    // Stored as Char, a type apart from the UChar of uint8_t, so the two cannot be read as each
    // other.
    writeValue( name, x );
}

void IndexedIO::write( const EntryID &name, uint8_t x )
{
    writeValue( name, x );
}

void IndexedIO::write( const EntryID &name, int16_t x )
{
    writeValue( name, x );
}

void IndexedIO::write( const EntryID &name, uint16_t x )
{
    writeValue( name, x );
}

void IndexedIO::write( const EntryID &name, int64_t x )
{
    writeValue( name, x );
}

void IndexedIO::write( const EntryID &name, uint64_t x )
{
    writeValue( name, x );
}

void IndexedIO::write( const EntryID &name, const std::string &x )
{
    // The length is stored with the text, so NUL bytes inside the string survive.
    writeValue( name, x );
}

void IndexedIO::write( const EntryID &name, const float *x, size_t arrayLength )
{
    // The array overloads without an owner copy the data before they return.
    writeArray( name, x, arrayLength );
}

void IndexedIO::write( const EntryID &name, const double *x, size_t arrayLength )
{
    writeArray( name, x, arrayLength );
}

void IndexedIO::write( const EntryID &name, const half *x, size_t arrayLength )
{
    writeArray( name, x, arrayLength );
}

void IndexedIO::write( const EntryID &name, const int32_t *x, size_t arrayLength )
{
    writeArray( name, x, arrayLength );
}

void IndexedIO::write( const EntryID &name, const uint32_t *x, size_t arrayLength )
{
    writeArray( name, x, arrayLength );
}

void IndexedIO::write( const EntryID &name, const int8_t *x, size_t arrayLength )
{
    writeArray( name, x, arrayLength );
}

void IndexedIO::write( const EntryID &name, const uint8_t *x, size_t arrayLength )
{
    writeArray( name, x, arrayLength );
}

void IndexedIO::write( const EntryID &name, const int16_t *x, size_t arrayLength )
{
    writeArray( name, x, arrayLength );
}

void IndexedIO::write( const EntryID &name, const uint16_t *x, size_t arrayLength )
{
    writeArray( name, x, arrayLength );
}

void IndexedIO::write( const EntryID &name, const int64_t *x, size_t arrayLength )
{
    writeArray( name, x, arrayLength );
}

void IndexedIO::write( const EntryID &name, const uint64_t *x, size_t arrayLength )
{
    writeArray( name, x, arrayLength );
}

void IndexedIO::write( const EntryID &name, const std::string *x, size_t arrayLength )
{
    writeArray( name, x, arrayLength );
}

void IndexedIO::write( const EntryID &name, const InternedString *x, size_t arrayLength )
{
    // The characters are written out in full, so a string that occurs twice in the array is stored
    // twice.
    writeArray( name, x, arrayLength );
}

void IndexedIO::write( const EntryID &name, const float *x, size_t arrayLength, ConstRefCountedPtr owner )
{
    // The overloads with an owner keep `x` itself. `owner` arrives by value and is moved on, so
    // its reference passes to the node without being counted again.
    writeSharedArray( name, x, arrayLength, std::move( owner ) );
}

void IndexedIO::write( const EntryID &name, const double *x, size_t arrayLength, ConstRefCountedPtr owner )
{
    writeSharedArray( name, x, arrayLength, std::move( owner ) );
}

void IndexedIO::write( const EntryID &name, const half *x, size_t arrayLength, ConstRefCountedPtr owner )
{
    writeSharedArray( name, x, arrayLength, std::move( owner ) );
}

void IndexedIO::write( const EntryID &name, const int32_t *x, size_t arrayLength, ConstRefCountedPtr owner )
{
    writeSharedArray( name, x, arrayLength, std::move( owner ) );
}

void IndexedIO::write( const EntryID &name, const uint32_t *x, size_t arrayLength, ConstRefCountedPtr owner )
{
    writeSharedArray( name, x, arrayLength, std::move( owner ) );
}

void IndexedIO::write( const EntryID &name, const int8_t *x, size_t arrayLength, ConstRefCountedPtr owner )
{
    writeSharedArray( name, x, arrayLength, std::move( owner ) );
}

void IndexedIO::write( const EntryID &name, const uint8_t *x, size_t arrayLength, ConstRefCountedPtr owner )
{
    writeSharedArray( name, x, arrayLength, std::move( owner ) );
}

void IndexedIO::write( const EntryID &name, const int16_t *x, size_t arrayLength, ConstRefCountedPtr owner )
{
    writeSharedArray( name, x, arrayLength, std::move( owner ) );
}

void IndexedIO::write( const EntryID &name, const uint16_t *x, size_t arrayLength, ConstRefCountedPtr owner )
{
    writeSharedArray( name, x, arrayLength, std::move( owner ) );
}

void IndexedIO::write( const EntryID &name, const int64_t *x, size_t arrayLength, ConstRefCountedPtr owner )
{
    writeSharedArray( name, x, arrayLength, std::move( owner ) );
}

void IndexedIO::write( const EntryID &name, const uint64_t *x, size_t arrayLength, ConstRefCountedPtr owner )
{
    writeSharedArray( name, x, arrayLength, std::move( owner ) );
}

void IndexedIO::read( const EntryID &name, float &x ) const
{
    // If the entry is missing or of another type, this throws before `x` is touched.
    readValue( name, x );
}

void IndexedIO::read( const EntryID &name, double &x ) const
{
    readValue( name, x );
}

void IndexedIO::read( const EntryID &name, half &x ) const
{
    readValue( name, x );
}

void IndexedIO::read( const EntryID &name, int32_t &x ) const
{
    readValue( name, x );
}

void IndexedIO::read( const EntryID &name, uint32_t &x ) const
{
    readValue( name, x );
}

void IndexedIO::read( const EntryID &name, int8_t &x ) const
{
    readValue( name, x );
}

void IndexedIO::read( const EntryID &name, uint8_t &x ) const
{
    readValue( name, x );
}

void IndexedIO::read( const EntryID &name, int16_t &x ) const
{
    readValue( name, x );
}

void IndexedIO::read( const EntryID &name, uint16_t &x ) const
{
    readValue( name, x );
}

void IndexedIO::read( const EntryID &name, int64_t &x ) const
{
    readValue( name, x );
}

void IndexedIO::read( const EntryID &name, uint64_t &x ) const
{
    readValue( name, x );
}

void IndexedIO::read( const EntryID &name, std::string &x ) const
{
    readValue( name, x );
}

void IndexedIO::read( const EntryID &name, float *x, size_t arrayLength ) const
{
    // `x` must have room for `arrayLength` elements, and that has to be the stored count; entry()
    // tells the count beforehand.
    readArray( name, x, arrayLength );
}

void IndexedIO::read( const EntryID &name, double *x, size_t arrayLength ) const
{
    readArray( name, x, arrayLength );
}

void IndexedIO::read( const EntryID &name, half *x, size_t arrayLength ) const
{
    readArray( name, x, arrayLength );
}

void IndexedIO::read( const EntryID &name, int32_t *x, size_t arrayLength ) const
{
    readArray( name, x, arrayLength );
}

void IndexedIO::read( const EntryID &name, uint32_t *x, size_t arrayLength ) const
{
    readArray( name, x, arrayLength );
}

void IndexedIO::read( const EntryID &name, int8_t *x, size_t arrayLength ) const
{
    readArray( name, x, arrayLength );
}

void IndexedIO::read( const EntryID &name, uint8_t *x, size_t arrayLength ) const
{
    readArray( name, x, arrayLength );
}

void IndexedIO::read( const EntryID &name, int16_t *x, size_t arrayLength ) const
{
    readArray( name, x, arrayLength );
}

void IndexedIO::read( const EntryID &name, uint16_t *x, size_t arrayLength ) const
{
    readArray( name, x, arrayLength );
}

void IndexedIO::read( const EntryID &name, int64_t *x, size_t arrayLength ) const
{
    readArray( name, x, arrayLength );
}

void IndexedIO::read( const EntryID &name, uint64_t *x, size_t arrayLength ) const
{
    readArray( name, x, arrayLength );
}

void IndexedIO::read( const EntryID &name, std::string *x, size_t arrayLength ) const
{
    readArray( name, x, arrayLength );
}

void IndexedIO::read( const EntryID &name, InternedString *x, size_t arrayLength ) const
{
    // Builds a std::string for each element and makes the InternedString from it.
    readArray( name, x, arrayLength );
}

void IndexedIO::read( const EntryID &name, std::vector<float> &x ) const
{
    // The vector overloads need no length beforehand, as they size `x` from the entry.
    readVector( name, x );
}

void IndexedIO::read( const EntryID &name, std::vector<double> &x ) const
{
    readVector( name, x );
}

void IndexedIO::read( const EntryID &name, std::vector<half> &x ) const
{
    readVector( name, x );
}

void IndexedIO::read( const EntryID &name, std::vector<int32_t> &x ) const
{
    readVector( name, x );
}

void IndexedIO::read( const EntryID &name, std::vector<uint32_t> &x ) const
{
    readVector( name, x );
}

void IndexedIO::read( const EntryID &name, std::vector<int8_t> &x ) const
{
    readVector( name, x );
}

void IndexedIO::read( const EntryID &name, std::vector<uint8_t> &x ) const
{
    readVector( name, x );
}

void IndexedIO::read( const EntryID &name, std::vector<int16_t> &x ) const
{
    readVector( name, x );
}

void IndexedIO::read( const EntryID &name, std::vector<uint16_t> &x ) const
{
    readVector( name, x );
}

void IndexedIO::read( const EntryID &name, std::vector<int64_t> &x ) const
{
    readVector( name, x );
}

void IndexedIO::read( const EntryID &name, std::vector<uint64_t> &x ) const
{
    readVector( name, x );
}

void IndexedIO::read( const EntryID &name, std::vector<std::string> &x ) const
{
    readVector( name, x );
}

void IndexedIO::read( const EntryID &name, std::vector<InternedString> &x ) const
{
    readVector( name, x );
}

} // namespace Tavik
