/*
 * Converts image channels between colour spaces in place, through OpenImageIO. transformImage()
 * and transformChannel() build a ColorTransformer from the two names and, for an image, its size;
 * despatchTypedData() then calls it with the channel's concrete type. There the channel's memory
 * is wrapped as a one-channel image, so each channel is converted alone, without the values of the
 * others. Equal names return early, before either is looked up.
 */
#include "TavikImage/ColorAlgo.h"

#include "Tavik/DespatchTypedData.h"
#include "Tavik/Exception.h"
#include "TavikImage/OpenImageIOAlgo.h"

#include "OpenImageIOThreads.h"

#include <OpenImageIO/imagebuf.h>
#include <OpenImageIO/imagebufalgo.h>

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
        // Without a size the channel counts as one row: 12 elements give 12 x 1. With a size of 4
        // x 3, it needs exactly 12.
        const size_t w = width ? width : elements;
        const size_t h = height ? height : 1;
        // An empty channel passes whatever the image size, and no image of zero width is built.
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
        // Only the type is taken from the view; its array length is left out, because the spec
        // describes a single element.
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

    // References, not copies: the strings passed in must outlive the transformer.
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

} // namespace

void transformImage( ImagePrimitive *image, const std::string &inputSpace, const std::string &outputSpace )
{
    if ( inputSpace == outputSpace )
    {
        return;
    }
    const Imath::Box2i &window = image->getDataWindow();
    // An empty window counts as 1 x 1, since a zero size would tell the transformer that none was
    // given.
    unsigned width = 1, height = 1;
    if ( !window.isEmpty() )
    {
        // Widened first, because max - min may not fit an int; -5 to 4 gives 10.
        width = unsigned( int64_t( window.max.x ) - window.min.x + 1 );
        height = unsigned( int64_t( window.max.y ) - window.min.y + 1 );
    }
    ColorTransformer transformer( inputSpace, outputSpace, width, height );
    // OpenImageIO shares each channel's conversion among its threads, pixel by pixel.
    followThreadSetting();
    for ( auto &channel : image->channels )
    {
        if ( channel.first == "A" || channel.first == "Z" || !channel.second )
        {
            continue;
        }
        // A throw here leaves the channels before this one already converted.
        transform( channel.second.get(), transformer );
    }
}

void transformChannel( Data *channel, const std::string &inputSpace, const std::string &outputSpace )
{
    if ( inputSpace == outputSpace )
    {
        return;
    }
    ColorTransformer transformer( inputSpace, outputSpace );
    followThreadSetting();
    transform( channel, transformer );
}

} // namespace ColorAlgo

} // namespace TavikImage
