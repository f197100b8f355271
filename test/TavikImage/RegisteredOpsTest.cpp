// Every op the type registry knows, as hosts see it before running it: its type id, name and base,
// its description, its result, and its parameters in order with their types, defaults and (where
// hosts rely on them) descriptions, ranges and presets. The table below is the one place to update
// when an op is added or a parameter changes; an op the registry knows without a row fails.

#include "Tavik/CompoundObject.h"
#include "Tavik/DataInterleaveOp.h"
#include "Tavik/NullObject.h"
#include "Tavik/NumericParameter.h"
#include "Tavik/ObjectReader.h"
#include "Tavik/ObjectVector.h"
#include "Tavik/ObjectWriter.h"
#include "Tavik/SimpleTypedData.h"
#include "Tavik/TypedObjectParameter.h"
#include "Tavik/TypedParameter.h"
#include "Tavik/VectorTypedData.h"
#include "TavikImage/ClampOp.h"
#include "TavikImage/EnvMapSampler.h"
#include "TavikImage/HdrMergeOp.h"
#include "TavikImage/ImageCropOp.h"
#include "TavikImage/ImageDiffOp.h"
#include "TavikImage/ImagePrimitiveParameter.h"
#include "TavikImage/ImageReader.h"
#include "TavikImage/ImageThinner.h"
#include "TavikImage/ImageWriter.h"
#include "TavikImage/LensDistortOp.h"
#include "TavikImage/LuminanceOp.h"
#include "TavikImage/MedianCutSampler.h"
#include "TavikImage/SplineToImage.h"
#include "TavikImage/SummedAreaOp.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <functional>
#include <optional>
#include <string>
#include <vector>

using namespace Imath;
using namespace Tavik;
using namespace TavikImage;

namespace
{

// One parameter (or result) as the table states it. Unset fields are not checked.
struct ParameterRow
{
    // Also labels the failures reported by expectRow().
    std::string name;
    // Compared exactly, so a parameter of a derived type does not pass for its base. The rows of
    // the abstract bases leave their result at InvalidTypeId, which is never compared because
    // those rows are skipped before their result is looked at.
    Tavik::TypeId type = InvalidTypeId;
    // Null: the default is a tree checked elsewhere ("formatSettings").
    ObjectPtr defaultValue;
    // Unset and empty differ: an unset description is not compared, while an empty string would
    // demand that the parameter's description be empty.
    std::optional<std::string> description;
    // Lowest and highest value. Double represents each float and each 32-bit int exactly, so one
    // field serves both parameter types, and expectRow() converts back without loss even for
    // FLT_MAX or INT_MIN.
    std::optional<std::pair<double, double>> range;
    // Preset names in order; checked whenever the default is.
    std::vector<std::string> presets;
    // Checked together with the presets. A row that never calls withPresets() thus still states
    // something: no presets, and values not confined to them.
    bool presetsOnly = false;

    // This and the next two methods return a changed copy and leave the original alone, so calls
    // can be chained on a temporary or on a shared row. Each sets fields the others do not touch,
    // so their order in a chain makes no difference.
    ParameterRow described( const std::string &text ) const
    {
        ParameterRow row = *this;
        row.description = text;
        return row;
    }
    // Only for float and int parameters; expectRow() reports a failure for a range on any other
    // type.
    ParameterRow ranged( double lo, double hi ) const
    {
        ParameterRow row = *this;
        row.range = std::make_pair( lo, hi );
        return row;
    }
    // Takes the names in the order the parameter lists them. The values behind the names are not
    // part of the table and are not compared.
    ParameterRow withPresets( std::vector<std::string> names, bool only ) const
    {
        ParameterRow row = *this;
        row.presets = std::move( names );
        row.presetsOnly = only;
        return row;
    }
};

// Starting point of every parameter row; description and range stay unset until the chained calls
// fill them. Passing a null default also switches off the checks of the current value, the presets
// and presetsOnly, as the formatSettings row does.
ParameterRow parameter( const std::string &name, Tavik::TypeId type, ObjectPtr defaultValue )
{
    ParameterRow row;
    row.name = name;
    row.type = type;
    row.defaultValue = std::move( defaultValue );
    return row;
}

// The rows are filled by position, so a field added or moved here must be matched in every row of
// opRows().
struct OpRow
{
    Tavik::TypeId id;
    const char *name;
    // The direct base, not just some ancestor: ClampOp states ChannelOp, and ChannelOp in turn
    // states ModifyOp.
    Tavik::TypeId base;
    // Null for the bases that cannot be made on their own; their parameters are checked through the
    // ops derived from them.
    std::function<OpPtr()> make;
    // Left unset for LensDistortOp, whose description is therefore not compared.
    std::optional<std::string> description;
    ParameterRow result;
    // In the order the op holds them, inherited ones first.
    std::vector<ParameterRow> parameters;
};

// Gives a new instance on each call, so the values found in it are those it was constructed with.
template <typename T> std::function<OpPtr()> maker()
{
    return [] { return OpPtr( new T ); };
}

// The default is an empty image. Rows of this type get one more check in expectRow(): the
// parameter must refuse a value that is not an image.
ParameterRow imageParameter( const std::string &name )
{
    return parameter( name, ImagePrimitiveParameter::staticTypeId(), new ImagePrimitive );
}

// Leaves the range unchecked until ranged() is called; the exposure parameters of HdrMergeOp use
// this to state 0 to 4.
ParameterRow floatParameter( const std::string &name, float value )
{
    return parameter( name, FloatParameter::staticTypeId(), new FloatData( value ) );
}

// For floats without a practical limit. The lower end is -FLT_MAX, because FLT_MIN is the smallest
// positive normal float and not the most negative one.
ParameterRow anyFloat( const std::string &name, float value )
{
    return floatParameter( name, value ).ranged( -FLT_MAX, FLT_MAX );
}

ParameterRow boolParameter( const std::string &name, bool value )
{
    return parameter( name, BoolParameter::staticTypeId(), new BoolData( value ) );
}

ParameterRow stringParameter( const std::string &name, const std::string &value )
{
    return parameter( name, StringParameter::staticTypeId(), new StringData( value ) );
}

// Without ranged() the limits are not compared, as with the two subdivisionDepth rows.
ParameterRow intParameter( const std::string &name, int value )
{
    return parameter( name, IntParameter::staticTypeId(), new IntData( value ) );
}

// An empty list is a real default that gets compared, as for the channels of ImageReader and
// ImageWriter.
ParameterRow stringsParameter( const std::string &name, std::vector<std::string> value )
{
    return parameter( name, StringVectorParameter::staticTypeId(),
                      new StringVectorData( std::move( value ) ) );
}

// The parameters each op below ModifyOp starts with. They are stated once here and checked again
// on every concrete op, since the base itself cannot be made. The description of copyInput is left
// unset and so is not compared.
std::vector<ParameterRow> modifyOpParameters()
{
    return { imageParameter( "input" ).described( "The image to modify" ),
             boolParameter( "copyInput", true ) };
}

// Appends to the ModifyOp rows, so the result reads input, copyInput, channels. A change to the
// base list carries over to all the channel ops in the table.
std::vector<ParameterRow> channelOpParameters()
{
    std::vector<ParameterRow> rows = modifyOpParameters();
    rows.push_back( stringsParameter( "channels", { "R", "G", "B" } )
                        .described( "The names of the channels to modify." ) );
    return rows;
}

// Also extends the ModifyOp rows: input, copyInput, filter, boundMode. LensDistortOp adds mode and
// lensModel after these.
std::vector<ParameterRow> warpOpParameters()
{
    std::vector<ParameterRow> rows = modifyOpParameters();
    // The default 1 is the upper end of the range. Both warp parameters accept preset values only,
    // which the true passed to withPresets() states.
    rows.push_back( intParameter( "filter", 1 )
                        .ranged( 0, 1 )
                        .withPresets( { "None", "Bilinear" }, true )
                        .described( "Defines the filter to be used on the warped coordinates." ) );
    rows.push_back(
        intParameter( "boundMode", 0 )
            .ranged( 0, 1 )
            .withPresets( { "Clamp", "SetToBlack" }, true )
            .described( "Defines how the Op handles pixel requests for pixels outside of the input "
                        "image." ) );
    return rows;
}

// Appends an op's own rows to those of its base. The fold over the comma operator runs left to
// right, so the arguments keep their written order: for ClampOp the three channel op rows are
// followed by min, max, enableMinTo, minTo, enableMaxTo and maxTo, nine in all. The base rows
// arrive by value, so the caller's vector is not changed.
template <typename... Rows>
std::vector<ParameterRow> concatenated( std::vector<ParameterRow> rows, Rows... more )
{
    ( rows.push_back( more ), ... );
    return rows;
}

// Shared by the image ops, whose rows copy it when opRows() first runs. It is initialised before
// the tests start; calling opRows() from the initialiser of a variable defined above this one
// would copy it before it exists.
const ParameterRow g_imageResult = imageParameter( "result" ).described( "The result" );

// The expected state of all ops, in one vector that lives until the program ends. rowOf() hands
// out pointers into it, so it must stay a single object that is not modified after it is built.
const std::vector<OpRow> &opRows()
{
    // Common ending of the red, green and blue channel descriptions of LuminanceOp. It starts with
    // a space because it is appended directly after a full stop.
    const std::string component =
        " This can have data of type HalfVectorData or FloatVectorData. The type "
        "of this channel must match the type of the other colour component channels.";
    // A row that writes its id as a number pins that number: ClampOp has to stay 104005. A row
    // that asks the class through staticTypeId() follows whatever the class says, so there the
    // tests compare the registry and the instance with the class and would not notice a new
    // number.
    static const std::vector<OpRow> rows = {
        // Bases.
        { ModifyOpTypeId, "ModifyOp", OpTypeId, nullptr, std::nullopt, {}, {} },
        { ReaderTypeId, "Reader", OpTypeId, nullptr, std::nullopt, {}, {} },
        { WriterTypeId, "Writer", OpTypeId, nullptr, std::nullopt, {}, {} },
        { ChannelOp::staticTypeId(), "ChannelOp", ModifyOpTypeId, nullptr, std::nullopt, {}, {} },
        { WarpOp::staticTypeId(), "WarpOp", ModifyOpTypeId, nullptr, std::nullopt, {}, {} },

        // Channel ops.
        { Tavik::TypeId( 104005 ), "ClampOp", ChannelOp::staticTypeId(), maker<ClampOp>(),
          "Clamps channel data within a given range.", g_imageResult,
          concatenated(
              channelOpParameters(),
              anyFloat( "min", 0.0f ).described( "Values below this value are clamped." ),
              anyFloat( "max", 1.0f ).described( "Values above this value are clamped." ),
              boolParameter( "enableMinTo", false )
                  .described( "When this is on, the minTo parameter is used." ),
              anyFloat( "minTo", 0.0f )
                  .described( "When enableMinTo is on, values less than min will be given this value, rather "
                              "than just being clamped at min." ),
              boolParameter( "enableMaxTo", false )
                  .described( "When this is on, the maxTo parameter is used." ),
              anyFloat( "maxTo", 1.0f )
                  .described( "When enableMaxTo is on, values greater than max will be given this value, "
                              "rather than just being clamped at max." ) ) },
        { Tavik::TypeId( 104016 ), "SummedAreaOp", ChannelOp::staticTypeId(), maker<SummedAreaOp>(),
          "Calculates summed area table for image channels.", g_imageResult, channelOpParameters() },
        { Tavik::TypeId( 104011 ), "ImageThinner", ChannelOp::staticTypeId(), maker<ImageThinner>(),
          "Performs thinning of binary images.", g_imageResult,
          concatenated( channelOpParameters(),
                        anyFloat( "threshold", 0.5f )
                            .described( "The threshold above which pixels are considered to be part of the "
                                        "foreground." ) ) },

        // Other image modifications.
        { LensDistortOp::staticTypeId(), "LensDistortOp", WarpOp::staticTypeId(), maker<LensDistortOp>(),
          std::nullopt, g_imageResult,
          concatenated( warpOpParameters(),
                        intParameter( "mode", 0 ).withPresets( { "Distort", "Undistort" }, true ),
                        parameter( "lensModel", ObjectParameter::staticTypeId(), new CompoundObject ) ) },
        { Tavik::TypeId( 104009 ), "ImageCropOp", ModifyOpTypeId, maker<ImageCropOp>(),
          "Performs cropping over ImagePrimitive objects.\nThe operation results on an ImagePrimitive with "
          "displayWindow equal to the intersection of the given crop box and the original image "
          "displayWindow.\nIf matchDataWindow if On then the dataWindow will match the new displayWindow "
          "(new pixels will be filled with zero). Otherwise it will only be intersected against the given "
          "crop box.",
          g_imageResult,
          concatenated(
              modifyOpParameters(),
              parameter( "cropBox", Box2iParameter::staticTypeId(), new Box2iData( Box2i() ) )
                  .described( "Determines the crop coordinates to apply on the image." ),
              boolParameter( "matchDataWindow", true )
                  .described( "if On then the dataWindow will match displayWindow. Otherwise it will be "
                              "intersected against the given crop box." ),
              boolParameter( "resetOrigin", true )
                  .described( "if On then the resulting image will have it's top-left corner at (0,0)." ),
              boolParameter( "intersect", true )
                  .described( "If enabled then the display window of the resultant image will be cropped "
                              "against the crop reigion too" ) ) },
        { Tavik::TypeId( 104013 ), "LuminanceOp", ModifyOpTypeId, maker<LuminanceOp>(),
          "Calculates luminance and adds it as a channel.", g_imageResult,
          concatenated(
              modifyOpParameters(),
              stringParameter( "colorChannel", "Cs" )
                  .described( "The name of the channel which holds colour data. This can have data of type "
                              "Color3fData or Color3fVectorData." ),
              stringParameter( "redChannel", "R" )
                  .described( "The name of the channel which holds the red channel of the colour data." +
                              component ),
              stringParameter( "greenChannel", "G" )
                  .described( "The name of the channel which holds the green channel of the colour data." +
                              component ),
              stringParameter( "blueChannel", "B" )
                  .described( "The name of the channel which holds the blue channel of the colour data." +
                              component ),
              parameter( "weights", Color3fParameter::staticTypeId(),
                         new Color3fData( Color3f( 0.2125f, 0.7154f, 0.0721f ) ) )
                  .described( "The weights used in averaging the rgb values to produce luminance." ),
              stringParameter( "luminanceChannel", "Y" )
                  .described( "The name of the channel to hold the resulting luminance data." ),
              boolParameter( "removeColorChannels", true )
                  .described( "When this is true, the input channels are removed after luminance is "
                              "calculated." ) ) },

        // Analysis and synthesis.
        { Tavik::TypeId( 1040010 ),
          "ImageDiffOp",
          OpTypeId,
          maker<ImageDiffOp>(),
          "Evaluates the root-mean-squared error between two images and returns true if it exceeds a "
          "specified threshold. Unless the \"skip missing channels\" parameter is enabled, it will also "
          "return "
          "true if either image contains a channel which  the other doesn't.",
          boolParameter( "result", true )
              .described( "True if the image differ, false if they're considered the same" ),
          { imageParameter( "imageA" ).described( "First image for comparison" ),
            imageParameter( "imageB" ).described( "Second image for comparison" ),
            anyFloat( "maxError", 0.01f ).described( "Maximum permissible RMS error between the two images" ),
            boolParameter( "skipMissingChannels", false )
                .described( "If true then channels present in one image but missing in the other are "
                            "ignored. If false, then missing channels mean the images are different." ),
            boolParameter( "alignDisplayWindows", false )
                .described( "If true then display windows that are offset from the origin are moved to the "
                            "origin before being compared." ) } },
        { HdrMergeOp::staticTypeId(),
          "HdrMergeOp",
          OpTypeId,
          maker<HdrMergeOp>(),
          "Merges all the given input images into a single HDR image.",
          parameter( "result", ObjectParameter::staticTypeId(), new ImagePrimitive )
              .described( "HDR image." ),
          { parameter( "inputImages", ObjectVectorParameter::staticTypeId(), new ObjectVector ),
            floatParameter( "exposureStep", 1.0f ).ranged( 0, 4 ),
            floatParameter( "exposureAdjustment", 1.0f ).ranged( 0, 4 ),
            parameter( "windowing", Box2fParameter::staticTypeId(),
                       new Box2fData( Box2f( V2f( 0.0f, 0.05f ), V2f( 0.9f, 1.0f ) ) ) ) } },
        { SplineToImage::staticTypeId(),
          "SplineToImage",
          OpTypeId,
          maker<SplineToImage>(),
          "Creates ImagePrimitives from SplineData",
          parameter( "result", ObjectParameter::staticTypeId(), new NullObject )
              .described( "An image of the spline." ),
          { parameter( "spline", ObjectParameter::staticTypeId(), new NullObject ),
            parameter( "resolution", V2iParameter::staticTypeId(), new V2iData( V2i( 128, 128 ) ) ) } },
        { Tavik::TypeId( 104014 ),
          "MedianCutSampler",
          OpTypeId,
          maker<MedianCutSampler>(),
          "Performs importance sampling of an image.",
          parameter( "result", ObjectParameter::staticTypeId(), new NullObject )
              .described(
                  "A CompoundObject containing a vector of areas which cover the image, and all of which "
                  "represent the same amount of energy, and a vector of weighted centroids of these "
                  "areas." ),
          { imageParameter( "image" ), stringParameter( "channelName", "Y" ),
            intParameter( "subdivisionDepth", 4 ),
            intParameter( "projection", MedianCutSampler::LatLong )
                .withPresets( { "rectilinear", "latLong" }, true ) } },
        { Tavik::TypeId( 104007 ),
          "EnvMapSampler",
          OpTypeId,
          maker<EnvMapSampler>(),
          "Samples an environment map to generate lights.",
          parameter( "result", ObjectParameter::staticTypeId(), new NullObject )
              .described( "A CompoundObject containing the light directions and colours." ),
          { imageParameter( "image" ), intParameter( "subdivisionDepth", 4 ) } },

        // Files.
        { ImageReader::staticTypeId(),
          "ImageReader",
          ReaderTypeId,
          maker<ImageReader>(),
          "Reads image files using OpenImageIO.",
          parameter( "result", ObjectParameter::staticTypeId(), new NullObject )
              .described( "The loaded object" ),
          { stringParameter( "fileName", "" ), stringsParameter( "channels", {} ),
            boolParameter( "rawChannels", false ), intParameter( "miplevel", 0 ).ranged( INT_MIN, INT_MAX ),
            stringParameter( "colorSpace", "" ), intParameter( "subimage", 0 ).ranged( 0, INT_MAX ),
            boolParameter( "flatten", false ) } },
        { ImageWriter::staticTypeId(),
          "ImageWriter",
          WriterTypeId,
          maker<ImageWriter>(),
          "Serializes images to disk using OpenImageIO",
          parameter( "result", ObjectParameter::staticTypeId(), new NullObject ),
          { parameter( "object", ObjectParameter::staticTypeId(), new NullObject ),
            stringParameter( "fileName", "" ),
            stringsParameter( "channels", {} )
                .described( "The list of channels to write. No list causes all channels to be written." ),
            boolParameter( "rawChannels", false )
                .described( "Specifies if the input data channels should be stored in the file without "
                            "further processing. Note that the formatSettings still take precedence." ),
            parameter( "formatSettings", CompoundParameter::staticTypeId(), nullptr )
                .described( "Settings specific to various file formats" ),
            stringParameter( "colorSpace", "" ) } },
        { DataInterleaveOp::staticTypeId(),
          "DataInterleaveOp",
          OpTypeId,
          maker<DataInterleaveOp>(),
          "Interleaves equally long vectors of numbers into one vector.",
          parameter( "result", ObjectParameter::staticTypeId(), new FloatVectorData ),
          { parameter( "data", ObjectVectorParameter::staticTypeId(), new ObjectVector ),
            intParameter( "targetType", FloatVectorDataTypeId ) } },
        { ObjectReader::staticTypeId(),
          "ObjectReader",
          ReaderTypeId,
          maker<ObjectReader>(),
          "Reads objects from \".tvo\" stores.",
          parameter( "result", ObjectParameter::staticTypeId(), new NullObject ),
          { stringParameter( "fileName", "" ) } },
        { ObjectWriter::staticTypeId(),
          "ObjectWriter",
          WriterTypeId,
          maker<ObjectWriter>(),
          "Writes objects to \".tvo\" stores.",
          parameter( "result", ObjectParameter::staticTypeId(), new NullObject ),
          { parameter( "object", ObjectParameter::staticTypeId(), new NullObject ),
            stringParameter( "fileName", "" ) } },
    };
    return rows;
}

// A linear search is enough for a table this small. Returns null for an id without a row, which
// the first test uses as its condition.
const OpRow *rowOf( Tavik::TypeId id )
{
    for ( const OpRow &row : opRows() )
    {
        if ( row.id == id )
        {
            return &row;
        }
    }
    return nullptr;
}

// Names only the type of an object for a failure message, and accepts null so that building the
// message cannot itself crash.
std::string text( const Object *object )
{
    return object ? object->typeName() : "null";
}

// Compares one live parameter with its row and is used for results and inputs alike. It returns
// void because ASSERT_NE needs that; a failed ASSERT here leaves only this function, and the
// caller goes on to the next parameter.
void expectRow( const Parameter *p, const ParameterRow &row )
{
    // Nested inside the trace with the op's name, so a failure shows both the op and the
    // parameter.
    SCOPED_TRACE( row.name );
    ASSERT_NE( p, nullptr );
    // Input names have already been compared as a list by the caller, but for the result parameter
    // this is the only check of the name.
    EXPECT_EQ( p->name(), row.name );
    EXPECT_EQ( p->typeId(), row.type ) << p->typeName();
    if ( row.description )
    {
        EXPECT_EQ( p->description(), *row.description );
    }
    if ( row.defaultValue )
    {
        // Compares contents, since the row's default and the parameter's are separate objects. The
        // message gives the types only, so two unequal values of one type print the same name
        // twice.
        EXPECT_TRUE( p->defaultValue()->isEqualTo( row.defaultValue.get() ) )
            << text( p->defaultValue() ) << " is not the default " << text( row.defaultValue.get() );
        // Made with its default.
        EXPECT_TRUE( p->getValue()->isEqualTo( row.defaultValue.get() ) ) << text( p->getValue() );
        // Collects the names alone, in the parameter's order. When the row lists none, the
        // comparison below requires that the parameter has none.
        std::vector<std::string> presets;
        for ( const auto &preset : p->getPresets() )
        {
            presets.push_back( preset.first );
        }
        EXPECT_EQ( presets, row.presets );
        EXPECT_EQ( p->presetsOnly(), row.presetsOnly );
    }
    if ( row.range )
    {
        // Minimum and maximum are members of the numeric parameter classes and not of Parameter,
        // so the concrete type has to be found first.
        if ( const FloatParameter *f = runTimeCast<const FloatParameter>( p ) )
        {
            EXPECT_EQ( f->minValue(), float( row.range->first ) );
            EXPECT_EQ( f->maxValue(), float( row.range->second ) );
        }
        else if ( const IntParameter *i = runTimeCast<const IntParameter>( p ) )
        {
            EXPECT_EQ( i->minValue(), int( row.range->first ) );
            EXPECT_EQ( i->maxValue(), int( row.range->second ) );
        }
        else
        {
            // A range the function cannot compare must fail; passing over it would leave a row
            // that looks checked but is not.
            ADD_FAILURE() << "a range for a parameter of type " << p->typeName();
        }
    }
    if ( row.type == ImagePrimitiveParameter::staticTypeId() )
    {
        // The smart pointer is a temporary that lives to the end of the full expression, so the
        // raw pointer stays valid during the call.
        EXPECT_FALSE( p->valueValid( FloatVectorDataPtr( new FloatVectorData ).get() ) );
    }
    // Holds for every parameter checked: one that starts to carry user data fails here, and the
    // table has no field to allow it.
    EXPECT_TRUE( p->userData()->members().empty() );
}

} // namespace

// Checks the registry and the table against each other in both directions, as the next test walks
// the table alone and would not notice an op that has no row.
TEST( RegisteredOpsTest, EveryRegisteredOpHasARow )
{
    std::vector<Tavik::TypeId> ids;
    RunTimeTyped::derivedTypeIds( OpTypeId, ids );
    // An empty list would let the first loop pass without checking a single op.
    ASSERT_FALSE( ids.empty() );
    for ( Tavik::TypeId id : ids )
    {
        EXPECT_TRUE( rowOf( id ) ) << RunTimeTyped::typeNameFromTypeId( id ) << " (" << id << ") has no row";
    }
    // Finds rows left behind by an op that is no longer registered below Op. Op itself has no row,
    // because the list holds only types derived from it.
    for ( const OpRow &row : opRows() )
    {
        EXPECT_NE( std::find( ids.begin(), ids.end(), row.id ), ids.end() )
            << row.name << " is not registered";
    }
}

// Goes from the registry to the instance to its parameters. What can be asked by id alone is
// checked for the bases too; everything that needs an object is checked for the ops that can be
// made.
TEST( RegisteredOpsTest, TypesDescriptionsResultsAndParametersAreTheTables )
{
    for ( const OpRow &row : opRows() )
    {
        SCOPED_TRACE( row.name );
        // Name from id, id from name and base from id are separate lookups, so each is checked.
        // Hosts can use them without creating an op.
        EXPECT_STREQ( RunTimeTyped::typeNameFromTypeId( row.id ), row.name );
        EXPECT_EQ( RunTimeTyped::typeIdFromTypeName( row.name ), row.id );
        EXPECT_EQ( RunTimeTyped::baseTypeId( row.id ), row.base );
        // For the abstract bases the empty result and parameter list in the table are
        // placeholders, and must not be compared with anything.
        if ( !row.make )
        {
            continue;
        }
        const OpPtr op = row.make();
        EXPECT_EQ( op->typeId(), row.id );
        EXPECT_STREQ( op->typeName(), row.name );

        // An instance of its own type and every ancestor, by id and by name, and of no other op.
        std::vector<Tavik::TypeId> lineage;
        // Climbs from the op to the root, where baseTypeId() is expected to give InvalidTypeId and
        // end the loop. For ClampOp the path starts ClampOp, ChannelOp, ModifyOp, Op. The ids are
        // kept to tell ancestors from unrelated ops below.
        for ( Tavik::TypeId t = row.id; t != InvalidTypeId; t = RunTimeTyped::baseTypeId( t ) )
        {
            lineage.push_back( t );
            EXPECT_TRUE( op->isInstanceOf( t ) ) << t;
            EXPECT_TRUE( op->isInstanceOf( RunTimeTyped::typeNameFromTypeId( t ) ) ) << t;
        }
        // These names are fixed instead of taken from the registry: if the chain of bases broke
        // off early, the loop above would just check fewer ancestors and still pass.
        for ( const char *ancestor : { "Op", "Parameterised", "RunTimeTyped" } )
        {
            EXPECT_TRUE( op->isInstanceOf( ancestor ) ) << ancestor;
        }
        // Rows found in the lineage are skipped, since the answer for them is rightly true. For
        // ClampOp that leaves out ClampOp, ChannelOp and ModifyOp, while WarpOp, Reader and
        // ImageCropOp, for example, must all say no.
        for ( const OpRow &other : opRows() )
        {
            if ( std::find( lineage.begin(), lineage.end(), other.id ) == lineage.end() )
            {
                EXPECT_FALSE( op->isInstanceOf( other.id ) ) << other.name;
            }
        }
        // An op owns parameters but is not one; the two hierarchies must stay apart.
        EXPECT_FALSE( op->isInstanceOf( "Parameter" ) );

        if ( row.description )
        {
            EXPECT_EQ( op->description(), *row.description );
        }
        // The result is checked like an input, including that its current value equals its
        // default, which holds because the op has not been run.
        expectRow( op->resultParameter(), row.result );

        const auto &children = op->parameters()->orderedParameters();
        // Comparing whole lists of names shows a missing, extra or misplaced parameter in one
        // message, instead of a run of mismatches from shifted positions.
        std::vector<std::string> names, expected;
        for ( const ParameterPtr &p : children )
        {
            names.push_back( p->name() );
        }
        for ( const ParameterRow &p : row.parameters )
        {
            expected.push_back( p.name );
        }
        // Must be an ASSERT: equal lists have equal lengths, which is what makes indexing
        // row.parameters with i valid in the loop below. A failure ends the test, so later ops are
        // not checked in that run.
        ASSERT_EQ( names, expected );
        for ( size_t i = 0; i < children.size(); ++i )
        {
            // The same index on both sides pairs each parameter with its row, as the names were
            // just shown to agree position by position.
            expectRow( children[i].get(), row.parameters[i] );
        }
    }
}
