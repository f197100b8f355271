// An IndexedIO tree kept in memory: made empty for writing, or opened from bytes (the layout is
// documented in IndexedIO.h). buffer() turns the whole tree back into bytes.
#pragma once

#include "Tavik/IndexedIO.h"
#include "Tavik/VectorTypedData.h"

namespace Tavik
{

class MemoryIndexedIO : public IndexedIO
{
public:
    TAVIK_DECLARE_RUNTIMETYPED( MemoryIndexedIO, MemoryIndexedIOTypeId, IndexedIO )

    // With Write and no (or an empty) buffer the tree starts empty; with Read or Append it is parsed
    // from `buffer`, raising IOException for bad bytes. The handle is on the directory at `root`,
    // which must exist (a writable handle creates it).
    MemoryIndexedIO( ConstCharVectorDataPtr buffer, const IndexedIO::EntryIDList &root,
                     IndexedIO::OpenMode mode );

    // The bytes of the whole tree (not only of this handle's directory).
    CharVectorDataPtr buffer() const;

protected:
    ~MemoryIndexedIO() override;
};

TAVIK_DECLARE_PTR( MemoryIndexedIO )

} // namespace Tavik
