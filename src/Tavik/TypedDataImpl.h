// The definitions of TypedData<T> and GeometricTypedData<T>, included only by the core's sources that
// instantiate the aliases. Storage of a TypedData<T>: the class directory (named after the alias)
// holds "value": a scalar entry for single numbers and strings, an array of the base element for
// vectors and composite values (V3f as 3 floats, Box2i as 4 ints, M44f as 16 floats, ...).
#pragma once

#include "Tavik/CompoundData.h"
#include "Tavik/Exception.h"
#include "Tavik/GeometricTypedData.h"
#include "Tavik/IndexedIO.h"
#include "Tavik/TypedData.h"

#include <Imath/ImathBox.h>
#include <Imath/ImathColor.h>
#include <Imath/ImathMatrix.h>
#include <Imath/ImathVec.h>
#include <OpenEXR/ImfTimeCode.h>

#include <string>
#include <type_traits>
#include <vector>

namespace Tavik
{

namespace Detail
{

// The element the storage holds for a plain value, and how many of them make one value.
template <typename T> struct StorageElement
{
    // A type with no specialisation is stored as itself, one element per value, as float, half and
    // int are. A composite type needs a specialisation, or it would be handed to IndexedIO as one
    // element of its own type.
    typedef T Type;
    static const size_t dimension = 1;
};
template <> struct StorageElement<char>
{
    // In C++ char is a type distinct from signed char and unsigned char, whatever its signedness,
    // so it needs a mapping of its own besides the one for signed char.
    typedef int8_t Type;
    static const size_t dimension = 1;
};
template <> struct StorageElement<signed char>
{
    typedef int8_t Type;
    static const size_t dimension = 1;
};
template <> struct StorageElement<long>
{
    // int64_t is an alias of either long or long long, depending on the platform. Mapping both
    // gives the same stored type everywhere; where long has only 4 bytes, the size check in
    // toElements refuses to compile it.
    typedef int64_t Type;
    static const size_t dimension = 1;
};
template <> struct StorageElement<unsigned long>
{
    typedef uint64_t Type;
    static const size_t dimension = 1;
};
template <> struct StorageElement<long long>
{
    typedef int64_t Type;
    static const size_t dimension = 1;
};
template <> struct StorageElement<unsigned long long>
{
    typedef uint64_t Type;
    static const size_t dimension = 1;
};
template <typename T> struct StorageElement<Imath::Vec2<T>>
{
    // The component type goes through StorageElement again, so a component that needs mapping gets
    // it: a Vec2 of long would be stored as 2 int64_t values.
    typedef typename StorageElement<T>::Type Type;
    static const size_t dimension = 2;
};
template <typename T> struct StorageElement<Imath::Vec3<T>>
{
    typedef typename StorageElement<T>::Type Type;
    static const size_t dimension = 3;
};
template <typename T> struct StorageElement<Imath::Color3<T>>
{
    typedef typename StorageElement<T>::Type Type;
    static const size_t dimension = 3;
};
template <typename T> struct StorageElement<Imath::Color4<T>>
{
    typedef typename StorageElement<T>::Type Type;
    static const size_t dimension = 4;
};
template <typename T> struct StorageElement<Imath::Matrix33<T>>
{
    typedef typename StorageElement<T>::Type Type;
    static const size_t dimension = 9;
};
template <typename T> struct StorageElement<Imath::Matrix44<T>>
{
    typedef typename StorageElement<T>::Type Type;
    static const size_t dimension = 16;
};
template <typename V> struct StorageElement<Imath::Box<V>>
{
    // A box is two corner vectors, so its count is twice that of its vector: Box2i gives 2 * 2 = 4
    // ints and Box3f gives 2 * 3 = 6 floats.
    typedef typename StorageElement<V>::Type Type;
    static const size_t dimension = 2 * StorageElement<V>::dimension;
};
template <> struct StorageElement<Imf::TimeCode>
{
    // A time code is stored as two 32-bit words, which the toElements and fromElements
    // specialisations below exchange through its accessors, not by copying its memory.
    typedef uint32_t Type;
    static const size_t dimension = 2;
};

// Flattens one value into its storage elements. The caller provides room for
// StorageElement<T>::dimension of them.
template <typename T> inline void toElements( const T &value, typename StorageElement<T>::Type *out )
{
    // Rejects at compile time a type with padding or extra members, or a wrong dimension, for
    // which the byte copy would lose data or overrun the output. For M44f both sides are 16 * 4 =
    // 64 bytes.
    static_assert( sizeof( T ) == sizeof( typename StorageElement<T>::Type ) * StorageElement<T>::dimension,
                   "a value is its elements" );
    // A byte copy reads the value as another type without breaking the aliasing rules, which a
    // pointer cast would do.
    std::memcpy( out, &value, sizeof( T ) );
}
template <typename T> inline void fromElements( const typename StorageElement<T>::Type *in, T &value )
{
    // The inverse of toElements. The cast to void * tells the compiler that overwriting the
    // object's bytes is intended, even for a class with constructors. The size check is in
    // toElements alone, so a type used here should be one that also passes through there.
    std::memcpy( static_cast<void *>( &value ), in, sizeof( T ) );
}
template <> inline void toElements( const Imf::TimeCode &value, uint32_t *out )
{
    // Word 0 holds the time and flags, word 1 the user data. fromElements reads them in this
    // order, and both sides rely on the same default packing of the time word, so change them
    // together.
    out[0] = value.timeAndFlags();
    out[1] = value.userData();
}
template <> inline void fromElements( const uint32_t *in, Imf::TimeCode &value )
{
    value.setTimeAndFlags( in[0] );
    value.setUserData( in[1] );
}

// Vectors of the numbers that IndexedIO stores as they are.
template <typename T> struct IsPlainNumericVector : std::false_type
{
};
template <typename E> struct IsPlainNumericVector<std::vector<E>>
{
    // This list decides how TypedData saves and loads: a vector of a listed type goes to IndexedIO
    // directly and shares its memory with the entry, while others, such as vectors of bool, char,
    // strings or V3f, go through DataTraits. Adding a type here requires IndexedIO to read and
    // write vectors of it.
    static const bool value = std::is_same<E, float>::value || std::is_same<E, double>::value ||
                              std::is_same<E, half>::value || std::is_same<E, int32_t>::value ||
                              std::is_same<E, uint32_t>::value || std::is_same<E, uint8_t>::value ||
                              std::is_same<E, int16_t>::value || std::is_same<E, uint16_t>::value ||
                              std::is_same<E, int64_t>::value || std::is_same<E, uint64_t>::value;
};

// Called when a stored array does not divide into whole values. It never returns, so callers can
// carry on as if the length were valid.
[[noreturn]] void throwBadStoredLength( const IndexedIO *container, const char *entryName, uint64_t length,
                                        size_t dimension );

// Value handling per held type: plain values and vectors of them by default.
template <typename T> struct DataTraits
{
    // TypedData<T>::elementCount returns this. A single value counts as 1 whatever its number of
    // components, so a V3f is 1 and not 3.
    static size_t count( const T & ) { return 1; }
    static void hash( MurmurHash &h, const T &v )
    {
        // Time codes are hashed as the same two words that toElements stores. if constexpr keeps
        // these accessor calls from being compiled for other types.
        if constexpr ( std::is_same<T, Imf::TimeCode>::value )
        {
            h.append( v.timeAndFlags() ).append( v.userData() );
        }
        else
        {
            h.append( v );
        }
    }
    static bool equal( const T &a, const T &b ) { return a == b; }
    static size_t bytes( const T & ) { return sizeof( T ); }
    static void save( Object::SaveContext *, IndexedIO *c, const T &v )
    {
        typedef StorageElement<T> S;
        typename S::Type e[S::dimension];
        toElements( v, e );
        // One element becomes a scalar entry, several an array entry. load tests the same
        // condition, and the two must agree, since they choose between different kinds of entry.
        // This is a plain if, so both branches have to compile for every T.
        if ( S::dimension == 1 )
        {
            c->write( "value", e[0] );
        }
        else
        {
            c->write( "value", e, S::dimension );
        }
    }
    static void load( Object::LoadContext *, const IndexedIO *c, T &v )
    {
        typedef StorageElement<T> S;
        typename S::Type e[S::dimension];
        if ( S::dimension == 1 )
        {
            c->read( "value", e[0] );
        }
        else
        {
            c->read( "value", e, S::dimension );
        }
        // The value is assigned only after the read has finished, so an exception thrown by the
        // read leaves v as it was.
        fromElements( e, v );
    }
};

template <> struct DataTraits<bool>
{
    static size_t count( const bool & ) { return 1; }
    static void hash( MurmurHash &h, const bool &v ) { h.append( v ); }
    static bool equal( const bool &a, const bool &b ) { return a == b; }
    static size_t bytes( const bool & ) { return sizeof( bool ); }
    static void save( Object::SaveContext *, IndexedIO *c, const bool &v )
    {
        // A bool is written as one byte, so the stored form does not depend on how the compiler
        // represents bool.
        c->write( "value", uint8_t( v ) );
    }
    static void load( Object::LoadContext *, const IndexedIO *c, bool &v )
    {
        uint8_t b;
        c->read( "value", b );
        // Any byte other than 0 loads as true: 2 gives true just as 1 does.
        v = b != 0;
    }
};

template <> struct DataTraits<std::string>
{
    static size_t count( const std::string & ) { return 1; }
    static void hash( MurmurHash &h, const std::string &v ) { h.append( v ); }
    static bool equal( const std::string &a, const std::string &b ) { return a == b; }
    // Capacity is used instead of length because memory held in reserve counts as well.
    static size_t bytes( const std::string &v ) { return sizeof( std::string ) + v.capacity(); }
    static void save( Object::SaveContext *, IndexedIO *c, const std::string &v ) { c->write( "value", v ); }
    static void load( Object::LoadContext *, const IndexedIO *c, std::string &v ) { c->read( "value", v ); }
};

// Vectors are stored flat, as one array of base elements with no separate record of the number of
// values; load works that number out from the array's length.
template <typename T> struct DataTraits<std::vector<T>>
{
    typedef StorageElement<T> S;
    static size_t count( const std::vector<T> &v ) { return v.size(); }
    static void hash( MurmurHash &h, const std::vector<T> &v )
    {
        // Trivially copyable elements can be hashed as one block of memory, while other types are
        // appended one at a time.
        if constexpr ( std::is_trivially_copyable<T>::value )
        {
            h.appendBytes( v.data(), v.size() * sizeof( T ) );
        }
        else
        {
            for ( const auto &e : v )
            {
                h.append( e );
            }
        }
        // The length is hashed after the contents, so an empty vector still adds something to the
        // hash, and the boundary to whatever is hashed next is marked.
        h.append( uint64_t( v.size() ) );
    }
    static bool equal( const std::vector<T> &a, const std::vector<T> &b ) { return a == b; }
    static size_t bytes( const std::vector<T> &v ) { return sizeof( v ) + v.capacity() * sizeof( T ); }
    static void save( Object::SaveContext *, IndexedIO *c, const std::vector<T> &v )
    {
        if constexpr ( std::is_same<T, Imf::TimeCode>::value )
        {
            // The condition depends on T, so it fails only when this is instantiated for time
            // codes. The cast below would write their raw memory instead of the words that their
            // accessors give.
            static_assert( !std::is_same<T, Imf::TimeCode>::value, "no time code vectors" );
        }
        // The vector's memory is viewed as base elements: 10 V3f values are written as 30 floats.
        // This relies on each value being exactly its elements, with no padding.
        c->write( "value", reinterpret_cast<const typename S::Type *>( v.data() ), v.size() * S::dimension );
    }
    static void load( Object::LoadContext *, const IndexedIO *c, std::vector<T> &v )
    {
        const uint64_t length = c->entry( "value" ).arrayLength();
        // The length is checked before v is touched. For V3f, 30 floats make 10 values, but 31
        // leave a remainder of 1 and are refused, where the division alone would silently drop the
        // last float. With a dimension of 1 the check cannot fail.
        if ( length % S::dimension )
        {
            throwBadStoredLength( c, "value", length, S::dimension );
        }
        // The read below writes through a bare pointer, so the vector must already have its final
        // size.
        v.resize( length / S::dimension );
        c->read( "value", reinterpret_cast<typename S::Type *>( v.data() ), length );
    }
};

// std::vector<bool> packs its values into bits and has no data() pointer to an array of bool, so
// the block hash and the pointer casts of the general vector version cannot work on it.
template <> struct DataTraits<std::vector<bool>>
{
    static size_t count( const std::vector<bool> &v ) { return v.size(); }
    static void hash( MurmurHash &h, const std::vector<bool> &v )
    {
        for ( bool b : v )
        {
            h.append( b );
        }
        h.append( uint64_t( v.size() ) );
    }
    static bool equal( const std::vector<bool> &a, const std::vector<bool> &b ) { return a == b; }
    // The capacity is counted in bits here, so a capacity of 64 adds 8 bytes.
    static size_t bytes( const std::vector<bool> &v ) { return sizeof( v ) + v.capacity() / 8; }
    static void save( Object::SaveContext *, IndexedIO *c, const std::vector<bool> &v )
    {
        // The bits are unpacked into one byte each, 0 or 1, because IndexedIO needs an addressable
        // array. load reverses this through a temporary of the same kind, in which any nonzero
        // byte becomes true.
        std::vector<uint8_t> bytes( v.begin(), v.end() );
        c->write( "value", bytes.data(), bytes.size() );
    }
    static void load( Object::LoadContext *, const IndexedIO *c, std::vector<bool> &v )
    {
        std::vector<uint8_t> bytes;
        c->read( "value", bytes );
        v.assign( bytes.begin(), bytes.end() );
    }
};

template <> struct DataTraits<std::vector<std::string>>
{
    static size_t count( const std::vector<std::string> &v ) { return v.size(); }
    static void hash( MurmurHash &h, const std::vector<std::string> &v ) { h.append( v.data(), v.size() ); }
    static bool equal( const std::vector<std::string> &a, const std::vector<std::string> &b )
    {
        return a == b;
    }
    static size_t bytes( const std::vector<std::string> &v )
    {
        size_t result = sizeof( v ) + v.capacity() * sizeof( std::string );
        for ( const auto &s : v )
        {
            // The string objects themselves are covered by the vector's capacity above; this adds
            // the characters that each of them has room for.
            result += s.capacity();
        }
        return result;
    }
    static void save( Object::SaveContext *, IndexedIO *c, const std::vector<std::string> &v )
    {
        c->write( "value", v.data(), v.size() );
    }
    static void load( Object::LoadContext *, const IndexedIO *c, std::vector<std::string> &v )
    {
        c->read( "value", v );
    }
};

// The members of a CompoundData are objects: saved through the context into "members", copied
// through the copy context, compared by value.
template <> struct DataTraits<CompoundDataMap>
{
    // A compound is one value however many members it has, so its elementCount is 1.
    static size_t count( const CompoundDataMap & ) { return 1; }
    static void hash( MurmurHash &h, const CompoundDataMap &m )
    {
        for ( const auto &member : m )
        {
            h.append( member.first );
            // A member may be null. It then adds only its name, so a compound with a null member
            // still hashes differently from one without that member.
            if ( member.second )
            {
                member.second->hash( h );
            }
        }
        h.append( uint64_t( m.size() ) );
    }
    static bool equal( const CompoundDataMap &a, const CompoundDataMap &b )
    {
        // Equal sizes are what allow the loop to advance both iterators while testing only the
        // first against its end.
        if ( a.size() != b.size() )
        {
            return false;
        }
        for ( auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib )
        {
            // The maps are walked in step, so the first pair of names that differ shows that the
            // sets of names differ.
            if ( ia->first != ib->first )
            {
                return false;
            }
            // Null members are settled here, before anything is dereferenced: two nulls match and
            // the walk goes on, while a null against an object makes the compounds unequal.
            if ( !ia->second || !ib->second )
            {
                if ( ia->second != ib->second )
                {
                    return false;
                }
                continue;
            }
            // Members are compared by value, so two compounds holding separate but equal objects
            // are equal.
            if ( !ia->second->isEqualTo( ib->second.get() ) )
            {
                return false;
            }
        }
        return true;
    }
    static size_t bytes( const CompoundDataMap &m )
    {
        // Counts the map alone: a name, a pointer and a flat 32 bytes per member. The objects
        // pointed to are left out because TypedData<T>::memoryUsage adds them itself.
        return sizeof( m ) + m.size() * ( sizeof( InternedString ) + sizeof( DataPtr ) + 32 );
    }
    static void save( Object::SaveContext *context, IndexedIO *c, const CompoundDataMap &m );
    static void load( Object::LoadContext *context, const IndexedIO *c, CompoundDataMap &m );
};

} // namespace Detail

template <typename T> size_t TypedData<T>::elementCount() const
{
    return Detail::DataTraits<T>::count( readable() );
}

template <typename T> bool TypedData<T>::isEqualTo( const Object *other ) const
{
    // The base comparison has to come first, because the cast below is valid only for an object of
    // this same type.
    if ( !Data::isEqualTo( other ) )
    {
        return false;
    }
    const TypedData<T> *typedOther = static_cast<const TypedData<T> *>( other );
    // Copies share their storage until one is written, so comparing the pointers spares a walk
    // through what may be a large array.
    if ( m_data == typedOther->m_data )
    {
        return true;
    }
    return Detail::DataTraits<T>::equal( readable(), typedOther->readable() );
}

template <typename T> void TypedData<T>::hash( MurmurHash &h ) const
{
    // The base's part goes in before the value. Changing this order would change the hash of every
    // object.
    Data::hash( h );
    Detail::DataTraits<T>::hash( h, readable() );
}

template <typename T> void TypedData<T>::copyFrom( const Object *other, CopyContext *context )
{
    Data::copyFrom( other, context );
    const TypedData<T> *typedOther = static_cast<const TypedData<T> *>( other );
    if constexpr ( std::is_same<T, CompoundDataMap>::value )
    {
        // Sharing the storage, as the other branch does, would leave both compounds pointing at
        // the same member objects, and an edit to a member would show in both. The map is
        // therefore rebuilt, with each member copied through the context.
        CompoundDataMap &members = writable();
        members.clear();
        for ( const auto &member : typedOther->readable() )
        {
            members[member.first] = context->copy<Data>( member.second.get() );
        }
    }
    else
    {
        // Copy-on-write: the copy shares the storage until either side writes.
        m_data = typedOther->m_data;
    }
}

template <typename T> void TypedData<T>::save( SaveContext *context ) const
{
    Data::save( context );
    // The container carries the static name of this class, not that of the object's most derived
    // type. For a V3fData, the value goes into "V3fDataBase", and GeometricTypedData adds a second
    // container, "V3fData".
    IndexedIOPtr container = context->container( TypedData<T>::staticTypeName(), 0 );
    if constexpr ( Detail::IsPlainNumericVector<T>::value )
    {
        // The entry shares the storage, which copies itself before it is next changed.
        container->write( "value", readable().data(), readable().size(), m_data );
    }
    else
    {
        Detail::DataTraits<T>::save( context, container.get(), readable() );
    }
}

template <typename T> void TypedData<T>::load( LoadContextPtr context )
{
    Data::load( context );
    unsigned int version = 0;
    // Uses the same name and version number 0 as save, so the two must be changed together.
    ConstIndexedIOPtr container = context->container( TypedData<T>::staticTypeName(), version );
    if constexpr ( Detail::IsPlainNumericVector<T>::value )
    {
        // Reading straight into the writable vector lets IndexedIO set its size; no length check
        // is needed because each element is one value.
        container->read( "value", writable() );
    }
    else
    {
        Detail::DataTraits<T>::load( context.get(), container.get(), writable() );
    }
}

template <typename T> void TypedData<T>::memoryUsage( MemoryAccumulator &accumulator ) const
{
    Data::memoryUsage( accumulator );
    // The base has already accounted for its own part of the object, so only the bytes that this
    // class adds are counted.
    accumulator.accumulate( sizeof( TypedData<T> ) - sizeof( Data ) );
    // The storage is reported under its own address, apart from the object, because several
    // objects can share it. bytes() already includes sizeof( T ), so that is taken off the holder:
    // a vector of floats with capacity 10 adds sizeof( Holder ) + 40.
    accumulator.accumulate( m_data.get(),
                            sizeof( Holder ) - sizeof( T ) + Detail::DataTraits<T>::bytes( readable() ) );
    if constexpr ( std::is_same<T, CompoundDataMap>::value )
    {
        for ( const auto &member : readable() )
        {
            accumulator.accumulate( member.second.get() );
        }
    }
}

template <typename T> bool GeometricTypedData<T>::isEqualTo( const Object *other ) const
{
    // The base test runs first and the && stops at a failure, so the cast is reached only for an
    // object that passed it. Equal vectors with different interpretations are not equal.
    return TypedData<T>::isEqualTo( other ) &&
           static_cast<const GeometricTypedData<T> *>( other )->m_interpretation == m_interpretation;
}

template <typename T> void GeometricTypedData<T>::hash( MurmurHash &h ) const
{
    TypedData<T>::hash( h );
    // Keeps the hash in line with isEqualTo, which also tells objects apart by their
    // interpretation.
    h.append( int( m_interpretation ) );
}

template <typename T>
void GeometricTypedData<T>::copyFrom( const Object *other, Object::CopyContext *context )
{
    TypedData<T>::copyFrom( other, context );
    // The interpretation lies in the object and not in the shared storage, so it has to be copied
    // separately.
    m_interpretation = static_cast<const GeometricTypedData<T> *>( other )->m_interpretation;
}

template <typename T> void GeometricTypedData<T>::save( Object::SaveContext *context ) const
{
    TypedData<T>::save( context );
    IndexedIOPtr container = context->container( staticTypeName(), 0 );
    // Stored as a fixed 32-bit number, so the enumerators' values are part of the stored form:
    // renumbering them would change the meaning of data already saved.
    container->write( "interpretation", int32_t( m_interpretation ) );
}

template <typename T> void GeometricTypedData<T>::load( Object::LoadContextPtr context )
{
    TypedData<T>::load( context );
    unsigned int version = 0;
    ConstIndexedIOPtr container = context->container( staticTypeName(), version );
    int32_t interpretation = 0;
    container->read( "interpretation", interpretation );
    // The number is checked before it becomes an enumerator. None and Rational are taken as the
    // lowest and highest values, so an enumerator added beyond either end needs this range
    // widened, or its saved data will be refused on load.
    if ( interpretation < GeometricData::None || interpretation > GeometricData::Rational )
    {
        throw IOException( std::string( staticTypeName() ) + " : stored interpretation " +
                           std::to_string( interpretation ) + " is not valid." );
    }
    // Reached only with a valid number. After a refusal the object keeps its earlier
    // interpretation, although the base has by then loaded the new value.
    m_interpretation = GeometricData::Interpretation( interpretation );
}

} // namespace Tavik

// In a core source file: the id and name of an alias, its instantiation and its registration.
#define TAVIK_DEFINE_TYPEDDATA( TYPENAME, TEMPLATE, T )                                                      \
    template <>::Tavik::TypeId TEMPLATE<T>::staticTypeId()                                                   \
    {                                                                                                        \
        return TYPENAME##TypeId;                                                                             \
    }                                                                                                        \
    template <> const char *TEMPLATE<T>::staticTypeName()                                                    \
    {                                                                                                        \
        return #TYPENAME;                                                                                    \
    }                                                                                                        \
    template class TEMPLATE<T>;                                                                              \
    static ::Tavik::Object::TypeDescription<TYPENAME> g_##TYPENAME##Description;

// As above for the TypedData bases of geometric aliases, which the factory does not make.
#define TAVIK_DEFINE_TYPEDDATA_BASE( TYPENAME, TEMPLATE, T )                                                 \
    template <>::Tavik::TypeId TEMPLATE<T>::staticTypeId()                                                   \
    {                                                                                                        \
        return TYPENAME##TypeId;                                                                             \
    }                                                                                                        \
    template <> const char *TEMPLATE<T>::staticTypeName()                                                    \
    {                                                                                                        \
        return #TYPENAME;                                                                                    \
    }                                                                                                        \
    template class TEMPLATE<T>;                                                                              \
    static ::Tavik::Object::AbstractTypeDescription<TYPENAME> g_##TYPENAME##Description;
