// The view command: a viewer in the browser. One process serves the viewer page over HTTP and
// WebSocket (Boost.Beast) and hosts a display driver server; renders that arrive there, and files named
// on the command line, are shown on the page as they arrive.
//
// Images are private data, so the page is guarded: the HTTP server binds 127.0.0.1 unless told
// otherwise, every request must carry the access token made at start (in the printed URL, then in an
// HttpOnly, SameSite=Strict cookie), the Host header must name this machine when bound to loopback
// (which defeats DNS rebinding), and a WebSocket handshake must also come from the page's own origin.
// Nothing on the file system is reachable from the browser but the files this process listed from
// its own directory arguments, which the page names by their place in the list or their exact name,
// never by a path; a file dropped on the page comes as bytes, read from a private file made for them.
#include "command.h"
#include "access.h"
#include "browser.h"
#include "driver.h"
#include "files.h"
#include "http.h"
#include "hub.h"
#include "net.h"
#include "websocket.h"
#include "tavik-view-state.h"

#include "Tavik/MessageHandler.h"
#include "TavikImage/DisplayDriver.h"
#include "TavikImage/DisplayDriverServer.h"
#include "TavikImage/FrameSequence.h"
#include "TavikImage/ImageDisplayDriver.h"

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>

#include <fcntl.h>
#include <unistd.h>

using namespace Imath;
using namespace Tavik;
using namespace TavikImage;

namespace TavikImageTool
{

namespace
{

using namespace View;

bool isLoopback( const net::ip::address &address )
{
    return address.is_loopback();
}

int runView( const ViewOptions &options )
{
    if ( options.port < 0 || options.port > 65535 )
    {
        throw Error( "--port takes 0 to 65535, not " + std::to_string( options.port ) );
    }
    if ( options.displayPort < 0 || options.displayPort > 65535 )
    {
        throw Error( "--display-port takes 0 to 65535, not " + std::to_string( options.displayPort ) );
    }
    beast::error_code parseError;
    const net::ip::address bindAddress = net::ip::make_address( options.bind, parseError );
    if ( parseError )
    {
        throw Error( "--bind takes an IP address, not \"" + options.bind + "\"" );
    }

    // The loop ends before the hub: connections it still holds at the end detach from the hub as they go.
    std::optional<net::io_context> loop( std::in_place, 1 );
    net::io_context &context = *loop;
    if ( options.maxConnections < 1 )
    {
        throw Error( "--max-connections takes 1 or more, not " + std::to_string( options.maxConnections ) );
    }
    if ( options.maxImages < 1 )
    {
        throw Error( "--max-images takes 1 or more, not " + std::to_string( options.maxImages ) );
    }
    if ( options.maxImageMemory < 1 || options.maxImageMemory > ( int64_t( 1 ) << 30 ) )
    {
        throw Error( "--max-image-memory takes 1 or more megabytes, not " +
                     std::to_string( options.maxImageMemory ) );
    }
    // Below two joined messages, a page that reads could be disconnected for the whole images it asked for.
    const int64_t minPageBacklog = int64_t( 2 * g_maxJoinedBytes ) >> 20;
    if ( options.maxPageBacklog < minPageBacklog || options.maxPageBacklog > ( int64_t( 1 ) << 30 ) )
    {
        throw Error( "--max-page-backlog takes " + std::to_string( minPageBacklog ) +
                     " or more megabytes, not " + std::to_string( options.maxPageBacklog ) );
    }
    KeepLimits keep;
    keep.maxImages = size_t( options.maxImages );
    keep.maxBytes = uint64_t( options.maxImageMemory ) << 20;
    keep.maxPageBacklog = uint64_t( options.maxPageBacklog ) << 20;
    Hub hub( context, makeToken().substr( 0, 16 ), keep );
    FileShelf shelf( hub );
    uint32_t sequences = 0;
    for ( const std::string &file : options.files )
    {
        std::error_code error;
        if ( std::filesystem::is_directory( file, error ) )
        {
            shelf.addDirectory( file );
            continue;
        }
        // A name with a frame number field that is no file itself names the frames of a sequence.
        std::optional<FramePattern> pattern;
        if ( !std::filesystem::exists( file, error ) )
        {
            try
            {
                pattern.emplace( file );
            }
            catch ( const std::exception &e )
            {
                throw Error( std::string( "view: " ) + e.what() );
            }
        }
        if ( pattern && pattern->isSequence() && !pattern->fieldIsWholeName() )
        {
            addSequence( hub, *pattern, ++sequences );
            continue;
        }
        for ( ViewImage &image : fileImages( file ) )
        {
            hub.reserve( uint64_t( image.pixels.size() ) * sizeof( float ) );
            hub.add( std::move( image ) );
        }
    }

    const std::filesystem::path stateFile =
        options.stateFile.empty() ? viewStateFile() : std::filesystem::path( options.stateFile );
    Access access;
    access.files = &shelf;
    access.token = lastingToken( std::filesystem::path( stateFile ).replace_extension( ".token" ) );
    if ( isLoopback( bindAddress ) )
    {
        access.hosts = { "127.0.0.1", "localhost", "[::1]" };
        // The address the printed URL names, such as 127.0.0.2.
        access.hosts.insert( bindAddress.is_v6() ? "[" + bindAddress.to_string() + "]"
                                                 : bindAddress.to_string() );
    }
    else
    {
        std::cerr << "tavik-image: warning: view: the page is served on " << options.bind
                  << ", not only to this machine; anyone who learns the URL can see the images" << std::endl;
    }

    auto listener = std::make_shared<Listener>(
        context, tcp::endpoint( bindAddress, static_cast<unsigned short>( options.port ) ), hub, access,
        size_t( options.maxConnections ) );
    listener->accept();

    // Renders reach the hub through this process's own in-memory driver; no other driver type may be
    // made by a remote client.
    DisplayDriver::registerType(
        ImageDisplayDriver::staticTypeName(),
        [&hub]( const Box2i &displayWindow, const Box2i &dataWindow,
                const std::vector<std::string> &channelNames,
                ConstCompoundDataPtr parameters ) -> DisplayDriverPtr
        { return newViewerDisplayDriver( displayWindow, dataWindow, channelNames, parameters, hub ); } );
    DisplayDriverServer::Limits limits;
    limits.maxImageValues = g_maxImageValues;
    // Beyond this machine, anyone who can reach the display port could put images on the page.
    if ( options.requireSecret && options.noSecret )
    {
        throw Error( "view takes --display-secret or --no-display-secret, not both" );
    }
    if ( options.requireSecret || ( !isLoopback( bindAddress ) && !options.noSecret ) )
    {
        limits.requiredSecret = makeToken();
    }
    limits.refusedDriverTypes.clear();
    for ( const auto &entry : DisplayDriver::typeNamesToCreators() )
    {
        if ( entry.first != ImageDisplayDriver::staticTypeName() )
        {
            limits.refusedDriverTypes.insert( entry.first );
        }
    }
    // The display port listens where the page does: renderers on other hosts reach it only when the
    // user has chosen to serve the page beyond this machine too.
    DisplayDriverServerPtr server = new DisplayDriverServer(
        static_cast<unsigned short>( options.displayPort ), limits, bindAddress.to_string() );

    std::string host = bindAddress.is_v6() ? "[" + bindAddress.to_string() + "]" : bindAddress.to_string();
    if ( bindAddress.is_unspecified() )
    {
        host = "127.0.0.1";
    }
    const std::string url =
        "http://" + host + ":" + std::to_string( listener->port() ) + "/?token=" + access.token;
    std::cout << "viewer page: " << url << "\n"
              << "display port: " << server->portNumber() << std::endl;
    if ( !limits.requiredSecret.empty() )
    {
        std::cout << "display secret: " << limits.requiredSecret
                  << " (renderers pass it as the creation parameter \"displaySecret\"; tavik-image send "
                     "takes it from $TAVIK_DISPLAY_SECRET)"
                  << std::endl;
    }

    // Where tavik-imdisplay finds this viewer: the display port and the secret if there is one, in a
    // file only this user may read, in a folder of this user's. The newest viewer wins; each removes
    // the file at the end only while it is still its own.
    nlohmann::json viewerState = { { "displayPort", server->portNumber() }, { "pid", getpid() } };
    if ( !limits.requiredSecret.empty() )
    {
        viewerState["displaySecret"] = limits.requiredSecret;
    }
    const std::string state = viewerState.dump() + "\n";
    {
        std::error_code error;
        std::filesystem::create_directories( stateFile.parent_path(), error );
        const std::string temporary = stateFile.string() + "." + std::to_string( getpid() );
        const int fd = ::open( temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600 );
        if ( fd < 0 || ::write( fd, state.data(), state.size() ) != ssize_t( state.size() ) ||
             ::close( fd ) != 0 || std::rename( temporary.c_str(), stateFile.c_str() ) != 0 )
        {
            msg( Msg::Warning, "view",
                 "could not write " + stateFile.string() + " (" + std::strerror( errno ) +
                     "); tavik-imdisplay will not find this viewer" );
            ::unlink( temporary.c_str() );
        }
    }

    if ( options.open )
    {
        openBrowser( url );
    }

    // An orderly stop: no new connections, every page told that the viewer goes away, and the loop ended
    // once they have gone (or after a grace period, for pages that do not answer).
    {
        net::signal_set signals( context, SIGINT, SIGTERM );
        net::steady_timer grace( context );
        signals.async_wait(
            [&]( beast::error_code error, int )
            {
                if ( error )
                {
                    return;
                }
                listener->stop();
                grace.expires_after( std::chrono::seconds( 2 ) );
                grace.async_wait( [&]( beast::error_code ) { context.stop(); } );
                hub.closePages( [&] { context.stop(); } );
            } );
        context.run();
    }
    // Everything that refers to the hub ends before it: the display server's sessions and drivers (whose
    // last words are posted to the loop and never run), the comparisons, then the loop with the
    // connections it still holds.
    server = nullptr;
    shelf.finish();
    hub.finish();
    listener.reset();
    loop.reset();
    std::ifstream current( stateFile );
    const std::string held( ( std::istreambuf_iterator<char>( current ) ), std::istreambuf_iterator<char>() );
    if ( held == state )
    {
        ::unlink( stateFile.c_str() );
    }
    return 0;
}

} // namespace

void addViewCommand( CLI::App &app, Commands &commands )
{
    auto o = std::make_shared<ViewOptions>();
    CLI::App *c = addCommand(
        app, "view", "Show images in the browser: renders as they arrive on the display port, and files" );
    c->add_option( "files", o->files,
                   "Images to open (every layer and part); a directory lists its image files (not those of "
                   "its subdirectories) in the page's Files panel, where a click opens one; a name with a "
                   "frame number field (plate.####.exr, plate.%04d.exr, plate.@@@@.exr) reads every frame "
                   "of it on disk up front, within --max-images and --max-image-memory, and shows them as "
                   "one flipbook: a frame slider, play/pause (space), the previous and next frame (, and .). "
                   "Image files dropped on the page open too" );
    c->add_option( "--port", o->port, "The page's HTTP port (default: any free port)" );
    c->add_option( "--display-port", o->displayPort, "The display server's port (default: any free port)" );
    c->add_option( "--bind", o->bind,
                   "The address the page and the display port are served on (default 127.0.0.1)" );
    c->add_flag( "--display-secret", o->requireSecret,
                 "Require renderers to send the secret printed at start (the default when --bind is not "
                 "a loopback address)" );
    c->add_flag(
        "--no-display-secret", o->noSecret,
        "Take renders from anyone who reaches the display port, also when bound beyond this machine" );
    c->add_flag( "--open", o->open, "Open the page in the system's browser" );
    c->add_option( "--max-connections", o->maxConnections,
                   "The most connections the page's port holds at once (default 256); at the limit, a new "
                   "one replaces the one that has waited longest for its request" );
    c->add_option( "--max-images", o->maxImages,
                   "The most images kept (default 100); the oldest closed early go first, then the oldest "
                   "others no longer arriving" );
    c->add_option( "--max-image-memory", o->maxImageMemory,
                   "The megabytes of pixels kept, arriving renders included (default 4096)" );
    c->add_option( "--max-page-backlog", o->maxPageBacklog,
                   "The megabytes of images a page may fall behind by before it is disconnected (default "
                   "1024)" );
    c->add_option( "--state-file", o->stateFile,
                   "Where to say the display port while running, for tavik-imdisplay (default: "
                   "$TAVIK_VIEW_STATE, else tavik-image/view.json in $XDG_RUNTIME_DIR or ~/.cache)" );
    commands.push_back( { c, [o] { return runView( *o ); }, true } );
}

} // namespace TavikImageTool
