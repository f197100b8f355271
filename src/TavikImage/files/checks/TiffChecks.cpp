// TIFF: libtiff reads a directory's strip or tile arrays whole, and OpenImageIO's parallel strip
// decoder hands zlib the strips it failed to read.
#include "FormatChecks.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

namespace TavikImage
{

namespace FileChecks
{

namespace
{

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
    explicit TiffWalker( const ByteReader &file ) : m_file( file )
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
        m_order = header[0] == 'M' ? ByteOrder::BigEndian : ByteOrder::LittleEndian;
        const uint64_t version = ByteReader::unsignedIn( header + 2, 2, m_order );
        if ( version == 42 )
        {
            m_next = ByteReader::unsignedIn( header + 4, 4, m_order );
            m_valid = true;
        }
        else if ( version == 43 && file.size() >= 16 &&
                  ByteReader::unsignedIn( header + 4, 2, m_order ) == 8 )
        {
            m_big = true;
            m_next = ByteReader::unsignedIn( header + 8, 8, m_order );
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
        const uint64_t entries = ByteReader::unsignedIn( countField, int( countBytes ), m_order );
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
            const uint64_t tag = ByteReader::unsignedIn( entry, 2, m_order );
            const uint64_t type = ByteReader::unsignedIn( entry + 2, 2, m_order );
            const uint64_t count = ByteReader::unsignedIn( entry + 4, m_big ? 8 : 4, m_order );
            const unsigned char *value = entry + ( m_big ? 12 : 8 );
            const uint64_t size = typeSize( type );
            const bool isArray = tag == 273 || tag == 279 || tag == 324 || tag == 325;
            if ( isArray && size != 0 && count > inlineBytes / size )
            {
                // The offsets and byte counts of every strip or tile, which libtiff reads whole.
                const uint64_t offset = ByteReader::unsignedIn( value, int( inlineBytes ), m_order );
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
                    return ByteReader::unsignedIn( value, int( size ), m_order );
                }
                return m_file
                    .unsignedAt( ByteReader::unsignedIn( value, int( inlineBytes ), m_order ), int( size ),
                                 m_order )
                    .value_or( 0 );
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
        m_next = withNext
                     ? ByteReader::unsignedIn( table.data() + entries * entryBytes, m_big ? 8 : 4, m_order )
                     : 0;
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
            result = ByteReader::unsignedIn( array.value + i * size, int( size ), m_order );
            return true;
        }
        const std::optional<uint64_t> stored =
            m_file.unsignedAt( ByteReader::unsignedIn( array.value, int( inlineBytes ), m_order ) + i * size,
                               int( size ), m_order );
        if ( !stored )
        {
            return false;
        }
        result = *stored;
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

    const ByteReader &m_file;
    bool m_valid = false;
    bool m_big = false;
    ByteOrder m_order = ByteOrder::LittleEndian;
    uint64_t m_next = 0;
    int m_seen = 0;
};

// Whether each strip or tile of the directory lies inside the file and holds enough bytes for its
// pixels at the compression's largest ratio.
std::string tiffChunkProblem( const ByteReader &file, const TiffWalker &walker,
                              const TiffDirectory &directory, bool weighRatio )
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

// A directory, or the strip or tile offsets or byte counts of one, lying beyond the end of the file.
std::string tiffStructureProblem( const ByteReader &file )
{
    TiffWalker walker( file );
    TiffDirectory directory;
    std::string problem;
    while ( walker.next( directory, problem ) )
    {
    }
    return problem;
}

std::string tiffClaimProblem( const ByteReader &file, const Claim &claim )
{
    TiffWalker walker( file );
    TiffDirectory directory;
    std::string structure;
    while ( walker.next( directory, structure ) )
    {
        // The directory of these pixels: OpenImageIO reports palette images with more channels.
        if ( directory.width == claim.width && directory.height == claim.height &&
             directory.samples == uint64_t( claim.spec.nchannels ) )
        {
            // Strips or tiles past the end are refused whatever the claim: OpenImageIO's parallel
            // strip decoder hands zlib the strips it failed to read (a 563-byte deflate TIFF whose
            // strips end past the file crashed inside inflate).
            const std::string chunks = tiffChunkProblem( file, walker, directory, claim.examined );
            if ( !chunks.empty() )
            {
                return chunks;
            }
        }
    }
    return std::string();
}

} // namespace FileChecks

} // namespace TavikImage
