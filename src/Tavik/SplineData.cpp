#include "Tavik/SplineData.h"

#include <boost/format.hpp>

#include <vector>

using namespace Tavik;

namespace
{

const unsigned int g_ioVersion = 0;

// The base number type of a y value and how many of them it holds.
template <typename Y> struct Components
{
    typedef Y BaseType;
    static const size_t count = 1;
    static BaseType *begin( Y &y ) { return &y; }
    static const BaseType *begin( const Y &y ) { return &y; }
};

template <typename T> struct Components<Imath::Color3<T>>
{
    typedef T BaseType;
    static const size_t count = 3;
    static BaseType *begin( Imath::Color3<T> &y ) { return &y[0]; }
    static const BaseType *begin( const Imath::Color3<T> &y ) { return &y[0]; }
};

template <typename T> struct Components<Imath::Color4<T>>
{
    typedef T BaseType;
    static const size_t count = 4;
    static BaseType *begin( Imath::Color4<T> &y ) { return &y[0]; }
    static const BaseType *begin( const Imath::Color4<T> &y ) { return &y[0]; }
};

template <typename X, typename Y> void hashSpline( const Spline<X, Y> &spline, MurmurHash &h )
{
    h.append( spline.basis.matrix );
    h.append( spline.basis.step );
    h.append( (uint64_t)spline.points.size() );
    for ( const auto &p : spline.points )
    {
        h.append( p.first );
        h.append( Components<Y>::begin( p.second ), Components<Y>::count );
    }
}

template <typename X, typename Y> void saveSpline( const Spline<X, Y> &spline, IndexedIO *container )
{
    typedef Components<Y> C;
    std::vector<X> xs;
    std::vector<typename C::BaseType> ys;
    xs.reserve( spline.points.size() );
    ys.reserve( spline.points.size() * C::count );
    for ( const auto &p : spline.points )
    {
        xs.push_back( p.first );
        const typename C::BaseType *c = C::begin( p.second );
        ys.insert( ys.end(), c, c + C::count );
    }
    container->write( "basisMatrix", spline.basis.matrix.getValue(), 16 );
    container->write( "basisStep", (uint32_t)spline.basis.step );
    container->write( "x", xs.data(), xs.size() );
    container->write( "y", ys.data(), ys.size() );
}

template <typename X, typename Y> void loadSpline( Spline<X, Y> &spline, const IndexedIO *container )
{
    typedef Components<Y> C;
    typename CubicBasis<X>::MatrixType matrix;
    container->read( "basisMatrix", matrix.getValue(), 16 );
    uint32_t step = 0;
    container->read( "basisStep", step );
    if ( step == 0 )
    {
        throw IOException( "Spline data has a basis step of 0." );
    }
    std::vector<X> xs;
    std::vector<typename C::BaseType> ys;
    container->read( "x", xs );
    container->read( "y", ys );
    if ( ys.size() / C::count != xs.size() || ys.size() % C::count )
    {
        throw IOException( boost::str( boost::format( "Spline data has %d x values but %d y components." ) %
                                       xs.size() % ys.size() ) );
    }

    Spline<X, Y> result( CubicBasis<X>( matrix, step ) );
    for ( size_t i = 0; i < xs.size(); ++i )
    {
        Y y;
        std::copy( ys.begin() + i * C::count, ys.begin() + ( i + 1 ) * C::count, C::begin( y ) );
        // The stored order is the map's order, so each point goes to the end.
        result.points.emplace_hint( result.points.end(), xs[i], y );
    }
    spline = std::move( result );
}

template <typename X, typename Y> size_t splineMemory( const Spline<X, Y> &spline )
{
    // A map node holds the point and about four pointers' worth of links and colour.
    return sizeof( Spline<X, Y> ) +
           spline.points.size() * ( sizeof( typename Spline<X, Y>::Point ) + 4 * sizeof( void * ) );
}

} // namespace

#define TAVIK_DEFINE_SPLINEDATA( TYPENAME, T )                                                               \
    namespace Tavik                                                                                          \
    {                                                                                                        \
    template <> TypeId TypedData<T>::staticTypeId()                                                          \
    {                                                                                                        \
        return TYPENAME##TypeId;                                                                             \
    }                                                                                                        \
    template <> const char *TypedData<T>::staticTypeName()                                                   \
    {                                                                                                        \
        return #TYPENAME;                                                                                    \
    }                                                                                                        \
    template <> size_t TypedData<T>::elementCount() const                                                    \
    {                                                                                                        \
        return 1;                                                                                            \
    }                                                                                                        \
    template <> bool TypedData<T>::isEqualTo( const Object *other ) const                                    \
    {                                                                                                        \
        if ( !Data::isEqualTo( other ) )                                                                     \
        {                                                                                                    \
            return false;                                                                                    \
        }                                                                                                    \
        const TypedData<T> *typed = static_cast<const TypedData<T> *>( other );                              \
        return m_data == typed->m_data || readable() == typed->readable();                                   \
    }                                                                                                        \
    template <> void TypedData<T>::hash( MurmurHash &h ) const                                               \
    {                                                                                                        \
        Data::hash( h );                                                                                     \
        hashSpline( readable(), h );                                                                         \
    }                                                                                                        \
    template <> void TypedData<T>::copyFrom( const Object *other, CopyContext *context )                     \
    {                                                                                                        \
        Data::copyFrom( other, context );                                                                    \
        m_data = static_cast<const TypedData<T> *>( other )->m_data;                                         \
    }                                                                                                        \
    template <> void TypedData<T>::save( SaveContext *context ) const                                        \
    {                                                                                                        \
        Data::save( context );                                                                               \
        saveSpline( readable(), context->container( staticTypeName(), g_ioVersion ).get() );                 \
    }                                                                                                        \
    template <> void TypedData<T>::load( LoadContextPtr context )                                            \
    {                                                                                                        \
        Data::load( context );                                                                               \
        unsigned int ioVersion = g_ioVersion;                                                                \
        loadSpline( writable(), context->container( staticTypeName(), ioVersion ).get() );                   \
    }                                                                                                        \
    template <> void TypedData<T>::memoryUsage( MemoryAccumulator &accumulator ) const                       \
    {                                                                                                        \
        Data::memoryUsage( accumulator );                                                                    \
        accumulator.accumulate( m_data.get(), splineMemory( readable() ) );                                  \
    }                                                                                                        \
    template class TypedData<T>;                                                                             \
    }                                                                                                        \
    static Tavik::Object::TypeDescription<Tavik::TYPENAME> g_##TYPENAME##Description;

TAVIK_DEFINE_SPLINEDATA( SplineffData, Splineff )
TAVIK_DEFINE_SPLINEDATA( SplineddData, Splinedd )
TAVIK_DEFINE_SPLINEDATA( SplinefColor3fData, SplinefColor3f )
TAVIK_DEFINE_SPLINEDATA( SplinefColor4fData, SplinefColor4f )
