/*
 * Base for operations that alter chosen float channels of an image in place. modify() turns the
 * names in the channels parameter into data pointers, having checked each one, and hands them with
 * both windows to modifyChannels() in a single call, where the derived class does its work.
 */
#include "TavikImage/ChannelOp.h"

#include "Tavik/Exception.h"
#include "Tavik/QuotedText.h"
#include "TavikImage/ImagePrimitiveParameter.h"

using namespace Tavik;
using namespace TavikImage;

static RunTimeTypedDescription<ChannelOp> g_channelOpDescription;

ChannelOp::ChannelOp( const std::string &description )
    : ModifyOp( description, new ImagePrimitiveParameter( "result", "The result", new ImagePrimitive() ),
                new ImagePrimitiveParameter( "input", "The image to modify", new ImagePrimitive() ) )
{
    std::vector<std::string> defaultChannels;
    defaultChannels.push_back( "R" );
    defaultChannels.push_back( "G" );
    defaultChannels.push_back( "B" );
    m_channelNamesParameter =
        new StringVectorParameter( "channels", "The names of the channels to modify.", defaultChannels );
    parameters()->addParameter( m_channelNamesParameter );
}

ChannelOp::~ChannelOp() = default;

void ChannelOp::modify( Object *object, const CompoundObject *operands )
{
    ImagePrimitive *image = runTimeCast<ImagePrimitive>( object );
    const Imath::Box2i &dataWindow = image->getDataWindow();
    // An inverted window on either axis has no pixels, so the op returns without even checking the
    // names; equal corners still count as one pixel.
    if ( dataWindow.max.x < dataWindow.min.x || dataWindow.max.y < dataWindow.min.y )
    {
        return;
    }

    // Every name is checked before any channel is touched, so a bad name leaves the image as it was.
    const std::vector<std::string> &names = m_channelNamesParameter->getTypedValue();
    ChannelVector channels;
    channels.reserve( names.size() );
    for ( const std::string &name : names )
    {
        std::string reason;
        if ( !image->channelValid( name, &reason ) )
        {
            throw Exception( "Channel " + Tavik::quotedText( name ) + " is invalid: " + reason );
        }
        // channelValid() has found the name, so the result of find() can be dereferenced, but it
        // accepts other numeric vectors too, which this cast turns away. A name listed twice is
        // handed over twice.
        FloatVectorDataPtr data = runTimeCast<FloatVectorData>( image->channels.find( name )->second );
        if ( !data )
        {
            throw Exception( "Channel " + Tavik::quotedText( name ) + " is invalid: not a float vector." );
        }
        channels.push_back( data );
    }

    modifyChannels( image->getDisplayWindow(), image->getDataWindow(), channels );
}
