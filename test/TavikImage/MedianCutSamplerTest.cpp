#include "TavikImage/MedianCutSampler.h"
#include "TavikImage/TavikImage.h"

#include "Tavik/Threads.h"

#include "MedianCutTranscription.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <random>

using namespace Tavik;
using namespace TavikImage;
using namespace Imath;

namespace
{

// Stands for the centroid of an area without energy, where the weighted mean is 0 / 0. NaN equals
// nothing, itself included, so such centroids have to go through expectCentroid().
const float g_nan = std::numeric_limits<float>::quiet_NaN();

// An image whose data window starts at `origin`, with `values` (row by row) as the float channel `name`.
ImagePrimitivePtr energyImage( int width, int height, const std::vector<float> &values,
                               const std::string &name = "Y", V2i origin = V2i( 0 ) )
{
    // The maximum corner is inclusive, hence the - 1. The values have to number width * height, as
    // the assignment below replaces the channel's whole array and its size with it.
    const Box2i window( origin, origin + V2i( width - 1, height - 1 ) );
    ImagePrimitivePtr image = new ImagePrimitive( window, window );
    image->createChannel<float>( name )->writable() = values;
    return image;
}

// Box i and centroid i describe the same area. The order is that of the tree's leaves with the
// lower part of each cut first, which lets CutsOfARandomMap pair up neighbours as siblings.
struct Cut
{
    std::vector<Box2i> areas;
    std::vector<V2f> centroids;
};

Cut sample( ImagePrimitivePtr image, int depth, int projection, const std::string &channel = "Y" )
{
    // A new operation per call keeps parameters and results of one run out of the next. The lists
    // are copied into the Cut, so it stays valid once the operation is gone.
    MedianCutSamplerPtr op = new MedianCutSampler;
    op->imageParameter()->setValue( image );
    op->subdivisionDepthParameter()->setNumericValue( depth );
    op->projectionParameter()->setNumericValue( projection );
    op->channelNameParameter()->setTypedValue( channel );
    CompoundObjectPtr result = runTimeCast<CompoundObject>( op->operate() );
    EXPECT_TRUE( result );
    EXPECT_EQ( result->members().size(), 2u );
    Cut cut;
    cut.areas = result->member<Box2iVectorData>( "areas", true )->readable();
    cut.centroids = result->member<V2fVectorData>( "centroids", true )->readable();
    return cut;
}

Box2i box( int minX, int minY, int maxX, int maxY )
{
    return Box2i( V2i( minX, minY ), V2i( maxX, maxY ) );
}

bool empty( const Box2i &b )
{
    // One inverted axis is enough. box( 0, 0, 0, 0 ) holds one pixel, whereas box( 0, 0, -1, 1 )
    // holds none although its rows are in order.
    return b.max.x < b.min.x || b.max.y < b.min.y;
}

void expectCentroid( const V2f &actual, const V2f &expected, float tolerance = 1e-5f )
{
    // NaN has to be handled first, because EXPECT_NEAR fails on it even when both sides are NaN.
    // An expected NaN in x asks for NaN in both components of the actual centroid.
    if ( std::isnan( expected.x ) )
    {
        EXPECT_TRUE( std::isnan( actual.x ) && std::isnan( actual.y ) ) << actual;
        return;
    }
    EXPECT_NEAR( actual.x, expected.x, tolerance );
    EXPECT_NEAR( actual.y, expected.y, tolerance );
}

// The weight latLong gives row j of h rows: the cosine of the latitude of the row's centre.
double rowWeight( int j, int h )
{
    // The row's centre is taken, so no row gets the weight 0 that the pole itself would have.
    // Three rows give latitudes of 60, 0 and -60 degrees and the weights 0.5, 1 and 0.5.
    return std::cos( M_PI / 2 - ( j + 0.5 ) * M_PI / h );
}

double areaEnergy( const std::vector<double> &energy, int width, const Box2i &b )
{
    // The sum is kept in double so that its own rounding stays far below the tolerances of the
    // checks. The box has to lie inside the map; an empty one gives 0, since one of the loops does
    // not run.
    double sum = 0;
    for ( int y = b.min.y; y <= b.max.y; ++y )
    {
        for ( int x = b.min.x; x <= b.max.x; ++x )
        {
            sum += energy[x + size_t( y ) * width];
        }
    }
    return sum;
}

} // namespace

// Small rectilinear maps whose cuts can be followed by hand.
TEST( MedianCutSamplerTest, SmallCases )
{
    // To follow a cut, add up the energy per row or column and take the highest s whose sum up to
    // it is at most half. In "two levels" the columns hold 2, 2, 4 and 4, half is 6, so s = 1 with
    // a sum of 4 wins over s = 2 with 8. Centroids are pixel indices weighted by energy: in
    // "square" a row of 1 and 3 gives x = 3 / 4.
    struct Case
    {
        const char *name;
        int width, height;
        std::vector<float> energy;
        int depth;
        V2i origin;
        std::vector<Box2i> areas;
        std::vector<V2f> centroids;
    };
    // clang-format off
    const std::vector<Case> cases = {
        // w = 3 > h = 0: columns; s = 2 holds 3 > 2, s = 1 holds 2 <= 2.
        { "row", 4, 1, { 1, 1, 1, 1 }, 1, V2i( 0 ),
          { box( 0, 0, 1, 0 ), box( 2, 0, 3, 0 ) }, { V2f( 0.5f, 0 ), V2f( 2.5f, 0 ) } },
        { "column", 1, 4, { 1, 1, 1, 1 }, 1, V2i( 0 ),
          { box( 0, 0, 0, 1 ), box( 0, 2, 0, 3 ) }, { V2f( 0, 0.5f ), V2f( 0, 2.5f ) } },
        // Equal extents are cut on the y axis.
        { "square", 2, 2, { 1, 3, 1, 3 }, 1, V2i( 0 ),
          { box( 0, 0, 1, 0 ), box( 0, 1, 1, 1 ) }, { V2f( 0.75f, 0 ), V2f( 0.75f, 1 ) } },
        // All energy in the first column: the search runs down to an empty lower part.
        { "first column", 3, 2, { 1, 0, 0, 1, 0, 0 }, 1, V2i( 0 ),
          { box( 0, 0, -1, 1 ), box( 0, 0, 2, 1 ) }, { V2f( g_nan, g_nan ), V2f( 0, 0.5f ) } },
        // No energy: each box is cut into itself and an empty box (which is no wider than high).
        { "black", 4, 1, { 0, 0, 0, 0 }, 2, V2i( 0 ),
          { box( 0, 0, 3, 0 ), box( 4, 0, 3, 0 ), box( 4, 0, 3, 0 ), box( 4, 1, 3, 0 ) },
          { V2f( g_nan, g_nan ), V2f( g_nan, g_nan ), V2f( g_nan, g_nan ), V2f( g_nan, g_nan ) } },
        // Depth 0: the whole window and its energy centroid.
        { "depth 0", 3, 2, { 1, 2, 3, 0, 0, 6 }, 0, V2i( 0 ),
          { box( 0, 0, 2, 1 ) }, { V2f( ( 2 + 6 + 12 ) / 12.0f, 0.5f ) } },
        // Two levels: columns (4 x 2: w = 3 > h = 1), then rows of each 2 x 2 half.
        { "two levels", 4, 2, { 1, 1, 4, 0, 1, 1, 0, 4 }, 2, V2i( 0 ),
          { box( 0, 0, 1, 0 ), box( 0, 1, 1, 1 ), box( 2, 0, 3, 0 ), box( 2, 1, 3, 1 ) },
          { V2f( 0.5f, 0 ), V2f( 0.5f, 1 ), V2f( 2, 0 ), V2f( 3, 1 ) } },
        // A data window elsewhere gives the same areas, in the window's own frame.
        { "offset window", 4, 1, { 1, 1, 1, 1 }, 1, V2i( -7, 12 ),
          { box( 0, 0, 1, 0 ), box( 2, 0, 3, 0 ) }, { V2f( 0.5f, 0 ), V2f( 2.5f, 0 ) } },
    };
    // clang-format on
    for ( const Case &c : cases )
    {
        SCOPED_TRACE( c.name );
        const Cut cut = sample( energyImage( c.width, c.height, c.energy, "Y", c.origin ), c.depth,
                                MedianCutSampler::Rectilinear );
        // The lists are compared in order, and empty boxes have to match in their exact corners
        // too, because a further cut starts from those corners.
        EXPECT_EQ( cut.areas, c.areas );
        ASSERT_EQ( cut.centroids.size(), c.centroids.size() );
        for ( size_t i = 0; i < c.centroids.size(); ++i )
        {
            expectCentroid( cut.centroids[i], c.centroids[i] );
        }
    }
}

// The energy comes from the named channel, and the image the caller gave keeps its values.
TEST( MedianCutSamplerTest, NamedChannelOfAnUnchangedImage )
{
    ImagePrimitivePtr image = energyImage( 4, 1, { 0, 0, 0, 8 }, "Y" );
    // The two channels have their energy at opposite ends: a centroid of (0, 0) can come just from
    // E, while Y would give (3, 0). With a single row the latLong weight is cos( 0 ) = 1, so both
    // projections expect the same.
    image->createChannel<float>( "E" )->writable() = { 8, 0, 0, 0 };
    ImagePrimitivePtr before = image->copy();

    for ( int projection : { MedianCutSampler::Rectilinear, MedianCutSampler::LatLong } )
    {
        const Cut cut = sample( image, 0, projection, "E" );
        ASSERT_EQ( cut.centroids.size(), 1u );
        expectCentroid( cut.centroids[0], V2f( 0, 0 ) );
    }
    EXPECT_TRUE( image->isEqualTo( before.get() ) );
    EXPECT_EQ( image->channels.size(), before->channels.size() );
}

// sample() gives the very members of operate()'s result, typed.
TEST( MedianCutSamplerTest, SampleGivesTheResultsMembersTyped )
{
    ImagePrimitivePtr image = energyImage( 4, 3, { 1, 0, 2, 0, 0, 5, 0, 1, 3, 0, 0, 4 }, "Y" );
    MedianCutSamplerPtr op = new MedianCutSampler;
    op->imageParameter()->setValue( image );
    op->subdivisionDepthParameter()->setNumericValue( 2 );
    const MedianCutSampler::Samples samples = op->sample();
    ASSERT_TRUE( samples.areas && samples.centroids );
    const CompoundObject *result = runTimeCast<const CompoundObject>( op->resultParameter()->getValue() );
    ASSERT_TRUE( result );
    // Pointers are compared, not contents: sample() has to hand out the objects held by the result
    // parameter and not copies of them.
    EXPECT_EQ( samples.areas.get(), result->member<Box2iVectorData>( "areas" ) );
    EXPECT_EQ( samples.centroids.get(), result->member<V2fVectorData>( "centroids" ) );

    // The projection was left alone above, so its default applies, and the comparison run has to
    // name LatLong explicitly to match it.
    const Cut cut = sample( image, 2, MedianCutSampler::LatLong );
    EXPECT_EQ( samples.areas->readable(), cut.areas );
    ASSERT_EQ( samples.centroids->readable().size(), cut.centroids.size() );
    for ( size_t i = 0; i < cut.centroids.size(); ++i )
    {
        expectCentroid( samples.centroids->readable()[i], cut.centroids[i] );
    }

    // The earlier run left a good result in the operation. With a bad depth sample() has to throw
    // instead of returning that result again.
    op->subdivisionDepthParameter()->setNumericValue( -1 );
    EXPECT_THROW( op->sample(), InvalidArgumentException );
}

TEST( MedianCutSamplerTest, Errors )
{
    struct Case
    {
        const char *name;
        ImagePrimitivePtr image;
        int depth;
        std::string channel;
        std::string message;
        bool invalidArgument;
    };
    ImagePrimitivePtr good = energyImage( 2, 2, { 1, 2, 3, 4 } );
    // The variants are made on copies because several cases share the good image. H has the right
    // number of values but the wrong type; S has the right type but 3 values for 4 pixels. Both
    // are reported as if the channel were missing.
    ImagePrimitivePtr halfChannel = good->copy();
    halfChannel->channels["H"] = new HalfVectorData( std::vector<half>( 4, half( 1.0f ) ) );
    ImagePrimitivePtr wrongSize = good->copy();
    wrongSize->channels["S"] = new FloatVectorData( std::vector<float>( 3, 1.0f ) );
    // The Y channel is there and has zero values, which agrees with a window without pixels, so it
    // is the empty window that gets reported and not the channel.
    ImagePrimitivePtr noPixels = new ImagePrimitive;
    noPixels->channels["Y"] = new FloatVectorData;

    // The message gives the count as a power because the number itself soon stops fitting an
    // integer: 2^2147483647 cannot be written out, and a shift by that many bits would be
    // undefined.
    const std::string beyondMemory = " areas, more than the memory of this machine can hold.";
    const std::vector<Case> cases = {
        { "missing channel", good, 1, "E", "No FloatVectorData channel named \"E\".", false },
        { "half channel", halfChannel, 1, "H", "No FloatVectorData channel named \"H\".", false },
        { "wrong size", wrongSize, 1, "S", "No FloatVectorData channel named \"S\".", false },
        { "negative depth", good, -1, "Y", "MedianCutSampler: subdivisionDepth must be 0 or more, not -1.",
          true },
        { "most negative depth", good, INT_MIN, "Y",
          "MedianCutSampler: subdivisionDepth must be 0 or more, not -2147483648.", true },
        { "depth beyond memory", good, 62, "Y",
          "MedianCutSampler: subdivisionDepth 62 asks for 2^62" + beyondMemory, true },
        { "largest depth", good, INT_MAX, "Y",
          "MedianCutSampler: subdivisionDepth 2147483647 asks for 2^2147483647" + beyondMemory, true },
        { "empty data window", noPixels, 1, "Y", "MedianCutSampler: the image's data window is empty.",
          true },
    };
    for ( const Case &c : cases )
    {
        SCOPED_TRACE( c.name );
        ImagePrimitivePtr before = c.image->copy();
        MedianCutSamplerPtr op = new MedianCutSampler;
        op->imageParameter()->setValue( c.image );
        op->subdivisionDepthParameter()->setNumericValue( c.depth );
        op->channelNameParameter()->setTypedValue( c.channel );
        try
        {
            op->operate();
            ADD_FAILURE() << "no exception";
        }
        catch ( const Exception &e )
        {
            EXPECT_EQ( std::string( e.what() ), c.message );
            // The handler takes the base class and so catches both kinds; the type name tells a
            // bad parameter value or empty window from a channel that could not be used.
            EXPECT_EQ( std::string( e.type() ),
                       c.invalidArgument ? "InvalidArgumentException" : "Exception" );
        }
        // A refused run must leave the caller's image as it was, just like a successful one.
        EXPECT_TRUE( c.image->isEqualTo( before.get() ) );
    }
}

// On a map with varied energy the areas tile the window, every cut follows the rule (at most half of
// the energy below it, and the cut as high as that allows), and each centroid is its area's weighted mean.
TEST( MedianCutSamplerTest, CutsOfARandomMap )
{
    const int width = 48, height = 37, depth = 6;
    // A fixed seed repeats the same sequence on each run. The distribution may still differ
    // between standard libraries, so the checks below recompute what they expect and contain no
    // literal results.
    std::mt19937 random( 7 );
    std::uniform_real_distribution<float> uniform( 0.0f, 1.0f );
    std::vector<float> values( width * height );
    for ( float &v : values )
    {
        // The product of two uniform numbers favours small values, with a mean of 2.5 out of 10,
        // so the map has scattered bright pixels and the cuts do not simply fall in the middle.
        v = uniform( random ) * uniform( random ) * 10.0f;
    }
    for ( int projection : { MedianCutSampler::Rectilinear, MedianCutSampler::LatLong } )
    {
        SCOPED_TRACE( projection );
        std::vector<double> energy( values.size() );
        for ( int y = 0; y < height; ++y )
        {
            const double w = projection == MedianCutSampler::LatLong ? rowWeight( y, height ) : 1.0;
            for ( int x = 0; x < width; ++x )
            {
                // This is the energy the cuts are judged by, worked out here from the plain values
                // and the row weight. The image handed to the operation holds the unweighted
                // values.
                energy[x + y * width] = values[x + y * width] * w;
            }
        }
        const Cut cut = sample( energyImage( width, height, values ), depth, projection );
        ASSERT_EQ( cut.areas.size(), size_t( 1 ) << depth );
        ASSERT_EQ( cut.centroids.size(), cut.areas.size() );

        std::vector<int> cover( values.size(), 0 );
        for ( size_t i = 0; i < cut.areas.size(); ++i )
        {
            const Box2i &a = cut.areas[i];
            if ( empty( a ) )
            {
                continue;
            }
            // An assertion and not an expectation, since the loops below index cover and energy
            // with these bounds.
            ASSERT_TRUE( a.min.x >= 0 && a.min.y >= 0 && a.max.x < width && a.max.y < height )
                << a.min << a.max;
            double s = 0, sx = 0, sy = 0;
            for ( int y = a.min.y; y <= a.max.y; ++y )
            {
                for ( int x = a.min.x; x <= a.max.x; ++x )
                {
                    ++cover[x + y * width];
                    const double e = energy[x + y * width];
                    s += e;
                    sx += e * x;
                    sy += e * y;
                }
            }
            // The tolerance is wider than the default because float results are compared with sums
            // taken in double over coordinates up to 47.
            expectCentroid( cut.centroids[i], V2f( float( sx / s ), float( sy / s ) ), 1e-3f );
        }
        // A count of exactly 1 everywhere means that the boxes neither overlap nor leave a gap.
        // Empty boxes were skipped above and add nothing.
        EXPECT_EQ( std::count( cover.begin(), cover.end(), 1 ), int( cover.size() ) );

        // Rebuild the tree from the leaves, level by level: siblings are neighbours in the list.
        std::vector<Box2i> level = cut.areas;
        // Each round halves the list, so the 64 leaves reach a single box after 6 rounds.
        while ( level.size() > 1 )
        {
            std::vector<Box2i> parents;
            for ( size_t i = 0; i < level.size(); i += 2 )
            {
                const Box2i &lower = level[i], &upper = level[i + 1];
                // A cut on the y axis keeps the columns; one on the x axis always moves them.
                const bool rows = lower.min.x == upper.min.x && lower.max.x == upper.max.x;
                // The parent takes its minimum from the lower part and its far edge from the upper
                // one: (0, 0)-(23, 36) and (24, 0)-(47, 36) give (0, 0)-(47, 36). This also holds
                // when one part is empty, as (0, 0)-(-1, 1) and (0, 0)-(2, 1) give (0, 0)-(2, 1).
                const Box2i parent( lower.min, rows ? V2i( lower.max.x, upper.max.y )
                                                    : V2i( upper.max.x, lower.max.y ) );
                // Added before the test for emptiness, because leaving out an empty parent would
                // shift the pairs of the next round.
                parents.push_back( parent );
                if ( empty( parent ) )
                {
                    continue;
                }
                const double total = areaEnergy( energy, width, parent );
                const double below = empty( lower ) ? 0.0 : areaEnergy( energy, width, lower );
                // Relative to the parent's energy, so that rounding is allowed for equally in
                // large and small boxes.
                const double tolerance = 1e-4 * total;
                EXPECT_LE( below, 0.5 * total + tolerance );
                // One more row or column of the upper part would take the lower part past half.
                Box2i grown = lower;
                ( rows ? grown.max.y : grown.max.x ) += 1;
                // If the grown part reached the parent's edge it would be the whole parent, whose
                // energy is above half anyway and proves nothing. In a row of four ones the lower
                // part holds 2, exactly half, and one more column makes 3.
                if ( !empty( upper ) &&
                     ( rows ? grown.max.y : grown.max.x ) < ( rows ? parent.max.y : parent.max.x ) )
                {
                    EXPECT_GT( areaEnergy( energy, width, grown ), 0.5 * total - tolerance );
                }
                // The axis: rows when the box is no wider than high, widths shrunk towards the poles.
                double w = parent.max.x - parent.min.x;
                const double h = parent.max.y - parent.min.y;
                // The width is scaled by the cosine at the box's middle latitude. For the whole
                // window that is row 18 of 37, the equator, so 47 stays 47 and exceeds the height
                // of 36: the first cut goes through the columns.
                if ( projection == MedianCutSampler::LatLong )
                {
                    w *= std::cos( M_PI / 2 -
                                   ( ( parent.min.y + parent.max.y ) * 0.5 + 0.5 ) * M_PI / height );
                }
                // When width and height almost agree, rounding could tip the choice either way, so
                // such cuts are not judged here. The exact tie is covered by "square" in
                // SmallCases.
                if ( !empty( upper ) && !empty( lower ) && std::abs( w - h ) > 1e-3 )
                {
                    EXPECT_EQ( rows, w <= h ) << parent.min << parent.max;
                }
            }
            level = parents;
        }
        // The last box left has to be the whole window, counted from 0, which confirms that the
        // pairs were put together correctly at each level.
        EXPECT_EQ( level[0], box( 0, 0, width - 1, height - 1 ) );
    }
}

// On a uniform map the rectilinear cut gives equal areas. latLong gives the rows near the poles little
// energy: the areas there hold more pixels, and their centroids lean towards the equator.
TEST( MedianCutSamplerTest, UniformMapInBothProjections )
{
    const int width = 64, height = 32, depth = 4;
    ImagePrimitivePtr image = energyImage( width, height, std::vector<float>( width * height, 1.0f ) );
    const Cut flat = sample( image, depth, MedianCutSampler::Rectilinear );
    const Cut sphere = sample( image, depth, MedianCutSampler::LatLong );

    for ( size_t i = 0; i < flat.areas.size(); ++i )
    {
        // The extents go 64 x 32, 32 x 32, 32 x 16, 16 x 16 and 16 x 8, the square ones being cut
        // on the y axis. size() is maximum minus minimum, so 1 is added to count pixels.
        EXPECT_EQ( flat.areas[i].size() + V2i( 1 ), V2i( 16, 8 ) ) << i;
        expectCentroid( flat.centroids[i], V2f( flat.areas[i].min + flat.areas[i].max ) * 0.5f );
    }

    auto areaAt = [&]( const V2i &p )
    {
        for ( size_t i = 0; i < sphere.areas.size(); ++i )
        {
            if ( sphere.areas[i].intersects( p ) )
            {
                return i;
            }
        }
        // The index 0 returned after this lets the test go on with a valid area, while the failure
        // stays on record.
        ADD_FAILURE() << "no area holds " << p;
        return size_t( 0 );
    };
    auto pixels = [&]( size_t i )
    {
        const V2i size = sphere.areas[i].size() + V2i( 1 );
        return size.x * size.y;
    };
    const int flatPixels = 16 * 8;
    // These are opposite corners of the map, one in the first row and one in the last, so both
    // poles are looked at.
    for ( const V2i &pole : { V2i( 0, 0 ), V2i( width - 1, height - 1 ) } )
    {
        const size_t i = areaAt( pole );
        EXPECT_GT( pixels( i ), flatPixels ) << pole;
        // The middle row of the box, where the centroid would be if its rows weighed the same. The
        // two checks below ask for a centroid more than half a row away from it and nearer to the
        // equator, which lies at 31 * 0.5 = 15.5, between rows 15 and 16.
        const float middle = ( sphere.areas[i].min.y + sphere.areas[i].max.y ) * 0.5f;
        EXPECT_GT( std::abs( sphere.centroids[i].y - middle ), 0.5f ) << pole;
        EXPECT_LT( std::abs( sphere.centroids[i].y - ( height - 1 ) * 0.5f ),
                   std::abs( middle - ( height - 1 ) * 0.5f ) )
            << pole;
    }
    // Rows 16 and 15 touch the equator from either side. Their weight is close to 1, so fewer
    // pixels than the 128 of the flat cut are enough for an equal share of the energy.
    for ( const V2i &equator : { V2i( 0, height / 2 ), V2i( width - 1, height / 2 - 1 ) } )
    {
        EXPECT_LT( pixels( areaAt( equator ) ), flatPixels ) << equator;
    }
}

// Every area and centroid is, bit for bit, that of the cut written out one operation at a time:
// maps of every shape, energies of either sign, mostly black maps whose cuts leave empty areas, in
// both projections, at one thread and at several, and a map large enough that its table and its cut are
// shared among threads.
TEST( MedianCutSamplerTest, SameBitsAsThePlainCut )
{
    struct Case
    {
        const char *name;
        int width, height, depth;
        float low, high, black;
    };
    const std::vector<Case> cases = {
        { "one pixel", 1, 1, 3, 0.0f, 1.0f, 0.0f },
        { "one column", 1, 40, 5, 0.0f, 2.0f, 0.0f },
        { "one row", 50, 1, 5, 0.0f, 2.0f, 0.0f },
        { "wide", 300, 7, 7, 0.0f, 4.0f, 0.0f },
        { "tall", 7, 300, 7, 0.0f, 4.0f, 0.0f },
        { "energies of either sign", 61, 47, 6, -1.0f, 2.0f, 0.0f },
        { "mostly black", 97, 61, 6, 0.0f, 1e4f, 0.99f },
        { "all black", 16, 8, 3, 0.0f, 0.0f, 1.0f },
        { "large", 256, 128, 8, 0.0f, 10.0f, 0.2f },
        { "shared among threads", 613, 117, 7, 0.0f, 10.0f, 0.2f },
    };
    // The thread setting goes back to its default however the test ends.
    struct DefaultThreads
    {
        ~DefaultThreads() { setThreads( 0 ); }
    } defaultThreads;
    for ( int threads : { 1, 2, 3, 4, Tavik::defaultThreads() } )
    {
        setThreads( threads );
        for ( const Case &c : cases )
        {
            std::mt19937 random( c.width * 131 + c.height );
            std::uniform_real_distribution<float> uniform( 0.0f, 1.0f );
            std::vector<float> values( size_t( c.width ) * c.height );
            for ( float &v : values )
            {
                const float u = uniform( random );
                v = uniform( random ) < c.black ? 0.0f : c.low + ( c.high - c.low ) * u * u;
            }
            for ( int projection : { MedianCutSampler::Rectilinear, MedianCutSampler::LatLong } )
            {
                SCOPED_TRACE( std::string( c.name ) + ", projection " + std::to_string( projection ) +
                              ", threads " + std::to_string( threads ) );
                const Cut cut = sample( energyImage( c.width, c.height, values, "Y", V2i( 3, -2 ) ), c.depth,
                                        projection );
                const MedianCutTranscription::Cut expected = MedianCutTranscription::medianCut(
                    values, c.width, c.height, projection == MedianCutSampler::LatLong, c.depth );
                ASSERT_EQ( cut.areas, expected.areas );
                ASSERT_EQ( cut.centroids.size(), expected.centroids.size() );
                EXPECT_EQ( std::memcmp( cut.centroids.data(), expected.centroids.data(),
                                        cut.centroids.size() * sizeof( V2f ) ),
                           0 );
            }
        }
    }
}
