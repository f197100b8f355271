// Bytes from outside (entry and type names of a store, names in a network request) quoted into
// exception and log texts: bounded, so that a 4096-byte name or a deep path cannot make a message
// of megabytes, and escaped, so that control bytes cannot break a log line or drive a terminal.
// Not installed: shared by the core and the image library, so exported, but no part of the public API.
#pragma once

#include "Tavik/Export.h"
#include "Tavik/InternedString.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace Tavik
{

// The bytes of a quoted text kept before it is cut.
constexpr size_t quotedTextLimit = 256;

// `text` between double quotes, safe to print: a double quote and a backslash get a backslash
// before them, line feed, carriage return and tab become \n, \r and \t, and every other control
// byte, DEL and each byte that is not part of a valid UTF-8 character becomes \xNN (two lower-case
// hex digits); valid UTF-8 characters stay as they are. Of a text longer than `limit` bytes the
// first characters that fit in `limit` bytes are kept and " [... N more bytes]" follows the closing
// quote, N counting the bytes of `text` left out. Throws nothing but std::bad_alloc.
TAVIK_API std::string quotedText( std::string_view text, size_t limit = quotedTextLimit );

// The path "/a/b/c" of `names` ("/" for none) quoted as by quotedText(), each name's bytes escaped and
// the whole path bounded by `limit`. A path is only ever built up to its limit, so a path of many
// long names costs no more than a short one.
TAVIK_API std::string quotedPath( const std::vector<InternedString> &names, size_t limit = quotedTextLimit );

// A message from outside (a peer's error text, a third-party library's complaint about a file) made
// safe to print on one line: line breaks and tabs become blanks, other control bytes, DEL and bytes
// that are not part of a valid UTF-8 character become \xNN, and blanks at the end are dropped. Of a
// text longer than `limit` bytes the first characters that fit are kept, followed by
// " [... N more bytes]". Throws nothing but std::bad_alloc.
TAVIK_API std::string boundedText( std::string_view text, size_t limit = 1024 );

} // namespace Tavik
