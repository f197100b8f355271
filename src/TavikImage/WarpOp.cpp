#include "TavikImage/WarpOp.h"

#include "Tavik/DespatchTypedData.h"
#include "TavikImage/ImagePrimitive.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>

using namespace Tavik;
using namespace Imath;

namespace TavikImage
{

namespace
{

RunTimeTypedDescription<WarpOp> g_warpOpDescription;

// Width or height of a window, counting an empty box as 1.
inline int64_t extent( int min, int max )
{
    return max < min ? 1 : int64_t( max ) - min + 1;
}

// Positions beyond this (or not finite) count as outside the input: the largest float below 2^31 that
// leaves room for the second bilinear tap, so every nearer position converts to int exactly.
const float g_farAway = 2147483520.0f;

template <typename T> inline double toDouble( T v )
{
    if constexpr ( std::is_same<T, half>::value )
    {
        return double( float( v ) );
    }
    else
    {
        return double( v );
    }
}

template <typename T> inline T fromDouble( double v )
{
    if constexpr ( std::is_same<T, half>::value )
    {
        return half( float( v ) );
    }
    else if constexpr ( std::is_floating_point<T>::value )
    {
        return T( v );
    }
    else
    {
        // Truncation toward zero; only 64-bit rounding can leave the range, and then it saturates.
        if ( !( v >= double( std::numeric_limits<T>::lowest() ) ) )
        {
            return std::numeric_limits<T>::lowest();
        }
        if ( v >= double( std::numeric_limits<T>::max() ) )
        {
            return std::numeric_limits<T>::max();
        }
        return T( v );
    }
}

// The blend of the common case for float channels: all four taps inside the input. A kernel of its own
// so that it can be built for wider vector units too; each lane computes exactly what the scalar code
// computes (widen to double, blend in double, narrow to float).
__attribute__( ( target_clones( "avx2", "default" ) ) ) void
blendInsideFloat( const float *source, int64_t inWidth, const int64_t *offset, const float *wx,
                  const float *wy, float *out, size_t count )
{
    for ( size_t i = 0; i < count; ++i )
    {
        const float *p = source + offset[i];
        const double s00 = p[0], s10 = p[1];
        const double s01 = p[inWidth], s11 = p[inWidth + 1];
        const double top = s00 + ( s10 - s00 ) * double( wx[i] );
        const double bottom = s01 + ( s11 - s01 ) * double( wx[i] );
        out[i] = float( top + ( bottom - top ) * double( wy[i] ) );
    }
}

// One channel's resampling for a filter and bound mode known at compile time.
template <typename T, int FILTER, int BOUND> struct Resampler
{
    const T *source;
    int64_t inWidth, inHeight;
    int minX, minY;

    // The sample at absolute pixel (i, j).
    inline T sample( int64_t i, int64_t j ) const
    {
        int64_t c = i - minX;
        int64_t r = j - minY;
        if ( BOUND == WarpOp::Clamp )
        {
            c = c < 0 ? 0 : ( c >= inWidth ? inWidth - 1 : c );
            r = r < 0 ? 0 : ( r >= inHeight ? inHeight - 1 : r );
        }
        else if ( c < 0 || c >= inWidth || r < 0 || r >= inHeight )
        {
            return T( 0 );
        }
        return source[c + r * inWidth];
    }

    // floor for the finite coordinates nearer than g_farAway, without a call into the maths library;
    // float( result ) is exact, as every float beyond 2^24 is an integer already.
    static inline int64_t floorToInt( float u )
    {
        const int64_t i = int64_t( u );
        return u < float( i ) ? i - 1 : i;
    }

    // Resamples n positions from a table of (u, v) pairs. For the bilinear filter the positions are
    // decoded a block at a time first, so that the blending of the common case, all four taps inside
    // the input, runs as a tight loop; the results are those of operator().
    void fromTable( const float *table, T *out, size_t n ) const
    {
        if ( FILTER != WarpOp::Bilinear )
        {
            for ( size_t k = 0; k < n; ++k )
            {
                out[k] = ( *this )( table[2 * k], table[2 * k + 1] );
            }
            return;
        }
        const size_t block = 256;
        int64_t offset[block];
        float wx[block], wy[block];
        bool inside[block];
        for ( size_t begin = 0; begin < n; begin += block )
        {
            const size_t count = std::min( block, n - begin );
            const float *t = table + 2 * begin;
            for ( size_t i = 0; i < count; ++i )
            {
                const float u = t[2 * i], v = t[2 * i + 1];
                const bool near = !far( u ) && !far( v );
                const int64_t x0 = near ? floorToInt( u ) : 0, y0 = near ? floorToInt( v ) : 0;
                const int64_t c = x0 - minX, r = y0 - minY;
                inside[i] = near && c >= 0 && r >= 0 && c + 1 < inWidth && r + 1 < inHeight;
                offset[i] = c + r * inWidth;
                wx[i] = u - float( x0 );
                wy[i] = v - float( y0 );
            }
            T *o = out + begin;
            bool allInside = true;
            for ( size_t i = 0; i < count; ++i )
            {
                allInside &= inside[i];
            }
            if constexpr ( std::is_same<T, float>::value )
            {
                if ( allInside )
                {
                    blendInsideFloat( source, inWidth, offset, wx, wy, o, count );
                    continue;
                }
            }
            for ( size_t i = 0; i < count; ++i )
            {
                if ( inside[i] )
                {
                    const T *p = source + offset[i];
                    const double s00 = toDouble( p[0] ), s10 = toDouble( p[1] );
                    const double s01 = toDouble( p[inWidth] ), s11 = toDouble( p[inWidth + 1] );
                    const double top = s00 + ( s10 - s00 ) * wx[i];
                    const double bottom = s01 + ( s11 - s01 ) * wx[i];
                    o[i] = fromDouble<T>( top + ( bottom - top ) * wy[i] );
                }
                else
                {
                    o[i] = ( *this )( t[2 * i], t[2 * i + 1] );
                }
            }
        }
    }

    static inline bool far( float u ) { return !( u >= -g_farAway && u <= g_farAway ); }
    // The absolute pixel that clamping a far coordinate names: NaN and far negatives the minimum.
    static inline int64_t clampedFar( float u, int lo, int64_t size ) { return u > 0 ? lo + size - 1 : lo; }

    // Filtering along one axis, `at` reading the taps.
    template <typename F> static inline T filter1( float t, F &&at )
    {
        if ( FILTER == WarpOp::None )
        {
            return at( int64_t( int( t ) ) );
        }
        const int64_t t0 = floorToInt( t );
        const float t0f = float( t0 );
        const double f = t - t0f;
        const double a = toDouble( at( t0 ) );
        return fromDouble<T>( a + ( toDouble( at( t0 + 1 ) ) - a ) * f );
    }

    inline T operator()( float u, float v ) const
    {
        const bool farU = far( u ), farV = far( v );
        if ( farU || farV )
        {
            if ( BOUND == WarpOp::SetToBlack )
            {
                return T( 0 );
            }
            // Clamp: both taps of a far axis read its edge, so only the other axis filters.
            if ( farU && farV )
            {
                return sample( clampedFar( u, minX, inWidth ), clampedFar( v, minY, inHeight ) );
            }
            if ( farU )
            {
                const int64_t i = clampedFar( u, minX, inWidth );
                return filter1( v, [&]( int64_t j ) { return sample( i, j ); } );
            }
            const int64_t j = clampedFar( v, minY, inHeight );
            return filter1( u, [&]( int64_t i ) { return sample( i, j ); } );
        }
        if ( FILTER == WarpOp::None )
        {
            return sample( int64_t( int( u ) ), int64_t( int( v ) ) );
        }
        const int64_t x0 = floorToInt( u ), y0 = floorToInt( v );
        const float x0f = float( x0 ), y0f = float( y0 );
        const int64_t c = x0 - minX, r = y0 - minY;
        const float fx = u - x0f;
        const float fy = v - y0f;
        double s00, s10, s01, s11;
        if ( c >= 0 && r >= 0 && c + 1 < inWidth && r + 1 < inHeight )
        {
            // All four taps inside: no bound rule to apply.
            const T *p = source + c + r * inWidth;
            s00 = toDouble( p[0] );
            s10 = toDouble( p[1] );
            s01 = toDouble( p[inWidth] );
            s11 = toDouble( p[inWidth + 1] );
        }
        else
        {
            s00 = toDouble( sample( x0, y0 ) );
            s10 = toDouble( sample( x0 + 1, y0 ) );
            s01 = toDouble( sample( x0, y0 + 1 ) );
            s11 = toDouble( sample( x0 + 1, y0 + 1 ) );
        }
        const double top = s00 + ( s10 - s00 ) * fx;
        const double bottom = s01 + ( s11 - s01 ) * fx;
        return fromDouble<T>( top + ( bottom - top ) * fy );
    }
};

} // namespace

class WarpOp::Warp
{
public:
    typedef void ReturnType;

    Warp( const WarpOp *op, int filter, int boundMode, const Box2i &outputWindow, const Box2i &inputWindow )
        : m_op( op ), m_filter( filter ), m_boundMode( boundMode ), m_output( outputWindow ),
          m_input( inputWindow )
    {
    }

    template <typename D> void operator()( D *data )
    {
        typedef typename D::ValueType::value_type T;
        if ( m_filter != None && m_filter != Bilinear )
        {
            throw Exception( "Invalid filter type!" );
        }
        // The old values stay readable as the source while the new ones are made; the channel then
        // takes the new vector, so the old values are never copied.
        const std::vector<T> &source = data->readable();
        const int64_t outWidth = extent( m_output.min.x, m_output.max.x );
        const int64_t outHeight = extent( m_output.min.y, m_output.max.y );
        std::vector<T> channel( size_t( outWidth * outHeight ), T( 0 ) );
        if ( !source.empty() )
        {
            if ( m_filter == None )
            {
                m_boundMode == Clamp ? run<T, None, Clamp>( source, channel )
                                     : run<T, None, SetToBlack>( source, channel );
            }
            else
            {
                m_boundMode == Clamp ? run<T, Bilinear, Clamp>( source, channel )
                                     : run<T, Bilinear, SetToBlack>( source, channel );
            }
        }
        data->assign( std::move( channel ) );
    }

private:
    template <typename T, int FILTER, int BOUND>
    void run( const std::vector<T> &source, std::vector<T> &channel ) const
    {
        const Resampler<T, FILTER, BOUND> resample{ source.data(), extent( m_input.min.x, m_input.max.x ),
                                                    extent( m_input.min.y, m_input.max.y ), m_input.min.x,
                                                    m_input.min.y };
        T *out = channel.data();
        const float *table = m_op->warpTable();
        if ( table )
        {
            resample.fromTable( table, out, channel.size() );
            return;
        }
        size_t k = 0;
        for ( int64_t y = m_output.min.y; y <= m_output.max.y; ++y )
        {
            for ( int64_t x = m_output.min.x; x <= m_output.max.x; ++x, ++k )
            {
                const V2f p = m_op->warp( V2f( float( x ), float( y ) ) );
                out[k] = resample( p.x, p.y );
            }
        }
    }

    const WarpOp *m_op;
    int m_filter;
    int m_boundMode;
    Box2i m_output;
    Box2i m_input;
};

WarpOp::WarpOp( const std::string &description )
    : ModifyOp( description, new ImagePrimitiveParameter( "result", "The result", new ImagePrimitive ),
                new ImagePrimitiveParameter( "input", "The image to modify", new ImagePrimitive ) ),
      m_filterParameter(
          new IntParameter( "filter", "Defines the filter to be used on the warped coordinates.", Bilinear,
                            None, Bilinear, { { "None", None }, { "Bilinear", Bilinear } }, true ) ),
      m_boundModeParameter( new IntParameter(
          "boundMode", "Defines how the Op handles pixel requests for pixels outside of the input image.",
          Clamp, Clamp, SetToBlack, { { "Clamp", Clamp }, { "SetToBlack", SetToBlack } }, true ) )
{
    parameters()->addParameter( m_filterParameter );
    parameters()->addParameter( m_boundModeParameter );
}

WarpOp::~WarpOp() = default;

IntParameter *WarpOp::filterParameter()
{
    return m_filterParameter.get();
}

const IntParameter *WarpOp::filterParameter() const
{
    return m_filterParameter.get();
}

void WarpOp::begin( const CompoundObject *operands ) {}

Box2i WarpOp::warpedDataWindow( const Box2i &dataWindow ) const
{
    return dataWindow;
}

void WarpOp::end() {}

const float *WarpOp::warpTable() const
{
    return nullptr;
}

void WarpOp::modify( Object *object, const CompoundObject *operands )
{
    ImagePrimitive *image = static_cast<ImagePrimitive *>( object );
    const Box2i inputWindow = image->getDataWindow();
    begin( operands );
    const Box2i outputWindow = warpedDataWindow( inputWindow );
    Warp warp( this, m_filterParameter->getNumericValue(), m_boundModeParameter->getNumericValue(),
               outputWindow, inputWindow );
    for ( auto &channel : image->channels )
    {
        std::string reason;
        if ( !image->channelValid( channel.second.get(), &reason ) )
        {
            throw Exception( reason );
        }
        despatchTypedData<Warp, TypeTraits::IsNumericVectorTypedData, DespatchTypedDataExceptionError>(
            channel.second.get(), warp );
    }
    end();
    image->setDataWindow( outputWindow );
}

} // namespace TavikImage
