#include "OpenImageIOThreads.h"

#include "Tavik/Threads.h"

#include <OpenImageIO/imageio.h>

#include <atomic>

namespace TavikImage
{

namespace
{

// 0 until the attribute was first given.
std::atomic<int> g_given{ 0 };

} // namespace

void followThreadSetting()
{
    const int count = Tavik::threads();
    if ( g_given.exchange( count, std::memory_order_relaxed ) != count )
    {
        OIIO::attribute( "threads", count );
        // OpenEXR's pool is sized apart; -1 runs it on the calling thread alone.
        OIIO::attribute( "exr_threads", count == 1 ? -1 : count );
    }
}

} // namespace TavikImage
