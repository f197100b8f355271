#include "TavikImage/ImageReader.h"

#include "Tavik/CompoundData.h"
#include "Tavik/Exception.h"
#include "Tavik/NullObject.h"
#include "Tavik/ObjectParameter.h"
#include "Tavik/SimpleTypedData.h"
#include "Tavik/Threads.h"
#include "Tavik/VectorTypedData.h"
#include "TavikImage/ColorAlgo.h"
#include "TavikImage/OpenImageIOAlgo.h"

#include "DeepFlatten.h"
#include "ErrorText.h"
#include "OpenImageIOThreads.h"
#include "TavikImage/files/checks/FileChecks.h"

#include <OpenEXR/ImfHeader.h>
#include <OpenImageIO/deepdata.h>
#include <OpenImageIO/imagecache.h>
#include <OpenImageIO/imageio.h>
#include <OpenImageIO/ustring.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <new>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace OIIO;
using namespace Tavik;
using namespace Imath;

namespace TavikImage
{

namespace
{

RunTimeTypedDescription<ImageReader> g_typeDescription;
Reader::ReaderDescription<ImageReader> g_readerDescription( OpenImageIOAlgo::extensions() );

void destroyCache( ImageCache *cache )
{
    ImageCache::destroy( cache, /* teardown = */ true );
}

Box2i dataWindowOf( const ImageSpec &spec )
{
    return Box2i( V2i( spec.x, spec.y ), V2i( spec.x + spec.width - 1, spec.y + spec.height - 1 ) );
}

Box2i displayWindowOf( const ImageSpec &spec )
{
    return Box2i( V2i( spec.full_x, spec.full_y ),
                  V2i( spec.full_x + spec.full_width - 1, spec.full_y + spec.full_height - 1 ) );
}

// What is wrong with a spec that OpenImageIO reported, or null. Checked before any pixel is asked
// for: OpenImageIO's cache divides by sizes that a hostile header sets to 0 (a DPX of height 0 ends
// the process with SIGFPE), and windows near the int range wrap in its arithmetic and ours.
const char *invalidSpec( const ImageSpec &spec )
{
    if ( spec.width <= 0 || spec.height <= 0 || spec.depth <= 0 )
    {
        return "Invalid image size ";
    }
    if ( spec.full_width <= 0 || spec.full_height <= 0 || spec.full_depth <= 0 )
    {
        return "Invalid display window size ";
    }
    if ( spec.nchannels <= 0 || size_t( spec.nchannels ) != spec.channelnames.size() )
    {
        return "Invalid channel count ";
    }
    if ( spec.tile_width < 0 || spec.tile_height < 0 || spec.tile_depth < 0 ||
         ( spec.tile_width > 0 ) != ( spec.tile_height > 0 ) )
    {
        return "Invalid tile size ";
    }
    const auto fits = []( int64_t origin, int64_t size ) { return origin + size - 1 < INT_MAX; };
    if ( !fits( spec.x, spec.width ) || !fits( spec.y, spec.height ) || !fits( spec.z, spec.depth ) ||
         !fits( spec.full_x, spec.full_width ) || !fits( spec.full_y, spec.full_height ) )
    {
        return "Window beyond the range of 32-bit coordinates: ";
    }
    return nullptr;
}

std::string describe( const ImageSpec &spec )
{
    return std::to_string( spec.width ) + " x " + std::to_string( spec.height ) + " at (" +
           std::to_string( spec.x ) + ", " + std::to_string( spec.y ) + "), display window " +
           std::to_string( spec.full_width ) + " x " + std::to_string( spec.full_height ) + " at (" +
           std::to_string( spec.full_x ) + ", " + std::to_string( spec.full_y ) + "), " +
           std::to_string( spec.nchannels ) + " channels, tiles " + std::to_string( spec.tile_width ) +
           " x " + std::to_string( spec.tile_height );
}

// OpenImageIO's and OpenEXR's own limits, held to what the reader admits, so that their readers refuse
// absurd claims before they reserve for them. They are process-wide: OpenImageIO's is set only while
// the host leaves it at its default (or at what a reader set before), and both only ever grow.
void applyLibraryLimits( uint64_t maxValues )
{
    static std::mutex mutex;
    static uint64_t applied = 0;
    static int appliedMegabytes = 0;
    std::lock_guard<std::mutex> lock( mutex );
    if ( maxValues <= applied )
    {
        return;
    }
    applied = maxValues;
    // Megabytes of double values (8 bytes, the widest a file holds), without the product wrapping.
    const int megabytes = int( std::min<uint64_t>( maxValues >> 17, INT_MAX ) );
    int current = 0;
    if ( !OIIO::getattribute( "limits:imagesize_MB", current ) || current <= 0 ||
         current == appliedMegabytes )
    {
        OIIO::attribute( "limits:imagesize_MB", megabytes );
        appliedMegabytes = megabytes;
    }
    const int side = int( std::min<uint64_t>( maxValues, INT_MAX ) );
    Imf::Header::setMaxImageSize( side, side );
    Imf::Header::setMaxTileSize( side, side );
}

// A pixel type by the name the writer's "dataType" settings take ("uint8", "half"); integers stored
// in fewer bits than their type, as DPX's 10-bit values in 16, by those bits ("uint10").
std::string dataTypeName( const TypeDesc &type, int bitsPerSample )
{
    std::string name;
    switch ( type.basetype )
    {
    case TypeDesc::UINT8:
        name = "uint8";
        break;
    case TypeDesc::INT8:
        name = "int8";
        break;
    case TypeDesc::UINT16:
        name = "uint16";
        break;
    case TypeDesc::INT16:
        name = "int16";
        break;
    case TypeDesc::UINT32:
        name = "uint32";
        break;
    case TypeDesc::INT32:
        name = "int32";
        break;
    case TypeDesc::UINT64:
        name = "uint64";
        break;
    case TypeDesc::INT64:
        name = "int64";
        break;
    case TypeDesc::HALF:
        name = "half";
        break;
    case TypeDesc::FLOAT:
        name = "float";
        break;
    case TypeDesc::DOUBLE:
        name = "double";
        break;
    default:
        return type.c_str();
    }
    if ( name == "uint16" && bitsPerSample > 8 && bitsPerSample < 16 )
    {
        name = "uint" + std::to_string( bitsPerSample );
    }
    return name;
}

// Enters `value` under a "."-separated name, each part but the last naming a nested CompoundData.
void setMetadata( CompoundData *target, const std::string &name, DataPtr value )
{
    CompoundData *container = target;
    size_t partBegin = 0;
    for ( size_t dot = name.find( '.' ); dot != std::string::npos; dot = name.find( '.', partBegin ) )
    {
        const InternedString part( name.substr( partBegin, dot - partBegin ) );
        partBegin = dot + 1;
        CompoundDataMap &members = container->writable();
        auto it = members.find( part );
        if ( it == members.end() )
        {
            CompoundDataPtr child = new CompoundData;
            members[part] = child;
            container = child.get();
        }
        else
        {
            container = container->member<CompoundData>( part, /* throwExceptions = */ true );
        }
    }
    container->writable()[InternedString( name.substr( partBegin ) )] = value;
}

} // namespace

class ImageReader::Implementation : public RefCounted
{
public:
    explicit Implementation( ImageReader *reader )
        : m_reader( reader ), m_cacheDeleter( &destroyCache ), m_cache( nullptr, m_cacheDeleter )
    {
    }

    virtual ~Implementation() {}

    int miplevel() const { return m_reader->m_mipLevelParameter->getNumericValue(); }
    int subimage() const { return m_reader->m_subimageParameter->getNumericValue(); }

    const std::string &fileName() const { return m_reader->fileName(); }

    bool open( bool throwOnFailure )
    {
        if ( m_cache && m_openFileName == ustring( fileName() ) )
        {
            return true;
        }

        m_openFileName = ustring();
        m_cache.reset();
        // OpenImageIO's words for these come several times over and name neither case plainly.
        struct stat info;
        const bool exists = ::stat( fileName().c_str(), &info ) == 0;
        // A FIFO or a device would be read until it ended, perhaps never.
        if ( !exists || !S_ISREG( info.st_mode ) )
        {
            if ( !throwOnFailure )
            {
                return false;
            }
            const int error = errno;
            throw IOException( "Failed to open file \"" + fileName() + "\". " +
                               ( exists && S_ISDIR( info.st_mode ) ? std::string( "It is a directory." )
                                 : exists          ? std::string( "It is not a regular file." )
                                 : error == ENOENT ? std::string( "No such file." )
                                                   : std::string( std::strerror( error ) ) + "." ) );
        }
        applyLibraryLimits( m_maxValues );
        const std::string headerProblem = FileChecks::headerProblem( fileName(), m_maxValues );
        if ( !headerProblem.empty() )
        {
            if ( !throwOnFailure )
            {
                return false;
            }
            throw IOException( "Failed to open file \"" + fileName() + "\". " + headerProblem );
        }
        const OpenImageIOWork work;
        CachePtr cache( ImageCache::create( /* shared = */ false ), m_cacheDeleter );
        m_cache = std::move( cache );
        m_cache->attribute( "automip", 1 );

        ImageSpec spec;
        bool opened = false;
        try
        {
            opened = m_cache->get_imagespec( ustring( fileName() ), spec, subimage(), miplevel() );
        }
        catch ( const std::bad_alloc & )
        {
            // Some of OpenImageIO's inputs reserve a whole image as they open it (WebP's does).
            abandonCache();
            if ( !throwOnFailure )
            {
                return false;
            }
            throw IOException( "Failed to open file \"" + fileName() +
                               "\". Out of memory while opening it." );
        }
        if ( !opened )
        {
            if ( throwOnFailure )
            {
                throwOpenFailure();
            }
            return false;
        }

        if ( const char *problem = invalidSpec( spec ) )
        {
            forgetFile();
            if ( !throwOnFailure )
            {
                return false;
            }
            throw IOException( "Failed to open file \"" + fileName() + "\". " + problem + describe( spec ) +
                               "." );
        }
        m_openFileName = ustring( fileName() );
        ustring format;
        m_cache->get_image_info( m_openFileName, subimage(), miplevel(), ustring( "fileformat" ), TypeString,
                                 &format );

        // The writer decides by the same rule, so what it encodes is what is decoded here.
        m_linearColorSpace = OpenImageIOAlgo::colorSpace( "", spec );
        m_fileColorSpace = OpenImageIOAlgo::colorSpace( format.string(), spec );
        m_format = format.string();
        return true;
    }

    // The ImageSpec of subimage 0 at `level`. A level the file lacks counts as an open failure.
    const ImageSpec &spec( int level )
    {
        open( true );
        const ImageSpec *result = m_cache->imagespec( m_openFileName, subimage(), level );
        if ( !result )
        {
            throwOpenFailure();
        }
        if ( const char *problem = invalidSpec( *result ) )
        {
            throw IOException( "Failed to open file \"" + fileName() + "\". " + problem +
                               describe( *result ) + "." );
        }
        return *result;
    }

    const ImageSpec &spec() { return spec( miplevel() ); }

    int channelIndex( const ImageSpec &spec, const std::string &name ) const
    {
        auto it = std::find( spec.channelnames.begin(), spec.channelnames.end(), name );
        if ( it == spec.channelnames.end() )
        {
            throw InvalidArgumentException( "Image Reader : Non-existent image channel \"" + name +
                                            "\" requested." );
        }
        return int( it - spec.channelnames.begin() );
    }

    DataPtr readChannel( const std::string &name, bool raw )
    {
        std::vector<DataPtr> result;
        readChannels( { name }, raw, result );
        return result[0];
    }

    // Reads the named channels (all of which the file must have) into `result`, in order. Channels
    // whose indices lie close together are fetched with one cache request and split afterwards:
    // a request per channel would walk the cache's tiles once per channel.
    void readChannels( const std::vector<std::string> &names, bool raw, std::vector<DataPtr> &result )
    {
        try
        {
            readChannelsOrThrow( names, raw, result );
        }
        catch ( const std::bad_alloc & )
        {
            // The channels themselves, within the limit yet more than the host's memory holds.
            throw IOException( "ImageReader : Failed to read channel \"" + ( names.empty() ? "" : names[0] ) +
                               "\". Out of memory for the pixels of \"" + fileName() + "\"." );
        }
    }

    void readChannelsOrThrow( const std::vector<std::string> &names, bool raw, std::vector<DataPtr> &result )
    {
        open( true );
        const ImageSpec &levelSpec = spec();
        checkValueLimit( levelSpec );
        checkTileSize( levelSpec );
        if ( levelSpec.deep )
        {
            readFlattenedChannels( levelSpec, names, raw, result );
            return;
        }
        if ( !names.empty() )
        {
            checkPixelData( names[0] );
        }
        checkClaim( levelSpec );
        std::vector<int> indices;
        indices.reserve( names.size() );
        for ( const std::string &name : names )
        {
            indices.push_back( channelIndex( levelSpec, name ) );
        }

        if ( !raw )
        {
            if ( levelSpec.format == TypeDesc::HALF )
            {
                // Half pixels are fetched as they are cached and widened while they are split into
                // channels: cheaper than letting the cache convert them.
                readTypedChannels<half, float>( levelSpec, names, indices, TypeHalf, result );
            }
            else
            {
                readTypedChannels<float, float>( levelSpec, names, indices, TypeFloat, result );
            }
            return;
        }

        const TypeDesc format( TypeDesc::BASETYPE( levelSpec.format.basetype ) );
        switch ( levelSpec.format.basetype )
        {
        case TypeDesc::UINT8:
            readTypedChannels<unsigned char, unsigned char>( levelSpec, names, indices, format, result );
            break;
        case TypeDesc::INT8:
            readTypedChannels<char, char>( levelSpec, names, indices, format, result );
            break;
        case TypeDesc::UINT16:
            readTypedChannels<unsigned short, unsigned short>( levelSpec, names, indices, format, result );
            break;
        case TypeDesc::INT16:
            readTypedChannels<short, short>( levelSpec, names, indices, format, result );
            break;
        case TypeDesc::UINT32:
            readTypedChannels<unsigned int, unsigned int>( levelSpec, names, indices, format, result );
            break;
        case TypeDesc::INT32:
            readTypedChannels<int, int>( levelSpec, names, indices, format, result );
            break;
        case TypeDesc::HALF:
            readTypedChannels<half, half>( levelSpec, names, indices, format, result );
            break;
        case TypeDesc::FLOAT:
            readTypedChannels<float, float>( levelSpec, names, indices, format, result );
            break;
        case TypeDesc::DOUBLE:
            readTypedChannels<double, double>( levelSpec, names, indices, format, result );
            break;
        default:
            throw IOException( "ImageReader : Unsupported data type \"" +
                               std::to_string( int( levelSpec.format.basetype ) ) + "\"" );
        }
    }

    // Fetches the channels as Source from the cache and makes channels of Target from them, a band of
    // rows at a time: only the band is held besides the channels, not a second copy of the image.
    // Channels whose indices lie close together are fetched with one request and split afterwards: a
    // request per channel would walk the cache's tiles once per channel.
    template <typename Source, typename Target>
    void readTypedChannels( const ImageSpec &levelSpec, const std::vector<std::string> &names,
                            const std::vector<int> &indices, TypeDesc format, std::vector<DataPtr> &result )
    {
        if ( indices.empty() )
        {
            return;
        }
        const size_t width = size_t( levelSpec.width );
        const size_t pixels = width * size_t( levelSpec.height );
        const int first = *std::min_element( indices.begin(), indices.end() );
        const int last = *std::max_element( indices.begin(), indices.end() );
        std::vector<int> distinct( indices );
        std::sort( distinct.begin(), distinct.end() );
        distinct.erase( std::unique( distinct.begin(), distinct.end() ), distinct.end() );
        const bool together = !( last == first || last - first + 1 > 2 * int( distinct.size() ) );
        const size_t span = together ? size_t( last - first + 1 ) : 1;

        // Bands of about 2 million values, whole tiles high, so that no tile is walked twice: the band is
        // held beside the cache's pixels and the channels, at the peak of the read, so it is kept small;
        // much smaller bands would cost time in the requests.
        const ImageSpec *native = m_cache->imagespec( m_openFileName, subimage(), miplevel(), true );
        const int tileHeight = native && native->tile_height > 0 ? native->tile_height : 1;
        int bandRows = int( std::max<size_t>( 1, ( size_t( 1 ) << 21 ) / ( width * span ) ) );
        bandRows = std::min( levelSpec.height, ( ( bandRows + tileHeight - 1 ) / tileHeight ) * tileHeight );
        std::unique_ptr<Source[]> band( new Source[size_t( bandRows ) * width * span] );

        // The channels are sized unfilled: every value is written once from the bands, by the thread
        // that converts its row, which is the first to touch its memory.
        typedef TypedData<std::vector<Target>> ChannelData;
        std::vector<typename ChannelData::Ptr> channels( indices.size() );
        std::vector<Target *> targets( indices.size() );
        for ( size_t i = 0; i < channels.size(); ++i )
        {
            channels[i] = new ChannelData( pixels, uninitialised );
            targets[i] = channels[i]->writable().data();
        }
        // Converts `rows` rows of the band, whose values lie `stride` apart, into rows from `firstRow`
        // of the channels from `channelBegin` on; items are rows, channel by channel.
        auto convert = [&]( size_t channelBegin, size_t channelCount, size_t firstRow, size_t rows,
                            size_t stride, auto &&bandOfChannel )
        {
            Tavik::parallelFor( 0, channelCount * rows, std::max<size_t>( 1, ( size_t( 1 ) << 15 ) / width ),
                                [&]( size_t itemBegin, size_t itemEnd )
                                {
                                    for ( size_t item = itemBegin; item < itemEnd; ++item )
                                    {
                                        const size_t i = channelBegin + item / rows, r = item % rows;
                                        const Source *from = bandOfChannel( i ) + r * width * stride;
                                        Target *to = targets[i] + ( firstRow + r ) * width;
                                        for ( size_t x = 0; x < width; ++x )
                                        {
                                            to[x] = Target( from[x * stride] );
                                        }
                                    }
                                } );
        };
        for ( int y = 0; y < levelSpec.height; y += bandRows )
        {
            const size_t rows = size_t( std::min( bandRows, levelSpec.height - y ) );
            if ( together )
            {
                fetch( levelSpec, y, y + int( rows ), first, last + 1, format, band.get(), names[0] );
                // Every channel straight from the interleaved values.
                convert( 0, indices.size(), size_t( y ), rows, span,
                         [&]( size_t i ) { return band.get() + ( indices[i] - first ); } );
                continue;
            }
            for ( size_t i = 0; i < indices.size(); ++i )
            {
                fetch( levelSpec, y, y + int( rows ), indices[i], indices[i] + 1, format, band.get(),
                       names[i] );
                convert( i, 1, size_t( y ), rows, 1, [&]( size_t ) { return band.get(); } );
            }
        }
        result.insert( result.end(), channels.begin(), channels.end() );
    }

    bool flatten() const { return m_reader->flattenParameter()->getTypedValue(); }

    // A deep file's channels exist only flattened: its samples composited into one value per pixel
    // (DeepFlatten), as float, or as half with `raw` where the file's pixels are half.
    void readFlattenedChannels( const ImageSpec &levelSpec, const std::vector<std::string> &names, bool raw,
                                std::vector<DataPtr> &result )
    {
        if ( names.empty() )
        {
            return;
        }
        if ( !flatten() )
        {
            throw IOException(
                "ImageReader : \"" + fileName() +
                "\" holds deep data, which is read only flattened (the \"flatten\" parameter)." );
        }
        for ( const std::string &name : names )
        {
            channelIndex( levelSpec, name );
        }
        std::vector<std::vector<float>> channels;
        try
        {
            channels = DeepFlatten::flatten( fileName(), subimage(), names, m_maxValues );
        }
        catch ( const IOException &e )
        {
            throw IOException( "ImageReader : Failed to read channel \"" + names[0] + "\". " +
                               boundedErrorText( e.what() ) );
        }
        for ( std::vector<float> &values : channels )
        {
            if ( raw && levelSpec.format == TypeDesc::HALF )
            {
                result.push_back( new HalfVectorData( std::vector<half>( values.begin(), values.end() ) ) );
            }
            else
            {
                FloatVectorDataPtr channel = new FloatVectorData;
                channel->writable().swap( values );
                result.push_back( channel );
            }
        }
    }

    void fetch( const ImageSpec &levelSpec, int yBegin, int yEnd, int channelBegin, int channelEnd,
                TypeDesc format, void *target, const std::string &nameForErrors )
    {
        std::string error;
        if ( !cachePixels( levelSpec, levelSpec.x, levelSpec.x + levelSpec.width, levelSpec.y + yBegin,
                           levelSpec.y + yEnd, channelBegin, channelEnd, format, target, error ) )
        {
            throw IOException( "ImageReader : Failed to read channel \"" + nameForErrors + "\". " +
                               boundedErrorText( error ) );
        }
    }

    // The cache's pixels of a box, or false with the cache's error in `error` and the file forgotten.
    // A cache that failed to allocate a tile counts the tile's bytes as freed when it is torn down,
    // and asserts (SIGABRT; a 53-byte HDR claiming 16000 x 16000 pixels in a process with an
    // address-space limit): such a cache is closed and left behind, a small leak instead of the end
    // of the host.
    bool cachePixels( const ImageSpec &levelSpec, int xBegin, int xEnd, int yBegin, int yEnd,
                      int channelBegin, int channelEnd, TypeDesc format, void *target, std::string &error )
    {
        const OpenImageIOWork work;
        try
        {
            if ( m_cache->get_pixels( m_openFileName, subimage(), miplevel(), xBegin, xEnd, yBegin, yEnd, 0,
                                      1, channelBegin, channelEnd, format, target, AutoStride, AutoStride,
                                      AutoStride, 0, -1 ) )
            {
                return true;
            }
            error = m_cache->geterror();
        }
        catch ( const std::bad_alloc & )
        {
            abandonCache();
            error = "Out of memory for the pixels of " + describe( levelSpec ) + ".";
            return false;
        }
        forgetFile();
        return false;
    }

    void updateMetadata( CompoundData *target )
    {
        const ImageSpec &levelZero = spec( 0 );
        for ( const ParamValue &attribute : levelZero.extra_attribs )
        {
            DataPtr value = OpenImageIOAlgo::data( attribute );
            if ( value )
            {
                setMetadata( target, attribute.name().string(), value );
            }
        }
        const ImageSpec &levelSpec = spec();
        // The file's own pixel type: the pixels arrive as float, and a writer that keeps the type
        // (and strips this entry) needs to know it.
        target->writable()["dataType"] = new StringData(
            dataTypeName( levelSpec.format, levelSpec.get_int_attribute( "oiio:BitsPerSample" ) ) );
        target->writable()["displayWindow"] = new Box2iData( displayWindowOf( levelSpec ) );
        target->writable()["dataWindow"] = new Box2iData( dataWindowOf( levelSpec ) );
    }

    bool isComplete()
    {
        if ( !open( false ) )
        {
            return false;
        }
        try
        {
            const ImageSpec levelSpec = spec();
            const ImageSpec levelZero = spec( 0 );
            checkValueLimit( levelSpec );
            checkTileSize( levelSpec );
            if ( !FileChecks::pixelDataProblem( fileName(), subimage() ).empty() )
            {
                return false;
            }
            checkClaim( levelSpec );
            if ( !levelZero.deep )
            {
                std::vector<float> pixel( std::max( levelSpec.nchannels, 1 ) );
                const int x = levelSpec.x + levelSpec.width - 1;
                const int y = levelSpec.y + levelSpec.height - 1;
                std::string error;
                return cachePixels( levelSpec, x, x + 1, y, y + 1, 0, levelSpec.nchannels, TypeFloat,
                                    pixel.data(), error );
            }

            const OpenImageIOWork work;
            auto input = ImageInput::open( fileName() );
            if ( !input || !input->seek_subimage( subimage(), 0 ) )
            {
                OIIO::geterror();
                return false;
            }
            const ImageSpec &inputSpec = input->spec();
            DeepData deep;
            if ( inputSpec.tile_width != 0 )
            {
                return input->read_native_deep_tiles(
                    input->current_subimage(), input->current_miplevel(), levelSpec.x,
                    levelSpec.x + levelSpec.width, levelSpec.y, levelSpec.y + levelSpec.height, levelSpec.z,
                    levelSpec.z + std::max( levelSpec.depth, 1 ), 0, inputSpec.nchannels, deep );
            }
            const int last = levelSpec.y + levelSpec.height - 1;
            return input->read_native_deep_scanlines( input->current_subimage(), input->current_miplevel(),
                                                      last, last + 1, 0, 0, inputSpec.nchannels, deep );
        }
        catch ( const std::bad_alloc & )
        {
            abandonCache();
            return false;
        }
        catch ( ... )
        {
            return false;
        }
    }

    // The cache reserves the whole claim of an untiled file at once, and this reader as much again:
    // a claim beyond the limit is refused before either.
    void checkValueLimit( const ImageSpec &levelSpec ) const
    {
        const uint64_t values = uint64_t( levelSpec.width ) * uint64_t( levelSpec.height ) *
                                uint64_t( std::max( levelSpec.depth, 1 ) ) * uint64_t( levelSpec.nchannels );
        if ( values > m_maxValues )
        {
            throw IOException( claimText( levelSpec ) + ", more than the reader's limit of " +
                               std::to_string( m_maxValues ) + " values." );
        }
    }

    // The cache would reserve a large claim whole before the first missing byte shows: the file's
    // bytes must be able to hold it first.
    void checkClaim( const ImageSpec &levelSpec ) const
    {
        // The file's own layout: the cache reports an untiled file as one tile.
        const ImageSpec *native =
            m_cache->imagespec( m_openFileName, subimage(), miplevel(), /* native = */ true );
        const std::string problem =
            FileChecks::claimProblem( fileName(), m_format, native ? *native : levelSpec );
        if ( !problem.empty() )
        {
            throw IOException( claimText( levelSpec ) + " but " + problem );
        }
    }

    std::string claimText( const ImageSpec &levelSpec ) const
    {
        const uint64_t values = uint64_t( levelSpec.width ) * uint64_t( levelSpec.height ) *
                                uint64_t( std::max( levelSpec.depth, 1 ) ) * uint64_t( levelSpec.nchannels );
        return "ImageReader : \"" + fileName() + "\" claims " + std::to_string( levelSpec.width ) + " x " +
               std::to_string( levelSpec.height ) + " pixels of " + std::to_string( levelSpec.nchannels ) +
               " channels (" + std::to_string( values ) + " values)";
    }

    // The cache allocates a tile whole, however small the image: an 830-byte TIFF of 32 x 24 pixels
    // claiming tiles of 65535 x 63487 took 21 GB and 20 s before the system or OpenImageIO ended the
    // process. Tiles larger than their image and than 4096 x 4096 pixels are refused, and tiles over
    // the value limit. (Untiled files are one tile of the image's size to the cache.)
    void checkTileSize( const ImageSpec &levelSpec ) const
    {
        const uint64_t tilePixels =
            FileChecks::saturatedProduct( uint64_t( std::max( levelSpec.tile_width, 1 ) ) *
                                              uint64_t( std::max( levelSpec.tile_height, 1 ) ),
                                          uint64_t( std::max( levelSpec.tile_depth, 1 ) ) );
        const uint64_t imagePixels =
            FileChecks::saturatedProduct( uint64_t( levelSpec.width ) * uint64_t( levelSpec.height ),
                                          uint64_t( std::max( levelSpec.depth, 1 ) ) );
        const std::string tile = std::to_string( levelSpec.tile_width ) + " x " +
                                 std::to_string( levelSpec.tile_height ) + " pixels";
        if ( tilePixels > std::max<uint64_t>( imagePixels, uint64_t( 4096 ) * 4096 ) )
        {
            throw IOException( "ImageReader : \"" + fileName() + "\" claims tiles of " + tile +
                               " for an image of " + std::to_string( levelSpec.width ) + " x " +
                               std::to_string( levelSpec.height ) + " pixels." );
        }
        const uint64_t values = FileChecks::saturatedProduct( tilePixels, uint64_t( levelSpec.nchannels ) );
        if ( values > m_maxValues )
        {
            throw IOException( "ImageReader : \"" + fileName() + "\" claims tiles of " + tile + " of " +
                               std::to_string( levelSpec.nchannels ) + " channels (" +
                               std::to_string( values ) + " values), more than the reader's limit of " +
                               std::to_string( m_maxValues ) + " values." );
        }
    }

    // Pixels a file's header claims but its bytes cannot hold are refused before they are decoded
    // (headers stay readable): some decoders make them up instead of failing, in time and memory
    // proportional to the claim.
    void checkPixelData( const std::string &channelName ) const
    {
        const std::string problem = FileChecks::pixelDataProblem( fileName(), subimage() );
        if ( !problem.empty() )
        {
            throw IOException( "ImageReader : Failed to read channel \"" + channelName + "\". " + problem );
        }
    }

private:
    // After a failed pixel read the cache serves the broken tiles as if they were good: the next
    // query must start from a fresh cache, so that it fails again instead of delivering them.
    void forgetFile()
    {
        m_cache.reset();
        m_openFileName = ustring();
    }

    // OpenImageIO's cache lets an allocation failure inside a tile read escape, and is then left in a
    // state its destructor aborts the process on: such a cache is given up, its memory kept for the
    // host's life, rather than the host itself.
    void abandonCache()
    {
        m_cache->geterror();
        m_cache->close_all();
        static std::mutex mutex;
        static std::vector<ImageCache *> abandoned;
        {
            std::lock_guard<std::mutex> lock( mutex );
            abandoned.push_back( m_cache.release() );
        }
        m_openFileName = ustring();
    }

    [[noreturn]] void throwOpenFailure()
    {
        std::string error = m_cache ? m_cache->geterror() : std::string();
        const std::string global = OIIO::geterror();
        if ( error.empty() )
        {
            error = global;
        }
        throw IOException( "Failed to open file \"" + fileName() + "\". " + boundedErrorText( error ) );
    }

    typedef void ( *CacheDeleter )( ImageCache * );
    typedef std::unique_ptr<ImageCache, CacheDeleter> CachePtr;

    ImageReader *m_reader;
    CacheDeleter m_cacheDeleter;
    CachePtr m_cache;
    ustring m_openFileName;
    std::string m_fileColorSpace;
    std::string m_linearColorSpace;
    std::string m_format;
    uint64_t m_maxValues = ImageReader::defaultMaxValues;

    friend class ImageReader;
};

ImageReader::ImageReader()
    : Reader( "Reads image files using OpenImageIO.",
              new ObjectParameter( "result", "The loaded object", new NullObject,
                                   ImagePrimitive::staticTypeId() ) ),
      m_channelNamesParameter( new StringVectorParameter(
          "channels",
          "The names of all channels to load from the file. If the list is empty (the default value) "
          "then all channels are loaded." ) ),
      m_rawChannelsParameter(
          new BoolParameter( "rawChannels",
                             "Specifies if the returned data channels should be what's stored in "
                             "the file. That's not possible when the image pixels are not byte "
                             "aligned.",
                             false ) ),
      m_mipLevelParameter(
          new IntParameter( "miplevel", "Specifies the miplevel used for the pixel lookups and window sizes.",
                            0, INT_MIN, INT_MAX ) ),
      m_colorSpaceParameter( new StringParameter(
          "colorSpace",
          "The colour space the file's values are stored in, a name of the colour configuration in use. "
          "Empty (the default) takes the one that the file's format and header say.",
          "" ) ),
      m_subimageParameter( new IntParameter(
          "subimage", "The part of a multi-part file (the subimage) whose pixels and header are read.", 0, 0,
          INT_MAX ) ),
      m_flattenParameter( new BoolParameter(
          "flatten",
          "Reads a deep file flattened: the samples of each pixel composited front to back into one value "
          "per channel. Without it a deep file gives an image without channels.",
          false ) ),
      m_implementation( nullptr )
{
    parameters()->addParameter( m_channelNamesParameter );
    parameters()->addParameter( m_rawChannelsParameter );
    parameters()->addParameter( m_mipLevelParameter );
    parameters()->addParameter( m_colorSpaceParameter );
    parameters()->addParameter( m_subimageParameter );
    parameters()->addParameter( m_flattenParameter );
    m_implementation = new Implementation( this );
}

ImageReader::ImageReader( const std::string &fileName ) : ImageReader()
{
    fileNameParameter()->setTypedValue( fileName );
}

ImageReader::~ImageReader() = default;

namespace
{

bool openImageIOCanRead( const std::string &fileName )
{
    const OpenImageIOWork work;
    auto input = ImageInput::create( fileName, /* do_open = */ false, nullptr, nullptr, "" );
    if ( !input )
    {
        // Leave no stale error behind for the next caller of OpenImageIO.
        OIIO::geterror();
        return false;
    }
    const bool valid = input->valid_file( fileName );
    input->geterror();
    return valid;
}

} // namespace

bool ImageReader::canRead( const std::string &fileName )
{
    // Only a regular file is opened to tell: a FIFO would block the open, a device could be read for
    // ever.
    struct stat info;
    if ( ::stat( fileName.c_str(), &info ) != 0 || !S_ISREG( info.st_mode ) )
    {
        return false;
    }
    // OpenImageIO opens the file to tell (its GIF input decodes it whole as it opens it): a file whose
    // header already rules out reading it is taken, so that reading it says what is wrong.
    if ( !FileChecks::headerProblem( fileName, defaultMaxValues ).empty() )
    {
        return true;
    }
    try
    {
        return openImageIOCanRead( fileName );
    }
    catch ( ... )
    {
        OIIO::geterror();
        return false;
    }
}

std::string ImageReader::fileColorSpace()
{
    m_implementation->open( true );
    const std::string &chosen = colorSpaceParameter()->getTypedValue();
    return chosen.empty() ? m_implementation->m_fileColorSpace : ColorAlgo::checkedColorSpaceName( chosen );
}

CompoundObjectPtr ImageReader::readHeader()
{
    std::vector<std::string> names;
    channelNames( names );
    CompoundObjectPtr header = Reader::readHeader();

    m_implementation->open( true );
    CompoundDataPtr metadata = new CompoundData;
    m_implementation->updateMetadata( metadata.get() );
    for ( const auto &member : metadata->readable() )
    {
        header->members()[member.first] = member.second;
    }

    header->members()["channelNames"] = new StringVectorData( names );
    header->members()["deep"] = new BoolData( m_implementation->spec( 0 ).deep );
    addDeepSampleCounts( header.get() );

    // What a header alone can tell about the file's layout: the cache hides tiles, made-up mip
    // levels and the other parts, so the file itself is asked.
    const int part = m_subimageParameter->getNumericValue();
    const OpenImageIOWork work;
    std::unique_ptr<ImageInput> input;
    try
    {
        input = ImageInput::open( fileName() );
    }
    catch ( const std::bad_alloc & )
    {
        // Some of OpenImageIO's inputs reserve a whole image as they open it (WebP's does).
        OIIO::geterror();
        throw IOException( "Failed to open file \"" + fileName() + "\". Out of memory while opening it." );
    }
    if ( input && input->seek_subimage( part, 0 ) )
    {
        header->members()["fileFormat"] = new StringData( input->format_name() );
        const ImageSpec first = input->spec();
        const int bits = first.get_int_attribute( "oiio:BitsPerSample" );
        if ( !first.channelformats.empty() )
        {
            std::vector<std::string> types;
            for ( const TypeDesc &type : first.channelformats )
            {
                types.push_back( dataTypeName( type, bits ) );
            }
            header->members()["channelDataTypes"] = new StringVectorData( types );
        }
        if ( first.tile_width > 0 )
        {
            header->members()["tileSize"] = new V2iData( V2i( first.tile_width, first.tile_height ) );
        }
        std::vector<std::string> partNames;
        int levels = 0;
        // Bounded, as a hostile file may claim any number of parts and levels.
        for ( int subimage = 0; subimage < 1024 && input->seek_subimage( subimage, 0 ); ++subimage )
        {
            partNames.push_back( input->spec().get_string_attribute( "name" ) );
            if ( subimage == part )
            {
                while ( levels < 64 && input->seek_subimage( part, levels ) )
                {
                    ++levels;
                }
            }
        }
        header->members()["mipLevels"] = new IntData( std::max( levels, 1 ) );
        header->members()["subimages"] = new StringVectorData( partNames );
        input->close();
    }
    OIIO::geterror();
    return header;
}

void ImageReader::addDeepSampleCounts( CompoundObject *header )
{
    const ImageSpec &levelZero = m_implementation->spec( 0 );
    if ( !levelZero.deep )
    {
        return;
    }
    // The count table is read whole in bands: within the pixel limit only, and a table that cannot be
    // read leaves the entry out, as the pixels' own reads say why.
    const uint64_t pixels = uint64_t( levelZero.width ) * uint64_t( levelZero.height );
    if ( pixels > m_implementation->m_maxValues )
    {
        return;
    }
    try
    {
        const DeepFlatten::SampleCounts counts =
            DeepFlatten::sampleCounts( fileName(), m_subimageParameter->getNumericValue() );
        header->members()["deepSamples"] =
            new V2iData( V2i( int( std::min<unsigned>( counts.fewest, INT_MAX ) ),
                              int( std::min<unsigned>( counts.most, INT_MAX ) ) ) );
        header->members()["deepSampleCount"] = new UInt64Data( counts.total );
    }
    catch ( const IOException & )
    {
    }
}

void ImageReader::setMaxValues( uint64_t maxValues )
{
    m_implementation->m_maxValues = maxValues;
}

uint64_t ImageReader::getMaxValues() const
{
    return m_implementation->m_maxValues;
}

bool ImageReader::isComplete()
{
    return m_implementation->isComplete();
}

Box2i ImageReader::dataWindow()
{
    return dataWindowOf( m_implementation->spec() );
}

Box2i ImageReader::displayWindow()
{
    return displayWindowOf( m_implementation->spec() );
}

void ImageReader::channelNames( std::vector<std::string> &names )
{
    const ImageSpec &levelZero = m_implementation->spec( 0 );
    names.clear();
    if ( !levelZero.deep || flattenParameter()->getTypedValue() )
    {
        names = levelZero.channelnames;
    }
}

DataPtr ImageReader::readChannel( const std::string &name, bool raw )
{
    DataPtr channel = m_implementation->readChannel( name, raw );
    if ( !raw )
    {
        ImagePrimitivePtr image = new ImagePrimitive( dataWindow(), displayWindow() );
        image->channels[name] = channel;
        ColorAlgo::transformImage( image.get(), fileColorSpace(), m_implementation->m_linearColorSpace );
    }
    return channel;
}

void ImageReader::channelsToRead( std::vector<std::string> &names )
{
    std::vector<std::string> fileChannels;
    channelNames( fileChannels );
    const std::vector<std::string> &wanted = m_channelNamesParameter->getTypedValue();
    if ( wanted.empty() )
    {
        names = fileChannels;
        return;
    }
    names.clear();
    for ( const std::string &name : wanted )
    {
        if ( std::find( fileChannels.begin(), fileChannels.end(), name ) != fileChannels.end() )
        {
            names.push_back( name );
        }
    }
}

ObjectPtr ImageReader::doOperation( const CompoundObject *operands )
{
    const bool raw = operands->member<BoolData>( "rawChannels", /* throwExceptions = */ true )->readable();

    ImagePrimitivePtr image = new ImagePrimitive( dataWindow(), displayWindow() );

    std::vector<std::string> names;
    channelsToRead( names );
    std::vector<DataPtr> channels;
    m_implementation->readChannels( names, raw, channels );
    for ( size_t i = 0; i < names.size(); ++i )
    {
        image->channels[names[i]] = channels[i];
    }

    if ( !raw )
    {
        ColorAlgo::transformImage( image.get(), fileColorSpace(), m_implementation->m_linearColorSpace );
    }

    m_implementation->updateMetadata( image->blindData() );
    return image;
}

} // namespace TavikImage
