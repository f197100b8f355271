/*
 * Keeps a table of lens models by name, builds them from settings, and maps points between
 * distorted and undistorted positions. A model is created by name, takes its settings as
 * parameters, and copies them into plain members in validate(), which has to run again after a
 * parameter changes, since the point mappings read only those members. The Brown-Conrady model has
 * a closed formula for undistort, and distort inverts that formula by iteration. Pixel boxes are
 * mapped by sending their border through one of the two.
 */
#include "Tavik/LensModel.h"

#include "Tavik/NumericParameter.h"
#include "Tavik/SimpleTypedData.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>

namespace Tavik
{

namespace
{

// The mutex guards creators, and each access to the map takes it.
struct Registry
{
    std::mutex mutex;
    std::map<std::string, LensModel::CreatorFn> creators;
};

Registry &registry()
{
    // Built on first use, so descriptions in other sources can register during static
    // initialisation in whatever order they run. It is never deleted, so it also outlasts other
    // static objects at exit.
    static Registry *r = new Registry;
    return *r;
}

// The value of a numeric single-value data as a double; false for anything else.
bool asDouble( const Object *o, double &result )
{
    if ( auto d = runTimeCast<const DoubleData>( o ) )
    {
        result = d->readable();
    }
    else if ( auto f = runTimeCast<const FloatData>( o ) )
    {
        result = f->readable();
    }
    else if ( auto i = runTimeCast<const IntData>( o ) )
    {
        result = i->readable();
    }
    else if ( auto u = runTimeCast<const UIntData>( o ) )
    {
        result = u->readable();
    }
    else if ( auto h = runTimeCast<const HalfData>( o ) )
    {
        result = h->readable();
    }
    else if ( auto l = runTimeCast<const Int64Data>( o ) )
    {
        // Values beyond 2^53 may round here; the narrower types above convert exactly.
        result = double( l->readable() );
    }
    else
    {
        return false;
    }
    return true;
}

LensModel::LensModelDescription<BrownConradyLensModel> g_brownConradyDescription( "BrownConrady" );
RunTimeTypedDescription<LensModel> g_lensModelDescription;

} // namespace

LensModel::LensModel( const std::string &description ) : Parameterised( description ) {}

LensModel::~LensModel() = default;

void LensModel::registerLensModel( const std::string &name, CreatorFn creator )
{
    Registry &r = registry();
    std::lock_guard<std::mutex> lock( r.mutex );
    // Registering a name again replaces the earlier creator.
    r.creators[name] = creator;
}

std::vector<std::string> LensModel::lensModels()
{
    Registry &r = registry();
    std::lock_guard<std::mutex> lock( r.mutex );
    std::vector<std::string> names;
    // The map is ordered, so the names come out sorted.
    for ( const auto &c : r.creators )
    {
        names.push_back( c.first );
    }
    return names;
}

LensModelPtr LensModel::create( const std::string &name )
{
    // The creator is copied out under the lock and called after its release. The mutex is not
    // recursive, so a creator that itself used the registry would otherwise deadlock. An entry
    // registered with a null creator is reported as missing.
    CreatorFn creator = nullptr;
    {
        Registry &r = registry();
        std::lock_guard<std::mutex> lock( r.mutex );
        auto it = r.creators.find( name );
        if ( it != r.creators.end() )
        {
            creator = it->second;
        }
    }
    if ( !creator )
    {
        throw Exception( "LensModel : there is no lens model named \"" + name + "\"." );
    }
    return creator();
}

LensModelPtr LensModel::create( const CompoundObject *settings )
{
    if ( !settings )
    {
        throw Exception( "LensModel : no lens model settings were given." );
    }
    const StringData *name = settings->member<StringData>( "lensModel" );
    if ( !name )
    {
        throw Exception( "LensModel : the settings need a string member \"lensModel\" naming the model." );
    }
    LensModelPtr model = create( name->readable() );
    // Each member other than the name must match a parameter, so a misspelt setting raises an
    // error instead of being ignored. The loop does not call validate(), so the coefficients a
    // model computes with are still to be loaded when it is returned.
    for ( const auto &member : settings->members() )
    {
        if ( member.first == "lensModel" )
        {
            continue;
        }
        Parameter *parameter = model->parameters()->parameter<Parameter>( member.first );
        if ( !parameter )
        {
            throw Exception( "LensModel \"" + name->readable() + "\" has no parameter named \"" +
                             member.first.string() + "\"." );
        }
        double value = 0;
        ObjectPtr v = member.second;
        // Lets a setting such as the integer 1 serve for a double parameter. A value asDouble
        // cannot convert stays as it is and is left to valueValid to judge.
        if ( runTimeCast<DoubleParameter>( parameter ) && asDouble( v.get(), value ) )
        {
            v = new DoubleData( value );
        }
        std::string reason;
        if ( !parameter->valueValid( v.get(), &reason ) )
        {
            throw Exception( "LensModel \"" + name->readable() + "\" : parameter \"" + member.first.string() +
                             "\" : " + reason );
        }
        parameter->setValue( v );
    }
    return model;
}

void LensModel::validate()
{
    parameters()->validate();
}

void LensModel::distortRow( const double *x, double y, size_t count, Imath::V2d *result ) const
{
    // Goes point by point through distort; result needs room for count points.
    for ( size_t i = 0; i < count; ++i )
    {
        result[i] = distort( Imath::V2d( x[i], y ) );
    }
}

void LensModel::undistortRow( const double *x, double y, size_t count, Imath::V2d *result ) const
{
    for ( size_t i = 0; i < count; ++i )
    {
        result[i] = undistort( Imath::V2d( x[i], y ) );
    }
}

// Maps only the border pixels, which is enough while the model keeps the inside of the box within
// the mapped border. The mapping is the opposite of the mode's name: Undistort sends points
// through distort, and the other case through undistort.
Imath::Box2i LensModel::bounds( Mode mode, const Imath::Box2i &box, int width, int height ) const
{
    if ( box.isEmpty() )
    {
        return Imath::Box2i();
    }
    const double w = width;
    const double h = height;
    double minX = std::numeric_limits<double>::infinity(), minY = minX;
    double maxX = -minX, maxY = -minX;
    auto visit = [&]( int x, int y )
    {
        const Imath::V2d p( x / w, y / h );
        const Imath::V2d q = mode == Undistort ? distort( p ) : undistort( p );
        const double px = q.x * w, py = q.y * h;
        // Comparisons with NaN are false, so std::min and std::max keep their first argument and a
        // NaN coordinate is skipped. If all are NaN, the infinite start values remain and the
        // finite test below catches them.
        minX = std::min( minX, px );
        minY = std::min( minY, py );
        maxX = std::max( maxX, px );
        maxY = std::max( maxY, py );
    };
    // A 64-bit counter can step past a max.x equal to the largest int, where an int would
    // overflow.
    for ( int64_t x = box.min.x; x <= box.max.x; ++x )
    {
        visit( int( x ), box.min.y );
        visit( int( x ), box.max.y );
    }
    // Starts one after min.y and stops before max.y, since the rows above already covered the
    // corners.
    for ( int64_t y = int64_t( box.min.y ) + 1; y < box.max.y; ++y )
    {
        visit( box.min.x, int( y ) );
        visit( box.max.x, int( y ) );
    }
    // A model that maps the border to no finite place leaves the box as it was.
    if ( !std::isfinite( minX ) || !std::isfinite( minY ) || !std::isfinite( maxX ) ||
         !std::isfinite( maxY ) )
    {
        return box;
    }
    const double lowest = std::numeric_limits<int>::min(), highest = std::numeric_limits<int>::max();
    // Converting a double outside the range of int is undefined, so 3e9 becomes 2147483647 first.
    // Rounding goes outwards: edges at 12.3 and 40.2 give 12 and 41.
    auto toInt = [&]( double v ) { return int( std::max( lowest, std::min( highest, v ) ) ); };
    return Imath::Box2i( Imath::V2i( toInt( std::floor( minX ) ), toInt( std::floor( minY ) ) ),
                         Imath::V2i( toInt( std::ceil( maxX ) ), toInt( std::ceil( maxY ) ) ) );
}

BrownConradyLensModel::BrownConradyLensModel()
    : LensModel( "The radial-tangential lens model of camera calibration." ), m_k1( 0 ), m_k2( 0 ), m_k3( 0 ),
      m_p1( 0 ), m_p2( 0 ), m_cx( 0.5 ), m_cy( 0.5 ), m_aspect( 1 )
{
    // These defaults match the member initialisers above, so a fresh model gives the same mapping
    // before and after validate(). With all coefficients 0 that mapping is the identity, up to
    // rounding.
    const struct
    {
        const char *name;
        double defaultValue;
        const char *description;
    } parameters[] = {
        { "k1", 0.0, "The first radial coefficient." },
        { "k2", 0.0, "The second radial coefficient." },
        { "k3", 0.0, "The third radial coefficient." },
        { "p1", 0.0, "The first tangential coefficient." },
        { "p2", 0.0, "The second tangential coefficient." },
        { "cx", 0.5, "The horizontal distortion centre, in normalised lens coordinates." },
        { "cy", 0.5, "The vertical distortion centre, in normalised lens coordinates." },
        { "aspect", 1.0, "The width of the image over its height." },
    };
    for ( const auto &p : parameters )
    {
        this->parameters()->addParameter( new DoubleParameter( p.name, p.description, p.defaultValue ) );
    }
}

BrownConradyLensModel::~BrownConradyLensModel() = default;

void BrownConradyLensModel::validate()
{
    // The parameters are checked before their values are read.
    LensModel::validate();
    auto value = [this]( const char *name )
    { return parameters()->parameter<DoubleParameter>( name )->getNumericValue(); };
    m_k1 = value( "k1" );
    m_k2 = value( "k2" );
    m_k3 = value( "k3" );
    m_p1 = value( "p1" );
    m_p2 = value( "p2" );
    m_cx = value( "cx" );
    m_cy = value( "cy" );
    m_aspect = value( "aspect" );
    // Written as a negation so that NaN is refused too. The mappings divide by the aspect.
    if ( !( m_aspect > 0 ) )
    {
        throw Exception( "BrownConrady : aspect must be greater than 0, not " + std::to_string( m_aspect ) +
                         "." );
    }
}

// Takes a point relative to the distortion centre, with x scaled by the aspect so both axes are in
// image heights. With k1 = 0.1 and the rest 0, the point (0.5, 0) has r2 = 0.25 and radial =
// 1.025, giving (0.5125, 0).
Imath::V2d BrownConradyLensModel::forward( const Imath::V2d &u ) const
{
    const double r2 = u.x * u.x + u.y * u.y;
    const double radial = 1 + r2 * ( m_k1 + r2 * ( m_k2 + r2 * m_k3 ) );
    return Imath::V2d( u.x * radial + 2 * m_p1 * u.x * u.y + m_p2 * ( r2 + 2 * u.x * u.x ),
                       u.y * radial + m_p1 * ( r2 + 2 * u.y * u.y ) + 2 * m_p2 * u.x * u.y );
}

Imath::V2d BrownConradyLensModel::undistort( const Imath::V2d &p ) const
{
    // With aspect 2 and centre 0.5, x = 0.75 becomes 0.5 here. If forward returns 0.5125, the
    // result is 0.5125 / 2 + 0.5 = 0.75625.
    const Imath::V2d d = forward( Imath::V2d( ( p.x - m_cx ) * m_aspect, p.y - m_cy ) );
    return Imath::V2d( d.x / m_aspect + m_cx, d.y + m_cy );
}

void BrownConradyLensModel::undistortRow( const double *x, double y, size_t count, Imath::V2d *result ) const
{
    // undistort and forward, written out for a row: the same operations in the same order, on plain
    // arrays, so that the loop vectorises and every value is the single-point call's.
    const double k1 = m_k1, k2 = m_k2, k3 = m_k3, p1 = m_p1, p2 = m_p2, cx = m_cx, cy = m_cy,
                 aspect = m_aspect;
    const double uy = y - cy;
    // Treats the points as a flat run of x, y pairs. The coefficients sit in locals because writes
    // through a double pointer might otherwise change the members, forcing a reload each time.
    double *out = &result[0].x;
    for ( size_t i = 0; i < count; ++i )
    {
        const double ux = ( x[i] - cx ) * aspect;
        const double r2 = ux * ux + uy * uy;
        const double radial = 1 + r2 * ( k1 + r2 * ( k2 + r2 * k3 ) );
        const double dx = ux * radial + 2 * p1 * ux * uy + p2 * ( r2 + 2 * ux * ux );
        const double dy = uy * radial + p1 * ( r2 + 2 * uy * uy ) + 2 * p2 * ux * uy;
        out[2 * i] = dx / aspect + cx;
        out[2 * i + 1] = dy + cy;
    }
}

// Solves forward(u) = target by Newton's method, starting from the target itself, which is close
// when distortion is mild. A step can overshoot, so the point with the smallest residual is kept
// and returned however the loop ends.
Imath::V2d BrownConradyLensModel::distort( const Imath::V2d &p ) const
{
    const Imath::V2d target( ( p.x - m_cx ) * m_aspect, p.y - m_cy );
    Imath::V2d u = target;
    Imath::V2d best = u;
    double bestResidual = std::numeric_limits<double>::infinity();
    for ( int iteration = 0; iteration < 100; ++iteration )
    {
        const Imath::V2d f = forward( u ) - target;
        const double residual = std::sqrt( f.x * f.x + f.y * f.y );
        if ( residual < bestResidual )
        {
            bestResidual = residual;
            best = u;
        }
        // A non-finite residual never becomes the best, since it does not compare below infinity,
        // so stopping here keeps the last finite point.
        if ( residual < 1e-12 || !std::isfinite( residual ) )
        {
            break;
        }
        const double r2 = u.x * u.x + u.y * u.y;
        const double radial = 1 + r2 * ( m_k1 + r2 * ( m_k2 + r2 * m_k3 ) );
        // The derivative of radial by r2, which the chain rule multiplies by 2 * u.x or 2 * u.y in
        // the terms below. A change to forward must be repeated in these derivatives. The two
        // mixed ones are equal, hence jyx = jxy.
        const double dRadial = m_k1 + r2 * ( 2 * m_k2 + 3 * m_k3 * r2 );
        const double jxx = radial + 2 * u.x * u.x * dRadial + 2 * m_p1 * u.y + 6 * m_p2 * u.x;
        const double jxy = 2 * u.x * u.y * dRadial + 2 * m_p1 * u.x + 2 * m_p2 * u.y;
        const double jyx = jxy;
        const double jyy = radial + 2 * u.y * u.y * dRadial + 6 * m_p1 * u.y + 2 * m_p2 * u.x;
        const double det = jxx * jyy - jxy * jyx;
        if ( det == 0 || !std::isfinite( det ) )
        {
            break;
        }
        // Applies the inverse of the 2 by 2 matrix to f. With k1 = 0.1 and target (0.5125, 0), the
        // first f.x is about 0.01346 and jxx about 1.0788, so u.x drops by 0.01248 to about
        // 0.50002, near the exact 0.5.
        u.x -= ( jyy * f.x - jxy * f.y ) / det;
        u.y -= ( -jyx * f.x + jxx * f.y ) / det;
    }
    return Imath::V2d( best.x / m_aspect + m_cx, best.y + m_cy );
}

} // namespace Tavik
