/*
 * Connects OpenImageIO's view of images and metadata with the Tavik data types. Colour space
 * selection works from a file format and its ImageSpec, resolving roles through the colour
 * configuration and falling back to fixed names. Metadata goes both ways: DataView describes a
 * Data object as a TypeDesc and a pointer without copying numeric values, while data() copies a
 * ParamValue into a newly allocated Data object. Since a view borrows its memory, the source
 * object has to stay alive and unmodified while the view is in use. The cached extension list is
 * the only state kept here between calls, and a mutex guards it.
 */
#include "TavikImage/OpenImageIOAlgo.h"

#include "TavikImage/ColorAlgo.h"

#include "Tavik/SimpleTypedData.h"
#include "Tavik/VectorTypedData.h"

#include <OpenImageIO/strutil.h>
#include <OpenImageIO/ustring.h>

#include <cstring>
#include <mutex>

using namespace OIIO;
using namespace Tavik;

namespace TavikImage
{

namespace OpenImageIOAlgo
{

// Packs the three parts into one comparable integer, two decimal digits each for minor and patch:
// parts 1, 2 and 3 give 10203. The macros come from the headers, so the number describes what this
// code was compiled against, not a library swapped in at run time.
int version()
{
    return OIIO_VERSION_MAJOR * 10000 + OIIO_VERSION_MINOR * 100 + OIIO_VERSION_PATCH;
}

namespace
{

// Flattens OpenImageIO's list, which has the shape "format:ext,ext;format:ext", into extensions
// that each have a space before them. For example "tiff:tif,tiff;png:png" becomes " tif tiff png",
// leading space included. The format names are dropped, and duplicates are kept. A failed query
// gives an empty string, which extensions() treats as not yet known.
std::string queryExtensions()
{
    std::string formats;
    if ( !OIIO::getattribute( "extension_list", formats ) )
    {
        return std::string();
    }

    std::string result;
    size_t pieceBegin = 0;
    // The bound is inclusive so that a piece starting exactly at the end is still handled; substr
    // accepts a start equal to the size and returns an empty string. The loop ends because
    // pieceBegin moves to one past pieceEnd, which for the last piece is size() + 1.
    while ( pieceBegin <= formats.size() )
    {
        size_t pieceEnd = formats.find( ';', pieceBegin );
        if ( pieceEnd == std::string::npos )
        {
            pieceEnd = formats.size();
        }
        const std::string piece = formats.substr( pieceBegin, pieceEnd - pieceBegin );
        pieceBegin = pieceEnd + 1;

        const size_t colon = piece.find( ':' );
        if ( colon == std::string::npos )
        {
            // A piece without a colon names no extensions. pieceBegin has already been advanced
            // above, so continuing here cannot repeat the same piece.
            continue;
        }
        size_t extensionBegin = colon + 1;
        // Same scheme as the outer loop, with commas inside one piece. In "tiff:tif,tiff" the
        // colon is at 4, so the first extension starts at 5 and ends at the comma at 8, and the
        // second runs from 9 to the end.
        while ( extensionBegin <= piece.size() )
        {
            size_t extensionEnd = piece.find( ',', extensionBegin );
            if ( extensionEnd == std::string::npos )
            {
                extensionEnd = piece.size();
            }
            result += ' ';
            result += piece.substr( extensionBegin, extensionEnd - extensionBegin );
            extensionBegin = extensionEnd + 1;
        }
    }
    return result;
}

} // namespace

// Returns the extension list, asking OpenImageIO only while the cached answer is empty. The lock
// is held during the query too, so threads arriving together wait for one answer instead of each
// asking.
std::string extensions()
{
    // Not a function-local static string: an empty answer must not stick.
    static std::mutex mutex;
    static std::string cached;
    std::lock_guard<std::mutex> lock( mutex );
    if ( cached.empty() )
    {
        cached = queryExtensions();
    }
    // Returned by value: the copy is made before the lock is released, so no caller holds a
    // reference to the shared string while another thread may be filling it.
    return cached;
}

// colorConfig() is defined with the choice of configuration, in ColorConfiguration.cpp.

std::string colorSpace( const std::string &fileFormat, const ImageSpec &spec )
{
    ColorConfig *config = colorConfig();
    // Looks a role up in the configuration. A role it doesn't define comes back as a null pointer,
    // from which a std::string must not be built, so the fallback name is used instead. The
    // fallback isn't checked against the configuration.
    auto byRole = [config]( const char *role, const char *fallback )
    {
        const char *name = config->getColorSpaceNameByRole( role );
        return std::string( name ? name : fallback );
    };
    const std::string linear = byRole( "scene_linear", "Linear" );

    // Formats that hold display-referred values only, and whose OpenImageIO readers say "sRGB" (GIF,
    // WebP and HEIF always do): the writer must encode what the reader will decode.
    if ( fileFormat == "bmp" || fileFormat == "png" || fileFormat == "gif" || fileFormat == "webp" ||
         fileFormat == "heif" )
    {
        return byRole( "color_picking", "sRGB" );
    }
    if ( fileFormat == "cineon" )
    {
        return byRole( "compositing_log", "Cineon" );
    }
    if ( fileFormat == "dpx" )
    {
        // A missing attribute reads as 0, which matches neither log depth, so a DPX spec that
        // doesn't state its bits is treated as display-referred.
        const int bits = spec.get_int_attribute( "oiio:BitsPerSample", 0 );
        // Only 10 and 12 bit samples, held in 16-bit integers, are taken as log encoded. A UINT16
        // spec stating 16 bits goes to the colour picking space, as does an 8-bit one.
        if ( spec.format == TypeDesc::UINT16 && ( bits == 10 || bits == 12 ) )
        {
            return byRole( "compositing_log", "Cineon" );
        }
        return byRole( "color_picking", "sRGB" );
    }
    if ( fileFormat == "jpeg" || fileFormat == "jpeg2000" )
    {
        // A lone channel named "Y" is treated as linear data; a single channel with any other name
        // still gets the display space. The size of channelnames is tested before its first
        // element is read, since the name list can be shorter than nchannels.
        if ( spec.nchannels == 1 && spec.channelnames.size() == 1 && spec.channelnames[0] == "Y" )
        {
            return linear;
        }
        return byRole( "color_picking", "sRGB" );
    }
    if ( fileFormat == "tiff" )
    {
        // Only 8 and 16 bit unsigned samples count as display-referred. Every other sample type,
        // such as half, float or 32-bit integer, is linear.
        if ( spec.format.basetype == TypeDesc::UINT8 || spec.format.basetype == TypeDesc::UINT16 )
        {
            return byRole( "color_picking", "sRGB" );
        }
        return linear;
    }
    // Netpbm samples carry the BT.709 transfer curve by that format's definition (and OpenImageIO's
    // reader says "Rec709"); a configuration without that space leaves them as they are.
    if ( fileFormat == "pnm" )
    {
        const std::string rec709 = ColorAlgo::colorSpaceName( "Rec709" );
        return rec709.empty() ? linear : rec709;
    }
    // Any other format: an integer file that says how it is encoded (OpenImageIO's "oiio:ColorSpace",
    // for example "sRGB" from its RAW and PSD readers) is taken at its word when the configuration
    // knows the name. Float files are linear whatever they say.
    if ( !fileFormat.empty() && !spec.format.is_floating_point() &&
         spec.format.basetype != TypeDesc::UNKNOWN )
    {
        const std::string stated = spec.get_string_attribute( "oiio:ColorSpace" );
        // The name "sRGB" is resolved through the role, ignoring case, so it works even with a
        // configuration that calls its display space something else. Any other stated name has to
        // be recognised by ColorAlgo, otherwise the linear space is used.
        if ( Strutil::iequals( stated, "sRGB" ) )
        {
            return byRole( "color_picking", "sRGB" );
        }
        const std::string known = ColorAlgo::colorSpaceName( stated );
        if ( !known.empty() )
        {
            return known;
        }
    }
    return linear;
}

// Maps an interpretation onto OpenImageIO's semantics, and geometricInterpretation() reverses it
// for the five named cases. Everything else becomes NOXFORM, which that function turns into None.
// A new case has to be added to both functions, or it will be lost on the way back.
TypeDesc::VECSEMANTICS vecSemantics( GeometricData::Interpretation interpretation )
{
    switch ( interpretation )
    {
    case GeometricData::Point:
        return TypeDesc::POINT;
    case GeometricData::Normal:
        return TypeDesc::NORMAL;
    case GeometricData::Vector:
        return TypeDesc::VECTOR;
    case GeometricData::Color:
        return TypeDesc::COLOR;
    case GeometricData::Rational:
        return TypeDesc::RATIONAL;
    default:
        return TypeDesc::NOXFORM;
    }
}

// Semantics without a geometric counterpart, TIMECODE for instance, give None here; data() tests
// for time codes itself.
GeometricData::Interpretation geometricInterpretation( TypeDesc::VECSEMANTICS semantics )
{
    switch ( semantics )
    {
    case TypeDesc::COLOR:
        return GeometricData::Color;
    case TypeDesc::POINT:
        return GeometricData::Point;
    case TypeDesc::VECTOR:
        return GeometricData::Vector;
    case TypeDesc::NORMAL:
        return GeometricData::Normal;
    case TypeDesc::RATIONAL:
        return GeometricData::Rational;
    default:
        return GeometricData::None;
    }
}

// DataView
// ========

namespace
{

// An array length of 0 means a single value, not an empty array, as TypeDesc defines it. The
// defaults therefore describe one plain scalar.
TypeDesc typeDesc( TypeDesc::BASETYPE base, TypeDesc::AGGREGATE aggregate = TypeDesc::SCALAR,
                   TypeDesc::VECSEMANTICS semantics = TypeDesc::NOXFORM, int arrayLength = 0 )
{
    return TypeDesc( base, aggregate, semantics, arrayLength );
}

// An unchecked downcast: T must be the class that the object's typeId() stands for. The switch in
// the DataView constructor guarantees this, so each case label and its template argument have to
// change together.
template <typename T> const T *cast( const Data *data )
{
    return static_cast<const T *>( data );
}

template <typename T> int length( const Data *data )
{
    return int( cast<T>( data )->readable().size() );
}

// For vector data the address wanted is that of the first element, not of the std::vector object;
// valueAddress() below is for types whose value is itself the storage. Mixing them up would still
// compile, because both return const void *, but would hand OpenImageIO the vector's internals.
template <typename T> const void *vectorAddress( const Data *data )
{
    return cast<T>( data )->readable().data();
}

template <typename T> const void *valueAddress( const Data *data )
{
    return &cast<T>( data )->readable();
}

// Usable only with data types that carry an interpretation, that is, the ones with
// getInterpretation(). Other types get their semantics written out in the switch.
template <typename T> TypeDesc::VECSEMANTICS semanticsOf( const Data *data )
{
    return vecSemantics( cast<T>( data )->getInterpretation() );
}

} // namespace

DataView::DataView() : type(), data( nullptr ) {}

// Describes `d` for OpenImageIO. Numeric data is pointed to in place; strings need the extra
// pointer array m_charPointers. A null `d` or an unsupported type leaves `data` null, which is how
// a caller recognises that there is nothing to pass on.
DataView::DataView( const Data *d, bool createUStrings ) : type(), data( nullptr )
{
    if ( !d )
    {
        return;
    }

    // With createUStrings the pointer leads to ustring's interned characters, which stay valid for
    // the rest of the process. Otherwise it points into the string held by the Data object and is
    // valid only as long as that string is. The parameter is a reference so that the pointer never
    // refers to a temporary copy.
    auto stringPointer = [createUStrings]( const std::string &s )
    { return createUStrings ? ustring( s ).c_str() : s.c_str(); };

    switch ( d->typeId() )
    {
    case FloatVectorDataTypeId:
        type = typeDesc( TypeDesc::FLOAT, TypeDesc::SCALAR, TypeDesc::NOXFORM, length<FloatVectorData>( d ) );
        data = vectorAddress<FloatVectorData>( d );
        break;
    case DoubleVectorDataTypeId:
        type =
            typeDesc( TypeDesc::DOUBLE, TypeDesc::SCALAR, TypeDesc::NOXFORM, length<DoubleVectorData>( d ) );
        data = vectorAddress<DoubleVectorData>( d );
        break;
    case HalfVectorDataTypeId:
        type = typeDesc( TypeDesc::HALF, TypeDesc::SCALAR, TypeDesc::NOXFORM, length<HalfVectorData>( d ) );
        data = vectorAddress<HalfVectorData>( d );
        break;
    case IntVectorDataTypeId:
        type = typeDesc( TypeDesc::INT32, TypeDesc::SCALAR, TypeDesc::NOXFORM, length<IntVectorData>( d ) );
        data = vectorAddress<IntVectorData>( d );
        break;
    case UIntVectorDataTypeId:
        type = typeDesc( TypeDesc::UINT32, TypeDesc::SCALAR, TypeDesc::NOXFORM, length<UIntVectorData>( d ) );
        data = vectorAddress<UIntVectorData>( d );
        break;
    case CharVectorDataTypeId:
        type = typeDesc( TypeDesc::INT8, TypeDesc::SCALAR, TypeDesc::NOXFORM, length<CharVectorData>( d ) );
        data = vectorAddress<CharVectorData>( d );
        break;
    case UCharVectorDataTypeId:
        type = typeDesc( TypeDesc::UINT8, TypeDesc::SCALAR, TypeDesc::NOXFORM, length<UCharVectorData>( d ) );
        data = vectorAddress<UCharVectorData>( d );
        break;
    case V2fVectorDataTypeId:
        type = typeDesc( TypeDesc::FLOAT, TypeDesc::VEC2, semanticsOf<V2fVectorData>( d ),
                         length<V2fVectorData>( d ) );
        data = vectorAddress<V2fVectorData>( d );
        break;
    case V3fVectorDataTypeId:
        type = typeDesc( TypeDesc::FLOAT, TypeDesc::VEC3, semanticsOf<V3fVectorData>( d ),
                         length<V3fVectorData>( d ) );
        data = vectorAddress<V3fVectorData>( d );
        break;
    case V2iVectorDataTypeId:
        type = typeDesc( TypeDesc::INT32, TypeDesc::VEC2, semanticsOf<V2iVectorData>( d ),
                         length<V2iVectorData>( d ) );
        data = vectorAddress<V2iVectorData>( d );
        break;
    case V3iVectorDataTypeId:
        type = typeDesc( TypeDesc::INT32, TypeDesc::VEC3, semanticsOf<V3iVectorData>( d ),
                         length<V3iVectorData>( d ) );
        data = vectorAddress<V3iVectorData>( d );
        break;
    case M44fVectorDataTypeId:
        type =
            typeDesc( TypeDesc::FLOAT, TypeDesc::MATRIX44, TypeDesc::NOXFORM, length<M44fVectorData>( d ) );
        data = vectorAddress<M44fVectorData>( d );
        break;
    // Colours have no stored interpretation to consult, so the COLOR semantics are fixed here.
    case Color3fVectorDataTypeId:
        type = typeDesc( TypeDesc::FLOAT, TypeDesc::VEC3, TypeDesc::COLOR, length<Color3fVectorData>( d ) );
        data = vectorAddress<Color3fVectorData>( d );
        break;
    case Color4fVectorDataTypeId:
        type = typeDesc( TypeDesc::FLOAT, TypeDesc::VEC4, TypeDesc::COLOR, length<Color4fVectorData>( d ) );
        data = vectorAddress<Color4fVectorData>( d );
        break;
    case StringVectorDataTypeId:
    {
        // OpenImageIO expects an array of const char *, not of std::string, so a parallel array of
        // pointers is built and owned by the view.
        const std::vector<std::string> &strings = cast<StringVectorData>( d )->readable();
        m_charPointers.reserve( strings.size() );
        for ( const std::string &s : strings )
        {
            m_charPointers.push_back( stringPointer( s ) );
        }
        type = typeDesc( TypeDesc::STRING, TypeDesc::SCALAR, TypeDesc::NOXFORM, int( strings.size() ) );
        // Taken only once all pointers have been added, since growing the vector could move its
        // buffer.
        data = m_charPointers.data();
        break;
    }
    case FloatDataTypeId:
        type = TypeFloat;
        data = valueAddress<FloatData>( d );
        break;
    case DoubleDataTypeId:
        type = typeDesc( TypeDesc::DOUBLE );
        data = valueAddress<DoubleData>( d );
        break;
    case HalfDataTypeId:
        type = typeDesc( TypeDesc::HALF );
        data = valueAddress<HalfData>( d );
        break;
    case IntDataTypeId:
        type = TypeInt;
        data = valueAddress<IntData>( d );
        break;
    case UIntDataTypeId:
        type = typeDesc( TypeDesc::UINT32 );
        data = valueAddress<UIntData>( d );
        break;
    case ShortDataTypeId:
        type = typeDesc( TypeDesc::INT16 );
        data = valueAddress<ShortData>( d );
        break;
    case UShortDataTypeId:
        type = typeDesc( TypeDesc::UINT16 );
        data = valueAddress<UShortData>( d );
        break;
    case CharDataTypeId:
        type = typeDesc( TypeDesc::INT8 );
        data = valueAddress<CharData>( d );
        break;
    case UCharDataTypeId:
        type = typeDesc( TypeDesc::UINT8 );
        data = valueAddress<UCharData>( d );
        break;
    case StringDataTypeId:
        // A single string also goes through the pointer array: a STRING value is a const char *
        // stored in memory, so `data` must be the address of that pointer and not of the
        // characters.
        m_charPointers.push_back( stringPointer( cast<StringData>( d )->readable() ) );
        type = TypeString;
        data = m_charPointers.data();
        break;
    case V2fDataTypeId:
        type = typeDesc( TypeDesc::FLOAT, TypeDesc::VEC2, semanticsOf<V2fData>( d ) );
        data = valueAddress<V2fData>( d );
        break;
    case V3fDataTypeId:
        type = typeDesc( TypeDesc::FLOAT, TypeDesc::VEC3, semanticsOf<V3fData>( d ) );
        data = valueAddress<V3fData>( d );
        break;
    case V2dDataTypeId:
        type = typeDesc( TypeDesc::DOUBLE, TypeDesc::VEC2, semanticsOf<V2dData>( d ) );
        data = valueAddress<V2dData>( d );
        break;
    case V3dDataTypeId:
        type = typeDesc( TypeDesc::DOUBLE, TypeDesc::VEC3, semanticsOf<V3dData>( d ) );
        data = valueAddress<V3dData>( d );
        break;
    case V2iDataTypeId:
        type = typeDesc( TypeDesc::INT32, TypeDesc::VEC2, semanticsOf<V2iData>( d ) );
        data = valueAddress<V2iData>( d );
        break;
    case V3iDataTypeId:
        type = typeDesc( TypeDesc::INT32, TypeDesc::VEC3 );
        data = valueAddress<V3iData>( d );
        break;
    // A box is two corners lying one after the other, minimum then maximum, so it is described as
    // an array of two VEC2 values. data() turns that shape back into a box.
    case Box2fDataTypeId:
        type = typeDesc( TypeDesc::FLOAT, TypeDesc::VEC2, TypeDesc::NOXFORM, 2 );
        data = valueAddress<Box2fData>( d );
        break;
    case Box2dDataTypeId:
        type = typeDesc( TypeDesc::DOUBLE, TypeDesc::VEC2, TypeDesc::NOXFORM, 2 );
        data = valueAddress<Box2dData>( d );
        break;
    case Box2iDataTypeId:
        type = typeDesc( TypeDesc::INT32, TypeDesc::VEC2, TypeDesc::NOXFORM, 2 );
        data = valueAddress<Box2iData>( d );
        break;
    case M33fDataTypeId:
        type = typeDesc( TypeDesc::FLOAT, TypeDesc::MATRIX33 );
        data = valueAddress<M33fData>( d );
        break;
    case M33dDataTypeId:
        type = typeDesc( TypeDesc::DOUBLE, TypeDesc::MATRIX33 );
        data = valueAddress<M33dData>( d );
        break;
    // A matrix is a single aggregate of 16 contiguous values, row by row, which matches the order
    // in which matrixOf() reads it back.
    case M44fDataTypeId:
        type = typeDesc( TypeDesc::FLOAT, TypeDesc::MATRIX44 );
        data = valueAddress<M44fData>( d );
        break;
    case M44dDataTypeId:
        type = typeDesc( TypeDesc::DOUBLE, TypeDesc::MATRIX44 );
        data = valueAddress<M44dData>( d );
        break;
    case Color3fDataTypeId:
        type = TypeColor;
        data = valueAddress<Color3fData>( d );
        break;
    case Color4fDataTypeId:
        type = typeDesc( TypeDesc::FLOAT, TypeDesc::VEC4, TypeDesc::COLOR );
        data = valueAddress<Color4fData>( d );
        break;
    case TimeCodeDataTypeId:
        // Imf::TimeCode holds the time-and-flags word in TV60 packing followed by the user data word,
        // which is the layout of OpenImageIO's time code attribute.
        type = TypeTimeCode;
        data = valueAddress<TimeCodeData>( d );
        break;
    default:
        break;
    }
}

// Copying m_charPointers gives the new view its own buffer, so for strings `data` has to be
// pointed at that buffer. The pointer copied from `other` would dangle once `other` is destroyed.
// For numeric data both views refer to the same Data object, and the copied pointer is right as it
// is.
DataView::DataView( const DataView &other )
    : type( other.type ), data( other.data ), m_charPointers( other.m_charPointers )
{
    if ( !m_charPointers.empty() )
    {
        data = m_charPointers.data();
    }
}

DataView &DataView::operator=( const DataView &other )
{
    type = other.type;
    data = other.data;
    m_charPointers = other.m_charPointers;
    // Tested after the assignment, so it reflects the incoming view: a string view replaced by a
    // numeric one has an empty array here and keeps the pointer copied above.
    if ( !m_charPointers.empty() )
    {
        data = m_charPointers.data();
    }
    return *this;
}

// Attribute values
// ================

namespace
{

// Reads element `index`, counted in units of T: index 3 of a float attribute reads bytes 12 to 15.
// Copying with memcpy avoids any assumption about the alignment of the attribute's storage. There
// is no bounds check, so callers have to stay within the type that data() has examined.
template <typename T> T valueAt( const ParamValue &value, int index )
{
    T result;
    std::memcpy( &result, static_cast<const char *>( value.data() ) + index * sizeof( T ), sizeof( T ) );
    return result;
}

// `count` is the array length of an attribute already known to be an array, so it is at least 1
// here, and the attribute's type covers that many values of T.
template <typename T> std::vector<T> valuesOf( const ParamValue &value, int count )
{
    std::vector<T> result( count );
    std::memcpy( result.data(), value.data(), count * sizeof( T ) );
    return result;
}

// Reads component by component from the packed values: with 2 dimensions, vector 1 takes base
// values 2 and 3. `dimensions` must match both the vector type and the attribute's aggregate.
template <typename Vec> Vec vecAt( const ParamValue &value, int index, int dimensions )
{
    Vec result;
    typedef typename Vec::BaseType Base;
    for ( int i = 0; i < dimensions; ++i )
    {
        result[i] = valueAt<Base>( value, index * dimensions + i );
    }
    return result;
}

template <typename Vec> std::vector<Vec> vecsOf( const ParamValue &value, int count, int dimensions )
{
    std::vector<Vec> result( count );
    for ( int i = 0; i < count; ++i )
    {
        result[i] = vecAt<Vec>( value, i, dimensions );
    }
    return result;
}

// Reads row by row: in a 4 x 4 matrix, element [1][2] is value 1 * 4 + 2 = 6.
template <typename Matrix> Matrix matrixOf( const ParamValue &value, int dimensions )
{
    Matrix result;
    typedef typename Matrix::BaseType Base;
    for ( int row = 0; row < dimensions; ++row )
    {
        for ( int column = 0; column < dimensions; ++column )
        {
            result[row][column] = valueAt<Base>( value, row * dimensions + column );
        }
    }
    return result;
}

// FLOAT and DOUBLE attributes map alike, onto the float or double framework types.
template <typename Base, typename V2, typename V3, typename Box, typename M33, typename M44>
DataPtr realData( const ParamValue &value, TypeDesc type )
{
    const int n = type.arraylen;
    switch ( type.aggregate )
    {
    case TypeDesc::SCALAR:
        if ( n == 0 )
        {
            return new TypedData<Base>( valueAt<Base>( value, 0 ) );
        }
        return new TypedData<std::vector<Base>>( valuesOf<Base>( value, n ) );
    case TypeDesc::VEC2:
        if ( n == 0 )
        {
            return new GeometricTypedData<V2>( vecAt<V2>( value, 0, 2 ) );
        }
        // Two 2D vectors are read as a box's minimum and maximum, the shape DataView writes for
        // boxes. As a result a vector of exactly two V2 points also comes back as a box; other
        // lengths stay a vector.
        if ( n == 2 )
        {
            return new TypedData<Box>( Box( vecAt<V2>( value, 0, 2 ), vecAt<V2>( value, 1, 2 ) ) );
        }
        return new GeometricTypedData<std::vector<V2>>( vecsOf<V2>( value, n, 2 ) );
    case TypeDesc::VEC3:
        return new GeometricTypedData<V3>( vecAt<V3>( value, 0, 3 ) );
    case TypeDesc::MATRIX33:
        return new TypedData<M33>( matrixOf<M33>( value, 3 ) );
    case TypeDesc::MATRIX44:
        return new TypedData<M44>( matrixOf<M44>( value, 4 ) );
    default:
        return nullptr;
    }
}

// The attribute stores pointers to characters, so the pointer is fetched first and the text copied
// after. A null pointer becomes an empty string, since constructing a std::string from null is
// undefined.
std::string stringAt( const ParamValue &value, int index )
{
    const char *s = valueAt<const char *>( value, index );
    return s ? std::string( s ) : std::string();
}

} // namespace

// Copies an attribute into a new Data object that no longer depends on `value`. A null result
// means the type has no counterpart here, and callers must be prepared for it.
DataPtr data( const ParamValue &value )
{
    const TypeDesc type = value.type();
    // Attribute values come from files: never read past what the attribute holds.
    if ( value.nvalues() < 1 || type.arraylen < 0 || type.size() == 0 || type.size() == size_t( -1 ) )
    {
        return nullptr;
    }
    // Counts the elements inside one value of the type, 0 when it isn't an array. It is not
    // nvalues(): where an attribute holds several values, only the first is converted.
    const int n = type.arraylen;

    switch ( type.basetype )
    {
    case TypeDesc::UINT8:
        return type.aggregate == TypeDesc::SCALAR ? new UCharData( valueAt<unsigned char>( value, 0 ) )
                                                  : nullptr;
    case TypeDesc::INT8:
        return type.aggregate == TypeDesc::SCALAR ? new CharData( valueAt<char>( value, 0 ) ) : nullptr;
    case TypeDesc::UINT16:
        return type.aggregate == TypeDesc::SCALAR ? new UShortData( valueAt<unsigned short>( value, 0 ) )
                                                  : nullptr;
    case TypeDesc::INT16:
        return type.aggregate == TypeDesc::SCALAR ? new ShortData( valueAt<short>( value, 0 ) ) : nullptr;
    case TypeDesc::UINT32:
        if ( type.aggregate != TypeDesc::SCALAR )
        {
            return nullptr;
        }
        // Both words are needed, time and flags first and user data second, so a TIMECODE type
        // with fewer than two elements is not read as one and becomes a plain unsigned integer
        // instead.
        if ( type.vecsemantics == TypeDesc::TIMECODE && n >= 2 )
        {
            // The packing has to be the one in which DataView exposes a time code, or the flag
            // bits would land in different places after a round trip.
            return new TimeCodeData( Imf::TimeCode( valueAt<unsigned int>( value, 0 ),
                                                    valueAt<unsigned int>( value, 1 ),
                                                    Imf::TimeCode::TV60_PACKING ) );
        }
        return new UIntData( valueAt<unsigned int>( value, 0 ) );
    case TypeDesc::INT32:
        switch ( type.aggregate )
        {
        case TypeDesc::SCALAR:
            if ( n == 0 )
            {
                return new IntData( valueAt<int>( value, 0 ) );
            }
            return new IntVectorData( valuesOf<int>( value, n ) );
        case TypeDesc::VEC2:
            if ( n == 0 )
            {
                // Rational semantics are kept so that a pair such as 24 and 1 remains a fraction
                // and not a 2D position; DataView passes them back out through semanticsOf().
                return new V2iData( vecAt<Imath::V2i>( value, 0, 2 ), type.vecsemantics == TypeDesc::RATIONAL
                                                                          ? GeometricData::Rational
                                                                          : GeometricData::None );
            }
            // Like the box case in realData(): the four integers 0, 0, 1919, 1079 become a box
            // from (0, 0) to (1919, 1079).
            if ( n == 2 )
            {
                return new Box2iData(
                    Imath::Box2i( vecAt<Imath::V2i>( value, 0, 2 ), vecAt<Imath::V2i>( value, 1, 2 ) ) );
            }
            return new V2iVectorData( vecsOf<Imath::V2i>( value, n, 2 ) );
        case TypeDesc::VEC3:
            return new V3iData( vecAt<Imath::V3i>( value, 0, 3 ) );
        default:
            return nullptr;
        }
    case TypeDesc::HALF:
        return type.aggregate == TypeDesc::SCALAR ? new HalfData( valueAt<half>( value, 0 ) ) : nullptr;
    case TypeDesc::FLOAT:
        // The template arguments must all share the base type named first, because values are read
        // using each vector's or matrix's own BaseType. A double type in this list would read 8
        // bytes where the attribute stores 4.
        return realData<float, Imath::V2f, Imath::V3f, Imath::Box2f, Imath::M33f, Imath::M44f>( value, type );
    case TypeDesc::DOUBLE:
        return realData<double, Imath::V2d, Imath::V3d, Imath::Box2d, Imath::M33d, Imath::M44d>( value,
                                                                                                 type );
    case TypeDesc::STRING:
        if ( type.aggregate != TypeDesc::SCALAR )
        {
            return nullptr;
        }
        if ( n == 0 )
        {
            return new StringData( stringAt( value, 0 ) );
        }
        else
        {
            // Sized up front and filled by index; each entry is an own copy of the text, with null
            // pointers turned into empty strings by stringAt().
            std::vector<std::string> strings( n );
            for ( int i = 0; i < n; ++i )
            {
                strings[i] = stringAt( value, i );
            }
            return new StringVectorData( strings );
        }
    default:
        return nullptr;
    }
}

} // namespace OpenImageIOAlgo

} // namespace TavikImage
