// A small tour of the image object and its storage: makes an image with a few channels, a data window
// inside its display window and some blind data, writes it to a ".tvo" file through the writer
// registry, reads it back through the reader registry and prints what came back.
//
// Usage: tavik-store-example [FILE.tvo]   (default: example.tvo in the current directory)
#include "Tavik/DespatchTypedData.h"
#include "Tavik/Reader.h"
#include "Tavik/SimpleTypedData.h"
#include "Tavik/Writer.h"
#include "TavikImage/ImagePrimitive.h"

#include <algorithm>
#include <exception>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>

using namespace Imath;
using namespace Tavik;
using namespace TavikImage;

namespace
{

// Both corners are printed as stored and both are inclusive: "(2, 1) to (5, 3)" covers 4 x 3
// pixels, not 3 x 2.
std::string boxText( const Box2i &box )
{
    std::ostringstream s;
    s << "(" << box.min.x << ", " << box.min.y << ") to (" << box.max.x << ", " << box.max.y << ")";
    return s.str();
}

// The first few values of a numeric vector channel, as text.
struct FirstValues
{
    typedef std::string ReturnType;

    // Works for a data type whose readable() gives an indexable container of values that convert
    // to double, which lets one template serve the float channels and the half ones.
    template <typename T> std::string operator()( const T *data )
    {
        const auto &values = data->readable();
        std::ostringstream s;
        // The explicit size_t is needed because size() and the literal 5 have different types,
        // from which std::min could not deduce one.
        const size_t shown = std::min<size_t>( values.size(), 5 );
        for ( size_t i = 0; i < shown; ++i )
        {
            // The cast makes every element type print as a number; a char-sized element would
            // otherwise come out as a character. For the example's R channel the text is
            // "0.285714, 0.428571, 0.571429, 0.714286, 0.285714, ...", the fifth value being the
            // start of the second row.
            s << ( i ? ", " : "" ) << double( values[i] );
        }
        if ( shown < values.size() )
        {
            s << ", ...";
        }
        return s.str();
    }
};

// Tries the types that makeExample stores, one after another, and falls back to the type's name
// for others. The value must not be null, since that last branch calls typeName() on it.
std::string blindValueText( const Data *value )
{
    std::ostringstream s;
    if ( const StringData *d = runTimeCast<const StringData>( value ) )
    {
        s << "\"" << d->readable() << "\"";
    }
    else if ( const IntData *d = runTimeCast<const IntData>( value ) )
    {
        s << d->readable();
    }
    else if ( const FloatData *d = runTimeCast<const FloatData>( value ) )
    {
        s << d->readable();
    }
    else if ( const V2iData *d = runTimeCast<const V2iData>( value ) )
    {
        s << "(" << d->readable().x << ", " << d->readable().y << ")";
    }
    else
    {
        s << "(a " << value->typeName() << ")";
    }
    return s.str();
}

ImagePrimitivePtr makeExample()
{
    // An 8 x 6 frame with pixels only in the 4 x 3 block from (2, 1) to (5, 3).
    ImagePrimitivePtr image =
        new ImagePrimitive( Box2i( V2i( 2, 1 ), V2i( 5, 3 ) ), Box2i( V2i( 0, 0 ), V2i( 7, 5 ) ) );
    const Box2i &dataWindow = image->getDataWindow();
    // The window's max is inclusive, hence the + 1: 5 - 2 + 1 = 4.
    const int width = dataWindow.max.x - dataWindow.min.x + 1;

    std::vector<float> &r = image->createChannel<float>( "R" )->writable();
    std::vector<float> &g = image->createChannel<float>( "G" )->writable();
    std::vector<float> &b = image->createChannel<float>( "B" )->writable();
    // Starts at 1 everywhere, so the loop below only has to touch the pixels that differ.
    HalfVectorDataPtr alpha = new HalfVectorData( std::vector<half>( image->channelSize(), half( 1.0f ) ) );
    for ( size_t i = 0; i < image->channelSize(); ++i )
    {
        // Pixels are stored row by row from the data window's min corner, not from the display
        // window's. Index 6 gives x = 2 + 6 % 4 = 4 and y = 1 + 6 / 4 = 2.
        const int x = dataWindow.min.x + int( i % width );
        const int y = dataWindow.min.y + int( i / width );
        // The divisors 7 and 5 are the display window's max corner, so the ramps span the whole
        // frame and the data window holds only part of them: R runs from 2/7 to 5/7 and G from 1/5
        // to 3/5.
        r[i] = float( x ) / 7.0f;
        g[i] = float( y ) / 5.0f;
        b[i] = 0.25f;
        // The left column, indices 0, 4 and 8, is half transparent.
        if ( x == dataWindow.min.x )
        {
            alpha->writable()[i] = half( 0.5f );
        }
    }
    // Put into the map directly rather than through createChannel, so the vector's length has to
    // match channelSize() by construction; it was sized that way above.
    image->channels["A"] = alpha;
    // A second name for the same data: the store keeps it once and reading restores the sharing.
    image->channels["mask"] = alpha;

    CompoundDataMap &blind = image->blindData()->writable();
    blind["artist"] = new StringData( "tavik-store-example" );
    blind["frame"] = new IntData( 1001 );
    blind["exposure"] = new FloatData( 0.5f );
    blind["pixelAspect"] = new V2iData( V2i( 1, 1 ) );
    return image;
}

void describe( const ImagePrimitive *image )
{
    std::cout << "  display window: " << boxText( image->getDisplayWindow() ) << "\n";
    std::cout << "  data window:    " << boxText( image->getDataWindow() ) << " (" << image->channelSize()
              << " pixels)\n";
    std::cout << "  channels:\n";
    for ( const auto &channel : image->channels )
    {
        std::string reason;
        std::cout << "    " << channel.first << ": ";
        // Has to come before the despatch below, so that an invalid channel is reported with its
        // reason and the listing goes on to the next one.
        if ( !image->channelValid( channel.first, &reason ) )
        {
            std::cout << "invalid (" << reason << ")\n";
            continue;
        }
        FirstValues firstValues;
        std::cout << channel.second->typeName() << " ["
                  << despatchTypedData<FirstValues, TypeTraits::IsNumericVectorTypedData,
                                       DespatchTypedDataExceptionError>( channel.second.get(), firstValues )
                  << "]\n";
    }
    for ( auto a = image->channels.begin(); a != image->channels.end(); ++a )
    {
        // Starting after a visits each pair once and never compares a channel with itself.
        for ( auto b = std::next( a ); b != image->channels.end(); ++b )
        {
            // Compares the pointers, not the pixel values, so equal but separate copies are not
            // reported. The null test keeps two empty entries from counting as shared.
            if ( a->second && a->second == b->second )
            {
                std::cout << "    (" << a->first << " and " << b->first << " share one data object)\n";
            }
        }
    }
    std::cout << "  blind data:\n";
    for ( const auto &member : image->blindData()->readable() )
    {
        std::cout << "    " << member.first.string() << " = " << blindValueText( member.second.get() )
                  << "\n";
    }
}

} // namespace

// Exits 0 when the image read back equals the one written, 1 on a difference or an error, and 2
// after printing the usage.
int main( int argc, char **argv )
{
    if ( argc > 2 ||
         ( argc == 2 && ( std::string( argv[1] ) == "-h" || std::string( argv[1] ) == "--help" ) ) )
    {
        std::cerr << "usage: tavik-store-example [FILE.tvo]\n";
        return 2;
    }
    const std::string fileName = argc == 2 ? argv[1] : "example.tvo";
    try
    {
        ImagePrimitivePtr original = makeExample();
        std::string reason;
        // Checked before the writer is created, so an invalid image leaves the file untouched.
        if ( !original->channelsValid( &reason ) )
        {
            std::cerr << "tavik-store-example: the example image is invalid: " << reason << "\n";
            return 1;
        }

        Writer::create( original, fileName )->write();
        struct stat info;
        // The size is only for the message: if stat fails, -1 is printed and the run continues.
        const long long bytes = stat( fileName.c_str(), &info ) == 0 ? (long long)info.st_size : -1;
        std::cout << "Wrote " << fileName << " (" << bytes << " bytes).\n";

        ReaderPtr reader = Reader::create( fileName );
        ObjectPtr loaded = reader->read();
        // The uncast pointer is kept in loaded so that the message below can still name the type
        // when the cast gives null.
        ImagePrimitivePtr image = runTimeCast<ImagePrimitive>( loaded );
        if ( !image )
        {
            std::cerr << "tavik-store-example: " << fileName << " holds a " << loaded->typeName()
                      << ", not an image\n";
            return 1;
        }
        std::cout << "Read it back with " << reader->typeName() << ": an " << image->typeName() << "\n";
        describe( image.get() );

        // Asked from both sides, so a difference that either object's isEqualTo reports is enough
        // to make the result "no".
        const bool equal = image->isEqualTo( original.get() ) && original->isEqualTo( image.get() );
        std::cout << "Equal to the original: " << ( equal ? "yes" : "no" ) << "\n";
        return equal ? 0 : 1;
    }
    catch ( const std::exception &e )
    {
        std::cerr << "tavik-store-example: " << e.what() << "\n";
        return 1;
    }
}
