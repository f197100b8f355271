/*
 * Tests a parameter whose value must be an image: its place in the runtime type system, which
 * values it finds valid, and how it treats presets. Setting a value and validating it are separate
 * steps, so a parameter can hold an unsuitable value until it is asked to validate. The tests
 * compare pointers where an object must be passed through uncopied, and contents where an equal
 * one is enough.
 */
#include "TavikImage/ImagePrimitiveParameter.h"

#include "Tavik/CompoundObject.h"
#include "Tavik/SimpleTypedData.h"

#include <gtest/gtest.h>

#include <string>

using namespace Imath;
using namespace Tavik;
using namespace TavikImage;

namespace
{

// A class derived from the image, which the parameter must accept too.
class DerivedImage : public ImagePrimitive
{
public:
    // The class needs a type id of its own; otherwise the parameter would see a plain image and
    // the test of derived types would prove nothing.
    TAVIK_DECLARE_RUNTIMETYPED( DerivedImage, 100998, ImagePrimitive )
};

// Makes a square image without channels, size x size pixels because the maxima are inclusive. Two
// calls with the same size give distinct objects that compare equal, which the preset test relies
// on.
ImagePrimitivePtr image( int size )
{
    return new ImagePrimitive( Box2i( V2i( 0 ), V2i( size - 1 ) ), Box2i( V2i( 0 ), V2i( size - 1 ) ) );
}

TEST( ImagePrimitiveParameterTest, TypeIsRegisteredUnderItsQualifiedName )
{
    EXPECT_EQ( ImagePrimitiveParameter::staticTypeId(), Tavik::TypeId( 104019 ) );
    EXPECT_STREQ( ImagePrimitiveParameter::staticTypeName(), "TavikImage::ImagePrimitiveParameter" );
    EXPECT_STREQ( RunTimeTyped::typeNameFromTypeId( Tavik::TypeId( 104019 ) ),
                  "TavikImage::ImagePrimitiveParameter" );
    EXPECT_EQ( RunTimeTyped::typeIdFromTypeName( "TavikImage::ImagePrimitiveParameter" ),
               Tavik::TypeId( 104019 ) );
    // The direct base is 134, and 70 lies further up the chain, so the next check needs a walk
    // through more than one level.
    EXPECT_EQ( RunTimeTyped::baseTypeId( Tavik::TypeId( 104019 ) ), Tavik::TypeId( 134 ) );
    EXPECT_TRUE( RunTimeTyped::inheritsFrom( Tavik::TypeId( 104019 ), Tavik::TypeId( 70 ) ) );

    ImagePrimitiveParameterPtr p = new ImagePrimitiveParameter( "image", "An image.", image( 1 ) );
    EXPECT_EQ( p->typeId(), Tavik::TypeId( 104019 ) );
    EXPECT_STREQ( p->typeName(), "TavikImage::ImagePrimitiveParameter" );
    for ( Tavik::TypeId id : { Tavik::TypeId( 104019 ), Tavik::TypeId( 134 ), Tavik::TypeId( 70 ) } )
    {
        EXPECT_TRUE( p->isInstanceOf( id ) ) << id;
    }
    for ( const char *name : { "TavikImage::ImagePrimitiveParameter", "ObjectParameter", "Parameter" } )
    {
        EXPECT_TRUE( p->isInstanceOf( name ) ) << name;
    }
    // The namespace is part of the registered name, so the short form must not match, although the
    // base classes above are found without one.
    EXPECT_FALSE( p->isInstanceOf( "ImagePrimitiveParameter" ) );
    // 104001 is the type of the values accepted, as validTypes() shows below, and not a type of
    // the parameter itself.
    EXPECT_FALSE( p->isInstanceOf( Tavik::TypeId( 104001 ) ) );
    EXPECT_TRUE( ImagePrimitiveParameter::inheritsFrom( Tavik::TypeId( 134 ) ) );
    EXPECT_TRUE( ImagePrimitiveParameter::inheritsFrom( "Parameter" ) );

    ASSERT_EQ( p->validTypes().size(), 1u );
    EXPECT_EQ( p->validTypes()[0], Tavik::TypeId( 104001 ) );
}

TEST( ImagePrimitiveParameterTest, AcceptsOnlyImages )
{
    ImagePrimitivePtr defaultImage = image( 2 );
    ImagePrimitiveParameterPtr p = new ImagePrimitiveParameter( "image", "An image.", defaultImage );
    EXPECT_EQ( p->name(), "image" );
    EXPECT_EQ( p->description(), "An image." );
    EXPECT_EQ( p->defaultValue(), defaultImage.get() );
    // The initial value is the default's own copy, so changing it never changes the default.
    EXPECT_NE( p->getValue(), defaultImage.get() );
    EXPECT_TRUE( p->getValue()->isEqualTo( defaultImage.get() ) );

    // The same parameter serves all the cases, each value replacing the one before, so an invalid
    // value must not prevent the next from being set.
    struct Case
    {
        const char *label;
        ObjectPtr value;
        bool valid;
        std::string reason;
    } cases[] = {
        { "image", image( 3 ), true, "" },
        { "derived image", new DerivedImage, true, "" },
        { "null", nullptr, false, "Value is null." },
        { "float data", new FloatData( 1.0f ), false, "Object is not of type \"ImagePrimitive\"." },
        { "blind data holder", new BlindDataHolder, false, "Object is not of type \"ImagePrimitive\"." },
    };
    for ( const Case &c : cases )
    {
        SCOPED_TRACE( c.label );
        // A marker text shows whether the reason is written at all: it must survive a valid value
        // and be replaced for an invalid one.
        std::string reason = "untouched";
        EXPECT_EQ( p->valueValid( c.value.get(), &reason ), c.valid );
        EXPECT_EQ( reason, c.valid ? "untouched" : c.reason );

        // Values pass in and out uncopied; validation happens on request.
        p->setValue( c.value );
        // Even null and the wrong types are stored as they are; setValue() does not refuse them.
        // Code that reads the value has to validate first.
        EXPECT_EQ( p->getValue(), c.value.get() );
        EXPECT_EQ( p->getTypedValue(), runTimeCast<ImagePrimitive>( c.value.get() ) );
        // Without a value argument the check applies to what the parameter holds at the moment, so
        // it must agree with the answer given for the same object above.
        EXPECT_EQ( p->Parameter::valueValid(), c.valid );
        if ( c.valid )
        {
            EXPECT_NO_THROW( p->validate() );
        }
        else
        {
            EXPECT_THROW( p->validate(), Tavik::Exception );
        }
    }
}

TEST( ImagePrimitiveParameterTest, KeepsPresetsInOrder )
{
    ImagePrimitivePtr small = image( 1 );
    ImagePrimitivePtr large = image( 4 );
    ImagePrimitiveParameter::ObjectPresetsContainer presets = { { "small", small }, { "large", large } };
    CompoundObjectPtr userData = new CompoundObject;
    userData->members()["ui"] = new StringData( "hidden" );
    // The default is itself one of the presets, as the flag `true` restricts the parameter to
    // them.
    ImagePrimitiveParameterPtr p =
        new ImagePrimitiveParameter( "image", "An image.", large, presets, true, userData );

    ASSERT_EQ( p->getPresets().size(), 2u );
    EXPECT_EQ( p->getPresets()[0].first, "small" );
    EXPECT_EQ( p->getPresets()[0].second.get(), small.get() );
    EXPECT_EQ( p->getPresets()[1].first, "large" );
    EXPECT_EQ( p->getPresets()[1].second.get(), large.get() );
    EXPECT_TRUE( p->presetsOnly() );
    EXPECT_EQ( p->userData()->member<StringData>( "ui", true )->readable(), "hidden" );
    // The initial value is a copy of the default, so the preset has to be recognised by its
    // content and not by its address.
    EXPECT_EQ( p->getCurrentPresetName(), "large" );

    // Presets only: an equal image is accepted, any other image is not.
    std::string reason;
    // A new 1 x 1 image equals "small" without being the same object. The 2 x 2 image below
    // matches neither the 1 x 1 nor the 4 x 4 preset, so it is refused although its type is right.
    EXPECT_TRUE( p->valueValid( image( 1 ).get(), &reason ) );
    EXPECT_FALSE( p->valueValid( image( 2 ).get(), &reason ) );
    EXPECT_EQ( reason, "Value not present in presets." );
}

} // namespace
