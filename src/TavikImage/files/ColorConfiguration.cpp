// The one place that decides the process-wide colour configuration: $OCIO, else the configuration
// installed beside the library, else OpenImageIO's built-in one.
#include "TavikImage/ColorAlgo.h"
#include "TavikImage/OpenImageIOAlgo.h"

#include "Tavik/Exception.h"
#include "Tavik/MessageHandler.h"

#include <OpenColorIO/OpenColorIO.h>

#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <system_error>
#include <vector>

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

namespace OCIO = OCIO_NAMESPACE;

// What keeps a configuration from being used that OpenColorIO would only find out by crashing or
// hanging as it builds a conversion: transforms that refer in a cycle (its builder follows them
// without end, until the stack runs out), and transforms whose files are no regular files (a FIFO or a
// device would be read without end). Each colour space, look, view transform and named transform is
// a node; a transform refers to the nodes it names.
class ConfigurationCheck
{
public:
    explicit ConfigurationCheck( const OCIO::ConstConfigRcPtr &config ) : m_config( config ) {}

    // An empty text when the configuration may be used, else what is wrong with it.
    std::string problem()
    {
        const OCIO::Config &config = *m_config;
        std::vector<Node> roots;
        const int spaces = config.getNumColorSpaces( OCIO::SEARCH_REFERENCE_SPACE_ALL, OCIO::COLORSPACE_ALL );
        for ( int i = 0; i < spaces; ++i )
        {
            roots.push_back(
                { Kind::ColorSpace, config.getColorSpaceNameByIndex( OCIO::SEARCH_REFERENCE_SPACE_ALL,
                                                                     OCIO::COLORSPACE_ALL, i ) } );
        }
        for ( int i = 0; i < config.getNumLooks(); ++i )
        {
            roots.push_back( { Kind::Look, config.getLookNameByIndex( i ) } );
        }
        for ( int i = 0; i < config.getNumViewTransforms(); ++i )
        {
            roots.push_back( { Kind::ViewTransform, config.getViewTransformNameByIndex( i ) } );
        }
        for ( int i = 0; i < config.getNumNamedTransforms( OCIO::NAMEDTRANSFORM_ALL ); ++i )
        {
            roots.push_back( { Kind::NamedTransform,
                               config.getNamedTransformNameByIndex( OCIO::NAMEDTRANSFORM_ALL, i ) } );
        }
        for ( const Node &root : roots )
        {
            visit( root );
            if ( !m_problem.empty() )
            {
                break;
            }
        }
        return m_problem;
    }

private:
    enum class Kind
    {
        ColorSpace,
        Look,
        ViewTransform,
        NamedTransform,
    };

    struct Node
    {
        Kind kind;
        std::string name;
        bool operator<( const Node &other ) const
        {
            return kind != other.kind ? kind < other.kind : name < other.name;
        }
        bool operator==( const Node &other ) const { return kind == other.kind && name == other.name; }
    };

    // OpenColorIO follows each step on its stack as it builds a conversion, and so does this check.
    static constexpr size_t g_maxSteps = 1000;

    enum class State
    {
        Visiting,
        Done,
    };

    static std::string text( const Node &node )
    {
        const char *kinds[] = { "colour space", "look", "view transform", "named transform" };
        return std::string( kinds[int( node.kind )] ) + " \"" + node.name + "\"";
    }

    // The node a colour space name (or role, or alias) denotes; a name that denotes none is left to
    // OpenColorIO to report when a conversion uses it.
    bool spaceNode( const char *name, Node &node ) const
    {
        if ( !name || !*name )
        {
            return false;
        }
        if ( OCIO::ConstColorSpaceRcPtr space = m_config->getColorSpace( name ) )
        {
            node = { Kind::ColorSpace, space->getName() };
            return true;
        }
        if ( OCIO::ConstNamedTransformRcPtr named = m_config->getNamedTransform( name ) )
        {
            node = { Kind::NamedTransform, named->getName() };
            return true;
        }
        return false;
    }

    void visit( const Node &node )
    {
        if ( !m_problem.empty() )
        {
            return;
        }
        const auto state = m_state.find( node );
        if ( state != m_state.end() )
        {
            if ( state->second == State::Visiting )
            {
                std::string cycle;
                bool in = false;
                for ( const Node &step : m_path )
                {
                    in = in || step == node;
                    if ( in )
                    {
                        cycle += text( step ) + " -> ";
                    }
                }
                m_problem = "its transforms refer in a cycle: " + cycle + text( node );
            }
            return;
        }
        if ( m_path.size() >= g_maxSteps )
        {
            m_problem = "its transforms refer through more than " + std::to_string( g_maxSteps ) +
                        " steps from " + text( m_path.front() );
            return;
        }
        m_state[node] = State::Visiting;
        m_path.push_back( node );
        const OCIO::Config &config = *m_config;
        switch ( node.kind )
        {
        case Kind::ColorSpace:
            if ( OCIO::ConstColorSpaceRcPtr space = config.getColorSpace( node.name.c_str() ) )
            {
                walk( space->getTransform( OCIO::COLORSPACE_DIR_TO_REFERENCE ) );
                walk( space->getTransform( OCIO::COLORSPACE_DIR_FROM_REFERENCE ) );
            }
            break;
        case Kind::Look:
            if ( OCIO::ConstLookRcPtr look = config.getLook( node.name.c_str() ) )
            {
                refer( look->getProcessSpace() );
                walk( look->getTransform() );
                walk( look->getInverseTransform() );
            }
            break;
        case Kind::ViewTransform:
            if ( OCIO::ConstViewTransformRcPtr view = config.getViewTransform( node.name.c_str() ) )
            {
                walk( view->getTransform( OCIO::VIEWTRANSFORM_DIR_TO_REFERENCE ) );
                walk( view->getTransform( OCIO::VIEWTRANSFORM_DIR_FROM_REFERENCE ) );
            }
            break;
        case Kind::NamedTransform:
            if ( OCIO::ConstNamedTransformRcPtr named = config.getNamedTransform( node.name.c_str() ) )
            {
                walk( named->getTransform( OCIO::TRANSFORM_DIR_FORWARD ) );
                walk( named->getTransform( OCIO::TRANSFORM_DIR_INVERSE ) );
            }
            break;
        }
        m_path.pop_back();
        m_state[node] = State::Done;
    }

    void refer( const char *spaceName )
    {
        Node next;
        if ( spaceNode( spaceName, next ) )
        {
            visit( next );
        }
    }

    // Looks are named in a list such as "+grade, -neutral" (or "a|b" for alternatives).
    void referLooks( const char *looks )
    {
        std::string name;
        const auto flush = [&]
        {
            if ( !name.empty() )
            {
                if ( m_config->getLook( name.c_str() ) )
                {
                    visit( { Kind::Look, m_config->getLook( name.c_str() )->getName() } );
                }
                name.clear();
            }
        };
        for ( const char *c = looks ? looks : ""; *c; ++c )
        {
            if ( *c == ',' || *c == ':' || *c == '|' || *c == ' ' || *c == '\t' ||
                 ( name.empty() && ( *c == '+' || *c == '-' ) ) )
            {
                flush();
                continue;
            }
            name += *c;
        }
        flush();
    }

    void walk( const OCIO::ConstTransformRcPtr &transform )
    {
        if ( !transform || !m_problem.empty() )
        {
            return;
        }
        if ( auto group = OCIO_DYNAMIC_POINTER_CAST<const OCIO::GroupTransform>( transform ) )
        {
            for ( int i = 0; i < group->getNumTransforms(); ++i )
            {
                walk( group->getTransform( i ) );
            }
        }
        else if ( auto space = OCIO_DYNAMIC_POINTER_CAST<const OCIO::ColorSpaceTransform>( transform ) )
        {
            refer( space->getSrc() );
            refer( space->getDst() );
        }
        else if ( auto look = OCIO_DYNAMIC_POINTER_CAST<const OCIO::LookTransform>( transform ) )
        {
            refer( look->getSrc() );
            refer( look->getDst() );
            referLooks( look->getLooks() );
        }
        else if ( auto view = OCIO_DYNAMIC_POINTER_CAST<const OCIO::DisplayViewTransform>( transform ) )
        {
            refer( view->getSrc() );
            const char *display = view->getDisplay();
            const char *viewName = view->getView();
            const char *viewSpace = m_config->getDisplayViewColorSpaceName( display, viewName );
            refer( viewSpace && std::string( viewSpace ) == OCIO::OCIO_VIEW_USE_DISPLAY_NAME ? display
                                                                                             : viewSpace );
            const char *viewTransform = m_config->getDisplayViewTransformName( display, viewName );
            if ( viewTransform && *viewTransform && m_config->getViewTransform( viewTransform ) )
            {
                visit( { Kind::ViewTransform, viewTransform } );
            }
            referLooks( m_config->getDisplayViewLooks( display, viewName ) );
        }
        else if ( auto file = OCIO_DYNAMIC_POINTER_CAST<const OCIO::FileTransform>( transform ) )
        {
            checkFile( file->getSrc() );
        }
    }

    void checkFile( const char *source )
    {
        if ( !source || !*source )
        {
            return;
        }
        std::string resolved;
        try
        {
            resolved = m_config->getCurrentContext()->resolveFileLocation( source );
        }
        catch ( const OCIO::Exception & )
        {
            // A missing file: OpenColorIO says so itself when a conversion needs it.
            return;
        }
        std::error_code error;
        const std::filesystem::file_status status = std::filesystem::status( resolved, error );
        if ( !error && !std::filesystem::is_regular_file( status ) )
        {
            m_problem = "the file \"" + resolved + "\" of a file transform of " + text( m_path.back() ) +
                        " is not a regular file";
        }
    }

    OCIO::ConstConfigRcPtr m_config;
    std::map<Node, State> m_state;
    std::vector<Node> m_path;
    std::string m_problem;
};

// What keeps the configuration file `path` from being used, or an empty text.
std::string configurationProblem( const std::string &path )
{
    std::error_code error;
    const std::filesystem::file_status status = std::filesystem::status( path, error );
    if ( error || !std::filesystem::exists( status ) )
    {
        return "no such file";
    }
    if ( !std::filesystem::is_regular_file( status ) )
    {
        return "it is not a regular file";
    }
    OCIO::ConstConfigRcPtr config;
    try
    {
        config = OCIO::Config::CreateFromFile( path.c_str() );
    }
    catch ( const std::exception &e )
    {
        return e.what();
    }
    return config ? ConfigurationCheck( config ).problem() : std::string( "it could not be loaded" );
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
    reason = configurationProblem( path );
    if ( !reason.empty() )
    {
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
        // An empty name would make OpenImageIO read $OCIO once more, and that may be what was passed over
        // above (a FIFO it would wait on for ever). A name that cannot exist (nothing lies below a
        // device) gives its built-in configuration without looking there.
        config.reset( new ColorConfig( "/dev/null/config.ocio" ) );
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
