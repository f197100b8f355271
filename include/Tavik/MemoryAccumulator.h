// Sums the memory that objects use, counting a block or an object reached several times once, so
// that shared channel data is not counted twice.
#pragma once

#include "Tavik/Export.h"

#include <cstddef>
#include <unordered_set>

namespace Tavik
{

class Object;

class TAVIK_API MemoryAccumulator
{
public:
    MemoryAccumulator() : m_total( 0 ) {}

    // Adds the object's own usage (through Object::memoryUsage) unless it was counted already.
    void accumulate( const Object *object );
    // Adds `bytes` for the block at `ptr` unless that block was counted already.
    void accumulate( const void *ptr, size_t bytes );
    // Adds `bytes` unconditionally.
    void accumulate( size_t bytes ) { m_total += bytes; }

    size_t total() const { return m_total; }

private:
    size_t m_total;
    std::unordered_set<const void *> m_seen;
};

} // namespace Tavik
