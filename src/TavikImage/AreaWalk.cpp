#include "AreaWalk.h"

#include "Tavik/BoxAlgo.h"

#include <algorithm>
#include <functional>
#include <queue>
#include <utility>

using namespace Imath;

namespace TavikImage
{

namespace AreaWalk
{

Lanes shareAmongLanes( const std::vector<Box2i> &boxes, size_t walks )
{
    // The boxes lie in an image, so their pixels add up without overflow.
    std::vector<std::pair<uint64_t, size_t>> bySize;
    bySize.reserve( boxes.size() );
    uint64_t total = 0;
    for ( size_t i = 0; i < boxes.size(); ++i )
    {
        const uint64_t pixels = Tavik::boxPixelCount( boxes[i] );
        if ( pixels )
        {
            bySize.emplace_back( pixels, i );
            total += pixels;
        }
    }
    std::sort( bySize.begin(), bySize.end(),
               []( const std::pair<uint64_t, size_t> &a, const std::pair<uint64_t, size_t> &b )
               { return a.first > b.first || ( a.first == b.first && a.second < b.second ); } );

    walks = std::max<size_t>( walks, 1 );
    Lanes lanes;
    size_t next = 0;
    // A box bigger than a lane's share of what is left sets the time of any walk it is in; alone, it
    // runs as one chain with nothing else to wait for.
    for ( uint64_t left = total; next < bySize.size() && lanes.size() / 4 + 1 < walks; ++next )
    {
        if ( bySize[next].first <= left / ( 4 * ( walks - lanes.size() / 4 ) ) )
        {
            break;
        }
        left -= bySize[next].first;
        lanes.push_back( { bySize[next].second } );
        lanes.resize( lanes.size() + 3 );
    }
    const size_t shared = lanes.size();
    lanes.resize( 4 * walks );
    // The lightest lane on top, the first of equals among them.
    typedef std::pair<uint64_t, size_t> Load;
    std::priority_queue<Load, std::vector<Load>, std::greater<Load>> lightest;
    for ( size_t l = shared; l < lanes.size(); ++l )
    {
        lightest.emplace( 0, l );
    }
    for ( ; next < bySize.size(); ++next )
    {
        Load lane = lightest.top();
        lightest.pop();
        lanes[lane.second].push_back( bySize[next].second );
        lane.first += bySize[next].first;
        lightest.push( lane );
    }
    return lanes;
}

} // namespace AreaWalk

} // namespace TavikImage
