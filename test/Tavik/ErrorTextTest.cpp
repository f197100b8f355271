#include "Tavik/ErrorText.h"

#include <gtest/gtest.h>

#include <string>

using Tavik::errorText;

TEST( ErrorTextTest, JoinsWithOneColonAndEndsInOneFullStop )
{
    struct Case
    {
        std::string where, what, expected;
    };
    const Case cases[] = {
        { "Op", "the result is \"IntData\"", "Op: the result is \"IntData\"." },
        { "Font::image", "the atlas is too large.", "Font::image: the atlas is too large." },
        // A caller's stray separators are not doubled.
        { "IndexedIO: ", "no entry \"a\"", "IndexedIO: no entry \"a\"." },
        { "IndexedIO :", "  no entry \"a\"", "IndexedIO: no entry \"a\"." },
        // Only the end is looked at: a full stop inside a quoted value stays.
        { "Reader", "cannot open \"a.exr\"", "Reader: cannot open \"a.exr\"." },
    };
    for ( const Case &c : cases )
    {
        EXPECT_EQ( errorText( c.where, c.what ), c.expected ) << c.where << " / " << c.what;
    }
}
