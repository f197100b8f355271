// What the viewer driver's tests and the stand-in viewer's tests share: a scratch directory, the
// stand-in program, a directory that puts it on PATH as "imdisplay", running it as a real process, and
// reading back the image it wrote.
#pragma once

#include "TavikImage/ImagePrimitive.h"

#include "Tavik/Reader.h"
#include "helpers/TestFiles.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern char **environ;

namespace ViewerTest
{

using TestFiles::scratchDirectory;

inline std::filesystem::path captureProgram()
{
    return std::filesystem::path( TAVIK_BINARY_DIR ) / "tools" / "imdisplay-capture";
}

// A directory holding only "imdisplay", a link to the stand-in.
inline std::filesystem::path viewerDirectory( const std::filesystem::path &scratch )
{
    const std::filesystem::path dir = scratch / "bin";
    std::filesystem::create_directories( dir );
    std::filesystem::create_symlink( captureProgram(), dir / "imdisplay" );
    return dir;
}

using TestFiles::readFile;

struct RunResult
{
    int exitStatus;
    std::string standardError;
};

// Runs `arguments` (the program first) with `input` as its standard input, from a file, and returns
// its exit status (-1 when it did not exit normally) and what it wrote to standard error.
inline RunResult run( const std::vector<std::string> &arguments, const std::string &input,
                      const std::filesystem::path &scratch )
{
    const std::filesystem::path inputPath = scratch / "stdin";
    const std::filesystem::path errorPath = scratch / "stderr";
    std::ofstream( inputPath, std::ios::binary ) << input;

    std::vector<char *> argv;
    for ( const std::string &a : arguments )
    {
        argv.push_back( const_cast<char *>( a.c_str() ) );
    }
    argv.push_back( nullptr );
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init( &actions );
    posix_spawn_file_actions_addopen( &actions, 0, inputPath.c_str(), O_RDONLY, 0 );
    posix_spawn_file_actions_addopen( &actions, 2, errorPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644 );
    pid_t pid = -1;
    const int error = posix_spawn( &pid, argv[0], &actions, nullptr, argv.data(), environ );
    posix_spawn_file_actions_destroy( &actions );
    if ( error )
    {
        ADD_FAILURE() << "cannot start " << arguments[0] << ": " << error;
        return { -1, "" };
    }
    int status = 0;
    waitpid( pid, &status, 0 );
    return { WIFEXITED( status ) ? WEXITSTATUS( status ) : -1, readFile( errorPath ) };
}

inline TavikImage::ImagePrimitivePtr readImage( const std::filesystem::path &path )
{
    Tavik::ObjectPtr object = Tavik::Reader::create( path.string() )->read();
    return Tavik::runTimeCast<TavikImage::ImagePrimitive>( object );
}

} // namespace ViewerTest
