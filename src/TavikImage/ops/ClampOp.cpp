#include "TavikImage/ClampOp.h"

#include "Tavik/Threads.h"

#if defined( __SSE2__ )
#include <emmintrin.h>
#endif

using namespace Tavik;
using namespace TavikImage;

static RunTimeTypedDescription<ClampOp> g_clampOpDescription;

ClampOp::ClampOp()
    : ChannelOp( "Clamps channel data within a given range." ),
      m_minParameter( new FloatParameter( "min", "Values below this value are clamped.", 0.0f ) ),
      m_maxParameter( new FloatParameter( "max", "Values above this value are clamped.", 1.0f ) ),
      m_enableMinToParameter(
          new BoolParameter( "enableMinTo", "When this is on, the minTo parameter is used.", false ) ),
      m_minToParameter( new FloatParameter( "minTo",
                                            "When enableMinTo is on, values less than min will be given this "
                                            "value, rather than just being clamped at min.",
                                            0.0f ) ),
      m_enableMaxToParameter(
          new BoolParameter( "enableMaxTo", "When this is on, the maxTo parameter is used.", false ) ),
      m_maxToParameter( new FloatParameter( "maxTo",
                                            "When enableMaxTo is on, values greater than max will be given "
                                            "this value, rather than just being clamped at max.",
                                            1.0f ) )
{
    parameters()->addParameter( m_minParameter );
    parameters()->addParameter( m_maxParameter );
    parameters()->addParameter( m_enableMinToParameter );
    parameters()->addParameter( m_minToParameter );
    parameters()->addParameter( m_enableMaxToParameter );
    parameters()->addParameter( m_maxToParameter );
}

ClampOp::~ClampOp() = default;

namespace
{

// Values per piece of work: large enough that handing a piece to a thread costs little beside it.
const size_t g_grain = 1 << 16;

// Four values at a time with SSE2 (part of every x86-64 processor), selecting rather than branching
// so the loop runs at memory speed whatever the data. The selects reproduce the scalar rule exactly:
// a lane below min takes low; a lane not below min but above max takes high; NaN fails both tests.
void clampValues( float *values, size_t count, float min, float max, float low, float high )
{
    size_t i = 0;
#if defined( __SSE2__ )
    const __m128 minV = _mm_set1_ps( min );
    const __m128 maxV = _mm_set1_ps( max );
    const __m128 lowV = _mm_set1_ps( low );
    const __m128 highV = _mm_set1_ps( high );
    for ( ; i + 8 <= count; i += 8 )
    {
        __m128 a = _mm_loadu_ps( values + i );
        __m128 b = _mm_loadu_ps( values + i + 4 );
        const __m128 belowA = _mm_cmplt_ps( a, minV );
        const __m128 belowB = _mm_cmplt_ps( b, minV );
        const __m128 aboveA = _mm_andnot_ps( belowA, _mm_cmpgt_ps( a, maxV ) );
        const __m128 aboveB = _mm_andnot_ps( belowB, _mm_cmpgt_ps( b, maxV ) );
        a = _mm_or_ps( _mm_andnot_ps( _mm_or_ps( belowA, aboveA ), a ),
                       _mm_or_ps( _mm_and_ps( belowA, lowV ), _mm_and_ps( aboveA, highV ) ) );
        b = _mm_or_ps( _mm_andnot_ps( _mm_or_ps( belowB, aboveB ), b ),
                       _mm_or_ps( _mm_and_ps( belowB, lowV ), _mm_and_ps( aboveB, highV ) ) );
        _mm_storeu_ps( values + i, a );
        _mm_storeu_ps( values + i + 4, b );
    }
#endif
    for ( ; i < count; ++i )
    {
        const float v = values[i];
        if ( v < min )
        {
            values[i] = low;
        }
        else if ( v > max )
        {
            values[i] = high;
        }
    }
}

} // namespace

void ClampOp::modifyChannels( const Imath::Box2i &displayWindow, const Imath::Box2i &dataWindow,
                              ChannelVector &channels )
{
    const float min = minParameter()->getNumericValue();
    const float max = maxParameter()->getNumericValue();
    const float low = enableMinToParameter()->getTypedValue() ? minToParameter()->getNumericValue() : min;
    const float high = enableMaxToParameter()->getTypedValue() ? maxToParameter()->getNumericValue() : max;
    for ( const FloatVectorDataPtr &channel : channels )
    {
        float *values = channel->writable().data();
        // Each value is clamped on its own: any split gives the same result.
        parallelFor( 0, channel->readable().size(), g_grain,
                     [&]( size_t begin, size_t end )
                     { clampValues( values + begin, end - begin, min, max, low, high ); } );
    }
}
