// Reading, converting and writing files from many host threads at once, while the thread setting
// changes under them, must never hang or fail: each case runs the stress program in its own process
// under a watchdog, which prints every thread's stack of a hung process before killing it. The
// rounds per case are TAVIK_STRESS_ROUNDS (a short run by default; a thousand or more by hand).
#include "helpers/StackDump.h"

#include <gtest/gtest.h>

#include "helpers/TestFiles.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace
{

struct Case
{
    const char *name;
    int hostThreads;
    // The thread settings the rounds cycle through; 0 is every core.
    const char *settings;
    bool hostTbb;
};

const Case g_cases[] = {
    { "OneHostThread", 1, "1,2,3,0", false },
    { "EightHostThreads", 8, "1,2,3,0", false },
    { "EightHostTbbTasks", 8, "1,2,3,0", true },
    // Every thread's first read at once, at the default setting.
    { "EightHostThreadsAtTheDefault", 8, "0", false },
};

class ImageIOStressTest : public testing::TestWithParam<Case>
{
};

using TestFiles::readFile;

TEST_P( ImageIOStressTest, NeverHangsNorFails )
{
    const Case &c = GetParam();
    const std::filesystem::path dir = TestFiles::scratchDirectory( c.name );

    const char *roundsText = std::getenv( "TAVIK_STRESS_ROUNDS" );
    const int rounds = roundsText && std::atoi( roundsText ) > 0 ? std::atoi( roundsText ) : ( c.hostThreads > 1 ? 40 : 120 );
    const std::string program = TAVIK_TEST_HELPERS "/ImageIOStress";
    std::vector<std::string> args = { program, dir.string(), std::to_string( rounds ),
                                      std::to_string( c.hostThreads ), c.settings };
    if ( c.hostTbb )
    {
        args.push_back( "tbb" );
    }
    const std::string out = ( dir / "out.txt" ).string();
    const std::string err = ( dir / "err.txt" ).string();

    const pid_t pid = fork();
    ASSERT_GE( pid, 0 );
    if ( pid == 0 )
    {
        const int outFd = open( out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644 );
        const int errFd = open( err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644 );
        dup2( outFd, STDOUT_FILENO );
        dup2( errFd, STDERR_FILENO );
        std::vector<char *> argv;
        for ( std::string &arg : args )
        {
            argv.push_back( const_cast<char *>( arg.c_str() ) );
        }
        argv.push_back( nullptr );
        execv( program.c_str(), argv.data() );
        _exit( 127 );
    }
    bool timedOut = false;
    const int status = StackDump::waitOrKill( pid, 240, std::string( "ImageIOStress " ) + c.name + " hangs", &timedOut );
    EXPECT_FALSE( timedOut ) << "the stress program hung; its stacks are above\n" << readFile( err );
    ASSERT_TRUE( WIFEXITED( status ) && WEXITSTATUS( status ) == 0 )
        << "status " << status << "\n" << readFile( err );
    EXPECT_EQ( readFile( out ), std::to_string( rounds ) + " rounds, " +
                                    std::to_string( long( rounds ) * c.hostThreads * 5 ) + " files\n" );
}

INSTANTIATE_TEST_SUITE_P( Cases, ImageIOStressTest, testing::ValuesIn( g_cases ),
                          []( const testing::TestParamInfo<Case> &info ) { return std::string( info.param.name ); } );

} // namespace
