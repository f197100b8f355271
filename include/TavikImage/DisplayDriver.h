// The receiver of an image while a renderer produces it: opened with the image's windows, channel
// names and creation parameters, handed buckets of interleaved float pixels, then closed. The class
// also holds the process-wide registry through which drivers are made by type name.
#pragma once

#include "Tavik/CompoundData.h"
#include "Tavik/RunTimeTyped.h"
#include "TavikImage/Export.h"
#include "TavikImage/TypeIds.h"

#include <Imath/ImathBox.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace TavikImage
{

class DisplayDriver;
TAVIK_DECLARE_PTR( DisplayDriver )

// Creation-parameter keys read or written by the library's drivers and the driver server (every other
// key passes through untouched):
//   "displayHost", "displayPort"  StringData, required by ClientDisplayDriver
//   "remoteDisplayType"           StringData, required by DisplayDriverServer in what a client sends
//   "clientPID"                   IntData, written by ClientDisplayDriver into what it sends
//   "handle"                      StringData, optional for ImageDisplayDriver: key in its store
//   "header:<name>"               any data, optional for ImageDisplayDriver: copied to blind data
//   "imdisplayExtraArguments"     StringData, optional for the external viewer driver
//   "imdisplayProgram"            StringData, optional for the external viewer driver: its program
//
// Bucket layout, binding for every driver: a bucket covers the inclusive box `box`, and `data` holds
// width x height x channelCount floats, rows from box.min.y down, each row from box.min.x, each pixel
// one value per channel in the order of channelNames(). The value of channel c at pixel (x, y) is
// data[( ( y - box.min.y ) * width + ( x - box.min.x ) ) * channelCount + c].
//
// Calling order: construct, any number of imageData() calls, then imageClose() or imageAbandoned()
// once. A driver is fed
// by one caller at a time; it is not thread-safe.
class TAVIKIMAGE_API DisplayDriver : public Tavik::RunTimeTyped
{
public:
    TAVIK_DECLARE_RUNTIMETYPED( DisplayDriver, DisplayDriverTypeId, Tavik::RunTimeTyped )

    // Makes a driver; `parameters` may be null. An empty CreatorFn cannot be called.
    typedef std::function<DisplayDriverPtr( const Imath::Box2i &displayWindow, const Imath::Box2i &dataWindow,
                                            const std::vector<std::string> &channelNames,
                                            Tavik::ConstCompoundDataPtr parameters )>
        CreatorFn;

    // Copies the windows and the names; the base ignores `parameters` (which may be null).
    DisplayDriver( const Imath::Box2i &displayWindow, const Imath::Box2i &dataWindow,
                   const std::vector<std::string> &channelNames, Tavik::ConstCompoundDataPtr parameters );

    Imath::Box2i displayWindow() const;
    Imath::Box2i dataWindow() const;
    const std::vector<std::string> &channelNames() const;

    // Delivers one bucket in the layout above; `dataSize` is the number of floats at `data`. A driver
    // rejects a bucket by throwing Tavik::Exception (or another std::exception).
    virtual void imageData( const Imath::Box2i &box, const float *data, size_t dataSize ) = 0;
    // The image is complete; no bucket follows.
    virtual void imageClose() = 0;
    // Called instead of imageClose() by a driver server when the renderer's connection ended (or was
    // ended) before it closed the image; no call follows. `keep` is the host's choice
    // (DisplayDriverServer::Limits::keepAbandonedImages) of keeping what arrived, marked incomplete,
    // over dropping it. The default does nothing.
    virtual void imageAbandoned( bool keep );
    // Whether the driver must receive buckets in scan-line order.
    virtual bool scanLineOrderOnly() const = 0;
    // Whether the driver may receive data again for pixels it already has.
    virtual bool acceptsRepeatedData() const = 0;

    // Enters `creator` under `typeName` (compared byte for byte), replacing any creator of that name.
    // Not locked: register at load, before drivers are created from other threads.
    static void registerType( const std::string &typeName, CreatorFn creator );
    // Makes a driver of the registered type `typeName`. Throws Tavik::Exception
    // "Display driver "<typeName>" not registered" for an unknown name; an empty creator throws
    // std::bad_function_call; exceptions of the driver's constructor pass through unchanged.
    static DisplayDriverPtr create( const std::string &typeName, const Imath::Box2i &displayWindow,
                                    const Imath::Box2i &dataWindow,
                                    const std::vector<std::string> &channelNames,
                                    Tavik::ConstCompoundDataPtr parameters );
    // The registry itself, made on first use (also from another library's load-time registration).
    static std::map<std::string, CreatorFn> &typeNamesToCreators();

    // A static instance (named g_description in each driver's source) registers T under
    // T::staticTypeName() with a creator that calls T's four-argument constructor.
    template <typename T> class DisplayDriverDescription
    {
    public:
        DisplayDriverDescription() { DisplayDriver::registerType( T::staticTypeName(), &creator ); }

    private:
        static DisplayDriverPtr creator( const Imath::Box2i &displayWindow, const Imath::Box2i &dataWindow,
                                         const std::vector<std::string> &channelNames,
                                         Tavik::ConstCompoundDataPtr parameters )
        {
            return new T( displayWindow, dataWindow, channelNames, parameters );
        }
    };

protected:
    ~DisplayDriver() override;

private:
    Imath::Box2i m_displayWindow;
    Imath::Box2i m_dataWindow;
    std::vector<std::string> m_channelNames;
};

} // namespace TavikImage
