// The one place that decides the process-wide colour configuration: $OCIO, else the configuration
// installed beside the library, else OpenImageIO's built-in one.
#include "TavikImage/ColorAlgo.h"
#include "TavikImage/OpenImageIOAlgo.h"

#include "Tavik/Exception.h"
#include "Tavik/MessageHandler.h"

#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <system_error>

using namespace OIIO;

namespace TavikImage
{

namespace
{

// Where the bundled configuration lies relative to the folder of the installed library (set by the
// build from the install layout), and relative to the library in the build tree.
#ifndef TAVIK_BUNDLED_OCIO_FROM_LIBDIR
#define TAVIK_BUNDLED_OCIO_FROM_LIBDIR "../share/TavikImage/ocio/config.ocio"
#endif
const char *g_bundledFromBuildTree = "share/TavikImage/ocio/config.ocio";

// The folder holding this library, as the dynamic loader found it.
std::filesystem::path libraryFolder()
{
    Dl_info info;
    if ( !dladdr( reinterpret_cast<void *>( &ColorAlgo::configuration ), &info ) || !info.dli_fname )
    {
        return std::filesystem::path();
    }
    std::error_code error;
    const std::filesystem::path library = std::filesystem::canonical( info.dli_fname, error );
    return error ? std::filesystem::path() : library.parent_path();
}

std::string bundledPath()
{
    const std::filesystem::path folder = libraryFolder();
    if ( folder.empty() )
    {
        return std::string();
    }
    for ( const char *relative : { TAVIK_BUNDLED_OCIO_FROM_LIBDIR, g_bundledFromBuildTree } )
    {
        std::error_code error;
        const std::filesystem::path candidate = ( folder / relative ).lexically_normal();
        if ( std::filesystem::is_regular_file( candidate, error ) )
        {
            return candidate.string();
        }
    }
    return std::string();
}

struct Chosen
{
    ColorConfig *config;
    ColorAlgo::Configuration description;
};

// Loads `path`; a configuration that OpenImageIO could not load (it then answers with its built-in
// one) gives null and the reason.
std::unique_ptr<ColorConfig> load( const std::string &path, std::string &reason )
{
    std::error_code error;
    if ( !std::filesystem::exists( path, error ) )
    {
        reason = "no such file";
        return nullptr;
    }
    std::unique_ptr<ColorConfig> config( new ColorConfig( path ) );
    if ( config->has_error() || config->configname() == "built-in" )
    {
        reason = config->geterror();
        if ( reason.empty() )
        {
            reason = "it could not be loaded";
        }
        return nullptr;
    }
    return config;
}

Chosen choose()
{
    Chosen chosen;
    std::unique_ptr<ColorConfig> config;
    std::string passedOver;

    const char *environment = std::getenv( "OCIO" );
    if ( environment && *environment )
    {
        std::string reason;
        config = load( environment, reason );
        if ( config )
        {
            chosen.description.source = ColorAlgo::ConfigurationSource::Environment;
            chosen.description.path = environment;
        }
        else
        {
            passedOver = std::string( "The colour configuration \"" ) + environment +
                         "\" named by $OCIO cannot be used (" + reason + ")";
        }
    }

    if ( !config )
    {
        const std::string bundled = bundledPath();
        if ( !bundled.empty() )
        {
            std::string reason;
            config = load( bundled, reason );
            if ( config )
            {
                chosen.description.source = ColorAlgo::ConfigurationSource::Bundled;
                chosen.description.path = bundled;
            }
            else
            {
                passedOver += ( passedOver.empty() ? "" : "; " ) +
                              std::string( "the bundled colour configuration \"" ) + bundled +
                              "\" cannot be used (" + reason + ")";
            }
        }
    }

    if ( !config )
    {
        // An empty name makes OpenImageIO consult $OCIO once more; having failed above, that too ends in
        // its built-in configuration.
        config.reset( new ColorConfig( "" ) );
        config->geterror();
        chosen.description.source = ColorAlgo::ConfigurationSource::BuiltIn;
    }

    if ( !passedOver.empty() )
    {
        const std::string using_ = chosen.description.source == ColorAlgo::ConfigurationSource::Bundled
                                       ? "the bundled configuration \"" + chosen.description.path + "\""
                                       : std::string( "OpenImageIO's built-in configuration" );
        Tavik::msg( Tavik::Msg::Warning, "ColorAlgo", passedOver + "; using " + using_ + " instead." );
    }

    chosen.description.colorSpaces = config->getColorSpaceNames();
    for ( const std::string &role : config->getRoles() )
    {
        const char *space = config->getColorSpaceNameByRole( role );
        chosen.description.roles.emplace_back( role, space ? space : "" );
    }
    // Deliberately never destroyed: colour processors handed out may outlive static destruction.
    chosen.config = config.release();
    return chosen;
}

const Chosen &chosen()
{
    static const Chosen value = choose();
    return value;
}

} // namespace

namespace OpenImageIOAlgo
{

ColorConfig *colorConfig()
{
    return chosen().config;
}

} // namespace OpenImageIOAlgo

namespace ColorAlgo
{

const Configuration &configuration()
{
    return chosen().description;
}

const char *sourceName( ConfigurationSource source )
{
    switch ( source )
    {
    case ConfigurationSource::Environment:
        return "$OCIO";
    case ConfigurationSource::Bundled:
        return "bundled";
    case ConfigurationSource::BuiltIn:
        break;
    }
    return "built-in";
}

std::string colorSpaceName( const std::string &name )
{
    if ( name.empty() )
    {
        return std::string();
    }
    // OpenImageIO resolves names, aliases and roles alike here.
    const char *resolved = OpenImageIOAlgo::colorConfig()->getColorSpaceNameByRole( name );
    return resolved ? std::string( resolved ) : std::string();
}

std::string checkedColorSpaceName( const std::string &name )
{
    const std::string resolved = colorSpaceName( name );
    if ( !resolved.empty() )
    {
        return resolved;
    }
    const Configuration &config = configuration();
    std::string spaces;
    for ( const std::string &space : config.colorSpaces )
    {
        spaces += ( spaces.empty() ? "" : ", " ) + space;
    }
    throw Tavik::InvalidArgumentException(
        "Unknown colour space \"" + name + "\"; the colour configuration " + sourceName( config.source ) +
        ( config.path.empty() ? "" : " " + config.path ) + " has: " + spaces + "." );
}

} // namespace ColorAlgo

} // namespace TavikImage
