#include "OpenImageIOThreads.h"

#include "Tavik/Threads.h"

#include <OpenEXR/ImfThreading.h>
#include <OpenImageIO/imageio.h>

#include <mutex>

namespace TavikImage
{

namespace
{

struct Pools
{
    std::mutex mutex;
    // Uses of OpenImageIO in flight, on every thread.
    int inFlight = 0;
    // The count the pools were last given; 0 until they were first given one.
    int given = 0;
};

Pools &pools()
{
    // Never destroyed: uses may end on threads that outlive static destruction.
    static Pools *p = new Pools;
    return *p;
}

} // namespace

OpenImageIOWork::OpenImageIOWork()
{
    const int count = Tavik::threads();
    Pools &p = pools();
    std::lock_guard<std::mutex> lock( p.mutex );
    if ( p.inFlight == 0 && p.given != count )
    {
        OIIO::attribute( "threads", count );
        // -1 runs OpenEXR on the calling thread alone. OpenImageIO hands "exr_threads" on to OpenEXR
        // lazily, as it next opens a file, which may be in the middle of another use: the pool is
        // resized here instead, so that OpenImageIO's own request finds it sized already and changes
        // nothing.
        OIIO::attribute( "exr_threads", count == 1 ? -1 : count );
        Imf::setGlobalThreadCount( count == 1 ? 0 : count );
        p.given = count;
    }
    ++p.inFlight;
}

OpenImageIOWork::~OpenImageIOWork()
{
    Pools &p = pools();
    std::lock_guard<std::mutex> lock( p.mutex );
    --p.inFlight;
}

} // namespace TavikImage
