// A one-dimensional spline: control points (x -> y, ordered by x, repeats allowed) joined by the
// segments of a cubic basis. Colour ramps and scalar curves are splines of float x and float or colour
// y; the value at x is found by solving the segment's x polynomial for its parameter t.
#pragma once

#include "Tavik/CubicBasis.h"
#include "Tavik/Export.h"
#include "Tavik/Exception.h"

#include <Imath/ImathColor.h>
#include <boost/numeric/interval.hpp>

#include <cmath>
#include <iterator>
#include <limits>
#include <map>
#include <string>

namespace Tavik
{

template <typename X, typename Y> class TAVIK_API Spline
{
public:
    typedef X XType;
    typedef Y YType;
    typedef CubicBasis<X> Basis;
    typedef std::multimap<X, Y> PointContainer;
    typedef typename PointContainer::value_type Point;
    typedef typename PointContainer::const_iterator PointIterator;
    typedef boost::numeric::interval<X> XInterval;

    Basis basis;
    PointContainer points;

    explicit Spline( const Basis &b = Basis::catmullRom() ) : basis( b ) {}
    Spline( const Basis &b, const PointContainer &p ) : basis( b ), points( p ) {}

    // The x range the spline covers: from the start of the first segment, X_0(0), to the end of the
    // last, X_L(1). Fewer points than a segment uses, or a start past the end, raise the interval
    // library's std::runtime_error "boost::interval: empty interval created". A basis of step 0 raises
    // InvalidArgumentException "Spline basis step must be at least 1.".
    XInterval interval() const
    {
        checkStep();
        const size_t n = basis.numCoefficients();
        const size_t size = points.size();
        if ( size < n )
        {
            return XInterval::empty();
        }
        const size_t step = basis.step;
        const size_t last = ( ( size + step - n ) / step - 1 ) * step;
        PointIterator lastSegment = points.begin();
        std::advance( lastSegment, last );
        return XInterval( segmentX( points.begin(), n, X( 0 ) ), segmentX( lastSegment, n, X( 1 ) ) );
    }

    // Finds the segment that holds `x` and its parameter t there; returns t and sets `segment` to the
    // segment's first point. An x before the spline's start gives a t in the first segment, an x at
    // or past the end of the last segment (or NaN) gives t = 1 in the last one. Raises Exception
    // "Spline has less than N points." (N the points a segment uses) and Exception "Spline has excess
    // points (but not enough for an extra segment)." when the points do not fill whole segments, and
    // InvalidArgumentException "Spline basis step must be at least 1." for a basis of step 0.
    X solve( X x, PointIterator &segment ) const
    {
        checkStep();
        const size_t n = basis.numCoefficients();
        const size_t size = points.size();
        if ( size < n )
        {
            throw Exception( "Spline has less than " + std::to_string( n ) + " points." );
        }
        const size_t step = basis.step;
        if ( ( size - n ) % step )
        {
            throw Exception( "Spline has excess points (but not enough for an extra segment)." );
        }

        segment = points.begin();
        size_t first = 0;
        while ( !( x < segmentX( segment, n, X( 1 ) ) ) )
        {
            if ( first + step + n > size )
            {
                return X( 1 );
            }
            std::advance( segment, step );
            first += step;
        }

        X lo, hi;
        bracket( x, segment, n, lo, hi );

        // Halving to the resolution of X: the segment's x is monotonic within the bracket.
        const X epsilon = std::numeric_limits<X>::epsilon();
        X m;
        do
        {
            m = ( lo + hi ) * X( 0.5 );
            if ( x < segmentX( segment, n, m ) )
            {
                hi = m;
            }
            else
            {
                lo = m;
            }
        } while ( !( std::abs( lo - hi ) <= epsilon ) );
        return m;
    }

    // The value at `x`: the y polynomial of the segment solve() finds, at its t. Raises what solve()
    // raises.
    Y operator()( X x ) const
    {
        PointIterator segment;
        const X t = solve( x, segment );
        return segmentY( segment, basis.numCoefficients(), t );
    }

    // The x and y of the segment starting at `segment` at parameter `t`, for the n points it uses.
    X segmentX( PointIterator segment, size_t n, X t ) const
    {
        X w[4];
        basis.weights( t, w );
        X result( 0 );
        for ( size_t j = 0; j < n; ++j, ++segment )
        {
            result += segment->first * w[j];
        }
        return result;
    }
    Y segmentY( PointIterator segment, size_t n, X t ) const
    {
        X w[4];
        basis.weights( t, w );
        Y result( 0 );
        for ( size_t j = 0; j < n; ++j, ++segment )
        {
            result += segment->second * w[j];
        }
        return result;
    }

    bool operator==( const Spline &other ) const { return basis == other.basis && points == other.points; }
    bool operator!=( const Spline &other ) const { return !( *this == other ); }

private:
    void checkStep() const
    {
        if ( basis.step == 0 )
        {
            throw InvalidArgumentException( "Spline basis step must be at least 1." );
        }
    }

    // Narrows [0, 1] to the part of the segment where its x is monotonic around `x`, using the roots
    // of the derivative of the x polynomial when both lie inside the segment.
    void bracket( X x, PointIterator segment, size_t n, X &lo, X &hi ) const
    {
        lo = X( 0 );
        hi = X( 1 );
        X a( 0 ), b( 0 ), c( 0 );
        PointIterator it = segment;
        for ( size_t j = 0; j < n; ++j, ++it )
        {
            a += it->first * basis.matrix[0][j];
            b += it->first * basis.matrix[1][j];
            c += it->first * basis.matrix[2][j];
        }
        const X A = X( 3 ) * a;
        const X B = X( 2 ) * b;
        const X C = c;
        const X D = B * B - X( 4 ) * A * C;
        if ( D < X( 0 ) )
        {
            return;
        }
        const X s = A > X( 0 ) ? X( 1 ) : X( -1 );
        const X root = std::sqrt( D );
        const X r1 = ( -B - s * root ) / ( X( 2 ) * A );
        const X r2 = ( s * root - B ) / ( X( 2 ) * A );
        if ( !( r1 > X( 0 ) && r1 < X( 1 ) && r2 > X( 0 ) && r2 < X( 1 ) ) )
        {
            return;
        }
        const X m = ( r1 + r2 ) / X( 2 );
        const X xm = segmentX( segment, n, m );
        if ( x < xm && x < segmentX( segment, n, r1 ) )
        {
            hi = r1;
        }
        else if ( x <= xm )
        {
            return;
        }
        else if ( segmentX( segment, n, r2 ) < x )
        {
            lo = r2;
        }
    }
};

typedef Spline<float, float> Splineff;
typedef Spline<double, double> Splinedd;
typedef Spline<float, Imath::Color3f> SplinefColor3f;
typedef Spline<float, Imath::Color4f> SplinefColor4f;

} // namespace Tavik
