// The core layer's version: four numbers kept in the build, and their string "%d.%d.%d.%d".
#pragma once

#include "Tavik/Export.h"
#include "Tavik/VersionNumbers.h"

#include <string>

namespace Tavik
{

TAVIK_API int milestoneVersion();
TAVIK_API int majorVersion();
TAVIK_API int minorVersion();
TAVIK_API int patchVersion();
// "milestone.major.minor.patch", formatted once per process.
TAVIK_API const std::string &versionString();

} // namespace Tavik
