// What the commands of tavik-image share: reading and writing images through the library's reader
// and writer registries, parsing of option values, JSON of framework
// data, and the registration of each family of commands with the command line.
#pragma once

#include "Tavik/Data.h"
#include "Tavik/Parameterised.h"
#include "Tavik/VectorTypedData.h"
#include "TavikImage/ImagePrimitive.h"

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <Imath/ImathBox.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace TavikImageTool
{

// A failure of the tool's own: an option value it cannot use, a file that holds no image. Reported
// like the library's exceptions, as one line on standard error and exit status 2.
class Error : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// A command as parsed by CLI11, and what runs it once the whole command line has been accepted; run
// returns the exit status.
struct Command
{
    CLI::App *app;
    std::function<int()> run;
    // Whether the command takes frame sequences itself (view shows one as a flipbook) rather than
    // being run once per frame.
    bool takesSequences = false;
};
typedef std::vector<Command> Commands;

// The arguments after the program name as CLI11's parse() takes them (last first), with "--name="
// split into "--name" and an empty value: CLI11 reads "--name=" as a missing value, where the user
// gave the empty one ("--extra-args=" for no extra words).
std::vector<std::string> parseArguments( int argc, char **argv );

// One line: every run of line breaks becomes one blank, and trailing blanks go.
std::string foldLines( const std::string &text );
// Prints "tavik-image: <message>" as one line on standard error, as every failure is reported; for
// commands that report a failure and go on.
void printError( const std::string &message );

// Adds a subcommand with --help and returns it.
CLI::App *addCommand( CLI::App &app, const std::string &name, const std::string &description );

struct ReadOptions
{
    // Only these channels, in this order (the reader's "channels"); all when empty.
    std::vector<std::string> channels;
    // The values as stored, without colour conversion (the reader's "rawChannels").
    bool raw = false;
    // The reader's "miplevel", when given.
    bool hasMipLevel = false;
    int mipLevel = 0;
    // The colour space the file's values are in (the reader's "colorSpace"), when not the file's own.
    std::string colorSpace;
    // The part of a multi-part file, by number or name; the first when empty.
    std::string subimage;
    // Deep data read flattened (the reader's "flatten").
    bool flatten = false;
};

// --subimage and --flatten (which image of a file is read), for every command that reads an image.
void addSubimageOption( CLI::App *command, ReadOptions &options );

// Reads the file through the reader registry. Throws Error when the file holds an object that is
// not an image, when an option is given that the reader for the file does not have, for a channel
// or part the file lacks, and ""<file>" holds deep data; --flatten reads it flattened" for a deep
// file read without it.
TavikImage::ImagePrimitivePtr readImage( const std::string &fileName, const ReadOptions &options = {} );

// The writer's format settings for one output, as given on the command line. Empty strings and a
// negative quality leave the writer's defaults.
struct WriteOptions
{
    std::string dataType;
    std::string compression;
    int quality = -1;
    // Values written as they are, without colour conversion (the writer's "rawChannels").
    bool raw = false;
    // The colour space to write the values in (the writer's "colorSpace"), when not the format's own.
    std::string colorSpace;
    // The pixel type to keep when --data-type is not given; empty keeps the type of the file the
    // image was read from (the reader's "dataType" entry of its blind data), where there is one.
    std::string sourceDataType;
    // Whether missing directories of the output's name are made (the writer's own way); otherwise a
    // missing one is an error that names it.
    bool makeDirectories = false;
};

// --data-type, --compression, --quality and --make-dirs, for every command that writes an image.
void addWriteOptions( CLI::App *command, WriteOptions &options );

// Throws the Error of writeImage when the directory of `fileName` does not exist and
// `makeDirectories` is not set.
void checkOutputDirectory( const std::string &fileName, bool makeDirectories );

// Writes the image through the writer registry with the options set as the writer's format settings
// (ImageWriter::setFormatSettings, whose errors pass through). Without --data-type the output keeps
// the source's pixel type where its format holds it, else takes the nearest the format holds
// (ImageWriter::dataTypeFor). Channels of a type no file holds (16- and 64-bit integers) are written
// as float, scaled as the library scales integers. Throws Error with the writer's reason
// (ImageWriter::refusal) for an image it would not take, for settings given to a writer that has
// none, and, unless makeDirectories is set, for an output whose directory does not exist ("the
// directory "DIR" of the output "FILE" does not exist (--make-dirs makes it)"), before anything is
// written.
void writeImage( const TavikImage::ImagePrimitivePtr &image, const std::string &fileName,
                 const WriteOptions &options );

// Option values. `option` names the option in error messages ("--box").
std::vector<std::string> splitList( const std::string &text, char separator = ',' );
// A list of names: none empty.
std::vector<std::string> parseNames( const std::string &option, const std::string &text );
double parseNumber( const std::string &option, const std::string &text );
int parseInt( const std::string &option, const std::string &text );
// Exactly `count` comma-separated numbers.
std::vector<double> parseNumbers( const std::string &option, const std::string &text, size_t count );
// Exactly `count` comma-separated integers.
std::vector<int> parseInts( const std::string &option, const std::string &text, size_t count );

// Framework data as JSON: numbers, strings and booleans as such; NaN and infinities as null; vectors,
// colours and matrices (row by row) as arrays; boxes as [min, max]; compounds as objects; vector data
// as arrays of those.
nlohmann::json toJson( const Tavik::Data *data );
// JSON text with objects laid out one member a line and arrays that hold no object on one line, so
// that boxes, vectors and matrices read as such.
std::string prettyJson( const nlohmann::json &value, int indent = 0 );
// A float as the shortest decimal that reads back as the same float, NaN and infinities as null.
nlohmann::json floatJson( float value );
// The same decimal as text ("nan", "inf" for those).
std::string floatText( float value );

// "(minX, minY) - (maxX, maxY)", or "empty".
std::string boxText( const Imath::Box2i &box );

// The default of an op's parameter as an option writes it: the preset's name where the default is a
// preset, numbers as floatText() gives them, vectors, colours and boxes (min before max) and lists of
// names comma-separated; empty for other types.
std::string defaultText( const Tavik::Parameter *parameter );
// `help` followed by " (default <defaultText()>)", or `help` alone when that is empty.
std::string withDefault( const std::string &help, const Tavik::Parameter *parameter );
// The parameter's default value of type T, for an option that starts from what the op would do
// unless told otherwise.
template <typename T> T defaultOf( const Tavik::Parameter *parameter )
{
    return Tavik::runTimeCast<const Tavik::TypedData<T>>( parameter->defaultValue() )->readable();
}

// A channel of numbers as floats: float channels as they are, the others converted with integers
// scaled to 0 to 1, as the library's readers and ops scale them. Throws for data that is not a vector
// of numbers.
Tavik::ConstFloatVectorDataPtr floatChannel( const Tavik::Data *data );

// The message handler of the tool writes "tavik-image: <level>: <context>: <text>" lines to
// standard error; these say whether information messages are shown.
void setVerbose( bool verbose );

// The families of commands.
void addFileCommands( CLI::App &app, Commands &commands );      // info, convert, version
void addOpCommands( CLI::App &app, Commands &commands );        // crop, clamp, luminance, thin, ...
void addSynthesisCommands( CLI::App &app, Commands &commands ); // ramp, glyph, atlas
void addSamplingCommands( CLI::App &app, Commands &commands );  // mediancut, envlights
void addDisplayCommands( CLI::App &app, Commands &commands );   // serve, send, show
void addColourCommands( CLI::App &app, Commands &commands );    // colorspaces

} // namespace TavikImageTool
