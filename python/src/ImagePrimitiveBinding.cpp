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
    // Points at the image itself, not at a copy of its map, so edits through the mapping change
    // the image, and a mapping kept in Python keeps its image alive.
    ImagePrimitivePtr image;
};

// Finds the entry for a name and hands back a reference into the image's own map. The reference is
// good only until that entry is erased, so callers use it at once.
DataPtr &channelEntry( Channels &c, const std::string &name )
{
    // find is used because operator[] would add an empty channel for every misspelt name that is
    // merely read.
    auto it = c.image->channels.find( name );
    if ( it == c.image->channels.end() )
    {
        // Surfaces in Python as KeyError, as a dict would give.
        throw py::key_error( name );
    }
    return it->second;
}

// A channel as a numpy array: (height, width) of its element type for a channel of the data window's
// size, (count,) otherwise, with the trailing dimensions of elements that hold several numbers. Data
// without an array form comes out as its Python value.
py::object channelArray( const ImagePrimitive &image, const DataPtr &data, bool writable )
{
    if ( !data )
    {
        // An entry can exist without data: assigning None to a channel stores a null pointer, and
        // it reads back as None here.
        return py::none();
    }
    std::vector<py::ssize_t> element;
    // Only the yes or no answer matters here; the shape built below holds just the outer
    // dimensions, and element is not passed on.
    if ( !viewElementShape( data.get(), element ) )
    {
        return toPython( data );
    }
    const Imath::Box2i &w = image.getDataWindow();
    std::vector<py::ssize_t> shape;
    const size_t count = Tavik::size( data.get() );
    // A window 4 wide and 2 high with 8 elements gives (2, 4); 6 elements give (6,). The empty
    // window is ruled out first so that the extents of an inverted box never become array
    // dimensions.
    if ( !w.isEmpty() && count == image.channelSize() )
    {
        shape = { py::ssize_t( boxHeight( w ) ), py::ssize_t( boxWidth( w ) ) };
    }
    else
    {
        shape = { py::ssize_t( count ) };
    }
    return dataView( data, shape, writable );
}

// Creates the channel through the image, then looks it up by name, so the returned array views the
// storage now in the map and writes to it fill the channel.
template <typename T> py::object createChannel( ImagePrimitive &image, const std::string &name )
{
    image.createChannel<T>( name );
    return channelArray( image, image.channels[name], true );
}

// Turns a dtype known only at run time into the template argument of createChannel, by comparing
// numpy's name for it with each supported element type.
py::object createChannelOfType( ImagePrimitive &image, const std::string &name, py::handle dtype )
{
    // numpy normalises whatever the caller passes: "f4", numpy.float32 and "float32" all give the
    // name "float32", and Python's float gives "float64". The name leaves out byte order, so ">f4"
    // also creates a native float channel. Something numpy cannot read as a dtype raises numpy's
    // own error here.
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
    // int8 maps to char, the element type used for signed bytes here, while uint8 has unsigned
    // char to itself.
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
    // Reached by valid dtypes with no channel type, such as bool or complex64; the image has not
    // been touched at this point.
    throw py::type_error(
        "channels hold float32, float64, float16, int8, uint8, int16, uint16, int32, uint32, "
        "int64 or uint64 elements, not " +
        type );
}

// Copies an image so that numpy arrays taken earlier from the original cannot alter the copy. For
// example, after a = img.channels["R"] and b = img.copy(), setting a[0, 0] = 1 must change img but
// not b.
ImagePrimitivePtr copyImage( const ImagePrimitive &image )
{
    ImagePrimitivePtr copy = image.copy();
    // The copy shares storage with the original; storage that a writable view of the original holds
    // would otherwise change under the copy too.
    for ( auto &c : copy->channels )
    {
        // Channels are paired by name, and the pair is skipped when either side holds no data,
        // since there is then no storage to separate.
        auto source = image.channels.find( c.first );
        if ( c.second && source != image.channels.end() && source->second )
        {
            // The copy's data comes first and the original's second: the copy is the one to be
            // detached, and the existing array stays attached to the original.
            detachFromWritableView( c.second.get(), source->second.get() );
        }
    }
    return copy;
}

// Pairs the answer with its explanation. The reason is passed on only for an invalid channel, so a
// valid result carries an empty string whatever the check wrote.
Validity channelValidity( const ImagePrimitive &image, const std::string &name )
{
    std::string reason;
    const bool valid = image.channelValid( name, &reason );
    return Validity{ valid, valid ? std::string() : reason };
}

} // namespace

namespace TavikPython
{

// Registers the image class in two stages: the class object comes first, because Space and
// Channels are nested in its scope, and its methods follow once both types are known. The
// BlindDataHolder base must have been registered before this runs.
void bindImagePrimitive( py::module_ &m )
{
    py::class_<ImagePrimitive, ImagePrimitivePtr, BlindDataHolder> image( m, "ImagePrimitive" );

    // pybind11 does not convert a plain int to this enum, which is why matrix has a second
    // overload taking ints. export_values also puts the names on the class, so
    // ImagePrimitive.Pixel works as well as ImagePrimitive.Space.Pixel.
    py::enum_<ImagePrimitive::Space>( image, "Space" )
        .value( "Invalid", ImagePrimitive::Invalid )
        .value( "Pixel", ImagePrimitive::Pixel )
        .value( "UV", ImagePrimitive::UV )
        .value( "Object", ImagePrimitive::Object )
        .export_values();

    // The mapping holds no channels of its own, so each call sees the image's current map. A
    // channel set to None still counts for `in` and len; only del removes its entry.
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
                  // erase returns how many entries went, so 0 means the name was absent.
                  if ( !c.image->channels.erase( name ) )
                  {
                      throw py::key_error( name );
                  }
              } )
        .def( "__contains__", []( const Channels &c, const std::string &name )
              { return c.image->channels.count( name ) > 0; } )
        .def( "__len__", []( const Channels &c ) { return c.image->channels.size(); } )
        .def( "keys",
              []( const Channels &c )
              {
                  // The names are copied into a list, and __iter__ walks that list, so a Python
                  // loop over the channels may add or delete entries without upsetting the C++ map
                  // iteration.
                  std::vector<std::string> names;
                  for ( const auto &ch : c.image->channels )
                  {
                      names.push_back( ch.first );
                  }
                  return names;
              } )
        .def( "__iter__", []( py::object self ) { return self.attr( "keys" )().attr( "__iter__" )(); } )
        .def( "items",
              []( Channels &c )
              {
                  py::list items;
                  for ( const auto &ch : c.image->channels )
                  {
                      // Asks for writable arrays, as indexing does, so listing the items makes the
                      // storage of each viewable channel unique; readable() avoids that when
                      // values are only looked at. Empty channels appear with None.
                      items.append( py::make_tuple( ch.first, channelArray( *c.image, ch.second, true ) ) );
                  }
                  return items;
              } );

    // The channels property builds a new Channels around the image on each access, so two of them
    // taken from one image show the same map.
    image.def( py::init( []() { return ImagePrimitivePtr( new ImagePrimitive ); } ) )
        .def( py::init( []( const Imath::Box2i &dataWindow, const Imath::Box2i &displayWindow )
                        { return ImagePrimitivePtr( new ImagePrimitive( dataWindow, displayWindow ) ); } ),
              py::arg( "dataWindow" ), py::arg( "displayWindow" ) )
        .def_property( "dataWindow", &ImagePrimitive::getDataWindow, &ImagePrimitive::setDataWindow )
        .def_property( "displayWindow", &ImagePrimitive::getDisplayWindow, &ImagePrimitive::setDisplayWindow )
        .def( "getDataWindow", &ImagePrimitive::getDataWindow )
        .def( "setDataWindow", &ImagePrimitive::setDataWindow )
        .def( "getDisplayWindow", &ImagePrimitive::getDisplayWindow )
        .def( "setDisplayWindow", &ImagePrimitive::setDisplayWindow )
        .def_property_readonly( "channels", []( ImagePrimitive &i ) { return Channels{ &i }; } )
        .def( "channelSize", &ImagePrimitive::channelSize )
        .def(
            "createChannel", &createChannelOfType, py::arg( "name" ), py::arg( "dtype" ) = "float32",
            "A new zero channel of the data window's size (replacing one of that name); returns its array." )
        .def( "channelValid", &channelValidity, py::arg( "name" ),
              "Whether the channel is valid; unpacks as (valid, reason)." )
        .def( "channelsValid",
              []( const ImagePrimitive &i )
              {
                  std::string reason;
                  // Follows the same rule as channelValidity, for the image as a whole: the text
                  // is dropped when the answer is yes.
                  const bool valid = i.channelsValid( &reason );
                  return Validity{ valid, valid ? std::string() : reason };
              } )
        .def( "channelNames",
              []( const ImagePrimitive &i )
              {
                  std::vector<std::string> names;
                  // The image fills this list itself, whereas channels.keys() reads the names
                  // straight off the map.
                  i.channelNames( names );
                  return names;
              } )
        .def( "matrix", &ImagePrimitive::matrix, py::arg( "from" ), py::arg( "to" ) )
        .def(
            "matrix",
            []( const ImagePrimitive &i, int from, int to )
            { return i.matrix( ImagePrimitive::Space( from ), ImagePrimitive::Space( to ) ); },
            py::arg( "from" ), py::arg( "to" ) )
        .def( "objectToUVMatrix", &ImagePrimitive::objectToUVMatrix )
        .def( "uvToObjectMatrix", &ImagePrimitive::uvToObjectMatrix )
        .def( "objectToPixelMatrix", &ImagePrimitive::objectToPixelMatrix )
        .def( "pixelToObjectMatrix", &ImagePrimitive::pixelToObjectMatrix )
        .def( "pixelToUVMatrix", &ImagePrimitive::pixelToUVMatrix )
        .def( "uvToPixelMatrix", &ImagePrimitive::uvToPixelMatrix )
        .def( "copy", &copyImage, "A deep copy; channel storage is shared until either image writes it." )
        .def( "__repr__",
              []( py::object self )
              {
                  const ImagePrimitive &i = self.cast<const ImagePrimitive &>();
                  // Each window is cast to its Python box and printed with that type's own repr,
                  // so the text follows the imath bindings.
                  return "ImagePrimitive(" + py::repr( py::cast( i.getDataWindow() ) ).cast<std::string>() +
                         ", " + py::repr( py::cast( i.getDisplayWindow() ) ).cast<std::string>() + ")";
              } );
}

} // namespace TavikPython
