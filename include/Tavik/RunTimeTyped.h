// Run-time typing: every framework class has a fixed id and a registered name, and a process-wide
// registry maps ids to names and base ids. runTimeCast<T> is the checked down-cast of the framework.
#pragma once

#include "Tavik/Export.h"
#include "Tavik/RefCounted.h"
#include "Tavik/TypeIds.h"

#include <cstring>
#include <string>
#include <vector>

namespace Tavik
{

class TAVIK_API RunTimeTyped : public RefCounted
{
public:
    RunTimeTyped() = default;

    virtual TypeId typeId() const { return staticTypeId(); }
    virtual const char *typeName() const { return staticTypeName(); }
    virtual bool isInstanceOf( TypeId typeId ) const { return typeId == RunTimeTypedTypeId; }
    virtual bool isInstanceOf( const char *typeName ) const
    {
        return !std::strcmp( typeName, "RunTimeTyped" );
    }

    static TypeId staticTypeId() { return RunTimeTypedTypeId; }
    static const char *staticTypeName() { return "RunTimeTyped"; }
    static TypeId baseTypeId() { return InvalidTypeId; }
    static const char *baseTypeName() { return ""; }
    // True when the class of this static type derives (directly or not) from the given one.
    static bool inheritsFrom( TypeId ) { return false; }
    static bool inheritsFrom( const char * ) { return false; }

    // The registry. Every class enters itself at load; registering an id twice with another name or
    // base throws Exception.
    static void registerType( TypeId typeId, const char *typeName, TypeId baseTypeId );
    // InvalidTypeId for an unknown name.
    static TypeId typeIdFromTypeName( const char *typeName );
    // "" for an unknown id.
    static const char *typeNameFromTypeId( TypeId typeId );
    // InvalidTypeId for an unknown id or a root class.
    static TypeId baseTypeId( TypeId typeId );
    // Whether `typeId` names a registered class derived, directly or not, from `baseTypeId`.
    static bool inheritsFrom( TypeId typeId, TypeId baseTypeId );
    static bool inheritsFrom( const char *typeName, const char *baseTypeName );
    // The registered ids derived from `baseTypeId`, in no particular order.
    static void derivedTypeIds( TypeId baseTypeId, std::vector<TypeId> &ids );

protected:
    ~RunTimeTyped() override;
};

TAVIK_DECLARE_PTR( RunTimeTyped )

// Registers T's id, name and base with the run-time type registry; a static instance in a source
// file does this at load.
template <typename T> struct RunTimeTypedDescription
{
    RunTimeTypedDescription()
    {
        RunTimeTyped::registerType( T::staticTypeId(), T::staticTypeName(), T::baseTypeId() );
    }
};

// Null when `p` is null or not a T.
template <typename T, typename S> T *runTimeCast( S *p )
{
    return ( p && p->isInstanceOf( T::staticTypeId() ) ) ? static_cast<T *>( p ) : nullptr;
}

template <typename T, typename S> const T *runTimeCast( const S *p )
{
    return ( p && p->isInstanceOf( T::staticTypeId() ) ) ? static_cast<const T *>( p ) : nullptr;
}

template <typename T, typename S> boost::intrusive_ptr<T> runTimeCast( const boost::intrusive_ptr<S> &p )
{
    return boost::intrusive_ptr<T>( runTimeCast<T>( p.get() ) );
}

} // namespace Tavik

// Declares the run-time typing members of a class: TYPEID is its id, NAME its registered name and
// BASE its direct base class. Use inside the class body; it leaves the access at public.
#define TAVIK_DECLARE_RUNTIMETYPED_NAMED( TYPE, TYPEID, NAME, BASE )                                         \
public:                                                                                                      \
    typedef BASE BaseClass;                                                                                  \
    ::Tavik::TypeId typeId() const override                                                                  \
    {                                                                                                        \
        return ::Tavik::TypeId( TYPEID );                                                                    \
    }                                                                                                        \
    const char *typeName() const override                                                                    \
    {                                                                                                        \
        return NAME;                                                                                         \
    }                                                                                                        \
    bool isInstanceOf( ::Tavik::TypeId typeId ) const override                                               \
    {                                                                                                        \
        return typeId == ::Tavik::TypeId( TYPEID ) || BASE::isInstanceOf( typeId );                          \
    }                                                                                                        \
    bool isInstanceOf( const char *typeName ) const override                                                 \
    {                                                                                                        \
        return !std::strcmp( typeName, NAME ) || BASE::isInstanceOf( typeName );                             \
    }                                                                                                        \
    static ::Tavik::TypeId staticTypeId()                                                                    \
    {                                                                                                        \
        return ::Tavik::TypeId( TYPEID );                                                                    \
    }                                                                                                        \
    static const char *staticTypeName()                                                                      \
    {                                                                                                        \
        return NAME;                                                                                         \
    }                                                                                                        \
    static ::Tavik::TypeId baseTypeId()                                                                      \
    {                                                                                                        \
        return BASE::staticTypeId();                                                                         \
    }                                                                                                        \
    static const char *baseTypeName()                                                                        \
    {                                                                                                        \
        return BASE::staticTypeName();                                                                       \
    }                                                                                                        \
    static bool inheritsFrom( ::Tavik::TypeId typeId )                                                       \
    {                                                                                                        \
        return BASE::staticTypeId() == typeId || BASE::inheritsFrom( typeId );                               \
    }                                                                                                        \
    static bool inheritsFrom( const char *typeName )                                                         \
    {                                                                                                        \
        return !std::strcmp( BASE::staticTypeName(), typeName ) || BASE::inheritsFrom( typeName );           \
    }

#define TAVIK_DECLARE_RUNTIMETYPED( TYPE, TYPEID, BASE )                                                     \
    TAVIK_DECLARE_RUNTIMETYPED_NAMED( TYPE, TYPEID, #TYPE, BASE )
