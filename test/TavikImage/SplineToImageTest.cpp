/*
 * Tests an op that renders a spline as an image in which each row holds one value of the curve.
 * Linear splines go through the op at a default or chosen resolution, and the resulting channels
 * are compared row by row with a formula for the expected value. Two tests also hand data straight
 * to the op's CreateImage functor through the type despatch, which reaches spline kinds that
 * operate() refuses and separates the errors by type and message; there the op supplies the
 * resolution and the despatch supplies the spline. The formulas rest on n rows making n - 1 steps,
 * since both ends of the curve are drawn.
 */
#include "TavikImage/SplineToImage.h"

#include "Tavik/DespatchTypedData.h"
#include "Tavik/SplineData.h"
#include "TavikImage/ImagePrimitive.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

using namespace Tavik;
using namespace TavikImage;
using namespace Imath;

namespace
{

SplineffDataPtr linearSpline( const std::vector<std::pair<float, float>> &points )
{
    Splineff spline( CubicBasisf::linear() );
    for ( const auto &p : points )
    {
        spline.points.insert( p );
    }
    return new SplineffData( spline );
}

// A null `resolution` leaves the op's own default in place, which is how the default size gets
// tested.
ImagePrimitivePtr render( ObjectPtr spline, const V2i *resolution = nullptr )
{
    SplineToImagePtr op = new SplineToImage();
    op->splineParameter()->setValue( spline );
    if ( resolution )
    {
        op->resolutionParameter()->setTypedValue( *resolution );
    }
    ImagePrimitivePtr image = runTimeCast<ImagePrimitive>( op->operate() );
    EXPECT_TRUE( image );
    return image;
}

// Every row of the channel holds one value, which `expected(y)` gives.
void expectRows( const ImagePrimitive *image, const std::string &channel,
                 const std::function<float( int )> &expected, float tolerance = 1e-6f )
{
    const Box2i window = image->getDataWindow();
    // Box corners are inclusive and size() is max - min, so a 128 pixel wide window reports 127
    // and needs the extra 1. The row loop uses <= for the same reason.
    const int width = window.size().x + 1;
    const FloatVectorData *data = image->getChannel<float>( channel );
    // A fatal assertion leaves only this helper, so the calling test carries on with its next
    // check.
    ASSERT_TRUE( data ) << channel;
    for ( int y = 0; y <= window.size().y; ++y )
    {
        // The first pixel stands for its row: it alone is compared with the formula, within the
        // tolerance.
        const float rowValue = data->readable()[size_t( y * width )];
        EXPECT_NEAR( rowValue, expected( y ), tolerance ) << channel << " row " << y;
        for ( int x = 1; x < width; ++x )
        {
            // The other pixels must equal the first exactly, with no tolerance, and the first
            // mismatch ends the check instead of reporting every pixel.
            ASSERT_EQ( data->readable()[size_t( y * width + x )], rowValue )
                << channel << " row " << y << " x " << x;
        }
    }
}

// Names come out in the channel container's own order, which is alphabetical, so a colour image
// lists "B", "G", "R".
std::vector<std::string> channelNames( const ImagePrimitive *image )
{
    std::vector<std::string> names;
    for ( const auto &c : image->channels )
    {
        names.push_back( c.first );
    }
    return names;
}

// The default 128 x 128 image of the ramp from (0, 0) to (1, 1): row y holds y / 127.
TEST( SplineToImageTest, LinearRampAtDefaultResolution )
{
    ImagePrimitivePtr image = render( linearSpline( { { 0.0f, 0.0f }, { 1.0f, 1.0f } } ) );
    const Box2i window( V2i( 0 ), V2i( 127 ) );
    EXPECT_EQ( image->getDataWindow(), window );
    EXPECT_EQ( image->getDisplayWindow(), window );
    EXPECT_EQ( channelNames( image.get() ), std::vector<std::string>( { "Y" } ) );
    expectRows( image.get(), "Y", []( int y ) { return float( y ) / 127; } );
}

// The parameter runs over the spline's interval, from its start on the top row to its end on the
// bottom row; with a single row it is NaN, which evaluates at the end of the last segment.
TEST( SplineToImageTest, RowsFollowTheInterval )
{
    struct Case
    {
        V2i resolution;
        std::function<float( int )> expected;
    };
    // 10 at x = 2, 20 at x = 4 and 50 at x = 6.
    SplineffDataPtr spline = linearSpline( { { 2.0f, 10.0f }, { 4.0f, 20.0f }, { 6.0f, 50.0f } } );
    // With five rows the parameter takes 2, 3, 4, 5, 6 and the values are 10, 15, 20, 35, 50,
    // bending at row 2. With three rows it lands on the points themselves.
    const std::vector<Case> cases = {
        { V2i( 3, 5 ), []( int y ) { return y <= 2 ? 10.0f + 5.0f * y : 20.0f + 15.0f * ( y - 2 ); } },
        { V2i( 2, 3 ), []( int y ) { return y == 0   ? 10.0f
                                            : y == 1 ? 20.0f
                                                     : 50.0f; } },
        { V2i( 4, 1 ), []( int ) { return 50.0f; } },
    };
    for ( const Case &c : cases )
    {
        ImagePrimitivePtr image = render( spline, &c.resolution );
        EXPECT_EQ( image->getDataWindow(), Box2i( V2i( 0 ), c.resolution - V2i( 1 ) ) );
        // Near 50 adjacent floats are about 4e-6 apart, so the default tolerance of 1e-6 would
        // demand an exact match.
        expectRows( image.get(), "Y", c.expected, 1e-5f );
    }
}

// A colour ramp gives "R", "G" and "B", one colour component each, in order.
TEST( SplineToImageTest, ColourRamp )
{
    // The white end gives three equal channels; the second end has a different value in each
    // component, so swapped channels would show.
    const std::vector<Color3f> ends = { Color3f( 1.0f ), Color3f( 1.0f, 0.5f, 0.25f ) };
    for ( const Color3f &end : ends )
    {
        SplinefColor3f spline( CubicBasisf::linear() );
        spline.points.insert( std::make_pair( 0.0f, Color3f( 0.0f ) ) );
        spline.points.insert( std::make_pair( 1.0f, end ) );
        const V2i resolution( 7, 11 );
        ImagePrimitivePtr image = render( new SplinefColor3fData( spline ), &resolution );
        EXPECT_EQ( channelNames( image.get() ), std::vector<std::string>( { "B", "G", "R" } ) );
        const char *names[3] = { "R", "G", "B" };
        for ( int c = 0; c < 3; ++c )
        {
            // Eleven rows make ten steps: row 5 of "G" for the second end is 0.5 * 5 / 10 = 0.25.
            expectRows( image.get(), names[c], [&]( int y ) { return end[c] * float( y ) / 10; } );
        }
    }
}

// The two kinds the parameter refuses are still rendered through the despatch: double curves as
// float, four-component ramps with no channel at all.
TEST( SplineToImageTest, DespatchedKindsOutsideTheParameter )
{
    Splinedd curve( CubicBasisd::linear() );
    // Floats just above 1 are about 1.2e-7 apart, so 1 + 1e-9 becomes exactly 1 when narrowed.
    // That is why the rows are later compared with zero tolerance.
    curve.points = { { 0.0, 1.0 }, { 1.0, 1.0 + 1e-9 } };
    SplinefColor4f ramp( CubicBasisf::linear() );
    ramp.points = { { 0.0f, Color4f( 0.0f ) }, { 1.0f, Color4f( 1.0f ) } };

    SplineToImagePtr op = new SplineToImage();
    const V2i resolution( 2, 3 );
    op->resolutionParameter()->setTypedValue( resolution );
    // The functor receives a raw pointer, so `op` has to outlive it. One functor serves both
    // despatches.
    SplineToImage::CreateImage createImage( op.get() );
    const std::vector<DataPtr> data = { new SplineddData( curve ), new SplinefColor4fData( ramp ) };

    ImagePrimitivePtr fromCurve =
        despatchTypedData<SplineToImage::CreateImage, TypeTraits::IsSplineTypedData,
                          DespatchTypedDataExceptionError>( data[0].get(), createImage );
    expectRows(
        fromCurve.get(), "Y", []( int ) { return 1.0f; }, 0.0f );

    ImagePrimitivePtr fromRamp =
        despatchTypedData<SplineToImage::CreateImage, TypeTraits::IsSplineTypedData,
                          DespatchTypedDataExceptionError>( data[1].get(), createImage );
    // Even without channels the image keeps the window that the 2 x 3 resolution asks for.
    EXPECT_EQ( fromRamp->getDataWindow(), Box2i( V2i( 0 ), V2i( 1, 2 ) ) );
    EXPECT_TRUE( fromRamp->channels.empty() );

    for ( const DataPtr &d : data )
    {
        // setValue() has to accept the refused kinds without throwing, since it stands outside the
        // expectation; the refusal comes from operate().
        op->splineParameter()->setValue( d );
        EXPECT_THROW( op->operate(), Exception ) << d->typeName();
    }
}

TEST( SplineToImageTest, Errors )
{
    // A Catmull-Rom segment needs four points, so three give no segment and therefore no interval.
    Splineff tooFew( CubicBasisf::catmullRom() );
    tooFew.points = { { 0.0f, 0.0f }, { 1.0f, 1.0f }, { 2.0f, 2.0f } };
    // Bezier segments share end points: four points make one segment and seven make two, so five
    // leave one over.
    Splineff excess( CubicBasisf::bezier() );
    excess.points = { { 0.0f, 0.0f }, { 1.0f, 1.0f }, { 2.0f, 2.0f }, { 3.0f, 3.0f }, { 4.0f, 4.0f } };

    struct Case
    {
        const char *name;
        DataPtr spline;
        V2i resolution;
        const char *type; // The framework exception's type, or null for the interval library's error.
        const char *message;
    };
    // "one x" relies on all three points at x = 2 being kept, which gives an interval of zero
    // width rather than too few points. In "no rows" a height of 0 puts the window's maximum y at
    // -1, below its minimum, which makes it empty.
    const std::vector<Case> cases = {
        { "too few points", new SplineffData( tooFew ), V2i( 4 ), nullptr,
          "boost::interval: empty interval created" },
        { "excess points", new SplineffData( excess ), V2i( 4 ), "Exception",
          "Spline has excess points (but not enough for an extra segment)." },
        { "one x", linearSpline( { { 2.0f, 0.0f }, { 2.0f, 1.0f }, { 2.0f, 3.0f } } ), V2i( 4 ),
          "InvalidArgumentException", "Spline interval is empty or has zero width." },
        { "no rows", linearSpline( { { 0.0f, 0.0f }, { 1.0f, 1.0f } } ), V2i( 4, 0 ),
          "InvalidArgumentException", "ImagePrimitive: Cannot set displayWindow to the empty window" },
        { "not a spline", new FloatData( 1.0f ), V2i( 4 ), "InvalidArgumentException",
          "Unhandled data of type FloatData encountered by DespatchTypedData" },
    };
    for ( const Case &c : cases )
    {
        SplineToImagePtr op = new SplineToImage();
        op->resolutionParameter()->setTypedValue( c.resolution );
        SplineToImage::CreateImage createImage( op.get() );
        try
        {
            despatchTypedData<SplineToImage::CreateImage, TypeTraits::IsSplineTypedData,
                              DespatchTypedDataExceptionError>( c.spline.get(), createImage );
            ADD_FAILURE() << c.name << ": no error";
        }
        catch ( const Exception &e )
        {
            // Stops the whole test if a framework exception arrives where the interval library's
            // error was due, before the null type reaches the string comparison.
            ASSERT_TRUE( c.type ) << c.name << ": " << e.what();
            EXPECT_STREQ( e.type(), c.type ) << c.name;
            EXPECT_STREQ( e.what(), c.message ) << c.name;
        }
        catch ( const std::runtime_error &e )
        {
            // The interval library's error derives from std::runtime_error, so a case landing here
            // must have a null type.
            EXPECT_FALSE( c.type ) << c.name;
            EXPECT_STREQ( e.what(), c.message ) << c.name;
        }
    }

    // Through operate(), what passes the parameter's check fails the same way.
    SplineToImagePtr op = new SplineToImage();
    // Stands outside the try block because the parameter must take this spline: its kind is
    // accepted, and the point count is only found wrong while rendering.
    op->splineParameter()->setValue( new SplineffData( excess ) );
    try
    {
        op->operate();
        ADD_FAILURE() << "no error";
    }
    catch ( const Exception &e )
    {
        EXPECT_STREQ( e.what(), "Spline has excess points (but not enough for an extra segment)." );
    }
}

} // namespace
