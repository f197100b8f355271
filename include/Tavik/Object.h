// The base of everything that can be stored: objects copy themselves deeply, compare, hash, report
// their memory use, and save to and load from an IndexedIO tree. A factory makes objects by type id
// or name, which copying and loading rely on; every concrete class enters itself at load.
#pragma once

#include "Tavik/Exception.h"
#include "Tavik/Export.h"
#include "Tavik/IndexedIO.h"
#include "Tavik/MemoryAccumulator.h"
#include "Tavik/MurmurHash.h"
#include "Tavik/RunTimeTyped.h"

#include <map>
#include <memory>
#include <set>

namespace Tavik
{

class Object;
TAVIK_DECLARE_PTR( Object )

class TAVIK_API Object : public RunTimeTyped
{
public:
    TAVIK_DECLARE_RUNTIMETYPED( Object, ObjectTypeId, RunTimeTyped )

    class CopyContext;
    class SaveContext;
    class LoadContext;
    typedef boost::intrusive_ptr<LoadContext> LoadContextPtr;

    Object() = default;

    // A deep copy of the same type. Objects reached twice are copied once, so sharing survives.
    ObjectPtr copy() const;

    // True when `other` has the same type (and, in derived classes, equal content).
    virtual bool isEqualTo( const Object *other ) const;
    virtual bool isNotEqualTo( const Object *other ) const;
    bool operator==( const Object &other ) const { return isEqualTo( &other ); }
    bool operator!=( const Object &other ) const { return isNotEqualTo( &other ); }

    MurmurHash hash() const;
    // Appends the type id, then (in derived classes) the content.
    virtual void hash( MurmurHash &h ) const;

    // Bytes used, counting shared blocks and objects once.
    size_t memoryUsage() const;
    virtual void memoryUsage( MemoryAccumulator &accumulator ) const;

    // Saves the whole object graph under `name` in `ioInterface`; an existing entry of that name is
    // replaced. Objects reached twice are stored once and referred to.
    void save( IndexedIO *ioInterface, const IndexedIO::EntryID &name ) const;
    // Loads what save() stored. Any malformed storage raises IOException.
    static ObjectPtr load( ConstIndexedIOPtr ioInterface, const IndexedIO::EntryID &name );

    // The per-class hooks that copy(), save() and load() call; a class calls its base's first.
    virtual void copyFrom( const Object *other, CopyContext *context );
    virtual void save( SaveContext *context ) const;
    virtual void load( LoadContextPtr context );

    // The factory.
    typedef ObjectPtr ( *CreatorFn )( void *data );
    // Registers a creator; registering the same id again with another name throws Exception.
    static void registerType( TypeId typeId, const std::string &typeName, CreatorFn creator,
                              void *data = nullptr );
    static bool isType( TypeId typeId );
    static bool isType( const std::string &typeName );
    // Makes a default object; an unregistered type throws Exception "Type %d is not a registered
    // Object type." (or the name between double quotes).
    static ObjectPtr create( TypeId typeId );
    static ObjectPtr create( const std::string &typeName );

    // A static instance in a source file registers T with the type registry and the factory.
    template <typename T> struct TypeDescription : public RunTimeTypedDescription<T>
    {
        TypeDescription() { Object::registerType( T::staticTypeId(), T::staticTypeName(), &creator ); }
        static ObjectPtr creator( void * ) { return new T; }
    };
    // For abstract classes: the type registry only.
    template <typename T> struct AbstractTypeDescription : public RunTimeTypedDescription<T>
    {
    };

protected:
    ~Object() override;
};

// Copies each object once within one copy operation.
class TAVIK_API Object::CopyContext
{
public:
    CopyContext();
    ~CopyContext();
    // Null in, null out.
    ObjectPtr copyObject( const Object *toCopy );
    template <typename T> boost::intrusive_ptr<T> copy( const T *toCopy )
    {
        return boost::static_pointer_cast<T>( copyObject( toCopy ) );
    }

private:
    std::map<const Object *, ObjectPtr> m_copies;
};

// Hands each object its directory while it saves itself. Storage of one object:
//   <name>/               directory
//     "type"              string: the registered type name
//     "data"/             directory with one sub-directory per class level that saved itself
//       <TypeName>/       made by container(): "ioVersion" (unsigned int) and the class's entries
// An object saved a second time within one save becomes, in place of the directory, an entry <name>
// holding the path of its first place as an array of strings, relative to the directory that
// Object::save() was given (so the first element is the top object's name). A graph with a cycle
// cannot be stored: save() raises IOException "Object::save: the object graph has a cycle through an
// object of type "T" at "/path".". Objects nest at most 128 deep.
class TAVIK_API Object::SaveContext
{
public:
    // `root` is the directory that the saved paths start from.
    explicit SaveContext( IndexedIOPtr root );
    ~SaveContext();

    // The directory of the class `typeName` of the object being saved, with its version written.
    IndexedIOPtr container( const std::string &typeName, unsigned int ioVersion );
    // The object's own directory (its "type" entry is there).
    IndexedIOPtr rawContainer();
    // Saves `toSave` as `name` in `container` (an entry of that name is replaced). Null stores nothing
    // (and still removes an entry of that name).
    void save( const Object *toSave, IndexedIO *container, const IndexedIO::EntryID &name );

private:
    struct TAVIK_LOCAL Shared;
    SaveContext( IndexedIOPtr objectDirectory, std::shared_ptr<Shared> shared );
    IndexedIOPtr m_objectDirectory;
    std::shared_ptr<Shared> m_shared;
};

// Hands each object its directory while it loads itself, resolving references so that an object
// stored once is loaded once. Every failure is an IOException naming the path concerned, e.g.
//   Object::load: the object at "/a" has the unknown type "T".
//   Object::load: the reference "/a/b" to "/a/c" leads nowhere.
//   Object::load: the reference "/a/b" to "/a/c" does not lead to an object.
//   Object::load: the object at "/a" is part of a reference cycle.
//   Object::load: "/a" holds no object (it has no "type").
//   Object::load: objects nest more than 128 deep at "/a/...".
// Another exception thrown by a class's load() comes out as IOException with the same text.
class TAVIK_API Object::LoadContext : public RefCounted
{
public:
    // `root` is the directory that references start from (the one Object::save() was given).
    explicit LoadContext( ConstIndexedIOPtr root );
    ~LoadContext() override;

    // The directory of the class `typeName`. On entry `ioVersion` is the version the class writes; on
    // return it is the stored one. A stored version above the current one raises IOException
    // "Object::load: the container "T" at "/a" has version 3, above the current version 2.".
    // Missing: IOException "Object::load: the object at "/a" has no container "T"." when
    // `throwIfMissing`, else null.
    ConstIndexedIOPtr container( const std::string &typeName, unsigned int &ioVersion,
                                 bool throwIfMissing = true );
    ConstIndexedIOPtr rawContainer();

    // The object stored (or referred to) as `name` in `container`. A missing entry, an unknown type,
    // a dangling or cyclic reference or bad content raise IOException.
    ObjectPtr loadObject( const IndexedIO *container, const IndexedIO::EntryID &name );
    // Null when the loaded object is not a T.
    template <typename T>
    boost::intrusive_ptr<T> load( const IndexedIO *container, const IndexedIO::EntryID &name )
    {
        return runTimeCast<T>( loadObject( container, name ) );
    }

private:
    struct TAVIK_LOCAL Shared;
    LoadContext( ConstIndexedIOPtr objectDirectory, std::shared_ptr<Shared> shared );
    ConstIndexedIOPtr m_objectDirectory;
    std::shared_ptr<Shared> m_shared;
};

} // namespace Tavik

// Inside the class body of every object class: the typed copy and the overloads of the base kept
// visible beside the class's own overrides.
#define TAVIK_DECLARE_OBJECT_COMMON( TYPE )                                                                  \
public:                                                                                                      \
    boost::intrusive_ptr<TYPE> copy() const                                                                  \
    {                                                                                                        \
        return boost::static_pointer_cast<TYPE>( ::Tavik::Object::copy() );                                  \
    }                                                                                                        \
    using ::Tavik::Object::save;                                                                             \
    using ::Tavik::Object::load;                                                                             \
    using ::Tavik::Object::hash;                                                                             \
    using ::Tavik::Object::memoryUsage;

// Declares the run-time typing, the typed copy and the six object hooks of a class.
#define TAVIK_DECLARE_OBJECT( TYPE, TYPEID, BASE )                                                           \
    TAVIK_DECLARE_RUNTIMETYPED( TYPE, TYPEID, BASE )                                                         \
    TAVIK_DECLARE_OBJECT_COMMON( TYPE )                                                                      \
    bool isEqualTo( const ::Tavik::Object *other ) const override;                                           \
    void hash( ::Tavik::MurmurHash &h ) const override;                                                      \
    void copyFrom( const ::Tavik::Object *other, ::Tavik::Object::CopyContext *context ) override;           \
    void save( ::Tavik::Object::SaveContext *context ) const override;                                       \
    void load( ::Tavik::Object::LoadContextPtr context ) override;                                           \
    void memoryUsage( ::Tavik::MemoryAccumulator &accumulator ) const override;
