// TavikImage.ImageReader and TavikImage.ImageWriter; both are also what Tavik.Reader.create and
// Tavik.Writer.create give for image files. The GIL is released around every file access.

#include "ImageBindings.h"

#include "TavikImage/ImageReader.h"
#include "TavikImage/ImageWriter.h"
#include "Tavik/BoxAlgo.h"

using namespace TavikImage;

namespace TavikPython
{

// Registers the image reader and writer with Python. Both are built from optional arguments, then
// take their remaining keywords as parameters, so later calls answer for the parameters set by
// then. The reader's lambdas do their C++ work without the GIL and create Python objects only once
// it is held again; readChannel also asks for the data window, to shape its array. The writer's
// queries tell beforehand what a write would refuse or include, and keep the GIL.
void bindImageIO( py::module_ &m )
{
    // pybind11 must already know the base Tavik::Reader when this runs, or registration fails; the
    // same holds for Tavik::Writer below.
    py::class_<ImageReader, ImageReaderPtr, Tavik::Reader>(
        m, "ImageReader",
        "Reads an image file of any format OpenImageIO supports into an ImagePrimitive, channels linear "
        "float unless \"rawChannels\", the file's metadata as blind data." )
        .def( py::init(
                  []( py::object fileName, const py::kwargs &kwargs )
                  {
                      // The smart pointer owns the reader before any parameter is set, so an
                      // exception from setParameters frees it.
                      ImageReaderPtr reader = fileName.is_none()
                                                  ? new ImageReader
                                                  : new ImageReader( fileName.cast<std::string>() );
                      // A fileName passed by keyword binds to the named argument, so kwargs holds
                      // only the other names.
                      setParameters( reader.get(), kwargs );
                      return reader;
                  } ),
              py::arg( "fileName" ) = py::none(), "A reader; keyword arguments set its parameters." )
        .def_static(
            "canRead",
            []( const std::string &fileName )
            {
                // The argument is already a C++ string, so nothing of Python is touched while the
                // GIL is away. The result is computed before this guard is destroyed.
                py::gil_scoped_release release;
                return ImageReader::canRead( fileName );
            },
            py::arg( "fileName" ),
            "Whether OpenImageIO can open `fileName` as an image; False for anything but a regular "
            "file. Never raises." )
        .def(
            "isComplete",
            []( ImageReader &r )
            {
                // The caller's arguments keep a reference to the reader for the whole call, so r
                // stays alive even if another thread drops its own.
                py::gil_scoped_release release;
                return r.isComplete();
            },
            "Whether the file's pixels can be read to the end: False for a truncated file or one that "
            "cannot be opened. Never raises." )
        .def(
            "dataWindow",
            []( ImageReader &r )
            {
                // If the read throws, unwinding destroys this guard first, so the GIL is held
                // again when pybind11 turns the exception into a Python one.
                py::gil_scoped_release release;
                return r.dataWindow();
            },
            "The file's data window, an imath.Box2i. Raises Tavik.IOException when the file cannot be read." )
        .def(
            "displayWindow",
            []( ImageReader &r )
            {
                py::gil_scoped_release release;
                return r.displayWindow();
            },
            "The file's display window, an imath.Box2i. Raises Tavik.IOException when the file cannot be "
            "read." )
        .def(
            "channelNames",
            []( ImageReader &r )
            {
                // Plain C++ storage, which can be filled without the GIL; the Python list is made
                // from it after the lambda returns.
                std::vector<std::string> names;
                {
                    py::gil_scoped_release release;
                    r.channelNames( names );
                }
                return names;
            },
            "The names of the file's channels, in the file's order. Raises Tavik.IOException when the file "
            "cannot be read." )
        .def(
            "readChannel",
            []( ImageReader &r, const std::string &name, bool raw )
            {
                // Declared outside the block below so that both results outlive the stretch
                // without the GIL.
                Tavik::DataPtr data;
                Imath::Box2i window;
                {
                    py::gil_scoped_release release;
                    data = r.readChannel( name, raw );
                    window = r.dataWindow();
                }
                // The data is new and nobody else's: a writable array of (height, width).
                std::vector<py::ssize_t> shape = { py::ssize_t( Tavik::size( data.get() ) ) };
                // The flat shape becomes two-dimensional only when the window accounts for every
                // value: 8 values in a window 4 wide and 2 high give (2, 4), while 6 values stay
                // (6,). A shape larger than the data would let numpy read past its end. The empty
                // window is ruled out first, as its extents are no usable sizes.
                if ( !window.isEmpty() &&
                     Tavik::boxWidth( window ) * Tavik::boxHeight( window ) == int64_t( shape[0] ) )
                {
                    shape = { py::ssize_t( Tavik::boxHeight( window ) ),
                              py::ssize_t( Tavik::boxWidth( window ) ) };
                }
                // Creates a Python object, so it must stay after the block that released the GIL.
                return dataView( data, shape, true );
            },
            py::arg( "name" ), py::arg( "raw" ) = false,
            "One channel as a numpy array of (height, width), linear float unless `raw`." );

    py::class_<ImageWriter, ImageWriterPtr, Tavik::Writer>(
        m, "ImageWriter",
        "Writes an ImagePrimitive to an image file of any format OpenImageIO supports, with its blind "
        "data as metadata and the per-format settings of \"formatSettings\"." )
        .def( py::init(
                  []( Tavik::ObjectPtr object, py::object fileName, const py::kwargs &kwargs )
                  {
                      // The default constructor serves only when both arguments are missing; a
                      // file name alone goes to the other one with a null object.
                      ImageWriterPtr writer = !object && fileName.is_none()
                                                  ? new ImageWriter
                                                  : new ImageWriter( object, fileName.cast<std::string>() );
                      setParameters( writer.get(), kwargs );
                      return writer;
                  } ),
              py::arg( "object" ) = nullptr, py::arg( "fileName" ) = py::none(),
              "A writer of `object` to `fileName`; keyword arguments set its parameters." )
        .def_static(
            "canWrite",
            []( Tavik::ObjectPtr object, const std::string &fileName )
            { return ImageWriter::canWrite( object, fileName ); },
            py::arg( "object" ), py::arg( "fileName" ),
            "Whether `object` is an image the writer takes: at least one channel, all valid and of one "
            "type a file can hold. The file name is not consulted." )
        .def(
            "refusal", []( const ImageWriter &w ) { return w.refusal(); },
            "Why write() would fail with the current parameters before it makes a file: the exact text "
            "it would raise, or an empty string when nothing stops it." )
        .def(
            "channelsToWrite",
            []( const ImageWriter &w )
            {
                // Filled from the writer's current parameters on each call, so a list fetched
                // earlier does not follow a later change to them.
                std::vector<std::string> names;
                w.channelsToWrite( names );
                return names;
            },
            "The names of the channels the writer would write with its current parameters, in file order: "
            "those of \"channels\" that the file's format holds." );
}

} // namespace TavikPython
