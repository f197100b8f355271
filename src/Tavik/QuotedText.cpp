/*
 * Turns arbitrary bytes into bounded text fit for messages. characterLength() recognises valid
 * UTF-8, appendEscaped() uses it to copy whole characters and escape the rest, and the three
 * public functions add quotes, trimming or a count of the bytes left out. Limits and counts refer
 * to bytes of the input, not of the output, which may be longer because of the escapes.
 */
#include "Tavik/QuotedText.h"

#include <algorithm>
#include <cstdint>

namespace Tavik
{

namespace
{

// The length of the valid UTF-8 character at the start of `s` (overlong forms, surrogates and code
// points above U+10FFFF are not valid), or 0.
size_t characterLength( std::string_view s )
{
    // The first byte is read without a size check, so s must not be empty; appendEscaped() calls
    // this only while input remains.
    const unsigned char c = static_cast<unsigned char>( s[0] );
    size_t length;
    uint32_t codePoint;
    if ( c < 0x80 )
    {
        return 1;
    }
    else if ( ( c & 0xe0 ) == 0xc0 )
    {
        length = 2;
        codePoint = c & 0x1f;
    }
    else if ( ( c & 0xf0 ) == 0xe0 )
    {
        length = 3;
        codePoint = c & 0x0f;
    }
    else if ( ( c & 0xf8 ) == 0xf0 )
    {
        length = 4;
        codePoint = c & 0x07;
    }
    else
    {
        // Bytes 0x80 to 0xbf only continue a character, and 0xf8 and above start none.
        return 0;
    }
    if ( s.size() < length )
    {
        return 0;
    }
    for ( size_t i = 1; i < length; ++i )
    {
        const unsigned char d = static_cast<unsigned char>( s[i] );
        if ( ( d & 0xc0 ) != 0x80 )
        {
            return 0;
        }
        // Each further byte adds six bits. For 0xc3 0xa9 the lead byte gives 0x03, and 0x03 << 6 |
        // 0x29 is 0xe9.
        codePoint = codePoint << 6 | ( d & 0x3f );
    }
    // Indexed by length, the least code point that needs that many bytes. The pair 0xc0 0xaf
    // decodes to 0x2f, below 0x80, and is refused as overlong.
    static const uint32_t smallest[5] = { 0, 0, 0x80, 0x800, 0x10000 };
    if ( codePoint < smallest[length] || codePoint > 0x10ffff ||
         ( codePoint >= 0xd800 && codePoint <= 0xdfff ) )
    {
        return 0;
    }
    return length;
}

// Appends the escaped characters of `text` that fit in `limit` bytes of it; returns the bytes used.
// A message keeps its quotes and backslashes and has blanks for its line breaks and tabs.
size_t appendEscaped( std::string &out, std::string_view text, size_t limit, bool message )
{
    static const char hex[] = "0123456789abcdef";
    size_t i = 0;
    while ( i < text.size() )
    {
        const size_t length = characterLength( text.substr( i ) );
        // An invalid byte counts as one. A character is taken whole or not at all: with a limit of
        // 4 and a two-byte character at offset 3, 3 + 2 exceeds 4 and the loop stops at 3.
        if ( i + ( length ? length : 1 ) > limit )
        {
            break;
        }
        const unsigned char c = static_cast<unsigned char>( text[i] );
        if ( length > 1 )
        {
            out.append( text.data() + i, length );
            i += length;
            continue;
        }
        if ( message && ( c == '\n' || c == '\r' || c == '\t' ) )
        {
            out += ' ';
            ++i;
            continue;
        }
        if ( message && ( c == '"' || c == '\\' ) )
        {
            out += char( c );
            ++i;
            continue;
        }
        switch ( c )
        {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            // Valid multi-byte characters were copied above, so a byte from 0x80 up is an invalid
            // one here. Byte 0x1b becomes \x1b.
            if ( c < 0x20 || c >= 0x7f )
            {
                out += "\\x";
                out += hex[c >> 4];
                out += hex[c & 15];
            }
            else
            {
                out += char( c );
            }
        }
        ++i;
    }
    return i;
}

std::string quotedPart( std::string_view text, size_t limit, size_t totalSize )
{
    std::string out;
    out.reserve( std::min( text.size(), limit ) + 24 );
    out += '"';
    const size_t used = appendEscaped( out, text, limit, false );
    out += '"';
    // text may be just the start of something longer, as in quotedPath(), so the remainder is
    // counted from totalSize.
    if ( used < totalSize )
    {
        out += " [... " + std::to_string( totalSize - used ) + " more bytes]";
    }
    return out;
}

} // namespace

std::string boundedText( std::string_view text, size_t limit )
{
    std::string out;
    out.reserve( std::min( text.size(), limit ) + 24 );
    const size_t used = appendEscaped( out, text, limit, true );
    // Blanks are trimmed from the output only; used still counts their input bytes, so they are
    // not reported as left out.
    while ( !out.empty() && out.back() == ' ' )
    {
        out.pop_back();
    }
    if ( used < text.size() )
    {
        out += " [... " + std::to_string( text.size() - used ) + " more bytes]";
    }
    return out;
}

std::string quotedText( std::string_view text, size_t limit )
{
    return quotedPart( text, limit, text.size() );
}

std::string quotedPath( const std::vector<InternedString> &names, size_t limit )
{
    if ( names.empty() )
    {
        return "\"/\"";
    }
    // A few bytes past the limit, so that a character that starts before it is kept whole.
    const size_t kept = limit + 4;
    size_t totalSize = 0;
    std::string path;
    for ( const InternedString &name : names )
    {
        // Every name counts with its slash, even when it is no longer copied, so that the reported
        // remainder is right. With a limit of 10 and ASCII names of 20 and 5 bytes, the total is
        // 27, path stops at 14 bytes, and 17 more bytes are reported.
        totalSize += 1 + name.size();
        if ( path.size() < kept )
        {
            path += '/';
            // The slash may have filled path up to kept; then nothing of the name is added.
            path.append( name.c_str(), std::min( name.size(), kept - std::min( kept, path.size() ) ) );
        }
    }
    return quotedPart( path, limit, totalSize );
}

} // namespace Tavik
