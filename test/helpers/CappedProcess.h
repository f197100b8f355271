// For tests that cap their own process (its address space, say): the running test is started again,
// alone, in a fresh process whose environment also holds `marker`, so that the cap meets no threads or
// memory of the tests before it. The test body checks for the marker to know which side it is on.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace CappedProcess
{

// Caps the address space of this process at what it maps now plus `headroomMiB`.
inline void capAddressSpace( unsigned headroomMiB )
{
    std::ifstream statm( "/proc/self/statm" );
    unsigned long long pages = 0;
    statm >> pages;
    ASSERT_GT( pages, 0u );
    const rlim_t cap = rlim_t( pages ) * rlim_t( sysconf( _SC_PAGESIZE ) ) + ( rlim_t( headroomMiB ) << 20 );
    const rlimit limit = { cap, cap };
    ASSERT_EQ( setrlimit( RLIMIT_AS, &limit ), 0 );
}

// Runs the current test in a fresh process with `marker` ("NAME=VALUE") in its environment, and expects
// it to exit 0.
inline void runCurrentTestAgain( const char *marker )
{
    const ::testing::TestInfo *info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string self = "/proc/self/exe";
    const std::string filter =
        std::string( "--gtest_filter=" ) + info->test_suite_name() + "." + info->name();
    std::vector<char *> argv = { const_cast<char *>( self.c_str() ), const_cast<char *>( filter.c_str() ),
                                 nullptr };
    std::vector<char *> environment;
    // Under AddressSanitizer each thread's frames of a returned-from function are kept in a stack of
    // their own, mapped as the thread first needs it: a cap that stops threads from starting would stop
    // that mapping too, which the sanitizer takes for a fault of the program.
    std::string sanitizerOptions = "ASAN_OPTIONS=detect_stack_use_after_return=0";
    for ( char **variable = environ; *variable; ++variable )
    {
        if ( std::strncmp( *variable, "ASAN_OPTIONS=", 13 ) == 0 )
        {
            sanitizerOptions = std::string( *variable ) + ":detect_stack_use_after_return=0";
            continue;
        }
        environment.push_back( *variable );
    }
    environment.push_back( const_cast<char *>( sanitizerOptions.c_str() ) );
    environment.push_back( const_cast<char *>( marker ) );
    environment.push_back( nullptr );
    pid_t pid = -1;
    ASSERT_EQ( posix_spawn( &pid, self.c_str(), nullptr, nullptr, argv.data(), environment.data() ), 0 );
    int status = 0;
    ASSERT_EQ( waitpid( pid, &status, 0 ), pid );
    EXPECT_TRUE( WIFEXITED( status ) ) << "ended by signal " << WTERMSIG( status );
    EXPECT_EQ( WIFEXITED( status ) ? WEXITSTATUS( status ) : -1, 0 );
}

} // namespace CappedProcess
