// A process-wide, bounded store of the large blocks that vectors of plain values let go of, from which
// the next vectors of about the same size take their memory. Fresh memory of that size comes straight
// from the system: every page of it is faulted in and cleared by the kernel on first touch (with many
// threads touching at once, one after another), and it goes back with a flush of every core's address
// cache when freed. Ops that make a result of the same size on every call (a crop, a warp, a frame of
// a display) otherwise pay that each time; with the store they reuse the memory of the last result.
//
// The store holds only blocks that nothing else uses: the memory of a vector typed data when its last
// owner lets go (copies share storage; the block waits until every copy is gone), and of the library's
// large working tables. It keeps a block only for a size that unfilled allocations (the sized vectors
// of Tavik/UninitialisedVector.h, which take from the store) asked for within the idle limit, and of
// each size at most as many blocks as there were such allocations: every other block goes back to the
// allocator at once. Kept memory is memory the process's filled allocations cannot reuse; handed back,
// the allocator reuses it for them (glibc serves later allocations up to the size of a freed mapping
// from its heap), while a block kept for a size nothing takes would only make them fault in fresh pages.
// A block taken from the store is uninitialised to its new owner, like any fresh allocation. Blocks
// the store does not take, or drops, go back to the allocator as usual. When fresh
// memory for a sized vector cannot be had, the store is emptied and the allocation tried once more, so
// that memory kept for later never makes an allocation fail.
#pragma once

#include "Tavik/Export.h"

#include <cstddef>

namespace Tavik
{

// Blocks smaller than this are never kept: the allocator reuses them cheaply on its own.
constexpr size_t storagePoolMinimumBytes = size_t( 1 ) << 20;

// The most bytes the store keeps. When a block would take it over the limit, the blocks released
// longest ago are freed first; a block larger than the limit is not kept. Initially
// min(1 GiB, 1/8 of the physical memory), unless the environment variable TAVIK_STORAGE_POOL, read
// when the store is first used, holds a whole number of bytes, optionally followed by K, M or G
// (powers of 1024): 0 turns the store off. A value it cannot read is reported once as a warning
// (context "Tavik::storagePoolLimit") and the default applies. Safe to call from any thread.
TAVIK_API size_t storagePoolLimit();

// Sets the limit for the whole process, freeing the oldest blocks at once until the store is within
// it; 0 turns the store off and frees every block it holds. Safe to call from any thread.
TAVIK_API void setStoragePoolLimit( size_t bytes );

// Frees every block the store holds now and forgets the sizes asked for (the limit is unchanged), for
// a host that wants its memory back at once, as between jobs. Safe to call from any thread.
TAVIK_API void releaseStoragePool();

// How long, in seconds, a block may wait in the store unused, and how long a size asked for is
// remembered: a block is kept only for a size asked for less than this long ago. There is no thread
// of the store's own: each use of the store (a block taken or given) first frees the blocks that have
// waited this long or longer, so that memory is not kept for sizes that are no longer made; 0 keeps
// nothing. Initially 5. A value below 0
// or not a number throws Tavik::InvalidArgumentException
// "StoragePool: the idle limit must be 0 seconds or more, not -1." and leaves the setting as it was.
TAVIK_API double storagePoolIdleLimit();
TAVIK_API void setStoragePoolIdleLimit( double seconds );

// What the store holds now.
struct StoragePoolContents
{
    size_t bytes = 0;
    size_t blocks = 0;
};
TAVIK_API StoragePoolContents storagePoolContents();

// The two operations the sized vectors of Tavik/UninitialisedVector.h build on; hosts use those.
//
// Takes a block of at least `bytes` and at most an eighth more, whose size is a whole number of
// `elementSize`, out of the store, with its size in `blockBytes`; null when the store has none (or is
// off). Either way the request is noted, so that the store keeps one more block that would serve it.
// The block came from ::operator new and is freed with ::operator delete, sized or not.
TAVIK_API void *takePooledStorage( size_t bytes, size_t elementSize, size_t &blockBytes ) noexcept;
// Offers the store `block`, `bytes` long, made by ::operator new( bytes ) and used by nothing else.
// True when the store took it (it then owns it); false when the caller keeps it, as it does when no
// request noted within the idle limit, with a block still owed to it, would take it.
TAVIK_API bool givePooledStorage( void *block, size_t bytes ) noexcept;

} // namespace Tavik
