// Private to the library: the median cut of one float channel, shared by the median-cut sampler and
// the environment light sampler. The light sampler sums its map's colours over the same areas in the
// same walk of the map as the centroids, so the map is read once for both.
#pragma once

#include "Tavik/VectorTypedData.h"
#include "TavikImage/ImagePrimitive.h"

#include <Imath/ImathBox.h>
#include <Imath/ImathVec.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#if defined( __SSE2__ )
#include <emmintrin.h>
#include <xmmintrin.h>
#endif

namespace TavikImage
{

namespace MedianCut
{

// The channel `name` of `image` as float data. Throws Tavik::Exception
// "No FloatVectorData channel named "<name>"." when there is no valid float channel of that name.
const Tavik::FloatVectorData &energyChannel( const ImagePrimitive &image, const std::string &name );

// The weight of each of `height` rows: 1 for a rectilinear image; for a latitude-longitude map the
// cosine of the latitude of the row's centre, the angle stepping down from the north pole by
// pi / height in single precision.
std::vector<float> rowWeights( int64_t height, bool latLong );

// Writes the energies of the `count` pixels of row y from column `begin` to `out`.
typedef void ( *EnergyOfRow )( const void *context, int64_t y, int64_t begin, int64_t count, float *out );

// The energy of a channel: values[x + y * width] times rowWeight[y] for a latitude-longitude map
// (`latLong`), values[x + y * width] itself otherwise.
struct ChannelEnergy
{
    const float *values;
    const float *rowWeight;
    int64_t width;
    bool latLong;

    // An EnergyOfRow; `context` is the ChannelEnergy.
    static void ofRow( const void *context, int64_t y, int64_t begin, int64_t count, float *out );
};

// The leaves of the cut of the whole width x height grid to `maxDepth` (at least 0), lower part of
// every cut first, appended to `areas`. The summed-area table of the energies (`energy` called with
// `context`, each row once) lives only while the cut is made.
void cut( EnergyOfRow energy, const void *context, bool latLong, int64_t width, int64_t height, int maxDepth,
          std::vector<Imath::Box2i> &areas );

// Sums S += v, Sx += x v and Sy += v y over each area's pixels in its own order, all in single
// precision, with v = value * rowWeight (the energy the cut was made from); the centroid is
// (Sx / S, Sy / S). Four areas at a time, one per lane (see AreaWalk).
class CentroidKernel
{
public:
    CentroidKernel( const float *values, const float *rowWeight, size_t areaCount )
        : m_values( values ), m_rowWeight( rowWeight ), m_s( areaCount, 0.0f ), m_sx( m_s ), m_sy( m_s )
    {
        for ( int l = 0; l < 4; ++l )
        {
            idle( l );
            m_ls[l] = m_lsx[l] = m_lsy[l] = 0.0f;
        }
    }

    void begin( int l, size_t box, int x, int y )
    {
        m_ls[l] = m_s[box];
        m_lsx[l] = m_sx[box];
        m_lsy[l] = m_sy[box];
        m_w[l] = m_rowWeight[y];
        m_y[l] = float( y );
        m_x[l] = x;
    }

    void end( int l, size_t box )
    {
        m_s[box] = m_ls[l];
        m_sx[box] = m_lsx[l];
        m_sy[box] = m_lsy[l];
    }

    void idle( int l )
    {
        m_w[l] = m_y[l] = 0.0f;
        m_x[l] = 0;
    }

    // An area without pixels keeps its zero sums, and 0 / 0 is NaN.
    Imath::V2f centroid( size_t box ) const
    {
        return Imath::V2f( m_sx[box] / m_s[box], m_sy[box] / m_s[box] );
    }

    void runOne( int l, int64_t index, int count )
    {
        const float *p = m_values + index;
        float s = m_ls[l], sx = m_lsx[l], sy = m_lsy[l];
        const float w = m_w[l], fy = m_y[l];
        int x = m_x[l];
        for ( int j = 0; j < count; ++j, ++x )
        {
            const float v = p[j] * w;
            s += v;
            sx += float( x ) * v;
            sy += v * fy;
        }
        m_ls[l] = s;
        m_lsx[l] = sx;
        m_lsy[l] = sy;
        m_x[l] = x;
    }

    void run( const int64_t index[4], int count )
    {
        const float *p[4] = { m_values + index[0], m_values + index[1], m_values + index[2],
                              m_values + index[3] };
#if defined( __SSE2__ )
        __m128 s = _mm_loadu_ps( m_ls ), sx = _mm_loadu_ps( m_lsx ), sy = _mm_loadu_ps( m_lsy );
        const __m128 w = _mm_loadu_ps( m_w ), fy = _mm_loadu_ps( m_y );
        __m128i x = _mm_loadu_si128( reinterpret_cast<const __m128i *>( m_x ) );
        const __m128i one = _mm_set1_epi32( 1 );
        auto step = [&]( __m128 v )
        {
            v = _mm_mul_ps( v, w );
            s = _mm_add_ps( s, v );
            sx = _mm_add_ps( sx, _mm_mul_ps( _mm_cvtepi32_ps( x ), v ) );
            sy = _mm_add_ps( sy, _mm_mul_ps( v, fy ) );
            x = _mm_add_epi32( x, one );
        };
        int j = 0;
        for ( ; j + 4 <= count; j += 4 )
        {
            // Four pixels of each lane, turned into four steps of all lanes.
            __m128 a = _mm_loadu_ps( p[0] + j ), b = _mm_loadu_ps( p[1] + j );
            __m128 c = _mm_loadu_ps( p[2] + j ), d = _mm_loadu_ps( p[3] + j );
            _MM_TRANSPOSE4_PS( a, b, c, d );
            step( a );
            step( b );
            step( c );
            step( d );
        }
        for ( ; j < count; ++j )
        {
            step( _mm_setr_ps( p[0][j], p[1][j], p[2][j], p[3][j] ) );
        }
        _mm_storeu_ps( m_ls, s );
        _mm_storeu_ps( m_lsx, sx );
        _mm_storeu_ps( m_lsy, sy );
        _mm_storeu_si128( reinterpret_cast<__m128i *>( m_x ), x );
#else
        for ( int l = 0; l < 4; ++l )
        {
            for ( int j = 0; j < count; ++j )
            {
                const float v = p[l][j] * m_w[l];
                m_ls[l] += v;
                m_lsx[l] += float( m_x[l] + j ) * v;
                m_lsy[l] += v * m_y[l];
            }
            m_x[l] += count;
        }
#endif
    }

private:
    const float *m_values;
    const float *m_rowWeight;
    std::vector<float> m_s, m_sx, m_sy;
    // The lanes' sums and rows.
    float m_ls[4], m_lsx[4], m_lsy[4], m_w[4], m_y[4];
    int m_x[4];
};

} // namespace MedianCut

} // namespace TavikImage
