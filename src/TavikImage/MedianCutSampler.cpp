#include "TavikImage/MedianCutSampler.h"

#include "Tavik/CompoundObject.h"
#include "Tavik/Exception.h"
#include "Tavik/NullObject.h"
#include "Tavik/VectorTypedData.h"
#include "TavikImage/ImagePrimitive.h"
#include "TavikImage/SummedAreaOp.h"

#include <algorithm>
#include <cmath>
#include <unistd.h>

using namespace Tavik;
using namespace Imath;

namespace TavikImage
{

namespace
{

RunTimeTypedDescription<MedianCutSampler> g_medianCutSamplerDescription;

// The energy of every pixel and its summed-area table, both W x H floats with x varying fastest.
struct EnergyGrid
{
    const float *energy;
    const float *table;
    int64_t width;
    int64_t height;
    bool latLong;
};

inline bool isEmpty( const Box2i &box )
{
    return box.max.x < box.min.x || box.max.y < box.min.y;
}

// Entries left of the first column or above the first row are the zero border of the table.
inline float tableAt( const EnergyGrid &grid, int x, int y )
{
    return ( x < 0 || y < 0 ) ? 0.0f : grid.table[int64_t( x ) + int64_t( y ) * grid.width];
}

inline float boxSum( const EnergyGrid &grid, const Box2i &box )
{
    return ( ( tableAt( grid, box.max.x, box.max.y ) - tableAt( grid, box.max.x, box.min.y - 1 ) ) -
             tableAt( grid, box.min.x - 1, box.max.y ) ) +
           tableAt( grid, box.min.x - 1, box.min.y - 1 );
}

// Appends the leaves below `box` to `areas`, lower part of every cut first. Centroids are summed
// afterwards, several areas at a time (see centroids()); the recursion itself only reads the table.
void medianCut( const EnergyGrid &grid, const Box2i &box, std::vector<Box2i> &areas, int depth, int maxDepth )
{
    if ( depth == maxDepth )
    {
        areas.push_back( box );
        return;
    }

    const bool empty = isEmpty( box );
    float w = empty ? 0.0f : float( box.max.x - box.min.x );
    const float h = empty ? 0.0f : float( box.max.y - box.min.y );
    if ( grid.latLong )
    {
        // Rows shrink towards the poles: a box far from the equator is narrower than it looks.
        const float l = float( M_PI / double( grid.height ) );
        const float middle = float( int64_t( box.min.y ) + box.max.y ) * 0.5f;
        const float phi = float( ( M_PI - double( l ) ) * 0.5 - double( middle * l ) );
        w = w * std::cos( phi );
    }

    const bool cutRows = w <= h;
    const int low = cutRows ? box.min.y : box.min.x;
    const int high = cutRows ? box.max.y : box.max.x;
    Box2i lower = box;
    int &lowerMax = cutRows ? lower.max.y : lower.max.x;

    const float total = boxSum( grid, box );
    const float half = 0.5f * total;
    int s = high;
    if ( total > half )
    {
        // Down from one below the maximum, so a box with energy always keeps a row or column above the
        // cut; the search ends at an empty lower part.
        for ( s = std::max( high - 1, low - 1 ); s > low - 1; --s )
        {
            lowerMax = s;
            if ( boxSum( grid, lower ) <= half )
            {
                break;
            }
        }
    }
    lowerMax = s;
    Box2i upper = box;
    ( cutRows ? upper.min.y : upper.min.x ) = s + 1;

    medianCut( grid, lower, areas, depth + 1, maxDepth );
    medianCut( grid, upper, areas, depth + 1, maxDepth );
}

// One area's energy sums, walked row by row from its first row, each row from its first column.
struct AreaWalk
{
    size_t area;
    const float *row;
    int x;
    int minX;
    int maxX;
    int y;
    int maxY;
    float s;
    float sx;
    float sy;
};

inline void nextRow( const EnergyGrid &grid, AreaWalk &walk )
{
    ++walk.y;
    walk.row += grid.width;
    walk.x = walk.minX;
}

inline V2f centroidOf( const AreaWalk &walk )
{
    return V2f( walk.sx / walk.s, walk.sy / walk.s );
}

// Finishes a walk on its own: the sums of one area form three dependent chains of additions.
V2f finish( const EnergyGrid &grid, AreaWalk walk )
{
    while ( walk.y <= walk.maxY )
    {
        const float fy = float( walk.y );
        for ( int x = walk.x; x <= walk.maxX; ++x )
        {
            const float v = walk.row[x];
            walk.s += v;
            walk.sx += float( x ) * v;
            walk.sy += v * fy;
        }
        nextRow( grid, walk );
    }
    return centroidOf( walk );
}

// The energy-weighted centroid of every area. Each area is summed in its own fixed order, but the sums
// of one area are chains that wait on every addition, so several areas are walked side by side: their
// chains interleave and the adder stays busy.
void centroids( const EnergyGrid &grid, const std::vector<Box2i> &areas, std::vector<V2f> &result )
{
    result.resize( areas.size() );
    size_t next = 0;
    // Starts `walk` on the next area with pixels; empty areas get their (NaN) centroid at once.
    auto start = [&]( AreaWalk &walk )
    {
        while ( next < areas.size() )
        {
            const size_t i = next++;
            const Box2i &box = areas[i];
            if ( isEmpty( box ) )
            {
                const float zero = 0.0f;
                result[i] = V2f( zero / zero, zero / zero );
                continue;
            }
            walk = AreaWalk{ i,         grid.energy + int64_t( box.min.y ) * grid.width,
                             box.min.x, box.min.x,
                             box.max.x, box.min.y,
                             box.max.y, 0.0f,
                             0.0f,      0.0f };
            return true;
        }
        return false;
    };

    const int lanes = 4;
    AreaWalk walks[lanes];
    int active = 0;
    while ( active < lanes && start( walks[active] ) )
    {
        ++active;
    }
    while ( active == lanes )
    {
        int run = walks[0].maxX - walks[0].x + 1;
        for ( int l = 1; l < lanes; ++l )
        {
            run = std::min( run, walks[l].maxX - walks[l].x + 1 );
        }
        float s[lanes], sx[lanes], sy[lanes], fy[lanes];
        const float *p[lanes];
        int x[lanes];
        for ( int l = 0; l < lanes; ++l )
        {
            s[l] = walks[l].s;
            sx[l] = walks[l].sx;
            sy[l] = walks[l].sy;
            fy[l] = float( walks[l].y );
            p[l] = walks[l].row + walks[l].x;
            x[l] = walks[l].x;
        }
        for ( int j = 0; j < run; ++j )
        {
            for ( int l = 0; l < lanes; ++l )
            {
                const float v = p[l][j];
                s[l] += v;
                sx[l] += float( x[l] + j ) * v;
                sy[l] += v * fy[l];
            }
        }
        int kept = 0;
        for ( int l = 0; l < lanes; ++l )
        {
            AreaWalk &walk = walks[l];
            walk.s = s[l];
            walk.sx = sx[l];
            walk.sy = sy[l];
            walk.x += run;
            if ( walk.x > walk.maxX )
            {
                nextRow( grid, walk );
                if ( walk.y > walk.maxY )
                {
                    result[walk.area] = centroidOf( walk );
                    if ( !start( walk ) )
                    {
                        continue;
                    }
                }
            }
            walks[kept++] = walk;
        }
        active = kept;
    }
    for ( int l = 0; l < active; ++l )
    {
        result[walks[l].area] = finish( grid, walks[l] );
    }
}

} // namespace

MedianCutSampler::MedianCutSampler()
    : Op( "Performs importance sampling of an image.",
          new ObjectParameter( "result",
                               "A CompoundObject containing a vector of areas which cover the image, and all "
                               "of which represent the same amount of energy, and a vector of weighted "
                               "centroids of these areas.",
                               NullObject::defaultNullObject(), CompoundObjectTypeId ) ),
      m_imageParameter(
          new ImagePrimitiveParameter( "image", "The image to sample from.", new ImagePrimitive ) ),
      m_channelNameParameter( new StringParameter(
          "channelName", "The name of a channel to use when computing the point distribution.", "Y" ) ),
      m_subdivisionDepthParameter( new IntParameter( "subdivisionDepth",
                                                     "The number of times to subdivide the image. This "
                                                     "controls how many points will be created.",
                                                     4 ) ),
      m_projectionParameter( new IntParameter(
          "projection",
          "The projection the image represents. When in latLong mode the image intensities are weighted to "
          "account for pinching towards the .poles, and the splitting criteria is also weighted to account "
          "for changing box widths towards the poles.",
          LatLong, Rectilinear, LatLong, { { "rectilinear", Rectilinear }, { "latLong", LatLong } }, true ) )
{
    parameters()->addParameter( m_imageParameter );
    parameters()->addParameter( m_channelNameParameter );
    parameters()->addParameter( m_subdivisionDepthParameter );
    parameters()->addParameter( m_projectionParameter );
}

MedianCutSampler::~MedianCutSampler() = default;

ImagePrimitiveParameter *MedianCutSampler::imageParameter()
{
    return m_imageParameter.get();
}

const ImagePrimitiveParameter *MedianCutSampler::imageParameter() const
{
    return m_imageParameter.get();
}

StringParameter *MedianCutSampler::channelNameParameter()
{
    return m_channelNameParameter.get();
}

const StringParameter *MedianCutSampler::channelNameParameter() const
{
    return m_channelNameParameter.get();
}

IntParameter *MedianCutSampler::subdivisionDepthParameter()
{
    return m_subdivisionDepthParameter.get();
}

const IntParameter *MedianCutSampler::subdivisionDepthParameter() const
{
    return m_subdivisionDepthParameter.get();
}

IntParameter *MedianCutSampler::projectionParameter()
{
    return m_projectionParameter.get();
}

const IntParameter *MedianCutSampler::projectionParameter() const
{
    return m_projectionParameter.get();
}

size_t MedianCutSampler::checkedAreaCount( int subdivisionDepth, size_t bytesPerArea,
                                           const std::string &opName )
{
    if ( subdivisionDepth < 0 )
    {
        throw InvalidArgumentException( opName + ": subdivisionDepth must be 0 or more, not " +
                                        std::to_string( subdivisionDepth ) + "." );
    }
    const long pages = sysconf( _SC_PHYS_PAGES );
    const long pageSize = sysconf( _SC_PAGE_SIZE );
    const double memory = pages > 0 && pageSize > 0 ? double( pages ) * double( pageSize ) : 0.0;
    // In double, so that no depth overflows; every depth that passes is far below 2^64.
    if ( std::ldexp( double( std::max<size_t>( bytesPerArea, 1 ) ), subdivisionDepth ) > memory )
    {
        const std::string depth = std::to_string( subdivisionDepth );
        throw InvalidArgumentException( opName + ": subdivisionDepth " + depth + " asks for 2^" + depth +
                                        " areas, more than the memory of this machine can hold." );
    }
    return size_t( 1 ) << subdivisionDepth;
}

ObjectPtr MedianCutSampler::doOperation( const CompoundObject *operands )
{
    const int maxDepth = m_subdivisionDepthParameter->getNumericValue();
    const size_t areaCount = checkedAreaCount( maxDepth, sizeof( Box2i ) + sizeof( V2f ), staticTypeName() );

    const Box2i dataWindow = m_imageParameter->getTypedValue()->getDataWindow();
    if ( isEmpty( dataWindow ) )
    {
        throw InvalidArgumentException( "MedianCutSampler: the image's data window is empty." );
    }
    // Copying shares the channels' storage; only the channel written below is copied.
    ImagePrimitivePtr image = m_imageParameter->getTypedValue()->copy();
    const int64_t width = int64_t( dataWindow.max.x ) - dataWindow.min.x + 1;
    const int64_t height = int64_t( dataWindow.max.y ) - dataWindow.min.y + 1;

    const std::string channelName = m_channelNameParameter->getTypedValue();
    FloatVectorData *channel = image->getChannel<float>( channelName );
    if ( !channel )
    {
        throw Exception( "No FloatVectorData channel named \"" + channelName + "\"." );
    }

    const bool latLong = m_projectionParameter->getNumericValue() == LatLong;
    if ( latLong )
    {
        // Each row is weighted by the cosine of the latitude of its centre, the angle stepping down
        // from the north pole in single precision.
        const std::vector<float> &values = channel->readable();
        std::vector<float> weighted( values.size() );
        const float f = float( M_PI / double( height ) );
        float a = float( ( M_PI - double( f ) ) * 0.5 );
        for ( int64_t y = 0; y < height; ++y )
        {
            const float weight = std::cos( a );
            const float *in = values.data() + y * width;
            float *out = weighted.data() + y * width;
            for ( int64_t x = 0; x < width; ++x )
            {
                out[x] = in[x] * weight;
            }
            a = a - f;
        }
        channel->assign( std::move( weighted ) );
    }
    // Shares the channel's storage, so the summed-area op below writes a copy and this keeps the energy.
    ConstFloatVectorDataPtr energy = channel->copy();

    SummedAreaOpPtr summedArea = new SummedAreaOp;
    summedArea->inputParameter()->setValue( image );
    summedArea->copyParameter()->setTypedValue( false );
    summedArea->channelNamesParameter()->setTypedValue( std::vector<std::string>{ channelName } );
    summedArea->operate();
    const FloatVectorData *table = image->getChannel<float>( channelName );

    CompoundObjectPtr result = new CompoundObject;
    V2fVectorDataPtr centroidData = new V2fVectorData;
    Box2iVectorDataPtr areaData = new Box2iVectorData;
    result->members()["centroids"] = centroidData;
    result->members()["areas"] = areaData;

    const EnergyGrid grid{ energy->readable().data(), table->readable().data(), width, height, latLong };
    std::vector<Box2i> &areas = areaData->writable();
    areas.reserve( areaCount );
    medianCut( grid, Box2i( V2i( 0 ), V2i( int( width - 1 ), int( height - 1 ) ) ), areas, 0, maxDepth );
    centroids( grid, areas, centroidData->writable() );
    return result;
}

} // namespace TavikImage
