/*
 * Checks the contract between ChannelOp and its subclasses through a small subclass that records
 * what modifyChannels() receives and alters the data. Most tests build a 2 x 2 image, push it
 * through run(), which sets the three parameters and calls operate(), and then compare the record
 * and the image. Together they pin down that channels arrive in the order requested, that invalid
 * ones stop the operation before any value changes, and that an empty data window skips both
 * steps. The last test runs ClampOp with its default channel names.
 */
#include "TavikImage/TavikImage.h"

#include <gtest/gtest.h>

#include <functional>

using namespace Tavik;
using namespace TavikImage;
using Imath::Box2i;
using Imath::V2i;

namespace
{

// Records what the base hands on, and marks each channel it receives by adding 1 to its first value.
class RecordingOp : public ChannelOp
{
public:
    RecordingOp() : ChannelOp( "Records its calls." ) {}

    // Stays 0 when operate() throws or skips the hook, which is how the tests tell that
    // modifyChannels() was not reached.
    int calls = 0;
    Box2i displayWindow;
    Box2i dataWindow;
    // Holds the same data pointers the base passed, not copies of the values, so tests can compare
    // them with the image's own channels.
    ChannelVector received;

protected:
    // The display window comes first here, the reverse of the ImagePrimitive constructor used in
    // makeImage(). Both are Box2i, so swapping them would still compile.
    void modifyChannels( const Box2i &display, const Box2i &data, ChannelVector &channels ) override
    {
        ++calls;
        displayWindow = display;
        dataWindow = data;
        received = channels;
        for ( const FloatVectorDataPtr &channel : channels )
        {
            // Needs at least one value per channel. The increment accumulates, so a channel listed
            // twice gains 2.
            channel->writable()[0] += 1.0f;
        }
    }
};

// A 2 x 2 image at (3, 5) in a larger display window, with float "R" and "G" holding 1, 2, 3, 4.
ImagePrimitivePtr makeImage()
{
    // The data window is the first argument and the display window the second. Box2i bounds are
    // inclusive: x from 3 to 4 and y from 5 to 6 make four pixels, matching the four values given
    // to each channel.
    ImagePrimitivePtr image =
        new ImagePrimitive( Box2i( V2i( 3, 5 ), V2i( 4, 6 ) ), Box2i( V2i( 0, 0 ), V2i( 9, 9 ) ) );
    for ( const char *name : { "R", "G" } )
    {
        image->createChannel<float>( name )->writable() = { 1, 2, 3, 4 };
    }
    return image;
}

// Sets all three parameters on every call, so neither the op's default channel names nor its
// default for copying is exercised through here. With copyInput false the op works on the caller's
// image, which lets tests look for the changes there.
ObjectPtr run( ChannelOp *op, ImagePrimitive *image, const std::vector<std::string> &names,
               bool copyInput = false )
{
    op->inputParameter()->setValue( image );
    op->copyParameter()->setTypedValue( copyInput );
    op->channelNamesParameter()->setTypedValue( names );
    return op->operate();
}

} // namespace

TEST( ChannelOpTest, Parameters )
{
    RecordingOp op;
    EXPECT_EQ( op.description(), "Records its calls." );
    std::vector<std::string> names;
    for ( const ParameterPtr &p : op.parameters()->orderedParameters() )
    {
        names.push_back( p->name() );
    }
    // The order counts as well as the names, because the vectors are compared element by element.
    EXPECT_EQ( names, ( std::vector<std::string>{ "input", "copyInput", "channels" } ) );

    EXPECT_EQ( op.inputParameter()->description(), "The image to modify" );
    EXPECT_EQ( op.resultParameter()->name(), "result" );
    EXPECT_EQ( op.resultParameter()->description(), "The result" );
    // Input and result are held to the same rules: the default is an image with no channels and an
    // empty data window, and a value that is not an image is rejected.
    const Parameter *images[] = { op.inputParameter(), op.resultParameter() };
    for ( const Parameter *p : images )
    {
        const ImagePrimitive *image = runTimeCast<const ImagePrimitive>( p->defaultValue() );
        ASSERT_TRUE( image ) << p->name();
        EXPECT_TRUE( image->channels.empty() );
        EXPECT_TRUE( image->getDataWindow().isEmpty() );
        EXPECT_FALSE( p->valueValid( FloatVectorDataPtr( new FloatVectorData ).get() ) );
    }

    const StringVectorParameter *channels = op.channelNamesParameter();
    // The accessor and the lookup by name must give the same parameter object, so a value set
    // through one is seen through the other.
    EXPECT_EQ( channels, op.parameters()->parameter<StringVectorParameter>( "channels" ) );
    EXPECT_EQ( channels->description(), "The names of the channels to modify." );
    EXPECT_EQ( channels->typedDefaultValue(), ( std::vector<std::string>{ "R", "G", "B" } ) );
    EXPECT_TRUE( channels->getPresets().empty() );
    EXPECT_FALSE( channels->presetsOnly() );
}

// The order is that of the requested names, not alphabetical: G, R, G arrives as three entries.
TEST( ChannelOpTest, HandsOnTheImagesOwnChannelsInNameOrder )
{
    ImagePrimitivePtr image = makeImage();
    RecordingOp op;
    ObjectPtr result = run( &op, image.get(), { "G", "R", "G" } );

    EXPECT_EQ( result, image ); // in place
    EXPECT_EQ( op.calls, 1 );
    EXPECT_EQ( op.dataWindow, Box2i( V2i( 3, 5 ), V2i( 4, 6 ) ) );
    EXPECT_EQ( op.displayWindow, Box2i( V2i( 0, 0 ), V2i( 9, 9 ) ) );
    ASSERT_EQ( op.received.size(), 3u );
    // These compare pointers, so equal values in a separate copy would not pass.
    EXPECT_EQ( op.received[0], image->channels["G"] );
    EXPECT_EQ( op.received[1], image->channels["R"] );
    EXPECT_EQ( op.received[2], image->channels["G"] );
    // A name given twice is processed twice.
    EXPECT_EQ( image->getChannel<float>( "G" )->readable(), ( std::vector<float>{ 3, 2, 3, 4 } ) );
    EXPECT_EQ( image->getChannel<float>( "R" )->readable(), ( std::vector<float>{ 2, 2, 3, 4 } ) );
}

// With copying switched on, the result is a separate image: its first R value goes from 1 to 2
// while the input keeps 1.
TEST( ChannelOpTest, CopiesTheInputByDefault )
{
    ImagePrimitivePtr image = makeImage();
    RecordingOp op;
    ImagePrimitivePtr result = runTimeCast<ImagePrimitive>( run( &op, image.get(), { "R" }, true ) );
    ASSERT_TRUE( result );
    EXPECT_NE( result, image );
    EXPECT_EQ( result->getChannel<float>( "R" )->readable(), ( std::vector<float>{ 2, 2, 3, 4 } ) );
    EXPECT_EQ( image->getChannel<float>( "R" )->readable(), ( std::vector<float>{ 1, 2, 3, 4 } ) );
}

// An empty list is a valid request, so modifyChannels() implementations must cope with receiving
// no channels.
TEST( ChannelOpTest, EmptyNameListStillCallsTheOp )
{
    ImagePrimitivePtr image = makeImage();
    RecordingOp op;
    run( &op, image.get(), {} );
    EXPECT_EQ( op.calls, 1 );
    EXPECT_TRUE( op.received.empty() );
}

// Only the display window is set, so the data window remains empty. Neither requested channel
// exists, yet there is no exception, because the base returns before looking the names up.
TEST( ChannelOpTest, EmptyDataWindowSkipsValidationAndTheOp )
{
    ImagePrimitivePtr image = new ImagePrimitive();
    image->setDisplayWindow( Box2i( V2i( 0, 0 ), V2i( 3, 3 ) ) );
    RecordingOp op;
    EXPECT_NO_THROW( run( &op, image.get(), { "R", "NoSuchChannel" } ) );
    EXPECT_EQ( op.calls, 0 );
}

// Each list starts with a valid R followed by a bad channel. Validating and modifying one channel
// at a time would already have changed R by the time the bad one was found.
TEST( ChannelOpTest, InvalidChannelsThrowBeforeAnythingChanges )
{
    struct Case
    {
        std::vector<std::string> names;
        // Damages a fresh image from makeImage() before the op runs, so no case affects another.
        std::function<void( ImagePrimitive * )> spoil;
        const char *message;
    };
    const Case cases[] = {
        { { "R", "G", "B" },
          []( ImagePrimitive * ) {},
          "Channel \"B\" is invalid: Channel \"B\" does not exist." },
        { { "R", "H" },
          []( ImagePrimitive *i ) { i->createChannel<half>( "H" ); },
          "Channel \"H\" is invalid: not a float vector." },
        { { "R", "I" },
          []( ImagePrimitive *i ) { i->createChannel<int>( "I" ); },
          "Channel \"I\" is invalid: not a float vector." },
        { { "R", "S" },
          []( ImagePrimitive *i ) {
              // Three values against the four pixels of the data window, which gives the 3 and 4
              // in the message.
              i->channels["S"] = new FloatVectorData( { 1, 2, 3 } );
          },
          "Channel \"S\" is invalid: Channel has wrong size (3 but should be 4)." },
        { { "R", "N" },
          []( ImagePrimitive *i ) { i->channels["N"] = nullptr; },
          "Channel \"N\" is invalid: Channel has no data." },
        { { "R", "V" },
          []( ImagePrimitive *i ) { i->channels["V"] = new FloatData( 1 ); },
          "Channel \"V\" is invalid: Channel data has inappropriate type." },
    };
    for ( const Case &c : cases )
    {
        SCOPED_TRACE( c.message );
        ImagePrimitivePtr image = makeImage();
        c.spoil( image.get() );
        RecordingOp op;
        try
        {
            run( &op, image.get(), c.names );
            ADD_FAILURE() << "no exception";
        }
        catch ( const InvalidArgumentException &e )
        {
            // This handler comes before the general one so that the exception's type is checked as
            // well as its text.
            ADD_FAILURE() << "unexpected InvalidArgumentException: " << e.what();
        }
        catch ( const Exception &e )
        {
            EXPECT_STREQ( e.what(), c.message );
        }
        EXPECT_EQ( op.calls, 0 );
        // Had the op run, the first value would be 2.
        EXPECT_EQ( image->getChannel<float>( "R" )->readable(), ( std::vector<float>{ 1, 2, 3, 4 } ) );
    }
}

// The default names are R, G and B, and they are not adapted to an image that only has Y. The
// error names R, the first one missing.
TEST( ChannelOpTest, DefaultNamesOnALuminanceImage )
{
    ImagePrimitivePtr image =
        new ImagePrimitive( Box2i( V2i( 0, 0 ), V2i( 1, 0 ) ), Box2i( V2i( 0, 0 ), V2i( 1, 0 ) ) );
    image->createChannel<float>( "Y" );
    ClampOpPtr op = new ClampOp;
    op->inputParameter()->setValue( image );
    try
    {
        op->operate();
        ADD_FAILURE() << "no exception";
    }
    catch ( const Exception &e )
    {
        EXPECT_STREQ( e.what(), "Channel \"R\" is invalid: Channel \"R\" does not exist." );
    }
}
