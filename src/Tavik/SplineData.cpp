#include "Tavik/SplineData.h"

#include "TypedDataImpl.h"

#include <boost/format.hpp>

#include <algorithm>
#include <vector>

namespace Tavik
{

namespace Detail
{

// A spline is one value made of its basis and its points; the points are stored as two arrays, the
// x values and the y values' elements one after another.
template <typename X, typename Y> struct DataTraits<Spline<X, Y>>
{
    typedef Spline<X, Y> SplineType;
    typedef StorageElement<Y> YElement;

    static size_t count( const SplineType & ) { return 1; }

    static void hash( MurmurHash &h, const SplineType &spline )
    {
        h.append( spline.basis.matrix );
        h.append( spline.basis.step );
        for ( const auto &p : spline.points )
        {
            typename YElement::Type y[YElement::dimension];
            toElements( p.second, y );
            h.append( p.first );
            h.append( y, YElement::dimension );
        }
        h.append( uint64_t( spline.points.size() ) );
    }

    static bool equal( const SplineType &a, const SplineType &b ) { return a == b; }

    static size_t bytes( const SplineType &spline )
    {
        // A map node holds the point beside about four pointers' worth of links and colour.
        return sizeof( SplineType ) +
               spline.points.size() * ( sizeof( typename SplineType::Point ) + 4 * sizeof( void * ) );
    }

    static void save( Object::SaveContext *, IndexedIO *c, const SplineType &spline )
    {
        std::vector<X> xs;
        std::vector<typename YElement::Type> ys( spline.points.size() * YElement::dimension );
        xs.reserve( spline.points.size() );
        size_t i = 0;
        for ( const auto &p : spline.points )
        {
            xs.push_back( p.first );
            toElements( p.second, &ys[i] );
            i += YElement::dimension;
        }
        c->write( "basisMatrix", spline.basis.matrix.getValue(), 16 );
        c->write( "basisStep", uint32_t( spline.basis.step ) );
        c->write( "x", xs.data(), xs.size() );
        c->write( "y", ys.data(), ys.size() );
    }

    static void load( Object::LoadContext *, const IndexedIO *c, SplineType &spline )
    {
        typename CubicBasis<X>::MatrixType matrix;
        c->read( "basisMatrix", matrix.getValue(), 16 );
        uint32_t step = 0;
        c->read( "basisStep", step );
        if ( step == 0 )
        {
            throw IOException( "Spline data has a basis step of 0." );
        }
        std::vector<X> xs;
        std::vector<typename YElement::Type> ys;
        c->read( "x", xs );
        c->read( "y", ys );
        if ( ys.size() % YElement::dimension || ys.size() / YElement::dimension != xs.size() )
        {
            throw IOException(
                boost::str( boost::format( "Spline data has %d x values but %d y components." ) % xs.size() %
                            ys.size() ) );
        }

        SplineType result( CubicBasis<X>( matrix, step ) );
        for ( size_t i = 0; i < xs.size(); ++i )
        {
            Y y;
            fromElements( &ys[i * YElement::dimension], y );
            // Stored in the map's order, so every point goes at the end, after any of equal x.
            result.points.emplace_hint( result.points.end(), xs[i], y );
        }
        spline = std::move( result );
    }
};

} // namespace Detail

TAVIK_DEFINE_TYPEDDATA( SplineffData, TypedData, Splineff )
TAVIK_DEFINE_TYPEDDATA( SplineddData, TypedData, Splinedd )
TAVIK_DEFINE_TYPEDDATA( SplinefColor3fData, TypedData, SplinefColor3f )
TAVIK_DEFINE_TYPEDDATA( SplinefColor4fData, TypedData, SplinefColor4f )

} // namespace Tavik
