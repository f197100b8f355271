// The tree behind IndexedIO handles, and its conversion from and to the byte layout documented in
// IndexedIO.h. Private to the core's storage sources.
#pragma once

#include "Tavik/MemoryAdvice.h"

#include "Tavik/IndexedIO.h"

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

namespace Tavik
{

namespace IndexedIOFormat
{

constexpr char magic[6] = { 'T', 'V', 'K', 'I', 'O', '\0' };
constexpr uint16_t version = 1;
constexpr size_t headerSize = 8;
constexpr uint32_t maxEntries = uint32_t( 1 ) << 24;
constexpr size_t maxNameLength = 4096;
constexpr unsigned maxDepth = 256;
constexpr size_t arrayAlignment = 8;

// The zero bytes that align an array payload starting after `offset` bytes of the store.
inline size_t padding( uint64_t offset )
{
    return size_t( ( arrayAlignment - offset % arrayAlignment ) % arrayAlignment );
}

// Whether `type` is one of the DataType values a store may hold.
bool isValidDataType( unsigned type );
bool isArray( IndexedIO::DataType type );
// The size of one element; 0 for the string types, whose elements vary in size.
size_t elementSize( IndexedIO::DataType type );
// "Float", "FloatArray", ...
const char *dataTypeName( IndexedIO::DataType type );

} // namespace IndexedIOFormat

typedef boost::intrusive_ptr<IndexedIO::Node> NodePtr;

// A directory or a data entry. Directories own their children; a child's `parent` is a plain pointer,
// valid while the child is attached. A handle owns its node, so a node removed from the tree lives on,
// marked `removed`, for as long as some handle holds it.
struct IndexedIO::Node : public RefCounted
{
    Node( const InternedString &name, bool isDirectory );
    ~Node() override;
    Node( const Node & ) = delete;
    Node &operator=( const Node & ) = delete;

    InternedString name;
    Node *parent = nullptr;
    // 0 for the root, 1 for its subdirectories and so on.
    unsigned depth = 0;
    bool isDirectory;
    bool removed = false;

    // Directories: the children in order, and an index by name.
    std::vector<NodePtr> children;
    std::unordered_map<InternedString, Node *> index;

    // Data: the payload in its stored encoding (numbers as little-endian elements, strings as uint32
    // length and bytes). `bytes` points at `inlineBytes`, at `owned`, or into a buffer that
    // `keepAlive` holds.
    DataType dataType = Invalid;
    uint64_t count = 0;
    const char *bytes = nullptr;
    size_t byteSize = 0;
    std::unique_ptr<char[]> owned;
    ConstRefCountedPtr keepAlive;
    alignas( 8 ) char inlineBytes[8];

    // Null when missing.
    Node *child( const InternedString &childName ) const;
    // Appends `node`, which must have a name not yet used here.
    void addChild( const NodePtr &node );
    // Puts `node` in the place of the child of the same name, or appends it.
    void setChild( const NodePtr &node );
    void removeChild( Node *node );
    void removeAllChildren();
    // Points the payload at a private copy of `size` bytes and returns it for filling.
    char *allocatePayload( size_t size );

private:
    void attach( Node *node );
    static void markRemoved( Node *node );
};

struct IndexedIO::Tree : public RefCounted
{
    Tree();
    ~Tree() override;

    NodePtr root;
    // Set by every change; file trees write themselves when it is set.
    bool modified = false;
};

// Where serialised bytes go. `offset` counts the bytes appended so far, so that array payloads can be
// aligned from the start of the buffer.
class ByteSink
{
public:
    virtual ~ByteSink();
    void append( const void *data, size_t size )
    {
        write( static_cast<const char *>( data ), size );
        offset += size;
    }
    uint64_t offset = 0;

protected:
    virtual void write( const char *data, size_t size ) = 0;
};

// Arrays from this size on are worth the advice.
constexpr size_t largeArraySize = size_t( 4 ) << 20;

// The size in bytes of the whole store of `root`.
uint64_t serialisedSize( const IndexedIO::Node *root );
void serialise( const IndexedIO::Node *root, ByteSink &sink );

// Checks all of `bytes` and builds its tree; payloads point into `bytes`, which `keepAlive` must hold.
// Raises IOException "IndexedIO: malformed store: <reason> (at byte <offset>)." for bad bytes.
NodePtr parse( const char *bytes, size_t size, const ConstRefCountedPtr &keepAlive );

} // namespace Tavik
