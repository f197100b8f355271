// Drives the built tavik-image program as a user would: command lines, exit statuses, what it prints,
// and the files it writes, read back through the library and checked with OpenImageIO directly.
#include "Tavik/CompoundData.h"
#include "Tavik/MemoryIndexedIO.h"
#include "Tavik/Reader.h"
#include "Tavik/SimpleTypedData.h"
#include "Tavik/VectorTypedData.h"
#include "Tavik/Writer.h"
#include "TavikImage/DisplayDriverServerHeader.h"
#include "TavikImage/EnvMapSampler.h"
#include "TavikImage/ImagePrimitive.h"
#include "TavikImage/MedianCutSampler.h"

#include <OpenImageIO/imageio.h>
#include "helpers/StackDump.h"
#include "helpers/TestFiles.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace Imath;
using namespace Tavik;
using namespace TavikImage;
using nlohmann::json;

namespace
{

// TAVIK_BINARY_DIR has to be a string literal, because the path is joined by literal
// concatenation. The tool is started by this full path, so a PATH that a test sets changes which
// viewer the tool finds, not which tool runs.
const std::string g_tool = TAVIK_BINARY_DIR "/tools/tavik-image";
// The glyph and atlas commands need this font on the machine. The failure cases pass it too, so
// that the two-character text "ab" is what gets refused there and not the font.
const std::string g_font = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

// The root is asked for once, on the first call, and kept in a local static. Every test of the
// process therefore shares one directory, and files such as input.exr, made by the suite's set-up,
// can be found again by later tests.
std::filesystem::path scratch()
{
    static const std::filesystem::path dir = TestFiles::scratchRoot();
    return dir;
}

// Joins with the filesystem's slash operator, so `name` has to be relative: an absolute one would
// replace the scratch directory instead of being placed in it.
std::string path( const std::string &name )
{
    return ( scratch() / name ).string();
}

// A running tavik-image with pipes on its standard output and error.
class Process
{
public:
    // Starts the tool and returns at once. A program that cannot be executed shows only later, as
    // exit status 127 from wait(). Each `environment` entry is a whole NAME=VALUE string, added to
    // the inherited environment or replacing the variable of that name.
    explicit Process( const std::vector<std::string> &args, const std::vector<std::string> &environment = {} )
    {
        int out[2], err[2];
        if ( pipe( out ) != 0 || pipe( err ) != 0 )
        {
            throw std::runtime_error( "pipe failed" );
        }
        m_pid = fork();
        if ( m_pid == 0 )
        {
            // The child's output and error become the write ends of the two pipes. Its copies of
            // the read ends are closed, so that the parent alone holds them and a write after the
            // parent has closed them fails in the child.
            dup2( out[1], STDOUT_FILENO );
            dup2( err[1], STDERR_FILENO );
            close( out[0] );
            close( err[0] );
            for ( const std::string &variable : environment )
            {
                // putenv keeps the pointer and makes no copy. The strings outlive the call because
                // the child goes straight on to execv, which copies the environment for the new
                // program. Since this runs after the fork, the test process keeps its own
                // environment unchanged.
                putenv( const_cast<char *>( variable.c_str() ) );
            }
            std::vector<char *> argv;
            argv.push_back( const_cast<char *>( g_tool.c_str() ) );
            for ( const std::string &arg : args )
            {
                argv.push_back( const_cast<char *>( arg.c_str() ) );
            }
            // execv finds the end of the argument list by this null pointer; the list carries no
            // count.
            argv.push_back( nullptr );
            execv( g_tool.c_str(), argv.data() );
            // Reached only when execv failed. _exit skips the exit handlers and the flushing of
            // stdio buffers that the child inherited, which would otherwise print the test
            // program's pending output twice. 127 is the status shells use for a command that
            // could not be found.
            _exit( 127 );
        }
        // The parent has to give up its copies of the write ends. While any write end is open, a
        // read never reports end of file, so pump() would see no end and wait() would run into its
        // time-out even after the program had finished.
        close( out[1] );
        close( err[1] );
        m_out = out[0];
        m_err = err[0];
    }

    ~Process()
    {
        // Covers a process that was not waited for, as when a failed ASSERT leaves the test early.
        // After wait() the pid is -1 and this is skipped. The waitpid after the kill reaps the
        // child, so no zombie stays behind.
        if ( m_pid > 0 )
        {
            kill( m_pid, SIGKILL );
            waitpid( m_pid, nullptr, 0 );
        }
        closeFd( m_out );
        closeFd( m_err );
    }

    // Reads until standard output holds a whole line, and returns it.
    std::string readLine( int timeoutSeconds = 30 )
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds( timeoutSeconds );
        while ( m_outText.find( '\n', m_lineStart ) == std::string::npos )
        {
            // An empty string is returned when the time runs out or both pipes have closed first.
            // Callers compare the line with the text they expect, so either case fails there, and
            // they print err() to show why. A last piece without a newline is not returned.
            if ( !pump( deadline ) )
            {
                return std::string();
            }
        }
        const size_t end = m_outText.find( '\n', m_lineStart );
        const std::string line = m_outText.substr( m_lineStart, end - m_lineStart );
        // Moves past the newline, so the next call starts at the following line. The text itself
        // stays in m_outText, and out() still returns everything from the beginning.
        m_lineStart = end + 1;
        return line;
    }

    // Waits for the end (killing the program after the time-out) and returns its exit status.
    int wait( int timeoutSeconds = 60 )
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds( timeoutSeconds );
        // The loop ends when both pipes have closed, not when the process exits, and it keeps
        // reading both meanwhile. Without that reading, a program that prints more than a pipe
        // holds would block in its write and never reach its end.
        while ( pump( deadline ) )
        {
        }
        // pump() returns false both for closed pipes and for a passed deadline. The clock tells
        // the two apart, so the stacks are printed and the processes killed only when time has run
        // out.
        if ( std::chrono::steady_clock::now() >= deadline )
        {
            StackDump::printStacks( m_pid, "tavik-image still runs after " + std::to_string( timeoutSeconds ) +
                                               " s and is killed" );
            // Every process that processTree reports is killed, not just the tool. A child of the
            // tool, such as a viewer it started, may have inherited the pipes and would otherwise
            // live on.
            for ( pid_t pid : StackDump::processTree( m_pid ) )
            {
                kill( pid, SIGKILL );
            }
        }
        int status = 0;
        waitpid( m_pid, &status, 0 );
        // Marks the child as reaped, so that the destructor neither signals nor waits for a pid
        // the system may since have given to another process.
        m_pid = -1;
        // A normal exit gives the program's own status. Death by a signal gives 128 plus its
        // number, as shells report it: SIGTERM (15) becomes 143 and SIGKILL (9) becomes 137. A
        // test that expects 0 after SIGTERM thereby also checks that the program handled the
        // signal.
        return WIFEXITED( status ) ? WEXITSTATUS( status ) : 128 + WTERMSIG( status );
    }

    // Sends the signal and returns without waiting for its effect; a wait() that follows collects
    // the outcome. It has to come before wait(), which resets the pid.
    void signal( int number ) { kill( m_pid, number ); }
    pid_t pid() const { return m_pid; }
    // True while the program runs (it has neither ended nor been reaped).
    bool running() const { return m_pid > 0 && waitpid( m_pid, nullptr, WNOHANG ) == 0; }
    // Takes in what the program has written so far, for up to `milliseconds`.
    void drain( int milliseconds )
    {
        // One pump is one poll, so this returns as soon as something arrives and takes at most
        // 4096 bytes from each pipe. Callers that wait for a certain text or state call it in a
        // loop with a deadline of their own. With both pipes closed it returns at once.
        pump( std::chrono::steady_clock::now() + std::chrono::milliseconds( milliseconds ) );
    }

    const std::string &out() const { return m_outText; }
    const std::string &err() const { return m_errText; }

private:
    // Takes the descriptor by reference and sets it to -1, which the rest of the class reads as
    // "closed". This makes a second call do nothing, so the destructor can call it whether or not
    // pump() has already met the end of the stream.
    static void closeFd( int &fd )
    {
        if ( fd >= 0 )
        {
            close( fd );
            fd = -1;
        }
    }

    // Reads what is there; false once both pipes are closed or the deadline has passed.
    bool pump( std::chrono::steady_clock::time_point deadline )
    {
        if ( m_out < 0 && m_err < 0 )
        {
            return false;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now() );
        // This has to return before poll, for which a negative time-out means to wait without
        // limit.
        if ( left.count() <= 0 )
        {
            return false;
        }
        // poll passes over an entry whose descriptor is negative and reports no events for it. One
        // pipe can therefore close early while the other is still being read.
        pollfd fds[2] = { { m_out, POLLIN, 0 }, { m_err, POLLIN, 0 } };
        if ( poll( fds, 2, int( left.count() ) ) <= 0 )
        {
            return false;
        }
        readFrom( fds[0], m_out, m_outText );
        readFrom( fds[1], m_err, m_errText );
        return true;
    }

    static void readFrom( const pollfd &fd, int &handle, std::string &text )
    {
        // POLLHUP counts as readable: once the writer has gone, poll may report that alone, and
        // only a read then returns the remaining bytes and, after them, the 0 that closes the
        // handle below. Ignoring it would make pump() spin until its deadline.
        if ( handle < 0 || !( fd.revents & ( POLLIN | POLLHUP | POLLERR ) ) )
        {
            return;
        }
        char buffer[4096];
        // A single read per poll. poll has just reported the descriptor ready, so the read does
        // not block; whatever exceeds the buffer stays in the pipe for the next round.
        const ssize_t n = read( handle, buffer, sizeof( buffer ) );
        if ( n <= 0 )
        {
            closeFd( handle );
            return;
        }
        text.append( buffer, size_t( n ) );
    }

    // The child's pid, or -1 once wait() has reaped it.
    pid_t m_pid = -1;
    int m_out = -1;
    int m_err = -1;
    // Everything read so far, including the lines that readLine() has already returned.
    std::string m_outText;
    std::string m_errText;
    // Index in m_outText of the first character that readLine() has not returned yet.
    size_t m_lineStart = 0;
};

// What one finished command left behind. `status` is encoded as Process::wait() returns it, so in
// these tests 0 is success, 1 a difference found by diff, 2 a failure, and 128 or more a death by
// signal.
struct Result
{
    int status;
    std::string out;
    std::string err;
};

// Runs a command to its end under wait()'s default limit of 60 seconds. The texts are read after
// wait() has drained both pipes, so they are complete. Servers, which have to be talked to while
// they run, use Process directly.
Result run( const std::vector<std::string> &args, const std::vector<std::string> &environment = {} )
{
    Process process( args, environment );
    const int status = process.wait();
    return { status, process.out(), process.err() };
}

// Puts a space before each argument, so the text begins with one and an empty list gives an empty
// text. It adds no quoting and serves only the trace messages that tell which case of a table
// failed.
std::string joinedArgs( const std::vector<std::string> &args )
{
    std::string text;
    for ( const std::string &arg : args )
    {
        text += " " + arg;
    }
    return text;
}

// An image of float channels R, G, B and A whose values differ per pixel and channel, with a data
// window inside its display window.
ImagePrimitivePtr testImage( const Box2i &display = Box2i( V2i( 0 ), V2i( 15, 11 ) ),
                             const Box2i &data = Box2i( V2i( 2, 1 ), V2i( 13, 10 ) ) )
{
    // The constructor takes the data window first, while this function takes the display window
    // first. By default the data is 12 x 10 pixels (120 values per channel) inside a display of 16
    // x 12 (192 pixels); the figures expected of diff and serve rest on these sizes.
    ImagePrimitivePtr image = new ImagePrimitive( data, display );
    const std::vector<std::string> names = { "R", "G", "B", "A" };
    for ( size_t c = 0; c < names.size(); ++c )
    {
        std::vector<float> &values = image->createChannel<float>( names[c] )->writable();
        // The values depend only on index and channel, so each call makes the same image. R at
        // pixel 1 is 7 / 17 * 1.5 = 0.618 and G at pixel 0 is 3 / 17 * 1.5 = 0.265. The largest is
        // 16 / 17 * 1.5 = 1.41, so some values lie above 1.
        for ( size_t i = 0; i < values.size(); ++i )
        {
            // Sixteenths of 1.5 / 17: not one of them is exact in half precision but 0.
            values[i] = float( ( i * 7 + c * 3 ) % 17 ) / 17.0f * 1.5f;
        }
    }
    return image;
}

// Writes through the library, so that inputs do not depend on the command under test. `dataType`
// goes into the "openexr" settings alone; for another format it has no effect. The default float
// stores the values as they are, which the comparisons at a limit of 0 need.
void writeImage( const ImagePrimitivePtr &image, const std::string &file,
                 const std::string &dataType = "float" )
{
    WriterPtr writer = Writer::create( image, file );
    if ( CompoundParameter *settings =
             writer->parameters()->parameter<CompoundParameter>( "formatSettings" ) )
    {
        settings->parameter<CompoundParameter>( "openexr" )
            ->parameter<StringParameter>( "dataType" )
            ->setTypedValue( dataType );
    }
    writer->write();
}

// Reads in this process and not through the tool, so checking what a command wrote does not rest
// on that same command.
ImagePrimitivePtr readImage( const std::string &file )
{
    return runTimeCast<ImagePrimitive>( Reader::create( file )->read() );
}

// The reference points into the image, which has to stay alive while it is used. A channel that is
// absent or not float throws, which gtest reports as a failure of the running test, instead of
// handing back values that would compare as equal by accident.
const std::vector<float> &channel( const ImagePrimitivePtr &image, const std::string &name )
{
    const FloatVectorData *data = image->getChannel<float>( name );
    if ( !data )
    {
        throw std::runtime_error( "no float channel " + name );
    }
    return data->readable();
}

// What OpenImageIO itself says about a file.
OIIO::ImageSpec fileSpec( const std::string &file )
{
    std::unique_ptr<OIIO::ImageInput> input = OIIO::ImageInput::open( file );
    if ( !input )
    {
        throw std::runtime_error( "OpenImageIO cannot open " + file + ": " + OIIO::geterror() );
    }
    // Returned by value: the spec belongs to `input`, which is destroyed when this function
    // returns.
    return input->spec();
}

// Returns the whole array that info prints, with one entry per file, which is why callers go on
// with [0]["header"]. A failed command throws with its error text, so a test stops there and not
// at a confusing JSON parse error.
json infoJson( const std::string &file )
{
    const Result info = run( { "info", "--json", file } );
    if ( info.status != 0 )
    {
        throw std::runtime_error( "info failed: " + info.err );
    }
    return json::parse( info.out );
}

class TavikImageToolTest : public testing::Test
{
protected:
    // Runs once, before the first test of the suite. input.exr and brighter.exr are shared from
    // then on, so tests may read but must not overwrite them.
    static void SetUpTestSuite()
    {
        ::writeImage( testImage(), path( "input.exr" ) );
        ImagePrimitivePtr other = testImage();
        std::vector<float> &g = other->getChannel<float>( "G" )->writable();
        for ( float &v : g )
        {
            // Adds exactly 0.5 to each of the 120 data pixels of G and leaves the other channels
            // alone. The diff test derives its expected RMS from this amount and this pixel count.
            v += 0.5f;
        }
        ::writeImage( other, path( "brighter.exr" ) );
    }
};

TEST_F( TavikImageToolTest, FailuresAreOneLineOnStandardErrorWithStatusTwo )
{
    const std::string input = path( "input.exr" );
    const std::string output = path( "failure-output.exr" );
    // Inputs that never end: read, they would hang the command.
    const std::string fifo = path( "fifo.exr" );
    // mkfifo fails when the name exists, so one left by an earlier run has to go first.
    std::filesystem::remove( fifo );
    ASSERT_EQ( mkfifo( fifo.c_str(), 0644 ), 0 );
    const std::string missingDirectory = path( "no-such-directory" );
    // The directory has to be absent at the start, both for the "does not exist" messages and for
    // the check afterwards that no failing command made it.
    std::filesystem::remove_all( missingDirectory );
    // Images the image writer does not take, kept in the object store, which takes any: the writer
    // says why, where the registry would say only that no writer takes them.
    const ImagePrimitivePtr mixed = testImage();
    // The replacement has as many values as the float channel it replaces, so the image differs
    // from a writable one in its mix of types and not in a channel of the wrong length.
    mixed->channels["A"] =
        new HalfVectorData( std::vector<half>( mixed->getChannel<float>( "A" )->readable().size() ) );
    const ImagePrimitivePtr depth = testImage();
    depth->channels["Z"] =
        new HalfVectorData( std::vector<half>( depth->getChannel<float>( "A" )->readable().size() ) );
    const std::string mixedFile = path( "mixed-types.tvo" ), depthFile = path( "half-depth.tvo" ),
                      emptyFile = path( "no-channels.tvo" );
    Writer::create( mixed, mixedFile )->write();
    Writer::create( depth, depthFile )->write();
    Writer::create( new ImagePrimitive( Box2i( V2i( 0 ), V2i( 3 ) ), Box2i( V2i( 0 ), V2i( 3 ) ) ),
                    emptyFile )
        ->write();
    struct Case
    {
        // `args` is the command line after the program's name. `fragment` need only occur
        // somewhere in standard error, so a case can leave out parts of a message that other code
        // words.
        std::vector<std::string> args;
        std::string fragment;
    };
    const std::vector<Case> cases = {
        { {}, "A subcommand is required" },
        { { "convert", mixedFile, output },
          "TavikImage::ImageWriter : Image must have channels of the same type." },
        // PNG holds no Z, but a file holds one type.
        { { "convert", depthFile, path( "failure-output.png" ) },
          "TavikImage::ImageWriter : Image must have channels of the same type." },
        { { "convert", emptyFile, output },
          "TavikImage::ImageWriter : No valid channels were specified for the file format \"openexr\"." },
        { { "crop", input, output }, "--box is required" },
        { { "crop", input, output, "--box", "1,2,3" },
          "--box takes 4 comma-separated integers, not \"1,2,3\"" },
        { { "crop", input, output, "--box", "1,2,x,4" }, "--box: \"x\" is not an integer" },
        { { "crop", input, output, "--box", "20,20,30,30" },
          "ImageCropOp: Crop box does not overlap the display window" },
        { { "convert", path( "missing.exr" ), output }, "Failed to open file" },
        { { "convert", input, output, "--data-type", "uint8" },
          "TavikImage::ImageWriter : openexr files cannot hold the data type \"uint8\" (they hold half, "
          "float)" },
        // The writer's "openexr" entry offers double for older callers, but OpenEXR has no double pixels.
        { { "convert", input, output, "--data-type", "double" },
          "openexr files cannot hold the data type \"double\" (they hold half, float)" },
        { { "convert", input, path( "out.png" ), "--data-type", "float" },
          "png files cannot hold the data type \"float\" (they hold uint8, uint16)" },
        { { "convert", input, path( "out.png" ), "--compression", "piz" },
          "the writer has no compression setting for png files" },
        { { "convert", input, output, "--channels", "R,X" },
          "--channels: \"" + input + "\" has no channel \"X\" (it has R, G, B, A)" },
        { { "clamp", input, output, "--min", "2", "--max", "1" }, "--min 2 is above --max 1" },
        { { "luminance", input, output, "--channel", "R" },
          "--channel R names a colour channel, which is removed once the luminance is made" },
        { { "ramp", output, "--points", "0:0" },
          "--points: the linear basis takes at least 2 points, not 1" },
        { { "ramp", output, "--points", "0:0,0.5:0.5,1:1", "--basis", "catmullrom" },
          "--points: the catmullrom basis takes at least 4 points, not 3 (give the first and last points "
          "twice to reach them)" },
        { { "ramp", output, "--color-points", "0:0:0:0,1:1:1:1,2:2:2:2", "--basis", "bezier" },
          "--color-points: the bezier basis takes 4, 7, 10 ... points, not 3" },
        { { "convert", input, output, "--compression", "lzma" },
          "the writer does not know the compression \"lzma\" for openexr files (it knows none, rle, zips, "
          "zip, piz, pxr24, b44, b44a, dwaa, dwab)" },
        { { "convert", input, path( "out.png" ), "--data-type", "uint7" },
          "the writer does not know the data type \"uint7\"" },
        { { "convert", input, output, "--quality", "50" },
          "the writer has no quality setting for openexr files" },
        { { "clamp", input, output, "--channels", "R,,G" }, "--channels: \"R,,G\" holds an empty name" },
        { { "clamp", input, output, "--channels", "Q" }, "Channel \"Q\" is invalid" },
        { { "lens", input, output, "--model", "NoSuchModel" }, "NoSuchModel" },
        { { "lens", input, output, "--model", "BrownConrady", "--param", "k1" },
          "--param takes NAME=VALUE, not \"k1\"" },
        { { "ramp", output }, "ramp takes either --points or --color-points" },
        { { "ramp", output, "--points", "0:0,1" },
          "--points takes points of 2 numbers separated by \":\", not \"1\"" },
        { { "glyph", g_font, "ab", output }, "glyph takes one character of code 0 to 127, not \"ab\"" },
        { { "diff", input, path( "missing.exr" ) }, "Failed to open file" },
        { { "diff", input, input, "--max-error", "-1" },
          "--max-error: -1 is negative, so even identical images would differ" },
        { { "diff", input, input, "--max-error", "nan" },
          "--max-error: nan is not a number; the limit is an RMS error of 0 or more" },
        { { "ramp", output, "--points", "0:0", "--basis", "constant" },
          "--points: the constant basis takes at least 2 points, not 1" },
        { { "info", "/dev/zero" }, "Failed to open file \"/dev/zero\". It is not a regular file." },
        { { "convert", "/dev/zero", output },
          "Failed to open file \"/dev/zero\". It is not a regular file." },
        { { "info", fifo }, "Failed to open file \"" + fifo + "\". It is not a regular file." },
        { { "convert", fifo, output }, "Failed to open file \"" + fifo + "\". It is not a regular file." },
        { { "glyph", fifo, "a", output }, "Cannot read font \"" + fifo + "\": It is not a regular file." },
        { { "convert", input, missingDirectory + "/out.exr" },
          "the directory \"" + missingDirectory + "\" of the output \"" + missingDirectory +
              "/out.exr\" does not exist (--make-dirs makes it)" },
        { { "ramp", missingDirectory + "/sub/r.exr", "--points", "0:0,1:1" },
          "the directory \"" + missingDirectory + "/sub\" of the output \"" + missingDirectory +
              "/sub/r.exr\" does not exist (--make-dirs makes it)" },
        { { "serve", "--port", "1", "--port-range", "2-3" }, "serve takes --port or --port-range, not both" },
        { { "serve", "--allow-type", "NoSuchDriver" },
          "--allow-type: no display driver \"NoSuchDriver\" is registered" },
        // Nothing listens on port 1 of the loopback interface.
        { { "send", input, "--host", "127.0.0.1", "--port", "1" },
          "Could not connect to remote display driver server : " },
        { { "send", input, "--host", "127.0.0.1", "--port", "1", "--param", "displayPort=2" },
          "--param displayPort is set by its own option" },
    };
    for ( const Case &c : cases )
    {
        SCOPED_TRACE( joinedArgs( c.args ) );
        const Result result = run( c.args );
        EXPECT_EQ( result.status, 2 );
        // rfind with position 0 looks at the very start only, which makes it a "begins with" test.
        // The same form is used for the prefixes in the tests below.
        EXPECT_EQ( result.err.rfind( "tavik-image: ", 0 ), 0u ) << result.err;
        EXPECT_NE( result.err.find( c.fragment ), std::string::npos ) << result.err;
        // The first newline has to be the last character, so there is exactly one line and it is
        // ended. An empty text would pass this check alone, since both sides then equal npos; the
        // prefix check above rules that out.
        EXPECT_EQ( result.err.find( '\n' ), result.err.size() - 1 ) << "not one line: " << result.err;
        EXPECT_EQ( result.out, "" );
    }
    // Checked once all cases have run. The commands that name these outputs fail at different
    // stages, from parsing options to writing, and none of them may leave a partial file behind.
    EXPECT_FALSE( std::filesystem::exists( output ) );
    EXPECT_FALSE( std::filesystem::exists( path( "failure-output.png" ) ) );
    EXPECT_FALSE( std::filesystem::exists( missingDirectory ) );

    // Asked for, the directories are made.
    const Result made = run( { "convert", input, missingDirectory + "/sub/out.exr", "--make-dirs" } );
    EXPECT_EQ( made.status, 0 ) << made.err;
    EXPECT_TRUE( std::filesystem::is_regular_file( missingDirectory + "/sub/out.exr" ) );
}

// The commands that `tavik-image --help` lists, in its order: the names that open the lines of its
// subcommand section.
std::vector<std::string> listedCommands()
{
    const Result help = run( { "--help" } );
    // An EXPECT and not an ASSERT, because an ASSERT returns without a value and so cannot be used
    // in a function that returns something. After a failed --help the list comes out empty, which
    // the caller notices.
    EXPECT_EQ( help.status, 0 ) << help.err;
    std::vector<std::string> commands;
    std::istringstream lines( help.out );
    std::string line;
    bool inSection = false;
    while ( std::getline( lines, line ) )
    {
        std::string lower = line;
        // The heading is compared in lower case, so its capitals do not matter. The lambda takes
        // unsigned char because tolower is undefined for negative values, which a plain char can
        // have.
        std::transform( lower.begin(), lower.end(), lower.begin(),
                        []( unsigned char c ) { return std::tolower( c ); } );
        if ( lower == "subcommands:" )
        {
            inSection = true;
            continue;
        }
        if ( !inSection )
        {
            continue;
        }
        // The section ends at the first empty or unindented line, so the text after the commands
        // is not taken for more of them.
        if ( line.empty() || line[0] != ' ' )
        {
            break;
        }
        // A command's name starts in the third column, after two spaces. A blank in that column
        // means a line indented further.
        if ( line.size() < 3 || line[2] == ' ' )
        {
            continue; // a description carried over from the line above
        }
        std::istringstream words( line );
        std::string name;
        words >> name;
        commands.push_back( name );
    }
    return commands;
}

TEST_F( TavikImageToolTest, EveryCommandHasHelp )
{
    const std::vector<std::string> commands = listedCommands();
    // Those a user meets first, so that a help text that lists nothing cannot pass.
    for ( const char *expected : { "info", "convert", "crop", "serve", "colorspaces", "view", "version" } )
    {
        EXPECT_NE( std::find( commands.begin(), commands.end(), expected ), commands.end() )
            << expected << " is not listed by --help";
    }
    // The commands come from the tool's own listing, so a new subcommand is covered without a
    // change here. The fixed names above guard the other side: if the listing were read wrongly
    // and came out empty, this loop would check nothing.
    for ( const std::string &command : commands )
    {
        SCOPED_TRACE( command );
        const Result result = run( { command, "--help" } );
        EXPECT_EQ( result.status, 0 );
        EXPECT_NE( result.out.find( std::string( "Usage: tavik-image " ) + command ), std::string::npos )
            << result.out;
    }
    // What a user needs and cannot guess: the lens models and their parameters (from the registry),
    // the merge's extra channel and bracket order, the bases that need repeated end points, and what
    // the lights' directions and colours mean.
    const std::vector<std::pair<std::string, std::vector<std::string>>> texts = {
        { "lens", { "BrownConrady:", "k1 (default 0) = The first radial coefficient", "cx (default 0.5)" } },
        { "hdrmerge", { "channel A holding the sum of the weights", "darkest (least exposed) first" } },
        { "ramp", { "give the first and last points twice", "each is given three times" } },
        { "envlights", { "\"direction\" is the unit vector", "\"color\" is the area's share" } },
        { "convert", { "one part is read (see --subimage)" } },
    };
    for ( const auto &text : texts )
    {
        const Result help = run( { text.first, "--help" } );
        // Each fragment has to appear unbroken, so help text that is rewrapped in the middle of
        // one fails here although its words are the same.
        for ( const std::string &fragment : text.second )
        {
            EXPECT_NE( help.out.find( fragment ), std::string::npos ) << fragment << " in\n" << help.out;
        }
    }
}

// The defaults that options name are their ops' own, and where the tool refuses what its op takes,
// its help says so and why.
TEST_F( TavikImageToolTest, HelpGivesTheOpsDefaultsAndWhereTheToolIsStricter )
{
    // Each default is written out here as a number or word, not taken from the op. A change of an
    // op's default therefore needs a change here as well, which makes it a deliberate one.
    const std::vector<std::pair<std::string, std::vector<std::string>>> texts = {
        { "clamp",
          { "The channels to modify, comma-separated (default R,G,B)", "The highest value (default 1)",
            "The lowest value (default 0); not above --max, where the op would send every value to one end "
            "or the other" } },
        { "diff",
          { "counts as the same (default 0.01); not negative, where the op would find even identical images "
            "different" } },
        { "thin", { "Values at or above it are foreground (default 0.5)" } },
        { "luminance",
          { "The weights R,G,B (default 0.2125,0.7154,0.0721)", "luminance channel (default Y)" } },
        { "hdrmerge", { "(default 0,0.05,0.9,1)", "and the next (default 1)", "to this power (default 1)" } },
        { "ramp",
          { "Width and height W,H (default 128,128)", "linear (default), bezier, bspline, catmullrom or "
                                                      "constant" } },
        { "glyph", { "The size in pixels (default 100)" } },
        { "atlas", { "Render characters 0 to 127 of a font file" } },
        { "mediancut", { "2^depth areas (default 4)", "latlong (default) or rectilinear" } },
        { "envlights", { "2^depth lights (default 4)" } },
    };
    for ( const auto &text : texts )
    {
        const Result help = run( { text.first, "--help" } );
        EXPECT_EQ( help.status, 0 );
        for ( const std::string &fragment : text.second )
        {
            EXPECT_NE( help.out.find( fragment ), std::string::npos ) << fragment << " in\n" << help.out;
        }
    }
}

TEST_F( TavikImageToolTest, InfoPrintsTheHeaderAsJson )
{
    // The display window starts at negative coordinates and the data window is a different box, so
    // mixing up the two, or assuming an origin of 0,0, shows in the output.
    ImagePrimitivePtr image =
        testImage( Box2i( V2i( -4, -2 ), V2i( 15, 11 ) ), Box2i( V2i( 2, 1 ), V2i( 13, 10 ) ) );
    CompoundDataMap &blind = image->blindData()->writable();
    blind["gain"] = new FloatData( 0.1f );
    blind["label"] = new StringData( "plate" );
    // JSON has no way to write NaN. The value is here to check that the header prints null for it
    // and stays parseable.
    blind["broken"] = new FloatData( NAN );
    blind["center"] = new V2fData( V2f( 0.5f, -1.0f ) );
    blind["region"] = new Box2iData( Box2i( V2i( 1, 2 ), V2i( 3, 4 ) ) );
    M44f matrix;
    // One value off the diagonal makes the matrix unsymmetrical. The expected text has 7 at the
    // end of the first row; printing columns as rows would put it at the start of the last one.
    matrix[0][3] = 7.0f;
    blind["worldToCamera"] = new M44fData( matrix );
    CompoundDataPtr nested = new CompoundData;
    nested->writable()["depth"] = new IntData( 3 );
    blind["shot"] = nested;
    const std::string file = path( "header.exr" );
    ::writeImage( image, file );

    const json files = infoJson( file );
    ASSERT_EQ( files.size(), 1u );
    EXPECT_EQ( files[0]["file"], file );
    const json &header = files[0]["header"];
    EXPECT_EQ( header["displayWindow"], json::parse( "[[-4, -2], [15, 11]]" ) );
    EXPECT_EQ( header["dataWindow"], json::parse( "[[2, 1], [13, 10]]" ) );
    // The names are expected in colour order, not the alphabetical A, B, G, R in which serve lists
    // channels.
    EXPECT_EQ( header["channelNames"], json::parse( R"(["R", "G", "B", "A"])" ) );
    // 0.1f is not the double 0.1: widened it would print as 0.10000000149. The equality holds only
    // if the number is written with the few digits that identify the float.
    EXPECT_EQ( header["gain"], 0.1 );
    EXPECT_EQ( header["label"], "plate" );
    EXPECT_TRUE( header["broken"].is_null() );
    // The parsed text holds the integer -1 where the header may hold -1.0; the JSON library
    // compares integers and floating-point numbers by value.
    EXPECT_EQ( header["center"], json::parse( "[0.5, -1]" ) );
    EXPECT_EQ( header["region"], json::parse( "[[1, 2], [3, 4]]" ) );
    EXPECT_EQ( header["worldToCamera"],
               json::parse( "[[1, 0, 0, 7], [0, 1, 0, 0], [0, 0, 1, 0], [0, 0, 0, 1]]" ) );
    EXPECT_EQ( header["shot"], json::parse( R"({"depth": 3})" ) );

    const Result text = run( { "info", file } );
    EXPECT_EQ( text.status, 0 );
    for ( const char *line :
          { "  channels: R, G, B, A\n", "  display window: (-4, -2) - (15, 11)\n",
            "  data window: (2, 1) - (13, 10)\n", "  format: openexr\n", "    label: plate\n" } )
    {
        // These lines are matched with their indentation and newline. The blind data sits two
        // spaces deeper than the fixed properties, so a label printed at the wrong level does not
        // match.
        EXPECT_NE( text.out.find( line ), std::string::npos ) << line << " in\n" << text.out;
    }
}

// Files made by OpenImageIO's own tool: tiled with mip maps, two parts, and channels of two types.
TEST_F( TavikImageToolTest, InfoTellsTypesTilesLevelsAndPartsAndGoesOnPastABadFile )
{
    const std::string tiled = path( "info-tiled.exr" ), parts = path( "info-parts.exr" ),
                      mixed = path( "info-mixed.exr" ), missing = path( "info-missing.exr" );
    // The first image is 64 pixels wide, and halving it down to 1 gives 64, 32, 16, 8, 4, 2, 1:
    // the 7 mip levels expected below. The second gets a part with three channels and one with
    // two, named u and v. The third widens only A to float.
    for ( const std::string &command :
          { "oiiotool --pattern fill:color=0.2,0.5,2.5 64x32 3 -d half --tile 16 16 -otex " + tiled,
            "oiiotool --pattern fill:color=1,2,3 8x8 3 -d float --pattern fill:color=4,5 8x8 2 --chnames "
            "u,v --siappend -o " +
                parts,
            "oiiotool --pattern fill:color=1,2,3,4 8x8 4 -d half -d A=float -o " + mixed } )
    {
        // std::system returns non-zero when oiiotool is missing as well as when it fails. The test
        // stops there, as the checks below would only report the absent files.
        ASSERT_EQ( std::system( ( command + " >/dev/null 2>&1" ).c_str() ), 0 ) << command;
    }
    std::filesystem::remove( missing );

    // The missing file stands between good ones, so the output shows whether the command went on
    // after it. The status is still 2, although three files are described.
    const Result text = run( { "info", tiled, missing, parts, mixed } );
    EXPECT_EQ( text.status, 2 );
    // The bad file is reported on its own line, and the files after it are still described.
    EXPECT_EQ( text.err.rfind( "tavik-image: ", 0 ), 0u ) << text.err;
    EXPECT_NE( text.err.find( missing ), std::string::npos ) << text.err;
    EXPECT_EQ( text.err.find( '\n' ), text.err.size() - 1 ) << text.err;
    const std::vector<std::pair<std::string, std::vector<std::string>>> expected = {
        { tiled, { "  data type: half\n", "  tiles: 16 x 16\n", "  mip levels: 7\n" } },
        { parts,
          { "  channels: R, G, B\n", "  data type: float\n", "  tiles: none (scanlines)\n",
            "  mip levels: 1\n",
            "  parts: 2 (0 \"subimage00\", 1 \"subimage01\"); the other commands read one (--subimage), "
            "part 0 unless told\n" } },
        { mixed, { "  data types: R half, G half, B half, A float\n" } },
    };
    // Cuts the output into one section per file, from its name to the next file's name. A line is
    // thus looked for only in the section it belongs to. For this the table has to keep the order
    // of the command line.
    for ( size_t i = 0; i < expected.size(); ++i )
    {
        const size_t start = text.out.find( expected[i].first + "\n" );
        ASSERT_NE( start, std::string::npos ) << expected[i].first << " in\n" << text.out;
        const size_t end =
            i + 1 < expected.size() ? text.out.find( expected[i + 1].first + "\n" ) : text.out.size();
        const std::string section = text.out.substr( start, end - start );
        for ( const std::string &line : expected[i].second )
        {
            EXPECT_NE( section.find( line ), std::string::npos ) << line << " in\n" << section;
        }
    }
    // Looks from the last file's name onwards: a file with a single part gets no "parts" line.
    EXPECT_EQ( text.out.find( "parts:", text.out.find( mixed ) ), std::string::npos );

    // One part is read: the first unless --subimage names another, by number or by name.
    const std::string part = path( "info-part.exr" );
    // Both ways of naming the second part have to give the same channels, u and v, while no option
    // gives those of the first. The channel lists differ, so the result tells which part was read.
    for ( const std::pair<std::vector<std::string>, std::string> &c :
          std::vector<std::pair<std::vector<std::string>, std::string>>{
              { {}, R"(["R", "G", "B"])" },
              { { "--subimage", "1" }, R"(["u", "v"])" },
              { { "--subimage", "subimage01" }, R"(["u", "v"])" } } )
    {
        std::vector<std::string> args = { "convert", parts, part };
        args.insert( args.end(), c.first.begin(), c.first.end() );
        const Result converted = run( args );
        ASSERT_EQ( converted.status, 0 ) << converted.err;
        EXPECT_EQ( infoJson( part )[0]["header"]["channelNames"], nlohmann::json::parse( c.second ) )
            << joinedArgs( args );
    }
    // Only the second part has a channel "u". The command would fail on the first, so its success
    // shows that --subimage also works for the commands that apply an op.
    const Result clampedPart = run( { "clamp", parts, part, "--subimage", "1", "--channels", "u" } );
    EXPECT_EQ( clampedPart.status, 0 ) << clampedPart.err;
    // The parts are numbered 0 and 1, so "2" is just past the end, and "diffuse" is a name that no
    // part has. Both are answered with the list of what can be asked for.
    for ( const char *wanted : { "2", "diffuse" } )
    {
        const Result noPart = run( { "convert", parts, part, "--subimage", wanted } );
        EXPECT_EQ( noPart.status, 2 );
        EXPECT_EQ( noPart.err, "tavik-image: --subimage: \"" + parts + "\" has no part \"" + wanted +
                                   "\" (it has 0 \"subimage00\", 1 \"subimage01\")\n" );
    }

    // JSON holds the good files alone, and still says that one failed.
    const Result json = run( { "info", "--json", missing, mixed } );
    EXPECT_EQ( json.status, 2 );
    EXPECT_NE( json.err.find( missing ), std::string::npos ) << json.err;
    // The type is spelt out in full because the local Result named `json` hides the short name
    // from its declaration on.
    const nlohmann::json files = nlohmann::json::parse( json.out );
    ASSERT_EQ( files.size(), 1u );
    EXPECT_EQ( files[0]["file"], mixed );
    // The type of the whole file is its widest channel's: what a copy must keep.
    EXPECT_EQ( files[0]["header"]["dataType"], "float" );
    EXPECT_EQ( files[0]["header"]["channelDataTypes"],
               nlohmann::json::parse( R"(["half", "half", "half", "float"])" ) );
    EXPECT_EQ( files[0]["header"]["subimages"].size(), 1u );
}

TEST_F( TavikImageToolTest, WritersTakeDataTypeAndCompression )
{
    const std::string input = path( "input.exr" );
    struct Case
    {
        std::string output;
        std::vector<std::string> options;
        // The base type that OpenImageIO reports for the written file. An empty `compression`
        // means that it is not checked.
        OIIO::TypeDesc::BASETYPE format;
        std::string compression;
    };
    const std::vector<Case> cases = {
        // The input is float: kept, where the format holds it, and the nearest it holds elsewhere.
        { "defaults.exr", {}, OIIO::TypeDesc::FLOAT, "zips" },
        { "half.exr", { "--data-type", "half" }, OIIO::TypeDesc::HALF, "zips" },
        { "kept.tif", {}, OIIO::TypeDesc::FLOAT, "zip" },
        { "float-piz.exr", { "--data-type", "float", "--compression", "piz" }, OIIO::TypeDesc::FLOAT, "piz" },
        // PNG has no entry in the writer's settings: the tool adds one.
        { "deep.png", { "--data-type", "uint16" }, OIIO::TypeDesc::UINT16, "" },
        { "nearest.png", {}, OIIO::TypeDesc::UINT16, "" },
        { "shallow.png", { "--data-type", "uint8" }, OIIO::TypeDesc::UINT8, "" },
        { "tiff-16.tif", { "--data-type", "16-bit", "--compression", "lzw" }, OIIO::TypeDesc::UINT16, "lzw" },
    };
    for ( const Case &c : cases )
    {
        SCOPED_TRACE( c.output );
        std::vector<std::string> args = { "convert", input, path( c.output ) };
        args.insert( args.end(), c.options.begin(), c.options.end() );
        const Result result = run( args );
        ASSERT_EQ( result.status, 0 ) << result.err;
        const OIIO::ImageSpec spec = fileSpec( path( c.output ) );
        // The type is read by OpenImageIO directly and not through info, so an error shared by the
        // tool's writing and its own reporting cannot hide.
        EXPECT_EQ( spec.format.basetype, c.format );
        if ( !c.compression.empty() )
        {
            EXPECT_EQ( spec.get_string_attribute( "compression" ), c.compression );
        }
    }
    // A float round trip keeps every value; half output keeps them within half precision.
    EXPECT_EQ( run( { "diff", input, path( "float-piz.exr" ), "--max-error", "0" } ).status, 0 );
    EXPECT_EQ( run( { "diff", input, path( "defaults.exr" ), "--max-error", "0" } ).status, 0 );
    // The values stay below 2, where neighbouring half numbers are at most 1/1024 apart, so
    // rounding moves a value by at most 1/2048, about 0.0005. The limit of 0.001 leaves room for
    // that.
    EXPECT_EQ( run( { "diff", input, path( "half.exr" ), "--max-error", "0.001" } ).status, 0 );
    // The counterpart of the line above: at a limit of 0 the same pair has to differ, which shows
    // that half.exr really lost precision. Status 1 means "differs"; a command that failed would
    // give 2.
    const Result exact = run( { "diff", input, path( "half.exr" ), "--max-error", "0" } );
    EXPECT_EQ( exact.status, 1 ) << exact.out;

    // The type of each file read is kept on the way on: HDR half stays half in OpenEXR and becomes
    // float in TIFF rather than 8 bits that clip it; 8-bit PNG stays 8-bit in TIFF and takes half in
    // OpenEXR, which holds every 8-bit value.
    struct Kept
    {
        std::string from, to;
        OIIO::TypeDesc::BASETYPE format;
    };
    // The sources are outputs of the table above, so this loop has to run after it: half.exr,
    // shallow.png and deep.png must already exist with the types checked there.
    const std::vector<Kept> kept = {
        { "half.exr", "half-again.exr", OIIO::TypeDesc::HALF },
        { "half.exr", "from-half.tif", OIIO::TypeDesc::FLOAT },
        { "shallow.png", "from-8.tif", OIIO::TypeDesc::UINT8 },
        { "shallow.png", "from-8.exr", OIIO::TypeDesc::HALF },
        { "deep.png", "from-16.exr", OIIO::TypeDesc::FLOAT },
    };
    for ( const Kept &k : kept )
    {
        SCOPED_TRACE( k.from + " to " + k.to );
        const Result result = run( { "convert", path( k.from ), path( k.to ) } );
        ASSERT_EQ( result.status, 0 ) << result.err;
        EXPECT_EQ( fileSpec( path( k.to ) ).format.basetype, k.format );
    }
    // Values above 1 survive the trip through TIFF.
    ImagePrimitivePtr bright = testImage();
    for ( float &v : bright->getChannel<float>( "R" )->writable() )
    {
        v += 3.0f;
    }
    ::writeImage( bright, path( "bright.exr" ), "half" );
    ASSERT_EQ( run( { "convert", path( "bright.exr" ), path( "bright.tif" ) } ).status, 0 );
    // bright.exr is rounded to half when it is written, and the TIFF takes those values as float,
    // which holds each half exactly. So the limit can be 0 although R runs from 3 to about 4.4.
    EXPECT_EQ( run( { "diff", path( "bright.exr" ), path( "bright.tif" ), "--max-error", "0" } ).status, 0 );

    // Raw 16-bit channels, which no writer stores as they are, arrive as float scaled to 0 to 1.
    ASSERT_EQ( std::system( ( "oiiotool --pattern fill:color=0.25,0.5,1 8x4 3 -d uint16 -o " +
                              path( "raw.dpx" ) + " >/dev/null 2>&1" )
                                .c_str() ),
               0 );
    const Result raw = run( { "convert", "--raw", path( "raw.dpx" ), path( "raw.exr" ) } );
    ASSERT_EQ( raw.status, 0 ) << raw.err;
    EXPECT_EQ( fileSpec( path( "raw.exr" ) ).format.basetype, OIIO::TypeDesc::FLOAT );
    const ImagePrimitivePtr fromRaw = ::readImage( path( "raw.exr" ) );
    // G was filled with 0.5. The tolerance is one step of a 10-bit scale, so the check does not
    // depend on how the value was rounded to an integer code.
    EXPECT_NEAR( channel( fromRaw, "G" )[0], 0.5f, 1.0f / 1023.0f );

    // JPEG quality: the lower, the smaller the file.
    for ( const char *quality : { "10", "95" } )
    {
        ASSERT_EQ(
            run( { "convert", input, path( std::string( "q" ) + quality + ".jpg" ), "--quality", quality } )
                .status,
            0 );
    }
    // Both files hold the same picture, so only the quality can account for the difference in
    // size. Comparing the two avoids expecting a byte count that depends on the JPEG library.
    EXPECT_LT( std::filesystem::file_size( path( "q10.jpg" ) ),
               std::filesystem::file_size( path( "q95.jpg" ) ) );
}

// The 10-bit Cineon code of linear light: reference white 685, black 95 (linear 0), 0.002 density per
// code, negative gamma 0.6.
double cineonCode( double linear )
{
    // The linear light of code 95 before the offset: 10 to the power -590 * 0.002 / 0.6, about
    // 0.0108. Mixing it in below keeps the logarithm defined at 0. Linear 0 then gives 685 - 590 =
    // 95, linear 1 gives 685, and linear 4 about 864.6, still below the top code of 1023.
    const double black = std::pow( 10.0, ( 95.0 - 685.0 ) * 0.002 / 0.6 );
    return 685.0 + std::log10( linear * ( 1.0 - black ) + black ) * 0.6 / 0.002;
}

TEST_F( TavikImageToolTest, FloatImagesGoToDpxAsTenBitCineonLog )
{
    // Ramps from 0 to a highlight of 4, above what any display-referred type holds.
    const float peak = 4.0f;
    ImagePrimitivePtr render =
        new ImagePrimitive( Box2i( V2i( 0 ), V2i( 63, 3 ) ), Box2i( V2i( 0 ), V2i( 63, 3 ) ) );
    const char *names[] = { "R", "G", "B" };
    for ( int c = 0; c < 3; ++c )
    {
        std::vector<float> &values = render->createChannel<float>( names[c] )->writable();
        for ( size_t i = 0; i < values.size(); ++i )
        {
            // Each row of 64 pixels climbs from 0 to 4 in R. G runs 5 steps ahead and B 10,
            // wrapping round, so that at x = 0 they hold 0.317 and 0.635 where R holds 0. Channels
            // that were swapped on the way would show.
            values[i] = peak * float( ( i + 5 * c ) % 64 ) / 63.0f;
        }
    }
    ::writeImage( render, path( "render.exr" ) );
    const Result converted = run( { "convert", path( "render.exr" ), path( "plate.dpx" ) } );
    ASSERT_EQ( converted.status, 0 ) << converted.err;
    EXPECT_EQ( converted.err, "" );

    std::unique_ptr<OIIO::ImageInput> input = OIIO::ImageInput::open( path( "plate.dpx" ) );
    ASSERT_TRUE( input );
    const OIIO::ImageSpec &spec = input->spec();
    EXPECT_EQ( spec.format.basetype, OIIO::TypeDesc::UINT16 );
    EXPECT_EQ( spec.get_int_attribute( "oiio:BitsPerSample" ), 10 );
    EXPECT_EQ( spec.get_string_attribute( "dpx:Transfer" ), "Logarithmic" );
    std::vector<float> codes( size_t( spec.width ) * spec.height * spec.nchannels );
    // Asks for channels 0 up to but not including 3 of the first part and level. Read as float,
    // the integer codes come scaled to 0 to 1, so multiplying by 1023 below gives back the 10-bit
    // code.
    ASSERT_TRUE( input->read_image( 0, 0, 0, 3, OIIO::TypeFloat, codes.data() ) );

    const ImagePrimitivePtr back = ::readImage( path( "plate.dpx" ) );
    for ( int c = 0; c < 3; ++c )
    {
        const std::vector<float> &linear = channel( render, names[c] );
        const std::vector<float> &decoded = channel( back, names[c] );
        ASSERT_EQ( decoded.size(), linear.size() );
        for ( size_t i = 0; i < linear.size(); ++i )
        {
            // The pixels are interleaved, hence i * 3 + c. The tolerance is one code, which allows
            // for either way of rounding.
            EXPECT_NEAR( codes[i * 3 + c] * 1023.0, cineonCode( linear[i] ), 1.0 ) << names[c] << " " << i;
            // The steps of a logarithmic code widen with the value: near the peak one code is
            // worth about 4 * ln 10 / 300 = 0.031. The tolerance of 0.08 is thus between two and
            // three codes there, and many more in the shadows, which the check of the codes above
            // covers.
            EXPECT_NEAR( decoded[i], linear[i], 0.02 * peak ) << names[c] << " " << i;
        }
    }
}

TEST_F( TavikImageToolTest, TheAskedTypeWinsOverTheSourcesBitDepth )
{
    ASSERT_EQ( std::system( ( "oiiotool --pattern fill:left=0,0,0:right=2,2,2 16x4 3 -d float -o " +
                              path( "in_float.tif" ) +
                              " >/dev/null 2>&1 && oiiotool --pattern "
                              "fill:left=0,0,0:right=1,1,1 16x4 3 -d uint10 -o " +
                              path( "in10bit.dpx" ) + " >/dev/null 2>&1" )
                                .c_str() ),
               0 );
    struct Case
    {
        std::string input, output;
        std::vector<std::string> options;
        OIIO::TypeDesc::BASETYPE format;
        int bits;
        // What the 16-bit sRGB output clips, if anything: the float TIFF's values above 1, and the
        // 10-bit DPX's Cineon range beyond 0 to 1 (it decodes to -0.0057 to 13.5).
        std::string clipped;
    };
    // The counts follow from the ramps. The float TIFF holds 2 * x / 15 over 16 columns, which
    // first exceeds 1 at x = 8 with 1.067. Those 8 columns of 4 rows and 3 channels make 96 of the
    // 192 values.
    const std::vector<Case> cases = {
        { "in_float.tif", "float.dpx", {}, OIIO::TypeDesc::UINT16, 10, "" },
        { "in_float.tif",
          "float-16.dpx",
          { "--data-type", "uint16" },
          OIIO::TypeDesc::UINT16,
          16,
          "96 of 192 values, from 1.067 to 2" },
        { "in10bit.dpx",
          "ten.tif",
          {},
          OIIO::TypeDesc::UINT16,
          16,
          "84 of 192 values, from -0.005651 to 13.52" },
        { "in10bit.dpx",
          "ten-16.dpx",
          { "--data-type", "uint16" },
          OIIO::TypeDesc::UINT16,
          16,
          "84 of 192 values, from -0.005651 to 13.52" },
        { "in10bit.dpx", "ten-again.dpx", {}, OIIO::TypeDesc::UINT16, 10, "" },
    };
    for ( const Case &c : cases )
    {
        SCOPED_TRACE( c.output );
        std::vector<std::string> args = { "convert", path( c.input ), path( c.output ) };
        args.insert( args.end(), c.options.begin(), c.options.end() );
        const Result result = run( args );
        ASSERT_EQ( result.status, 0 ) << result.err;
        const OIIO::ImageSpec spec = fileSpec( path( c.output ) );
        EXPECT_EQ( spec.format.basetype, c.format );
        EXPECT_EQ( spec.get_int_attribute( "oiio:BitsPerSample" ), c.bits );
        if ( !c.clipped.empty() )
        {
            // The whole of standard error is compared, so exactly one warning is allowed. Where
            // `clipped` is empty, nothing may be printed: the 10-bit outputs take the same values
            // without a warning.
            EXPECT_EQ( result.err, "tavik-image: warning: TavikImage::ImageWriter: \"" + path( c.output ) +
                                       "\" is written as uint16 in \"sRGB\", which holds the image's values "
                                       "from 0 to 1 only: " +
                                       c.clipped + ", are clipped.\n" );
        }
        else
        {
            EXPECT_EQ( result.err, "" );
        }
    }
}

TEST_F( TavikImageToolTest, DeepFilesAreReadFlattenedOrSaySo )
{
    const std::string deep = path( "deep.exr" );
    // Builds two deep images with different depth ramps, merges them, and lets oiiotool flatten
    // the result. That last file is the independent reference for the tool's own flattening.
    ASSERT_EQ(
        std::system( ( "oiiotool --pattern fill:left=0.8,0.1,0.1,0.5,1:right=0.1,0.9,0.2,0.7,2 8x6 5 "
                       "--chnames R,G,B,A,Z --deepen -o " +
                       path( "front.exr" ) +
                       " && oiiotool --pattern fill:top=0.2,0.6,0.3,0.6,1.5:bottom=0.9,0.4,0.7,0.4,2.5 8x6 "
                       "5 --chnames R,G,B,A,Z --deepen -o " +
                       path( "back.exr" ) + " && oiiotool " + path( "front.exr" ) + " " + path( "back.exr" ) +
                       " --deepmerge -o " + deep + " && oiiotool " + deep + " --flatten -o " +
                       path( "peer-flat.exr" ) + " >/dev/null 2>&1" )
                         .c_str() ),
        0 );
    // Two commands that read images in different ways, a plain copy and an op, have to refuse with
    // the same message instead of writing something from the deep data.
    for ( const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
              { "convert", deep, path( "unflat.exr" ) },
              { "crop", deep, path( "unflat.exr" ), "--box", "0,0,1,1" } } )
    {
        const Result refused = run( args );
        EXPECT_EQ( refused.status, 2 );
        EXPECT_EQ( refused.err,
                   "tavik-image: \"" + deep + "\" holds deep data; --flatten reads it flattened\n" );
    }

    const Result flattened = run( { "convert", "--flatten", deep, path( "flat.exr" ) } );
    ASSERT_EQ( flattened.status, 0 ) << flattened.err;
    const Result same = run( { "diff", path( "flat.exr" ), path( "peer-flat.exr" ), "--max-error", "0" } );
    EXPECT_EQ( same.status, 0 ) << same.out << same.err;

    const Result info = run( { "info", deep } );
    ASSERT_EQ( info.status, 0 ) << info.err;
    // Each of the two merged images gives one sample to every pixel, so each pixel has 2, and 8 x
    // 6 pixels hold 96 in all.
    EXPECT_NE(
        info.out.find( "  deep samples: 2 to 2 per pixel, 96 in all (--flatten reads them flattened)\n" ),
        std::string::npos )
        << info.out;
}

TEST_F( TavikImageToolTest, LibraryMessagesGoToStandardErrorWithTheirLevel )
{
    const std::string output = path( "verbose.exr" );
    const Result quiet = run( { "convert", path( "input.exr" ), output } );
    EXPECT_EQ( quiet.status, 0 );
    EXPECT_EQ( quiet.err, "" );
    const Result verbose = run( { "convert", path( "input.exr" ), output, "--verbose" } );
    EXPECT_EQ( verbose.status, 0 );
    // Compared whole: --verbose adds this one line and no others, and the path in it is the one
    // given on the command line.
    EXPECT_EQ( verbose.err, "tavik-image: info: TavikImage::ImageWriter: Writing " + output + "\n" );
}

TEST_F( TavikImageToolTest, ConvertSelectsChannelsAndMipLevels )
{
    const std::string output = path( "rb.exr" );
    ASSERT_EQ(
        run( { "convert", path( "input.exr" ), output, "--channels", "B,R", "--data-type", "float" } ).status,
        0 );
    // The channels were asked for as B,R, but the names come back as R, B: --channels selects and
    // does not set the order.
    EXPECT_EQ( infoJson( output )[0]["header"]["channelNames"], json::parse( R"(["R", "B"])" ) );
    // The reader makes mip levels of files that have none: level 1 of 16 x 12 is 8 x 6.
    ASSERT_EQ( run( { "convert", path( "input.exr" ), output, "--miplevel", "1" } ).status, 0 );
    EXPECT_EQ( infoJson( output )[0]["header"]["displayWindow"], json::parse( "[[0, 0], [7, 5]]" ) );
    // 16 x 12 halves down to one pixel at level 4, so level 10 does not exist even among the
    // levels made for it.
    const Result missingLevel = run( { "convert", path( "input.exr" ), output, "--miplevel", "10" } );
    EXPECT_EQ( missingLevel.status, 2 );
    EXPECT_NE( missingLevel.err.find( "Failed to open file" ), std::string::npos ) << missingLevel.err;
}

TEST_F( TavikImageToolTest, DiffReportsEveryChannelAndItsVerdict )
{
    const std::string input = path( "input.exr" );
    const Result same = run( { "diff", input, input } );
    EXPECT_EQ( same.status, 0 );
    // The whole output is fixed, channels in alphabetical order and the verdict last, because
    // scripts may read it.
    EXPECT_EQ( same.out, "A RMS 0 max 0\nB RMS 0 max 0\nG RMS 0 max 0\nR RMS 0 max 0\nsame\n" );

    // Only G moved, by 0.5 in each of the 12 x 10 pixels of data; the 16 x 12 display window is
    // compared, the rest zero in both.
    const Result differ = run( { "diff", input, path( "brighter.exr" ) } );
    EXPECT_EQ( differ.status, 1 );
    // The squares are averaged over the whole display window: 120 pixels differ by 0.5 and 72 by
    // nothing, which gives 0.5 * sqrt( 0.625 ), about 0.3953.
    const double rms = 0.5 * std::sqrt( 120.0 / 192.0 );
    const std::string prefix = "A RMS 0 max 0\nB RMS 0 max 0\nG RMS ";
    ASSERT_EQ( differ.out.rfind( prefix, 0 ), 0u ) << differ.out;
    // stod stops at the space after the number. The figure is compared with a tolerance and the
    // text after it exactly, so the check does not depend on how many digits are printed.
    EXPECT_NEAR( std::stod( differ.out.substr( prefix.size() ) ), rms, 1e-6 );
    EXPECT_EQ( differ.out.substr( differ.out.find( ' ', prefix.size() ) ),
               " max 0.5 differs\nR RMS 0 max 0\ndiffer\n" );
    // The limit of about 0.3954 lies just above the RMS and well below the largest difference of
    // 0.5. Passing shows that --max-error is applied to the RMS. The extra 1e-4 also covers
    // to_string, which keeps only six decimals.
    EXPECT_EQ(
        run( { "diff", input, path( "brighter.exr" ), "--max-error", std::to_string( rms + 1e-4 ) } ).status,
        0 );

    // A display window elsewhere: different unless aligned.
    ::writeImage(
        testImage( Box2i( V2i( 100, 50 ), V2i( 115, 61 ) ), Box2i( V2i( 102, 51 ), V2i( 113, 60 ) ) ),
        path( "moved.exr" ) );
    // The verdict gives the reason on standard output, and no channel figures that would contradict it.
    const Result moved = run( { "diff", input, path( "moved.exr" ) } );
    EXPECT_EQ( moved.status, 1 );
    EXPECT_EQ( moved.out,
               "differ: the display windows differ: (0, 0) - (15, 11) in imageA, (100, 50) - (115, 61) in "
               "imageB\n" );
    EXPECT_EQ( run( { "diff", input, path( "moved.exr" ), "--align-display-windows" } ).status, 0 );

    // A channel that only one image has.
    ASSERT_EQ(
        run( { "convert", input, path( "rgb.exr" ), "--channels", "R,G,B", "--data-type", "float" } ).status,
        0 );
    const Result missing = run( { "diff", input, path( "rgb.exr" ) } );
    EXPECT_EQ( missing.status, 1 );
    EXPECT_EQ( missing.out,
               "B RMS 0 max 0\nG RMS 0 max 0\nR RMS 0 max 0\ndiffer: channels only in imageA: A\n" );
    EXPECT_EQ( run( { "diff", input, path( "rgb.exr" ), "--skip-missing-channels" } ).status, 0 );

    // A NaN makes that channel's RMS NaN, which is a difference at any limit.
    ImagePrimitivePtr withNan = testImage();
    withNan->getChannel<float>( "B" )->writable()[5] = NAN;
    ::writeImage( withNan, path( "nan.exr" ) );
    const Result nan = run( { "diff", input, path( "nan.exr" ), "--max-error", "1e30" } );
    EXPECT_EQ( nan.status, 1 );
    EXPECT_NE( nan.out.find( "B RMS nan max nan differs\n" ), std::string::npos ) << nan.out;
    // "differ" and its newline are 7 characters. Comparing the end of the output tells the final
    // verdict from the word "differs" on the channel's own line.
    EXPECT_EQ( nan.out.substr( nan.out.size() - 7 ), "differ\n" ) << nan.out;
}

TEST_F( TavikImageToolTest, OpCommandsWriteWhatTheOpsMake )
{
    const std::string input = path( "input.exr" );
    const ImagePrimitivePtr original = readImage( input );

    // The box holds 6 x 6 pixels, all of them inside the data window. By default the result is
    // moved to the origin, so both windows become (0, 0) - (5, 5).
    ASSERT_EQ(
        run( { "crop", input, path( "crop.exr" ), "--box", "4,3,9,8", "--data-type", "float" } ).status, 0 );
    const json crop = infoJson( path( "crop.exr" ) )[0]["header"];
    EXPECT_EQ( crop["displayWindow"], json::parse( "[[0, 0], [5, 5]]" ) );
    EXPECT_EQ( crop["dataWindow"], json::parse( "[[0, 0], [5, 5]]" ) );
    ASSERT_EQ( run( { "crop", input, path( "crop-kept.exr" ), "--box", "0,0,7,7", "--keep-origin",
                      "--keep-data-window" } )
                   .status,
               0 );
    const json kept = infoJson( path( "crop-kept.exr" ) )[0]["header"];
    EXPECT_EQ( kept["displayWindow"], json::parse( "[[0, 0], [7, 7]]" ) );
    // With the origin kept, the data window is the overlap of the box (0, 0) - (7, 7) with the
    // data (2, 1) - (13, 10).
    EXPECT_EQ( kept["dataWindow"], json::parse( "[[2, 1], [7, 7]]" ) );

    ASSERT_EQ( run( { "clamp", input, path( "clamp.exr" ), "--channels", "R,G", "--min", "0.25", "--max",
                      "0.75", "--max-to", "-1", "--data-type", "float" } )
                   .status,
               0 );
    const ImagePrimitivePtr clamped = readImage( path( "clamp.exr" ) );
    for ( size_t i = 0; i < channel( original, "R" ).size(); ++i )
    {
        const float r = channel( original, "R" )[i];
        // Exact comparison is possible: 0.25, 0.75 and -1 have exact float values, and both files
        // store float. Values above the maximum become the --max-to value, those below the minimum
        // become the minimum, since no replacement is given for them.
        EXPECT_EQ( channel( clamped, "R" )[i], r < 0.25f ? 0.25f : r > 0.75f ? -1.0f : r );
        EXPECT_EQ( channel( clamped, "B" )[i], channel( original, "B" )[i] );
    }

    ASSERT_EQ(
        run( { "luminance", input, path( "luminance.exr" ), "--weights", "1,0,0", "--channel", "L" } ).status,
        0 );
    EXPECT_EQ( infoJson( path( "luminance.exr" ) )[0]["header"]["channelNames"],
               json::parse( R"(["A", "L"])" ) );
    ASSERT_EQ(
        run( { "luminance", input, path( "luminance-color.exr" ), "--keep-color", "--data-type", "float" } )
            .status,
        0 );
    const ImagePrimitivePtr luminance = readImage( path( "luminance-color.exr" ) );
    EXPECT_EQ( channel( luminance, "R" ), channel( original, "R" ) );
    // At this pixel R, G and B are 1, 4 and 7 seventeenths of 1.5. All three differ and none is 0,
    // so a wrong or swapped weight changes the sum, which is about 0.316.
    const size_t pixel = 5;
    EXPECT_NEAR( channel( luminance, "Y" )[pixel],
                 0.2125f * channel( original, "R" )[pixel] + 0.7154f * channel( original, "G" )[pixel] +
                     0.0721f * channel( original, "B" )[pixel],
                 1e-6f );

    ASSERT_EQ(
        run( { "summed-area", input, path( "sat.exr" ), "--channels", "A", "--data-type", "float" } ).status,
        0 );
    const ImagePrimitivePtr summed = readImage( path( "sat.exr" ) );
    const std::vector<float> &sums = channel( summed, "A" );
    float total = 0.0f;
    for ( float v : channel( original, "A" ) )
    {
        total += v;
    }
    // The last element of a summed-area table covers the whole image, so it equals the plain sum.
    // The tolerance allows for the two sums being added up in a different order.
    EXPECT_NEAR( sums.back(), total, 1e-4f );

    ASSERT_EQ( run( { "thin", input, path( "thin.exr" ), "--channels", "G", "--threshold", "0.5" } ).status,
               0 );
    const ImagePrimitivePtr thinned = readImage( path( "thin.exr" ) );
    for ( float v : channel( thinned, "G" ) )
    {
        EXPECT_TRUE( v == 0.0f || v == 1.0f ) << v;
    }

    // A lens without distortion maps every pixel onto itself (and black beyond the data window, which
    // the covered region exceeds by a row).
    ASSERT_EQ( run( { "lens", input, path( "lens.exr" ), "--model", "BrownConrady", "--param", "k1=0",
                      "--filter", "none", "--bound", "black", "--data-type", "float" } )
                   .status,
               0 );
    EXPECT_EQ( run( { "diff", input, path( "lens.exr" ), "--max-error", "0" } ).status, 0 );
    ASSERT_EQ(
        run( { "lens", input, path( "lens-bent.exr" ), "--model", "BrownConrady", "--param", "k1=0.3" } )
            .status,
        0 );
    // The control for the check above: a coefficient of 0.3 has to change the image. Status 1 says
    // that both files were read and found different.
    EXPECT_EQ( run( { "diff", input, path( "lens-bent.exr" ) } ).status, 1 );
}

// Sums of a whole picture overflow half, and a merge's radiance leaves any input's range: both write
// float from a half input unless told otherwise.
TEST_F( TavikImageToolTest, CommandsWhoseResultsOutgrowTheInputWriteFloat )
{
    const std::string half = path( "outgrown-input.exr" );
    ::writeImage( testImage(), half, "half" );
    // The table below is only meaningful if the source really is half, so this is settled before
    // any command runs.
    ASSERT_EQ( fileSpec( half ).format.basetype, OIIO::TypeDesc::HALF );
    struct Case
    {
        std::vector<std::string> args;
        OIIO::TypeDesc::BASETYPE format;
    };
    const std::string out = path( "outgrown.exr" );
    // hdrmerge takes its output first and then the inputs, unlike the other commands. All cases
    // write to the same file, and its type is checked before the next case overwrites it.
    const std::vector<Case> cases = {
        { { "summed-area", half, out }, OIIO::TypeDesc::FLOAT },
        { { "summed-area", half, out, "--data-type", "half" }, OIIO::TypeDesc::HALF },
        { { "hdrmerge", out, half }, OIIO::TypeDesc::FLOAT },
        { { "hdrmerge", out, half, "--data-type", "half" }, OIIO::TypeDesc::HALF },
        // The ops that do not outgrow their input keep its type.
        { { "clamp", half, out }, OIIO::TypeDesc::HALF },
    };
    for ( const Case &c : cases )
    {
        SCOPED_TRACE( joinedArgs( c.args ) );
        const Result result = run( c.args );
        ASSERT_EQ( result.status, 0 ) << result.err;
        EXPECT_EQ( fileSpec( out ).format.basetype, c.format );
    }
}

TEST_F( TavikImageToolTest, HdrMergeOfOneExposureScalesIt )
{
    // One exposure, windowing 0,0,1,1 (full weight everywhere) and no adjustment: the result is
    // the image itself wherever its weight is positive.
    ASSERT_EQ( run( { "hdrmerge", path( "hdr.exr" ), path( "input.exr" ), "--exposure-adjustment", "0",
                      "--windowing", "-1,-1,100,100", "--data-type", "float" } )
                   .status,
               0 );
    const ImagePrimitivePtr merged = readImage( path( "hdr.exr" ) );
    const ImagePrimitivePtr original = readImage( path( "input.exr" ) );
    for ( const char *name : { "R", "G", "B" } )
    {
        const std::vector<float> &a = channel( merged, name );
        const std::vector<float> &b = channel( original, name );
        // Must hold before the loop, which uses one index for both channels.
        ASSERT_EQ( a.size(), b.size() );
        for ( size_t i = 0; i < a.size(); ++i )
        {
            EXPECT_NEAR( a[i], b[i], 1e-5f ) << name << " " << i;
        }
    }
    // Two numbers where four are needed: the count is refused as a usage error, with status 2.
    const Result bad = run( { "hdrmerge", path( "hdr.exr" ), path( "input.exr" ), "--windowing", "0,1" } );
    EXPECT_EQ( bad.status, 2 );
    EXPECT_NE( bad.err.find( "--windowing takes 4 comma-separated numbers" ), std::string::npos ) << bad.err;
}

TEST_F( TavikImageToolTest, RampsGlyphsAndAtlases )
{
    ASSERT_EQ( run( { "ramp", path( "ramp.exr" ), "--points", "0:0,1:1", "--resolution", "4,5", "--data-type",
                      "float" } )
                   .status,
               0 );
    const ImagePrimitivePtr ramp = readImage( path( "ramp.exr" ) );
    EXPECT_EQ( ramp->getDisplayWindow(), Box2i( V2i( 0 ), V2i( 3, 4 ) ) );
    const std::vector<float> &y = channel( ramp, "Y" );
    for ( int row = 0; row < 5; ++row )
    {
        // --resolution gives width 4 and height 5, and row * 4 + 3 is the last pixel of each row.
        // The ramp runs from top to bottom, so the rows hold 0, 0.25, 0.5, 0.75 and 1.
        EXPECT_NEAR( y[row * 4 + 3], row / 4.0f, 1e-5f ) << row;
    }

    ASSERT_EQ( run( { "ramp", path( "colors.exr" ), "--color-points", "0:1:0:0,0:1:0:0,1:0:0:1,1:0:0:1",
                      "--basis", "catmullrom", "--resolution", "2,3", "--data-type", "float" } )
                   .status,
               0 );
    const ImagePrimitivePtr colors = readImage( path( "colors.exr" ) );
    // The points go from red at position 0 to blue at position 1, each given twice to reach the
    // four points that the basis needs. The ends of the curve therefore reach the colours
    // themselves, in the first and last pixel.
    EXPECT_NEAR( channel( colors, "R" ).front(), 1.0f, 1e-5f );
    EXPECT_NEAR( channel( colors, "B" ).back(), 1.0f, 1e-5f );

    ASSERT_EQ( run( { "glyph", g_font, "A", path( "glyph.exr" ), "--resolution", "32" } ).status, 0 );
    const json glyph = infoJson( path( "glyph.exr" ) )[0]["header"];
    EXPECT_EQ( glyph["channelNames"], json::parse( R"(["Y"])" ) );

    ASSERT_EQ( run( { "atlas", g_font, path( "atlas.exr" ), "--resolution", "12" } ).status, 0 );
    const json atlas = infoJson( path( "atlas.exr" ) )[0]["header"];
    // The window's bounds are inclusive, so a size is the maximum plus 1 when the minimum is 0.
    const int width = atlas["displayWindow"][1][0].get<int>() + 1;
    const int height = atlas["displayWindow"][1][1].get<int>() + 1;
    // The 128 characters are laid out in 16 columns and 8 rows of equal cells, so the sizes have
    // to divide evenly. The check on the width asks for cells of more than 6 pixels and so rules
    // out empty ones.
    EXPECT_EQ( width % 16, 0 );
    EXPECT_EQ( height % 8, 0 );
    EXPECT_GT( width, 16 * 6 );
}

// Random floats that no lossy step would keep.
ImagePrimitivePtr noiseImage()
{
    ImagePrimitivePtr image =
        new ImagePrimitive( Box2i( V2i( 3, 2 ), V2i( 99, 70 ) ), Box2i( V2i( 0 ), V2i( 127, 95 ) ) );
    // A fixed seed makes each run use the same values. The data window is 97 x 69 pixels at (3,
    // 2), which is not at the origin, and Z stands for a channel that is no colour.
    std::mt19937 random( 7 );
    std::uniform_real_distribution<float> value( -10.0f, 10.0f );
    for ( const char *name : { "R", "G", "B", "A", "Z" } )
    {
        for ( float &v : image->createChannel<float>( name )->writable() )
        {
            v = value( random );
        }
    }
    return image;
}

TEST_F( TavikImageToolTest, ServeWritesWhatSendStreamsBitForBit )
{
    const std::string input = path( "noise.exr" );
    ::writeImage( noiseImage(), input );
    const std::filesystem::path received = scratch() / "received";
    // The server numbers its files around those already there, so leftovers from an earlier run
    // would change the names expected below.
    std::filesystem::remove_all( received );

    // With --count 3 the server ends by itself after three images, which lets the wait() at the
    // end expect status 0 without a signal.
    Process server( { "serve", "--output-dir", received.string(), "--count", "3" } );
    // Waiting for this line removes a race: the server prints it when it can take connections, so
    // a send started afterwards finds it listening. The port is the server's choice and is read
    // from the line, so tests do not compete for a fixed number.
    const std::string listening = server.readLine();
    ASSERT_EQ( listening.rfind( "listening on port ", 0 ), 0u ) << listening << server.err();
    const std::string port = listening.substr( std::strlen( "listening on port " ) );

    // A "header:" parameter becomes blind data of the served image, and so an attribute of its file.
    const Result sent = run( { "send", input, "--host", "127.0.0.1", "--port", port, "--handle",
                               "plate_v1.exr-copy", "--bucket-size", "16", "--param", "header:shot=sh010" } );
    ASSERT_EQ( sent.status, 0 ) << sent.err;
    // No terminal here: no progress bar.
    EXPECT_EQ( sent.err, "" );
    // The handle holds ".exr" in its middle, and the extension is still added at the end. The size
    // reported is that of the data window; 97 is no multiple of the bucket size of 16, so the last
    // bucket of each row is only partly filled.
    EXPECT_EQ( server.readLine(), "wrote " + ( received / "plate_v1.exr-copy.exr" ).string() +
                                      " (97 x 69, channels A,B,G,R,Z)" );
    const ImagePrimitivePtr original = readImage( input );
    const ImagePrimitivePtr arrived = readImage( ( received / "plate_v1.exr-copy.exr" ).string() );
    EXPECT_EQ( infoJson( ( received / "plate_v1.exr-copy.exr" ).string() )[0]["header"]["shot"], "sh010" );
    EXPECT_EQ( arrived->getDataWindow(), original->getDataWindow() );
    EXPECT_EQ( arrived->getDisplayWindow(), original->getDisplayWindow() );
    for ( const char *name : { "R", "G", "B", "A", "Z" } )
    {
        // The vectors are compared as a whole and without a tolerance, so a single changed bit of
        // a value, or a bucket put in the wrong place, fails.
        EXPECT_EQ( channel( arrived, name ), channel( original, name ) ) << name;
    }

    // Handles that are no plain file name never name a file; without a handle the image is numbered.
    std::ofstream( received / "image-1.exr" ) << "taken";
    // The first handle tries to leave the output directory, and the empty one leaves out the
    // option. image-1.exr is already taken, so the two become image-2.exr and image-3.exr, in this
    // order.
    for ( const char *handle : { "../escaped", "" } )
    {
        std::vector<std::string> args = { "send", input, "--host", "127.0.0.1", "--port", port };
        if ( *handle )
        {
            args.insert( args.end(), { "--handle", handle } );
        }
        ASSERT_EQ( run( args ).status, 0 );
    }
    EXPECT_EQ( server.readLine(),
               "wrote " + ( received / "image-2.exr" ).string() + " (97 x 69, channels A,B,G,R,Z)" );
    EXPECT_EQ( server.readLine(),
               "wrote " + ( received / "image-3.exr" ).string() + " (97 x 69, channels A,B,G,R,Z)" );
    EXPECT_EQ( server.wait(), 0 );
    EXPECT_NE(
        server.err().find( "tavik-image: warning: serve: the handle \"../escaped\" is not a plain file name; "
                           "writing image-2.exr instead" ),
        std::string::npos )
        << server.err();
    // This is where "../escaped" would have led, seen from the output directory.
    EXPECT_FALSE( std::filesystem::exists( scratch() / "escaped.exr" ) );
    EXPECT_EQ( run( { "diff", input, ( received / "image-3.exr" ).string(), "--max-error", "0" } ).status,
               0 );
}

TEST_F( TavikImageToolTest, ServeRefusesOtherDriverTypesUnlessAllowed )
{
    const std::filesystem::path received = scratch() / "refused";
    // The refused sessions below must not count as images. If they did, the server would end after
    // the first of them and the accepted send would find nobody.
    Process server( { "serve", "--output-dir", received.string(), "--count", "1" } );
    const std::string listening = server.readLine();
    ASSERT_EQ( listening.rfind( "listening on port ", 0 ), 0u ) << listening << server.err();
    const std::string port = listening.substr( std::strlen( "listening on port " ) );

    // The viewer driver would start a program for whoever connects, the client driver reach out to
    // further hosts.
    for ( const std::string type : { "MPlayDisplayDriver", "ClientDisplayDriver" } )
    {
        const Result refused =
            run( { "send", path( "input.exr" ), "--host", "127.0.0.1", "--port", port, "--type", type } );
        EXPECT_EQ( refused.status, 2 );
        EXPECT_NE(
            refused.err.find( "Error on remote display driver: DisplayDriverServer : Display driver type \"" +
                              type + "\" may not be opened by a remote client." ),
            std::string::npos )
            << refused.err;
    }
    // A type that is not registered gets a message of its own, different from that for a type
    // which exists but is not admitted.
    const Result unknown =
        run( { "send", path( "input.exr" ), "--host", "127.0.0.1", "--port", port, "--type", "Nope" } );
    EXPECT_EQ( unknown.status, 2 );
    EXPECT_NE( unknown.err.find( "Display driver \"Nope\" not registered" ), std::string::npos )
        << unknown.err;

    const Result accepted =
        run( { "send", path( "input.exr" ), "--host", "127.0.0.1", "--port", port, "--handle", "last" } );
    ASSERT_EQ( accepted.status, 0 ) << accepted.err << server.err();
    EXPECT_EQ( server.wait(), 0 );
    EXPECT_TRUE( std::filesystem::exists( received / "last.exr" ) );

    // On a terminal, send draws a progress bar on standard error.
    Process bar( { "serve", "--output-dir", received.string(), "--count", "1" } );
    const std::string barListening = bar.readLine();
    ASSERT_EQ( barListening.rfind( "listening on port ", 0 ), 0u ) << barListening << bar.err();
    int terminal = -1;
    // Process gives its child pipes, for which send draws no bar. forkpty gives the child a
    // terminal as its standard streams and this process the other end of it, where everything
    // drawn can be read.
    const pid_t sender = forkpty( &terminal, nullptr, nullptr, nullptr );
    ASSERT_GE( sender, 0 );
    if ( sender == 0 )
    {
        // The argument list of this variadic function has to end with a null of pointer type; a
        // plain 0 or NULL may be passed as an int. The temporary strings live until the call is
        // complete, which is long enough for a successful exec.
        execl( g_tool.c_str(), g_tool.c_str(), "send", path( "input.exr" ).c_str(), "--host", "127.0.0.1",
               "--port", barListening.substr( std::strlen( "listening on port " ) ).c_str(), "--bucket-size",
               "4", static_cast<char *>( nullptr ) );
        _exit( 127 );
    }
    std::string screen;
    char buffer[1024];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds( 60 );
    pollfd readable = { terminal, POLLIN, 0 };
    // poll waits in slices of a second, so the deadline is looked at again even while nothing
    // arrives.
    while ( std::chrono::steady_clock::now() < deadline && poll( &readable, 1, 1000 ) >= 0 )
    {
        if ( !readable.revents )
        {
            continue;
        }
        const ssize_t n = read( terminal, buffer, sizeof( buffer ) );
        // On Linux, reading a terminal whose other side has closed fails with an error and does
        // not return 0, so a negative result is the ordinary end of this loop.
        if ( n <= 0 )
        {
            break;
        }
        screen.append( buffer, size_t( n ) );
    }
    // A sender that has already exited keeps its status, since signalling an unreaped process
    // changes nothing. One that outlasted the deadline dies here, so the waitpid below cannot
    // hang.
    kill( sender, SIGKILL );
    close( terminal );
    int status = 0;
    waitpid( sender, &status, 0 );
    EXPECT_TRUE( WIFEXITED( status ) && WEXITSTATUS( status ) == 0 ) << screen;
    // The carriage return shows that the bar is redrawn in place on one line.
    EXPECT_NE( screen.find( "\rsending [" ), std::string::npos ) << screen;
    EXPECT_NE( screen.find( "] 100%" ), std::string::npos ) << screen;
    EXPECT_EQ( bar.wait(), 0 );

    // A server without --count ends on SIGTERM.
    Process open( { "serve", "--output-dir", received.string() } );
    ASSERT_EQ( open.readLine().rfind( "listening on port ", 0 ), 0u );
    open.signal( SIGTERM );
    // Status 0 means that the server caught the signal and ended in order; a server killed by it
    // would give 143.
    EXPECT_EQ( open.wait( 20 ), 0 );
}

// Admitting the external viewer driver does not let its clients choose the program it starts, nor its
// arguments: only parameters the owner names are let through.
TEST_F( TavikImageToolTest, ServeRefusesTheViewersProgramAndArgumentsUnlessAllowedByName )
{
    const std::filesystem::path marker = scratch() / "program-ran";
    const std::filesystem::path program = scratch() / "chosen-program";
    // A marker left by an earlier run would look as though the program had been started.
    std::filesystem::remove( marker );
    {
        // The braces close the stream before the script is run. Linux refuses to execute a file
        // that is still open for writing.
        std::ofstream script( program );
        // The script leaves the marker first and then reads its standard input to the end, so that
        // whoever feeds it an image can finish writing.
        script << "#!/bin/sh\ntouch '" << marker.string() << "'\ncat > /dev/null\n";
    }
    std::filesystem::permissions( program, std::filesystem::perms::owner_all );

    struct Case
    {
        std::vector<std::string> allowed;
        std::string param;
        // The name expected in the refusal. Empty means that the parameter is admitted and the
        // program has to run.
        std::string refusedName;
    };
    const std::vector<Case> cases = {
        { {}, "imdisplayProgram=" + program.string(), "imdisplayProgram" },
        { {}, "imdisplayExtraArguments=-o /tmp/elsewhere", "imdisplayExtraArguments" },
        // Allowing one does not allow the other.
        { { "imdisplayExtraArguments" }, "imdisplayProgram=" + program.string(), "imdisplayProgram" },
        { { "imdisplayProgram" }, "imdisplayProgram=" + program.string(), "" },
    };
    for ( const Case &c : cases )
    {
        SCOPED_TRACE( c.param + " allowed:" + joinedArgs( c.allowed ) );
        std::vector<std::string> serve = { "serve", "--output-dir", ( scratch() / "viewer-refused" ).string(),
                                           "--allow-type", "MPlayDisplayDriver" };
        for ( const std::string &name : c.allowed )
        {
            serve.insert( serve.end(), { "--allow-parameter", name } );
        }
        // A server of its own for each case, because the admitted names are fixed on its command
        // line.
        Process server( serve );
        const std::string listening = server.readLine();
        ASSERT_EQ( listening.rfind( "listening on port ", 0 ), 0u ) << listening << server.err();
        const std::string port = listening.substr( std::strlen( "listening on port " ) );
        const Result sent = run( { "send", path( "input.exr" ), "--host", "127.0.0.1", "--port", port,
                                   "--type", "MPlayDisplayDriver", "--param", c.param } );
        if ( c.refusedName.empty() )
        {
            EXPECT_EQ( sent.status, 0 ) << sent.err;
            // The marker proves that the program ran, which the exit status of send alone would
            // not. It is removed at once so that it cannot mislead a later case.
            EXPECT_TRUE( std::filesystem::exists( marker ) );
            std::filesystem::remove( marker );
        }
        else
        {
            EXPECT_EQ( sent.status, 2 );
            EXPECT_NE(
                sent.err.find( "Error on remote display driver: DisplayDriverServer : The parameter \"" +
                               c.refusedName + "\" may not be set by a remote client." ),
                std::string::npos )
                << sent.err;
            EXPECT_FALSE( std::filesystem::exists( marker ) );
        }
        server.signal( SIGTERM );
        EXPECT_EQ( server.wait( 20 ), 0 );
    }
}

// A listening socket on 127.0.0.1 that never accepts: connections are made by the system, and no
// answer ever comes.
struct SilentListener
{
    // The port is left at 0, so the system picks a free one, and getsockname then tells which.
    // Listening is enough for clients to connect: the kernel completes the handshake by itself and
    // queues up connections that nobody accepts.
    SilentListener() : fd( ::socket( AF_INET, SOCK_STREAM, 0 ) )
    {
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl( INADDR_LOOPBACK );
        ::bind( fd, reinterpret_cast<sockaddr *>( &address ), sizeof( address ) );
        ::listen( fd, 8 );
        socklen_t length = sizeof( address );
        ::getsockname( fd, reinterpret_cast<sockaddr *>( &address ), &length );
        port = ntohs( address.sin_port );
    }
    ~SilentListener() { ::close( fd ); }
    int fd;
    unsigned short port = 0;
};

bool connectsOverIPv6( const std::string &port )
{
    const int fd = ::socket( AF_INET6, SOCK_STREAM, 0 );
    sockaddr_in6 address = {};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    address.sin6_port = htons( uint16_t( std::stoi( port ) ) );
    // False also where the machine has no IPv6, as the connect then fails as well. The result is
    // therefore only used to show that nobody answers at this address.
    const bool connected = ::connect( fd, reinterpret_cast<sockaddr *>( &address ), sizeof( address ) ) == 0;
    ::close( fd );
    return connected;
}

TEST_F( TavikImageToolTest, ServeListensOnTheLoopbackUnlessBoundElsewhere )
{
    const std::filesystem::path received = scratch() / "bound";
    Process server( { "serve", "--output-dir", received.string(), "--count", "1" } );
    const std::string listening = server.readLine();
    ASSERT_EQ( listening.rfind( "listening on port ", 0 ), 0u ) << listening << server.err();
    const std::string port = listening.substr( std::strlen( "listening on port " ) );
    // Bound to 127.0.0.1 alone: the same port on another local address has nobody behind it.
    EXPECT_FALSE( connectsOverIPv6( port ) );
    // Comes after the IPv6 check: with --count 1 the server ends once this image has been written,
    // and a later check would find the port closed in any case.
    ASSERT_EQ( run( { "send", path( "input.exr" ), "--host", "127.0.0.1", "--port", port, "--handle", "v4" } )
                   .status,
               0 );
    EXPECT_EQ( server.wait(), 0 );
    EXPECT_TRUE( std::filesystem::exists( received / "v4.exr" ) );

    const Result wrong = run( { "serve", "--bind", "localhost:1" } );
    EXPECT_EQ( wrong.status, 2 );
    EXPECT_NE( wrong.err.find( "DisplayDriverServer : Invalid bind address \"localhost:1\"." ),
               std::string::npos )
        << wrong.err;

    Process v6( { "serve", "--output-dir", received.string(), "--count", "1", "--bind", "::1" } );
    const std::string v6Listening = v6.readLine();
    // Without an IPv6 loopback the server prints an error and no port, so the rest is skipped. The
    // IPv4 checks above have already run by then and still count.
    if ( v6Listening.rfind( "listening on port ", 0 ) != 0 )
    {
        GTEST_SKIP() << "no IPv6 loopback here: " << v6.err();
    }
    const std::string v6Port = v6Listening.substr( std::strlen( "listening on port " ) );
    ASSERT_EQ(
        run( { "send", path( "input.exr" ), "--host", "::1", "--port", v6Port, "--handle", "v6" } ).status,
        0 );
    EXPECT_EQ( v6.wait(), 0 );
    EXPECT_TRUE( std::filesystem::exists( received / "v6.exr" ) );
}

TEST_F( TavikImageToolTest, ServeStopsOnSigtermWhileARelayWaitsForever )
{
    SilentListener silent;
    const std::filesystem::path received = scratch() / "relay";
    Process server( { "serve", "--output-dir", received.string(), "--allow-type", "ClientDisplayDriver" } );
    const std::string listening = server.readLine();
    ASSERT_EQ( listening.rfind( "listening on port ", 0 ), 0u ) << listening << server.err();
    const std::string port = listening.substr( std::strlen( "listening on port " ) );
    // A remote client has the server's relay driver connect to the silent listener, which never answers.
    CompoundDataPtr parameters = new CompoundData;
    // The request is built by hand and sent over a plain socket, not with the send command, so
    // that the test can leave the session half open and go on without waiting for an answer.
    parameters->writable()["remoteDisplayType"] = new StringData( "ClientDisplayDriver" );
    parameters->writable()["displayHost"] = new StringData( "127.0.0.1" );
    parameters->writable()["displayPort"] = new StringData( std::to_string( silent.port ) );
    MemoryIndexedIOPtr io =
        new MemoryIndexedIO( nullptr, IndexedIO::rootPath, IndexedIO::Exclusive | IndexedIO::Write );
    const Box2i window( V2i( 0 ), V2i( 3 ) );
    Box2iDataPtr( new Box2iData( window ) )->save( io.get(), "displayWindow" );
    Box2iDataPtr( new Box2iData( window ) )->save( io.get(), "dataWindow" );
    StringVectorDataPtr( new StringVectorData( { "Y" } ) )->save( io.get(), "channelNames" );
    parameters->save( io.get(), "parameters" );
    ConstCharVectorDataPtr buffer = io->buffer();
    const std::vector<char> &body = buffer->readable();
    const DisplayDriverServerHeader header( DisplayDriverServerHeader::imageOpen, body.size() );
    // The message on the wire is the fixed-length header, which carries the size of the body,
    // followed directly by the body.
    std::vector<char> open( header.buffer(), header.buffer() + DisplayDriverServerHeader::headerLength );
    open.insert( open.end(), body.begin(), body.end() );
    const int client = ::socket( AF_INET, SOCK_STREAM, 0 );
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons( uint16_t( std::stoi( port ) ) );
    address.sin_addr.s_addr = htonl( INADDR_LOOPBACK );
    ASSERT_EQ( ::connect( client, reinterpret_cast<sockaddr *>( &address ), sizeof( address ) ), 0 );
    // MSG_NOSIGNAL turns a closed connection into an error result; otherwise SIGPIPE would end the
    // whole test program.
    ASSERT_EQ( ::send( client, open.data(), open.size(), MSG_NOSIGNAL ), ssize_t( open.size() ) );
    pollfd pending = { silent.fd, POLLIN, 0 };
    // A listening socket becomes readable when a connection is waiting to be accepted. This is the
    // sign that the relay driver has connected and is now stuck waiting, so the signal below meets
    // a busy session and not one that has yet to start.
    ASSERT_EQ( ::poll( &pending, 1, 30000 ), 1 );
    const auto start = std::chrono::steady_clock::now();
    server.signal( SIGTERM );
    const int status = server.wait( 30 );
    // Measured from just before the signal. The wait allows 30 seconds, so a slow stop fails this
    // check with the server's own messages at hand, without first being killed.
    EXPECT_LT( std::chrono::steady_clock::now() - start, std::chrono::seconds( 10 ) );
    // Status 1 tells this stop, with a session abandoned, from the orderly one that gives 0.
    EXPECT_EQ( status, 1 );
    EXPECT_NE( server.err().find( "stopped with a session still busy in its driver" ), std::string::npos )
        << server.err();
    // The client's connection ends with the server.
    char answer;
    // 0 is an orderly close and a negative result a reset connection; either shows that the
    // connection has ended. The call blocks, but the server has been reaped by now.
    EXPECT_LE( ::recv( client, &answer, 1, 0 ), 0 );
    ::close( client );
}

#if defined( __SANITIZE_ADDRESS__ )
// GCC announces AddressSanitizer with a macro, Clang through __has_feature. The inner #if stands
// on a line of its own because a preprocessor without __has_feature could not parse the call in a
// joined condition.
#define TAVIK_TOOL_TEST_ASAN 1
#elif defined( __has_feature )
#if __has_feature( address_sanitizer )
#define TAVIK_TOOL_TEST_ASAN 1
#endif
#endif

namespace
{

// The open request of the display protocol for `parameters`, with its header.
[[maybe_unused]] std::vector<char> openRequest( const Box2i &window, const std::vector<std::string> &channels,
                               const CompoundDataPtr &parameters )
{
    MemoryIndexedIOPtr io =
        new MemoryIndexedIO( nullptr, IndexedIO::rootPath, IndexedIO::Exclusive | IndexedIO::Write );
    Box2iDataPtr( new Box2iData( window ) )->save( io.get(), "displayWindow" );
    Box2iDataPtr( new Box2iData( window ) )->save( io.get(), "dataWindow" );
    StringVectorDataPtr( new StringVectorData( channels ) )->save( io.get(), "channelNames" );
    parameters->save( io.get(), "parameters" );
    ConstCharVectorDataPtr buffer = io->buffer();
    const std::vector<char> &body = buffer->readable();
    // Built after all entries have been saved, since the header states the final size of the body.
    const DisplayDriverServerHeader header( DisplayDriverServerHeader::imageOpen, body.size() );
    std::vector<char> open( header.buffer(), header.buffer() + DisplayDriverServerHeader::headerLength );
    open.insert( open.end(), body.begin(), body.end() );
    return open;
}

// Returns a connected socket that the caller has to close, or -1 with nothing left open. Success
// says only that the system made the connection, not that the server has accepted it.
[[maybe_unused]] int connectTo( unsigned short port )
{
    const int fd = ::socket( AF_INET, SOCK_STREAM, 0 );
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons( port );
    address.sin_addr.s_addr = htonl( INADDR_LOOPBACK );
    if ( ::connect( fd, reinterpret_cast<sockaddr *>( &address ), sizeof( address ) ) != 0 )
    {
        ::close( fd );
        return -1;
    }
    return fd;
}

// Sends all of `bytes`; false once the peer has closed the connection.
[[maybe_unused]] bool sendAll( int fd, const char *bytes, size_t size )
{
    while ( size )
    {
        // send may take only part of the data, so the loop moves on by what was taken until
        // nothing is left.
        const ssize_t n = ::send( fd, bytes, size, MSG_NOSIGNAL );
        if ( n <= 0 )
        {
            return false;
        }
        bytes += n;
        size -= size_t( n );
    }
    return true;
}

// Reads one figure from the process's status under /proc, for instance 123456 from "VmSize:
// 123456 kB"; stol skips the blanks and stops at the unit. The colon has to follow the name, so a
// longer name that begins the same does not match. Returns -1 when the process or the line is not
// there. Only the address-space test calls it, whose body AddressSanitizer builds leave out, hence
// maybe_unused.
[[maybe_unused]] long statusKiB( pid_t pid, const char *name )
{
    std::ifstream status( "/proc/" + std::to_string( pid ) + "/status" );
    std::string line;
    while ( std::getline( status, line ) )
    {
        if ( line.compare( 0, std::strlen( name ), name ) == 0 && line[std::strlen( name )] == ':' )
        {
            return std::stol( line.substr( std::strlen( name ) + 1 ) );
        }
    }
    return -1;
}

// Counts how often `part` occurs, going on one character after each find, so overlapping finds
// count too.
[[maybe_unused]] size_t occurrences( const std::string &text, const std::string &part )
{
    size_t count = 0;
    for ( size_t at = text.find( part ); at != std::string::npos; at = text.find( part, at + 1 ) )
    {
        ++count;
    }
    return count;
}

} // namespace

// As a farm node's ulimit leaves it: the server's address space capped while it runs, images held open
// by handle and a crowd of connections each claiming a 64 MiB body and sending it. Sessions that need
// memory the cap denies are dropped, each with its text; the server lives, accepts, and once the cap is
// lifted serves a good client. AddressSanitizer reserves more address space than any cap and ends the
// process at the first failed allocation, so this runs in builds without it.
TEST_F( TavikImageToolTest, ServeOutlivesAnAddressSpaceCap )
{
#ifdef TAVIK_TOOL_TEST_ASAN
    GTEST_SKIP() << "AddressSanitizer does not run under an address-space cap";
#else
    const std::filesystem::path received = scratch() / "capped";
    Process server( { "serve", "--output-dir", received.string() } );
    const std::string listening = server.readLine();
    ASSERT_EQ( listening.rfind( "listening on port ", 0 ), 0u ) << listening << server.err();
    const unsigned short port =
        uint16_t( std::stoi( listening.substr( std::strlen( "listening on port " ) ) ) );

    // A cap a little above what the server maps now; the rest of this test asks for several times more.
    const long startKiB = statusKiB( server.pid(), "VmSize" );
    ASSERT_GT( startKiB, 0 );
    // Both terms are in KiB and the shift by 10 makes bytes: a server that maps 200000 KiB gets
    // (200000 + 524288) * 1024 = 741670912, which is 512 MiB more than now. Only the soft limit is
    // finite, so it can be raised again later.
    const rlimit capped = { rlim_t( startKiB + ( 512 << 10 ) ) << 10, rlim_t( RLIM_INFINITY ) };
    ASSERT_EQ( ::prlimit( server.pid(), RLIMIT_AS, &capped, nullptr ), 0 ) << std::strerror( errno );

    // 66 images of 4 MiB each kept open by handle.
    std::vector<int> held;
    // 512 x 512 pixels of 4 float channels are 4 MiB, so the 66 images take 264 MiB, about half of
    // what the cap leaves.
    const Box2i window( V2i( 0 ), V2i( 511 ) );
    for ( int i = 0; i < 66; ++i )
    {
        CompoundDataPtr parameters = new CompoundData;
        parameters->writable()["remoteDisplayType"] = new StringData( "ImageDisplayDriver" );
        parameters->writable()["handle"] = new StringData( "held" + std::to_string( i ) );
        const std::vector<char> open = openRequest( window, { "R", "G", "B", "A" }, parameters );
        const int fd = connectTo( port );
        // The message is evaluated only when the check fails. The comma expression then first
        // takes in what the server has just written, so that the text shows its latest errors.
        ASSERT_GE( fd, 0 ) << i << ( server.drain( 500 ), server.err() );
        EXPECT_TRUE( sendAll( fd, open.data(), open.size() ) );
        held.push_back( fd );
    }
    // Then connections that each claim a 64 MiB open request and send 8 MiB of it (as many as the
    // server's session limit takes beside the held ones).
    const DisplayDriverServerHeader claim( DisplayDriverServerHeader::imageOpen, 64 << 20 );
    const std::vector<char> filler( 8 << 20, 'x' );
    size_t refused = 0;
    for ( int i = 0; i < 180; ++i )
    {
        const int fd = connectTo( port );
        ASSERT_GE( fd, 0 ) << i << ( server.drain( 500 ), server.err() );
        // A send that fails means that the server has dropped the connection. Only drops noticed
        // while sending are counted, so `refused` may be lower than the number of sessions
        // dropped. The socket is kept either way and closed with the others.
        if ( !sendAll( fd, reinterpret_cast<const char *>( claim.buffer() ),
                       DisplayDriverServerHeader::headerLength ) ||
             !sendAll( fd, filler.data(), filler.size() ) )
        {
            ++refused;
        }
        held.push_back( fd );
    }
    EXPECT_GT( refused, 0u ) << "the cap never bit";
    // Each dropped session says why under the context of the step that needed the memory (a report
    // itself needs memory, and may be lost while none comes back; nothing else may be said).
    const std::string prefix = "tavik-image: error: DisplayDriverServer::Session::handleRead";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds( 10 );
    // Reaching the deadline is no failure in itself, since reports can be lost while memory is
    // short. The loop only gives those still on their way time to arrive.
    while ( occurrences( server.err(), prefix ) < refused && std::chrono::steady_clock::now() < deadline )
    {
        server.drain( 100 );
    }
    EXPECT_TRUE( server.running() ) << server.err();
    // Keeps whole lines only. The last read may have ended in the middle of a line, which would
    // match none of the forms. Without any newline, npos + 1 is 0 and the log is empty.
    const std::string log = server.err().substr( 0, server.err().rfind( '\n' ) + 1 );
    std::istringstream lines( log );
    // Each text as a beginning and an end around the figures that vary.
    const std::vector<std::pair<std::string, std::string>> texts = {
        { "DisplayDriverServer : Out of memory for a message body of 67108864 bytes.", "" },
        { "A message body of ", " bytes, what this process could hold when memory last ran out." },
        { "DisplayDriverServer : Out of memory making a display driver \"ImageDisplayDriver\" for an image "
          "of 512 x "
          "512 pixels and 4 channels.",
          "" },
        { "DisplayDriverServer : An image of 512 x 512 pixels and 4 channels needs ", " bytes) has left." },
        { "DisplayDriverServer : Out of memory taking in an open request of ", " bytes." },
        { "DisplayDriverServer : Out of memory serving this session; it is dropped.", "" },
    };
    size_t bodies = 0;
    for ( std::string line; std::getline( lines, line ); )
    {
        SCOPED_TRACE( line );
        EXPECT_EQ( line.rfind( prefix, 0 ), 0u );
        // Takes the text after "Parameters: ", which is 12 characters long. Where that label is
        // missing, npos + 12 wraps round to 11, min keeps the start inside the line, and what
        // remains matches none of the forms.
        const std::string text = line.substr( std::min( line.size(), line.find( "Parameters: " ) + 12 ) );
        bool known = false;
        for ( const auto &form : texts )
        {
            // The text has to begin and end with the two parts of a form and be at least as long
            // as both together, so that one stretch of text cannot serve as both. An empty ending
            // always matches.
            known =
                known ||
                ( text.rfind( form.first, 0 ) == 0 && text.size() >= form.first.size() + form.second.size() &&
                  text.compare( text.size() - form.second.size(), form.second.size(), form.second ) == 0 );
        }
        EXPECT_TRUE( known );
        bodies += text.find( "message body of 67108864 bytes" ) != std::string::npos;
    }
    // At least one report has to be about a claimed 64 MiB body, so that the crowd itself, and not
    // only the held images, was seen to meet the cap.
    EXPECT_GT( bodies, 0u );

    // Lifted: every connection goes, and a good client is served.
    const rlimit lifted = { rlim_t( RLIM_INFINITY ), rlim_t( RLIM_INFINITY ) };
    ASSERT_EQ( ::prlimit( server.pid(), RLIMIT_AS, &lifted, nullptr ), 0 );
    for ( int fd : held )
    {
        ::close( fd );
    }
    const Result sent = run( { "send", path( "input.exr" ), "--host", "127.0.0.1", "--port",
                               std::to_string( port ), "--handle", "after-the-cap" } );
    EXPECT_EQ( sent.status, 0 ) << sent.err;
    // This has to be the very next line on standard output, so none of the 66 images whose
    // connections ended unfinished may have been written.
    EXPECT_EQ( server.readLine(),
               "wrote " + ( received / "after-the-cap.exr" ).string() + " (12 x 10, channels A,B,G,R)" );
    EXPECT_TRUE( server.running() ) << server.err();
#endif
}

namespace
{

size_t openDescriptors( pid_t pid )
{
    size_t count = 0;
    for ( const auto &entry :
          std::filesystem::directory_iterator( "/proc/" + std::to_string( pid ) + "/fd" ) )
    {
        // Each entry of the directory is one open descriptor. Its path is never empty, so every
        // entry adds 1.
        count += !entry.path().empty();
    }
    return count;
}

// The user and system time a process has used so far.
double cpuSeconds( pid_t pid )
{
    std::ifstream stat( "/proc/" + std::to_string( pid ) + "/stat" );
    // Read as one text and then searched for the last ")", because the program's name stands in
    // parentheses and may itself hold blanks or parentheses that would shift a field count from
    // the start.
    const std::string text( ( std::istreambuf_iterator<char>( stat ) ), std::istreambuf_iterator<char>() );
    // The fields after the program's name, from the state on: user and system time are the 12th and 13th.
    std::istringstream fields( text.substr( text.rfind( ')' ) + 1 ) );
    std::string skipped;
    for ( int i = 0; i < 11; ++i )
    {
        fields >> skipped;
    }
    unsigned long long user = 0, system = 0;
    fields >> user >> system;
    // The kernel counts in clock ticks. At 100 ticks a second, 180 user and 70 system ticks give
    // 2.5 seconds.
    return double( user + system ) / double( sysconf( _SC_CLK_TCK ) );
}

// Whether the peer has ended the connection, without waiting for it.
bool endedByPeer( int fd )
{
    char byte;
    // MSG_PEEK leaves the byte in the queue, so asking again gives the same answer. 0 is an
    // orderly end. EAGAIN or EWOULDBLOCK means that the connection is open with nothing to read;
    // any other error, such as a reset, counts as ended.
    const ssize_t n = ::recv( fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK );
    return n == 0 || ( n < 0 && errno != EAGAIN && errno != EWOULDBLOCK );
}

} // namespace

// As a farm node's ulimit leaves it, and more connections than descriptors: the server keeps the last
// few descriptors for its host, here to write the image a renderer has just sent, turns the rest away
// without spinning meanwhile, and serves again once they have gone.
TEST_F( TavikImageToolTest, ServeUnderADescriptorCapNeitherSpinsNorStarvesItsHost )
{
    const std::filesystem::path received = scratch() / "descriptors";
    Process server( { "serve", "--output-dir", received.string() } );
    const std::string listening = server.readLine();
    ASSERT_EQ( listening.rfind( "listening on port ", 0 ), 0u ) << listening << server.err();
    const unsigned short port =
        uint16_t( std::stoi( listening.substr( std::strlen( "listening on port " ) ) ) );

    // A renderer's image, open before the crowd comes.
    CompoundDataPtr parameters = new CompoundData;
    parameters->writable()["remoteDisplayType"] = new StringData( "ImageDisplayDriver" );
    parameters->writable()["handle"] = new StringData( "amid-the-crowd" );
    const Box2i window( V2i( 0 ), V2i( 3, 1 ) );
    const std::vector<char> open = openRequest( window, { "Y" }, parameters );
    const int renderer = connectTo( port );
    ASSERT_GE( renderer, 0 );
    ASSERT_TRUE( sendAll( renderer, open.data(), open.size() ) );
    char answers[16];
    // Blocks until the server has answered the open request. The image therefore exists before the
    // descriptors are counted, and its socket is already part of `before`.
    ASSERT_EQ( ::recv( renderer, answers, sizeof( answers ), MSG_WAITALL ), ssize_t( sizeof( answers ) ) );

    // Room for 40 more descriptors, and 100 connections that send nothing.
    const size_t before = openDescriptors( server.pid() );
    rlimit limit;
    ASSERT_EQ( ::prlimit( server.pid(), RLIMIT_NOFILE, nullptr, &limit ), 0 ) << std::strerror( errno );
    // Only the soft limit is changed; the hard one stays as it was read. The room is counted from
    // what the server has open now, so the test does not depend on how many descriptors it starts
    // with.
    limit.rlim_cur = rlim_t( before + 40 );
    ASSERT_EQ( ::prlimit( server.pid(), RLIMIT_NOFILE, &limit, nullptr ), 0 ) << std::strerror( errno );
    std::vector<int> crowd;
    for ( int i = 0; i < 100; ++i )
    {
        const int fd = connectTo( port );
        // Connecting succeeds even when the server has no descriptor to spare, because the system
        // completes the connection before it is accepted. Being turned away shows later, as an end
        // of the connection.
        ASSERT_GE( fd, 0 ) << i;
        crowd.push_back( fd );
    }
    // Each is either held by the server or turned away.
    auto settled = [&]
    {
        const size_t ended = size_t( std::count_if( crowd.begin(), crowd.end(), endedByPeer ) );
        // The descriptors added since `before` are the connections held. Together with those ended
        // they have to make up the crowd of 100; until then some are still waiting to be accepted.
        return openDescriptors( server.pid() ) - before + ended == crowd.size();
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds( 30 );
    while ( !settled() && std::chrono::steady_clock::now() < deadline )
    {
        server.drain( 50 );
    }
    ASSERT_TRUE( settled() ) << server.err();
    // Fewer than 32 of the 40 free descriptors may be in use, so more than 8 stay free for the
    // host. That is a looser bound than the 16 named in the message, which leaves room for
    // descriptors opened for a moment.
    EXPECT_LT( openDescriptors( server.pid() ), before + 40 - 8 );
    EXPECT_NE(
        server.err().find( "DisplayDriverServer: The process is down to its last 16 descriptors, which "
                           "it keeps; the connection is closed." ),
        std::string::npos )
        << server.err();

    // A fault check, not a speed target: an accept that fails again at once keeps a core busy all the
    // while, where one that waits costs next to nothing.
    const double cpuBefore = cpuSeconds( server.pid() );
    const auto watched = std::chrono::steady_clock::now() + std::chrono::seconds( 3 );
    while ( std::chrono::steady_clock::now() < watched )
    {
        // Waiting by draining keeps the error pipe from filling up. A server blocked on writing
        // its messages would use no processor time and pass the check below for the wrong reason.
        server.drain( 100 );
    }
    // A loop that never waits would use close to 3 seconds in this time, so 1 second separates the
    // two cases clearly even on a slow machine.
    EXPECT_LT( cpuSeconds( server.pid() ) - cpuBefore, 1.0 );

    // The open image is finished and written amid the crowd.
    const std::vector<float> values( 8, 0.25f );
    // The inclusive corners of the whole image, 4 x 2 pixels, sent ahead of its 8 values. The body
    // is thus 16 + 32 = 48 bytes, the size given to the header below.
    const int32_t box[4] = { 0, 0, 3, 1 };
    const DisplayDriverServerHeader data( DisplayDriverServerHeader::imageData,
                                          sizeof( box ) + values.size() * sizeof( float ) );
    // A close message is a header without a body. This name hides the system's close() for the
    // rest of the test, which is why the sockets are closed with ::close.
    const DisplayDriverServerHeader close( DisplayDriverServerHeader::imageClose, 0 );
    ASSERT_TRUE( sendAll( renderer, reinterpret_cast<const char *>( data.buffer() ),
                          DisplayDriverServerHeader::headerLength ) );
    ASSERT_TRUE( sendAll( renderer, reinterpret_cast<const char *>( box ), sizeof( box ) ) );
    ASSERT_TRUE( sendAll( renderer, reinterpret_cast<const char *>( values.data() ),
                          values.size() * sizeof( float ) ) );
    ASSERT_TRUE( sendAll( renderer, reinterpret_cast<const char *>( close.buffer() ),
                          DisplayDriverServerHeader::headerLength ) );
    // Writing the file takes a descriptor of its own, so this line shows that one was still free
    // while the crowd was there.
    EXPECT_EQ( server.readLine(),
               "wrote " + ( received / "amid-the-crowd.exr" ).string() + " (4 x 2, channels Y)" )
        << server.err();
    ::close( renderer );
    EXPECT_EQ( channel( readImage( ( received / "amid-the-crowd.exr" ).string() ), "Y" ), values );

    // Once the crowd has gone, a client is served.
    for ( int fd : crowd )
    {
        ::close( fd );
    }
    const Result sent = run( { "send", path( "input.exr" ), "--host", "127.0.0.1", "--port",
                               std::to_string( port ), "--handle", "after-the-crowd" } );
    EXPECT_EQ( sent.status, 0 ) << sent.err;
    EXPECT_EQ( server.readLine(),
               "wrote " + ( received / "after-the-crowd.exr" ).string() + " (12 x 10, channels A,B,G,R)" );
    EXPECT_TRUE( server.running() ) << server.err();
}

// The external viewer is played by imdisplay-capture, found on PATH as "imdisplay", which writes what it
// is sent to the file TAVIK_IMDISPLAY_OUTPUT names.
TEST_F( TavikImageToolTest, ShowStreamsEachLayerWithItsColoursFirst )
{
    const std::filesystem::path viewer = scratch() / "viewer";
    std::filesystem::create_directories( viewer );
    // create_symlink fails when the name exists, so a link from an earlier run is removed first.
    std::filesystem::remove( viewer / "imdisplay" );
    std::filesystem::create_symlink( TAVIK_BINARY_DIR "/tools/imdisplay-capture", viewer / "imdisplay" );
    const std::string captured = path( "shown.tvo" );
    // The viewer's directory goes in front of the inherited PATH, so its "imdisplay" is found
    // before an installed one, while the rest of PATH stays usable. The order of the two entries
    // matters: the second is replaced further down.
    const std::vector<std::string> environment = { "PATH=" + viewer.string() + ":" + std::getenv( "PATH" ),
                                                   "TAVIK_IMDISPLAY_OUTPUT=" + captured };

    ImagePrimitivePtr image =
        new ImagePrimitive( Box2i( V2i( 4, 3 ), V2i( 40, 30 ) ), Box2i( V2i( 0 ), V2i( 47, 35 ) ) );
    const std::vector<std::string> names = {
        "A", "B", "G", "R", "depth.Z", "diffuse.B", "diffuse.G", "diffuse.R", "specular.u", "specular.v" };
    for ( size_t c = 0; c < names.size(); ++c )
    {
        std::vector<float> &values = image->createChannel<float>( names[c] )->writable();
        for ( size_t i = 0; i < values.size(); ++i )
        {
            // The whole part is the channel's number and the fraction the pixel's. 37 x 28 pixels
            // keep the fraction below 0.26, so no two channels share a value, and steps of 1/4096
            // are exact in float. Any mix-up of planes or pixels therefore shows.
            values[i] = float( c ) + float( i ) / 4096.0f;
        }
    }
    const std::string input = path( "layers.exr" );
    ::writeImage( image, input );
    // A capture left by an earlier run could otherwise be read as the result of this one.
    std::filesystem::remove( captured );

    const Result shown = run( { "show", input, "--extra-args", "-n shot_010" }, environment );
    ASSERT_EQ( shown.status, 0 ) << shown.err;
    EXPECT_NE( shown.err.find(
                   "tavik-image: warning: show: the layer \"specular\" of " + input +
                   " (specular.u,specular.v) has 2 channels; the viewer shows 1, 3 or 4, so it is left out" ),
               std::string::npos )
        << shown.err;

    // The viewer names the channels of a plane R, G, B, A (Y for one channel) in the order they come.
    const ImagePrimitivePtr arrived = readImage( captured );
    // Pairs the name under which the viewer stored a plane with the channel it came from. The one
    // channel of "depth" arrives as Y, and the colours of "diffuse" have to come in the order R,
    // G, B although the image lists B first.
    const std::vector<std::pair<std::string, std::string>> planes = {
        { "R", "R" },
        { "G", "G" },
        { "B", "B" },
        { "A", "A" },
        { "diffuse.R", "diffuse.R" },
        { "diffuse.G", "diffuse.G" },
        { "diffuse.B", "diffuse.B" },
        { "depth.Y", "depth.Z" },
    };
    const ImagePrimitivePtr original = readImage( input );
    for ( const auto &plane : planes )
    {
        EXPECT_EQ( channel( arrived, plane.first ), channel( original, plane.second ) ) << plane.first;
    }
    // The layer left out must not turn up under either name that the viewer could have given its
    // first channel.
    EXPECT_EQ( arrived->channels.count( "specular.R" ) + arrived->channels.count( "specular.Y" ), 0u );
    const StringVectorData *arguments =
        arrived->blindData()->member<StringVectorData>( "imdisplayArguments" );
    ASSERT_TRUE( arguments );
    // 48 and 36 are the size of the display window, whose inclusive maximum is (47, 35). The
    // --extra-args text is split at its blank and comes last.
    const std::vector<std::string> expected = { "-f", "-p", "-o", "0",  "0",
                                                "-Z", "48", "36", "-n", "shot_010" };
    EXPECT_EQ( arguments->readable(), expected );

    // An empty --extra-args= means no extra words.
    std::filesystem::remove( captured );
    const Result noExtra = run( { "show", input, "--extra-args=" }, environment );
    ASSERT_EQ( noExtra.status, 0 ) << noExtra.err;
    const ImagePrimitivePtr arrivedPlain = readImage( captured );
    const StringVectorData *plain =
        arrivedPlain->blindData()->member<StringVectorData>( "imdisplayArguments" );
    ASSERT_TRUE( plain );
    // The same arguments without the last two, "-n" and "shot_010"; an empty text must not become
    // an empty argument.
    EXPECT_EQ( plain->readable(), std::vector<std::string>( expected.begin(), expected.end() - 2 ) );

    // A viewer that fails makes the command fail: the stand-in exits 2 without an output file.
    std::vector<std::string> failing = environment;
    // Replaces the second entry, so PATH still leads to the same viewer but the viewer gets no
    // file name to write to.
    failing[1] = "TAVIK_IMDISPLAY_OUTPUT=";
    const Result failed = run( { "show", input }, failing );
    EXPECT_EQ( failed.status, 2 );
    EXPECT_NE( failed.err.find( "tavik-image: the viewer \"imdisplay\" failed (exit status 2)\n" ),
               std::string::npos )
        << failed.err;

    // A viewer that a signal ended is told by the signal's name.
    const std::filesystem::path killedViewer = scratch() / "killed-viewer";
    std::filesystem::create_directories( killedViewer );
    {
        std::ofstream script( killedViewer / "imdisplay" );
        // $$ is the shell's own process id, so the script ends itself by a signal instead of with
        // an exit status.
        script << "#!/bin/sh\nkill -KILL $$\n";
    }
    std::filesystem::permissions( killedViewer / "imdisplay", std::filesystem::perms::owner_all );
    const Result killed =
        run( { "show", input }, { "PATH=" + killedViewer.string() + ":" + std::getenv( "PATH" ) } );
    EXPECT_EQ( killed.status, 2 );
    EXPECT_NE(
        killed.err.find( "tavik-image: the viewer \"imdisplay\" failed (killed by signal 9 (Killed))\n" ),
        std::string::npos )
        << killed.err;

    // Nothing the viewer can show.
    ImagePrimitivePtr pair = new ImagePrimitive( Box2i( V2i( 0 ), V2i( 3 ) ), Box2i( V2i( 0 ), V2i( 3 ) ) );
    // "u" and "v" make up a layer of two channels, the only one of this image, so nothing is left
    // to show and the command fails instead of starting a viewer with no planes.
    pair->createChannel<float>( "u" );
    pair->createChannel<float>( "v" );
    ::writeImage( pair, path( "pair.exr" ) );
    const Result nothing = run( { "show", path( "pair.exr" ) }, environment );
    EXPECT_EQ( nothing.status, 2 );
    EXPECT_NE( nothing.err.find( "tavik-image: no layer of " + path( "pair.exr" ) +
                                 " has 1, 3 or 4 channels, which is what the viewer shows" ),
               std::string::npos )
        << nothing.err;
}

// A lat-long map 32 x 16: a dim blue sky and a bright sun at (23, 4).
ImagePrimitivePtr skyImage()
{
    const Box2i window( V2i( 0 ), V2i( 31, 15 ) );
    ImagePrimitivePtr sky = new ImagePrimitive( window, window );
    const std::vector<std::pair<const char *, float>> blue = { { "R", 0.4f }, { "G", 0.6f }, { "B", 1.0f } };
    for ( const auto &[name, share] : blue )
    {
        std::vector<float> &values = sky->createChannel<float>( name )->writable();
        for ( size_t i = 0; i < values.size(); ++i )
        {
            // i / 32 is the row. The factor falls from 0.25 in the top row to 0.05 in the bottom
            // one, and `share` tints it, so blue leads in every pixel of the sky.
            values[i] = share * ( 0.05f + 0.2f * float( 15 - i / 32 ) / 15.0f );
        }
        // Row 4, column 23 gets the same 50 in all three channels, so the sun is white and 200
        // times as bright as the brightest blue of the sky.
        values[4 * 32 + 23] = 50.0f;
    }
    return sky;
}

void expectNear( const json &actual, float expected )
{
    // The tool prints NaN as null, so an expected NaN has to meet a null and nothing else.
    if ( std::isnan( expected ) )
    {
        EXPECT_TRUE( actual.is_null() ) << actual;
    }
    else
    {
        ASSERT_TRUE( actual.is_number() ) << actual;
        // The tolerance works as an absolute one near 0 and as a relative one for large values:
        // 1e-5 for an expected 0, and about 5e-4 for an expected 50. It covers the rounding of the
        // printed numbers.
        EXPECT_NEAR( actual.get<double>(), expected, 1e-5 * ( 1.0 + std::abs( expected ) ) );
    }
}

TEST_F( TavikImageToolTest, MedianCutPrintsTheSamplersAreasAndCentroids )
{
    // All energy in the first column of a wide image: the first cut leaves an empty area, whose
    // centroid is NaN and prints as null.
    const Box2i window( V2i( 0 ), V2i( 7, 3 ) );
    ImagePrimitivePtr image = new ImagePrimitive( window, window );
    std::vector<float> &energy = image->createChannel<float>( "E" )->writable();
    // Steps by the width of 8, so only the first pixel of each row is set, to 1, 9, 17 and 25. The
    // rows differ, which gives the cuts a centroid that is not simply the middle.
    for ( size_t i = 0; i < energy.size(); i += 8 )
    {
        energy[i] = float( i + 1 );
    }
    const std::string input = path( "energy.exr" );
    ::writeImage( image, input );

    for ( const std::string projection : { "rectilinear", "latlong" } )
    {
        SCOPED_TRACE( projection );
        const Result result = run(
            { "mediancut", input, "--channel", "E", "--depth", "2", "--projection", projection, "--json" } );
        ASSERT_EQ( result.status, 0 ) << result.err;
        const json cut = json::parse( result.out );

        // The expected result comes from the library's sampler, run here on the same file with the
        // same settings. The test thus checks that the tool passes its options on and prints the
        // result faithfully; it does not check the algorithm itself.
        MedianCutSamplerPtr sampler = new MedianCutSampler;
        sampler->imageParameter()->setValue( readImage( input ) );
        sampler->channelNameParameter()->setTypedValue( "E" );
        sampler->subdivisionDepthParameter()->setNumericValue( 2 );
        // The parameter takes the projection as a number: 2 goes with the tool's "latlong" and 1
        // with "rectilinear".
        sampler->projectionParameter()->setNumericValue( projection == "latlong" ? 2 : 1 );
        CompoundObjectPtr expected = runTimeCast<CompoundObject>( sampler->operate() );
        const std::vector<Box2i> &areas = expected->member<Box2iVectorData>( "areas" )->readable();
        const std::vector<V2f> &centroids = expected->member<V2fVectorData>( "centroids" )->readable();
        ASSERT_EQ( cut["areas"].size(), areas.size() );
        ASSERT_EQ( cut["centroids"].size(), centroids.size() );
        bool sawEmpty = false;
        for ( size_t i = 0; i < areas.size(); ++i )
        {
            EXPECT_EQ( cut["areas"][i],
                       json::array( { json::array( { areas[i].min.x, areas[i].min.y } ),
                                      json::array( { areas[i].max.x, areas[i].max.y } ) } ) );
            expectNear( cut["centroids"][i][0], centroids[i].x );
            expectNear( cut["centroids"][i][1], centroids[i].y );
            sawEmpty = sawEmpty || std::isnan( centroids[i].x );
        }
        // Makes sure that the case this image was built for did occur; without an empty area the
        // null branch of expectNear would go untested.
        EXPECT_TRUE( sawEmpty );
    }

    // Without --channel an image without Y is sampled by its luminance; the text has a line per area.
    const Result text = run( { "mediancut", path( "input.exr" ), "--depth", "3" } );
    ASSERT_EQ( text.status, 0 ) << text.err;
    size_t lines = 0;
    // The condition moves `at` to the next newline and the step goes past it. A depth of 3 gives
    // 2^3 = 8 areas, hence 8 lines.
    for ( size_t at = 0; ( at = text.out.find( "\n", at ) ) != std::string::npos; ++at )
    {
        ++lines;
    }
    EXPECT_EQ( lines, 8u );
    EXPECT_EQ( text.out.rfind( "area (", 0 ), 0u ) << text.out;
    EXPECT_NE( text.out.find( ") centroid (" ), std::string::npos ) << text.out;
}

TEST_F( TavikImageToolTest, EnvLightsPrintsTheSamplersLightsAndDrawsThem )
{
    const std::string map = path( "sky.exr" );
    ::writeImage( skyImage(), map );
    const std::string picture = path( "lights.png" );
    const Result result = run( { "envlights", map, "--depth", "2", "--preview", picture } );
    ASSERT_EQ( result.status, 0 ) << result.err;
    // envlights prints JSON without being asked, so no --json is needed. The picture goes to its
    // own file and leaves standard output parseable.
    const json lights = json::parse( result.out )["lights"];

    EnvMapSamplerPtr sampler = new EnvMapSampler;
    sampler->imageParameter()->setValue( readImage( map ) );
    sampler->subdivisionDepthParameter()->setNumericValue( 2 );
    CompoundObjectPtr expected = runTimeCast<CompoundObject>( sampler->operate() );
    const std::vector<V3f> &directions = expected->member<V3fVectorData>( "directions" )->readable();
    const std::vector<Color3f> &colors = expected->member<Color3fVectorData>( "colors" )->readable();
    // Both lists must have the same length before the loop indexes the tool's lights by the
    // sampler's directions.
    ASSERT_EQ( lights.size(), directions.size() );
    for ( size_t i = 0; i < directions.size(); ++i )
    {
        for ( int k = 0; k < 3; ++k )
        {
            expectNear( lights[i]["direction"][k], directions[i][k] );
            expectNear( lights[i]["color"][k], colors[i][k] );
        }
    }

    // The picture: the map's size, the sun's light marked red at its centroid, borders yellow.
    const OIIO::ImageSpec spec = fileSpec( picture );
    EXPECT_EQ( spec.width, 32 );
    EXPECT_EQ( spec.height, 16 );
    const ImagePrimitivePtr drawn = readImage( picture );
    // The first pixel lies on a border: yellow over the blue sky.
    const size_t corner = 0;
    EXPECT_GT( channel( drawn, "R" )[corner], 0.5f );
    EXPECT_LT( channel( drawn, "B" )[corner], channel( drawn, "R" )[corner] );
    // Index 40 is x = 8, y = 1 in the 32-pixel-wide picture. Blue still leads there, so away from
    // the borders the map itself is visible and not painted over.
    EXPECT_GT( channel( drawn, "B" )[corner + 40], channel( drawn, "R" )[corner + 40] );
    // The sun outshines the rest of its area, so that area's centroid is marked next to it.
    bool marked = false;
    // Looks at the 3 x 3 pixels around the sun at (23, 4), since the rest of its area can pull the
    // centroid to a neighbouring pixel. A mark is nearly pure red; the white sun does not count,
    // because its green is high too.
    for ( int y = 3; y <= 5; ++y )
    {
        for ( int x = 22; x <= 24; ++x )
        {
            const size_t i = size_t( y * 32 + x );
            marked = marked || ( channel( drawn, "R" )[i] > 0.9f && channel( drawn, "G" )[i] < 0.1f );
        }
    }
    EXPECT_TRUE( marked );
}

} // namespace
