// An IndexedIO tree kept in memory: made empty for writing, or opened from bytes (the layout is
// documented in IndexedIO.h). buffer() turns the whole tree back into bytes. Large arrays cost one
// copy each way: opening keeps the buffer and reads from it in place, buffer() writes every byte once.
#pragma once

#include "Tavik/Export.h"
#include "Tavik/IndexedIO.h"
#include "Tavik/VectorTypedData.h"

namespace Tavik
{

class TAVIK_API MemoryIndexedIO : public IndexedIO
{
public:
    TAVIK_DECLARE_RUNTIMETYPED( MemoryIndexedIO, MemoryIndexedIOTypeId, IndexedIO )

    // With Write the tree starts empty (`buffer` is not used). With Read it is parsed from `buffer`,
    // and with Append too unless `buffer` is null or empty (then the tree starts empty). Bad bytes
    // raise IOException "IndexedIO: malformed store: <reason> (at byte <offset>).", Read without a
    // buffer IOException "MemoryIndexedIO: no buffer to read from.". The tree shares the buffer's
    // storage (changing the caller's CharVectorData afterwards copies it first, as ever). The handle is
    // on the directory at `root`, which must exist (a writable handle creates it).
    MemoryIndexedIO( ConstCharVectorDataPtr buffer, const IndexedIO::EntryIDList &root,
                     IndexedIO::OpenMode mode );

    // The bytes of the whole tree (not only of this handle's directory).
    CharVectorDataPtr buffer() const;

protected:
    MemoryIndexedIO( boost::intrusive_ptr<Tree> tree, Node *node, IndexedIO::OpenMode mode );
    ~MemoryIndexedIO() override;
    IndexedIOPtr duplicate( Node *node ) const override;
};

TAVIK_DECLARE_PTR( MemoryIndexedIO )

} // namespace Tavik
