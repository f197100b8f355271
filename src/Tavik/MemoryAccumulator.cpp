/*
 * Totals memory over objects and raw blocks, remembering each address in one set so that shared
 * storage counts only once.
 */
#include "Tavik/MemoryAccumulator.h"

#include "Tavik/Object.h"

namespace Tavik
{

void MemoryAccumulator::accumulate( const Object *object )
{
    if ( object && m_seen.insert( object ).second )
    {
        object->memoryUsage( *this );
    }
}

void MemoryAccumulator::accumulate( const void *ptr, size_t bytes )
{
    if ( m_seen.insert( ptr ).second )
    {
        m_total += bytes;
    }
}

} // namespace Tavik
