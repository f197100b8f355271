// The display drivers and the driver server. The GIL is released around every call that may block on
// a socket (creating, feeding and closing drivers, starting a server), so that a Python host can
// serve a renderer running on another of its threads. The server's own thread never enters Python.

#include "ImageBindings.h"

#include "Tavik/CompoundData.h"
#include "TavikImage/ClientDisplayDriver.h"
#include "TavikImage/DisplayDriver.h"
#include "TavikImage/DisplayDriverServer.h"
#include "TavikImage/ImageDisplayDriver.h"
#include "TavikImage/MPlayDisplayDriver.h"

#include <chrono>
#include <tuple>

using namespace TavikImage;

namespace TavikPython
{

namespace
{

// Creation parameters from a dict (or a CompoundData, or None).
Tavik::ConstCompoundDataPtr creationParameters( py::handle parameters )
{
    // None becomes a null pointer rather than an empty compound, so a driver can be handed no
    // parameters at all. The check must come first, since without it None would go to
    // dataFromPython as a value to convert to CompoundData.
    if ( parameters.is_none() )
    {
        return nullptr;
    }
    // The conversion reads Python objects and may raise TypeError, so the GIL must be held here.
    // Callers that release it therefore call this function first and keep the result in a local.
    // dataFromPython returns a plain DataPtr, hence the cast to the type the drivers take.
    return boost::static_pointer_cast<Tavik::CompoundData>(
        dataFromPython( parameters, Tavik::CompoundDataTypeId ) );
}

// Casts away const without copying, because the image class is bound with a non-const holder. The
// Python object shares the driver's or the store's own image, so writing to it from Python changes
// what they hold. A null pointer stays null and reaches Python as None, which is how the two store
// look-ups report an unknown handle.
ImagePrimitivePtr mutableImage( const ConstImagePrimitivePtr &image )
{
    return boost::const_pointer_cast<ImagePrimitive>( image );
}

} // namespace

// The order of registration matters: pybind11 needs a base class to be known when a derived one is
// bound, so DisplayDriver comes before the three drivers deriving from it, and Tavik::RunTimeTyped
// must be bound before this function is called. Bindings that release the GIL share one pattern:
// take everything needed from Python objects first, release, then call the library with C++ values
// only.
void bindDisplay( py::module_ &m )
{
    // No constructor is bound for the base. Python gets a driver from create(), which looks the
    // type up by name, or by constructing one of the derived classes below; the methods bound here
    // then serve all of them.
    py::class_<DisplayDriver, DisplayDriverPtr, Tavik::RunTimeTyped>(
        m, "DisplayDriver",
        "A receiver of the pixel buckets a renderer delivers: imageData() per bucket, then imageClose()." )
        .def_static(
            "create",
            []( const std::string &typeName, const Imath::Box2i &displayWindow,
                const Imath::Box2i &dataWindow, const std::vector<std::string> &channelNames,
                py::handle parameters )
            {
                // Converted before the release below, as reading a dict needs the GIL. From here
                // on only C++ values are used: pybind11 has already turned the windows and names
                // into Imath and standard types.
                Tavik::ConstCompoundDataPtr p = creationParameters( parameters );
                // Being declared after p, this is destroyed before it, so the GIL is held again
                // when p is let go and when pybind11 wraps the returned driver. The same holds
                // when create() throws: unwinding takes the GIL back before the exception is
                // translated for Python.
                py::gil_scoped_release release;
                return DisplayDriver::create( typeName, displayWindow, dataWindow, channelNames, p );
            },
            py::arg( "typeName" ), py::arg( "displayWindow" ), py::arg( "dataWindow" ),
            py::arg( "channelNames" ), py::arg( "parameters" ) = py::none(),
            "A driver of a registered type; `parameters` is a dict of creation parameters." )
        .def_static(
            "registeredTypes",
            []()
            {
                std::vector<std::string> names;
                // The names come out in the registry's own iteration order; nothing here sorts
                // them, so the order promised to Python rests on that container.
                for ( const auto &t : DisplayDriver::typeNamesToCreators() )
                {
                    names.push_back( t.first );
                }
                return names;
            },
            "The names of the driver types create() can make, sorted." )
        .def_static(
            "creationParameters",
            []( const std::string &typeName )
            {
                // Indexed by the numeric value of CreationParameter::kind, so the strings must
                // stay in the order of that enum: a kind of 1 reads "program", 3 reads
                // "arguments". A kind added to the enum needs its string here at the same
                // position, or the index runs past the end.
                static const char *const kinds[] = { "value", "program", "path", "arguments" };
                std::vector<std::tuple<std::string, std::string, std::string>> declared;
                for ( const DisplayDriver::CreationParameter &p :
                      DisplayDriver::creationParameters( typeName ) )
                {
                    declared.emplace_back( p.name, kinds[p.kind], p.description );
                }
                // pybind11 turns this into a list of (str, str, str) tuples. The strings were
                // copied into the tuples above, so the result does not depend on the registry
                // afterwards.
                return declared;
            },
            py::arg( "typeName" ),
            "(name, kind, description) of each creation parameter the type declares; kind is \"value\", "
            "or \"program\", \"path\" or \"arguments\" for one that remote clients may not set unless "
            "the server's host allows it." )
        .def_static( "trustedOnlyParameters", &DisplayDriver::trustedOnlyParameters,
                     "The names of the creation parameters that name a program, a path or arguments, of "
                     "every registered type; a driver server refuses them from remote clients." )
        .def( "displayWindow", &DisplayDriver::displayWindow, "The display window the driver was made with." )
        .def( "dataWindow", &DisplayDriver::dataWindow, "The data window the driver was made with." )
        .def( "channelNames", &DisplayDriver::channelNames, "The channel names, in bucket order." )
        .def(
            "imageData",
            []( DisplayDriver &d, const Imath::Box2i &box,
                const py::array_t<float, py::array::c_style | py::array::forcecast> &data )
            {
                // The argument type makes pybind11 supply contiguous, C-ordered float32 values,
                // converting into a temporary array when the caller's has another type or layout.
                // One that already fits is read in place, so other threads must leave it unchanged
                // until the call returns. The pointer stays valid without the GIL because the
                // argument holds a reference to the array.
                const float *values = data.data();
                // Counts floats over all dimensions, not pixels or bytes: a bucket 3 pixels wide
                // and 2 high with 4 channels gives 24, whether it arrives as (2, 3, 4) or flat.
                // The shape itself is not passed on, only this total and the box.
                const size_t count = size_t( data.size() );
                py::gil_scoped_release release;
                d.imageData( box, values, count );
            },
            py::arg( "box" ), py::arg( "data" ),
            "Delivers one bucket: float values, pixel by pixel, one per channel in channel order (any "
            "shape, such as (height, width, channels), read in C order)." )
        .def(
            "imageClose",
            []( DisplayDriver &d )
            {
                // Closing may wait for a remote end to finish, and an error it raises still
                // reaches Python with the GIL held, since the release is undone while the
                // exception unwinds.
                py::gil_scoped_release release;
                d.imageClose();
            },
            "Ends the image: no bucket follows. Raises the driver's errors (Tavik.Exception for a "
            "remote end that fails)." )
        .def( "scanLineOrderOnly", &DisplayDriver::scanLineOrderOnly,
              "Whether the driver must receive buckets in scan-line order." )
        .def( "acceptsRepeatedData", &DisplayDriver::acceptsRepeatedData,
              "Whether the driver may receive data again for pixels it already has." );

    // This driver assembles its image in the process, and its bindings keep the GIL throughout.
    py::class_<ImageDisplayDriver, ImageDisplayDriverPtr, DisplayDriver>(
        m, "ImageDisplayDriver",
        "A driver that assembles the image in memory; with the creation parameter \"handle\" it is also "
        "kept in a process-wide store under that name." )
        .def( py::init(
                  []( const Imath::Box2i &displayWindow, const Imath::Box2i &dataWindow,
                      const std::vector<std::string> &channelNames, py::handle parameters )
                  {
                      // The conversion can sit inside the argument list only because the GIL is
                      // held for the whole expression. If a release were added here, the converted
                      // parameters would first have to go into a local above it, as in the
                      // ClientDisplayDriver constructor.
                      return ImageDisplayDriverPtr( new ImageDisplayDriver(
                          displayWindow, dataWindow, channelNames, creationParameters( parameters ) ) );
                  } ),
              py::arg( "displayWindow" ), py::arg( "dataWindow" ), py::arg( "channelNames" ),
              py::arg( "parameters" ) = py::none(),
              "A driver making a zero image of those windows and channels; `parameters` is a dict of "
              "creation parameters." )
        .def(
            "image", []( const ImageDisplayDriver &d ) { return mutableImage( d.image() ); },
            "The image being assembled (live: later buckets change it)." )
        .def_static(
            "storedImage",
            []( const std::string &handle )
            { return mutableImage( ImageDisplayDriver::storedImage( handle ) ); },
            py::arg( "handle" ), "The image stored under `handle`, or None." )
        .def_static(
            "removeStoredImage",
            []( const std::string &handle )
            { return mutableImage( ImageDisplayDriver::removeStoredImage( handle ) ); },
            py::arg( "handle" ), "Removes the image stored under `handle` and returns it, or None." )
        .def_static(
            "storedImageStatus",
            []( const std::string &handle )
            {
                // Maps the status to fixed words that Python callers compare against, so these
                // strings are part of the interface and must not change with the enumerators'
                // names.
                switch ( ImageDisplayDriver::storedImageStatus( handle ) )
                {
                case ImageDisplayDriver::StoredImageStatus::Open:
                    return "open";
                case ImageDisplayDriver::StoredImageStatus::Closed:
                    return "closed";
                case ImageDisplayDriver::StoredImageStatus::Abandoned:
                    return "abandoned";
                // Covers a handle without an entry, and also any enumerator not listed above: a
                // state added to the enum would be reported as "none" until it gets a case of its
                // own.
                default:
                    return "none";
                }
            },
            py::arg( "handle" ),
            "Where the image stored under `handle` stands: \"none\" (no entry), \"open\" (buckets still "
            "arrive), \"closed\" (complete) or \"abandoned\" (its sender left without a close; kept "
            "only where the server keeps abandoned images)." );

    // Here `parameters` has no default, unlike in the other two driver constructors, because the
    // server's address and the remote driver type are taken from it.
    py::class_<ClientDisplayDriver, ClientDisplayDriverPtr, DisplayDriver>(
        m, "ClientDisplayDriver",
        "A driver that forwards the buckets over TCP to a DisplayDriverServer, which makes the real "
        "driver in its own process." )
        .def( py::init(
                  []( const Imath::Box2i &displayWindow, const Imath::Box2i &dataWindow,
                      const std::vector<std::string> &channelNames, py::handle parameters )
                  {
                      // Has to precede the release, and also means that a value that does not
                      // convert raises TypeError before any connection is tried.
                      Tavik::ConstCompoundDataPtr p = creationParameters( parameters );
                      // The constructor connects and waits for the server's answer, which can last
                      // as long as the time-outs allow. Other Python threads keep running
                      // meanwhile, including one of the same process that hosts the server.
                      py::gil_scoped_release release;
                      return ClientDisplayDriverPtr(
                          new ClientDisplayDriver( displayWindow, dataWindow, channelNames, p ) );
                  } ),
              py::arg( "displayWindow" ), py::arg( "dataWindow" ), py::arg( "channelNames" ),
              py::arg( "parameters" ),
              "Connects to the server at \"displayHost\" and \"displayPort\" of `parameters` and asks it "
              "for a driver of type \"remoteDisplayType\". Raises Tavik.Exception when the server cannot "
              "be reached or refuses, and for a missing or mistyped key." )
        .def( "host", &ClientDisplayDriver::host, "The server's host, as given." )
        .def( "port", &ClientDisplayDriver::port, "The server's port, as given (a str)." )
        .def_static(
            "setTimeouts",
            []( double connect, double read )
            {
                // Both fields are set below, so a call replaces both time-outs; to change one,
                // pass the other's current value from timeouts(). Drivers that already exist are
                // not affected.
                ClientDisplayDriver::Timeouts t;
                // Seconds become whole milliseconds, with any remainder cut off rather than
                // rounded: 1.5 gives 1500 ms, 0.0025 gives 2 ms, and anything below 0.001 gives 0.
                t.connect = std::chrono::milliseconds( int64_t( connect * 1000.0 ) );
                t.read = std::chrono::milliseconds( int64_t( read * 1000.0 ) );
                ClientDisplayDriver::setTimeouts( t );
            },
            py::arg( "connect" ), py::arg( "read" ),
            "The process-wide time-outs, in seconds, of drivers made afterwards: for a connection, and "
            "for each answer or send." )
        .def_static(
            "timeouts",
            []
            {
                // Read once into a local, so that both numbers come from the same call even if
                // another thread sets new time-outs in between.
                const ClientDisplayDriver::Timeouts t = ClientDisplayDriver::timeouts();
                // Dividing by 1000.0 rather than 1000 keeps the fraction: 1500 ms reads back as
                // 1.5. A value shortened to whole milliseconds by setTimeouts comes back
                // shortened, so 0.0025 is reported as 0.002.
                return py::make_tuple( t.connect.count() / 1000.0, t.read.count() / 1000.0 );
            },
            "The process-wide time-outs as (connect, read), in seconds." );

    py::class_<MPlayDisplayDriver, MPlayDisplayDriverPtr, DisplayDriver>(
        m, "MPlayDisplayDriver",
        "A driver that streams the image to the external viewer imdisplay through a pipe." )
        .def( py::init(
                  []( const Imath::Box2i &displayWindow, const Imath::Box2i &dataWindow,
                      const std::vector<std::string> &channelNames, py::handle parameters )
                  {
                      // Same order as for the client driver: convert with the GIL held, then
                      // release it, as starting the viewer and writing the header to its pipe can
                      // block.
                      Tavik::ConstCompoundDataPtr p = creationParameters( parameters );
                      py::gil_scoped_release release;
                      return MPlayDisplayDriverPtr(
                          new MPlayDisplayDriver( displayWindow, dataWindow, channelNames, p ) );
                  } ),
              py::arg( "displayWindow" ), py::arg( "dataWindow" ), py::arg( "channelNames" ),
              py::arg( "parameters" ) = py::none(),
              "Starts the viewer and sends it the image's header. Raises Tavik.Exception for a channel "
              "count other than 1, 3 and 4 and when the viewer cannot be started, "
              "Tavik.InvalidArgumentException for extra arguments with an open quote." )
        .def(
            "planes",
            []( const MPlayDisplayDriver &d )
            {
                // Built afresh on each call from copies of the names and indices, so changing the
                // returned list or its contents does not alter what the driver sends.
                py::list planes;
                for ( const auto &p : d.planes() )
                {
                    planes.append( py::make_tuple( p.name, p.channelNames, p.channelIndices ) );
                }
                return planes;
            },
            "(name, channel names, channel indices) of each plane, in the order they are sent." )
        .def_static(
            "commandLine",
            []( const Imath::Box2i &displayWindow, py::handle parameters )
            {
                // The local owns the data while commandLine works with the raw pointer, which is
                // null when `parameters` is None. The GIL is kept, as this only puts the arguments
                // together and starts no viewer.
                Tavik::ConstCompoundDataPtr p = creationParameters( parameters );
                return MPlayDisplayDriver::commandLine( displayWindow, p.get() );
            },
            py::arg( "displayWindow" ), py::arg( "parameters" ) = py::none(),
            "The viewer's arguments for an image of `displayWindow` and those creation parameters. Raises "
            "Tavik.InvalidArgumentException for extra arguments it refuses." );

    py::class_<DisplayDriverServer, DisplayDriverServerPtr, Tavik::RunTimeTyped>(
        m, "DisplayDriverServer",
        "A TCP server that makes display drivers for remote ClientDisplayDrivers and feeds them, on a "
        "thread of its own." )
        .def( py::init(
                  []( unsigned short portNumber, py::object refusedDriverTypes,
                      py::object maxOpenRequestBytes, py::object maxImageValues, py::object refusedParameters,
                      py::object maxSessions, py::object maxTotalBytes, py::object idleTimeout,
                      bool keepAbandonedImages, unsigned threads, const std::string &bindAddress,
                      py::object allowedParameters, const std::string &requiredSecret )
                  {
                      // Starts from the library's own limits. For the keywords that default to
                      // None, None leaves that limit as it is, which differs from passing an empty
                      // set or 0: those replace it.
                      DisplayDriverServer::Limits limits;
                      if ( !refusedParameters.is_none() )
                      {
                          // The given set takes the place of the library's set and is not merged
                          // with it, so a caller who wants to add one name must pass the default
                          // names as well. The same goes for refusedDriverTypes below. A value
                          // that does not convert throws here, before a server exists.
                          limits.refusedParameters = refusedParameters.cast<std::set<std::string>>();
                      }
                      if ( !allowedParameters.is_none() )
                      {
                          limits.allowedParameters = allowedParameters.cast<std::set<std::string>>();
                      }
                      limits.requiredSecret = requiredSecret;
                      if ( !maxSessions.is_none() )
                      {
                          // The cast refuses floats and negative numbers instead of truncating or
                          // wrapping them, so -1 is an error and not a huge limit. The other
                          // integer limits below behave the same way.
                          limits.maxSessions = maxSessions.cast<size_t>();
                      }
                      if ( !maxTotalBytes.is_none() )
                      {
                          limits.maxTotalBytes = maxTotalBytes.cast<uint64_t>();
                      }
                      if ( !idleTimeout.is_none() )
                      {
                          // Given in seconds as an int or a float and stored as whole milliseconds
                          // with the remainder cut off: 2.5 becomes 2500 ms, and a value below
                          // 0.001 becomes 0.
                          limits.idleTimeout =
                              std::chrono::milliseconds( int64_t( idleTimeout.cast<double>() * 1000.0 ) );
                      }
                      // These two are assigned on every construction, without a None test, so for
                      // servers made from Python the defaults that count are those in the argument
                      // list below (False and 0), not the ones in Limits.
                      limits.keepAbandonedImages = keepAbandonedImages;
                      limits.threads = threads;
                      if ( !refusedDriverTypes.is_none() )
                      {
                          limits.refusedDriverTypes = refusedDriverTypes.cast<std::set<std::string>>();
                      }
                      if ( !maxOpenRequestBytes.is_none() )
                      {
                          limits.maxOpenRequestBytes = maxOpenRequestBytes.cast<uint64_t>();
                      }
                      if ( !maxImageValues.is_none() )
                      {
                          limits.maxImageValues = maxImageValues.cast<uint64_t>();
                      }
                      // Must stay below the last cast, since everything above reads Python
                      // objects. The py::object arguments outlive this local, so their references
                      // are dropped only once the GIL is held again.
                      py::gil_scoped_release release;
                      return DisplayDriverServerPtr(
                          new DisplayDriverServer( portNumber, limits, bindAddress ) );
                  } ),
              py::arg( "portNumber" ) = 0, py::kw_only(), py::arg( "refusedDriverTypes" ) = py::none(),
              py::arg( "maxOpenRequestBytes" ) = py::none(), py::arg( "maxImageValues" ) = py::none(),
              py::arg( "refusedParameters" ) = py::none(), py::arg( "maxSessions" ) = py::none(),
              py::arg( "maxTotalBytes" ) = py::none(), py::arg( "idleTimeout" ) = py::none(),
              py::arg( "keepAbandonedImages" ) = false, py::arg( "threads" ) = 0u,
              py::arg( "bindAddress" ) = "0.0.0.0", py::arg( "allowedParameters" ) = py::none(),
              py::arg( "requiredSecret" ) = "",
              "A server listening on `portNumber` (0: a free port) of `bindAddress`; it serves until it is "
              "destroyed. The other keywords replace the library's limits on what remote clients may ask "
              "for (idleTimeout in seconds)." )
        .def( "portNumber", &DisplayDriverServer::portNumber, "The port the server listens on." )
        .def(
            "limits",
            []( const DisplayDriverServer &s )
            {
                // A snapshot: changing the dict does not change the running server. It cannot be
                // passed back whole as keywords, because "requiresSecret" is no constructor
                // argument, and the port and bind address are not in it.
                py::dict limits;
                limits["refusedDriverTypes"] = s.limits().refusedDriverTypes;
                limits["maxOpenRequestBytes"] = s.limits().maxOpenRequestBytes;
                limits["maxImageValues"] = s.limits().maxImageValues;
                limits["refusedParameters"] = s.limits().refusedParameters;
                limits["allowedParameters"] = s.limits().allowedParameters;
                // Only whether there is one: the secret itself stays with the host.
                limits["requiresSecret"] = !s.limits().requiredSecret.empty();
                limits["maxSessions"] = s.limits().maxSessions;
                limits["maxTotalBytes"] = s.limits().maxTotalBytes;
                // Converted back to seconds to match the constructor's unit: 2500 ms is reported
                // as 2.5.
                limits["idleTimeout"] = s.limits().idleTimeout.count() / 1000.0;
                limits["keepAbandonedImages"] = s.limits().keepAbandonedImages;
                limits["threads"] = s.limits().threads;
                return limits;
            },
            "A dict of the server's limits, by the constructor's keyword names; \"requiresSecret\" says "
            "whether a secret is required, never the secret." )
        .def_static(
            "setPortRange",
            []( const DisplayDriverServer::PortRange &r ) { DisplayDriverServer::setPortRange( r ); },
            py::arg( "range" ),
            "Sets the process-wide (min, max) port range of servers made afterwards. Raises "
            "Tavik.InvalidArgumentException when max is below min." )
        .def_static( "getPortRange", &DisplayDriverServer::getPortRange,
                     "The process-wide (min, max) port range; (0, 65535) leaves servers unrestricted." )
        .def_static( "registerPortRange", &DisplayDriverServer::registerPortRange, py::arg( "name" ),
                     py::arg( "range" ),
                     "Enters a named (min, max) range into a registry the library itself never reads. "
                     "Raises Tavik.InvalidArgumentException when the name is already registered." )
        .def_static(
            "deregisterPortRange", &DisplayDriverServer::deregisterPortRange, py::arg( "name" ),
            "Removes a named range. Raises Tavik.InvalidArgumentException when it is not registered." )
        .def_static(
            "registeredPortRange",
            []( const std::string &name ) { return DisplayDriverServer::registeredPortRange( name ); },
            py::arg( "name" ),
            "The (min, max) range registered under `name`. Raises Tavik.InvalidArgumentException when it "
            "is not registered." );
}

} // namespace TavikPython
