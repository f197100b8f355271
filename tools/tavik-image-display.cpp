// The commands that work with display drivers: serve, send and show.
#include "tavik-image.h"

namespace TavikImageTool
{

void addDisplayCommands( CLI::App &app, Commands &commands ) {}

} // namespace TavikImageTool
