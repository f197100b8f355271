/*
 * Turns positions in one open file into bytes or numbers. The constructor fixes the size, and the
 * other methods fetch through read(), which weighs offset and length against it before any pread.
 * Short reads share one block that even const calls refill, so threads sharing a reader need their
 * own locking.
 */
#include "ByteReader.h"

#include <algorithm>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace TavikImage
{

namespace FileChecks
{

// Without O_NONBLOCK, opening a FIFO would wait for a writer before fstat could reject it. m_size
// then stays 0.
ByteReader::ByteReader( const std::string &fileName )
    : m_fd( ::open( fileName.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK ) )
{
    struct stat info;
    if ( m_fd >= 0 && fstat( m_fd, &info ) == 0 && S_ISREG( info.st_mode ) )
    {
        m_size = uint64_t( info.st_size );
    }
}

ByteReader::~ByteReader()
{
    if ( m_fd >= 0 )
    {
        ::close( m_fd );
    }
}

bool ByteReader::read( uint64_t offset, void *target, size_t n ) const
{
    // Subtracting after the first test cannot wrap, whereas offset + n could for an offset near
    // 2^64.
    if ( offset > m_size || n > m_size - offset )
    {
        return false;
    }
    if ( n == 0 )
    {
        return true;
    }
    if ( n > blockSize / 2 )
    {
        return ::pread( m_fd, target, n, off_t( offset ) ) == ssize_t( n );
    }
    if ( m_block.empty() || offset < m_blockOffset || offset + n > m_blockOffset + m_block.size() )
    {
        // The new block starts at offset, and n is at most half a block and inside the file, so it
        // covers the request.
        const size_t bytes = size_t( std::min<uint64_t>( blockSize, m_size - offset ) );
        m_block.resize( bytes );
        if ( ::pread( m_fd, m_block.data(), bytes, off_t( offset ) ) != ssize_t( bytes ) )
        {
            // A partly filled block must not answer later reads.
            m_block.clear();
            return false;
        }
        m_blockOffset = offset;
    }
    std::memcpy( target, m_block.data() + ( offset - m_blockOffset ), n );
    return true;
}

size_t ByteReader::readUpTo( uint64_t offset, void *target, size_t n ) const
{
    const size_t available = size_t( std::min<uint64_t>( n, left( offset ) ) );
    return available != 0 && read( offset, target, available ) ? available : 0;
}

std::vector<unsigned char> ByteReader::head( size_t n ) const
{
    std::vector<unsigned char> bytes( size_t( std::min<uint64_t>( n, m_size ) ) );
    if ( !read( 0, bytes.data(), bytes.size() ) )
    {
        bytes.clear();
    }
    return bytes;
}

std::optional<uint64_t> ByteReader::unsignedAt( uint64_t offset, int width, ByteOrder order ) const
{
    unsigned char bytes[8];
    if ( width < 1 || width > 8 || !read( offset, bytes, size_t( width ) ) )
    {
        return std::nullopt;
    }
    return unsignedIn( bytes, width, order );
}

uint64_t ByteReader::unsignedIn( const unsigned char *bytes, int width, ByteOrder order )
{
    if ( width < 1 || width > 8 )
    {
        return 0;
    }
    const bool bigEndian = order == ByteOrder::BigEndian;
    uint64_t v = 0;
    for ( int i = 0; i < width; ++i )
    {
        // Bytes 12 34 (hex) give 0x1234 big-endian (shifts 8, 0) and 0x3412 little-endian (shifts
        // 0, 8).
        v |= uint64_t( bytes[i] ) << ( bigEndian ? 8 * ( width - 1 - i ) : 8 * i );
    }
    return v;
}

} // namespace FileChecks

} // namespace TavikImage
