#include "DisplayDriverServerSession.h"

#include "Tavik/BoxAlgo.h"
#include "Tavik/CompoundData.h"
#include "Tavik/MemoryIndexedIO.h"
#include "Tavik/MessageHandler.h"
#include "Tavik/QuotedText.h"
#include "Tavik/SimpleTypedData.h"
#include "Tavik/StoragePool.h"

#include <boost/format.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <new>
#include <thread>

using namespace TavikImage;
using namespace TavikImage::Detail;

namespace
{

const char *const g_headerContext = "DisplayDriverServer::Session::handleReadHeader";
const char *const g_openContext = "DisplayDriverServer::Session::handleReadOpenParameters";
const char *const g_dataContext = "DisplayDriverServer::Session::handleReadDataParameters";

const size_t g_boxBytes = 16;
// A body's buffer starts at this size (or the body's, if smaller) and doubles with the bytes that
// arrive: a header that merely claims a large body costs no more than this.
const size_t g_firstReadStep = size_t( 64 ) << 10;

void logError( const char *context, const std::string &text )
{
    logServerError( context, text );
}

const char *const g_outOfMemory = "DisplayDriverServer : Out of memory serving this session; it is dropped.";

std::atomic<int> g_allocationFailures[3];

// Window sizes in 128 bits: a window of the full 32-bit range has 2^64 pixels, and times a channel
// count that overflows any 64-bit product.
unsigned __int128 valueCount( const Imath::Box2i &window, size_t channelCount )
{
    if ( window.max.x < window.min.x || window.max.y < window.min.y )
    {
        return 0;
    }
    const unsigned __int128 width = uint64_t( Tavik::boxWidth( window ) );
    const unsigned __int128 height = uint64_t( Tavik::boxHeight( window ) );
    return width * height * channelCount;
}

uint64_t saturate( unsigned __int128 value )
{
    return value > UINT64_MAX ? UINT64_MAX : uint64_t( value );
}

// Compares in a time that does not tell how much of a guess was right.
bool sameSecret( const std::string &given, const std::string &required )
{
    unsigned char difference = given.size() == required.size() ? 0 : 1;
    for ( size_t i = 0; i < required.size(); ++i )
    {
        difference |= static_cast<unsigned char>( ( i < given.size() ? given[i] : 0 ) ^ required[i] );
    }
    return difference == 0;
}

// Whether a remote client may set `name` when it opens a driver of type `type`: not when the host
// refuses it, nor when the type declares it trusted only, unless the host allows it by name.
bool remoteMaySet( const std::string &name, const std::string &type,
                   const DisplayDriverServer::Limits &limits )
{
    if ( limits.allowedParameters.count( name ) )
    {
        return true;
    }
    if ( limits.refusedParameters.count( name ) )
    {
        return false;
    }
    for ( const DisplayDriver::CreationParameter &declared : DisplayDriver::creationParameters( type ) )
    {
        if ( declared.name == name && declared.trustedOnly() )
        {
            return false;
        }
    }
    return true;
}

const char *const g_secretKey = "displaySecret";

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

// The loader reports a failed allocation as a failure of the storage, keeping only its text.
bool outOfMemory( const std::exception &e )
{
    return dynamic_cast<const std::bad_alloc *>( &e ) ||
           std::strcmp( e.what(), std::bad_alloc().what() ) == 0;
}

} // namespace

namespace TavikImage
{
namespace Detail
{

void failAllocationsForTesting( AllocationPoint point, int count )
{
    g_allocationFailures[int( point )] = count;
}

void allocationPoint( AllocationPoint point )
{
    std::atomic<int> &failures = g_allocationFailures[int( point )];
    int left = failures.load();
    while ( left > 0 )
    {
        if ( failures.compare_exchange_weak( left, left - 1 ) )
        {
            throw std::bad_alloc();
        }
    }
}

namespace
{

// Memory that has run out often comes back within moments, as other sessions are dropped: a report
// that could not be made is tried again a few times. After that the failure goes unreported rather
// than ending the thread.
template <typename Text> void logRetried( const char *context, const Text &text ) noexcept
{
    for ( int attempt = 0; attempt < 4; ++attempt )
    {
        try
        {
            Tavik::msg( Tavik::Msg::Error, context, text );
            return;
        }
        catch ( ... )
        {
            std::this_thread::sleep_for( std::chrono::milliseconds( 5 << attempt ) );
        }
    }
}

} // namespace

void logServerError( const char *context, const char *text ) noexcept
{
    logRetried( context, text );
}

void logServerError( const char *context, const std::string &text ) noexcept
{
    logRetried( context, text );
}

} // namespace Detail
} // namespace TavikImage

namespace
{

// How long a budget learned from running out of memory holds: long enough to turn away a crowd that
// came together, short enough that a process given more memory soon uses it.
const std::chrono::seconds g_learnedLimitLife( 5 );
const uint64_t g_learnedLimitFloor = uint64_t( 16 ) << 20;

} // namespace

bool DisplaySessionShared::limitLearned() const
{
    const int64_t last = lastOutOfMemory.load();
    return last &&
           std::chrono::steady_clock::now().time_since_epoch().count() - last <
               std::chrono::duration_cast<std::chrono::steady_clock::duration>( g_learnedLimitLife ).count();
}

uint64_t DisplaySessionShared::limit() const
{
    return limitLearned() ? std::min( limits.maxTotalBytes, learnedLimit.load() ) : limits.maxTotalBytes;
}

void DisplaySessionShared::outOfMemory() noexcept
{
    // Never below a floor that small images fit: memory may have run out for reasons of the host's,
    // with the sessions holding next to nothing.
    learnedLimit = std::max( g_learnedLimitFloor, heldBytes.load() / 4 * 3 );
    lastOutOfMemory = std::chrono::steady_clock::now().time_since_epoch().count();
    // Storage kept for data to come is the first memory to give back: what ran out may have been any
    // allocation, not only one that would have retried after freeing the store itself.
    try
    {
        Tavik::releaseStoragePool();
    }
    catch ( ... )
    {
        // Only a failing lock throws there; the memory then stays for the store's own trimming.
    }
}

bool DisplaySessionShared::reserve( uint64_t bytes )
{
    const uint64_t max = limit();
    uint64_t held = heldBytes.load();
    do
    {
        if ( bytes > max || held > max - bytes )
        {
            return false;
        }
    } while ( !heldBytes.compare_exchange_weak( held, held + bytes ) );
    return true;
}

void DisplaySessionShared::release( uint64_t bytes )
{
    heldBytes -= bytes;
}

DisplaySession::Connection::~Connection() = default;

DisplaySession::DisplaySession( std::unique_ptr<Connection> connection,
                                std::shared_ptr<DisplaySessionShared> shared )
    : m_connection( std::move( connection ) ), m_shared( std::move( shared ) ), m_limits( m_shared->limits ),
      m_closed( false ), m_buffer( new Tavik::CharVectorData ), m_bufferBytes( 0 ), m_imageBytes( 0 ),
      m_maxBucketBytes( 0 ), m_reading( Reading::Nothing ), m_bodySize( 0 ), m_bodyReceived( 0 ),
      m_bodyFailed( false ), m_afterWrite( AfterWrite::Close ), m_writeContext( g_headerContext ),
      m_stepContext( g_headerContext ), m_blocking( Blocking::Nothing ), m_blockingUnknown( false ),
      m_blockingOutOfMemory( false ), m_scanLineOrderOnly( false ), m_acceptsRepeatedData( false )
{
    ++m_shared->sessions;
}

DisplaySession::~DisplaySession()
{
    if ( m_displayDriver && !m_closed )
    {
        // The sender went away (or was sent away) before closing: what the driver holds is incomplete.
        try
        {
            m_displayDriver->imageAbandoned( m_limits.keepAbandonedImages );
        }
        catch ( const std::exception &e )
        {
            logServerError( g_headerContext, e.what() );
        }
        catch ( ... )
        {
        }
    }
    try
    {
        m_displayDriver = nullptr;
    }
    catch ( ... )
    {
        // A driver whose destructor throws is gone all the same.
    }
    // Released only now that the driver has let its image go (unless a host keeps it).
    m_shared->release( m_imageBytes + m_bufferBytes );
    --m_shared->sessions;
}

void DisplaySession::start()
{
    readHeader();
}

std::string DisplaySession::readError( const boost::system::error_code &error ) const
{
    if ( error == boost::asio::error::timed_out )
    {
        return "The client sent nothing for " + std::to_string( m_limits.idleTimeout.count() ) +
               " ms in the middle of a message or before its open request.";
    }
    return error.message();
}

void DisplaySession::readHeader()
{
    m_reading = Reading::Header;
    // Between the messages of an open image a renderer may take as long as a bucket takes; before the
    // open request, and within any message, the idle time-out holds.
    m_connection->read( reinterpret_cast<char *>( m_header.buffer() ),
                        DisplayDriverServerHeader::headerLength, Ptr( this ), bool( m_displayDriver ) );
}

bool DisplaySession::growBuffer( size_t size )
{
    std::vector<char> &buffer = m_buffer->writable();
    if ( size > m_bufferBytes )
    {
        if ( !m_shared->reserve( size - m_bufferBytes ) )
        {
            return false;
        }
        try
        {
            allocationPoint( AllocationPoint::BodyBuffer );
            buffer.reserve( size );
        }
        catch ( const std::bad_alloc & )
        {
            m_shared->release( size - m_bufferBytes );
            m_shared->outOfMemory();
            // What arrived of the body goes first, so that the text and its report find memory.
            freeBuffer();
            throw Tavik::Exception(
                ( boost::format( "DisplayDriverServer : Out of memory for a message body of %d bytes." ) %
                  m_bodySize )
                    .str() );
        }
        catch ( ... )
        {
            m_shared->release( size - m_bufferBytes );
            throw;
        }
        m_bufferBytes = size;
    }
    buffer.resize( size );
    return true;
}

std::string DisplaySession::budgetRefusal( uint64_t size ) const
{
    if ( m_shared->limitLearned() )
    {
        return ( boost::format( "A message body of %d bytes would bring the memory all sessions hold over %d "
                                "bytes, what this process could hold when memory last ran out." ) %
                 size % m_shared->limit() )
            .str();
    }
    return ( boost::format(
                 "A message body of %d bytes would bring the memory all sessions hold over the limit "
                 "of %d bytes." ) %
             size % m_limits.maxTotalBytes )
        .str();
}

void DisplaySession::freeBuffer() noexcept
{
    m_buffer = nullptr;
    m_shared->release( m_bufferBytes );
    m_bufferBytes = 0;
}

void DisplaySession::releaseBuffer()
{
    m_buffer = new Tavik::CharVectorData;
    m_shared->release( m_bufferBytes );
    m_bufferBytes = 0;
}

bool DisplaySession::readBody( Reading what, size_t size, const char *context )
{
    m_reading = what;
    m_stepContext = context;
    m_bodySize = size;
    m_bodyFailed = false;
    // A header may claim far more than its sender ever sends: the buffer grows with the bytes that
    // arrive, not with the claim. A body that fits the first step (every ordinary bucket) is one read,
    // and the buffer keeps its size for the buckets that follow.
    const size_t first = std::min( size, std::max( g_firstReadStep, size_t( m_bufferBytes ) ) );
    if ( !growBuffer( first ) )
    {
        logError( context, budgetRefusal( size ) );
        m_reading = Reading::Nothing;
        close();
        return false;
    }
    m_bodyReceived = 0;
    m_connection->read( m_buffer->writable().data(), first, Ptr( this ), false );
    return true;
}

bool DisplaySession::readMoreBody()
{
    if ( !m_buffer )
    {
        return false;
    }
    std::vector<char> &buffer = m_buffer->writable();
    m_bodyReceived = buffer.size();
    if ( m_bodyReceived == m_bodySize )
    {
        return false;
    }
    const size_t next = std::min( m_bodySize, 2 * m_bodyReceived );
    if ( !growBuffer( next ) )
    {
        m_bodyFailed = true;
        return false;
    }
    m_connection->read( buffer.data() + m_bodyReceived, next - m_bodyReceived, Ptr( this ), false );
    return true;
}

const char *DisplaySession::contextOf( Reading what )
{
    return what == Reading::OpenBody   ? g_openContext
           : what == Reading::DataBody ? g_dataContext
                                       : g_headerContext;
}

void DisplaySession::dropAfterFailure( const char *context ) noexcept
{
    // The memory of the message being received goes before the report, which needs some of its own.
    freeBuffer();
    try
    {
        throw;
    }
    catch ( const std::bad_alloc & )
    {
        m_shared->outOfMemory();
        logServerError( context, g_outOfMemory );
    }
    catch ( const std::exception &e )
    {
        logServerError( context, e.what() );
    }
    catch ( ... )
    {
        logServerError( "DisplayDriverServer::serverThread", "Unknown exception." );
    }
    // No further operation refers to the session: it ends with this handler, releasing its memory.
    close();
}

void DisplaySession::readComplete( const boost::system::error_code &error ) noexcept
{
    m_stepContext = contextOf( m_reading );
    try
    {
        allocationPoint( AllocationPoint::SessionHandler );
        onReadComplete( error );
    }
    catch ( ... )
    {
        dropAfterFailure( m_stepContext );
    }
}

void DisplaySession::writeComplete( const boost::system::error_code &error ) noexcept
{
    m_stepContext = m_writeContext;
    try
    {
        allocationPoint( AllocationPoint::SessionHandler );
        onWriteComplete( error );
    }
    catch ( ... )
    {
        dropAfterFailure( m_stepContext );
    }
}

void DisplaySession::blockingComplete() noexcept
{
    m_stepContext = m_blocking == Blocking::Open ? g_openContext : g_headerContext;
    try
    {
        allocationPoint( AllocationPoint::SessionHandler );
        onBlockingComplete();
    }
    catch ( ... )
    {
        dropAfterFailure( m_stepContext );
    }
}

void DisplaySession::onReadComplete( const boost::system::error_code &error )
{
    const Reading what = m_reading;
    if ( !error && ( what == Reading::OpenBody || what == Reading::DataBody ) && readMoreBody() )
    {
        return;
    }
    m_reading = Reading::Nothing;
    if ( m_bodyFailed )
    {
        m_bodyFailed = false;
        logError( what == Reading::OpenBody ? g_openContext : g_dataContext, budgetRefusal( m_bodySize ) );
        close();
        return;
    }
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

void DisplaySession::onWriteComplete( const boost::system::error_code &error )
{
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

void DisplaySession::onBlockingComplete()
{
    const Blocking what = m_blocking;
    m_blocking = Blocking::Nothing;
    if ( m_blockingUnknown )
    {
        // As for anything else that escapes the server's guarded steps: logged, and the session ends.
        m_blockingUnknown = false;
        logServerError( "DisplayDriverServer::serverThread", "Unknown exception." );
        close();
        return;
    }
    switch ( what )
    {
    case Blocking::Open:
        handleOpened();
        break;
    case Blocking::Close:
        handleClosed();
        break;
    case Blocking::Nothing:
        break;
    }
}

void DisplaySession::handleReadHeader( const boost::system::error_code &error )
{
    if ( error )
    {
        logError( g_headerContext, readError( error ) );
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
        readBody( Reading::DataBody, dataSize, g_dataContext );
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
        readBody( Reading::OpenBody, dataSize, g_openContext );
        return;

    case DisplayDriverServerHeader::imageClose:
        if ( !m_displayDriver )
        {
            logError( g_headerContext, "No DisplayDriver to close." );
            close();
            return;
        }
        // Closing may write a file or reach another host: away from the threads of other sessions.
        releaseBuffer();
        m_blocking = Blocking::Close;
        m_connection->runBlocking(
            [this]
            {
                m_closed = true;
                try
                {
                    m_displayDriver->imageClose();
                }
                catch ( const std::bad_alloc & )
                {
                    m_blockingOutOfMemory = true;
                }
                catch ( const std::exception &e )
                {
                    try
                    {
                        m_blockingError = e.what();
                    }
                    catch ( ... )
                    {
                        m_blockingOutOfMemory = true;
                    }
                }
                catch ( ... )
                {
                    m_blockingUnknown = true;
                }
            },
            Ptr( this ) );
        return;

    default:
        logError( g_headerContext, "Unrecognized message type." );
        close();
        return;
    }
}

void DisplaySession::handleClosed()
{
    if ( m_blockingOutOfMemory )
    {
        m_blockingOutOfMemory = false;
        m_shared->outOfMemory();
        m_blockingError = "DisplayDriverServer : Out of memory closing the display driver " +
                          Tavik::quotedText( m_openType ) + "; the image is dropped.";
    }
    if ( !m_blockingError.empty() )
    {
        logError( g_headerContext, m_blockingError );
        sendException( m_blockingError.c_str() );
        flush( AfterWrite::Close, g_headerContext );
        return;
    }
    sendResult( DisplayDriverServerHeader::imageClose, 0 );
    flush( AfterWrite::Close, g_headerContext );
}

void DisplaySession::handleReadOpenParameters( const boost::system::error_code &error )
{
    if ( error )
    {
        logError( g_openContext, readError( error ) );
        close();
        return;
    }

    try
    {
        Tavik::ConstIndexedIOPtr io = new Tavik::MemoryIndexedIO(
            m_buffer, Tavik::IndexedIO::rootPath, Tavik::IndexedIO::Exclusive | Tavik::IndexedIO::Read );
        Tavik::Box2iDataPtr displayWindow = loadEntry<Tavik::Box2iData>( io, "displayWindow" );
        Tavik::Box2iDataPtr dataWindow = loadEntry<Tavik::Box2iData>( io, "dataWindow" );
        Tavik::StringVectorDataPtr channelNames = loadEntry<Tavik::StringVectorData>( io, "channelNames" );
        Tavik::CompoundDataPtr parameters = loadEntry<Tavik::CompoundData>( io, "parameters" );
        // The request is loaded; let its bytes go. What it brought (a handle, header parameters the
        // driver copies into the image) may live as long as the driver, and is at most its size.
        const uint64_t requestBytes = m_bodySize;
        io = nullptr;
        releaseBuffer();

        const Imath::Box2i &window = dataWindow->readable();
        const size_t channelCount = channelNames->readable().size();
        const unsigned __int128 values = valueCount( window, channelCount );
        const std::string size = decimal( uint64_t( Tavik::boxWidth( window ) ) ) + " x " +
                                 decimal( uint64_t( Tavik::boxHeight( window ) ) ) + " pixels and " +
                                 decimal( channelCount ) + " channels";
        if ( values > m_limits.maxImageValues )
        {
            throw Tavik::Exception( "DisplayDriverServer : An image of " + size + " exceeds the limit of " +
                                    decimal( m_limits.maxImageValues ) + " values." );
        }

        if ( !m_limits.requiredSecret.empty() )
        {
            // Checked before anything else of the request is answered, so that a client without the
            // secret learns nothing of what this server makes.
            const Tavik::StringData *secret = parameters->member<Tavik::StringData>( g_secretKey );
            if ( !secret || !sameSecret( secret->readable(), m_limits.requiredSecret ) )
            {
                throw Tavik::Exception( "DisplayDriverServer : The open request does not carry the secret "
                                        "this server requires." );
            }
        }
        // No driver needs the secret, and a relay would hand it to the next host.
        parameters->writable().erase( g_secretKey );

        const Tavik::StringData *remoteDisplayType =
            parameters->member<Tavik::StringData>( "remoteDisplayType", true );
        if ( m_limits.refusedDriverTypes.count( remoteDisplayType->readable() ) )
        {
            throw Tavik::Exception( "DisplayDriverServer : Display driver type " +
                                    Tavik::quotedText( remoteDisplayType->readable() ) +
                                    " may not be opened by a remote client." );
        }
        for ( const auto &member : parameters->readable() )
        {
            const std::string &name = member.first.string();
            if ( !remoteMaySet( name, remoteDisplayType->readable(), m_limits ) )
            {
                // The name is one the host or a driver declared, so it is short and printable.
                throw Tavik::Exception( "DisplayDriverServer : The parameter \"" + name +
                                        "\" may not be set by a remote client." );
            }
        }

        // A session opens one image at a time: a second open request replaces the first.
        if ( m_displayDriver && !m_closed )
        {
            m_displayDriver->imageAbandoned( m_limits.keepAbandonedImages );
        }
        m_displayDriver = nullptr;
        m_closed = false;
        m_maxBucketBytes = 0;
        m_shared->release( m_imageBytes );
        m_imageBytes = 0;
        // What the driver will hold, as floats; the values are within maxImageValues, so this fits.
        const uint64_t imageBytes = uint64_t( values ) * sizeof( float ) + requestBytes;
        if ( !m_shared->reserve( imageBytes ) )
        {
            throw Tavik::Exception( "DisplayDriverServer : An image of " + size + " needs " +
                                    decimal( imageBytes ) + " bytes with its open request of " +
                                    decimal( requestBytes ) +
                                    ", more than the memory all sessions may "
                                    "hold (" +
                                    decimal( m_shared->limit() ) + " bytes) has left." );
        }
        m_imageBytes = imageBytes;

        m_openType = remoteDisplayType->readable();
        m_openSize = size;
        m_openDisplayWindow = displayWindow->readable();
        m_openDataWindow = window;
        m_openChannels = channelNames->readable();
        m_openParameters = parameters;
    }
    catch ( const std::exception &e )
    {
        if ( !outOfMemory( e ) )
        {
            logError( g_openContext, e.what() );
            sendException( e.what() );
            flush( AfterWrite::Close, g_openContext );
            return;
        }
        m_shared->outOfMemory();
        // Should this text not fit either, the session is dropped with the general one.
        const std::string text =
            ( boost::format( "DisplayDriverServer : Out of memory taking in an open request of %d bytes." ) %
              m_bodySize )
                .str();
        logError( g_openContext, text );
        sendException( text.c_str() );
        flush( AfterWrite::Close, g_openContext );
        return;
    }

    // Making a driver may fill a large image, start a program or reach another host.
    m_blocking = Blocking::Open;
    m_blockingError.clear();
    m_connection->runBlocking(
        [this]
        {
            try
            {
                DisplayDriverPtr driver = DisplayDriver::create(
                    m_openType, m_openDisplayWindow, m_openDataWindow, m_openChannels, m_openParameters );
                m_maxBucketBytes =
                    saturate( g_boxBytes + sizeof( float ) * valueCount( driver->dataWindow(),
                                                                         driver->channelNames().size() ) );
                m_scanLineOrderOnly = driver->scanLineOrderOnly();
                m_acceptsRepeatedData = driver->acceptsRepeatedData();
                m_displayDriver = driver;
            }
            catch ( const std::bad_alloc & )
            {
                m_blockingOutOfMemory = true;
            }
            catch ( const std::exception &e )
            {
                try
                {
                    m_blockingError = e.what();
                }
                catch ( ... )
                {
                    m_blockingOutOfMemory = true;
                }
            }
            catch ( ... )
            {
                m_blockingUnknown = true;
            }
            m_openParameters = nullptr;
        },
        Ptr( this ) );
}

void DisplaySession::handleOpened()
{
    if ( m_blockingOutOfMemory )
    {
        m_blockingOutOfMemory = false;
        m_shared->outOfMemory();
        m_blockingError = "DisplayDriverServer : Out of memory making a display driver " +
                          Tavik::quotedText( m_openType ) + " for an image of " + m_openSize + ".";
    }
    if ( !m_displayDriver )
    {
        const std::string text = m_blockingError;
        m_blockingError.clear();
        logError( g_openContext, text );
        sendException( text.c_str() );
        flush( AfterWrite::Close, g_openContext );
        return;
    }
    sendResult( DisplayDriverServerHeader::imageOpen, 1 );
    sendByte( m_scanLineOrderOnly );
    sendResult( DisplayDriverServerHeader::imageOpen, 1 );
    sendByte( m_acceptsRepeatedData );
    flush( AfterWrite::ReadHeader, g_openContext );
}

void DisplaySession::handleReadDataParameters( const boost::system::error_code &error )
{
    if ( error )
    {
        logError( g_dataContext, readError( error ) );
        close();
        return;
    }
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
        std::memcpy( coordinates, body.data(), g_boxBytes );
        const Imath::Box2i box( Imath::V2i( coordinates[0], coordinates[1] ),
                                Imath::V2i( coordinates[2], coordinates[3] ) );
        m_displayDriver->imageData( box, reinterpret_cast<const float *>( body.data() + g_boxBytes ),
                                    ( body.size() - g_boxBytes ) / sizeof( float ) );
    }
    catch ( const std::bad_alloc & )
    {
        m_shared->outOfMemory();
        logError( g_dataContext,
                  ( boost::format( "DisplayDriverServer : Out of memory storing a bucket of %d bytes." ) %
                    m_buffer->readable().size() )
                      .str() );
        close();
        return;
    }
    catch ( const std::exception &e )
    {
        logError( g_dataContext, e.what() );
        close();
        return;
    }
    readHeader();
}

void DisplaySession::sendResult( DisplayDriverServerHeader::MessageType type, size_t dataSize )
{
    const DisplayDriverServerHeader header( type, dataSize );
    m_output.insert( m_output.end(), header.buffer(),
                     header.buffer() + DisplayDriverServerHeader::headerLength );
}

void DisplaySession::sendByte( bool value )
{
    m_output.push_back( value ? 1 : 0 );
}

void DisplaySession::sendException( const char *text )
{
    const size_t length = std::strlen( text );
    sendResult( DisplayDriverServerHeader::exception, length + 1 );
    m_output.insert( m_output.end(), text, text + length + 1 );
}

void DisplaySession::flush( AfterWrite after, const char *context )
{
    m_afterWrite = after;
    m_writeContext = context;
    m_connection->write( m_output, Ptr( this ) );
}

void DisplaySession::close()
{
    m_connection->close();
}
