/*
 * Reports the version numbers that were fixed by macros when this source was compiled, singly or
 * joined as text.
 */
#include "Tavik/Version.h"

namespace Tavik
{

int milestoneVersion()
{
    return TAVIK_MILESTONE_VERSION;
}

int majorVersion()
{
    return TAVIK_MAJOR_VERSION;
}

int minorVersion()
{
    return TAVIK_MINOR_VERSION;
}

int patchVersion()
{
    return TAVIK_PATCH_VERSION;
}

const std::string &versionString()
{
    static const std::string version =
        std::to_string( milestoneVersion() ) + "." + std::to_string( majorVersion() ) + "." +
        std::to_string( minorVersion() ) + "." + std::to_string( patchVersion() );
    return version;
}

} // namespace Tavik
