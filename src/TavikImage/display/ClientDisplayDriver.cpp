/*
 * Sends an image to a display driver server over TCP. The constructor resolves the address,
 * connects, sends an open request with the windows, channel names and parameters, and reads two
 * one-byte answers; imageData then sends one message per bucket, and imageClose exchanges close
 * messages and shuts the socket. A message is a header of fixed length, which gives its type and
 * body size, followed by the body. Nothing else marks where the next message begins, so both ends
 * must write and read each one whole and in order. The nested Implementation owns the connection
 * and turns failures and time-outs into exceptions.
 */
#include "TavikImage/ClientDisplayDriver.h"

#include "TavikImage/DisplayDriverServerHeader.h"

#include "Tavik/Exception.h"
#include "Tavik/ErrorText.h"
#include "Tavik/QuotedText.h"
#include "Tavik/MemoryIndexedIO.h"
#include "Tavik/SimpleTypedData.h"
#include "Tavik/VectorTypedData.h"

#include <boost/asio.hpp>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>

using namespace TavikImage;
using boost::asio::ip::tcp;

namespace
{

Tavik::RunTimeTypedDescription<ClientDisplayDriver> g_typeDescription;

// The header's size field has 32 bits: a larger body cannot be described, and a truncated size would
// desynchronise the stream.
void checkBodySize( uint64_t bytes )
{
    // The limit itself still fits: 4294967295 bytes pass, 4294967296 throw.
    if ( bytes > UINT32_MAX )
    {
        throw Tavik::Exception( "ClientDisplayDriver : A message body of " + std::to_string( bytes ) +
                                " bytes is too large to send." );
    }
}

// Four 32-bit coordinates lead the body of a bucket; this must stay equal to the size of the array
// that imageData fills.
const size_t g_boxBytes = 16;

// The settings for drivers still to be made. An Implementation copies them when it is constructed,
// so a later change does not reach a driver that already exists.
ClientDisplayDriver::Timeouts &currentTimeouts()
{
    static ClientDisplayDriver::Timeouts g_timeouts;
    return g_timeouts;
}

} // namespace

// Every network operation is asynchronous on the driver's own event loop, run on the caller's thread
// until the operation completes or its time-out passes: plain blocking calls could wait for ever on a
// peer that accepts and never answers.
class ClientDisplayDriver::Implementation : public Tavik::RefCounted
{
public:
    Implementation()
        : scanLineOrderOnly( false ), acceptsRepeatedData( false ), socket( ioContext ),
          timeouts( currentTimeouts() )
    {
    }

    // Runs the operation that `start` begins (given its completion handler) until it is done. A lost
    // connection throws Tavik::IOException; a time-out closes the socket and throws.
    template <typename Start> void await( Start start )
    {
        // The handler writes to these two locals through references, so this function must not
        // return while the operation is still pending.
        bool done = false;
        boost::system::error_code result;
        start(
            [&done, &result]( const boost::system::error_code &error, size_t )
            {
                done = true;
                result = error;
            } );
        // A loop that has run out of work stays stopped, and would return at once from the next
        // run without this restart.
        ioContext.restart();
        // Returns as soon as the operation completes, as the loop then has no work left. The limit
        // applies to writes as well as reads and covers the whole operation that was started.
        ioContext.run_for( timeouts.read );
        if ( !done )
        {
            boost::system::error_code ignored;
            socket.close( ignored );
            // The aborted operation completes now, before its handler's references go.
            ioContext.restart();
            ioContext.run();
            throw Tavik::Exception( "ClientDisplayDriver : No progress with " + host + ":" + port +
                                    " within " + std::to_string( timeouts.read.count() ) + " ms." );
        }
        // Tested after the time-out, because the abort that closing the socket causes also sets an
        // error, which would otherwise hide the real reason.
        if ( result )
        {
            throw Tavik::IOException(
                Tavik::errorText( "ClientDisplayDriver", "the connection to " + host + ":" + port +
                                                             " was lost: " + result.message() ) );
        }
    }

    template <typename Buffers> void write( const Buffers &buffers )
    {
        // The buffers only point at memory that the caller owns. That is enough here because await
        // blocks until the operation has finished or was aborted.
        await( [&]( auto handler ) { boost::asio::async_write( socket, buffers, handler ); } );
    }

    template <typename Buffers> void read( const Buffers &buffers )
    {
        // Completes only when the buffers are full, so a peer that closes in the middle of a
        // message gives an error and not a short read.
        await( [&]( auto handler ) { boost::asio::async_read( socket, buffers, handler ); } );
    }

    // Tries the endpoints in turn until one accepts. The single time limit spans all the attempts:
    // with 3000 ms and two addresses, a first attempt that takes 2000 ms leaves 1000 ms for the
    // second.
    void connect( const tcp::resolver::results_type &endpoints )
    {
        bool done = false;
        boost::system::error_code result;
        boost::asio::async_connect(
            socket, endpoints,
            [&done, &result]( const boost::system::error_code &error, const tcp::endpoint & )
            {
                done = true;
                result = error;
            } );
        ioContext.restart();
        ioContext.run_for( timeouts.connect );
        if ( !done )
        {
            boost::system::error_code ignored;
            // Closing aborts the pending attempt, and the run below then delivers its handler
            // while the locals it refers to still exist.
            socket.close( ignored );
            ioContext.restart();
            ioContext.run();
            throw Tavik::Exception(
                "Could not connect to remote display driver server : No connection within " +
                std::to_string( timeouts.connect.count() ) + " ms." );
        }
        if ( result )
        {
            boost::system::error_code ignored;
            socket.close( ignored );
            throw Tavik::Exception( "Could not connect to remote display driver server : " +
                                    result.message() );
        }
    }

    // Writes one header; throws the too-large error for a `dataSize` of 4 GiB or more.
    void sendHeader( int type, size_t dataSize )
    {
        // Checked before the header is built, since the size has to fit the header's field.
        checkBodySize( dataSize );
        const DisplayDriverServerHeader header( DisplayDriverServerHeader::MessageType( type ), dataSize );
        write( boost::asio::buffer( header.buffer(), DisplayDriverServerHeader::headerLength ) );
    }

    // Reads one header and returns its data size; the errors are those of reading an answer.
    size_t receiveHeader( int expectedType )
    {
        DisplayDriverServerHeader header;
        // The bytes go straight into the header's own storage, and nothing in it is used until
        // valid() has accepted them.
        read( boost::asio::buffer( header.buffer(), DisplayDriverServerHeader::headerLength ) );
        if ( !header.valid() )
        {
            throw Tavik::Exception( "Invalid display driver header block on socket package." );
        }
        // Looked at before the expected type, so that the server's own error text is reported and
        // not a mere complaint about the type.
        if ( header.messageType() == DisplayDriverServerHeader::exception )
        {
            // The connection ends with this message, so a text longer than anyone would read is cut
            // rather than allocated whole.
            std::vector<char> text( std::min<size_t>( header.getDataSize(), 64 * 1024 ) );
            read( boost::asio::buffer( text ) );
            // The text normally ends in a null character, which is left out. Without one, find
            // returns the end and the whole text is used.
            const auto end = std::find( text.begin(), text.end(), '\0' );
            throw Tavik::Exception(
                "Error on remote display driver: " +
                Tavik::boundedText( std::string_view( text.data(), size_t( end - text.begin() ) ) ) );
        }
        if ( header.messageType() != expectedType )
        {
            throw Tavik::Exception( "Unexpected message type on display driver socket package." );
        }
        // The body is still waiting on the socket: the caller must read exactly this many bytes
        // before the next header.
        return header.getDataSize();
    }

    // Declared before the socket, which uses it: members are destroyed in reverse order, so the
    // loop outlives the socket.
    boost::asio::io_context ioContext;
    std::string host;
    std::string port;
    bool scanLineOrderOnly;
    bool acceptsRepeatedData;
    tcp::socket socket;
    const Timeouts timeouts;
};

namespace
{

const DisplayDriver::DisplayDriverDescription<ClientDisplayDriver> g_description;

} // namespace

const DisplayDriver::CreationParameters &ClientDisplayDriver::creationParameters()
{
    static const CreationParameters parameters = {
        { "displayHost", CreationParameter::Value, "The host name or address of the driver server." },
        { "displayPort", CreationParameter::Value,
          "The port of the driver server: a decimal number or a service name." },
        { "clientPID", CreationParameter::Value,
          "This process's id, written into the parameters sent to the server." },
    };
    return parameters;
}

void ClientDisplayDriver::setTimeouts( const Timeouts &timeouts )
{
    // Both values are checked before either is stored, so a refused call leaves the earlier
    // settings whole.
    if ( timeouts.connect.count() <= 0 || timeouts.read.count() <= 0 )
    {
        throw Tavik::InvalidArgumentException(
            "ClientDisplayDriver::setTimeouts : A time-out must be longer than zero." );
    }
    currentTimeouts() = timeouts;
}

ClientDisplayDriver::Timeouts ClientDisplayDriver::timeouts()
{
    return currentTimeouts();
}

// Returns only once the server has answered the open request, so a driver that exists is connected
// and knows both answers. A failure at any step throws and leaves no driver behind.
ClientDisplayDriver::ClientDisplayDriver( const Imath::Box2i &displayWindow, const Imath::Box2i &dataWindow,
                                          const std::vector<std::string> &channelNames,
                                          Tavik::ConstCompoundDataPtr parameters )
    : DisplayDriver( displayWindow, dataWindow, channelNames, parameters ),
      m_implementation( new Implementation )
{
    // No parameters fail like parameters without the keys.
    const Tavik::ConstCompoundDataPtr given = parameters ? parameters : new Tavik::CompoundData;
    m_implementation->host = given->member<Tavik::StringData>( "displayHost", true )->readable();
    m_implementation->port = given->member<Tavik::StringData>( "displayPort", true )->readable();

    tcp::resolver resolver( m_implementation->ioContext );
    boost::system::error_code resolveError;
    const tcp::resolver::results_type endpoints = resolver.resolve(
        m_implementation->host, m_implementation->port, tcp::resolver::address_configured, resolveError );
    if ( resolveError )
    {
        throw Tavik::Exception( "Could not connect to remote display driver server : " +
                                resolveError.message() );
    }
    m_implementation->connect( endpoints );
    // Every message goes out whole in one write; a small one (the close request after the last
    // bucket) must not wait for the acknowledgement of what came before.
    boost::system::error_code noDelayError;
    // An error here is ignored: the option affects only delay, and the messages are the same
    // without it.
    m_implementation->socket.set_option( tcp::no_delay( true ), noDelayError );

    // The process id goes into a copy, so the caller's parameters stay as they were. It replaces a
    // clientPID that the caller may have given.
    Tavik::CompoundDataPtr sentParameters = given->copy();
    sentParameters->writable()["clientPID"] = new Tavik::IntData( int( getpid() ) );

    Tavik::MemoryIndexedIOPtr io = new Tavik::MemoryIndexedIO(
        nullptr, Tavik::IndexedIO::rootPath, Tavik::IndexedIO::Exclusive | Tavik::IndexedIO::Write );
    // The temporary pointer holds the new object until the end of the statement, which covers the
    // save. The entry names used here and below are part of the request that the server reads.
    Tavik::Box2iDataPtr( new Tavik::Box2iData( displayWindow ) )->save( io.get(), "displayWindow" );
    Tavik::Box2iDataPtr( new Tavik::Box2iData( dataWindow ) )->save( io.get(), "dataWindow" );
    Tavik::StringVectorDataPtr( new Tavik::StringVectorData( channelNames ) )
        ->save( io.get(), "channelNames" );
    sentParameters->save( io.get(), "parameters" );
    // This pointer must stay in scope until the write is done, as both the reference below and the
    // send buffers refer to its contents.
    Tavik::ConstCharVectorDataPtr buffer = io->buffer();
    const std::vector<char> &bytes = buffer->readable();

    // The header and the request in one write.
    checkBodySize( bytes.size() );
    const DisplayDriverServerHeader openHeader( DisplayDriverServerHeader::imageOpen, bytes.size() );
    const std::array<boost::asio::const_buffer, 2> openBuffers = {
        boost::asio::buffer( openHeader.buffer(), DisplayDriverServerHeader::headerLength ),
        boost::asio::buffer( bytes ) };
    m_implementation->write( openBuffers );

    char answer = 0;
    // The answer is a header announcing one byte, then that byte, where zero means false and
    // anything else true. Another size would leave the stream out of step, so it is refused.
    if ( m_implementation->receiveHeader( DisplayDriverServerHeader::imageOpen ) != 1 )
    {
        throw Tavik::Exception( "Invalid returned scanLineOrder from display driver server!" );
    }
    m_implementation->read( boost::asio::buffer( &answer, 1 ) );
    m_implementation->scanLineOrderOnly = answer != 0;

    // The second answer has the same message type as the first; only their order tells them apart.
    if ( m_implementation->receiveHeader( DisplayDriverServerHeader::imageOpen ) != 1 )
    {
        throw Tavik::Exception( "Invalid returned acceptsRepeatedData from display driver server!" );
    }
    m_implementation->read( boost::asio::buffer( &answer, 1 ) );
    m_implementation->acceptsRepeatedData = answer != 0;
}

// Sends no close request: that exchange happens only in imageClose.
ClientDisplayDriver::~ClientDisplayDriver() = default;

std::string ClientDisplayDriver::host() const
{
    return m_implementation->host;
}

std::string ClientDisplayDriver::port() const
{
    return m_implementation->port;
}

// Blocks until the bucket is written, so the caller's values are sent without a copy and may be
// reused on return. No answer is read here: an error message from the server is first read by
// imageClose, unless a write fails before that.
void ClientDisplayDriver::imageData( const Imath::Box2i &box, const float *data, size_t dataSize )
{
    // Dividing the limit avoids an overflow in the multiplication below. At most 1073741819 values
    // pass, which make a body of 4294967292 bytes; one more would need 4294967296.
    if ( dataSize > ( UINT32_MAX - g_boxBytes ) / sizeof( float ) )
    {
        throw Tavik::Exception( "ClientDisplayDriver : A bucket of " + std::to_string( dataSize ) +
                                " values is too large to send." );
    }
    // A bucket of 2 by 2 pixels with 3 channels has 12 values, so its body is 16 + 48 = 64 bytes.
    const size_t bodySize = g_boxBytes + dataSize * sizeof( float );
    // The header, the box and the values go out in one gathered write: the same bytes as a header
    // followed by a body, in one system call.
    const DisplayDriverServerHeader header( DisplayDriverServerHeader::imageData, bodySize );
    // Copied to a fixed-width type, so that the box takes 16 bytes whatever the layout of the box
    // class.
    const int32_t coordinates[4] = { box.min.x, box.min.y, box.max.x, box.max.y };
    const std::array<boost::asio::const_buffer, 3> buffers = {
        boost::asio::buffer( header.buffer(), DisplayDriverServerHeader::headerLength ),
        boost::asio::buffer( coordinates, sizeof( coordinates ) ),
        boost::asio::buffer( data, dataSize * sizeof( float ) ) };
    m_implementation->write( buffers );
}

void ClientDisplayDriver::imageClose()
{
    m_implementation->sendHeader( DisplayDriverServerHeader::imageClose, 0 );
    // Waits for the server's own close message, so an error it reports about the image is thrown
    // here and is not lost with the connection.
    m_implementation->receiveHeader( DisplayDriverServerHeader::imageClose );
    boost::system::error_code ignored;
    m_implementation->socket.close( ignored );
}

bool ClientDisplayDriver::scanLineOrderOnly() const
{
    return m_implementation->scanLineOrderOnly;
}

bool ClientDisplayDriver::acceptsRepeatedData() const
{
    return m_implementation->acceptsRepeatedData;
}
