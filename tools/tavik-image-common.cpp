// The helpers the commands of tavik-image share (declared in tavik-image-common.h): reading and writing
// images, the writer's format settings, option values and JSON of framework data.
#include "tavik-image-common.h"

#include "Tavik/CompoundParameter.h"
#include "Tavik/DespatchTypedData.h"
#include "Tavik/Exception.h"
#include "Tavik/NumericParameter.h"
#include "Tavik/Reader.h"
#include "Tavik/SimpleTypedData.h"
#include "Tavik/TypedParameter.h"
#include "Tavik/VectorTypedData.h"
#include "Tavik/ScaledDataConversion.h"
#include "Tavik/Writer.h"
#include "TavikImage/ImageWriter.h"

#include <algorithm>
#include <filesystem>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <type_traits>

using namespace Imath;
using namespace Tavik;
using namespace TavikImage;
using nlohmann::json;

namespace TavikImageTool
{

namespace
{

// Looks up a setting on a reader or writer by name and type. Not each format's class has every
// setting, so a null result becomes an Error naming the class, the file and the command line
// option that asked for it; callers can use the returned pointer without testing it.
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

// The image with each channel of a type that no file holds (16- and 64-bit integers) as float; the
// writer judges the rest.
ConstImagePrimitivePtr withStorableChannels( const ImagePrimitive *image )
{
    // Stays null until a channel needs converting, so an image that can be written as it stands is
    // returned itself, without a copy. The loop walks the channels of the source image and changes
    // those of the copy, which keeps the iteration valid.
    ImagePrimitivePtr result;
    for ( const auto &channel : image->channels )
    {
        const Data *data = channel.second.get();
        // Null channels and those that fail channelValid are left in place unconverted, so that
        // the writer sees them and reports on them.
        if ( !data || ImageWriter::canWriteChannelType( data->typeId() ) || !image->channelValid( data ) )
        {
            continue;
        }
        if ( !result )
        {
            result = image->copy();
        }
        result->channels[channel.first] = boost::const_pointer_cast<FloatVectorData>( floatChannel( data ) );
    }
    return result ? ConstImagePrimitivePtr( result ) : ConstImagePrimitivePtr( image );
}

} // namespace

// Puts a text on one line. A run of line breaks, in which "\r\n" counts once, becomes a single
// space, and spaces and tabs at the end are dropped: "a\r\n\nb\n" gives "a b". Blanks beside a
// break inside the text stay, so "a \n b" keeps three spaces.
std::string foldLines( const std::string &text )
{
    std::string result;
    result.reserve( text.size() );
    bool inBreak = false;
    for ( char c : text )
    {
        if ( c == '\n' || c == '\r' )
        {
            if ( !inBreak )
            {
                result += ' ';
            }
            inBreak = true;
            continue;
        }
        inBreak = false;
        result += c;
    }
    while ( !result.empty() && ( result.back() == ' ' || result.back() == '\t' ) )
    {
        result.pop_back();
    }
    return result;
}

// Joins prefix, folded message and newline before writing, so that each error is exactly one line
// on standard error, whatever breaks the message holds.
void printError( const std::string &message )
{
    const std::string line = "tavik-image: " + foldLines( message ) + "\n";
    std::fputs( line.c_str(), stderr );
    std::fflush( stderr );
}

// Returns the arguments last first, without the program name, which is the order CLI11's parse
// expects of a vector.
std::vector<std::string> parseArguments( int argc, char **argv )
{
    std::vector<std::string> arguments;
    for ( int i = argc - 1; i >= 1; --i )
    {
        const std::string argument = argv[i];
        // Matches "--name=" where the only '=' is the last character and the name has at least one
        // character. "--channels=" is split into "--channels" and an empty value, so the option
        // gets an empty string of its own; "--x=a=" and "--=" are passed on whole.
        if ( argument.size() > 3 && argument.compare( 0, 2, "--" ) == 0 && argument.back() == '=' &&
             argument.find( '=' ) == argument.size() - 1 )
        {
            // The list is in reverse, so the value goes in before the option it belongs to.
            arguments.push_back( std::string() );
            arguments.push_back( argument.substr( 0, argument.size() - 1 ) );
            continue;
        }
        arguments.push_back( argument );
    }
    return arguments;
}

CLI::App *addCommand( CLI::App &app, const std::string &name, const std::string &description )
{
    return app.add_subcommand( name, description );
}

// Binds the options to the fields of the caller's ReadOptions, which CLI11 fills in during
// parsing; the object must therefore outlive this call and still exist when the command runs.
void addSubimageOption( CLI::App *command, ReadOptions &options )
{
    command->add_option( "--subimage", options.subimage,
                         "The part of a multi-part file to read, by number from 0 or by name (default the "
                         "first; only one part is read)" );
    command->add_flag( "--flatten", options.flatten,
                       "Read deep data flattened: each pixel's samples composited front to back into one "
                       "value per channel" );
}

namespace
{

// The number of the part `wanted` names, by number or name.
int subimageIndex( Reader *reader, const std::string &fileName, const std::string &wanted )
{
    const ConstCompoundObjectPtr header = reader->readHeader();
    const StringVectorData *parts = header->member<StringVectorData>( "subimages" );
    // A file whose header lists no parts is treated as having one unnamed part, so "0" is accepted
    // for it and any other text is refused.
    const std::vector<std::string> names = parts ? parts->readable() : std::vector<std::string>( 1 );
    std::string list;
    for ( size_t i = 0; i < names.size(); ++i )
    {
        list += ( i ? ", " : "" ) + std::to_string( i ) + ( names[i].empty() ? "" : " \"" + names[i] + "\"" );
    }
    // Names are tried before numbers: if part 0 is named "1", then "1" selects part 0. Where two
    // parts share a name, the first is taken.
    for ( size_t i = 0; i < names.size(); ++i )
    {
        if ( !names[i].empty() && names[i] == wanted )
        {
            return int( i );
        }
    }
    const bool numeric = !wanted.empty() && wanted.find_first_not_of( "0123456789" ) == std::string::npos;
    // At most eight digits reach std::stoi, and 99999999 fits an int, so the conversion cannot
    // throw. A longer number is refused even if it is only padded with zeros.
    if ( numeric && wanted.size() < 9 && size_t( std::stoi( wanted ) ) < names.size() )
    {
        return std::stoi( wanted );
    }
    throw Error( "--subimage: \"" + fileName + "\" has no part \"" + wanted + "\" (it has " + list + ")" );
}

} // namespace

// Sets on the reader just the settings that were asked for, so a format without, say, a "miplevel"
// setting still reads when no level is given. The part and the flattening are set before the
// header is read for the channel check, so that a header which depends on them describes what will
// be read.
TavikImage::ImagePrimitivePtr readImage( const std::string &fileName, const ReadOptions &options )
{
    ReaderPtr reader = Reader::create( fileName );
    if ( !options.subimage.empty() )
    {
        const int index = subimageIndex( reader.get(), fileName, options.subimage );
        parameterOf<IntParameter>( reader.get(), "subimage", fileName, "--subimage" )
            ->setNumericValue( index );
    }
    if ( options.flatten )
    {
        parameterOf<BoolParameter>( reader.get(), "flatten", fileName, "--flatten" )->setTypedValue( true );
    }

    if ( !options.channels.empty() )
    {
        // The reader passes over names the file lacks; asked for by name, they are an error.
        const ConstCompoundObjectPtr header = reader->readHeader();
        // If the header does not list channel names, the request goes to the reader unchecked.
        if ( const StringVectorData *names = header->member<StringVectorData>( "channelNames" ) )
        {
            const std::vector<std::string> &present = names->readable();
            for ( const std::string &name : options.channels )
            {
                if ( std::find( present.begin(), present.end(), name ) == present.end() )
                {
                    std::string list;
                    for ( const std::string &p : present )
                    {
                        list += ( list.empty() ? "" : ", " ) + p;
                    }
                    throw Error( "--channels: \"" + fileName + "\" has no channel \"" + name + "\" (it has " +
                                 ( list.empty() ? std::string( "none" ) : list ) + ")" );
                }
            }
        }
        parameterOf<StringVectorParameter>( reader.get(), "channels", fileName, "--channels" )
            ->setTypedValue( options.channels );
    }
    if ( options.raw )
    {
        parameterOf<BoolParameter>( reader.get(), "rawChannels", fileName, "--raw" )->setTypedValue( true );
    }
    if ( !options.colorSpace.empty() )
    {
        parameterOf<StringParameter>( reader.get(), "colorSpace", fileName, "--from-space" )
            ->setTypedValue( options.colorSpace );
    }
    // A separate flag tells whether a level was given, since 0 is a level that can be asked for.
    if ( options.hasMipLevel )
    {
        parameterOf<IntParameter>( reader.get(), "miplevel", fileName, "--miplevel" )
            ->setNumericValue( options.mipLevel );
    }
    ObjectPtr object = reader->read();
    // The cast gives null both when nothing was read and when the object is of another type; the
    // message below tells the two apart.
    ImagePrimitivePtr image = runTimeCast<ImagePrimitive>( object );
    if ( !image )
    {
        throw Error( "\"" + fileName + "\" holds " + ( object ? object->typeName() : "nothing" ) +
                     ", not an image" );
    }
    if ( image->channels.empty() && !options.flatten )
    {
        // Read as it is, a deep file gives an image without channels, which no command can use.
        const ConstCompoundObjectPtr header = reader->readHeader();
        const BoolData *deep = header->member<BoolData>( "deep" );
        // An image without channels that is not marked as deep is returned as it is, so callers
        // can still meet one.
        if ( deep && deep->readable() )
        {
            throw Error( "\"" + fileName + "\" holds deep data; --flatten reads it flattened" );
        }
    }
    return image;
}

// Binds the options to the caller's WriteOptions, which must live until the command has run. Only
// the quality is checked at parsing; the data type and compression names are passed on by
// writeImage to the image writer.
void addWriteOptions( CLI::App *command, WriteOptions &options )
{
    command->add_option( "--data-type", options.dataType,
                         "Pixel data type of the output: int8 to uint64, half, float or double as the "
                         "format holds them (OpenEXR: half or float; PNG: uint8 or uint16); by default "
                         "the input's type where the format holds it, else the nearest it does (float and "
                         "half to DPX: uint10, Cineon log); a type that clips the values is warned of" );
    command->add_option( "--compression", options.compression,
                         "Compression of the output, for formats that have a choice (OpenEXR: none, rle, "
                         "zips (default), zip, piz, pxr24, b44, b44a, dwaa, dwab; TIFF: none, lzw, jpeg, "
                         "zip (default), deflate, packbits)" );
    command->add_option( "--quality", options.quality, "JPEG quality, 0 to 100 (default 100)" )
        ->check( CLI::Range( 0, 100 ) );
    command->add_flag( "--make-dirs", options.makeDirectories,
                       "Make the output's directories when they do not exist (by default a missing one is "
                       "an error, so that a mistyped name makes nothing)" );
}

// Fails before any writing if the output's directory is missing. It makes no directory itself:
// with makeDirectories set it just skips the check. A bare name such as "out.exr" has an empty
// parent path and passes.
void checkOutputDirectory( const std::string &fileName, bool makeDirectories )
{
    const std::filesystem::path directory = std::filesystem::path( fileName ).parent_path();
    if ( makeDirectories || directory.empty() )
    {
        return;
    }
    std::error_code error;
    // A path that does not exist leaves the error code clear. If the query itself fails, for
    // example for lack of permission, the code is set and the matter is left to the writer, whose
    // own error will be nearer the truth than "does not exist".
    if ( !std::filesystem::exists( directory, error ) && !error )
    {
        throw Error( "the directory \"" + directory.string() + "\" of the output \"" + fileName +
                     "\" does not exist (--make-dirs makes it)" );
    }
}

// Works in a fixed order: check the directory, convert channels that no file holds, find a writer,
// put the settings on it, then write. Each refusal made here comes before write() is called.
void writeImage( const TavikImage::ImagePrimitivePtr &image, const std::string &fileName,
                 const WriteOptions &options )
{
    checkOutputDirectory( fileName, options.makeDirectories );
    ConstImagePrimitivePtr toWrite = withStorableChannels( image.get() );
    WriterPtr writer;
    try
    {
        // The registry takes a mutable object; the writer only reads it.
        writer = Writer::create( boost::const_pointer_cast<ImagePrimitive>( toWrite ), fileName );
    }
    catch ( const Tavik::Exception & )
    {
        // The registry says only that no writer takes the image; the image writer says why.
        if ( !ImageWriter::formatName( fileName ).empty() )
        {
            const std::string why = ImageWriter::refusal( toWrite, fileName );
            if ( !why.empty() )
            {
                throw Error( why );
            }
        }
        // Reached when the extension names no image format or refusal() gives no reason; the
        // registry's own exception is then passed on unchanged.
        throw;
    }
    ImageWriter *imageWriter = runTimeCast<ImageWriter>( writer.get() );
    // A negative quality means that none was given, so 0 counts as a setting.
    const bool hasSettings =
        !options.dataType.empty() || !options.compression.empty() || options.quality >= 0;
    // Another kind of writer may take the file too. Settings it cannot follow are an error and are
    // not silently dropped, while --raw and --to-space are tested further down by looking for the
    // parameter.
    if ( !imageWriter )
    {
        if ( hasSettings )
        {
            throw Error(
                std::string( "the " ) + writer->typeName() +
                " has no format settings, so --data-type, --compression and --quality do not apply" );
        }
    }
    else
    {
        ImageWriter::FormatSettings settings;
        settings.dataType = options.dataType;
        settings.compression = options.compression;
        settings.quality = options.quality;
        // Without --data-type the type follows the source: first sourceDataType, if the command
        // supplied one, then the "dataType" string in the image's blind data. If neither exists,
        // dataTypeFor gets an empty source name. It is looked up in the image as passed in, not in
        // the converted copy.
        if ( settings.dataType.empty() )
        {
            std::string source = options.sourceDataType;
            if ( source.empty() )
            {
                if ( const StringData *read = image->blindData()->member<StringData>( "dataType" ) )
                {
                    source = read->readable();
                }
            }
            settings.dataType = ImageWriter::dataTypeFor( ImageWriter::formatName( fileName ), source );
        }
        imageWriter->setFormatSettings( settings );
    }
    if ( options.raw )
    {
        parameterOf<BoolParameter>( writer.get(), "rawChannels", fileName, "--raw" )->setTypedValue( true );
    }
    if ( !options.colorSpace.empty() )
    {
        parameterOf<StringParameter>( writer.get(), "colorSpace", fileName, "--to-space" )
            ->setTypedValue( options.colorSpace );
    }
    writer->write();
}

// Keeps empty items, so the result has one item more than the text has separators: with a comma,
// "a,,b" gives "a", "" and "b", "a," gives "a" and "", and an empty text gives one empty item. The
// parsers below rely on this to notice missing values.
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

// Blanks are not trimmed, so in "R, G" the second name is " G". Since splitList returns an empty
// item for an empty text, that text is refused as well.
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

// Accepts what strtod reads, provided that it uses up the whole text: "1.5x" stops after three of
// four characters and is refused. Blanks in front are accepted, those behind are not.
double parseNumber( const std::string &option, const std::string &text )
{
    const char *begin = text.c_str();
    char *end = nullptr;
    // The C library sets errno on a range error but does not clear it on success, so an older
    // value would otherwise be taken for a failure.
    errno = 0;
    const double value = std::strtod( begin, &end );
    // The test for an empty text is needed because strtod then stops at the beginning, which is
    // also the end, and returns 0. "1e999" is caught by ERANGE; "inf" and "nan" are read without
    // error and are caught by isfinite.
    if ( text.empty() || end != begin + text.size() || errno == ERANGE || !std::isfinite( value ) )
    {
        throw Error( option + ": \"" + text + "\" is not a finite number" );
    }
    return value;
}

// Reads base 10 only, so "010" is 10 and "0x10" is refused at the 'x'. As in parseNumber, the
// whole text must be used up.
int parseInt( const std::string &option, const std::string &text )
{
    const char *begin = text.c_str();
    char *end = nullptr;
    errno = 0;
    const long value = std::strtol( begin, &end, 10 );
    // Where long has 64 bits, a value such as 3000000000 is read without ERANGE, so the 32-bit
    // limits are tested as well before the cast to int.
    if ( text.empty() || end != begin + text.size() || errno == ERANGE || value < INT32_MIN ||
         value > INT32_MAX )
    {
        throw Error( option + ": \"" + text + "\" is not an integer" );
    }
    return int( value );
}

// The text must hold exactly `count` items. Empty items count, so "1,,2" passes the test for three
// and is then refused by parseNumber, whose message shows the item at fault and not the whole
// list.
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

// The integer counterpart of parseNumbers: an item such as "1.5" is refused by parseInt and not
// rounded.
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

// Gives the shortest of the 6 to 9 digit forms that reads back as the same float. 0.1f is "0.1" at
// six digits, while 16777216 comes out as 1.67772e+07 and 1.677722e+07, which are other floats,
// before eight digits give it exactly.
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
    // Nine significant digits are enough to tell any two floats apart, so the last pass leaves a
    // correct text in the buffer even without the break.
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
    // JSON has no notation for NaN or infinity, so these become null; only floatText spells them
    // out.
    if ( !std::isfinite( value ) )
    {
        return nullptr;
    }
    // Through the shortest decimal, so that 0.1f prints as 0.1 and not as the double nearest to it.
    return std::strtod( floatText( value ).c_str(), nullptr );
}

namespace
{

// Searches nested arrays to any depth and stops at the first object. An empty object counts too.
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

// Spreads objects, and arrays with an object somewhere inside, over several lines, and leaves the
// rest compact, so {"a":[1,2]} takes three lines with "a": [1,2] in the middle. `indent` is the
// column of the line the value starts on; the opening bracket is not indented, because the caller
// has already written what stands before it.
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
            // The key is dumped as a JSON string so that quotes and control characters in it are
            // escaped.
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

namespace
{

// A channel as floats, with integers scaled to 0 to 1 as the library's readers and ops scale them.
struct ToFloat
{
    typedef ConstFloatVectorDataPtr ReturnType;

    template <typename T> ReturnType operator()( const T *data ) const
    {
        typedef typename T::ValueType::value_type Element;
        // The choice must be made at compile time: returning `data` would not compile for the
        // other element types.
        if constexpr ( std::is_same<Element, float>::value )
        {
            // Float data is returned itself and not copied, so the result can share its values
            // with the image; that is why the return type is const.
            return data;
        }
        else
        {
            const std::vector<Element> &in = data->readable();
            FloatVectorDataPtr result = new FloatVectorData();
            std::vector<float> &out = result->writable();
            out.resize( in.size() );
            const ScaledDataConversion<Element, float> convert;
            for ( size_t i = 0; i < in.size(); ++i )
            {
                out[i] = convert( in[i] );
            }
            return result;
        }
    }
};

} // namespace

// Picks the conversion by the run-time type of the data, for vectors of numbers only. Unlike
// toJson it does not test for null, so callers do that first, as withStorableChannels does.
Tavik::ConstFloatVectorDataPtr floatChannel( const Tavik::Data *data )
{
    ToFloat converter;
    return despatchTypedData<ToFloat, TypeTraits::IsNumericVectorTypedData, DespatchTypedDataExceptionError>(
        data, converter );
}

std::string boxText( const Imath::Box2i &box )
{
    // An empty Imath box holds extreme limits as its corners, which would print as meaningless
    // large numbers.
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
// bool is an integral type too, but for it the plain overload above is preferred to a template.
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
    // Like floatJson, gives null for a value that JSON cannot hold, but passes a finite double on
    // unchanged.
    return std::isfinite( v ) ? json( v ) : json( nullptr );
}

json value( half v )
{
    // Every half is exact as a float, and the digits are chosen to give back that float. The half
    // nearest to 0.1 is therefore shown as 0.099975586 and not as 0.1.
    return floatJson( float( v ) );
}

json value( const std::string &v )
{
    return v;
}

// Written as hours:minutes:seconds:frame, for example "01:02:03:04", eleven characters that fit
// the buffer with the closing zero. The drop frame flag and the user bits are not shown.
json value( const Imf::TimeCode &v )
{
    char text[16];
    std::snprintf( text, sizeof( text ), "%02d:%02d:%02d:%02d", v.hours(), v.minutes(), v.seconds(),
                   v.frame() );
    return text;
}

// Calls toJson for each member, which comes back here for a nested compound, so the JSON nests as
// the data does. A null member becomes null.
json value( const CompoundDataMap &v )
{
    // Started as an object so that an empty map gives {} and not null; the array overloads start
    // from json::array() for the same reason.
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

// Widens to 64 bits with the sign of the type kept, so the largest uint64 value stays positive and
// 8-bit values are written as numbers.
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

// Components go through value() again, here and in the overloads below, so the rules for floats
// hold inside vectors, colours, boxes and matrices: a NaN component becomes null.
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

// Gives [[min x, min y], [max x, max y]]. An empty box is not singled out as in boxText; its
// corners are written as stored.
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

// One array for each row. Imath keeps a translation in the last row, so it shows in the first
// three numbers of the fourth array.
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

// The points are an array of [x, y] pairs and not an object keyed by x, which keeps their order
// and any x that occurs twice.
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
            // The 4 x 4 basis is flattened row by row, unlike a matrix value: element [i][j] lands
            // at 4 * i + j, so [1][2] is at index 6.
            basis.push_back( value( v.basis.matrix[i][j] ) );
        }
    }
    return json{ { "basis", basis }, { "step", v.basis.step }, { "points", points } };
}

// The overload for T is chosen for each element, so a vector of boxes becomes an array of corner
// pairs. An empty vector gives [].
template <typename T> json value( const std::vector<T> &v )
{
    json array = json::array();
    for ( const T &element : v )
    {
        array.push_back( value( element ) );
    }
    return array;
}

// The functor that the despatch calls with the data cast to its real class; from there the type of
// readable() selects the value() overload.
struct DataToJson
{
    typedef json ReturnType;

    template <typename T> json operator()( const T *data ) { return value( data->readable() ); }
};

} // namespace

// Turns any framework data into JSON, with null for a null pointer. Data that makes the despatch
// throw gives its class name in angle brackets, so one such entry in a compound does not lose the
// others.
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
