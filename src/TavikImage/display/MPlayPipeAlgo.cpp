/*
 * Writes and reads the binary stream that carries an image to a viewer, and turns what was read
 * into an image. The stream is an image header, one header per plane with its name, then tiles
 * until the input ends; the append functions build these records and readStream() checks and
 * collects them. The display window is not in the stream, so windowArguments() and
 * parseWindowArguments() pass it on the command line. Nor is the data window's origin, which
 * assembleImage() works out from the tiles and the display window. A change to a record's layout
 * must be made on both the writing and the reading side.
 */
#include "TavikImage/MPlayPipeAlgo.h"

#include "Tavik/BoxAlgo.h"
#include "Tavik/Exception.h"

#include <boost/format.hpp>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <istream>
#include <set>

using namespace TavikImage;

// Fields are copied to and from memory as they are: the stream's byte order is the host's.
static_assert( __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the viewer stream is little-endian" );

namespace
{

// Taking a reference to an array of eight keeps sizeof at the full 32 bytes; a pointer parameter
// would give the size of a pointer.
void appendFields( std::string &bytes, const int32_t ( &fields )[8] )
{
    bytes.append( reinterpret_cast<const char *>( fields ), sizeof( fields ) );
}

[[noreturn]] void throwStreamError( const std::string &message )
{
    throw Tavik::IOException( "MPlayPipeAlgo::readStream: " + message );
}

// Reads exactly `size` bytes, or throws naming `what` and how much of it arrived.
void readExactly( std::istream &in, char *destination, size_t size, const std::string &what )
{
    // A short read does not throw by itself, so gcount() is what reveals a truncated stream. A
    // size of 0 passes, as for a plane with an empty name.
    in.read( destination, std::streamsize( size ) );
    const size_t got = size_t( in.gcount() );
    if ( got != size )
    {
        throwStreamError(
            boost::str( boost::format( "stream ends inside %s (%d of %d bytes)" ) % what % got % size ) );
    }
}

// Reads `count` floats into `values`, which grows with the bytes that arrive (from 64 Ki values,
// doubling): a 32-byte tile header claiming the largest box costs nothing until its values come.
void readValues( std::istream &in, std::vector<float> &values, size_t count, const std::string &what )
{
    const size_t firstStep = size_t( 1 ) << 16;
    values.clear();
    while ( values.size() < count )
    {
        const size_t have = values.size();
        // For 200000 values the vector grows to 65536, then 131072, then 200000, the last step
        // being cut to `count`. Each block must arrive in full before the next is allocated.
        const size_t next = std::min( count, have + std::max( have, firstStep ) );
        values.resize( next );
        in.read( reinterpret_cast<char *>( values.data() + have ),
                 std::streamsize( ( next - have ) * sizeof( float ) ) );
        // gcount() covers the last block alone, so the message adds the bytes of the earlier ones.
        const size_t got = size_t( in.gcount() );
        if ( got != ( next - have ) * sizeof( float ) )
        {
            throwStreamError( boost::str( boost::format( "stream ends inside %s (%d of %d bytes)" ) % what %
                                          ( have * sizeof( float ) + got ) % ( count * sizeof( float ) ) ) );
        }
    }
}

void readHeader( std::istream &in, int32_t ( &fields )[8], const std::string &what )
{
    readExactly( in, reinterpret_cast<char *>( fields ), sizeof( fields ), what );
}

// Fields written as 0 are required to be 0, so giving one a meaning in an append function also
// means taking its index out of the matching call here. Field 3, for instance, is reported as byte
// 12.
void checkZero( const int32_t ( &fields )[8], std::initializer_list<int> indices, const std::string &what )
{
    for ( int i : indices )
    {
        if ( fields[i] != 0 )
        {
            throwStreamError( boost::str( boost::format( "%s has %d at byte %d where 0 belongs" ) % what %
                                          fields[i] % ( i * 4 ) ) );
        }
    }
}

// Indexed by channel count minus one. The empty second row stands for two channels, a count
// isPlaneChannelCount() refuses.
const char *const g_componentNames[][4] = { { "Y" }, {}, { "R", "G", "B" }, { "R", "G", "B", "A" } };

// The stream's fields are 32-bit; a window too wide for one is sent as wide as a field holds.
int32_t windowExtent( int32_t min, int32_t max )
{
    // The subtraction needs 64 bits: from -2147483648 to 2147483647 the extent is 4294967296,
    // which is then cut to 2147483647.
    const int64_t extent = int64_t( max ) - int64_t( min ) + 1;
    return int32_t( std::min<int64_t>( extent, INT32_MAX ) );
}

int32_t parseArgument( const std::string &option, const std::string &text )
{
    // strtol() sets errno on failure but does not clear it on success, so an old ERANGE would be
    // mistaken for a new one.
    errno = 0;
    char *end = nullptr;
    const long value = std::strtol( text.c_str(), &end, 10 );
    // An empty text needs its own test, since strtol() then stops on the terminator with no error.
    // `*end` catches trailing characters such as in "12px", and the range tests matter where long
    // is wider than 32 bits.
    if ( text.empty() || *end || errno == ERANGE || value < INT32_MIN || value > INT32_MAX )
    {
        throw Tavik::InvalidArgumentException( option + " takes integers, not \"" + text + "\"" );
    }
    return int32_t( value );
}

} // namespace

// The driver's grouping and readStream() both decide by this. Allowing another count also needs a
// row in g_componentNames and a case in the switch of MPlayDisplayDriver::imageData().
bool MPlayPipeAlgo::isPlaneChannelCount( int64_t count )
{
    return count == 1 || count == 3 || count == 4;
}

Imath::V2i MPlayPipeAlgo::windowSize( const Imath::Box2i &window )
{
    // An empty window is sent as one pixel because readStream() and parseWindowArguments() refuse
    // sizes below 1.
    if ( window.isEmpty() )
    {
        return Imath::V2i( 1, 1 );
    }
    return Imath::V2i( windowExtent( window.min.x, window.max.x ),
                       windowExtent( window.min.y, window.max.y ) );
}

// Gives the origin and size that parseWindowArguments() turns back into a box: (10, 20)-(109, 69)
// becomes -o 10 20 -Z 100 50.
std::vector<std::string> MPlayPipeAlgo::windowArguments( const Imath::Box2i &displayWindow )
{
    const Imath::V2i size = windowSize( displayWindow );
    return { "-o",
             std::to_string( displayWindow.min.x ),
             std::to_string( displayWindow.min.y ),
             "-Z",
             std::to_string( size.x ),
             std::to_string( size.y ) };
}

// The two options may come in either order, and the last one wins if repeated. Everything else is
// appended to `others` in order, without clearing it first, or dropped if `others` is null.
Imath::Box2i MPlayPipeAlgo::parseWindowArguments( const std::vector<std::string> &arguments,
                                                  std::vector<std::string> *others )
{
    bool haveOrigin = false, haveSize = false;
    Imath::V2i origin( 0 ), size( 0 );
    for ( size_t i = 0; i < arguments.size(); ++i )
    {
        const std::string &argument = arguments[i];
        if ( argument != "-o" && argument != "-Z" )
        {
            if ( others )
            {
                others->push_back( argument );
            }
            continue;
        }
        if ( i + 2 >= arguments.size() )
        {
            throw Tavik::InvalidArgumentException( argument + " takes two integers" );
        }
        const Imath::V2i value( parseArgument( argument, arguments[i + 1] ),
                                parseArgument( argument, arguments[i + 2] ) );
        // Steps over both numbers, so that they are neither looked at as options nor passed on to
        // `others`.
        i += 2;
        if ( argument == "-o" )
        {
            origin = value;
            haveOrigin = true;
        }
        else
        {
            if ( value.x < 1 || value.y < 1 )
            {
                throw Tavik::InvalidArgumentException( "-Z takes a positive width and height, not " +
                                                       std::to_string( value.x ) + " " +
                                                       std::to_string( value.y ) );
            }
            size = value;
            haveSize = true;
        }
    }
    if ( !haveOrigin || !haveSize )
    {
        throw Tavik::InvalidArgumentException( "-o X Y and -Z WIDTH HEIGHT are required" );
    }
    Imath::V2i last;
    for ( int axis = 0; axis < 2; ++axis )
    {
        // In 64 bits: a window that ends on the largest coordinate passes it on the way.
        const int64_t end = int64_t( origin[axis] ) + size[axis] - 1;
        if ( end > INT32_MAX )
        {
            throw Tavik::InvalidArgumentException(
                "the display window of -o and -Z reaches past the largest coordinate" );
        }
        last[axis] = int32_t( end );
    }
    return Imath::Box2i( origin, last );
}

void MPlayPipeAlgo::appendImageHeader( std::string &bytes, int32_t width, int32_t height, int32_t planeCount )
{
    // The zeros at 3, 4, 6 and 7 are the fields readStream() hands to checkZero().
    const int32_t fields[8] = { g_magic, width, height, 0, 0, planeCount, 0, 0 };
    appendFields( bytes, fields );
}

void MPlayPipeAlgo::appendPlaneHeader( std::string &bytes, int32_t planeIndex, const std::string &name,
                                       int32_t channelCount )
{
    // The name follows the header with no terminator or padding, so the length in the second field
    // is what tells the reader where the next record starts.
    const int32_t fields[8] = { planeIndex, int32_t( name.size() ), 0, channelCount, 0, 0, 0, 0 };
    appendFields( bytes, fields );
    bytes += name;
}

void MPlayPipeAlgo::appendTileHeader( std::string &bytes, int32_t planeIndex, const Imath::Box2i &box )
{
    // Both x bounds come before both y bounds, unlike the box's own order of minimum then maximum
    // corner. The -1 marks a tile, as plane headers start with an index from 0 up.
    const int32_t fields[8] = { -1, planeIndex, 0, 0, box.min.x, box.max.x, box.min.y, box.max.y };
    appendFields( bytes, fields );
}

// Throws IOException at the first record that breaks the format and returns no partial result.
// Sizes are checked before the memory for them is requested, so keep each check ahead of the read
// it limits.
MPlayPipeAlgo::Stream MPlayPipeAlgo::readStream( std::istream &in )
{
    Stream stream;
    int32_t fields[8];

    readHeader( in, fields, "the image header" );
    if ( fields[0] != g_magic )
    {
        throwStreamError(
            boost::str( boost::format( "the image header starts with 0x%08x instead of 0x%08x" ) %
                        uint32_t( fields[0] ) % uint32_t( g_magic ) ) );
    }
    stream.width = fields[1];
    stream.height = fields[2];
    if ( stream.width < 1 || stream.height < 1 )
    {
        throwStreamError( boost::str( boost::format( "the image header gives a size of %d x %d" ) %
                                      stream.width % stream.height ) );
    }
    checkZero( fields, { 3, 4, 6, 7 }, "the image header" );
    const int32_t planeCount = fields[5];
    if ( planeCount < 0 || planeCount > g_maxPlanes )
    {
        throwStreamError(
            boost::str( boost::format( "the image header gives %d planes (at most %d are read)" ) %
                        planeCount % g_maxPlanes ) );
    }

    // Two positive 32-bit factors give less than 2^62, so the product cannot wrap.
    const uint64_t pixels = uint64_t( stream.width ) * uint64_t( stream.height );
    uint64_t channels = 0;
    for ( int32_t i = 0; i < planeCount; ++i )
    {
        const std::string what = boost::str( boost::format( "plane header %d" ) % i );
        readHeader( in, fields, what );
        if ( fields[0] != i )
        {
            throwStreamError( boost::str( boost::format( "%s gives plane index %d" ) % what % fields[0] ) );
        }
        const int32_t nameLength = fields[1];
        if ( nameLength < 0 || nameLength > g_maxNameLength )
        {
            throwStreamError(
                boost::str( boost::format( "%s gives a name of %d bytes (at most %d are read)" ) % what %
                            nameLength % g_maxNameLength ) );
        }
        const int32_t channelCount = fields[3];
        if ( !isPlaneChannelCount( channelCount ) )
        {
            throwStreamError( boost::str( boost::format( "%s gives %d channels (%s belong)" ) % what %
                                          channelCount % g_planeChannelCountsText ) );
        }
        checkZero( fields, { 2, 4, 5, 6, 7 }, what );

        Plane plane;
        plane.name.resize( size_t( nameLength ) );
        readExactly( in, &plane.name[0], plane.name.size(), "the name of plane " + std::to_string( i ) );
        plane.channelCount = channelCount;
        stream.planes.push_back( plane );

        channels += uint64_t( channelCount );
        // Comparing with the quotient avoids multiplying past 64 bits. If the limit were 100 and
        // the window had 30 pixels, 100 / 30 = 3 channels would pass and a fourth would throw.
        // `pixels` is at least 1, as the size was checked above. The sum runs over all planes so
        // far.
        if ( pixels > g_maxValues || channels > g_maxValues / pixels )
        {
            throwStreamError( boost::str( boost::format( "%s makes %d x %d pixels of %d channels, more than "
                                                         "the limit of %d values" ) %
                                          what % stream.width % stream.height % channels % g_maxValues ) );
        }
    }

    // The box of all tiles so far, and the pixels each plane has received.
    Imath::Box2i bounds;
    std::vector<uint64_t> planePixels( stream.planes.size(), 0 );
    for ( size_t tileIndex = 0;; ++tileIndex )
    {
        const std::string what = boost::str( boost::format( "tile header %d" ) % tileIndex );
        // There is no tile count in the stream. peek() sets the end-of-file state when no byte is
        // left, which makes the end valid here alone; inside a header or its values it is an
        // error.
        in.peek();
        if ( in.eof() )
        {
            break;
        }
        readHeader( in, fields, what );
        if ( fields[0] != -1 )
        {
            throwStreamError(
                boost::str( boost::format( "%s starts with %d instead of -1" ) % what % fields[0] ) );
        }
        const int32_t planeIndex = fields[1];
        if ( planeIndex < 0 || size_t( planeIndex ) >= stream.planes.size() )
        {
            throwStreamError( boost::str( boost::format( "%s names plane %d of %d" ) % what % planeIndex %
                                          stream.planes.size() ) );
        }
        checkZero( fields, { 2, 3 }, what );

        Tile tile;
        tile.planeIndex = planeIndex;
        // Fields 4 to 7 are min x, max x, min y, max y, hence the crossed indices.
        tile.box = Imath::Box2i( Imath::V2i( fields[4], fields[6] ), Imath::V2i( fields[5], fields[7] ) );
        if ( tile.box.isEmpty() )
        {
            throwStreamError( boost::str( boost::format( "%s has the empty box %s" ) % what %
                                          Tavik::boxText( tile.box ) ) );
        }
        bounds.extendBy( tile.box );
        // With only the window's size known, tiles are accepted if together they fit some window
        // of that size. At a width of 100, a tile over x 0..63 followed by one over 64..127 spans
        // 128 and is refused.
        if ( Tavik::boxWidth( bounds ) > stream.width || Tavik::boxHeight( bounds ) > stream.height )
        {
            throwStreamError(
                boost::str( boost::format( "%s has the box %s, which does not fit with the tiles "
                                           "before it (spanning %s) in a window of %d x %d" ) %
                            what % Tavik::boxText( tile.box ) % Tavik::boxText( bounds ) % stream.width %
                            stream.height ) );
        }
        const uint64_t tilePixels = Tavik::boxPixelCount( tile.box );
        // The box fits the window, so one tile adds at most `pixels`, and the test after each
        // addition stops the sum long before it could wrap.
        planePixels[planeIndex] += tilePixels;
        if ( planePixels[planeIndex] > pixels )
        {
            throwStreamError( boost::str( boost::format( "%s brings plane %d more pixels than its window of "
                                                         "%d x %d holds" ) %
                                          what % planeIndex % stream.width % stream.height ) );
        }

        // Within g_maxValues, as the plane's pixels are within the window's.
        readValues( in, tile.values, size_t( tilePixels ) * size_t( stream.planes[planeIndex].channelCount ),
                    "the values of tile " + std::to_string( tileIndex ) );
        stream.tiles.push_back( std::move( tile ) );
    }

    return stream;
}

// Expects what readStream() guarantees: plane indices in range, supported channel counts, and as
// many values per tile as its box and plane need. Where tiles overlap, the later one in the stream
// wins.
ImagePrimitivePtr MPlayPipeAlgo::assembleImage( const Stream &stream, const Imath::Box2i &displayWindow )
{
    Imath::Box2i bounds;
    for ( const Tile &tile : stream.tiles )
    {
        bounds.extendBy( tile.box );
    }

    // Each axis: as near to the display window's origin as the tiles allow.
    Imath::Box2i dataWindow;
    for ( int axis = 0; axis < 2; ++axis )
    {
        const int64_t size = axis == 0 ? stream.width : stream.height;
        int64_t origin = displayWindow.min[axis];
        if ( !bounds.isEmpty() )
        {
            // The window must reach the last tile pixel yet start no later than the first, so the
            // origin lies between `lowest` and bounds.min. With display origin 0 and size 100,
            // tiles over 20..119 give lowest = 20 and a window of 20..119, while tiles over 10..50
            // give lowest = -49 and a window of 0..99.
            const int64_t lowest = int64_t( bounds.max[axis] ) - size + 1;
            // Tiles from readStream() have passed the same test; this covers a Stream put together
            // in another way.
            if ( lowest > bounds.min[axis] )
            {
                throw Tavik::IOException( boost::str(
                    boost::format( "MPlayPipeAlgo::assembleImage: tiles spanning %s do not fit in %d x %d" ) %
                    Tavik::boxText( bounds ) % stream.width % stream.height ) );
            }
            origin = std::min<int64_t>( std::max( origin, lowest ), bounds.min[axis] );
        }
        // Tiles never reach past the largest coordinate, so this keeps them inside.
        origin = std::min<int64_t>( origin, int64_t( INT32_MAX ) - size + 1 );
        dataWindow.min[axis] = int32_t( origin );
        dataWindow.max[axis] = int32_t( origin + size - 1 );
    }

    ImagePrimitivePtr image = new ImagePrimitive( dataWindow, displayWindow );

    std::vector<std::vector<float *>> planeChannels;
    std::set<std::string> layerNames;
    for ( size_t i = 0; i < stream.planes.size(); ++i )
    {
        const Plane &plane = stream.planes[i];
        std::string layer = plane.name;
        // Planes may share a name, but their channels must not. A second "C" at index 1 becomes
        // "C#1", with channels such as "C#1.R"; the loop repeats in case that name is taken too.
        while ( !layerNames.insert( layer ).second )
        {
            layer += "#" + std::to_string( i );
        }
        std::vector<float *> channels;
        for ( int32_t c = 0; c < plane.channelCount; ++c )
        {
            // The stream holds a plane's channel count but not its channel names, so they are
            // chosen by count: a one-channel plane "depth" becomes "depth.Y", and a three-channel
            // "C" becomes plain R, G and B.
            const std::string component = g_componentNames[plane.channelCount - 1][c];
            const std::string name = layer == "C" ? component : layer + "." + component;
            channels.push_back( image->createChannel<float>( name )->writable().data() );
        }
        planeChannels.push_back( channels );
    }

    const int64_t rowLength = Tavik::boxWidth( dataWindow );
    for ( const Tile &tile : stream.tiles )
    {
        const std::vector<float *> &channels = planeChannels[tile.planeIndex];
        const size_t channelCount = channels.size();
        const float *values = tile.values.data();
        // The counters are 64-bit because a tile may end on the largest 32-bit coordinate, where a
        // 32-bit counter would overflow on its last step.
        for ( int64_t y = tile.box.min.y; y <= tile.box.max.y; ++y )
        {
            // The window's left edge is subtracted once per row, so this can be negative until x
            // is added. With the window's minimum at (20, 10) and rows of 100, pixel (25, 12) is
            // at 2 * 100 - 20 + 25 = 205.
            const int64_t rowStart = ( y - dataWindow.min.y ) * rowLength - dataWindow.min.x;
            for ( int64_t x = tile.box.min.x; x <= tile.box.max.x; ++x )
            {
                for ( size_t c = 0; c < channelCount; ++c )
                {
                    // Values lie row by row with a pixel's channels together, the order gather()
                    // writes them in, so one running pointer is enough and the loops must keep
                    // this nesting.
                    channels[c][rowStart + x] = *values++;
                }
            }
        }
    }
    return image;
}
