// The display driver a renderer uses to show its image in another process: it connects to a
// DisplayDriverServer, has it make the driver named by "remoteDisplayType", and forwards every bucket
// over the connection. All network operations block on the caller's thread, each bounded by the
// process-wide time-outs (see Timeouts).
#pragma once

#include "TavikImage/DisplayDriver.h"
#include "TavikImage/Export.h"

#include <chrono>
#include <string>

namespace TavikImage
{

class TAVIKIMAGE_API ClientDisplayDriver : public DisplayDriver
{
public:
    TAVIK_DECLARE_RUNTIMETYPED( ClientDisplayDriver, ClientDisplayDriverTypeId, DisplayDriver )

    // How long the driver waits on the network. A host's setting, not a creation parameter, so that a
    // remote client that has a server make this driver cannot lift it.
    struct Timeouts
    {
        // For a connection to be made (over all resolved addresses together).
        std::chrono::milliseconds connect{ 10000 };
        // For each answer of the server, and for each send to make progress (a server that stops
        // reading fails the bucket instead of blocking the renderer for ever).
        std::chrono::milliseconds read{ 60000 };
    };
    // The time-outs of drivers made afterwards; initially Timeouts(). Not locked: set them up before
    // drivers are made on other threads. A zero duration throws Tavik::InvalidArgumentException
    // "ClientDisplayDriver::setTimeouts : A time-out must be longer than zero.".
    static void setTimeouts( const Timeouts &timeouts );
    static Timeouts timeouts();

    // Reads "displayHost" and "displayPort" (StringData, the port a decimal number or a service name)
    // before any network activity; a missing or mistyped key, or null `parameters`, throws the
    // framework's member-lookup error ("CompoundData has no child named ..." / "... is not of type
    // ..."). Then connects to the first resolved address that accepts, or throws Tavik::Exception
    // "Could not connect to remote display driver server : <system text>" (the text "No connection
    // within <n> ms." when the connect time-out passed). Sends the open request
    // with a copy of the parameters in which "clientPID" is this process's id, and reads the remote
    // driver's two answers. Throws Tavik::Exception "Error on remote display driver: <server's text>"
    // when the server could not make the driver, "Invalid returned scanLineOrder from display driver
    // server!" or "Invalid returned acceptsRepeatedData from display driver server!" for an answer
    // whose size is not 1, and the errors of reading an answer (below). An open request of 4 GiB or more
    // throws Tavik::Exception "ClientDisplayDriver : A message body of <n> bytes is too large to send.".
    ClientDisplayDriver( const Imath::Box2i &displayWindow, const Imath::Box2i &dataWindow,
                         const std::vector<std::string> &channelNames,
                         Tavik::ConstCompoundDataPtr parameters );
    // A driver owns its connection.
    ClientDisplayDriver( const ClientDisplayDriver & ) = delete;
    ClientDisplayDriver &operator=( const ClientDisplayDriver & ) = delete;

    std::string host() const;
    std::string port() const;

    // What the constructor reads and writes: "displayHost", "displayPort" and "clientPID", plain values.
    // Every other key is forwarded as it is, for the server and the driver it makes to judge.
    static const CreationParameters &creationParameters();

    // Sends the bucket as one image-data message; no reply is read, so a bucket that the remote
    // driver rejects shows only as a failure of a later call. A body of 4 GiB or more throws
    // Tavik::Exception "ClientDisplayDriver : A bucket of <n> values is too large to send."; a lost
    // connection (also any call after imageClose()) throws Tavik::IOException "ClientDisplayDriver: the
    // connection to <host>:<port> was lost: <system text>." (never SIGPIPE).
    //
    // Reading an answer throws Tavik::Exception "Invalid display driver header block on socket
    // package." for a header that is not valid; "Error on remote display driver: <text>" for an
    // exception message (of whose text at most the first 64 KiB are read); "Unexpected message type on
    // display driver socket package." for another type than expected. Any wait beyond the read
    // time-out throws Tavik::Exception "ClientDisplayDriver : No progress with <host>:<port> within
    // <n> ms." and closes the connection (later calls fail on the closed connection).
    void imageData( const Imath::Box2i &box, const float *data, size_t dataSize ) override;
    // Sends the close request, waits for the acknowledgement and closes the connection. Throws
    // Tavik::Exception "Error on remote display driver: <text>" when the remote imageClose() failed.
    void imageClose() override;
    // The remote driver's answers.
    bool scanLineOrderOnly() const override;
    bool acceptsRepeatedData() const override;

protected:
    // Closes a connection still open without sending a close request; the server then releases its
    // driver without imageClose().
    ~ClientDisplayDriver() override;

private:
    class TAVIKIMAGE_LOCAL Implementation;
    boost::intrusive_ptr<Implementation> m_implementation;
};

TAVIK_DECLARE_PTR( ClientDisplayDriver )

} // namespace TavikImage
