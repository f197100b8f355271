/*
 * Reduces an image's colour to one luminance channel, a weighted sum of red, green and blue.
 * modify() drives the work: it takes its input from one colour channel if that is present, and
 * otherwise from three separate component channels. Either way it reduces the input to three
 * pointers with strides, which pass through calculate() to the weightedSum() overload for the
 * element type. The result is built in its own storage and stored in the image only once complete,
 * after which the input channels may be erased.
 */
#include "TavikImage/LuminanceOp.h"

#include "Tavik/Exception.h"
#include "Tavik/SimpleTypedData.h"
#include "Tavik/VectorTypedData.h"

#include "Tavik/Threads.h"

#include <boost/format.hpp>

#include <algorithm>
#include <limits>

using namespace Imath;
using namespace Tavik;

namespace TavikImage
{

// Constructing this static object registers the op's type with the run-time type system when the
// library loads; nothing else here refers to it.
static RunTimeTypedDescription<LuminanceOp> g_luminanceOpDescription;

namespace
{

// Shared by the red, green and blue parameter descriptions in the constructor, so the rule about
// matching types is worded once. modify() enforces that rule.
const char *const g_componentDescription =
    "This can have data of type HalfVectorData or FloatVectorData. The type of this channel must match the "
    "type of the other colour component channels.";

// The unit-stride case is split out (and its pointers declared unaliased) so that it vectorises; the
// association (r * wr + g * wg) + b * wb is kept as written in both loops.
void weightedSum( const float *__restrict r, const float *__restrict g, const float *__restrict b, int count,
                  float *__restrict output, float wr, float wg, float wb )
{
    // Because of __restrict, output must not overlap an input here; an overlap would be undefined
    // behaviour. modify() meets this by writing to newly allocated storage.
    for ( int i = 0; i < count; ++i )
    {
        output[i] = ( r[i] * wr + g[i] * wg ) + b[i] * wb;
    }
}

// Strides count elements, not bytes, and apply to the inputs only; output is packed. With strides
// of 3 and two packed colours, red reads floats 0 and 3, green 1 and 4, blue 2 and 5, and output
// fills 0 and 1.
void weightedSum( const float *r, const float *g, const float *b, const int *strides, int count,
                  float *output, float wr, float wg, float wb )
{
    // One stride other than 1 is enough to need the general loop, since the fast overload indexes
    // its three inputs with the same i.
    if ( strides[0] == 1 && strides[1] == 1 && strides[2] == 1 )
    {
        weightedSum( r, g, b, count, output, wr, wg, wb );
        return;
    }
    for ( int i = 0; i < count; ++i, r += strides[0], g += strides[1], b += strides[2] )
    {
        output[i] = ( *r * wr + *g * wg ) + *b * wb;
    }
}

void weightedSum( const half *r, const half *g, const half *b, const int *strides, int count, half *output,
                  float wr, float wg, float wb )
{
    // Each half is widened first and the sum is done in float, so rounding to half happens once
    // per pixel instead of after each product and addition.
    for ( int i = 0; i < count; ++i, r += strides[0], g += strides[1], b += strides[2] )
    {
        output[i] = half( ( float( *r ) * wr + float( *g ) * wg ) + float( *b ) * wb );
    }
}

} // namespace

// The default weights add up to 1, so a grey pixel keeps its value up to rounding: 0.5 in each
// component gives about 0.5. Weights set by the user are applied as given, without normalising.
LuminanceOp::LuminanceOp()
    : ModifyOp( "Calculates luminance and adds it as a channel.",
                new ImagePrimitiveParameter( "result", "The result", new ImagePrimitive() ),
                new ImagePrimitiveParameter( "input", "The image to modify", new ImagePrimitive() ) ),
      m_colorChannelParameter(
          new StringParameter( "colorChannel",
                               "The name of the channel which holds colour data. This can "
                               "have data of type Color3fData or Color3fVectorData.",
                               "Cs" ) ),
      m_redChannelParameter( new StringParameter(
          "redChannel",
          std::string( "The name of the channel which holds the red channel of the colour data. " ) +
              g_componentDescription,
          "R" ) ),
      m_greenChannelParameter( new StringParameter(
          "greenChannel",
          std::string( "The name of the channel which holds the green channel of the colour data. " ) +
              g_componentDescription,
          "G" ) ),
      m_blueChannelParameter( new StringParameter(
          "blueChannel",
          std::string( "The name of the channel which holds the blue channel of the colour data. " ) +
              g_componentDescription,
          "B" ) ),
      m_weightsParameter( new Color3fParameter( "weights",
                                                "The weights used in averaging the rgb values to produce "
                                                "luminance.",
                                                Color3f( 0.2125f, 0.7154f, 0.0721f ) ) ),
      m_removeColorChannelsParameter( new BoolParameter(
          "removeColorChannels",
          "When this is true, the input channels are removed after luminance is calculated.", true ) ),
      m_luminanceChannelParameter( new StringParameter(
          "luminanceChannel", "The name of the channel to hold the resulting luminance data.", "Y" ) )
{
    parameters()->addParameter( m_colorChannelParameter );
    parameters()->addParameter( m_redChannelParameter );
    parameters()->addParameter( m_greenChannelParameter );
    parameters()->addParameter( m_blueChannelParameter );
    parameters()->addParameter( m_weightsParameter );
    parameters()->addParameter( m_luminanceChannelParameter );
    parameters()->addParameter( m_removeColorChannelsParameter );
}

LuminanceOp::~LuminanceOp() = default;

// The type of T selects the float or the half weightedSum(). The weights are read from the
// parameter on each call, and modify() calls this from several threads at once, so the parameter
// must not change while they run.
template <typename T>
void LuminanceOp::calculate( const T *r, const T *g, const T *b, int *strides, int count, T *output )
{
    const Color3f &weights = m_weightsParameter->getTypedValue();
    weightedSum( r, g, b, strides, count, output, weights[0], weights[1], weights[2] );
}

// The template's body is visible only in this source file, so the two element types that modify()
// uses are instantiated explicitly. Another element type would need its own weightedSum() overload
// as well as a line here.
template void LuminanceOp::calculate<float>( const float *, const float *, const float *, int *, int,
                                             float * );
template void LuminanceOp::calculate<half>( const half *, const half *, const half *, int *, int, half * );

void LuminanceOp::modify( Object *object, const CompoundObject *operands )
{
    ImagePrimitive *image = runTimeCast<ImagePrimitive>( object );
    if ( !image )
    {
        throw InvalidArgumentException( "LuminanceOp: Input is not an ImagePrimitive" );
    }

    // These are references into the parameters' values, not copies, and they are used until the
    // final erasures, so the parameters must stay unchanged throughout.
    const std::string &colorName = m_colorChannelParameter->getTypedValue();
    const std::string &redName = m_redChannelParameter->getTypedValue();
    const std::string &greenName = m_greenChannelParameter->getTypedValue();
    const std::string &blueName = m_blueChannelParameter->getTypedValue();

    // calculate() counts in int; longer channels are done in runs that fit. Each pixel's sum is its
    // own, so the pixels are shared among threads in pieces.
    auto calculateAll =
        [this]( const auto *r, const auto *g, const auto *b, int *strides, size_t count, auto *output )
    {
        Tavik::parallelFor( 0, count, size_t( 1 ) << 15,
                            [&]( size_t begin, size_t end )
                            {
                                // calculate() takes a non-const pointer to the strides, so each
                                // piece passes its own copy rather than an array shared between
                                // threads.
                                int pieceStrides[3] = { strides[0], strides[1], strides[2] };
                                // A piece of 3,000,000,000 pixels would be done as a run of
                                // 2,147,483,647 and then one of 852,516,353.
                                for ( size_t done = begin; done < end; )
                                {
                                    const int run = int( std::min<size_t>(
                                        end - done, size_t( std::numeric_limits<int>::max() ) ) );
                                    // The offsets are computed in size_t because done is one, so
                                    // they don't overflow int on large images. With a stride of 3,
                                    // done = 32768 moves each input on by 98304 floats but the
                                    // output by only 32768.
                                    calculate( r + done * strides[0], g + done * strides[1],
                                               b + done * strides[2], pieceStrides, run, output + done );
                                    done += size_t( run );
                                }
                            } );
    };

    DataPtr luminance;
    auto colorIt = image->channels.find( colorName );
    // A colour channel that exists but holds a null pointer is treated like a missing one, and the
    // component channels are used instead.
    if ( colorIt != image->channels.end() && colorIt->second )
    {
        const Data *colorData = colorIt->second.get();
        if ( const Color3fVectorData *colors = runTimeCast<const Color3fVectorData>( colorData ) )
        {
            const std::vector<Color3f> &in = colors->readable();
            // Every value is written by calculateAll, each piece by the thread that computes it.
            FloatVectorDataPtr result = new FloatVectorData( in.size(), uninitialised );
            std::vector<float> &out = result->writable();
            // Taking the address of in[0][0] needs at least one element. An empty vector skips the
            // sum and yields an empty luminance channel.
            if ( !in.empty() )
            {
                // Color3f is three consecutive floats, so the vector can be read as one float
                // array: the three pointers start one float apart and step by 3 to reach the next
                // pixel.
                int strides[3] = { 3, 3, 3 };
                const float *first = &in[0][0];
                calculateAll( first, first + 1, first + 2, strides, in.size(), out.data() );
            }
            luminance = result;
        }
        else if ( const Color3fData *color = runTimeCast<const Color3fData>( colorData ) )
        {
            // A single colour gives a single FloatData, not a vector. With the default weights,
            // (1, 0.5, 0) gives 0.2125 + 0.3577 = 0.5702.
            int strides[3] = { 1, 1, 1 };
            const float *first = &color->readable()[0];
            float out = 0;
            calculate( first, first + 1, first + 2, strides, 1, &out );
            luminance = new FloatData( out );
        }
        else
        {
            // A colour channel of another type is an error; the component channels are not tried
            // as a fallback.
            throw Exception( "Channel has unsupported type." );
        }
    }
    else
    {
        const std::string *names[3] = { &redName, &greenName, &blueName };
        const Data *components[3];
        for ( int i = 0; i < 3; ++i )
        {
            std::string reason;
            // The lookup below dereferences find() without comparing it to end(), so it relies on
            // this check having passed for the name.
            if ( !image->channelValid( *names[i], &reason ) )
            {
                throw Exception( boost::str( boost::format( "Channel \"%s\" is invalid: " ) % *names[i] ) +
                                 reason );
            }
            components[i] = image->channels.find( *names[i] )->second.get();
        }

        // Red decides the type for the three channels. Once the checks below have passed, the
        // static_casts further down are valid without another test.
        const Tavik::TypeId type = components[0]->typeId();
        if ( type != FloatVectorDataTypeId && type != HalfVectorDataTypeId )
        {
            throw Exception( "Channels have unsupported type." );
        }
        // Reading a channel as another type would read the wrong number of bytes, so all three must
        // share the red channel's type.
        for ( int i = 1; i < 3; ++i )
        {
            if ( components[i]->typeId() != type )
            {
                throw Exception( boost::str(
                    boost::format(
                        "Channel \"%s\" has type %s but should have type %s like channel \"%s\"." ) %
                    *names[i] % components[i]->typeName() % components[0]->typeName() % redName ) );
            }
        }

        // The three inputs are read for n elements each, which relies on channelValid() having
        // accepted their sizes.
        const size_t n = image->channelSize();
        int strides[3] = { 1, 1, 1 };
        if ( type == FloatVectorDataTypeId )
        {
            FloatVectorDataPtr result = new FloatVectorData( n, uninitialised );
            std::vector<float> &out = result->writable();
            calculateAll( static_cast<const FloatVectorData *>( components[0] )->readable().data(),
                          static_cast<const FloatVectorData *>( components[1] )->readable().data(),
                          static_cast<const FloatVectorData *>( components[2] )->readable().data(), strides,
                          n, out.data() );
            luminance = result;
        }
        else
        {
            // Half inputs give a half result, so the luminance channel has the same type as its
            // sources. The storage starts uninitialised, and the pieces together must write all n
            // values.
            HalfVectorDataPtr result = new HalfVectorData( n, uninitialised );
            std::vector<half> &out = result->writable();
            calculateAll( static_cast<const HalfVectorData *>( components[0] )->readable().data(),
                          static_cast<const HalfVectorData *>( components[1] )->readable().data(),
                          static_cast<const HalfVectorData *>( components[2] )->readable().data(), strides, n,
                          out.data() );
            luminance = result;
        }
    }

    // This is the first change made to the channel map, so an exception thrown earlier leaves the
    // map as it was. An existing channel of this name is replaced.
    image->channels[m_luminanceChannelParameter->getTypedValue()] = luminance;

    // The four names are erased whichever layout was read, so R, G and B go even when Cs supplied
    // the colour. Erasing a name that isn't there does nothing.
    if ( m_removeColorChannelsParameter->getTypedValue() )
    {
        image->channels.erase( colorName );
        image->channels.erase( redName );
        image->channels.erase( greenName );
        image->channels.erase( blueName );
    }
}

} // namespace TavikImage
