/*
 * Gives an object a CompoundData of extra attributes that is compared, hashed, copied, saved and
 * loaded along with it. Each of these methods runs the Object version first and then deals with
 * m_data. They use m_data without a null test, so the constructors and load() see to it that it is
 * set.
 */
#include "Tavik/BlindDataHolder.h"

namespace Tavik
{

static Object::TypeDescription<BlindDataHolder> g_blindDataHolderDescription;

BlindDataHolder::BlindDataHolder() : m_data( new CompoundData ) {}

BlindDataHolder::BlindDataHolder( CompoundDataPtr data )
    : m_data( data ? data : CompoundDataPtr( new CompoundData ) )
{
}

BlindDataHolder::~BlindDataHolder() = default;

CompoundData *BlindDataHolder::blindData()
{
    return m_data.get();
}

const CompoundData *BlindDataHolder::blindData() const
{
    return m_data.get();
}

bool BlindDataHolder::isEqualTo( const Object *other ) const
{
    // The order matters: the cast relies on the base comparison having ruled out objects of
    // another type.
    return Object::isEqualTo( other ) &&
           m_data->isEqualTo( static_cast<const BlindDataHolder *>( other )->m_data.get() );
}

void BlindDataHolder::hash( MurmurHash &h ) const
{
    Object::hash( h );
    // Empty blind data leaves the hash alone, so holders without attributes hash by their content only.
    if ( !m_data->readable().empty() )
    {
        m_data->hash( h );
    }
}

void BlindDataHolder::copyFrom( const Object *other, CopyContext *context )
{
    Object::copyFrom( other, context );
    m_data = context->copy<CompoundData>( static_cast<const BlindDataHolder *>( other )->m_data.get() );
}

void BlindDataHolder::save( SaveContext *context ) const
{
    Object::save( context );
    IndexedIOPtr container = context->container( staticTypeName(), 0 );
    context->save( m_data.get(), container.get(), "blindData" );
}

void BlindDataHolder::load( LoadContextPtr context )
{
    Object::load( context );
    unsigned int version = 0;
    ConstIndexedIOPtr container = context->container( staticTypeName(), version );
    CompoundDataPtr data = context->load<CompoundData>( container.get(), "blindData" );
    // The result stays in a local until it has passed this test, so a failed load leaves the
    // previous m_data in place instead of a null.
    if ( !data )
    {
        throw IOException( "BlindDataHolder : stored blind data is not a CompoundData." );
    }
    m_data = data;
}

void BlindDataHolder::memoryUsage( MemoryAccumulator &accumulator ) const
{
    Object::memoryUsage( accumulator );
    // Counts just what this class adds, leaving the base part to Object::memoryUsage.
    accumulator.accumulate( sizeof( BlindDataHolder ) - sizeof( Object ) );
    accumulator.accumulate( m_data.get() );
}

} // namespace Tavik
