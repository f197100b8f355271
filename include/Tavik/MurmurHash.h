// A 128-bit MurmurHash3 that values are appended to one after another. Objects hash themselves into
// it (Object::hash); equal content gives equal hashes within and across processes.
#pragma once

#include "Tavik/Export.h"

#include <Imath/ImathBox.h>
#include <Imath/ImathColor.h>
#include <Imath/ImathMatrix.h>
#include <Imath/ImathVec.h>
#include <Imath/half.h>

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

namespace Tavik
{

// Folds values into a running 128-bit state, kept as two 64-bit halves. Scalars, vectors, colours
// and matrices pass through appendPod, while std::string and plain arrays hand over their bytes
// directly; both routes end in appendBytes. Appends return a reference, so calls chain, and the
// order and grouping of calls are part of what is hashed.
class InternedString;

class TAVIK_API MurmurHash
{
public:
    MurmurHash();
    // Takes the halves as they are, without mixing, so h1() and h2() of one hash rebuild an equal
    // one.
    MurmurHash( uint64_t h1, uint64_t h2 ) : m_h1( h1 ), m_h2( h2 ) {}

    // The raw appender: every append mixes its bytes and their count into the state.
    MurmurHash &appendBytes( const void *data, size_t bytes );

    MurmurHash &append( bool v ) { return appendPod( v ); }
    MurmurHash &append( char v ) { return appendPod( v ); }
    MurmurHash &append( signed char v ) { return appendPod( v ); }
    MurmurHash &append( unsigned char v ) { return appendPod( v ); }
    MurmurHash &append( short v ) { return appendPod( v ); }
    MurmurHash &append( unsigned short v ) { return appendPod( v ); }
    MurmurHash &append( int v ) { return appendPod( v ); }
    MurmurHash &append( unsigned int v ) { return appendPod( v ); }
    // The width of long depends on the platform (4 bytes on 64-bit Windows, 8 on 64-bit Linux),
    // and so does the byte count fed in here.
    MurmurHash &append( long v ) { return appendPod( v ); }
    MurmurHash &append( unsigned long v ) { return appendPod( v ); }
    MurmurHash &append( long long v ) { return appendPod( v ); }
    MurmurHash &append( unsigned long long v ) { return appendPod( v ); }
    MurmurHash &append( half v ) { return appendPod( v.bits() ); }
    MurmurHash &append( float v ) { return appendPod( v ); }
    MurmurHash &append( double v ) { return appendPod( v ); }
    // Without this overload a string literal would convert to bool in preference to std::string.
    MurmurHash &append( const char *s );
    // The length goes in with the bytes, so "ab" then "c" is a different input from "a" then "bc".
    MurmurHash &append( const std::string &s ) { return appendBytes( s.data(), s.size() ); }
    MurmurHash &append( const InternedString &s );
    MurmurHash &append( const MurmurHash &other );

    // One append for the whole vector: a V2f goes in as 8 bytes, which is not the same as
    // appending x and y as 4 bytes each.
    template <typename T> MurmurHash &append( const Imath::Vec2<T> &v ) { return appendPod( v ); }
    template <typename T> MurmurHash &append( const Imath::Vec3<T> &v ) { return appendPod( v ); }
    template <typename T> MurmurHash &append( const Imath::Color3<T> &v ) { return appendPod( v ); }
    template <typename T> MurmurHash &append( const Imath::Color4<T> &v ) { return appendPod( v ); }
    template <typename T> MurmurHash &append( const Imath::Matrix33<T> &v ) { return appendPod( v ); }
    template <typename T> MurmurHash &append( const Imath::Matrix44<T> &v ) { return appendPod( v ); }
    // Boxes append min.x, min.y, (min.z,) max.x, max.y, (max.z).
    template <typename T> MurmurHash &append( const Imath::Box<T> &b )
    {
        append( b.min );
        return append( b.max );
    }

    // Arrays of plain values append all their bytes at once.
    MurmurHash &append( const half *v, size_t n ) { return appendBytes( v, n * sizeof( half ) ); }
    template <typename T> MurmurHash &append( const T *v, size_t n )
    {
        // Refuses types such as std::string, whose bytes hold addresses. Padding is not checked,
        // so T must have none.
        static_assert( std::is_trivially_copyable<T>::value, "append an array of plain values" );
        return appendBytes( v, n * sizeof( T ) );
    }
    MurmurHash &append( const std::string *v, size_t n );
    MurmurHash &append( const InternedString *v, size_t n );

    bool operator==( const MurmurHash &other ) const { return m_h1 == other.m_h1 && m_h2 == other.m_h2; }
    bool operator!=( const MurmurHash &other ) const { return !( *this == other ); }
    bool operator<( const MurmurHash &other ) const
    {
        // m_h2 decides only when m_h1 ties: (1, 9) < (2, 0) < (2, 5).
        return m_h1 < other.m_h1 || ( m_h1 == other.m_h1 && m_h2 < other.m_h2 );
    }

    // 32 lower-case hexadecimal digits.
    std::string toString() const;
    uint64_t h1() const { return m_h1; }
    uint64_t h2() const { return m_h2; }

private:
    template <typename T> MurmurHash &appendPod( const T &v ) { return appendBytes( &v, sizeof( T ) ); }

    uint64_t m_h1;
    uint64_t m_h2;
};

TAVIK_API std::ostream &operator<<( std::ostream &o, const MurmurHash &h );

} // namespace Tavik
