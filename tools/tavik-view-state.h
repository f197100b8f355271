// Where a running tavik-image view says how to reach its display server, so that show and
// tavik-imdisplay can hand images to it: a small JSON file {"displayPort": N, "pid": P} in a folder of
// the user's own, with "displaySecret" when the display port requires one (the file is then readable by
// this user alone). A file that another user could have written is not trusted, and neither is a port
// that another user's program listens on: the file may be older than the viewer's end. A viewer that
// show or tavik-imdisplay starts writes what it prints (the page's URL, with its token) to a log beside
// it that only this user can read, and runs detached from the caller's terminal and pipes.
#pragma once

#include <nlohmann/json.hpp>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

extern char **environ;

namespace TavikImageTool
{

// $TAVIK_VIEW_STATE when set, else tavik-image/view.json in $XDG_RUNTIME_DIR, else in ~/.cache.
inline std::filesystem::path viewStateFile()
{
    if ( const char *path = std::getenv( "TAVIK_VIEW_STATE" ) )
    {
        if ( *path )
        {
            return path;
        }
    }
    const char *runtime = std::getenv( "XDG_RUNTIME_DIR" );
    if ( runtime && *runtime )
    {
        return std::filesystem::path( runtime ) / "tavik-image" / "view.json";
    }
    const char *home = std::getenv( "HOME" );
    return std::filesystem::path( home && *home ? home : "/nonexistent" ) / ".cache" / "tavik-image" /
           "view.json";
}

// True for a regular file of this user's that nobody else may write.
inline bool trustedStateFile( const std::filesystem::path &path )
{
    struct stat status;
    return lstat( path.c_str(), &status ) == 0 && S_ISREG( status.st_mode ) && status.st_uid == geteuid() &&
           ( status.st_mode & ( S_IWGRP | S_IWOTH ) ) == 0;
}

// The log of a viewer started by startViewer(): the state file's name with ".log" for its extension.
inline std::filesystem::path viewLogFile( const std::filesystem::path &stateFile )
{
    std::filesystem::path log = stateFile;
    return log.replace_extension( ".log" );
}

// True when a TCP socket listens on `port` and every one that does belongs to this user, as the
// system's tables of this network namespace say (/proc/net/tcp and tcp6). A viewer that has ended may
// leave its port to anybody, and a connection to it would hand them the image and the secret.
inline bool portHeldByThisUser( unsigned port )
{
    const unsigned listening = 0x0a;
    bool found = false;
    for ( const char *table : { "/proc/net/tcp", "/proc/net/tcp6" } )
    {
        std::ifstream in( table );
        std::string line;
        std::getline( in, line );
        while ( std::getline( in, line ) )
        {
            // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid ...
            std::istringstream fields( line );
            std::string slot, local, remote, state, queues, timer, retransmits;
            unsigned long uid = 0;
            if ( !( fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid ) )
            {
                return false;
            }
            const size_t colon = local.rfind( ':' );
            if ( colon == std::string::npos || std::strtoul( state.c_str(), nullptr, 16 ) != listening ||
                 std::strtoul( local.c_str() + colon + 1, nullptr, 16 ) != port )
            {
                continue;
            }
            if ( uid != geteuid() )
            {
                return false;
            }
            found = true;
        }
    }
    return found;
}

// A running viewer of this user's as its state file tells: its display port (-1 when none runs) and the
// secret its display port requires (empty when it requires none).
struct RunningViewer
{
    int port = -1;
    std::string secret;
};

inline RunningViewer runningViewer( const std::filesystem::path &stateFile )
{
    if ( !trustedStateFile( stateFile ) )
    {
        return {};
    }
    std::ifstream in( stateFile );
    const nlohmann::json state = nlohmann::json::parse( in, nullptr, false );
    if ( state.is_discarded() || !state.is_object() || !state.contains( "displayPort" ) ||
         !state["displayPort"].is_number_unsigned() || state["displayPort"].get<unsigned>() > 65535 ||
         !state.contains( "pid" ) || !state["pid"].is_number_integer() ||
         ( state.contains( "displaySecret" ) && !state["displaySecret"].is_string() ) )
    {
        return {};
    }
    // A viewer that ended without cleaning up leaves a file naming a process that is gone, or by now
    // another user's (which kill() may not signal). 0 and negative numbers name groups of processes.
    const int64_t pid = state["pid"].get<int64_t>();
    if ( pid <= 0 || pid > INT_MAX || kill( pid_t( pid ), 0 ) != 0 )
    {
        return {};
    }
    const unsigned port = state["displayPort"].get<unsigned>();
    if ( port == 0 || !portHeldByThisUser( port ) )
    {
        return {};
    }
    RunningViewer viewer;
    viewer.port = int( port );
    if ( state.contains( "displaySecret" ) )
    {
        viewer.secret = state["displaySecret"].get<std::string>();
    }
    return viewer;
}

// The display port of the running viewer that `stateFile` names, or -1.
inline int runningViewerPort( const std::filesystem::path &stateFile )
{
    return runningViewer( stateFile ).port;
}

// The page's URL that a started viewer wrote to its log, or empty.
inline std::string loggedViewerUrl( const std::filesystem::path &log )
{
    if ( !trustedStateFile( log ) )
    {
        return {};
    }
    std::ifstream in( log );
    const std::string prefix = "viewer page: ";
    std::string line;
    // Only the first lines: the URL is printed before the viewer says where it is.
    for ( int i = 0; i < 16 && std::getline( in, line ); ++i )
    {
        if ( line.compare( 0, prefix.size(), prefix ) == 0 )
        {
            return line.substr( prefix.size() );
        }
    }
    return {};
}

// Starts `tavik-image view` (the program `tool`) in a session of its own, so that it outlives the
// caller, with its standard input from /dev/null and its output in viewLogFile(stateFile), so that a
// caller that reads our output until it ends is not held up by the viewer. Waits (up to 30 seconds)
// until the viewer has written `stateFile`, says on `notes` that a viewer was started and where its
// page is, and returns the display port. Throws std::runtime_error when it cannot be started or does
// not say where it is.
inline int startViewer( const std::string &tool, const std::filesystem::path &stateFile, std::ostream &notes )
{
    std::vector<std::string> arguments = { tool, "view", "--state-file", stateFile.string() };
    const char *display = std::getenv( "DISPLAY" );
    const char *wayland = std::getenv( "WAYLAND_DISPLAY" );
    if ( ( display && *display ) || ( wayland && *wayland ) )
    {
        arguments.push_back( "--open" );
    }
    std::vector<char *> argv;
    for ( std::string &argument : arguments )
    {
        argv.push_back( &argument[0] );
    }
    argv.push_back( nullptr );

    std::error_code ignored;
    std::filesystem::create_directories( stateFile.parent_path(), ignored );
    // The log holds the page's token: made afresh, for this user alone, never through a link.
    const std::filesystem::path log = viewLogFile( stateFile );
    if ( ::unlink( log.c_str() ) != 0 && errno != ENOENT )
    {
        throw std::runtime_error( "cannot replace " + log.string() + ": " + std::strerror( errno ) );
    }
    posix_spawnattr_t attributes;
    posix_spawnattr_init( &attributes );
    posix_spawnattr_setflags( &attributes, POSIX_SPAWN_SETSID );
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init( &actions );
    posix_spawn_file_actions_addopen( &actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0 );
    posix_spawn_file_actions_addopen( &actions, STDOUT_FILENO, log.c_str(),
                                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600 );
    posix_spawn_file_actions_adddup2( &actions, STDOUT_FILENO, STDERR_FILENO );
    pid_t pid;
    const int error = posix_spawn( &pid, tool.c_str(), &actions, &attributes, argv.data(), environ );
    posix_spawn_file_actions_destroy( &actions );
    posix_spawnattr_destroy( &attributes );
    if ( error )
    {
        throw std::runtime_error( "cannot start " + tool + ": " + std::strerror( error ) );
    }
    notes << "started a viewer (process " << pid << "), its output in " << log.string() << std::endl;
    // Bounded: a viewer that has not said where it is within 30 seconds will not.
    int port = -1;
    for ( int i = 0; i < 300 && port < 0; ++i )
    {
        std::this_thread::sleep_for( std::chrono::milliseconds( 100 ) );
        port = runningViewerPort( stateFile );
    }
    if ( port < 0 )
    {
        throw std::runtime_error( "the viewer that was started did not write " + stateFile.string() +
                                  " (see " + log.string() + ")" );
    }
    const std::string url = loggedViewerUrl( log );
    if ( !url.empty() )
    {
        notes << "viewer page: " << url << std::endl;
    }
    return port;
}

} // namespace TavikImageTool
