// The protocol state of one server connection, apart from the socket it speaks over, so that the
// same state machine can be fed from a socket by the server or from a byte string by a fuzzer. Not
// installed: this is the library's own.
//
// The session asks its Connection for exactly the bytes it needs next and is called back when they
// have arrived (or the read failed); replies are queued and written before the session reads on or
// closes, so that a client that does not read its replies never blocks a server thread. Opening and
// closing a driver (which may start programs, reach other hosts, fill or write large images) run
// through Connection::runBlocking, away from the threads that serve other sessions. A session lives
// as long as an operation pending on its connection refers to it: when a handler ends without
// starting another, the last reference goes, the connection closes and the driver is released (as
// abandoned when it was never closed).
//
// Every call into a session comes from one thread at a time (its connection's event loop, or the
// blocking work while nothing else is pending), so that its
// messages keep their order and its driver is fed by one thread at a time.
#pragma once

#include "Tavik/VectorTypedData.h"
#include "TavikImage/DisplayDriver.h"
#include "TavikImage/DisplayDriverServer.h"
#include "TavikImage/DisplayDriverServerHeader.h"

#include <boost/system/error_code.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace TavikImage
{

namespace Detail
{

// What every session of one server shares: the limits, the memory that all of them hold together and
// their count. Kept alive by each session, so that a session outliving its server's loop (released
// while the loop is torn down) still finds it.
struct DisplaySessionShared
{
    explicit DisplaySessionShared( const DisplayDriverServer::Limits &l ) : limits( l ) {}

    // Takes `bytes` from the memory budget; false (and nothing taken) when that would exceed
    // limit().
    bool reserve( uint64_t bytes );
    void release( uint64_t bytes );

    // What all sessions may hold now: limits.maxTotalBytes, or less for a while after memory ran out.
    uint64_t limit() const;
    // True while limit() is what the process could hold when memory last ran out.
    bool limitLearned() const;
    // Memory ran out: for the next while the budget is three quarters of what the sessions held (at
    // least 16 MiB), so
    // that the sessions that come are refused before they need memory the process cannot get (and
    // there is memory left to say why), rather than failing one allocation after another.
    void outOfMemory() noexcept;

    const DisplayDriverServer::Limits limits;
    std::atomic<uint64_t> heldBytes{ 0 };
    std::atomic<size_t> sessions{ 0 };
    std::atomic<uint64_t> learnedLimit{ 0 };
    // Of the steady clock, in its ticks; 0 while memory has not run out.
    std::atomic<int64_t> lastOutOfMemory{ 0 };
};

class DisplaySession : public Tavik::RefCounted
{
public:
    typedef boost::intrusive_ptr<DisplaySession> Ptr;

    // What a session reads from and writes to.
    class Connection
    {
    public:
        virtual ~Connection();
        // Starts reading exactly `size` bytes into `buffer`; when they are there, or the read failed,
        // calls session->readComplete(). Holds `session` until then. With `untimed` the wait for the
        // first byte has no time limit (a renderer may take its time between buckets); otherwise, and
        // from the first byte on, the read fails with boost::asio::error::timed_out when it takes
        // longer than the idle time-out.
        virtual void read( char *buffer, size_t size, Ptr session, bool untimed ) = 0;
        // Starts writing all of `bytes` (which stay alive and unchanged until the call back); then
        // calls session->writeComplete(). Holds `session` until then.
        virtual void write( const std::vector<char> &bytes, Ptr session ) = 0;
        // Runs `work` where it holds up no other session, then calls session->blockingComplete().
        virtual void runBlocking( std::function<void()> work, Ptr session ) = 0;
        // Closes the connection; errors are ignored.
        virtual void close() = 0;
    };

    // Counts itself into `shared` until destroyed.
    DisplaySession( std::unique_ptr<Connection> connection, std::shared_ptr<DisplaySessionShared> shared );

    Connection &connection() { return *m_connection; }

    // Starts reading the first header.
    void start();

    // Called by the connection when an operation that the session started has completed. Whatever a
    // step throws (running out of memory above all) ends this session alone: the text is logged under
    // the step's context and the connection is closed.
    void readComplete( const boost::system::error_code &error ) noexcept;
    void writeComplete( const boost::system::error_code &error ) noexcept;
    void blockingComplete() noexcept;

protected:
    ~DisplaySession() override;

private:
    enum class Reading
    {
        Nothing,
        Header,
        OpenBody,
        DataBody
    };

    enum class AfterWrite
    {
        ReadHeader,
        Close
    };

    enum class Blocking
    {
        Nothing,
        Open,
        Close
    };

    void onReadComplete( const boost::system::error_code &error );
    void onWriteComplete( const boost::system::error_code &error );
    void onBlockingComplete();
    // Ends the session after its current step threw, logging the text under `context`. Called in a
    // catch block.
    void dropAfterFailure( const char *context ) noexcept;
    static const char *contextOf( Reading what );

    void handleReadHeader( const boost::system::error_code &error );
    void handleReadOpenParameters( const boost::system::error_code &error );
    void handleReadDataParameters( const boost::system::error_code &error );
    void handleOpened();
    void handleClosed();

    void readHeader();
    // False (the failure logged under `context`) when the budget cannot hold the body's first part.
    bool readBody( Reading what, size_t size, const char *context );
    // Starts reading the next part of a body; false when the body is complete or could not grow (then
    // `m_bodyFailed` is set).
    bool readMoreBody();
    // Makes the body buffer hold `size` bytes, taking what it grows by from the budget.
    bool growBuffer( size_t size );
    void releaseBuffer();
    // The text for a body that the budget cannot hold.
    std::string budgetRefusal( uint64_t size ) const;
    // Lets the body buffer go without making another: for a session that is dropped.
    void freeBuffer() noexcept;
    // Queue a reply; flush() writes what is queued and then reads on or closes.
    void sendResult( DisplayDriverServerHeader::MessageType type, size_t dataSize );
    void sendByte( bool value );
    void sendException( const char *text );
    void flush( AfterWrite after, const char *context );
    void close();
    // The text logged for a failed read.
    std::string readError( const boost::system::error_code &error ) const;

    std::unique_ptr<Connection> m_connection;
    std::shared_ptr<DisplaySessionShared> m_shared;
    const DisplayDriverServer::Limits &m_limits;
    DisplayDriverPtr m_displayDriver;
    bool m_closed;
    DisplayDriverServerHeader m_header;
    Tavik::CharVectorDataPtr m_buffer;
    // What the body buffer has taken from the budget.
    uint64_t m_bufferBytes;
    // What the open image has taken from the budget.
    uint64_t m_imageBytes;

    // The largest image-data body that the current driver can take, 0 without a driver.
    uint64_t m_maxBucketBytes;
    Reading m_reading;
    size_t m_bodySize;
    size_t m_bodyReceived;
    bool m_bodyFailed;
    std::vector<char> m_output;
    AfterWrite m_afterWrite;
    const char *m_writeContext;
    // The context of the step being handled, for the text of a failure that escapes it.
    const char *m_stepContext;

    // Handed between the session's thread and the blocking work.
    Blocking m_blocking;
    std::string m_blockingError;
    // The driver threw something not derived from std::exception.
    bool m_blockingUnknown;
    // The blocking work ran out of memory, also for the text of its failure.
    bool m_blockingOutOfMemory;
    Imath::Box2i m_openDisplayWindow;
    Imath::Box2i m_openDataWindow;
    std::vector<std::string> m_openChannels;
    Tavik::CompoundDataPtr m_openParameters;
    std::string m_openType;
    // "<w> x <h> pixels and <c> channels", for the texts of failures to make the driver.
    std::string m_openSize;
    bool m_scanLineOrderOnly;
    bool m_acceptsRepeatedData;
};

// Calls `hook` (null for none) each time a server prepares its next accept, on a server thread, so
// that a test can make that preparation fail as a lack of memory would. Not for hosts.
void setBeforeAcceptForTesting( void ( *hook )() );

// Where a test can make the server run out of memory, on the thread that does the work: a session's
// handler as it starts (a session thread), the growth of a body's buffer (a session thread), and the
// hand-back of a driver's open or close to its session (a driver thread).
enum class AllocationPoint
{
    SessionHandler,
    BodyBuffer,
    DriverHandBack
};
// The next `count` passes through `point` throw std::bad_alloc. Not for hosts.
void failAllocationsForTesting( AllocationPoint point, int count );
// Throws std::bad_alloc when a test asked for it at `point`.
void allocationPoint( AllocationPoint point );

// Reports an error with Tavik::msg and never throws: it is called where memory may have run out, and
// from handlers and destructors that must not end a server thread.
void logServerError( const char *context, const char *text ) noexcept;
void logServerError( const char *context, const std::string &text ) noexcept;

} // namespace Detail

} // namespace TavikImage
