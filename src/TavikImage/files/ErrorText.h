// Error texts that come from third-party libraries, bounded before they reach an exception: a hostile
// file can make a decoder repeat its complaint for every element, and a host logs what it is given.
#pragma once

#include "Tavik/QuotedText.h"

#include <string>

namespace TavikImage
{

// `text` on one line and bounded, as Tavik::boundedText() makes it.
inline std::string boundedErrorText( const std::string &text, size_t limit = 1024 )
{
    return Tavik::boundedText( text, limit );
}

} // namespace TavikImage
