/*
 * Pins the seven-byte message header down to exact bytes, so that both ends of a connection keep
 * agreeing on it. One table goes from type and size to bytes and back through the accessors,
 * another writes raw bytes through buffer() and asks valid(), and the last test changes the size
 * of a finished header. Bytes 0 and 1 are 0x82 and 2, byte 2 is a message type from 1 to 4, and
 * bytes 3 to 6 hold the size, lowest byte first.
 */
#include "TavikImage/DisplayDriverServerHeader.h"

#include <gtest/gtest.h>

#include <vector>

using namespace TavikImage;

namespace
{
std::vector<unsigned char> bytes( const DisplayDriverServerHeader &h )
{
    return std::vector<unsigned char>( h.buffer(), h.buffer() + DisplayDriverServerHeader::headerLength );
}
} // namespace

TEST( DisplayDriverServerHeaderTest, WireBytes )
{
    struct Case
    {
        DisplayDriverServerHeader::MessageType type;
        size_t dataSize;
        std::vector<unsigned char> wire;
    };
    // 300 is 0x012C, so its size bytes read 2C 01 00 00.
    const Case cases[] = {
        { DisplayDriverServerHeader::imageOpen, 300, { 0x82, 0x02, 0x01, 0x2C, 0x01, 0x00, 0x00 } },
        { DisplayDriverServerHeader::imageClose, 0, { 0x82, 0x02, 0x03, 0x00, 0x00, 0x00, 0x00 } },
        { DisplayDriverServerHeader::imageOpen, 1, { 0x82, 0x02, 0x01, 0x01, 0x00, 0x00, 0x00 } },
        { DisplayDriverServerHeader::imageData, 40, { 0x82, 0x02, 0x02, 0x28, 0x00, 0x00, 0x00 } },
        { DisplayDriverServerHeader::exception, 6, { 0x82, 0x02, 0x04, 0x06, 0x00, 0x00, 0x00 } },
        { DisplayDriverServerHeader::imageData, 0x12345678, { 0x82, 0x02, 0x02, 0x78, 0x56, 0x34, 0x12 } },
        // Only the low 32 bits of a size travel.
        { DisplayDriverServerHeader::imageData,
          size_t( 0x1FFFFFFFE ),
          { 0x82, 0x02, 0x02, 0xFE, 0xFF, 0xFF, 0xFF } },
    };
    for ( const Case &c : cases )
    {
        const DisplayDriverServerHeader h( c.type, c.dataSize );
        EXPECT_EQ( bytes( h ), c.wire ) << c.dataSize;
        EXPECT_TRUE( h.valid() );
        EXPECT_EQ( h.messageType(), c.type );
        // The cast drops the same high bits as the header does: 0x1FFFFFFFE becomes 0xFFFFFFFE on
        // both sides.
        EXPECT_EQ( h.getDataSize(), uint32_t( c.dataSize ) );
    }
}

TEST( DisplayDriverServerHeaderTest, Validity )
{
    struct Case
    {
        std::vector<unsigned char> wire;
        bool valid;
    };
    // The size plays no part in validity: 9, 9, 9, 9 passes with type 4.
    const Case cases[] = {
        { { 0x82, 2, 1, 0, 0, 0, 0 }, true },  { { 0x82, 2, 4, 9, 9, 9, 9 }, true },
        { { 0x82, 1, 1, 0, 0, 0, 0 }, false }, { { 0x82, 3, 1, 0, 0, 0, 0 }, false },
        { { 0x82, 2, 0, 0, 0, 0, 0 }, false }, { { 0x82, 2, 5, 0, 0, 0, 0 }, false },
        { { 0x83, 2, 1, 0, 0, 0, 0 }, false }, { { 0, 0, 0, 0, 0, 0, 0 }, false },
    };
    for ( const Case &c : cases )
    {
        DisplayDriverServerHeader h;
        std::copy( c.wire.begin(), c.wire.end(), h.buffer() );
        EXPECT_EQ( h.valid(), c.valid )
            << int( c.wire[0] ) << " " << int( c.wire[1] ) << " " << int( c.wire[2] );
    }
    // A default header is all zeros and stays invalid until bytes are read into it.
    EXPECT_FALSE( DisplayDriverServerHeader().valid() );
    EXPECT_EQ( bytes( DisplayDriverServerHeader() ), std::vector<unsigned char>( 7, 0 ) );
}

TEST( DisplayDriverServerHeaderTest, SetDataSizeKeepsTheRest )
{
    DisplayDriverServerHeader h( DisplayDriverServerHeader::imageData, 7 );
    h.setDataSize( 0xA1B2C3D4 );
    EXPECT_EQ( bytes( h ), ( std::vector<unsigned char>{ 0x82, 0x02, 0x02, 0xD4, 0xC3, 0xB2, 0xA1 } ) );
    EXPECT_EQ( h.getDataSize(), 0xA1B2C3D4u );
}
