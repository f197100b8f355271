// A tree of named directories holding named entries (scalars and arrays of numbers and strings), the
// storage that objects save themselves into. MemoryIndexedIO keeps it in memory and turns it into
// bytes; FileIndexedIO keeps it in a ".tvo" file. A handle names one directory of a tree; handles on
// the same tree share it, so a change made through one is seen through all.
//
// Every byte a store is opened from may come from the network or an untrusted file: opening checks
// the whole buffer before anything is used and raises IOException for any malformed, truncated or
// lying input. It never reads past the end and never allocates more than the input can describe.
//
// Byte layout (version 1, all integers little-endian):
//   header      "TVKIO\0" (6 bytes), uint16 version = 1
//   directory   uint32 entryCount (at most 2^24), then entryCount entries
//   entry       uint16 nameLength (1 to 4096), name bytes (no NUL),
//               uint8 kind: 0 = directory, followed by a directory (nested at most 256 deep below the
//                           root); 1 = data, followed by:
//               uint8 dataType (the DataType values below, Invalid excluded),
//               for array types a uint64 count (the element count), then zero bytes up to the next
//               multiple of 8 from the start of the buffer, so that array payloads are aligned;
//               for scalars nothing (count 1), then the payload: count elements of the type's size for
//               numbers; for strings, per string a uint32 length and that many bytes.
//   Names within one directory are unique; the order of entries is the order they were first written
//   in (replacing an entry keeps its place). Nothing may follow the root directory.
#pragma once

#include "Tavik/Exception.h"
#include "Tavik/Export.h"
#include "Tavik/InternedString.h"
#include "Tavik/RunTimeTyped.h"

#include <Imath/half.h>

#include <cstdint>
#include <string>
#include <vector>

namespace Tavik
{

class IndexedIO;
TAVIK_DECLARE_PTR( IndexedIO )

class TAVIK_API IndexedIO : public RunTimeTyped
{
public:
    TAVIK_DECLARE_RUNTIMETYPED( IndexedIO, IndexedIOTypeId, RunTimeTyped )

    // A handle is opened with exactly one of Read, Write and Append; Shared and Exclusive may be added
    // and change nothing (a tree lives in one process). So 18 (Write | Exclusive) makes a new tree and
    // 17 (Read | Exclusive) reads one.
    enum OpenModeFlags
    {
        Read = 1,
        Write = 2,
        Append = 4,
        Shared = 8,
        Exclusive = 16
    };
    typedef unsigned OpenMode;

    enum EntryType
    {
        Directory = 0,
        File = 1
    };

    enum DataType
    {
        Invalid = 0,
        Float = 1,
        FloatArray = 2,
        Double = 3,
        DoubleArray = 4,
        Half = 5,
        HalfArray = 6,
        Int = 7,
        IntArray = 8,
        UInt = 9,
        UIntArray = 10,
        Char = 11,
        CharArray = 12,
        UChar = 13,
        UCharArray = 14,
        Short = 15,
        ShortArray = 16,
        UShort = 17,
        UShortArray = 18,
        Int64 = 19,
        Int64Array = 20,
        UInt64 = 21,
        UInt64Array = 22,
        String = 23,
        StringArray = 24,
    };

    enum MissingBehaviour
    {
        ThrowIfMissing = 0,
        NullIfMissing = 1,
        CreateIfMissing = 2
    };

    typedef InternedString EntryID;
    typedef std::vector<EntryID> EntryIDList;

    // The path of a tree's root directory: the empty list.
    static const EntryIDList rootPath;

    class Entry
    {
    public:
        Entry() : m_entryType( Directory ), m_dataType( Invalid ), m_arrayLength( 0 ) {}
        Entry( const EntryID &id, EntryType entryType, DataType dataType, uint64_t arrayLength )
            : m_id( id ), m_entryType( entryType ), m_dataType( dataType ), m_arrayLength( arrayLength )
        {
        }
        const EntryID &id() const { return m_id; }
        EntryType entryType() const { return m_entryType; }
        // Invalid for directories.
        DataType dataType() const { return m_dataType; }
        bool isArray() const;
        // The element count of an array entry; 1 for a scalar, 0 for a directory.
        uint64_t arrayLength() const { return m_arrayLength; }

    private:
        EntryID m_id;
        EntryType m_entryType;
        DataType m_dataType;
        uint64_t m_arrayLength;
    };

    // Errors name the entry and the directory's path ("/" for the root, "/a/b" below it), e.g.
    //   IndexedIO: no entry "x" in "/a/b".
    //   IndexedIO: "x" in "/a/b" is a directory, not data.
    //   IndexedIO: "x" in "/a/b" holds FloatArray, not Float.
    //   IndexedIO: "x" in "/a/b" holds 10 elements, not 12.
    //   IndexedIO: cannot change "/a/b": the store is open for reading only.
    //   IndexedIO: the directory "b" has been removed.
    // All are IOException, except InvalidArgumentException for a bad open mode (see checkOpenMode) and
    // for a name that cannot be stored: "IndexedIO: "x" is not a valid entry name (1 to 4096 bytes, no
    // NUL).".
    //
    // A handle whose directory (or an ancestor of it) has been removed stays safe to hold: every use
    // of it but openMode() and currentEntryId() raises the "has been removed" error.
    // Handles on one tree may be used by one thread at a time.

    OpenMode openMode() const;
    // The name of this directory ("" at the root) and its full path from the root.
    EntryID currentEntryId() const;
    void path( EntryIDList &result ) const;

    bool hasEntry( const EntryID &name ) const;
    // The names of the entries, in the order they were first written.
    void entryIds( EntryIDList &names ) const;
    void entryIds( EntryIDList &names, EntryType type ) const;
    // IOException when missing.
    Entry entry( const EntryID &name ) const;

    // Navigation gives handles of the same class as this one (so buffer() or flush() stay at hand).
    // A missing directory throws IOException, answers null, or (writable handles only; the const form
    // treats it as ThrowIfMissing) is created. An entry of that name that holds data is never replaced
    // by navigation: NullIfMissing answers null, the others raise IOException "IndexedIO: "x" in "/a/b"
    // is data, not a directory.".
    IndexedIOPtr subdirectory( const EntryID &name, MissingBehaviour missing = ThrowIfMissing );
    ConstIndexedIOPtr subdirectory( const EntryID &name, MissingBehaviour missing = ThrowIfMissing ) const;
    // Throws IOException "IndexedIO: "x" already exists in "/a/b"." when an entry of that name exists.
    IndexedIOPtr createSubdirectory( const EntryID &name );
    // Null at the root.
    IndexedIOPtr parentDirectory();
    ConstIndexedIOPtr parentDirectory() const;
    // A directory by its path from the root of the tree, each step as subdirectory() does it.
    IndexedIOPtr directory( const EntryIDList &path, MissingBehaviour missing = ThrowIfMissing );
    ConstIndexedIOPtr directory( const EntryIDList &path, MissingBehaviour missing = ThrowIfMissing ) const;

    // IOException when missing and `throwIfNonExistent`. Handles on a removed directory stay valid
    // objects (see above).
    void remove( const EntryID &name, bool throwIfNonExistent = true );
    void removeAll();

    // Writes replace an entry of the same name (a directory too), keeping its place in the order. A
    // handle opened without Write or Append raises IOException. Writing more than 2^24 entries into one
    // directory or a string longer than 2^32 - 1 bytes raises IOException.
    void write( const EntryID &name, float x );
    void write( const EntryID &name, double x );
    void write( const EntryID &name, half x );
    void write( const EntryID &name, int32_t x );
    void write( const EntryID &name, uint32_t x );
    void write( const EntryID &name, int8_t x );
    void write( const EntryID &name, uint8_t x );
    void write( const EntryID &name, int16_t x );
    void write( const EntryID &name, uint16_t x );
    void write( const EntryID &name, int64_t x );
    void write( const EntryID &name, uint64_t x );
    void write( const EntryID &name, const std::string &x );
    void write( const EntryID &name, const char *x ) { write( name, std::string( x ) ); }

    // Arrays are copied once, into the tree.
    void write( const EntryID &name, const float *x, size_t arrayLength );
    void write( const EntryID &name, const double *x, size_t arrayLength );
    void write( const EntryID &name, const half *x, size_t arrayLength );
    void write( const EntryID &name, const int32_t *x, size_t arrayLength );
    void write( const EntryID &name, const uint32_t *x, size_t arrayLength );
    void write( const EntryID &name, const int8_t *x, size_t arrayLength );
    void write( const EntryID &name, const uint8_t *x, size_t arrayLength );
    void write( const EntryID &name, const int16_t *x, size_t arrayLength );
    void write( const EntryID &name, const uint16_t *x, size_t arrayLength );
    void write( const EntryID &name, const int64_t *x, size_t arrayLength );
    void write( const EntryID &name, const uint64_t *x, size_t arrayLength );
    void write( const EntryID &name, const std::string *x, size_t arrayLength );
    void write( const EntryID &name, const InternedString *x, size_t arrayLength );

    // Stores an array without copying it: the entry refers to the elements at `x` and holds `owner`,
    // which must keep them alive and unchanged for as long as it lives (a copy-on-write block that
    // copies itself before a change while it is shared does). For saving large arrays at the cost of
    // the one copy that turning the tree into bytes makes.
    void write( const EntryID &name, const float *x, size_t arrayLength, ConstRefCountedPtr owner );
    void write( const EntryID &name, const double *x, size_t arrayLength, ConstRefCountedPtr owner );
    void write( const EntryID &name, const half *x, size_t arrayLength, ConstRefCountedPtr owner );
    void write( const EntryID &name, const int32_t *x, size_t arrayLength, ConstRefCountedPtr owner );
    void write( const EntryID &name, const uint32_t *x, size_t arrayLength, ConstRefCountedPtr owner );
    void write( const EntryID &name, const int8_t *x, size_t arrayLength, ConstRefCountedPtr owner );
    void write( const EntryID &name, const uint8_t *x, size_t arrayLength, ConstRefCountedPtr owner );
    void write( const EntryID &name, const int16_t *x, size_t arrayLength, ConstRefCountedPtr owner );
    void write( const EntryID &name, const uint16_t *x, size_t arrayLength, ConstRefCountedPtr owner );
    void write( const EntryID &name, const int64_t *x, size_t arrayLength, ConstRefCountedPtr owner );
    void write( const EntryID &name, const uint64_t *x, size_t arrayLength, ConstRefCountedPtr owner );

    // Reads raise IOException for a missing entry, a directory, another data type (scalars and arrays
    // are distinct types) or, for arrays, an `arrayLength` other than the stored one.
    void read( const EntryID &name, float &x ) const;
    void read( const EntryID &name, double &x ) const;
    void read( const EntryID &name, half &x ) const;
    void read( const EntryID &name, int32_t &x ) const;
    void read( const EntryID &name, uint32_t &x ) const;
    void read( const EntryID &name, int8_t &x ) const;
    void read( const EntryID &name, uint8_t &x ) const;
    void read( const EntryID &name, int16_t &x ) const;
    void read( const EntryID &name, uint16_t &x ) const;
    void read( const EntryID &name, int64_t &x ) const;
    void read( const EntryID &name, uint64_t &x ) const;
    void read( const EntryID &name, std::string &x ) const;

    void read( const EntryID &name, float *x, size_t arrayLength ) const;
    void read( const EntryID &name, double *x, size_t arrayLength ) const;
    void read( const EntryID &name, half *x, size_t arrayLength ) const;
    void read( const EntryID &name, int32_t *x, size_t arrayLength ) const;
    void read( const EntryID &name, uint32_t *x, size_t arrayLength ) const;
    void read( const EntryID &name, int8_t *x, size_t arrayLength ) const;
    void read( const EntryID &name, uint8_t *x, size_t arrayLength ) const;
    void read( const EntryID &name, int16_t *x, size_t arrayLength ) const;
    void read( const EntryID &name, uint16_t *x, size_t arrayLength ) const;
    void read( const EntryID &name, int64_t *x, size_t arrayLength ) const;
    void read( const EntryID &name, uint64_t *x, size_t arrayLength ) const;
    void read( const EntryID &name, std::string *x, size_t arrayLength ) const;
    void read( const EntryID &name, InternedString *x, size_t arrayLength ) const;

    // Whole arrays, replacing the vector's content with the stored elements. The type is checked
    // before anything is allocated, and numbers are copied once, without clearing the memory first.
    void read( const EntryID &name, std::vector<float> &x ) const;
    void read( const EntryID &name, std::vector<double> &x ) const;
    void read( const EntryID &name, std::vector<half> &x ) const;
    void read( const EntryID &name, std::vector<int32_t> &x ) const;
    void read( const EntryID &name, std::vector<uint32_t> &x ) const;
    void read( const EntryID &name, std::vector<int8_t> &x ) const;
    void read( const EntryID &name, std::vector<uint8_t> &x ) const;
    void read( const EntryID &name, std::vector<int16_t> &x ) const;
    void read( const EntryID &name, std::vector<uint16_t> &x ) const;
    void read( const EntryID &name, std::vector<int64_t> &x ) const;
    void read( const EntryID &name, std::vector<uint64_t> &x ) const;
    void read( const EntryID &name, std::vector<std::string> &x ) const;
    void read( const EntryID &name, std::vector<InternedString> &x ) const;

    // Raises InvalidArgumentException "<who>: open mode <mode> does not hold exactly one of Read (1),
    // Write (2) and Append (4)." for such a mode (or one with unknown bits).
    static void checkOpenMode( OpenMode mode, const char *who );

    // The shared tree; opaque outside the implementation.
    struct TAVIK_LOCAL Tree;
    struct TAVIK_LOCAL Node;

protected:
    IndexedIO( boost::intrusive_ptr<Tree> tree, boost::intrusive_ptr<Node> node, OpenMode mode );
    // A handle on the directory at `root`, created when the mode allows writing; IOException for a
    // missing `root` in a read-only tree.
    IndexedIO( boost::intrusive_ptr<Tree> tree, const EntryIDList &root, OpenMode mode );
    ~IndexedIO() override;

    // A handle of this handle's class on another directory of the same tree.
    virtual IndexedIOPtr duplicate( Node *node ) const;

    Tree *tree() const { return m_tree.get(); }
    Node *node() const { return m_node.get(); }

private:
    // The typed reads and writes above, one template each, defined with the store's sources.
    template <typename T> void writeValue( const EntryID &name, const T &x );
    template <typename T> void writeArray( const EntryID &name, const T *x, size_t arrayLength );
    template <typename T>
    void writeSharedArray( const EntryID &name, const T *x, size_t arrayLength, ConstRefCountedPtr owner );
    template <typename T> void readValue( const EntryID &name, T &x ) const;
    template <typename T> void readArray( const EntryID &name, T *x, size_t arrayLength ) const;
    template <typename T> void readVector( const EntryID &name, std::vector<T> &x ) const;
    // A new data node for `name`, once the handle may write there; attachDataNode puts it in place.
    boost::intrusive_ptr<Node> newDataNode( const EntryID &name, DataType type, uint64_t count ) const;
    void attachDataNode( const boost::intrusive_ptr<Node> &node );

    boost::intrusive_ptr<Tree> m_tree;
    boost::intrusive_ptr<Node> m_node;
    OpenMode m_mode;
};

TAVIK_API void intrusive_ptr_add_ref( IndexedIO::Tree *tree );
TAVIK_API void intrusive_ptr_release( IndexedIO::Tree *tree );
TAVIK_API void intrusive_ptr_add_ref( IndexedIO::Node *node );
TAVIK_API void intrusive_ptr_release( IndexedIO::Node *node );

} // namespace Tavik
