// The page's HTTP port: its listener and connections, and the requests they serve (the page's files,
// the file list and uploads, and the upgrade to the page's WebSocket).
#pragma once

#include "access.h"
#include "hub.h"
#include "net.h"

#include <cstddef>
#include <deque>
#include <memory>

namespace TavikImageTool
{
namespace View
{

// The connections of the page's port, HTTP and WebSocket. Network thread only.
struct Connections
{
    size_t open = 0;
    size_t max = 256;
};

// Held by a connection for as long as it counts against the limit. Connections may outlive the listener.
class ConnectionSlot
{
public:
    explicit ConnectionSlot( std::shared_ptr<Connections> connections )
        : m_connections( std::move( connections ) )
    {
        ++m_connections->open;
    }
    ~ConnectionSlot() { --m_connections->open; }
    ConnectionSlot( const ConnectionSlot & ) = delete;
    ConnectionSlot &operator=( const ConnectionSlot & ) = delete;

private:
    std::shared_ptr<Connections> m_connections;
};
typedef std::shared_ptr<ConnectionSlot> ConnectionSlotPtr;

class HttpSession;

class Listener : public std::enable_shared_from_this<Listener>
{
public:
    Listener( net::io_context &context, const tcp::endpoint &endpoint, Hub &hub, const Access &access,
              size_t maxConnections );

    unsigned short port() const { return m_acceptor.local_endpoint().port(); }

    void accept();

    void stop();

private:
    bool evictOldest();

    tcp::acceptor m_acceptor;
    net::steady_timer m_retry;
    Hub &m_hub;
    const Access &m_access;
    std::shared_ptr<Connections> m_connections = std::make_shared<Connections>();
    // HTTP connections, oldest first; those that have gone or became pages are skipped when met.
    std::deque<std::weak_ptr<HttpSession>> m_sessions;
};

} // namespace View
} // namespace TavikImageTool
