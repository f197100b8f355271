// Every op the type registry knows reaches each of its parameters through a typed accessor pair named
// after the parameter, `<name>Parameter()`, const and not, returning the very object that
// parameters() holds under that name. A new op, or a new parameter of one, fails here until its row
// below names the accessor; the row does not compile unless the accessor follows the name.

#include "Tavik/DataInterleaveOp.h"
#include "Tavik/ObjectReader.h"
#include "Tavik/ObjectWriter.h"
#include "TavikImage/ClampOp.h"
#include "TavikImage/EnvMapSampler.h"
#include "TavikImage/HdrMergeOp.h"
#include "TavikImage/ImageCropOp.h"
#include "TavikImage/ImageDiffOp.h"
#include "TavikImage/ImageReader.h"
#include "TavikImage/ImageThinner.h"
#include "TavikImage/ImageWriter.h"
#include "TavikImage/LensDistortOp.h"
#include "TavikImage/LuminanceOp.h"
#include "TavikImage/MedianCutSampler.h"
#include "TavikImage/SplineToImage.h"
#include "TavikImage/SummedAreaOp.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

using namespace Tavik;
using namespace TavikImage;

namespace
{

// One parameter of an op: its name and two getters hidden behind the Op base, so that ops of
// unrelated classes fit one table. Every entry in the table is built by TAVIK_ACCESSOR, which
// makes both the string and the method calls from a single token, so the name and the accessor
// cannot drift apart.
struct Accessor
{
    std::string name;
    // The lambda behind this casts Op to the row's class with an unchecked static_cast, so it may
    // only be given an op of that class. The maker and the accessors of one row must therefore
    // name the same class.
    std::function<Parameter *( Op * )> get;
    // Casting to a const class pointer selects the const overload, so a row does not compile when
    // an op offers only the non-const accessor.
    std::function<const Parameter *( const Op * )> getConst;
};

// What is needed to test one op class: a way to make an instance and its accessors. The order of
// the accessors matters, since the second test compares it with the order of the op's own
// parameters.
struct OpAccessors
{
    std::function<OpPtr()> make;
    std::vector<Accessor> accessors;
};

// One row per parameter: the parameter's name, and the accessor pair that name gives.
#define TAVIK_ACCESSOR( CLASS, NAME )                                                                        \
    Accessor                                                                                                 \
    {                                                                                                        \
#NAME, []( Op * op ) -> Parameter *                                                                  \
        { return static_cast<CLASS *>( op )->NAME##Parameter(); }, []( const Op *op ) -> const Parameter *   \
        { return static_cast<const CLASS *>( op )->NAME##Parameter(); }                                      \
    }

// Expands to comma-separated entries, so it can only stand inside a braced list. The inherited
// parameters come first because the op's own list is expected to start with them: a LensDistortOp
// row begins input, copyInput and only then filter.
#define TAVIK_MODIFY_OP_ACCESSORS( CLASS ) TAVIK_ACCESSOR( CLASS, input ), TAVIK_ACCESSOR( CLASS, copyInput )
#define TAVIK_CHANNEL_OP_ACCESSORS( CLASS )                                                                  \
    TAVIK_MODIFY_OP_ACCESSORS( CLASS ), TAVIK_ACCESSOR( CLASS, channels )

// The function returned makes a new T on each call, so nothing done to one op can leak into
// another check.
template <typename T> std::function<OpPtr()> maker()
{
    return [] { return OpPtr( new T ); };
}

// Must return a reference to one lasting map: the second test compares an iterator from one call
// with end() from another, which is only valid when both belong to the same container.
const std::map<Tavik::TypeId, OpAccessors> &opAccessors()
{
    // Built on the first call. std::map keeps the first of two equal keys, so a second row for the
    // same op would be dropped without a message.
    static const std::map<Tavik::TypeId, OpAccessors> table = {
        { ClampOp::staticTypeId(),
          { maker<ClampOp>(),
            { TAVIK_CHANNEL_OP_ACCESSORS( ClampOp ), TAVIK_ACCESSOR( ClampOp, min ),
              TAVIK_ACCESSOR( ClampOp, max ), TAVIK_ACCESSOR( ClampOp, enableMinTo ),
              TAVIK_ACCESSOR( ClampOp, minTo ), TAVIK_ACCESSOR( ClampOp, enableMaxTo ),
              TAVIK_ACCESSOR( ClampOp, maxTo ) } } },
        { SummedAreaOp::staticTypeId(),
          { maker<SummedAreaOp>(), { TAVIK_CHANNEL_OP_ACCESSORS( SummedAreaOp ) } } },
        { ImageThinner::staticTypeId(),
          { maker<ImageThinner>(),
            { TAVIK_CHANNEL_OP_ACCESSORS( ImageThinner ), TAVIK_ACCESSOR( ImageThinner, threshold ) } } },
        { LensDistortOp::staticTypeId(),
          { maker<LensDistortOp>(),
            { TAVIK_MODIFY_OP_ACCESSORS( LensDistortOp ), TAVIK_ACCESSOR( LensDistortOp, filter ),
              TAVIK_ACCESSOR( LensDistortOp, boundMode ), TAVIK_ACCESSOR( LensDistortOp, mode ),
              TAVIK_ACCESSOR( LensDistortOp, lensModel ) } } },
        { ImageCropOp::staticTypeId(),
          { maker<ImageCropOp>(),
            { TAVIK_MODIFY_OP_ACCESSORS( ImageCropOp ), TAVIK_ACCESSOR( ImageCropOp, cropBox ),
              TAVIK_ACCESSOR( ImageCropOp, matchDataWindow ), TAVIK_ACCESSOR( ImageCropOp, resetOrigin ),
              TAVIK_ACCESSOR( ImageCropOp, intersect ) } } },
        { LuminanceOp::staticTypeId(),
          { maker<LuminanceOp>(),
            { TAVIK_MODIFY_OP_ACCESSORS( LuminanceOp ), TAVIK_ACCESSOR( LuminanceOp, colorChannel ),
              TAVIK_ACCESSOR( LuminanceOp, redChannel ), TAVIK_ACCESSOR( LuminanceOp, greenChannel ),
              TAVIK_ACCESSOR( LuminanceOp, blueChannel ), TAVIK_ACCESSOR( LuminanceOp, weights ),
              TAVIK_ACCESSOR( LuminanceOp, luminanceChannel ),
              TAVIK_ACCESSOR( LuminanceOp, removeColorChannels ) } } },
        { ImageDiffOp::staticTypeId(),
          { maker<ImageDiffOp>(),
            { TAVIK_ACCESSOR( ImageDiffOp, imageA ), TAVIK_ACCESSOR( ImageDiffOp, imageB ),
              TAVIK_ACCESSOR( ImageDiffOp, maxError ), TAVIK_ACCESSOR( ImageDiffOp, skipMissingChannels ),
              TAVIK_ACCESSOR( ImageDiffOp, alignDisplayWindows ) } } },
        { HdrMergeOp::staticTypeId(),
          { maker<HdrMergeOp>(),
            { TAVIK_ACCESSOR( HdrMergeOp, inputImages ), TAVIK_ACCESSOR( HdrMergeOp, exposureStep ),
              TAVIK_ACCESSOR( HdrMergeOp, exposureAdjustment ), TAVIK_ACCESSOR( HdrMergeOp, windowing ) } } },
        { SplineToImage::staticTypeId(),
          { maker<SplineToImage>(),
            { TAVIK_ACCESSOR( SplineToImage, spline ), TAVIK_ACCESSOR( SplineToImage, resolution ) } } },
        { MedianCutSampler::staticTypeId(),
          { maker<MedianCutSampler>(),
            { TAVIK_ACCESSOR( MedianCutSampler, image ), TAVIK_ACCESSOR( MedianCutSampler, channelName ),
              TAVIK_ACCESSOR( MedianCutSampler, subdivisionDepth ),
              TAVIK_ACCESSOR( MedianCutSampler, projection ) } } },
        { EnvMapSampler::staticTypeId(),
          { maker<EnvMapSampler>(),
            { TAVIK_ACCESSOR( EnvMapSampler, image ), TAVIK_ACCESSOR( EnvMapSampler, subdivisionDepth ) } } },
        { ImageReader::staticTypeId(),
          { maker<ImageReader>(),
            { TAVIK_ACCESSOR( ImageReader, fileName ), TAVIK_ACCESSOR( ImageReader, channels ),
              TAVIK_ACCESSOR( ImageReader, rawChannels ), TAVIK_ACCESSOR( ImageReader, miplevel ),
              TAVIK_ACCESSOR( ImageReader, colorSpace ), TAVIK_ACCESSOR( ImageReader, subimage ),
              TAVIK_ACCESSOR( ImageReader, flatten ) } } },
        { ImageWriter::staticTypeId(),
          { maker<ImageWriter>(),
            { TAVIK_ACCESSOR( ImageWriter, object ), TAVIK_ACCESSOR( ImageWriter, fileName ),
              TAVIK_ACCESSOR( ImageWriter, channels ), TAVIK_ACCESSOR( ImageWriter, rawChannels ),
              TAVIK_ACCESSOR( ImageWriter, formatSettings ), TAVIK_ACCESSOR( ImageWriter, colorSpace ) } } },
        { DataInterleaveOp::staticTypeId(),
          { maker<DataInterleaveOp>(),
            { TAVIK_ACCESSOR( DataInterleaveOp, data ), TAVIK_ACCESSOR( DataInterleaveOp, targetType ) } } },
        { ObjectReader::staticTypeId(),
          { maker<ObjectReader>(), { TAVIK_ACCESSOR( ObjectReader, fileName ) } } },
        { ObjectWriter::staticTypeId(),
          { maker<ObjectWriter>(),
            { TAVIK_ACCESSOR( ObjectWriter, object ), TAVIK_ACCESSOR( ObjectWriter, fileName ) } } },
    };
    return table;
}

// The registered op types that cannot be made on their own; their parameters are checked through
// every op derived from them.
const std::set<Tavik::TypeId> &abstractOps()
{
    // An id listed here satisfies the first test without a row and is passed over by the second,
    // so an op that can be made belongs in the table instead.
    static const std::set<Tavik::TypeId> ids = { ModifyOp::staticTypeId(), Reader::staticTypeId(),
                                                 Writer::staticTypeId(), ChannelOp::staticTypeId(),
                                                 WarpOp::staticTypeId() };
    return ids;
}

// The list must hold indirect descendants as well, such as ClampOp, which sits below ChannelOp and
// ModifyOp. Op itself must not be in it, as it has neither a row nor a place among the abstract
// ops.
std::vector<Tavik::TypeId> registeredOps()
{
    std::vector<Tavik::TypeId> ids;
    RunTimeTyped::derivedTypeIds( Op::staticTypeId(), ids );
    return ids;
}

} // namespace

TEST( ParameterAccessorsTest, EveryRegisteredOpHasARowOfAccessors )
{
    const std::vector<Tavik::TypeId> ids = registeredOps();
    // With an empty registry the loop below would check nothing and the test would pass.
    ASSERT_FALSE( ids.empty() );
    for ( Tavik::TypeId id : ids )
    {
        // EXPECT rather than ASSERT, so one run names all the ops that lack a row.
        EXPECT_TRUE( opAccessors().count( id ) || abstractOps().count( id ) )
            << RunTimeTyped::typeNameFromTypeId( id ) << " (" << id << ") has no row of accessors";
    }
    // The opposite direction: a row whose class does not have Op among its registered ancestors
    // would never be reached by the second test, which walks the registry and not the table.
    for ( const auto &row : opAccessors() )
    {
        EXPECT_TRUE( RunTimeTyped::inheritsFrom( row.first, Op::staticTypeId() ) )
            << RunTimeTyped::typeNameFromTypeId( row.first ) << " is in the table but not a registered op";
    }
}

TEST( ParameterAccessorsTest, EachParameterIsTheObjectItsAccessorReturns )
{
    for ( Tavik::TypeId id : registeredOps() )
    {
        auto row = opAccessors().find( id );
        // The abstract bases come through here as well, and for them having no row is correct.
        if ( row == opAccessors().end() )
        {
            continue; // reported above
        }
        // Owns the op for the whole iteration, which keeps the raw parameter pointers compared
        // below valid.
        const OpPtr op = row->second.make();
        const std::string typeName = op->typeName();
        // Has to come before any getter runs: it shows that the maker built the class the row is
        // filed under. A mismatch ends the whole test, so the ops after it are not checked in that
        // run.
        ASSERT_EQ( op->typeId(), id ) << typeName;

        std::vector<std::string> names;
        for ( const ParameterPtr &parameter : op->parameters()->orderedParameters() )
        {
            names.push_back( parameter->name() );
        }
        // The lookups below only prove that each row entry exists in the op. Comparing the two
        // name lists afterwards finds the rest: leave rawChannels out of the ImageWriter row and
        // every lookup still succeeds, but the lists differ.
        std::vector<std::string> rowNames;
        for ( const Accessor &accessor : row->second.accessors )
        {
            rowNames.push_back( accessor.name );
            const Parameter *byName = op->parameters()->parameter( accessor.name );
            // Without this, a missing parameter and an accessor returning null would compare
            // equal.
            ASSERT_NE( byName, nullptr ) << typeName << " has no parameter \"" << accessor.name << "\"";
            // Compares addresses, not values: an accessor returning an equal copy or a different
            // parameter of the same type fails.
            EXPECT_EQ( accessor.get( op.get() ), byName )
                << typeName << "::" << accessor.name << "Parameter()";
            EXPECT_EQ( accessor.getConst( op.get() ), byName )
                << typeName << "::" << accessor.name << "Parameter() const";
        }
        // Every parameter, in the documented order, has its accessor.
        EXPECT_EQ( rowNames, names ) << typeName;
    }
}

TEST( ParameterAccessorsTest, EarlierNamesReachTheSameParameters )
{
    // Accessors named before the house rule stay; they are the same objects as the ones named after
    // the parameter.
    ModifyOpPtr crop = new ImageCropOp;
    // ModifyOp cannot be made on its own, so its accessors are reached through a derived op;
    // ClampOp serves ChannelOp in the same way below.
    EXPECT_EQ( crop->copyParameter(), crop->copyInputParameter() );
    ChannelOpPtr clamp = new ClampOp;
    EXPECT_EQ( clamp->channelNamesParameter(), clamp->channelsParameter() );
    LensDistortOpPtr lens = new LensDistortOp;
    EXPECT_EQ( lens->lensParameter(), lens->lensModelParameter() );
    ImageReaderPtr reader = new ImageReader;
    EXPECT_EQ( reader->channelNamesParameter(), reader->channelsParameter() );
    // These two accessors differ only in the case of one letter; the parameter itself is named
    // miplevel.
    EXPECT_EQ( reader->mipLevelParameter(), reader->miplevelParameter() );
    ImageWriterPtr writer = new ImageWriter;
    EXPECT_EQ( writer->channelNamesParameter(), writer->channelsParameter() );
}
