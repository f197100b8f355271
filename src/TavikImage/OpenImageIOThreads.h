// OpenImageIO's own worker threads follow the library's thread setting.
#pragma once

namespace TavikImage
{

// Gives OpenImageIO's "threads" attribute (and the size of its OpenEXR pool, "exr_threads") the value of
// Tavik::threads() when it differs from the one this function gave last (or was never given). Called before
// each use of OpenImageIO that may share work (reads, writes, colour conversion), so a change of the setting
// reaches OpenImageIO at its next use. Safe to call from several threads at once.
void followThreadSetting();

} // namespace TavikImage
