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
#include <set>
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
//   "displaySecret"               StringData, read by DisplayDriverServer when its host requires a
//                                 secret of its clients, and taken out before the driver sees the rest
// Each driver declares the keys it reads (creationParameters() of its class), and among them those
// that name a program, a path or arguments: a driver server refuses those to remote clients unless its
// host allows them by name (DisplayDriverServer::Limits).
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

    // A creation parameter as the driver that reads it declares it.
    struct CreationParameter
    {
        // What the value chooses. Anything but Value lets whoever sets it choose what this process
        // runs or touches, so it is for the host alone: "trusted only".
        enum Kind
        {
            Value,
            Program,
            Path,
            Arguments,
        };
        std::string name;
        Kind kind = Value;
        // What it means, for a host's documentation.
        std::string description;

        bool trustedOnly() const { return kind != Value; }
    };
    typedef std::vector<CreationParameter> CreationParameters;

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
    // The second form also declares the creation parameters the driver reads, replacing any declared
    // before; the first leaves a declaration made before as it is (a host that makes a type's drivers
    // its own way reads what that type reads). Not locked: register at load, before drivers are created
    // from other threads.
    static void registerType( const std::string &typeName, CreatorFn creator );
    static void registerType( const std::string &typeName, CreatorFn creator,
                              const CreationParameters &parameters );
    // The creation parameters declared for `typeName`; empty for a type that declared none or is not
    // registered.
    static const CreationParameters &creationParameters( const std::string &typeName );
    // The names of the trusted-only parameters (those that name a program, a path or arguments)
    // declared by every registered type, for a driver server's refusals.
    static std::set<std::string> trustedOnlyParameters();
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
    // T::staticTypeName() with a creator that calls T's four-argument constructor, and with the
    // parameters that T::creationParameters() declares where T has that static function. Every driver
    // of this library declares it beside the documentation of what it reads, so that no key it reads
    // goes undeclared; a host's driver without it registers with no declaration, and a server then
    // refuses what its refusedParameters name.
    template <typename T> class DisplayDriverDescription
    {
    public:
        DisplayDriverDescription() { registerWith<T>( 0 ); }

    private:
        template <typename U>
        static auto registerWith( int ) -> decltype( U::creationParameters(), void() )
        {
            DisplayDriver::registerType( U::staticTypeName(), &creator, U::creationParameters() );
        }
        template <typename U> static void registerWith( long )
        {
            DisplayDriver::registerType( U::staticTypeName(), &creator );
        }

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
