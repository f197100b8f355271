#include "TavikImage/ImageWriter.h"

#include "Tavik/DataInterleaveOp.h"
#include "Tavik/Exception.h"
#include "Tavik/MessageHandler.h"
#include "Tavik/NumericParameter.h"
#include "Tavik/ObjectVector.h"
#include "Tavik/SimpleTypedData.h"
#include "Tavik/Version.h"
#include "TavikImage/ColorAlgo.h"
#include "TavikImage/OpenImageIOAlgo.h"

#include "OpenImageIOThreads.h"

#include <OpenImageIO/imageio.h>

#include <boost/format.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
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

// Bytes of rows handed to OpenImageIO per call on the display-window path: many rows at once let its
// encoders work on them together (and on several threads), while the zero-filled buffer stays modest.
const size_t g_chunkBytes = size_t( 32 ) << 20;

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
                                            "PrimitiveVariables to this format automatically";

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

bool isViewableChannelType( Tavik::TypeId typeId )
{
    switch ( typeId )
    {
    case FloatVectorDataTypeId:
    case DoubleVectorDataTypeId:
    case HalfVectorDataTypeId:
    case IntVectorDataTypeId:
    case UIntVectorDataTypeId:
    case CharVectorDataTypeId:
    case UCharVectorDataTypeId:
        return true;
    default:
        return false;
    }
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
        static const std::pair<const char *, TypeDesc::BASETYPE> types[] = {
            { "int8", TypeDesc::INT8 },     { "int16", TypeDesc::INT16 },   { "int32", TypeDesc::INT32 },
            { "int64", TypeDesc::INT64 },   { "uint8", TypeDesc::UINT8 },   { "uint16", TypeDesc::UINT16 },
            { "uint32", TypeDesc::UINT32 }, { "uint64", TypeDesc::UINT64 }, { "half", TypeDesc::HALF },
            { "float", TypeDesc::FLOAT },   { "double", TypeDesc::DOUBLE },
        };
        for ( const auto &type : types )
        {
            if ( dataType->readable() == type.first )
            {
                spec.set_format( TypeDesc( type.second ) );
            }
        }
        if ( formatName == "dpx" && ( dataType->readable() == "uint10" || dataType->readable() == "uint12" ) )
        {
            spec.set_format( TypeDesc::UINT16 );
            spec.attribute( "oiio:BitsPerSample", dataType->readable() == "uint10" ? 10 : 12 );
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

// A name beside the target, reserved on disk, that the complete file is renamed from. Removed again
// unless committed, so that a failed write leaves no trace and the target as it was.
class TemporaryFile
{
public:
    explicit TemporaryFile( const std::string &target ) : m_target( target ), m_committed( false )
    {
        static std::atomic<unsigned> counter( 0 );
        const std::filesystem::path targetPath( target );
        const std::filesystem::path directory = targetPath.parent_path();
        for ( int attempt = 0;; ++attempt )
        {
            const std::string name = "." + targetPath.stem().string() + ".tmp" + std::to_string( getpid() ) +
                                     "-" + std::to_string( counter++ ) + targetPath.extension().string();
            const std::string path = ( directory / name ).string();
            // Created with the usual mode (0666 less the umask), exclusively, so nobody else's file
            // is ever overwritten.
            const int fd = ::open( path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666 );
            if ( fd >= 0 )
            {
                struct stat existing;
                if ( ::stat( target.c_str(), &existing ) == 0 && S_ISREG( existing.st_mode ) )
                {
                    // A replaced file keeps its permissions, as it would when overwritten in place.
                    fchmod( fd, existing.st_mode & 07777 );
                }
                ::close( fd );
                m_path = path;
                return;
            }
            if ( errno != EEXIST || attempt > 100 )
            {
                throw Exception(
                    ( boost::format( "TavikImage::ImageWriter : Could not open \"%s\", error = %s" ) %
                      target % std::strerror( errno ) )
                        .str() );
            }
        }
    }

    ~TemporaryFile()
    {
        if ( !m_committed )
        {
            ::unlink( m_path.c_str() );
        }
    }

    const std::string &path() const { return m_path; }

    void commit()
    {
        if ( ::rename( m_path.c_str(), m_target.c_str() ) != 0 )
        {
            throw Exception(
                ( boost::format( "TavikImage::ImageWriter : Failed to write \"%s\", error = %s" ) % m_target %
                  std::strerror( errno ) )
                    .str() );
        }
        m_committed = true;
    }

private:
    std::string m_target;
    std::string m_path;
    bool m_committed;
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

// Opens `path` for `target` and writes the image's pixels through `output`, as `spec` says.
void writePixels( const ImagePrimitive *image, ImageOutput *output, const ImageSpec &spec,
                  const std::string &target, const std::string &path, const std::vector<std::string> &names,
                  Tavik::TypeId channelType, bool dataWindowPath, const CompoundObject *operands )
{
    if ( !output->open( path, spec, ImageOutput::Create ) )
    {
        throw Exception( ( boost::format( "TavikImage::ImageWriter : Could not open \"%s\", error = %s" ) %
                           target % output->geterror() )
                             .str() );
    }

    msg( Msg::Info, "TavikImage::ImageWriter", "Writing " + target );
    const Box2i &displayWindow = image->getDisplayWindow();
    const Box2i &dataWindow = image->getDataWindow();

    ConstImagePrimitivePtr toWrite = image;
    const BoolData *raw = operands->member<BoolData>( "rawChannels" );
    if ( !raw || !raw->readable() )
    {
        const std::string linearSpace = OpenImageIOAlgo::colorSpace( "", spec );
        const std::string fileSpace = OpenImageIOAlgo::colorSpace( output->format_name(), spec );
        if ( linearSpace != fileSpace )
        {
            ImagePrimitivePtr converted = image->copy();
            ColorAlgo::transformImage( converted.get(), linearSpace, fileSpace );
            toWrite = converted;
        }
    }

    DataInterleaveOpPtr interleaveOp = new DataInterleaveOp;
    ObjectVectorPtr channelData = new ObjectVector;
    for ( const std::string &name : names )
    {
        channelData->members().push_back( toWrite->channels.find( name )->second );
    }
    interleaveOp->dataParameter()->setValue( channelData );
    interleaveOp->targetTypeParameter()->setNumericValue( int( channelType ) );
    DataPtr interleaved = runTimeCast<Data>( interleaveOp->operate() );

    const OpenImageIOAlgo::DataView view( interleaved.get() );
    if ( !view.data )
    {
        throw Exception(
            ( boost::format( "TavikImage::ImageWriter : Failed to write \"%s\". Unsupported dataType %s." ) %
              target % ( interleaved ? interleaved->typeName() : "null" ) )
                .str() );
    }
    const TypeDesc valueType( TypeDesc::BASETYPE( view.type.basetype ),
                              TypeDesc::AGGREGATE( view.type.aggregate ) );
    const size_t pixelBytes = valueType.size() * names.size();
    const size_t rowBytes = pixelBytes * size_t( spec.width );
    const char *pixels = static_cast<const char *>( view.data );

    auto throwWriteFailure = [&]()
    {
        throw Exception( ( boost::format( "TavikImage::ImageWriter : Failed to write \"%s\", error = %s" ) %
                           target % output->geterror() )
                             .str() );
    };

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
        const Box2i fill = displayWindow.isEmpty() || dataWindow.isEmpty()
                               ? Box2i()
                               : Box2i( V2i( std::max( dataWindow.min.x, displayWindow.min.x ),
                                             std::max( dataWindow.min.y, displayWindow.min.y ) ),
                                        V2i( std::min( dataWindow.max.x, displayWindow.max.x ),
                                             std::min( dataWindow.max.y, displayWindow.max.y ) ) );
        const size_t dataRowBytes =
            dataWindow.isEmpty() ? 0
                                 : pixelBytes * size_t( int64_t( dataWindow.max.x ) - dataWindow.min.x + 1 );
        const int rowsPerChunk =
            int( std::max( size_t( 1 ), std::min( size_t( spec.height ), g_chunkBytes / rowBytes ) ) );
        std::vector<char> buffer( size_t( rowsPerChunk ) * rowBytes );
        for ( int row = 0; row < spec.height; row += rowsPerChunk )
        {
            const int rows = std::min( rowsPerChunk, spec.height - row );
            std::fill( buffer.begin(), buffer.end(), 0 );
            for ( int i = 0; i < rows; ++i )
            {
                const int y = spec.y + row + i;
                if ( fill.isEmpty() || y < fill.min.y || y > fill.max.y )
                {
                    continue;
                }
                const char *source = pixels + size_t( y - dataWindow.min.y ) * dataRowBytes +
                                     size_t( fill.min.x - dataWindow.min.x ) * pixelBytes;
                char *destination =
                    buffer.data() + size_t( i ) * rowBytes + size_t( fill.min.x - spec.x ) * pixelBytes;
                std::memcpy( destination, source, size_t( fill.max.x - fill.min.x + 1 ) * pixelBytes );
            }
            if ( !output->write_scanlines( spec.y + row, spec.y + row + rows, 0, valueType, buffer.data() ) )
            {
                throwWriteFailure();
            }
        }
    }

    if ( !output->close() )
    {
        throwWriteFailure();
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
      m_formatSettingsParameter( formatSettings() )
{
    parameters()->addParameter( m_channelNamesParameter );
    parameters()->addParameter( m_rawChannelsParameter );
    parameters()->addParameter( m_formatSettingsParameter );
}

ImageWriter::ImageWriter( ObjectPtr object, const std::string &fileName ) : ImageWriter()
{
    objectParameter()->setValue( object );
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
    const bool storesDisplayWindow = output->supports( "displaywindow" ) && formatName != "dpx";
    const bool dataWindowPath =
        storesDisplayWindow && dataWindow.min.x < dataWindow.max.x && dataWindow.min.y < dataWindow.max.y;

    ImageSpec spec( TypeDesc::UNKNOWN );
    spec.full_x = displayWindow.min.x;
    spec.full_y = displayWindow.min.y;
    spec.full_width = displayWindow.isEmpty() ? 1 : displayWindow.max.x - displayWindow.min.x + 1;
    spec.full_height = displayWindow.isEmpty() ? 1 : displayWindow.max.y - displayWindow.min.y + 1;
    const Box2i &specWindow = dataWindowPath ? dataWindow : displayWindow;
    spec.x = specWindow.min.x;
    spec.y = specWindow.min.y;
    spec.width = specWindow.isEmpty() ? 1 : specWindow.max.x - specWindow.min.x + 1;
    spec.height = specWindow.isEmpty() ? 1 : specWindow.max.y - specWindow.min.y + 1;

    // The image's own windows are what the file must state: a reader's "displayWindow" and
    // "dataWindow" entries would be taken by some outputs as the file's windows, describing pixels
    // that are no longer there after a crop.
    CompoundDataPtr metadata = image->blindData()->copy();
    for ( const char *name : { "oiio:ColorSpace", "oiio:Gamma", "oiio:UnassociatedAlpha", "fileFormat",
                               "dataType", "displayWindow", "dataWindow" } )
    {
        metadata->writable().erase( name );
    }
    setAttributes( spec, metadata.get(), "" );

    applyFormatSettings( spec, formatName, operands );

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
    selectChannels( image, output.get(), wanted ? wanted->readable() : std::vector<std::string>(), names );
    if ( names.empty() )
    {
        throw Exception( "TavikImage::ImageWriter : No valid channels were specified for the file format \"" +
                         formatName + "\"." );
    }

    spec.nchannels = int( names.size() );
    spec.channelnames = names;
    const Tavik::TypeId channelType = image->channels.begin()->second->typeId();
    for ( size_t i = 0; i < names.size(); ++i )
    {
        if ( image->channels.find( names[i] )->second->typeId() != channelType )
        {
            throw Exception( "TavikImage::ImageWriter : Image must have channels of the same type." );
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

    const std::filesystem::path parent = std::filesystem::path( target ).parent_path();
    if ( !parent.empty() )
    {
        std::filesystem::create_directories( parent );
    }

    TemporaryFile temporary( target );
    try
    {
        writePixels( image, output.get(), spec, target, temporary.path(), names, channelType, dataWindowPath,
                     operands );
    }
    catch ( ... )
    {
        // Closed before the unfinished file is removed, so nothing is written after the removal.
        output.reset();
        throw;
    }
    output.reset();
    temporary.commit();
}

} // namespace TavikImage
