// The protocol state of one server connection, apart from the socket it speaks over, so that the
// same state machine can be fed from a socket by the server or from a byte string by a fuzzer. Not
// installed: this is the library's own.
//
// The session asks its Connection for exactly the bytes it needs next and is called back when they
// have arrived (or the read failed); replies are queued and written before the session reads on or
// closes, so that a client that does not read its replies never blocks the server thread. A session
// lives as long as an operation pending on its connection refers to it: when a handler ends without
// starting another, the last reference goes, the connection closes and the driver is released.
#pragma once

#include "Tavik/VectorTypedData.h"
#include "TavikImage/DisplayDriver.h"
#include "TavikImage/DisplayDriverServer.h"
#include "TavikImage/DisplayDriverServerHeader.h"

#include <boost/system/error_code.hpp>

#include <memory>
#include <vector>

namespace TavikImage
{

class DisplayDriverServer::Session : public Tavik::RefCounted
{
public:
    typedef boost::intrusive_ptr<Session> Ptr;

    // What a session reads from and writes to.
    class Connection
    {
    public:
        virtual ~Connection();
        // Starts reading exactly `size` bytes into `buffer`; when they are there, or the read failed,
        // calls session->readComplete(). Holds `session` until then.
        virtual void read( char *buffer, size_t size, Ptr session ) = 0;
        // Starts writing all of `bytes` (which stay alive and unchanged until the call back); then
        // calls session->writeComplete(). Holds `session` until then.
        virtual void write( const std::vector<char> &bytes, Ptr session ) = 0;
        // Closes the connection; errors are ignored.
        virtual void close() = 0;
    };

    Session( std::unique_ptr<Connection> connection, const Limits &limits );

    Connection &connection() { return *m_connection; }

    // Starts reading the first header.
    void start();

    // Called by the connection when an operation that the session started has completed.
    void readComplete( const boost::system::error_code &error );
    void writeComplete( const boost::system::error_code &error );

protected:
    ~Session() override;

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

    void handleReadHeader( const boost::system::error_code &error );
    void handleReadOpenParameters( const boost::system::error_code &error );
    void handleReadDataParameters( const boost::system::error_code &error );

    void readHeader();
    void readBody( Reading what, size_t size );
    // Starts reading the next part of a body; false when the body is complete.
    bool readMoreBody();
    // Queue a reply; flush() writes what is queued and then reads on or closes.
    void sendResult( DisplayDriverServerHeader::MessageType type, size_t dataSize );
    void sendByte( bool value );
    void sendException( const char *text );
    void flush( AfterWrite after, const char *context );
    void close();

    std::unique_ptr<Connection> m_connection;
    DisplayDriverPtr m_displayDriver;
    DisplayDriverServerHeader m_header;
    Tavik::CharVectorDataPtr m_buffer;

    Limits m_limits;
    // The largest image-data body that the current driver can take, 0 without a driver.
    uint64_t m_maxBucketBytes;
    Reading m_reading;
    size_t m_bodySize;
    size_t m_bodyReceived;
    std::vector<char> m_output;
    AfterWrite m_afterWrite;
    const char *m_writeContext;
};

} // namespace TavikImage
