// The core layer's version: four numbers kept in the build, and their string "%d.%d.%d.%d".
#pragma once

#include "Tavik/VersionNumbers.h"

#include <string>

namespace Tavik
{

int milestoneVersion();
int majorVersion();
int minorVersion();
int patchVersion();
// "milestone.major.minor.patch", formatted once per process.
const std::string &versionString();

} // namespace Tavik
