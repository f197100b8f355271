// Vectors of plain numbers sized without being filled, for results that are about to be written whole.
// Zero-filling a fresh result on the caller's thread costs about as much as writing it, and makes the
// system fault in every page there, while the threads that then write the values wait; left unfilled,
// each page is first touched by the thread that writes its values.
#pragma once

#include "Tavik/Export.h"

#include <cstddef>
#include <cstring>
#include <memory>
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

} // namespace Detail

// Gives `v` exactly `size` elements like v.resize(size), but leaves the elements beyond the old size
// uninitialised: their values are unspecified until written, so every one must be written before
// anything reads it. Elements up to the old size keep their values. Growing beyond the capacity
// allocates exactly `size` elements (advising huge pages for large blocks) and moves the old ones;
// it throws what the allocation throws (std::bad_alloc, or std::length_error for a size no vector can
// hold) and then leaves `v` unchanged. Where the standard library offers no way to do this, the new
// elements are zero, as after resize.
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
    std::allocator<E> allocator;
    E *storage = allocator.allocate( size );
    adviseHugePages( storage, size * sizeof( E ) );
    if ( !v.empty() )
    {
        std::memcpy( static_cast<void *>( storage ), v.data(), v.size() * sizeof( E ) );
    }
    std::vector<E> old;
    old.swap( v );
    Detail::setVectorStorage( v, storage, size, size );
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

} // namespace Tavik
