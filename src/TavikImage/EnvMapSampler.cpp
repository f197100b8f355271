#include "TavikImage/EnvMapSampler.h"

#include "Tavik/CompoundObject.h"
#include "Tavik/Exception.h"
#include "Tavik/NullObject.h"
#include "Tavik/VectorTypedData.h"
#include "TavikImage/ImagePrimitive.h"
#include "TavikImage/LuminanceOp.h"
#include "TavikImage/MedianCutSampler.h"

#include <Imath/ImathFun.h>

#include <algorithm>
#include <cmath>

using namespace Tavik;
using namespace Imath;

namespace TavikImage
{

namespace
{

RunTimeTypedDescription<EnvMapSampler> g_envMapSamplerDescription;

// The three colour channels of the map and the cosine weight of each of its rows.
struct RadianceGrid
{
    const float *r;
    const float *g;
    const float *b;
    const float *rowWeight;
    int64_t width;
};

// One area's weighted colour sums, walked row by row from its first row, each row from its first
// column; `k` is the element index of the row's first column.
struct AreaWalk
{
    size_t area;
    int64_t k;
    int x;
    int minX;
    int maxX;
    int y;
    int maxY;
    float r;
    float g;
    float b;
};

inline void nextRow( const RadianceGrid &grid, AreaWalk &walk )
{
    ++walk.y;
    walk.k += grid.width;
    walk.x = walk.minX;
}

Color3f finish( const RadianceGrid &grid, AreaWalk walk )
{
    while ( walk.y <= walk.maxY )
    {
        const float w = grid.rowWeight[walk.y];
        for ( int x = walk.x; x <= walk.maxX; ++x )
        {
            walk.r += grid.r[walk.k + x] * w;
            walk.g += grid.g[walk.k + x] * w;
            walk.b += grid.b[walk.k + x] * w;
        }
        nextRow( grid, walk );
    }
    return Color3f( walk.r, walk.g, walk.b );
}

// The cosine-weighted colour sum of every area. The sums of one area are chains of dependent
// additions in a fixed order, so several areas are walked side by side to keep the adder busy.
void colourSums( const RadianceGrid &grid, const std::vector<Box2i> &areas, std::vector<Color3f> &sums )
{
    sums.assign( areas.size(), Color3f( 0.0f ) );
    size_t next = 0;
    // Starts `walk` on the next area with pixels; empty areas keep their zero sums.
    auto start = [&]( AreaWalk &walk )
    {
        while ( next < areas.size() )
        {
            const size_t i = next++;
            const Box2i &box = areas[i];
            if ( box.max.x < box.min.x || box.max.y < box.min.y )
            {
                continue;
            }
            walk = AreaWalk{ i,         int64_t( box.min.y ) * grid.width,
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
        float r[lanes], g[lanes], b[lanes], w[lanes];
        const float *pr[lanes], *pg[lanes], *pb[lanes];
        for ( int l = 0; l < lanes; ++l )
        {
            r[l] = walks[l].r;
            g[l] = walks[l].g;
            b[l] = walks[l].b;
            w[l] = grid.rowWeight[walks[l].y];
            const int64_t k = walks[l].k + walks[l].x;
            pr[l] = grid.r + k;
            pg[l] = grid.g + k;
            pb[l] = grid.b + k;
        }
        for ( int j = 0; j < run; ++j )
        {
            for ( int l = 0; l < lanes; ++l )
            {
                r[l] += pr[l][j] * w[l];
                g[l] += pg[l][j] * w[l];
                b[l] += pb[l][j] * w[l];
            }
        }
        int kept = 0;
        for ( int l = 0; l < lanes; ++l )
        {
            AreaWalk &walk = walks[l];
            walk.r = r[l];
            walk.g = g[l];
            walk.b = b[l];
            walk.x += run;
            if ( walk.x > walk.maxX )
            {
                nextRow( grid, walk );
                if ( walk.y > walk.maxY )
                {
                    sums[walk.area] = Color3f( walk.r, walk.g, walk.b );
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
        sums[walks[l].area] = finish( grid, walks[l] );
    }
}

} // namespace

EnvMapSampler::EnvMapSampler()
    : Op( "Samples an environment map to generate lights.",
          new ObjectParameter( "result", "A CompoundObject containing the light directions and colours.",
                               NullObject::defaultNullObject(), CompoundObjectTypeId ) ),
      m_imageParameter( new ImagePrimitiveParameter(
          "image",
          "The image to sample lights from. This should be in lat-long format, andmust have 3 float channels "
          "named R, G and B.",
          new ImagePrimitive ) ),
      m_subdivisionDepthParameter( new IntParameter( "subdivisionDepth",
                                                     "The number of times to subdivide the image. This "
                                                     "controls how many lights will be created.",
                                                     4 ) )
{
    parameters()->addParameter( m_imageParameter );
    parameters()->addParameter( m_subdivisionDepthParameter );
}

EnvMapSampler::~EnvMapSampler() = default;

ImagePrimitiveParameter *EnvMapSampler::imageParameter()
{
    return m_imageParameter.get();
}

const ImagePrimitiveParameter *EnvMapSampler::imageParameter() const
{
    return m_imageParameter.get();
}

IntParameter *EnvMapSampler::subdivisionDepthParameter()
{
    return m_subdivisionDepthParameter.get();
}

const IntParameter *EnvMapSampler::subdivisionDepthParameter() const
{
    return m_subdivisionDepthParameter.get();
}

ObjectPtr EnvMapSampler::doOperation( const CompoundObject *operands )
{
    const int depth = m_subdivisionDepthParameter->getNumericValue();
    // The median cut's areas and centroids, and a direction and a colour per light.
    const size_t lightCount = MedianCutSampler::checkedAreaCount(
        depth, sizeof( Box2i ) + sizeof( V2f ) + sizeof( V3f ) + sizeof( Color3f ), staticTypeName() );

    const Box2i dataWindow = m_imageParameter->getTypedValue()->getDataWindow();
    if ( dataWindow.max.x < dataWindow.min.x || dataWindow.max.y < dataWindow.min.y )
    {
        throw InvalidArgumentException( "EnvMapSampler: the image's data window is empty." );
    }
    ImagePrimitivePtr image = m_imageParameter->getTypedValue()->copy();
    const int64_t width = int64_t( dataWindow.max.x ) - dataWindow.min.x + 1;
    const int64_t height = int64_t( dataWindow.max.y ) - dataWindow.min.y + 1;

    ConstFloatVectorDataPtr red = image->getChannel<float>( "R" );
    ConstFloatVectorDataPtr green = image->getChannel<float>( "G" );
    ConstFloatVectorDataPtr blue = image->getChannel<float>( "B" );
    if ( !red || !green || !blue )
    {
        throw Exception( "Image does not contain valid RGB float channels." );
    }

    LuminanceOpPtr luminance = new LuminanceOp;
    luminance->inputParameter()->setValue( image );
    luminance->copyParameter()->setTypedValue( false );
    luminance->removeColorChannelsParameter()->setTypedValue( false );
    luminance->operate();

    MedianCutSamplerPtr sampler = new MedianCutSampler;
    sampler->imageParameter()->setValue( image );
    sampler->subdivisionDepthParameter()->setNumericValue( depth );
    ConstCompoundObjectPtr cut = runTimeCast<const CompoundObject>( sampler->operate() );
    const std::vector<V2f> &centroids = cut->member<V2fVectorData>( "centroids", true )->readable();
    const std::vector<Box2i> &areas = cut->member<Box2iVectorData>( "areas", true )->readable();

    const float f = float( M_PI / double( height ) );
    const float a0 = float( ( M_PI - double( f ) ) * 0.5 );
    std::vector<float> rowWeight( static_cast<size_t>( height ) );
    for ( int64_t j = 0; j < height; ++j )
    {
        rowWeight[j] = std::cos( a0 - float( j ) * f );
    }

    std::vector<Color3f> sums;
    const RadianceGrid grid{ red->readable().data(), green->readable().data(), blue->readable().data(),
                             rowWeight.data(), width };
    colourSums( grid, areas, sums );

    CompoundObjectPtr result = new CompoundObject;
    V3fVectorDataPtr directionData = new V3fVectorData;
    Color3fVectorDataPtr colourData = new Color3fVectorData;
    result->members()["directions"] = directionData;
    result->members()["colors"] = colourData;
    std::vector<V3f> &directions = directionData->writable();
    std::vector<Color3f> &colours = colourData->writable();
    directions.reserve( lightCount );
    colours.reserve( lightCount );

    const float pixelCount = float( red->readable().size() );
    const float lastColumn = float( width - 1 );
    for ( size_t i = 0; i < centroids.size(); ++i )
    {
        const Color3f &sum = sums[i];
        colours.push_back( Color3f( sum.x / pixelCount, sum.y / pixelCount, sum.z / pixelCount ) );

        const V2f &c = centroids[i];
        const float theta = a0 - c.y * f;
        float sinTheta, cosTheta;
        sincosf( theta, &sinTheta, &cosTheta );
        const float t = lerpfactor( c.x, 0.0f, lastColumn );
        const float phi = float( double( t ) * 2.0 * M_PI );
        float sinPhi, cosPhi;
        sincosf( phi, &sinPhi, &cosPhi );
        directions.push_back( V3f( -cosPhi * cosTheta, -sinTheta, -sinPhi * cosTheta ) );
    }
    return result;
}

} // namespace TavikImage
