#include "Tavik/InternedString.h"

#include <mutex>
#include <unordered_set>

namespace Tavik
{

namespace
{

struct Table
{
    std::mutex mutex;
    // Node-based: the strings never move, so pointers to them stay valid.
    std::unordered_set<std::string> strings;
};

Table &table()
{
    // Never destroyed, so interned strings outlive every static object that holds one.
    static Table *t = new Table;
    return *t;
}

const std::string *intern( std::string &&value )
{
    Table &t = table();
    std::lock_guard<std::mutex> lock( t.mutex );
    return &*t.strings.insert( std::move( value ) ).first;
}

const std::string *emptyString()
{
    static const std::string *e = intern( std::string() );
    return e;
}

} // namespace

InternedString::InternedString() : m_value( emptyString() ) {}

InternedString::InternedString( const std::string &value ) : m_value( intern( std::string( value ) ) ) {}

InternedString::InternedString( const char *value ) : m_value( intern( std::string( value ? value : "" ) ) )
{
}

InternedString::InternedString( const char *value, size_t length )
    : m_value( intern( std::string( value, length ) ) )
{
}

size_t InternedString::numUniqueStrings()
{
    Table &t = table();
    std::lock_guard<std::mutex> lock( t.mutex );
    return t.strings.size();
}

} // namespace Tavik
