// The commands about files as such: info (the header), convert (a read and a write) and version.
#include "tavik-image-common.h"

#include "Tavik/CompoundObject.h"
#include "Tavik/Reader.h"
#include "Tavik/SimpleTypedData.h"
#include "Tavik/VectorTypedData.h"
#include "Tavik/Version.h"
#include "TavikImage/ImageReader.h"

#include <algorithm>
#include <iostream>
#include <memory>

using namespace Imath;
using namespace Tavik;
using namespace TavikImage;
using nlohmann::json;

namespace TavikImageTool
{

namespace
{

// Tries the cases in order: Data goes through toJson, a CompoundObject becomes a JSON object built
// by calling this again on each member, so nesting of any depth is kept. runInfo uses it for a
// whole header and valueText for a single entry.
json objectJson( const Object *object )
{
    if ( const Data *data = runTimeCast<const Data>( object ) )
    {
        return toJson( data );
    }
    if ( const CompoundObject *compound = runTimeCast<const CompoundObject>( object ) )
    {
        // Starts as an explicit empty object because a default json is null; a compound without
        // members must come out as {} and not as null.
        json members = json::object();
        for ( const auto &member : compound->members() )
        {
            members[member.first.string()] = objectJson( member.second.get() );
        }
        return members;
    }
    // An object of any other type is kept as a placeholder, so the entry's name is not lost: one
    // whose type name is Foo gives the string "<Foo>". A null pointer gives JSON null.
    return object ? json( std::string( "<" ) + object->typeName() + ">" ) : json( nullptr );
}

// The header's word for the format: the reader's, else a reader of another kind's.
std::string formatName( const CompoundObject *header )
{
    // The first key that yields a string wins, so the order of this list is the order of
    // preference. With neither present the result is empty, and printHeader then leaves out its
    // format line.
    for ( const char *key : { "fileFormat", "oiio:fileFormat" } )
    {
        if ( const StringData *format = header->member<StringData>( key ) )
        {
            return format->readable();
        }
    }
    return std::string();
}

// Strings are returned bare, since dump() would put quotes and escapes around them. Everything
// else is dumped without an indent, which keeps an entry on one line of the metadata list.
std::string valueText( const Object *object )
{
    if ( const StringData *text = runTimeCast<const StringData>( object ) )
    {
        return text->readable();
    }
    return objectJson( object ).dump();
}

// Puts the comma before a name once the list holds text, so there is none at the end: R, G and B
// give "R, G, B". An empty vector gives an empty string, which is why printHeader writes "none"
// itself for a file without channels.
std::string joinedNames( const std::vector<std::string> &names )
{
    std::string list;
    for ( const std::string &name : names )
    {
        list += ( list.empty() ? "" : ", " ) + name;
    }
    return list;
}

// Prints a line only for what the header has, so an absent entry leaves no blank or made-up value.
// The header must not be null, as it is dereferenced at once; an empty colorSpace means that none
// is known.
void printHeader( const std::string &fileName, const CompoundObject *header, const std::string &colorSpace )
{
    std::cout << fileName << "\n";
    const auto &members = header->members();
    const StringVectorData *names = header->member<StringVectorData>( "channelNames" );
    if ( names )
    {
        std::cout << "  channels: "
                  << ( names->readable().empty() ? "none" : joinedNames( names->readable() ) ) << "\n";
    }
    const StringVectorData *channelTypes = header->member<StringVectorData>( "channelDataTypes" );
    const StringData *dataType = header->member<StringData>( "dataType" );
    bool typesDiffer = false;
    // Types are matched to channels by position, so they are compared only when both lists have
    // the same length. The indexing in the loop below relies on this, since typesDiffer can be
    // true only after the check has passed.
    if ( channelTypes && names && channelTypes->readable().size() == names->readable().size() )
    {
        const std::vector<std::string> &types = channelTypes->readable();
        // Looks for a type unlike the first: half, half, float differ, while half, half do not.
        // For an empty list the lambda is never called, so types[0] is not touched.
        typesDiffer = std::find_if( types.begin(), types.end(),
                                    [&]( const std::string &t ) { return t != types[0]; } ) != types.end();
    }
    if ( typesDiffer )
    {
        std::vector<std::string> pairs;
        for ( size_t i = 0; i < names->readable().size(); ++i )
        {
            // Gives pairs such as "R half" and "Z float", printed as "R half, Z float". When the
            // types agree, the single dataType line is printed instead.
            pairs.push_back( names->readable()[i] + " " + channelTypes->readable()[i] );
        }
        std::cout << "  data types: " << joinedNames( pairs ) << "\n";
    }
    else if ( dataType )
    {
        std::cout << "  data type: " << dataType->readable() << "\n";
    }
    if ( const Box2iData *window = header->member<Box2iData>( "displayWindow" ) )
    {
        std::cout << "  display window: " << boxText( window->readable() ) << "\n";
    }
    if ( const Box2iData *window = header->member<Box2iData>( "dataWindow" ) )
    {
        std::cout << "  data window: " << boxText( window->readable() ) << "\n";
    }
    const std::string format = formatName( header );
    if ( !format.empty() )
    {
        std::cout << "  format: " << format << "\n";
    }
    if ( !colorSpace.empty() )
    {
        std::cout << "  colour space: " << colorSpace << "\n";
    }
    if ( const V2iData *tiles = header->member<V2iData>( "tileSize" ) )
    {
        // "none (scanlines)" is said only when the header has mipLevels but no tileSize. With
        // neither entry nothing is known about the layout, and no line is printed.
        std::cout << "  tiles: " << tiles->readable().x << " x " << tiles->readable().y << "\n";
    }
    else if ( header->member<IntData>( "mipLevels" ) )
    {
        std::cout << "  tiles: none (scanlines)\n";
    }
    if ( const IntData *levels = header->member<IntData>( "mipLevels" ) )
    {
        std::cout << "  mip levels: " << levels->readable() << "\n";
    }
    // The pair holds the lowest and the highest sample count of a pixel, in x and y. The total is
    // a separate entry and is added only if present.
    if ( const V2iData *samples = header->member<V2iData>( "deepSamples" ) )
    {
        const UInt64Data *total = header->member<UInt64Data>( "deepSampleCount" );
        std::cout << "  deep samples: " << samples->readable().x << " to " << samples->readable().y
                  << " per pixel" << ( total ? ", " + std::to_string( total->readable() ) + " in all" : "" )
                  << " (--flatten reads them flattened)\n";
    }
    if ( const StringVectorData *parts = header->member<StringVectorData>( "subimages" ) )
    {
        // A file with a single part offers no choice, so the line appears from two parts on.
        if ( parts->readable().size() > 1 )
        {
            std::vector<std::string> named;
            for ( size_t i = 0; i < parts->readable().size(); ++i )
            {
                const std::string &name = parts->readable()[i];
                // The number comes first because a part may have no name: parts "beauty" and ""
                // are listed as 0 "beauty", 1.
                named.push_back( std::to_string( i ) + ( name.empty() ? "" : " \"" + name + "\"" ) );
            }
            std::cout << "  parts: " << parts->readable().size() << " (" << joinedNames( named )
                      << "); the other commands read one (--subimage), part 0 unless told\n";
        }
    }
    // Header keys left out of the metadata section because the lines above deal with them. When a
    // new line is added above, its key belongs here too, or the value is printed twice.
    static const std::vector<std::string> shown = {
        "channelNames", "displayWindow", "dataWindow", "dataType",    "channelDataTypes", "fileFormat",
        "tileSize",     "mipLevels",     "subimages",  "deepSamples", "deepSampleCount" };
    // Delays the heading until the first entry that is really printed, so a header with nothing
    // left over gets no empty "metadata" section.
    bool titled = false;
    for ( const auto &member : members )
    {
        const std::string &name = member.first.string();
        if ( std::find( shown.begin(), shown.end(), name ) != shown.end() )
        {
            continue;
        }
        if ( !titled )
        {
            std::cout << "  metadata:\n";
            titled = true;
        }
        std::cout << "    " << name << ": " << valueText( member.second.get() ) << "\n";
    }
}

// Filled by the command line parser through the bindings made in addFileCommands, and read by
// runInfo afterwards.
struct InfoOptions
{
    std::vector<std::string> files;
    bool json = false;
};

int runInfo( const InfoOptions &options )
{
    // An explicit array, so that the output is [] and not null when no file could be read.
    json files = json::array();
    bool failed = false;
    for ( const std::string &fileName : options.files )
    {
        // As iinfo does: a file that cannot be read is reported, and the others still are.
        CompoundObjectPtr header;
        // Stays empty when the reader is not an ImageReader; both kinds of output then leave the
        // colour space out. It is declared in the loop, so one file's value cannot carry over to
        // the next.
        std::string colorSpace;
        try
        {
            ReaderPtr reader = Reader::create( fileName );
            header = reader->readHeader();
            // The space the reader decodes the file's values from.
            if ( ImageReader *imageReader = runTimeCast<ImageReader>( reader.get() ) )
            {
                colorSpace = imageReader->fileColorSpace();
            }
        }
        catch ( const std::exception &e )
        {
            printError( e.what() );
            failed = true;
            // Skips the output for this file, as its header was not obtained. In JSON mode it
            // therefore has no element in the array, which can be shorter than the list of files
            // given.
            continue;
        }
        if ( options.json )
        {
            json file{ { "file", fileName }, { "header", objectJson( header.get() ) } };
            if ( !colorSpace.empty() )
            {
                file["colorSpace"] = colorSpace;
            }
            files.push_back( file );
        }
        else
        {
            printHeader( fileName, header.get(), colorSpace );
        }
    }
    if ( options.json )
    {
        // Printed once after the loop, so that standard output holds one JSON document however
        // many files there are.
        std::cout << prettyJson( files ) << "\n";
    }
    return failed ? 2 : 0;
}

// The channels text is kept as typed until runConvert splits it into read.channels; read and write
// are handed on to readImage and writeImage.
struct ConvertOptions
{
    std::string input;
    std::string output;
    std::string channels;
    ReadOptions read;
    WriteOptions write;
};

// Takes the options by non-const reference because it completes them before use: the channel list
// and the write side's raw flag are set here. The conflict check comes before any file is read,
// and an exception from readImage ends the command before writeImage is reached.
int runConvert( ConvertOptions &options )
{
    if ( !options.channels.empty() )
    {
        options.read.channels = parseNames( "--channels", options.channels );
    }
    if ( options.read.raw && ( !options.read.colorSpace.empty() || !options.write.colorSpace.empty() ) )
    {
        throw Error( "--raw converts no colours; it cannot be given with --from-space or --to-space" );
    }
    // The --raw flag is bound to the read options alone, so it has to be copied before the write;
    // otherwise the values would be read as stored but written with a colour conversion.
    options.write.raw = options.read.raw;
    ImagePrimitivePtr image = readImage( options.input, options.read );
    writeImage( image, options.output, options.write );
    return 0;
}

} // namespace

// Only declares the commands and stores an action for each; nothing is read or printed here. The
// actions use values that parsing fills in, so they must run after the parse.
void addFileCommands( CLI::App &app, Commands &commands )
{
    {
        // Shared ownership is needed because the parser keeps references to these fields and fills
        // them after this function has returned. The action's copy of the pointer keeps them alive
        // until then.
        auto options = std::make_shared<InfoOptions>();
        CLI::App *command =
            addCommand( app, "info",
                        "Print the header of image files: channels, pixel data type (per channel where "
                        "they differ), windows, format, the colour space the reader decodes its values "
                        "from, tiles, mip levels, the parts of a multi-part file (of which the other "
                        "commands read one, the first unless --subimage says) and every other entry of "
                        "the header under \"metadata\". A file that cannot be read is reported and the "
                        "others still are; the exit status is then 2" );
        command->add_option( "files", options->files, "The files" )->required();
        command->add_flag(
            "--json", options->json,
            "Print a JSON array with one object {\"file\": NAME, \"colorSpace\": SPACE, \"header\": {...}} "
            "per file, the header with every entry (also those shown above its metadata)" );
        commands.push_back( { command, [options] { return runInfo( *options ); } } );
    }
    {
        auto options = std::make_shared<ConvertOptions>();
        CLI::App *command = addCommand(
            app, "convert",
            "Read an image and write it again, in the format of the output's name, keeping its pixel "
            "data type where that format holds it. Of a multi-part file one part is read (see --subimage)" );
        command->add_option( "input", options->input, "The image to read" )->required();
        command->add_option( "output", options->output, "The file to write" )->required();
        command->add_option( "--channels", options->channels,
                             "Only these channels, comma-separated, in this order" );
        command->add_flag( "--raw", options->read.raw,
                           "Keep the values as stored: no colour conversion on reading or writing" );
        command->add_option( "--from-space", options->read.colorSpace,
                             "The colour space the input's values are in, instead of the one its format and "
                             "header say (names from `tavik-image colorspaces`)" );
        command->add_option(
            "--to-space", options->write.colorSpace,
            "The colour space to write the output's values in, instead of the one its format "
            "says" );
        CLI::Option *mipLevel = command->add_option( "--miplevel", options->read.mipLevel,
                                                     "Read this mip level (0 is the largest)" );
        addSubimageOption( command, options->read );
        addWriteOptions( command, options->write );
        commands.push_back( { command, [options, mipLevel]
                              {
                                  // Whether the option was given is known only after parsing, so
                                  // it is asked here and not at registration. The count tells an
                                  // explicit "--miplevel 0" from no option at all, which the
                                  // number alone could not.
                                  options->read.hasMipLevel = mipLevel->count() > 0;
                                  return runConvert( *options );
                              } } );
    }
    {
        CLI::App *command = addCommand( app, "version", "Print the version of the libraries" );
        commands.push_back( { command, []
                              {
                                  std::cout << "tavik-image " << Tavik::versionString() << "\n";
                                  return 0;
                              } } );
    }
}

} // namespace TavikImageTool
