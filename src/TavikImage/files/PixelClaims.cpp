#include "PixelClaims.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace OIIO;

namespace TavikImage
{

namespace PixelClaims
{

namespace
{

// A regular file read by position; a file that cannot be opened reads as empty.
class File
{
public:
    explicit File( const std::string &name )
        : m_fd( ::open( name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK ) )
    {
        struct stat info;
        if ( m_fd >= 0 && fstat( m_fd, &info ) == 0 && S_ISREG( info.st_mode ) )
        {
            m_size = uint64_t( info.st_size );
        }
    }
    ~File()
    {
        if ( m_fd >= 0 )
        {
            ::close( m_fd );
        }
    }
    File( const File & ) = delete;
    File &operator=( const File & ) = delete;

    uint64_t size() const { return m_size; }

    // The `n` bytes at `offset`, false where the file has fewer. Small reads come from a block kept
    // from the last one: a TIFF's strip arrays are read an element at a time.
    bool read( uint64_t offset, void *target, size_t n ) const
    {
        if ( offset > m_size || n > m_size - offset )
        {
            return false;
        }
        if ( n > blockSize / 2 )
        {
            return ::pread( m_fd, target, n, off_t( offset ) ) == ssize_t( n );
        }
        if ( m_block.empty() || offset < m_blockOffset || offset + n > m_blockOffset + m_block.size() )
        {
            const size_t bytes = size_t( std::min<uint64_t>( blockSize, m_size - offset ) );
            m_block.resize( bytes );
            if ( ::pread( m_fd, m_block.data(), bytes, off_t( offset ) ) != ssize_t( bytes ) )
            {
                m_block.clear();
                return false;
            }
            m_blockOffset = offset;
        }
        std::memcpy( target, m_block.data() + ( offset - m_blockOffset ), n );
        return true;
    }

    // Up to `n` bytes from the start, fewer for a shorter file.
    std::vector<unsigned char> head( size_t n ) const
    {
        std::vector<unsigned char> bytes( size_t( std::min<uint64_t>( n, m_size ) ) );
        if ( !read( 0, bytes.data(), bytes.size() ) )
        {
            bytes.clear();
        }
        return bytes;
    }

private:
    static constexpr size_t blockSize = 65536;
    int m_fd;
    uint64_t m_size = 0;
    mutable std::vector<unsigned char> m_block;
    mutable uint64_t m_blockOffset = 0;
};

uint64_t unsignedAt( const unsigned char *p, int bytes, bool bigEndian )
{
    uint64_t v = 0;
    for ( int i = 0; i < bytes; ++i )
    {
        v |= uint64_t( p[i] ) << ( bigEndian ? 8 * ( bytes - 1 - i ) : 8 * i );
    }
    return v;
}

uint64_t ceilDiv( uint64_t a, uint64_t b )
{
    return b == 0 ? 0 : a / b + ( a % b != 0 );
}

std::string holds( const File &file )
{
    return "holds " + std::to_string( file.size() ) + " bytes, and ";
}

// The least bytes of a Huffman-coded JPEG: at least one bit for each 8 x 8 block of the component
// sampled most finely, which covers the whole image. Arithmetic coding has no such floor: 0.
uint64_t jpegLeastBytes( const File &file, uint64_t pixels )
{
    unsigned char marker[4];
    uint64_t offset = 2;
    for ( int segment = 0; segment < 4096 && file.read( offset, marker, sizeof( marker ) ); ++segment )
    {
        if ( marker[0] != 0xff )
        {
            return 0;
        }
        const unsigned kind = marker[1];
        if ( kind == 0xc0 || kind == 0xc1 || kind == 0xc2 )
        {
            return pixels / 512;
        }
        if ( ( kind >= 0xc3 && kind <= 0xcf && kind != 0xc4 && kind != 0xc8 && kind != 0xcc ) ||
             kind == 0xda )
        {
            return 0;
        }
        offset += 2 + unsignedAt( marker + 2, 2, true );
    }
    return 0;
}

// The largest ratio of decoded to stored bytes of OpenEXR's compressions, 0 for those without one;
// and the scanlines each chunk of an untiled file holds.
void exrCompression( const std::string &name, uint64_t &ratio, uint64_t &lines )
{
    ratio = 0;
    lines = 32;
    if ( name == "none" )
    {
        ratio = 1;
        lines = 1;
    }
    else if ( name == "rle" )
    {
        // A run of 128 bytes in 2.
        ratio = 64;
        lines = 1;
    }
    else if ( name == "zips" )
    {
        ratio = 1032;
        lines = 1;
    }
    else if ( name == "zip" )
    {
        ratio = 1032;
        lines = 16;
    }
    else if ( name == "pxr24" )
    {
        // Deflate over 24 of each 32 bits.
        ratio = 1376;
        lines = 16;
    }
    else if ( name == "b44" )
    {
        ratio = 3; // 32 bytes of a 4 x 4 block in 14.
    }
    else if ( name == "b44a" )
    {
        ratio = 11; // a flat block in 3.
    }
    else if ( name == "dwab" )
    {
        lines = 256;
    }
}

uint64_t exrLeastBytes( const ImageSpec &spec, uint64_t pixels, std::string &what )
{
    std::string compression = spec.get_string_attribute( "compression", "none" );
    compression = compression.substr( 0, compression.find( ':' ) );
    uint64_t ratio, lines;
    exrCompression( compression, ratio, lines );
    uint64_t chunks, chunkHeader;
    if ( spec.tile_width > 0 && spec.tile_height > 0 )
    {
        chunks = ceilDiv( uint64_t( spec.width ), uint64_t( spec.tile_width ) ) *
                 ceilDiv( uint64_t( spec.height ), uint64_t( spec.tile_height ) );
        chunkHeader = 20; // tile coordinates and levels, and the data size
    }
    else
    {
        chunks = ceilDiv( uint64_t( spec.height ), lines );
        chunkHeader = 8; // the first scanline and the data size
    }
    uint64_t pixelBytes = 0;
    for ( int c = 0; c < spec.nchannels; ++c )
    {
        pixelBytes += spec.channelformat( c ).size();
    }
    what = "openexr files of " + compression + " compression with " + std::to_string( chunks ) + " chunks";
    // Each chunk has its entry in the offset table and its own header.
    return chunks * ( 8 + chunkHeader ) + ( ratio ? pixels * pixelBytes / ratio : 0 );
}

uint64_t hdrLeastBytes( uint64_t width, uint64_t height )
{
    // Run-length scanlines (widths of 8 to 32767 only): a 4-byte marker, then for each of the 4
    // components runs of at most 127 values in 2 bytes. Any scanline may be flat instead, 4 bytes a
    // pixel.
    const uint64_t flat = 4 * width;
    if ( width < 8 || width > 0x7fff )
    {
        return height * flat;
    }
    return height * std::min( flat, 4 + 4 * 2 * ceilDiv( width, 127 ) );
}

// TIFF's ratio of decoded to stored bytes for its compressions, 0 where none is known.
uint64_t tiffRatio( uint64_t compression, std::string &name )
{
    switch ( compression )
    {
    case 1:
        name = "uncompressed";
        return 1;
    case 5:
        // 12-bit codes for strings of at most 4096 bytes.
        name = "lzw";
        return 4096 * 8 / 12;
    case 8:
    case 32946:
        name = "deflate";
        return 1032;
    case 32773:
        name = "packbits";
        return 64;
    default:
        name = "compression " + std::to_string( compression );
        return 0;
    }
}

// One directory of a TIFF file, as far as its strips or tiles go.
struct TiffDirectory
{
    uint64_t width = 0, height = 0, samples = 1, bits = 1, compression = 1, planar = 1;
    uint64_t rowsPerStrip = UINT32_MAX, tileWidth = 0, tileHeight = 0;
    // Strip or tile offsets and byte counts: type, count and the value field as stored.
    struct Array
    {
        uint64_t type = 0, count = 0;
        unsigned char value[8] = {};
    } offsets, byteCounts;
};

class TiffWalker
{
public:
    explicit TiffWalker( const File &file ) : m_file( file )
    {
        unsigned char header[16];
        if ( !file.read( 0, header, sizeof( header ) ) && !file.read( 0, header, 8 ) )
        {
            return;
        }
        if ( std::memcmp( header, "II", 2 ) != 0 && std::memcmp( header, "MM", 2 ) != 0 )
        {
            return;
        }
        m_bigEndian = header[0] == 'M';
        const uint64_t version = unsignedAt( header + 2, 2, m_bigEndian );
        if ( version == 42 )
        {
            m_next = unsignedAt( header + 4, 4, m_bigEndian );
            m_valid = true;
        }
        else if ( version == 43 && file.size() >= 16 && unsignedAt( header + 4, 2, m_bigEndian ) == 8 )
        {
            m_big = true;
            m_next = unsignedAt( header + 8, 8, m_bigEndian );
            m_valid = true;
        }
    }

    // The next directory into `directory`, false at the end of the chain, at a directory the file
    // lacks (libtiff says so in its words) or when `problem` is set.
    bool next( TiffDirectory &directory, std::string &problem )
    {
        // Bounded: a hostile chain may loop.
        if ( !m_valid || m_next == 0 || ++m_seen > 4096 )
        {
            return false;
        }
        const size_t countBytes = m_big ? 8 : 2;
        const size_t entryBytes = m_big ? 20 : 12;
        unsigned char countField[8];
        if ( !m_file.read( m_next, countField, countBytes ) )
        {
            return false;
        }
        const uint64_t entries = unsignedAt( countField, int( countBytes ), m_bigEndian );
        const uint64_t first = m_next + countBytes;
        if ( entries > ( m_file.size() - first ) / entryBytes )
        {
            return false;
        }
        std::vector<unsigned char> table( size_t( entries * entryBytes ) + ( m_big ? 8 : 4 ) );
        const bool withNext = m_file.read( first, table.data(), table.size() );
        if ( !withNext && !m_file.read( first, table.data(), size_t( entries * entryBytes ) ) )
        {
            return false;
        }
        directory = TiffDirectory();
        const size_t inlineBytes = m_big ? 8 : 4;
        for ( uint64_t i = 0; i < entries && problem.empty(); ++i )
        {
            const unsigned char *entry = table.data() + i * entryBytes;
            const uint64_t tag = unsignedAt( entry, 2, m_bigEndian );
            const uint64_t type = unsignedAt( entry + 2, 2, m_bigEndian );
            const uint64_t count = unsignedAt( entry + 4, m_big ? 8 : 4, m_bigEndian );
            const unsigned char *value = entry + ( m_big ? 12 : 8 );
            const uint64_t size = typeSize( type );
            const bool isArray = tag == 273 || tag == 279 || tag == 324 || tag == 325;
            if ( isArray && size != 0 && count > inlineBytes / size )
            {
                // The offsets and byte counts of every strip or tile, which libtiff reads whole.
                const uint64_t offset = unsignedAt( value, int( inlineBytes ), m_bigEndian );
                const uint64_t left = offset < m_file.size() ? m_file.size() - offset : 0;
                if ( count > left / size )
                {
                    problem = "Its TIFF tag " + std::to_string( tag ) + " claims " + std::to_string( count ) +
                              " values of " + std::to_string( size ) + " bytes at offset " +
                              std::to_string( offset ) + " with " + std::to_string( left ) +
                              " bytes left in a file of " + std::to_string( m_file.size() ) + " bytes.";
                    return false;
                }
            }
            // The first value of a tag, wherever it is stored.
            auto firstValue = [&]() -> uint64_t
            {
                if ( size == 0 || count == 0 || size > 8 )
                {
                    return 0;
                }
                if ( count * size <= inlineBytes )
                {
                    return unsignedAt( value, int( size ), m_bigEndian );
                }
                unsigned char stored[8];
                return m_file.read( unsignedAt( value, int( inlineBytes ), m_bigEndian ), stored, size )
                           ? unsignedAt( stored, int( size ), m_bigEndian )
                           : 0;
            };
            TiffDirectory::Array *array = nullptr;
            switch ( tag )
            {
            case 256:
                directory.width = firstValue();
                break;
            case 257:
                directory.height = firstValue();
                break;
            case 258:
                directory.bits = firstValue();
                break;
            case 259:
                directory.compression = firstValue();
                break;
            case 277:
                directory.samples = firstValue();
                break;
            case 278:
                directory.rowsPerStrip = firstValue();
                break;
            case 284:
                directory.planar = firstValue();
                break;
            case 322:
                directory.tileWidth = firstValue();
                break;
            case 323:
                directory.tileHeight = firstValue();
                break;
            case 273:
            case 324:
                array = &directory.offsets;
                break;
            case 279:
            case 325:
                array = &directory.byteCounts;
                break;
            default:
                break;
            }
            if ( array )
            {
                array->type = type;
                array->count = count;
                std::memcpy( array->value, value, inlineBytes );
            }
        }
        m_next = withNext ? unsignedAt( table.data() + entries * entryBytes, m_big ? 8 : 4, m_bigEndian ) : 0;
        return problem.empty();
    }

    // Element `i` of an array entry; false where the file lacks it.
    bool element( const TiffDirectory::Array &array, uint64_t i, uint64_t &result ) const
    {
        const uint64_t size = typeSize( array.type );
        if ( size == 0 || size > 8 || i >= array.count )
        {
            return false;
        }
        const size_t inlineBytes = m_big ? 8 : 4;
        if ( array.count * size <= inlineBytes )
        {
            result = unsignedAt( array.value + i * size, int( size ), m_bigEndian );
            return true;
        }
        unsigned char stored[8];
        if ( !m_file.read( unsignedAt( array.value, int( inlineBytes ), m_bigEndian ) + i * size, stored,
                           size ) )
        {
            return false;
        }
        result = unsignedAt( stored, int( size ), m_bigEndian );
        return true;
    }

private:
    static uint64_t typeSize( uint64_t type )
    {
        switch ( type )
        {
        case 1:
        case 2:
        case 6:
        case 7:
            return 1;
        case 3:
        case 8:
            return 2;
        case 4:
        case 9:
        case 11:
        case 13:
            return 4;
        case 5:
        case 10:
        case 12:
        case 16:
        case 17:
        case 18:
            return 8;
        default:
            return 0;
        }
    }

    const File &m_file;
    bool m_valid = false;
    bool m_big = false;
    bool m_bigEndian = false;
    uint64_t m_next = 0;
    int m_seen = 0;
};

// Whether each strip or tile of the directory lies inside the file and holds enough bytes for its
// pixels at the compression's largest ratio.
std::string tiffChunkProblem( const File &file, const TiffWalker &walker, const TiffDirectory &directory,
                              bool weighRatio )
{
    const bool tiled = directory.tileWidth > 0 && directory.tileHeight > 0;
    const uint64_t planes = directory.planar == 2 ? directory.samples : 1;
    const uint64_t samplesPerChunk = directory.planar == 2 ? 1 : directory.samples;
    const uint64_t chunkWidth = tiled ? directory.tileWidth : directory.width;
    const uint64_t rows = tiled
                              ? directory.tileHeight
                              : std::max<uint64_t>( 1, std::min( directory.rowsPerStrip, directory.height ) );
    const uint64_t perPlane = tiled ? ceilDiv( directory.width, directory.tileWidth ) *
                                          ceilDiv( directory.height, directory.tileHeight )
                                    : ceilDiv( directory.height, rows );
    const uint64_t chunks = perPlane * planes;
    const char *kind = tiled ? "tile " : "strip ";
    if ( chunks == 0 )
    {
        return std::string(); // libtiff refuses such a directory in its words.
    }
    if ( directory.offsets.count < chunks || directory.byteCounts.count < chunks )
    {
        return holds( file ) + "its " + kind + "offsets and byte counts hold " +
               std::to_string( directory.offsets.count ) + " and " +
               std::to_string( directory.byteCounts.count ) + " entries for " + std::to_string( chunks ) +
               ( tiled ? " tiles." : " strips." );
    }
    const uint64_t rowBytes = ceilDiv( chunkWidth * samplesPerChunk * directory.bits, 8 );
    std::string compression;
    const uint64_t ratio = weighRatio ? tiffRatio( directory.compression, compression ) : 0;
    for ( uint64_t i = 0; i < chunks; ++i )
    {
        uint64_t offset = 0, bytes = 0;
        if ( !walker.element( directory.offsets, i, offset ) ||
             !walker.element( directory.byteCounts, i, bytes ) )
        {
            return std::string();
        }
        if ( bytes == 0 )
        {
            continue; // sparse: libtiff decides what an empty strip or tile holds
        }
        const std::string which = kind + std::to_string( i ) + " of " + std::to_string( chunks );
        if ( offset > file.size() || bytes > file.size() - offset )
        {
            return holds( file ) + "its " + which + " ends at byte " + std::to_string( offset + bytes ) + ".";
        }
        // The last strip of a plane holds only the rows left.
        const uint64_t chunkRows =
            tiled || ( i % perPlane ) + 1 < perPlane ? rows : directory.height - ( perPlane - 1 ) * rows;
        const uint64_t decoded = chunkRows * rowBytes;
        if ( ratio != 0 && bytes < ceilDiv( decoded, ratio ) )
        {
            return holds( file ) + "its " + which + " holds " + std::to_string( bytes ) + " bytes of " +
                   compression + " data for " + std::to_string( decoded ) +
                   " bytes of pixels, which need at least " + std::to_string( ceilDiv( decoded, ratio ) ) +
                   ".";
        }
    }
    return std::string();
}

} // namespace

std::string problem( const std::string &fileName, const std::string &format, const ImageSpec &spec )
{
    const uint64_t pixels =
        uint64_t( spec.width ) * uint64_t( spec.height ) * uint64_t( std::max( spec.depth, 1 ) );
    const uint64_t values = pixels * uint64_t( std::max( spec.nchannels, 0 ) );
    if ( spec.deep || ( values <= examinedAbove && format != "tiff" ) )
    {
        return std::string();
    }
    const File file( fileName );
    if ( file.size() == 0 )
    {
        return std::string();
    }
    const uint64_t width = uint64_t( spec.width ), height = uint64_t( spec.height );
    const uint64_t bits =
        uint64_t( spec.get_int_attribute( "oiio:BitsPerSample", int( spec.format.size() * 8 ) ) );
    const std::vector<unsigned char> head = file.head( 1024 );
    uint64_t need = 0;
    std::string what = format + " files";
    if ( format == "tiff" )
    {
        TiffWalker walker( file );
        TiffDirectory directory;
        std::string structure;
        while ( walker.next( directory, structure ) )
        {
            // The directory of these pixels: OpenImageIO reports palette images with more channels.
            if ( directory.width == width && directory.height == height &&
                 directory.samples == uint64_t( spec.nchannels ) )
            {
                // Strips or tiles past the end are refused whatever the claim: OpenImageIO's parallel
                // strip decoder hands zlib the strips it failed to read (a 563-byte deflate TIFF whose
                // strips end past the file crashed inside inflate).
                const std::string chunks =
                    tiffChunkProblem( file, walker, directory, values > examinedAbove );
                if ( !chunks.empty() )
                {
                    return chunks;
                }
            }
        }
        return std::string();
    }
    else if ( format == "openexr" )
    {
        need = exrLeastBytes( spec, pixels, what );
    }
    else if ( format == "hdr" )
    {
        need = hdrLeastBytes( width, height );
    }
    else if ( format == "pnm" )
    {
        // Binary values take their bits, text values at least a digit.
        need = values * std::min<uint64_t>( bits, 8 ) / 8;
    }
    else if ( format == "sgi" && head.size() >= 4 )
    {
        // Verbatim: every value; run-length: a start and a length for every row of every channel,
        // then runs of at most 127 values in 1 + 1 values' bytes.
        const uint64_t bytesPerValue = std::max<uint64_t>( head[3], 1 );
        need = head[2] == 0 ? values * bytesPerValue
                            : height * uint64_t( spec.nchannels ) * 8 + values * 2 * bytesPerValue / 127;
    }
    else if ( format == "targa" && head.size() >= 18 )
    {
        // Colour-mapped, true-colour and grey pixels of at least a byte; run-length packets of at
        // most 128 pixels in a byte and a pixel.
        const uint64_t pixelBytes = std::max<uint64_t>( ceilDiv( head[16], 8 ), 1 );
        need = head[2] <= 3 ? pixels * pixelBytes : pixels * ( 1 + pixelBytes ) / 128;
    }
    else if ( format == "bmp" && head.size() >= 34 )
    {
        // Uncompressed rows (bit fields too) of the stored bits a pixel, padded to 4 bytes. Run-length
        // data may skip pixels: no floor.
        const uint64_t headerSize = unsignedAt( head.data() + 14, 4, false );
        const uint64_t pixelBits = unsignedAt( head.data() + ( headerSize == 12 ? 24 : 28 ), 2, false );
        const uint64_t compression = headerSize == 12 ? 0 : unsignedAt( head.data() + 30, 4, false );
        if ( compression == 0 || compression == 3 )
        {
            need = height * ceilDiv( width * std::max<uint64_t>( pixelBits, 1 ), 32 ) * 4;
        }
    }
    else if ( format == "png" && head.size() >= 29 )
    {
        // Deflate over rows of a filter byte and the stored bits.
        static const uint64_t samples[7] = { 1, 0, 3, 1, 2, 0, 4 };
        const uint64_t depth = head[24];
        const uint64_t perPixel = head[25] < 7 ? samples[head[25]] * depth : 0;
        need = height * ( 1 + ceilDiv( width * perPixel, 8 ) ) / 1032;
    }
    else if ( format == "jpeg" )
    {
        need = jpegLeastBytes( file, pixels );
    }
    if ( need > file.size() )
    {
        return holds( file ) + what + " need at least " + std::to_string( need ) + " bytes for that.";
    }
    return std::string();
}

std::string gifProblem( const std::string &fileName )
{
    const File file( fileName );
    unsigned char header[13];
    if ( !file.read( 0, header, sizeof( header ) ) || std::memcmp( header, "GIF8", 4 ) != 0 )
    {
        return std::string();
    }
    uint64_t offset =
        sizeof( header ) + ( header[10] & 0x80 ? 3 * ( uint64_t( 2 ) << ( header[10] & 7 ) ) : 0 );
    unsigned char block[10];
    // Extensions before the first image, each a label and sub-blocks ending in an empty one; bounded.
    for ( int blocks = 0; blocks < 65536 && file.read( offset, block, 1 ); ++blocks )
    {
        if ( block[0] == 0x21 )
        {
            offset += 2;
            unsigned char length = 0;
            while ( file.read( offset, &length, 1 ) && length != 0 && ++blocks < 65536 )
            {
                offset += 1 + length;
            }
            offset += 1;
            continue;
        }
        if ( block[0] != 0x2c || !file.read( offset, block, sizeof( block ) ) )
        {
            return std::string();
        }
        // LZW codes of at most 12 bits, each for a string of at most 4096 pixels.
        const uint64_t pixels = unsignedAt( block + 5, 2, false ) * unsignedAt( block + 7, 2, false );
        const uint64_t need = pixels * 12 / ( 4096 * 8 );
        if ( pixels * 4 > examinedAbove && need > file.size() )
        {
            return "Its GIF image claims " + std::to_string( unsignedAt( block + 5, 2, false ) ) + " x " +
                   std::to_string( unsignedAt( block + 7, 2, false ) ) + " pixels in a file of " +
                   std::to_string( file.size() ) + " bytes, and their LZW data need at least " +
                   std::to_string( need ) + " bytes.";
        }
        return std::string();
    }
    return std::string();
}

std::string tiffStructureProblem( const std::string &fileName )
{
    const File file( fileName );
    TiffWalker walker( file );
    TiffDirectory directory;
    std::string problem;
    while ( walker.next( directory, problem ) )
    {
    }
    return problem;
}

} // namespace PixelClaims

} // namespace TavikImage
