// An IndexedIO tree stored in a file (extension ".tvo"), in the byte layout of IndexedIO.h. A store
// opened for writing is written when flush() is called or the last handle on its tree goes; the file
// is written to a temporary name beside it and renamed into place, so readers never see half a file
// and a failed write leaves the previous file untouched.
#pragma once

#include "Tavik/IndexedIO.h"

namespace Tavik
{

class FileIndexedIO : public IndexedIO
{
public:
    TAVIK_DECLARE_RUNTIMETYPED( FileIndexedIO, FileIndexedIOTypeId, IndexedIO )

    // Read: the file is read and parsed now (IOException when it cannot be read or is malformed).
    // Write: a new empty tree. Append: the existing file's tree, or an empty one when there is none.
    FileIndexedIO( const std::string &fileName, const IndexedIO::EntryIDList &root,
                   IndexedIO::OpenMode mode );

    const std::string &fileName() const;
    // Writes the tree to the file now; IOException on failure. A read-only store does nothing.
    void flush();

    // Whether the file starts with the store's magic bytes.
    static bool isStoreFile( const std::string &fileName );

protected:
    ~FileIndexedIO() override;
};

TAVIK_DECLARE_PTR( FileIndexedIO )

} // namespace Tavik
