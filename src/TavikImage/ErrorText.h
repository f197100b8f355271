// Error texts that come from third-party libraries, bounded before they reach an exception: a hostile
// file can make a decoder repeat its complaint for every element, and a host logs what it is given.
#pragma once

#include <string>

namespace TavikImage
{

// `text` with its line breaks turned into blanks and, beyond `limit` bytes, cut (at a character
// boundary) and ended with " [... N more bytes]".
inline std::string boundedErrorText( const std::string &text, size_t limit = 1024 )
{
    std::string result = text.size() > limit ? text.substr( 0, limit ) : text;
    if ( text.size() > limit )
    {
        // Never end inside a UTF-8 sequence.
        size_t end = result.size();
        while ( end > 0 && ( static_cast<unsigned char>( result[end - 1] ) & 0xc0 ) == 0x80 )
        {
            --end;
        }
        if ( end > 0 && static_cast<unsigned char>( result[end - 1] ) >= 0xc0 )
        {
            --end;
        }
        result.resize( end );
    }
    while ( !result.empty() && ( result.back() == '\n' || result.back() == ' ' ) )
    {
        result.pop_back();
    }
    for ( char &c : result )
    {
        if ( c == '\n' || c == '\r' )
        {
            c = ' ';
        }
    }
    if ( text.size() > limit )
    {
        result += " [... " + std::to_string( text.size() - limit ) + " more bytes]";
    }
    return result;
}

} // namespace TavikImage
