#include "Tavik/Tavik.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

using namespace Tavik;
using namespace Imath;

namespace
{

// If a name occurs twice in the list, the later value replaces the earlier one. Callers pass the
// result on with .get() from a temporary, so that pointer is good just until the end of the
// statement that makes the call.
CompoundObjectPtr settings( const std::vector<std::pair<std::string, ObjectPtr>> &members )
{
    CompoundObjectPtr c = new CompoundObject;
    for ( const auto &m : members )
    {
        c->members()[m.first] = m.second;
    }
    return c;
}

} // namespace

TEST( LensModelTest, CreateNamesTheModelAndSetsItsParameters )
{
    // The values are given as float and int although the parameters are doubles, so this also
    // covers the numeric conversion. 0.25 is exact in both float and double, which is why the
    // checks below can compare with EXPECT_EQ.
    LensModelPtr model = LensModel::create( settings( { { "lensModel", new StringData( "BrownConrady" ) },
                                                        { "k1", new FloatData( 0.25f ) },
                                                        { "cy", new IntData( 0 ) } } )
                                                .get() );
    ASSERT_TRUE( model );
    EXPECT_STREQ( model->typeName(), "BrownConradyLensModel" );
    EXPECT_EQ( model->parameters()->parameter<DoubleParameter>( "k1" )->getNumericValue(), 0.25 );
    EXPECT_EQ( model->parameters()->parameter<DoubleParameter>( "cy" )->getNumericValue(), 0.0 );
    // cx is not among the settings, so this reads its default.
    EXPECT_EQ( model->parameters()->parameter<DoubleParameter>( "cx" )->getNumericValue(), 0.5 );
    EXPECT_EQ( LensModel::lensModels(), std::vector<std::string>( { "BrownConrady" } ) );

    struct Case
    {
        // May be null, as in the first case, where get() then hands create a null pointer.
        CompoundObjectPtr settings;
        const char *text;
    };
    const Case cases[] = {
        { nullptr, "LensModel : no lens model settings were given." },
        { settings( {} ), "LensModel : the settings need a string member \"lensModel\" naming the model." },
        { settings( { { "lensModel", new IntData( 1 ) } } ),
          "LensModel : the settings need a string member \"lensModel\" naming the model." },
        { settings( { { "lensModel", new StringData( "Fisheye" ) } } ),
          "LensModel : there is no lens model named \"Fisheye\"." },
        { settings( { { "lensModel", new StringData( "BrownConrady" ) }, { "k4", new DoubleData( 1 ) } } ),
          "LensModel \"BrownConrady\" has no parameter named \"k4\"." },
        { settings( { { "lensModel", new StringData( "BrownConrady" ) }, { "k1", new StringData( "x" ) } } ),
          "LensModel \"BrownConrady\" : parameter \"k1\" : Value is not of type \"DoubleData\"." },
    };
    for ( const Case &c : cases )
    {
        try
        {
            LensModel::create( c.settings.get() );
            // Reached when create returns without throwing. The failure is not fatal, so the
            // remaining cases still run.
            ADD_FAILURE() << c.text;
        }
        catch ( const Exception &e )
        {
            EXPECT_STREQ( e.what(), c.text );
        }
    }

    // An aspect of 0 has the right type, so create accepts it and the refusal comes from
    // validate(). The NaN below is different: there the create call itself has to throw.
    LensModelPtr bad = LensModel::create(
        settings( { { "lensModel", new StringData( "BrownConrady" ) }, { "aspect", new DoubleData( 0 ) } } )
            .get() );
    EXPECT_THROW( bad->validate(), Exception );
    EXPECT_THROW( LensModel::create( settings( { { "lensModel", new StringData( "BrownConrady" ) },
                                                 { "k2", new DoubleData( std::nan( "" ) ) } } )
                                         .get() ),
                  Exception );
}

TEST( LensModelTest, BrownConradyDirectionsAreInverses )
{
    // A strong barrel distortion with decentring, on a wide image.
    LensModelPtr model = LensModel::create( settings( { { "lensModel", new StringData( "BrownConrady" ) },
                                                        { "k1", new DoubleData( -0.2 ) },
                                                        { "k2", new DoubleData( 0.03 ) },
                                                        { "k3", new DoubleData( -0.001 ) },
                                                        { "p1", new DoubleData( 0.002 ) },
                                                        { "p2", new DoubleData( -0.001 ) },
                                                        { "cx", new DoubleData( 0.52 ) },
                                                        { "cy", new DoubleData( 0.48 ) },
                                                        { "aspect", new DoubleData( 16.0 / 9.0 ) } } )
                                                .get() );
    model->validate();
    double worst = 0;
    for ( int i = 0; i <= 20; ++i )
    {
        for ( int j = 0; j <= 20; ++j )
        {
            // The grid has 21 by 21 points from 0 to 1 inclusive, so the image corners, where
            // distortion is strong, are covered too.
            const V2d p( i / 20.0, j / 20.0 );
            const V2d back = model->distort( model->undistort( p ) );
            worst = std::max( worst, ( back - p ).length() );
        }
    }
    EXPECT_LT( worst, 1e-11 );

    // The polynomial acts on the offset from the centre, scaled by the aspect on x, so the centre
    // stays and a point on the horizontal axis moves along it.
    EXPECT_LT( ( model->undistort( V2d( 0.52, 0.48 ) ) - V2d( 0.52, 0.48 ) ).length(), 1e-15 );

    // Barrel: undistort looks further out than the point itself (the photograph is squeezed).
    LensModelPtr barrel = LensModel::create(
        settings( { { "lensModel", new StringData( "BrownConrady" ) }, { "k1", new DoubleData( -0.1 ) } } )
            .get() );
    barrel->validate();
    // The point lies 0.5 right of the default centre, so r squared is 0.25 and the factor is 1 -
    // 0.1 * 0.25 = 0.975. That puts q.x at 0.5 + 0.4875 = 0.9875. The y offset is zero and stays
    // exactly zero under scaling, hence the exact comparison for q.y.
    const V2d q = barrel->undistort( V2d( 1.0, 0.5 ) );
    EXPECT_NEAR( q.x, 0.5 + 0.5 * ( 1 - 0.1 * 0.25 ), 1e-15 );
    EXPECT_EQ( q.y, 0.5 );
}

TEST( LensModelTest, BoundsEncloseTheMappedBorder )
{
    LensModelPtr identity = LensModel::create( "BrownConrady" );
    identity->validate();
    // Box maxima are inclusive, so 0 to 99 by 0 to 49 is the whole of a 100 by 50 image. With the
    // default coefficients both directions must return it unchanged, without a pixel of rounding
    // growth, and an empty box must stay empty.
    const Box2i box( V2i( 0 ), V2i( 99, 49 ) );
    EXPECT_EQ( identity->bounds( LensModel::Undistort, box, 100, 50 ), box );
    EXPECT_EQ( identity->bounds( LensModel::Distort, box, 100, 50 ), box );
    EXPECT_TRUE( identity->bounds( LensModel::Undistort, Box2i(), 100, 50 ).isEmpty() );

    // Pincushion in distort direction mapping: a barrel model's distort pushes the border outwards,
    // so undistorting needs a larger region; distorting a flat image covers a smaller one.
    LensModelPtr barrel = LensModel::create(
        settings( { { "lensModel", new StringData( "BrownConrady" ) }, { "k1", new DoubleData( -0.1 ) } } )
            .get() );
    barrel->validate();
    // The direction names the operation on the image, not the point function that sizes the box.
    // With this k1, undistort takes 1.0 to 0.9875, so distort moves the border outwards, and it is
    // the Undistort box that grows.
    const Box2i grown = barrel->bounds( LensModel::Undistort, box, 100, 50 );
    const Box2i shrunk = barrel->bounds( LensModel::Distort, box, 100, 50 );
    EXPECT_TRUE( grown.min.x < 0 && grown.max.x > 99 );
    EXPECT_TRUE( shrunk.min.x > 0 && shrunk.max.x < 99 );
}

TEST( LensModelTest, RowsMapToTheSinglePointResultsBitForBit )
{
    // Models with every coefficient in use, rows of points inside, on and far outside the image.
    const std::vector<std::vector<std::pair<std::string, double>>> models = {
        { { "k1", -0.12 },
          { "k2", 0.03 },
          { "k3", -0.004 },
          { "p1", 0.002 },
          { "p2", -0.001 },
          { "aspect", 1.5 } },
        { { "k1", 0.3 }, { "cx", 0.47 }, { "cy", 0.55 }, { "aspect", 2.0 } },
        { { "k1", 1e-8 }, { "p2", 0.05 }, { "aspect", 0.75 } },
    };
    std::vector<double> x;
    for ( int i = -300; i <= 1300; ++i )
    {
        x.push_back( double( float( i ) ) / 1000.0 );
    }
    x.push_back( 1e6 );
    x.push_back( -0.0 );
    auto bits = []( double v )
    {
        uint64_t b;
        std::memcpy( &b, &v, sizeof( b ) );
        return b;
    };
    for ( size_t m = 0; m < models.size(); ++m )
    {
        CompoundObjectPtr s = new CompoundObject;
        s->members()["lensModel"] = new StringData( "BrownConrady" );
        for ( const auto &p : models[m] )
        {
            s->members()[p.first] = new DoubleData( p.second );
        }
        LensModelPtr model = LensModel::create( s.get() );
        model->validate();
        for ( double y : { -0.25, 0.0, 0.3125, 0.5, 1.0, 7.0 } )
        {
            std::vector<V2d> undistorted( x.size() ), distorted( x.size() );
            model->undistortRow( x.data(), y, x.size(), undistorted.data() );
            model->distortRow( x.data(), y, x.size(), distorted.data() );
            for ( size_t i = 0; i < x.size(); ++i )
            {
                const V2d u = model->undistort( V2d( x[i], y ) ), d = model->distort( V2d( x[i], y ) );
                ASSERT_EQ( bits( undistorted[i].x ), bits( u.x ) ) << m << " " << x[i] << " " << y;
                ASSERT_EQ( bits( undistorted[i].y ), bits( u.y ) ) << m << " " << x[i] << " " << y;
                ASSERT_EQ( bits( distorted[i].x ), bits( d.x ) ) << m << " " << x[i] << " " << y;
                ASSERT_EQ( bits( distorted[i].y ), bits( d.y ) ) << m << " " << x[i] << " " << y;
            }
        }
    }
}
