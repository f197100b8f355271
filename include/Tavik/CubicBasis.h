// The basis of a cubic spline: a 4 x 4 matrix that turns the control points of one segment into the
// coefficients of its polynomial, and the number of points by which consecutive segments are offset.
// The standard bases (linear, bezier, b-spline, catmull-rom, constant) are made by the static functions
// and known by name; each basis says how many points make whole segments of it.
#pragma once

#include <Imath/ImathMatrix.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace Tavik
{

template <typename X> class CubicBasis
{
public:
    typedef Imath::Matrix44<X> MatrixType;

    // Row i of `matrix` belongs to the power t^(3 - i), column j to the j-th control point of a
    // segment: a segment's curve is sum_j p_j * (m[0][j] t^3 + m[1][j] t^2 + m[2][j] t + m[3][j]).
    MatrixType matrix;
    // The index offset between the first points of consecutive segments; the splines refuse 0.
    unsigned step;

    CubicBasis( const MatrixType &m, unsigned s ) : matrix( m ), step( s ) {}

    // The number of control points a segment uses: 1 + the index of the last column holding any
    // nonzero entry (NaN counts as nonzero), 0 when the matrix is all zeros.
    unsigned numCoefficients() const
    {
        for ( int j = 3; j >= 0; --j )
        {
            for ( int i = 0; i < 4; ++i )
            {
                if ( matrix[i][j] != X( 0 ) )
                {
                    return unsigned( j + 1 );
                }
            }
        }
        return 0;
    }

    // The weights of the four control points at `t`.
    void weights( X t, X w[4] ) const
    {
        const X t2 = t * t;
        const X t3 = t2 * t;
        for ( int j = 0; j < 4; ++j )
        {
            w[j] = matrix[0][j] * t3 + matrix[1][j] * t2 + matrix[2][j] * t + matrix[3][j];
        }
    }

    // Whether `count` points make whole segments: the points of one, and `step` more for each further
    // segment. Fewer, or points left over, make a spline that cannot be evaluated (Spline::solve).
    bool fitsPointCount( size_t count ) const { return fits( count, numCoefficients() ); }

    // Whether `count` points make whole segments that span a range of more than one point, as a ramp
    // needs: as fitsPointCount(), but a basis whose segment is a single point (the constant one) needs
    // that point and the next, as one point starts and ends where it is.
    bool fitsRangePointCount( size_t count ) const { return fits( count, fewestRangePoints() ); }

    // The counts fitsPointCount() takes, for messages: "at least 4" for a step of 1, else the first
    // three ("4, 7, 10 ...").
    std::string pointCountText() const { return countText( numCoefficients() ); }
    // The counts fitsRangePointCount() takes, in the same words.
    std::string rangePointCountText() const { return countText( fewestRangePoints() ); }

    size_t fewestRangePoints() const
    {
        const size_t n = numCoefficients();
        return n > 1 ? n : n + step;
    }
    // The earlier name of fewestRangePoints(), kept for callers.
    size_t fewestPoints() const { return fewestRangePoints(); }

private:
    bool fits( size_t count, size_t n ) const { return step > 0 && count >= n && ( count - n ) % step == 0; }

    std::string countText( size_t n ) const
    {
        if ( step == 1 )
        {
            return "at least " + std::to_string( n );
        }
        return std::to_string( n ) + ", " + std::to_string( n + step ) + ", " +
               std::to_string( n + 2 * step ) + " ...";
    }

public:
    // How many times the first point must be given for the curve to start at it: 1 + the index of the
    // last point that the segment's start (t = 0) weighs, so 1 for bases that pass through their end
    // points, 2 for catmull-rom and 3 for the b-spline.
    unsigned endPointRepeats() const
    {
        for ( int j = 3; j > 0; --j )
        {
            if ( matrix[3][j] != X( 0 ) )
            {
                return unsigned( j + 1 );
            }
        }
        return 1;
    }

    // The names of the standard bases, those of their functions below: "linear", "bezier",
    // "bSpline", "catmullRom" and "constant", in that order.
    static const std::vector<std::string> &names()
    {
        static const std::vector<std::string> n = { "linear", "bezier", "bSpline", "catmullRom", "constant" };
        return n;
    }

    // The standard basis of that name (one of names(), exactly); none for any other name.
    static std::optional<CubicBasis> named( const std::string &name )
    {
        static const CubicBasis bases[] = { linear(), bezier(), bSpline(), catmullRom(), constant() };
        for ( size_t i = 0; i < names().size(); ++i )
        {
            if ( names()[i] == name )
            {
                return bases[i];
            }
        }
        return std::nullopt;
    }

    // The name of the standard basis equal to this one; empty for any other basis.
    std::string name() const
    {
        for ( const std::string &n : names() )
        {
            if ( *named( n ) == *this )
            {
                return n;
            }
        }
        return std::string();
    }

    bool operator==( const CubicBasis &other ) const { return step == other.step && matrix == other.matrix; }
    bool operator!=( const CubicBasis &other ) const { return !( *this == other ); }

    // Straight lines between consecutive points: 2 points a segment, step 1.
    static CubicBasis linear()
    {
        return CubicBasis( MatrixType( 0, 0, 0, 0, 0, 0, 0, 0, -1, 1, 0, 0, 1, 0, 0, 0 ), 1 );
    }
    // Cubic Bezier segments of 4 points sharing their end points: step 3.
    static CubicBasis bezier()
    {
        return CubicBasis( MatrixType( -1, 3, -3, 1, 3, -6, 3, 0, -3, 3, 0, 0, 1, 0, 0, 0 ), 3 );
    }
    // The uniform cubic B-spline: 4 points a segment, step 1; it approximates its points.
    static CubicBasis bSpline()
    {
        const X s = X( 1 ) / X( 6 );
        return CubicBasis(
            MatrixType( -s, 3 * s, -3 * s, s, 3 * s, -6 * s, 3 * s, 0, -3 * s, 0, 3 * s, 0, s, 4 * s, s, 0 ),
            1 );
    }
    // The Catmull-Rom spline: 4 points a segment, step 1; it passes through the two middle points.
    static CubicBasis catmullRom()
    {
        const X h = X( 1 ) / X( 2 );
        return CubicBasis(
            MatrixType( -h, 3 * h, -3 * h, h, 2 * h, -5 * h, 4 * h, -h, -h, 0, h, 0, 0, 1, 0, 0 ), 1 );
    }
    // One point a segment held for the whole segment, step 1.
    static CubicBasis constant()
    {
        return CubicBasis( MatrixType( 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0 ), 1 );
    }
};

typedef CubicBasis<float> CubicBasisf;
typedef CubicBasis<double> CubicBasisd;

} // namespace Tavik
