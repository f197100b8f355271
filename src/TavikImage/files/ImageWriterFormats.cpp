// The writer's knowledge of formats: the data types each format holds and the checked setting of
// "formatSettings", so that a caller learns what a format cannot do instead of having it ignored.
#include "TavikImage/ImageWriter.h"

#include "Tavik/Exception.h"
#include "Tavik/NumericParameter.h"
#include "Tavik/CompoundParameter.h"
#include "Tavik/SimpleTypedData.h"
#include "Tavik/TypedParameter.h"

#include "ImageWriterDataTypes.h"
#include "TavikImage/OpenImageIOAlgo.h"

#include <OpenImageIO/imageio.h>

#include <algorithm>
#include <cstring>
#include <memory>

using namespace Tavik;

namespace TavikImage
{

namespace ImageWriterDataTypes
{

const std::vector<DataType> &known()
{
    using OIIO::TypeDesc;
    static const std::vector<DataType> types = {
        { "int8", TypeDesc::INT8, false, true, 8 },       { "int16", TypeDesc::INT16, false, true, 16 },
        { "int32", TypeDesc::INT32, false, true, 32 },    { "int64", TypeDesc::INT64, false, true, 64 },
        { "uint8", TypeDesc::UINT8, false, false, 8 },    { "uint10", TypeDesc::UINT16, false, false, 10 },
        { "uint12", TypeDesc::UINT16, false, false, 12 }, { "uint16", TypeDesc::UINT16, false, false, 16 },
        { "uint32", TypeDesc::UINT32, false, false, 32 }, { "uint64", TypeDesc::UINT64, false, false, 64 },
        { "half", TypeDesc::HALF, true, true, 11 },       { "float", TypeDesc::FLOAT, true, true, 24 },
        { "double", TypeDesc::DOUBLE, true, true, 53 },
    };
    return types;
}

const DataType *find( const std::string &name )
{
    for ( const DataType &type : known() )
    {
        if ( type.name == name )
        {
            return &type;
        }
    }
    return nullptr;
}

} // namespace ImageWriterDataTypes

namespace
{

const std::string g_prefix = "TavikImage::ImageWriter : ";

// Every data type name the writer knows, narrowest first within each kind.
const std::vector<std::string> &knownDataTypes()
{
    static const std::vector<std::string> names = []
    {
        std::vector<std::string> result;
        for ( const ImageWriterDataTypes::DataType &type : ImageWriterDataTypes::known() )
        {
            result.push_back( type.name );
        }
        return result;
    }();
    return names;
}

// What OpenImageIO's outputs of this version store without converting, narrowest first; a format
// missing here gets every type, and OpenImageIO converts to what the format holds.
const std::vector<std::string> *heldDataTypes( const std::string &format )
{
    static const std::vector<std::pair<std::string, std::vector<std::string>>> table = {
        // OpenEXR has no double pixels: OpenImageIO writes them as float.
        { "openexr", { "half", "float" } },
        { "tiff", { "uint8", "uint16", "float" } },
        { "dpx", { "uint8", "uint10", "uint12", "uint16" } },
        { "png", { "uint8", "uint16" } },
        { "jpeg", { "uint8" } },
        { "jpeg2000", { "uint8", "uint16" } },
        { "bmp", { "uint8" } },
        { "gif", { "uint8" } },
        { "webp", { "uint8" } },
        { "targa", { "uint8" } },
        { "ico", { "uint8" } },
        { "heif", { "uint8" } },
        { "pnm", { "uint8", "uint16" } },
        { "sgi", { "uint8", "uint16" } },
        { "iff", { "uint8", "uint16" } },
        { "rla", { "uint8", "uint16", "float" } },
        { "fits", { "uint8", "int16", "int32", "float", "double" } },
        { "hdr", { "float" } },
        { "zfile", { "float" } },
    };
    for ( const auto &entry : table )
    {
        if ( entry.first == format )
        {
            return &entry.second;
        }
    }
    return nullptr;
}

using ImageWriterDataTypes::DataType;

// True when every value of `source` is a value of `target`.
bool holds( const DataType &target, const DataType &source )
{
    if ( source.floating )
    {
        return target.floating && target.bits >= source.bits;
    }
    // Integers of n bits (n - 1 and a sign for signed ones) need n significant bits.
    const int sourceBits = source.isSigned ? source.bits - 1 : source.bits;
    if ( target.floating )
    {
        return target.bits >= sourceBits;
    }
    if ( source.isSigned && !target.isSigned )
    {
        return false;
    }
    return ( target.isSigned ? target.bits - 1 : target.bits ) >= sourceBits;
}

std::string joined( const std::vector<std::string> &names )
{
    std::string result;
    for ( const std::string &name : names )
    {
        result += ( result.empty() ? "" : ", " ) + name;
    }
    return result;
}

// The value of a string setting for `given`, the name or the value of one of its presets; `given`
// itself when the setting has no presets; empty when it has presets but none matches, with the
// offered values in `offered`.
std::string presetValue( const StringParameter *parameter, const std::string &given,
                         std::vector<std::string> &offered )
{
    offered.clear();
    for ( const Parameter::Preset &preset : parameter->getPresets() )
    {
        const StringData *value = runTimeCast<const StringData>( preset.second.get() );
        if ( !value )
        {
            continue;
        }
        if ( preset.first == given || value->readable() == given )
        {
            return value->readable();
        }
        offered.push_back( value->readable() );
    }
    return offered.empty() ? given : std::string();
}

StringParameter::PresetsContainer namedAsValues( const std::vector<std::string> &values )
{
    StringParameter::PresetsContainer presets;
    for ( const std::string &value : values )
    {
        presets.emplace_back( value, value );
    }
    return presets;
}

// The "dataType" default of the writer's own settings for the format, when it has one and that
// default is a type the format holds in a logarithmic encoding; empty otherwise.
std::string defaultDataType( const std::string &formatName )
{
    ImageWriterPtr writer = new ImageWriter;
    const CompoundParameter *entry =
        writer->formatSettingsParameter()->parameter<CompoundParameter>( formatName );
    const StringParameter *dataType = entry ? entry->parameter<StringParameter>( "dataType" ) : nullptr;
    if ( !dataType )
    {
        return std::string();
    }
    const std::string name = dataType->typedDefaultValue();
    const DataType *type = ImageWriterDataTypes::find( name );
    if ( !type || type->floating )
    {
        return std::string();
    }
    OIIO::ImageSpec spec( 1, 1, 3, OIIO::TypeDesc( type->storage ) );
    spec.attribute( "oiio:BitsPerSample", type->bits );
    const std::string linear = OpenImageIOAlgo::colorSpace( "", spec );
    const std::string encoded = OpenImageIOAlgo::colorSpace( formatName, spec );
    const std::string logarithmic = OpenImageIOAlgo::colorSpace( "cineon", spec );
    return encoded == logarithmic && encoded != linear ? name : std::string();
}

} // namespace

std::string ImageWriter::formatName( const std::string &fileName )
{
    std::unique_ptr<OIIO::ImageOutput> output = OIIO::ImageOutput::create( fileName );
    // A failed lookup leaves OpenImageIO's error set, which would surface in an unrelated later call.
    OIIO::geterror();
    return output ? output->format_name() : std::string();
}

std::vector<std::string> ImageWriter::dataTypes( const std::string &formatName )
{
    const std::vector<std::string> *held = heldDataTypes( formatName );
    if ( held )
    {
        return *held;
    }
    std::vector<std::string> all;
    for ( const std::string &name : knownDataTypes() )
    {
        // The bit depths between byte sizes are DPX's alone.
        if ( name != "uint10" && name != "uint12" )
        {
            all.push_back( name );
        }
    }
    return all;
}

std::string ImageWriter::dataTypeFor( const std::string &formatName, const std::string &sourceType )
{
    const DataType *source = ImageWriterDataTypes::find( sourceType );
    if ( !source )
    {
        return std::string();
    }
    const std::vector<std::string> held = dataTypes( formatName );
    std::string best;
    int bestStorage = 0;
    for ( const std::string &name : held )
    {
        const DataType *target = ImageWriterDataTypes::find( name );
        if ( !target || !holds( *target, *source ) )
        {
            continue;
        }
        // The depths between byte sizes count as their own depth, so DPX's uint10 is narrower than uint16.
        const int storage =
            target->floating ? int( OIIO::TypeDesc( target->storage ).size() * 8 ) : target->bits;
        if ( best.empty() || storage < bestStorage )
        {
            best = name;
            bestStorage = storage;
        }
    }
    if ( best.empty() && source->floating )
    {
        // Scene-linear values clip in any integer type that holds display values; a format whose own
        // default is a logarithmic encoding (DPX's 10-bit Cineon codes, to about 13.5) keeps them.
        best = defaultDataType( formatName );
    }
    if ( best.empty() && !held.empty() )
    {
        best = held.back();
    }
    return best;
}

void ImageWriter::setFormatSettings( const FormatSettings &settings )
{
    if ( settings.dataType.empty() && settings.compression.empty() && settings.quality < 0 )
    {
        return;
    }
    const std::string format = formatName( fileName() );
    if ( format.empty() )
    {
        throw InvalidArgumentException( g_prefix + "no format writes \"" + fileName() +
                                        "\", so format settings do not apply" );
    }
    CompoundParameter *entry = m_formatSettingsParameter->parameter<CompoundParameter>( format );
    std::vector<std::string> offered;

    // Everything is checked before anything is set, so that a refused call changes nothing.
    std::string dataType;
    StringParameter *dataTypeParameter = entry ? entry->parameter<StringParameter>( "dataType" ) : nullptr;
    if ( !settings.dataType.empty() )
    {
        dataType = dataTypeParameter ? presetValue( dataTypeParameter, settings.dataType, offered )
                                     : settings.dataType;
        const std::vector<std::string> &known = knownDataTypes();
        const std::string checked = dataType.empty() ? settings.dataType : dataType;
        if ( std::find( known.begin(), known.end(), checked ) == known.end() )
        {
            throw InvalidArgumentException( g_prefix + "the writer does not know the data type \"" +
                                            settings.dataType + "\" (it knows " + joined( known ) + ")" );
        }
        const std::vector<std::string> held = dataTypes( format );
        if ( dataType.empty() || std::find( held.begin(), held.end(), dataType ) == held.end() )
        {
            throw InvalidArgumentException( g_prefix + format + " files cannot hold the data type \"" +
                                            settings.dataType + "\" (they hold " + joined( held ) + ")" );
        }
    }

    std::string compression;
    StringParameter *compressionParameter =
        entry ? entry->parameter<StringParameter>( "compression" ) : nullptr;
    if ( !settings.compression.empty() )
    {
        if ( !compressionParameter )
        {
            throw InvalidArgumentException( g_prefix + "the writer has no compression setting for " + format +
                                            " files" );
        }
        compression = presetValue( compressionParameter, settings.compression, offered );
        if ( compression.empty() )
        {
            throw InvalidArgumentException( g_prefix + "the writer does not know the compression \"" +
                                            settings.compression + "\" for " + format + " files (it knows " +
                                            joined( offered ) + ")" );
        }
    }

    IntParameter *qualityParameter = entry ? entry->parameter<IntParameter>( "quality" ) : nullptr;
    if ( settings.quality >= 0 )
    {
        if ( !qualityParameter )
        {
            throw InvalidArgumentException( g_prefix + "the writer has no quality setting for " + format +
                                            " files" );
        }
        if ( settings.quality > 100 )
        {
            throw InvalidArgumentException( g_prefix + "the quality " + std::to_string( settings.quality ) +
                                            " is outside 0 to 100" );
        }
    }

    if ( !dataType.empty() )
    {
        if ( !entry )
        {
            CompoundParameterPtr added = new CompoundParameter( format, format + " settings", nullptr, true );
            m_formatSettingsParameter->addParameter( added );
            entry = added.get();
        }
        if ( !dataTypeParameter )
        {
            StringParameterPtr added =
                new StringParameter( "dataType", "Format of the data to write", dataType,
                                     namedAsValues( dataTypes( format ) ), /* presetsOnly = */ true );
            entry->addParameter( added );
            dataTypeParameter = added.get();
        }
        dataTypeParameter->setTypedValue( dataType );
    }
    if ( !compression.empty() )
    {
        compressionParameter->setTypedValue( compression );
    }
    if ( settings.quality >= 0 )
    {
        qualityParameter->setNumericValue( settings.quality );
    }
}

} // namespace TavikImage
