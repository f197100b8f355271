// The registry of file formats that the reader and writer registries share: entries with their
// extensions, kept in registration order.
#pragma once

#include "Tavik/RunTimeTyped.h"

#include <algorithm>
#include <mutex>
#include <cctype>
#include <sstream>
#include <string>
#include <vector>

namespace Tavik
{
namespace Detail
{

inline std::string lowerCase( std::string s )
{
    std::transform( s.begin(), s.end(), s.begin(),
                    []( unsigned char c ) { return char( std::tolower( c ) ); } );
    return s;
}

// "exr .TIF png" -> { "exr", "tif", "png" }
inline std::vector<std::string> splitExtensions( const std::string &extensions )
{
    std::istringstream in( extensions );
    std::vector<std::string> result;
    std::string e;
    while ( in >> e )
    {
        if ( !e.empty() && e[0] == '.' )
        {
            e.erase( 0, 1 );
        }
        result.push_back( lowerCase( e ) );
    }
    return result;
}

// The lower-case extension of the last path component, without the dot; "" when there is none.
inline std::string extensionOf( const std::string &fileName )
{
    const size_t slash = fileName.find_last_of( '/' );
    const size_t dot = fileName.find_last_of( '.' );
    if ( dot == std::string::npos || ( slash != std::string::npos && dot < slash ) )
    {
        return "";
    }
    return lowerCase( fileName.substr( dot + 1 ) );
}

inline void appendUnique( const std::vector<std::string> &from, std::vector<std::string> &to )
{
    for ( const auto &e : from )
    {
        if ( std::find( to.begin(), to.end(), e ) == to.end() )
        {
            to.push_back( e );
        }
    }
}

// Entry has members `extensions` (lower case, no dots) and `typeId`.
template <typename Entry> class FormatRegistry
{
public:
    void add( const Entry &entry )
    {
        std::lock_guard<std::mutex> lock( m_mutex );
        m_entries.push_back( entry );
    }

    // A snapshot, so that callers never hold the lock while running a format's code.
    std::vector<Entry> entries() const
    {
        std::lock_guard<std::mutex> lock( m_mutex );
        return m_entries;
    }

    // The extensions of every entry, or of the entries of `typeId` and the classes derived from it.
    void supportedExtensions( std::vector<std::string> &extensions, TypeId typeId = InvalidTypeId ) const
    {
        extensions.clear();
        for ( const auto &entry : entries() )
        {
            if ( typeId == InvalidTypeId || entry.typeId == typeId ||
                 RunTimeTyped::inheritsFrom( entry.typeId, typeId ) )
            {
                appendUnique( entry.extensions, extensions );
            }
        }
    }

private:
    mutable std::mutex m_mutex;
    std::vector<Entry> m_entries;
};

} // namespace Detail
} // namespace Tavik
