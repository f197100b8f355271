/*
 * Turns a spline into an image whose rows sample it from the start of its interval at the top to
 * the end at the bottom, each row being one constant value. doOperation() despatches on the
 * spline's run-time type to CreateImage, which checks the interval, allocates the image and fills
 * rows in parallel. The overloads of channelNames() and component() hide the difference between
 * scalar and colour values, so one template serves them.
 */
#include "TavikImage/SplineToImage.h"

#include "Tavik/Threads.h"

#include "Tavik/DespatchTypedData.h"
#include "Tavik/NullObject.h"
#include "Tavik/SplineData.h"

#include <algorithm>
#include <vector>

using namespace Tavik;
using namespace TavikImage;
using namespace Imath;

static RunTimeTypedDescription<SplineToImage> g_splineToImageDescription;

namespace
{

// The channels each kind of spline value fills, and its components as floats.
std::vector<std::string> channelNames( float )
{
    // Only the argument's type matters: the caller passes a default-constructed value to pick the
    // overload. The order of the names must match the component indices, as channel j receives
    // component( value, j ).
    return { "Y" };
}
std::vector<std::string> channelNames( double )
{
    return { "Y" };
}
std::vector<std::string> channelNames( const Color3f & )
{
    return { "R", "G", "B" };
}
// Whether a four-component ramp should give four channels is not settled, so it gives none.
std::vector<std::string> channelNames( const Color4f & )
{
    return {};
}

float component( float v, size_t )
{
    return v;
}
float component( double v, size_t )
{
    return float( v );
}
// Scalars can't be indexed, so float and double have their own overloads above, which ignore the
// index and win over this template on an exact match.
template <typename T> float component( const T &v, size_t j )
{
    return v[j];
}

} // namespace

SplineToImage::SplineToImage()
    : Op( "Creates ImagePrimitives from SplineData",
          new ObjectParameter( "result", "An image of the spline.", new NullObject(),
                               Tavik::TypeId( ImagePrimitiveTypeId ) ) )
{
    static const Tavik::TypeId splineTypes[] = { SplineffDataTypeId, SplinefColor3fDataTypeId,
                                                 InvalidTypeId };
    m_splineParameter = new ObjectParameter( "spline", "The spline to be converted to an ImagePrimitive.",
                                             new NullObject(), splineTypes );
    m_resolutionParameter =
        new V2iParameter( "resolution", "The resolution of the created ImagePrimitive", V2i( 128, 128 ) );
    parameters()->addParameter( m_splineParameter );
    parameters()->addParameter( m_resolutionParameter );
}

SplineToImage::~SplineToImage() {}

template <typename T>
SplineToImage::CreateImage::ReturnType SplineToImage::CreateImage::operator()( const T *data )
{
    typedef typename T::ValueType SplineType;
    typedef typename SplineType::XType X;

    const SplineType &spline = data->readable();
    const typename SplineType::XInterval interval = spline.interval();
    // The interval's width is taken rounding upwards, so a tiny interval never comes out as zero.
    const X width = boost::numeric::width( interval );
    // Written as a negated comparison so that a NaN width is rejected too; width <= 0 would let it
    // through.
    if ( !( width > X( 0 ) ) )
    {
        throw InvalidArgumentException( "Spline interval is empty or has zero width." );
    }

    // The window's maximum is inclusive, hence the - 1: a resolution of 128 by 128 gives (0, 0) to
    // (127, 127).
    const V2i &resolution = m_op->resolutionParameter()->getTypedValue();
    // A resolution below 1 gives an empty window, which the image refuses.
    const Box2i window( V2i( 0 ), V2i( std::max( resolution.x, 0 ) - 1, std::max( resolution.y, 0 ) - 1 ) );
    ImagePrimitivePtr image = new ImagePrimitive( window, window );

    const std::vector<std::string> names = channelNames( typename SplineType::YType() );
    std::vector<float *> channels;
    for ( const std::string &name : names )
    {
        // writable() is called here, before the threads start, so they share only raw pointers and
        // write to separate rows.
        channels.push_back( image->createChannel<float>( name )->writable().data() );
    }

    // This conversion comes after the image has been created because a negative width would wrap
    // to a huge value. At a width of 128 the grain passed below is 4096 / 128 = 32 rows; very wide
    // images drop to 1.
    const size_t rowLength = size_t( resolution.x );
    const X lo = interval.lower();
    // Dividing by the last row's index rather than the row count puts both ends of the interval in
    // the image: five rows over 0 to 1 sample 0, 0.25, 0.5, 0.75 and 1.
    const X lastRow = X( resolution.y - 1 );
    // Each row is the spline at its own abscissa: threads take rows.
    parallelFor( 0, size_t( std::max( resolution.y, 0 ) ),
                 std::max<size_t>( 1, 4096 / std::max<size_t>( rowLength, 1 ) ),
                 [&]( size_t begin, size_t end )
                 {
                     for ( int y = int( begin ); y < int( end ); ++y )
                     {
                         const X x = ( X( y ) * width ) / lastRow + lo;
                         // The spline is evaluated once per row and the value is copied across it,
                         // so the cost of evaluation doesn't grow with the width.
                         const typename SplineType::YType value = spline( x );
                         for ( size_t j = 0; j < channels.size(); ++j )
                         {
                             float *row = channels[j] + size_t( y ) * rowLength;
                             std::fill( row, row + rowLength, component( value, j ) );
                         }
                     }
                 } );
    return image;
}

template SplineToImage::CreateImage::ReturnType
SplineToImage::CreateImage::operator()( const SplineffData * );
template SplineToImage::CreateImage::ReturnType
SplineToImage::CreateImage::operator()( const SplineddData * );
template SplineToImage::CreateImage::ReturnType
SplineToImage::CreateImage::operator()( const SplinefColor3fData * );
template SplineToImage::CreateImage::ReturnType
SplineToImage::CreateImage::operator()( const SplinefColor4fData * );

ObjectPtr SplineToImage::doOperation( const CompoundObject *operands )
{
    // The parameter's default is a NullObject, which isn't Data, so running the op without setting
    // a spline ends in the exception below.
    const Data *data = runTimeCast<Data>( m_splineParameter->getValue() );
    if ( !data )
    {
        DespatchTypedDataExceptionError::throwUnknownTypedData();
    }
    // The functor keeps a pointer to this op to read the resolution, and lives only for this call.
    CreateImage createImage( this );
    return despatchTypedData<CreateImage, TypeTraits::IsSplineTypedData, DespatchTypedDataExceptionError>(
        data, createImage );
}
