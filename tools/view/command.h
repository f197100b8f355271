// The view command's options and its registration with the command line.
#pragma once

#include "tavik-image-common.h"

#include <string>
#include <vector>

namespace TavikImageTool
{

struct ViewOptions
{
    std::vector<std::string> files;
    int port = 0;
    int displayPort = 0;
    std::string bind = "127.0.0.1";
    bool open = false;
    std::string stateFile;
    // Whether renderers must send the display port's secret: by default only when bound beyond loopback.
    bool requireSecret = false;
    bool noSecret = false;
    // Bounds against greedy peers: connections of the page's port, images kept, megabytes of their pixels,
    // megabytes of images a page may fall behind by.
    int maxConnections = 256;
    int maxImages = 100;
    int64_t maxImageMemory = 4096;
    int64_t maxPageBacklog = 1024;
};

// view: the viewer in the browser.
void addViewCommand( CLI::App &app, Commands &commands );

} // namespace TavikImageTool
