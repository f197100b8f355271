#include "TavikImage/LensDistortOp.h"

#include "Tavik/BoxAlgo.h"
#include "Tavik/MemoryAdvice.h"
#include "Tavik/MurmurHash.h"
#include "Tavik/Threads.h"
#include "Tavik/UninitialisedVector.h"
#include "Tavik/SimpleTypedData.h"
#include "TavikImage/ImagePrimitive.h"

#include <typeindex>
#include <typeinfo>

using namespace Tavik;
using namespace Imath;

namespace TavikImage
{

namespace
{

RunTimeTypedDescription<LensDistortOp> g_lensDistortOpDescription;

// Width or height of a window, counting an empty box as 1.
inline int64_t extent( int min, int max )
{
    return max < min ? 1 : int64_t( max ) - min + 1;
}

} // namespace

// Everything the table depends on: the model by name and parameter values, the windows, the mode.
// The values are compared as objects and by hash, so that numbers equal as values but not as bits
// (0 and -0) count as different.
// Everything the table depends on: the model by its registered name and its class, its parameter
// values, the windows and the mode. The values are compared as objects and by hash, so that numbers
// equal as values but not as bits (0 and -0) count as different.
class LensDistortOp::TableKey : public RefCounted
{
public:
    TableKey( const std::string &name, const LensModel *model, const Box2i &displayWindow,
              const Box2i &dataWindow, int mode )
        : m_name( name ), m_class( typeid( *model ) ),
          m_parameters( model->parameters()->getValue()->copy() ), m_hash( m_parameters->hash() ),
          m_displayWindow( displayWindow ), m_dataWindow( dataWindow ), m_mode( mode )
    {
    }

    bool matches( const std::string &name, const LensModel *model, const Box2i &displayWindow,
                  const Box2i &dataWindow, int mode ) const
    {
        if ( mode != m_mode || displayWindow != m_displayWindow || dataWindow != m_dataWindow ||
             name != m_name || std::type_index( typeid( *model ) ) != m_class )
        {
            return false;
        }
        const Object *parameters = model->parameters()->getValue();
        return parameters->isEqualTo( m_parameters.get() ) && parameters->hash() == m_hash;
    }

private:
    std::string m_name;
    std::type_index m_class;
    ConstObjectPtr m_parameters;
    MurmurHash m_hash;
    Box2i m_displayWindow;
    Box2i m_dataWindow;
    int m_mode;
};

LensDistortOp::LensDistortOp()
    : WarpOp(
          "Distorts an ImagePrimitive using a parametric lens model described by the lensModel parameter. "
          "The "
          "resulting image will have the same display window as the original with a different data window." ),
      m_mode( 0 ), m_lensParameter( new ObjectParameter(
                       "lensModel",
                       "An object parameter that describes the Lens Model to use. The compound parameter "
                       "must contain a String "
                       "object name \"lensModel\" that holds the name of the registered model to use.",
                       new CompoundObject, CompoundObjectTypeId ) ),
      m_modeParameter(
          new IntParameter( "mode",
                            "Whether the distort the image or undistort it. An image with a lens "
                            "distortion will need to be \"Undistorted\" to make it flat.",
                            0, { { "Distort", 1 }, { "Undistort", 0 } } ) )
{
    parameters()->addParameter( m_modeParameter );
    parameters()->addParameter( m_lensParameter );
}

LensDistortOp::~LensDistortOp() = default;

void LensDistortOp::begin( const CompoundObject *operands )
{
    const CompoundObject *settings = runTimeCast<const CompoundObject>( m_lensParameter->getValue() );
    m_model = LensModel::create( settings );
    m_model->validate();
    // create() has checked that the settings name the model.
    const std::string &name = settings->member<StringData>( "lensModel" )->readable();
    m_mode = m_modeParameter->getNumericValue();

    const ImagePrimitive *image = static_cast<const ImagePrimitive *>( inputParameter()->getValue() );
    // With "copyInput" on, the framework hands modify a copy: its windows are the same.
    const Box2i dataWindow = image->getDataWindow();
    const Box2i displayWindow = image->getDisplayWindow();
    const int64_t width = extent( displayWindow.min.x, displayWindow.max.x );
    const int64_t height = extent( displayWindow.min.y, displayWindow.max.y );
    const int64_t top = int64_t( displayWindow.min.y ) + height - 1;

    if ( m_table && m_tableKey &&
         m_tableKey->matches( name, m_model.get(), displayWindow, dataWindow, m_mode ) )
    {
        return;
    }
    // Until the new table is complete, neither it nor the old one may be taken for this lens.
    m_tableKey = nullptr;

    const Box2i lensBox(
        V2i( int( dataWindow.min.x - int64_t( displayWindow.min.x ) ), int( top - dataWindow.max.y ) ),
        V2i( int( dataWindow.max.x - int64_t( displayWindow.min.x ) ), int( top - dataWindow.min.y ) ) );
    const Box2i region = m_model->bounds( LensModel::Mode( m_mode ), lensBox, int( width ), int( height ) );
    m_outputWindow =
        Box2i( V2i( int( displayWindow.min.x + int64_t( region.min.x ) ), int( top - region.max.y ) ),
               V2i( int( displayWindow.min.x + int64_t( region.max.x ) ), int( top - region.min.y ) ) );

    const int64_t outWidth = extent( m_outputWindow.min.x, m_outputWindow.max.x );
    const int64_t outHeight = extent( m_outputWindow.min.y, m_outputWindow.max.y );
    // A model can map the border anywhere; refuse regions no image could be resampled into.
    if ( outWidth * outHeight > ( int64_t( 1 ) << 31 ) )
    {
        throw Exception( "LensDistortOp : the lens model maps the image to a region of " +
                         std::to_string( outWidth ) + " by " + std::to_string( outHeight ) +
                         " pixels, which is too large." );
    }
    // The previous table's memory takes the new positions when it fits them.
    const size_t count = size_t( 2 * outWidth * outHeight );
    FloatVectorDataPtr table = new FloatVectorData;
    std::vector<float> &positions = table->writable();
    if ( m_table && !m_table->storageShared() )
    {
        positions = takeSpareCapacity( m_table->writable(), count );
    }
    m_table = nullptr;
    if ( positions.capacity() < count )
    {
        reserveLarge( positions, count );
    }

    const double w = double( width ), h = double( height );
    // The normalised column coordinates are the same in every row.
    std::vector<double> columns;
    for ( int64_t x = region.min.x; x <= region.max.x; ++x )
    {
        columns.push_back( double( float( x ) ) / w );
    }
    // Rows are independent: threads fill disjoint rows of the table, left unfilled so that each row's
    // memory is first touched by the thread that writes it (the model's mappings are const and keep
    // no state). The rows and columns of the region cover the table exactly.
    const size_t rows = region.isEmpty() ? 0 : size_t( boxHeight( region ) );
    if ( rows )
    {
        resizeUninitialised( positions, count );
    }
    else
    {
        positions.assign( count, 0.0f );
    }
    const LensModel *model = m_model.get();
    const int mode = m_mode;
    parallelFor( 0, rows, std::max<size_t>( 1, 4096 / std::max<size_t>( 1, columns.size() ) ),
                 [&]( size_t begin, size_t end )
                 {
                     // A row at a time through the model: one call per row, not per pixel.
                     std::vector<V2d> mapped( columns.size() );
                     for ( size_t r = begin; r < end; ++r )
                     {
                         const int64_t y = int64_t( region.max.y ) - int64_t( r );
                         const double row = double( float( y ) ) / h;
                         if ( mode == 1 )
                         {
                             model->distortRow( columns.data(), row, columns.size(), mapped.data() );
                         }
                         else
                         {
                             model->undistortRow( columns.data(), row, columns.size(), mapped.data() );
                         }
                         float *out = positions.data() + 2 * columns.size() * r;
                         for ( size_t i = 0; i < columns.size(); ++i )
                         {
                             const V2d &q = mapped[i];
                             out[2 * i] = float( displayWindow.min.x + q.x * w );
                             out[2 * i + 1] = float( ( ( h - 1 ) - q.y * h ) + displayWindow.min.y );
                         }
                     }
                 } );
    // An empty region still counts one pixel, whose position stays at the origin.
    m_table = table;
    m_tableKey = new TableKey( name, m_model.get(), displayWindow, dataWindow, m_mode );
}

Box2i LensDistortOp::warpedDataWindow( const Box2i &dataWindow ) const
{
    return m_outputWindow;
}

V2f LensDistortOp::warp( const V2f &p ) const
{
    const int64_t i = int64_t( int( p.x ) ) - m_outputWindow.min.x;
    const int64_t j = int64_t( int( p.y ) ) - m_outputWindow.min.y;
    const int64_t k = i + extent( m_outputWindow.min.x, m_outputWindow.max.x ) * j;
    const std::vector<float> &table = m_table->readable();
    return V2f( table[2 * k], table[2 * k + 1] );
}

void LensDistortOp::end() {}

const float *LensDistortOp::warpTable() const
{
    return m_table ? m_table->readable().data() : nullptr;
}

} // namespace TavikImage
