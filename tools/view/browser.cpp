// Opens the viewer's page in the system's browser: see browser.h.
#include "browser.h"
#include "tavik-image-common.h"

#include "Tavik/MessageHandler.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

extern char **environ;

using namespace Tavik;

namespace TavikImageTool
{
namespace View
{

// Opens the page in the system's browser through a file only this user can read, so that the token
// never appears on a command line, where other users could see it.
void openBrowser( const std::string &url )
{
    std::string opener;
    for ( const char *candidate : { "xdg-open", "sensible-browser" } )
    {
        const char *path = std::getenv( "PATH" );
        for ( const std::string &dir : splitList( path ? path : "", ':' ) )
        {
            if ( !dir.empty() && access( ( dir + "/" + candidate ).c_str(), X_OK ) == 0 )
            {
                opener = candidate;
                break;
            }
        }
        if ( !opener.empty() )
        {
            break;
        }
    }
    if ( opener.empty() )
    {
        msg( Msg::Warning, "view", "no browser found (xdg-open); open the URL yourself" );
        return;
    }
    char directory[] = "/tmp/tavik-image-view-XXXXXX";
    if ( !mkdtemp( directory ) )
    {
        msg( Msg::Warning, "view",
             std::string( "could not make a folder for --open: " ) + std::strerror( errno ) );
        return;
    }
    const std::string file = std::string( directory ) + "/open.html";
    {
        std::ofstream out( file );
        out << "<!DOCTYPE html><meta http-equiv=\"refresh\" content=\"0; url=" << url << "\">\n";
    }
    chmod( file.c_str(), 0600 );
    const std::string fileUrl = "file://" + file;
    const char *argv[] = { opener.c_str(), fileUrl.c_str(), nullptr };
    pid_t pid;
    if ( posix_spawnp( &pid, opener.c_str(), nullptr, nullptr, const_cast<char **>( argv ), environ ) != 0 )
    {
        msg( Msg::Warning, "view", "could not start " + opener );
    }
}

} // namespace View
} // namespace TavikImageTool
