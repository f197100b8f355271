#include "TavikImage/ColorAlgo.h"

#include "Tavik/BoxAlgo.h"
#include "Tavik/DespatchTypedData.h"
#include "Tavik/Exception.h"
#include "TavikImage/OpenImageIOAlgo.h"

#include "OpenImageIOThreads.h"

#include <OpenImageIO/imagebuf.h>
#include <OpenImageIO/imagebufalgo.h>

#include <memory>
#include <utility>
#include <vector>

using namespace OIIO;
using namespace Tavik;

namespace TavikImage
{

namespace ColorAlgo
{

namespace
{

const char *g_errorPrefix = "ColorAlgo::transformImage : ";

struct ColorTransformer
{
    typedef void ReturnType;

    ColorTransformer( const std::string &inputSpace, const std::string &outputSpace, unsigned width = 0,
                      unsigned height = 0 )
        : inputSpace( inputSpace ), outputSpace( outputSpace ), width( width ), height( height )
    {
    }

    template <typename T> void operator()( T *data )
    {
        const size_t elements = data->readable().size();
        const size_t w = width ? width : elements;
        const size_t h = height ? height : 1;
        if ( elements == 0 )
        {
            return;
        }
        // The buffer wraps the channel's own memory: a channel shorter than the image it is said to
        // fill would be overrun.
        if ( elements != w * h )
        {
            throw Exception( std::string( g_errorPrefix ) + "Channel has " + std::to_string( elements ) +
                             " elements but the image has " + std::to_string( w * h ) + " pixels." );
        }

        OpenImageIOAlgo::DataView view( data, false );
        if ( view.type.basetype == TypeDesc::UNKNOWN )
        {
            throw Exception( std::string( g_errorPrefix ) + "Cannot convert data of type " +
                             data->typeName() + "." );
        }
        const TypeDesc type( TypeDesc::BASETYPE( view.type.basetype ),
                             TypeDesc::AGGREGATE( view.type.aggregate ),
                             TypeDesc::VECSEMANTICS( view.type.vecsemantics ) );

        ImageSpec spec( int( w ), int( h ), 1, type );
        ImageBuf buffer( spec, data->writable().data() );
        const ROI roi( 0, int( w ), 0, int( h ), 0, 1, 0, 1 );
        if ( !ImageBufAlgo::colorconvert( buffer, buffer, inputSpace, outputSpace, false, "", "",
                                          OpenImageIOAlgo::colorConfig(), roi ) )
        {
            throw Exception( std::string( g_errorPrefix ) + buffer.geterror() );
        }
    }

    const std::string &inputSpace;
    const std::string &outputSpace;
    unsigned width;
    unsigned height;
};

void transform( Data *channel, ColorTransformer &transformer )
{
    despatchTypedData<ColorTransformer, TypeTraits::IsNumericVectorTypedData,
                      DespatchTypedDataExceptionError>( channel, transformer );
}

// The channel's own (unshared) memory and element count.
struct WritableMemory
{
    typedef std::pair<void *, size_t> ReturnType;

    template <typename T> ReturnType operator()( T *data )
    {
        std::vector<typename T::ValueType::value_type> &values = data->writable();
        return ReturnType( values.data(), values.size() );
    }
};

// A one-channel buffer over a channel's own memory, checked as ColorTransformer checks it.
std::unique_ptr<ImageBuf> wrap( Data *channel, int width, int height )
{
    WritableMemory memory;
    const std::pair<void *, size_t> values =
        despatchTypedData<WritableMemory, TypeTraits::IsNumericVectorTypedData,
                          DespatchTypedDataExceptionError>( channel, memory );
    if ( values.second != size_t( width ) * size_t( height ) )
    {
        throw Exception( std::string( g_errorPrefix ) + "Channel has " + std::to_string( values.second ) +
                         " elements but the image has " +
                         std::to_string( size_t( width ) * size_t( height ) ) + " pixels." );
    }
    const OpenImageIOAlgo::DataView view( channel, false );
    if ( view.type.basetype == TypeDesc::UNKNOWN )
    {
        throw Exception( std::string( g_errorPrefix ) + "Cannot convert data of type " + channel->typeName() +
                         "." );
    }
    const TypeDesc type( TypeDesc::BASETYPE( view.type.basetype ) );
    return std::unique_ptr<ImageBuf>( new ImageBuf( ImageSpec( width, height, 1, type ), values.first ) );
}

// A conversion that mixes channels (a change of primaries) is meaningless one channel at a time:
// R, G and B, when all three are there, are converted together as colours, and every other channel
// (a lone colour channel too) as a grey, all three components equal, keeping the first. The work goes
// through one interleaved float RGB buffer of the window's size; the channels' own types are
// converted to and from it as OpenImageIO converts pixels (normalised integers, rounded and clamped).
void transformMixing( ImagePrimitive *image, const std::string &inputSpace, const std::string &outputSpace,
                      int width, int height )
{
    auto convertible = [image]( const std::string &name ) -> Data *
    {
        auto it = image->channels.find( name );
        return it != image->channels.end() && it->second && name != "A" && name != "Z" ? it->second.get()
                                                                                       : nullptr;
    };
    Data *rgb[3] = { convertible( "R" ), convertible( "G" ), convertible( "B" ) };
    const bool asColour = rgb[0] && rgb[1] && rgb[2];

    const stride_t pixelStride = 3 * sizeof( float );
    const stride_t rowStride = pixelStride * width;
    std::vector<float> pixels( size_t( width ) * size_t( height ) * 3 );
    ImageBuf work( ImageSpec( width, height, 3, TypeDesc::FLOAT ), pixels.data() );
    const ROI window( 0, width, 0, height, 0, 1, 0, 1 );
    auto load = [&]( ImageBuf &channel, int component )
    {
        if ( !channel.get_pixels( window, TypeDesc::FLOAT, pixels.data() + component, pixelStride,
                                  rowStride ) )
        {
            throw Exception( std::string( g_errorPrefix ) + channel.geterror() );
        }
    };
    auto store = [&]( ImageBuf &channel, int component )
    {
        if ( !channel.set_pixels( window, TypeDesc::FLOAT, pixels.data() + component, pixelStride,
                                  rowStride ) )
        {
            throw Exception( std::string( g_errorPrefix ) + channel.geterror() );
        }
    };
    auto convert = [&]()
    {
        if ( !ImageBufAlgo::colorconvert( work, work, inputSpace, outputSpace, false, "", "",
                                          OpenImageIOAlgo::colorConfig() ) )
        {
            throw Exception( std::string( g_errorPrefix ) + work.geterror() );
        }
    };

    if ( asColour )
    {
        std::unique_ptr<ImageBuf> wrapped[3];
        for ( int c = 0; c < 3; ++c )
        {
            wrapped[c] = wrap( rgb[c], width, height );
            load( *wrapped[c], c );
        }
        convert();
        for ( int c = 0; c < 3; ++c )
        {
            store( *wrapped[c], c );
        }
    }

    for ( auto &channel : image->channels )
    {
        Data *data = convertible( channel.first );
        if ( !data || ( asColour && ( data == rgb[0] || data == rgb[1] || data == rgb[2] ) ) )
        {
            continue;
        }
        std::unique_ptr<ImageBuf> wrapped = wrap( data, width, height );
        for ( int c = 0; c < 3; ++c )
        {
            load( *wrapped, c );
        }
        convert();
        store( *wrapped, 0 );
    }
}

bool mixesChannels( const std::string &inputSpace, const std::string &outputSpace )
{
    ColorProcessorHandle processor =
        OpenImageIOAlgo::colorConfig()->createColorProcessor( inputSpace, outputSpace );
    return processor && processor->hasChannelCrosstalk();
}

} // namespace

void transformImage( ImagePrimitive *image, const std::string &inputSpace, const std::string &outputSpace )
{
    if ( inputSpace == outputSpace )
    {
        return;
    }
    // OpenImageIO shares each channel's conversion among its threads, pixel by pixel.
    const OpenImageIOWork work;
    const Imath::Box2i &window = image->getDataWindow();
    unsigned width = 1, height = 1;
    if ( !window.isEmpty() )
    {
        width = unsigned( boxWidth( window ) );
        height = unsigned( boxHeight( window ) );
    }
    if ( mixesChannels( inputSpace, outputSpace ) )
    {
        transformMixing( image, inputSpace, outputSpace, int( width ), int( height ) );
        return;
    }
    ColorTransformer transformer( inputSpace, outputSpace, width, height );
    for ( auto &channel : image->channels )
    {
        if ( channel.first == "A" || channel.first == "Z" || !channel.second )
        {
            continue;
        }
        transform( channel.second.get(), transformer );
    }
}

void transformChannel( Data *channel, const std::string &inputSpace, const std::string &outputSpace )
{
    if ( inputSpace == outputSpace )
    {
        return;
    }
    const OpenImageIOWork work;
    if ( mixesChannels( inputSpace, outputSpace ) )
    {
        // Converted as a grey row, through the same path as an image's lone channels.
        WritableMemory memory;
        const size_t elements = despatchTypedData<WritableMemory, TypeTraits::IsNumericVectorTypedData,
                                                  DespatchTypedDataExceptionError>( channel, memory )
                                    .second;
        if ( elements == 0 )
        {
            return;
        }
        const Imath::Box2i window( Imath::V2i( 0 ), Imath::V2i( int( elements ) - 1, 0 ) );
        ImagePrimitivePtr row = new ImagePrimitive( window, window );
        row->channels["Y"] = channel;
        transformMixing( row.get(), inputSpace, outputSpace, int( elements ), 1 );
        return;
    }
    ColorTransformer transformer( inputSpace, outputSpace );
    transform( channel, transformer );
}

} // namespace ColorAlgo

} // namespace TavikImage
