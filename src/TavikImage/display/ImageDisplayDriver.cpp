#include "TavikImage/ImageDisplayDriver.h"

#include "Tavik/BoxAlgo.h"
#include "Tavik/Exception.h"
#include "Tavik/SimpleTypedData.h"
#include "Tavik/VectorTypedData.h"
#include "Tavik/Threads.h"
#include "TavikImage/image/StreamingStores.h"

#include <boost/format.hpp>

#if defined( __SSE2__ )
#include <emmintrin.h>
#endif

#include <algorithm>
#include <map>
#include <mutex>

using namespace TavikImage;

namespace
{

Tavik::RunTimeTypedDescription<ImageDisplayDriver> g_typeDescription;

// The store of images. Function-local, so that a driver made during another library's static
// initialisation still finds it constructed.
struct Pool
{
    struct Entry
    {
        ConstImagePrimitivePtr image;
        ImageDisplayDriver::StoredImageStatus status;
    };
    std::mutex mutex;
    std::map<std::string, Entry> images;
};

Pool &pool()
{
    static Pool g_pool;
    return g_pool;
}

// Copies `width` pixels of N consecutive channels out of rows of `stride` interleaved values.
template <size_t N>
void deinterleave( const float *in, size_t stride, size_t width, float *const *channels, size_t outOffset )
{
    float *out[N];
    for ( size_t c = 0; c < N; ++c )
    {
        out[c] = channels[c] + outOffset;
    }
    if ( stride == N )
    {
        for ( size_t x = 0; x < width; ++x )
        {
            for ( size_t c = 0; c < N; ++c )
            {
                out[c][x] = in[x * N + c];
            }
        }
        return;
    }
    for ( size_t x = 0; x < width; ++x )
    {
        for ( size_t c = 0; c < N; ++c )
        {
            out[c][x] = in[x * stride + c];
        }
    }
}

#if defined( __SSE2__ )
#define TAVIK_STREAMING_STORES 1
// Four consecutive channels of `width` pixels, written with stores that go around the caches: the
// image is far larger than they are and is written once per bucket, so that fetching every line of it
// into the cache before overwriting it would double the memory traffic. Falls back to plain stores
// where the four rows are not alike in their 16-byte alignment. The caller fences before the values
// are published.
void streamFour( const float *in, size_t stride, size_t width, float *const *channels, size_t outOffset )
{
    float *out[4];
    for ( size_t c = 0; c < 4; ++c )
    {
        out[c] = channels[c] + outOffset;
    }
    const uintptr_t misalignment = reinterpret_cast<uintptr_t>( out[0] ) & 15;
    for ( size_t c = 1; c < 4; ++c )
    {
        if ( ( reinterpret_cast<uintptr_t>( out[c] ) & 15 ) != misalignment )
        {
            deinterleave<4>( in, stride, width, channels, outOffset );
            return;
        }
    }
    size_t x = 0;
    for ( ; x < width && ( reinterpret_cast<uintptr_t>( out[0] + x ) & 15 ); ++x )
    {
        for ( size_t c = 0; c < 4; ++c )
        {
            out[c][x] = in[x * stride + c];
        }
    }
    for ( ; x + 4 <= width; x += 4 )
    {
        __m128 p0 = _mm_loadu_ps( in + x * stride );
        __m128 p1 = _mm_loadu_ps( in + ( x + 1 ) * stride );
        __m128 p2 = _mm_loadu_ps( in + ( x + 2 ) * stride );
        __m128 p3 = _mm_loadu_ps( in + ( x + 3 ) * stride );
        _MM_TRANSPOSE4_PS( p0, p1, p2, p3 );
        _mm_stream_ps( out[0] + x, p0 );
        _mm_stream_ps( out[1] + x, p1 );
        _mm_stream_ps( out[2] + x, p2 );
        _mm_stream_ps( out[3] + x, p3 );
    }
    for ( ; x < width; ++x )
    {
        for ( size_t c = 0; c < 4; ++c )
        {
            out[c][x] = in[x * stride + c];
        }
    }
}

// The same for one to three channels: each run of pixels is taken apart into a small staging area
// first, which stays in the nearest cache, and streamed out from there.
template <size_t N>
void streamFew( const float *in, size_t stride, size_t width, float *const *channels, size_t outOffset )
{
    float *out[N];
    for ( size_t c = 0; c < N; ++c )
    {
        out[c] = channels[c] + outOffset;
    }
    const uintptr_t misalignment = reinterpret_cast<uintptr_t>( out[0] ) & 15;
    for ( size_t c = 1; c < N; ++c )
    {
        if ( ( reinterpret_cast<uintptr_t>( out[c] ) & 15 ) != misalignment )
        {
            deinterleave<N>( in, stride, width, channels, outOffset );
            return;
        }
    }
    size_t x = 0;
    for ( ; x < width && ( reinterpret_cast<uintptr_t>( out[0] + x ) & 15 ); ++x )
    {
        for ( size_t c = 0; c < N; ++c )
        {
            out[c][x] = in[x * stride + c];
        }
    }
    const size_t run = 64;
    alignas( 16 ) float staged[N][run];
    while ( x + 4 <= width )
    {
        const size_t count = std::min( run, ( width - x ) & ~size_t( 3 ) );
        for ( size_t i = 0; i < count; ++i )
        {
            for ( size_t c = 0; c < N; ++c )
            {
                staged[c][i] = in[( x + i ) * stride + c];
            }
        }
        for ( size_t c = 0; c < N; ++c )
        {
            for ( size_t i = 0; i < count; i += 4 )
            {
                _mm_stream_ps( out[c] + x + i, _mm_load_ps( staged[c] + i ) );
            }
        }
        x += count;
    }
    for ( ; x < width; ++x )
    {
        for ( size_t c = 0; c < N; ++c )
        {
            out[c][x] = in[x * stride + c];
        }
    }
}
#endif

// Whether an image of `bytes` is written around the caches (see streamFour).
bool streamsPastCaches( size_t bytes )
{
    const size_t threshold = streamingThreshold();
    return threshold && bytes > threshold;
}

// Zeroes `count` floats; with `streaming`, around the caches as the buckets that follow are written.
void zero( float *values, size_t count, bool streaming )
{
    if ( streaming )
    {
        streamingZero( reinterpret_cast<char *>( values ), count * sizeof( float ) );
        streamingFence();
        return;
    }
    std::fill( values, values + count, 0.0f );
}

const char *const g_headerPrefix = "header:";
const size_t g_headerPrefixLength = 7;

} // namespace

namespace
{

const DisplayDriver::DisplayDriverDescription<ImageDisplayDriver> g_description;

} // namespace

const DisplayDriver::CreationParameters &ImageDisplayDriver::creationParameters()
{
    static const CreationParameters parameters = {
        { "handle", CreationParameter::Value, "The key of the image in the process-wide store of images." },
        { g_headerPrefix, CreationParameter::Value,
          "The prefix of keys whose values are copied into the image's blind data under the rest of the "
          "key." },
    };
    return parameters;
}

ImageDisplayDriver::ImageDisplayDriver( const Imath::Box2i &displayWindow, const Imath::Box2i &dataWindow,
                                        const std::vector<std::string> &channelNames,
                                        Tavik::ConstCompoundDataPtr parameters )
    : DisplayDriver( displayWindow, dataWindow, channelNames, parameters ),
      m_image( new ImagePrimitive( dataWindow, displayWindow ) )
{
    // The image starts as zeros, which hosts may see before the first bucket arrives. The channels are
    // made unfilled and zeroed by the threads, row pieces of all channels at a time, so that their
    // memory is faulted in on every thread rather than on this one. Large channels take their storage
    // from the core's store of blocks that earlier data let go of (Tavik/StoragePool.h), as a display
    // showing one render after another would: that memory is resident already, and zeroing it costs
    // far less than fresh memory's faults.
    const size_t pixels = m_image->channelSize();
    std::vector<float *> zeroed;
    for ( const auto &name : channelNames )
    {
        Tavik::DataPtr &channel = m_image->channels[name];
        if ( channel )
        {
            // A repeated name: its channel is made already.
            continue;
        }
        Tavik::FloatVectorDataPtr values = new Tavik::FloatVectorData( pixels, Tavik::uninitialised );
        zeroed.push_back( values->writable().data() );
        channel = values;
    }
    const bool streaming = streamsPastCaches( pixels * zeroed.size() * sizeof( float ) );
    Tavik::parallelFor( 0, pixels, size_t( 1 ) << 15,
                        [&]( size_t begin, size_t end )
                        {
                            for ( float *channel : zeroed )
                            {
                                zero( channel + begin, end - begin, streaming );
                            }
                        } );

    if ( !parameters )
    {
        return;
    }

    Tavik::CompoundDataMap &blindData = m_image->blindData()->writable();
    for ( const auto &member : parameters->readable() )
    {
        const std::string &name = member.first.string();
        if ( name.compare( 0, g_headerPrefixLength, g_headerPrefix ) == 0 && member.second )
        {
            blindData[name.substr( g_headerPrefixLength )] = member.second->copy();
        }
    }

    if ( const Tavik::StringData *handle = parameters->member<Tavik::StringData>( "handle" ) )
    {
        Pool &p = pool();
        ConstImagePrimitivePtr replaced;
        {
            std::lock_guard<std::mutex> lock( p.mutex );
            Pool::Entry &entry = p.images[handle->readable()];
            replaced = entry.image;
            entry.image = m_image;
            entry.status = StoredImageStatus::Open;
        }
        m_handle = handle->readable();
        // `replaced` lets go of the old image here, outside the lock: when this was the last reference,
        // its channels' storage goes to the core's store, which takes a lock of its own.
    }
}

ImageDisplayDriver::~ImageDisplayDriver() = default;

void ImageDisplayDriver::imageData( const Imath::Box2i &box, const float *data, size_t dataSize )
{
    const Imath::Box2i &dw = m_image->getDataWindow();
    // A box with its maximum below its minimum would otherwise pass both tests below: two negative
    // extents multiply to a positive size.
    if ( box.max.x < box.min.x || box.max.y < box.min.y || box.min.x < dw.min.x || box.min.y < dw.min.y ||
         box.max.x > dw.max.x || box.max.y > dw.max.y )
    {
        throw Tavik::Exception( "The box is outside image data window." );
    }

    const std::vector<std::string> &names = channelNames();
    const size_t channelCount = names.size();
    const size_t width = size_t( Tavik::boxWidth( box ) );
    const size_t height = size_t( Tavik::boxHeight( box ) );
    // The box lies inside the data window and the image's channels were made for it, so this product
    // is bounded by the image's own size and cannot overflow.
    if ( Tavik::boxPixelCount( box ) * channelCount != dataSize )
    {
        throw Tavik::Exception( "Invalid dataSize value." );
    }

    // Look every channel up before writing any, so that a bucket is written whole or not at all.
    const size_t channelSize = m_image->channelSize();
    std::vector<float *> channels( channelCount );
    for ( size_t c = 0; c < channelCount; ++c )
    {
        auto it = m_image->channels.find( names[c] );
        Tavik::FloatVectorData *channel =
            it == m_image->channels.end() ? nullptr
                                          : Tavik::runTimeCast<Tavik::FloatVectorData>( it->second.get() );
        if ( !channel || channel->readable().size() != channelSize )
        {
            throw Tavik::Exception(
                ( boost::format( "Channel \"%s\" of the image is missing or not a float channel of the data "
                                 "window's size." ) %
                  names[c] )
                    .str() );
        }
        channels[c] = channel->writable().data();
    }

    const size_t dwWidth = size_t( Tavik::boxWidth( dw ) );
    const size_t xOffset = size_t( int64_t( box.min.x ) - dw.min.x );
    const size_t yOffset = size_t( int64_t( box.min.y ) - dw.min.y );
#ifdef TAVIK_STREAMING_STORES
    const bool streaming = streamsPastCaches( channelSize * channelCount * sizeof( float ) );
#endif
    // Rows of the bucket land in disjoint rows of the channels: threads take rows.
    Tavik::parallelFor(
        0, height, std::max<size_t>( 1, ( size_t( 1 ) << 15 ) / std::max<size_t>( 1, width * channelCount ) ),
        [&]( size_t rowBegin, size_t rowEnd )
        {
            for ( size_t y = rowBegin; y < rowEnd; ++y )
            {
                const size_t outOffset = ( yOffset + y ) * dwWidth + xOffset;
                const float *in = data + y * width * channelCount;
                // Up to four channels at a time, so that the common layouts (Y, RGB, RGBA) read each row
                // once.
                for ( size_t c = 0; c < channelCount; c += 4 )
                {
                    const size_t group = std::min<size_t>( 4, channelCount - c );
#ifdef TAVIK_STREAMING_STORES
                    if ( streaming )
                    {
                        switch ( group )
                        {
                        case 1:
                            streamFew<1>( in + c, channelCount, width, &channels[c], outOffset );
                            break;
                        case 2:
                            streamFew<2>( in + c, channelCount, width, &channels[c], outOffset );
                            break;
                        case 3:
                            streamFew<3>( in + c, channelCount, width, &channels[c], outOffset );
                            break;
                        default:
                            streamFour( in + c, channelCount, width, &channels[c], outOffset );
                            break;
                        }
                        continue;
                    }
#endif
                    switch ( group )
                    {
                    case 1:
                        deinterleave<1>( in + c, channelCount, width, &channels[c], outOffset );
                        break;
                    case 2:
                        deinterleave<2>( in + c, channelCount, width, &channels[c], outOffset );
                        break;
                    case 3:
                        deinterleave<3>( in + c, channelCount, width, &channels[c], outOffset );
                        break;
                    default:
                        deinterleave<4>( in + c, channelCount, width, &channels[c], outOffset );
                        break;
                    }
                }
            }
#ifdef TAVIK_STREAMING_STORES
            // What went around the caches is in memory before this range is reported done.
            if ( streaming )
            {
                _mm_sfence();
            }
#endif
        } );
}

void ImageDisplayDriver::setStatus( StoredImageStatus status, bool remove )
{
    if ( m_handle.empty() )
    {
        return;
    }
    Pool &p = pool();
    ConstImagePrimitivePtr removed;
    std::lock_guard<std::mutex> lock( p.mutex );
    auto it = p.images.find( m_handle );
    // A later driver under the same handle owns the entry now.
    if ( it == p.images.end() || it->second.image != m_image )
    {
        return;
    }
    if ( remove )
    {
        removed = it->second.image;
        p.images.erase( it );
    }
    else
    {
        it->second.status = status;
    }
}

void ImageDisplayDriver::imageClose()
{
    setStatus( StoredImageStatus::Closed, false );
}

void ImageDisplayDriver::imageAbandoned( bool keep )
{
    setStatus( StoredImageStatus::Abandoned, !keep );
}

bool ImageDisplayDriver::scanLineOrderOnly() const
{
    return false;
}

bool ImageDisplayDriver::acceptsRepeatedData() const
{
    return true;
}

ConstImagePrimitivePtr ImageDisplayDriver::image() const
{
    return m_image;
}

ConstImagePrimitivePtr ImageDisplayDriver::storedImage( const std::string &handle )
{
    Pool &p = pool();
    std::lock_guard<std::mutex> lock( p.mutex );
    auto it = p.images.find( handle );
    return it == p.images.end() ? nullptr : it->second.image;
}

ImageDisplayDriver::StoredImageStatus ImageDisplayDriver::storedImageStatus( const std::string &handle )
{
    Pool &p = pool();
    std::lock_guard<std::mutex> lock( p.mutex );
    auto it = p.images.find( handle );
    return it == p.images.end() ? StoredImageStatus::None : it->second.status;
}

ConstImagePrimitivePtr ImageDisplayDriver::removeStoredImage( const std::string &handle )
{
    Pool &p = pool();
    std::lock_guard<std::mutex> lock( p.mutex );
    auto it = p.images.find( handle );
    if ( it == p.images.end() )
    {
        return nullptr;
    }
    ConstImagePrimitivePtr result = it->second.image;
    p.images.erase( it );
    return result;
}
