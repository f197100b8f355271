// Private to the library: walks the pixels of many boxes of an image, each box in its own fixed order
// (rows from its top, each row from its left). A sum over one box in that order is a chain of
// dependent additions; the walk runs four such chains in step, one per lane of a vector, to keep the
// adder busy, while every box still sees its additions in exactly its own order. Each lane walks its
// own boxes one after another, so the lanes stay busy whether or not their boxes share rows.
#pragma once

#include "Tavik/BoxAlgo.h"
#include "Tavik/Threads.h"

#include <Imath/ImathBox.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace TavikImage
{

namespace AreaWalk
{

// The boxes each lane of a walk takes, in order, four lanes per walk.
typedef std::vector<std::vector<size_t>> Lanes;

// Shares the boxes with pixels among the lanes of about `walks` walks (at least 1) so that the lanes'
// pixel counts are as even as the boxes allow: a box with more pixels than a lane's even share of the
// boxes left has a walk to itself (while more than one walk is left), and the others go to the lanes
// of the remaining walks, biggest box first, each to the lane with the fewest pixels so far. Boxes
// without pixels are left out.
Lanes shareAmongLanes( const std::vector<Imath::Box2i> &boxes, size_t walks );

// Hands every pixel of the boxes that four lanes walk (`lanes`, of four lanes, indexing `boxes`) to
// `kernel` once, each box in its own order, as pieces of rows. The kernel provides:
//  - begin( l, box, x, y ): lane l goes on with `box` at column x of row y;
//  - end( l, box ): lane l stops with `box` at the end of its piece of a row;
//  - idle( l ): lane l has nothing to do for now; it reads from element 0, and what it adds goes
//    nowhere;
//  - run( index, count ): each lane l adds `count` consecutive pixels of one row from element
//    index[l] (column + row * width); count is at least 1 and at most the width;
//  - runOne( l, index, count ): as run(), for lane l alone while the others are idle.
// Boxes must lie in the image, `width` pixels wide.
template <class Kernel>
void walk( const std::vector<Imath::Box2i> &boxes, const std::vector<size_t> *lanes, int64_t width,
           Kernel &kernel )
{
    size_t next[4] = { 0, 0, 0, 0 };
    size_t box[4] = { 0, 0, 0, 0 };
    int row[4] = { 0, 0, 0, 0 };
    int remaining[4] = { 0, 0, 0, 0 };
    int64_t index[4] = { 0, 0, 0, 0 };
    int busy = 0;
    // Lane l starts row y of its box.
    auto startRow = [&]( int l, int y )
    {
        const Imath::Box2i &b = boxes[box[l]];
        row[l] = y;
        remaining[l] = b.max.x - b.min.x + 1;
        index[l] = b.min.x + int64_t( y ) * width;
        kernel.begin( l, box[l], b.min.x, y );
    };
    // Lane l takes its next box, or goes idle.
    auto take = [&]( int l )
    {
        if ( next[l] == lanes[l].size() )
        {
            remaining[l] = INT_MAX;
            index[l] = 0;
            kernel.idle( l );
            return;
        }
        box[l] = lanes[l][next[l]++];
        ++busy;
        startRow( l, boxes[box[l]].min.y );
    };
    for ( int l = 0; l < 4; ++l )
    {
        take( l );
    }
    while ( busy )
    {
        int count = remaining[0];
        int least = 0;
        for ( int l = 1; l < 4; ++l )
        {
            least = remaining[l] < count ? l : least;
            count = remaining[l] < count ? remaining[l] : count;
        }
        if ( busy == 1 )
        {
            // A lane alone is one chain at a time, quicker without the others' idle lanes.
            kernel.runOne( least, index[least], count );
        }
        else
        {
            kernel.run( index, count );
        }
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
                if ( row[l] < boxes[box[l]].max.y )
                {
                    startRow( l, row[l] + 1 );
                }
                else
                {
                    --busy;
                    take( l );
                }
            }
        }
    }
}

// walk() over all of `boxes`, shared among threads: the lanes of every thread's walk share the boxes
// (see shareAmongLanes). Each walk has its own kernel, kernelFor( count ) for `count` boxes that it
// numbers from 0, and hands it to done( taken, kernel ) when it is done, its box i being
// boxes[taken[i]]. Every box is handed on once, those without pixels with the sums the kernel starts from. A
// box's sums do not depend on the lane or the thread that takes it, so the results are the same at every
// thread count.
template <class KernelFor, class Done>
void walkShared( const std::vector<Imath::Box2i> &boxes, int64_t width, const KernelFor &kernelFor,
                 const Done &done )
{
    // Each box is one chain of additions that no thread can share, and the boxes of a cut by energy
    // differ in size by orders of magnitude; two walks per thread leave room for threads that start late.
    const size_t threadCount = size_t( Tavik::threads() );
    const size_t walks = std::max<size_t>( 1, std::min( 2 * threadCount, ( boxes.size() + 3 ) / 4 ) );
    const Lanes lanes = shareAmongLanes( boxes, walks );
    const size_t walkCount = lanes.size() / 4;

    auto runWalk = [&]( size_t w )
    {
        // The walk numbers its boxes from 0, lane by lane.
        std::vector<size_t> taken;
        std::vector<size_t> local[4];
        for ( int l = 0; l < 4; ++l )
        {
            for ( size_t b : lanes[4 * w + l] )
            {
                local[l].push_back( taken.size() );
                taken.push_back( b );
            }
        }
        // Boxes without pixels are walked by no lane; the first walk hands them on with their sums
        // untouched.
        if ( w == 0 )
        {
            for ( size_t b = 0; b < boxes.size(); ++b )
            {
                if ( boxes[b].max.x < boxes[b].min.x || boxes[b].max.y < boxes[b].min.y )
                {
                    taken.push_back( b );
                }
            }
        }
        if ( taken.empty() )
        {
            return;
        }
        std::vector<Imath::Box2i> own;
        own.reserve( taken.size() );
        for ( size_t b : taken )
        {
            own.push_back( boxes[b] );
        }
        auto kernel = kernelFor( taken.size() );
        walk( own, local, width, kernel );
        done( taken, kernel );
    };
    if ( threadCount == 1 || walkCount == 1 )
    {
        for ( size_t w = 0; w < walkCount; ++w )
        {
            runWalk( w );
        }
        return;
    }

    // A walk takes as long as its busiest lane. The longest walks go first, and each thread takes the
    // next walk only when it is done with its last, so that no thread holds two long walks while
    // others wait (a split of the range among threads could hand the two longest to one).
    std::vector<std::pair<uint64_t, size_t>> order( walkCount );
    for ( size_t w = 0; w < walkCount; ++w )
    {
        uint64_t longest = 0;
        for ( int l = 0; l < 4; ++l )
        {
            uint64_t pixels = 0;
            for ( size_t b : lanes[4 * w + l] )
            {
                pixels += Tavik::boxPixelCount( boxes[b] );
            }
            longest = std::max( longest, pixels );
        }
        order[w] = { longest, w };
    }
    std::sort( order.begin(), order.end(),
               []( const std::pair<uint64_t, size_t> &a, const std::pair<uint64_t, size_t> &b )
               { return a.first > b.first || ( a.first == b.first && a.second < b.second ); } );
    std::atomic<size_t> next( 0 );
    Tavik::parallelFor( 0, std::min( threadCount, walkCount ), 1,
                        [&]( size_t, size_t )
                        {
                            for ( size_t k = next++; k < walkCount; k = next++ )
                            {
                                runWalk( order[k].second );
                            }
                        } );
}

} // namespace AreaWalk

} // namespace TavikImage
