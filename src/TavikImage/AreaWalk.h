// Private to the library: walks the pixels of many boxes of an image, each box in its own fixed order
// (rows from its top, each row from its left). A sum over one box in that order is a chain of
// dependent additions; the walk runs four such chains in step, one per lane of a vector, to keep the
// adder busy, while every box still sees its additions in exactly its own order. The image is read
// row by row, each row once, which is the order memory streams fastest.
#pragma once

#include <Imath/ImathBox.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace TavikImage
{

namespace AreaWalk
{

// The boxes that cross one row, from left to right.
class Rows
{
public:
    // Boxes without pixels never appear. Boxes must lie in rows 0 to height - 1.
    Rows( const std::vector<Imath::Box2i> &boxes, int64_t height );

    // The boxes crossing row y; rows must be asked for in order, from 0.
    const std::vector<size_t> &row( int y );

private:
    const std::vector<Imath::Box2i> &m_boxes;
    std::vector<size_t> m_byTop;
    size_t m_nextTop;
    std::vector<size_t> m_row;
};

// Hands every pixel of every box with pixels to `kernel` once, in each box's own order, as pieces of
// rows. The kernel provides:
//  - begin( l, box, x, y ): lane l goes on with `box` at column x of row y;
//  - end( l, box ): lane l stops with `box` at the end of its piece of a row;
//  - idle( l ): lane l has nothing to do for now; it reads from element 0, and what it adds goes
//    nowhere;
//  - run( index, count ): each lane l adds `count` consecutive pixels of one row from element
//    index[l] (column + row * width); count is at least 1 and at most the width.
// Boxes must lie in the width x height grid.
template <class Kernel>
void walk( const std::vector<Imath::Box2i> &boxes, int64_t width, int64_t height, Kernel &kernel )
{
    Rows rows( boxes, height );
    size_t box[4];
    int remaining[4];
    int64_t index[4];
    for ( int64_t y = 0; y < height; ++y )
    {
        const std::vector<size_t> &row = rows.row( int( y ) );
        size_t next = 0;
        int busy = 0;
        auto take = [&]( int l )
        {
            if ( next == row.size() )
            {
                remaining[l] = INT_MAX;
                index[l] = 0;
                kernel.idle( l );
                return;
            }
            const Imath::Box2i &b = boxes[row[next]];
            box[l] = row[next++];
            remaining[l] = b.max.x - b.min.x + 1;
            index[l] = b.min.x + y * width;
            ++busy;
            kernel.begin( l, box[l], b.min.x, int( y ) );
        };
        for ( int l = 0; l < 4; ++l )
        {
            take( l );
        }
        while ( busy )
        {
            int count = remaining[0];
            for ( int l = 1; l < 4; ++l )
            {
                count = remaining[l] < count ? remaining[l] : count;
            }
            kernel.run( index, count );
            for ( int l = 0; l < 4; ++l )
            {
                if ( remaining[l] == INT_MAX )
                {
                    continue;
                }
                remaining[l] -= count;
                index[l] += count;
                if ( remaining[l] == 0 )
                {
                    kernel.end( l, box[l] );
                    --busy;
                    take( l );
                }
            }
        }
    }
}

} // namespace AreaWalk

} // namespace TavikImage
