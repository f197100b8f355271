#include "TavikImage/display/CommandLineAlgo.h"

#include "Tavik/Exception.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace TavikImage;

namespace
{

struct SplitCase
{
    const char *text;
    std::vector<std::string> words;
};

TEST( CommandLineAlgoTest, SplitsLikeAPosixShellWithoutExpansion )
{
    const SplitCase cases[] = {
        { "", {} },
        { " \t\r\n ", {} },
        { "a", { "a" } },
        { "  a \t b\nc\r\rd  ", { "a", "b", "c", "d" } },
        // Shell syntax stays literal, one word per blank-separated piece.
        { "; rm -rf / | cat > out && $(id) `id` $HOME ~ *.exr # no comment",
          { ";", "rm", "-rf", "/", "|", "cat", ">", "out", "&&", "$(id)", "`id`", "$HOME", "~", "*.exr", "#",
            "no", "comment" } },
        { "a;b|c>d<e&f", { "a;b|c>d<e&f" } },
        // Single quotes: everything literal, backslashes and double quotes included.
        { "'a b' 'c\\d' 'e\"f' '$(g)'", { "a b", "c\\d", "e\"f", "$(g)" } },
        { "'a\nb'", { "a\nb" } },
        // Double quotes: a backslash escapes only a double quote or a backslash.
        { "\"a b\" \"c\\\"d\" \"e\\\\f\" \"g\\nh\" \"i\\'j\" \"k\\$l\"",
          { "a b", "c\"d", "e\\f", "g\\nh", "i\\'j", "k\\$l" } },
        { "\"it's\"", { "it's" } },
        // Outside quotes a backslash keeps the next character, whatever it is.
        { "a\\ b c\\\\d \\'e \\\"f \\n", { "a b", "c\\d", "'e", "\"f", "n" } },
        { "a\\\nb", { "a\nb" } },
        // Quotes join with the text around them; empty quotes make empty words.
        { "a'b c'd\"e f\"g", { "ab cde fg" } },
        { "'' \"\" x''y", { "", "", "xy" } },
        { "--title 'My render' -x", { "--title", "My render", "-x" } },
        { "caf\xc3\xa9 \xe2\x80\x94", { "caf\xc3\xa9", "\xe2\x80\x94" } },
    };
    for ( const SplitCase &c : cases )
    {
        SCOPED_TRACE( c.text );
        EXPECT_EQ( CommandLineAlgo::splitWords( c.text ), c.words );
    }
}

TEST( CommandLineAlgoTest, UnfinishedQuotingIsAnErrorNamingTheText )
{
    const struct
    {
        const char *text;
        const char *message;
    } cases[] = {
        { "-a 'open", "No closing quotation in arguments \"-a 'open\"" },
        { "\"open", "No closing quotation in arguments \"\"open\"" },
        { "\"a\\\"", "No closing quotation in arguments \"\"a\\\"\"" },
        { "a'b'c'", "No closing quotation in arguments \"a'b'c'\"" },
        { "trailing\\", "No escaped character in arguments \"trailing\\\"" },
        { "\"inside\\", "No escaped character in arguments \"\"inside\\\"" },
    };
    for ( const auto &c : cases )
    {
        SCOPED_TRACE( c.text );
        try
        {
            CommandLineAlgo::splitWords( c.text );
            ADD_FAILURE() << "no exception";
        }
        catch ( const Tavik::InvalidArgumentException &e )
        {
            EXPECT_STREQ( e.what(), c.message );
        }
    }
}

} // namespace
