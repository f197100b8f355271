// TavikImage.Font. The GIL stays held while a font renders: a Font is not safe for concurrent use,
// and the GIL is the lock that keeps two Python threads out of one font's cache.

#include "ImageBindings.h"

#include "Tavik/Exception.h"
#include "TavikImage/Font.h"

using namespace TavikImage;

namespace TavikPython
{

namespace
{

// The character code of a one-character str or an int, refused by the library before it is narrowed
// to a char, so that no code wraps into the range.
char characterCode( py::handle c )
{
    long code;
    if ( py::isinstance<py::str>( c ) )
    {
        const std::u32string s = c.cast<std::u32string>();
        if ( s.size() != 1 )
        {
            throw py::type_error( "Font.image takes one character, or its code" );
        }
        code = long( s[0] );
    }
    else
    {
        code = c.cast<long>();
    }
    Font::checkCharacterCode( code );
    return char( code );
}

} // namespace

void bindFont( py::module_ &m )
{
    py::class_<Font, FontPtr, Tavik::RunTimeTyped>(
        m, "Font", "A font file, rendering characters into glyph images and a character atlas." )
        .def( py::init( []( const std::string &fileName ) { return FontPtr( new Font( fileName ) ); } ),
              py::arg( "fileName" ),
              "Opens the font in `fileName`. Raises Tavik.IOException, with the reason, when the file "
              "cannot be read as a font." )
        .def( "fileName", &Font::fileName, "The font's file name, as given." )
        .def( "setKerning", &Font::setKerning, py::arg( "kerning" ),
              "Stores the kerning; no image depends on it." )
        .def( "getKerning", &Font::getKerning, "The kerning stored by setKerning." )
        .def( "setResolution", &Font::setResolution, py::arg( "resolution" ),
              "Sets the pixel size glyphs render at (a new value empties the cache of glyph images)." )
        .def( "getResolution", &Font::getResolution, "The resolution, exactly as set." )
        .def( "setMaxAtlasValues", &Font::setMaxAtlasValues, py::arg( "maxValues" ),
              "Sets the most pixels the atlas may have; image() raises Tavik.Exception beyond it." )
        .def( "getMaxAtlasValues", &Font::getMaxAtlasValues, "The most pixels the atlas may have." )
        .def_property_readonly_static(
            "defaultMaxAtlasValues", []( py::object ) { return Font::defaultMaxAtlasValues; },
            "The atlas limit of a new font (2 to the 28th pixels)." )
        .def(
            "image",
            []( const Font &f, py::handle c )
            {
                // A copy of the cached image: cheap (storage is shared), and writing into it cannot
                // reach the cache.
                return f.image( characterCode( c ) )->copy();
            },
            py::arg( "c" ),
            ( "The image of one character (a one-character str or a code from " + Font::characterCodesText() +
              ")." )
                .c_str() )
        .def(
            "image", []( const Font &f ) { return f.image(); },
            ( "The atlas of characters " + Font::characterCodesText() + " on a 16 by 8 grid of cells." )
                .c_str() );
}

} // namespace TavikPython
