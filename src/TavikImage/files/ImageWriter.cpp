#include "TavikImage/ImageWriter.h"

#include "Tavik/AtomicFile.h"
#include "Tavik/BoxAlgo.h"
#include "Tavik/Exception.h"
#include "Tavik/MessageHandler.h"
#include "Tavik/NumericParameter.h"
#include "Tavik/SimpleTypedData.h"
#include "Tavik/Threads.h"
#include "Tavik/UninitialisedVector.h"
#include "Tavik/VectorTypedData.h"
#include "Tavik/Version.h"
#include "TavikImage/ColorAlgo.h"
#include "TavikImage/OpenImageIOAlgo.h"

#include "ErrorText.h"
#include "ImageWriterDataTypes.h"
#include "OpenImageIOThreads.h"

#include <OpenImageIO/filesystem.h>
#include <OpenImageIO/imageio.h>

#include <Imath/half.h>

#include <boost/format.hpp>

#include <algorithm>
#include <climits>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>

#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

using namespace OIIO;
using namespace Tavik;
using namespace Imath;

namespace TavikImage
{

namespace
{

RunTimeTypedDescription<ImageWriter> g_typeDescription;
Writer::WriterDescription<ImageWriter> g_writerDescription( OpenImageIOAlgo::extensions() );

// Bytes of rows handed to OpenImageIO per call: many rows at once let its encoders work on them
// together (and on several threads), while the band of interleaved rows stays modest.
const size_t g_chunkBytes = size_t( 32 ) << 20;

// Thrown by a write, and the registry's refusal besides (ImageWriter::refusal).
const char *const g_mixedChannelTypes =
    "TavikImage::ImageWriter : Image must have channels of the same type.";

StringParameterPtr stringParameter( const std::string &name, const std::string &description,
                                    const std::string &defaultValue,
                                    const StringParameter::PresetsContainer &presets )
{
    return new StringParameter( name, description, defaultValue, presets, /* presetsOnly = */ true );
}

StringParameter::PresetsContainer namedAsValues( const std::vector<std::string> &values )
{
    StringParameter::PresetsContainer presets;
    for ( const std::string &v : values )
    {
        presets.emplace_back( v, v );
    }
    return presets;
}

CompoundParameterPtr formatSettings()
{
    const std::string dataTypeDescription = "Format of the data to write. OpenImageIO will convert the "
                                            "channels to this format automatically";

    CompoundParameterPtr exr = new CompoundParameter( "openexr", "OpenEXR specific settings", nullptr, true );
    exr->addParameter( stringParameter(
        "compression", "OpenEXR compression", "zips",
        namedAsValues( { "none", "rle", "zips", "zip", "piz", "pxr24", "b44", "b44a", "dwaa", "dwab" } ) ) );
    exr->addParameter( stringParameter( "dataType", dataTypeDescription, "half",
                                        namedAsValues( { "half", "float", "double" } ) ) );

    CompoundParameterPtr dpx = new CompoundParameter( "dpx", "dpx specific settings", nullptr, true );
    dpx->addParameter( stringParameter(
        "dataType", dataTypeDescription, "uint10",
        { { "8-bit", "uint8" }, { "10-bit", "uint10" }, { "12-bit", "uint12" }, { "16-bit", "uint16" } } ) );

    CompoundParameterPtr tiff = new CompoundParameter( "tiff", "tiff specific settings", nullptr, true );
    tiff->addParameter(
        stringParameter( "compression", "tif compression", "zip",
                         namedAsValues( { "none", "lzw", "jpeg", "zip", "deflate", "packbits" } ) ) );
    tiff->addParameter(
        stringParameter( "dataType", dataTypeDescription, "uint8",
                         { { "8-bit", "uint8" }, { "16-bit", "uint16" }, { "float", "float" } } ) );

    CompoundParameterPtr jpeg = new CompoundParameter( "jpeg", "jpeg specific settings", nullptr, true );
    jpeg->addParameter( new IntParameter(
        "quality",
        "A value between 0 (low quality, high compression) and 100 (high quality, low compression).", 100, 0,
        100 ) );

    CompoundParameterPtr result =
        new CompoundParameter( "formatSettings", "Settings specific to various file formats", nullptr, true );
    result->addParameter( exr );
    result->addParameter( dpx );
    result->addParameter( tiff );
    result->addParameter( jpeg );
    return result;
}

// The pixel type of a channel held as `channelType`; unknown for a type that holds no pixels.
TypeDesc pixelTypeOf( Tavik::TypeId channelType )
{
    switch ( channelType )
    {
    case FloatVectorDataTypeId:
        return TypeDesc::FLOAT;
    case DoubleVectorDataTypeId:
        return TypeDesc::DOUBLE;
    case HalfVectorDataTypeId:
        return TypeDesc::HALF;
    case IntVectorDataTypeId:
        return TypeDesc::INT32;
    case UIntVectorDataTypeId:
        return TypeDesc::UINT32;
    case CharVectorDataTypeId:
        return TypeDesc::INT8;
    case UCharVectorDataTypeId:
        return TypeDesc::UINT8;
    default:
        return TypeDesc::UNKNOWN;
    }
}

bool isViewableChannelType( Tavik::TypeId typeId )
{
    return pixelTypeOf( typeId ) != TypeDesc::UNKNOWN;
}

void moveTo( std::vector<std::string> &names, const std::string &name, size_t position )
{
    auto it = std::find( names.begin(), names.end(), name );
    if ( it == names.end() || position >= names.size() )
    {
        return;
    }
    std::swap( *it, names[position] );
}

void selectChannels( const ImagePrimitive *image, const ImageOutput *output,
                     const std::vector<std::string> &wanted, std::vector<std::string> &names )
{
    names.clear();
    const bool anyChannels = output->supports( "nchannels" );
    const bool alpha = output->supports( "alpha" );

    std::vector<std::string> candidates;
    image->channelNames( candidates );
    moveTo( candidates, "R", 0 );
    moveTo( candidates, "G", 1 );
    moveTo( candidates, "B", 2 );

    for ( const std::string &name : candidates )
    {
        if ( !wanted.empty() && std::find( wanted.begin(), wanted.end(), name ) == wanted.end() )
        {
            continue;
        }
        if ( std::find( names.begin(), names.end(), name ) != names.end() )
        {
            continue;
        }
        if ( !anyChannels && name != "R" && name != "G" && name != "B" && name != "A" && name != "Y" )
        {
            continue;
        }
        if ( !alpha && name == "A" )
        {
            continue;
        }
        names.push_back( name );
    }
}

void setAttributes( ImageSpec &spec, const CompoundData *metadata, const std::string &prefix )
{
    for ( const auto &member : metadata->readable() )
    {
        const std::string name = prefix + member.first.string();
        if ( const CompoundData *nested = runTimeCast<const CompoundData>( member.second.get() ) )
        {
            setAttributes( spec, nested, name + "." );
            continue;
        }
        const OpenImageIOAlgo::DataView view( member.second.get(), /* createUStrings = */ false );
        if ( view.data )
        {
            spec.attribute( name, view.type, view.data );
        }
    }
}

void applyFormatSettings( ImageSpec &spec, const std::string &formatName, const CompoundObject *operands )
{
    const CompoundObject *allSettings = operands->member<CompoundObject>( "formatSettings" );
    const CompoundObject *settings =
        allSettings ? allSettings->member<CompoundObject>( formatName ) : nullptr;
    if ( !settings )
    {
        return;
    }

    if ( const StringData *dataType = settings->member<StringData>( "dataType" ) )
    {
        if ( const ImageWriterDataTypes::DataType *type = ImageWriterDataTypes::find( dataType->readable() ) )
        {
            if ( type->floating || type->bits == int( TypeDesc( type->storage ).size() * 8 ) )
            {
                spec.set_format( TypeDesc( type->storage ) );
                if ( formatName == "dpx" && !type->floating )
                {
                    // DPX's output takes its depth from this attribute, not from the pixel type.
                    spec.attribute( "oiio:BitsPerSample", type->bits );
                }
            }
            else if ( formatName == "dpx" )
            {
                spec.set_format( TypeDesc( type->storage ) );
                spec.attribute( "oiio:BitsPerSample", type->bits );
            }
        }
    }

    if ( const StringData *compression = settings->member<StringData>( "compression" ) )
    {
        spec.attribute( "compression", compression->readable() );
    }

    if ( formatName == "jpeg" )
    {
        if ( const IntData *quality = settings->member<IntData>( "quality" ) )
        {
            // OpenImageIO takes the quality from "compression" ("jpeg:95") when it holds one, as it
            // does when blind data carried a compression over from another format.
            spec.attribute( "CompressionQuality", quality->readable() );
            spec.attribute( "compression", "jpeg:" + std::to_string( quality->readable() ) );
        }
    }
}

// The temporary file as OpenImageIO's outputs see it. Every write is checked, but a failure is only
// remembered and never reported to the encoder: some encoders end the process on a failed write
// (libjpeg's default error handler calls exit()) or ignore it (libpng's writes through OpenImageIO),
// so the writer asks the proxy after the encoder has finished instead.
class CheckedFileProxy : public Filesystem::IOProxy
{
public:
    explicit CheckedFileProxy( AtomicFile &file ) : IOProxy( file.temporaryPath(), Write ), m_file( file ) {}

    const char *proxytype() const override { return "tavikcheckedfile"; }

    void close() override { m_mode = Closed; }

    size_t write( const void *buf, size_t size ) override
    {
        const size_t n = pwrite( buf, size, m_pos );
        m_pos += int64_t( n );
        return n;
    }

    size_t pwrite( const void *buf, size_t size, int64_t offset ) override
    {
        std::lock_guard<std::mutex> lock( m_mutex );
        if ( m_failure.empty() )
        {
            try
            {
                m_file.write( buf, size, uint64_t( offset ) );
            }
            catch ( const Tavik::Exception &e )
            {
                m_failure = e.what();
            }
        }
        m_size = std::max( m_size, uint64_t( offset ) + size );
        return size;
    }

    size_t read( void *buf, size_t size ) override
    {
        const size_t n = pread( buf, size, m_pos );
        m_pos += int64_t( n );
        return n;
    }

    size_t pread( void *buf, size_t size, int64_t offset ) override
    {
        size_t done = 0;
        while ( done < size )
        {
            const ssize_t n = ::pread( m_file.descriptor(), static_cast<char *>( buf ) + done, size - done,
                                       off_t( offset ) + off_t( done ) );
            if ( n < 0 && errno == EINTR )
            {
                continue;
            }
            if ( n <= 0 )
            {
                break;
            }
            done += size_t( n );
        }
        return done;
    }

    size_t size() const override
    {
        std::lock_guard<std::mutex> lock( m_mutex );
        return size_t( m_size );
    }

    // The system's reason for the first failed write; empty when every write succeeded.
    std::string failure() const
    {
        std::lock_guard<std::mutex> lock( m_mutex );
        return m_failure;
    }

private:
    AtomicFile &m_file;
    mutable std::mutex m_mutex;
    std::string m_failure;
    uint64_t m_size = 0;
};

std::string hostName()
{
    struct utsname names;
    if ( uname( &names ) != 0 )
    {
        return std::string();
    }
    return names.nodename;
}

std::string writeFailure( const std::string &target, const std::string &error )
{
    return ( boost::format( "TavikImage::ImageWriter : Failed to write \"%s\", error = %s" ) % target %
             boundedErrorText( error ) )
        .str();
}

// Whether a file that an output wrote by name (without the checked proxy: a handful of rare formats)
// looks whole. Those outputs do not all report failed writes, and some of their readers do not notice a
// short file either, so a file system left (almost) full by the write counts as a failed write too:
// a false alarm at worst, never a truncated file reported as written.
bool writtenWhole( const std::string &formatName, const std::string &path, const ImageSpec &spec )
{
    struct statvfs space;
    if ( statvfs( path.c_str(), &space ) == 0 && uint64_t( space.f_bavail ) * space.f_frsize < ( 64u << 10 ) )
    {
        return false;
    }
    auto input = ImageInput::create( formatName );
    if ( !input )
    {
        OIIO::geterror();
        return false;
    }
    ImageSpec read;
    if ( !input->open( path, read ) )
    {
        input->geterror();
        return false;
    }
    std::vector<float> row( size_t( std::max( read.width, 1 ) ) * size_t( std::max( read.nchannels, 1 ) ) );
    const bool ok = read.width == spec.width && read.height == spec.height &&
                    input->read_scanlines( 0, 0, read.y + read.height - 1, read.y + read.height, 0, 0,
                                           read.nchannels, TypeFloat, row.data() );
    input->geterror();
    return ok;
}

// One row of the file at image row y, interleaved from the channels (`values`, each `valueBytes` per
// value over the data window, `dataWidth` values a row): the pixels of `fill` from the channels,
// every other pixel zero.
// One row of the file at image row y, interleaved from the channels (`values`, Source values over the
// data window, `dataWidth` a row) into Target values: the pixels of `fill` from the channels, every
// other pixel zero.
template <typename Source, typename Target>
void interleaveRow( Target *out, int64_t y, const ImageSpec &spec, const Box2i &fill, const Box2i &dataWindow,
                    size_t dataWidth, size_t channels, const std::vector<const char *> &values )
{
    const size_t width = size_t( spec.width );
    if ( fill.isEmpty() || y < fill.min.y || y > fill.max.y )
    {
        std::fill_n( out, width * channels, Target( 0 ) );
        return;
    }
    const size_t leading = size_t( int64_t( fill.min.x ) - spec.x );
    const size_t run = size_t( boxWidth( fill ) );
    std::fill_n( out, leading * channels, Target( 0 ) );
    std::fill_n( out + ( leading + run ) * channels, ( width - leading - run ) * channels, Target( 0 ) );
    const size_t first =
        size_t( y - dataWindow.min.y ) * dataWidth + size_t( int64_t( fill.min.x ) - dataWindow.min.x );
    Target *target = out + leading * channels;
    for ( size_t c = 0; c < channels; ++c )
    {
        const Source *in = reinterpret_cast<const Source *>( values[c] ) + first;
        for ( size_t x = 0; x < run; ++x )
        {
            target[x * channels + c] = Target( in[x] );
        }
    }
}

// As above, from values of `valueType` into values of `bandType`: the same type, whose values are
// moved as they are (only their size matters), or float into half.
void interleaveRow( char *out, int64_t y, const ImageSpec &spec, const Box2i &fill, const Box2i &dataWindow,
                    size_t dataWidth, size_t channels, const std::vector<const char *> &values,
                    TypeDesc valueType, TypeDesc bandType )
{
    if ( valueType == TypeDesc::FLOAT && bandType == TypeDesc::HALF )
    {
        interleaveRow<float>( reinterpret_cast<half *>( out ), y, spec, fill, dataWindow, dataWidth, channels,
                              values );
        return;
    }
    switch ( valueType.size() )
    {
    case 1:
        interleaveRow<uint8_t>( reinterpret_cast<uint8_t *>( out ), y, spec, fill, dataWindow, dataWidth,
                                channels, values );
        break;
    case 2:
        interleaveRow<uint16_t>( reinterpret_cast<uint16_t *>( out ), y, spec, fill, dataWindow, dataWidth,
                                 channels, values );
        break;
    case 4:
        interleaveRow<uint32_t>( reinterpret_cast<uint32_t *>( out ), y, spec, fill, dataWindow, dataWidth,
                                 channels, values );
        break;
    default:
        interleaveRow<uint64_t>( reinterpret_cast<uint64_t *>( out ), y, spec, fill, dataWindow, dataWidth,
                                 channels, values );
        break;
    }
}

// The colour space the file's values are written in; empty when they are written unconverted.
std::string fileColorSpaceOf( const ImageSpec &spec, const std::string &formatName,
                              const CompoundObject *operands )
{
    const BoolData *raw = operands->member<BoolData>( "rawChannels" );
    if ( raw && raw->readable() )
    {
        return std::string();
    }
    const StringData *chosen = operands->member<StringData>( "colorSpace" );
    return chosen && !chosen->readable().empty() ? ColorAlgo::checkedColorSpaceName( chosen->readable() )
                                                 : OpenImageIOAlgo::colorSpace( formatName, spec );
}

// A DPX file's header states its transfer, which OpenImageIO's DPX output takes from "oiio:ColorSpace"
// alone ("KodakLog" is logarithmic, "Linear" and "Rec709" their own, any other name undefined; it
// converts no values). Without this a Cineon-encoded file would say its values are linear.
void tagTransfer( ImageSpec &spec, const std::string &formatName, const CompoundObject *operands )
{
    if ( formatName != "dpx" )
    {
        return;
    }
    const std::string space = fileColorSpaceOf( spec, formatName, operands );
    if ( space.empty() )
    {
        return;
    }
    const std::string cineon = ColorAlgo::colorSpaceName( "Cineon" );
    spec.attribute( "oiio:ColorSpace", space == "Cineon" || ( !cineon.empty() && space == cineon )
                                           ? std::string( "KodakLog" )
                                           : space );
}

std::string shortNumber( double value )
{
    return ( boost::format( "%.4g" ) % value ).str();
}

struct Clipping
{
    size_t clipped = 0;
    size_t values = 0;
    double lowest = 0;
    double highest = 0;
};

// Counts the values of `encoded` (as the file receives them) outside lo to hi, and the range of the
// same values of `original` (as the caller gave them).
template <typename T>
void countClipped( const Data *encoded, const Data *original, float lo, float hi, Clipping &clipping )
{
    typedef TypedData<std::vector<T>> VectorData;
    const VectorData *file = runTimeCast<const VectorData>( encoded );
    const VectorData *given = runTimeCast<const VectorData>( original );
    if ( !file || !given || file->readable().size() != given->readable().size() )
    {
        return;
    }
    const std::vector<T> &f = file->readable();
    const std::vector<T> &g = given->readable();
    clipping.values += f.size();
    for ( size_t i = 0; i < f.size(); ++i )
    {
        const float v = float( f[i] );
        if ( v < lo || v > hi )
        {
            const double before = double( g[i] );
            clipping.lowest = clipping.clipped ? std::min( clipping.lowest, before ) : before;
            clipping.highest = clipping.clipped ? std::max( clipping.highest, before ) : before;
            ++clipping.clipped;
        }
    }
}

// Floating values written to an integer type are clamped to what the type holds (0 to 1, or -1 to 1
// when signed) in the file's encoding: a highlight of 4 in a 16-bit sRGB file reads back as 1. That is
// said once per write, with the range the file holds in the image's own terms.
void warnOfClipping( const ImagePrimitive *image, const ImagePrimitive *toWrite,
                     const std::vector<std::string> &names, const ImageSpec &spec, const std::string &target,
                     const std::string &formatName, const CompoundObject *operands )
{
    if ( spec.format.is_floating_point() || spec.format.basetype == TypeDesc::UNKNOWN ||
         image->getDataWindow().isEmpty() )
    {
        return;
    }
    const Tavik::TypeId channelType = image->channels.begin()->second->typeId();
    if ( channelType != FloatVectorDataTypeId && channelType != HalfVectorDataTypeId &&
         channelType != DoubleVectorDataTypeId )
    {
        return;
    }
    // Less than a code beyond the range is rounding, not clipping (a Cineon black decodes a little
    // below 0).
    const int storedBits = spec.get_int_attribute( "oiio:BitsPerSample", 0 );
    const int bits = storedBits > 0 ? storedBits : int( spec.format.size() * 8 );
    const double codes = std::ldexp( 1.0, spec.format.is_signed() ? bits - 1 : bits ) - 1.0;
    const float code = float( 1.0 / std::max( codes, 1.0 ) );
    const float lo = spec.format.is_signed() ? -1.0f : 0.0f;
    const float hi = 1.0f;
    Clipping clipping;
    for ( const std::string &name : names )
    {
        const Data *encoded = toWrite->channels.find( name )->second.get();
        const Data *original = image->channels.find( name )->second.get();
        switch ( channelType )
        {
        case FloatVectorDataTypeId:
            countClipped<float>( encoded, original, lo - code, hi + code, clipping );
            break;
        case HalfVectorDataTypeId:
            countClipped<half>( encoded, original, lo - code, hi + code, clipping );
            break;
        default:
            countClipped<double>( encoded, original, lo - code, hi + code, clipping );
            break;
        }
    }
    if ( !clipping.clipped )
    {
        return;
    }

    const std::string space = fileColorSpaceOf( spec, formatName, operands );
    const std::string linear = OpenImageIOAlgo::colorSpace( "", spec );
    FloatVectorDataPtr bounds = new FloatVectorData( std::vector<float>{ lo, hi } );
    if ( !space.empty() && space != linear )
    {
        ColorAlgo::transformChannel( bounds.get(), space, linear );
    }
    const std::string typeName = spec.format.basetype == TypeDesc::UINT16 && bits > 8 && bits < 16
                                     ? "uint" + std::to_string( bits )
                                     : std::string( spec.format.c_str() );
    msg( Msg::Warning, "TavikImage::ImageWriter",
         "\"" + target + "\" is written as " + typeName +
             ( space.empty() ? std::string( " without colour conversion" ) : " in \"" + space + "\"" ) +
             ", which holds the image's values from " + shortNumber( bounds->readable()[0] ) + " to " +
             shortNumber( bounds->readable()[1] ) + " only: " + std::to_string( clipping.clipped ) + " of " +
             std::to_string( clipping.values ) + " values, from " + shortNumber( clipping.lowest ) + " to " +
             shortNumber( clipping.highest ) + ", are clipped." );
}

std::string unsupportedDataType( const std::string &target, const std::string &typeName )
{
    return ( boost::format( "TavikImage::ImageWriter : Failed to write \"%s\". Unsupported dataType %s." ) %
             target % typeName )
        .str();
}

// What a write decides before it touches the file system: the output, the file's spec, the channels
// and the colour conversion. Every refusal of a write is made while the plan is made, so that a caller
// asking first (ImageWriter::refusal) and the write itself get one verdict in the same words.
struct WritePlan
{
    std::unique_ptr<ImageOutput> output;
    std::string formatName;
    ImageSpec spec{ TypeDesc::UNKNOWN };
    std::vector<std::string> names;
    Tavik::TypeId channelType = InvalidTypeId;
    bool dataWindowPath = false;
    // The values are converted from the first into the second; equal names convert nothing.
    std::string linearSpace, fileSpace;
};

// The plan of writing `image` to `target` with `operands`; throws the write's refusal.
WritePlan planWrite( const ImagePrimitive *image, const std::string &target, const CompoundObject *operands )
{
    if ( !image || !image->channelsValid() )
    {
        throw InvalidArgumentException( "ImageWriter: Invalid channels on image" );
    }

    WritePlan plan;
    plan.output = ImageOutput::create( target, nullptr, "" );
    if ( !plan.output )
    {
        throw Exception( OIIO::geterror() );
    }
    const std::string &formatName = plan.formatName = plan.output->format_name();

    const Box2i &displayWindow = image->getDisplayWindow();
    const Box2i &dataWindow = image->getDataWindow();
    const bool storesDisplayWindow = plan.output->supports( "displaywindow" ) && formatName != "dpx";
    plan.dataWindowPath =
        storesDisplayWindow && dataWindow.min.x < dataWindow.max.x && dataWindow.min.y < dataWindow.max.y;

    // Sizes in 64-bit arithmetic. OpenImageIO and the formats hold sizes and window ends (min + size)
    // in 32-bit ints: a window beyond them is refused rather than wrapped into another window.
    auto extent = [&]( const char *what, const Box2i &window, int64_t &width, int64_t &height )
    {
        width = window.isEmpty() ? 1 : boxWidth( window );
        height = window.isEmpty() ? 1 : boxHeight( window );
        if ( !window.isEmpty() &&
             ( width > INT_MAX || height > INT_MAX || window.max.x == INT_MAX || window.max.y == INT_MAX ) )
        {
            throw InvalidArgumentException(
                ( boost::format( "TavikImage::ImageWriter : Failed to write \"%s\". The %s (%d, %d)-(%d, %d) "
                                 "does not fit a file's 32-bit sizes and coordinates." ) %
                  target % what % window.min.x % window.min.y % window.max.x % window.max.y )
                    .str() );
        }
    };
    ImageSpec &spec = plan.spec;
    int64_t fullWidth, fullHeight, width, height;
    extent( "display window", displayWindow, fullWidth, fullHeight );
    const Box2i &specWindow = plan.dataWindowPath ? dataWindow : displayWindow;
    extent( plan.dataWindowPath ? "data window" : "display window", specWindow, width, height );
    spec.full_x = displayWindow.min.x;
    spec.full_y = displayWindow.min.y;
    spec.full_width = int( fullWidth );
    spec.full_height = int( fullHeight );
    spec.x = specWindow.min.x;
    spec.y = specWindow.min.y;
    spec.width = int( width );
    spec.height = int( height );

    // The image's own windows are what the file must state: a reader's "displayWindow" and
    // "dataWindow" entries would be taken by some outputs as the file's windows, describing pixels
    // that are no longer there after a crop.
    CompoundDataPtr metadata = image->blindData()->copy();
    // Nor does the source's bit depth decide the output's: "oiio:BitsPerSample" of a 32-bit float TIFF
    // made OpenImageIO's DPX output refuse a 16-bit write, and that of a 10-bit DPX made a 10-bit TIFF.
    for ( const char *name : { "oiio:ColorSpace", "oiio:Gamma", "oiio:UnassociatedAlpha", "fileFormat",
                               "dataType", "displayWindow", "dataWindow", "oiio:BitsPerSample" } )
    {
        metadata->writable().erase( name );
    }
    setAttributes( spec, metadata.get(), "" );

    applyFormatSettings( spec, formatName, operands );
    tagTransfer( spec, formatName, operands );

    spec.attribute( "Software", "Orvane " + versionString() );
    const std::string host = hostName();
    if ( !host.empty() )
    {
        spec.attribute( "HostComputer", host );
    }
    if ( const char *user = std::getenv( "USER" ) )
    {
        spec.attribute( "Artist", user );
    }

    std::vector<std::string> &names = plan.names;
    const StringVectorData *wanted = operands->member<StringVectorData>( "channels" );
    selectChannels( image, plan.output.get(), wanted ? wanted->readable() : std::vector<std::string>(),
                    names );
    if ( names.empty() )
    {
        throw Exception( "TavikImage::ImageWriter : No valid channels were specified for the file format \"" +
                         formatName + "\"." );
    }

    // OpenImageIO's DPX output aborts the process (a failed assertion, in release builds too) for other
    // channel counts, so they are refused before it sees them.
    if ( formatName == "dpx" && names.size() != 1 && names.size() != 3 && names.size() != 4 )
    {
        throw Exception( ( boost::format( "TavikImage::ImageWriter : Failed to write \"%s\". The dpx format "
                                          "holds 1, 3 or 4 channels, not %d." ) %
                           target % names.size() )
                             .str() );
    }
    spec.nchannels = int( names.size() );
    spec.channelnames = names;
    const Data *first = image->channels.begin()->second.get();
    plan.channelType = first->typeId();
    for ( size_t i = 0; i < names.size(); ++i )
    {
        if ( image->channels.find( names[i] )->second->typeId() != plan.channelType )
        {
            throw Exception( g_mixedChannelTypes );
        }
        if ( names[i] == "A" )
        {
            spec.alpha_channel = int( i );
        }
        else if ( names[i] == "Z" )
        {
            spec.z_channel = int( i );
        }
    }
    // Refused before the values are converted or a file is made: no conversion holds such values,
    // nor does any file.
    if ( !isViewableChannelType( plan.channelType ) )
    {
        throw Exception( unsupportedDataType( target, first->typeName() ) );
    }

    // With the ImageSpec as built so far: the TIFF rule sees the chosen data type, the JPEG rule the
    // selected channels.
    if ( !dataWindow.isEmpty() )
    {
        plan.fileSpace = fileColorSpaceOf( spec, formatName, operands );
        plan.linearSpace = plan.fileSpace.empty() ? plan.fileSpace : OpenImageIOAlgo::colorSpace( "", spec );
    }
    return plan;
}

// Writes the image's pixels through the plan's output into `file`.
// `proxy` must outlive the output, whose destructor may still write through it.
void writePixels( const ImagePrimitive *image, WritePlan &plan, AtomicFile &file, CheckedFileProxy &proxy,
                  const CompoundObject *operands )
{
    ImageOutput *output = plan.output.get();
    const ImageSpec &spec = plan.spec;
    const std::vector<std::string> &names = plan.names;
    const Tavik::TypeId channelType = plan.channelType;
    const bool dataWindowPath = plan.dataWindowPath;
    const std::string &target = file.target();
    const bool checked = output->supports( "ioproxy" );
    if ( checked )
    {
        output->set_ioproxy( &proxy );
    }
    if ( !output->open( file.temporaryPath(), spec, ImageOutput::Create ) )
    {
        throw Exception( ( boost::format( "TavikImage::ImageWriter : Could not open \"%s\", error = %s" ) %
                           target % boundedErrorText( output->geterror() ) )
                             .str() );
    }

    msg( Msg::Info, "TavikImage::ImageWriter", "Writing " + target );
    const Box2i &displayWindow = image->getDisplayWindow();
    const Box2i &dataWindow = image->getDataWindow();

    ConstImagePrimitivePtr toWrite = image;
    if ( plan.linearSpace != plan.fileSpace )
    {
        ImagePrimitivePtr converted = image->copy();
        ColorAlgo::transformImage( converted.get(), plan.linearSpace, plan.fileSpace );
        toWrite = converted;
    }

    warnOfClipping( image, toWrite.get(), names, spec, target, output->format_name(), operands );

    // The channels' values, each of the channels' one type.
    const TypeDesc valueType = pixelTypeOf( channelType );
    std::vector<const char *> channelValues;
    if ( !dataWindow.isEmpty() )
    {
        for ( const std::string &name : names )
        {
            const Data *data = toWrite->channels.find( name )->second.get();
            const OpenImageIOAlgo::DataView view( data );
            if ( !view.data )
            {
                throw Exception( unsupportedDataType( target, data->typeName() ) );
            }
            channelValues.push_back( static_cast<const char *>( view.data ) );
        }
    }
    // Float channels written as half are converted here, by the threads, with the conversion
    // OpenImageIO would apply (Imath's, rounding to nearest even): handed over in the file's own type,
    // the rows need no converted copy of OpenImageIO's, made on one thread.
    const TypeDesc bandType =
        valueType == TypeDesc::FLOAT && spec.format == TypeDesc::HALF && spec.channelformats.empty()
            ? TypeDesc( TypeDesc::HALF )
            : valueType;
    const size_t pixelBytes = bandType.size() * names.size();
    const size_t rowBytes = pixelBytes * size_t( spec.width );

    auto throwWriteFailure = [&]() { throw Exception( writeFailure( target, output->geterror() ) ); };

    // The file's rows are interleaved a band at a time straight from the channels, by the threads,
    // and handed to OpenImageIO band by band: no interleaved copy of the whole image is made. Rows
    // outside the data window (on the display-window path) are zeros.
    // The data-window path's file holds the whole data window, also where it lies outside the display
    // window.
    const Box2i fill = dataWindow.isEmpty() ? Box2i()
                       : dataWindowPath     ? dataWindow
                                            : Tavik::boxIntersection( dataWindow, displayWindow );
    const size_t dataWidth = dataWindow.isEmpty() ? 0 : size_t( boxWidth( dataWindow ) );
    const int rowsPerBand =
        int( std::max( size_t( 1 ), std::min( size_t( spec.height ), g_chunkBytes / rowBytes ) ) );
    // Written whole before each call; huge pages spare the faults of its first band.
    std::vector<char> bandStorage = Tavik::uninitialisedVector<char>( size_t( rowsPerBand ) * rowBytes );
    char *const band = bandStorage.data();
    for ( int64_t row = 0; row < spec.height; row += rowsPerBand )
    {
        const int rows = int( std::min( int64_t( rowsPerBand ), int64_t( spec.height ) - row ) );
        Tavik::parallelFor(
            0, size_t( rows ), std::max<size_t>( 1, ( size_t( 1 ) << 16 ) / rowBytes ),
            [&]( size_t begin, size_t end )
            {
                for ( size_t i = begin; i < end; ++i )
                {
                    interleaveRow( band + i * rowBytes, int64_t( spec.y ) + row + int64_t( i ), spec, fill,
                                   dataWindow, dataWidth, names.size(), channelValues, valueType, bandType );
                }
            } );
        const int begin = int( spec.y + row );
        if ( !output->write_scanlines( begin, begin + rows, 0, bandType, band ) )
        {
            throwWriteFailure();
        }
    }

    if ( !output->close() )
    {
        throwWriteFailure();
    }
    if ( checked )
    {
        const std::string failure = proxy.failure();
        if ( !failure.empty() )
        {
            throw Exception( writeFailure( target, failure ) );
        }
    }
    else if ( !writtenWhole( output->format_name(), file.temporaryPath(), spec ) )
    {
        throw Exception(
            writeFailure( target, "the file system is full or the file written is incomplete" ) );
    }
}

} // namespace

ImageWriter::ImageWriter()
    : Writer( "Serializes images to disk using OpenImageIO", ImagePrimitive::staticTypeId() ),
      m_channelNamesParameter( new StringVectorParameter(
          "channels", "The list of channels to write. No list causes all channels to be written." ) ),
      m_rawChannelsParameter(
          new BoolParameter( "rawChannels",
                             "Specifies if the input data channels should be stored in the file "
                             "without further processing. Note that the formatSettings still "
                             "take precedence.",
                             false ) ),
      m_formatSettingsParameter( formatSettings() ),
      m_colorSpaceParameter( new StringParameter(
          "colorSpace",
          "The colour space to write the file's values in, a name of the colour configuration in use. "
          "Empty (the default) takes the one that the file's format says.",
          "" ) )
{
    parameters()->addParameter( m_channelNamesParameter );
    parameters()->addParameter( m_rawChannelsParameter );
    parameters()->addParameter( m_formatSettingsParameter );
    parameters()->addParameter( m_colorSpaceParameter );
}

ImageWriter::ImageWriter( ConstObjectPtr object, const std::string &fileName ) : ImageWriter()
{
    // The parameter holds objects as mutable, but the writer only ever reads the image it is given.
    objectParameter()->setValue( boost::const_pointer_cast<Object>( object ) );
    fileNameParameter()->setTypedValue( fileName );
}

ImageWriter::~ImageWriter() {}

bool ImageWriter::canWrite( ConstObjectPtr object, const std::string &fileName )
{
    const ImagePrimitive *image = runTimeCast<const ImagePrimitive>( object.get() );
    if ( !image || image->channels.empty() )
    {
        return false;
    }
    const Data *first = image->channels.begin()->second.get();
    if ( !first || !isViewableChannelType( first->typeId() ) )
    {
        return false;
    }
    for ( const auto &channel : image->channels )
    {
        if ( !channel.second || channel.second->typeId() != first->typeId() )
        {
            return false;
        }
    }
    return image->channelsValid();
}

bool ImageWriter::canWriteChannelType( Tavik::TypeId dataType )
{
    return isViewableChannelType( dataType );
}

std::string ImageWriter::refusal( const CompoundObject *operands ) const
{
    CompoundObjectPtr values;
    try
    {
        if ( !operands )
        {
            // What operate() checks and gathers before the write.
            for ( const auto &parameter : parameters()->orderedParameters() )
            {
                parameter->validate();
            }
            values = new CompoundObject;
            values->members() = static_cast<const CompoundObject *>( parameters()->getValue() )->members();
            operands = values.get();
        }
        const OpenImageIOWork work;
        planWrite( getImage(), fileName(), operands );
    }
    catch ( const Tavik::Exception &e )
    {
        return e.what();
    }
    return std::string();
}

std::string ImageWriter::refusal( ConstObjectPtr object, const std::string &fileName )
{
    ImageWriterPtr writer = new ImageWriter( object, fileName );
    std::string result = writer->refusal();
    if ( result.empty() && !canWrite( object, fileName ) )
    {
        // The registry's test holds every channel to the first one's type, also those the format drops.
        result = g_mixedChannelTypes;
    }
    return result;
}

const ImagePrimitive *ImageWriter::getImage() const
{
    return runTimeCast<const ImagePrimitive>( objectParameter()->getValue() );
}

void ImageWriter::channelsToWrite( std::vector<std::string> &names, const CompoundObject *operands ) const
{
    names.clear();
    const ImagePrimitive *image = getImage();
    auto output = ImageOutput::create( fileName() );
    if ( !image || !output )
    {
        OIIO::geterror();
        return;
    }
    const StringVectorData *wanted = operands ? operands->member<StringVectorData>( "channels" ) : nullptr;
    selectChannels( image, output.get(),
                    wanted ? wanted->readable() : m_channelNamesParameter->getTypedValue(), names );
}

void ImageWriter::doWrite( const CompoundObject *operands )
{
    const std::string &target = fileName();
    const OpenImageIOWork work;
    WritePlan plan = planWrite( getImage(), target, operands );

    const std::filesystem::path parent = std::filesystem::path( target ).parent_path();
    if ( !parent.empty() )
    {
        std::filesystem::create_directories( parent );
    }

    std::unique_ptr<AtomicFile> file;
    try
    {
        file.reset( new AtomicFile( target ) );
    }
    catch ( const IOException &e )
    {
        throw Exception( ( boost::format( "TavikImage::ImageWriter : Could not open \"%s\", error = %s" ) %
                           target % e.what() )
                             .str() );
    }
    CheckedFileProxy proxy( *file );
    try
    {
        writePixels( getImage(), plan, *file, proxy, operands );
        // Closed before the file is committed or removed, so that nothing writes to it afterwards.
        plan.output.reset();
        file->commit();
    }
    catch ( const IOException &e )
    {
        plan.output.reset();
        throw Exception( writeFailure( target, e.what() ) );
    }
    catch ( ... )
    {
        plan.output.reset();
        throw;
    }
}

} // namespace TavikImage
