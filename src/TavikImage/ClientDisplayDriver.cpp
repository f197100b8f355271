/*
 * Sends an image to a display driver server over one blocking TCP connection. The constructor
 * connects, sends an imageOpen message with the windows, channel names and parameters, then reads
 * two one-byte answers that set the driver's flags. imageData() sends one bucket per call and
 * reads nothing back, so an error the server reports meanwhile surfaces only in imageClose(),
 * which waits for an answer. Every message is a fixed-length header giving the body's size, then
 * the body, so a wrong size would shift all that follows.
 */
#include "TavikImage/ClientDisplayDriver.h"

#include "TavikImage/DisplayDriverServerHeader.h"

#include "Tavik/Exception.h"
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
    if ( bytes > UINT32_MAX )
    {
        throw Tavik::Exception( "ClientDisplayDriver : A message body of " + std::to_string( bytes ) +
                                " bytes is too large to send." );
    }
}

const size_t g_boxBytes = 16;

} // namespace

class ClientDisplayDriver::PrivateData : public Tavik::RefCounted
{
public:
    PrivateData() : scanLineOrderOnly( false ), acceptsRepeatedData( false ), socket( ioContext ) {}

    // Declared ahead of the socket, which is built on it and must be destroyed before it.
    boost::asio::io_context ioContext;
    std::string host;
    std::string port;
    bool scanLineOrderOnly;
    bool acceptsRepeatedData;
    tcp::socket socket;
};

namespace
{

const DisplayDriver::DisplayDriverDescription<ClientDisplayDriver> g_description;

} // namespace

ClientDisplayDriver::ClientDisplayDriver( const Imath::Box2i &displayWindow, const Imath::Box2i &dataWindow,
                                          const std::vector<std::string> &channelNames,
                                          Tavik::ConstCompoundDataPtr parameters )
    : DisplayDriver( displayWindow, dataWindow, channelNames, parameters ), m_data( new PrivateData )
{
    // No parameters fail like parameters without the keys.
    const Tavik::ConstCompoundDataPtr given = parameters ? parameters : new Tavik::CompoundData;
    m_data->host = given->member<Tavik::StringData>( "displayHost", true )->readable();
    m_data->port = given->member<Tavik::StringData>( "displayPort", true )->readable();

    // Starting from an error makes an empty endpoint list count as a failed connection; otherwise
    // the loop below would run zero times and the code would go on with an unconnected socket.
    boost::system::error_code error = boost::asio::error::host_not_found;
    tcp::resolver resolver( m_data->ioContext );
    boost::system::error_code resolveError;
    const tcp::resolver::results_type endpoints =
        resolver.resolve( m_data->host, m_data->port, tcp::resolver::address_configured, resolveError );
    if ( resolveError )
    {
        error = resolveError;
    }
    else
    {
        for ( const auto &entry : endpoints )
        {
            // A socket whose connect failed is closed before the next try, and connect() opens it
            // again for that endpoint's protocol. After the loop, error holds the result of the
            // last attempt.
            boost::system::error_code ignored;
            m_data->socket.close( ignored );
            m_data->socket.connect( entry.endpoint(), error );
            if ( !error )
            {
                break;
            }
        }
    }
    if ( error )
    {
        boost::system::error_code ignored;
        m_data->socket.close( ignored );
        throw Tavik::Exception( "Could not connect to remote display driver server : " + error.message() );
    }

    // clientPID goes into a copy, so the caller's parameters stay as they were; an entry of that
    // name given by the caller is replaced.
    Tavik::CompoundDataPtr sentParameters = given->copy();
    sentParameters->writable()["clientPID"] = new Tavik::IntData( int( getpid() ) );

    Tavik::MemoryIndexedIOPtr io = new Tavik::MemoryIndexedIO(
        nullptr, Tavik::IndexedIO::rootPath, Tavik::IndexedIO::Exclusive | Tavik::IndexedIO::Write );
    Tavik::Box2iDataPtr( new Tavik::Box2iData( displayWindow ) )->save( io.get(), "displayWindow" );
    Tavik::Box2iDataPtr( new Tavik::Box2iData( dataWindow ) )->save( io.get(), "dataWindow" );
    Tavik::StringVectorDataPtr( new Tavik::StringVectorData( channelNames ) )
        ->save( io.get(), "channelNames" );
    sentParameters->save( io.get(), "parameters" );
    Tavik::ConstCharVectorDataPtr buffer = io->buffer();
    const std::vector<char> &bytes = buffer->readable();

    sendHeader( DisplayDriverServerHeader::imageOpen, bytes.size() );
    boost::asio::write( m_data->socket, boost::asio::buffer( bytes ) );

    // Two answers follow in fixed order, each a header of type imageOpen and one byte, nonzero for
    // true. As their types are equal, only the order tells them apart.
    char answer = 0;
    if ( receiveHeader( DisplayDriverServerHeader::imageOpen ) != 1 )
    {
        throw Tavik::Exception( "Invalid returned scanLineOrder from display driver server!" );
    }
    boost::asio::read( m_data->socket, boost::asio::buffer( &answer, 1 ) );
    m_data->scanLineOrderOnly = answer != 0;

    if ( receiveHeader( DisplayDriverServerHeader::imageOpen ) != 1 )
    {
        throw Tavik::Exception( "Invalid returned acceptsRepeatedData from display driver server!" );
    }
    boost::asio::read( m_data->socket, boost::asio::buffer( &answer, 1 ) );
    m_data->acceptsRepeatedData = answer != 0;
}

// Sends no imageClose message: a driver dropped without imageClose() simply ends the connection.
ClientDisplayDriver::~ClientDisplayDriver() = default;

std::string ClientDisplayDriver::host() const
{
    return m_data->host;
}

std::string ClientDisplayDriver::port() const
{
    return m_data->port;
}

void ClientDisplayDriver::imageData( const Imath::Box2i &box, const float *data, size_t dataSize )
{
    // dataSize counts floats, not bytes. Dividing the limit keeps the product below from
    // overflowing: (4294967295 - 16) / 4 allows 1073741819 floats, a body of 4294967292 bytes.
    if ( dataSize > ( UINT32_MAX - g_boxBytes ) / sizeof( float ) )
    {
        throw Tavik::Exception( "ClientDisplayDriver : A bucket of " + std::to_string( dataSize ) +
                                " values is too large to send." );
    }
    // Twelve values, say 2 x 2 pixels of 3 channels, make 16 + 48 = 64 bytes.
    const size_t bodySize = g_boxBytes + dataSize * sizeof( float );
    // The header, the box and the values go out in one gathered write: the same bytes as a header
    // followed by a body, in one system call.
    const DisplayDriverServerHeader header( DisplayDriverServerHeader::imageData, bodySize );
    // Coordinates and values travel in this machine's byte order, without conversion.
    const int32_t coordinates[4] = { box.min.x, box.min.y, box.max.x, box.max.y };
    const std::array<boost::asio::const_buffer, 3> buffers = {
        boost::asio::buffer( header.buffer(), DisplayDriverServerHeader::headerLength ),
        boost::asio::buffer( coordinates, sizeof( coordinates ) ),
        boost::asio::buffer( data, dataSize * sizeof( float ) ) };
    boost::asio::write( m_data->socket, buffers );
}

void ClientDisplayDriver::imageClose()
{
    sendHeader( DisplayDriverServerHeader::imageClose, 0 );
    // Waiting here means the server has answered before the socket closes, and turns an error
    // message from it into an exception; in that case the socket stays open until the driver is
    // destroyed.
    receiveHeader( DisplayDriverServerHeader::imageClose );
    m_data->socket.close();
}

bool ClientDisplayDriver::scanLineOrderOnly() const
{
    return m_data->scanLineOrderOnly;
}

bool ClientDisplayDriver::acceptsRepeatedData() const
{
    return m_data->acceptsRepeatedData;
}

void ClientDisplayDriver::sendHeader( int type, size_t dataSize )
{
    checkBodySize( dataSize );
    const DisplayDriverServerHeader header( DisplayDriverServerHeader::MessageType( type ), dataSize );
    boost::asio::write( m_data->socket,
                        boost::asio::buffer( header.buffer(), DisplayDriverServerHeader::headerLength ) );
}

// Blocks until a whole header has arrived and returns the size of its body, which is still unread:
// the caller must read exactly that many bytes before asking for the next header. An exception
// message is recognised before the type check, so it can arrive in place of any expected answer.
size_t ClientDisplayDriver::receiveHeader( int expectedType )
{
    DisplayDriverServerHeader header;
    boost::asio::read( m_data->socket,
                       boost::asio::buffer( header.buffer(), DisplayDriverServerHeader::headerLength ) );
    if ( !header.valid() )
    {
        throw Tavik::Exception( "Invalid display driver header block on socket package." );
    }
    if ( header.messageType() == DisplayDriverServerHeader::exception )
    {
        // The connection ends with this message, so a text longer than anyone would read is cut
        // rather than allocated whole.
        std::vector<char> text( std::min<size_t>( header.getDataSize(), 64 * 1024 ) );
        boost::asio::read( m_data->socket, boost::asio::buffer( text ) );
        // The text ends at its first null character, or with the last byte read if there is none.
        const auto end = std::find( text.begin(), text.end(), '\0' );
        throw Tavik::Exception( "Error on remote display driver: " + std::string( text.begin(), end ) );
    }
    if ( header.messageType() != expectedType )
    {
        throw Tavik::Exception( "Unexpected message type on display driver socket package." );
    }
    return header.getDataSize();
}
