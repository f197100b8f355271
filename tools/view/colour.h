// What the viewer page learns of the colour configuration: its displays and views, and a view baked
// into a cube that the page looks colours up in on the GPU. The page names a display and a view; it
// chooses no file, no space to convert from and no size.
#pragma once

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>

namespace TavikImageTool
{

namespace ViewColour
{

// The first byte-word of a binary message that holds a baked view (pixel messages have 1 or 3, see
// pixels.h).
const uint32_t g_lutMessage = 2;
// Bytes before the floats of a baked view's message: type, nodes per axis, float count, 0.
const size_t g_lutHeaderSize = 16;
// Nodes per axis of every cube the viewer bakes.
const int g_lutSize = 65;

// {"source", "scene", "displays": [{"name", "views", "defaultView"}], "defaultDisplay", "lutSize"}, for
// the page's hello: the configuration in use ("$OCIO", "bundled" or "built-in"), the scene-linear space
// that every image of the viewer is in (the reader converts files into it), and its displays. Texts
// that are not UTF-8 have had their bad bytes replaced.
const nlohmann::json &colours();

struct LutRequest
{
    std::string display;
    std::string view;
};

// The display and view of a page's {"type": "lut", "display": D, "view": V}; nothing when either is
// missing, not a string, or longer than any name a configuration would give.
std::optional<LutRequest> lutRequest( const nlohmann::json &request );

// The answer to a request: the text {"type": "lut", "display", "view", "size", "offset", "top",
// "inputSpace"} followed by the binary message of the cube, or the text with "error" and no binary
// when the configuration has no such view or cannot convert to it. Any thread.
struct LutAnswer
{
    std::string text;
    std::shared_ptr<std::string> binary;
};
LutAnswer bake( const LutRequest &request );

} // namespace ViewColour

} // namespace TavikImageTool
