/*
 * Turns arbitrary bytes, entry paths and messages into bounded text that stays on one line, and
 * compares the exact output. Quoted text and paths are escaped inside quotation marks, while
 * messages keep their own quotes and have line breaks blanked. In all three the limit counts bytes
 * of the source, and whatever is cut off is reported as a byte count.
 */
#include "Tavik/QuotedText.h"

#include <gtest/gtest.h>

using namespace Tavik;

namespace
{

// Builds strings from numbers because a literal converted to std::string would end at its first
// NUL.
std::string bytes( std::initializer_list<int> values )
{
    std::string s;
    for ( int v : values )
    {
        s += char( v );
    }
    return s;
}

} // namespace

TEST( QuotedTextTest, EscapesWhatCouldBreakALineOrATerminal )
{
    struct Case
    {
        const char *what;
        std::string text;
        std::string expected;
    };
    // Valid UTF-8 passes unchanged, while broken sequences are escaped byte by byte. Well-formed
    // looking bytes can still be invalid: c0 80 is a two-byte form of 0, ed a0 80 decodes to the
    // surrogate U+D800, and f4 90 80 80 to U+110000.
    const Case cases[] = {
        { "plain", "beauty.R", "\"beauty.R\"" },
        { "empty", "", "\"\"" },
        { "quote and backslash", "a\"b\\c", "\"a\\\"b\\\\c\"" },
        { "line breaks and tab", "a\nb\rc\td", "\"a\\nb\\rc\\td\"" },
        { "NUL, escape and DEL", bytes( { 0, 0x1b, '[', '2', 'J', 0x7f } ), "\"\\x00\\x1b[2J\\x7f\"" },
        { "valid UTF-8 kept", "gr\xc3\xbcn \xe2\x82\xac \xf0\x9f\x8e\xa8",
          "\"gr\xc3\xbcn \xe2\x82\xac \xf0\x9f\x8e\xa8\"" },
        { "lone continuation and 0xff", bytes( { 'a', 0x80, 0xff } ), "\"a\\x80\\xff\"" },
        { "truncated sequence", bytes( { 0xe2, 0x82 } ), "\"\\xe2\\x82\"" },
        { "overlong NUL", bytes( { 0xc0, 0x80 } ), "\"\\xc0\\x80\"" },
        { "surrogate", bytes( { 0xed, 0xa0, 0x80 } ), "\"\\xed\\xa0\\x80\"" },
        { "above U+10FFFF", bytes( { 0xf4, 0x90, 0x80, 0x80 } ), "\"\\xf4\\x90\\x80\\x80\"" },
    };
    for ( const Case &c : cases )
    {
        SCOPED_TRACE( c.what );
        EXPECT_EQ( quotedText( c.text ), c.expected );
    }
}

TEST( QuotedTextTest, LongTextsAreCutAtACharacter )
{
    // The longest entry name a store holds, and one made of the worst bytes.
    const std::string longest( 4096, 'n' );
    // The default limit keeps 256 bytes, which leaves 4096 - 256 = 3840 to report.
    EXPECT_EQ( quotedText( longest ), "\"" + std::string( 256, 'n' ) + "\" [... 3840 more bytes]" );
    // A text exactly as long as the limit is not cut and gets no suffix.
    EXPECT_EQ( quotedText( longest, 4096 ), "\"" + longest + "\"" );

    std::string nasty;
    for ( int i = 0; i < 4096; ++i )
    {
        // Runs through all 256 byte values sixteen times.
        nasty += char( i % 256 );
    }
    const std::string q = quotedText( nasty );
    // One source byte becomes at most four characters, as in \x00, and the 40 leaves room for the
    // quotes and the suffix.
    EXPECT_LE( q.size(), 4 * 256 + 40 );
    EXPECT_NE( q.find( "\" [... 3840 more bytes]" ), std::string::npos ) << q;
    for ( char c : q )
    {
        // Plain char may be signed, and bytes from 0x80 up would then be negative and count as
        // control characters.
        EXPECT_FALSE( static_cast<unsigned char>( c ) < 0x20 || c == 0x7f ) << int( c );
    }

    // A euro sign (3 bytes) across the limit is left out whole, and counted.
    const std::string euros = "ab\xe2\x82\xac\xe2\x82\xac";
    // The text has 8 bytes. A limit of 4 falls inside the first euro sign, so 2 bytes are kept and
    // 6 reported; a limit of 5 just includes it and leaves 3.
    EXPECT_EQ( quotedText( euros, 4 ), "\"ab\" [... 6 more bytes]" );
    EXPECT_EQ( quotedText( euros, 5 ), "\"ab\xe2\x82\xac\" [... 3 more bytes]" );
}

TEST( QuotedTextTest, PathsAreBoundedWhateverTheirDepth )
{
    // A path without names is shown as the root.
    EXPECT_EQ( quotedPath( {} ), "\"/\"" );
    EXPECT_EQ( quotedPath( { "a", "b\nc" } ), "\"/a/b\\nc\"" );

    // 256 levels of the longest names: a megabyte of path, quoted in a few hundred bytes.
    const std::vector<InternedString> deep( 256, InternedString( std::string( 4096, 'd' ) ) );
    const std::string q = quotedPath( deep );
    // Each name counts with its slash, 4097 bytes in all, and the 256 bytes kept are one slash and
    // 255 letters.
    EXPECT_EQ( q, "\"/" + std::string( 255, 'd' ) + "\" [... " + std::to_string( 256 * 4097 - 256 ) +
                      " more bytes]" );

    // A character across the limit in a later name is judged whole, not as broken bytes.
    EXPECT_EQ( quotedPath( { "abc", "\xe2\x82\xac" }, 6 ), "\"/abc/\" [... 3 more bytes]" );
    EXPECT_EQ( quotedPath( { "abc", "\xe2\x82\xac" }, 8 ), "\"/abc/\xe2\x82\xac\"" );
}

TEST( QuotedTextTest, MessagesStayOnOneLine )
{
    struct Case
    {
        const char *what;
        std::string text;
        size_t limit;
        std::string expected;
    };
    // A carriage return and a newline give one blank each, and a line break at the end is dropped.
    // In the last case the broken byte lies beyond the limit, so it is counted and not escaped.
    const Case cases[] = {
        { "quotes kept", "Failed to open \"x\"", 1024, "Failed to open \"x\"" },
        { "line breaks become blanks", "one\ntwo\r\nthree\n", 1024, "one two  three" },
        { "control bytes escaped", bytes( { 'a', 0x1b, 'b', 0 } ), 1024, "a\\x1bb\\x00" },
        { "cut", "abcdef", 3, "abc [... 3 more bytes]" },
        { "cut before a broken character", bytes( { 'a', 0xc3 } ), 1, "a [... 1 more bytes]" },
    };
    for ( const Case &c : cases )
    {
        SCOPED_TRACE( c.what );
        EXPECT_EQ( boundedText( c.text, c.limit ), c.expected );
    }
    // A library that repeats its complaint for every element.
    std::string repeated;
    for ( int i = 0; i < 10000; ++i )
    {
        repeated += "Bad tag\n";
    }
    // The 80000 bytes are cut to 1024, and since a newline becomes a single blank the kept part
    // does not grow. The 32 allows for the suffix.
    EXPECT_LE( boundedText( repeated ).size(), 1024u + 32u );
}
