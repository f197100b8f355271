// Extension handling shared by the reader and writer registries.
#pragma once

#include <algorithm>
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

} // namespace Detail
} // namespace Tavik
