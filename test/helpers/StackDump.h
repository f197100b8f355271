// For tests that run programs as processes: waiting with a time limit, and printing every thread's
// stack of a process (and of the processes it started) before killing it for hanging, so that a hang
// explains itself in the test's log. The stacks come from gdb; without gdb a line says so.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace StackDump
{

// The process and every process below it, parents first.
inline std::vector<pid_t> processTree( pid_t root )
{
    std::map<pid_t, std::vector<pid_t>> children;
    if ( DIR *proc = opendir( "/proc" ) )
    {
        while ( dirent *entry = readdir( proc ) )
        {
            const pid_t pid = pid_t( std::atoi( entry->d_name ) );
            if ( pid <= 0 )
            {
                continue;
            }
            std::ifstream file( "/proc/" + std::string( entry->d_name ) + "/stat" );
            const std::string stat( ( std::istreambuf_iterator<char>( file ) ), std::istreambuf_iterator<char>() );
            const size_t close = stat.rfind( ')' );
            char state = 0;
            int parent = 0;
            if ( close != std::string::npos && std::sscanf( stat.c_str() + close + 1, " %c %d", &state, &parent ) == 2 )
            {
                children[pid_t( parent )].push_back( pid );
            }
        }
        closedir( proc );
    }
    std::vector<pid_t> order{ root };
    for ( size_t i = 0; i < order.size(); ++i )
    {
        const auto found = children.find( order[i] );
        if ( found != children.end() )
        {
            order.insert( order.end(), found->second.begin(), found->second.end() );
        }
    }
    return order;
}

// Prints the stacks of every thread of `root` and of its descendants (at most 12 processes) to
// standard error, under a heading that says why.
inline void printStacks( pid_t root, const std::string &why )
{
    const std::vector<pid_t> pids = processTree( root );
    std::fprintf( stderr, "\n=== %s: the stacks of %zu process(es) follow ===\n", why.c_str(), pids.size() );
    for ( size_t i = 0; i < pids.size() && i < 12; ++i )
    {
        std::ifstream file( "/proc/" + std::to_string( pids[i] ) + "/cmdline" );
        std::string command( ( std::istreambuf_iterator<char>( file ) ), std::istreambuf_iterator<char>() );
        for ( char &c : command )
        {
            c = c == '\0' ? ' ' : c;
        }
        std::fprintf( stderr, "=== every thread of process %d: %.300s ===\n", int( pids[i] ), command.c_str() );
        std::fflush( stderr );
        const std::string pid = std::to_string( pids[i] );
        const pid_t gdb = fork();
        if ( gdb == 0 )
        {
            dup2( STDERR_FILENO, STDOUT_FILENO );
            const int null = open( "/dev/null", O_RDONLY );
            dup2( null, STDIN_FILENO );
            // A sanitizer runtime preloaded for a test's interpreter is not meant for gdb.
            unsetenv( "LD_PRELOAD" );
            execlp( "gdb", "gdb", "-batch", "-nx", "-q", "-p", pid.c_str(), "-ex", "set pagination off", "-ex",
                    "thread apply all bt", static_cast<char *>( nullptr ) );
            std::fprintf( stderr, "(gdb is not installed, so no stacks)\n" );
            _exit( 127 );
        }
        if ( gdb < 0 )
        {
            break;
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds( 120 );
        int status = 0;
        while ( waitpid( gdb, &status, WNOHANG ) == 0 )
        {
            if ( std::chrono::steady_clock::now() > deadline )
            {
                kill( gdb, SIGKILL );
                waitpid( gdb, &status, 0 );
                break;
            }
            std::this_thread::sleep_for( std::chrono::milliseconds( 50 ) );
        }
        if ( WIFEXITED( status ) && WEXITSTATUS( status ) == 127 )
        {
            break;
        }
    }
    std::fflush( stderr );
}

// Waits for the child `pid` for at most `seconds`. A child still running then has its stacks printed
// under `why` and is killed with its descendants; `timedOut` tells which. Returns waitpid's status.
inline int waitOrKill( pid_t pid, int seconds, const std::string &why, bool *timedOut = nullptr )
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds( seconds );
    int status = 0;
    while ( waitpid( pid, &status, WNOHANG ) == 0 )
    {
        if ( std::chrono::steady_clock::now() > deadline )
        {
            printStacks( pid, why );
            for ( pid_t p : processTree( pid ) )
            {
                kill( p, SIGKILL );
            }
            waitpid( pid, &status, 0 );
            if ( timedOut )
            {
                *timedOut = true;
            }
            return status;
        }
        std::this_thread::sleep_for( std::chrono::milliseconds( 20 ) );
    }
    if ( timedOut )
    {
        *timedOut = false;
    }
    return status;
}

} // namespace StackDump
