#include "TavikImage/ImageCropOp.h"

#include "Tavik/BoxAlgo.h"
#include "Tavik/DespatchTypedData.h"
#include "Tavik/ErrorText.h"
#include "Tavik/Exception.h"

#include "Tavik/Threads.h"
#include "TavikImage/image/StreamingStores.h"

#include <boost/format.hpp>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

using namespace Imath;
using namespace Tavik;

namespace TavikImage
{

static RunTimeTypedDescription<ImageCropOp> g_imageCropOpDescription;

ImageCropOp::ImageCropOp()
    : ModifyOp(
          "Performs cropping over ImagePrimitive objects.\n"
          "The operation results on an ImagePrimitive with displayWindow equal to the intersection of "
          "the given crop box and the original image displayWindow.\n"
          "If matchDataWindow if On then the dataWindow will match the new displayWindow (new pixels "
          "will be filled with zero). Otherwise it will only be intersected against the given crop box.",
          new ImagePrimitiveParameter( "result", "The result", new ImagePrimitive() ),
          new ImagePrimitiveParameter( "input", "The image to modify", new ImagePrimitive() ) ),
      m_cropBoxParameter( new Box2iParameter(
          "cropBox", "Determines the crop coordinates to apply on the image.", Box2i() ) ),
      m_matchDataWindowParameter( new BoolParameter(
          "matchDataWindow",
          "if On then the dataWindow will match displayWindow. Otherwise it will be intersected against the "
          "given crop box.",
          true ) ),
      m_resetOriginParameter( new BoolParameter(
          "resetOrigin", "if On then the resulting image will have it's top-left corner at (0,0).", true ) ),
      m_intersectParameter(
          new BoolParameter( "intersect",
                             "If enabled then the display window of the resultant image will "
                             "be cropped against the crop reigion too",
                             true ) )
{
    parameters()->addParameter( m_cropBoxParameter );
    parameters()->addParameter( m_matchDataWindowParameter );
    parameters()->addParameter( m_resetOriginParameter );
    parameters()->addParameter( m_intersectParameter );
}

ImageCropOp::~ImageCropOp() = default;

ImageCropOp::ImageCropFn::ImageCropFn( const Box2i &oldDataWindow, const Box2i &copyBox,
                                       const Box2i &newDataWindow )
    : m_oldDataWindow( oldDataWindow ), m_copyBox( copyBox ), m_newDataWindow( newDataWindow )
{
}

namespace
{

// One new channel's rows, in bytes: a crop copies values unchanged, and the zero of every numeric
// element type is all zero bytes, so every type is filled by one untyped loop.
struct ChannelRows
{
    char *out = nullptr;
    size_t rows = 0;
    size_t rowBytes = 0;
    // The old row of the first copied one, the step between old rows, and where the copied rows and
    // the copied run of each lie in the new data.
    const char *source = nullptr;
    size_t sourceStride = 0;
    size_t firstCopied = 0;
    size_t copiedRows = 0;
    size_t leadingBytes = 0;
    size_t runBytes = 0;
};

// The two ways of writing bytes: through the caches, or, for a result too large to stay in them,
// past them with streaming stores. A store through the caches first reads its line from memory; a
// streaming store of whole lines does not, so a result that would leave the caches anyway costs one
// trip to memory instead of two, and does not push out the source rows still to be read.
struct CachedStores
{
    static void copy( char *to, const char *from, size_t bytes ) { std::memcpy( to, from, bytes ); }
    static void zero( char *to, size_t bytes ) { std::memset( to, 0, bytes ); }
    static void finish() {}
};

struct StreamingStores
{
    static void copy( char *to, const char *from, size_t bytes ) { streamingCopy( to, from, bytes ); }
    static void zero( char *to, size_t bytes ) { streamingZero( to, bytes ); }
    // Streaming stores are not ordered with other stores: they are made visible before the part is
    // reported done, so that whoever reads the result after the loop sees them.
    static void finish() { streamingFence(); }
};

// Writes rows [begin, end) of `c`, each byte once. Neighbouring rows are contiguous in the new data,
// and in the old data too when a copied run is a whole old row as wide as a new one, so such rows are
// filled or copied as one span rather than row by row.
template <typename Stores> void writeRows( const ChannelRows &c, size_t begin, size_t end )
{
    const size_t copiedBegin = std::min( std::max( begin, c.firstCopied ), end );
    const size_t copiedEnd = std::max( std::min( end, c.firstCopied + c.copiedRows ), copiedBegin );
    if ( begin < copiedBegin )
    {
        Stores::zero( c.out + begin * c.rowBytes, ( copiedBegin - begin ) * c.rowBytes );
    }
    if ( copiedBegin < copiedEnd )
    {
        const char *from = c.source + ( copiedBegin - c.firstCopied ) * c.sourceStride;
        char *to = c.out + copiedBegin * c.rowBytes;
        if ( c.runBytes == c.rowBytes && c.sourceStride == c.rowBytes )
        {
            Stores::copy( to, from, ( copiedEnd - copiedBegin ) * c.rowBytes );
        }
        else
        {
            const size_t trailingBytes = c.rowBytes - c.leadingBytes - c.runBytes;
            for ( size_t r = copiedBegin; r < copiedEnd; ++r, from += c.sourceStride, to += c.rowBytes )
            {
                Stores::zero( to, c.leadingBytes );
                Stores::copy( to + c.leadingBytes, from, c.runBytes );
                Stores::zero( to + c.leadingBytes + c.runBytes, trailingBytes );
            }
        }
    }
    if ( copiedEnd < end )
    {
        Stores::zero( c.out + copiedEnd * c.rowBytes, ( end - copiedEnd ) * c.rowBytes );
    }
}

// The rows of many channels as one range, so that a crop of all of an image's channels wakes the
// threads once and shares every channel's rows among them, instead of a loop over each channel in
// turn that waits for its slowest part each time.
class RowsOfChannels
{
public:
    void add( const ChannelRows &channel )
    {
        if ( channel.rows )
        {
            m_channels.push_back( channel );
            m_starts.push_back( m_rows );
            m_rows += channel.rows;
            m_widestRow = std::max( m_widestRow, channel.rowBytes );
            m_bytes += channel.rows * channel.rowBytes;
        }
    }

    void write() const
    {
        if ( !m_rows )
        {
            return;
        }
        // Parts large enough that handing one to a thread costs little beside copying it, and small
        // enough that every thread gets several of a large image to even out their speeds.
        const size_t grain = std::max<size_t>( 1, ( size_t( 1 ) << 18 ) / m_widestRow );
        const size_t streaming = streamingThreshold();
        if ( streaming && m_bytes >= streaming )
        {
            write<StreamingStores>( grain );
            return;
        }
        write<CachedStores>( grain );
    }

private:
    template <typename Stores> void write( size_t grain ) const
    {
        Tavik::parallelFor( 0, m_rows, grain,
                            [this]( size_t begin, size_t end )
                            {
                                size_t i =
                                    size_t( std::upper_bound( m_starts.begin(), m_starts.end(), begin ) -
                                            m_starts.begin() ) -
                                    1;
                                for ( ; i < m_channels.size() && m_starts[i] < end; ++i )
                                {
                                    const size_t first = m_starts[i];
                                    writeRows<Stores>( m_channels[i], std::max( begin, first ) - first,
                                                       std::min( end, first + m_channels[i].rows ) - first );
                                }
                                Stores::finish();
                            } );
    }

    std::vector<ChannelRows> m_channels;
    std::vector<size_t> m_starts;
    size_t m_rows = 0;
    size_t m_widestRow = 0;
    size_t m_bytes = 0;
};

// The new data object for one channel, with its rows, still unwritten, in `rows` (none when the old
// data is shared instead, every pixel keeping its value and its place).
template <typename T>
Tavik::DataPtr newChannel( const T *data, const Box2i &oldDataWindow, const Box2i &copyBox,
                           const Box2i &newDataWindow, ChannelRows &rows )
{
    typedef typename T::ValueType Vector;
    typedef typename Vector::value_type Element;

    const Vector &in = data->readable();
    if ( in.size() != boxPixelCount( oldDataWindow ) )
    {
        throw InvalidArgumentException( errorText(
            "ImageCropOp", boost::str( boost::format( "Channel has wrong size (%d but should be %d)" ) %
                                       in.size() % boxPixelCount( oldDataWindow ) ) ) );
    }

    // Only pixels that exist in the old data and have a place in the new data are copied.
    const Box2i copy = boxIntersection( boxIntersection( copyBox, oldDataWindow ), newDataWindow );
    rows = ChannelRows();
    if ( copy == oldDataWindow && copy == newDataWindow )
    {
        // Every pixel keeps its value and its place: share the storage instead of copying it.
        return data->copy();
    }

    // The new vector is left unfilled and each row written once, zeros and copied run alike, by the
    // thread that takes the row: its memory is first touched there, not cleared beforehand.
    const size_t count = boxPixelCount( newDataWindow );
    boost::intrusive_ptr<T> result = new T( count, uninitialised );
    if ( !count )
    {
        return result;
    }
    const size_t outWidth = size_t( boxWidth( newDataWindow ) );
    rows.out = reinterpret_cast<char *>( result->writable().data() );
    rows.rows = count / outWidth;
    rows.rowBytes = outWidth * sizeof( Element );
    if ( !copy.isEmpty() )
    {
        const int64_t inWidth = boxWidth( oldDataWindow );
        rows.source = reinterpret_cast<const char *>(
            in.data() + ( int64_t( copy.min.y ) - oldDataWindow.min.y ) * inWidth +
            ( int64_t( copy.min.x ) - oldDataWindow.min.x ) );
        rows.sourceStride = size_t( inWidth ) * sizeof( Element );
        rows.firstCopied = size_t( int64_t( copy.min.y ) - newDataWindow.min.y );
        rows.copiedRows = size_t( boxHeight( copy ) );
        rows.leadingBytes = size_t( int64_t( copy.min.x ) - newDataWindow.min.x ) * sizeof( Element );
        rows.runBytes = size_t( boxWidth( copy ) ) * sizeof( Element );
    }
    return result;
}

// Makes each channel's new data object as ImageCropFn would, leaving its rows to be written with
// those of the other channels.
struct NewChannel
{
    typedef Tavik::DataPtr ReturnType;

    template <typename T> ReturnType operator()( const T *data )
    {
        ChannelRows channel;
        Tavik::DataPtr result = newChannel( data, oldDataWindow, copyBox, newDataWindow, channel );
        rows.add( channel );
        return result;
    }

    Box2i oldDataWindow, copyBox, newDataWindow;
    RowsOfChannels rows;
};

} // namespace

template <typename T>
ImageCropOp::ImageCropFn::ReturnType ImageCropOp::ImageCropFn::operator()( const T *data ) const
{
    ChannelRows channel;
    ReturnType result = newChannel( data, m_oldDataWindow, m_copyBox, m_newDataWindow, channel );
    RowsOfChannels rows;
    rows.add( channel );
    rows.write();
    return result;
}

#define TAVIK_INSTANTIATE_CROP( T )                                                                          \
    template ImageCropOp::ImageCropFn::ReturnType ImageCropOp::ImageCropFn::operator()<T>( const T * ) const;
TAVIK_INSTANTIATE_CROP( FloatVectorData )
TAVIK_INSTANTIATE_CROP( DoubleVectorData )
TAVIK_INSTANTIATE_CROP( HalfVectorData )
TAVIK_INSTANTIATE_CROP( IntVectorData )
TAVIK_INSTANTIATE_CROP( UIntVectorData )
TAVIK_INSTANTIATE_CROP( CharVectorData )
TAVIK_INSTANTIATE_CROP( UCharVectorData )
TAVIK_INSTANTIATE_CROP( ShortVectorData )
TAVIK_INSTANTIATE_CROP( UShortVectorData )
TAVIK_INSTANTIATE_CROP( Int64VectorData )
TAVIK_INSTANTIATE_CROP( UInt64VectorData )
#undef TAVIK_INSTANTIATE_CROP

void ImageCropOp::modify( Object *object, const CompoundObject *operands )
{
    ImagePrimitive *image = runTimeCast<ImagePrimitive>( object );
    if ( !image || !image->channelsValid() )
    {
        throw InvalidArgumentException( "ImageCropOp: Input image is not valid" );
    }

    const Box2i cropBox = m_cropBoxParameter->getTypedValue();
    if ( cropBox.isEmpty() )
    {
        throw InvalidArgumentException( "ImageCropOp: Specified crop box is empty" );
    }

    const bool resetOrigin = m_resetOriginParameter->getTypedValue();
    const bool intersect = m_intersectParameter->getTypedValue();

    Box2i newDisplayWindow = intersect ? boxIntersection( cropBox, image->getDisplayWindow() ) : cropBox;
    if ( newDisplayWindow.isEmpty() )
    {
        // An image cannot be without a display window, so this is refused before anything changes.
        throw InvalidArgumentException( "ImageCropOp: Crop box does not overlap the display window" );
    }

    const Box2i oldDataWindow = image->getDataWindow();
    const Box2i copyBox = boxIntersection( cropBox, oldDataWindow );
    Box2i newDataWindow = m_matchDataWindowParameter->getTypedValue() ? newDisplayWindow : copyBox;

    // The new channels are built aside, so that a failure (an allocation, say) leaves the image whole.
    // Each channel is made as ImageCropFn makes it; the rows of all are then written in one loop.
    NewChannel crop{ oldDataWindow, copyBox, newDataWindow, {} };
    ImagePrimitive::ChannelMap channels;
    for ( const auto &channel : image->channels )
    {
        channels.emplace_hint( channels.end(), channel.first,
                               despatchTypedData<NewChannel, TypeTraits::IsNumericVectorTypedData,
                                                 DespatchTypedDataExceptionError>(
                                   static_cast<const Data *>( channel.second.get() ), crop ) );
    }
    crop.rows.write();
    image->channels.swap( channels );

    if ( resetOrigin )
    {
        const V2i origin = newDisplayWindow.min;
        newDisplayWindow.min -= origin;
        newDisplayWindow.max -= origin;
        // The empty data window stays the canonical empty box rather than becoming some other empty box.
        if ( !newDataWindow.isEmpty() )
        {
            newDataWindow.min -= origin;
            newDataWindow.max -= origin;
        }
    }

    image->setDataWindow( newDataWindow );
    image->setDisplayWindow( newDisplayWindow );
}

} // namespace TavikImage
