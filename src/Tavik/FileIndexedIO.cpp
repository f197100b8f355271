/*
 * Keeps an IndexedIO tree in a single file. Opening for Read or Append loads the whole file into
 * memory and parses it into a FileTree; Write, or Append on a missing file, starts from an empty
 * tree. Handles then share and change that tree, and the disk is touched again only when it is
 * written back whole through an AtomicFile, by flush() or by the tree's destructor. The
 * constructor sets the flags that this destructor tests, so a failed open saves nothing.
 */
#include "Tavik/FileIndexedIO.h"

#include "Tavik/AtomicFile.h"
#include "Tavik/ErrorText.h"

#include "Tavik/MessageHandler.h"
#include "Tavik/VectorTypedData.h"

#include "IndexedIOTree.h"

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Tavik
{

namespace
{

RunTimeTypedDescription<FileIndexedIO> g_description;

// Handles share the tree by counted pointer, so the destructor, which saves unsaved changes, runs
// when the last of them goes.
struct FileTree : public IndexedIO::Tree
{
    FileTree( const std::string &name, bool canWrite ) : fileName( name ), writable( canWrite ) {}
    ~FileTree() override;

    void write();

    std::string fileName;
    bool writable;
    // Whether the file is to be made even if nothing is written into the tree.
    bool isNew = false;
    // Set once the first handle is made, so that a failed open writes nothing.
    bool opened = false;
};

std::string inQuotes( const std::string &s )
{
    return "\"" + s + "\"";
}

[[noreturn]] void throwReadError( const std::string &fileName, const std::string &reason )
{
    throw IOException( errorText( "FileIndexedIO", "cannot read " + inQuotes( fileName ) + ": " + reason ) );
}

[[noreturn]] void throwWriteError( const std::string &fileName, const std::string &reason )
{
    throw IOException( errorText( "FileIndexedIO", "cannot write " + inQuotes( fileName ) + ": " + reason ) );
}

// Owns one descriptor, or none while `m_fd` is negative; it cannot be copied, so no descriptor is
// closed twice.
class FileDescriptor
{
public:
    explicit FileDescriptor( int fd = -1 ) : m_fd( fd ) {}
    ~FileDescriptor() { close(); }
    FileDescriptor( const FileDescriptor & ) = delete;
    FileDescriptor &operator=( const FileDescriptor & ) = delete;
    int get() const { return m_fd; }
    // Returns close()'s result, so that a failure to write back is not lost.
    int close()
    {
        int result = 0;
        if ( m_fd >= 0 )
        {
            result = ::close( m_fd );
            // Forgotten even when close() fails, since the number may soon belong to another open
            // file.
            m_fd = -1;
        }
        return result;
    }

private:
    int m_fd;
};

// Null when the file does not exist and `missingIsEmpty`.
CharVectorDataPtr readFile( const std::string &fileName, bool missingIsEmpty )
{
    // Without blocking, so that a FIFO is refused below rather than waited on.
    FileDescriptor fd( ::open( fileName.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK ) );
    if ( fd.get() < 0 )
    {
        if ( errno == ENOENT && missingIsEmpty )
        {
            return nullptr;
        }
        throwReadError( fileName, std::strerror( errno ) );
    }
    struct stat info;
    if ( fstat( fd.get(), &info ) != 0 )
    {
        throwReadError( fileName, std::strerror( errno ) );
    }
    if ( !S_ISREG( info.st_mode ) )
    {
        throwReadError( fileName, "it is not a regular file" );
    }
    CharVectorDataPtr result = new CharVectorData;
    std::vector<char> &bytes = result->writable();
    bytes.resize( size_t( info.st_size ) );
    size_t done = 0;
    // read() may return less than was asked for, so reading goes on from `done` until the size
    // given by fstat is reached.
    while ( done < bytes.size() )
    {
        const ssize_t n = ::read( fd.get(), bytes.data() + done, bytes.size() - done );
        if ( n < 0 )
        {
            if ( errno == EINTR )
            {
                continue;
            }
            throwReadError( fileName, std::strerror( errno ) );
        }
        if ( n == 0 )
        {
            // The file shrank since fstat; the parser judges what there is.
            bytes.resize( done );
            break;
        }
        done += size_t( n );
    }
    return result;
}

// Writes whole chunks to the temporary file, buffering small ones.
class FileSink : public ByteSink
{
public:
    explicit FileSink( AtomicFile &file ) : m_file( file ) { m_buffer.reserve( bufferSize ); }

    // Must follow the last write: the destructor does not drain, so bytes still in the buffer
    // would be lost.
    void finish() { drain(); }

protected:
    void write( const char *data, size_t size ) override
    {
        if ( size >= bufferSize )
        {
            // The buffered bytes came earlier, so they have to go out before a chunk that bypasses
            // the buffer.
            drain();
            m_file.append( data, size );
            return;
        }
        // With 65000 bytes held, a chunk of 1000 would make 66000, over 65536, so the buffer is
        // drained first.
        if ( m_buffer.size() + size > bufferSize )
        {
            drain();
        }
        m_buffer.insert( m_buffer.end(), data, data + size );
    }

private:
    static const size_t bufferSize = 1 << 16;

    void drain()
    {
        m_file.append( m_buffer.data(), m_buffer.size() );
        m_buffer.clear();
    }

    AtomicFile &m_file;
    std::vector<char> m_buffer;
};

// Saves the whole tree, however little has changed. `modified` is cleared only after commit()
// returns, so after a failure the destructor tries again.
void FileTree::write()
{
    if ( !writable )
    {
        return;
    }
    try
    {
        AtomicFile file( fileName );
        FileSink sink( file );
        serialise( root.get(), sink );
        sink.finish();
        file.commit();
    }
    catch ( const IOException &e )
    {
        throwWriteError( fileName, e.what() );
    }
    modified = false;
}

FileTree::~FileTree()
{
    if ( !writable || !modified || !opened )
    {
        return;
    }
    try
    {
        write();
    }
    catch ( const std::exception &e )
    {
        // An exception must not leave a destructor, so the failure is only reported; flush() lets
        // the caller catch it.
        msg( Msg::Error, "FileIndexedIO", e.what() );
    }
}

boost::intrusive_ptr<IndexedIO::Tree> openTree( const std::string &fileName, IndexedIO::OpenMode mode )
{
    // Comes first because the tests below rely on exactly one of Read, Write and Append being set.
    IndexedIO::checkOpenMode( mode, "FileIndexedIO" );
    const bool writable = !( mode & IndexedIO::Read );
    boost::intrusive_ptr<FileTree> tree = new FileTree( fileName, writable );
    if ( mode & IndexedIO::Write )
    {
        // An existing file is not read; saving the tree later replaces its contents.
        tree->isNew = true;
        return tree;
    }
    // A missing file gives null for Append, but throws for Read.
    ConstCharVectorDataPtr bytes = readFile( fileName, mode & IndexedIO::Append );
    if ( !bytes )
    {
        tree->isNew = true;
        return tree;
    }
    try
    {
        tree->root = parse( bytes->readable().data(), bytes->readable().size(), bytes );
    }
    catch ( Exception &e )
    {
        e.prepend( "FileIndexedIO: cannot read " + inQuotes( fileName ) + ": " );
        // Rethrows the same object, so the exception keeps its derived type along with the longer
        // text.
        throw;
    }
    return tree;
}

} // namespace

// The base constructor resolves `root` before this body runs. If that throws, `opened` is still
// false and the tree is dropped unsaved.
FileIndexedIO::FileIndexedIO( const std::string &fileName, const IndexedIO::EntryIDList &root,
                              IndexedIO::OpenMode mode )
    : IndexedIO( openTree( fileName, mode ), root, mode )
{
    FileTree *fileTree = static_cast<FileTree *>( tree() );
    fileTree->opened = true;
    fileTree->modified = fileTree->modified || fileTree->isNew;
}

FileIndexedIO::FileIndexedIO( boost::intrusive_ptr<Tree> tree, Node *node, IndexedIO::OpenMode mode )
    : IndexedIO( std::move( tree ), node, mode )
{
}

FileIndexedIO::~FileIndexedIO() = default;

// Overridden so that the handles navigated to are FileIndexedIO as well, on the same tree.
IndexedIOPtr FileIndexedIO::duplicate( Node *node ) const
{
    return new FileIndexedIO( tree(), node, openMode() );
}

const std::string &FileIndexedIO::fileName() const
{
    return static_cast<const FileTree *>( tree() )->fileName;
}

// Writes even when nothing has changed; on a store opened for reading it does nothing.
void FileIndexedIO::flush()
{
    static_cast<FileTree *>( tree() )->write();
}

// Cancels only the save at destruction. The changes stay in memory, so flush(), or a save caused
// by a later change, still writes them.
void FileIndexedIO::discardChanges()
{
    FileTree *fileTree = static_cast<FileTree *>( tree() );
    fileTree->modified = false;
    fileTree->isNew = false;
}

// Looks at the leading bytes only, so true does not promise that the rest parses. A file that is
// missing, unreadable, not regular or too short gives false, not an exception.
bool FileIndexedIO::isStoreFile( const std::string &fileName )
{
    FileDescriptor fd( ::open( fileName.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK ) );
    struct stat info;
    if ( fd.get() < 0 || fstat( fd.get(), &info ) != 0 || !S_ISREG( info.st_mode ) )
    {
        return false;
    }
    char start[sizeof( IndexedIOFormat::magic )];
    size_t done = 0;
    while ( done < sizeof( start ) )
    {
        const ssize_t n = ::read( fd.get(), start + done, sizeof( start ) - done );
        if ( n < 0 && errno == EINTR )
        {
            continue;
        }
        if ( n <= 0 )
        {
            return false;
        }
        done += size_t( n );
    }
    return std::memcmp( start, IndexedIOFormat::magic, sizeof( start ) ) == 0;
}

} // namespace Tavik
