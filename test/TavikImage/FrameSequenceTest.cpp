// Frame number fields in file names and frame lists, as tables of what users write.
#include "TavikImage/FrameSequence.h"

#include "Tavik/Exception.h"

#include <gtest/gtest.h>

#include "helpers/TestFiles.h"

#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>

using namespace TavikImage;

namespace
{

// Pins down how frame numbers are written into and read from file names, which frames are found on
// disk, when a frame's outputs count as current, and how frame lists are parsed and printed. Most
// tests walk a table of inputs and exact results, so a new case is usually one more row. Error
// tables compare the whole exception text, which means rewording a message also means editing its
// row here. The disk tests first create small files in a scratch directory of their own, then
// query them through patterns or paths built on that directory.
TEST( FramePatternTest, NamesFramesAsWritten )
{
    struct Case
    {
        std::string pattern;
        int frame;
        std::string name;
    };
    // The field width is a minimum that includes the minus sign: -5 in four places becomes -005,
    // while 123456 is written in full, not cut. A percent sign that doesn't form a %d field, as in
    // "50%." or "a%x", is ordinary text, and so are digits in a directory name such as "dir.v2".
    const std::vector<Case> cases = {
        { "plate.####.exr", 1001, "plate.1001.exr" },
        { "plate.####.exr", 7, "plate.0007.exr" },
        { "plate.####.exr", 123456, "plate.123456.exr" },
        { "plate.####.exr", -5, "plate.-005.exr" },
        { "plate.%04d.exr", 7, "plate.0007.exr" },
        { "plate.%04d.exr", -12, "plate.-012.exr" },
        { "plate.%d.exr", 7, "plate.7.exr" },
        { "plate.%d.exr", -7, "plate.-7.exr" },
        { "plate.@@@.exr", 7, "plate.007.exr" },
        { "plate.@.exr", 1001, "plate.1001.exr" },
        // A lone "#" pads nothing.
        { "plate.#.exr", 7, "plate.7.exr" },
        { "plate.#.exr", 0, "plate.0.exr" },
        { "dir.v2/plate_##", 3, "dir.v2/plate_03" },
        { "50%.##.exr", 3, "50%.03.exr" },
        { "a%x.%02d.exr", 3, "a%x.03.exr" },
        { "plain.exr", 3, "plain.exr" },
    };
    for ( const Case &c : cases )
    {
        SCOPED_TRACE( c.pattern + " frame " + std::to_string( c.frame ) );
        const FramePattern pattern( c.pattern );
        // The one row without a field is recognised by its literal text, so another plain name
        // added to the table would fail here unless this condition is changed too.
        EXPECT_EQ( pattern.isSequence(), c.pattern != "plain.exr" );
        EXPECT_EQ( pattern.fileName( c.frame ), c.name );
        int frame = 0;
        if ( pattern.isSequence() )
        {
            // Goes the other way, from the name just produced back to its number. The assertion
            // ends the test on a mismatch, so the next line never compares a frame that wasn't
            // read.
            ASSERT_TRUE( pattern.matches( c.name, frame ) );
            EXPECT_EQ( frame, c.frame );
        }
        else
        {
            EXPECT_FALSE( pattern.matches( c.name, frame ) );
        }
    }
}

TEST( FramePatternTest, MatchesOnlyTheOneWayOfWritingAFrame )
{
    struct Case
    {
        std::string pattern;
        std::string name;
    };
    // A name matches only if writing its number with the pattern would give that same name. With
    // four places, frame 7 is 0007, so 007, 7 and 00007 all fail, and frame -5 is -005, so -0005
    // fails. With a lone "#", 07 and -0 fail because those frames are written 7 and 0, and
    // 99999999999 doesn't fit an int. The last row shows that the directory must agree as well.
    const std::vector<Case> cases = {
        { "p.####.exr", "p.007.exr" },    { "p.####.exr", "p.7.exr" },        { "p.####.exr", "p.00007.exr" },
        { "p.####.exr", "p.0007.tif" },   { "p.####.exr", "q.0007.exr" },     { "p.####.exr", "p..exr" },
        { "p.####.exr", "p.-0005.exr" },  { "p.####.exr", "p.00a7.exr" },     { "p.#.exr", "p.07.exr" },
        { "p.#.exr", "p.-0.exr" },        { "p.#.exr", "p.99999999999.exr" }, { "p.####.exr", "p.+007.exr" },
        { "p.####.exr", "x/p.0007.exr" },
    };
    for ( const Case &c : cases )
    {
        SCOPED_TRACE( c.pattern + " / " + c.name );
        // An arbitrary starting value that no row contains. Finding it unchanged afterwards shows
        // that a failed match leaves the caller's variable alone.
        int frame = 12345;
        EXPECT_FALSE( FramePattern( c.pattern ).matches( c.name, frame ) );
        EXPECT_EQ( frame, 12345 );
    }
}

TEST( FramePatternTest, RefusesBadFieldsWithTheName )
{
    struct Case
    {
        std::string pattern;
        std::string message;
    };
    // Two touching runs of different characters, as in "##@@", count as two fields and not as one
    // of width four. The limit of ten places is the number of digits in 2147483647, the largest
    // int.
    const std::vector<Case> cases = {
        { "a.#.%04d.exr", "\"a.#.%04d.exr\" has more than one frame number field" },
        { "a.##@@.exr", "\"a.##@@.exr\" has more than one frame number field" },
        { "shot.##/a.exr", "\"shot.##/a.exr\" has its frame number field in a directory; only the file's own "
                           "name may have one" },
        { "a.%012d.exr", "\"a.%012d.exr\" pads frame numbers to 12 digits; 10 is the most" },
        { "a.###########.exr", "\"a.###########.exr\" pads frame numbers to 11 digits; 10 is the most" },
        { "a.%4d.exr", "\"a.%4d.exr\" pads frame numbers with blanks; %04d pads them with zeros" },
        { "a.%0d.exr", "\"a.%0d.exr\" has a frame number field of no digits (%0d)" },
    };
    for ( const Case &c : cases )
    {
        SCOPED_TRACE( c.pattern );
        try
        {
            // The constructor itself must throw, so a badly written pattern never becomes an
            // object. An exception of another type isn't caught below and fails the test through
            // the framework.
            FramePattern pattern( c.pattern );
            ADD_FAILURE() << "no exception";
        }
        catch ( const Tavik::InvalidArgumentException &e )
        {
            EXPECT_EQ( std::string( e.what() ), c.message );
        }
    }
}

TEST( FramePatternTest, FieldAloneIsMarked )
{
    // Directories are left out of the question, so "out/%04d" counts as a bare field. Any text
    // before or after the field in the file's own name makes the answer false, as does having no
    // field at all.
    EXPECT_TRUE( FramePattern( "#" ).fieldIsWholeName() );
    EXPECT_TRUE( FramePattern( "out/%04d" ).fieldIsWholeName() );
    EXPECT_FALSE( FramePattern( "#.exr" ).fieldIsWholeName() );
    EXPECT_FALSE( FramePattern( "a#" ).fieldIsWholeName() );
    EXPECT_FALSE( FramePattern( "a.exr" ).fieldIsWholeName() );
}

TEST( FramePatternTest, FindsTheFramesOnDisk )
{
    const std::filesystem::path dir = TestFiles::scratchDirectory( "disk" );
    // Creates a directory where a file for frame 9 would be, so its name fits the four-place
    // pattern but it must not be reported.
    std::filesystem::create_directories( dir / "p.0009.exr" );
    // The names are deliberately out of numeric order, while the expected lists are ascending.
    for ( const char *name : { "p.0003.exr", "p.-002.exr", "p.0010.exr", "p.10000.exr", "p.003.exr",
                               "p.0004.tif", "q.0005.exr", ".p.0006.exr" } )
    {
        std::ofstream( dir / name ) << "x";
    }
    // A directory of a matching name is no frame, nor are other paddings, extensions or prefixes.
    EXPECT_EQ( FramePattern( ( dir / "p.####.exr" ).string() ).framesOnDisk(),
               std::vector<int>( { -2, 3, 10, 10000 } ) );
    // With three places, 003 now fits and 0003 doesn't. 10000 appears under both patterns because
    // it is wider than either field and so is written without padding.
    EXPECT_EQ( FramePattern( ( dir / "p.###.exr" ).string() ).framesOnDisk(),
               std::vector<int>( { 3, 10000 } ) );
    // A directory that doesn't exist gives an empty list, not an exception. The line after it
    // shows that a name without a field also gives none, even though that very file exists.
    EXPECT_TRUE( FramePattern( ( dir / "none" / "p.####.exr" ).string() ).framesOnDisk().empty() );
    EXPECT_TRUE( FramePattern( ( dir / "p.0003.exr" ).string() ).framesOnDisk().empty() );
}

using TestFiles::scratchDirectory;

// The frames a run takes from disk: all of every sequence, holes at their common step filled in.
TEST( FramePatternTest, SequencesOnDiskGiveTheirFramesAtTheirStep )
{
    const std::filesystem::path dir = scratchDirectory( "sequences" );
    for ( const char *name : { "a.0001.exr", "a.0003.exr", "a.0009.exr", "b.0005.exr", "c.0010.exr",
                               "c.0020.exr", "c.0040.exr", "far.0.exr", "far.1.exr", "far.2000000000.exr" } )
    {
        std::ofstream( dir / name ) << "x";
    }
    const auto pattern = [&dir]( const char *name ) { return FramePattern( ( dir / name ).string() ); };
    struct Case
    {
        std::vector<FramePattern> patterns;
        std::vector<int> frames;
    };
    // The step is the largest one that reaches every frame found: 1, 3 and 9 have gaps of 2 and 6,
    // giving 2, and 10, 20 and 40 have gaps of 10 and 20, giving 10. Frame 5 of b already lies on
    // a's twos, so adding b changes nothing.
    const std::vector<Case> cases = {
        // 1, 3 and 9 are on twos: 5 and 7 are missing.
        { { pattern( "a.####.exr" ) }, { 1, 3, 5, 7, 9 } },
        { { pattern( "a.####.exr" ), pattern( "b.####.exr" ) }, { 1, 3, 5, 7, 9 } },
        { { pattern( "c.####.exr" ) }, { 10, 20, 30, 40 } },
        // Names that are no sequence are passed over.
        { { pattern( "b.####.exr" ), pattern( "b.0005.exr" ) }, { 5 } },
        { { pattern( "b.0005.exr" ) }, {} },
    };
    for ( const Case &c : cases )
    {
        // Takes the first pattern as the label, so every row needs at least one.
        SCOPED_TRACE( c.patterns.front().name() );
        EXPECT_EQ( framesOnDisk( c.patterns ), c.frames );
    }

    // One sequence with no files is an error even when another has some. For "far", the neighbours
    // 0 and 1 force a step of 1, so filling up to 2000000000 would give 2000000001 frames; the
    // limit has to stop that before the list is built.
    const struct
    {
        std::vector<FramePattern> patterns;
        std::string message;
    } errors[] = {
        { { pattern( "a.####.exr" ), pattern( "none.####.exr" ) },
          "no frames of \"" + ( dir / "none.####.exr" ).string() + "\" on disk" },
        { { pattern( "far.#.exr" ) },
          "the frames on disk run from 0 to 2000000000 at a step of 1, more than 10000000 frames" },
    };
    for ( const auto &e : errors )
    {
        try
        {
            framesOnDisk( e.patterns );
            ADD_FAILURE() << "no exception for " << e.message;
        }
        catch ( const Tavik::IOException &error )
        {
            EXPECT_EQ( std::string( error.what() ), e.message );
        }
    }
}

// A resumed run skips a frame only when every output exists and none is older than the newest input
// that exists.
TEST( FramePatternTest, UpToDateFramesHaveNoOutputOlderThanAnInput )
{
    const std::filesystem::path dir = scratchDirectory( "times" );
    const auto file = [&dir]( const char *name, int secondsFromNow )
    {
        const std::filesystem::path path = dir / name;
        // The temporary stream is closed at the end of this statement, before the time is set.
        // Writing afterwards would replace the chosen time with the current one.
        std::ofstream( path ) << "x";
        std::filesystem::last_write_time( path, std::filesystem::file_time_type::clock::now() +
                                                    std::chrono::seconds( secondsFromNow ) );
        return path.string();
    };
    // From oldest to newest the files run old input (-20), old output (-15), new input (-10), new
    // output (-5). Each call reads the clock afresh, and the five-second gaps keep this order
    // despite the small delays between calls.
    const std::string oldInput = file( "old.exr", -20 ), newInput = file( "new.exr", -10 );
    const std::string oldOutput = file( "out-old.exr", -15 ), newOutput = file( "out-new.exr", -5 );
    const std::string sameTime = dir / "same.exr";
    std::filesystem::copy_file( newInput, sameTime );
    // Copies the stored time instead of calling the helper with -10 again, since a second clock
    // reading would make the two files differ slightly and the equal-age case would no longer be
    // tested.
    std::filesystem::last_write_time( sameTime, std::filesystem::last_write_time( newInput ) );
    const std::string missing = ( dir / "missing.exr" ).string();

    struct Case
    {
        const char *what;
        std::vector<std::string> inputs, outputs;
        bool upToDate;
    };
    // The old output at -15 passes against the input at -20 alone but fails once the input at -10
    // joins it. Equal times count as current. With no inputs, existing outputs are enough, whereas
    // an empty output list is never up to date.
    const std::vector<Case> cases = {
        { "newer output", { oldInput, newInput }, { newOutput }, true },
        { "output older than one input", { oldInput, newInput }, { oldOutput }, false },
        { "one of two outputs older", { oldInput }, { newOutput, file( "out-older.exr", -30 ) }, false },
        { "output as old as the input", { newInput }, { sameTime }, true },
        { "missing output", { oldInput }, { newOutput, missing }, false },
        { "missing input is not counted", { missing, oldInput }, { oldOutput }, true },
        { "no inputs", {}, { oldOutput }, true },
        { "no outputs", { oldInput }, {}, false },
    };
    for ( const Case &c : cases )
    {
        EXPECT_EQ( frameUpToDate( c.inputs, c.outputs ), c.upToDate ) << c.what;
    }
}

TEST( FrameListTest, ExpandsItemsInOrder )
{
    struct Case
    {
        std::string list;
        std::vector<int> frames;
    };
    // A minus at the start of a number is its sign and the next one separates the range, so "-3-1"
    // runs from -3 to 1 and "-10--8" from -10 to -8. A step needn't land on the end: 1001-1010x4
    // stops at 1009 because 1013 is past it. Items keep their written order, and a frame named
    // twice appears once. The rows ending at 2147483647 guard against stepping past the end in
    // int, which would overflow.
    const std::vector<Case> cases = {
        { "1001", { 1001 } },
        { "1001-1004", { 1001, 1002, 1003, 1004 } },
        { "1001-1010x4", { 1001, 1005, 1009 } },
        { "1001-1009x4", { 1001, 1005, 1009 } },
        { "1,5,9-12", { 1, 5, 9, 10, 11, 12 } },
        { " 3 , 1 ", { 3, 1 } },
        { "-3", { -3 } },
        { "-3-1", { -3, -2, -1, 0, 1 } },
        { "-10--8", { -10, -9, -8 } },
        { "-10--1x4", { -10, -6, -2 } },
        { "5-5", { 5 } },
        { "1-3,2-5", { 1, 2, 3, 4, 5 } },
        { "2147483646-2147483647", { 2147483646, 2147483647 } },
        { "-2147483648", { INT_MIN } },
        { "0-2147483647x2147483647", { 0, 2147483647 } },
    };
    for ( const Case &c : cases )
    {
        SCOPED_TRACE( c.list );
        EXPECT_EQ( parseFrameList( c.list ), c.frames );
    }
}

TEST( FrameListTest, RefusesBadListsWithTheList )
{
    struct Case
    {
        std::string list;
        std::string message;
    };
    // An empty list and an empty item are reported differently. The step in "1-9x-2" is read as a
    // number and then refused for its value, unlike "a", which is no number. "0-20000000" names
    // 20000001 frames, and the last row spans 4294967296, a count that an int can't hold.
    const std::vector<Case> cases = {
        { "", "frame list \"\": names no frame" },
        { "1,,2", "frame list \"1,,2\": has an empty item" },
        { "1,", "frame list \"1,\": has an empty item" },
        { "a", "frame list \"a\": \"a\" is not a frame number" },
        { "1-b", "frame list \"1-b\": \"b\" is not a frame number" },
        { "1.5", "frame list \"1.5\": \"1.5\" is not a frame number" },
        { "1-", "frame list \"1-\": \"\" is not a frame number" },
        { "--1", "frame list \"--1\": \"--1\" is not a frame number" },
        { "9-1", "frame list \"9-1\": the range 9-1 runs backwards" },
        { "1-9x0", "frame list \"1-9x0\": the step 0 of 1-9x0 is below 1" },
        { "1-9x-2", "frame list \"1-9x-2\": the step -2 of 1-9x-2 is below 1" },
        { "1-9xa", "frame list \"1-9xa\": \"a\" is not a step" },
        { "5x2", "frame list \"5x2\": \"5x2\" has a step but is no range" },
        { "2147483648", "frame list \"2147483648\": \"2147483648\" is beyond the frames there can be" },
        { "0-20000000", "frame list \"0-20000000\": names more than 10000000 frames" },
        { "-2147483648-2147483647",
          "frame list \"-2147483648-2147483647\": names more than 10000000 frames" },
    };
    for ( const Case &c : cases )
    {
        SCOPED_TRACE( c.list );
        try
        {
            // The result is dropped because only the exception matters here.
            parseFrameList( c.list );
            ADD_FAILURE() << "no exception";
        }
        catch ( const Tavik::InvalidArgumentException &e )
        {
            EXPECT_EQ( std::string( e.what() ), c.message );
        }
    }
}

TEST( FrameListTest, TextFoldsRuns )
{
    EXPECT_EQ( frameListText( {} ), "none" );
    // Input may be unsorted and hold repeats: the text comes out ascending, with 1005 once and
    // 1007 to 1009 folded into one range.
    EXPECT_EQ( frameListText( { 1012, 1005, 1007, 1008, 1009, 1005 } ), "1005, 1007-1009, 1012" );
    EXPECT_EQ( frameListText( { -2, -1, 0, 3 } ), "-2-0, 3" );
    // Two neighbours are enough to make a range. The largest int is included because looking for a
    // following frame by adding one to it would overflow.
    EXPECT_EQ( frameListText( { INT_MAX, INT_MAX - 1 } ), "2147483646-2147483647" );
}

} // namespace
