/*
 * Implements an object that holds an ordered list of other objects, in which null members are
 * allowed and keep their place. Comparison, hashing, copying, saving, loading and memory counting
 * each call the Object version first and then handle the members. save() and load() must agree on
 * the layout, since load() rebuilds the positions from the entry names.
 */
#include "Tavik/ObjectVector.h"

#include "Tavik/QuotedText.h"
#include "Tavik/SimpleTypedData.h"

#include <cstdlib>

namespace Tavik
{

static Object::TypeDescription<ObjectVector> g_objectVectorDescription;

ObjectVector::~ObjectVector() = default;

bool ObjectVector::isEqualTo( const Object *other ) const
{
    // The cast below needs other to be an ObjectVector, so the base comparison has to run before
    // it.
    if ( !Object::isEqualTo( other ) )
    {
        return false;
    }
    const ObjectVector *o = static_cast<const ObjectVector *>( other );
    if ( m_members.size() != o->m_members.size() )
    {
        return false;
    }
    for ( size_t i = 0; i < m_members.size(); ++i )
    {
        const Object *a = m_members[i].get();
        const Object *b = o->m_members[i].get();
        // Two nulls in the same slot are equal; a null never equals an object.
        if ( !a || !b )
        {
            if ( a != b )
            {
                return false;
            }
        }
        else if ( !a->isEqualTo( b ) )
        {
            return false;
        }
    }
    return true;
}

void ObjectVector::hash( MurmurHash &h ) const
{
    Object::hash( h );
    for ( const auto &member : m_members )
    {
        if ( member )
        {
            member->hash( h );
        }
        else
        {
            // A null slot feeds the hash too; otherwise [null, a] and [a, null] would give it the
            // same data.
            h.append( (unsigned)InvalidTypeId );
        }
    }
    // The count closes this vector's run of members. Without it the nested lists [[a], b] and [[a,
    // b]] would feed the same sequence.
    h.append( uint64_t( m_members.size() ) );
}

void ObjectVector::copyFrom( const Object *other, CopyContext *context )
{
    Object::copyFrom( other, context );
    const ObjectVector *o = static_cast<const ObjectVector *>( other );
    m_members.clear();
    m_members.reserve( o->m_members.size() );
    for ( const auto &member : o->m_members )
    {
        m_members.push_back( context->copyObject( member.get() ) );
    }
}

// Storage: "size" (uint64) and one entry per non-null member named by its index.
void ObjectVector::save( SaveContext *context ) const
{
    Object::save( context );
    IndexedIOPtr container = context->container( staticTypeName(), 0 );
    container->write( "size", uint64_t( m_members.size() ) );
    IndexedIOPtr members = container->subdirectory( "members", IndexedIO::CreateIfMissing );
    for ( size_t i = 0; i < m_members.size(); ++i )
    {
        // With three members and a null in the middle, the entries are "0" and "2", and load()
        // leaves slot 1 null.
        if ( m_members[i] )
        {
            context->save( m_members[i].get(), members.get(), std::to_string( i ) );
        }
    }
}

void ObjectVector::load( LoadContextPtr context )
{
    Object::load( context );
    unsigned int version = 0;
    ConstIndexedIOPtr container = context->container( staticTypeName(), version );
    uint64_t size = 0;
    container->read( "size", size );
    ConstIndexedIOPtr members = container->subdirectory( "members" );
    IndexedIO::EntryIDList names;
    members->entryIds( names );
    // A stored size cannot be trusted: it must not ask for more slots than the store could describe.
    if ( size > ( uint64_t( 1 ) << 24 ) || names.size() > size )
    {
        // Reached for more than 16777216 slots, or for more entries than slots, such as three
        // entries with a size of 2. It comes before the allocation below.
        throw IOException( "ObjectVector : stored size " + std::to_string( size ) + " is not valid." );
    }
    // Every slot starts as null, so an index without an entry stays null.
    m_members.assign( size, nullptr );
    for ( const auto &name : names )
    {
        char *end = nullptr;
        const unsigned long long index = std::strtoull( name.c_str(), &end, 10 );
        // Only names that save() could have written pass. strtoull would also take "01" or "+1",
        // but converting the number back gives "1", which differs; this also keeps two names from
        // filling the same slot.
        if ( name.string().empty() || *end != '\0' || index >= size ||
             std::to_string( index ) != name.string() )
        {
            throw IOException( "ObjectVector : stored member " + quotedText( name.string() ) +
                               " is not a valid index." );
        }
        m_members[index] = context->loadObject( members.get(), name );
    }
}

void ObjectVector::memoryUsage( MemoryAccumulator &accumulator ) const
{
    Object::memoryUsage( accumulator );
    // The base call accounts for the Object part, so only the rest of this class is added.
    // Capacity is used because reserved slots take memory even when empty.
    accumulator.accumulate( sizeof( ObjectVector ) - sizeof( Object ) +
                            m_members.capacity() * sizeof( ObjectPtr ) );
    for ( const auto &member : m_members )
    {
        accumulator.accumulate( member.get() );
    }
}

} // namespace Tavik
