// The house form of a thrown text, "<Class>: <what is wrong>.", made in one place so that every text
// has the single ": " after the class and the full stop at the end. Not installed: shared by the core
// and the image library (inline, so nothing is exported).
#pragma once

#include <string>
#include <string_view>

namespace Tavik
{

// `where` (the class, or "Class::function" where a class has several entry points that fail alike),
// ": ", and `what` (what is wrong, naming the offending value), ending in a full stop: one is added
// unless `what` ends in one already. Blanks and colons at the end of `where` and blanks at the start
// of `what` are dropped, so that the two are joined by exactly one ": ".
inline std::string errorText( std::string_view where, std::string_view what )
{
    while ( !where.empty() && ( where.back() == ' ' || where.back() == ':' ) )
    {
        where.remove_suffix( 1 );
    }
    while ( !what.empty() && what.front() == ' ' )
    {
        what.remove_prefix( 1 );
    }
    std::string text;
    text.reserve( where.size() + what.size() + 3 );
    text.append( where ).append( ": " ).append( what );
    if ( what.empty() || what.back() != '.' )
    {
        text += '.';
    }
    return text;
}

} // namespace Tavik
