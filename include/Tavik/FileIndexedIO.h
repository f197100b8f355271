// An IndexedIO tree stored in a file (extension ".tvo"), in the byte layout of IndexedIO.h. A store
// opened for writing is written when flush() is called or the last handle on its tree goes; the file
// is written through Tavik::AtomicFile: to a temporary name beside it, synced, renamed into place and
// the directory synced, so readers never see half a file, a crash leaves the old file or the new one,
// and a failed write leaves the previous file untouched.
#pragma once

#include "Tavik/Export.h"
#include "Tavik/IndexedIO.h"

namespace Tavik
{

class TAVIK_API FileIndexedIO : public IndexedIO
{
public:
    TAVIK_DECLARE_RUNTIMETYPED( FileIndexedIO, FileIndexedIOTypeId, IndexedIO )

    // Read: the file is read and parsed now; IOException "FileIndexedIO: cannot read "<file>": <reason>."
    // when it cannot be read, or "FileIndexedIO: cannot read "<file>": " followed by the parser's text
    // when it is malformed. Write: a new empty tree (the file is replaced when it is written). Append:
    // the existing file's tree, or an empty one when there is no such file.
    FileIndexedIO( const std::string &fileName, const IndexedIO::EntryIDList &root,
                   IndexedIO::OpenMode mode );

    const std::string &fileName() const;
    // Writes the tree to the file now; IOException "FileIndexedIO: cannot write "<file>": <reason>." on
    // failure, with the previous file untouched and no temporary file left. A read-only store does
    // nothing. When the last handle goes without a flush of the latest changes, the tree is written
    // then, and a failure is reported through msg() at the Error level, since a destructor cannot throw.
    void flush();
    // Forgets that the tree has changed since the last flush (or since it was opened), so that the file
    // is not written when the last handle goes; for a writer that failed half way.
    void discardChanges();

    // Whether the file starts with the store's magic bytes.
    static bool isStoreFile( const std::string &fileName );

protected:
    FileIndexedIO( boost::intrusive_ptr<Tree> tree, Node *node, IndexedIO::OpenMode mode );
    ~FileIndexedIO() override;
    IndexedIOPtr duplicate( Node *node ) const override;
};

TAVIK_DECLARE_PTR( FileIndexedIO )

} // namespace Tavik
