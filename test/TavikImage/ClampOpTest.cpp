/*
 * Checks the values ClampOp produces and which channels it touches. The clamp() helper wraps a
 * list of floats in a one-row image, passes a Settings to the op through apply(), runs it in place
 * and returns the channel; expectSameBits() then compares it with the expected list. One test uses
 * a table of hand-written cases, another recomputes the rule for channels of many lengths, and the
 * last leaves the op at its own defaults on a four-channel image.
 */
#include "TavikImage/TavikImage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

using namespace Tavik;
using namespace TavikImage;
using Imath::Box2i;
using Imath::V2i;

namespace
{

const float inf = std::numeric_limits<float>::infinity();
const float qnan = std::numeric_limits<float>::quiet_NaN();

// The defaults clamp to 0 and 1. minTo and maxTo matter only while their enable flags are set;
// otherwise an outlying value becomes min or max itself.
struct Settings
{
    float min = 0.0f;
    float max = 1.0f;
    bool enableMinTo = false;
    float minTo = 0.0f;
    bool enableMaxTo = false;
    float maxTo = 1.0f;
};

// Writes all six parameters, so the result depends on the Settings alone and not on the op's
// defaults.
void apply( ClampOp *op, const Settings &s )
{
    op->minParameter()->setNumericValue( s.min );
    op->maxParameter()->setNumericValue( s.max );
    op->enableMinToParameter()->setTypedValue( s.enableMinTo );
    op->minToParameter()->setNumericValue( s.minTo );
    op->enableMaxToParameter()->setTypedValue( s.enableMaxTo );
    op->maxToParameter()->setNumericValue( s.maxTo );
}

// Clamps a single-row "R" channel holding `values` and returns the result.
std::vector<float> clamp( const Settings &s, const std::vector<float> &values )
{
    // The bounds are inclusive, hence the size minus one: three values span x from 0 to 2.
    const Box2i window( V2i( 0, 0 ), V2i( int( values.size() ) - 1, 0 ) );
    ImagePrimitivePtr image = new ImagePrimitive( window, window );
    image->createChannel<float>( "R" )->writable() = values;
    ClampOpPtr op = new ClampOp;
    apply( op.get(), s );
    op->channelNamesParameter()->setTypedValue( { "R" } );
    op->inputParameter()->setValue( image );
    // With copying off the op changes this image, which is why the result can be read from it
    // below.
    op->copyParameter()->setTypedValue( false );
    op->operate();
    return image->getChannel<float>( "R" )->readable();
}

// Compares bit patterns because == treats 0.0 and -0.0 as equal. NaN is handled apart, since it is
// unequal even to itself and its payload bits may vary; any NaN is accepted where one is expected.
void expectSameBits( const std::vector<float> &actual, const std::vector<float> &expected )
{
    ASSERT_EQ( actual.size(), expected.size() );
    for ( size_t i = 0; i < actual.size(); ++i )
    {
        if ( std::isnan( expected[i] ) )
        {
            EXPECT_TRUE( std::isnan( actual[i] ) ) << "at " << i;
        }
        else
        {
            EXPECT_EQ( std::memcmp( &actual[i], &expected[i], sizeof( float ) ), 0 )
                << "at " << i << ": " << actual[i] << " instead of " << expected[i];
        }
    }
}

} // namespace

TEST( ClampOpTest, Values )
{
    Settings defaults;
    Settings minTo;
    minTo.enableMinTo = true;
    minTo.minTo = -1.0f;
    Settings bothTo;
    bothTo.enableMinTo = bothTo.enableMaxTo = true;
    bothTo.minTo = -7.0f;
    bothTo.maxTo = 9.0f;
    Settings unusedTo;
    unusedTo.minTo = -7.0f;
    unusedTo.maxTo = 9.0f;
    // With min 1 and max 0, the test against min comes first and its result is not tested again:
    // 0.5 becomes 1 and stays there although 1 is above max. 2 is not below min, so it falls to
    // max, 0.
    Settings inverted;
    inverted.min = 1.0f;
    inverted.max = 0.0f;

    struct Case
    {
        const char *what;
        Settings settings;
        std::vector<float> in;
        std::vector<float> out;
    };
    // A replacement is not clamped in turn: with minTo at -7, the input -0.5 ends as -7 although
    // min is 0. Values equal to a bound are left alone, so -0.0 keeps its sign.
    const Case cases[] = {
        { "defaults", defaults, { -0.5f, 0.25f, 2.0f }, { 0.0f, 0.25f, 1.0f } },
        { "the range ends stay", defaults, { 0.0f, 1.0f, -0.0f }, { 0.0f, 1.0f, -0.0f } },
        { "NaN stays, infinities clamp", defaults, { qnan, inf, -inf }, { qnan, 1.0f, 0.0f } },
        { "minTo replaces values strictly below min", minTo, { -0.5f, 0.0f, 2.0f }, { -1.0f, 0.0f, 1.0f } },
        { "minTo and maxTo", bothTo, { -0.5f, 0.5f, 1.5f, inf }, { -7.0f, 0.5f, 9.0f, 9.0f } },
        { "minTo and maxTo are ignored when off", unusedTo, { -0.5f, 1.5f }, { 0.0f, 1.0f } },
        { "min above max", inverted, { 0.5f, -1.0f, 2.0f }, { 1.0f, 1.0f, 0.0f } },
    };
    for ( const Case &c : cases )
    {
        SCOPED_TRACE( c.what );
        expectSameBits( clamp( c.settings, c.in ), c.out );
    }
}

// Long channels, of lengths that end at every offset within a group of values, checked value by value
// against the rule.
TEST( ClampOpTest, LongChannelsFollowTheRule )
{
    std::mt19937 random( 5 );
    std::uniform_real_distribution<float> spread( -3.0f, 3.0f );
    Settings s;
    s.min = -1.0f;
    s.max = 0.5f;
    s.enableMaxTo = true;
    s.maxTo = 100.0f;
    for ( size_t length : { 1, 7, 8, 9, 15, 16, 17, 1000, 1001 } )
    {
        SCOPED_TRACE( length );
        std::vector<float> in( length ), expected( length );
        for ( size_t i = 0; i < length; ++i )
        {
            // Puts a NaN at indices 5, 18, 31 and so on, which places them at varying positions
            // among ordinary numbers in the long channels.
            in[i] = i % 13 == 5 ? qnan : spread( random );
            const float v = in[i];
            // NaN fails both comparisons and passes through unchanged. With these settings -2
            // becomes -1, since minTo is off, and 0.7 becomes 100, far enough outside the range to
            // show that maxTo was used.
            expected[i] = v < s.min ? s.min : ( v > s.max ? s.maxTo : v );
        }
        expectSameBits( clamp( s, in ), expected );
    }
}

// Neither the channel names nor the copy flag is set, so this relies on the op's defaults: R, G
// and B are clamped to 0 and 1 in a copy, A keeps its values, and the input image is untouched.
// The window starts at x = -2, so pixel positions must not be taken as indices into the data.
TEST( ClampOpTest, ClampsEachNamedChannelOnly )
{
    const Box2i window( V2i( -2, 3 ), V2i( -1, 3 ) );
    ImagePrimitivePtr image = new ImagePrimitive( window, window );
    for ( const char *name : { "R", "G", "B", "A" } )
    {
        image->createChannel<float>( name )->writable() = { -1.0f, 2.0f };
    }
    ClampOpPtr op = new ClampOp;
    op->inputParameter()->setValue( image );
    ImagePrimitivePtr result = runTimeCast<ImagePrimitive>( op->operate() );
    ASSERT_TRUE( result );
    for ( const char *name : { "R", "G", "B" } )
    {
        EXPECT_EQ( result->getChannel<float>( name )->readable(), ( std::vector<float>{ 0.0f, 1.0f } ) )
            << name;
        EXPECT_EQ( image->getChannel<float>( name )->readable(), ( std::vector<float>{ -1.0f, 2.0f } ) )
            << name;
    }
    EXPECT_EQ( result->getChannel<float>( "A" )->readable(), ( std::vector<float>{ -1.0f, 2.0f } ) );
}
