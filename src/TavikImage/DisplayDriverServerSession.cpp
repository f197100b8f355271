/*
 * Drives one client connection as a chain of callbacks: a header is read and checked, then the
 * body it announces, then the display driver is called, and after that the session reads the next
 * header or closes. readComplete() picks the handler from m_reading, and writeComplete() picks the
 * next step from m_afterWrite, so both must be set before the operation they describe starts. An
 * open request has to succeed before image data or a close request is accepted, since those need
 * m_displayDriver. Open and close requests are answered through m_output, while accepted image
 * data gets no reply.
 */
#include "DisplayDriverServerSession.h"

#include "Tavik/BoxAlgo.h"
#include "Tavik/CompoundData.h"
#include "Tavik/MemoryIndexedIO.h"
#include "Tavik/MessageHandler.h"
#include "Tavik/SimpleTypedData.h"

#include <boost/format.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <cstring>

using namespace TavikImage;

namespace
{

// The session keeps one of these pointers in m_writeContext while a write is pending, so the text
// must outlive the handler that chose it.
const char *const g_headerContext = "DisplayDriverServer::Session::handleReadHeader";
const char *const g_openContext = "DisplayDriverServer::Session::handleReadOpenParameters";
const char *const g_dataContext = "DisplayDriverServer::Session::handleReadDataParameters";

// Four 32-bit integers, the corners of the box, precede the floats in an image data body.
const size_t g_boxBytes = 16;
const size_t g_firstReadStep = size_t( 1 ) << 20;

void logError( const char *context, const std::string &text )
{
    Tavik::msg( Tavik::Msg::Error, context, text );
}

// Window sizes in 128 bits: a window of the full 32-bit range has 2^64 pixels, and times a channel
// count that overflows any 64-bit product.
unsigned __int128 valueCount( const Imath::Box2i &window, size_t channelCount )
{
    // Bounds are inclusive, so a maximum below its minimum means no pixels. Without this test the
    // difference could be negative and turn into a huge unsigned width. A window from (0, 0) to
    // (1919, 1079) with 4 channels gives 1920 * 1080 * 4 = 8294400.
    if ( window.max.x < window.min.x || window.max.y < window.min.y )
    {
        return 0;
    }
    const unsigned __int128 width = uint64_t( int64_t( window.max.x ) - window.min.x + 1 );
    const unsigned __int128 height = uint64_t( int64_t( window.max.y ) - window.min.y + 1 );
    return width * height * channelCount;
}

// Clamps instead of truncating: 2^64 + 5 becomes UINT64_MAX, where a plain cast would give 5 and
// make a huge limit look tiny.
uint64_t saturate( unsigned __int128 value )
{
    return value > UINT64_MAX ? UINT64_MAX : uint64_t( value );
}

// Standard streams have no output for 128-bit integers, so the digits are peeled off from the
// right and put in front. The loop body runs once before the test, so 0 gives "0" and not an empty
// string.
std::string decimal( unsigned __int128 value )
{
    std::string digits;
    do
    {
        digits.insert( digits.begin(), char( '0' + int( value % 10 ) ) );
        value /= 10;
    } while ( value );
    return digits;
}

// Loads one named entry and insists on its type. The exception is caught in
// handleReadOpenParameters(), which logs it and sends its text to the client, so it names the
// entry and both types.
template <typename T>
boost::intrusive_ptr<T> loadEntry( const Tavik::ConstIndexedIOPtr &io, const char *name )
{
    Tavik::ObjectPtr object = Tavik::Object::load( io, name );
    boost::intrusive_ptr<T> result = Tavik::runTimeCast<T>( object );
    if ( !result )
    {
        throw Tavik::Exception(
            ( boost::format( "DisplayDriverServer : The open request's \"%s\" is a %s, not a %s." ) % name %
              ( object ? object->typeName() : "null object" ) % T::staticTypeName() )
                .str() );
    }
    return result;
}

} // namespace

DisplayDriverServer::Session::Connection::~Connection() = default;

DisplayDriverServer::Session::Session( std::unique_ptr<Connection> connection, const Limits &limits )
    : m_connection( std::move( connection ) ), m_buffer( new Tavik::CharVectorData ), m_limits( limits ),
      m_maxBucketBytes( 0 ), m_reading( Reading::Nothing ), m_bodySize( 0 ), m_bodyReceived( 0 ),
      m_afterWrite( AfterWrite::Close ), m_writeContext( g_headerContext )
{
}

DisplayDriverServer::Session::~Session() = default;

// Not part of the constructor, because the read takes a Ptr to this session: a temporary Ptr made
// during construction could drop the count to zero and delete a half-built object.
void DisplayDriverServer::Session::start()
{
    readHeader();
}

void DisplayDriverServer::Session::readHeader()
{
    // Set before the read starts, so that readComplete() finds the right state even if the
    // connection calls back before read() returns.
    m_reading = Reading::Header;
    m_connection->read( reinterpret_cast<char *>( m_header.buffer() ),
                        DisplayDriverServerHeader::headerLength, Ptr( this ) );
}

// Begins a body of `size` bytes; readMoreBody() continues it. A body of 3 MiB arrives as 1 MiB,
// then the buffer doubles to 2 MiB, then grows to the full 3 MiB. A size of 0 leads to an empty
// read, after which the body counts as complete.
void DisplayDriverServer::Session::readBody( Reading what, size_t size )
{
    m_reading = what;
    m_bodySize = size;
    std::vector<char> &buffer = m_buffer->writable();
    // A header may claim far more than its sender ever sends: the buffer grows with the bytes that
    // arrive, not with the claim. A body that fits the first step (every ordinary bucket) is one read.
    const size_t first = std::min( size, g_firstReadStep );
    // The buffer may shrink here as well as grow. Its size must equal the number of bytes asked
    // for, because readMoreBody() takes that size as the number received.
    if ( buffer.size() != first )
    {
        buffer.resize( first );
    }
    m_bodyReceived = 0;
    m_connection->read( buffer.data(), first, Ptr( this ) );
}

bool DisplayDriverServer::Session::readMoreBody()
{
    std::vector<char> &buffer = m_buffer->writable();
    // Reads are for exact sizes, so after a successful one the whole buffer is filled.
    m_bodyReceived = buffer.size();
    if ( m_bodyReceived == m_bodySize )
    {
        return false;
    }
    const size_t next = std::min( m_bodySize, 2 * m_bodyReceived );
    // Resizing can move the storage, so the read address is taken afterwards. No read is pending
    // at this point that could still write to the old place.
    buffer.resize( next );
    m_connection->read( buffer.data() + m_bodyReceived, next - m_bodyReceived, Ptr( this ) );
    return true;
}

void DisplayDriverServer::Session::readComplete( const boost::system::error_code &error )
{
    const Reading what = m_reading;
    // Parts of a body are chained here, and the handler sees either the whole body or an error. A
    // failed part goes straight to the handler.
    if ( !error && ( what == Reading::OpenBody || what == Reading::DataBody ) && readMoreBody() )
    {
        return;
    }
    // Cleared before the handler runs, since the handler may start the next read and set m_reading
    // anew; clearing it afterwards would lose that read's completion.
    m_reading = Reading::Nothing;
    switch ( what )
    {
    case Reading::Header:
        handleReadHeader( error );
        break;
    case Reading::OpenBody:
        handleReadOpenParameters( error );
        break;
    case Reading::DataBody:
        handleReadDataParameters( error );
        break;
    case Reading::Nothing:
        break;
    }
}

void DisplayDriverServer::Session::writeComplete( const boost::system::error_code &error )
{
    // The connection has finished with the bytes, so they can go. If they stayed, the next reply
    // would be sent with the old one in front of it.
    m_output.clear();
    if ( error )
    {
        logError( m_writeContext, boost::system::system_error( error, "send" ).what() );
        close();
        return;
    }
    if ( m_afterWrite == AfterWrite::ReadHeader )
    {
        readHeader();
    }
    else
    {
        close();
    }
}

void DisplayDriverServer::Session::handleReadHeader( const boost::system::error_code &error )
{
    if ( error )
    {
        logError( g_headerContext, error.message() );
        close();
        return;
    }
    if ( !m_header.valid() )
    {
        logError( g_headerContext, "Invalid header!" );
        close();
        return;
    }

    const uint64_t dataSize = m_header.getDataSize();
    switch ( m_header.messageType() )
    {
    case DisplayDriverServerHeader::imageData:
        if ( !m_displayDriver )
        {
            // Refused without reading, so that a claimed body is never allocated for a session that
            // could not use it.
            handleReadDataParameters( boost::system::error_code() );
            return;
        }
        // The first test keeps the subtraction from wrapping below zero. A 64 x 64 bucket of 3
        // channels has 16 + 49152 = 49168 bytes and passes; 49170 bytes leave a remainder of 2 and
        // are refused. Exactly 16 bytes, a box without values, also pass.
        if ( dataSize < g_boxBytes || ( dataSize - g_boxBytes ) % sizeof( float ) )
        {
            logError(
                g_headerContext,
                ( boost::format( "Image data of %d bytes is not a bucket: 16 bytes of box and 4 bytes per "
                                 "value." ) %
                  dataSize )
                    .str() );
            close();
            return;
        }
        // Checked before readBody(), so an oversized claim costs no memory. The limit was worked
        // out when the driver was opened.
        if ( dataSize > m_maxBucketBytes )
        {
            logError(
                g_headerContext,
                ( boost::format( "Image data of %d bytes exceeds the largest bucket of %d bytes for this "
                                 "image." ) %
                  dataSize % m_maxBucketBytes )
                    .str() );
            close();
            return;
        }
        readBody( Reading::DataBody, dataSize );
        return;

    case DisplayDriverServerHeader::imageOpen:
        if ( dataSize > m_limits.maxOpenRequestBytes )
        {
            logError( g_headerContext,
                      ( boost::format( "Open request of %d bytes exceeds the limit of %d bytes." ) %
                        dataSize % m_limits.maxOpenRequestBytes )
                          .str() );
            close();
            return;
        }
        readBody( Reading::OpenBody, dataSize );
        return;

    case DisplayDriverServerHeader::imageClose:
        if ( !m_displayDriver )
        {
            logError( g_headerContext, "No DisplayDriver to close." );
            close();
            return;
        }
        // A driver that fails to close is reported to the client in place of the normal result.
        // The session ends after the reply either way.
        try
        {
            m_displayDriver->imageClose();
        }
        catch ( const std::exception &e )
        {
            logError( g_headerContext, e.what() );
            sendException( e.what() );
            flush( AfterWrite::Close, g_headerContext );
            return;
        }
        sendResult( DisplayDriverServerHeader::imageClose, 0 );
        flush( AfterWrite::Close, g_headerContext );
        return;

    default:
        logError( g_headerContext, "Unrecognized message type." );
        close();
        return;
    }
}

void DisplayDriverServer::Session::handleReadOpenParameters( const boost::system::error_code &error )
{
    if ( error )
    {
        logError( g_openContext, error.message() );
        close();
        return;
    }

    // Declared outside the try block because the reply is queued only when every driver call has
    // succeeded. If one throws, the exception message is then the only thing in m_output.
    bool scanLineOrderOnly = false;
    bool acceptsRepeatedData = false;
    try
    {
        Tavik::ConstIndexedIOPtr io = new Tavik::MemoryIndexedIO(
            m_buffer, Tavik::IndexedIO::rootPath, Tavik::IndexedIO::Exclusive | Tavik::IndexedIO::Read );
        Tavik::Box2iDataPtr displayWindow = loadEntry<Tavik::Box2iData>( io, "displayWindow" );
        Tavik::Box2iDataPtr dataWindow = loadEntry<Tavik::Box2iData>( io, "dataWindow" );
        Tavik::StringVectorDataPtr channelNames = loadEntry<Tavik::StringVectorData>( io, "channelNames" );
        Tavik::CompoundDataPtr parameters = loadEntry<Tavik::CompoundData>( io, "parameters" );
        // The request is loaded; let its bytes go.
        io = nullptr;
        m_buffer = new Tavik::CharVectorData;

        const Imath::Box2i &window = dataWindow->readable();
        const size_t channelCount = channelNames->readable().size();
        const unsigned __int128 values = valueCount( window, channelCount );
        // Tested before the driver is created, so a driver is not asked to set up an image beyond
        // the limit. An inverted window counts as 0 values and does not get here, so the widths
        // and heights in the message are positive.
        if ( values > m_limits.maxImageValues )
        {
            throw Tavik::Exception(
                "DisplayDriverServer : An image of " +
                decimal( uint64_t( int64_t( window.max.x ) - window.min.x + 1 ) ) + " x " +
                decimal( uint64_t( int64_t( window.max.y ) - window.min.y + 1 ) ) + " pixels and " +
                decimal( channelCount ) + " channels exceeds the limit of " +
                decimal( m_limits.maxImageValues ) + " values." );
        }

        const Tavik::StringData *remoteDisplayType =
            parameters->member<Tavik::StringData>( "remoteDisplayType", true );
        if ( m_limits.refusedDriverTypes.count( remoteDisplayType->readable() ) )
        {
            throw Tavik::Exception( "DisplayDriverServer : Display driver type \"" + remoteDisplayType->readable() +
                                    "\" may not be opened by a remote client." );
        }
        // A second open request on the same connection replaces the driver. The old one is let go
        // first and its bucket limit reset, so if create() throws, the session is left without a
        // driver and with a limit of 0.
        m_displayDriver = nullptr;
        m_maxBucketBytes = 0;
        m_displayDriver = DisplayDriver::create( remoteDisplayType->readable(), displayWindow->readable(),
                                                 window, channelNames->readable(), parameters );
        // Uses the window and channels that the driver itself reports, which may differ from the
        // request. For 100 x 50 pixels and 3 channels the limit is 16 + 4 * 15000 = 60016 bytes.
        m_maxBucketBytes =
            saturate( g_boxBytes + sizeof( float ) * valueCount( m_displayDriver->dataWindow(),
                                                                 m_displayDriver->channelNames().size() ) );
        scanLineOrderOnly = m_displayDriver->scanLineOrderOnly();
        acceptsRepeatedData = m_displayDriver->acceptsRepeatedData();
    }
    catch ( const std::exception &e )
    {
        logError( g_openContext, e.what() );
        sendException( e.what() );
        flush( AfterWrite::Close, g_openContext );
        return;
    }

    // The reply is two messages, each a header announcing 1 byte followed by that byte. Their
    // order tells the client which flag is which, so it must not change.
    sendResult( DisplayDriverServerHeader::imageOpen, 1 );
    sendByte( scanLineOrderOnly );
    sendResult( DisplayDriverServerHeader::imageOpen, 1 );
    sendByte( acceptsRepeatedData );
    flush( AfterWrite::ReadHeader, g_openContext );
}

void DisplayDriverServer::Session::handleReadDataParameters( const boost::system::error_code &error )
{
    if ( error )
    {
        logError( g_dataContext, error.message() );
        close();
        return;
    }
    // The header handler also calls this directly, before any body is read, to refuse image data
    // that comes without a driver.
    if ( !m_displayDriver )
    {
        logError( g_dataContext, "No display drivers!" );
        close();
        return;
    }

    try
    {
        // The header handler let through only bodies of 16 bytes of box plus whole floats.
        const std::vector<char> &body = m_buffer->readable();
        int32_t coordinates[4];
        // The integers are taken in the host's byte order, as min.x, min.y, max.x, max.y. Copying
        // avoids reading the char buffer through an int pointer.
        std::memcpy( coordinates, body.data(), g_boxBytes );
        const Imath::Box2i box( Imath::V2i( coordinates[0], coordinates[1] ),
                                Imath::V2i( coordinates[2], coordinates[3] ) );
        // The driver gets a pointer into the receive buffer, which the next body overwrites, so
        // the values are good only during this call. A body of 49168 bytes gives (49168 - 16) / 4
        // = 12288 values.
        m_displayDriver->imageData( box, reinterpret_cast<const float *>( body.data() + g_boxBytes ),
                                    ( body.size() - g_boxBytes ) / sizeof( float ) );
    }
    catch ( const std::exception &e )
    {
        // Unlike a failed open or close, this sends no message: the client just sees the
        // connection close.
        logError( g_dataContext, e.what() );
        close();
        return;
    }
    readHeader();
}

// Queues only the header. The caller must queue exactly `dataSize` bytes right after it, or the
// client loses its place in the stream.
void DisplayDriverServer::Session::sendResult( DisplayDriverServerHeader::MessageType type, size_t dataSize )
{
    const DisplayDriverServerHeader header( type, dataSize );
    m_output.insert( m_output.end(), header.buffer(),
                     header.buffer() + DisplayDriverServerHeader::headerLength );
}

void DisplayDriverServer::Session::sendByte( bool value )
{
    m_output.push_back( value ? 1 : 0 );
}

void DisplayDriverServer::Session::sendException( const char *text )
{
    // The terminating zero is sent and counted, so "abc" announces 4 bytes. The text is copied
    // into m_output, as the exception that owns it is gone before the write completes.
    const size_t length = std::strlen( text );
    sendResult( DisplayDriverServerHeader::exception, length + 1 );
    m_output.insert( m_output.end(), text, text + length + 1 );
}

// Must be the last step of a handler: m_output may not change until writeComplete() has been
// called.
void DisplayDriverServer::Session::flush( AfterWrite after, const char *context )
{
    m_afterWrite = after;
    m_writeContext = context;
    m_connection->write( m_output, Ptr( this ) );
}

void DisplayDriverServer::Session::close()
{
    m_connection->close();
}
