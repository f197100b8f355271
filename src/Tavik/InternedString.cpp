#include "Tavik/InternedString.h"

#include <mutex>
#include <string_view>
#include <unordered_map>

namespace Tavik
{

namespace
{

struct Table
{
    std::mutex mutex;
    // Keys view the entries' own strings; entries are allocated one by one, so they never move.
    std::unordered_map<std::string_view, InternedString::Entry *> entries;
};

Table &table()
{
    // Never destroyed, so interned strings held by static objects can still be released at exit.
    static Table *t = new Table;
    return *t;
}

InternedString::Entry *intern( std::string_view value )
{
    Table &t = table();
    std::lock_guard<std::mutex> lock( t.mutex );
    auto it = t.entries.find( value );
    if ( it != t.entries.end() )
    {
        it->second->references.fetch_add( 1, std::memory_order_relaxed );
        return it->second;
    }
    InternedString::Entry *entry = new InternedString::Entry{ std::string( value ), { 1 }, value.empty() };
    try
    {
        t.entries.emplace( std::string_view( entry->value ), entry );
    }
    catch ( ... )
    {
        delete entry;
        throw;
    }
    return entry;
}

InternedString::Entry *emptyEntry()
{
    static InternedString::Entry *e = intern( std::string_view() );
    return e;
}

} // namespace

InternedString::InternedString() : m_entry( emptyEntry() ) {}

InternedString::InternedString( const std::string &value ) : m_entry( intern( value ) ) {}

InternedString::InternedString( const char *value )
    : m_entry( intern( value ? std::string_view( value ) : std::string_view() ) )
{
}

InternedString::InternedString( const char *value, size_t length )
    : m_entry( intern( std::string_view( value, length ) ) )
{
}

void InternedString::releaseLast( Entry *entry ) noexcept
{
    Table &t = table();
    std::lock_guard<std::mutex> lock( t.mutex );
    // Interning counts up under this lock too, so a string found again meanwhile stays.
    if ( entry->references.fetch_sub( 1, std::memory_order_acq_rel ) == 1 )
    {
        t.entries.erase( std::string_view( entry->value ) );
        delete entry;
    }
}

size_t InternedString::numUniqueStrings()
{
    Table &t = table();
    std::lock_guard<std::mutex> lock( t.mutex );
    return t.entries.size();
}

} // namespace Tavik
