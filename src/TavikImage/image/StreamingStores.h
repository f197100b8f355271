// Writing large results past the caches. A store through the caches first reads its line from memory;
// a streaming store of whole lines does not, so a result that would leave the caches anyway costs one
// trip to memory instead of two, and does not push out the data still to be read. Shared by the ops and
// display drivers that write whole images.
#pragma once

#include <cstddef>

namespace TavikImage
{

// Results of at least this many bytes are better written with streaming stores: half the largest
// cache, between 1 and 32 MiB. 0 where this build has no streaming stores.
size_t streamingThreshold();

// memcpy and memset with streaming stores for the aligned middle (memcpy and memset themselves where
// this build has none). Until streamingFence(), what they wrote is not ordered with other stores.
void streamingCopy( char *to, const char *from, size_t bytes );
void streamingZero( char *to, size_t bytes );

// Makes what the streaming stores of this thread wrote visible before whatever this thread stores
// next: call it before a part is reported done.
void streamingFence();

} // namespace TavikImage
