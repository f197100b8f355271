// The colour command: which colour configuration the library uses, its colour spaces and roles.
#include "tavik-image-common.h"

#include "TavikImage/ColorAlgo.h"

#include <iostream>
#include <memory>

using namespace TavikImage;
using nlohmann::json;

namespace TavikImageTool
{

namespace
{

// The source, path, colour spaces and roles all come from one ColorAlgo::configuration() call, and
// both output forms show the same four items. The result is the command's exit status, 0 in either
// form.
int runColorSpaces( bool asJson )
{
    const ColorAlgo::Configuration &config = ColorAlgo::configuration();
    if ( asJson )
    {
        json roles = json::object();
        for ( const auto &role : config.roles )
        {
            roles[role.first] = role.second;
        }
        // Each inner pair starts with a string, so the braces build an object and not an array. An
        // empty path is written as null here, while the text form leaves it out.
        json result{ { "source", ColorAlgo::sourceName( config.source ) },
                     { "path", config.path.empty() ? json( nullptr ) : json( config.path ) },
                     { "colorSpaces", config.colorSpaces },
                     { "roles", roles } };
        std::cout << prettyJson( result ) << "\n";
        return 0;
    }
    std::cout << "configuration: " << ColorAlgo::sourceName( config.source );
    if ( !config.path.empty() )
    {
        std::cout << " " << config.path;
    }
    std::cout << "\ncolour spaces:\n";
    for ( const std::string &space : config.colorSpaces )
    {
        std::cout << "  " << space << "\n";
    }
    std::cout << "roles:\n";
    for ( const auto &role : config.roles )
    {
        std::cout << "  " << role.first << ": " << role.second << "\n";
    }
    return 0;
}

} // namespace

void addColourCommands( CLI::App &app, Commands &commands )
{
    // The flag is bound by reference and filled in at parsing, after this function has returned.
    // The lambda's copy of the shared pointer keeps the bool alive until the command runs, so
    // capturing a plain local by reference would not do.
    auto asJson = std::make_shared<bool>( false );
    CLI::App *command = addCommand(
        app, "colorspaces",
        "Print the colour configuration in use ($OCIO when set, else the one installed with the library, "
        "else OpenImageIO's built-in one), its colour spaces and its roles" );
    command->add_flag( "--json", *asJson,
                       "Print one JSON object: {\"source\", \"path\", \"colorSpaces\", \"roles\"}" );
    commands.push_back( { command, [asJson] { return runColorSpaces( *asJson ); } } );
}

} // namespace TavikImageTool
