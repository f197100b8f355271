// The commands that work with display drivers: serve (a driver server that writes every image it
// receives), send (a renderer's side of the exchange, through the client driver) and show (the
// external viewer driver).
#include "tavik-image-common.h"
#include "tavik-view-state.h"

#include "Tavik/BoxAlgo.h"
#include "Tavik/DespatchTypedData.h"
#include "Tavik/Exception.h"
#include "Tavik/MessageHandler.h"
#include "Tavik/ScaledDataConversion.h"
#include "Tavik/SimpleTypedData.h"
#include "TavikImage/DisplayDriver.h"
#include "TavikImage/DisplayDriverServer.h"
#include "TavikImage/ImageDisplayDriver.h"
#include "TavikImage/MPlayDisplayDriver.h"
#include "TavikImage/MPlayPipeAlgo.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <set>
#include <thread>
#include <type_traits>

#include <unistd.h>

using namespace Imath;
using namespace Tavik;
using namespace TavikImage;

namespace TavikImageTool
{

namespace
{

// Text from the network, made safe to print: bytes outside printable ASCII become \xNN escapes, and
// only the first 64 characters are kept.
std::string printable( const std::string &text )
{
    // The 64 limit counts input bytes, so the result can be longer: a newline alone becomes the
    // four characters \x0a.
    std::string result;
    for ( size_t i = 0; i < text.size() && i < 64; ++i )
    {
        // Through a signed char, a byte such as 0xe9 would be negative and print as ffffffe9. The
        // unsigned value keeps the escape to two hex digits.
        const unsigned char c = static_cast<unsigned char>( text[i] );
        // The backslash is escaped too, so a \x in the output starts an escape made here and does
        // not come from the sender's text.
        if ( c >= 0x20 && c < 0x7f && c != '\\' )
        {
            result += char( c );
        }
        else
        {
            char escape[8];
            std::snprintf( escape, sizeof( escape ), "\\x%02x", c );
            result += escape;
        }
    }
    return text.size() > 64 ? result + "..." : result;
}

// Joins with bare commas, for the "wrote" line and the viewer warnings. No names give an empty
// string.
std::string channelList( const std::vector<std::string> &names )
{
    std::string list;
    for ( const std::string &name : names )
    {
        list += ( list.empty() ? "" : "," ) + name;
    }
    return list;
}

// --- serve

// A handle names the file an image is written to only when it is a plain file name: letters, digits,
// ".", "_" and "-", not "." or "..", short enough for a file system. Anything else could climb out
// of the output folder or name a device.
bool plainFileName( const std::string &handle )
{
    // The limit of 200 leaves room for the ".exr" that finished() appends within the usual
    // 255-byte file name.
    if ( handle.empty() || handle == "." || handle == ".." || handle.size() > 200 )
    {
        return false;
    }
    for ( char c : handle )
    {
        // Written as plain ranges so that the locale has no say. Bytes above 0x7f fall outside the
        // ranges whether char is signed or not. "beauty.0001" passes; "shots/beauty" fails at the
        // slash.
        const bool letter = ( c >= 'a' && c <= 'z' ) || ( c >= 'A' && c <= 'Z' );
        const bool digit = c >= '0' && c <= '9';
        if ( !letter && !digit && c != '.' && c != '_' && c != '-' )
        {
            return false;
        }
    }
    return true;
}

// Writes each finished image into the output folder and counts them. Called on the server's driver
// workers (several at once), which serve no session meanwhile; the main thread waits for the count.
class Receiver
{
public:
    explicit Receiver( const std::filesystem::path &directory ) : m_directory( directory ) {}

    // Picks the name, writes the file without holding the lock, then locks to report and count.
    // Several workers can therefore write at once, and an image whose write throws is not counted.
    void finished( const ConstImagePrimitivePtr &image, const DataPtr &handle )
    {
        // fileName() may lock m_mutex itself, and the mutex is not recursive, so this call has to
        // stay ahead of the lock taken below.
        const std::filesystem::path file = m_directory / ( fileName( handle.get() ) + ".exr" );
        WriteOptions exact;
        // Float keeps every value the renderer sent; the default compression is lossless.
        exact.dataType = "float";
        // The image arrives const, so writeImage() works on a copy.
        writeImage( image->copy(), file.string(), exact );

        std::vector<std::string> names;
        image->channelNames( names );
        const Box2i &window = image->getDataWindow();
        // Held over both the output and the count, so that lines from different workers do not
        // mix.
        std::lock_guard<std::mutex> lock( m_mutex );
        // Window bounds are inclusive and size() is max minus min, hence the + 1: 0 to 1919 prints
        // 1920. An empty window has no meaningful size and prints 0.
        std::cout << "wrote " << file.string() << " (" << ( window.isEmpty() ? 0 : window.size().x + 1 )
                  << " x " << ( window.isEmpty() ? 0 : window.size().y + 1 ) << ", channels "
                  << channelList( names ) << ")" << std::endl;
        // Raised last, because runServe() starts the shutdown once the count is reached; by then
        // the file is written and its line printed.
        ++m_count;
    }

    size_t count()
    {
        std::lock_guard<std::mutex> lock( m_mutex );
        return m_count;
    }

private:
    // Returns a plain handle as it stands, and otherwise the next free "image-N". No handle at all
    // gets a number silently; an unusable one also gets a warning that names the substitute.
    std::string fileName( const Data *handleData )
    {
        const StringData *handle = runTimeCast<const StringData>( handleData );
        if ( handle && plainFileName( handle->readable() ) )
        {
            return handle->readable();
        }
        // Covers m_next, so two workers cannot draw the same number.
        std::lock_guard<std::mutex> lock( m_mutex );
        std::string name;
        do
        {
            // The exists() test steps over files from earlier runs: with image-1.exr and
            // image-2.exr in the folder, the first name given is image-3.
            name = "image-" + std::to_string( m_next++ );
        } while ( std::filesystem::exists( m_directory / ( name + ".exr" ) ) );
        if ( handleData )
        {
            // The rejected handle goes through printable() because it came over the network.
            msg( Msg::Warning, "serve",
                 handle ? "the handle \"" + printable( handle->readable() ) +
                              "\" is not a plain file name; writing " + name + ".exr instead"
                        : std::string( "the handle is a " ) + handleData->typeName() +
                              ", not a string; writing " + name + ".exr instead" );
        }
        return name;
    }

    std::filesystem::path m_directory;
    std::mutex m_mutex;
    // Guarded by m_mutex, like m_next, since workers change both while the main thread polls the
    // count.
    size_t m_count = 0;
    size_t m_next = 1;
};

// The in-memory driver, which writes its image once the renderer closes it.
class WritingImageDisplayDriver : public ImageDisplayDriver
{
public:
    // Takes the handle whatever its data type, so that Receiver can tell a missing handle (null)
    // from one that is not a string. The receiver is held by reference and has to outlive the
    // driver.
    WritingImageDisplayDriver( const Box2i &displayWindow, const Box2i &dataWindow,
                               const std::vector<std::string> &channelNames, ConstCompoundDataPtr parameters,
                               Receiver &receiver )
        : ImageDisplayDriver( displayWindow, dataWindow, channelNames, parameters ), m_receiver( receiver )
    {
        if ( parameters )
        {
            if ( const Data *handle = parameters->member<Data>( "handle" ) )
            {
                m_handle = handle->copy();
            }
        }
    }

    // Closes the base driver, takes the image out of the store, then writes it. The order lets the
    // later steps work on an image that is already closed.
    void imageClose() override
    {
        ImageDisplayDriver::imageClose();
        // The file holds the image from now on; the store need not keep it for the life of the server.
        if ( const StringData *handle = runTimeCast<const StringData>( m_handle.get() ) )
        {
            // Compares identity, not just the name: another session may have stored its own image
            // under the same handle, and that one has to stay.
            if ( storedImage( handle->readable() ) == image() )
            {
                removeStoredImage( handle->readable() );
            }
        }
        // A failure here reaches the client as the error of its imageClose().
        m_receiver.finished( image(), m_handle );
    }

private:
    Receiver &m_receiver;
    // Null when the client sent no "handle" parameter.
    DataPtr m_handle;
};

// Filled by the option parser in addDisplayCommands(); the initial values are the command's
// defaults.
struct ServeOptions
{
    int port = 0;
    std::string portRange;
    std::string outputDir = ".";
    // Zero sets no limit: serve then runs until a signal.
    size_t count = 0;
    std::vector<std::string> allowTypes;
    std::vector<std::string> allowParameters;
    std::string bind = "127.0.0.1";
    // Kept because the value alone cannot tell an explicit "--port 0" from the default.
    CLI::Option *portOption = nullptr;
};

// Splits at the first dash, so "8000-8010" gives 8000 and 8010. MIN equal to MAX is accepted and
// leaves a single port.
DisplayDriverServer::PortRange parsePortRange( const std::string &text )
{
    const std::string::size_type dash = text.find( '-' );
    if ( dash == std::string::npos )
    {
        throw Error( "--port-range takes MIN-MAX, not \"" + text + "\"" );
    }
    const int min = parseInt( "--port-range", text.substr( 0, dash ) );
    const int max = parseInt( "--port-range", text.substr( dash + 1 ) );
    // Checked before the casts below, which would otherwise wrap: 65536 would turn into port 0.
    if ( min < 0 || max > 65535 || min > max )
    {
        throw Error( "--port-range takes ports 0 to 65535 with MIN <= MAX, not \"" + text + "\"" );
    }
    return { static_cast<unsigned short>( min ), static_cast<unsigned short>( max ) };
}

// Every driver type but the tool's own is refused to remote clients unless allowed: drivers can start
// programs (the external viewer) or reach further hosts (the client driver) for whoever connects.
DisplayDriverServer::Limits serverLimits( const std::vector<std::string> &allowed )
{
    DisplayDriverServer::Limits limits;
    const auto &creators = DisplayDriver::typeNamesToCreators();
    // A name that is not registered is an error, so that a typing mistake does not pass as a type
    // that was allowed.
    for ( const std::string &name : allowed )
    {
        if ( !creators.count( name ) )
        {
            throw Error( "--allow-type: no display driver \"" + name + "\" is registered" );
        }
    }
    // The default refusals are dropped and the set rebuilt from the registry. With
    // ClientDisplayDriver allowed, it ends up holding the registered types other than that one and
    // ImageDisplayDriver.
    limits.refusedDriverTypes.clear();
    for ( const auto &entry : creators )
    {
        if ( entry.first != ImageDisplayDriver::staticTypeName() &&
             std::find( allowed.begin(), allowed.end(), entry.first ) == allowed.end() )
        {
            limits.refusedDriverTypes.insert( entry.first );
        }
    }
    return limits;
}

// In this process "ImageDisplayDriver" makes the in-memory driver that writes its image when closed.
void registerWritingDriver( Receiver &receiver )
{
    // The creator keeps a reference to the receiver, so the receiver has to live as long as a
    // server can still make drivers.
    DisplayDriver::registerType( ImageDisplayDriver::staticTypeName(),
                                 [&receiver]( const Box2i &displayWindow, const Box2i &dataWindow,
                                              const std::vector<std::string> &channelNames,
                                              ConstCompoundDataPtr parameters ) -> DisplayDriverPtr {
                                     return new WritingImageDisplayDriver(
                                         displayWindow, dataWindow, channelNames, parameters, receiver );
                                 } );
}

int runServe( const ServeOptions &options )
{
    if ( options.portOption->count() && !options.portRange.empty() )
    {
        throw Error( "serve takes --port or --port-range, not both" );
    }
    if ( options.port < 0 || options.port > 65535 )
    {
        throw Error( "--port takes 0 to 65535, not " + std::to_string( options.port ) );
    }
    std::filesystem::create_directories( options.outputDir );
    Receiver receiver( options.outputDir );
    DisplayDriverServer::Limits limits = serverLimits( options.allowTypes );
    for ( const std::string &name : options.allowParameters )
    {
        limits.allowedParameters.insert( name );
    }
    registerWritingDriver( receiver );

    // SIGINT and SIGTERM are taken by the waiting loop below, so that the server shuts down in order
    // (its thread, which inherits the mask, never sees them).
    sigset_t stopSignals;
    sigemptyset( &stopSignals );
    sigaddset( &stopSignals, SIGINT );
    sigaddset( &stopSignals, SIGTERM );
    pthread_sigmask( SIG_BLOCK, &stopSignals, nullptr );

    if ( !options.portRange.empty() )
    {
        DisplayDriverServer::setPortRange( parsePortRange( options.portRange ) );
    }
    DisplayDriverServerPtr server =
        new DisplayDriverServer( static_cast<unsigned short>( options.port ), limits, options.bind );
    std::cout << "listening on port " << server->portNumber() << std::endl;

    // Polled, so that the count is checked between signals without a second thread.
    const timespec tick = { 0, 100 * 1000 * 1000 };
    bool signalled = false;
    while ( !( options.count && receiver.count() >= options.count ) )
    {
        if ( sigtimedwait( &stopSignals, nullptr, &tick ) > 0 )
        {
            signalled = true;
            break;
        }
    }
    // The count rises inside the last image's close, before its session has answered the renderer:
    // give the sessions a moment to send their answers and end, or a renderer that did everything
    // right would see its connection lost.
    if ( !signalled )
    {
        const auto drained = std::chrono::steady_clock::now() + std::chrono::seconds( 10 );
        while ( server->sessionCount() && std::chrono::steady_clock::now() < drained &&
                sigtimedwait( &stopSignals, nullptr, &tick ) <= 0 )
        {
        }
    }
    // Stopping waits for a driver call in progress. After a signal that wait is bounded: a session
    // stuck in a driver (a relay to a host that never answers, a huge write) must not keep the
    // process from ending.
    std::atomic<bool> stopped( false );
    std::thread stopper(
        [&]
        {
            server = nullptr;
            stopped = true;
        } );
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds( 3 );
    while ( signalled && !stopped && std::chrono::steady_clock::now() < deadline )
    {
        std::this_thread::sleep_for( std::chrono::milliseconds( 10 ) );
    }
    if ( !stopped && signalled )
    {
        std::cerr << "tavik-image serve: stopped with a session still busy in its driver" << std::endl;
        std::_Exit( 1 );
    }
    stopper.join();
    return 0;
}

// --- send

// Floats of every channel, for the bucket layout.
std::vector<ConstFloatVectorDataPtr> floatChannels( const ImagePrimitive *image,
                                                    const std::vector<std::string> &names )
{
    std::vector<ConstFloatVectorDataPtr> channels;
    for ( const std::string &name : names )
    {
        // Entry c belongs to names[c], which feed() relies on. at() throws for a name the image
        // does not have.
        channels.push_back( floatChannel( image->channels.at( name ).get() ) );
    }
    return channels;
}

// A single line on stderr, redrawn in place with a carriage return. It appears only when stderr is
// a terminal, so redirected logs stay free of it.
class ProgressBar
{
public:
    ProgressBar( const std::string &label, size_t total )
        : m_label( label ), m_total( total ), m_shown( isatty( STDERR_FILENO ) == 1 )
    {
    }
    // Also runs when feed() is left by an exception, so the error message starts on a line of its
    // own.
    ~ProgressBar()
    {
        if ( m_shown && m_drawn )
        {
            std::fputs( "\n", stderr );
        }
    }

    void update( size_t done )
    {
        // A total of zero would divide by zero below.
        if ( !m_shown || !m_total )
        {
            return;
        }
        const int percent = int( done * 100 / m_total );
        // Redraws only when the whole percentage changes, so thousands of small buckets do not
        // flood the terminal.
        if ( m_drawn && percent == m_percent )
        {
            return;
        }
        m_percent = percent;
        m_drawn = true;
        const int width = 30;
        // At 33 percent this is 33 * 30 / 100 = 9 marks and 21 dots. done must not exceed the
        // total, or width - filled would go negative.
        const int filled = percent * width / 100;
        std::fprintf( stderr, "\r%s [%s%s] %3d%%", m_label.c_str(), std::string( filled, '#' ).c_str(),
                      std::string( width - filled, '.' ).c_str(), percent );
        std::fflush( stderr );
    }

private:
    std::string m_label;
    size_t m_total;
    bool m_shown;
    bool m_drawn = false;
    int m_percent = -1;
};

// Feeds the image to the driver in buckets of `bucketSize` pixels square (whole rows when the driver
// takes scan-line order only), then closes it.
void feed( DisplayDriver *driver, const ImagePrimitive *image, const std::vector<std::string> &names,
           int bucketSize, const std::string &label )
{
    const std::vector<ConstFloatVectorDataPtr> channels = floatChannels( image, names );
    const Box2i window = image->getDataWindow();
    // An image without pixels sends no buckets but is still closed below.
    if ( !window.isEmpty() )
    {
        const int64_t width = boxWidth( window );
        const int64_t height = boxHeight( window );
        // Scan-line drivers get strips of full width, still up to bucketSize rows high.
        const int64_t bucketWidth = driver->scanLineOrderOnly() ? width : bucketSize;
        const size_t n = names.size();
        // Both divisions round up to count the partial buckets at the edges: 100 pixels in buckets
        // of 64 give (100 + 63) / 64 = 2.
        const size_t total = size_t( ( width + bucketWidth - 1 ) / bucketWidth ) *
                             size_t( ( height + bucketSize - 1 ) / bucketSize );
        ProgressBar progress( label, total );
        size_t done = 0;
        std::vector<float> bucket;
        // Rows of buckets go in increasing y, which together with full-width strips gives the
        // scan-line order.
        for ( int64_t y0 = 0; y0 < height; y0 += bucketSize )
        {
            for ( int64_t x0 = 0; x0 < width; x0 += bucketWidth )
            {
                // Buckets at the right and bottom edges shrink to what is left: the second one of
                // a 100-pixel row is 36 wide.
                const int64_t w = std::min( bucketWidth, width - x0 );
                const int64_t h = std::min<int64_t>( bucketSize, height - y0 );
                // The buffer is reused between buckets; the loops below overwrite each value of
                // it.
                bucket.resize( size_t( w * h ) * n );
                for ( int64_t y = 0; y < h; ++y )
                {
                    for ( size_t c = 0; c < n; ++c )
                    {
                        // Channel data starts at the data window's corner, so the index uses
                        // offsets from that corner, not pixel coordinates.
                        const float *row = channels[c]->readable().data() + ( y0 + y ) * width + x0;
                        // The driver takes pixels with their channels interleaved. With three
                        // channels, channel 1 of the second pixel lands at 1 * 3 + 1 = 4.
                        float *out = bucket.data() + size_t( y * w ) * n + c;
                        for ( int64_t x = 0; x < w; ++x )
                        {
                            out[size_t( x ) * n] = row[x];
                        }
                    }
                }
                // Back to pixel coordinates with inclusive corners: window.min.x = 10, x0 = 64 and
                // w = 36 give 74 to 109.
                const Box2i box( V2i( int( window.min.x + x0 ), int( window.min.y + y0 ) ),
                                 V2i( int( window.min.x + x0 + w - 1 ), int( window.min.y + y0 + h - 1 ) ) );
                driver->imageData( box, bucket.data(), bucket.size() );
                progress.update( ++done );
            }
        }
    }
    // Reached only when the buckets went through. With the serve command at the other end, this is
    // the call that makes it write the file.
    driver->imageClose();
}

struct SendOptions
{
    std::string input;
    std::string host;
    std::string port;
    std::string type = "ImageDisplayDriver";
    std::string handle;
    int bucketSize = 64;
    std::vector<std::string> params;
    ReadOptions read;
};

int runSend( const SendOptions &options )
{
    ImagePrimitivePtr image = readImage( options.input, options.read );
    std::vector<std::string> names;
    image->channelNames( names );

    CompoundDataPtr parameters = new CompoundData;
    auto &members = parameters->writable();
    for ( const std::string &param : options.params )
    {
        const std::string::size_type equals = param.find( '=' );
        if ( equals == std::string::npos || equals == 0 )
        {
            throw Error( "--param takes KEY=VALUE, not \"" + param + "\"" );
        }
        const std::string key = param.substr( 0, equals );
        if ( key == "displayHost" || key == "displayPort" || key == "remoteDisplayType" ||
             key == "displaySecret" || ( key == "handle" && !options.handle.empty() ) )
        {
            throw Error( "--param " + key + " is set by its own option" );
        }
        members[key] = new StringData( param.substr( equals + 1 ) );
    }
    members["displayHost"] = new StringData( options.host );
    members["displayPort"] = new StringData( options.port );
    members["remoteDisplayType"] = new StringData( options.type );
    if ( !options.handle.empty() )
    {
        members["handle"] = new StringData( options.handle );
    }
    // From the environment rather than the command line, where other users of the machine could read it.
    if ( const char *secret = std::getenv( "TAVIK_DISPLAY_SECRET" ) )
    {
        if ( *secret )
        {
            members["displaySecret"] = new StringData( secret );
        }
    }

    DisplayDriverPtr driver = DisplayDriver::create( "ClientDisplayDriver", image->getDisplayWindow(),
                                                     image->getDataWindow(), names, parameters );
    feed( driver.get(), image.get(), names, options.bucketSize, "sending" );
    std::cout << "sent " << options.input << " to " << options.host << ":" << options.port << std::endl;
    return 0;
}

// --- show

// The channels in the viewer driver's order; the layers it cannot show are left out with a warning.
std::vector<std::string> viewerOrder( const std::vector<std::string> &names, const std::string &fileName )
{
    std::vector<MPlayDisplayDriver::Plane> leftOut;
    const std::vector<std::string> order = MPlayDisplayDriver::channelOrder( names, &leftOut );
    for ( const MPlayDisplayDriver::Plane &layer : leftOut )
    {
        std::vector<std::string> channels;
        for ( size_t index : layer.channelIndices )
        {
            channels.push_back( names[index] );
        }
        const bool dotted = channels[0].find( '.' ) != std::string::npos;
        const std::string which =
            dotted ? "the layer \"" + layer.name + "\"" : std::string( "the channels without a layer" );
        msg( Msg::Warning, "show",
             which + " of " + fileName + " (" + channelList( channels ) + ") has " +
                 std::to_string( channels.size() ) + " channels; the viewer shows " +
                 MPlayPipeAlgo::g_planeChannelCountsText + ", so it is left out" );
    }
    if ( order.empty() )
    {
        throw Error( "no layer of " + fileName + " has " + MPlayPipeAlgo::g_planeChannelCountsText +
                     " channels, which is what the viewer shows" );
    }
    return order;
}

bool imdisplayOnPath()
{
    const char *path = std::getenv( "PATH" );
    for ( const std::string &dir : splitList( path ? path : "", ':' ) )
    {
        if ( !dir.empty() && access( ( dir + "/imdisplay" ).c_str(), X_OK ) == 0 )
        {
            return true;
        }
    }
    return false;
}

struct ShowOptions
{
    std::string input;
    std::string extraArgs;
    ReadOptions read;
};

// Hands the whole image, every channel, to the browser viewer (started first when none runs), named
// after its file. The viewer shows what the external viewer's stream cannot carry: layers of any
// channel count and the channels' own names.
int showInBrowserViewer( const ImagePrimitive &image, const std::string &fileName )
{
    const std::filesystem::path stateFile = viewStateFile();
    RunningViewer viewer = runningViewer( stateFile );
    if ( viewer.port < 0 )
    {
        std::error_code error;
        const std::filesystem::path self = std::filesystem::read_symlink( "/proc/self/exe", error );
        try
        {
            startViewer( ( self.parent_path() / "tavik-image" ).string(), stateFile, std::cout );
        }
        catch ( const std::runtime_error &e )
        {
            throw Error( e.what() );
        }
        viewer = runningViewer( stateFile );
        if ( viewer.port < 0 )
        {
            throw Error( "the viewer that was started ended before it took the image" );
        }
    }
    const int port = viewer.port;
    std::vector<std::string> names;
    image.channelNames( names );
    CompoundDataPtr parameters = new CompoundData;
    auto &members = parameters->writable();
    members["displayHost"] = new StringData( "127.0.0.1" );
    members["displayPort"] = new StringData( std::to_string( port ) );
    members["remoteDisplayType"] = new StringData( ImageDisplayDriver::staticTypeName() );
    members["handle"] = new StringData( std::filesystem::path( fileName ).filename().string() );
    if ( !viewer.secret.empty() )
    {
        members["displaySecret"] = new StringData( viewer.secret );
    }
    DisplayDriverPtr driver = DisplayDriver::create( "ClientDisplayDriver", image.getDisplayWindow(),
                                                     image.getDataWindow(), names, parameters );
    feed( driver.get(), &image, names, 64, "showing" );
    return 0;
}

int runShow( const ShowOptions &options )
{
    ImagePrimitivePtr image = readImage( options.input, options.read );
    // Without imdisplay, the image goes to tavik-image view: this program.
    if ( !imdisplayOnPath() )
    {
        return showInBrowserViewer( *image, options.input );
    }
    std::vector<std::string> names;
    image->channelNames( names );
    const std::vector<std::string> order = viewerOrder( names, options.input );

    CompoundDataPtr parameters = new CompoundData;
    if ( !options.extraArgs.empty() )
    {
        parameters->writable()["imdisplayExtraArguments"] = new StringData( options.extraArgs );
    }
    DisplayDriverPtr driver = DisplayDriver::create( "MPlayDisplayDriver", image->getDisplayWindow(),
                                                     image->getDataWindow(), order, parameters );
    feed( driver.get(), image.get(), order, 64, "showing" );
    // The driver cannot tell a viewer that failed from one that was closed early; its exit status can.
    const int status = runTimeCast<MPlayDisplayDriver>( driver.get() )->viewerExitStatus();
    if ( status != 0 )
    {
        // 128 plus the signal's number, as a shell tells it, when a signal ended the viewer.
        const char *signal = status > 128 && status - 128 < NSIG ? strsignal( status - 128 ) : nullptr;
        throw Error( "the viewer \"imdisplay\" failed (" +
                     ( signal ? "killed by signal " + std::to_string( status - 128 ) + " (" + signal + ")"
                              : "exit status " + std::to_string( status ) ) +
                     ")" );
    }
    return 0;
}

} // namespace

void addDisplayCommands( CLI::App &app, Commands &commands )
{
    {
        auto o = std::make_shared<ServeOptions>();
        CLI::App *c =
            addCommand( app, "serve",
                        "Receive images from renderers over TCP and write each one, once closed, as "
                        "DIR/<handle>.exr in float" );
        o->portOption = c->add_option( "--port", o->port, "The port to listen on (default: any free port)" );
        c->add_option( "--port-range", o->portRange, "Take the lowest free port of MIN-MAX" );
        c->add_option( "--output-dir", o->outputDir,
                       "Where images are written (default: the current folder)" );
        c->add_option( "--count", o->count, "Exit after this many images" );
        c->add_option( "--allow-type", o->allowTypes,
                       "Also make remote drivers of this registered type (repeatable); others are refused" );
        c->add_option( "--allow-parameter", o->allowParameters,
                       "Let remote clients set this creation parameter, refused by default as it names a "
                       "program, a path or arguments (imdisplayProgram, imdisplayExtraArguments: the "
                       "external viewer's program and its arguments; repeatable)" );
        c->add_option( "--bind", o->bind,
                       "The local address to listen on (default 127.0.0.1; 0.0.0.0 for every IPv4 "
                       "interface, as a render farm needs)" );
        commands.push_back( { c, [o] { return runServe( *o ); } } );
    }
    {
        auto o = std::make_shared<SendOptions>();
        CLI::App *c = addCommand( app, "send", "Send an image to a display server, as a renderer does" );
        c->add_option( "input", o->input, "The image" )->required();
        addSubimageOption( c, o->read );
        c->add_option( "--host", o->host, "The server's host name or address" )->required();
        c->add_option( "--port", o->port, "The server's port" )->required();
        c->add_option( "--type", o->type, "The driver the server makes (default ImageDisplayDriver)" );
        c->add_option( "--handle", o->handle, "The name the image goes by at the server" );
        c->add_option( "--bucket-size", o->bucketSize, "The size of a bucket in pixels (default 64)" )
            ->check( CLI::Range( 1, 1 << 14 ) );
        c->add_option( "--param", o->params,
                       "A further creation parameter KEY=VALUE, sent as text (repeatable). The secret a "
                       "server requires (tavik-image view prints it) comes from $TAVIK_DISPLAY_SECRET" );
        commands.push_back( { c, [o] { return runSend( *o ); } } );
    }
    {
        auto o = std::make_shared<ShowOptions>();
        CLI::App *c =
            addCommand( app, "show",
                        "Show an image in the external viewer (imdisplay), layer by layer: R, G, B, A "
                        "first in each; without imdisplay on PATH, every channel in tavik-image view" );
        c->add_option( "input", o->input, "The image" )->required();
        addSubimageOption( c, o->read );
        c->add_option( "--extra-args", o->extraArgs,
                       "Further arguments for the viewer, split into words as a shell would but never run by "
                       "one; empty for none" );
        commands.push_back( { c, [o] { return runShow( *o ); } } );
    }
}

} // namespace TavikImageTool
