#include "TavikImage/HdrMergeOp.h"

#include "Tavik/MemoryAdvice.h"
#include "Tavik/Threads.h"
#include "Tavik/UninitialisedVector.h"

#include "Tavik/CompoundObject.h"
#include "Tavik/ObjectVector.h"
#include "TavikImage/ImagePrimitive.h"

#include <Imath/half.h>

#include <algorithm>
#include <cstdint>
#include <cmath>
#include <vector>

using namespace Tavik;
using namespace TavikImage;
using namespace Imath;

static RunTimeTypedDescription<HdrMergeOp> g_hdrMergeOpDescription;

// The weights are selects between values computed in full, which can trap no more than the
// arithmetic already does; telling the compiler so lets it vectorise the loops below. Where the
// processor has AVX2 the merge runs in a build of its own for it, twice as wide; it performs the same
// operations (no fused multiply-adds), so the results are identical.
#if defined( __GNUC__ ) && !defined( __clang__ )
#pragma GCC optimize( "no-trapping-math" )
#endif
// Not under ThreadSanitizer: the clones' resolver runs while the library is relocated, before the
// sanitizer's runtime is ready for the instrumented code it calls.
#if defined( __GNUC__ ) && !defined( __clang__ ) && defined( __x86_64__ ) && !defined( __SANITIZE_THREAD__ )
#define TAVIK_MERGE_TARGETS __attribute__( ( target_clones( "avx2", "default" ) ) )
#else
#define TAVIK_MERGE_TARGETS
#endif

namespace
{

// The window of intensities an image counts in, with the widths of its two transition zones.
struct Window
{
    float w0, lowWidth, w2, highWidth;
};

inline float smoothStep( float t )
{
    return ( t * t ) * ( 3.0f - 2.0f * t );
}

// The ratio clamped to [0, 1], NaN going to 0. The smooth step is exactly 0 and 1 at the ends, so
// stepping the clamped ratio gives the weight's flat parts too, without branches.
inline float unitClamp( float t )
{
    const float upper = t > 1.0f ? 1.0f : t;
    return upper > 0.0f ? upper : 0.0f;
}

// Adds one image's weighted, exposure-scaled colour and its weight to the sums.
template <typename T, bool FadeHighlights>
inline __attribute__( ( always_inline ) ) void
accumulate( const T *__restrict r, const T *__restrict g, const T *__restrict b, float *__restrict sumR,
            float *__restrict sumG, float *__restrict sumB, float *__restrict sumWeight, size_t count,
            float multiplier, const Window window )
{
    for ( size_t i = 0; i < count; ++i )
    {
        const float rv = r[i];
        const float gv = g[i];
        const float bv = b[i];
        const float v = ( ( rv + gv ) + bv ) / 3.0f;

        float weight = smoothStep( unitClamp( ( v - window.w0 ) / window.lowWidth ) );
        if ( FadeHighlights )
        {
            weight = weight * ( 1.0f - smoothStep( unitClamp( ( v - window.w2 ) / window.highWidth ) ) );
        }

        const float c = multiplier * weight;
        sumR[i] += rv * c;
        sumG[i] += gv * c;
        sumB[i] += bv * c;
        sumWeight[i] += weight;
    }
}

// One input image: its channels as either element type (the other's pointers stay null), their
// element counts and the factor that scales it to the central exposure.
struct Exposure
{
    const float *floatRGB[3] = { nullptr, nullptr, nullptr };
    const half *halfRGB[3] = { nullptr, nullptr, nullptr };
    size_t sizes[3] = { 0, 0, 0 };
    float multiplier = 1.0f;
};

// Sets `rgb` and `sizes` when the image has valid "R", "G" and "B" channels all of type T.
template <typename T> bool rgbChannels( const ImagePrimitive *image, const T *rgb[3], size_t sizes[3] )
{
    static const char *names[3] = { "R", "G", "B" };
    const TypedData<std::vector<T>> *channels[3];
    for ( int c = 0; c < 3; ++c )
    {
        channels[c] = image->getChannel<T>( names[c] );
        if ( !channels[c] )
        {
            return false;
        }
    }
    for ( int c = 0; c < 3; ++c )
    {
        rgb[c] = channels[c]->readable().data();
        sizes[c] = channels[c]->readable().size();
    }
    return true;
}

const size_t g_tileSize = 2048;

// Merges pixels [start, start + count) of every exposure into the four sums (R, G, B and weight),
// which it first clears, and normalises the colour by the weight.
TAVIK_MERGE_TARGETS void mergeTile( const std::vector<Exposure> &exposures, size_t start, size_t count,
                                    const Window &window, float scale, float *const sums[4] )
{
    float *sumR = sums[0];
    float *sumG = sums[1];
    float *sumB = sums[2];
    float *sumWeight = sums[3];
    for ( int c = 0; c < 4; ++c )
    {
        std::fill( sums[c], sums[c] + count, 0.0f );
    }
    for ( size_t k = 0; k < exposures.size(); ++k )
    {
        const Exposure &x = exposures[k];
        if ( x.floatRGB[0] )
        {
            const float *r = x.floatRGB[0] + start, *g = x.floatRGB[1] + start, *b = x.floatRGB[2] + start;
            if ( k == 0 )
            {
                accumulate<float, false>( r, g, b, sumR, sumG, sumB, sumWeight, count, x.multiplier, window );
            }
            else
            {
                accumulate<float, true>( r, g, b, sumR, sumG, sumB, sumWeight, count, x.multiplier, window );
            }
        }
        else
        {
            const half *r = x.halfRGB[0] + start, *g = x.halfRGB[1] + start, *b = x.halfRGB[2] + start;
            if ( k == 0 )
            {
                accumulate<half, false>( r, g, b, sumR, sumG, sumB, sumWeight, count, x.multiplier, window );
            }
            else
            {
                accumulate<half, true>( r, g, b, sumR, sumG, sumB, sumWeight, count, x.multiplier, window );
            }
        }
    }

    for ( size_t i = 0; i < count; ++i )
    {
        // Dividing by 1 leaves a pixel without weight exactly as it is.
        const float d = sumWeight[i] * scale;
        const float divisor = d > 0.0f ? d : 1.0f;
        sumR[i] = sumR[i] / divisor;
        sumG[i] = sumG[i] / divisor;
        sumB[i] = sumB[i] / divisor;
    }
}

} // namespace

HdrMergeOp::HdrMergeOp()
    : Op( "Merges all the given input images into a single HDR image.",
          new ObjectParameter( "result", "HDR image.", new ImagePrimitive(),
                               Tavik::TypeId( ImagePrimitiveTypeId ) ) )
{
    m_inputImagesParameter = new ObjectVectorParameter(
        "inputImages",
        "The ObjectVector of ImagePrimitive objects that will be merged. The order of the images in the "
        "vector is "
        "important and should be from the least exposed to the most exposed image.",
        new ObjectVector() );
    m_exposureStepParameter =
        new FloatParameter( "exposureStep",
                            "This number specifies the difference in exposure between one image and the "
                            "next,measured in stops. You "
                            "should set it to match the step used when shooting the bracketed images. "
                            "Entering a higher number can "
                            "produce an image which has more contrast and an artifically exaggerated dynamic "
                            "range. Entering a lower "
                            "number is undesirable as it results in images without enough contrast.",
                            1.0f, 0.0f, 4.0f );
    m_exposureAdjustmentParameter =
        new FloatParameter( "exposureAdjustment",
                            "By default the merged HDR output is balanced to match the overall brightness of "
                            "the central exposure in "
                            "the range. This exposure adjustment can be used to brighten or darken the "
                            "output to the desired level. "
                            "Note that this is just a simple multiplier on the output values, and has no "
                            "effect on the actual merging "
                            "process.",
                            1.0f, 0.0f, 4.0f );
    m_windowingParameter = new Box2fParameter(
        "windowing",
        "When calculating the contribution of an image to the result, very dark or light values are ignored. "
        "This "
        "prevents problems where noise from the dark areas appears in the output, or clipped highlights "
        "result in "
        "an inaccurate result. This parameter controls the intensity values which are ignored. All values "
        "below "
        "the leftmost value or above the rightmost value are completely ignored. Pixels with intensities "
        "within "
        "the range between the two central values are considered to have maximum importance. Pixels in the "
        "transition zones are weighted with a smooth curve.",
        Box2f( V2f( 0.0f, 0.05f ), V2f( 0.9f, 1.0f ) ) );

    parameters()->addParameter( m_inputImagesParameter );
    parameters()->addParameter( m_exposureStepParameter );
    parameters()->addParameter( m_exposureAdjustmentParameter );
    parameters()->addParameter( m_windowingParameter );
}

HdrMergeOp::~HdrMergeOp() {}

ObjectPtr HdrMergeOp::doOperation( const CompoundObject *operands )
{
    const ObjectVector *inputs = operands->member<ObjectVector>( "inputImages", true );
    const float step = operands->member<FloatData>( "exposureStep", true )->readable();
    const float adjustment = operands->member<FloatData>( "exposureAdjustment", true )->readable();
    const Box2f &windowing = operands->member<Box2fData>( "windowing", true )->readable();

    const ObjectVector::MemberContainer &members = inputs->members();
    std::vector<Exposure> exposures( members.size() );
    std::vector<const ImagePrimitive *> images( members.size() );
    for ( size_t k = 0; k < members.size(); ++k )
    {
        const Object *member = members[k].get();
        if ( !member || member->typeId() != ImagePrimitive::staticTypeId() )
        {
            throw Exception( "Input should contain images only!" );
        }
        images[k] = static_cast<const ImagePrimitive *>( member );
        Exposure &exposure = exposures[k];
        if ( !rgbChannels( images[k], exposure.floatRGB, exposure.sizes ) &&
             !rgbChannels( images[k], exposure.halfRGB, exposure.sizes ) )
        {
            throw Exception( "Input images must have RGB channels of either half or float data types." );
        }
    }
    if ( images.empty() )
    {
        throw Exception( "Input group has no images to merge!" );
    }

    ImagePrimitivePtr result = new ImagePrimitive();
    FloatVectorDataPtr channels[4];
    const char *channelNames[4] = { "R", "G", "B", "A" };
    for ( int c = 0; c < 4; ++c )
    {
        channels[c] = new FloatVectorData();
        result->channels[channelNames[c]] = channels[c];
    }

    // The exposures are balanced to the central image of the series, stepping down one image at a time.
    float e = ( float( int( images.size() - 1 ) ) * step ) * 0.5f;
    size_t n = 0;
    for ( size_t k = 0; k < images.size(); ++k )
    {
        Exposure &exposure = exposures[k];
        exposure.multiplier = powf( 2.0f, e );
        if ( k == 0 )
        {
            n = exposure.sizes[0];
            // Room only: each tile of the result is written once, when it is complete. Taken like any
            // unfilled result's, so that merging again reuses the memory of a result let go of.
            for ( int c = 0; c < 4; ++c )
            {
                Tavik::reserveLarge( channels[c]->writable(), n );
            }
            result->setDataWindow( images[0]->getDataWindow() );
            result->setDisplayWindow( images[0]->getDisplayWindow() );
        }
        if ( exposure.sizes[0] != n || exposure.sizes[1] != n || exposure.sizes[2] != n )
        {
            throw Exception( "Images are not of the same resolution!!" );
        }
        e = e - step;
    }

    const Window window = { windowing.min.x, windowing.min.y - windowing.min.x, windowing.max.x,
                            windowing.max.y - windowing.max.x };
    const float scale = powf( 2.0f, -adjustment );

    // Pixels are independent, so the work goes tile by tile: the tile's sums stay in cache while every
    // image adds to it and while it is normalised, and memory sees each input and output once.
    if ( Tavik::threads() > 1 && n > g_tileSize )
    {
        // Threads merge disjoint tiles straight into the result, sized unfilled: mergeTile writes
        // every value of its tile, so each tile's memory is first touched by its thread.
        for ( int c = 0; c < 4; ++c )
        {
            resizeUninitialised( channels[c]->writable(), n );
        }
        float *out[4] = { channels[0]->writable().data(), channels[1]->writable().data(),
                          channels[2]->writable().data(), channels[3]->writable().data() };
        Tavik::parallelFor(
            0, ( n + g_tileSize - 1 ) / g_tileSize, 1,
            [&]( size_t begin, size_t end )
            {
                for ( size_t t = begin; t < end; ++t )
                {
                    const size_t start = t * g_tileSize;
                    float *sums[4] = { out[0] + start, out[1] + start, out[2] + start, out[3] + start };
                    mergeTile( exposures, start, std::min( g_tileSize, n - start ), window, scale, sums );
                }
            } );
        return result;
    }
    std::vector<float> tile( 4 * g_tileSize );
    float *sums[4] = { tile.data(), tile.data() + g_tileSize, tile.data() + 2 * g_tileSize,
                       tile.data() + 3 * g_tileSize };
    for ( size_t start = 0; start < n; start += g_tileSize )
    {
        const size_t count = std::min( g_tileSize, n - start );
        mergeTile( exposures, start, count, window, scale, sums );
        for ( int c = 0; c < 4; ++c )
        {
            std::vector<float> &out = channels[c]->writable();
            out.insert( out.end(), sums[c], sums[c] + count );
        }
    }

    return result;
}
