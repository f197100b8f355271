// For tests that cap their own process (its address space, say): the running test is started again,
// alone, in a fresh process whose environment also holds `marker`, so that the cap meets no threads or
// memory of the tests before it. The test body checks for the marker to know which side it is on.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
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
    ASSERT_GT( pages, 0u ) << "the size of this process could not be read from /proc/self/statm";
    const rlim_t cap = rlim_t( pages ) * rlim_t( sysconf( _SC_PAGESIZE ) ) + ( rlim_t( headroomMiB ) << 20 );
    const rlimit limit = { cap, cap };
    ASSERT_EQ( setrlimit( RLIMIT_AS, &limit ), 0 ) << "capping the address space: " << std::strerror( errno );
}

// Runs `run`, reporting an exception it throws as a failure that names the step (`what`) and gives the
// exception's text, so that the log of a capped process that fails says where.
inline void step( const char *what, const std::function<void()> &run )
{
    try
    {
        run();
    }
    catch ( const std::exception &e )
    {
        ADD_FAILURE() << what << " threw: " << e.what();
    }
    catch ( ... )
    {
        ADD_FAILURE() << what << " threw something that is not a std::exception";
    }
}

// Runs the current test in a fresh process with `marker` ("NAME=VALUE") in its environment, and expects
// it to exit 0. What the process writes to its standard output and error is collected and shown with the
// failure when it does not: the failed check, the exception, or the sanitizer's report of a mapping it
// could not make (which ends the process with status 1 and nothing else to tell).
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
    int output[2];
    ASSERT_EQ( pipe2( output, O_CLOEXEC ), 0 ) << "making a pipe: " << std::strerror( errno );
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init( &actions );
    posix_spawn_file_actions_adddup2( &actions, output[1], STDOUT_FILENO );
    posix_spawn_file_actions_adddup2( &actions, output[1], STDERR_FILENO );
    pid_t pid = -1;
    const int spawned = posix_spawn( &pid, self.c_str(), &actions, nullptr, argv.data(), environment.data() );
    posix_spawn_file_actions_destroy( &actions );
    close( output[1] );
    if ( spawned != 0 )
    {
        close( output[0] );
        FAIL() << "starting " << self << ": " << std::strerror( spawned );
    }
    std::string text;
    char buffer[4096];
    for ( ;; )
    {
        const ssize_t n = read( output[0], buffer, sizeof( buffer ) );
        if ( n > 0 )
        {
            text.append( buffer, size_t( n ) );
        }
        else if ( n == 0 || errno != EINTR )
        {
            break;
        }
    }
    close( output[0] );
    int status = 0;
    ASSERT_EQ( waitpid( pid, &status, 0 ), pid )
        << "waiting for the capped process: " << std::strerror( errno );
    // The end of the output holds the reason; a long one is cut from the front.
    constexpr size_t shown = 32 << 10;
    if ( text.size() > shown )
    {
        text = "[...]\n" + text.substr( text.size() - shown );
    }
    EXPECT_TRUE( WIFEXITED( status ) ) << "the capped process was ended by signal " << WTERMSIG( status )
                                       << " (" << strsignal( WTERMSIG( status ) ) << "); its output:\n"
                                       << text;
    if ( WIFEXITED( status ) )
    {
        EXPECT_EQ( WEXITSTATUS( status ), 0 ) << "the capped process failed; its output:\n" << text;
    }
}

} // namespace CappedProcess
