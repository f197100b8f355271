/*
 * Builds parameters of the numeric, typed, object and compound kinds and checks which values they
 * accept and how they word a refusal. Setters mostly store what they are given, and valueValid()
 * or validate() passes judgement afterwards, so many tests first set a bad value and then ask for
 * the reason. Compound parameters are tested last because they gather values, errors and presets
 * from their children.
 */
#include "Tavik/Tavik.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace Tavik;
using namespace Imath;

namespace
{

std::string reasonFor( const Parameter &p, const Object *value )
{
    // The starting text would show up in the caller's comparison if a refusal failed to fill in a
    // reason.
    std::string reason = "unchanged";
    EXPECT_FALSE( p.valueValid( value, &reason ) );
    return reason;
}

} // namespace

TEST( ParameterTest, NumericLimitsRefuseNonFiniteAndOutOfRangeValues )
{
    FloatParameterPtr p = new FloatParameter( "min", "Values below this value are clamped.", 0.0f );
    EXPECT_EQ( p->name(), "min" );
    EXPECT_EQ( p->getNumericValue(), 0.0f );
    EXPECT_TRUE( p->valueValid() );
    EXPECT_FALSE( p->hasMinValue() );

    const float inf = std::numeric_limits<float>::infinity();
    // No limits were given, yet these are refused: the range still ends at the finite values of
    // the type, and NaN lies in no range.
    for( float bad : { inf, -inf, std::nanf( "" ) } )
    {
        FloatDataPtr v = new FloatData( bad );
        EXPECT_EQ( reasonFor( *p, v.get() ), "Value is not in range." );
    }
    // Close to the largest float, about 3.4e38, but finite and so accepted.
    EXPECT_TRUE( p->valueValid( FloatDataPtr( new FloatData( 3.0e38f ) ).get() ) );
    // An integer 1 would be in range, but the type must match exactly; no conversion is tried.
    EXPECT_EQ( reasonFor( *p, IntDataPtr( new IntData( 1 ) ).get() ), "Value is not of type \"FloatData\"." );
    EXPECT_EQ( reasonFor( *p, nullptr ), "Value is null." );

    IntParameterPtr q = new IntParameter( "quality", "q", 100, 0, 100 );
    EXPECT_TRUE( q->hasMinValue() && q->hasMaxValue() );
    // One above the maximum is stored without complaint and found only by the checks below.
    q->setNumericValue( 101 );
    EXPECT_FALSE( q->valueValid() );
    try
    {
        q->validate();
        FAIL();
    }
    catch( const Exception &e )
    {
        EXPECT_STREQ( e.what(), "Parameter \"quality\" has an invalid value : Value is not in range." );
    }
    // The lower limit itself is a valid value.
    q->setNumericValue( 0 );
    EXPECT_NO_THROW( q->validate() );
}

TEST( ParameterTest, PresetsOnlyParametersTakeOnlyPresetValues )
{
    IntParameterPtr filter =
        new IntParameter( "filter", "d", 1, 0, 1, { { "None", 0 }, { "Bilinear", 1 } }, true );
    EXPECT_TRUE( filter->presetsOnly() );
    ASSERT_EQ( filter->getPresets().size(), 2u );
    EXPECT_EQ( filter->getPresets()[0].first, "None" );
    EXPECT_EQ( filter->getCurrentPresetName(), "Bilinear" );
    // Text given to setValue() is a preset name, not a value: "None" stores 0. An unknown name
    // throws.
    filter->setValue( "None" );
    EXPECT_EQ( filter->getNumericValue(), 0 );
    EXPECT_THROW( filter->setValue( "Lanczos" ), Exception );

    // The preset form is presets-only with the full range.
    IntParameterPtr mode = new IntParameter( "mode", "d", 0, { { "Distort", 1 }, { "Undistort", 0 } } );
    EXPECT_TRUE( mode->presetsOnly() );
    // No range limit forbids 2; it is refused because neither preset holds it.
    mode->setNumericValue( 2 );
    EXPECT_EQ( reasonFor( *mode, mode->getValue() ), "Value not present in presets." );

    StringParameterPtr compression = new StringParameter(
        "compression", "c", "zips", { { "none", "none" }, { "zips", "zips" } }, true );
    // Preset values are compared whole, so "zip" does not pass for "zips".
    compression->setTypedValue( "zip" );
    EXPECT_FALSE( compression->valueValid() );
    compression->setTypedValue( "none" );
    EXPECT_TRUE( compression->valueValid() );
}

TEST( ParameterTest, TypedParametersHoldTheirDataType )
{
    StringVectorParameterPtr channels = new StringVectorParameter( "channels", "d", { "R", "G", "B" } );
    EXPECT_EQ( channels->getTypedValue(), std::vector<std::string>( { "R", "G", "B" } ) );
    EXPECT_EQ( reasonFor( *channels, FloatDataPtr( new FloatData ).get() ),
               "Value is not of type \"StringVectorData\"." );

    // getValue and setValue pass the object itself.
    StringVectorDataPtr mine = new StringVectorData( { "Y" } );
    channels->setValue( mine );
    EXPECT_EQ( channels->getValue(), mine.get() );
    // Replacing the value leaves the default as it was constructed.
    EXPECT_EQ( channels->typedDefaultValue(), std::vector<std::string>( { "R", "G", "B" } ) );

    V3fParameterPtr v = new V3fParameter( "v", "d", V3f( 1, 2, 3 ) );
    EXPECT_TRUE( runTimeCast<V3fData>( v->getValue() ) );
    EXPECT_EQ( v->getTypedValue(), V3f( 1, 2, 3 ) );
    // An object of the wrong type can be stored. Afterwards getTypedValue() throws, while
    // getTypedData() returns null, so callers of the latter must test for it.
    v->setValue( new FloatData( 1 ) );
    EXPECT_THROW( v->getTypedValue(), Exception );
    EXPECT_EQ( v->getTypedData(), nullptr );
}

TEST( ParameterTest, ObjectParametersCheckTheAcceptedTypes )
{
    // InvalidTypeId ends the list and is not an accepted type itself, hence two valid types below.
    const TypeId types[] = { FloatVectorDataTypeId, IntVectorDataTypeId, InvalidTypeId };
    ObjectParameterPtr p = new ObjectParameter( "data", "d", new NullObject, types );
    EXPECT_EQ( p->validTypes().size(), 2u );
    EXPECT_TRUE( p->valueValid( IntVectorDataPtr( new IntVectorData ).get() ) );
    // The default value is not checked on construction: a NullObject may stand for "not set" and
    // is refused only when validated.
    EXPECT_EQ( reasonFor( *p, p->getValue() ), "Object is not of type \"FloatVectorData\" or \"IntVectorData\"." );

    // Derived classes are accepted.
    ObjectParameterPtr anyData = new ObjectParameter( "any", "d", new NullObject, DataTypeId );
    EXPECT_TRUE( anyData->valueValid( V3fVectorDataPtr( new V3fVectorData ).get() ) );

    ObjectVectorParameterPtr list = new ObjectVectorParameter( "list", "d", new ObjectVector );
    EXPECT_STREQ( list->typeName(), "ObjectVectorParameter" );
    EXPECT_TRUE( list->isInstanceOf( ObjectParameterTypeId ) );
    EXPECT_TRUE( list->getTypedValue() );
    EXPECT_EQ( reasonFor( *list, FloatDataPtr( new FloatData ).get() ), "Object is not of type \"ObjectVector\"." );
}

TEST( ParameterTest, CompoundParametersGatherAndDistributeChildValues )
{
    CompoundParameterPtr c = new CompoundParameter( "settings", "s" );
    FloatParameterPtr a = new FloatParameter( "a", "a", 1.0f );
    BoolParameterPtr b = new BoolParameter( "b", "b", true );
    c->addParameter( a );
    c->addParameter( b );
    // A second child of the same name is refused and the compound keeps its two children.
    EXPECT_THROW( c->addParameter( new FloatParameter( "a", "again" ) ), Exception );
    ASSERT_EQ( c->orderedParameters().size(), 2u );
    EXPECT_EQ( c->orderedParameters()[0], a );
    EXPECT_EQ( c->parameter<FloatParameter>( "a" ), a.get() );
    // A child of another type gives null just as a missing name does; neither case throws.
    EXPECT_EQ( c->parameter<IntParameter>( "a" ), nullptr );
    EXPECT_EQ( c->parameter<Parameter>( "missing" ), nullptr );

    const CompoundObject *value = runTimeCast<const CompoundObject>( c->getValue() );
    ASSERT_TRUE( value );
    // The gathered compound refers to the children's own value objects, not to copies.
    EXPECT_EQ( value->members().at( "a" ).get(), a->getValue() );

    CompoundObjectPtr update = new CompoundObject;
    update->members()["a"] = new FloatData( 5.0f );
    // Names without a matching child are ignored, and children left out of the update keep their
    // values, so "b" stays true.
    update->members()["unknown"] = new IntData( 1 );
    c->setValue( update );
    EXPECT_EQ( a->getNumericValue(), 5.0f );
    EXPECT_TRUE( b->getTypedValue() );

    a->setNumericValue( std::nanf( "" ) );
    std::string reason;
    EXPECT_FALSE( c->valueValid( &reason ) );
    // The reason is prefixed with the child's name to show where in the compound the bad value
    // lies.
    EXPECT_EQ( reason, "a : Value is not in range." );

    // Validation is stricter than setValue(): a value for the whole compound must cover every
    // child, even though a partial one may be set.
    CompoundObjectPtr partial = new CompoundObject;
    partial->members()["a"] = new FloatData( 0 );
    EXPECT_FALSE( c->valueValid( partial.get(), &reason ) );
    EXPECT_EQ( reason, "Missing value for child parameter \"b\"." );

    CompoundParameterPtr nested = new CompoundParameter( "outer", "" );
    nested->addParameter( c );
    // A dot separates the levels of the path, and an unknown last name gives null.
    EXPECT_EQ( nested->descendant( "settings.b" ), b.get() );
    EXPECT_EQ( nested->descendant( "settings.c" ), nullptr );
    // The outer compound holds this same child, so the removal shows through it at once. Removing
    // a name twice throws.
    c->removeParameter( "b" );
    EXPECT_EQ( nested->descendant( "settings.b" ), nullptr );
    EXPECT_THROW( c->removeParameter( "b" ), Exception );
}

TEST( ParameterTest, CompoundsCanAdoptSharedChildPresets )
{
    CompoundParameterPtr c = new CompoundParameter( "c", "", nullptr, true );
    c->addParameter( new IntParameter( "x", "", 0, 0, 10, { { "low", 1 }, { "high", 9 } }, true ) );
    c->addParameter( new StringParameter( "y", "", "a", { { "high", "b" }, { "low", "a" } }, true ) );
    // A compound preset joins the children's presets of the same name. Their order follows the
    // first child, so "low" leads although "y" lists "high" first, and "high" gives x = 9 and y =
    // "b".
    const Parameter::PresetsContainer &presets = c->getPresets();
    ASSERT_EQ( presets.size(), 2u );
    EXPECT_EQ( presets[0].first, "low" );
    const CompoundObject *high = runTimeCast<const CompoundObject>( presets[1].second.get() );
    ASSERT_TRUE( high );
    EXPECT_EQ( high->member<IntData>( "x" )->readable(), 9 );
    EXPECT_EQ( high->member<StringData>( "y" )->readable(), "b" );
    // Both children are presets-only, and the compound follows them.
    EXPECT_TRUE( c->presetsOnly() );
}
