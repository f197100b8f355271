/*
 * Turns file name patterns with a frame number field into the names of single frames and back, and
 * uses this to find frames on disk, to judge whether outputs are current and to read and write
 * frame lists as text. A pattern is split once, in its constructor, into the text before the
 * field, the field's width and the text after it; building and matching names both work from those
 * parts. Listing a directory rests on matching, and the list over several patterns merges what
 * each of them finds. Malformed patterns and lists throw InvalidArgumentException, while sequences
 * without frames on disk, or with too long a run of them, throw IOException.
 */
#include "TavikImage/FrameSequence.h"

#include "Tavik/Exception.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <numeric>
#include <set>
#include <unordered_set>

#include <dirent.h>
#include <sys/stat.h>

using namespace TavikImage;

namespace
{

// Ten digits hold the largest int, 2147483647, and a field this wide stays well within the buffer
// of formatFrame.
constexpr int maxPadding = 10;

[[noreturn]] void throwPatternError( const std::string &name, const std::string &problem )
{
    throw Tavik::InvalidArgumentException( "\"" + name + "\" " + problem );
}

// Compares directly because std::isdigit is undefined for negative char values.
bool isDigit( char c )
{
    return c >= '0' && c <= '9';
}

// A decimal integer with an optional minus, nothing else; false beyond the range of int.
bool parseFrame( const std::string &text, int &frame )
{
    size_t i = 0;
    const bool negative = !text.empty() && text[0] == '-';
    if ( negative )
    {
        ++i;
    }
    // Catches both the empty text and a lone "-".
    if ( i == text.size() )
    {
        return false;
    }
    long long value = 0;
    for ( ; i < text.size(); ++i )
    {
        if ( !isDigit( text[i] ) )
        {
            return false;
        }
        value = value * 10 + ( text[i] - '0' );
        // The bound is one above INT_MAX so that "-2147483648" gets through; the same digits
        // without the minus fail the range check after the loop. Stopping here also keeps a long
        // run of digits from overflowing value.
        if ( value > (long long)INT_MAX + 1 )
        {
            return false;
        }
    }
    value = negative ? -value : value;
    if ( value < INT_MIN || value > INT_MAX )
    {
        return false;
    }
    frame = int( value );
    return true;
}

// Leaves time untouched when the file cannot be looked up.
bool modificationTime( const std::string &fileName, timespec &time )
{
    struct stat status;
    if ( ::stat( fileName.c_str(), &status ) != 0 )
    {
        return false;
    }
    time = status.st_mtim;
    return true;
}

// Strict, so of two equal times neither is earlier.
bool earlier( const timespec &a, const timespec &b )
{
    return a.tv_sec < b.tv_sec || ( a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec );
}

// The width is a minimum and counts the minus sign: at padding 4, 7 gives "0007", -7 gives "-007"
// and 12345 stays "12345".
std::string formatFrame( int frame, int padding )
{
    char text[32];
    std::snprintf( text, sizeof( text ), "%0*d", padding, frame );
    return text;
}

} // namespace

// Scans the whole name, even after a field is found, so that a second one is refused.
// "a/b.####.exr" becomes the prefix "a/b.", padding 4 and the suffix ".exr"; "%04d" means the same
// as "####". A name without a field stands for one plain file.
FramePattern::FramePattern( const std::string &name ) : m_name( name )
{
    const size_t lastSlash = name.rfind( '/' );
    const size_t nameStart = lastSlash == std::string::npos ? 0 : lastSlash + 1;

    size_t fieldStart = std::string::npos, fieldEnd = 0;
    for ( size_t i = 0; i < name.size(); )
    {
        size_t end = i;
        int padding = 0;
        if ( name[i] == '#' || name[i] == '@' )
        {
            // A run repeats one character, so "#@" counts as two fields and is refused.
            while ( end < name.size() && name[end] == name[i] )
            {
                ++end;
            }
            // The cap keeps the conversion to int in range and still lies above maxPadding, so an
            // overlong run is refused below.
            padding = int( std::min<size_t>( end - i, 1000 ) );
        }
        else if ( name[i] == '%' )
        {
            size_t j = i + 1;
            while ( j < name.size() && isDigit( name[j] ) )
            {
                ++j;
            }
            if ( j == name.size() || name[j] != 'd' )
            {
                // A "%" that starts no field is part of the name ("50%.exr").
                ++i;
                continue;
            }
            end = j + 1;
            const std::string width = name.substr( i + 1, j - i - 1 );
            if ( width.empty() )
            {
                // A width of one pads nothing, as any number has at least one digit.
                padding = 1;
            }
            else if ( width[0] != '0' )
            {
                throwPatternError( name,
                                   "pads frame numbers with blanks; %0" + width + "d pads them with zeros" );
            }
            else
            {
                // The width still has its leading zero, so "04" gives 4. Longer texts become 1000
                // without being converted, which keeps std::stoi from throwing on a huge number
                // and leaves the refusal to the maxPadding check.
                padding = width.size() > 4 ? 1000 : std::stoi( width );
                if ( padding == 0 )
                {
                    throwPatternError( name, "has a frame number field of no digits (%0d)" );
                }
            }
        }
        else
        {
            ++i;
            continue;
        }

        // m_sequence doubles as the mark that this scan has already met a field.
        if ( m_sequence )
        {
            throwPatternError( name, "has more than one frame number field" );
        }
        // The prefix must hold the complete directory, since framesOnDisk opens just the one
        // directory it names.
        if ( i < nameStart )
        {
            throwPatternError( name,
                               "has its frame number field in a directory; only the file's own name may "
                               "have one" );
        }
        if ( padding > maxPadding )
        {
            throwPatternError( name, "pads frame numbers to " + std::to_string( padding ) + " digits; " +
                                         std::to_string( maxPadding ) + " is the most" );
        }
        m_sequence = true;
        m_padding = padding;
        fieldStart = i;
        fieldEnd = end;
        i = end;
    }
    if ( m_sequence )
    {
        m_prefix = name.substr( 0, fieldStart );
        m_suffix = name.substr( fieldEnd );
    }
}

// True for "####" and "shots/%04d", where nothing but the number tells the file from others in its
// directory.
bool FramePattern::fieldIsWholeName() const
{
    return m_sequence && m_suffix.empty() && ( m_prefix.empty() || m_prefix.back() == '/' );
}

std::string FramePattern::fileName( int frame ) const
{
    if ( !m_sequence )
    {
        return m_name;
    }
    return m_prefix + formatFrame( frame, m_padding ) + m_suffix;
}

// Cuts the number out from between prefix and suffix, then formats it again and demands the same
// text, so fileName( frame ) gives back exactly the matched name. frame is written only on
// success.
bool FramePattern::matches( const std::string &fileName, int &frame ) const
{
    // The size must exceed prefix and suffix together, which leaves at least one character for the
    // number and keeps the two from overlapping in a short name.
    if ( !m_sequence || fileName.size() <= m_prefix.size() + m_suffix.size() ||
         fileName.compare( 0, m_prefix.size(), m_prefix ) != 0 ||
         fileName.compare( fileName.size() - m_suffix.size(), m_suffix.size(), m_suffix ) != 0 )
    {
        return false;
    }
    const std::string number =
        fileName.substr( m_prefix.size(), fileName.size() - m_prefix.size() - m_suffix.size() );
    int value = 0;
    // Only the one way of writing each number, so that "7" and "0007" are never both frame 7.
    if ( !parseFrame( number, value ) || formatFrame( value, m_padding ) != number )
    {
        return false;
    }
    frame = value;
    return true;
}

// Returns the frames in ascending order, without duplicates because each number has a single
// accepted spelling. A directory that cannot be opened gives an empty list, just like one without
// matches.
std::vector<int> FramePattern::framesOnDisk() const
{
    std::vector<int> frames;
    if ( !m_sequence )
    {
        return frames;
    }
    const size_t lastSlash = m_prefix.rfind( '/' );
    const std::string directory =
        lastSlash == std::string::npos ? "." : ( lastSlash == 0 ? "/" : m_prefix.substr( 0, lastSlash ) );
    // Empty rather than "./" when the pattern names no directory, because matches compares the
    // path with m_prefix from its first character.
    const std::string directoryPrefix =
        lastSlash == std::string::npos ? "" : m_prefix.substr( 0, lastSlash + 1 );
    DIR *dir = opendir( directory.c_str() );
    if ( !dir )
    {
        return frames;
    }
    while ( const dirent *entry = readdir( dir ) )
    {
        int frame = 0;
        const std::string path = directoryPrefix + entry->d_name;
        if ( entry->d_type == DT_DIR || !matches( path, frame ) )
        {
            continue;
        }
        struct stat status;
        // Some file systems leave the entry's type unknown.
        if ( entry->d_type == DT_UNKNOWN &&
             ( ::stat( path.c_str(), &status ) != 0 || S_ISDIR( status.st_mode ) ) )
        {
            continue;
        }
        frames.push_back( frame );
    }
    closedir( dir );
    std::sort( frames.begin(), frames.end() );
    return frames;
}

// Merges the frames of all sequences and fills the gaps at the largest step that reaches every one
// of them: 1, 3 and 7 have gaps of 2 and 4, so the step is 2 and the result 1, 3, 5, 7. Frame 5 is
// listed although no file has it. Patterns without a field are passed over.
std::vector<int> TavikImage::framesOnDisk( const std::vector<FramePattern> &patterns )
{
    std::set<int> found;
    for ( const FramePattern &pattern : patterns )
    {
        if ( pattern.isSequence() )
        {
            const std::vector<int> frames = pattern.framesOnDisk();
            if ( frames.empty() )
            {
                throw Tavik::IOException( "no frames of \"" + pattern.name() + "\" on disk" );
            }
            found.insert( frames.begin(), frames.end() );
        }
    }
    // Zero is neutral for gcd, so the first gap becomes the step; it stays zero when fewer than
    // two frames were found.
    long long step = 0;
    for ( auto it = found.begin(); it != found.end() && std::next( it ) != found.end(); ++it )
    {
        step = std::gcd( step, (long long)*std::next( it ) - *it );
    }
    // Must come before the division by step below.
    if ( step == 0 )
    {
        return std::vector<int>( found.begin(), found.end() );
    }
    const long long first = *found.begin(), last = *found.rbegin();
    // Stray files far from the others must not make a run of billions of frames.
    if ( ( last - first ) / step + 1 > (long long)maxFrameListSize )
    {
        throw Tavik::IOException( "the frames on disk run from " + std::to_string( first ) + " to " +
                                  std::to_string( last ) + " at a step of " + std::to_string( step ) +
                                  ", more than " + std::to_string( maxFrameListSize ) + " frames" );
    }
    std::vector<int> frames;
    // Counts in long long so that the step past a last frame near INT_MAX cannot overflow. The
    // step divides every gap, so the last frame is met exactly.
    for ( long long frame = first; frame <= last; frame += step )
    {
        frames.push_back( int( frame ) );
    }
    return frames;
}

// True when every output exists and none is older than the newest input; equal times count as up
// to date. Inputs that cannot be looked up are passed over, and an empty list of outputs is never
// up to date.
bool TavikImage::frameUpToDate( const std::vector<std::string> &inputFiles,
                                const std::vector<std::string> &outputFiles )
{
    if ( outputFiles.empty() )
    {
        return false;
    }
    timespec newestInput = { 0, 0 }, time;
    for ( const std::string &input : inputFiles )
    {
        if ( modificationTime( input, time ) && earlier( newestInput, time ) )
        {
            newestInput = time;
        }
    }
    for ( const std::string &output : outputFiles )
    {
        if ( !modificationTime( output, time ) || earlier( time, newestInput ) )
        {
            return false;
        }
    }
    return true;
}

// Keeps the order of the text and drops repeats after their first place: "10, 1-5x2, 3" gives 10,
// 1, 3, 5. The first bad item throws, so no partial list is returned.
std::vector<int> TavikImage::parseFrameList( const std::string &text )
{
    const auto fail = [&text]( const std::string &problem )
    { throw Tavik::InvalidArgumentException( "frame list \"" + text + "\": " + problem ); };
    const auto frameOf = [&]( const std::string &number )
    {
        int frame = 0;
        if ( !parseFrame( number, frame ) )
        {
            // Decides only the wording: digits that parseFrame refused must be out of range. A
            // lone "-" is excluded by name, because all_of holds for the empty rest after it.
            const bool numeric =
                !number.empty() &&
                std::all_of( number.begin() + ( number[0] == '-' ? 1 : 0 ), number.end(), isDigit ) &&
                number != "-";
            fail( "\"" + number + "\" " +
                  ( numeric ? "is beyond the frames there can be" : "is not a frame number" ) );
        }
        return frame;
    };

    std::vector<int> frames;
    std::unordered_set<int> seen;
    const auto add = [&]( int frame )
    {
        if ( seen.insert( frame ).second )
        {
            frames.push_back( frame );
        }
    };

    size_t start = 0;
    while ( true )
    {
        size_t comma = text.find( ',', start );
        std::string item =
            text.substr( start, comma == std::string::npos ? std::string::npos : comma - start );
        const size_t first = item.find_first_not_of( " \t" );
        item = first == std::string::npos ? std::string()
                                          : item.substr( first, item.find_last_not_of( " \t" ) - first + 1 );
        if ( item.empty() )
        {
            fail( text.find_first_not_of( " \t" ) == std::string::npos ? "names no frame"
                                                                       : "has an empty item" );
        }

        // The range's "-" is the first one that follows a digit, so that minus signs read as such.
        size_t dash = std::string::npos;
        // Starts at 1 because a leading "-" can only be a sign. In "-5--1" the dash at index 2
        // follows a digit, which leaves "-5" and "-1" as the ends.
        for ( size_t i = 1; i < item.size(); ++i )
        {
            if ( item[i] == '-' && isDigit( item[i - 1] ) )
            {
                dash = i;
                break;
            }
        }
        if ( dash == std::string::npos )
        {
            if ( item.find( 'x' ) != std::string::npos )
            {
                fail( "\"" + item + "\" has a step but is no range" );
            }
            add( frameOf( item ) );
        }
        else
        {
            const int from = frameOf( item.substr( 0, dash ) );
            std::string rest = item.substr( dash + 1 );
            long long step = 1;
            // The step is cut off before the range's end is read: "10x4" gives step 4 and end 10.
            const size_t x = rest.find( 'x' );
            if ( x != std::string::npos )
            {
                const std::string stepText = rest.substr( x + 1 );
                int value = 0;
                if ( !parseFrame( stepText, value ) )
                {
                    fail( "\"" + stepText + "\" is not a step" );
                }
                if ( value < 1 )
                {
                    fail( "the step " + stepText + " of " + item + " is below 1" );
                }
                step = value;
                rest = rest.substr( 0, x );
            }
            const int to = frameOf( rest );
            if ( to < from )
            {
                fail( "the range " + item + " runs backwards" );
            }
            // The end need not be hit: 1-10x4 has 9 / 4 + 1 = 3 frames, namely 1, 5 and 9.
            // Widening first keeps the difference of two far ends from overflowing int.
            const long long count = ( (long long)to - from ) / step + 1;
            // Checked before the loop, so a huge range is refused without being built. The check
            // at the end of each item keeps frames.size() within the limit, so the subtraction
            // cannot wrap. Frames already listed count again here.
            if ( count > (long long)( maxFrameListSize - frames.size() ) )
            {
                fail( "names more than " + std::to_string( maxFrameListSize ) + " frames" );
            }
            for ( long long frame = from; frame <= to; frame += step )
            {
                add( int( frame ) );
            }
        }
        // Catches single frames, which add does not limit.
        if ( frames.size() > maxFrameListSize )
        {
            fail( "names more than " + std::to_string( maxFrameListSize ) + " frames" );
        }
        if ( comma == std::string::npos )
        {
            break;
        }
        // After a trailing comma this is the end of the text, so the next item is empty and is
        // refused.
        start = comma + 1;
    }
    return frames;
}

// Takes a copy to sort. 5, 1, 3, 2, 3 gives "1-3, 5"; only runs of consecutive frames are joined,
// so 1, 3, 5 stays "1, 3, 5".
std::string TavikImage::frameListText( std::vector<int> frames )
{
    if ( frames.empty() )
    {
        return "none";
    }
    std::sort( frames.begin(), frames.end() );
    frames.erase( std::unique( frames.begin(), frames.end() ), frames.end() );
    std::string text;
    for ( size_t i = 0; i < frames.size(); )
    {
        // i and j are the first and last index of a run, and the next run begins after j.
        size_t j = i;
        while ( j + 1 < frames.size() && (long long)frames[j + 1] == (long long)frames[j] + 1 )
        {
            ++j;
        }
        text += ( text.empty() ? "" : ", " ) + std::to_string( frames[i] );
        if ( j > i )
        {
            text += "-" + std::to_string( frames[j] );
        }
        i = j + 1;
    }
    return text;
}
