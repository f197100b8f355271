// The median cut of a channel written out plainly, one operation at a time in the order the samplers
// define, for tests that check the samplers' results bit for bit against it.
#pragma once

#include <Imath/ImathBox.h>
#include <Imath/ImathVec.h>

#include <cmath>
#include <cstddef>
#include <vector>

namespace MedianCutTranscription
{

struct Cut
{
    std::vector<Imath::Box2i> areas;
    std::vector<Imath::V2f> centroids;
};

// `energy` keeps the per-pixel values for the centroids, while `table` holds at (x, y) the float
// sum of the rectangle from (0, 0) to (x, y) inclusive.
struct Grid
{
    int width, height;
    bool latLong;
    std::vector<float> energy, table;

    // An index of -1 stands for an empty prefix, so boxes on the first row or column need no
    // special case.
    float tableAt( int x, int y ) const { return x < 0 || y < 0 ? 0.0f : table[x + size_t( y ) * width]; }

    float boxSum( const Imath::Box2i &b ) const
    {
        // The grouping is part of the result: float sums round differently in another order, which
        // could move a cut.
        return ( ( tableAt( b.max.x, b.max.y ) - tableAt( b.max.x, b.min.y - 1 ) ) -
                 tableAt( b.min.x - 1, b.max.y ) ) +
               tableAt( b.min.x - 1, b.min.y - 1 );
    }

    void split( const Imath::Box2i &box, int depth, int maxDepth, Cut &result ) const
    {
        const bool empty = box.max.x < box.min.x || box.max.y < box.min.y;
        if ( depth == maxDepth )
        {
            // An empty or all-zero box leaves s at 0, so its centroid is 0 / 0, a NaN pair.
            float s = 0.0f, sx = 0.0f, sy = 0.0f;
            for ( int y = box.min.y; y <= box.max.y; ++y )
            {
                for ( int x = box.min.x; x <= box.max.x; ++x )
                {
                    const float v = energy[x + size_t( y ) * width];
                    s += v;
                    sx += float( x ) * v;
                    sy += v * float( y );
                }
            }
            result.centroids.push_back( Imath::V2f( sx / s, sy / s ) );
            result.areas.push_back( box );
            return;
        }
        float w = empty ? 0.0f : float( box.max.x - box.min.x );
        const float h = empty ? 0.0f : float( box.max.y - box.min.y );
        if ( latLong )
        {
            const float l = float( M_PI / height );
            // Latitude of the box's middle row. With height 2 and rows 0 to 1, l is pi/2 and phi
            // is pi/4 - pi/4 = 0, so the width stays unscaled.
            const float phi =
                float( ( M_PI - l ) * 0.5 - double( ( float( box.min.y + box.max.y ) * 0.5f ) * l ) );
            w = w * std::cos( phi );
        }
        const bool rows = w <= h;
        const float total = boxSum( box );
        const float half = 0.5f * total;
        int s = rows ? box.max.y : box.max.x;
        Imath::Box2i lower = box;
        int &lowerMax = rows ? lower.max.y : lower.max.x;
        // A zero or negative total fails this test, so the lower part keeps the whole box and the
        // upper is empty.
        if ( total > half )
        {
            const int low = rows ? box.min.y : box.min.x;
            // Walks down to the first cut holding at most half. Energies 1, 2, 3 give half = 3; s
            // = 1 sums to 3 and stops.
            for ( s = s - 1; s >= low; --s )
            {
                lowerMax = s;
                if ( boxSum( lower ) <= half )
                {
                    break;
                }
            }
            // No lower than an empty lower part.
            s = s < low - 1 ? low - 1 : s;
        }
        lowerMax = s;
        Imath::Box2i upper = box;
        ( rows ? upper.min.y : upper.min.x ) = s + 1;
        // Lower goes before upper, and empty boxes are split too, so siblings stay adjacent and
        // there are 2^maxDepth leaves.
        split( lower, depth + 1, maxDepth, result );
        split( upper, depth + 1, maxDepth, result );
    }
};

// The cut of `values` (width x height, row by row) to `maxDepth`, in latLong projection or not.
inline Cut medianCut( std::vector<float> values, int width, int height, bool latLong, int maxDepth )
{
    if ( latLong )
    {
        const float f = float( M_PI / height );
        float a = float( ( M_PI - f ) * 0.5 );
        // The angle is stepped by repeated float subtraction, so its rounding builds up from row
        // to row; computing it afresh per row could change bits.
        for ( int y = 0; y < height; ++y )
        {
            for ( int x = 0; x < width; ++x )
            {
                values[x + size_t( y ) * width] *= std::cos( a );
            }
            a = a - f;
        }
    }
    Grid grid{ width, height, latLong, values, values };
    std::vector<float> &v = grid.table;
    float s = 0.0f;
    for ( int c = 0; c < width; ++c )
    {
        s = s + v[c];
        v[c] = s;
    }
    // Each entry is its row's running sum plus the entry above: rows 1 2 and 3 4 become 1 3 and 4
    // 10.
    for ( int r = 1; r < height; ++r )
    {
        s = 0.0f;
        for ( int c = 0; c < width; ++c )
        {
            const size_t k = c + size_t( width ) * r;
            s = s + v[k];
            v[k] = v[k - width] + s;
        }
    }
    Cut cut;
    grid.split( Imath::Box2i( Imath::V2i( 0 ), Imath::V2i( width - 1, height - 1 ) ), 0, maxDepth, cut );
    return cut;
}

} // namespace MedianCutTranscription
