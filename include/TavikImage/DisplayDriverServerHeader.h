// The 7-byte header that starts every message of the display protocol between ClientDisplayDriver
// and DisplayDriverServer: magic number 0x82, protocol version 2, message type, and the number of
// body bytes that follow as an unsigned 32-bit number, least significant byte first.
//
// Message bodies (all numbers least significant byte first):
//   imageOpen, client to server: the bytes of a Tavik::MemoryIndexedIO holding the objects
//     "displayWindow" (Box2iData), "dataWindow" (Box2iData), "channelNames" (StringVectorData) and
//     "parameters" (CompoundData with "remoteDisplayType" and "clientPID").
//   imageOpen, server to client: two messages of one byte each (1 true, 0 false; readers take any
//     non-zero byte as true): scanLineOrderOnly(), then acceptsRepeatedData().
//   imageData, client to server: box.min.x, box.min.y, box.max.x, box.max.y as signed 32-bit numbers,
//     then the bucket's values as 32-bit floats; no reply.
//   imageClose: no body, both ways (request, then acknowledgement).
//   exception, server to client: an error text followed by one zero byte.
#pragma once

#include "TavikImage/Export.h"

#include <cstddef>
#include <cstdint>

namespace TavikImage
{

class TAVIKIMAGE_API DisplayDriverServerHeader
{
public:
    enum MessageType
    {
        imageOpen = 1,
        imageData = 2,
        imageClose = 3,
        exception = 4
    };

    static const unsigned char magicNumber = 0x82;
    static const unsigned char currentVersion = 2;
    static const size_t headerLength = 7;

    // All seven bytes 0: not valid, for use as a receive buffer.
    DisplayDriverServerHeader();
    // A valid header; only the low 32 bits of `dataSize` are kept.
    DisplayDriverServerHeader( MessageType type, size_t dataSize );

    // The seven bytes in wire order, for sending and receiving in place.
    unsigned char *buffer() { return m_header; }
    const unsigned char *buffer() const { return m_header; }

    // Magic number 0x82, version 2 and a message type from 1 to 4.
    bool valid() const;
    uint32_t getDataSize() const;
    // Stores the low 32 bits of `dataSize`.
    void setDataSize( size_t dataSize );
    // The type byte as received; check valid() first.
    unsigned char messageType() const { return m_header[2]; }

private:
    unsigned char m_header[headerLength];
};

} // namespace TavikImage
