/*
 * Builds a file under a temporary name beside its target and renames it into place, so a reader of
 * the target finds the old contents or the new ones, not a mixture. The constructor deletes
 * temporaries left by ended processes and creates its own; write() and append() fill it through
 * m_fd, with m_end as the append position; commit() syncs, closes and renames. Without a
 * successful rename the destructor deletes the temporary. temporaryWriter() parses the names that
 * temporaryPrefix() and the constructor make, so the three must change together.
 */
#include "Tavik/AtomicFile.h"

#include "Tavik/Exception.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Tavik
{

namespace
{

[[noreturn]] void throwSystemError( int error )
{
    throw IOException( std::strerror( error ) );
}

uint64_t fnv1a( const std::string &s )
{
    uint64_t hash = 14695981039346656037ull;
    // Unsigned, so that bytes above 127 enter the hash as 128 to 255 rather than sign-extended.
    for ( unsigned char c : s )
    {
        hash = ( hash ^ c ) * 1099511628211ull;
    }
    return hash;
}

// The tag keeps hosts that share a directory apart, because a process id can only be tested on the
// machine it belongs to.
std::string hostTag()
{
    // gethostname is not given the last byte, which stays zero and terminates even a truncated
    // name.
    char name[256] = {};
    if ( gethostname( name, sizeof( name ) - 1 ) != 0 )
    {
        name[0] = 0;
    }
    char tag[9];
    std::snprintf( tag, sizeof( tag ), "%08x", unsigned( fnv1a( name ) & 0xffffffffu ) );
    return tag;
}

// ".tavik-" + 16 hex digits of the target's name + "-" + 8 of the host + "-": what every temporary of
// one target on one host begins with, followed by the writer's process id, "-", a counter and ".tmp".
std::string temporaryPrefix( const std::string &targetName )
{
    char hash[17];
    std::snprintf( hash, sizeof( hash ), "%016llx", (unsigned long long)fnv1a( targetName ) );
    return ".tavik-" + std::string( hash ) + "-" + hostTag() + "-";
}

std::string directoryOf( const std::filesystem::path &target )
{
    return target.has_parent_path() ? target.parent_path().string() : ".";
}

// Removes the temporaries of `prefix` whose writer is no longer running. A process id that has been
// reused keeps its temporary until that process ends too: only ever a handful.
void removeStaleTemporaries( const std::string &directory, const std::string &prefix )
{
    DIR *dir = opendir( directory.c_str() );
    if ( !dir )
    {
        return;
    }
    const pid_t self = getpid();
    while ( const dirent *entry = readdir( dir ) )
    {
        const char *name = entry->d_name;
        if ( std::strncmp( name, prefix.c_str(), prefix.size() ) != 0 )
        {
            continue;
        }
        char *end = nullptr;
        const long pid = std::strtol( name + prefix.size(), &end, 10 );
        // Zero and negative ids are refused because kill() would take them for process groups. Our
        // own id is skipped since another AtomicFile in this process may still be writing the same
        // target.
        if ( end == name + prefix.size() || *end != '-' || pid <= 0 || pid == long( self ) )
        {
            continue;
        }
        // Signal 0 only tests for existence. Failure with EPERM means the process exists under
        // another user, so only ESRCH leads to deletion.
        if ( kill( pid_t( pid ), 0 ) != 0 && errno == ESRCH )
        {
            unlinkat( dirfd( dir ), name, 0 );
        }
    }
    closedir( dir );
}

} // namespace

long AtomicFile::temporaryWriter( const std::string &fileName )
{
    // ".tavik-" 16 hex digits "-" 8 hex digits "-" pid "-" counter ".tmp", as temporaryPrefix() and
    // the constructor make it.
    const auto isHex = []( char c ) { return ( c >= '0' && c <= '9' ) || ( c >= 'a' && c <= 'f' ); };
    const auto isDigit = []( char c ) { return c >= '0' && c <= '9'; };
    const std::string start = ".tavik-";
    // 7 + 16 + 1 + 8 + 1 = 33. The shortest name has 7 characters more: one pid digit, a dash, one
    // counter digit and ".tmp".
    const size_t pidBegin = start.size() + 16 + 1 + 8 + 1;
    if ( fileName.size() < pidBegin + 7 || fileName.compare( 0, start.size(), start ) != 0 ||
         fileName[start.size() + 16] != '-' || fileName[pidBegin - 1] != '-' ||
         fileName.compare( fileName.size() - 4, 4, ".tmp" ) != 0 )
    {
        return -1;
    }
    for ( size_t i = start.size(); i < pidBegin - 1; ++i )
    {
        if ( i != start.size() + 16 && !isHex( fileName[i] ) )
        {
            return -1;
        }
    }
    size_t i = pidBegin;
    long pid = 0;
    for ( ; i < fileName.size() && isDigit( fileName[i] ); ++i )
    {
        // Tested before the multiplication, so pid never exceeds 999999999 and fits a 32-bit long.
        if ( pid > 99999999 )
        {
            return -1;
        }
        pid = pid * 10 + ( fileName[i] - '0' );
    }
    if ( i == pidBegin || pid <= 0 || fileName[i] != '-' )
    {
        return -1;
    }
    const size_t counterBegin = ++i;
    for ( ; i < fileName.size() && isDigit( fileName[i] ); ++i )
    {
    }
    // The counter needs a digit and must run right up to ".tmp"; "12x.tmp" is refused.
    return i > counterBegin && i == fileName.size() - 4 ? pid : -1;
}

AtomicFile::AtomicFile( const std::string &target )
    : m_target( target ), m_fd( -1 ), m_end( 0 ), m_committed( false )
{
    // Shared by the whole process, so objects writing one target at the same time get different
    // names.
    static std::atomic<unsigned> counter( 0 );
    const std::filesystem::path targetPath( target );
    const std::string directory = directoryOf( targetPath );
    const std::string prefix = temporaryPrefix( targetPath.filename().string() );
    removeStaleTemporaries( directory, prefix );

    for ( int attempt = 0;; ++attempt )
    {
        const std::string name =
            prefix + std::to_string( getpid() ) + "-" + std::to_string( counter++ ) + ".tmp";
        const std::string path =
            targetPath.has_parent_path() ? ( targetPath.parent_path() / name ).string() : name;
        // Exclusive, so nobody else's file is ever overwritten.
        const int fd = ::open( path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666 );
        if ( fd >= 0 )
        {
            struct stat existing;
            if ( ::stat( target.c_str(), &existing ) == 0 && S_ISREG( existing.st_mode ) )
            {
                // A replaced file keeps its permissions, as it would when overwritten in place.
                fchmod( fd, existing.st_mode & 07777 );
            }
            m_fd = fd;
            m_path = path;
            return;
        }
        // A leftover from an earlier process with our id survives the cleanup and can hold the
        // name; the next counter value gets past it.
        if ( errno != EEXIST || attempt > 100 )
        {
            throwSystemError( errno );
        }
    }
}

AtomicFile::~AtomicFile()
{
    if ( m_fd >= 0 )
    {
        ::close( m_fd );
    }
    if ( !m_committed )
    {
        ::unlink( m_path.c_str() );
    }
}

void AtomicFile::write( const void *data, size_t size, uint64_t offset )
{
    const char *bytes = static_cast<const char *>( data );
    // pwrite may take fewer bytes than asked, so the loop advances by what was written until
    // nothing remains.
    while ( size )
    {
        const ssize_t n = ::pwrite( m_fd, bytes, size, off_t( offset ) );
        if ( n < 0 )
        {
            if ( errno == EINTR )
            {
                continue;
            }
            throwSystemError( errno );
        }
        // Treated as a full disk, since retrying a write that makes no progress could loop
        // forever.
        if ( n == 0 )
        {
            throwSystemError( ENOSPC );
        }
        bytes += n;
        size -= size_t( n );
        offset += uint64_t( n );
    }
    m_end = std::max( m_end, offset );
}

void AtomicFile::append( const void *data, size_t size )
{
    write( data, size, m_end );
}

void AtomicFile::commit()
{
    // The data must reach the disk before the rename, or a crash could leave the target's name on
    // incomplete contents.
    if ( fsync( m_fd ) != 0 )
    {
        throwSystemError( errno );
    }
    const int closed = ::close( m_fd );
    // Cleared before the result is checked, so the destructor does not close the descriptor a
    // second time when this throws.
    m_fd = -1;
    if ( closed != 0 )
    {
        throwSystemError( errno );
    }
    if ( ::rename( m_path.c_str(), m_target.c_str() ) != 0 )
    {
        throwSystemError( errno );
    }
    m_committed = true;
    // Syncing the directory makes the rename itself durable. Failure is ignored because the new
    // file is already in place.
    const int dir = ::open( directoryOf( std::filesystem::path( m_target ) ).c_str(),
                            O_RDONLY | O_DIRECTORY | O_CLOEXEC );
    if ( dir >= 0 )
    {
        fsync( dir );
        ::close( dir );
    }
}

} // namespace Tavik
