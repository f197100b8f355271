/*
 * Tests the registry that maps a type name to the function that makes a display driver. Small stub
 * drivers are registered beside the library's own, then made through DisplayDriver::create(), and
 * the result or the error text is checked. The registry is shared by the whole process, so tests
 * that add a name at run time erase it again before they end.
 */
#include "TavikImage/ClientDisplayDriver.h"
#include "TavikImage/DisplayDriver.h"
#include "TavikImage/ImageDisplayDriver.h"

#include "Tavik/Exception.h"

#include <gtest/gtest.h>

#include <functional>

using namespace TavikImage;

namespace
{

// Both corners belong to the box, so this window is 4 by 2 pixels.
const Imath::Box2i g_window( Imath::V2i( 0, 0 ), Imath::V2i( 3, 1 ) );

// A driver that only says which creator made it.
class TaggedDriver : public DisplayDriver
{
public:
    // The base gets fixed windows and no channels, whatever create() was asked for, so only the
    // tag tells two of these drivers apart.
    TaggedDriver( int tag ) : DisplayDriver( g_window, g_window, {}, nullptr ), tag( tag ) {}
    void imageData( const Imath::Box2i &, const float *, size_t ) override {}
    void imageClose() override {}
    bool scanLineOrderOnly() const override { return false; }
    bool acceptsRepeatedData() const override { return false; }
    const int tag;
};

DisplayDriver::CreatorFn taggedCreator( int tag )
{
    // The tag is captured by value because the creator is called long after taggedCreator() has
    // returned.
    return [tag]( const Imath::Box2i &, const Imath::Box2i &, const std::vector<std::string> &,
                  Tavik::ConstCompoundDataPtr ) -> DisplayDriverPtr { return new TaggedDriver( tag ); };
}

int tagOf( const std::string &typeName )
{
    DisplayDriverPtr driver = DisplayDriver::create( typeName, g_window, g_window, {}, nullptr );
    // The cast is unchecked, so typeName must be registered with a creator from taggedCreator().
    return static_cast<TaggedDriver *>( driver.get() )->tag;
}

// Gives the error as text, so a creation that succeeds shows up as a mismatch with the expected
// message. Exceptions of other types pass through to the test.
std::string createError( const std::string &typeName )
{
    try
    {
        DisplayDriver::create( typeName, g_window, g_window, { "R" }, nullptr );
    }
    catch ( const Tavik::Exception &e )
    {
        return e.what();
    }
    return "no exception";
}

// A host's own driver, written to the registration template alone: it declares no creation parameters.
class HostOwnDriver : public DisplayDriver
{
public:
    HostOwnDriver( const Imath::Box2i &displayWindow, const Imath::Box2i &dataWindow,
                   const std::vector<std::string> &channelNames, Tavik::ConstCompoundDataPtr parameters )
        : DisplayDriver( displayWindow, dataWindow, channelNames, parameters )
    {
    }
    static const char *staticTypeName() { return "HostOwnDriver"; }
    void imageData( const Imath::Box2i &, const float *, size_t ) override {}
    void imageClose() override {}
    bool scanLineOrderOnly() const override { return false; }
    bool acceptsRepeatedData() const override { return false; }
};

// Constructing this object registers HostOwnDriver, and at namespace scope that happens before the
// tests run.
const DisplayDriver::DisplayDriverDescription<HostOwnDriver> g_hostOwnDescription;

} // namespace

TEST( DisplayDriverTest, LibraryDriversDeclareWhatTheyReadAndHostDriversNeedNot )
{
    for ( const char *type : { "ClientDisplayDriver", "ImageDisplayDriver", "MPlayDisplayDriver" } )
    {
        EXPECT_FALSE( DisplayDriver::creationParameters( type ).empty() ) << type;
    }
    EXPECT_TRUE( DisplayDriver::creationParameters( "HostOwnDriver" ).empty() );
    DisplayDriverPtr driver = DisplayDriver::create( "HostOwnDriver", g_window, g_window, { "R" }, nullptr );
    // The dynamic cast gives null for a driver of another class, so this also proves which creator
    // ran.
    EXPECT_NE( dynamic_cast<HostOwnDriver *>( driver.get() ), nullptr );
}

TEST( DisplayDriverTest, TypesAreRegisteredWithTheirIdsAndBases )
{
    struct Case
    {
        Tavik::TypeId id;
        const char *name;
        Tavik::TypeId base;
    };
    const Case cases[] = {
        { Tavik::TypeId( DisplayDriverTypeId ), "DisplayDriver", Tavik::RunTimeTypedTypeId },
        { Tavik::TypeId( ImageDisplayDriverTypeId ), "ImageDisplayDriver",
          Tavik::TypeId( DisplayDriverTypeId ) },
        { Tavik::TypeId( ClientDisplayDriverTypeId ), "ClientDisplayDriver",
          Tavik::TypeId( DisplayDriverTypeId ) },
    };
    for ( const Case &c : cases )
    {
        // Compares the characters, since equal names need not share one pointer.
        EXPECT_STREQ( Tavik::RunTimeTyped::typeNameFromTypeId( c.id ), c.name );
        EXPECT_EQ( Tavik::RunTimeTyped::baseTypeId( c.id ), c.base ) << c.name;
    }
}

TEST( DisplayDriverTest, LaterRegistrationReplacesEarlierOne )
{
    DisplayDriver::registerType( "TaggedDriver", taggedCreator( 1 ) );
    EXPECT_EQ( tagOf( "TaggedDriver" ), 1 );
    DisplayDriver::registerType( "TaggedDriver", taggedCreator( 2 ) );
    EXPECT_EQ( tagOf( "TaggedDriver" ), 2 );
    // Without this the tagged creator would stay registered for tests that run later in the same
    // process.
    DisplayDriver::typeNamesToCreators().erase( "TaggedDriver" );
}

// The cut counts bytes of the name before escaping. The long name has 6 + 100000 = 100006 bytes,
// of which the first 256 are kept (6 and 250 times 'D'), leaving 99750 to report.
TEST( DisplayDriverTest, UnknownNamesAreNotRegistered )
{
    // Names match exactly: letter case counts, and the abstract base is not a driver.
    for ( const char *name : { "imagedisplaydriver", "ImageDisplayDriver ", "DisplayDriver", "" } )
    {
        // The std::string comes first so that + joins text, as two plain character pointers cannot
        // be added.
        EXPECT_EQ( createError( name ), std::string( "Display driver \"" ) + name + "\" not registered" );
    }
    // A name from a remote client's open request: escaped and cut.
    EXPECT_EQ( createError( "\x1b]0;x\a" + std::string( 100000, 'D' ) ),
               "Display driver \"\\x1b]0;x\\x07" + std::string( 250, 'D' ) +
                   "\" [... 99750 more bytes] not registered" );
}

TEST( DisplayDriverTest, BuiltInDriversAreReachedByName )
{
    DisplayDriverPtr image =
        DisplayDriver::create( "ImageDisplayDriver", g_window, g_window, { "R" }, nullptr );
    // Stops the test here on null, since the checks below dereference the pointer.
    ASSERT_TRUE( image );
    EXPECT_EQ( image->typeId(), Tavik::TypeId( ImageDisplayDriverTypeId ) );
    EXPECT_TRUE( image->isInstanceOf( "DisplayDriver" ) );
    EXPECT_EQ( image->dataWindow(), g_window );
    EXPECT_EQ( image->channelNames(), std::vector<std::string>{ "R" } );

    // The client driver's constructor runs, and fails for want of its parameters.
    EXPECT_EQ( createError( "ClientDisplayDriver" ), "CompoundData has no child named \"displayHost\"." );
    // The name is still registered after the failed creation, so the error came from the
    // constructor and not from the lookup.
    EXPECT_TRUE( DisplayDriver::typeNamesToCreators().count( "ClientDisplayDriver" ) );
}

TEST( DisplayDriverTest, EmptyCreatorCannotBeCalled )
{
    // Registration accepts an empty function, and the failure comes only when create() finds the
    // name and calls it.
    DisplayDriver::registerType( "EmptyCreator", DisplayDriver::CreatorFn() );
    EXPECT_THROW( DisplayDriver::create( "EmptyCreator", g_window, g_window, {}, nullptr ),
                  std::bad_function_call );
    DisplayDriver::typeNamesToCreators().erase( "EmptyCreator" );
}

TEST( DisplayDriverTest, BaseKeepsWindowsAndNames )
{
    // The two windows differ in every coordinate, so swapping them would be noticed, and the
    // channel names are out of alphabetical order to reveal any sorting.
    const Imath::Box2i display( Imath::V2i( -5, -6 ), Imath::V2i( 100, 200 ) );
    const Imath::Box2i data( Imath::V2i( 10, 20 ), Imath::V2i( 30, 40 ) );
    DisplayDriverPtr driver =
        DisplayDriver::create( "ImageDisplayDriver", display, data, { "B", "A", "B.x" }, nullptr );
    EXPECT_EQ( driver->displayWindow(), display );
    EXPECT_EQ( driver->dataWindow(), data );
    EXPECT_EQ( driver->channelNames(), ( std::vector<std::string>{ "B", "A", "B.x" } ) );
}
