/*
 * Turns pixel records into the bytes a page receives and decides whether compressing them pays.
 * Plain records come in as one string: their floats are regrouped by byte position, the result is
 * deflated, and a short header goes in front. A null result tells the caller to keep the plain
 * form. Writing a record and walking over records rely on the same size calculation, so both agree
 * on where the next record starts. Nothing is kept between calls, so several threads can work on
 * different messages at once.
 */
#include "pixels.h"

#include <zlib.h>

#include <algorithm>
#include <vector>

using Imath::Box2i;

namespace TavikImageTool
{
namespace ViewPixels
{

namespace
{

// Low byte first whatever the host's byte order: 0x01020304 is stored as 04 03 02 01.
void putU32( char *at, uint32_t value )
{
    for ( int i = 0; i < 4; ++i )
    {
        at[i] = char( ( value >> ( 8 * i ) ) & 0xff );
    }
}

uint32_t getU32( const char *at )
{
    uint32_t value = 0;
    for ( int i = 0; i < 4; ++i )
    {
        // Without the cast to unsigned char, a byte of 0x80 or more would be sign-extended where
        // char is signed and would set all the higher bits.
        value |= uint32_t( static_cast<unsigned char>( at[i] ) ) << ( 8 * i );
    }
    return value;
}

// Raw deflate of `size` bytes at level 1: the fastest level, which already finds the runs and repeats
// that planes of like bytes are made of. Empty when zlib fails.
std::string deflated( const char *data, size_t size )
{
    z_stream stream = {};
    if ( deflateInit2( &stream, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY ) != Z_OK )
    {
        return {};
    }
    // Room for the worst case, so that a single deflate call with Z_FINISH can end the stream.
    std::string out( deflateBound( &stream, uLong( size ) ), '\0' );
    stream.next_in = reinterpret_cast<Bytef *>( const_cast<char *>( data ) );
    stream.avail_in = uInt( size );
    stream.next_out = reinterpret_cast<Bytef *>( &out[0] );
    stream.avail_out = uInt( out.size() );
    const int result = deflate( &stream, Z_FINISH );
    const size_t written = out.size() - stream.avail_out;
    deflateEnd( &stream );
    // Any other result means the stream is incomplete and could not be inflated to the end.
    if ( result != Z_STREAM_END )
    {
        return {};
    }
    out.resize( written );
    return out;
}

// Records of `plain` as planes records.
std::string planes( const std::string &plain )
{
    std::string out( plain.size(), '\0' );
    size_t at = 0;
    while ( at + g_recordHeaderSize <= plain.size() )
    {
        const char *header = plain.data() + at;
        const Box2i box( Imath::V2i( int( getU32( header + 8 ) ), int( getU32( header + 12 ) ) ),
                         Imath::V2i( int( getU32( header + 16 ) ), int( getU32( header + 20 ) ) ) );
        const size_t channelCount = getU32( header + 24 );
        const size_t size = recordSize( box, channelCount );
        // Cannot wrap, as the loop condition keeps `at` within the string.
        if ( size > plain.size() - at )
        {
            break;
        }
        std::memcpy( &out[at], header, g_recordHeaderSize );
        // The rest of the header is kept, and so is the record's size: the bytes only change
        // places.
        putU32( &out[at], g_planesRecord );
        const size_t pixels = size_t( box.max.x - box.min.x + 1 ) * size_t( box.max.y - box.min.y + 1 );
        const unsigned char *values = reinterpret_cast<const unsigned char *>( header + g_recordHeaderSize );
        unsigned char *planeBytes = reinterpret_cast<unsigned char *>( &out[at + g_recordHeaderSize] );
        for ( size_t c = 0; c < channelCount; ++c )
        {
            // With 3 pixels and 2 channels, channel 1 has its planes from byte 12; the first byte
            // of its value in pixel 2 moves from byte 20 to byte 14.
            unsigned char *p0 = planeBytes + 4 * c * pixels;
            unsigned char *p1 = p0 + pixels, *p2 = p1 + pixels, *p3 = p2 + pixels;
            const unsigned char *in = values + 4 * c;
            for ( size_t i = 0; i < pixels; ++i, in += 4 * channelCount )
            {
                p0[i] = in[0];
                p1[i] = in[1];
                p2[i] = in[2];
                p3[i] = in[3];
            }
        }
        at += size;
    }
    return out;
}

} // namespace

// Box corners are inclusive, hence the + 1: (0,0) to (3,1) with 3 channels is 40 + 4 * 2 * 3 * 4 =
// 136 bytes. The box must not be empty.
size_t recordSize( const Box2i &box, size_t channelCount )
{
    return g_recordHeaderSize + size_t( box.max.x - box.min.x + 1 ) * size_t( box.max.y - box.min.y + 1 ) *
                                    channelCount * sizeof( float );
}

void putHeader( char *at, uint32_t type, uint32_t id, const Box2i &box, size_t channelCount,
                uint64_t received, bool live )
{
    putU32( at, type );
    putU32( at + 4, id );
    // Negative coordinates survive the trip through uint32_t; `planes` casts them back to int.
    putU32( at + 8, uint32_t( box.min.x ) );
    putU32( at + 12, uint32_t( box.min.y ) );
    putU32( at + 16, uint32_t( box.max.x ) );
    putU32( at + 20, uint32_t( box.max.y ) );
    putU32( at + 24, uint32_t( channelCount ) );
    putU32( at + 28, uint32_t( received & 0xffffffffu ) );
    putU32( at + 32, uint32_t( received >> 32 ) );
    putU32( at + 36, live ? 1u : 0u );
}

std::shared_ptr<std::string> compressed( const std::string &plain, double keptFraction )
{
    // The page inflates into one buffer, sized by the header.
    if ( plain.empty() || plain.size() > 0xffffffffu )
    {
        return nullptr;
    }
    const std::string split = planes( plain );
    const size_t budget = size_t( double( plain.size() ) * keptFraction );
    // A sample of slices spread over the message, every kind of plane in proportion: noise is told
    // from data that compresses at a small part of the cost of compressing it all.
    const size_t sliceSize = 16 << 10, slices = 16;
    // Up to 1 MiB the whole message is simply compressed; beyond that a 256 KiB sample goes first.
    if ( split.size() > 4 * slices * sliceSize )
    {
        std::string sample;
        sample.reserve( slices * sliceSize );
        for ( size_t k = 0; k < slices; ++k )
        {
            // The division rounds down, so the last slice still ends inside: for 2 MiB the step is
            // 138717 and slice 15 ends at 2097139 of 2097152.
            sample.append( split, ( split.size() - sliceSize ) / ( slices - 1 ) * k, sliceSize );
        }
        const std::string packed = deflated( sample.data(), sample.size() );
        // The sample gets a tenth of slack, 0.88 for a kept fraction of 0.8, because it can only
        // reject; the full result below is held to the exact budget.
        if ( packed.empty() ||
             double( packed.size() ) > double( sample.size() ) * std::min( 1.0, keptFraction * 1.1 ) )
        {
            return nullptr;
        }
    }
    const std::string packed = deflated( split.data(), split.size() );
    if ( packed.empty() || packed.size() + g_compressedHeaderSize > budget )
    {
        return nullptr;
    }
    auto message = std::make_shared<std::string>( g_compressedHeaderSize + packed.size(), '\0' );
    putU32( &( *message )[0], g_compressedMessage );
    putU32( &( *message )[4], uint32_t( split.size() ) );
    std::memcpy( &( *message )[g_compressedHeaderSize], packed.data(), packed.size() );
    return message;
}

} // namespace ViewPixels
} // namespace TavikImageTool
