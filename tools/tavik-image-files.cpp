// The commands about files as such: info (the header), convert (a read and a write) and version.
#include "tavik-image.h"

#include "Tavik/CompoundObject.h"
#include "Tavik/Reader.h"
#include "Tavik/SimpleTypedData.h"
#include "Tavik/VectorTypedData.h"
#include "Tavik/Version.h"
#include "TavikImage/ImageReader.h"

#include <OpenImageIO/imageio.h>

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

json objectJson( const Object *object )
{
    if ( const Data *data = runTimeCast<const Data>( object ) )
    {
        return toJson( data );
    }
    if ( const CompoundObject *compound = runTimeCast<const CompoundObject>( object ) )
    {
        json members = json::object();
        for ( const auto &member : compound->members() )
        {
            members[member.first.string()] = objectJson( member.second.get() );
        }
        return members;
    }
    return object ? json( std::string( "<" ) + object->typeName() + ">" ) : json( nullptr );
}

// The header's own word for the format when it has one, else the format OpenImageIO reads files of
// that name in.
std::string formatName( const CompoundObject *header, const std::string &fileName )
{
    for ( const char *key : { "fileFormat", "oiio:fileFormat" } )
    {
        if ( const StringData *format = header->member<StringData>( key ) )
        {
            return format->readable();
        }
    }
    std::unique_ptr<OIIO::ImageInput> input = OIIO::ImageInput::create( fileName, false );
    OIIO::geterror();
    return input ? input->format_name() : std::string();
}

std::string valueText( const Object *object )
{
    if ( const StringData *text = runTimeCast<const StringData>( object ) )
    {
        return text->readable();
    }
    return objectJson( object ).dump();
}

void printHeader( const std::string &fileName, const CompoundObject *header, const std::string &colorSpace )
{
    std::cout << fileName << "\n";
    const auto &members = header->members();
    if ( const StringVectorData *names = header->member<StringVectorData>( "channelNames" ) )
    {
        std::string list;
        for ( const std::string &name : names->readable() )
        {
            list += ( list.empty() ? "" : ", " ) + name;
        }
        std::cout << "  channels: " << ( list.empty() ? "none" : list ) << "\n";
    }
    if ( const Box2iData *window = header->member<Box2iData>( "displayWindow" ) )
    {
        std::cout << "  display window: " << boxText( window->readable() ) << "\n";
    }
    if ( const Box2iData *window = header->member<Box2iData>( "dataWindow" ) )
    {
        std::cout << "  data window: " << boxText( window->readable() ) << "\n";
    }
    const std::string format = formatName( header, fileName );
    if ( !format.empty() )
    {
        std::cout << "  format: " << format << "\n";
    }
    if ( !colorSpace.empty() )
    {
        std::cout << "  colour space: " << colorSpace << "\n";
    }
    bool titled = false;
    for ( const auto &member : members )
    {
        const std::string &name = member.first.string();
        if ( name == "channelNames" || name == "displayWindow" || name == "dataWindow" )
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

struct InfoOptions
{
    std::vector<std::string> files;
    bool json = false;
};

int runInfo( const InfoOptions &options )
{
    json files = json::array();
    for ( const std::string &fileName : options.files )
    {
        ReaderPtr reader = Reader::create( fileName );
        CompoundObjectPtr header = reader->readHeader();
        // The space the reader decodes the file's values from.
        ImageReader *imageReader = runTimeCast<ImageReader>( reader.get() );
        const std::string colorSpace = imageReader ? imageReader->fileColorSpace() : std::string();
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
        std::cout << prettyJson( files ) << "\n";
    }
    return 0;
}

struct ConvertOptions
{
    std::string input;
    std::string output;
    std::string channels;
    ReadOptions read;
    WriteOptions write;
};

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
    options.write.raw = options.read.raw;
    ImagePrimitivePtr image = readImage( options.input, options.read );
    writeImage( image, options.output, options.write );
    return 0;
}

} // namespace

void addFileCommands( CLI::App &app, Commands &commands )
{
    {
        auto options = std::make_shared<InfoOptions>();
        CLI::App *command = addCommand( app, "info",
                                        "Print the header of image files: channels, windows, "
                                        "format and every metadata entry" );
        command->add_option( "files", options->files, "The files" )->required();
        command->add_flag(
            "--json", options->json,
            "Print a JSON array with one object {\"file\": NAME, \"header\": {...}} per file" );
        commands.push_back( { command, [options] { return runInfo( *options ); } } );
    }
    {
        auto options = std::make_shared<ConvertOptions>();
        CLI::App *command = addCommand(
            app, "convert", "Read an image and write it again, in the format of the output's name" );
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
        addWriteOptions( command, options->write );
        commands.push_back( { command, [options, mipLevel]
                              {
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
