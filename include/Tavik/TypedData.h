// TypedData<T> holds one value of type T with copy-on-write storage: copy() shares the storage, so
// copying costs O(1) whatever the size; writable() makes the storage unique before handing it out.
// The aliases (FloatData, FloatVectorData, ...) are instantiated once, in the core's sources; each
// has its own type id and a registered name equal to the alias.
#pragma once

#include "Tavik/Data.h"
#include "Tavik/Export.h"
#include "Tavik/UninitialisedVector.h"

#include <vector>

namespace Tavik
{

template <typename T> class TAVIK_API TypedData : public Data
{
public:
    typedef T ValueType;
    typedef boost::intrusive_ptr<TypedData<T>> Ptr;
    typedef boost::intrusive_ptr<const TypedData<T>> ConstPtr;

    TypedData() : m_data( new Holder ) {}
    explicit TypedData( const T &value ) : m_data( new Holder( value ) ) {}
    explicit TypedData( T &&value ) : m_data( new Holder( std::move( value ) ) ) {}
    // For vectors of plain values: `size` elements left uninitialised (Tavik/UninitialisedVector.h),
    // for a result that is written whole before anything reads it; the thread that writes a part is
    // the first to touch its memory. Reading an element before it is written gives an unspecified
    // value. Large storage may be a block another vector let go of (Tavik/StoragePool.h), with up to
    // an eighth more capacity. Throws what the allocation throws.
    template <typename U = T, typename = typename std::enable_if<IsUninitialisableVector<U>::value>::type>
    TypedData( size_t size, UninitialisedTag ) : m_data( new Holder )
    {
        resizeUninitialised( m_data->value, size );
    }

    // Run-time typing; the ids and names are specialised per alias.
    TypeId typeId() const override { return staticTypeId(); }
    const char *typeName() const override { return staticTypeName(); }
    bool isInstanceOf( TypeId typeId ) const override
    {
        return typeId == staticTypeId() || Data::isInstanceOf( typeId );
    }
    bool isInstanceOf( const char *typeName ) const override
    {
        return !std::strcmp( typeName, staticTypeName() ) || Data::isInstanceOf( typeName );
    }
    static TypeId staticTypeId();
    static const char *staticTypeName();
    static TypeId baseTypeId() { return Data::staticTypeId(); }
    static const char *baseTypeName() { return Data::staticTypeName(); }
    static bool inheritsFrom( TypeId typeId )
    {
        return typeId == Data::staticTypeId() || Data::inheritsFrom( typeId );
    }
    static bool inheritsFrom( const char *typeName )
    {
        return !std::strcmp( typeName, Data::staticTypeName() ) || Data::inheritsFrom( typeName );
    }

    TAVIK_DECLARE_OBJECT_COMMON( TypedData<T> )

    const T &readable() const { return m_data->value; }
    T &writable()
    {
        if ( m_data->refCount() > 1 )
        {
            m_data = new Holder( m_data->value );
        }
        return m_data->value;
    }

    size_t elementCount() const override;

    bool isEqualTo( const Object *other ) const override;
    void hash( MurmurHash &h ) const override;
    void copyFrom( const Object *other, CopyContext *context ) override;
    void save( SaveContext *context ) const override;
    void load( LoadContextPtr context ) override;
    void memoryUsage( MemoryAccumulator &accumulator ) const override;

    // Whether this and `other` share their storage (after a copy, until either is written).
    bool sharesStorageWith( const TypedData<T> *other ) const { return other && m_data == other->m_data; }
    // Whether copies share the storage, so that writable() would copy it before handing it out.
    bool storageShared() const { return m_data->refCount() > 1; }
    // Replaces the value without copying the old one (which copies sharing it keep).
    void assign( T &&value ) { m_data = new Holder( std::move( value ) ); }

protected:
    ~TypedData() override {}

private:
    // The storage, shared by copies. Its last owner hands large blocks of plain values back to the
    // store of Tavik/StoragePool.h, and a copy made for writing takes its memory from there.
    struct Holder : public RefCounted
    {
        Holder() : value() {}
        explicit Holder( const T &v ) : value( copied( v ) ) {}
        explicit Holder( T &&v ) : value( std::move( v ) ) {}
        ~Holder() override
        {
            if constexpr ( IsUninitialisableVector<T>::value )
            {
                recycleStorage( value );
            }
        }
        static T copied( const T &v )
        {
            if constexpr ( IsUninitialisableVector<T>::value )
            {
                return copyVector( v );
            }
            else
            {
                return v;
            }
        }
        T value;
    };
    boost::intrusive_ptr<Holder> m_data;
};

} // namespace Tavik

// Declares an alias of TypedData<T> (or of a class template such as GeometricTypedData<T>) with its
// pointer types, and tells every other translation unit that it is instantiated in the core.
#define TAVIK_DECLARE_TYPEDDATA( TYPENAME, TEMPLATE, T )                                                     \
    typedef TEMPLATE<T> TYPENAME;                                                                            \
    TAVIK_DECLARE_PTR( TYPENAME )                                                                            \
    template <>::Tavik::TypeId TEMPLATE<T>::staticTypeId();                                                  \
    template <> const char *TEMPLATE<T>::staticTypeName();                                                   \
    extern template class TEMPLATE<T>;
