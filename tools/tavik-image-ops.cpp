// The commands that run one of the library's image ops on image files: crop, clamp, luminance, thin,
// summed-area, lens, diff and hdrmerge.
#include "tavik-image-common.h"

#include "Tavik/LensModel.h"
#include "Tavik/MessageHandler.h"
#include "Tavik/ObjectVector.h"
#include "Tavik/SimpleTypedData.h"
#include "TavikImage/ClampOp.h"
#include "TavikImage/HdrMergeOp.h"
#include "TavikImage/ImageCropOp.h"
#include "TavikImage/ImageDiffOp.h"
#include "TavikImage/ImageThinner.h"
#include "TavikImage/LensDistortOp.h"
#include "TavikImage/LuminanceOp.h"
#include "TavikImage/SummedAreaOp.h"

#include <cmath>
#include <iostream>
#include <memory>

using namespace Imath;
using namespace Tavik;
using namespace TavikImage;

namespace TavikImageTool
{

namespace
{

// What every command of the form `COMMAND IN OUT` has.
struct InOut
{
    std::string input;
    std::string output;
    ReadOptions read;
    WriteOptions write;
};

// Adds the positionals input then output, so `crop a b` reads a and writes b. CLI11 keeps
// references to the bound variables and fills them while parsing, so `options` has to stay alive
// and in place until the command has run. The callers pass a struct held by a shared_ptr for that
// reason.
void addInOut( CLI::App *command, InOut &options )
{
    command->add_option( "input", options.input, "The image to read" )->required();
    command->add_option( "output", options.output, "The file to write" )->required();
    addSubimageOption( command, options.read );
    addWriteOptions( command, options.write );
}

// Runs a modify op on the image of `options.input` (in place: the op's copy is not needed) and writes
// the result.
void modifyAndWrite( ModifyOp *op, const InOut &options )
{
    // The run functions set up their op's own parameters first and call this last. The image is
    // read here, so an option that they reject fails before any file is opened.
    ImagePrimitivePtr image = readImage( options.input, options.read );
    op->inputParameter()->setValue( image );
    op->copyParameter()->setTypedValue( false );
    // What gets written is the op's result, not `image`, so this holds whichever object the op
    // hands back.
    ImagePrimitivePtr result = op->operateAs<ImagePrimitive>();
    writeImage( result, options.output, options.write );
}

// An empty string means that --channels was not given. The parameter is then left alone and the
// op's own default list applies.
void setChannels( ChannelOp *op, const std::string &channels )
{
    if ( !channels.empty() )
    {
        op->channelNamesParameter()->setTypedValue( parseNames( "--channels", channels ) );
    }
}

// The default named is every channel op's own; the clamp op stands for them all.
std::string channelsHelp()
{
    // The local pointer keeps the op, and with it the parameter, alive while the text is built.
    // The string returned does not depend on either.
    const ClampOpPtr op = new ClampOp;
    return withDefault( "The channels to modify, comma-separated", op->channelNamesParameter() );
}

// --- crop

struct CropOptions : InOut
{
    // Kept as the text X0,Y0,X1,Y1 until runCrop parses it.
    std::string box;
    // The three flags are phrased against the op's parameters: each turns off a step that runCrop
    // otherwise turns on. Leaving them all false resets the origin, matches the data window and
    // intersects.
    bool keepOrigin = false;
    bool keepDataWindow = false;
    bool noIntersect = false;
};

int runCrop( const CropOptions &options )
{
    // The count of 4 is what the indexing below relies on.
    const std::vector<int> box = parseInts( "--box", options.box, 4 );
    ImageCropOpPtr op = new ImageCropOp;
    // Both corners are inclusive: 10,20,109,69 gives min (10, 20) and max (109, 69), a box of 100
    // by 50 pixels.
    op->cropBoxParameter()->setTypedValue( Box2i( V2i( box[0], box[1] ), V2i( box[2], box[3] ) ) );
    // This and the next two parameters are set explicitly from the negated flags, so the command's
    // behaviour does not rest on the op's defaults for them.
    op->resetOriginParameter()->setTypedValue( !options.keepOrigin );
    op->matchDataWindowParameter()->setTypedValue( !options.keepDataWindow );
    op->intersectParameter()->setTypedValue( !options.noIntersect );
    modifyAndWrite( op.get(), options );
    return 0;
}

// --- clamp

// The numbers start as the op's defaults (see addOpCommands).
struct ClampOptions : InOut
{
    std::string channels;
    // These four floats have no initialiser. They must be given values before parsing, since CLI11
    // leaves a variable untouched when its option is absent, and runClamp reads `min` and `max` in
    // any case.
    float min;
    float max;
    float minTo;
    float maxTo;
    // Both pointers refer to options owned by the CLI::App. runClamp uses them to tell a given
    // option from an absent one, which the value alone cannot show: --min-to may be given with the
    // very number that is its default. They must be set before runClamp, which dereferences them
    // without a test.
    CLI::Option *minToOption = nullptr;
    CLI::Option *maxToOption = nullptr;
};

int runClamp( const ClampOptions &options )
{
    // Equal limits pass: --min 0.5 --max 0.5 is a valid range of one value.
    if ( options.min > options.max )
    {
        // The op would apply both limits in turn and give values between them the wrong way round.
        throw Error( "--min " + floatText( options.min ) + " is above --max " + floatText( options.max ) );
    }
    ClampOpPtr op = new ClampOp;
    setChannels( op.get(), options.channels );
    op->minParameter()->setNumericValue( options.min );
    op->maxParameter()->setNumericValue( options.max );
    // The replacement has its own switch in the op, turned on only when the option appeared on the
    // command line. With --min 0 --min-to -1, a value of -0.3 becomes -1 instead of 0. The upper
    // limit below works the same way.
    if ( options.minToOption->count() )
    {
        op->enableMinToParameter()->setTypedValue( true );
        op->minToParameter()->setNumericValue( options.minTo );
    }
    if ( options.maxToOption->count() )
    {
        op->enableMaxToParameter()->setTypedValue( true );
        op->maxToParameter()->setNumericValue( options.maxTo );
    }
    modifyAndWrite( op.get(), options );
    return 0;
}

// --- luminance

struct LuminanceOptions : InOut
{
    // Empty means that the op's own weights apply. The same holds for `channel` and the op's own
    // channel name.
    std::string weights;
    bool keepColor = false;
    std::string channel;
};

int runLuminance( const LuminanceOptions &options )
{
    LuminanceOpPtr op = new LuminanceOp;
    if ( !options.weights.empty() )
    {
        // Three numbers are asked for, one each for R, G and B. They are parsed as doubles and
        // narrowed to the floats of a Color3f.
        const std::vector<double> w = parseNumbers( "--weights", options.weights, 3 );
        op->weightsParameter()->setTypedValue( Color3f( float( w[0] ), float( w[1] ), float( w[2] ) ) );
    }
    // The flag says keep and the parameter says remove, hence the negation. The check below has to
    // follow the same flag.
    op->removeColorChannelsParameter()->setTypedValue( !options.keepColor );
    if ( !options.channel.empty() )
    {
        // The clash matters only when the colour channels are to be removed. If the op's red
        // channel is R, then --channel R throws here, but --keep-color --channel R goes through
        // and overwrites R.
        if ( !options.keepColor )
        {
            // The names come from the op's parameters rather than from literals, so the check
            // compares against the names that this op instance is going to use.
            for ( const StringParameter *colour :
                  { op->colorChannelParameter(), op->redChannelParameter(), op->greenChannelParameter(),
                    op->blueChannelParameter() } )
            {
                if ( colour->getTypedValue() == options.channel )
                {
                    throw Error( "--channel " + options.channel +
                                 " names a colour channel, which is removed once the luminance is made; "
                                 "give --keep-color to overwrite it, or another name" );
                }
            }
        }
        op->luminanceChannelParameter()->setTypedValue( options.channel );
    }
    modifyAndWrite( op.get(), options );
    return 0;
}

// --- thin, summed-area

struct ThinOptions : InOut
{
    std::string channels;
    // Without an initialiser, like the numbers of ClampOptions: addOpCommands has to fill it
    // before parsing.
    float threshold;
};

int runThin( const ThinOptions &options )
{
    ImageThinnerPtr op = new ImageThinner;
    setChannels( op.get(), options.channels );
    // Set in every case: the field starts as the op's default, so leaving out --threshold assigns
    // the same value again.
    op->thresholdParameter()->setNumericValue( options.threshold );
    modifyAndWrite( op.get(), options );
    return 0;
}

struct SummedAreaOptions : InOut
{
    std::string channels;
};

int runSummedArea( const SummedAreaOptions &options )
{
    SummedAreaOpPtr op = new SummedAreaOp;
    setChannels( op.get(), options.channels );
    // Sums of a whole photograph overflow half and lose the low bits of the input's type.
    SummedAreaOptions outgrown = options;
    // The change is made on a copy because `options` is const. As an example of the growth, an
    // image of 1000 by 1000 pixels of value 1 sums to 1,000,000 in its last corner, while the
    // largest finite half is 65504.
    outgrown.write.sourceDataType = "float";
    modifyAndWrite( op.get(), outgrown );
    return 0;
}

// --- lens

struct LensOptions : InOut
{
    std::string model;
    // The raw NAME=VALUE texts in the order given; runLens splits them. A name given twice ends up
    // with its later value, since each is assigned to the same member.
    std::vector<std::string> params;
    bool distort = false;
    // This and `bound` hold one of the two words that the options' IsMember checks let through.
    // The initial values are the defaults named in the help, so the two have to be changed
    // together.
    std::string filter = "bilinear";
    std::string bound = "clamp";
};

// The registered models and their parameters, from the registry itself.
std::string lensModelsHelp()
{
    // Builds one sentence per model, in the form " Name: p (default 1) = text; q = text." The
    // default and the description are left out, with their punctuation, when they are empty.
    std::string text = "Models and their parameters (--param NAME=VALUE):";
    for ( const std::string &name : LensModel::lensModels() )
    {
        text += " " + name + ":";
        // Reset for each model, so that its first parameter follows the colon with a space and the
        // later ones with a semicolon.
        bool first = true;
        // Held: the loop must not outlive the model that owns the parameters.
        const LensModelPtr model = LensModel::create( name );
        for ( const ParameterPtr &parameter : model->parameters()->orderedParameters() )
        {
            const std::string defaultValue = defaultText( parameter.get() );
            std::string description = parameter->description();
            // Trailing full stops are cut because the separators and the closing full stop are
            // added here: "Focal length." becomes "Focal length", which can then be followed by ";
            // ".
            while ( !description.empty() && description.back() == '.' )
            {
                description.pop_back();
            }
            text += std::string( first ? " " : "; " ) + parameter->name() +
                    ( defaultValue.empty() ? "" : " (default " + defaultValue + ")" ) +
                    ( description.empty() ? "" : " = " + description );
            first = false;
        }
        text += ".";
    }
    return text;
}

int runLens( const LensOptions &options )
{
    // The lens is described by one compound object: the member "lensModel" holds the model's name,
    // and the parameters sit beside it under their own names.
    CompoundObjectPtr lens = new CompoundObject;
    lens->members()["lensModel"] = new StringData( options.model );
    for ( const std::string &param : options.params )
    {
        // The split is at the first equals sign: "k=-0.1" gives the name "k" and the number text
        // "-0.1". An equals sign at position 0 is refused because the name would be empty. The
        // name is not compared with the model's parameters here.
        const std::string::size_type equals = param.find( '=' );
        if ( equals == std::string::npos || equals == 0 )
        {
            throw Error( "--param takes NAME=VALUE, not \"" + param + "\"" );
        }
        const std::string name = param.substr( 0, equals );
        // The option and the parameter name are passed to parseNumber together with the text, so
        // that an error can say which --param it concerns.
        lens->members()[name] =
            new DoubleData( parseNumber( "--param " + name, param.substr( equals + 1 ) ) );
    }
    LensDistortOpPtr op = new LensDistortOp;
    op->lensParameter()->setValue( lens );
    // Mode 1 distorts and 0 undistorts. This parameter and "boundMode" are looked up by name and
    // type, so both strings have to match the op's own parameter names.
    op->parameters()->parameter<IntParameter>( "mode" )->setNumericValue( options.distort ? 1 : 0 );
    // One comparison is enough here and for the bound below, because the IsMember checks have
    // already turned away other words: what is not "none" is "bilinear", and what is not "black"
    // is "clamp".
    op->filterParameter()->setNumericValue( options.filter == "none" ? WarpOp::None : WarpOp::Bilinear );
    op->parameters()
        ->parameter<IntParameter>( "boundMode" )
        ->setNumericValue( options.bound == "black" ? WarpOp::SetToBlack : WarpOp::Clamp );
    modifyAndWrite( op.get(), options );
    return 0;
}

// --- diff

struct DiffOptions
{
    std::string a;
    std::string b;
    // Starts as the op's default, set in addOpCommands.
    float maxError;
    bool skipMissingChannels = false;
    bool alignDisplayWindows = false;
    ReadOptions read;
};

// The value returned is the outcome of the comparison, 0 for the same and 1 for different, as the
// command's help promises for the exit code. Bad options are thrown as errors, so they cannot be
// mistaken for a difference.
int runDiff( const DiffOptions &options )
{
    // Tested first to give NaN its own message. The next test is written as a negated >=, which is
    // also true for NaN, so without this one NaN would be reported as negative.
    if ( std::isnan( options.maxError ) )
    {
        throw Error( "--max-error: " + floatText( options.maxError ) +
                     " is not a number; the limit is an RMS error of 0 or more" );
    }
    if ( !( options.maxError >= 0.0f ) )
    {
        // The op takes any limit, but below zero even identical images differ: a mistyped option.
        throw Error( "--max-error: " + floatText( options.maxError ) +
                     " is negative, so even identical images would differ" );
    }
    // Both images are read with the same options, so a chosen subimage applies to both.
    ImagePrimitivePtr a = readImage( options.a, options.read );
    ImagePrimitivePtr b = readImage( options.b, options.read );
    ImageDiffOpPtr op = new ImageDiffOp;
    op->imageAParameter()->setValue( a );
    op->imageBParameter()->setValue( b );
    op->maxErrorParameter()->setNumericValue( options.maxError );
    op->skipMissingChannelsParameter()->setTypedValue( options.skipMissingChannels );
    op->alignDisplayWindowsParameter()->setTypedValue( options.alignDisplayWindows );
    const ImageDiffOp::Results results = op->compare();
    // Every channel in the results gets a line, including those within the limit; " differs" marks
    // the ones that are not. The overall verdict comes last.
    for ( const ImageDiffOp::ChannelResult &channel : results.channels )
    {
        std::cout << channel.name << " RMS " << floatText( channel.rmsError ) << " max "
                  << floatText( channel.maxError ) << ( channel.differs ? " differs" : "" ) << "\n";
    }
    if ( !results.differ )
    {
        std::cout << "same\n";
        return 0;
    }
    // The reason is optional: the line is "differ: " and the reason, or plain "differ" when there
    // is none.
    std::cout << "differ" << ( results.reason.empty() ? std::string() : ": " + results.reason ) << "\n";
    return 1;
}

// --- hdrmerge

struct HdrMergeOptions
{
    std::string output;
    // The order given is the order the op receives. Nothing here sorts the images, so the darkest
    // has to come first, as the help says.
    std::vector<std::string> inputs;
    // This and `exposureAdjustment` have no initialiser and are filled from the op's defaults in
    // addOpCommands. An empty `windowing` leaves the op's own in force.
    float exposureStep;
    float exposureAdjustment;
    std::string windowing;
    WriteOptions write;
};

int runHdrMerge( const HdrMergeOptions &options )
{
    HdrMergeOpPtr op = new HdrMergeOp;
    std::vector<ImagePrimitivePtr> images;
    for ( const std::string &input : options.inputs )
    {
        // Read with the default ReadOptions, as hdrmerge offers no subimage option.
        images.push_back( readImage( input ) );
    }
    op->setInputImages( images );
    op->exposureStepParameter()->setNumericValue( options.exposureStep );
    op->exposureAdjustmentParameter()->setNumericValue( options.exposureAdjustment );
    if ( !options.windowing.empty() )
    {
        const std::vector<double> w = parseNumbers( "--windowing", options.windowing, 4 );
        // The box merely carries four numbers: W0 and W1 become min.x and min.y, W2 and W3 become
        // max.x and max.y. With 0.1,0.2,0.8,0.9 the weights rise from 0.1 to 0.2 and fall from 0.8
        // to 0.9. The default shown in the help is printed in the same order.
        op->windowingParameter()->setTypedValue(
            Box2f( V2f( float( w[0] ), float( w[1] ) ), V2f( float( w[2] ), float( w[3] ) ) ) );
    }
    // There are several inputs and no single image to modify, so modifyAndWrite does not fit and
    // its last steps are done here.
    ImagePrimitivePtr result = op->operateAs<ImagePrimitive>();
    // Radiance beyond every exposure's range, and the sum of weights: float, unless told otherwise.
    WriteOptions write = options.write;
    write.sourceDataType = "float";
    writeImage( result, options.output, write );
    return 0;
}

} // namespace

// Each block makes an options struct, binds the command's options to its fields and stores a
// callback that runs the command. The callback captures the shared_ptr by value, which keeps the
// struct alive after the block ends: the fields are filled during parsing and read when the
// callback runs. The ops made in these blocks serve only to supply defaults and help texts; the
// run functions make their own.
void addOpCommands( CLI::App &app, Commands &commands )
{
    {
        auto o = std::make_shared<CropOptions>();
        CLI::App *c = addCommand( app, "crop", "Crop an image to a box of pixels" );
        addInOut( c, *o );
        c->add_option( "--box", o->box, "The box X0,Y0,X1,Y1 (inclusive pixel coordinates)" )->required();
        c->add_flag( "--keep-origin", o->keepOrigin,
                     "Keep the windows where they are instead of moving them to (0, 0)" );
        c->add_flag( "--keep-data-window", o->keepDataWindow,
                     "Keep the data window (cut to the box) instead of making it the new display window" );
        c->add_flag( "--no-intersect", o->noIntersect,
                     "Make the box the display window even where it leaves the old one" );
        commands.push_back( { c, [o] { return runCrop( *o ); } } );
    }
    {
        auto o = std::make_shared<ClampOptions>();
        const ClampOpPtr op = new ClampOp;
        // The fields must hold the defaults before parsing. An option that is given then
        // overwrites its field, and one that is absent leaves the default there.
        o->min = defaultOf<float>( op->minParameter() );
        o->max = defaultOf<float>( op->maxParameter() );
        o->minTo = defaultOf<float>( op->minToParameter() );
        o->maxTo = defaultOf<float>( op->maxToParameter() );
        CLI::App *c = addCommand( app, "clamp", "Limit the values of channels to a range" );
        addInOut( c, *o );
        c->add_option( "--channels", o->channels, channelsHelp() );
        // Stricter than the op, which takes a range the wrong way round.
        c->add_option( "--min", o->min,
                       withDefault( "The lowest value", op->minParameter() ) +
                           "; not above --max, where the op would send every value to one end or the other" );
        c->add_option( "--max", o->max, withDefault( "The highest value", op->maxParameter() ) );
        // The returned pointers are kept for runClamp to count. The help names no default for
        // these two, because without the option the replacement is off.
        o->minToOption = c->add_option( "--min-to", o->minTo, "Values below --min become this instead" );
        o->maxToOption = c->add_option( "--max-to", o->maxTo, "Values above --max become this instead" );
        commands.push_back( { c, [o] { return runClamp( *o ); } } );
    }
    {
        auto o = std::make_shared<LuminanceOptions>();
        const LuminanceOpPtr op = new LuminanceOp;
        CLI::App *c = addCommand( app, "luminance", "Add a luminance channel computed from R, G and B" );
        addInOut( c, *o );
        // The help shows the op's weights, but the field stays empty unless the option is given;
        // runLuminance then does not touch the parameter.
        c->add_option( "--weights", o->weights, withDefault( "The weights R,G,B", op->weightsParameter() ) );
        c->add_flag( "--keep-color", o->keepColor, "Keep the colour channels" );
        c->add_option( "--channel", o->channel,
                       withDefault( "The name of the luminance channel", op->luminanceChannelParameter() ) );
        commands.push_back( { c, [o] { return runLuminance( *o ); } } );
    }
    {
        auto o = std::make_shared<ThinOptions>();
        const ImageThinnerPtr op = new ImageThinner;
        o->threshold = defaultOf<float>( op->thresholdParameter() );
        CLI::App *c = addCommand( app, "thin", "Thin the foreground of channels to lines one pixel wide" );
        addInOut( c, *o );
        c->add_option( "--channels", o->channels, channelsHelp() );
        c->add_option( "--threshold", o->threshold,
                       withDefault( "Values at or above it are foreground", op->thresholdParameter() ) );
        commands.push_back( { c, [o] { return runThin( *o ); } } );
    }
    {
        auto o = std::make_shared<SummedAreaOptions>();
        CLI::App *c = addCommand( app, "summed-area", "Replace channels by their summed area tables" );
        addInOut( c, *o );
        c->add_option( "--channels", o->channels, channelsHelp() );
        commands.push_back( { c, [o] { return runSummedArea( *o ); } } );
    }
    {
        auto o = std::make_shared<LensOptions>();
        // The help text is put together during registration, so each registered lens model is
        // created once here whichever command the user runs.
        CLI::App *c = addCommand(
            app, "lens", "Undistort (or distort) an image through a lens model. " + lensModelsHelp() );
        addInOut( c, *o );
        c->add_option( "--model", o->model, "The lens model, for example BrownConrady" )->required();
        // The target is a vector, so CLI11 collects the values of repeated --param options in it.
        c->add_option( "--param", o->params, "A parameter of the model, NAME=VALUE (repeatable)" );
        c->add_flag( "--distort", o->distort, "Distort a flat image instead of undistorting a photograph" );
        c->add_option( "--filter", o->filter, "none or bilinear (default)" )
            ->check( CLI::IsMember( { "none", "bilinear" } ) );
        c->add_option( "--bound", o->bound, "Outside the input: clamp (default) or black" )
            ->check( CLI::IsMember( { "clamp", "black" } ) );
        commands.push_back( { c, [o] { return runLens( *o ); } } );
    }
    {
        auto o = std::make_shared<DiffOptions>();
        const ImageDiffOpPtr op = new ImageDiffOp;
        o->maxError = defaultOf<float>( op->maxErrorParameter() );
        CLI::App *c =
            addCommand( app, "diff",
                        "Compare two images channel by channel by RMS error; exit 0 when they are the "
                        "same, 1 when they differ, 2 on error" );
        // The two positionals are added by hand because diff has two inputs and writes no file,
        // which addInOut does not cover.
        c->add_option( "a", o->a, "The first image" )->required();
        c->add_option( "b", o->b, "The second image" )->required();
        // Stricter than the op, which takes a negative limit.
        c->add_option( "--max-error", o->maxError,
                       withDefault( "The largest RMS error of a channel that counts as the same",
                                    op->maxErrorParameter() ) +
                           "; not negative, where the op would find even identical images different" );
        c->add_flag( "--skip-missing-channels", o->skipMissingChannels,
                     "Ignore channels that only one image has" );
        c->add_flag( "--align-display-windows", o->alignDisplayWindows,
                     "Compare display windows of equal size wherever they lie" );
        addSubimageOption( c, o->read );
        commands.push_back( { c, [o] { return runDiff( *o ); } } );
    }
    {
        auto o = std::make_shared<HdrMergeOptions>();
        const HdrMergeOpPtr op = new HdrMergeOp;
        o->exposureStep = defaultOf<float>( op->exposureStepParameter() );
        o->exposureAdjustment = defaultOf<float>( op->exposureAdjustmentParameter() );
        CLI::App *c = addCommand(
            app, "hdrmerge",
            "Merge a bracketed series of exposures into one HDR image: R, G, B the weighted mean of the "
            "exposures balanced to the central one of the series, and an added channel A holding the sum of "
            "the "
            "weights (not an opacity; 0 where no exposure counts). Give the exposures darkest (least "
            "exposed) first, each --exposure-step stops brighter than the one before. Written in float "
            "unless --data-type says otherwise" );
        // The output comes first because `inputs` is a vector that takes the positionals after it.
        // In `hdrmerge out dark mid bright`, out is the file written and the other three are the
        // exposures.
        c->add_option( "output", o->output, "The file to write" )->required();
        c->add_option( "inputs", o->inputs, "The exposures, darkest (least exposed) first" )->required();
        c->add_option(
            "--exposure-step", o->exposureStep,
            withDefault( "Stops between one exposure and the next", op->exposureStepParameter() ) );
        c->add_option(
            "--exposure-adjustment", o->exposureAdjustment,
            withDefault( "The result is scaled by 2 to this power", op->exposureAdjustmentParameter() ) );
        c->add_option(
            "--windowing", o->windowing,
            withDefault( "Intensities W0,W1,W2,W3: weights rise from W0 to W1 and fall from W2 to W3",
                         op->windowingParameter() ) );
        addWriteOptions( c, o->write );
        commands.push_back( { c, [o] { return runHdrMerge( *o ); } } );
    }
}

} // namespace TavikImageTool
