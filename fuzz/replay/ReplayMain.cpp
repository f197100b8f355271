// Replays every file of the given directories (or the given files) through LLVMFuzzerTestOneInput,
// so that a fuzz target's seed corpus runs as an ordinary test under any compiler.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput( const uint8_t *data, size_t size );

namespace
{

void replayFile( const std::filesystem::path &path, size_t &count )
{
    std::ifstream in( path, std::ios::binary );
    std::vector<char> bytes( ( std::istreambuf_iterator<char>( in ) ), std::istreambuf_iterator<char>() );
    LLVMFuzzerTestOneInput( reinterpret_cast<const uint8_t *>( bytes.data() ), bytes.size() );
    ++count;
}

} // namespace

int main( int argc, char **argv )
{
    size_t count = 0;
    for( int i = 1; i < argc; ++i )
    {
        const std::filesystem::path path( argv[i] );
        if( std::filesystem::is_directory( path ) )
        {
            std::vector<std::filesystem::path> files;
            for( const auto &entry : std::filesystem::recursive_directory_iterator( path ) )
            {
                if( entry.is_regular_file() )
                {
                    files.push_back( entry.path() );
                }
            }
            std::sort( files.begin(), files.end() );
            for( const auto &file : files )
            {
                replayFile( file, count );
            }
        }
        else
        {
            replayFile( path, count );
        }
    }
    // An empty input is always worth a run.
    LLVMFuzzerTestOneInput( nullptr, 0 );
    std::printf( "replayed %zu inputs\n", count );
    return count == 0 ? 1 : 0;
}
