// The viewer's own display driver, which the display server makes for each render that arrives.
#pragma once

#include "hub.h"

#include "Tavik/CompoundData.h"
#include "TavikImage/DisplayDriver.h"

#include "Imath/ImathBox.h"

#include <string>
#include <vector>

namespace TavikImageTool
{
namespace View
{

// A driver that keeps the render in `hub` and tells the pages about each bucket as it arrives.
TavikImage::DisplayDriverPtr newViewerDisplayDriver( const Imath::Box2i &displayWindow,
                                                     const Imath::Box2i &dataWindow,
                                                     const std::vector<std::string> &channelNames,
                                                     Tavik::ConstCompoundDataPtr parameters, Hub &hub );

} // namespace View
} // namespace TavikImageTool
