/*
 * Holds an image as a map of named channel vectors plus two windows. The data window says how many
 * values each channel must have, and the display window alone drives the matrices between pixel,
 * UV and object space. Channels can be reached and changed from outside, so the validity methods
 * judge them against the current data window when asked. Copying, comparing, hashing and storing
 * each let the base class do its share before handling channels and windows.
 */
#include "TavikImage/ImagePrimitive.h"

#include "Tavik/BoxAlgo.h"
#include "Tavik/DespatchTypedData.h"
#include "Tavik/Exception.h"
#include "Tavik/QuotedText.h"
#include "Tavik/TypeTraits.h"

#include <cstdint>

using namespace Imath;
using namespace Tavik;

namespace TavikImage
{

static Tavik::Object::TypeDescription<ImagePrimitive> g_imagePrimitiveDescription;

// Written by save() and used by load() to tell layouts apart: 0 has only a display window, 1 adds
// the data window, 2 renames the channels directory. A change of layout needs a new number and a
// branch in load().
const unsigned int ImagePrimitive::m_ioVersion = 2;

namespace
{

const char *const g_channelsEntry = "channels";
// Where versions 0 and 1 kept the channels.
const char *const g_oldChannelsEntry = "variables";
const char *const g_dataEntry = "data";

// The display window's extents, the single-precision values the matrices are built from. The
// differences are taken in 64 bits so that a window loaded from storage with extreme corners cannot
// overflow; for every other window the result is the same as in 32 bits.
struct WindowExtents
{
    float width;
    float height;
    float minX;
    float minY;
    float centreX;
    float centreY;
    // The height negated before it is converted, for the object to UV scale.
    float negatedHeight;
};

WindowExtents extents( const Box2i &window )
{
    WindowExtents e;
    e.minX = float( window.min.x );
    e.minY = float( window.min.y );
    // An empty window counts as one unit wide and high, because the matrices divide by these
    // sizes: a max.x one below min.x would otherwise give a width of 0. The setter refuses such a
    // window, but load() assigns the member directly.
    if ( window.isEmpty() )
    {
        e.width = 1.0f;
        e.height = 1.0f;
        e.negatedHeight = -1.0f;
        e.centreX = e.minX;
        e.centreY = e.minY;
        return e;
    }
    // Both corners are inside the window, hence the added 1: 0 to 639 has a span of 639, a width
    // of 640 and a centre of 319.5.
    const int64_t spanX = int64_t( window.max.x ) - window.min.x;
    const int64_t spanY = int64_t( window.max.y ) - window.min.y;
    e.width = float( spanX + 1 );
    e.height = float( spanY + 1 );
    e.negatedHeight = float( -spanY - 1 );
    const float halfX = float( spanX ) * 0.5f;
    const float halfY = float( spanY ) * 0.5f;
    e.centreX = e.minX + halfX;
    e.centreY = e.minY + halfY;
    return e;
}

// The entry names are the prefix with a corner appended, such as displayWindowMinX, and readBox()
// builds the same ones, so the two must change together.
void writeBox( IndexedIO *container, const char *prefix, const Box2i &box )
{
    const std::string p( prefix );
    container->write( p + "MinX", int32_t( box.min.x ) );
    container->write( p + "MinY", int32_t( box.min.y ) );
    container->write( p + "MaxX", int32_t( box.max.x ) );
    container->write( p + "MaxY", int32_t( box.max.y ) );
}

Box2i readBox( const IndexedIO *container, const char *prefix )
{
    const std::string p( prefix );
    int32_t minX, minY, maxX, maxY;
    container->read( p + "MinX", minX );
    container->read( p + "MinY", minY );
    container->read( p + "MaxX", maxX );
    container->read( p + "MaxY", maxY );
    return Box2i( V2i( minX, minY ), V2i( maxX, maxY ) );
}

} // namespace

ImagePrimitive::ImagePrimitive() = default;

// Goes through the setters, so an empty display window throws here too, while an empty data window
// is accepted.
ImagePrimitive::ImagePrimitive( const Box2i &dataWindow, const Box2i &displayWindow )
{
    setDataWindow( dataWindow );
    setDisplayWindow( displayWindow );
}

ImagePrimitive::~ImagePrimitive() = default;

const Box2i &ImagePrimitive::getDataWindow() const
{
    return m_dataWindow;
}

// Leaves the channels as they are: after a change of size, vectors that were valid fail
// channelValid() until they are replaced or resized.
void ImagePrimitive::setDataWindow( const Box2i &dataWindow )
{
    m_dataWindow = dataWindow;
}

const Box2i &ImagePrimitive::getDisplayWindow() const
{
    return m_displayWindow;
}

void ImagePrimitive::setDisplayWindow( const Box2i &displayWindow )
{
    if ( displayWindow.isEmpty() )
    {
        throw InvalidArgumentException( "ImagePrimitive: Cannot set displayWindow to the empty window" );
    }
    m_displayWindow = displayWindow;
}

size_t ImagePrimitive::channelSize() const
{
    static_assert( sizeof( size_t ) == sizeof( uint64_t ), "pixel counts are 64-bit" );
    return size_t( boxPixelCount( m_dataWindow ) );
}

// A known but unsuitable type returns false, whereas a type the despatcher doesn't know throws, so
// callers such as channelNames() can throw as well. The reason may be null and is written only on
// failure: with 50 pixels, 49 values give "Channel has wrong size (49 but should be 50)."
bool ImagePrimitive::channelValid( const Data *data, std::string *reason ) const
{
    if ( !data )
    {
        if ( reason )
        {
            *reason = "Channel has no data.";
        }
        return false;
    }

    bool numericVector = false;
    try
    {
        numericVector = despatchTraitsTest<TypeTraits::IsNumericVectorTypedData>( data );
    }
    catch ( const InvalidArgumentException & )
    {
        throw InvalidArgumentException( "Data has unknown type '" + std::to_string( data->typeId() ) +
                                        "' / '" + data->typeName() + "' " );
    }
    if ( !numericVector )
    {
        if ( reason )
        {
            *reason = "Channel data has inappropriate type.";
        }
        return false;
    }

    const size_t count = size( data );
    const size_t expected = channelSize();
    if ( count != expected )
    {
        if ( reason )
        {
            *reason = "Channel has wrong size (" + std::to_string( count ) + " but should be " +
                      std::to_string( expected ) + ").";
        }
        return false;
    }
    return true;
}

bool ImagePrimitive::channelValid( const std::string &name, std::string *reason ) const
{
    const ChannelMap::const_iterator it = channels.find( name );
    if ( it == channels.end() )
    {
        if ( reason )
        {
            *reason = "Channel " + Tavik::quotedText( name ) + " does not exist.";
        }
        return false;
    }
    return channelValid( it->second.get(), reason );
}

bool ImagePrimitive::channelsValid( std::string *reason ) const
{
    for ( const auto &channel : channels )
    {
        if ( !channelValid( channel.second.get(), reason ) )
        {
            return false;
        }
    }
    return true;
}

void ImagePrimitive::channelNames( std::vector<std::string> &names ) const
{
    names.clear();
    for ( const auto &channel : channels )
    {
        if ( channelValid( channel.second.get() ) )
        {
            names.push_back( channel.first );
        }
    }
}

M33f ImagePrimitive::matrix( Space from, Space to ) const
{
    // Both ends are checked before the equality test, or an out-of-range value given twice would
    // get the identity. It also lets the default case below stand for Object alone.
    if ( from != Pixel && from != UV && from != Object )
    {
        throw Exception( "Unknown input space" );
    }
    if ( to != Pixel && to != UV && to != Object )
    {
        throw Exception( "Unknown output space" );
    }
    if ( from == to )
    {
        return M33f();
    }
    switch ( from )
    {
    case Pixel:
        return to == UV ? pixelToUVMatrix() : pixelToObjectMatrix();
    case UV:
        return to == Pixel ? uvToPixelMatrix() : uvToObjectMatrix();
    default:
        return to == Pixel ? objectToPixelMatrix() : objectToUVMatrix();
    }
}

// Each matrix below is built with Imath's own scale() and translate(), in the order that gives the
// documented rows, so that its values are exactly those of that construction.

M33f ImagePrimitive::objectToUVMatrix() const
{
    const WindowExtents e = extents( m_displayWindow );
    M33f m;
    // Imath puts each new step in front of those already in the matrix, and points multiply from
    // the left, so the last call acts first. Here the point is scaled, then shifted: with a 640 by
    // 480 window, (-320, 240) becomes (-0.5, -0.5), then UV (0, 0).
    m.translate( V2f( 0.5f, 0.5f ) );
    m.scale( V2f( 1.0f / e.width, 1.0f / e.negatedHeight ) );
    return m;
}

M33f ImagePrimitive::uvToObjectMatrix() const
{
    const WindowExtents e = extents( m_displayWindow );
    M33f m;
    m.scale( V2f( e.width, -e.height ) );
    m.translate( V2f( -0.5f, -0.5f ) );
    return m;
}

M33f ImagePrimitive::objectToPixelMatrix() const
{
    const WindowExtents e = extents( m_displayWindow );
    M33f m;
    // Flips y about the origin, then moves the origin to the window's centre: for 0 to 639 by 0 to
    // 479, object (0, 0) lands on pixel (319.5, 239.5).
    m.translate( V2f( e.centreX, e.centreY ) );
    m.scale( V2f( 1.0f, -1.0f ) );
    return m;
}

M33f ImagePrimitive::pixelToObjectMatrix() const
{
    const WindowExtents e = extents( m_displayWindow );
    M33f m;
    // The centre has to be taken off before y is flipped, which is why the translation is called
    // last.
    m.scale( V2f( 1.0f, -1.0f ) );
    m.translate( V2f( -e.centreX, -e.centreY ) );
    return m;
}

M33f ImagePrimitive::pixelToUVMatrix() const
{
    const WindowExtents e = extents( m_displayWindow );
    M33f m;
    // Whole pixel coordinates are pixel centres, so half a pixel is added before dividing: in a
    // window starting at 0 and 640 wide, pixel 0 gives 0.5 / 640 and the left edge, -0.5, gives 0.
    m.scale( V2f( 1.0f / e.width, 1.0f / e.height ) );
    m.translate( V2f( 0.5f - e.minX, 0.5f - e.minY ) );
    return m;
}

M33f ImagePrimitive::uvToPixelMatrix() const
{
    const WindowExtents e = extents( m_displayWindow );
    M33f m;
    m.translate( V2f( e.minX - 0.5f, e.minY - 0.5f ) );
    m.scale( V2f( e.width, e.height ) );
    return m;
}

void ImagePrimitive::copyFrom( const Tavik::Object *other, CopyContext *context )
{
    BlindDataHolder::copyFrom( other, context );
    const ImagePrimitive *image = static_cast<const ImagePrimitive *>( other );
    channels.clear();
    for ( const auto &channel : image->channels )
    {
        channels[channel.first] = context->copy<Data>( channel.second.get() );
    }
    m_displayWindow = image->m_displayWindow;
    m_dataWindow = image->m_dataWindow;
}

bool ImagePrimitive::isEqualTo( const Tavik::Object *other ) const
{
    if ( !BlindDataHolder::isEqualTo( other ) )
    {
        return false;
    }
    const ImagePrimitive *image = static_cast<const ImagePrimitive *>( other );
    if ( m_dataWindow != image->m_dataWindow || m_displayWindow != image->m_displayWindow )
    {
        return false;
    }
    for ( const auto &channel : channels )
    {
        const ChannelMap::const_iterator it = image->channels.find( channel.first );
        if ( it == image->channels.end() )
        {
            return false;
        }
        const Data *mine = channel.second.get();
        const Data *theirs = it->second.get();
        // Null matches only null, so past this test either both channels have data or neither has.
        if ( !mine != !theirs )
        {
            return false;
        }
        if ( mine && !mine->isEqualTo( theirs ) )
        {
            return false;
        }
    }
    return true;
}

void ImagePrimitive::hash( MurmurHash &h ) const
{
    BlindDataHolder::hash( h );
    for ( const auto &channel : channels )
    {
        // The name goes in before the data so that the same values under another name feed the
        // hash differently, and a null channel still counts by its name.
        h.append( channel.first );
        if ( channel.second )
        {
            channel.second->hash( h );
        }
    }
    h.append( m_dataWindow );
    h.append( m_displayWindow );
}

void ImagePrimitive::memoryUsage( MemoryAccumulator &accumulator ) const
{
    BlindDataHolder::memoryUsage( accumulator );
    for ( const auto &channel : channels )
    {
        accumulator.accumulate( channel.second.get() );
    }
    accumulator.accumulate( 2 * sizeof( Box2i ) );
}

void ImagePrimitive::save( SaveContext *context ) const
{
    BlindDataHolder::save( context );
    IndexedIOPtr container = context->container( staticTypeName(), m_ioVersion );

    IndexedIOPtr channelsDirectory = container->createSubdirectory( g_channelsEntry );
    for ( const auto &channel : channels )
    {
        // A null channel gets a directory without a data entry, which load() reads back as null,
        // so its name isn't lost.
        IndexedIOPtr channelDirectory = channelsDirectory->createSubdirectory( channel.first );
        if ( channel.second )
        {
            context->save( channel.second.get(), channelDirectory.get(), g_dataEntry );
        }
    }

    writeBox( container.get(), "displayWindow", m_displayWindow );
    writeBox( container.get(), "dataWindow", m_dataWindow );
}

void ImagePrimitive::load( LoadContextPtr context )
{
    // Goes in as the newest layout this code knows; the tests below need it to come back as the
    // version stored in the container.
    unsigned int version = m_ioVersion;
    ConstIndexedIOPtr container = context->container( staticTypeName(), version );
    BlindDataHolder::load( context );

    ConstIndexedIOPtr channelsDirectory =
        container->subdirectory( version < 2 ? g_oldChannelsEntry : g_channelsEntry );
    channels.clear();
    IndexedIO::EntryIDList names;
    channelsDirectory->entryIds( names, IndexedIO::Directory );
    for ( const IndexedIO::EntryID &name : names )
    {
        ConstIndexedIOPtr channelDirectory = channelsDirectory->subdirectory( name );
        DataPtr data;
        if ( channelDirectory->hasEntry( g_dataEntry ) )
        {
            data = runTimeCast<Data>( context->loadObject( channelDirectory.get(), g_dataEntry ) );
        }
        channels[name.string()] = data;
    }

    // The display window has to be read first, as version 0 has no data window and takes this one
    // for both.
    m_displayWindow = readBox( container.get(), "displayWindow" );
    m_dataWindow = version >= 1 ? readBox( container.get(), "dataWindow" ) : m_displayWindow;
}

} // namespace TavikImage
