// Where a running tavik-image view says how to reach its display server, so that tavik-imdisplay (and
// with it show) can hand images to it: a small JSON file {"displayPort": N, "pid": P} in a folder of
// the user's own. It holds no secret; a file that another user could have written is not trusted.
#pragma once

#include <cstdlib>
#include <filesystem>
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

} // namespace TavikImageTool
