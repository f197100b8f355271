/*
 * Encodes and checks a seven-byte message header: magic number, version, type, then the body size,
 * low byte first.
 */
#include "TavikImage/DisplayDriverServerHeader.h"

using namespace TavikImage;

DisplayDriverServerHeader::DisplayDriverServerHeader() : m_header{ 0, 0, 0, 0, 0, 0, 0 } {}

DisplayDriverServerHeader::DisplayDriverServerHeader( MessageType type, size_t dataSize )
    : m_header{ magicNumber, currentVersion, static_cast<unsigned char>( type ), 0, 0, 0, 0 }
{
    setDataSize( dataSize );
}

bool DisplayDriverServerHeader::valid() const
{
    // The type is checked as a range, so imageOpen and exception must stay the lowest and highest
    // types.
    return m_header[0] == magicNumber && m_header[1] == currentVersion && m_header[2] >= imageOpen &&
           m_header[2] <= exception;
}

uint32_t DisplayDriverServerHeader::getDataSize() const
{
    // Widened before shifting, since a byte above 127 shifted by 24 overflows int.
    return uint32_t( m_header[3] ) | uint32_t( m_header[4] ) << 8 | uint32_t( m_header[5] ) << 16 |
           uint32_t( m_header[6] ) << 24;
}

void DisplayDriverServerHeader::setDataSize( size_t dataSize )
{
    const uint32_t size = uint32_t( dataSize );
    // A size of 300 is stored as 44, 1, 0, 0.
    m_header[3] = size & 0xff;
    m_header[4] = ( size >> 8 ) & 0xff;
    m_header[5] = ( size >> 16 ) & 0xff;
    m_header[6] = ( size >> 24 ) & 0xff;
}
