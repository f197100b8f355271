// TavikImage.FramePattern and the frame-list functions: the sequences of tavik-image's commands, for
// TavikSequence to schedule. The GIL is released while the file system is asked.

#include "ImageBindings.h"

#include "TavikImage/FrameSequence.h"

using namespace TavikImage;

namespace TavikPython
{

// Gives Python the handling of numbered files. A pattern built from a file name turns frames into
// names and names back into frames; the module functions look up several patterns together,
// compare outputs with inputs, and convert between frames and text. The call guards on the disk
// functions cover the C++ call alone: pybind11 converts arguments before the GIL is released and
// results after it is held again.
void bindFrameSequence( py::module_ &m )
{
    py::class_<FramePattern>( m, "FramePattern",
                              "A file name with at most one frame number field in its last component: a "
                              "run of \"#\" or of \"@\", or printf's \"%04d\" or \"%d\"." )
        .def(
            py::init<const std::string &>(), py::arg( "name" ),
            "The pattern of `name`. Raises Tavik.InvalidArgumentException, naming it, for a field it cannot "
            "take: more than one, one in a directory, more than 10 digits, or padding with blanks." )
        .def( "name", &FramePattern::name, "The name as given." )
        .def( "isSequence", &FramePattern::isSequence, "Whether the name has a frame number field." )
        .def( "padding", &FramePattern::padding, "Digits of padding: 1 for none." )
        .def( "fieldIsWholeName", &FramePattern::fieldIsWholeName,
              "Whether the field is all of the name's last component (\"#\", \"renders/%04d\")." )
        .def( "fileName", &FramePattern::fileName, py::arg( "frame" ),
              "The file name of the frame; the name itself when it is no sequence." )
        .def(
            "matches",
            []( const FramePattern &pattern, const std::string &fileName ) -> py::object
            {
                // Filled in by matches() and read only when that returns true. With "a.%04d.exr",
                // "a.0007.exr" gives 7 and "a.7.exr" gives None. Frame 0 is a valid match but
                // false in Python, so callers must test for None.
                int frame = 0;
                if ( pattern.matches( fileName, frame ) )
                {
                    return py::int_( frame );
                }
                return py::none();
            },
            py::arg( "fileName" ),
            "The frame whose file this is, its number written exactly as fileName writes it; None "
            "otherwise." )
        .def( "framesOnDisk", &FramePattern::framesOnDisk, py::call_guard<py::gil_scoped_release>(),
              "The frames whose files are in the name's directory, ascending." )
        .def( "__repr__",
              []( const FramePattern &pattern ) {
                  // Python's own repr quotes and escapes the name, so the text can be evaluated to
                  // build an equal pattern.
                  return "TavikImage.FramePattern(" +
                         py::repr( py::str( pattern.name() ) ).cast<std::string>() + ")";
              } )
        .def( py::pickle( []( const FramePattern &pattern ) { return py::make_tuple( pattern.name() ); },
                          []( const py::tuple &state )
                          { return FramePattern( state[0].cast<std::string>() ); } ) );

    m.def( "framesOnDisk", py::overload_cast<const std::vector<FramePattern> &>( &framesOnDisk ),
           py::arg( "patterns" ), py::call_guard<py::gil_scoped_release>(),
           "The frames of the sequences on disk, with the frames between at their common step." );
    // Equal times count as up to date: inputs of 10:00 and 10:05 accept an output of 10:05. A
    // missing input is ignored, so callers that need every input must check for that themselves.
    m.def( "frameUpToDate", &frameUpToDate, py::arg( "inputFiles" ), py::arg( "outputFiles" ),
           py::call_guard<py::gil_scoped_release>(),
           "Whether every output exists and none is older than the newest input that exists." );
    m.def( "parseFrameList", &parseFrameList, py::arg( "text" ),
           "The frames of a frame list (\"1001-1240x4\", \"1,5,9-12\"), in the order given, each once." );
    m.def( "frameListText", &frameListText, py::arg( "frames" ),
           "Frames as \"1005, 1007-1009, 1012\"; \"none\" when there are none." );
    // Copied into a Python object when the module is set up; rebinding the attribute leaves the
    // C++ value unchanged.
    m.attr( "maxFrameListSize" ) = maxFrameListSize;
}

} // namespace TavikPython
