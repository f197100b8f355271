/*
 * Exercises the process-wide thread setting and the work that runs under it: how the count is
 * chosen, what parallelFor and parallelGrid guarantee, and whether an interleave op gives the same
 * result at different counts. The setting and TAVIK_THREADS are state shared by the whole process,
 * so the fixture clears both before a test and puts the variable back afterwards. Most of the
 * tests set a count, run work that records what it saw in atomics, and check the record once the
 * parallel call has returned. The two tests that depend on which threads already exist run their
 * bodies under a marker variable, by way of CappedProcess.
 */
#include "Tavik/DataInterleaveOp.h"
#include "Tavik/Exception.h"
#include "Tavik/MessageHandler.h"
#include "Tavik/ObjectVector.h"
#include "Tavik/SimpleTypedData.h"
#include "Tavik/Threads.h"
#include "Tavik/VectorTypedData.h"

#include "helpers/CappedProcess.h"

#include <gtest/gtest.h>

#include <tbb/info.h>
#include <tbb/parallel_for.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace Tavik;

namespace
{

// Leaves the setting and TAVIK_THREADS as the test found them.
class ThreadsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The value is copied into a string because the pointer from getenv may no longer be valid
        // once setenv or unsetenv has changed the environment.
        const char *value = std::getenv( "TAVIK_THREADS" );
        // Kept apart from the text so that TearDown can tell a variable that was unset from one
        // that was set to an empty string.
        m_hadEnvironment = value != nullptr;
        m_environment = value ? value : "";
        unsetenv( "TAVIK_THREADS" );
        // Zero drops a count set from code, so threads() falls back to the environment and then to
        // the default.
        setThreads( 0 );
    }
    void TearDown() override
    {
        setThreads( 0 );
        if ( m_hadEnvironment )
        {
            setenv( "TAVIK_THREADS", m_environment.c_str(), 1 );
        }
        else
        {
            unsetenv( "TAVIK_THREADS" );
        }
    }

private:
    bool m_hadEnvironment = false;
    std::string m_environment;
};

// Walks the order of precedence one step at a time. The variable is changed between calls of
// threads() within one process, so a value remembered from the first call would fail here.
TEST_F( ThreadsTest, CodeOverEnvironmentOverDefault )
{
    EXPECT_GE( defaultThreads(), 1 );
    EXPECT_EQ( threads(), defaultThreads() );
    setenv( "TAVIK_THREADS", "3", 1 );
    EXPECT_EQ( threads(), 3 );
    setThreads( 2 );
    EXPECT_EQ( threads(), 2 );
    // The count of 2 from code still holds, so the new 5 stays hidden until setThreads( 0 )
    // uncovers it below.
    setenv( "TAVIK_THREADS", "5", 1 );
    EXPECT_EQ( threads(), 2 );
    setThreads( 0 );
    EXPECT_EQ( threads(), 5 );
    unsetenv( "TAVIK_THREADS" );
    EXPECT_EQ( threads(), defaultThreads() );
}

TEST_F( ThreadsTest, InvalidEnvironmentWarnsOnceAndIsIgnored )
{
    // The inputs are, in turn, empty, below the range, negative, not a number, a number with
    // trailing text, one past the limit of 4096, and a number too large for 64 bits.
    for ( const char *value : { "", "0", "-2", "two", "3x", "4097", "99999999999999999999" } )
    {
        // A fresh handler for each value makes the count of one message below apply to that value
        // alone. Each value differs from the one before it and must bring its own warning.
        CapturingMessageHandlerPtr capture = new CapturingMessageHandler;
        {
            MessageHandler::Scope scope( capture );
            setenv( "TAVIK_THREADS", value, 1 );
            EXPECT_EQ( threads(), defaultThreads() ) << value;
            // The second read of the same bad value must give the default again without a second
            // warning.
            EXPECT_EQ( threads(), defaultThreads() ) << value;
        }
        const auto messages = capture->messages();
        ASSERT_EQ( messages.size(), 1u ) << value;
        EXPECT_EQ( messages[0].level, Msg::Warning );
        EXPECT_EQ( messages[0].context, "Tavik::threads" );
        EXPECT_EQ( messages[0].message, std::string( "TAVIK_THREADS is \"" ) + value +
                                            "\", not a whole number from 1 to 4096; using " +
                                            std::to_string( defaultThreads() ) + " threads." );
    }
}

TEST_F( ThreadsTest, SetThreadsRefusesCountsOutOfRange )
{
    // A count that is neither the default nor a bound, so the check after the loop shows that the
    // refused calls left the setting alone.
    setThreads( 3 );
    // These are the nearest integers outside the accepted range of 0 to 4096.
    for ( int count : { -1, 4097 } )
    {
        try
        {
            setThreads( count );
            ADD_FAILURE() << count;
        }
        catch ( const Exception &e )
        {
            EXPECT_EQ( std::string( e.what() ),
                       "setThreads : the thread count must lie between 0 and 4096, not " +
                           std::to_string( count ) );
        }
    }
    EXPECT_EQ( threads(), 3 );
    // The upper bound itself is accepted.
    setThreads( maxThreads );
    EXPECT_EQ( threads(), maxThreads );
}

// Every index of the range is visited exactly once, whatever the count, grain and nesting.
TEST_F( ThreadsTest, ParallelForCoversTheRangeOnce )
{
    struct Case
    {
        size_t begin, end, grain;
    };
    // Covers empty ranges, a reversed range (7 to 3) that must act as empty, a single index,
    // starts other than zero, a grain of 0, and a grain of 100 that is larger than its range of
    // 17.
    const Case cases[] = { { 0, 0, 1 },    { 5, 5, 0 },       { 7, 3, 1 },      { 0, 1, 1 },
                           { 3, 1000, 1 }, { 0, 100003, 64 }, { 11, 12345, 0 }, { 0, 17, 100 } };
    for ( int count : { 1, 2, 3, 0 } )
    {
        setThreads( count );
        for ( const Case &c : cases )
        {
            // Indexed by the loop index itself, so it reaches from 0 to end and not just from
            // begin. A reversed range gets no counters, as the subtraction-free size test yields
            // 0.
            std::vector<std::atomic<int>> seen( c.end > c.begin ? c.end : 0 );
            parallelFor( c.begin, c.end, c.grain,
                         [&]( size_t b, size_t e )
                         {
                             EXPECT_LE( c.begin, b );
                             // Strict, so the body is never handed an empty piece. For an empty or
                             // reversed range a call with the range itself would fail here.
                             EXPECT_LT( b, e );
                             EXPECT_LE( e, c.end );
                             for ( size_t i = b; i < e; ++i )
                             {
                                 ++seen[i];
                             }
                         } );
            for ( size_t i = 0; i < seen.size(); ++i )
            {
                // Slots below begin must stay untouched: for 3 to 1000, slots 0 to 2 hold 0 and
                // slots 3 to 999 hold 1.
                ASSERT_EQ( seen[i].load(), i >= c.begin ? 1 : 0 )
                    << count << " " << c.begin << " " << c.end << " " << i;
            }
        }
    }
}

// Every cell runs once, after the cell above it and the cell to its left.
TEST_F( ThreadsTest, ParallelGridRunsEachCellAfterThoseBeforeIt )
{
    struct Grid
    {
        size_t rows, columns;
    };
    for ( int count : { 1, 2, 3, 0 } )
    {
        setThreads( count );
        // The shapes are a grid without cells, a single cell, one row, one column, and 13 x 17,
        // whose unequal sides would show up rows and columns that were swapped.
        for ( const Grid &g : { Grid{ 0, 5 }, Grid{ 1, 1 }, Grid{ 1, 9 }, Grid{ 7, 1 }, Grid{ 13, 17 } } )
        {
            // Cells are stored row by row. In the 13 x 17 grid, cell (2, 3) is at 2 * 17 + 3 = 37,
            // the cell above it at 20 and the one to its left at 36.
            std::vector<std::atomic<int>> done( g.rows * g.columns );
            std::atomic<int> outOfOrder{ 0 };
            parallelGrid( g.rows, g.columns,
                          [&]( size_t i, size_t j )
                          {
                              // Cells in the first row or column have no neighbour on that side,
                              // and the index tests keep the lookup inside the vector.
                              if ( ( i > 0 && done[( i - 1 ) * g.columns + j].load() != 1 ) ||
                                   ( j > 0 && done[i * g.columns + j - 1].load() != 1 ) )
                              {
                                  ++outOfOrder;
                              }
                              // Marked last, after the neighbours were checked, so a 1 tells later
                              // cells that this one has done its work.
                              ++done[i * g.columns + j];
                          } );
            EXPECT_EQ( outOfOrder.load(), 0 ) << count;
            for ( const std::atomic<int> &d : done )
            {
                EXPECT_EQ( d.load(), 1 ) << count << " " << g.rows << " x " << g.columns;
            }
        }
    }
}

// With a grain of 1 the range could be cut into a million pieces, yet a setting of 1 must give a
// single call with the whole range. The plain int counter relies on the body staying on the
// calling thread.
TEST_F( ThreadsTest, OneThreadRunsOneCallOnTheCaller )
{
    setThreads( 1 );
    const std::thread::id caller = std::this_thread::get_id();
    int calls = 0;
    parallelFor( 0, 1000000, 1,
                 [&]( size_t b, size_t e )
                 {
                     ++calls;
                     EXPECT_EQ( b, 0u );
                     EXPECT_EQ( e, 1000000u );
                     EXPECT_EQ( std::this_thread::get_id(), caller );
                 } );
    EXPECT_EQ( calls, 1 );
}

// Measures two things: the most pieces that ran at the same moment, and how many distinct threads
// took part over the whole loop. The second would also catch workers that take turns without ever
// exceeding the limit together.
TEST_F( ThreadsTest, NoMoreThreadsThanTheSetting )
{
    for ( int count : { 2, 3 } )
    {
        setThreads( count );
        std::mutex mutex;
        std::set<std::thread::id> ids;
        std::atomic<int> running{ 0 }, most{ 0 };
        parallelFor( 0, 4000, 1,
                     [&]( size_t, size_t )
                     {
                         const int now = ++running;
                         int seen = most.load();
                         // Raises the recorded maximum without a lock. A failed exchange reloads
                         // seen with the current value, so the loop ends once this thread has
                         // stored its number or another has recorded one at least as high.
                         while ( now > seen && !most.compare_exchange_weak( seen, now ) )
                         {
                         }
                         {
                             std::lock_guard<std::mutex> lock( mutex );
                             ids.insert( std::this_thread::get_id() );
                         }
                         // Holds the piece open for a moment so that pieces on other threads
                         // overlap with it; with an empty body the peak could stay low whatever
                         // the limit.
                         std::this_thread::sleep_for( std::chrono::microseconds( 20 ) );
                         --running;
                     } );
        EXPECT_LE( most.load(), count );
        EXPECT_LE( ids.size(), size_t( count ) );
    }
}

TEST_F( ThreadsTest, ExceptionsReachTheCaller )
{
    // Covers both the single call on the caller, whose one piece holds index 5000, and a split
    // range.
    for ( int count : { 1, 3 } )
    {
        setThreads( count );
        EXPECT_THROW( parallelFor( 0, 100000, 10,
                                   []( size_t b, size_t e )
                                   {
                                       // Tests for the piece that contains 5000 rather than one
                                       // that starts there, so the throw happens however the range
                                       // is cut.
                                       if ( b <= 5000 && 5000 < e )
                                       {
                                           throw InvalidArgumentException( "piece" );
                                       }
                                   } ),
                      InvalidArgumentException );
    }
}

// Builds a new op and a new ObjectVector for each call, so calls made at the same time share
// nothing but the channels, which are passed on by pointer and not copied.
DataPtr interleave( const std::vector<DataPtr> &channels, TypeId target )
{
    DataInterleaveOpPtr op = new DataInterleaveOp;
    ObjectVectorPtr data = new ObjectVector;
    for ( const DataPtr &c : channels )
    {
        data->members().push_back( c );
    }
    op->dataParameter()->setValue( data );
    op->targetTypeParameter()->setNumericValue( int( target ) );
    return runTimeCast<Data>( op->operate() );
}

// Makes three channels of equal length but different element types, so that interleaving them to
// float involves conversions.
std::vector<DataPtr> interleaveInput( size_t n )
{
    FloatVectorDataPtr a = new FloatVectorData;
    HalfVectorDataPtr b = new HalfVectorData;
    IntVectorDataPtr c = new IntVectorData;
    for ( size_t i = 0; i < n; ++i )
    {
        a->writable().push_back( float( i ) * 0.37f - 1000.0f );
        // The values run from 0 to 244 in steps of 0.25, and a half holds each of them exactly.
        b->writable().push_back( half( float( i % 977 ) * 0.25f ) );
        // The conversion to int keeps the low 32 bits of the product, which scatters the values
        // over both signs: i = 1 gives -1640531535.
        c->writable().push_back( int( i * 2654435761u ) );
    }
    return { a, b, c };
}

// Bit for bit the one-thread result, over lengths that leave a partial block.
TEST_F( ThreadsTest, InterleaveIsTheSameAtEveryCount )
{
    // That is 75789 elements per channel, 13 more than 37 whole runs of 2048.
    const std::vector<DataPtr> channels = interleaveInput( 2048 * 37 + 13 );
    setThreads( 1 );
    ConstFloatVectorDataPtr expected =
        runTimeCast<FloatVectorData>( interleave( channels, FloatVectorDataTypeId ) );
    ASSERT_TRUE( expected );
    for ( int count : { 2, 3, 0 } )
    {
        setThreads( count );
        ConstFloatVectorDataPtr got =
            runTimeCast<FloatVectorData>( interleave( channels, FloatVectorDataTypeId ) );
        ASSERT_EQ( got->readable().size(), expected->readable().size() );
        // Bytes are compared because == on floats would accept 0 for -0 and reject equal NaNs. The
        // sizes were asserted equal first, so the comparison stays within both buffers.
        EXPECT_EQ( std::memcmp( got->readable().data(), expected->readable().data(),
                                expected->readable().size() * sizeof( float ) ),
                   0 )
            << count;
    }
}

// A host that runs its own TBB loop calls an op from each task: no deadlock, and each result is the
// one-thread result.
TEST_F( ThreadsTest, OpInsideAHostsParallelLoop )
{
    // The input is built once and only read by the tasks; 18437 elements per channel again leave a
    // remainder after whole runs of 2048.
    const std::vector<DataPtr> channels = interleaveInput( 2048 * 9 + 5 );
    setThreads( 1 );
    ConstFloatVectorDataPtr expected =
        runTimeCast<FloatVectorData>( interleave( channels, FloatVectorDataTypeId ) );
    for ( int count : { 3, 0 } )
    {
        setThreads( count );
        std::atomic<int> same{ 0 };
        // The outer loop is TBB's own and does not go through parallelFor, so the ops start their
        // work from inside tasks that are already running.
        tbb::parallel_for( 0, 64,
                           [&]( int )
                           {
                               ConstFloatVectorDataPtr got = runTimeCast<FloatVectorData>(
                                   interleave( channels, FloatVectorDataTypeId ) );
                               if ( got->readable() == expected->readable() )
                               {
                                   ++same;
                               }
                           } );
        EXPECT_EQ( same.load(), 64 ) << count;
    }
}

// A count above what the process can start (here: an address space with room for a few dozen thread
// stacks) runs the work with the threads that did start. Run in a fresh process of its own, this test
// alone, so that the cap meets no threads started before it.
TEST_F( ThreadsTest, ACountAboveWhatCanStartRunsWithTheThreadsThatDid )
{
    // Must name the same variable as the getenv below. Without that variable the test goes
    // straight to the last line and hands the marker over; with it, the body runs.
    const char *marker = "TAVIK_THREADS_TEST_CAPPED=1";
    if ( std::getenv( "TAVIK_THREADS_TEST_CAPPED" ) )
    {
        // Comes before anything that could start threads, so the limit is in place when the pool
        // is first needed.
        CappedProcess::capAddressSpace( 256 );
        // A fatal assertion inside a helper returns from that helper only, so the test has to look
        // for it and stop by itself.
        if ( HasFatalFailure() )
        {
            return;
        }
        // 600 lies within the accepted range, so the call succeeds; the shortage comes to light
        // when threads() is asked for the count.
        setThreads( 600 );
        CapturingMessageHandlerPtr capture = new CapturingMessageHandler;
        int count = 0;
        {
            MessageHandler::Scope scope( capture );
            count = threads();
            // Asking again must give the same count and, as the check for one message shows, no
            // second warning.
            EXPECT_EQ( threads(), count );
        }
        EXPECT_GE( count, 1 );
        EXPECT_LT( count, 600 );
        const auto messages = capture->messages();
        ASSERT_EQ( messages.size(), 1u );
        EXPECT_EQ( messages[0].level, Msg::Warning );
        EXPECT_EQ( messages[0].context, "Tavik::threads" );
        // How many threads start varies with the machine, so the expected text is built from the
        // count that was returned, and only the end of the message is matched.
        EXPECT_NE( messages[0].message.find( "not the 1797 that 600 threads take; using " +
                                             std::to_string( count ) + " threads." ),
                   std::string::npos )
            << messages[0].message;
        // Repeated to show that the reduced pool goes on working after its first use.
        for ( int round = 0; round < 3; ++round )
        {
            std::vector<std::atomic<int>> hits( 200000 );
            parallelFor( 0, hits.size(), 1,
                         [&]( size_t b, size_t e )
                         {
                             for ( size_t i = b; i < e; ++i )
                             {
                                 ++hits[i];
                             }
                         } );
            size_t once = 0;
            for ( const std::atomic<int> &hit : hits )
            {
                // Adds 1 only for an index hit exactly once, so a missed index and a doubled one
                // both bring the sum below 200000.
                once += hit.load() == 1;
            }
            EXPECT_EQ( once, hits.size() );
            std::atomic<int> cells{ 0 };
            parallelGrid( 40, 40, [&]( size_t, size_t ) { ++cells; } );
            EXPECT_EQ( cells.load(), 1600 );
        }
        // Falling through would reach the call below and start the test over from within its own
        // rerun.
        return;
    }
    CappedProcess::runCurrentTestAgain( marker );
}

// Started up front, a pool's threads are all there before memory can run out; oneTBB would otherwise
// start them as work first needs them, from threads where a failed start ends the process.
TEST_F( ThreadsTest, StartThreadsStartsEveryThreadOfTheSettingAtOnce )
{
    const char *marker = "TAVIK_THREADS_TEST_START=1";
    if ( std::getenv( "TAVIK_THREADS_TEST_START" ) )
    {
        // Linux lists one directory per thread of the process under /proc/self/task, so counting
        // them includes threads this test did not start itself.
        const auto threadCount = []
        {
            size_t n = 0;
            for ( const auto &entry : std::filesystem::directory_iterator( "/proc/self/task" ) )
            {
                n += entry.is_directory();
            }
            return n;
        };
        setThreads( 5 );
        // Taken after the setting and before startThreads(), so the difference is what the start
        // itself added.
        const size_t before = threadCount();
        // On a machine with one core the bound below becomes before + 0, and on one with three
        // cores before + 2.
        startThreads();
        // Four of its own beside the caller, or as many as the machine has cores for.
        EXPECT_GE( threadCount(), before + size_t( std::min( 4, tbb::info::default_concurrency() - 1 ) ) );
        // Work at any setting afterwards starts none.
        setThreads( 0 );
        // Work afterwards runs on them and starts none.
        const size_t started = threadCount();
        std::vector<std::atomic<int>> hits( 100000 );
        // The loop has enough pieces to call for workers; had the pool been left to fill up on
        // demand, the thread count would grow here.
        parallelFor( 0, hits.size(), 1,
                     [&]( size_t b, size_t e )
                     {
                         for ( size_t i = b; i < e; ++i )
                             ++hits[i];
                     } );
        EXPECT_EQ( threadCount(), started );
        // Lowering the setting and starting again must leave the existing threads as they are,
        // neither adding nor ending one.
        setThreads( 1 );
        startThreads();
        EXPECT_EQ( threadCount(), started );
        return;
    }
    CappedProcess::runCurrentTestAgain( marker );
}

} // namespace
