/*
 * Writes an ImagePrimitive to disk through OpenImageIO, in the format that the file name selects.
 * doWrite checks the image, builds an ImageSpec from its windows, blind data and format settings,
 * selects the channels, then hands the work to writePixels, which converts colour, interleaves the
 * channels and feeds rows to the encoder. The bytes go to an AtomicFile's temporary path, by way
 * of CheckedFileProxy where the format allows it, and the target is committed after the encoder
 * has closed and the write has been checked. The output must be destroyed before the proxy and the
 * file it writes through.
 */
#include "TavikImage/ImageWriter.h"

#include "Tavik/AtomicFile.h"
#include "Tavik/BoxAlgo.h"
#include "Tavik/DataInterleaveOp.h"
#include "Tavik/Exception.h"
#include "Tavik/MessageHandler.h"
#include "Tavik/NumericParameter.h"
#include "Tavik/ObjectVector.h"
#include "Tavik/SimpleTypedData.h"
#include "Tavik/Version.h"
#include "TavikImage/ColorAlgo.h"
#include "TavikImage/OpenImageIOAlgo.h"

#include "ErrorText.h"
#include "ImageWriterDataTypes.h"
#include "OpenImageIOThreads.h"

#include <OpenImageIO/filesystem.h>
#include <OpenImageIO/imageio.h>

#include <boost/format.hpp>

#include <algorithm>
#include <climits>
#include <cerrno>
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
// The extension list is worked out during static initialisation, so whatever extensions() relies
// on must be usable while globals are still being constructed.
Writer::WriterDescription<ImageWriter> g_writerDescription( OpenImageIOAlgo::extensions() );

// Bytes of rows handed to OpenImageIO per call on the display-window path: many rows at once let its
// encoders work on them together (and on several threads), while the zero-filled buffer stays modest.
const size_t g_chunkBytes = size_t( 32 ) << 20;

// All parameters made here accept nothing but their presets, so the lookups in applyFormatSettings
// depend on the preset values, not on the labels shown for them.
StringParameterPtr stringParameter( const std::string &name, const std::string &description,
                                    const std::string &defaultValue,
                                    const StringParameter::PresetsContainer &presets )
{
    return new StringParameter( name, description, defaultValue, presets, /* presetsOnly = */ true );
}

// Uses each value as its own label, for settings whose names need no friendlier wording.
StringParameter::PresetsContainer namedAsValues( const std::vector<std::string> &values )
{
    StringParameter::PresetsContainer presets;
    for ( const std::string &v : values )
    {
        presets.emplace_back( v, v );
    }
    return presets;
}

// Each child compound must be named exactly as OpenImageIO's format_name() gives the format,
// because applyFormatSettings finds it by that name; under another name its settings would be
// silently ignored. The "dataType" values must likewise be names that ImageWriterDataTypes::find
// knows.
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
    // This switch is the one list of writable channel types: canWrite consults it through
    // isViewableChannelType, and writePixels uses it for the pixel type of a blank frame. A type
    // added here must also be one that DataInterleaveOp and DataView can handle.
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

// Swaps rather than inserts, so the name that held the position takes the old place of the moved
// one. With A, B, G, R, moving R to 0 gives R, B, G, A, and moving G to 1 then gives R, G, B, A. A
// missing name, or a position past the end, leaves the order alone.
void moveTo( std::vector<std::string> &names, const std::string &name, size_t position )
{
    auto it = std::find( names.begin(), names.end(), name );
    if ( it == names.end() || position >= names.size() )
    {
        return;
    }
    std::swap( *it, names[position] );
}

// Fills `names` with the channels that are both wanted and storable in the format. Their order is
// that of the image with R, G and B brought forward, not the order of `wanted`. Wanted names that
// the image lacks are ignored without an error, so the result can be empty and doWrite has to
// check for that.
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
        // An empty list means no restriction, not that nothing is wanted.
        if ( !wanted.empty() && std::find( wanted.begin(), wanted.end(), name ) == wanted.end() )
        {
            continue;
        }
        if ( std::find( names.begin(), names.end(), name ) != names.end() )
        {
            continue;
        }
        // A format without support for arbitrary channels has room just for colour, alpha and
        // luminance, so extras such as Z are left out instead of failing the write.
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

// Flattens nested compounds into dotted names: a compound "camera" holding "fov" becomes the
// attribute "camera.fov". Values that DataView cannot express are skipped, so unusual blind data
// does not stop an image from being written.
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
            // The spec copies the value, so the view may go out of scope after this call.
            spec.attribute( name, view.type, view.data );
        }
    }
}

// Must run after setAttributes, so that the user's settings replace attributes of the same name
// carried in by blind data. When no settings exist for the format, the spec keeps its unknown
// pixel type and the output falls back on its own default.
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
            // A floating type, or an integer type that fills its storage (8 bits in one byte), is
            // described by the storage type alone. One with spare bits, such as 10 bits held in
            // 16, also needs its bit count stated; that is done for dpx, and for other formats
            // such a choice changes nothing.
            if ( type->floating || type->bits == int( TypeDesc( type->storage ).size() * 8 ) )
            {
                spec.set_format( TypeDesc( type->storage ) );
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
    // Holds a reference to the AtomicFile and does not own it, so the file must outlive the proxy.
    explicit CheckedFileProxy( AtomicFile &file ) : IOProxy( file.temporaryPath(), Write ), m_file( file ) {}

    const char *proxytype() const override { return "tavikcheckedfile"; }

    // Just marks the proxy closed. The descriptor belongs to the AtomicFile, which still has to
    // commit after the encoder is done.
    void close() override { m_mode = Closed; }

    // Sequential writes are positioned writes at m_pos. As pwrite reports full success even after
    // a failure, the position advances just as the encoder expects.
    size_t write( const void *buf, size_t size ) override
    {
        const size_t n = pwrite( buf, size, m_pos );
        m_pos += int64_t( n );
        return n;
    }

    size_t pwrite( const void *buf, size_t size, int64_t offset ) override
    {
        // Encoders may write from several threads; the lock keeps the file, the stored failure and
        // the size consistent with each other.
        std::lock_guard<std::mutex> lock( m_mutex );
        // After the first failure nothing more is sent to the file, so the reason kept is the
        // original one and not a later consequence of it.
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
        // Writes may arrive out of order, so the size is the furthest end reached: 10 bytes at
        // offset 100 make it 110, and 4 bytes at offset 0 afterwards leave it there. It grows
        // after a failure too, to match the success that the encoder was told of.
        m_size = std::max( m_size, uint64_t( offset ) + size );
        return size;
    }

    size_t read( void *buf, size_t size ) override
    {
        const size_t n = pread( buf, size, m_pos );
        m_pos += int64_t( n );
        return n;
    }

    // Loops because the system may return fewer bytes than asked for. An interrupted call is
    // retried; end of file or another error ends the loop, and the count of bytes read so far is
    // returned, which the caller must compare with `size`.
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

// Returns an empty string when the system cannot tell the name, and doWrite then leaves
// "HostComputer" out.
std::string hostName()
{
    struct utsname names;
    if ( uname( &names ) != 0 )
    {
        return std::string();
    }
    return names.nodename;
}

// Bounds just the library's error text, so the target's name always appears in full.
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
    // The limit is 64 KiB of space available to ordinary users: with 4096-byte blocks, 15 free
    // blocks (61440 bytes) fail and 16 pass. If statvfs itself fails, the decision is left to
    // reading the file back.
    struct statvfs space;
    if ( statvfs( path.c_str(), &space ) == 0 && uint64_t( space.f_bavail ) * space.f_frsize < ( 64u << 10 ) )
    {
        return false;
    }
    // A format that cannot be read back cannot be verified, and that counts as a failed write. The
    // pending error is collected and dropped here so that it does not turn up in a later,
    // unrelated geterror call.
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
    // Sized for one row of floats from the header just read; the lower bounds of 1 keep a zero or
    // negative size in the header from giving an empty or enormous buffer.
    std::vector<float> row( size_t( std::max( read.width, 1 ) ) * size_t( std::max( read.nchannels, 1 ) ) );
    // Reads just the last row, the one most likely to be missing from a short file. The end of the
    // range is exclusive: a file of 1080 rows starting at 0 is read from 1079 to 1080. The sizes
    // are compared first, so a mismatch skips the read.
    const bool ok = read.width == spec.width && read.height == spec.height &&
                    input->read_scanlines( 0, 0, read.y + read.height - 1, read.y + read.height, 0, 0,
                                           read.nchannels, TypeFloat, row.data() );
    input->geterror();
    return ok;
}

// Writes the image's pixels through `output` into `file`, as `spec` says.
// `proxy` must outlive `output`, whose destructor may still write through it.
void writePixels( const ImagePrimitive *image, ImageOutput *output, const ImageSpec &spec, AtomicFile &file,
                  CheckedFileProxy &proxy, const std::vector<std::string> &names, Tavik::TypeId channelType,
                  bool dataWindowPath, const CompoundObject *operands )
{
    const std::string &target = file.target();
    // Formats that cannot take a proxy open the temporary path by name, so proxy.failure() would
    // tell nothing about them; they are checked with writtenWhole at the end instead.
    const bool checked = output->supports( "ioproxy" );
    if ( checked )
    {
        // Has to come before open(), which otherwise opens the path itself and may write the
        // header past the proxy.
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
    const BoolData *raw = operands->member<BoolData>( "rawChannels" );
    // Colour conversion is skipped for raw channels, and for an empty data window, which has no
    // values to convert.
    if ( !dataWindow.isEmpty() && ( !raw || !raw->readable() ) )
    {
        const std::string linearSpace = OpenImageIOAlgo::colorSpace( "", spec );
        const StringData *chosen = operands->member<StringData>( "colorSpace" );
        // A colour space named by the user wins over the one derived from the format. The spec is
        // passed along, so it must already hold the final pixel type and attributes.
        const std::string fileSpace = chosen && !chosen->readable().empty()
                                          ? ColorAlgo::checkedColorSpaceName( chosen->readable() )
                                          : OpenImageIOAlgo::colorSpace( output->format_name(), spec );
        if ( linearSpace != fileSpace )
        {
            // The transform works in place and the caller's image is const, so a copy is changed
            // instead. When both spaces are the same, this copy is avoided.
            ImagePrimitivePtr converted = image->copy();
            ColorAlgo::transformImage( converted.get(), linearSpace, fileSpace );
            toWrite = converted;
        }
    }

    // An empty data window has no values to interleave: the file is a blank frame of the display
    // window, in the channels' own type.
    DataPtr interleaved;
    // This value stands for an empty data window; otherwise the type of the interleaved data
    // replaces it below.
    TypeDesc valueType = pixelTypeOf( channelType );
    const char *pixels = nullptr;
    if ( !dataWindow.isEmpty() )
    {
        DataInterleaveOpPtr interleaveOp = new DataInterleaveOp;
        ObjectVectorPtr channelData = new ObjectVector;
        for ( const std::string &name : names )
        {
            // The channels are pushed in the order of `names`, which is also the order of
            // spec.channelnames; the two must agree or values would land in the wrong channels.
            // The lookup relies on the names having been selected from this image.
            channelData->members().push_back( toWrite->channels.find( name )->second );
        }
        interleaveOp->dataParameter()->setValue( channelData );
        // Interleaving keeps the channels' own type. Conversion to the file's pixel type is left
        // to OpenImageIO, which is told both types.
        interleaveOp->targetTypeParameter()->setNumericValue( int( channelType ) );
        interleaved = runTimeCast<Data>( interleaveOp->operate() );

        const OpenImageIOAlgo::DataView view( interleaved.get() );
        if ( !view.data )
        {
            throw Exception(
                ( boost::format(
                      "TavikImage::ImageWriter : Failed to write \"%s\". Unsupported dataType %s." ) %
                  target % ( interleaved ? interleaved->typeName() : "null" ) )
                    .str() );
        }
        // The view describes the whole buffer as one long array. Dropping the array length leaves
        // the type of a single value, which is what the byte sizes below and write_scanlines need.
        valueType =
            TypeDesc( TypeDesc::BASETYPE( view.type.basetype ), TypeDesc::AGGREGATE( view.type.aggregate ) );
        // Points into `interleaved`, which must therefore stay alive until the last row is
        // written.
        pixels = static_cast<const char *>( view.data );
    }
    // Reached with an unknown type when the data window is empty, since no view was checked then.
    // A zero size must stop here because rowBytes is a divisor further down.
    if ( valueType.size() == 0 )
    {
        throw Exception(
            ( boost::format( "TavikImage::ImageWriter : Failed to write \"%s\". Unsupported dataType %s." ) %
              target % toWrite->channels.find( names[0] )->second->typeName() )
                .str() );
    }
    // Half-float RGBA takes 2 * 4 = 8 bytes per pixel, so a row of 1920 pixels takes 15360 bytes.
    const size_t pixelBytes = valueType.size() * names.size();
    const size_t rowBytes = pixelBytes * size_t( spec.width );

    // Asks the output for its error at the moment of the call, so the message belongs to the
    // operation that has just failed.
    auto throwWriteFailure = [&]() { throw Exception( writeFailure( target, output->geterror() ) ); };

    // Relies on doWrite having set the spec's window to the data window; with any other window the
    // rows and their widths would not match the buffer.
    if ( dataWindowPath )
    {
        // The interleaved data is the file's rows already: one call hands them all over.
        if ( !output->write_scanlines( spec.y, spec.y + spec.height, 0, valueType, pixels ) )
        {
            throwWriteFailure();
        }
    }
    else
    {
        // The part of the data that falls inside the frame. It is empty when the windows do not
        // meet, and the file is then all zeros.
        const Box2i fill = Tavik::boxIntersection( dataWindow, displayWindow );
        const size_t dataRowBytes = dataWindow.isEmpty() ? 0 : pixelBytes * size_t( boxWidth( dataWindow ) );
        // At 15360 bytes per row, 32 MiB holds 2184 rows, so a frame 1080 rows high goes out in
        // one call. A row larger than the chunk size gives a quotient of 0, which is raised to 1
        // so that the loop still advances.
        const int rowsPerChunk =
            int( std::max( size_t( 1 ), std::min( size_t( spec.height ), g_chunkBytes / rowBytes ) ) );
        std::vector<char> buffer( size_t( rowsPerChunk ) * rowBytes );
        // The counter is 64-bit because the last step may pass the largest int when the height is
        // close to it.
        for ( int64_t row = 0; row < spec.height; row += rowsPerChunk )
        {
            const int rows = int( std::min( int64_t( rowsPerChunk ), int64_t( spec.height ) - row ) );
            // Clears the rows left by the previous chunk, and gives zeros to pixels that the data
            // window does not cover.
            std::fill( buffer.begin(), buffer.end(), 0 );
            for ( int i = 0; i < rows; ++i )
            {
                const int64_t y = int64_t( spec.y ) + row + i;
                if ( fill.isEmpty() || y < fill.min.y || y > fill.max.y )
                {
                    continue;
                }
                // Both offsets start from the overlap's left edge. For a data window starting at x
                // = -10 in a frame starting at 0, the source skips 10 pixels and the destination
                // none; for one starting at 100, the source skips none and the destination 100.
                const char *source = pixels + size_t( y - dataWindow.min.y ) * dataRowBytes +
                                     size_t( int64_t( fill.min.x ) - dataWindow.min.x ) * pixelBytes;
                char *destination = buffer.data() + size_t( i ) * rowBytes +
                                    size_t( int64_t( fill.min.x ) - spec.x ) * pixelBytes;
                std::memcpy( destination, source, size_t( boxWidth( fill ) ) * pixelBytes );
            }
            // Rows are numbered in the file's own coordinates, which start at spec.y and may be
            // negative.
            const int begin = int( spec.y + row );
            if ( !output->write_scanlines( begin, begin + rows, 0, valueType, buffer.data() ) )
            {
                throwWriteFailure();
            }
        }
    }

    // Encoders may hold back data and trailers until they are closed, so a failure can first show
    // here. The two checks below are meaningful only after this call.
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

// The "colorSpace" parameter has no member of its own, unlike the other three;
// colorSpaceParameter() finds it by name, so the name must be the same in both places.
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
      m_formatSettingsParameter( formatSettings() )
{
    parameters()->addParameter( m_channelNamesParameter );
    parameters()->addParameter( m_rawChannelsParameter );
    parameters()->addParameter( m_formatSettingsParameter );
    parameters()->addParameter( new StringParameter(
        "colorSpace",
        "The colour space to write the file's values in, a name of the colour configuration in use. "
        "Empty (the default) takes the one that the file's format says.",
        "" ) );
}

ImageWriter::ImageWriter( ConstObjectPtr object, const std::string &fileName ) : ImageWriter()
{
    // The parameter holds objects as mutable, but the writer only ever reads the image it is given.
    objectParameter()->setValue( boost::const_pointer_cast<Object>( object ) );
    fileNameParameter()->setTypedValue( fileName );
}

ImageWriter::~ImageWriter() {}

// Accepts images with at least one channel whose channels all share one pixel type, because
// writePixels interleaves them into a single typed buffer. The file name is not examined, so a
// true result says nothing about whether the format can hold these channels.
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

StringVectorParameter *ImageWriter::channelNamesParameter()
{
    return m_channelNamesParameter.get();
}

const StringVectorParameter *ImageWriter::channelNamesParameter() const
{
    return m_channelNamesParameter.get();
}

BoolParameter *ImageWriter::rawChannelsParameter()
{
    return m_rawChannelsParameter.get();
}

const BoolParameter *ImageWriter::rawChannelsParameter() const
{
    return m_rawChannelsParameter.get();
}

StringParameter *ImageWriter::colorSpaceParameter()
{
    return parameters()->parameter<StringParameter>( "colorSpace" );
}

const StringParameter *ImageWriter::colorSpaceParameter() const
{
    return parameters()->parameter<StringParameter>( "colorSpace" );
}

CompoundParameter *ImageWriter::formatSettingsParameter()
{
    return m_formatSettingsParameter.get();
}

const CompoundParameter *ImageWriter::formatSettingsParameter() const
{
    return m_formatSettingsParameter.get();
}

const ImagePrimitive *ImageWriter::getImage() const
{
    return runTimeCast<const ImagePrimitive>( objectParameter()->getValue() );
}

// Applies the same selection as doWrite, so a caller can learn beforehand which channels a file
// would hold. Without operands, or without "channels" in them, the parameter's current value is
// used. A missing image or an unknown format gives an empty list instead of an exception.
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

// Checks run before the file system is touched: an unsuitable window, channel list or channel type
// is refused before directories or a temporary file are created.
void ImageWriter::doWrite( const CompoundObject *operands )
{
    const ImagePrimitive *image = getImage();
    if ( !image || !image->channelsValid() )
    {
        throw InvalidArgumentException( "ImageWriter: Invalid channels on image" );
    }
    const std::string &target = fileName();

    followThreadSetting();
    auto output = ImageOutput::create( target, nullptr, "" );
    if ( !output )
    {
        throw Exception( OIIO::geterror() );
    }
    const std::string formatName = output->format_name();

    const Box2i &displayWindow = image->getDisplayWindow();
    const Box2i &dataWindow = image->getDataWindow();
    // When the output can record a display window, the file may hold just the data window. dpx is
    // excluded whatever its output claims, and so is written as a full frame.
    const bool storesDisplayWindow = output->supports( "displaywindow" ) && formatName != "dpx";
    // The comparisons are strict, so an empty data window, or one that is a single pixel wide or
    // high, takes the display-window path and is padded to the full frame.
    const bool dataWindowPath =
        storesDisplayWindow && dataWindow.min.x < dataWindow.max.x && dataWindow.min.y < dataWindow.max.y;

    // Sizes in 64-bit arithmetic. OpenImageIO and the formats hold sizes and window ends (min + size)
    // in 32-bit ints: a window beyond them is refused rather than wrapped into another window.
    auto extent = [&]( const char *what, const Box2i &window, int64_t &width, int64_t &height )
    {
        // Windows include both ends, so 0 to 1919 is 1920 wide. An empty window counts as one
        // pixel, because a file needs at least one.
        width = window.isEmpty() ? 1 : boxWidth( window );
        height = window.isEmpty() ? 1 : boxHeight( window );
        // A largest coordinate of INT_MAX is refused even for a narrow window, since the exclusive
        // end, one further on, would no longer fit in an int.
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
    ImageSpec spec( TypeDesc::UNKNOWN );
    int64_t fullWidth, fullHeight, width, height;
    // Checked on both paths, since the full_ fields describe the display window even when the
    // pixels stored are those of the data window.
    extent( "display window", displayWindow, fullWidth, fullHeight );
    const Box2i &specWindow = dataWindowPath ? dataWindow : displayWindow;
    extent( dataWindowPath ? "data window" : "display window", specWindow, width, height );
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
    // Works on a copy, so the image's own blind data stays as it was. Names that are not present
    // are simply passed over.
    for ( const char *name : { "oiio:ColorSpace", "oiio:Gamma", "oiio:UnassociatedAlpha", "fileFormat",
                               "dataType", "displayWindow", "dataWindow" } )
    {
        metadata->writable().erase( name );
    }
    setAttributes( spec, metadata.get(), "" );

    applyFormatSettings( spec, formatName, operands );

    // Set after the blind data, so these values replace entries of the same name that came from
    // the source image.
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

    std::vector<std::string> names;
    const StringVectorData *wanted = operands->member<StringVectorData>( "channels" );
    // With no "channels" operand the empty list selects whatever the format can hold.
    selectChannels( image, output.get(), wanted ? wanted->readable() : std::vector<std::string>(), names );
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
    // One type serves the whole file: it is the target of the interleaving and the type of a blank
    // frame, which is why the loop below refuses a selected channel that differs.
    const Tavik::TypeId channelType = image->channels.begin()->second->typeId();
    for ( size_t i = 0; i < names.size(); ++i )
    {
        if ( image->channels.find( names[i] )->second->typeId() != channelType )
        {
            throw Exception( "TavikImage::ImageWriter : Image must have channels of the same type." );
        }
        // The index is the position in the file's channel list, not in the image: R, G, B, A gives
        // 3. Without an A or Z channel the spec keeps its default, which means none.
        if ( names[i] == "A" )
        {
            spec.alpha_channel = int( i );
        }
        else if ( names[i] == "Z" )
        {
            spec.z_channel = int( i );
        }
    }

    const std::filesystem::path parent = std::filesystem::path( target ).parent_path();
    // A bare file name such as "a.exr" has an empty parent, and there is then no directory to
    // create.
    if ( !parent.empty() )
    {
        std::filesystem::create_directories( parent );
    }

    std::unique_ptr<AtomicFile> file;
    try
    {
        // Kept apart from the writing below, so that a file that cannot be created is reported as
        // one that could not be opened and not as a failed write.
        file.reset( new AtomicFile( target ) );
    }
    catch ( const IOException &e )
    {
        throw Exception( ( boost::format( "TavikImage::ImageWriter : Could not open \"%s\", error = %s" ) %
                           target % e.what() )
                             .str() );
    }
    // Declared after `output`, so on leaving the function it would be destroyed first, while the
    // output might still write through it. That is why the output is reset explicitly on each way
    // out of the block below.
    CheckedFileProxy proxy( *file );
    try
    {
        writePixels( image, output.get(), spec, *file, proxy, names, channelType, dataWindowPath, operands );
        // Closed before the file is committed or removed, so that nothing writes to it afterwards.
        output.reset();
        // Reached only when writePixels has returned without throwing, so a failed or incomplete
        // write is never committed to the target.
        file->commit();
    }
    catch ( const IOException &e )
    {
        // Does nothing if the output was already released, as when commit() is what failed.
        output.reset();
        throw Exception( writeFailure( target, e.what() ) );
    }
    catch ( ... )
    {
        // Exceptions raised by writePixels already name the target and the reason, so they pass on
        // unchanged once the output has let go of the proxy.
        output.reset();
        throw;
    }
}

} // namespace TavikImage
