// An immutable string stored once per process: equal strings share one copy, so comparing costs a
// pointer and copying an atomic count. Ordering is by the strings' bytes, so maps keyed by it are
// deterministic. A string leaves the process-wide table when its last InternedString goes, so names
// that come from outside (stores, network requests) cost memory only while something holds them.
#pragma once

#include "Tavik/Export.h"

#include <atomic>
#include <cstddef>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>

namespace Tavik
{

class TAVIK_API InternedString
{
public:
    InternedString();
    InternedString( const std::string &value );
    InternedString( const char *value );
    InternedString( const char *value, size_t length );

    InternedString( const InternedString &other ) noexcept : m_entry( other.m_entry ) { acquire( m_entry ); }
    InternedString &operator=( const InternedString &other ) noexcept
    {
        acquire( other.m_entry );
        Entry *old = m_entry;
        m_entry = other.m_entry;
        release( old );
        return *this;
    }
    ~InternedString() { release( m_entry ); }

    const std::string &string() const { return m_entry->value; }
    const char *c_str() const { return m_entry->value.c_str(); }
    size_t size() const { return m_entry->value.size(); }
    operator const std::string &() const { return m_entry->value; }

    bool operator==( const InternedString &other ) const { return m_entry == other.m_entry; }
    bool operator!=( const InternedString &other ) const { return m_entry != other.m_entry; }
    bool operator<( const InternedString &other ) const
    {
        return m_entry != other.m_entry && m_entry->value < other.m_entry->value;
    }

    // The number of distinct strings held at this moment (the empty string included).
    static size_t numUniqueStrings();

    // One string of the table. Only InternedString's own code touches `references`. The empty
    // string is `permanent`: it is never counted, so default values cost no shared atomic.
    struct Entry
    {
        std::string value;
        std::atomic<size_t> references;
        bool permanent;
    };

private:
    static void acquire( Entry *entry ) noexcept
    {
        if ( !entry->permanent )
        {
            entry->references.fetch_add( 1, std::memory_order_relaxed );
        }
    }
    static void release( Entry *entry ) noexcept
    {
        if ( entry->permanent )
        {
            return;
        }
        // Above one, no other thread can be taking the count to zero, so a plain decrement is safe;
        // the step to zero happens under the table's lock, where interning also counts up.
        size_t n = entry->references.load( std::memory_order_relaxed );
        while ( n > 1 )
        {
            if ( entry->references.compare_exchange_weak( n, n - 1, std::memory_order_release,
                                                          std::memory_order_relaxed ) )
            {
                return;
            }
        }
        releaseLast( entry );
    }
    static void releaseLast( Entry *entry ) noexcept;

    Entry *m_entry;
};

inline std::ostream &operator<<( std::ostream &o, const InternedString &s )
{
    return o << s.string();
}

} // namespace Tavik

template <> struct std::hash<Tavik::InternedString>
{
    size_t operator()( const Tavik::InternedString &s ) const noexcept
    {
        return std::hash<const void *>()( s.c_str() );
    }
};
