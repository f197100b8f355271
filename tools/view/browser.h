// Opens the viewer's page in the system's browser (view --open).
#pragma once

#include <string>

namespace TavikImageTool
{
namespace View
{

// Opens the page in the system's browser through a file only this user can read, so that the token
// never appears on a command line, where other users could see it.
void openBrowser( const std::string &url );

} // namespace View
} // namespace TavikImageTool
