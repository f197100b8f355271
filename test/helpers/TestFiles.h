// Files for the tests of every suite: a fresh directory of a test's own under TAVIK_TEST_TMP (which
// ctest sets for each suite), reading and writing a file whole, and the text of the error a call
// raises.
#pragma once

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace TestFiles
{

// TAVIK_TEST_TMP, or the system's temporary directory when it is not set (a suite run by hand); made
// when missing, its contents kept.
inline std::filesystem::path scratchRoot()
{
    const char *tmp = std::getenv( "TAVIK_TEST_TMP" );
    const std::filesystem::path root =
        tmp ? std::filesystem::path( tmp ) : std::filesystem::temp_directory_path() / "TavikTests";
    std::filesystem::create_directories( root );
    return root;
}

// A fresh, empty directory `name` under scratchRoot().
inline std::filesystem::path scratchDirectory( const std::string &name )
{
    const std::filesystem::path dir = scratchRoot() / name;
    std::filesystem::remove_all( dir );
    std::filesystem::create_directories( dir );
    return dir;
}

// The bytes of a file; empty when it cannot be read.
inline std::string readFile( const std::filesystem::path &path )
{
    std::ifstream in( path, std::ios::binary );
    return std::string( std::istreambuf_iterator<char>( in ), std::istreambuf_iterator<char>() );
}

inline std::vector<char> fileBytes( const std::filesystem::path &path )
{
    const std::string bytes = readFile( path );
    return std::vector<char>( bytes.begin(), bytes.end() );
}

inline void writeFile( const std::filesystem::path &path, std::string_view bytes )
{
    std::ofstream out( path, std::ios::binary );
    out.write( bytes.data(), std::streamsize( bytes.size() ) );
}

// The text of the `Expected` that `f` raises; "not an <name>: <text>" for another exception and
// "no exception" when it returns, so that a comparison with the expected text shows what happened.
template <typename Expected>
std::string errorOf( const std::function<void()> &f, const char *name = "the expected exception" )
{
    try
    {
        f();
    }
    catch ( const Expected &e )
    {
        return e.what();
    }
    catch ( const std::exception &e )
    {
        return std::string( "not " ) + name + ": " + e.what();
    }
    return "no exception";
}

} // namespace TestFiles
