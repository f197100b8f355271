// A TCP server that lets a renderer in another process display into a driver living in this one.
// For every connection it reads an open request, makes the driver named by the request's
// "remoteDisplayType" through the driver registry, feeds it the buckets that follow and closes it
// when asked. Sessions of different connections run in parallel on a pool of threads owned by the
// server; each session handles its messages in order and its driver is fed by one thread at a time.
// Making and closing a driver (which may fill a large image, write a file, start a program or reach
// another host) run on separate worker threads, so that they hold up no other session. The class also
// keeps the process-wide port range that servers pick a free port from, and a registry of named port
// ranges.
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
//       "DisplayDriverServer : An image of <w> x <h> pixels and <c> channels needs <n> bytes with
//        its open request of <r>, more than the memory all sessions may hold (<max> bytes) has left."
//       "DisplayDriverServer : The parameter "<name>" may not be set by a remote client."
//       "DisplayDriverServer : The open request does not carry the secret this server requires."
//     and the text of a failure to send the results.
//   "DisplayDriverServer::Session::handleReadDataParameters": the read error's text; "No display
//     drivers!" (image data before a successful open); the text of an exception from the driver's
//     imageData().
//   In the open and data contexts, a body whose buffer would take the memory of all sessions over
//     Limits::maxTotalBytes: "A message body of <n> bytes would bring the memory all sessions hold
//     over the limit of <max> bytes."
//   Running out of memory ends only the session that needed it, whichever thread it ran out on; the
//     server goes on accepting. The text goes under the context of the step: "DisplayDriverServer :
//     Out of memory for a message body of <n> bytes.", "... Out of memory taking in an open request
//     of <n> bytes." and "... Out of memory making a display driver "<type>" for an image of <size>."
//     (both also sent to the client), "... Out of memory closing the display driver "<type>"; the
//     image is dropped." (also sent), "... Out of memory storing a bucket of <n> bytes.", or else
//     "DisplayDriverServer : Out of memory serving this session; it is dropped." For a few seconds
//     afterwards the sessions together may hold only three quarters of what they held then (at least
//     16 MiB), so that a crowd is turned away before it needs memory the process cannot get: "A message
//     body of <n> bytes would bring the memory all sessions hold over <max> bytes, what this process
//     could hold when memory last ran out." A report that cannot be made for want of memory is dropped
//     after a few tries; no thread ends for it.
//   In each of the three, a session that stalls before its open request or in the middle of a
//     message for longer than Limits::idleTimeout: "The client sent nothing for <ms> ms in the middle
//     of a message or before its open request."
//   "DisplayDriverServer::handleAccept": the text of a failed accept, or of a failure to prepare the
//     next one (std::bad_alloc's among them; the server tries again shortly, always); and for a
//     connection beyond Limits::maxSessions, "DisplayDriverServer : The server already serves <n>
//     sessions, its limit; try again later." (also sent to the client as an exception message).
//   "DisplayDriverServer::serverThread": the text of an exception that escaped a handler, or "Unknown
//     exception." for one not derived from std::exception (the thread goes on serving); and
//     "DisplayDriverServer : Out of memory handing a driver's open or close back to its session; the
//     session is dropped." when that failed for about a second.
#pragma once

#include "Tavik/RunTimeTyped.h"
#include "TavikImage/DisplayDriver.h"
#include "TavikImage/Export.h"
#include "TavikImage/TypeIds.h"

#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <utility>

namespace TavikImage
{

class TAVIKIMAGE_API DisplayDriverServer : public Tavik::RunTimeTyped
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
        // Creation parameters that a remote client may not set, whatever the driver. By default every
        // registered driver's trusted-only parameters when the Limits is made
        // (DisplayDriver::trustedOnlyParameters(): the external viewer's "imdisplayProgram" and
        // "imdisplayExtraArguments", which choose a program started on this host and its arguments),
        // so that they are refused also on their way through a driver of another type. An open request
        // that sets one fails like any open error, with "DisplayDriverServer : The parameter "<name>"
        // may not be set by a remote client."
        std::set<std::string> refusedParameters = DisplayDriver::trustedOnlyParameters();
        // Creation parameters that remote clients may set although refused above or declared trusted
        // only by the driver type they open: a host that admits the external viewer and trusts its
        // clients' arguments names "imdisplayExtraArguments" here. The trusted-only parameters that
        // the opened type declares (DisplayDriver::creationParameters()) are refused whatever
        // refusedParameters holds, unless named here.
        std::set<std::string> allowedParameters;
        // When not empty, what every open request must carry as "displaySecret" (StringData), compared
        // in a time independent of where it differs; the key is taken out of the parameters before the
        // driver sees them. A request without it, or with another, fails like any open error, with
        // "DisplayDriverServer : The open request does not carry the secret this server requires.",
        // before its driver type or other parameters are looked at.
        std::string requiredSecret;
        // The most connections served at once; a further one is sent the refusal and closed. Whatever
        // this is, a connection that takes one of the last 16 descriptors the process may open
        // (RLIMIT_NOFILE) is closed at once, and logged as "DisplayDriverServer: The process is down to
        // its last 16 descriptors, which it keeps; the connection is closed.", so that idle
        // connections never leave the host without descriptors for its files.
        size_t maxSessions = 256;
        // The memory that all sessions may hold together, in bytes: the images they opened (4 bytes
        // per value, plus the size of the open request, whose parameters the driver may keep) and
        // the buffers of the messages they are receiving.
        uint64_t maxTotalBytes = uint64_t( 8 ) << 30;
        // How long a session may wait for bytes before its open request is in or in the middle of a
        // message; between the messages of an open image a renderer may take as long as it needs.
        std::chrono::milliseconds idleTimeout{ 30000 };
        // What becomes of the image of a session that ends without a close: by default the driver
        // drops it (ImageDisplayDriver removes it from its store); true keeps it, marked abandoned.
        bool keepAbandonedImages = false;
        // The threads that serve sessions (each connection is served by one of them, in turn), and as
        // many again that make and close drivers; 0 takes the process-wide thread setting
        // (Tavik::threads()), at most 16. One more thread accepts connections.
        unsigned threads = 0;
    };

    // Opens the listening port on `bindAddress` (a numeric IPv4 or IPv6 address; by default every local
    // IPv4 address), starts accepting and starts the server threads. An address that does not parse
    // throws Tavik::InvalidArgumentException "DisplayDriverServer : Invalid bind address "<address>"." With
    // the unrestricted port range (0, 65535), `portNumber` 0 lets the system choose a free port. With a
    // restricted range (min, max): `portNumber` 0 takes the lowest free port from min on, and throws
    // Tavik::IOException "DisplayDriverServer : Unable to find a free port in the range [ <min>, <max> ]."
    // when there is none; another `portNumber` outside the range throws Tavik::InvalidArgumentException
    // "DisplayDriverServer : The portNumber must fall in the range [ <min>, <max> ].". Failing to open a
    // given port throws Tavik::IOException "DisplayDriverServer : Unable to connect to port <portNumber> :
    // <system text>". No thread is started when it throws.
    explicit DisplayDriverServer( unsigned short portNumber = 0 );
    DisplayDriverServer( unsigned short portNumber, const Limits &limits,
                         const std::string &bindAddress = "0.0.0.0" );
    // A server owns its port and thread.
    DisplayDriverServer( const DisplayDriverServer & ) = delete;
    DisplayDriverServer &operator=( const DisplayDriverServer & ) = delete;

    // The port the server listens on (the actual one, also when the system chose it).
    unsigned short portNumber() const;
    const Limits &limits() const;
    // The sessions served now and the memory they hold together (see Limits); for monitoring.
    size_t sessionCount() const;
    uint64_t heldBytes() const;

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

protected:
    // Stops the event loop, joins the server threads (waiting for a driver call in progress, which the
    // drivers bound with their own time-outs) and closes the listening socket and every open
    // connection; drivers of unfinished sessions are released without imageClose(), as abandoned.
    ~DisplayDriverServer() override;

private:
    class TAVIKIMAGE_LOCAL Implementation;
    boost::intrusive_ptr<Implementation> m_implementation;
};

TAVIK_DECLARE_PTR( DisplayDriverServer )

} // namespace TavikImage
