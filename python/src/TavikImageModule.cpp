// The Python module `TavikImage`: the image, its ops, files, display drivers, fonts and frame sequences. It
// imports `Tavik` first, whose classes its own derive from.

#include "ImageBindings.h"

PYBIND11_MODULE( TavikImage, m )
{
    m.doc() = "Images with named channels, their ops, files, display drivers and glyphs.";
    TavikPython::py::module_::import( "Tavik" );
    TavikPython::bindImagePrimitive( m );
    TavikPython::bindImageOps( m );
    TavikPython::bindFont( m );
    TavikPython::bindImageIO( m );
    TavikPython::bindDisplay( m );
    TavikPython::bindFrameSequence( m );
}
