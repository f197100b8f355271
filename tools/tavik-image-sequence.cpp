// Frames run as processes of this same program, so that a frame that fails, crashes or is killed
// takes nothing else with it, and an interruption is simply passed on to them.
#include "tavik-image-sequence.h"

#include "tavik-image-common.h"

#include "Tavik/AtomicFile.h"
#include "Tavik/Exception.h"
#include "TavikImage/FrameSequence.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <numeric>
#include <set>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// Runs one command line once per frame of a file sequence, several frames at a time, each as a
// child process. runSequence sorts the positional arguments into patterns and plain names, settles
// the frame list, drops the frames the options say to skip, divides the cores and builds each
// frame's argument list. Runner then starts the children and collects their output through pipes
// in a single poll loop. The signal handler shares only g_signal and g_wakeWrite with that loop,
// so both must be set up before the handler is installed.
extern char **environ;

using namespace TavikImage;

namespace TavikImageTool
{

namespace
{

// What a frame may print, kept until it ends; the rest is dropped.
constexpr size_t maxCapture = 16 << 20;

// The last SIGINT or SIGTERM received, 0 while there was none; the handler writes it and the run
// loop reads it.
volatile sig_atomic_t g_signal = 0;
// The write end of run()'s wake pipe. A byte written there ends a poll() that would otherwise
// sleep through a signal arriving just before it.
int g_wakeWrite = -1;

// Only stores the number and writes one byte, since a handler may call nothing but
// async-signal-safe functions. The pipe is non-blocking, so a full one makes the write fail
// instead of hanging the program; the bytes already there wake the loop just as well.
void onSignal( int signal )
{
    g_signal = signal;
    // write() may set errno, which the interrupted code may be about to read, so it is put back.
    const int saved = errno;
    const char byte = 0;
    [[maybe_unused]] ssize_t written = ::write( g_wakeWrite, &byte, 1 );
    errno = saved;
}

// The cores this process may use, at least 1. The affinity mask comes first because it honours
// limits such as taskset: with 4 of 16 cores allowed it gives 4, where the online count would give
// 16.
int coreCount()
{
    cpu_set_t set;
    if ( sched_getaffinity( 0, sizeof( set ), &set ) == 0 )
    {
        return std::max( 1, CPU_COUNT( &set ) );
    }
    return std::max( 1L, sysconf( _SC_NPROCESSORS_ONLN ) );
}

bool exists( const std::string &fileName )
{
    struct stat status;
    return ::stat( fileName.c_str(), &status ) == 0;
}

// One line: line breaks become "; ", and the program's own prefix goes from each line.
std::string oneLine( const std::string &text )
{
    std::string result;
    size_t start = 0;
    while ( start < text.size() )
    {
        size_t end = text.find( '\n', start );
        std::string line = text.substr( start, end == std::string::npos ? std::string::npos : end - start );
        start = end == std::string::npos ? text.size() : end + 1;
        // The caller puts the prefix in front of the whole line again, so its 13 characters go
        // here: "tavik-image: a", an empty line and "b" become "a; b".
        if ( line.rfind( "tavik-image: ", 0 ) == 0 )
        {
            line = line.substr( 13 );
        }
        if ( line.empty() )
        {
            continue;
        }
        result += ( result.empty() ? "" : "; " ) + line;
    }
    return result;
}

// H:MM:SS from an hour up, else M:SS: 3725 seconds give "1:02:05" and 90 give "1:30".
std::string durationText( double seconds )
{
    const long long total = (long long)std::llround( std::min( seconds, 1e9 ) );
    char text[64];
    if ( total >= 3600 )
    {
        std::snprintf( text, sizeof( text ), "%lld:%02lld:%02lld", total / 3600, total / 60 % 60,
                       total % 60 );
    }
    else
    {
        std::snprintf( text, sizeof( text ), "%lld:%02lld", total / 60, total % 60 );
    }
    return text;
}

struct Frame
{
    int number;
    std::vector<std::string> args;
};

// A running frame and the read ends of its two pipes. Each descriptor is set to -1 once it has
// been closed; when both are -1 the frame is ready to be reaped.
struct Child
{
    pid_t pid = -1;
    int frame = 0;
    // Where the frame stands in the run.
    size_t index = 0;
    int out = -1;
    int err = -1;
    std::string outText;
    std::string errText;
};

// Runs the frames with at most m_jobs children at once, all from one thread. A frame's position in
// m_frames, not its number, decides the order of its output.
class Runner
{
public:
    Runner( std::vector<Frame> frames, int jobs, size_t total, std::set<std::string> outputDirectories )
        : m_frames( std::move( frames ) ), m_jobs( jobs ), m_total( total ),
          m_terminal( isatty( STDERR_FILENO ) ), m_outputDirectories( std::move( outputDirectories ) )
    {
    }

    int run()
    {
        int wake[2];
        if ( pipe2( wake, O_CLOEXEC | O_NONBLOCK ) != 0 )
        {
            throw Error( std::string( "cannot make a pipe: " ) + std::strerror( errno ) );
        }
        // The flag and the pipe must be ready before the handler can run; the old actions are kept
        // so that they can be restored at the end.
        g_signal = 0;
        g_wakeWrite = wake[1];
        struct sigaction action = {}, oldInt, oldTerm;
        action.sa_handler = onSignal;
        sigemptyset( &action.sa_mask );
        sigaction( SIGINT, &action, &oldInt );
        sigaction( SIGTERM, &action, &oldTerm );

        m_start = std::chrono::steady_clock::now();
        size_t next = 0;
        bool forwarded = false;
        while ( next < m_frames.size() || !m_children.empty() )
        {
            // Reaped children have left m_children, so each pid here still belongs to a frame and
            // cannot have been reused. `forwarded` keeps the signal from being sent again on every
            // turn of the loop.
            if ( g_signal && !forwarded )
            {
                // Terminal interrupts reach the frames themselves too; a second signal is harmless.
                for ( const Child &child : m_children )
                {
                    kill( child.pid, g_signal );
                }
                forwarded = true;
            }
            while ( !g_signal && next < m_frames.size() && int( m_children.size() ) < m_jobs )
            {
                try
                {
                    start( m_frames[next], next );
                }
                catch ( const Error &e )
                {
                    // Out of processes or descriptors: this frame fails, the others may still run.
                    clearProgress();
                    report( "tavik-image: frame " + std::to_string( m_frames[next].number ) +
                            " failed: " + e.what() + "\n" );
                    m_failed.push_back( m_frames[next].number );
                    // An empty entry for the frame that never ran; without it finish() would stop
                    // at this index and hold back the output of the later frames.
                    m_printed[next];
                    m_status = std::max( m_status, 2 );
                    ++m_finished;
                }
                ++next;
            }
            if ( m_children.empty() )
            {
                break;
            }
            pump( wake[0] );
            progress( false );
        }

        // The old handlers return before the pipe is closed, so onSignal() cannot write to a
        // closed or reused descriptor.
        sigaction( SIGINT, &oldInt, nullptr );
        sigaction( SIGTERM, &oldTerm, nullptr );
        g_wakeWrite = -1;
        close( wake[0] );
        close( wake[1] );
        clearProgress();
        for ( const auto &printed : m_printed )
        {
            std::fwrite( printed.second.data(), 1, printed.second.size(), stdout );
        }
        std::fflush( stdout );

        if ( !m_failed.empty() )
        {
            report( "tavik-image: " + std::to_string( m_failed.size() ) + " of " + std::to_string( m_total ) +
                    " frames failed: " + frameListText( m_failed ) + "\n" );
        }
        if ( g_signal )
        {
            report( "tavik-image: interrupted with " + std::to_string( m_done ) + " of " +
                    std::to_string( m_total ) + " frames done (--resume goes on from there)\n" );
            // The shell's convention for a death by signal: SIGINT, 2, gives 130 and SIGTERM, 15,
            // gives 143. It takes the place of the frames' worst status.
            return 128 + g_signal;
        }
        return m_status;
    }

private:
    void start( const Frame &frame, size_t index )
    {
        // Read once, in the parent, as the child must not allocate between fork and exec. If the
        // lambda throws, the static stays uninitialised and the next frame tries again.
        static const std::string self = []()
        {
            char path[PATH_MAX];
            const ssize_t size = readlink( "/proc/self/exe", path, sizeof( path ) - 1 );
            if ( size <= 0 )
            {
                throw Error( std::string( "cannot find this program's file: " ) + std::strerror( errno ) );
            }
            return std::string( path, size_t( size ) );
        }();

        int out[2], err[2];
        // Close-on-exec drops the original ends, and the read ends of the other frames, when the
        // new program starts. The copies dup2() makes on descriptors 1 and 2 do not carry the flag
        // and stay open.
        if ( pipe2( out, O_CLOEXEC ) != 0 )
        {
            throw Error( std::string( "cannot make a pipe: " ) + std::strerror( errno ) );
        }
        if ( pipe2( err, O_CLOEXEC ) != 0 )
        {
            close( out[0] );
            close( out[1] );
            throw Error( std::string( "cannot make a pipe: " ) + std::strerror( errno ) );
        }
        std::vector<char *> argv;
        // The pointers refer to frame.args, and the list is complete before fork(), so the child
        // has nothing left to allocate.
        for ( const std::string &arg : frame.args )
        {
            argv.push_back( const_cast<char *>( arg.c_str() ) );
        }
        argv.push_back( nullptr );
        Child child;
        // Not posix_spawn: the frame must end with this process, however this one ends (a kill -9
        // included), and only the child itself can ask for that, between fork and exec. Everything
        // it does there is async-signal-safe.
        const pid_t parent = getpid();
        int result = 0;
        child.pid = fork();
        if ( child.pid == 0 )
        {
            dup2( out[1], STDOUT_FILENO );
            dup2( err[1], STDERR_FILENO );
            struct sigaction defaultAction = {};
            defaultAction.sa_handler = SIG_DFL;
            sigemptyset( &defaultAction.sa_mask );
            // Until exec the child still has onSignal() and the shared wake pipe, so a signal
            // would wake the parent instead of ending the frame. Ignored signals and the signal
            // mask outlive exec, hence the explicit defaults and the empty mask.
            for ( int signal : { SIGINT, SIGTERM, SIGPIPE } )
            {
                sigaction( signal, &defaultAction, nullptr );
            }
            sigset_t none;
            sigemptyset( &none );
            sigprocmask( SIG_SETMASK, &none, nullptr );
            // SIGKILL reaches a frame that was stopped too. A parent that died before the request
            // took effect is seen as a changed parent.
            if ( prctl( PR_SET_PDEATHSIG, SIGKILL ) != 0 || getppid() != parent )
            {
                _exit( 127 );
            }
            execve( self.c_str(), argv.data(), environ );
            // Reached only when execve() failed. The text goes into the pipe, where finish() picks
            // it up as the reason, and _exit() leaves without flushing stdio buffers copied from
            // the parent, which could print their contents twice.
            const char text[] = "tavik-image: cannot run this program again for the frame\n";
            [[maybe_unused]] const ssize_t written = ::write( STDERR_FILENO, text, sizeof( text ) - 1 );
            _exit( 127 );
        }
        if ( child.pid < 0 )
        {
            result = errno;
        }
        // The parent must give up its write ends, or the read ends would never report end of file
        // and the frame would never count as finished.
        close( out[1] );
        close( err[1] );
        if ( result != 0 )
        {
            close( out[0] );
            close( err[0] );
            throw Error( "cannot start frame " + std::to_string( frame.number ) + ": " +
                         std::strerror( result ) );
        }
        child.frame = frame.number;
        child.index = index;
        child.out = out[0];
        child.err = err[0];
        m_children.push_back( std::move( child ) );
    }

    // Waits up to a fifth of a second for output of the frames or a signal, and reaps the frames whose
    // output has ended.
    void pump( int wake )
    {
        // Slot 0 is the wake pipe, and child i has slots 1 + 2i and 2 + 2i, so child 1 is at 3 and
        // 4. A stream already closed is -1, which poll() ignores while leaving its revents 0.
        std::vector<pollfd> fds;
        fds.push_back( { wake, POLLIN, 0 } );
        for ( const Child &child : m_children )
        {
            fds.push_back( { child.out, POLLIN, 0 } );
            fds.push_back( { child.err, POLLIN, 0 } );
        }
        // A signal makes poll() fail with EINTR; the revents keep the 0 they were given, so the
        // drains below do nothing and run() gets to look at g_signal.
        if ( poll( fds.data(), fds.size(), 200 ) < 0 && errno != EINTR )
        {
            throw Error( std::string( "cannot wait for the frames: " ) + std::strerror( errno ) );
        }
        char byte[64];
        while ( read( wake, byte, sizeof( byte ) ) > 0 )
        {
        }
        for ( size_t i = 0; i < m_children.size(); ++i )
        {
            Child &child = m_children[i];
            drain( fds[1 + 2 * i].revents, child.out, child.outText );
            drain( fds[2 + 2 * i].revents, child.err, child.errText );
        }
        for ( auto it = m_children.begin(); it != m_children.end(); )
        {
            if ( it->out < 0 && it->err < 0 )
            {
                finish( *it );
                it = m_children.erase( it );
            }
            else
            {
                ++it;
            }
        }
    }

    // Makes at most one read per call, so a frame that prints much cannot hold up the others. End
    // of file, or an error other than EINTR, closes the descriptor and sets it to -1, which tells
    // pump() that the stream has ended.
    static void drain( short events, int &fd, std::string &text )
    {
        if ( fd < 0 || !( events & ( POLLIN | POLLHUP | POLLERR ) ) )
        {
            return;
        }
        char buffer[65536];
        const ssize_t size = read( fd, buffer, sizeof( buffer ) );
        if ( size > 0 )
        {
            // Data beyond the limit is still read and thrown away; left in the pipe, it would in
            // time block the frame's writes. With 16777210 of 16777216 bytes kept, a read of 100
            // adds 6.
            text.append( buffer,
                         std::min( size_t( size ), maxCapture - std::min( maxCapture, text.size() ) ) );
            return;
        }
        if ( size < 0 && errno == EINTR )
        {
            return;
        }
        close( fd );
        fd = -1;
    }

    void finish( Child &child )
    {
        // A frame killed while writing leaves the writer's temporary behind. Until it is reaped its
        // process id is still its own, so the temporaries that carry it are surely its.
        siginfo_t info = {};
        if ( waitid( P_PID, id_t( child.pid ), &info, WEXITED | WNOWAIT ) == 0 &&
             ( info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED ) )
        {
            removeTemporaries( child.pid );
        }
        int status = 0;
        // onSignal() is installed without SA_RESTART, so a signal can interrupt the wait; without
        // the retry the status would stay 0 and read as success.
        while ( waitpid( child.pid, &status, 0 ) < 0 && errno == EINTR )
        {
        }
        int exitStatus = 2;
        std::string why;
        if ( WIFEXITED( status ) )
        {
            exitStatus = WEXITSTATUS( status );
            why = "exit status " + std::to_string( exitStatus );
        }
        else if ( WIFSIGNALED( status ) )
        {
            const char *name = strsignal( WTERMSIG( status ) );
            why = std::string( "killed by signal " ) + std::to_string( WTERMSIG( status ) ) +
                  ( name ? std::string( " (" ) + name + ")" : std::string() );
        }
        clearProgress();
        // What the frames print comes in frame order, whichever finishes first.
        m_printed[child.index] = std::move( child.outText );
        // Prints as far as the output is complete: if index 2 ends before index 1, its text waits;
        // when 1 ends, both go out and m_nextPrinted becomes 3.
        for ( auto next = m_printed.find( m_nextPrinted ); next != m_printed.end();
              next = m_printed.find( ++m_nextPrinted ) )
        {
            std::fwrite( next->second.data(), 1, next->second.size(), stdout );
            m_printed.erase( next );
        }
        std::fflush( stdout );
        // A frame that differs (diff's status 1) has run to its end; only other statuses failed.
        if ( exitStatus == 0 || ( exitStatus == 1 && WIFEXITED( status ) && child.errText.empty() ) )
        {
            if ( !child.errText.empty() )
            {
                report( child.errText );
            }
            ++m_done;
        }
        else if ( !( g_signal && WIFSIGNALED( status ) && WTERMSIG( status ) == g_signal ) )
        {
            const std::string text = oneLine( child.errText );
            report( "tavik-image: frame " + std::to_string( child.frame ) +
                    " failed: " + ( text.empty() ? why : text ) + "\n" );
            m_failed.push_back( child.frame );
        }
        // Every outcome counts, so a frame that merely differs makes the run return 1 unless
        // another did worse; a killed frame counts as 2.
        m_status = std::max( m_status, exitStatus );
        ++m_finished;
        progress( true );
    }

    // What the writers of a killed child left beside their targets.
    void removeTemporaries( pid_t pid )
    {
        for ( const std::string &directory : m_outputDirectories )
        {
            DIR *dir = opendir( directory.c_str() );
            if ( !dir )
            {
                continue;
            }
            std::vector<std::string> doomed;
            while ( const dirent *entry = readdir( dir ) )
            {
                const std::string name = entry->d_name;
                const bool ours = Tavik::AtomicFile::temporaryWriter( name ) == long( pid );
                if ( ours )
                {
                    doomed.push_back( directory + "/" + name );
                }
            }
            closedir( dir );
            for ( const std::string &file : doomed )
            {
                ::unlink( file.c_str() );
            }
        }
    }

    void report( const std::string &text )
    {
        std::fwrite( text.data(), 1, text.size(), stderr );
        if ( !text.empty() && text.back() != '\n' )
        {
            std::fputc( '\n', stderr );
        }
        std::fflush( stderr );
    }

    void clearProgress()
    {
        if ( m_terminal && m_shown )
        {
            std::fputs( "\r\033[K", stderr );
            std::fflush( stderr );
            m_shown = false;
        }
    }

    // frames done / total, the rate and the time left, on a terminal only.
    void progress( bool force )
    {
        if ( !m_terminal )
        {
            return;
        }
        const auto now = std::chrono::steady_clock::now();
        if ( !force && m_shown && now - m_lastShown < std::chrono::milliseconds( 200 ) )
        {
            return;
        }
        m_lastShown = now;
        const double elapsed = std::chrono::duration<double>( now - m_start ).count();
        // With 100 frames in all, 60 of them to run and 15 finished after 30 seconds: 40 were
        // skipped, 55 are done, the bar shows 30 * 55 / 100 = 16 marks, the rate is 0.50 and the
        // time left 45 / 0.5 = 90 seconds, "1:30".
        const size_t skipped = m_total - m_frames.size();
        const size_t done = skipped + m_finished;
        const int width = 30;
        const int filled = m_total ? int( width * done / m_total ) : width;
        std::string bar = "\r\033[K[" + std::string( size_t( filled ), '#' ) +
                          std::string( size_t( width - filled ), '.' ) + "] " + std::to_string( done ) + "/" +
                          std::to_string( m_total ) + " frames";
        if ( m_finished > 0 && elapsed > 0 )
        {
            const double rate = m_finished / elapsed;
            char text[64];
            std::snprintf( text, sizeof( text ), ", %.2f frames/s", rate );
            bar += text;
            bar += ", " + durationText( ( m_frames.size() - m_finished ) / rate ) + " left";
        }
        if ( !m_failed.empty() )
        {
            bar += ", " + std::to_string( m_failed.size() ) + " failed";
        }
        std::fputs( bar.c_str(), stderr );
        std::fflush( stderr );
        m_shown = true;
    }

    std::vector<Frame> m_frames;
    int m_jobs;
    size_t m_total;
    bool m_terminal;
    bool m_shown = false;
    std::vector<Child> m_children;
    std::vector<int> m_failed;
    // Frames that ended with status 0, or with 1 and nothing on standard error.
    size_t m_done = 0;
    // Frames that ended in any way or could not be started; the progress line is worked out from
    // it.
    size_t m_finished = 0;
    int m_status = 0;
    std::chrono::steady_clock::time_point m_start, m_lastShown;
    std::set<std::string> m_outputDirectories;
    // Output, by index, of frames that ended before an earlier one; an entry goes once it is
    // printed.
    std::map<size_t, std::string> m_printed;
    size_t m_nextPrinted = 0;
};

// Whether an argument is a file name with a frame number field. A bad field in an argument that
// might be no file at all is left to the command.
bool namesSequence( const std::string &arg, bool isOutput )
{
    try
    {
        // The constructor throws for a malformed field. That stops the run for an output or for an
        // argument with a dot or a slash, as those look like file names; others, such as a bare
        // character, go to the command unchanged.
        const FramePattern pattern( arg );
        return pattern.isSequence() && !pattern.fieldIsWholeName();
    }
    catch ( const std::exception &e )
    {
        if ( isOutput || arg.find( '.' ) != std::string::npos || arg.find( '/' ) != std::string::npos )
        {
            throw Error( e.what() );
        }
        return false;
    }
}

} // namespace

// `options` must outlive the parsing, since CLI11 writes the values through the references given
// here.
void addSequenceOptions( CLI::App &app, SequenceOptions &options )
{
    const std::string group = "Frame sequences (file names with ####, %04d or @@@@)";
    app.add_option(
           "--frames", options.frames,
           "The frames to run: 1001-1240, 1001-1240x4 (every 4th), 1,5,9-12 (default: the inputs' frames "
           "on disk)" )
        ->group( group );
    app.add_option( "--jobs", options.jobs,
                    "Frames at once (default: the cores divided by the threads of each frame)" )
        ->check( CLI::Range( 1, 4096 ) )
        ->group( group );
    app.add_flag( "--resume", options.resume,
                  "Skip frames whose outputs exist and are newer than their inputs" )
        ->group( group );
    app.add_flag( "--skip-missing", options.skipMissing,
                  "Run the frames whose inputs exist, skipping the others" )
        ->group( group );
}

std::optional<int> runSequence( CLI::App &app, CLI::App &command, const SequenceOptions &options, int argc,
                                char **argv )
{
    std::vector<FramePattern> inputs, outputs;
    // Plain inputs serve every frame alike; only their times matter, to --resume.
    std::vector<std::string> plainInputs, plainOutputs;
    std::set<std::string> patternArgs;
    for ( const CLI::Option *option : command.get_options() )
    {
        if ( !option->get_positional() )
        {
            continue;
        }
        // The role depends on the option's name alone, so a command must call its output
        // positional "output" to have it treated as one.
        const bool isOutput = option->get_name() == "output";
        for ( const std::string &arg : option->results() )
        {
            if ( namesSequence( arg, isOutput ) )
            {
                patternArgs.insert( arg );
                ( isOutput ? outputs : inputs ).emplace_back( arg );
            }
            else
            {
                ( isOutput ? plainOutputs : plainInputs ).push_back( arg );
            }
        }
    }
    const auto given = [&app]( const char *name ) { return app.get_option( name )->count() > 0; };
    if ( patternArgs.empty() )
    {
        for ( const char *name : { "--frames", "--jobs", "--resume", "--skip-missing" } )
        {
            if ( given( name ) )
            {
                throw Error( std::string( name ) +
                             " needs a file name with a frame number field (####, %04d or @)" );
            }
        }
        return std::nullopt;
    }
    const bool inputSequence =
        std::any_of( inputs.begin(), inputs.end(), []( const FramePattern &p ) { return p.isSequence(); } );
    if ( !plainOutputs.empty() )
    {
        throw Error( "the output \"" + plainOutputs.front() +
                     "\" needs a frame number field (####, %04d or @), or every frame would overwrite it" );
    }

    // Once for the run, rather than once in every frame.
    const CLI::Option *makeDirectories = command.get_option_no_throw( "--make-dirs" );
    for ( const FramePattern &output : outputs )
    {
        checkOutputDirectory( output.name(), makeDirectories && makeDirectories->count() > 0 );
    }

    std::vector<int> frames;
    if ( given( "--frames" ) )
    {
        try
        {
            frames = parseFrameList( options.frames );
        }
        catch ( const std::exception &e )
        {
            throw Error( std::string( "--frames: " ) + e.what() );
        }
    }
    else if ( inputSequence )
    {
        try
        {
            frames = framesOnDisk( inputs );
        }
        catch ( const Tavik::Exception &e )
        {
            throw Error( e.what() );
        }
    }
    else
    {
        throw Error( "--frames is needed: no input names a sequence to take the frames from" );
    }

    // Every missing input frame before any frame runs, so that nothing is written for a run that
    // cannot be whole. One listing of each input's directory tells the frames there, however many the
    // list names.
    std::map<std::string, std::vector<int>> missing;
    std::vector<bool> incomplete( frames.size(), false );
    size_t incompleteCount = 0;
    for ( const FramePattern &input : inputs )
    {
        if ( !input.isSequence() )
        {
            continue;
        }
        std::vector<int> present;
        for ( int frame : input.framesOnDisk() )
        {
            // A listed name may still be a link to nothing.
            if ( exists( input.fileName( frame ) ) )
            {
                present.push_back( frame );
            }
        }
        for ( size_t i = 0; i < frames.size(); ++i )
        {
            // The binary search needs `present` in ascending order; it keeps the order in which
            // framesOnDisk() lists the frames.
            if ( !std::binary_search( present.begin(), present.end(), frames[i] ) )
            {
                missing[input.name()].push_back( frames[i] );
                // A frame missing from several inputs counts once: if one input lacks 3 and
                // another lacks 3 and 5, the count is 2, while the message lists both inputs.
                incompleteCount += !incomplete[i];
                incomplete[i] = true;
            }
        }
    }
    if ( !missing.empty() )
    {
        std::string text;
        for ( const auto &entry : missing )
        {
            text += ( text.empty() ? "" : "; " ) + entry.first + " " + frameListText( entry.second );
        }
        if ( !options.skipMissing )
        {
            throw Error( "missing input frames: " + text + " (--skip-missing runs the others)" );
        }
        std::fputs( ( "tavik-image: skipping " + std::to_string( incompleteCount ) +
                      " frames with missing inputs: " + text + "\n" )
                        .c_str(),
                    stderr );
        size_t kept = 0;
        for ( size_t i = 0; i < frames.size(); ++i )
        {
            if ( !incomplete[i] )
            {
                frames[kept++] = frames[i];
            }
        }
        frames.resize( kept );
    }
    // Taken before --resume removes frames, so that those count as done in the progress line.
    const size_t total = frames.size();

    const std::vector<FramePattern> &outputSequences = outputs;
    // A frame is left out when frameUpToDate() accepts its outputs against its inputs, the plain
    // ones included. Without outputs there is nothing to compare, and every frame runs.
    if ( options.resume && !outputSequences.empty() )
    {
        frames.erase( std::remove_if( frames.begin(), frames.end(),
                                      [&]( int frame )
                                      {
                                          std::vector<std::string> inputFiles = plainInputs, outputFiles;
                                          for ( const FramePattern &input : inputs )
                                          {
                                              inputFiles.push_back( input.fileName( frame ) );
                                          }
                                          for ( const FramePattern &output : outputSequences )
                                          {
                                              outputFiles.push_back( output.fileName( frame ) );
                                          }
                                          return frameUpToDate( inputFiles, outputFiles );
                                      } ),
                      frames.end() );
    }

    // Busy but not oversubscribed: the jobs times the threads of each frame make the core count.
    const int cores = coreCount();
    CLI::Option *threadsOption = app.get_option_no_throw( "--threads" );
    int threadsPerFrame = 0;
    if ( threadsOption && threadsOption->count() > 0 )
    {
        threadsPerFrame = threadsOption->as<int>();
        threadsPerFrame = threadsPerFrame > 0 ? threadsPerFrame : cores;
    }
    int jobs = options.jobs;
    if ( jobs <= 0 )
    {
        // With 16 cores, --threads 4 gives 4 jobs. With neither option it is 16 jobs of 1 thread,
        // and --jobs 6 alone gives 6 jobs of 2, as the division rounds down.
        jobs = std::max( 1, cores / std::max( 1, threadsPerFrame ) );
    }
    if ( threadsPerFrame == 0 )
    {
        threadsPerFrame = std::max( 1, cores / jobs );
    }

    // Each frame's command line: this one without the sequence options, with the frame's names.
    std::vector<std::string> base;
    base.push_back( argv[0] );
    // Goes before the command's name, since --threads is an option of the program, and only when
    // the user gave none; a given one is copied with the other arguments below.
    if ( threadsOption && threadsOption->count() == 0 )
    {
        base.push_back( "--threads" );
        base.push_back( std::to_string( threadsPerFrame ) );
    }
    // Positions in base, not in argv: the added --threads and the dropped options shift them.
    std::vector<std::pair<size_t, std::string>> patterned;
    bool literal = false;
    for ( int i = 1; i < argc; ++i )
    {
        const std::string arg = argv[i];
        if ( !literal )
        {
            // After "--" everything is positional, so even an argument spelled --resume stays. The
            // "--" itself is copied too.
            if ( arg == "--" )
            {
                literal = true;
            }
            else if ( arg == "--frames" || arg == "--jobs" )
            {
                ++i;
                continue;
            }
            else if ( arg.rfind( "--frames=", 0 ) == 0 || arg.rfind( "--jobs=", 0 ) == 0 ||
                      arg == "--resume" || arg == "--skip-missing" )
            {
                continue;
            }
        }
        if ( patternArgs.count( arg ) )
        {
            patterned.emplace_back( base.size(), arg );
        }
        base.push_back( arg );
    }
    std::vector<Frame> work;
    work.reserve( frames.size() );
    for ( int frame : frames )
    {
        Frame f{ frame, base };
        for ( const auto &entry : patterned )
        {
            f.args[entry.first] = FramePattern( entry.second ).fileName( frame );
        }
        work.push_back( std::move( f ) );
    }
    std::set<std::string> outputDirectories;
    for ( const FramePattern &output : outputs )
    {
        // Needed to find the temporaries of killed frames: "out/a.####.exr" gives "out",
        // "/a.####.exr" gives "/" and a bare name gives "."; the set keeps a shared directory
        // once.
        const size_t slash = output.name().rfind( '/' );
        outputDirectories.insert( slash == std::string::npos ? "."
                                  : slash == 0               ? "/"
                                                             : output.name().substr( 0, slash ) );
    }
    return Runner( std::move( work ), jobs, total, std::move( outputDirectories ) ).run();
}

} // namespace TavikImageTool
