#include "TavikImage/LensDistortOp.h"
#include "TavikImage/TavikImage.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>

using namespace Tavik;
using namespace TavikImage;
using namespace Imath;

namespace
{

CompoundObjectPtr brownConrady( double k1, double k2 = 0 )
{
    CompoundObjectPtr c = new CompoundObject;
    c->members()["lensModel"] = new StringData( "BrownConrady" );
    c->members()["k1"] = new DoubleData( k1 );
    c->members()["k2"] = new DoubleData( k2 );
    return c;
}

ImagePrimitivePtr lens( ImagePrimitivePtr image, CompoundObjectPtr model, int mode,
                        int bound = WarpOp::Clamp )
{
    LensDistortOpPtr op = new LensDistortOp;
    op->inputParameter()->setValue( image );
    op->lensParameter()->setValue( model );
    op->parameters()->parameter<IntParameter>( "mode" )->setNumericValue( mode );
    op->parameters()->parameter<IntParameter>( "boundMode" )->setNumericValue( bound );
    return runTimeCast<ImagePrimitive>( op->operate() );
}

// A smooth image: a sum of low-frequency waves, so resampling errors stay small.
ImagePrimitivePtr smooth( const Box2i &dataWindow, const Box2i &displayWindow )
{
    ImagePrimitivePtr image = new ImagePrimitive( dataWindow, displayWindow );
    std::vector<float> &r = image->createChannel<float>( "R" )->writable();
    size_t i = 0;
    for ( int y = dataWindow.min.y; y <= dataWindow.max.y; ++y )
    {
        for ( int x = dataWindow.min.x; x <= dataWindow.max.x; ++x )
        {
            r[i++] = float( 0.5 + 0.25 * std::sin( x * 0.05 ) + 0.25 * std::cos( y * 0.07 ) );
        }
    }
    return image;
}

// The flat checkerboard with squares of `size` pixels, as a function of a display-window pixel.
float checker( double x, double y, double size )
{
    return ( ( int( std::floor( x / size ) ) + int( std::floor( y / size ) ) ) & 1 ) ? 1.0f : 0.0f;
}

// A lens that scales about the centre and counts its evaluations.
std::atomic<long> g_evaluations( 0 );
class CountingLens : public LensModel
{
public:
    CountingLens() : LensModel( "Scales about the centre." )
    {
        parameters()->addParameter( new DoubleParameter( "scale", "The scale.", 1.0 ) );
    }
    void validate() override
    {
        LensModel::validate();
        m_scale = parameters()->parameter<DoubleParameter>( "scale" )->getNumericValue();
    }
    V2d distort( const V2d &p ) const override
    {
        ++g_evaluations;
        return ( p - V2d( 0.5 ) ) / m_scale + V2d( 0.5 );
    }
    V2d undistort( const V2d &p ) const override
    {
        ++g_evaluations;
        return ( p - V2d( 0.5 ) ) * m_scale + V2d( 0.5 );
    }

private:
    double m_scale = 1.0;
};
const bool g_countingLensRegistered =
    ( LensModel::registerLensModel( "CountingLens", []() -> LensModelPtr { return new CountingLens; } ),
      true );

CompoundObjectPtr countingLens( double scale )
{
    CompoundObjectPtr c = new CompoundObject;
    c->members()["lensModel"] = new StringData( "CountingLens" );
    c->members()["scale"] = new DoubleData( scale );
    return c;
}

ImagePrimitivePtr runOp( LensDistortOp *op, ImagePrimitivePtr image, CompoundObjectPtr model, int mode )
{
    op->inputParameter()->setValue( image );
    op->lensParameter()->setValue( model );
    op->parameters()->parameter<IntParameter>( "mode" )->setNumericValue( mode );
    return runTimeCast<ImagePrimitive>( op->operate() );
}

} // namespace

TEST( LensDistortOpTest, IdentityModelChangesNothing )
{
    const Box2i display( V2i( 0 ), V2i( 63, 47 ) );
    const Box2i data( V2i( 5, 7 ), V2i( 40, 30 ) );
    ImagePrimitivePtr image = smooth( data, display );
    for ( int mode : { 0, 1 } )
    {
        ImagePrimitivePtr result = lens( image, brownConrady( 0 ), mode );
        EXPECT_EQ( result->getDataWindow(), data );
        EXPECT_EQ( result->getDisplayWindow(), display );
        EXPECT_TRUE( result->isEqualTo( image.get() ) ) << mode;
    }
    // "mode" defaults to undistort.
    LensDistortOpPtr op = new LensDistortOp;
    EXPECT_EQ( op->parameters()->parameter<IntParameter>( "mode" )->getNumericValue(), 0 );
}

TEST( LensDistortOpTest, DataWindowFollowsTheModelAndKeepsItsPlace )
{
    // A display window away from the origin, the data window inside it.
    const Box2i display( V2i( 100, 200 ), V2i( 227, 295 ) );
    const Box2i data( V2i( 110, 210 ), V2i( 217, 285 ) );
    ImagePrimitivePtr image = smooth( data, display );

    ImagePrimitivePtr undistorted = lens( image, brownConrady( -0.15 ), 0, WarpOp::SetToBlack );
    const Box2i grown = undistorted->getDataWindow();
    EXPECT_LT( grown.min.x, data.min.x );
    EXPECT_GT( grown.max.x, data.max.x );
    EXPECT_LT( grown.min.y, data.min.y );
    EXPECT_GT( grown.max.y, data.max.y );
    EXPECT_EQ( undistorted->getDisplayWindow(), display );
    // The middle of the grown top row looks up above the photograph: black.
    const int middle = ( grown.max.x - grown.min.x ) / 2;
    EXPECT_EQ( undistorted->getChannel<float>( "R" )->readable()[middle], 0.0f );

    ImagePrimitivePtr distorted = lens( image, brownConrady( -0.15 ), 1 );
    const Box2i shrunk = distorted->getDataWindow();
    EXPECT_GT( shrunk.min.x, data.min.x );
    EXPECT_LT( shrunk.max.x, data.max.x );

    // The lens centre is the display window's: a symmetric model keeps a centred window centred.
    const Box2i centred( V2i( 100, 200 ), V2i( 227, 295 ) );
    const Box2i g = lens( smooth( centred, display ), brownConrady( -0.15 ), 0 )->getDataWindow();
    EXPECT_NEAR( ( g.min.x + g.max.x ) / 2.0, ( display.min.x + display.max.x ) / 2.0, 1.0 );
    EXPECT_NEAR( ( g.min.y + g.max.y ) / 2.0, ( display.min.y + display.max.y ) / 2.0, 1.0 );
}

TEST( LensDistortOpTest, DistortThenUndistortGivesTheImageBack )
{
    const Box2i display( V2i( 0 ), V2i( 199, 149 ) );
    ImagePrimitivePtr image = smooth( display, display );
    ImagePrimitivePtr distorted = lens( image, brownConrady( -0.1, 0.01 ), 1 );
    ImagePrimitivePtr back = lens( distorted, brownConrady( -0.1, 0.01 ), 0 );

    // Compare away from the borders, where both passes had pixels to read.
    const std::vector<float> &a = image->getChannel<float>( "R" )->readable();
    const std::vector<float> &b = back->getChannel<float>( "R" )->readable();
    const Box2i w = back->getDataWindow();
    double sum = 0;
    size_t count = 0;
    for ( int y = 30; y < 120; ++y )
    {
        for ( int x = 40; x < 160; ++x )
        {
            ASSERT_TRUE( w.intersects( V2i( x, y ) ) );
            const double d =
                a[x + 200 * y] - b[( x - w.min.x ) + ( w.max.x - w.min.x + 1 ) * ( y - w.min.y )];
            sum += d * d;
            ++count;
        }
    }
    EXPECT_LT( std::sqrt( sum / count ), 2e-3 );
}

TEST( LensDistortOpTest, UndistortingAPhotographStraightensItsLines )
{
    // A synthetic photograph: each of its pixels shows the flat checkerboard at the point that the
    // model's distort maps it to.
    const int width = 240, height = 160;
    const Box2i display( V2i( 0 ), V2i( width - 1, height - 1 ) );
    CompoundObjectPtr settings = brownConrady( -0.2 );
    settings->members()["aspect"] = new DoubleData( double( width ) / height );
    LensModelPtr model = LensModel::create( settings.get() );
    model->validate();

    ImagePrimitivePtr photograph = new ImagePrimitive( display, display );
    std::vector<float> &r = photograph->createChannel<float>( "R" )->writable();
    for ( int y = 0; y < height; ++y )
    {
        for ( int x = 0; x < width; ++x )
        {
            // Lens space: y up from the bottom row; sample at the pixel centre.
            const V2d q = model->distort( V2d( double( x ) / width, double( height - 1 - y ) / height ) );
            r[x + width * y] = checker( q.x * width, ( height - 1 ) - q.y * height, 20.0 );
        }
    }
    // The photograph's squares are bent: compare it with the flat board to be sure the test can fail.
    auto mismatch = [&]( const ImagePrimitive &image )
    {
        const std::vector<float> &v = image.getChannel<float>( "R" )->readable();
        const Box2i w = image.getDataWindow();
        size_t bad = 0, total = 0;
        for ( int y = 20; y < height - 20; ++y )
        {
            for ( int x = 30; x < width - 30; ++x )
            {
                // Pixels within 2 of an edge of the flat board may blend; all others must be exact.
                if ( x % 20 < 2 || x % 20 > 17 || y % 20 < 2 || y % 20 > 17 )
                {
                    continue;
                }
                const float flat = checker( x, y, 20.0 );
                const float got = v[( x - w.min.x ) + ( w.max.x - w.min.x + 1 ) * ( y - w.min.y )];
                bad += std::fabs( got - flat ) > 0.01f;
                ++total;
            }
        }
        return double( bad ) / total;
    };
    EXPECT_GT( mismatch( *photograph ), 0.04 );

    LensDistortOpPtr op = new LensDistortOp;
    op->inputParameter()->setValue( photograph );
    op->lensParameter()->setValue( settings );
    ImagePrimitivePtr flat = runTimeCast<ImagePrimitive>( op->operate() );
    EXPECT_EQ( mismatch( *flat ), 0.0 );
}

TEST( LensDistortOpTest, ModelErrorsLeaveTheImageAlone )
{
    ImagePrimitivePtr image = smooth( Box2i( V2i( 0 ), V2i( 9 ) ), Box2i( V2i( 0 ), V2i( 9 ) ) );
    LensDistortOpPtr op = new LensDistortOp;
    op->inputParameter()->setValue( image );
    op->copyParameter()->setTypedValue( false );
    ImagePrimitivePtr before = image->copy();
    EXPECT_THROW( op->operate(), Exception );
    EXPECT_TRUE( image->isEqualTo( before.get() ) );
}

TEST( LensDistortOpTest, OneOpRunAgainGivesWhatANewOpGives )
{
    // The table of one run makes room for the next: images of the same size, a smaller and a larger
    // one, in both modes, each compared with what a new op makes of it.
    const Box2i large( V2i( 0 ), V2i( 99, 59 ) ), small( V2i( 0 ), V2i( 39, 29 ) );
    const struct
    {
        Box2i window;
        int mode;
        double k1;
    } runs[] = {
        { large, 0, -0.1 }, { large, 0, 0.05 }, { small, 1, -0.1 }, { large, 1, 0.08 }, { large, 0, -0.1 } };
    LensDistortOpPtr op = new LensDistortOp;
    for ( const auto &run : runs )
    {
        ImagePrimitivePtr image = smooth( run.window, run.window );
        op->inputParameter()->setValue( image );
        op->lensParameter()->setValue( brownConrady( run.k1 ) );
        op->parameters()->parameter<IntParameter>( "mode" )->setNumericValue( run.mode );
        ImagePrimitivePtr again = runTimeCast<ImagePrimitive>( op->operate() );
        ImagePrimitivePtr fresh = lens( image, brownConrady( run.k1 ), run.mode );
        EXPECT_TRUE( again->isEqualTo( fresh.get() ) ) << run.window.max << " " << run.mode << " " << run.k1;
    }
}

TEST( LensDistortOpTest, TheSameLensAgainDoesNotEvaluateTheModel )
{
    ASSERT_TRUE( g_countingLensRegistered );
    const Box2i window( V2i( 0 ), V2i( 79, 49 ) );
    LensDistortOpPtr op = new LensDistortOp;
    g_evaluations = 0;
    ImagePrimitivePtr first = runOp( op.get(), smooth( window, window ), countingLens( 0.9 ), 0 );
    EXPECT_GE( g_evaluations, 80 * 50 );

    // Other pixel values in the same windows, the same lens: the table is taken as it is.
    ImagePrimitivePtr other = smooth( window, window );
    for ( float &v : other->getChannel<float>( "R" )->writable() )
    {
        v = 1.0f - v;
    }
    g_evaluations = 0;
    ImagePrimitivePtr again = runOp( op.get(), other, countingLens( 0.9 ), 0 );
    EXPECT_EQ( g_evaluations, 0 );
    EXPECT_TRUE( again->isEqualTo( lens( other, countingLens( 0.9 ), 0 ).get() ) );
    EXPECT_FALSE( again->isEqualTo( first.get() ) );

    // Another scale is evaluated anew.
    g_evaluations = 0;
    ImagePrimitivePtr scaled = runOp( op.get(), other, countingLens( 0.8 ), 0 );
    EXPECT_GE( g_evaluations, 80 * 50 );
    EXPECT_TRUE( scaled->isEqualTo( lens( other, countingLens( 0.8 ), 0 ).get() ) );
}

TEST( LensDistortOpTest, ChangingTheLensTheWindowsOrTheModeNeverReusesTheTable )
{
    // Every case changes one thing the table depends on after a run of the base case by the same op;
    // the op must then give what a new op gives, which differs from the base case's result.
    struct Case
    {
        const char *name;
        const char *parameter;
        double value;
        Box2i display, data;
        int mode;
    };
    const Box2i display( V2i( 0 ), V2i( 89, 59 ) ), data( V2i( 3, 2 ), V2i( 80, 55 ) );
    const Case base = { "base", nullptr, 0, display, data, 0 };
    std::vector<Case> cases;
    for ( const char *parameter : { "k1", "k2", "k3", "p1", "p2", "cx", "cy", "aspect" } )
    {
        cases.push_back( { parameter, parameter, 0, display, data, 0 } );
    }
    cases.push_back( { "display window", nullptr, 0, Box2i( V2i( 0 ), V2i( 91, 59 ) ), data, 0 } );
    cases.push_back( { "display window moved", nullptr, 0, Box2i( V2i( 1, 0 ), V2i( 90, 59 ) ), data, 0 } );
    cases.push_back( { "data window", nullptr, 0, display, Box2i( V2i( 4, 2 ), V2i( 80, 55 ) ), 0 } );
    cases.push_back( { "data window moved", nullptr, 0, display, Box2i( V2i( 3, 3 ), V2i( 80, 56 ) ), 0 } );
    cases.push_back( { "mode", nullptr, 0, display, data, 1 } );

    auto settings = []( const Case &c )
    {
        CompoundObjectPtr s = new CompoundObject;
        s->members()["lensModel"] = new StringData( "BrownConrady" );
        const std::pair<const char *, double> values[] = {
            { "k1", -0.12 },  { "k2", 0.03 }, { "k3", -0.004 }, { "p1", 0.002 },
            { "p2", -0.001 }, { "cx", 0.52 }, { "cy", 0.47 },   { "aspect", 1.5 } };
        for ( const auto &v : values )
        {
            const bool changed = c.parameter && std::string( c.parameter ) == v.first;
            s->members()[v.first] = new DoubleData( changed ? v.second * 1.01 : v.second );
        }
        return s;
    };
    auto image = []( const Case &c )
    {
        ImagePrimitivePtr i = new ImagePrimitive( c.data, c.display );
        std::vector<float> &r = i->createChannel<float>( "R" )->writable();
        for ( size_t k = 0; k < r.size(); ++k )
        {
            r[k] = float( ( k * 7919 ) % 1000 ) / 1000.0f;
        }
        return i;
    };

    const ImagePrimitivePtr baseResult = lens( image( base ), settings( base ), base.mode );
    for ( const Case &c : cases )
    {
        LensDistortOpPtr op = new LensDistortOp;
        ASSERT_TRUE(
            runOp( op.get(), image( base ), settings( base ), base.mode )->isEqualTo( baseResult.get() ) );
        const ImagePrimitivePtr changed = runOp( op.get(), image( c ), settings( c ), c.mode );
        const ImagePrimitivePtr fresh = lens( image( c ), settings( c ), c.mode );
        EXPECT_FALSE( fresh->isEqualTo( baseResult.get() ) ) << c.name << ": the case changes nothing";
        EXPECT_TRUE( changed->isEqualTo( fresh.get() ) ) << c.name;
        // And back: the base case again is not given the changed case's table.
        EXPECT_TRUE(
            runOp( op.get(), image( base ), settings( base ), base.mode )->isEqualTo( baseResult.get() ) )
            << c.name;
    }
}
