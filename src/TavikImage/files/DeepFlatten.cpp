/*
 * Reads one deep part of an OpenEXR file in bands of rows, either to tally its sample counts or to
 * composite its samples into flat float channels. DeepPart hides whether the part is stored as
 * scanlines or tiles, and forEachBand walks its data window from the top, handing a callback a
 * fresh count buffer and frame buffer for each band. Within a band the order is fixed: set the
 * frame buffer, read the counts, then (in flatten) check the limits, lay out the sample storage,
 * read the samples and composite them. Failures of either entry point leave as IOException, with
 * texts from other exceptions passed through readFailure.
 */
#include "DeepFlatten.h"

#include "OpenImageIOThreads.h"

#include "Tavik/Exception.h"

#include <OpenEXR/ImfChannelList.h>
#include <OpenEXR/ImfDeepFrameBuffer.h>
#include <OpenEXR/ImfDeepScanLineInputPart.h>
#include <OpenEXR/ImfDeepTiledInputPart.h>
#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfMultiPartInputFile.h>
#include <OpenEXR/ImfPartType.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <exception>
#include <memory>

#include <sys/stat.h>

using namespace Tavik;

namespace TavikImage
{

namespace DeepFlatten
{

namespace
{

// Pixels per band of rows: the counts, pointers and samples of one band are all that is held at once
// besides the flattened channels.
const uint64_t g_bandPixels = uint64_t( 1 ) << 16;

// The base address OpenEXR's slices take: the address `data` would have if the buffer began at pixel
// (0, `firstRow`) of an image whose data window starts at `minX`. Computed on integers, as it lies
// outside the buffer.
char *sliceBase( void *data, int minX, int firstRow, size_t xStride, size_t yStride )
{
    // The arithmetic is signed because a data window may start at negative coordinates. With minX
    // 10, firstRow 100, strides 4 and 400, the offset is 40 + 40000 = 40040; OpenEXR adds the same
    // 40040 back for pixel (10, 100) and lands on `data`.
    const intptr_t offset =
        intptr_t( minX ) * intptr_t( xStride ) + intptr_t( firstRow ) * intptr_t( yStride );
    return reinterpret_cast<char *>( reinterpret_cast<intptr_t>( data ) - offset );
}

// One deep part of a file, scanline or tiled, read a band of rows at a time.
class DeepPart
{
public:
    DeepPart( const std::string &fileName, int part ) : m_file( fileName.c_str() )
    {
        // Checked before m_file.header( part ) is asked for, so a bad index gives this message.
        if ( part < 0 || part >= m_file.parts() )
        {
            throw IOException( "The file has no part " + std::to_string( part ) + "." );
        }
        const Imf::Header &header = m_file.header( part );
        if ( !header.hasType() || ( header.type() != Imf::DEEPSCANLINE && header.type() != Imf::DEEPTILE ) )
        {
            throw IOException( "Part " + std::to_string( part ) + " holds no deep data." );
        }
        // Points into m_file's own headers, so it is valid for as long as this object lives.
        m_header = &header;
        m_window = header.dataWindow();
        if ( header.type() == Imf::DEEPTILE )
        {
            m_tiled.reset( new Imf::DeepTiledInputPart( m_file, part ) );
            // At least 1, since bandRows and tileRow divide by it.
            m_tileHeight = int( std::max( 1u, m_tiled->tileYSize() ) );
        }
        else
        {
            m_scanlines.reset( new Imf::DeepScanLineInputPart( m_file, part ) );
        }
    }

    const Imf::Header &header() const { return *m_header; }
    const Imath::Box2i &window() const { return m_window; }
    // Widened to 64 bits before subtracting, as the difference of two int bounds can overflow an
    // int.
    uint64_t width() const { return uint64_t( int64_t( m_window.max.x ) - m_window.min.x + 1 ); }
    uint64_t height() const { return uint64_t( int64_t( m_window.max.y ) - m_window.min.y + 1 ); }

    // Rows per band: about g_bandPixels pixels, whole tiles high.
    int bandRows() const
    {
        // A 1920 pixel wide part gives 65536 / 1920 = 34 rows. Tiles 32 high round that up to 64,
        // while scanline parts keep 34 because their m_tileHeight is 1. Parts wider than 65536
        // pixels get one row before rounding, and the result never exceeds the part's height.
        const uint64_t rows = std::max<uint64_t>( 1, g_bandPixels / std::max<uint64_t>( width(), 1 ) );
        const uint64_t aligned = ( ( rows + m_tileHeight - 1 ) / m_tileHeight ) * m_tileHeight;
        return int( std::min<uint64_t>( aligned, std::max<uint64_t>( height(), 1 ) ) );
    }

    void setFrameBuffer( const Imf::DeepFrameBuffer &frameBuffer )
    {
        if ( m_tiled )
        {
            m_tiled->setFrameBuffer( frameBuffer );
        }
        else
        {
            m_scanlines->setFrameBuffer( frameBuffer );
        }
    }

    // Rows `first` to `last` (inclusive, file coordinates) of the frame buffer set.
    void readCounts( int first, int last )
    {
        if ( m_tiled )
        {
            // Whole rows of tiles are read, at level (0, 0). `first` must therefore be the top row
            // of a tile, or the tile would also cover rows outside the band's buffers; bandRows
            // ensures this by returning a multiple of the tile height or the full height.
            m_tiled->readPixelSampleCounts( 0, m_tiled->numXTiles( 0 ) - 1, tileRow( first ), tileRow( last ),
                                            0, 0 );
        }
        else
        {
            m_scanlines->readPixelSampleCounts( first, last );
        }
    }

    void readSamples( int first, int last )
    {
        if ( m_tiled )
        {
            m_tiled->readTiles( 0, m_tiled->numXTiles( 0 ) - 1, tileRow( first ), tileRow( last ), 0, 0 );
        }
        else
        {
            m_scanlines->readPixels( first, last );
        }
    }

private:
    // Tiles are counted from the top of the data window, not from row 0: with min.y -10 and tiles
    // 32 high, row 54 is (54 + 10) / 32 = tile row 2.
    int tileRow( int y ) const { return int( ( int64_t( y ) - m_window.min.y ) / m_tileHeight ); }

    // Declared before the two part readers, which read through it: members are destroyed in
    // reverse order, so the file outlasts them.
    Imf::MultiPartInputFile m_file;
    const Imf::Header *m_header = nullptr;
    Imath::Box2i m_window;
    std::unique_ptr<Imf::DeepScanLineInputPart> m_scanlines;
    std::unique_ptr<Imf::DeepTiledInputPart> m_tiled;
    int m_tileHeight = 1;
};

// Runs `read` for each band of rows of the part, with the band's sample counts read into `counts`
// (one per pixel of the band, rows from the top) and the frame buffer that `prepare` adds slices to
// set before the samples are read.
template <typename Band> void forEachBand( DeepPart &part, const Band &band )
{
    const int rows = part.bandRows();
    const size_t width = size_t( part.width() );
    std::vector<unsigned> counts;
    // The 64-bit counter keeps `y += rows` from overflowing when the window ends near the largest
    // int. Rows 0 to 99 in bands of 34 give 0-33, 34-67 and 68-99.
    for ( int64_t y = part.window().min.y; y <= part.window().max.y; y += rows )
    {
        const int first = int( y );
        const int last = int( std::min<int64_t>( y + rows - 1, part.window().max.y ) );
        // Sized before its address is taken for the slice below, as assign may move the storage.
        counts.assign( width * size_t( last - first + 1 ), 0 );
        Imf::DeepFrameBuffer frameBuffer;
        frameBuffer.insertSampleCountSlice(
            Imf::Slice( Imf::UINT,
                        sliceBase( counts.data(), part.window().min.x, first, sizeof( unsigned ),
                                   sizeof( unsigned ) * width ),
                        sizeof( unsigned ), sizeof( unsigned ) * width ) );
        // The counts are still zero here. The callback adds its own slices, sets the frame buffer
        // on the part and calls readCounts before it uses them.
        band( first, last, counts, frameBuffer );
    }
}

std::string readFailure( const std::exception &e )
{
    std::string text = e.what();
    if ( text.size() > 1024 )
    {
        text = text.substr( 0, 1024 ) + "...";
    }
    // A text that was cut ends in "..." and so gains no further full stop.
    return text + ( !text.empty() && text.back() == '.' ? "" : "." );
}

size_t pixelTypeBytes( Imf::PixelType type )
{
    return type == Imf::HALF ? 2 : 4;
}

// The most a stored sample value can shrink in a deep part's compression: deflate's 1032:1, run
// lengths of 128 bytes in 2.
uint64_t compressionRatio( Imf::Compression compression )
{
    // flatten divides by this to get the fewest bytes a claim could occupy, so a value set too low
    // would reject valid files, and one set too high would let larger false claims through.
    switch ( compression )
    {
    case Imf::NO_COMPRESSION:
        return 1;
    case Imf::RLE_COMPRESSION:
        return 64;
    default:
        return 1032;
    }
}

} // namespace

SampleCounts sampleCounts( const std::string &fileName, int part )
{
    // OpenEXR's pool decodes the chunks, and must not be resized meanwhile.
    const OpenImageIOWork work;
    try
    {
        DeepPart deep( fileName, part );
        SampleCounts result;
        // Starts at the top so that the first pixel's count replaces it; the check after the loop
        // turns it into 0 when no pixel did.
        result.fewest = UINT_MAX;
        forEachBand(
            deep,
            [&]( int first, int last, std::vector<unsigned> &counts, Imf::DeepFrameBuffer &frameBuffer )
            {
                // The frame buffer holds just the count slice, as no sample is read here.
                deep.setFrameBuffer( frameBuffer );
                deep.readCounts( first, last );
                for ( const unsigned n : counts )
                {
                    result.fewest = std::min( result.fewest, n );
                    result.most = std::max( result.most, n );
                    result.total += n;
                }
            } );
        if ( result.fewest == UINT_MAX )
        {
            result.fewest = 0;
        }
        return result;
    }
    catch ( const IOException & )
    {
        // Messages already worded for the caller pass unchanged.
        throw;
    }
    catch ( const std::exception &e )
    {
        throw IOException( readFailure( e ) );
    }
}

std::vector<std::vector<float>> flatten( const std::string &fileName, int part,
                                         const std::vector<std::string> &names, uint64_t maxValues )
{
    // Held for the whole call, for the same reason as in sampleCounts.
    const OpenImageIOWork work;
    try
    {
        DeepPart deep( fileName, part );
        const Imf::ChannelList &fileChannels = deep.header().channels();
        // With every requested name known to exist, `use` cannot return -1 for them below, and
        // `wanted` holds valid indices.
        for ( const std::string &name : names )
        {
            if ( !fileChannels.findChannel( name ) )
            {
                throw IOException( "The deep part has no channel \"" + name + "\"." );
            }
        }

        // The channels read: those asked for, then those the composite needs besides.
        std::vector<std::string> read;
        // Returns the channel's index in `read`, adding it on first use, or -1 if the file lacks
        // it. For names "R" and "A", `read` becomes R, A; the later use( "A" ) finds index 1
        // again, so no channel is read twice.
        auto use = [&]( const std::string &name ) -> int
        {
            if ( !fileChannels.findChannel( name ) )
            {
                return -1;
            }
            auto it = std::find( read.begin(), read.end(), name );
            if ( it == read.end() )
            {
                read.push_back( name );
                return int( read.size() - 1 );
            }
            return int( it - read.begin() );
        };
        std::vector<int> wanted;
        for ( const std::string &name : names )
        {
            wanted.push_back( use( name ) );
        }
        const int alpha = use( "A" );
        int alphas[3] = { use( "AR" ), use( "AG" ), use( "AB" ) };
        // Each missing colour alpha falls back to "A" on its own: a part with "AR" and "A" uses AR
        // for red and A for green and blue.
        for ( int &a : alphas )
        {
            a = a >= 0 ? a : alpha;
        }
        if ( alphas[0] < 0 || alphas[1] < 0 || alphas[2] < 0 )
        {
            throw IOException( "The deep part has no alpha to composite its samples with (a channel \"A\", "
                               "or \"AR\", \"AG\" and \"AB\")." );
        }
        const int depth = use( "Z" );
        const int depthBack = use( "ZBack" );
        const size_t channelCount = read.size();
        // The alpha each channel is composited with: R, G and B their own (0 to 2), every other channel
        // (the alphas too) the mean of the three (3).
        std::vector<int> weight( channelCount, 3 );
        // Names must match exactly, so a layered name such as "left.R" keeps the mean weight. A
        // colour that was not asked for is not in `read` and is passed over.
        for ( int i = 0; i < 3; ++i )
        {
            const auto colour = std::find( read.begin(), read.end(), std::string( 1, "RGB"[i] ) );
            if ( colour != read.end() )
            {
                weight[size_t( colour - read.begin() )] = i;
            }
        }

        // Counts every channel of the file, not just those read, because each stored sample takes
        // up space for all of them.
        uint64_t storedBytesPerSample = 0;
        for ( auto c = fileChannels.begin(); c != fileChannels.end(); ++c )
        {
            storedBytesPerSample += pixelTypeBytes( c.channel().type );
        }
        const uint64_t ratio = compressionRatio( deep.header().compression() );
        struct stat info;
        // If stat fails the size is 0, and any part with more than 2^20 samples is then refused
        // below.
        const uint64_t fileSize = ::stat( fileName.c_str(), &info ) == 0 ? uint64_t( info.st_size ) : 0;

        const size_t width = size_t( deep.width() );
        const size_t pixels = width * size_t( deep.height() );
        std::vector<std::vector<float>> result( names.size(), std::vector<float>( pixels, 0.0f ) );

        uint64_t totalSamples = 0;
        // These live outside the callback so that successive bands reuse their storage.
        std::vector<float> samples;
        std::vector<std::vector<float *>> pointers( channelCount );
        std::vector<float> gathered( channelCount );
        size_t pixelOffset = 0;
        forEachBand(
            deep,
            [&]( int first, int last, std::vector<unsigned> &counts, Imf::DeepFrameBuffer &frameBuffer )
            {
                // The slices point at pointer arrays filled once the counts are known: OpenEXR reads
                // the samples only through the frame buffer that it read the counts through.
                const size_t bandPixels = counts.size();
                // Asking for FLOAT makes OpenEXR convert half and integer channels, so the
                // compositing handles one type. Each pointer array has one entry per pixel, and a
                // pixel's samples lie next to each other.
                for ( size_t c = 0; c < channelCount; ++c )
                {
                    pointers[c].assign( bandPixels, nullptr );
                    frameBuffer.insert(
                        read[c],
                        Imf::DeepSlice( Imf::FLOAT,
                                        sliceBase( pointers[c].data(), deep.window().min.x, first,
                                                   sizeof( float * ), sizeof( float * ) * width ),
                                        sizeof( float * ), sizeof( float * ) * width, sizeof( float ) ) );
                }
                deep.setFrameBuffer( frameBuffer );
                deep.readCounts( first, last );
                uint64_t bandSamples = 0;
                for ( const unsigned n : counts )
                {
                    bandSamples += n;
                }
                // Runs across bands, so the limits apply to the part as a whole.
                totalSamples += bandSamples;
                // Both limits are weighed before the band's samples are reserved.
                const uint64_t values = totalSamples * channelCount;
                // The first comparison still refuses a total over the limit when the product has
                // wrapped past 64 bits.
                if ( totalSamples > maxValues || values > maxValues )
                {
                    throw IOException( "Its deep samples claim at least " + std::to_string( values ) +
                                       " values, more than the reader's limit of " +
                                       std::to_string( maxValues ) + " values." );
                }
                // Rounded up: 2,000,000 samples of 8 bytes are 16,000,000 bytes, which at 1032:1
                // need at least 15,504. Totals up to 2^20 samples skip the comparison.
                const uint64_t needed = ( totalSamples * storedBytesPerSample + ratio - 1 ) / ratio;
                if ( totalSamples > ( uint64_t( 1 ) << 20 ) && needed > fileSize )
                {
                    throw IOException( "Its sample counts claim at least " + std::to_string( totalSamples ) +
                                       " samples, which need at least " + std::to_string( needed ) +
                                       " bytes in a file of " + std::to_string( fileSize ) + " bytes." );
                }

                // One block holds the band, channel after channel. It must have its final size
                // before pointers into it are taken.
                samples.assign( size_t( bandSamples ) * channelCount, 0.0f );
                size_t offset = 0;
                for ( size_t p = 0; p < bandPixels; ++p )
                {
                    for ( size_t c = 0; c < channelCount; ++c )
                    {
                        // With counts 2, 0, 3 the band has 5 samples, and channel 1's pointers are
                        // at 5, 7 and 7. The empty pixel shares its successor's address, but is
                        // never read through, as its count is 0.
                        pointers[c][p] = samples.data() + ( offset + size_t( bandSamples ) * c );
                    }
                    offset += counts[p];
                }
                deep.readSamples( first, last );

                for ( size_t p = 0; p < bandPixels; ++p )
                {
                    // Shared by all pixels, so it must be cleared for each one.
                    std::fill( gathered.begin(), gathered.end(), 0.0f );
                    if ( counts[p] == 0 )
                    {
                        for ( const int z : { depth, depthBack } )
                        {
                            if ( z >= 0 )
                            {
                                gathered[size_t( z )] = 1e30f;
                            }
                        }
                    }
                    for ( unsigned s = 0; s < counts[p]; ++s )
                    {
                        // Copied before the channel loop, because that loop also updates the
                        // alphas in `gathered`; reading them there would weigh later channels with
                        // the current sample's own alpha.
                        float own[4];
                        for ( int i = 0; i < 3; ++i )
                        {
                            own[i] = gathered[size_t( alphas[i] )];
                        }
                        own[3] = ( own[0] + own[1] + own[2] ) / 3.0f;
                        // Tests the mean, so one colour alpha reaching 1 does not stop the other
                        // two.
                        if ( own[3] >= 1.0f )
                        {
                            break;
                        }
                        for ( size_t c = 0; c < channelCount; ++c )
                        {
                            const float v = pointers[c][p][s];
                            // Two samples with A 0.5 and Z 10 and 20: the first leaves Z 10 and A
                            // 0.5, the second gives Z 10 * 0.5 + 0.5 * 20 = 15 and A 0.5 + 0.5 *
                            // 0.5 = 0.75. Other channels skip the scaling and just add up, so
                            // colours of 0.4 and 0.2 become 0.4 + 0.5 * 0.2 = 0.5. A missing depth
                            // channel is -1 and matches no index.
                            if ( int( c ) == depth || int( c ) == depthBack )
                            {
                                gathered[c] *= own[3];
                            }
                            gathered[c] += ( 1.0f - own[weight[c]] ) * v;
                        }
                    }
                    // Results follow the order of `names`; a name given twice is filled twice from
                    // the same index. Channels read just for compositing are dropped here.
                    for ( size_t n = 0; n < names.size(); ++n )
                    {
                        result[n][pixelOffset + p] = gathered[size_t( wanted[n] )];
                    }
                }
                // Bands are full width and arrive from the top, so this running count is the index
                // of the next band's first pixel.
                pixelOffset += bandPixels;
            } );
        return result;
    }
    catch ( const IOException & )
    {
        throw;
    }
    catch ( const std::exception &e )
    {
        // Covers failures from OpenEXR and the standard library, including failed allocations.
        throw IOException( readFailure( e ) );
    }
}

} // namespace DeepFlatten

} // namespace TavikImage
