// Turning a text of arguments into an argument vector without a shell, so that a program can be started
// with arguments that came from elsewhere without anything in them being run, expanded or redirected.
// Not installed: the library's own.
#pragma once

#include <string>
#include <vector>

namespace TavikImage
{

namespace CommandLineAlgo
{

// Splits `text` into words by the quoting rules of a POSIX shell, and by nothing else: blanks, tabs,
// carriage returns and newlines separate words; single quotes keep everything up to the next single
// quote literally; inside double quotes a backslash escapes only a double quote or a backslash and is
// kept before any other character; outside quotes a backslash keeps the next character literally (a
// blank, a quote or a newline alike). Quotes join with the text around them ("a'b c'd" is the one word
// "ab cd") and a pair of quotes with nothing between them is an empty word. There is no expansion of
// any kind and no comment: ";", "|", "&", "$( )", "`", ">", "#", "~" and globs are ordinary characters.
// An empty or all-blank text gives no words.
//
// Throws Tavik::InvalidArgumentException "No closing quotation in arguments "<text>"" when a quote is
// left open, and "No escaped character in arguments "<text>"" when the text ends in a backslash
// (outside quotes or inside double quotes), with the whole text in place of <text>.
std::vector<std::string> splitWords( const std::string &text );

} // namespace CommandLineAlgo

} // namespace TavikImage
