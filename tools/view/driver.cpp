// The viewer's own display driver: see driver.h.
#include "driver.h"

#include "Tavik/BoxAlgo.h"
#include "Tavik/Exception.h"
#include "Tavik/SimpleTypedData.h"
#include "Tavik/UninitialisedVector.h"

using namespace Imath;
using namespace Tavik;
using namespace TavikImage;

namespace TavikImageTool
{
namespace View
{

namespace
{

// --- the in-memory driver of this process

// Made by the display server for each render: keeps the image in the hub and tells the pages about each
// bucket as it arrives.
class ViewerDisplayDriver : public DisplayDriver
{
public:
    ViewerDisplayDriver( const Box2i &displayWindow, const Box2i &dataWindow,
                         const std::vector<std::string> &channelNames, ConstCompoundDataPtr parameters,
                         Hub &hub )
        : DisplayDriver( displayWindow, dataWindow, channelNames, parameters ), m_hub( hub )
    {
        if ( displayWindow.isEmpty() )
        {
            throw InvalidArgumentException( "The viewer takes no image with an empty display window." );
        }
        const uint64_t values = boxPixelCount( dataWindow ) * channelNames.size();
        if ( values > g_maxImageValues )
        {
            throw InvalidArgumentException( "An image of " + std::to_string( values ) +
                                            " values exceeds the viewer's limit of " +
                                            std::to_string( g_maxImageValues ) + " values." );
        }
        ViewImage image;
        image.kind = "render";
        if ( parameters )
        {
            if ( const StringData *handle = parameters->member<StringData>( "handle" ) )
            {
                // Shown as text on the page, which escapes it; kept short.
                image.handle = handle->readable().substr( 0, 200 );
            }
        }
        image.name = image.handle.empty() ? "render" : image.handle;
        image.displayWindow = displayWindow;
        image.dataWindow = dataWindow;
        image.channels = channelNames;
        image.state = "arriving";
        image.total = boxPixelCount( dataWindow );
        const uint64_t bytes = values * sizeof( float );
        m_hub.reserve( bytes );
        try
        {
            // Left unfilled: zeroing a large image held up the answer to the renderer's open, and so its
            // first bucket, and nothing reads a pixel before its flag says that it has arrived.
            resizeUninitialised( image.pixels, size_t( values ) );
            image.arrived.assign( size_t( image.total ), 0 );
        }
        catch ( ... )
        {
            m_hub.release( bytes );
            throw;
        }
        m_image = m_hub.add( std::move( image ) );
    }

    ~ViewerDisplayDriver() override
    {
        if ( !m_closed )
        {
            // The message to the pages is allocated; short of memory, they go on showing "arriving"
            // rather than the viewer ending here.
            try
            {
                m_hub.setState( m_image, "closed early" );
            }
            catch ( ... )
            {
            }
        }
    }

    void imageData( const Box2i &box, const float *data, size_t dataSize ) override
    {
        const Box2i window = dataWindow();
        if ( box.isEmpty() || box.min.x < window.min.x || box.min.y < window.min.y ||
             box.max.x > window.max.x || box.max.y > window.max.y )
        {
            throw Exception( "The box is outside image data window." );
        }
        if ( dataSize != boxPixelCount( box ) * channelNames().size() )
        {
            throw Exception( "Invalid dataSize value." );
        }
        m_hub.bucket( m_image, box, data );
    }

    void imageClose() override
    {
        m_closed = true;
        m_hub.setState( m_image, "complete" );
    }

    bool scanLineOrderOnly() const override { return false; }
    bool acceptsRepeatedData() const override { return true; }

private:
    Hub &m_hub;
    ViewImagePtr m_image;
    bool m_closed = false;
};

} // namespace

DisplayDriverPtr newViewerDisplayDriver( const Box2i &displayWindow, const Box2i &dataWindow,
                                         const std::vector<std::string> &channelNames,
                                         ConstCompoundDataPtr parameters, Hub &hub )
{
    return new ViewerDisplayDriver( displayWindow, dataWindow, channelNames, parameters, hub );
}

} // namespace View
} // namespace TavikImageTool
