/*
 * Splits a text into words in one pass, with an index that moves beyond each character as it is
 * taken. The word being built and a flag for whether one has begun are carried from character to
 * character; a separator or the end of the text finishes the word. An open quote or a trailing
 * backslash throws, and the words found so far are dropped.
 */
#include "CommandLineAlgo.h"

#include "Tavik/Exception.h"

using namespace TavikImage;

namespace
{

bool isSeparator( char c )
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

[[noreturn]] void throwSplitError( const char *problem, const std::string &text )
{
    throw Tavik::InvalidArgumentException( std::string( problem ) + " in arguments \"" + text + "\"" );
}

} // namespace

std::vector<std::string> CommandLineAlgo::splitWords( const std::string &text )
{
    std::vector<std::string> words;
    std::string word;
    // A word exists once it has a character or a quote, so that '' and "" give empty words.
    bool inWord = false;

    const size_t size = text.size();
    size_t i = 0;
    while ( i < size )
    {
        const char c = text[i++];
        if ( isSeparator( c ) )
        {
            if ( inWord )
            {
                words.push_back( word );
                word.clear();
                inWord = false;
            }
            continue;
        }

        inWord = true;
        if ( c == '\\' )
        {
            if ( i == size )
            {
                throwSplitError( "No escaped character", text );
            }
            word += text[i++];
        }
        else if ( c == '\'' )
        {
            const size_t close = text.find( '\'', i );
            if ( close == std::string::npos )
            {
                throwSplitError( "No closing quotation", text );
            }
            // For the text 'b c' with its quotes, i is 1 and close is 4: three characters are
            // appended and the scan goes on at 5.
            word.append( text, i, close - i );
            i = close + 1;
        }
        else if ( c == '"' )
        {
            while ( true )
            {
                if ( i == size )
                {
                    throwSplitError( "No closing quotation", text );
                }
                const char q = text[i++];
                if ( q == '"' )
                {
                    break;
                }
                if ( q == '\\' )
                {
                    if ( i == size )
                    {
                        throwSplitError( "No escaped character", text );
                    }
                    const char escaped = text[i++];
                    // Puts back a backslash that escaped nothing: inside double quotes, \n stays
                    // two characters while \" becomes a plain quote.
                    if ( escaped != '"' && escaped != '\\' )
                    {
                        word += '\\';
                    }
                    word += escaped;
                }
                else
                {
                    word += q;
                }
            }
        }
        else
        {
            word += c;
        }
    }

    // The last word has no separator after it to finish it.
    if ( inWord )
    {
        words.push_back( word );
    }
    return words;
}
