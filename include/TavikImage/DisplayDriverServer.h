// A TCP server that lets a renderer in another process display into a driver living in this one.
// For every connection it reads an open request, makes the driver named by the request's
// "remoteDisplayType" through the driver registry, feeds it the buckets that follow and closes it
// when asked. All network work, and every call into the drivers it makes, runs on one background
// thread owned by the server. The class also keeps the process-wide port range that servers pick a
// free port from, and a registry of named port ranges.
//
// The server treats every received byte as hostile. Problems are never thrown: each is reported with
// Tavik::msg at the error level, under the context of the handler that met it, and that connection is
// closed; other connections go on. The contexts and texts:
//   "DisplayDriverServer::Session::handleReadHeader": the read error's text (also when the client
//     disconnects); "Invalid header!"; "No DisplayDriver to close."; "Unrecognized message type.";
//     the text of an exception from the driver's imageClose() (also sent to the client) or from
//     sending the acknowledgement; and the refusals of oversized or malformed bodies, checked on the
//     header before anything is allocated:
//       "Open request of <n> bytes exceeds the limit of <max> bytes."
//       "Image data of <n> bytes is not a bucket: 16 bytes of box and 4 bytes per value."
//       "Image data of <n> bytes exceeds the largest bucket of <max> bytes for this image."
//   "DisplayDriverServer::Session::handleReadOpenParameters": the read error's text; the text of any
//     failure to load the request, to find "remoteDisplayType", to make the driver or to ask it
//     (also sent to the client as an exception message), among them
//       "DisplayDriverServer : The open request's "<entry>" is a <type>, not a <expected type>."
//       "DisplayDriverServer : An image of <w> x <h> pixels and <c> channels exceeds the limit of
//        <max> values."
//     and the text of a failure to send the results.
//   "DisplayDriverServer::Session::handleReadDataParameters": the read error's text; "No display
//     drivers!" (image data before a successful open); the text of an exception from the driver's
//     imageData().
//   "DisplayDriverServer::handleAccept": the text of a failed accept (the server tries again shortly).
//   "DisplayDriverServer::serverThread": the text of an exception that escaped a handler, or "Unknown
//     exception." for one not derived from std::exception (the thread goes on serving).
#pragma once

#include "Tavik/RunTimeTyped.h"
#include "TavikImage/TypeIds.h"

#include <cstdint>
#include <set>
#include <string>
#include <utility>

namespace TavikImage
{

class DisplayDriverServer : public Tavik::RunTimeTyped
{
public:
    TAVIK_DECLARE_RUNTIMETYPED( DisplayDriverServer, DisplayDriverServerTypeId, Tavik::RunTimeTyped )

    typedef std::pair<unsigned short, unsigned short> PortRange;

    // Caps on what one message may ask of this process.
    struct Limits
    {
        // The largest open request body, in bytes.
        uint64_t maxOpenRequestBytes = uint64_t( 64 ) << 20;
        // The most values (data-window pixels times channels) that an open request may ask for.
        uint64_t maxImageValues = uint64_t( 1 ) << 31;
        // Driver types that a remote client may not ask for. By default the two drivers that act
        // outside this process on the client's behalf: "MPlayDisplayDriver" starts a program with
        // arguments the client chooses, "ClientDisplayDriver" opens a connection to any host the client
        // names. A host that wants them remotely takes them out of the set. An open request for a
        // refused type fails like any open error, with "DisplayDriverServer : Display driver type
        // "<type>" may not be opened by a remote client."
        std::set<std::string> refusedDriverTypes = { "ClientDisplayDriver", "MPlayDisplayDriver" };
    };

    // Opens the listening port on every local IPv4 address, starts accepting and starts the server
    // thread. With the unrestricted port range (0, 65535), `portNumber` 0 lets the system choose a
    // free port. With a restricted range (min, max): `portNumber` 0 takes the lowest free port from
    // min on, and throws Tavik::IOException "DisplayDriverServer : Unable to find a free port in the
    // range [ <min>, <max> ]." when there is none; another `portNumber` outside the range throws
    // Tavik::InvalidArgumentException "DisplayDriverServer : The portNumber must fall in the range
    // [ <min>, <max> ].". Failing to open a given port throws Tavik::IOException "DisplayDriverServer :
    // Unable to connect to port <portNumber> : <system text>". No thread is started when it throws.
    explicit DisplayDriverServer( unsigned short portNumber = 0 );
    DisplayDriverServer( unsigned short portNumber, const Limits &limits );
    // A server owns its port and thread.
    DisplayDriverServer( const DisplayDriverServer & ) = delete;
    DisplayDriverServer &operator=( const DisplayDriverServer & ) = delete;

    // The port the server listens on (the actual one, also when the system chose it).
    unsigned short portNumber() const;
    const Limits &limits() const;

    // The process-wide port range, initially (0, 65535), which leaves servers unrestricted. Throws
    // Tavik::InvalidArgumentException "DisplayDriverServer::setPortRange : The min port must be <= max
    // port." when range.second < range.first, leaving the range unchanged. Affects servers made
    // afterwards. Not locked: set it up before servers are made.
    static void setPortRange( const PortRange &range );
    static PortRange getPortRange();

    // A registry of named ranges that the library itself never reads; not locked. The errors are
    // Tavik::InvalidArgumentException "DisplayDriverServer::registerPortRange : <name> is already
    // registered." (the entry stays as it was) and "DisplayDriverServer::registerPortRange : <name> is
    // not registered." (from deregisterPortRange and registeredPortRange). Ranges are not validated.
    static void registerPortRange( const std::string &name, const PortRange &range );
    static void deregisterPortRange( const std::string &name );
    static PortRange &registeredPortRange( const std::string &name );

    // The protocol state of one connection; defined in the library's sources.
    class Session;

protected:
    // Stops the event loop, joins the server thread and closes the listening socket and every open
    // connection; drivers of unfinished sessions are released without imageClose().
    ~DisplayDriverServer() override;

private:
    class PrivateData;
    boost::intrusive_ptr<PrivateData> m_data;
};

TAVIK_DECLARE_PTR( DisplayDriverServer )

} // namespace TavikImage
