// An immutable string stored once per process: equal strings share one copy, so comparing and
// copying cost a pointer. Ordering is by the strings' bytes, so maps keyed by it are deterministic.
#pragma once

#include <cstring>
#include <functional>
#include <ostream>
#include <string>

namespace Tavik
{

class InternedString
{
public:
    InternedString();
    InternedString( const std::string &value );
    InternedString( const char *value );
    InternedString( const char *value, size_t length );

    const std::string &string() const { return *m_value; }
    const char *c_str() const { return m_value->c_str(); }
    size_t size() const { return m_value->size(); }
    operator const std::string &() const { return *m_value; }

    bool operator==( const InternedString &other ) const { return m_value == other.m_value; }
    bool operator!=( const InternedString &other ) const { return m_value != other.m_value; }
    bool operator<( const InternedString &other ) const
    {
        return m_value != other.m_value && *m_value < *other.m_value;
    }

    // The number of distinct strings interned so far.
    static size_t numUniqueStrings();

private:
    const std::string *m_value;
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
