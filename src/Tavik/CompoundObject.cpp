/*
 * Holds named objects of any type in m_members and treats them as one value. Comparison, hashing,
 * copying, saving and memory counting walk the map and pass each member on to its own method or to
 * the context. A member may be null, which comparison and hashing handle themselves. save() and
 * load() share one layout, an entry per member under "members".
 */
#include "Tavik/CompoundObject.h"

namespace Tavik
{

static Object::TypeDescription<CompoundObject> g_compoundObjectDescription;

CompoundObject::~CompoundObject() = default;

bool CompoundObject::isEqualTo( const Object *other ) const
{
    if ( !Object::isEqualTo( other ) )
    {
        return false;
    }
    const CompoundObject *o = static_cast<const CompoundObject *>( other );
    // Equal sizes let the loop below advance both iterators while testing only the first for its
    // end.
    if ( m_members.size() != o->m_members.size() )
    {
        return false;
    }
    for ( auto a = m_members.begin(), b = o->m_members.begin(); a != m_members.end(); ++a, ++b )
    {
        if ( a->first != b->first )
        {
            return false;
        }
        // A null member equals only another null; isEqualTo is called when both are set.
        if ( !a->second || !b->second )
        {
            if ( a->second != b->second )
            {
                return false;
            }
        }
        else if ( !a->second->isEqualTo( b->second.get() ) )
        {
            return false;
        }
    }
    return true;
}

void CompoundObject::hash( MurmurHash &h ) const
{
    Object::hash( h );
    for ( const auto &member : m_members )
    {
        // The name goes in even when the member is null, so adding a null member still feeds the
        // hash.
        h.append( member.first );
        if ( member.second )
        {
            member.second->hash( h );
        }
    }
    h.append( uint64_t( m_members.size() ) );
}

void CompoundObject::copyFrom( const Object *other, CopyContext *context )
{
    Object::copyFrom( other, context );
    const CompoundObject *o = static_cast<const CompoundObject *>( other );
    // Members held before the copy are dropped, so none survive that the source lacks.
    m_members.clear();
    for ( const auto &member : o->m_members )
    {
        m_members[member.first] = context->copyObject( member.second.get() );
    }
}

void CompoundObject::save( SaveContext *context ) const
{
    Object::save( context );
    IndexedIOPtr container = context->container( staticTypeName(), 0 );
    IndexedIOPtr members = container->subdirectory( "members", IndexedIO::CreateIfMissing );
    for ( const auto &member : m_members )
    {
        context->save( member.second.get(), members.get(), member.first );
    }
}

void CompoundObject::load( LoadContextPtr context )
{
    Object::load( context );
    unsigned int version = 0;
    ConstIndexedIOPtr container = context->container( staticTypeName(), version );
    ConstIndexedIOPtr members = container->subdirectory( "members" );
    IndexedIO::EntryIDList names;
    members->entryIds( names );
    m_members.clear();
    for ( const auto &name : names )
    {
        m_members[name] = context->loadObject( members.get(), name );
    }
}

void CompoundObject::memoryUsage( MemoryAccumulator &accumulator ) const
{
    Object::memoryUsage( accumulator );
    // The map's own storage is estimated from the member count; the objects it points to are added
    // one by one below.
    accumulator.accumulate( sizeof( CompoundObject ) - sizeof( Object ) +
                            m_members.size() * ( sizeof( ObjectMap::value_type ) + 32 ) );
    for ( const auto &member : m_members )
    {
        accumulator.accumulate( member.second.get() );
    }
}

} // namespace Tavik
