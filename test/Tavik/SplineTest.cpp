/*
 * Checks spline evaluation, the rules of the cubic bases and the storage of spline data objects.
 * The evaluation tests put points into a spline and compare its result at an x with a segment
 * polynomial worked out independently in double precision, so the spline has to recover the curve
 * parameter t from x by itself. The basis tests tie names, point counts and error messages to what
 * evaluation accepts or refuses. The data tests share one list of sample splines, whose order they
 * rely on, and take it through saving, loading, copying and hashing.
 */
#include "Tavik/CubicBasis.h"
#include "Tavik/DespatchTypedData.h"
#include "Tavik/MemoryIndexedIO.h"
#include "Tavik/Spline.h"
#include "Tavik/SplineData.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

using namespace Tavik;

namespace
{

// The polynomial of one segment of each basis, written out in its textbook form, for n points p.
struct BasisCase
{
    const char *name;
    std::function<CubicBasis<double>()> basis;
    // How many consecutive points one segment reads. It also bounds how far curve may index p, so
    // a caller must have that many points left from p onwards.
    unsigned coefficients;
    // How many points further on the next segment starts. Bezier segments share only their end
    // point, hence 4 coefficients with a step of 3; with a step of 1 neighbouring segments overlap
    // in all but one point.
    unsigned step;
    std::function<double( const double *p, double t )> curve;
};

std::vector<BasisCase> basisCases()
{
    return {
        { "linear", &CubicBasis<double>::linear, 2, 1,
          []( const double *p, double t ) { return ( 1 - t ) * p[0] + t * p[1]; } },
        { "bezier", &CubicBasis<double>::bezier, 4, 3,
          []( const double *p, double t )
          {
              const double s = 1 - t;
              return s * s * s * p[0] + 3 * t * s * s * p[1] + 3 * t * t * s * p[2] + t * t * t * p[3];
          } },
        { "bSpline", &CubicBasis<double>::bSpline, 4, 1,
          []( const double *p, double t )
          {
              const double s = 1 - t;
              return ( s * s * s * p[0] + ( 3 * t * t * t - 6 * t * t + 4 ) * p[1] +
                       ( -3 * t * t * t + 3 * t * t + 3 * t + 1 ) * p[2] + t * t * t * p[3] ) /
                     6;
          } },
        { "catmullRom", &CubicBasis<double>::catmullRom, 4, 1,
          []( const double *p, double t )
          {
              return 0.5 *
                     ( 2 * p[1] + ( -p[0] + p[2] ) * t + ( 2 * p[0] - 5 * p[1] + 4 * p[2] - p[3] ) * t * t +
                       ( -p[0] + 3 * p[1] - 3 * p[2] + p[3] ) * t * t * t );
          } },
    };
}

// Unevenly spaced, increasing x (7 points fill two bezier segments) and arbitrary y.
const std::vector<double> g_xs = { 0, 1, 2.5, 3, 4.5, 6, 7 };
const std::vector<double> g_ys = { 2, -1, 3, 0.5, 4, 1, -2 };

// The reference bases are built in double; for float this rounds the matrix entries, while the
// step is carried over as it is.
template <typename X> CubicBasis<X> convertBasis( const CubicBasis<double> &basis )
{
    return CubicBasis<X>( typename CubicBasis<X>::MatrixType( basis.matrix ), basis.step );
}

// Pairs xs[i] with ys[i] and counts by xs alone, so ys must be at least as long. The points are
// kept ordered by x, so the segments follow increasing x whatever order the pairs come in.
template <typename X>
Spline<X, X> makeSpline( const CubicBasis<double> &basis, const std::vector<double> &xs,
                         const std::vector<double> &ys )
{
    Spline<X, X> spline( convertBasis<X>( basis ) );
    for ( size_t i = 0; i < xs.size(); ++i )
    {
        spline.points.insert( std::make_pair( X( xs[i] ), X( ys[i] ) ) );
    }
    return spline;
}

// The error the evaluation may leave: t is found to the x type's epsilon, and y changes by at most a
// few units of the segment's slope per unit of t.
template <typename X> double tolerance()
{
    return std::is_same<X, float>::value ? 2e-4 : 1e-11;
}

template <typename X> class SplineBasisTest : public ::testing::Test
{
};
typedef ::testing::Types<float, double> XTypes;
TYPED_TEST_SUITE( SplineBasisTest, XTypes );

// Runs the same checks in float and double. The expected numbers are computed in double in both
// cases, and only the x handed to the spline is narrowed to X.
TYPED_TEST( SplineBasisTest, ValuesMatchTheSegmentPolynomials )
{
    typedef TypeParam X;
    for ( const BasisCase &c : basisCases() )
    {
        SCOPED_TRACE( c.name );
        const Spline<X, X> spline = makeSpline<X>( c.basis(), g_xs, g_ys );
        EXPECT_EQ( spline.basis.numCoefficients(), c.coefficients );
        EXPECT_EQ( spline.basis.step, c.step );

        // First point of the last whole segment; the integer division drops a remainder that
        // cannot fill another. With 7 points, linear gives (7 - 2) / 1 * 1 = 5 and bezier (7 - 4)
        // / 3 * 3 = 3, so bezier is checked at segments 0 and 3.
        const size_t last = ( g_xs.size() - c.coefficients ) / c.step * c.step;
        for ( size_t first = 0; first <= last; first += c.step )
        {
            // These values lie strictly between the joints, so each x falls inside the segment it
            // was made from. With g_xs, x rises along the whole of each segment, so only one t can
            // answer it.
            for ( double t : { 0.05, 0.3, 0.5, 0.77, 0.95 } )
            {
                // A round trip: t gives x on the x polynomial, the spline sees only that x, and
                // its answer must be what the same t gives on the y polynomial.
                const double x = c.curve( &g_xs[first], t );
                const double expected = c.curve( &g_ys[first], t );
                EXPECT_NEAR( spline( X( x ) ), expected, tolerance<X>() )
                    << "segment " << first << " t " << t;
            }
        }

        // The interval runs from t = 0 of the first segment to t = 1 of the last, which need not
        // be the outer points. For these xs, linear and bezier give 0 to 7, catmullRom 1 to 6, and
        // bSpline (0 + 4 * 1 + 2.5) / 6 = 1.083 to (4.5 + 4 * 6 + 7) / 6 = 5.917.
        const double lo = c.curve( &g_xs[0], 0 );
        const double hi = c.curve( &g_xs[last], 1 );
        const typename Spline<X, X>::XInterval interval = spline.interval();
        EXPECT_NEAR( interval.lower(), lo, tolerance<X>() );
        EXPECT_NEAR( interval.upper(), hi, tolerance<X>() );

        // Outside the interval the ends of the first and last segments hold.
        EXPECT_NEAR( spline( X( lo - 5 ) ), c.curve( &g_ys[0], 0 ), tolerance<X>() );
        EXPECT_NEAR( spline( X( hi + 5 ) ), c.curve( &g_ys[last], 1 ), tolerance<X>() );
        // NaN has no place in the order of the points; it must give the value at the upper end,
        // just as an x beyond the interval does.
        EXPECT_NEAR( spline( std::numeric_limits<X>::quiet_NaN() ), c.curve( &g_ys[last], 1 ),
                     tolerance<X>() );
    }
}

TEST( SplineTest, ConstantBasisHoldsTheValueOfTheFirstPointPastX )
{
    // The point meant is the first whose x is strictly greater than the query, not the one to its
    // left. So -1 gives 5 from the point at 0, while 0 itself already gives 6 from the point at 1.
    // From 3 onwards no point is greater and the last value, 7, holds.
    const Splineff spline = makeSpline<float>( CubicBasis<double>::constant(), { 0, 1, 3 }, { 5, 6, 7 } );
    EXPECT_EQ( spline.basis.numCoefficients(), 1u );
    EXPECT_EQ( spline.interval().lower(), 0.0f );
    EXPECT_EQ( spline.interval().upper(), 3.0f );
    const std::vector<std::pair<float, float>> cases = { { -1.0f, 5.0f }, { 0.0f, 6.0f }, { 0.5f, 6.0f },
                                                         { 1.0f, 7.0f },  { 2.9f, 7.0f }, { 3.0f, 7.0f },
                                                         { 9.0f, 7.0f } };
    for ( const auto &c : cases )
    {
        EXPECT_EQ( spline( c.first ), c.second ) << "x " << c.first;
    }
}

TEST( SplineTest, ColourComponentsShareTheParameter )
{
    // t depends on the x values alone, so a colour spline must agree with three scalar splines
    // over the same xs. The channels carry different data (y, the index and y squared), so
    // mixed-up channels would show. The queries -1 and 8 lie outside the interval of 1 to 6 and
    // cover the clamped ends as well.
    SplinefColor3f colour( CubicBasisf::catmullRom() );
    Splineff components[3] = { Splineff( CubicBasisf::catmullRom() ), Splineff( CubicBasisf::catmullRom() ),
                               Splineff( CubicBasisf::catmullRom() ) };
    for ( size_t i = 0; i < g_xs.size(); ++i )
    {
        const Imath::Color3f y( float( g_ys[i] ), float( i ), float( g_ys[i] * g_ys[i] ) );
        colour.points.insert( std::make_pair( float( g_xs[i] ), y ) );
        for ( int c = 0; c < 3; ++c )
        {
            components[c].points.insert( std::make_pair( float( g_xs[i] ), y[c] ) );
        }
    }
    for ( float x : { -1.0f, 1.2f, 2.7f, 4.0f, 5.9f, 8.0f } )
    {
        const Imath::Color3f value = colour( x );
        for ( int c = 0; c < 3; ++c )
        {
            EXPECT_FLOAT_EQ( value[c], components[c]( x ) ) << "x " << x << " component " << c;
        }
    }
}

// x(t) = (2 + t - 11 t^2 + 10 t^3) / 2 on the one segment: it rises to a peak near t = 0.049, falls to
// a trough near t = 0.685 and rises again. y(t) = 1 + t.
TEST( SplineTest, NonMonotonicSegmentIsSearchedWithinTheBracketOfItsExtremes )
{
    const Splineff spline =
        makeSpline<float>( CubicBasis<double>::catmullRom(), { 0, 1, 1, 10 }, { 0, 1, 2, 3 } );
    auto xOfT = []( double t ) { return ( 2 + t - 11 * t * t + 10 * t * t * t ) / 2; };
    // The derivative of 2x is 1 - 22t + 30t^2, with roots (22 ± sqrt(484 - 120)) / 60. The larger
    // root, about 0.685, is the trough, where x is about 0.369. At the midpoint between the two
    // extremes x is about 0.690, which is why the queries 0.6 and 0.8 take different pieces.
    const double trough = ( 22 + std::sqrt( 364.0 ) ) / 60;

    // Below the value at the midpoint between the extremes: the rising piece before the peak, which
    // never comes down to 0.6, so t ends at 0 (a search over the whole segment would find t ~ 0.8).
    EXPECT_NEAR( spline( 0.6f ), 1.0, 1e-5 );

    // Above it, with the trough below x: the rising piece after the trough.
    double lo = trough, hi = 1;
    // Bisection that keeps x(lo) <= 0.8 < x(hi). It needs x to rise across the bracket, which it
    // does from the trough (0.369) to t = 1 (x = 1). Sixty halvings narrow it to the limit of
    // double precision, at t of about 0.95, so the spline should return about 1.95.
    for ( int i = 0; i < 60; ++i )
    {
        const double m = ( lo + hi ) / 2;
        ( xOfT( m ) > 0.8 ? hi : lo ) = m;
    }
    EXPECT_NEAR( spline( 0.8f ), 1 + lo, 1e-5 );
}

TEST( SplineTest, CoefficientCountIsTheLastNonzeroColumn )
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case
    {
        Imath::M44f matrix;
        unsigned expected;
    };
    // Imath takes the entries row by row, and the count is one more than the index of the last
    // column with a nonzero entry in any row. A lone 2 in the last place gives 4, although the
    // columns before it are empty. NaN compares unequal to zero, so its column counts: in the
    // third matrix it sits in column 2 and gives 3.
    const std::vector<Case> cases = {
        { Imath::M44f( 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0 ), 0 },
        { Imath::M44f( 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2 ), 4 },
        { Imath::M44f( 0, 0, nan, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0 ), 3 },
        { Imath::M44f( 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0 ), 2 },
    };
    for ( const Case &c : cases )
    {
        EXPECT_EQ( CubicBasisf( c.matrix, 1 ).numCoefficients(), c.expected ) << c.matrix;
    }
}

// Each standard basis goes by the name of its function, and a basis of any other matrix or step has none.
TEST( SplineTest, StandardBasesAreKnownByName )
{
    const std::vector<std::pair<std::string, CubicBasisf>> bases = {
        { "linear", CubicBasisf::linear() },     { "bezier", CubicBasisf::bezier() },
        { "bSpline", CubicBasisf::bSpline() },   { "catmullRom", CubicBasisf::catmullRom() },
        { "constant", CubicBasisf::constant() },
    };
    // Collected in the order of the table, because the comparison with names() below checks the
    // order as well as the contents.
    std::vector<std::string> names;
    for ( const auto &b : bases )
    {
        SCOPED_TRACE( b.first );
        names.push_back( b.first );
        // Has to be an ASSERT: the lines after it dereference the optional.
        ASSERT_TRUE( CubicBasisf::named( b.first ).has_value() );
        EXPECT_EQ( *CubicBasisf::named( b.first ), b.second );
        EXPECT_EQ( b.second.name(), b.first );
        EXPECT_EQ( CubicBasisd::named( b.first )->name(), b.first );
    }
    EXPECT_EQ( CubicBasisf::names(), names );
    // The lookup is exact in case and punctuation, so near misses of real names must find nothing.
    for ( const char *unknown : { "", "Linear", "bspline", "catmull-rom", "hermite" } )
    {
        EXPECT_FALSE( CubicBasisf::named( unknown ).has_value() ) << unknown;
    }
    // The step is part of what identifies a basis: linear's own matrix with a step of 2 is no
    // longer linear. The next line does the same for a foreign matrix, Imath's default being the
    // identity.
    EXPECT_EQ( CubicBasisf( CubicBasisf::linear().matrix, 2 ).name(), "" );
    EXPECT_EQ( CubicBasisf( Imath::M44f(), 1 ).name(), "" );
}

// The basis's point rule is the spline's: a count fits exactly when the spline evaluates.
TEST( SplineTest, PointCountsThatFitAreThoseTheSplineEvaluates )
{
    for ( const std::string &name : CubicBasisf::names() )
    {
        const CubicBasisf basis = *CubicBasisf::named( name );
        // Going up to 13 passes several bezier segments: 4, 7, 10 and 13 fit, and the counts
        // between them must be refused.
        for ( size_t count = 0; count <= 13; ++count )
        {
            SCOPED_TRACE( name + " with " + std::to_string( count ) + " points" );
            Splineff spline( basis );
            for ( size_t i = 0; i < count; ++i )
            {
                spline.points.insert( std::make_pair( float( i ), float( i ) ) );
            }
            bool evaluates = true;
            try
            {
                // Only whether this throws matters here; the value is dropped. It lets the spline
                // itself be the judge of fitsPointCount, instead of repeating the rule in the
                // test.
                spline( 0.5f );
            }
            catch ( const Exception & )
            {
                evaluates = false;
            }
            EXPECT_EQ( basis.fitsPointCount( count ), evaluates );
        }
    }
    // Four points are plenty for linear's two coefficients, so the step of 0 is the sole reason
    // for the refusal.
    EXPECT_FALSE( CubicBasisf( CubicBasisf::linear().matrix, 0 ).fitsPointCount( 4 ) );
}

// A ramp needs a range: a constant segment is one point wide, so it takes that point and the next;
// every other basis spans a range with the points it evaluates with.
TEST( SplineTest, PointCountsThatSpanARange )
{
    for ( const std::string &name : CubicBasisf::names() )
    {
        const CubicBasisf basis = *CubicBasisf::named( name );
        for ( size_t count = 0; count <= 13; ++count )
        {
            SCOPED_TRACE( name + " with " + std::to_string( count ) + " points" );
            // The two rules part for constant at a count of 1: the spline evaluates with that
            // single point, yet it spans no range.
            const bool expected = name == "constant" ? count >= 2 : basis.fitsPointCount( count );
            EXPECT_EQ( basis.fitsRangePointCount( count ), expected );
        }
    }
    EXPECT_EQ( CubicBasisf::constant().rangePointCountText(), "at least 2" );
    EXPECT_EQ( CubicBasisf::bezier().rangePointCountText(), "4, 7, 10 ..." );
}

TEST( SplineTest, PointRuleTextsAndEndPointRepeats )
{
    struct Case
    {
        const char *name;
        const char *counts;
        unsigned repeats;
    };
    const std::vector<Case> cases = {
        { "linear", "at least 2", 1 },     { "bezier", "4, 7, 10 ...", 1 }, { "bSpline", "at least 4", 3 },
        { "catmullRom", "at least 4", 2 }, { "constant", "at least 1", 1 },
    };
    for ( const Case &c : cases )
    {
        SCOPED_TRACE( c.name );
        const CubicBasisf basis = *CubicBasisf::named( c.name );
        EXPECT_EQ( basis.pointCountText(), c.counts );
        EXPECT_EQ( basis.endPointRepeats(), c.repeats );
    }
    // Given that many times, the first point is where a curve that approaches its points starts.
    for ( const Case &c : cases )
    {
        // A basis with a count of 1 needs no repeated point to start there, so only bSpline (3)
        // and catmullRom (2) go on.
        if ( c.repeats < 2 )
        {
            continue;
        }
        SCOPED_TRACE( c.name );
        const CubicBasisd basis = *CubicBasisd::named( c.name );
        Splinedd spline( basis );
        for ( unsigned i = 0; i < c.repeats; ++i )
        {
            spline.points.insert( std::make_pair( 0.0, 5.0 ) );
        }
        // Tops the spline up to a count that evaluates; i stays equal to the number of points
        // because each pass adds one. bSpline gains the point at 3, catmullRom those at 2 and 3.
        // At t = 0 bSpline then gives (5 + 4 * 5 + 5) / 6 = 5, and catmullRom gives its second
        // point, also 5. The falling y values after that would pull the result away from 5 if the
        // repeats were too few.
        for ( size_t i = spline.points.size(); !basis.fitsPointCount( i ) || i < 4; ++i )
        {
            spline.points.insert( std::make_pair( double( i ), -double( i ) ) );
        }
        EXPECT_NEAR( spline( spline.interval().lower() ), 5.0, 1e-9 );
    }
}

TEST( SplineTest, EvaluationErrors )
{
    struct Case
    {
        CubicBasisf basis;
        size_t points;
        const char *type;
        const char *message;
    };
    // Bezier uses 4 points and then 3 for each further segment, so 5 points leave one over and 9
    // leave two. The last case has enough points, so the error it gets can only be about the step.
    const std::vector<Case> cases = {
        { CubicBasisf::catmullRom(), 3, "Exception", "Spline has less than 4 points." },
        { CubicBasisf::linear(), 1, "Exception", "Spline has less than 2 points." },
        { CubicBasisf::bezier(), 5, "Exception",
          "Spline has excess points (but not enough for an extra segment)." },
        { CubicBasisf::bezier(), 9, "Exception",
          "Spline has excess points (but not enough for an extra segment)." },
        { CubicBasisf( CubicBasisf::linear().matrix, 0 ), 4, "InvalidArgumentException",
          "Spline basis step must be at least 1." },
    };
    for ( const Case &c : cases )
    {
        Splineff spline( c.basis );
        for ( size_t i = 0; i < c.points; ++i )
        {
            spline.points.insert( std::make_pair( float( i ), float( i ) ) );
        }
        try
        {
            spline( 0.5f );
            ADD_FAILURE() << "no error for " << c.message;
        }
        catch ( const Exception &e )
        {
            // The handler catches by the base class, so the type name is what tells an
            // InvalidArgumentException from a plain Exception.
            EXPECT_STREQ( e.type(), c.type );
            EXPECT_STREQ( e.what(), c.message );
        }
    }
}

TEST( SplineTest, IntervalErrorsComeFromTheIntervalLibrary )
{
    Splineff tooFew( CubicBasisf::catmullRom() );
    tooFew.points = { { 0.0f, 0.0f }, { 1.0f, 1.0f }, { 2.0f, 2.0f } };
    // A basis that negates x: the first segment starts after the last one ends.
    Splineff reversed( CubicBasisf( Imath::M44f( 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, -1, 0, 0, 0 ), 1 ) );
    // The matrix has one nonzero column, so each point is a segment of its own with x negated. The
    // interval would run from 0 down to -2, and a lower bound above the upper one is what the
    // library rejects.
    reversed.points = { { 0.0f, 0.0f }, { 1.0f, 1.0f }, { 2.0f, 2.0f } };

    for ( const Splineff *spline : { &tooFew, &reversed } )
    {
        try
        {
            spline->interval();
            ADD_FAILURE() << "no error";
        }
        catch ( const Exception & )
        {
            // This handler comes first so that an error of the framework's own fails the test
            // whatever its text, rather than being compared with the library's message.
            ADD_FAILURE() << "a framework exception";
        }
        catch ( const std::runtime_error &e )
        {
            EXPECT_STREQ( e.what(), "boost::interval: empty interval created" );
        }
    }
}

// Save, load, compare, hash and copy each spline alias.
std::vector<DataPtr> splineData()
{
    // The order of the returned list is relied upon: TypesAreRegistered matches it by index with
    // its table, and ChangesShowInComparisonAndHash casts element 0 to SplineffData. The list is
    // built afresh on each call, so one test's changes do not reach another.
    Splineff ff = makeSpline<float>( CubicBasis<double>::bSpline(), g_xs, g_ys );
    Splinedd dd = makeSpline<double>( CubicBasis<double>::bezier(), g_xs, g_ys );
    SplinefColor3f c3( CubicBasisf::linear() );
    SplinefColor4f c4( CubicBasisf::constant() );
    for ( size_t i = 0; i < g_xs.size(); ++i )
    {
        const float y = float( g_ys[i] );
        c3.points.insert( std::make_pair( float( g_xs[i] ), Imath::Color3f( y, y + 1, y + 2 ) ) );
        c4.points.insert( std::make_pair( float( g_xs[i] ), Imath::Color4f( y, y + 1, y + 2, y + 3 ) ) );
    }
    // A repeated x keeps both points, in order.
    ff.points.insert( std::make_pair( 1.0f, 9.0f ) );
    return { new SplineffData( ff ), new SplineddData( dd ), new SplinefColor3fData( c3 ),
             new SplinefColor4fData( c4 ) };
}

TEST( SplineDataTest, TypesAreRegistered )
{
    const std::vector<std::pair<std::string, TypeId>> expected = {
        { "SplineffData", SplineffDataTypeId },
        { "SplineddData", SplineddDataTypeId },
        { "SplinefColor3fData", SplinefColor3fDataTypeId },
        { "SplinefColor4fData", SplinefColor4fDataTypeId } };
    const std::vector<DataPtr> data = splineData();
    for ( size_t i = 0; i < data.size(); ++i )
    {
        EXPECT_EQ( data[i]->typeName(), expected[i].first );
        EXPECT_EQ( data[i]->typeId(), expected[i].second );
        EXPECT_TRUE( data[i]->isInstanceOf( DataTypeId ) );
        EXPECT_EQ( RunTimeTyped::typeIdFromTypeName( expected[i].first.c_str() ), expected[i].second );
        EXPECT_EQ( Object::create( expected[i].first )->typeId(), expected[i].second );
        EXPECT_TRUE( despatchTraitsTest<TypeTraits::IsSplineTypedData>( data[i].get() ) );
    }
    // A plain float must fail the trait, or the positive checks above would also pass for a trait
    // that accepts everything.
    EXPECT_FALSE(
        despatchTraitsTest<TypeTraits::IsSplineTypedData>( FloatDataPtr( new FloatData( 1 ) ).get() ) );
}

TEST( SplineDataTest, SaveLoadCompareAndHash )
{
    for ( const DataPtr &data : splineData() )
    {
        SCOPED_TRACE( data->typeName() );
        MemoryIndexedIOPtr io = new MemoryIndexedIO( nullptr, IndexedIO::rootPath, IndexedIO::Write );
        data->save( io.get(), "spline" );
        // Reads back from the bytes of the first store through a second one, so nothing can be
        // answered from the state of the writer.
        MemoryIndexedIOPtr reopened =
            new MemoryIndexedIO( io->buffer(), IndexedIO::rootPath, IndexedIO::Read );
        ObjectPtr loaded = Object::load( reopened, "spline" );
        ASSERT_TRUE( loaded );
        EXPECT_TRUE( loaded->isEqualTo( data.get() ) );
        // Equal objects must hash equally. The first sample holds two points at x = 1, so this
        // also covers repeated points surviving the trip.
        EXPECT_EQ( loaded->hash(), data->hash() );

        DataPtr copy = runTimeCast<Data>( data->copy() );
        EXPECT_TRUE( copy->isEqualTo( data.get() ) );
        EXPECT_EQ( copy->hash(), data->hash() );
    }
}

TEST( SplineDataTest, ChangesShowInComparisonAndHash )
{
    SplineffDataPtr original = runTimeCast<SplineffData>( splineData()[0] );
    std::vector<SplineffDataPtr> changed( 4 );
    for ( auto &c : changed )
    {
        c = original->copy();
        // Checked before anything is written: only because the copies start on shared storage does
        // the rest of the test show that writable() detaches them.
        EXPECT_TRUE( c->sharesStorageWith( original.get() ) );
    }
    // One change for each part of the value: a point's y, the basis step, one matrix entry and the
    // number of points. Each alone must alter both the comparison and the hash.
    changed[0]->writable().points.begin()->second += 1;
    changed[1]->writable().basis.step = 2;
    changed[2]->writable().basis.matrix[1][1] += 1;
    changed[3]->writable().points.insert( std::make_pair( 20.0f, 0.0f ) );
    for ( const SplineffDataPtr &c : changed )
    {
        EXPECT_FALSE( c->isEqualTo( original.get() ) );
        EXPECT_NE( c->hash(), original->hash() );
    }
    // Compared with newly built data, so a write that had leaked through the shared storage into
    // original would be noticed.
    EXPECT_TRUE( original->isEqualTo( splineData()[0].get() ) );
}

TEST( SplineDataTest, LoadRefusesStorageThatIsNoSpline )
{
    struct Case
    {
        std::function<void( IndexedIO * )> corrupt;
        const char *message;
    };
    // Each case overwrites one entry of a correctly saved spline. The y entry is a flat run of
    // components, three to a colour, so 7 points need 21 floats and 5 cannot match.
    const std::vector<Case> cases = {
        { []( IndexedIO *d ) { d->write( "basisStep", uint32_t( 0 ) ); },
          "Spline data has a basis step of 0." },
        { []( IndexedIO *d )
          {
              const float y[5] = { 0, 1, 2, 3, 4 };
              d->write( "y", y, 5 );
          },
          "Spline data has 7 x values but 5 y components." },
    };
    for ( const Case &c : cases )
    {
        SplinefColor3fDataPtr data = new SplinefColor3fData( SplinefColor3f( CubicBasisf::linear() ) );
        for ( size_t i = 0; i < 7; ++i )
        {
            data->writable().points.insert( std::make_pair( float( i ), Imath::Color3f( 0 ) ) );
        }
        MemoryIndexedIOPtr io = new MemoryIndexedIO( nullptr, IndexedIO::rootPath, IndexedIO::Write );
        data->save( io.get(), "spline" );
        // Follows the path under which the object's own entries are saved, so this test depends on
        // the storage layout and has to change along with it.
        c.corrupt( io->subdirectory( "spline" )
                       ->subdirectory( "data" )
                       ->subdirectory( "SplinefColor3fData" )
                       .get() );
        try
        {
            Object::load( io, "spline" );
            ADD_FAILURE() << "loaded despite " << c.message;
        }
        catch ( const IOException &e )
        {
            // Searched for as a part of the text, so the exception may add context around the
            // message.
            EXPECT_NE( std::string( e.what() ).find( c.message ), std::string::npos ) << e.what();
        }
    }
}

} // namespace
