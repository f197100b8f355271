// Where a running tavik-image view says how to reach its display server, so that tavik-imdisplay (and
// with it show) can hand images to it: a small JSON file {"displayPort": N, "pid": P} in a folder of
// the user's own, with "displaySecret" when the display port requires one (the file is then readable by
// this user alone). A file that another user could have written is not trusted, and neither is a port
// that another user's program listens on: the file may be older than the viewer's end.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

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

} // namespace TavikImageTool
