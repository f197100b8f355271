/*
 * Supplies the base behaviour of objects and a process-wide registry that creates them from a type
 * id or name. A type must be registered with a creator function first; copying then asks the
 * registry for a new instance of the source's type and lets copyFrom fill it. A copy context maps
 * sources to their copies, so shared references stay shared.
 */
#include "Tavik/Object.h"

#include "Tavik/Data.h"
#include "Tavik/QuotedText.h"

#include <mutex>
#include <unordered_map>

namespace Tavik
{

namespace
{

struct Creator
{
    std::string name;
    Object::CreatorFn fn;
    void *data;
};

struct Factory
{
    std::mutex mutex;
    std::unordered_map<unsigned, Creator> byId;
    std::unordered_map<std::string, TypeId> byName;
};

Factory &factory()
{
    // Built on first use and never deleted, so static initialisers can register types in any order
    // and late users still find it.
    static Factory *f = new Factory;
    return *f;
}

Object::AbstractTypeDescription<Object> g_objectDescription;
Object::AbstractTypeDescription<Data> g_dataDescription;

} // namespace

Object::~Object() = default;
Data::~Data() = default;

ObjectPtr Object::copy() const
{
    // Sharing is preserved within one call; a second call starts with an empty context and makes
    // new copies.
    CopyContext context;
    return context.copyObject( this );
}

bool Object::isEqualTo( const Object *other ) const
{
    return other && other->typeId() == typeId();
}

bool Object::isNotEqualTo( const Object *other ) const
{
    return !isEqualTo( other );
}

MurmurHash Object::hash() const
{
    MurmurHash h;
    hash( h );
    return h;
}

void Object::hash( MurmurHash &h ) const
{
    // Including the type id lets objects of different types with equal contents hash differently.
    h.append( (unsigned)typeId() );
}

size_t Object::memoryUsage() const
{
    MemoryAccumulator accumulator;
    accumulator.accumulate( this );
    return accumulator.total();
}

void Object::memoryUsage( MemoryAccumulator &accumulator ) const
{
    accumulator.accumulate( sizeof( Object ) );
}

void Object::copyFrom( const Object *other, CopyContext *context ) {}

void Object::save( SaveContext *context ) const {}

void Object::load( LoadContextPtr context ) {}

void Object::registerType( TypeId typeId, const std::string &typeName, CreatorFn creator, void *data )
{
    Factory &f = factory();
    std::lock_guard<std::mutex> lock( f.mutex );
    auto it = f.byId.find( typeId );
    // Registering an id again under the same name is allowed and replaces its creator.
    if ( it != f.byId.end() && it->second.name != typeName )
    {
        throw Exception( "Object::registerType : type id " + std::to_string( typeId ) +
                         " is registered already as \"" + it->second.name + "\"" );
    }
    f.byId[typeId] = Creator{ typeName, creator, data };
    f.byName[typeName] = typeId;
}

bool Object::isType( TypeId typeId )
{
    Factory &f = factory();
    std::lock_guard<std::mutex> lock( f.mutex );
    return f.byId.count( typeId ) != 0;
}

bool Object::isType( const std::string &typeName )
{
    Factory &f = factory();
    std::lock_guard<std::mutex> lock( f.mutex );
    return f.byName.count( typeName ) != 0;
}

ObjectPtr Object::create( TypeId typeId )
{
    Creator creator;
    {
        Factory &f = factory();
        std::lock_guard<std::mutex> lock( f.mutex );
        auto it = f.byId.find( typeId );
        if ( it == f.byId.end() )
        {
            throw Exception( "Type " + std::to_string( typeId ) + " is not a registered Object type." );
        }
        // The entry is copied out so that the creator runs without the lock; one that creates
        // further objects would otherwise block on this mutex.
        creator = it->second;
    }
    return creator.fn( creator.data );
}

ObjectPtr Object::create( const std::string &typeName )
{
    TypeId id;
    {
        Factory &f = factory();
        std::lock_guard<std::mutex> lock( f.mutex );
        auto it = f.byName.find( typeName );
        if ( it == f.byName.end() )
        {
            throw Exception( "Type " + quotedText( typeName ) + " is not a registered Object type." );
        }
        id = it->second;
    }
    // The lock has ended with the block above, as this call takes the same mutex.
    return create( id );
}

Object::CopyContext::CopyContext() = default;
Object::CopyContext::~CopyContext() = default;

ObjectPtr Object::CopyContext::copyObject( const Object *toCopy )
{
    if ( !toCopy )
    {
        return nullptr;
    }
    auto it = m_copies.find( toCopy );
    if ( it != m_copies.end() )
    {
        return it->second;
    }
    ObjectPtr result = Object::create( toCopy->typeId() );
    // Recorded before copyFrom, so a cycle ends: if A holds B and B holds A, copying B through
    // this context finds A's new copy, still being filled, instead of recursing.
    m_copies[toCopy] = result;
    result->copyFrom( toCopy, this );
    return result;
}

} // namespace Tavik
