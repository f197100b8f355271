// The pixel messages of tavik-image view: what the viewer sends a page of an image's values, plain or
// compressed without loss.
//
// A plain message is one or more bucket records one after the other: a 40-byte header (type 1, image
// id, box as four int32, channel count, pixels received so far as two uint32, 1 for a bucket as it
// arrived or 0 for a part of an image sent whole) and the box's floats interleaved, rows from min.y.
//
// A compressed message is type 3, the size of what it inflates to, then a raw deflate stream; it
// inflates to records of type 4, which are plain records whose floats are split into planes: for
// each channel in order, the first bytes of its values, then their second bytes, and so on (little
// endian). Planes of like bytes are what makes rendered floats compress: a channel's exponents and
// high mantissa bits change slowly across a bucket, and its low bits are often zero.
#pragma once

#include "Imath/ImathBox.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

namespace TavikImageTool
{
namespace ViewPixels
{

const uint32_t g_plainRecord = 1;
// Type 2 is the message of a baked colour view (see colour.h).
const uint32_t g_compressedMessage = 3;
const uint32_t g_planesRecord = 4;
const size_t g_recordHeaderSize = 40;
const size_t g_compressedHeaderSize = 8;

// The bytes of a record of `box` with `channelCount` channels.
size_t recordSize( const Imath::Box2i &box, size_t channelCount );

// Appends a plain record of `box` to `out`; `rowValues(y)` gives the first value of row y of the box.
template <typename RowFn>
void appendRecord( std::string &out, uint32_t id, const Imath::Box2i &box, size_t channelCount,
                   uint64_t received, bool live, RowFn rowValues );

// Writes a record's header at `at`.
void putHeader( char *at, uint32_t type, uint32_t id, const Imath::Box2i &box, size_t channelCount,
                uint64_t received, bool live );

// The compressed form of `plain` (records as appendRecord makes them), or null when it would not save
// enough to pay for the page's work of undoing it: a message goes compressed only when it comes to at
// most `keptFraction` of the plain size. Sure to be incompressible data (noise) is found on a sample
// first, so that it costs little time here.
std::shared_ptr<std::string> compressed( const std::string &plain, double keptFraction = 0.8 );

// --- implementation of the template

template <typename RowFn>
void appendRecord( std::string &out, uint32_t id, const Imath::Box2i &box, size_t channelCount,
                   uint64_t received, bool live, RowFn rowValues )
{
    const size_t start = out.size();
    out.resize( start + recordSize( box, channelCount ) );
    putHeader( &out[start], g_plainRecord, id, box, channelCount, received, live );
    const size_t rowBytes = size_t( box.max.x - box.min.x + 1 ) * channelCount * sizeof( float );
    char *row = &out[start + g_recordHeaderSize];
    for ( int y = box.min.y; y <= box.max.y; ++y, row += rowBytes )
    {
        std::memcpy( row, rowValues( y ), rowBytes );
    }
}

} // namespace ViewPixels
} // namespace TavikImageTool
