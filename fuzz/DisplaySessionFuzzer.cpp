// Feeds one byte stream to one display-server session, as if a client had sent it over its
// connection and then closed its end: the session's state machine, the open request loader, the
// drivers it makes and the bucket path all see exactly what a hostile client could send.
#include "TavikImage/display/DisplayDriverServerSession.h"

#include "TavikImage/DisplayDriver.h"
#include "TavikImage/ImageDisplayDriver.h"

#include "Tavik/CompoundData.h"
#include "Tavik/MessageHandler.h"

#include <boost/asio/error.hpp>

#include <algorithm>
#include <cstdint>
#include <cstring>

using namespace TavikImage;

namespace
{

typedef TavikImage::Detail::DisplaySession Session;

// Serves the session's reads from the input; writes succeed and are dropped.
class ByteConnection : public Session::Connection
{
public:
    ByteConnection( const uint8_t *data, size_t size )
        : m_data( data ), m_remaining( size ), m_closed( false )
    {
    }

    void read( char *buffer, size_t size, Session::Ptr session, bool ) override
    {
        m_pending = { Kind::Read, buffer, size, std::move( session ) };
    }
    void write( const std::vector<char> &, Session::Ptr session ) override
    {
        m_pending = { Kind::Write, nullptr, 0, std::move( session ) };
    }
    void runBlocking( std::function<void()> work, Session::Ptr session ) override
    {
        work();
        m_pending = { Kind::Blocking, nullptr, 0, std::move( session ) };
    }
    void close() override { m_closed = true; }

    // Completes the pending operation; false when there was none. The session may be destroyed, and
    // this connection with it, when the call returns false.
    static bool step( ByteConnection *connection )
    {
        Pending op = std::move( connection->m_pending );
        connection->m_pending = Pending();
        if ( !op.session )
        {
            return false;
        }
        boost::system::error_code error;
        if ( connection->m_closed )
        {
            error = boost::asio::error::bad_descriptor;
        }
        if ( op.kind == Kind::Blocking )
        {
            op.session->blockingComplete();
        }
        else if ( op.kind == Kind::Read )
        {
            const size_t n = std::min( op.size, connection->m_remaining );
            if ( n )
            {
                std::memcpy( op.buffer, connection->m_data, n );
            }
            connection->m_data += n;
            connection->m_remaining -= n;
            if ( !error && n < op.size )
            {
                error = boost::asio::error::eof;
            }
            op.session->readComplete( error );
        }
        else
        {
            op.session->writeComplete( error );
        }
        // A further operation keeps the session, and so this connection, alive.
        return bool( connection->m_pending.session );
    }

private:
    enum class Kind
    {
        Read,
        Write,
        Blocking
    };
    struct Pending
    {
        Kind kind = Kind::Read;
        char *buffer = nullptr;
        size_t size = 0;
        Session::Ptr session;
    };

    const uint8_t *m_data;
    size_t m_remaining;
    bool m_closed;
    Pending m_pending;
};

class DiscardingHandler : public Tavik::MessageHandler
{
public:
    void handle( Tavik::Msg::Level, const std::string &, const std::string & ) override {}
};

// Keeps the fuzzed sessions inside this process: no driver that reaches the network or starts
// programs, and in-memory images that are not kept in the process-wide store.
struct Setup
{
    Setup()
    {
        Tavik::MessageHandler::setCurrentHandler( new DiscardingHandler );
        auto &creators = DisplayDriver::typeNamesToCreators();
        for ( auto it = creators.begin(); it != creators.end(); )
        {
            it = it->first == "ImageDisplayDriver" ? std::next( it ) : creators.erase( it );
        }
        DisplayDriver::registerType(
            "ImageDisplayDriver",
            []( const Imath::Box2i &display, const Imath::Box2i &data,
                const std::vector<std::string> &channels, Tavik::ConstCompoundDataPtr params )
            {
                Tavik::CompoundDataPtr unstored = params->copy();
                unstored->writable().erase( "handle" );
                return DisplayDriverPtr( new ImageDisplayDriver( display, data, channels, unstored ) );
            } );
        limits.maxOpenRequestBytes = 1 << 20;
        limits.maxImageValues = 1 << 22;
        shared = std::make_shared<TavikImage::Detail::DisplaySessionShared>( limits );
    }
    DisplayDriverServer::Limits limits;
    std::shared_ptr<TavikImage::Detail::DisplaySessionShared> shared;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput( const uint8_t *data, size_t size )
{
    static Setup setup;
    auto connection = std::make_unique<ByteConnection>( data, size );
    ByteConnection *raw = connection.get();
    Session::Ptr session = new Session( std::move( connection ), setup.shared );
    session->start();
    session = nullptr;
    while ( ByteConnection::step( raw ) )
    {
    }
    return 0;
}
