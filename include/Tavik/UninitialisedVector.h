// Vectors of plain numbers sized without being filled, for results that are about to be written whole.
// Zero-filling a fresh result on the caller's thread costs about as much as writing it, and makes the
// system fault in every page there, while the threads that then write the values wait; left unfilled,
// each page is first touched by the thread that writes its values.
#pragma once

#include "Tavik/Export.h"
#include "Tavik/StoragePool.h"

#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <vector>

namespace Tavik
{

// Asks the system for huge pages over the whole huge pages within [data, data + bytes); advice only.
// The core's own memory advice, of which this is the one function a sized vector needs.
TAVIK_API void adviseHugePages( const void *data, size_t bytes );

// Element types whose vectors may be sized without initialising the new elements: copying the bytes
// is copying the value, and nothing needs to run to make or end one.
template <typename E>
struct IsUninitialisable : std::integral_constant<bool, std::is_trivially_copyable<E>::value &&
                                                            std::is_trivially_destructible<E>::value>
{
};

template <typename T> struct IsUninitialisableVector : std::false_type
{
};
template <typename E> struct IsUninitialisableVector<std::vector<E>> : IsUninitialisable<E>
{
};
// Packed bits, not elements of their own.
template <> struct IsUninitialisableVector<std::vector<bool>> : std::false_type
{
};

// The tag that picks the constructors that size a vector without filling it.
struct UninitialisedTag
{
};
constexpr UninitialisedTag uninitialised{};

namespace Detail
{

#if defined( __GLIBCXX__ ) && !defined( _GLIBCXX_DEBUG ) && !defined( _GLIBCXX_SANITIZE_VECTOR )
#define TAVIK_UNINITIALISED_VECTOR 1
// libstdc++ keeps a vector as the three pointers of the base it inherits without exposing it; the
// C-style cast is the conversion the language allows to such a base. Storage handed over here must
// come from std::allocator<E>, which the vector frees it with.
template <typename E>
inline void setVectorStorage( std::vector<E> &v, E *begin, size_t size, size_t capacity )
{
    auto &storage = ( (std::_Vector_base<E, std::allocator<E>> &)v )._M_impl;
    storage._M_start = begin;
    storage._M_finish = begin + size;
    storage._M_end_of_storage = begin + capacity;
}
#endif

// Element types whose blocks the store of Tavik/StoragePool.h may hand from one vector to another:
// plain values that std::allocator makes with plain ::operator new.
template <typename E>
struct IsPoolable : std::integral_constant<bool, IsUninitialisable<E>::value &&
                                                     alignof( E ) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__>
{
};

} // namespace Detail

// Hands the memory of `v` to the store of large blocks (Tavik/StoragePool.h) when it is large enough
// and the store takes it, leaving `v` empty and without memory; otherwise `v` is left as it is. For the
// last owner of a vector about to be destroyed or replaced, so that the next large vector reuses it.
template <typename E> void recycleStorage( std::vector<E> &v ) noexcept
{
#ifdef TAVIK_UNINITIALISED_VECTOR
    if constexpr ( Detail::IsPoolable<E>::value )
    {
        const size_t bytes = v.capacity() * sizeof( E );
        if ( bytes >= storagePoolMinimumBytes && givePooledStorage( v.data(), bytes ) )
        {
            Detail::setVectorStorage( v, static_cast<E *>( nullptr ), 0, 0 );
        }
    }
#else
    (void)v;
#endif
}

// Gives `v` exactly `size` elements like v.resize(size), but leaves the elements beyond the old size
// uninitialised: their values are unspecified until written, so every one must be written before
// anything reads it. Elements up to the old size keep their values. Growing beyond the capacity
// allocates exactly `size` elements (advising huge pages for large blocks) and moves the old ones;
// when the allocation fails, every block of the store of Tavik/StoragePool.h is freed and it is tried
// once more. It throws what the allocation throws (std::bad_alloc, or std::length_error for a size no
// vector can hold) and then leaves `v` unchanged. A large block is first sought in the store of
// Tavik/StoragePool.h, which may give up to an eighth more capacity than `size`; the old memory goes
// to the store in turn. Where the standard library offers no way to do this, the new elements are
// zero, as after resize.
template <typename E> void resizeUninitialised( std::vector<E> &v, size_t size )
{
    static_assert( IsUninitialisable<E>::value, "only vectors of plain values can be left unfilled" );
#ifdef TAVIK_UNINITIALISED_VECTOR
    if ( size <= v.capacity() )
    {
        Detail::setVectorStorage( v, v.data(), size, v.capacity() );
        return;
    }
    if ( size > v.max_size() )
    {
        // The message resize gives, so that callers see one error whichever way a vector is sized.
        throw std::length_error( "vector::_M_default_append" );
    }
    E *storage = nullptr;
    size_t capacity = size;
    if constexpr ( Detail::IsPoolable<E>::value )
    {
        if ( size * sizeof( E ) >= storagePoolMinimumBytes )
        {
            size_t blockBytes = 0;
            storage = static_cast<E *>( takePooledStorage( size * sizeof( E ), sizeof( E ), blockBytes ) );
            capacity = storage ? blockBytes / sizeof( E ) : size;
        }
    }
    if ( !storage )
    {
        std::allocator<E> allocator;
        try
        {
            storage = allocator.allocate( size );
        }
        catch ( const std::bad_alloc & )
        {
            // The store's blocks are the first memory to give back: freed, they may make room.
            releaseStoragePool();
            storage = allocator.allocate( size );
        }
        adviseHugePages( storage, size * sizeof( E ) );
    }
    if ( !v.empty() )
    {
        std::memcpy( static_cast<void *>( storage ), v.data(), v.size() * sizeof( E ) );
    }
    std::vector<E> old;
    old.swap( v );
    Detail::setVectorStorage( v, storage, size, capacity );
    recycleStorage( old );
#else
    v.resize( size );
#endif
}

// A vector of `size` uninitialised elements (see resizeUninitialised).
template <typename E> std::vector<E> uninitialisedVector( size_t size )
{
    std::vector<E> v;
    resizeUninitialised( v, size );
    return v;
}

// A copy of `v` whose memory, when large, comes from the store like that of uninitialisedVector.
template <typename E> std::vector<E> copyVector( const std::vector<E> &v )
{
    static_assert( IsUninitialisable<E>::value, "only vectors of plain values are copied by their bytes" );
    std::vector<E> copy = uninitialisedVector<E>( v.size() );
    if ( !v.empty() )
    {
        std::memcpy( static_cast<void *>( copy.data() ), v.data(), v.size() * sizeof( E ) );
    }
    return copy;
}

} // namespace Tavik
