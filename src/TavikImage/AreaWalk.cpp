/*
 * Keeps the set of boxes that cross the current row while an image is read from top to bottom. The
 * constructor sorts box indices by top row, and row() moves through them once, dropping boxes that
 * ended and adding those that started.
 */
#include "AreaWalk.h"

#include <algorithm>

using namespace Imath;

namespace TavikImage
{

namespace AreaWalk
{

// Only a reference to the boxes is kept, so the caller's vector must outlive this object and stay
// unchanged.
Rows::Rows( const std::vector<Box2i> &boxes, int64_t height ) : m_boxes( boxes ), m_nextTop( 0 )
{
    for ( size_t i = 0; i < boxes.size(); ++i )
    {
        if ( boxes[i].min.x <= boxes[i].max.x && boxes[i].min.y <= boxes[i].max.y )
        {
            m_byTop.push_back( i );
        }
    }
    std::stable_sort( m_byTop.begin(), m_byTop.end(),
                      [&]( size_t a, size_t b ) { return boxes[a].min.y < boxes[b].min.y; } );
}

const std::vector<size_t> &Rows::row( int y )
{
    // The set changes only where a box starts or ends, a few times over the whole image.
    bool changed = false;
    size_t kept = 0;
    for ( size_t i : m_row )
    {
        // The bottom row is inclusive: a box with max.y 3 is kept for row 3 and dropped at row 4.
        if ( m_boxes[i].max.y >= y )
        {
            m_row[kept++] = i;
        }
    }
    changed = kept != m_row.size();
    m_row.resize( kept );
    while ( m_nextTop < m_byTop.size() && m_boxes[m_byTop[m_nextTop]].min.y <= y )
    {
        m_row.push_back( m_byTop[m_nextTop++] );
        changed = true;
    }
    if ( changed )
    {
        std::sort( m_row.begin(), m_row.end(),
                   [&]( size_t a, size_t b ) { return m_boxes[a].min.x < m_boxes[b].min.x; } );
    }
    return m_row;
}

} // namespace AreaWalk

} // namespace TavikImage
