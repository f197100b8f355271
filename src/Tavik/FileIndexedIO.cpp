#include "Tavik/FileIndexedIO.h"

#include "Tavik/MessageHandler.h"
#include "Tavik/VectorTypedData.h"

#include "IndexedIOTree.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Tavik
{

namespace
{

RunTimeTypedDescription<FileIndexedIO> g_description;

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
    throw IOException( "FileIndexedIO: cannot read " + inQuotes( fileName ) + ": " + reason + "." );
}

[[noreturn]] void throwWriteError( const std::string &fileName, const std::string &reason )
{
    throw IOException( "FileIndexedIO: cannot write " + inQuotes( fileName ) + ": " + reason + "." );
}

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
    FileDescriptor fd( ::open( fileName.c_str(), O_RDONLY | O_CLOEXEC ) );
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

// The permissions a newly created file gets: 0666 less the umask, which Linux reports in
// /proc/self/status (reading it with umask() would change it for other threads for a moment).
mode_t newFileMode()
{
    mode_t mask = 022;
    std::ifstream status( "/proc/self/status" );
    std::string line;
    while ( std::getline( status, line ) )
    {
        if ( line.compare( 0, 6, "Umask:" ) == 0 )
        {
            mask = mode_t( std::strtoul( line.c_str() + 6, nullptr, 8 ) );
            break;
        }
    }
    return 0666 & ~mask;
}

// Writes whole chunks to a file descriptor, buffering small ones.
class FileSink : public ByteSink
{
public:
    FileSink( int fd, const std::string &fileName ) : m_fd( fd ), m_fileName( fileName )
    {
        m_buffer.reserve( bufferSize );
    }

    void finish() { drain(); }

protected:
    void write( const char *data, size_t size ) override
    {
        if ( size >= bufferSize )
        {
            drain();
            writeAll( data, size );
            return;
        }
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
        writeAll( m_buffer.data(), m_buffer.size() );
        m_buffer.clear();
    }

    void writeAll( const char *data, size_t size )
    {
        while ( size )
        {
            const ssize_t n = ::write( m_fd, data, size );
            if ( n < 0 )
            {
                if ( errno == EINTR )
                {
                    continue;
                }
                throwWriteError( m_fileName, std::strerror( errno ) );
            }
            data += n;
            size -= size_t( n );
        }
    }

    int m_fd;
    const std::string &m_fileName;
    std::vector<char> m_buffer;
};

void FileTree::write()
{
    if ( !writable )
    {
        return;
    }
    const std::filesystem::path target( fileName );
    std::string temporary = fileName + ".tmp-XXXXXX";
    FileDescriptor fd( mkostemp( &temporary[0], O_CLOEXEC ) );
    if ( fd.get() < 0 )
    {
        throwWriteError( fileName, std::strerror( errno ) );
    }
    try
    {
        // Replacing a file keeps its permissions; a new one gets those that open() would give it.
        struct stat info;
        const mode_t mode = ::stat( fileName.c_str(), &info ) == 0 ? ( info.st_mode & 07777 ) : newFileMode();
        if ( fchmod( fd.get(), mode ) != 0 )
        {
            throwWriteError( fileName, std::strerror( errno ) );
        }
        FileSink sink( fd.get(), fileName );
        serialise( root.get(), sink );
        sink.finish();
        if ( fsync( fd.get() ) != 0 || fd.close() != 0 )
        {
            throwWriteError( fileName, std::strerror( errno ) );
        }
        if ( ::rename( temporary.c_str(), fileName.c_str() ) != 0 )
        {
            throwWriteError( fileName, std::strerror( errno ) );
        }
    }
    catch ( ... )
    {
        fd.close();
        ::unlink( temporary.c_str() );
        throw;
    }
    // The rename itself is durable only once the directory is synced; a failure here cannot undo it.
    const std::string directory = target.has_parent_path() ? target.parent_path().string() : ".";
    FileDescriptor dir( ::open( directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC ) );
    if ( dir.get() >= 0 )
    {
        fsync( dir.get() );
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
        msg( Msg::Error, "FileIndexedIO", e.what() );
    }
}

boost::intrusive_ptr<IndexedIO::Tree> openTree( const std::string &fileName, IndexedIO::OpenMode mode )
{
    IndexedIO::checkOpenMode( mode, "FileIndexedIO" );
    const bool writable = !( mode & IndexedIO::Read );
    boost::intrusive_ptr<FileTree> tree = new FileTree( fileName, writable );
    if ( mode & IndexedIO::Write )
    {
        tree->isNew = true;
        return tree;
    }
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
        throw;
    }
    return tree;
}

} // namespace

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

IndexedIOPtr FileIndexedIO::duplicate( Node *node ) const
{
    return new FileIndexedIO( tree(), node, openMode() );
}

const std::string &FileIndexedIO::fileName() const
{
    return static_cast<const FileTree *>( tree() )->fileName;
}

void FileIndexedIO::flush()
{
    static_cast<FileTree *>( tree() )->write();
}

void FileIndexedIO::discardChanges()
{
    FileTree *fileTree = static_cast<FileTree *>( tree() );
    fileTree->modified = false;
    fileTree->isNew = false;
}

bool FileIndexedIO::isStoreFile( const std::string &fileName )
{
    FileDescriptor fd( ::open( fileName.c_str(), O_RDONLY | O_CLOEXEC ) );
    if ( fd.get() < 0 )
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
