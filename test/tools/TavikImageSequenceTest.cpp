// tavik-image over frame sequences: each frame's output is what the one-frame command writes, missing
// frames stop the run before it writes anything, failures stay with their frame, and an interrupted run
// resumes with only the frames it had not written.
#include "Tavik/CompoundParameter.h"
#include "Tavik/Reader.h"
#include "Tavik/SimpleTypedData.h"
#include "Tavik/TypedParameter.h"
#include "Tavik/VectorTypedData.h"
#include "Tavik/Writer.h"
#include "TavikImage/ImagePrimitive.h"

#include "helpers/StackDump.h"

#include <gtest/gtest.h>

#include "helpers/TestFiles.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

using namespace Imath;
using namespace Tavik;
using namespace TavikImage;
namespace fs = std::filesystem;

namespace
{

// The two literals join at compile time, so TAVIK_BINARY_DIR has to be defined as a quoted string.
const std::string g_tool = TAVIK_BINARY_DIR "/tools/tavik-image";
// SetUp writes frames 1 to this number. Several expected texts spell the 12 out, such as "1 of 12
// frames failed" and "12/12 frames", and the missing frames starting at 13 depend on it too.
const int g_frames = 12;

using TestFiles::readFile;

// The root is looked up and created on the first call and then kept, so every path in this program
// shares it.
fs::path scratch()
{
    static const fs::path dir = TestFiles::scratchRoot();
    return dir;
}

// tavik-image started with its standard output and error going to files.
class Process
{
public:
    // With `cpuSeconds`, the program is killed once it has used that much processor time.
    explicit Process( const std::vector<std::string> &args, int cpuSeconds = 0 )
    {
        // Numbers the runs of this test program, so that two processes alive or inspected at the
        // same time keep separate output files.
        static int counter = 0;
        const std::string stem = ( scratch() / ( "run" + std::to_string( counter++ ) ) ).string();
        m_out = stem + ".out";
        m_err = stem + ".err";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init( &actions );
        // An empty standard input: a program that reads it gets end of file instead of waiting on
        // the caller's terminal.
        posix_spawn_file_actions_addopen( &actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0 );
        posix_spawn_file_actions_addopen( &actions, STDOUT_FILENO, m_out.c_str(),
                                          O_WRONLY | O_CREAT | O_TRUNC, 0644 );
        posix_spawn_file_actions_addopen( &actions, STDERR_FILENO, m_err.c_str(),
                                          O_WRONLY | O_CREAT | O_TRUNC, 0644 );
        const std::string shell = "/bin/sh";
        // After sh -c and its script, the next argument becomes $0 and the rest "$@", so the
        // tool's path and its arguments pass through without any quoting. The limit survives exec,
        // and exec lets the tool take over the shell's pid, so that signals and the exit status
        // concern the tool itself.
        const std::string capped = "ulimit -t " + std::to_string( cpuSeconds ) + " && exec \"$0\" \"$@\"";
        // Holds pointers into shell, capped, g_tool and args, which all have to live until
        // posix_spawn has returned.
        std::vector<char *> argv;
        if ( cpuSeconds > 0 )
        {
            argv.push_back( const_cast<char *>( shell.c_str() ) );
            argv.push_back( const_cast<char *>( "-c" ) );
            argv.push_back( const_cast<char *>( capped.c_str() ) );
        }
        argv.push_back( const_cast<char *>( g_tool.c_str() ) );
        for ( const std::string &arg : args )
        {
            argv.push_back( const_cast<char *>( arg.c_str() ) );
        }
        argv.push_back( nullptr );
        // posix_spawn does not search PATH, so argv[0] is a full path in both forms: /bin/sh or
        // the tool.
        if ( posix_spawn( &m_pid, argv[0], &actions, nullptr, argv.data(), environ ) != 0 )
        {
            // A failed spawn leaves the pid unspecified; -1 keeps the destructor from signalling
            // some other process.
            m_pid = -1;
        }
        posix_spawn_file_actions_destroy( &actions );
    }

    // Covers a test that leaves early through an ASSERT: the child is killed and also reaped, so
    // neither a running program nor a zombie stays behind.
    ~Process()
    {
        if ( m_pid > 0 )
        {
            kill( m_pid, SIGKILL );
            waitpid( m_pid, nullptr, 0 );
        }
    }

    // For sending signals; valid until wait() has reaped the child, -1 from then on.
    pid_t pid() const { return m_pid; }

    // The exit status, or 128 plus the signal that ended it.
    int wait()
    {
        // A program that hangs is killed after its stacks are printed, so the caller then sees 128
        // + 9 = 137.
        const int status = StackDump::waitOrKill( m_pid, 120, "tavik-image still runs after 120 s and is killed" );
        // The child is reaped and the system may give its pid to another process, which the
        // destructor must not kill.
        m_pid = -1;
        return WIFEXITED( status ) ? WEXITSTATUS( status ) : 128 + WTERMSIG( status );
    }

    // The files are read anew at each call, so the text is complete only after wait().
    std::string out() const { return readFile( m_out ); }
    std::string err() const { return readFile( m_err ); }

private:
    // Positive exactly while there is a child that still has to be reaped.
    pid_t m_pid = -1;
    std::string m_out, m_err;
};

struct Result
{
    int status;
    std::string out, err;
};

// Runs the tool to its end before reading its output. With `cpuSeconds` a run that exceeds the
// limit dies by a signal, which shows as a status above 128.
Result run( const std::vector<std::string> &args, int cpuSeconds = 0 )
{
    Process process( args, cpuSeconds );
    const int status = process.wait();
    return { status, process.out(), process.err() };
}

// The processes whose parent is `parent`, with their command lines (arguments joined by blanks).
std::map<pid_t, std::string> childrenOf( pid_t parent )
{
    std::map<pid_t, std::string> children;
    for ( const fs::directory_entry &entry : fs::directory_iterator( "/proc" ) )
    {
        const std::string name = entry.path().filename().string();
        // Besides processes, /proc holds entries such as "meminfo"; only names made of digits are
        // pids.
        if ( name.find_first_not_of( "0123456789" ) != std::string::npos )
        {
            continue;
        }
        const std::string stat = readFile( entry.path() / "stat" );
        // The second field is the program's name in parentheses, which may itself contain blanks
        // or a ')'. Counting from the last ')' makes the state and the parent's pid the next two
        // fields whatever the name is.
        const size_t close = stat.rfind( ')' );
        // A process can end between the directory listing and this read; its text is then empty
        // and it is skipped.
        if ( close == std::string::npos )
        {
            continue;
        }
        std::istringstream fields( stat.substr( close + 1 ) );
        std::string state;
        long ppid = 0;
        fields >> state >> ppid;
        if ( ppid == parent )
        {
            // The kernel separates the arguments by null bytes and ends the last with one, so
            // after the replacement a blank follows every argument. A zombie has an empty command
            // line.
            std::string command = readFile( entry.path() / "cmdline" );
            std::replace( command.begin(), command.end(), '\0', ' ' );
            children[pid_t( std::stol( name ) )] = command;
        }
    }
    return children;
}

// Whether `pid` has ended (a zombie that no one reaped has).
bool ended( pid_t pid )
{
    // No such process gives an empty text and thus no ')'. For a zombie, "123 (sh) Z 1" has " Z "
    // right after the parenthesis.
    const std::string stat = readFile( "/proc/" + std::to_string( pid ) + "/stat" );
    const size_t close = stat.rfind( ')' );
    return close == std::string::npos || stat.compare( close + 1, 3, " Z " ) == 0;
}

// Float R, G, B, A that differ per pixel, channel and frame, over a data window inside the display.
ImagePrimitivePtr frameImage( int frame, float scale, int size = 24 )
{
    // With size 24 the data window runs from (1, 2) to (22, 21), 22 x 20 pixels, inside a display
    // window from 0 to 23. The uneven margins make a swapped or shifted axis visible.
    ImagePrimitivePtr image = new ImagePrimitive( Box2i( V2i( 1, 2 ), V2i( size - 2, size - 3 ) ),
                                                  Box2i( V2i( 0 ), V2i( size - 1 ) ) );
    const char *names[] = { "R", "G", "B", "A" };
    for ( int c = 0; c < 4; ++c )
    {
        std::vector<float> &values = image->createChannel<float>( names[c] )->writable();
        for ( size_t i = 0; i < values.size(); ++i )
        {
            // Pixel 3 of channel B in frame 1 gives 21 + 6 + 5 = 32, 32 % 23 = 9 and 9 / 16 =
            // 0.5625 times the scale. The largest value is 22 / 16 = 1.375 at scale 1, so a clamp
            // at 0.8 has something to do, and sixteenths are exact in a float.
            values[i] = scale * float( ( i * 7 + size_t( c ) * 3 + size_t( frame ) * 5 ) % 23 ) / 16.0f;
        }
    }
    return image;
}

// Sets the writer's OpenEXR options, so `file` is meant to end in .exr. Float channels keep the
// values at full precision. Writing over an existing frame is intended: later tests replace the
// plates of SetUp this way.
void writeImage( const ImagePrimitivePtr &image, const std::string &file )
{
    WriterPtr writer = Writer::create( image, file );
    writer->parameters()
        ->parameter<CompoundParameter>( "formatSettings" )
        ->parameter<CompoundParameter>( "openexr" )
        ->parameter<StringParameter>( "dataType" )
        ->setTypedValue( "float" );
    writer->write();
}

ImagePrimitivePtr readImage( const std::string &file )
{
    return runTimeCast<ImagePrimitive>( Reader::create( file )->read() );
}

// Same windows, channel names and values.
void expectSamePixels( const std::string &a, const std::string &b )
{
    SCOPED_TRACE( a + " against " + b );
    const ImagePrimitivePtr first = readImage( a ), second = readImage( b );
    // A fatal failure returns only from this helper; the calling test goes on, with the failure
    // recorded.
    ASSERT_TRUE( first && second );
    EXPECT_EQ( first->getDataWindow(), second->getDataWindow() );
    EXPECT_EQ( first->getDisplayWindow(), second->getDisplayWindow() );
    // With equal counts, finding each channel of the first image in the second proves that the
    // names are the same on both sides.
    ASSERT_EQ( first->channels.size(), second->channels.size() );
    for ( const auto &channel : first->channels )
    {
        const auto other = second->channels.find( channel.first );
        ASSERT_NE( other, second->channels.end() ) << channel.first;
        EXPECT_TRUE( channel.second->isEqualTo( other->second.get() ) ) << channel.first;
    }
}

// Frame 5 of "plate" becomes "plate.0005.exr", the name that "plate.####.exr" stands for. Sixteen
// characters hold any int with its sign.
std::string frameName( const fs::path &dir, const std::string &stem, int frame )
{
    char number[16];
    std::snprintf( number, sizeof( number ), "%04d", frame );
    return ( dir / ( stem + "." + number + ".exr" ) ).string();
}

// Gives each test a directory of its own with "in", holding the small frames "plate" 1 to 12, and
// an empty "out". The helpers build either the path of one frame or the pattern of a whole
// sequence, so a test can compare the two forms of a command.
class TavikImageSequenceTest : public testing::Test
{
protected:
    void SetUp() override
    {
        m_dir = scratch() / testing::UnitTest::GetInstance()->current_test_info()->name();
        // Files from an earlier run would be counted by outputsWritten() and could be taken for
        // finished frames by a resumed run.
        fs::remove_all( m_dir );
        fs::create_directories( m_dir / "in" );
        fs::create_directories( m_dir / "out" );
        for ( int frame = 1; frame <= g_frames; ++frame )
        {
            writeImage( frameImage( frame, 1.0f ), in( "plate", frame ) );
        }
    }

    std::string in( const std::string &stem, int frame ) const
    {
        return frameName( m_dir / "in", stem, frame );
    }
    std::string out( const std::string &stem, int frame ) const
    {
        return frameName( m_dir / "out", stem, frame );
    }
    // Four marks match the four digits that frameName() writes.
    std::string inPattern( const std::string &stem ) const
    {
        return ( m_dir / "in" / ( stem + ".####.exr" ) ).string();
    }
    // `field` replaces the frame number field, for testing other spellings such as "%04d" or
    // "@@@".
    std::string outPattern( const std::string &stem, const std::string &field = "####" ) const
    {
        return ( m_dir / "out" / ( stem + "." + field + ".exr" ) ).string();
    }
    // Lists everything in "out", hidden names included, so temporary files show up as well.
    // Sorted, because a directory is listed in no particular order.
    std::vector<std::string> outputsWritten() const
    {
        std::vector<std::string> names;
        for ( const fs::directory_entry &entry : fs::directory_iterator( m_dir / "out" ) )
        {
            names.push_back( entry.path().filename().string() );
        }
        std::sort( names.begin(), names.end() );
        return names;
    }

    fs::path m_dir;
};

// Each command is written once as a template and expanded twice: into one sequence run, and into a
// run for each frame. The pixels of the two must agree.
TEST_F( TavikImageSequenceTest, EveryFrameIsTheOneFrameCommandsOutput )
{
    for ( int frame = 1; frame <= g_frames; ++frame )
    {
        // Together with the plates these are three exposures for hdrmerge, with peaks of 1.375,
        // 5.5 and 22.
        writeImage( frameImage( frame, 4.0f ), in( "over", frame ) );
        writeImage( frameImage( frame, 16.0f ), in( "far", frame ) );
    }
    struct Case
    {
        std::string name;
        // The command with "IN" and "OUT" for its file names; IN2 and IN3 for further inputs.
        std::vector<std::string> args;
    };
    const std::vector<Case> cases = {
        { "lens",
          { "lens", "IN", "OUT", "--model", "BrownConrady", "--param", "k1=0.2", "--param", "k2=-0.05" } },
        { "clamp", { "clamp", "IN", "OUT", "--max", "0.8", "--min-to", "0.1" } },
        { "hdrmerge", { "hdrmerge", "OUT", "IN", "IN2", "IN3", "--data-type", "float" } },
    };
    // Which input sequence each placeholder stands for. "OUT" is not among them and is tested
    // first in both expansions.
    const std::map<std::string, std::string> stems = {
        { "IN", "plate" }, { "IN2", "over" }, { "IN3", "far" } };
    for ( const Case &c : cases )
    {
        SCOPED_TRACE( c.name );
        // Frames with their own field spellings: %04d for the output reads the same as ####.
        std::vector<std::string> sequence = { "--jobs", "3" };
        for ( const std::string &arg : c.args )
        {
            // Placeholders become patterns here; an argument that is no placeholder, such as
            // "k1=0.2", passes unchanged.
            sequence.push_back( arg == "OUT"         ? outPattern( c.name, "%04d" )
                                : stems.count( arg ) ? inPattern( stems.at( arg ) )
                                                     : arg );
        }
        const Result result = run( sequence );
        ASSERT_EQ( result.status, 0 ) << result.err;
        // Not a terminal: no progress bar.
        EXPECT_EQ( result.err, "" );

        for ( int frame = 1; frame <= g_frames; ++frame )
        {
            std::vector<std::string> single;
            for ( const std::string &arg : c.args )
            {
                // The same template with real file names. The "-single" stem keeps these files
                // apart from the sequence's own.
                single.push_back( arg == "OUT"         ? out( c.name + "-single", frame )
                                  : stems.count( arg ) ? in( stems.at( arg ), frame )
                                                       : arg );
            }
            ASSERT_EQ( run( single ).status, 0 );
            expectSamePixels( out( c.name, frame ), out( c.name + "-single", frame ) );
        }
    }
}

TEST_F( TavikImageSequenceTest, FrameListsChooseTheFrames )
{
    const Result result =
        run( { "clamp", inPattern( "plate" ), outPattern( "c", "@@@" ), "--frames", "2-10x4,12" } );
    ASSERT_EQ( result.status, 0 ) << result.err;
    // 2-10x4 steps by four through 2, 6 and 10, and 12 is added. The field "@@@" pads to three
    // digits.
    EXPECT_EQ( outputsWritten(),
               std::vector<std::string>( { "c.002.exr", "c.006.exr", "c.010.exr", "c.012.exr" } ) );

    // Frames for an output alone (a command without inputs), negative ones too.
    const Result ramp = run( { "ramp", ( m_dir / "out" / "r.#.exr" ).string(), "--points", "0:0,1:1",
                               "--resolution", "4,4", "--frames=-2-1" } );
    // "-2-1" is the range from -2 to 1, and a single # adds no padding, hence "r.-2.exr" and
    // "r.0.exr".
    ASSERT_EQ( ramp.status, 0 ) << ramp.err;
    EXPECT_TRUE( fs::exists( m_dir / "out" / "r.-2.exr" ) );
    EXPECT_TRUE( fs::exists( m_dir / "out" / "r.0.exr" ) );
    EXPECT_TRUE( fs::exists( m_dir / "out" / "r.1.exr" ) );
}

// The check covers the whole list first: frames 1 to 4 are there and could have been written by
// the time frame 5 was missed, yet the output directory must stay empty.
TEST_F( TavikImageSequenceTest, MissingFramesStopTheRunBeforeAnyOutput )
{
    fs::remove( in( "plate", 5 ) );
    fs::remove( in( "plate", 7 ) );
    fs::remove( in( "plate", 8 ) );
    const Result result = run( { "clamp", inPattern( "plate" ), outPattern( "c" ), "--jobs", "3" } );
    EXPECT_EQ( result.status, 2 );
    // Neighbouring missing frames are joined into a range: 5 stands alone, 7 and 8 become 7-8.
    EXPECT_EQ( result.err, "tavik-image: missing input frames: " + inPattern( "plate" ) +
                               " 5, 7-8 (--skip-missing runs the others)\n" );
    EXPECT_TRUE( outputsWritten().empty() );

    // Beyond the frames on disk, when asked for.
    const Result beyond = run( { "clamp", inPattern( "plate" ), outPattern( "c" ), "--frames", "10-14" } );
    EXPECT_EQ( beyond.status, 2 );
    // Frames 10 to 12 exist. The " (" after the range shows that the list of missing frames ends
    // with it.
    EXPECT_NE( beyond.err.find( " 13-14 (" ), std::string::npos ) << beyond.err;
    EXPECT_TRUE( outputsWritten().empty() );

    // The longest list there can be, nearly all of it missing: told from one listing of the
    // directory, not a look for every frame's file (which takes far longer than the cap).
    const Result huge =
        run( { "clamp", inPattern( "plate" ), outPattern( "c" ), "--frames", "1-10000000" }, 20 );
    // A run that used up its 20 seconds of processor time would have died by a signal and could
    // not return 2.
    EXPECT_EQ( huge.status, 2 );
    EXPECT_EQ( huge.err, "tavik-image: missing input frames: " + inPattern( "plate" ) +
                             " 5, 7-8, 13-10000000 (--skip-missing runs the others)\n" );
    EXPECT_TRUE( outputsWritten().empty() );

    const Result skipping = run( { "clamp", inPattern( "plate" ), outPattern( "c" ), "--skip-missing" } );
    EXPECT_EQ( skipping.status, 0 ) << skipping.err;
    // Twelve frames less the removed 5, 7 and 8 leaves nine.
    EXPECT_EQ( outputsWritten().size(), size_t( g_frames - 3 ) );
    EXPECT_FALSE( fs::exists( out( "c", 7 ) ) );
}

TEST_F( TavikImageSequenceTest, AFailedFrameIsOneLineAndTheOthersAreWritten )
{
    // The file still exists, so it passes the check for missing frames and fails only when the
    // frame is processed.
    std::ofstream( in( "plate", 4 ), std::ios::trunc ) << "not an image";
    const Result result = run( { "clamp", inPattern( "plate" ), outPattern( "c" ), "--jobs", "3" } );
    EXPECT_EQ( result.status, 2 );
    std::vector<std::string> lines;
    std::istringstream stream( result.err );
    for ( std::string line; std::getline( stream, line ); )
    {
        lines.push_back( line );
    }
    // One line for the frame and one for the summary; output from a frame's own process that came
    // through unmerged would add more.
    ASSERT_EQ( lines.size(), 2u ) << result.err;
    // rfind with position 0 can match only at the start, so this tests a prefix. The reason after
    // it is left open.
    EXPECT_EQ( lines[0].rfind( "tavik-image: frame 4 failed: ", 0 ), 0u ) << lines[0];
    EXPECT_EQ( lines[1], "tavik-image: 1 of 12 frames failed: 4" );
    EXPECT_EQ( outputsWritten().size(), size_t( g_frames - 1 ) );
}

// Each case breaks one rule about patterns or frame lists. Standard error is compared whole, so a
// further line, or a message from a frame that was started after all, fails the case.
TEST_F( TavikImageSequenceTest, MisuseIsRefusedBeforeAnyFrame )
{
    struct Case
    {
        std::vector<std::string> args;
        std::string message;
    };
    const std::string input = inPattern( "plate" );
    const std::vector<Case> cases = {
        { { "clamp", in( "plate", 1 ), out( "c", 1 ), "--frames", "1-3" },
          "tavik-image: --frames needs a file name with a frame number field (####, %04d or @)\n" },
        { { "clamp", input, out( "c", 1 ) },
          "tavik-image: the output \"" + out( "c", 1 ) +
              "\" needs a frame number field (####, %04d or @), or every frame would overwrite it\n" },
        { { "clamp", input, outPattern( "c" ), "--frames", "3-1" },
          "tavik-image: --frames: frame list \"3-1\": the range 3-1 runs backwards\n" },
        { { "clamp", input, outPattern( "c", "#.%04d" ) },
          "tavik-image: \"" + outPattern( "c", "#.%04d" ) + "\" has more than one frame number field\n" },
        { { "ramp", outPattern( "r" ) },
          "tavik-image: --frames is needed: no input names a sequence to take the "
          "frames from\n" },
        { { "clamp", ( m_dir / "in" / "none.####.exr" ).string(), outPattern( "c" ) },
          "tavik-image: no frames of \"" + ( m_dir / "in" / "none.####.exr" ).string() + "\" on disk\n" },
    };
    for ( const Case &c : cases )
    {
        // The second argument is the input, or the output for ramp, which has no input.
        SCOPED_TRACE( c.args[1] );
        const Result result = run( c.args );
        EXPECT_EQ( result.status, 2 );
        EXPECT_EQ( result.err, c.message );
        EXPECT_TRUE( outputsWritten().empty() );
    }
}

// Interrupts a run, resumes it, then changes one input and resumes again. Modification times tell
// which outputs were rewritten, and pixel comparisons with one-frame runs tell whether the results
// are right.
TEST_F( TavikImageSequenceTest, ResumeAfterAKillRedoesOnlyTheMissingFrames )
{
    // Large enough frames that the run is still going when it is killed.
    for ( int frame = 1; frame <= g_frames; ++frame )
    {
        // Replaces the 24-pixel plates of SetUp under the same names.
        writeImage( frameImage( frame, 1.0f, 384 ), in( "plate", frame ) );
    }
    // Shared by the interrupted and the resumed runs, which differ only in the added --resume.
    const std::vector<std::string> command = { "lens",
                                               inPattern( "plate" ),
                                               outPattern( "l" ),
                                               "--model",
                                               "BrownConrady",
                                               "--param",
                                               "k1=0.1",
                                               "--jobs",
                                               "2" };
    {
        Process process( command );
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds( 120 );
        // Waits for a finished frame before interrupting. With two jobs frames can finish out of
        // order, so frame 3 says nothing certain about 1 and 2; the loop after the kill records
        // what is really there.
        while ( !fs::exists( out( "l", 3 ) ) && std::chrono::steady_clock::now() < deadline )
        {
            std::this_thread::sleep_for( std::chrono::milliseconds( 5 ) );
        }
        ASSERT_TRUE( fs::exists( out( "l", 3 ) ) );
        kill( process.pid(), SIGTERM );
        // 128 + 15 = 143. The message checked next shows that the program noticed the signal and
        // reported it before ending.
        EXPECT_EQ( process.wait(), 128 + SIGTERM );
        EXPECT_NE( process.err().find( "interrupted with " ), std::string::npos ) << process.err();
    }
    // No frame is left half written under its own name.
    std::map<int, timespec> written;
    for ( int frame = 1; frame <= g_frames; ++frame )
    {
        struct stat status;
        if ( ::stat( out( "l", frame ).c_str(), &status ) == 0 )
        {
            // Kept to prove later that the resumed run left this file alone.
            written[frame] = status.st_mtim;
            EXPECT_TRUE( readImage( out( "l", frame ) ) ) << frame;
        }
    }
    // With all 12 frames written, the resumed run would have nothing to do and the test would show
    // nothing.
    ASSERT_LT( written.size(), size_t( g_frames ) ) << "the run ended before it was killed";
    // Nor under a temporary one.
    for ( const std::string &name : outputsWritten() )
    {
        // Relies on outputsWritten() listing hidden files too.
        EXPECT_NE( name[0], '.' ) << name;
    }

    // The argument list is extended in a copy, because `command` is used again for the second
    // resume.
    const Result resumed = run(
        [&]()
        {
            std::vector<std::string> args = command;
            args.push_back( "--resume" );
            return args;
        }() );
    ASSERT_EQ( resumed.status, 0 ) << resumed.err;
    for ( int frame = 1; frame <= g_frames; ++frame )
    {
        SCOPED_TRACE( frame );
        struct stat status;
        // After resuming, every frame has to exist, whichever of the two runs wrote it.
        ASSERT_EQ( ::stat( out( "l", frame ).c_str(), &status ), 0 );
        if ( written.count( frame ) )
        {
            // Seconds and nanoseconds both have to match; a rewrite within the same second would
            // change only the latter.
            EXPECT_EQ( status.st_mtim.tv_sec, written[frame].tv_sec );
            EXPECT_EQ( status.st_mtim.tv_nsec, written[frame].tv_nsec );
        }
    }
    // Each output as the one-frame command makes it.
    ASSERT_EQ( run( { "lens", in( "plate", g_frames ), out( "single", g_frames ), "--model", "BrownConrady",
                      "--param", "k1=0.1" } )
                   .status,
               0 );
    expectSamePixels( out( "l", g_frames ), out( "single", g_frames ) );
    if ( !written.empty() )
    {
        // The map is ordered by frame, so this is the lowest frame finished before the
        // interruption. Comparing it checks an output of the interrupted run itself.
        const int first = written.begin()->first;
        ASSERT_EQ( run( { "lens", in( "plate", first ), out( "single", first ), "--model", "BrownConrady",
                          "--param", "k1=0.1" } )
                       .status,
                   0 );
        expectSamePixels( out( "l", first ), out( "single", first ) );
    }

    // An input newer than its output makes the frame run again.
    writeImage( frameImage( 2, 2.0f, 384 ), in( "plate", 2 ) );
    // Frame 3 is the control: its input is unchanged, so its output must keep this time through
    // the next run, while frame 2 gets a later one.
    struct stat before;
    ::stat( out( "l", 3 ).c_str(), &before );
    ASSERT_EQ( run(
                   [&]()
                   {
                       std::vector<std::string> args = command;
                       args.push_back( "--resume" );
                       return args;
                   }() )
                   .status,
               0 );
    struct stat after2, after3;
    ::stat( out( "l", 2 ).c_str(), &after2 );
    ::stat( out( "l", 3 ).c_str(), &after3 );
    EXPECT_EQ( after3.st_mtim.tv_nsec, before.st_mtim.tv_nsec );
    // Spells out that frame 2 is strictly later than the recorded time: the seconds decide, and
    // the nanoseconds only when the seconds are equal.
    EXPECT_FALSE( after2.st_mtim.tv_sec < before.st_mtim.tv_sec ||
                  ( after2.st_mtim.tv_sec == before.st_mtim.tv_sec &&
                    after2.st_mtim.tv_nsec <= before.st_mtim.tv_nsec ) );
}

// A run killed outright (kill -9 gives it no chance to pass anything on) takes its frames with it,
// even frames that were stopped and so could neither finish nor act on a signal of their own.
TEST_F( TavikImageSequenceTest, AKilledRunTakesItsFramesWithIt )
{
    for ( int frame = 1; frame <= g_frames; ++frame )
    {
        // Larger frames take longer, which gives the polling below time to catch their processes
        // at work.
        writeImage( frameImage( frame, 1.0f, 384 ), in( "plate", frame ) );
    }
    Process process( { "lens", inPattern( "plate" ), outPattern( "l" ), "--model", "BrownConrady", "--param",
                       "k1=0.1", "--jobs", "4" } );
    // Frames that run this program anew: a child still between fork and exec has the run's own
    // command line, "--jobs" and all.
    std::vector<pid_t> frames;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds( 60 );
    // Two frame processes are enough, though up to four may run. The deadline turns a run that
    // never shows them into a failure instead of a hang.
    while ( frames.size() < 2 && std::chrono::steady_clock::now() < deadline )
    {
        // Each look starts over, since a process seen last time may have finished since.
        frames.clear();
        for ( const auto &child : childrenOf( process.pid() ) )
        {
            // The blanks around "lens" match it as a whole argument. A child that has already
            // ended has an empty command line and is passed over.
            if ( child.second.find( "--jobs" ) == std::string::npos &&
                 child.second.find( " lens " ) != std::string::npos )
            {
                frames.push_back( child.first );
            }
        }
        std::this_thread::sleep_for( std::chrono::milliseconds( 2 ) );
    }
    ASSERT_GE( frames.size(), 2u );
    for ( pid_t frame : frames )
    {
        // Stopped, they cannot finish by themselves before the run is killed, nor handle a signal
        // such as SIGTERM. SIGKILL still ends a stopped process.
        kill( frame, SIGSTOP );
    }
    kill( process.pid(), SIGKILL );
    EXPECT_EQ( process.wait(), 128 + SIGKILL );
    // The frames end some time after their parent, so they are given up to 20 seconds. Having lost
    // their parent they may remain as zombies for a while, which ended() accepts.
    const auto gone = std::chrono::steady_clock::now() + std::chrono::seconds( 20 );
    const auto allEnded = [&] { return std::all_of( frames.begin(), frames.end(), ended ); };
    while ( !allEnded() && std::chrono::steady_clock::now() < gone )
    {
        std::this_thread::sleep_for( std::chrono::milliseconds( 10 ) );
    }
    for ( pid_t frame : frames )
    {
        EXPECT_TRUE( ended( frame ) ) << "frame process " << frame << " outlived its run";
        // A frame that did outlive the run is still stopped and would stay so forever; this
        // removes it after the failure is recorded.
        kill( frame, SIGKILL );
    }
}

// With four jobs the frames can finish in any order, but their text has to be held back until it
// is their turn.
TEST_F( TavikImageSequenceTest, WhatFramesPrintComesInFrameOrder )
{
    const Result result = run( { "info", inPattern( "plate" ), "--jobs", "4" } );
    ASSERT_EQ( result.status, 0 ) << result.err;
    std::vector<std::string> names, expected;
    std::istringstream stream( result.out );
    for ( std::string line; std::getline( stream, line ); )
    {
        // Each frame's report starts with its file name at the margin and its details are
        // indented, so the unindented lines give the order of the frames.
        if ( !line.empty() && line[0] != ' ' )
        {
            names.push_back( line );
        }
    }
    for ( int frame = 1; frame <= g_frames; ++frame )
    {
        expected.push_back( in( "plate", frame ) );
    }
    EXPECT_EQ( names, expected ) << result.out;
}

TEST_F( TavikImageSequenceTest, ATerminalShowsProgress )
{
    int master = -1;
    // Gives the child a new terminal as standard input, output and error. Process cannot serve
    // here, since it sends them to files, for which no progress bar is drawn.
    const pid_t pid = forkpty( &master, nullptr, nullptr, nullptr );
    ASSERT_GE( pid, 0 );
    if ( pid == 0 )
    {
        const std::string input = inPattern( "plate" ), output = outPattern( "c" );
        execl( g_tool.c_str(), g_tool.c_str(), "clamp", input.c_str(), output.c_str(), "--jobs", "2",
               nullptr );
        // Reached only when execl fails. _exit ends the forked copy of the test program without
        // running its exit handlers or flushing its buffers a second time.
        _exit( 127 );
    }
    std::string text;
    char buffer[4096];
    ssize_t size;
    // The terminal's end reads EIO once the program has exited and closed it.
    while ( ( size = read( master, buffer, sizeof( buffer ) ) ) > 0 )
    {
        text.append( buffer, size_t( size ) );
    }
    close( master );
    int status = 0;
    // Comes after the reading loop: a child whose terminal output nobody reads would block once
    // the terminal's buffer is full, and would never end.
    waitpid( pid, &status, 0 );
    EXPECT_TRUE( WIFEXITED( status ) && WEXITSTATUS( status ) == 0 ) << text;
    EXPECT_NE( text.find( "/12 frames" ), std::string::npos ) << text;
    // The last state of the bar has to be drawn before it is erased, so the captured text must
    // contain the full count and, below, no time left.
    EXPECT_NE( text.find( "] 12/12 frames, " ), std::string::npos ) << text;
    EXPECT_NE( text.find( " frames/s, 0:00 left" ), std::string::npos ) << text;
    // The bar is gone at the end.
    EXPECT_EQ( text.substr( text.size() - 4 ), "\r\033[K" ) << text;
    // Drawing progress must not cost any frame: all 12 outputs are there.
    EXPECT_EQ( outputsWritten().size(), size_t( g_frames ) );
}

} // namespace
