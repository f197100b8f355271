// The one way the file checks read a file's bytes: by position, every read weighed against the file's
// end first, so that a hostile offset or length (of any size, wrapping or not) fails the read instead
// of reaching past the end or reserving what it claims.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace TavikImage
{

namespace FileChecks
{

enum class ByteOrder
{
    LittleEndian,
    BigEndian
};

class ByteReader
{
public:
    // A file that cannot be opened, or is not a regular file, reads as empty: every read fails. A FIFO
    // or a device is never read (it could block or never end).
    explicit ByteReader( const std::string &fileName );
    ~ByteReader();
    ByteReader( const ByteReader & ) = delete;
    ByteReader &operator=( const ByteReader & ) = delete;

    // The file's size in bytes as it was opened.
    uint64_t size() const { return m_size; }
    // The bytes from `offset` to the end of the file, 0 at or past the end.
    uint64_t left( uint64_t offset ) const { return offset < m_size ? m_size - offset : 0; }

    // The `n` bytes at `offset` into `target`; false where the file has fewer, and then `target` holds
    // nothing of use.
    bool read( uint64_t offset, void *target, size_t n ) const;
    // As many of the `n` bytes at `offset` as the file has, into `target`: their count, 0 at or past the
    // end (and for a failed read).
    size_t readUpTo( uint64_t offset, void *target, size_t n ) const;
    // Up to `n` bytes from the start of the file, fewer for a shorter file.
    std::vector<unsigned char> head( size_t n ) const;

    // The unsigned number of `width` bytes (1 to 8) at `offset` in the given byte order; none where the
    // file lacks any of its bytes, or for another width.
    std::optional<uint64_t> unsignedAt( uint64_t offset, int width, ByteOrder order ) const;
    // The same number from bytes already read, which hold at least `width` bytes; 0 for a width outside
    // 1 to 8.
    static uint64_t unsignedIn( const unsigned char *bytes, int width, ByteOrder order );

private:
    // Small reads come from a block kept from the last one: a TIFF's strip arrays are read an element
    // at a time.
    static constexpr size_t blockSize = 65536;
    int m_fd = -1;
    uint64_t m_size = 0;
    mutable std::vector<unsigned char> m_block;
    mutable uint64_t m_blockOffset = 0;
};

} // namespace FileChecks

} // namespace TavikImage
