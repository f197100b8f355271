// OpenImageIO's own worker threads, and OpenEXR's pool beneath it, follow the library's thread setting.
#pragma once

namespace TavikImage
{

// Held for the length of every use of OpenImageIO that may share work with those pools (opening files,
// reading pixels, writing, colour conversion). Neither library may have its pool resized while work
// of it is queued: OpenEXR drops the queued tasks of a pool that shrinks, leaving their reader waiting
// for them forever, and OpenImageIO's pool asserts on a resize that races its own. So the pools take
// the value of Tavik::threads() ("threads", and OpenEXR's count through "exr_threads") only as a use
// begins while no other use is in flight anywhere in the process, under the lock that every use
// takes to begin. A change of the setting reaches the pools at the first use that starts in a quiet
// moment; uses that overlap without end keep the pools as they are. Uses nest and may be held on
// any number of threads at once; beginning one never waits for another to end.
class OpenImageIOWork
{
public:
    OpenImageIOWork();
    ~OpenImageIOWork();

    OpenImageIOWork( const OpenImageIOWork & ) = delete;
    OpenImageIOWork &operator=( const OpenImageIOWork & ) = delete;
};

} // namespace TavikImage
