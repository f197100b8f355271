// Every op that shares its work among threads gives, at every thread count, bit for bit the result it
// gives on one thread: inputs of odd sizes and offset windows, so that pieces of work end mid-row and
// mid-block, at counts 1, 2, 3 and every core.
#include "Tavik/CompoundObject.h"
#include "Tavik/ObjectVector.h"
#include "Tavik/SimpleTypedData.h"
#include "Tavik/SplineData.h"
#include "Tavik/Threads.h"
#include "Tavik/VectorTypedData.h"
#include "TavikImage/ClampOp.h"
#include "TavikImage/ColorAlgo.h"
#include "TavikImage/EnvMapSampler.h"
#include "TavikImage/Font.h"
#include "TavikImage/HdrMergeOp.h"
#include "TavikImage/ImageCropOp.h"
#include "TavikImage/ImageDiffOp.h"
#include "TavikImage/ImageDisplayDriver.h"
#include "TavikImage/ImagePrimitive.h"
#include "TavikImage/ImageReader.h"
#include "TavikImage/ImageThinner.h"
#include "TavikImage/ImageWriter.h"
#include "TavikImage/LensDistortOp.h"
#include "TavikImage/LuminanceOp.h"
#include "TavikImage/MedianCutSampler.h"
#include "TavikImage/SplineToImage.h"
#include "TavikImage/SummedAreaOp.h"
#include "TavikImage/WarpOp.h"

#include "TavikImage/ImageFileTestSupport.h"

#include "helpers/CappedProcess.h"

#include <gtest/gtest.h>

#include <tbb/parallel_for.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace Tavik;
using namespace TavikImage;
using namespace Imath;

namespace
{

// Both corners of an Imath box count as inside, hence the `- 1`: the window runs from (-7, 3) to
// (509, 265), which is 517 by 263 pixels. Both sizes are odd, so an even split into rows or blocks
// leaves a remainder. Against the display window it sticks out by 7 columns on the left and 10 on
// the right, and leaves the first three display rows without data.
const Box2i g_dataWindow( V2i( -7, 3 ), V2i( -7 + 517 - 1, 3 + 263 - 1 ) );
const Box2i g_displayWindow( V2i( 0, 0 ), V2i( 499, 299 ) );

// Random values in [lo, hi), with a few NaNs and negative zeros when `specials` is on.
std::vector<float> values( size_t n, unsigned seed, float lo, float hi, bool specials = false )
{
    // A fixed seed gives the same sequence on every call, so each run of a case rebuilds the input
    // that the one-thread run had. Seeding from a clock or a device would make every comparison
    // below meaningless.
    std::mt19937 random( seed );
    std::uniform_real_distribution<float> uniform( lo, hi );
    std::vector<float> v( n );
    for ( size_t i = 0; i < n; ++i )
    {
        // A draw is made even for an index that is then overwritten, so switching `specials` on
        // leaves all the other values as they were.
        v[i] = uniform( random );
        if ( specials && i % 1009 == 0 )
        {
            // Multiples of 1009 alternate in parity: index 0 gets -0.0, 1009 a NaN, 2018 -0.0
            // again. A channel of g_dataWindow has 135971 values, of which 68 become negative
            // zeros and 67 NaNs.
            v[i] = i % 2 ? std::nanf( "" ) : -0.0f;
        }
    }
    return v;
}

ImagePrimitivePtr rgbImage( unsigned seed, const Box2i &dataWindow = g_dataWindow, bool specials = true,
                            float lo = -0.25f, float hi = 1.5f )
{
    ImagePrimitivePtr image = new ImagePrimitive( dataWindow, g_displayWindow );
    const size_t n = image->channelSize();
    const char *names[] = { "R", "G", "B", "A" };
    for ( int c = 0; c < 4; ++c )
    {
        // Each channel takes the next seed, so one image uses up `seed` to `seed + 3`. Callers
        // that want unrelated images must keep their seeds at least four apart, as hdrMerge() does
        // with 100, 110 and 120.
        image->createChannel<float>( names[c] )->writable() =
            values( n, seed + unsigned( c ), lo, hi, specials );
    }
    return image;
}

// `handled` is set as soon as `a` proves to hold a T, whatever the comparison then gives. The
// caller needs it to tell "this type, but different" from "not this type, try the next", since
// both return false.
template <typename T> bool sameVector( const Data *a, const Data *b, bool &handled )
{
    const T *x = runTimeCast<const T>( a );
    if ( !x )
    {
        return false;
    }
    handled = true;
    const T *y = runTimeCast<const T>( b );
    // Bytes are compared because float equality would be wrong both ways here: a NaN never equals
    // itself, so equal results would fail, and -0.0 equals 0.0, so a changed sign would pass.
    return y && x->readable().size() == y->readable().size() &&
           std::memcmp( x->readable().data(), y->readable().data(),
                        x->readable().size() * sizeof( typename T::ValueType::value_type ) ) == 0;
}

// Bit for bit equality of the results the ops make: images, compounds of vectors, single values.
::testing::AssertionResult sameBits( const Object *a, const Object *b )
{
    // A null on either side counts as a difference, so an op that returns nothing fails its case.
    // The equal type ids are also what the static_casts further down rely on.
    if ( !a || !b || a->typeId() != b->typeId() )
    {
        return ::testing::AssertionFailure() << "types differ";
    }
    if ( const ImagePrimitive *x = runTimeCast<const ImagePrimitive>( a ) )
    {
        const ImagePrimitive *y = static_cast<const ImagePrimitive *>( b );
        // With equal channel counts, finding every channel of `x` in `y` proves that the two sets
        // of names are the same; without the count, an extra channel in `y` would go unnoticed.
        if ( x->getDataWindow() != y->getDataWindow() || x->getDisplayWindow() != y->getDisplayWindow() ||
             x->channels.size() != y->channels.size() )
        {
            return ::testing::AssertionFailure() << "windows or channel sets differ";
        }
        for ( const auto &channel : x->channels )
        {
            auto it = y->channels.find( channel.first );
            if ( it == y->channels.end() )
            {
                return ::testing::AssertionFailure() << "channel " << channel.first << " missing";
            }
            const ::testing::AssertionResult same = sameBits( channel.second.get(), it->second.get() );
            if ( !same )
            {
                return ::testing::AssertionFailure() << "channel " << channel.first << ": " << same.message();
            }
        }
        return ::testing::AssertionSuccess();
    }
    if ( const CompoundObject *x = runTimeCast<const CompoundObject>( a ) )
    {
        const CompoundObject *y = static_cast<const CompoundObject *>( b );
        if ( x->members().size() != y->members().size() )
        {
            return ::testing::AssertionFailure() << "member counts differ";
        }
        for ( const auto &member : x->members() )
        {
            auto it = y->members().find( member.first );
            // Members are compared by recursion, so a compound may hold images, as the one from
            // writeAndRead() does. The inner message is dropped: a differing channel is reported
            // only as its member's name.
            if ( it == y->members().end() || !sameBits( member.second.get(), it->second.get() ) )
            {
                return ::testing::AssertionFailure() << "member " << member.first.string() << " differs";
            }
        }
        return ::testing::AssertionSuccess();
    }
    const Data *x = runTimeCast<const Data>( a );
    const Data *y = runTimeCast<const Data>( b );
    bool handled = false;
    // The chain stops at the first type that matches with equal bytes. When the type matches but
    // the bytes differ, the remaining calls find other types and return false, while `handled`
    // stays true and leads to the failure below.
    const bool same =
        sameVector<FloatVectorData>( x, y, handled ) || sameVector<HalfVectorData>( x, y, handled ) ||
        sameVector<IntVectorData>( x, y, handled ) || sameVector<UIntVectorData>( x, y, handled ) ||
        sameVector<UCharVectorData>( x, y, handled ) || sameVector<V2fVectorData>( x, y, handled ) ||
        sameVector<V3fVectorData>( x, y, handled ) || sameVector<Color3fVectorData>( x, y, handled ) ||
        sameVector<Box2iVectorData>( x, y, handled );
    if ( handled )
    {
        return same ? ::testing::AssertionSuccess() : ::testing::AssertionFailure() << "values differ";
    }
    // Only types outside the list above get here, and they are compared just as strictly as their
    // own isEqualTo() does it. A new op whose result holds another vector type should have that
    // type added to the list, to keep the comparison bitwise.
    return a->isEqualTo( b ) ? ::testing::AssertionSuccess()
                             : ::testing::AssertionFailure() << "values differ";
}

// Sets the thread count for its lifetime.
struct ThreadCount
{
    explicit ThreadCount( int count ) { setThreads( count ); }
    // The destructor sets 0 and not the count that was in force before. Guards therefore don't
    // nest: once an inner one ends, the outer one's count is gone, so an inner guard belongs at
    // the very end of the outer one's work.
    ~ThreadCount() { setThreads( 0 ); }
};

// A warp without a table: every position comes from warp(), called from several threads.
class SwirlWarpOp : public WarpOp
{
public:
    TAVIK_DECLARE_RUNTIMETYPED( SwirlWarpOp, 99960, WarpOp )
    SwirlWarpOp() : WarpOp( "A swirl for tests." ) {}

protected:
    Box2i warpedDataWindow( const Box2i &w ) const override
    {
        // For g_dataWindow this gives (-12, 0) to (518, 269), or 531 by 270 pixels, so the output
        // is split into different pieces than the input would be.
        return Box2i( w.min - V2i( 5, 3 ), w.max + V2i( 9, 4 ) );
    }
    V2f warp( const V2f &p ) const override
    {
        // The result depends on `p` alone and no member is touched, so calls from several threads
        // can't affect one another. The angle grows with the position: at (100, 50) it is 0.2
        // radians and the point goes to about (91.32, 67.37). Such fractional positions give the
        // filter something to do.
        const float a = 0.001f * ( p.x + 2.0f * p.y );
        return V2f( p.x * std::cos( a ) - p.y * std::sin( a ) + 3.25f,
                    p.x * std::sin( a ) + p.y * std::cos( a ) - 1.5f );
    }
};

ObjectPtr warp( int filter, int bound )
{
    WarpOpPtr op = new SwirlWarpOp;
    op->inputParameter()->setValue( rgbImage( 40 ) );
    op->filterParameter()->setNumericValue( filter );
    op->parameters()->parameter<IntParameter>( "boundMode" )->setNumericValue( bound );
    return op->operate();
}

ObjectPtr lens( int mode )
{
    // The model travels as a plain compound: the name of the lens model and its coefficients are
    // looked up by key, so the spelling of the keys matters.
    CompoundObjectPtr model = new CompoundObject;
    model->members()["lensModel"] = new StringData( "BrownConrady" );
    model->members()["k1"] = new DoubleData( -0.15 );
    model->members()["k2"] = new DoubleData( 0.02 );
    LensDistortOpPtr op = new LensDistortOp;
    op->inputParameter()->setValue( rgbImage( 50 ) );
    op->lensParameter()->setValue( model );
    op->parameters()->parameter<IntParameter>( "mode" )->setNumericValue( mode );
    op->parameters()->parameter<IntParameter>( "boundMode" )->setNumericValue( WarpOp::SetToBlack );
    return op->operate();
}

ObjectPtr crop( bool matchDataWindow )
{
    ImageCropOpPtr op = new ImageCropOp;
    op->inputParameter()->setValue( rgbImage( 60 ) );
    // The box starts at row -20 while the input's data starts at row 3, so its first 23 rows have
    // no source pixels. In x, 11 to 407 lies wholly inside the data.
    op->cropBoxParameter()->setTypedValue( Box2i( V2i( 11, -20 ), V2i( 407, 201 ) ) );
    op->matchDataWindowParameter()->setTypedValue( matchDataWindow );
    return op->operate();
}

ObjectPtr summedArea()
{
    SummedAreaOpPtr op = new SummedAreaOp;
    // Specials are off because a NaN stays in a running sum: a single one would turn every table
    // entry below and to the right of it into NaN and hide differences there.
    op->inputParameter()->setValue( rgbImage( 70, g_dataWindow, false, 0.0f, 1.0f ) );
    op->channelNamesParameter()->setTypedValue( { "R", "G" } );
    return op->operate();
}

// The table of other element types, through the op's functor: half rounds on every addition and
// unsigned wraps, so any change of order shows.
template <typename T> ObjectPtr summedAreaOf()
{
    const Box2i window( V2i( 2, -1 ), V2i( 2 + 613 - 1, -1 + 211 - 1 ) );
    ImagePrimitivePtr image = new ImagePrimitive( window, window );
    std::vector<T> &v = image->createChannel<T>( "V" )->writable();
    for ( size_t i = 0; i < v.size(); ++i )
    {
        if constexpr ( std::is_same<T, half>::value )
        {
            // Values go from 0 to 1.5 in steps of 0.125, and 13 of them add up to 9.75. A row's
            // running sum passes 256 after about 345 of its 613 pixels; from there a half can only
            // step by 0.25, so additions start to round.
            v[i] = half( float( i % 13 ) * 0.125f );
        }
        else
        {
            // The product is shifted and cut to T, which spreads the values widely: index 1 gives
            // 20737779. Added up in order, the first 21 values already exceed 32 bits and wrap.
            v[i] = T( ( i * 2654435761u ) >> 7 );
        }
    }
    SummedAreaOp::SumArea sumArea( window );
    // The functor gets the channel's own data, so the image returned below holds the table and no
    // longer the input. The cast holds because createChannel<T>() made this channel a few lines
    // up.
    sumArea( static_cast<TypedData<std::vector<T>> *>( image->channels["V"].get() ) );
    return image;
}

ObjectPtr thinning()
{
    // Blobs and bars that take several passes to thin.
    ImagePrimitivePtr image = new ImagePrimitive( g_dataWindow, g_displayWindow );
    std::vector<float> &y = image->createChannel<float>( "Y" )->writable();
    // size() is max minus min, 516 by 262 here, so one is added on each axis to count the pixels.
    const int w = g_dataWindow.size().x + 1, h = g_dataWindow.size().y + 1;
    for ( int j = 0; j < h; ++j )
    {
        for ( int i = 0; i < w; ++i )
        {
            const float dx = float( i % 97 ) - 48.0f, dy = float( j % 71 ) - 35.0f;
            // Each cell of 97 by 71 pixels holds a disc of radius 30 around (48, 35). The bars are
            // 9 rows high and repeat every 63 rows: rows 27 to 35, where j / 9 is 3, then 90 to
            // 98. They cross the full width and run into discs, and any split by rows cuts through
            // shapes.
            y[size_t( i + w * j )] = dx * dx + dy * dy < 900.0f || ( j / 9 ) % 7 == 3 ? 1.0f : 0.0f;
        }
    }
    ImageThinnerPtr op = new ImageThinner;
    op->inputParameter()->setValue( image );
    op->channelNamesParameter()->setTypedValue( { "Y" } );
    return op->operate();
}

ObjectPtr luminance( bool halfChannels )
{
    ImagePrimitivePtr image = rgbImage( 80 );
    if ( halfChannels )
    {
        for ( const char *name : { "R", "G", "B" } )
        {
            const std::vector<float> &f = image->getChannel<float>( name )->readable();
            // `f` refers to the float data that this assignment releases. The half vector is
            // complete before the channel is replaced, so `f` must not be used after this line.
            // "A" stays float, which gives an image of mixed types.
            image->channels[name] = new HalfVectorData( std::vector<half>( f.begin(), f.end() ) );
        }
    }
    LuminanceOpPtr op = new LuminanceOp;
    op->inputParameter()->setValue( image );
    return op->operate();
}

ObjectPtr diff( float maxError )
{
    ImagePrimitivePtr a = rgbImage( 90, g_dataWindow, false );
    // The same seed fills rows of 512 instead of 517, so equal values end up at different
    // positions: the first one is at (-7, 3) in `a` and at (-4, 4) in `b`. Any two values are less
    // than 1.75 apart, well under the tolerance of 10 in one case and, for most pixels, over the
    // 0.01 in the other.
    ImagePrimitivePtr b =
        rgbImage( 90, Box2i( g_dataWindow.min + V2i( 3, 1 ), g_dataWindow.max - V2i( 2, 5 ) ), false );
    // A half channel that is 0.5 throughout in both images adds a second element type, one where
    // the pixels do agree.
    a->channels["H"] = new HalfVectorData( std::vector<half>( a->channelSize(), half( 0.5f ) ) );
    b->channels["H"] = new HalfVectorData( std::vector<half>( b->channelSize(), half( 0.5f ) ) );
    ImageDiffOpPtr op = new ImageDiffOp;
    op->parameters()->parameter<ImagePrimitiveParameter>( "imageA" )->setValue( a );
    op->parameters()->parameter<ImagePrimitiveParameter>( "imageB" )->setValue( b );
    op->parameters()->parameter<FloatParameter>( "maxError" )->setNumericValue( maxError );
    return op->operate();
}

ObjectPtr hdrMerge()
{
    ObjectVectorPtr images = new ObjectVector;
    for ( unsigned k = 0; k < 3; ++k )
    {
        // The three images are unrelated noise and not exposures of one scene. The test asks only
        // for repeatable results, not for a sensible picture.
        images->members().push_back( rgbImage( 100 + 10 * k, g_dataWindow, false, 0.0f, 1.0f ) );
    }
    HdrMergeOpPtr op = new HdrMergeOp;
    op->inputImagesParameter()->setValue( images );
    return op->operate();
}

ObjectPtr splineRamp()
{
    SplinefColor3f spline( CubicBasisf::catmullRom() );
    spline.points.insert( std::make_pair( 0.0f, Color3f( 0.0f ) ) );
    // A Catmull-Rom segment runs only between the middle two of its four points, so the first and
    // last points go in twice to let the curve reach them. The five entries make two segments, 0
    // to 0.3 and 0.3 to 1.
    spline.points.insert( std::make_pair( 0.0f, Color3f( 0.0f ) ) );
    spline.points.insert( std::make_pair( 0.3f, Color3f( 1.0f, 0.2f, 0.1f ) ) );
    spline.points.insert( std::make_pair( 1.0f, Color3f( 0.25f, 0.5f, 1.0f ) ) );
    spline.points.insert( std::make_pair( 1.0f, Color3f( 0.25f, 0.5f, 1.0f ) ) );
    SplineToImagePtr op = new SplineToImage;
    op->splineParameter()->setValue( new SplinefColor3fData( spline ) );
    op->resolutionParameter()->setTypedValue( V2i( 37, 1001 ) );
    return op->operate();
}

ObjectPtr medianCut( int projection )
{
    ImagePrimitivePtr image = rgbImage( 110, g_dataWindow, false, 0.0f, 4.0f );
    // rgbImage() makes no "Y", so the red data serves as one. Both names then refer to the same
    // object, and a write through one would show in the other.
    image->channels["Y"] = image->channels["R"];
    MedianCutSamplerPtr op = new MedianCutSampler;
    op->imageParameter()->setValue( image );
    op->subdivisionDepthParameter()->setNumericValue( 7 );
    op->projectionParameter()->setNumericValue( projection );
    return op->operate();
}

ObjectPtr environmentLights()
{
    EnvMapSamplerPtr op = new EnvMapSampler;
    op->imageParameter()->setValue( rgbImage( 120, g_dataWindow, false, 0.0f, 8.0f ) );
    op->subdivisionDepthParameter()->setNumericValue( 6 );
    return op->operate();
}

ObjectPtr colourTransform()
{
    ImagePrimitivePtr image = rgbImage( 130, g_dataWindow, false, 0.0f, 1.0f );
    // The image is transformed in place, so input and result are one object; each run has to start
    // from a newly built image.
    ColorAlgo::transformImage( image.get(), "linear", "sRGB" );
    return image;
}

ObjectPtr displayDriver()
{
    const Box2i dataWindow( V2i( 3, 5 ), V2i( 3 + 301 - 1, 5 + 203 - 1 ) );
    ImageDisplayDriverPtr driver = new ImageDisplayDriver( Box2i( V2i( 0 ), V2i( 639, 479 ) ), dataWindow,
                                                           { "R", "G", "B", "A", "Z" }, nullptr );
    // Buckets of odd sizes, the last ones overlapping earlier ones.
    unsigned seed = 1;
    // Steps of 77 and 61 give four columns and four rows of buckets. A full bucket is 91 by 71
    // pixels and so overlaps its right neighbour by 14 columns and the one below by 10 rows; those
    // in the last column are 70 wide and those in the last row 20 high.
    for ( int y = dataWindow.min.y; y <= dataWindow.max.y; y += 61 )
    {
        for ( int x = dataWindow.min.x; x <= dataWindow.max.x; x += 77 )
        {
            const Box2i box( V2i( x, y ), V2i( std::min( x + 90, dataWindow.max.x ),
                                               std::min( y + 70, dataWindow.max.y ) ) );
            // Five floats per pixel, one for each channel named above: the first bucket has 91 *
            // 71 * 5 = 32305.
            const size_t n = size_t( box.size().x + 1 ) * size_t( box.size().y + 1 ) * 5;
            // Every bucket has its own seed, so overlapping buckets disagree about the pixels they
            // share, and a change in which one ends on top would show.
            const std::vector<float> data = values( n, seed++, 0.0f, 1.0f );
            driver->imageData( box, data.data(), n );
        }
    }
    return driver->image()->copy();
}

ObjectPtr glyphAtlas()
{
    FontPtr font = new Font( "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf" );
    font->setResolution( 61 );
    return font->image();
}

// Written and read at the count in force: the file's pixels, as read back on one thread, and what the
// reader made of them.
ObjectPtr writeAndRead( const std::string &extension )
{
    // The thread count is part of the directory name, so the file from the one-thread run isn't
    // overwritten by the run at 2 or 3 threads.
    const std::string file = ImageFileTest::scratchDirectory( "ParallelOpsTest-" + extension + "-" +
                                                              std::to_string( threads() ) ) +
                             "/image." + extension;
    ImagePrimitivePtr image = rgbImage( 140, g_dataWindow, false, 0.0f, 1.0f );
    ImageWriterPtr writer = new ImageWriter( image, file );
    writer->write();
    ImageReaderPtr reader = new ImageReader( file );
    ObjectPtr read = reader->read();
    CompoundObjectPtr both = new CompoundObject;
    // Keeping both readings tells the two halves apart. If the writer depends on the thread count,
    // "file" differs from the expected result; if only the reader does, "file" agrees and "read"
    // alone differs.
    both->members()["read"] = read;
    {
        // This guard runs inside the test's own and leaves the count at 0 when it ends, so
        // everything that needs the caller's count has to come before it.
        ThreadCount one( 1 );
        both->members()["file"] = ImageReaderPtr( new ImageReader( file ) )->read();
    }
    return both;
}

struct Case
{
    // Also the last part of the test's name in GoogleTest, so it must be unique and made of
    // letters, digits and underscores only.
    const char *name;
    // Builds its input afresh, runs the op and returns the result. The host loop test calls it
    // from several tasks at once, so it must not write to anything the calls share.
    std::function<ObjectPtr()> run;
};

// A case added here runs in both parameterised tests. One that can't run several times at once
// also needs its name in the skip list of the host loop test.
const Case g_cases[] = {
    { "clamp",
      []
      {
          ClampOpPtr op = new ClampOp;
          op->inputParameter()->setValue( rgbImage( 10 ) );
          op->minParameter()->setNumericValue( 0.1f );
          op->maxParameter()->setNumericValue( 0.9f );
          return op->operate();
      } },
    { "cropMatched", [] { return crop( true ); } },
    { "cropToData", [] { return crop( false ); } },
    { "luminanceFloat", [] { return luminance( false ); } },
    { "luminanceHalf", [] { return luminance( true ); } },
    { "diffSame", [] { return diff( 10.0f ); } },
    { "diffDiffers", [] { return diff( 0.01f ); } },
    { "hdrMerge", hdrMerge },
    { "summedArea", summedArea },
    { "summedAreaHalf", summedAreaOf<half> },
    { "summedAreaUInt", summedAreaOf<unsigned> },
    { "thinning", thinning },
    { "warpBilinearClamp", [] { return warp( WarpOp::Bilinear, WarpOp::Clamp ); } },
    { "warpNoneBlack", [] { return warp( WarpOp::None, WarpOp::SetToBlack ); } },
    { "lensUndistort", [] { return lens( 0 ); } },
    { "lensDistort", [] { return lens( 1 ); } },
    { "splineRamp", splineRamp },
    { "medianCutLatLong", [] { return medianCut( MedianCutSampler::LatLong ); } },
    { "medianCutRectilinear", [] { return medianCut( MedianCutSampler::Rectilinear ); } },
    { "environmentLights", environmentLights },
    { "colourTransform", colourTransform },
    { "displayDriver", displayDriver },
    { "glyphAtlas", glyphAtlas },
    { "exr", [] { return writeAndRead( "exr" ); } },
    { "tiff", [] { return writeAndRead( "tif" ); } },
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Case.
// Without it a failure would print the raw bytes of the struct.
void PrintTo( const Case &c, std::ostream *os )
{
    *os << c.name;
}

class ParallelOpsTest : public ::testing::TestWithParam<Case>
{
};

TEST_P( ParallelOpsTest, SameBitsAtEveryThreadCount )
{
    const Case &c = GetParam();
    ObjectPtr expected;
    {
        ThreadCount one( 1 );
        expected = c.run();
    }
    // Stops here with one clear failure; otherwise the null would be reported again at every count
    // as differing types.
    ASSERT_TRUE( expected );
    // On a machine with two or three cores the last count repeats an earlier one, which costs time
    // but does no harm.
    for ( int count : { 2, 3, defaultThreads() } )
    {
        ThreadCount threadCount( count );
        EXPECT_TRUE( sameBits( c.run().get(), expected.get() ) ) << c.name << " at " << count << " threads";
    }
}

// A host's TBB loop runs ops in its tasks: they share the host's threads and give the one-thread
// results.
TEST_P( ParallelOpsTest, SameBitsInsideAHostsParallelLoop )
{
    const Case &c = GetParam();
    // These names must match those in g_cases. For the two file formats there is a further reason:
    // the scratch path depends only on the extension and the thread count, so the four tasks would
    // all write the same file.
    if ( std::string( c.name ) == "exr" || std::string( c.name ) == "tiff" ||
         std::string( c.name ) == "glyphAtlas" || std::string( c.name ) == "colourTransform" )
    {
        // Files, fonts and colour configurations have their own tests; a host loop adds nothing there.
        GTEST_SKIP();
    }
    ObjectPtr expected;
    {
        ThreadCount one( 1 );
        expected = c.run();
    }
    ThreadCount all( 0 );
    // Sized before the loop so that each task assigns only its own element: no lock is needed and
    // nothing is reallocated while tasks run. The comparison waits until the loop has ended and
    // runs on the test's own thread.
    std::vector<ObjectPtr> results( 4 );
    tbb::parallel_for( 0, 4, [&]( int i ) { results[size_t( i )] = c.run(); } );
    for ( const ObjectPtr &result : results )
    {
        EXPECT_TRUE( sameBits( result.get(), expected.get() ) ) << c.name;
    }
}

// The last argument replaces GoogleTest's running index with the case name, as in
// Ops/ParallelOpsTest.SameBitsAtEveryThreadCount/clamp, so one op can be picked with a filter.
INSTANTIATE_TEST_SUITE_P( Ops, ParallelOpsTest, ::testing::ValuesIn( g_cases ),
                          []( const ::testing::TestParamInfo<Case> &info )
                          { return std::string( info.param.name ); } );

// A count above what the process can start (here: an address space with room for about a hundred
// thread stacks) still writes and reads files, through OpenImageIO's and OpenEXR's pools sized from
// the setting, and leaves the process able to end cleanly. Run in a fresh process of its own, this
// test alone, so that the cap meets no threads started before it.
TEST( ParallelOpsCappedTest, ACountAboveWhatCanStartStillWritesAndReads )
{
    // The variable named here and the one asked for below must be the same. Otherwise the fresh
    // process wouldn't recognise itself and would take the launching branch again.
    const char *marker = "TAVIK_PARALLEL_OPS_TEST_CAPPED=1";
    if ( std::getenv( "TAVIK_PARALLEL_OPS_TEST_CAPPED" ) )
    {
        const std::string file = ImageFileTest::scratchDirectory( "ParallelOpsTest-capped" ) + "/image.exr";
        CappedProcess::capAddressSpace( 1024 );
        // A fatal assertion inside a helper returns only from that helper, so the test has to ask
        // and leave by itself; going on without the cap would prove nothing.
        if ( HasFatalFailure() )
        {
            return;
        }
        // Set after the cap, and about six times what fits under it. No guard puts it back, as the
        // process runs this test alone and then ends.
        setThreads( 600 );
        ImagePrimitivePtr image = rgbImage( 140, g_dataWindow, false, 0.0f, 1.0f );
        CappedProcess::step( ( "writing " + file ).c_str(),
                             [&] { ImageWriterPtr( new ImageWriter( image, file ) )->write(); } );
        ObjectPtr read;
        CappedProcess::step( ( "reading " + file ).c_str(),
                             [&] { read = ImageReaderPtr( new ImageReader( file ) )->read(); } );
        ASSERT_TRUE( read ) << "nothing read from " << file;
        // Only the window is checked, as a sign that the file was read as an image; the "exr" case
        // compares the pixels of the same input.
        EXPECT_EQ( runTimeCast<ImagePrimitive>( read )->getDataWindow(), g_dataWindow );
        return;
    }
    // Reached only in the first process, where the variable isn't set; the work above is done in
    // the one started here.
    CappedProcess::runCurrentTestAgain( marker );
}

} // namespace
