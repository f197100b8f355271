// TavikImage.ImagePrimitive: windows as imath boxes, channels as numpy arrays over the channels' own
// storage.

#include "Bindings.h"
#include "ImageBindings.h"

#include "TavikImage/ImagePrimitive.h"
#include "Tavik/BoxAlgo.h"

using namespace Tavik;
using namespace TavikImage;
using namespace TavikPython;

namespace
{

// The channel map of one image, as a Python mapping.
struct Channels
{
    // A counted reference, so a mapping kept in a Python variable keeps its image alive. Each read
    // of the image's `channels` property makes a new Channels, but they all refer to the same
    // image and see each other's changes.
    ImagePrimitivePtr image;
};

// Returns a reference to the map's own slot. The lookup uses find() because operator[] would add a
// null channel for a misspelt name; here a missing name becomes a KeyError. A name that exists
// with a null pointer passes, and channelArray() turns it into None.
DataPtr &channelEntry( Channels &c, const std::string &name )
{
    auto it = c.image->channels.find( name );
    if ( it == c.image->channels.end() )
    {
        throw py::key_error( name );
    }
    return it->second;
}

// A channel as a numpy array: (height, width) of its element type for a channel of the data window's
// size, (count,) otherwise, with the trailing dimensions of elements that hold several numbers. Data
// without an array form comes out as its Python value.
py::object channelArray( const ImagePrimitive &image, const DataPtr &data, bool writable )
{
    // Assigning None through the mapping stores a null pointer under the name, so a null entry is
    // a normal state here and reads back as None.
    if ( !data )
    {
        return py::none();
    }
    // Only the yes or no of viewElementShape() is used here. The shape built below leaves out the
    // element dimensions, so it describes pixels or elements and not single numbers.
    std::vector<py::ssize_t> element;
    if ( !viewElementShape( data.get(), element ) )
    {
        return toPython( data );
    }
    const Imath::Box2i &w = image.getDataWindow();
    std::vector<py::ssize_t> shape;
    const size_t count = Tavik::size( data.get() );
    // An empty window has a channelSize() of 0, which a channel without elements would match, so
    // emptiness is tested first and such a channel gets the shape (0,). For an inclusive window
    // from (0, 0) to (3, 1), 8 elements give (2, 4), while 7 fall through to (7,). The count is
    // the only thing compared: if the window then becomes 2 wide and 4 high, the same 8 elements
    // are shown as (4, 2).
    if ( !w.isEmpty() && count == image.channelSize() )
    {
        shape = { py::ssize_t( boxHeight( w ) ), py::ssize_t( boxWidth( w ) ) };
    }
    else
    {
        // Setting the data window leaves the channels alone, so sizes may disagree. A flat array
        // keeps such a channel readable from Python instead of failing.
        shape = { py::ssize_t( count ) };
    }
    return dataView( data, shape, writable );
}

// Makes the channel in the image and then views the entry stored under that name, so the array
// returned works on the image's own channel. Writes to it land in the image without a further
// assignment.
template <typename T> py::object createChannel( ImagePrimitive &image, const std::string &name )
{
    image.createChannel<T>( name );
    return channelArray( image, image.channels[name], true );
}

// Turns a run-time dtype into the compile-time element type that createChannel() needs. Each
// supported type has its own instantiation, so a new element type needs both a branch here and a
// mention in the error text at the end.
py::object createChannelOfType( ImagePrimitive &image, const std::string &name, py::handle dtype )
{
    // Passing the argument through numpy.dtype() reduces the many spellings numpy accepts to one
    // name: "f4", numpy.float32 and numpy.dtype("float32") all become "float32", and Python's
    // float becomes "float64". Something numpy does not take as a dtype raises numpy's own error
    // here, before the image is touched.
    const std::string type =
        py::str( py::module_::import( "numpy" ).attr( "dtype" )( dtype ).attr( "name" ) ).cast<std::string>();
    if ( type == "float32" )
        return createChannel<float>( image, name );
    if ( type == "float64" )
        return createChannel<double>( image, name );
    if ( type == "float16" )
        return createChannel<half>( image, name );
    if ( type == "int32" )
        return createChannel<int>( image, name );
    if ( type == "uint32" )
        return createChannel<unsigned int>( image, name );
    // In C++ char, signed char and unsigned char are three distinct types. int8 is paired with
    // plain char, so this must stay char to select that instantiation.
    if ( type == "int8" )
        return createChannel<char>( image, name );
    if ( type == "uint8" )
        return createChannel<unsigned char>( image, name );
    if ( type == "int16" )
        return createChannel<short>( image, name );
    if ( type == "uint16" )
        return createChannel<unsigned short>( image, name );
    if ( type == "int64" )
        return createChannel<int64_t>( image, name );
    if ( type == "uint64" )
        return createChannel<uint64_t>( image, name );
    // Reached by dtypes that numpy knows but channels do not hold, such as "bool" or "complex64".
    // No channel has been created or replaced at this point.
    throw py::type_error(
        "channels hold float32, float64, float16, int8, uint8, int16, uint16, int32, uint32, "
        "int64 or uint64 elements, not " +
        type );
}

// Backs the Python copy() method. A plain ImagePrimitive::copy() is not enough on its own, because
// a numpy array taken earlier writes straight into memory without passing through the image.
ImagePrimitivePtr copyImage( const ImagePrimitive &image )
{
    ImagePrimitivePtr copy = image.copy();
    // The copy shares storage with the original; storage that a writable view of the original holds
    // would otherwise change under the copy too.
    for ( auto &c : copy->channels )
    {
        // Channels are paired by name, since the copy has its own map. A null channel on either
        // side has no storage to separate and is skipped.
        auto source = image.channels.find( c.first );
        if ( c.second && source != image.channels.end() && source->second )
        {
            // The copy's data goes first and the original's second: the copy is the one to be
            // detached, so the existing numpy view goes on writing to the original image.
            detachFromWritableView( c.second.get(), source->second.get() );
        }
    }
    return copy;
}

// Folds the C++ form, a bool plus an output string, into one Validity that Python can test or
// unpack. The reason is blanked on success, so a valid result has an empty one whatever the call
// left in the string.
Validity channelValidity( const ImagePrimitive &image, const std::string &name )
{
    std::string reason;
    const bool valid = image.channelValid( name, &reason );
    return Validity{ valid, valid ? std::string() : reason };
}

} // namespace

namespace TavikPython
{

// Declares the class first, then the nested Space and Channels inside its scope, and adds the
// methods last, so the types that the methods take and return are known by the time they are
// defined. The base BlindDataHolder is registered by the Tavik module, which must have been
// imported already.
void bindImagePrimitive( py::module_ &m )
{
    py::class_<ImagePrimitive, ImagePrimitivePtr, BlindDataHolder> image(
        m, "ImagePrimitive",
        "An image: a display window, a data window (both imath.Box2i, inclusive, y down) and named "
        "channels, each one value per pixel of the data window, rows from the top." );

    // export_values() also places the names on the enclosing class, so ImagePrimitive.Pixel works
    // as well as ImagePrimitive.Space.Pixel.
    py::enum_<ImagePrimitive::Space>( image, "Space",
                                      "The coordinate spaces of matrix(): Pixel, UV and Object." )
        .value( "Invalid", ImagePrimitive::Invalid )
        .value( "Pixel", ImagePrimitive::Pixel )
        .value( "UV", ImagePrimitive::UV )
        .value( "Object", ImagePrimitive::Object )
        .export_values();

    // Two ways of reading differ in cost. Indexing asks for a writable array and so may have to
    // separate shared storage, while readable() leaves the sharing alone and suits code that just
    // looks at the pixels. Neither checks that the channel is valid.
    py::class_<Channels>( image, "Channels",
                          "The channels by name. Items are numpy arrays over the channel's own storage, "
                          "(height, width) for a channel of the data window's size; taking one makes the "
                          "storage unique first, so copies of the image do not see writes through it. "
                          "Assigning an array stores a copy of its values as data of its dtype." )
        .def( "__getitem__", []( Channels &c, const std::string &name )
              { return channelArray( *c.image, channelEntry( c, name ), true ); } )
        .def(
            "readable",
            []( Channels &c, const std::string &name )
            { return channelArray( *c.image, channelEntry( c, name ), false ); },
            "A read-only array of the channel, sharing storage with copies as it stands." )
        .def(
            "data", []( Channels &c, const std::string &name ) { return channelEntry( c, name ); },
            "The channel's data object itself; assigning it to another image shares it." )
        .def( "__setitem__", []( Channels &c, const std::string &name, py::handle value )
              { c.image->channels[name] = value.is_none() ? nullptr : dataFromPythonInferred( value ); } )
        .def( "__delitem__",
              []( Channels &c, const std::string &name )
              {
                  // erase() by key returns how many entries went, 0 or 1, so one call both removes
                  // the channel and tells whether it was there. A channel set to None still counts
                  // as present.
                  if ( !c.image->channels.erase( name ) )
                  {
                      throw py::key_error( name );
                  }
              } )
        .def( "__contains__", []( const Channels &c, const std::string &name )
              { return c.image->channels.count( name ) > 0; } )
        .def( "__len__", []( const Channels &c ) { return c.image->channels.size(); } )
        .def(
            "keys",
            []( const Channels &c )
            {
                // The names are copied into a list of their own, and iteration over the mapping
                // goes through this list too. A loop may therefore delete channels as it runs
                // without disturbing the map's iterators.
                std::vector<std::string> names;
                for ( const auto &ch : c.image->channels )
                {
                    names.push_back( ch.first );
                }
                return names;
            },
            "The channel names, sorted." )
        .def( "__iter__", []( py::object self ) { return self.attr( "keys" )().attr( "__iter__" )(); } )
        .def(
            "items",
            []( Channels &c )
            {
                // Every array here is writable, so this call has the effect of indexing each
                // channel in turn, including the separation of shared storage. Null channels
                // appear as None.
                py::list items;
                for ( const auto &ch : c.image->channels )
                {
                    items.append( py::make_tuple( ch.first, channelArray( *c.image, ch.second, true ) ) );
                }
                return items;
            },
            "(name, writable array) pairs of the channels, sorted by name." );

    // matrix() is defined twice, and pybind11 tries overloads in the order they are added. A Space
    // matches the first; a plain int does not convert to the enum and goes to the second, which
    // casts it and leaves the range check to the library.
    image
        .def( py::init( []() { return ImagePrimitivePtr( new ImagePrimitive ); } ),
              "An image with empty windows and no channels." )
        .def( py::init( []( const Imath::Box2i &dataWindow, const Imath::Box2i &displayWindow )
                        { return ImagePrimitivePtr( new ImagePrimitive( dataWindow, displayWindow ) ); } ),
              py::arg( "dataWindow" ), py::arg( "displayWindow" ),
              "An image of those windows and no channels. Raises Tavik.InvalidArgumentException for an "
              "empty display window." )
        .def_property(
            "dataWindow", &ImagePrimitive::getDataWindow, &ImagePrimitive::setDataWindow,
            "The box of the pixels the channels hold (setting it leaves the channels as they are)." )
        .def_property(
            "displayWindow", &ImagePrimitive::getDisplayWindow, &ImagePrimitive::setDisplayWindow,
            "The box of the whole picture. Setting an empty one raises Tavik.InvalidArgumentException." )
        .def( "getDataWindow", &ImagePrimitive::getDataWindow, "The data window, as the property gives it." )
        .def( "setDataWindow", &ImagePrimitive::setDataWindow, py::arg( "dataWindow" ),
              "Sets the data window, as the property does." )
        .def( "getDisplayWindow", &ImagePrimitive::getDisplayWindow,
              "The display window, as the property gives it." )
        .def( "setDisplayWindow", &ImagePrimitive::setDisplayWindow, py::arg( "displayWindow" ),
              "Sets the display window, as the property does; raises Tavik.InvalidArgumentException for an "
              "empty one." )
        .def_property_readonly(
            "channels", []( ImagePrimitive &i ) { return Channels{ &i }; },
            "The channels by name, as an ImagePrimitive.Channels mapping over this image." )
        .def( "channelSize", &ImagePrimitive::channelSize,
              "The number of pixels of the data window, the size a valid channel has (0 when empty)." )
        .def(
            "createChannel", &createChannelOfType, py::arg( "name" ), py::arg( "dtype" ) = "float32",
            "A new zero channel of the data window's size (replacing one of that name); returns its array." )
        .def( "channelValid", &channelValidity, py::arg( "name" ),
              "Whether the channel is valid; unpacks as (valid, reason)." )
        .def(
            "channelsValid",
            []( const ImagePrimitive &i )
            {
                // Same handling as channelValidity(), but for the image as a whole: the string
                // receives one reason, that of the first channel found invalid.
                std::string reason;
                const bool valid = i.channelsValid( &reason );
                return Validity{ valid, valid ? std::string() : reason };
            },
            "Whether every channel is valid; unpacks as (valid, reason of the first invalid one)." )
        .def(
            "channelNames",
            []( const ImagePrimitive &i )
            {
                std::vector<std::string> names;
                i.channelNames( names );
                return names;
            },
            "The names of the valid channels, sorted; invalid ones are left out." )
        .def( "matrix", &ImagePrimitive::matrix, py::arg( "from" ), py::arg( "to" ),
              "The imath.M33f from one Space to another (identity when they are equal). Raises "
              "Tavik.Exception \"Unknown input space\" or \"Unknown output space\" for Invalid." )
        .def(
            "matrix",
            []( const ImagePrimitive &i, int from, int to )
            { return i.matrix( ImagePrimitive::Space( from ), ImagePrimitive::Space( to ) ); },
            py::arg( "from" ), py::arg( "to" ),
            "As matrix(Space, Space), the spaces given as ints; raises Tavik.Exception for an int that "
            "is no space." )
        .def( "objectToUVMatrix", &ImagePrimitive::objectToUVMatrix,
              "The matrix from object space (centred, one unit per pixel, y up) to UV space." )
        .def( "uvToObjectMatrix", &ImagePrimitive::uvToObjectMatrix,
              "The matrix from UV space to object space." )
        .def( "objectToPixelMatrix", &ImagePrimitive::objectToPixelMatrix,
              "The matrix from object space to pixel space." )
        .def( "pixelToObjectMatrix", &ImagePrimitive::pixelToObjectMatrix,
              "The matrix from pixel space to object space." )
        .def( "pixelToUVMatrix", &ImagePrimitive::pixelToUVMatrix,
              "The matrix from pixel space to UV space (pixel centres, over the display window)." )
        .def( "uvToPixelMatrix", &ImagePrimitive::uvToPixelMatrix,
              "The matrix from UV space to pixel space." )
        .def( "copy", &copyImage, "A deep copy; channel storage is shared until either image writes it." )
        .def( "__repr__",
              []( py::object self )
              {
                  // The windows are printed by their own Python repr and in the order the
                  // two-argument constructor takes them, data window first.
                  const ImagePrimitive &i = self.cast<const ImagePrimitive &>();
                  return "ImagePrimitive(" + py::repr( py::cast( i.getDataWindow() ) ).cast<std::string>() +
                         ", " + py::repr( py::cast( i.getDisplayWindow() ) ).cast<std::string>() + ")";
              } );
}

} // namespace TavikPython
