#include "TavikImage/ImageCropOp.h"

#include "Tavik/BoxAlgo.h"
#include "Tavik/DespatchTypedData.h"
#include "Tavik/ErrorText.h"
#include "Tavik/Exception.h"

#include "Tavik/Threads.h"

#include <boost/format.hpp>

#include <algorithm>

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

template <typename T>
ImageCropOp::ImageCropFn::ReturnType ImageCropOp::ImageCropFn::operator()( const T *data ) const
{
    typedef typename T::ValueType Vector;
    typedef typename Vector::value_type Element;

    const Vector &in = data->readable();
    if ( in.size() != boxPixelCount( m_oldDataWindow ) )
    {
        throw InvalidArgumentException( errorText(
            "ImageCropOp", boost::str( boost::format( "Channel has wrong size (%d but should be %d)" ) %
                                       in.size() % boxPixelCount( m_oldDataWindow ) ) ) );
    }

    // Only pixels that exist in the old data and have a place in the new data are copied.
    const Box2i copy = boxIntersection( boxIntersection( m_copyBox, m_oldDataWindow ), m_newDataWindow );
    if ( copy == m_oldDataWindow && copy == m_newDataWindow )
    {
        // Every pixel keeps its value and its place: share the storage instead of copying it.
        return data->copy();
    }

    // The new vector is left unfilled and each row written once, zeros and copied run alike, by the
    // thread that takes the row: its memory is first touched there, not cleared beforehand.
    const size_t count = boxPixelCount( m_newDataWindow );
    boost::intrusive_ptr<T> result = new T( count, uninitialised );
    if ( !count )
    {
        return result;
    }
    Element *const out = result->writable().data();
    const size_t outWidth = size_t( boxWidth( m_newDataWindow ) );
    const size_t outRows = count / outWidth;
    const bool copying = !copy.isEmpty();
    const int64_t inWidth = boxWidth( m_oldDataWindow );
    // Rows of the new window that hold copied pixels, and where in a row the copied run lies.
    const size_t firstCopied = copying ? size_t( int64_t( copy.min.y ) - m_newDataWindow.min.y ) : 0;
    const size_t copiedRows = copying ? size_t( boxHeight( copy ) ) : 0;
    const size_t leading = copying ? size_t( int64_t( copy.min.x ) - m_newDataWindow.min.x ) : 0;
    const size_t runLength = copying ? size_t( boxWidth( copy ) ) : 0;
    const Element *const source = copying ? in.data() +
                                                ( int64_t( copy.min.y ) - m_oldDataWindow.min.y ) * inWidth +
                                                ( int64_t( copy.min.x ) - m_oldDataWindow.min.x )
                                          : nullptr;
    Tavik::parallelFor( 0, outRows, std::max<size_t>( 1, ( size_t( 1 ) << 15 ) / outWidth ),
                        [&]( size_t begin, size_t end )
                        {
                            for ( size_t r = begin; r < end; ++r )
                            {
                                Element *row = out + r * outWidth;
                                if ( r < firstCopied || r - firstCopied >= copiedRows )
                                {
                                    std::fill_n( row, outWidth, Element() );
                                    continue;
                                }
                                const Element *from = source + ( r - firstCopied ) * inWidth;
                                std::fill_n( row, leading, Element() );
                                std::copy( from, from + runLength, row + leading );
                                std::fill_n( row + leading + runLength, outWidth - leading - runLength,
                                             Element() );
                            }
                        } );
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
    ImageCropFn crop( oldDataWindow, copyBox, newDataWindow );
    ImagePrimitive::ChannelMap channels;
    for ( const auto &channel : image->channels )
    {
        channels.emplace_hint( channels.end(), channel.first,
                               despatchTypedData<ImageCropFn, TypeTraits::IsNumericVectorTypedData,
                                                 DespatchTypedDataExceptionError>(
                                   static_cast<const Data *>( channel.second.get() ), crop ) );
    }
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
