// The helpers the commands of tavik-image share (declared in tavik-image.h): reading and writing
// images, the writer's format settings, option values and JSON of framework data.
#include "tavik-image.h"

#include "Tavik/CompoundParameter.h"
#include "Tavik/DespatchTypedData.h"
#include "Tavik/Exception.h"
#include "Tavik/NumericParameter.h"
#include "Tavik/Reader.h"
#include "Tavik/SimpleTypedData.h"
#include "Tavik/TypedParameter.h"
#include "Tavik/VectorTypedData.h"
#include "Tavik/Writer.h"

#include <OpenImageIO/imageio.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>

using namespace Imath;
using namespace Tavik;
using namespace TavikImage;
using nlohmann::json;

namespace TavikImageTool
{

namespace
{

template <typename T>
T *parameterOf( Parameterised *owner, const std::string &name, const std::string &fileName,
                const std::string &option )
{
    T *parameter = owner->parameters()->parameter<T>( name );
    if ( !parameter )
    {
        throw Error( std::string( "the " ) + owner->typeName() + " for \"" + fileName + "\" has no \"" +
                     name + "\" setting, which " + option + " needs" );
    }
    return parameter;
}

// The data type names the writer knows for any format.
const std::vector<std::string> &writerDataTypes()
{
    static const std::vector<std::string> names = { "int8",   "int16",  "int32", "int64", "uint8", "uint16",
                                                    "uint32", "uint64", "half",  "float", "double" };
    return names;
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

// Sets a string setting of a format's entry: an existing child takes a preset's value or name (its
// presets are what the writer offers), a missing one is added.
void setStringSetting( CompoundParameter *entry, const std::string &format, const std::string &name,
                       const std::string &value, const std::string &what, const std::string &description )
{
    StringParameter *parameter = entry->parameter<StringParameter>( name );
    if ( !parameter )
    {
        entry->addParameter( new StringParameter( name, description, value ) );
        return;
    }
    std::vector<std::string> offered;
    for ( const Parameter::Preset &preset : parameter->getPresets() )
    {
        const StringData *presetValue = runTimeCast<const StringData>( preset.second.get() );
        if ( !presetValue )
        {
            continue;
        }
        if ( preset.first == value || presetValue->readable() == value )
        {
            parameter->setTypedValue( presetValue->readable() );
            return;
        }
        offered.push_back( presetValue->readable() );
    }
    if ( parameter->presetsOnly() && !offered.empty() )
    {
        throw Error( "the writer does not know the " + what + " \"" + value + "\" for " + format +
                     " files (it knows " + joined( offered ) + ")" );
    }
    parameter->setTypedValue( value );
}

} // namespace

CLI::App *addCommand( CLI::App &app, const std::string &name, const std::string &description )
{
    return app.add_subcommand( name, description );
}

TavikImage::ImagePrimitivePtr readImage( const std::string &fileName, const ReadOptions &options )
{
    ReaderPtr reader = Reader::create( fileName );
    if ( !options.channels.empty() )
    {
        parameterOf<StringVectorParameter>( reader.get(), "channels", fileName, "--channels" )
            ->setTypedValue( options.channels );
    }
    if ( options.raw )
    {
        parameterOf<BoolParameter>( reader.get(), "rawChannels", fileName, "--raw" )->setTypedValue( true );
    }
    if ( options.hasMipLevel )
    {
        parameterOf<IntParameter>( reader.get(), "miplevel", fileName, "--miplevel" )
            ->setNumericValue( options.mipLevel );
    }
    ObjectPtr object = reader->read();
    ImagePrimitivePtr image = runTimeCast<ImagePrimitive>( object );
    if ( !image )
    {
        throw Error( "\"" + fileName + "\" holds " + ( object ? object->typeName() : "nothing" ) +
                     ", not an image" );
    }
    return image;
}

void addWriteOptions( CLI::App *command, WriteOptions &options )
{
    command->add_option( "--data-type", options.dataType,
                         "Pixel data type of the output: for OpenEXR half (default), float or double; "
                         "for other formats int8 to uint64, half, float or double" );
    command->add_option( "--compression", options.compression,
                         "Compression of the output, a name of its format (OpenEXR: none, rle, zips "
                         "(default), zip, piz, pxr24, b44, b44a, dwaa, dwab)" );
    command->add_option( "--quality", options.quality, "JPEG quality, 0 to 100 (default 100)" )
        ->check( CLI::Range( 0, 100 ) );
}

std::string outputFormatName( const std::string &fileName )
{
    std::unique_ptr<OIIO::ImageOutput> output = OIIO::ImageOutput::create( fileName );
    // A failed lookup leaves OpenImageIO's global error set; the writer reports it itself.
    OIIO::geterror();
    return output ? output->format_name() : std::string();
}

void applyFormatSettings( Tavik::Parameterised *writer, const std::string &format,
                          const WriteOptions &options )
{
    if ( options.dataType.empty() && options.compression.empty() && options.quality < 0 )
    {
        return;
    }
    CompoundParameter *settings = writer->parameters()->parameter<CompoundParameter>( "formatSettings" );
    if ( !settings || format.empty() )
    {
        throw Error( std::string( "the " ) + writer->typeName() +
                     " has no format settings, so --data-type, --compression and --quality do not apply" );
    }
    CompoundParameter *entry = settings->parameter<CompoundParameter>( format );
    if ( !entry )
    {
        if ( !options.dataType.empty() )
        {
            const std::vector<std::string> &known = writerDataTypes();
            if ( std::find( known.begin(), known.end(), options.dataType ) == known.end() )
            {
                throw Error( "the writer does not know the data type \"" + options.dataType +
                             "\" (it knows " + joined( known ) + ")" );
            }
        }
        CompoundParameterPtr added = new CompoundParameter( format, format + " settings" );
        settings->addParameter( added );
        entry = added.get();
    }
    if ( !options.dataType.empty() )
    {
        setStringSetting( entry, format, "dataType", options.dataType, "data type",
                          "Format of the data to write" );
    }
    if ( !options.compression.empty() )
    {
        setStringSetting( entry, format, "compression", options.compression, "compression",
                          format + " compression" );
    }
    if ( options.quality >= 0 )
    {
        IntParameter *quality = entry->parameter<IntParameter>( "quality" );
        if ( !quality )
        {
            throw Error( "the writer has no quality setting for " + format + " files" );
        }
        quality->setValidatedValue( new IntData( options.quality ) );
    }
}

void writeImage( const TavikImage::ImagePrimitivePtr &image, const std::string &fileName,
                 const WriteOptions &options )
{
    WriterPtr writer = Writer::create( image, fileName );
    const bool hasSettings =
        !options.dataType.empty() || !options.compression.empty() || options.quality >= 0;
    applyFormatSettings( writer.get(), hasSettings ? outputFormatName( fileName ) : std::string(), options );
    if ( options.raw )
    {
        parameterOf<BoolParameter>( writer.get(), "rawChannels", fileName, "--raw" )->setTypedValue( true );
    }
    writer->write();
}

std::vector<std::string> splitList( const std::string &text, char separator )
{
    std::vector<std::string> items;
    std::string::size_type start = 0;
    while ( true )
    {
        const std::string::size_type end = text.find( separator, start );
        items.push_back( text.substr( start, end == std::string::npos ? std::string::npos : end - start ) );
        if ( end == std::string::npos )
        {
            return items;
        }
        start = end + 1;
    }
}

std::vector<std::string> parseNames( const std::string &option, const std::string &text )
{
    std::vector<std::string> names = splitList( text );
    for ( const std::string &name : names )
    {
        if ( name.empty() )
        {
            throw Error( option + ": \"" + text + "\" holds an empty name" );
        }
    }
    return names;
}

double parseNumber( const std::string &option, const std::string &text )
{
    const char *begin = text.c_str();
    char *end = nullptr;
    errno = 0;
    const double value = std::strtod( begin, &end );
    if ( text.empty() || end != begin + text.size() || errno == ERANGE || !std::isfinite( value ) )
    {
        throw Error( option + ": \"" + text + "\" is not a finite number" );
    }
    return value;
}

int parseInt( const std::string &option, const std::string &text )
{
    const char *begin = text.c_str();
    char *end = nullptr;
    errno = 0;
    const long value = std::strtol( begin, &end, 10 );
    if ( text.empty() || end != begin + text.size() || errno == ERANGE || value < INT32_MIN ||
         value > INT32_MAX )
    {
        throw Error( option + ": \"" + text + "\" is not an integer" );
    }
    return int( value );
}

std::vector<double> parseNumbers( const std::string &option, const std::string &text, size_t count )
{
    const std::vector<std::string> items = splitList( text );
    if ( items.size() != count )
    {
        throw Error( option + " takes " + std::to_string( count ) + " comma-separated numbers, not \"" +
                     text + "\"" );
    }
    std::vector<double> values;
    for ( const std::string &item : items )
    {
        values.push_back( parseNumber( option, item ) );
    }
    return values;
}

std::vector<int> parseInts( const std::string &option, const std::string &text, size_t count )
{
    const std::vector<std::string> items = splitList( text );
    if ( items.size() != count )
    {
        throw Error( option + " takes " + std::to_string( count ) + " comma-separated integers, not \"" +
                     text + "\"" );
    }
    std::vector<int> values;
    for ( const std::string &item : items )
    {
        values.push_back( parseInt( option, item ) );
    }
    return values;
}

std::string floatText( float value )
{
    if ( std::isnan( value ) )
    {
        return "nan";
    }
    if ( std::isinf( value ) )
    {
        return value < 0 ? "-inf" : "inf";
    }
    char buffer[32];
    for ( int precision = 6; precision <= 9; ++precision )
    {
        std::snprintf( buffer, sizeof( buffer ), "%.*g", precision, double( value ) );
        if ( std::strtof( buffer, nullptr ) == value )
        {
            break;
        }
    }
    return buffer;
}

nlohmann::json floatJson( float value )
{
    if ( !std::isfinite( value ) )
    {
        return nullptr;
    }
    // Through the shortest decimal, so that 0.1f prints as 0.1 and not as the double nearest to it.
    return std::strtod( floatText( value ).c_str(), nullptr );
}

namespace
{

bool holdsObject( const json &value )
{
    if ( value.is_object() )
    {
        return true;
    }
    if ( value.is_array() )
    {
        for ( const json &element : value )
        {
            if ( holdsObject( element ) )
            {
                return true;
            }
        }
    }
    return false;
}

} // namespace

std::string prettyJson( const nlohmann::json &value, int indent )
{
    const std::string inner( size_t( indent + 2 ), ' ' );
    const std::string outer( size_t( indent ), ' ' );
    if ( value.is_object() && !value.empty() )
    {
        std::string text = "{\n";
        bool first = true;
        for ( auto member = value.begin(); member != value.end(); ++member )
        {
            text += ( first ? "" : ",\n" ) + inner + json( member.key() ).dump() + ": " +
                    prettyJson( member.value(), indent + 2 );
            first = false;
        }
        return text + "\n" + outer + "}";
    }
    if ( value.is_array() && holdsObject( value ) )
    {
        std::string text = "[\n";
        bool first = true;
        for ( const json &element : value )
        {
            text += ( first ? "" : ",\n" ) + inner + prettyJson( element, indent + 2 );
            first = false;
        }
        return text + "\n" + outer + "]";
    }
    return value.dump();
}

std::string boxText( const Imath::Box2i &box )
{
    if ( box.isEmpty() )
    {
        return "empty";
    }
    std::ostringstream s;
    s << "(" << box.min.x << ", " << box.min.y << ") - (" << box.max.x << ", " << box.max.y << ")";
    return s.str();
}

namespace
{

// One overload per value type that framework data holds; all are declared before the templates
// that call them on their elements.
json value( bool v );
json value( float v );
json value( double v );
json value( half v );
json value( const std::string &v );
json value( const Imf::TimeCode &v );
json value( const CompoundDataMap &v );
json value( const std::vector<bool> &v );
template <typename T> std::enable_if_t<std::is_integral<T>::value, json> value( T v );
template <typename T> json value( const Vec2<T> &v );
template <typename T> json value( const Vec3<T> &v );
template <typename T> json value( const Color3<T> &v );
template <typename T> json value( const Color4<T> &v );
template <typename T> json value( const Box<Vec2<T>> &v );
template <typename T> json value( const Box<Vec3<T>> &v );
template <typename T> json value( const Matrix33<T> &v );
template <typename T> json value( const Matrix44<T> &v );
template <typename X, typename Y> json value( const Spline<X, Y> &v );
template <typename T> json value( const std::vector<T> &v );

json value( bool v )
{
    return v;
}

json value( float v )
{
    return floatJson( v );
}

json value( double v )
{
    return std::isfinite( v ) ? json( v ) : json( nullptr );
}

json value( half v )
{
    return floatJson( float( v ) );
}

json value( const std::string &v )
{
    return v;
}

json value( const Imf::TimeCode &v )
{
    char text[16];
    std::snprintf( text, sizeof( text ), "%02d:%02d:%02d:%02d", v.hours(), v.minutes(), v.seconds(),
                   v.frame() );
    return text;
}

json value( const CompoundDataMap &v )
{
    json object = json::object();
    for ( const auto &member : v )
    {
        object[member.first.string()] = toJson( member.second.get() );
    }
    return object;
}

json value( const std::vector<bool> &v )
{
    json array = json::array();
    for ( bool b : v )
    {
        array.push_back( b );
    }
    return array;
}

template <typename T> std::enable_if_t<std::is_integral<T>::value, json> value( T v )
{
    if constexpr ( std::is_signed<T>::value )
    {
        return json( int64_t( v ) );
    }
    else
    {
        return json( uint64_t( v ) );
    }
}

template <typename T> json value( const Vec2<T> &v )
{
    return json::array( { value( v.x ), value( v.y ) } );
}

template <typename T> json value( const Vec3<T> &v )
{
    return json::array( { value( v.x ), value( v.y ), value( v.z ) } );
}

template <typename T> json value( const Color3<T> &v )
{
    return json::array( { value( v.x ), value( v.y ), value( v.z ) } );
}

template <typename T> json value( const Color4<T> &v )
{
    return json::array( { value( v.r ), value( v.g ), value( v.b ), value( v.a ) } );
}

template <typename T> json value( const Box<Vec2<T>> &v )
{
    return json::array( { value( v.min ), value( v.max ) } );
}

template <typename T> json value( const Box<Vec3<T>> &v )
{
    return json::array( { value( v.min ), value( v.max ) } );
}

template <typename T> json value( const Matrix33<T> &v )
{
    json rows = json::array();
    for ( int i = 0; i < 3; ++i )
    {
        rows.push_back( json::array( { value( v[i][0] ), value( v[i][1] ), value( v[i][2] ) } ) );
    }
    return rows;
}

template <typename T> json value( const Matrix44<T> &v )
{
    json rows = json::array();
    for ( int i = 0; i < 4; ++i )
    {
        rows.push_back(
            json::array( { value( v[i][0] ), value( v[i][1] ), value( v[i][2] ), value( v[i][3] ) } ) );
    }
    return rows;
}

template <typename X, typename Y> json value( const Spline<X, Y> &v )
{
    json points = json::array();
    for ( const auto &point : v.points )
    {
        points.push_back( json::array( { value( point.first ), value( point.second ) } ) );
    }
    json basis = json::array();
    for ( int i = 0; i < 4; ++i )
    {
        for ( int j = 0; j < 4; ++j )
        {
            basis.push_back( value( v.basis.matrix[i][j] ) );
        }
    }
    return json{ { "basis", basis }, { "step", v.basis.step }, { "points", points } };
}

template <typename T> json value( const std::vector<T> &v )
{
    json array = json::array();
    for ( const T &element : v )
    {
        array.push_back( value( element ) );
    }
    return array;
}

struct DataToJson
{
    typedef json ReturnType;

    template <typename T> json operator()( const T *data ) { return value( data->readable() ); }
};

} // namespace

nlohmann::json toJson( const Tavik::Data *data )
{
    if ( !data )
    {
        return nullptr;
    }
    try
    {
        DataToJson toJson;
        return despatchTypedData<DataToJson, TypeTraits::IsTypedData, DespatchTypedDataIgnoreError>( data,
                                                                                                     toJson );
    }
    catch ( const Tavik::Exception & )
    {
        // Data of a class the despatch does not know (a host's own) is named rather than shown.
        return std::string( "<" ) + data->typeName() + ">";
    }
}

} // namespace TavikImageTool
