// The conversions between framework objects and Python values, one codec per data alias.

#include "Bindings.h"

#include "Tavik/NullObject.h"
#include "Tavik/ObjectVector.h"
#include "Tavik/SimpleTypedData.h"
#include "Tavik/VectorTypedData.h"

#include <Imath/half.h>

#include <cstring>
#include <functional>
#include <unordered_map>

namespace TavikPython
{

using namespace Tavik;

// The class is looked up again on each call. One catch covers both a module that cannot be
// imported and a module without that name. Catching the exception also leaves no Python error
// pending, so the casters can test the null result and go on to build a plain tuple.
py::object imathClass( const char *name )
{
    try
    {
        return py::module_::import( "imath" ).attr( name );
    }
    catch ( const py::error_already_set & )
    {
        return py::object();
    }
}

namespace
{

// Both str and bytes pass Python's sequence checks, so without this test a sequence loader would
// take them apart: b"ab" would read as the numbers 97 and 98.
bool isText( py::handle h )
{
    return py::isinstance<py::str>( h ) || py::isinstance<py::bytes>( h );
}

// Numbers of a scalar type; bools and text are never numbers here, so a misplaced True or "1" is
// reported rather than read as 1.
template <typename T> bool loadScalar( py::handle h, T &out )
{
    // Python's bool is a subclass of int, so the caster below would accept True as 1 unless it is
    // turned away here.
    if ( isText( h ) || PyBool_Check( h.ptr() ) )
    {
        return false;
    }
    // Loading with conversion on lets an int stand for a float. The integer casters still refuse
    // floats and values out of range, so 300 does not load as an unsigned char.
    py::detail::make_caster<T> caster;
    if ( !caster.load( h, true ) )
    {
        PyErr_Clear();
        return false;
    }
    out = py::detail::cast_op<T>( caster );
    return true;
}

// Only genuine booleans are accepted, and the ints 0 and 1 are refused. numpy is imported only
// when the value is not a Python bool, so the common case avoids it.
template <> bool loadScalar<bool>( py::handle h, bool &out )
{
    if ( PyBool_Check( h.ptr() ) )
    {
        // True and False are single objects in Python, so comparing the pointers is enough.
        out = h.ptr() == Py_True;
        return true;
    }
    // numpy.bool_
    py::object numpy = py::module_::import( "numpy" );
    if ( py::isinstance( h, numpy.attr( "bool_" ) ) )
    {
        out = py::bool_( h.attr( "__bool__" )() );
        return true;
    }
    return false;
}

// pybind11 has no caster for half, so the value is read as a float and then rounded to the nearest
// half. Magnitudes too large for a half become infinity: 1e6 does, since the largest finite half
// is 65504.
template <> bool loadScalar<half>( py::handle h, half &out )
{
    float f;
    if ( !loadScalar<float>( h, f ) )
    {
        return false;
    }
    out = half( f );
    return true;
}

// pybind11 treats char as a one-character string, so the number is read as a signed char instead,
// which also limits it to -128 to 127.
template <> bool loadScalar<char>( py::handle h, char &out )
{
    signed char c;
    if ( !loadScalar<signed char>( h, c ) )
    {
        return false;
    }
    out = char( c );
    return true;
}

// Only str is accepted. bytes are refused, because nothing says which encoding they hold.
template <> bool loadScalar<std::string>( py::handle h, std::string &out )
{
    if ( !py::isinstance<py::str>( h ) )
    {
        return false;
    }
    out = h.cast<std::string>();
    return true;
}

// Imath values through their casters (imath objects or sequences).
template <typename T> bool loadImath( py::handle h, T &out )
{
    // These casters hold their value as a member and hand out a reference to it, hence the T &
    // below, from which the value is copied before the caster goes away.
    py::detail::make_caster<T> caster;
    if ( !caster.load( h, true ) )
    {
        PyErr_Clear();
        return false;
    }
    out = py::detail::cast_op<T &>( caster );
    return true;
}

// These specialisations let the codecs call loadScalar<T> for any element type without knowing
// whether it is a number or an Imath value. A further Imath type needs a line here as well as its
// caster in the header.
#define TAVIK_IMATH_SCALAR( TYPE )                                                                           \
    template <> bool loadScalar<TYPE>( py::handle h, TYPE & out )                                            \
    {                                                                                                        \
        return loadImath<TYPE>( h, out );                                                                    \
    }
TAVIK_IMATH_SCALAR( Imath::V2i )
TAVIK_IMATH_SCALAR( Imath::V3i )
TAVIK_IMATH_SCALAR( Imath::V2f )
TAVIK_IMATH_SCALAR( Imath::V3f )
TAVIK_IMATH_SCALAR( Imath::V2d )
TAVIK_IMATH_SCALAR( Imath::V3d )
TAVIK_IMATH_SCALAR( Imath::Color3f )
TAVIK_IMATH_SCALAR( Imath::Color4f )
TAVIK_IMATH_SCALAR( Imath::Box2i )
TAVIK_IMATH_SCALAR( Imath::Box2f )
TAVIK_IMATH_SCALAR( Imath::Box2d )
TAVIK_IMATH_SCALAR( Imath::Box3f )
TAVIK_IMATH_SCALAR( Imath::M33f )
TAVIK_IMATH_SCALAR( Imath::M33d )
TAVIK_IMATH_SCALAR( Imath::M44f )
TAVIK_IMATH_SCALAR( Imath::M44d )
#undef TAVIK_IMATH_SCALAR

py::object text( const std::string &s )
{
    // Metadata from files need not be UTF-8; surrogateescape keeps every byte.
    PyObject *o = PyUnicode_DecodeUTF8( s.data(), Py_ssize_t( s.size() ), "surrogateescape" );
    // A null result means that Python has already set an error, which the exception picks up and
    // carries to the caller.
    if ( !o )
    {
        throw py::error_already_set();
    }
    // The decode call returned a new reference, so it is taken over rather than counted a second
    // time.
    return py::reinterpret_steal<py::object>( o );
}

template <typename T> py::object scalarToPython( const T &v )
{
    return py::cast( v );
}
// As there is no pybind11 caster for half, the value goes out as a Python float. Every half is
// exactly representable there, so nothing is lost.
template <> py::object scalarToPython<half>( const half &v )
{
    return py::float_( float( v ) );
}
// A plain cast would give a one-character str. An int is what loadScalar<char> reads back, so the
// value survives a round trip.
template <> py::object scalarToPython<char>( const char &v )
{
    return py::int_( int( v ) );
}
template <> py::object scalarToPython<std::string>( const std::string &v )
{
    return text( v );
}

// What a value of each type is written as in Python, for error texts.
template <typename T> const char *expectation()
{
    // The order of the tests matters: bool is itself an integral type and would be described as an
    // int if that test came first. half is named explicitly because the standard floating-point
    // trait does not know it.
    if constexpr ( std::is_same<T, bool>::value )
    {
        return "a bool";
    }
    else if constexpr ( std::is_floating_point<T>::value || std::is_same<T, half>::value )
    {
        return "a number";
    }
    else if constexpr ( std::is_integral<T>::value )
    {
        return "an int";
    }
    else if constexpr ( std::is_same<T, std::string>::value )
    {
        return "a str";
    }
    else if constexpr ( std::is_same<T, Imath::Box2i>::value || std::is_same<T, Imath::Box2f>::value ||
                        std::is_same<T, Imath::Box2d>::value || std::is_same<T, Imath::Box3f>::value )
    {
        return "an imath box or a pair of vectors (min, max)";
    }
    else if constexpr ( std::is_same<T, Imath::M33f>::value || std::is_same<T, Imath::M33d>::value ||
                        std::is_same<T, Imath::M44f>::value || std::is_same<T, Imath::M44d>::value )
    {
        return "an imath matrix or rows of numbers";
    }
    else
    {
        return "an imath vector or colour, or a sequence of numbers";
    }
}

// The numpy layout of vector elements: the number type and the trailing dimensions of one element.
template <typename E> struct ElementLayout
{
    // The general case is an element that is itself one number, so it adds no trailing dimensions.
    // Types made of several numbers need a specialisation below; otherwise numpy would be asked
    // for a dtype of the whole type.
    typedef E Number;
    static std::vector<py::ssize_t> shape() { return {}; }
};
// NUMBER times the product of the dimensions must cover the element exactly, because whole arrays
// are copied into it as raw memory. Box2i, for instance, is 2 x 2 ints, min first and then max,
// which is 16 bytes with 4-byte ints.
#define TAVIK_ELEMENT_LAYOUT( TYPE, NUMBER, ... )                                                            \
    template <> struct ElementLayout<TYPE>                                                                   \
    {                                                                                                        \
        typedef NUMBER Number;                                                                               \
        static std::vector<py::ssize_t> shape() { return { __VA_ARGS__ }; }                                  \
    };
TAVIK_ELEMENT_LAYOUT( Imath::V2i, int, 2 )
TAVIK_ELEMENT_LAYOUT( Imath::V3i, int, 3 )
TAVIK_ELEMENT_LAYOUT( Imath::V2f, float, 2 )
TAVIK_ELEMENT_LAYOUT( Imath::V3f, float, 3 )
TAVIK_ELEMENT_LAYOUT( Imath::V2d, double, 2 )
TAVIK_ELEMENT_LAYOUT( Imath::V3d, double, 3 )
TAVIK_ELEMENT_LAYOUT( Imath::Color3f, float, 3 )
TAVIK_ELEMENT_LAYOUT( Imath::Color4f, float, 4 )
TAVIK_ELEMENT_LAYOUT( Imath::Box2i, int, 2, 2 )
TAVIK_ELEMENT_LAYOUT( Imath::M44f, float, 4, 4 )
#undef TAVIK_ELEMENT_LAYOUT

template <typename N> py::dtype dtypeOf()
{
    return py::dtype::of<N>();
}
// numpy's own half-precision type is named directly, since pybind11 has no dtype for half.
template <> py::dtype dtypeOf<half>()
{
    return py::dtype( "float16" );
}
// char elements appear as signed 8-bit numbers, which matches the way single char values are read.
template <> py::dtype dtypeOf<char>()
{
    return py::dtype::of<int8_t>();
}

// The array's owner: the data object, and a second data object sharing its storage. The second one
// keeps the storage alive whatever happens to the first (an op may give it new storage), and makes the
// storage count as shared, so that the library, which writes only through writable(), writes into a
// fresh copy rather than under the view.
struct ViewOwner
{
    // Holding this reference keeps the data object alive as long as the array. Its address, the
    // key of the writable view table, therefore cannot be reused by another object while the view
    // lives.
    DataPtr data;
    DataPtr keeper;
    // The owner knows its data only as the base class, so the typed comparison travels with it as
    // a function pointer.
    bool ( *sharesStorage )( const Data *a, const Data *b );
};

// The casts are unchecked, so both arguments must really be of type D. Callers ensure this by
// comparing an object with its own copy, or by comparing type ids first.
template <typename D> bool sharesStorage( const Data *a, const Data *b )
{
    return static_cast<const D *>( a )->sharesStorageWith( static_cast<const D *>( b ) );
}

// Writable views by data object, so that asking again gives the same array rather than a second
// owner that would count as sharing and make the next writable() copy. Entries of dead arrays are
// skipped and pruned now and then.
struct WritableView
{
    // The reference is weak, so the table does not keep an array, and through it the storage,
    // alive.
    py::weakref array;
    // This is owned by the capsule under the array and is deleted with it, so it may be followed
    // only after the weak reference has been found alive.
    ViewOwner *owner;
};
std::unordered_map<const Data *, WritableView> &writableViews()
{
    // The table is allocated once and never destroyed. A static object would drop its weak
    // references during process exit, when the Python interpreter may already be gone.
    static auto *views = new std::unordered_map<const Data *, WritableView>;
    return *views;
}

// Finds the writable array already handed out for this data object, or null when there is none
// that still applies. The array itself is returned only when the caller passes somewhere to put
// it.
ViewOwner *liveWritableView( const Data *data, py::object *array )
{
    auto &views = writableViews();
    auto it = views.find( data );
    if ( it == views.end() )
    {
        return nullptr;
    }
    // Calling a weak reference gives the object, or None once it has died.
    py::object a = it->second.array();
    // The order is essential: the owner is gone once the array is dead, so it is looked at only
    // after the None test. The second test drops arrays whose data has moved to new storage since,
    // because writing into them would no longer reach the data.
    if ( a.is_none() || !it->second.owner->sharesStorage( it->second.owner->keeper.get(), data ) )
    {
        return nullptr;
    }
    if ( array )
    {
        *array = a;
    }
    return it->second.owner;
}

void rememberWritableView( const Data *data, const py::array &array, ViewOwner *owner )
{
    auto &views = writableViews();
    // The sweep runs only when the size is a multiple of 64, which keeps its cost small per
    // insertion. With 64 entries of which 10 are dead, 54 remain, and the next sweep comes when
    // the table is back at 64.
    if ( views.size() >= 64 && views.size() % 64 == 0 )
    {
        for ( auto it = views.begin(); it != views.end(); )
        {
            it = it->second.array().is_none() ? views.erase( it ) : std::next( it );
        }
    }
    // Assignment replaces any stale entry under the same address, whether its array died or its
    // data changed storage.
    views[data] = WritableView{ py::weakref( py::handle( array ), py::handle() ), owner };
}

// One row of the conversion table, with the element type erased behind function pointers. The
// members for views are set together or are all null, so testing storage alone tells whether a
// type can be viewed.
struct Codec
{
    const char *typeName;
    // The Python value; null for data that comes out as its bound object.
    py::object ( *toPython )( const Data *data );
    // The data for a Python value, or null when it does not convert.
    DataPtr ( *fromPython )( py::handle value );
    // This phrase goes into the TypeError text to say what may be written in Python for the type.
    const char *expects;
    // Views: the element count and storage, the numpy number type and an element's trailing shape.
    void *( *storage )( Data *data, bool writable, size_t &count );
    py::dtype ( *dtype )();
    std::vector<py::ssize_t> ( *elementShape )();
    bool ( *sharesStorage )( const Data *a, const Data *b );
};

// The table is created on first use, so it exists whenever registration runs, whatever the order
// of static initialisation.
std::unordered_map<unsigned, Codec> &codecs()
{
    static auto *table = new std::unordered_map<unsigned, Codec>;
    return *table;
}

// Gives null for types handled elsewhere, such as the compounds and ObjectVector. The pointer
// stays valid because entries are added only while the module loads and an unordered_map does not
// move its elements.
const Codec *codecFor( TypeId typeId )
{
    auto &table = codecs();
    auto it = table.find( unsigned( typeId ) );
    return it == table.end() ? nullptr : &it->second;
}

// Builds an array over the data's own storage. With elementsGiven, shape holds the caller's
// leading dimensions; otherwise it is replaced by the element count. The element's own dimensions
// are appended either way: six Color3f values give (6, 3), or (2, 3, 3) when asked for as {2, 3}.
py::array makeView( const Codec &codec, const DataPtr &data, std::vector<py::ssize_t> shape, bool writable,
                    bool elementsGiven )
{
    if ( writable )
    {
        py::object existing;
        // A live array must be reused. Its keeper shares the storage, so asking for writable
        // storage again would give the data a fresh copy and leave the first array writing into
        // memory the data no longer uses.
        if ( liveWritableView( data.get(), &existing ) )
        {
            py::array a = py::reinterpret_borrow<py::array>( existing );
            if ( !elementsGiven )
            {
                return a;
            }
            std::vector<py::ssize_t> wanted = shape;
            for ( py::ssize_t d : codec.elementShape() )
            {
                wanted.push_back( d );
            }
            const std::vector<py::ssize_t> current( a.shape(), a.shape() + a.ndim() );
            // When only the shape differs, numpy's reshape gives a second array over the same
            // memory. That array refers to the first one and so keeps it, and its table entry,
            // alive.
            return current == wanted ? a : py::array( a.attr( "reshape" )( wanted ) );
        }
    }
    size_t count = 0;
    // Taken before the keeper exists: with the keeper the storage counts as shared.
    void *pointer = codec.storage( data.get(), writable, count );
    if ( !elementsGiven )
    {
        shape = { py::ssize_t( count ) };
    }
    for ( py::ssize_t d : codec.elementShape() )
    {
        shape.push_back( d );
    }
    // The copy shares its storage with the original and serves as the keeper. From here on, a
    // writable() call on the data moves the data to new storage and leaves the memory under the
    // array as it was.
    auto *owner = new ViewOwner{ data, data->copy(), codec.sharesStorage };
    // The capsule becomes the array's base. It deletes the owner, and with it both data
    // references, once neither the array nor any numpy view derived from it needs the memory.
    py::capsule base( owner, []( void *p ) { delete static_cast<ViewOwner *>( p ); } );
    // An empty vector may have a null data pointer, and pybind11 attaches the base only to a
    // non-null one. This address keeps the owner tied to the array, and with no elements it is
    // never read through.
    static int empty = 0;
    py::array array( codec.dtype(), shape, {}, pointer ? pointer : &empty, base );
    if ( !writable )
    {
        // An array made over foreign memory starts out writable. Clearing the flag stops Python
        // from writing into storage that other data objects may share.
        array.attr( "setflags" )( py::arg( "write" ) = false );
    }
    else
    {
        rememberWritableView( data.get(), array, owner );
    }
    return array;
}

py::object numpyModule()
{
    return py::module_::import( "numpy" );
}

// A numpy array of the number type N from an array-like, refusing conversions that lose the kind of
// number (floats to ints); null when the value is no array of numbers.
py::object numberArray( py::handle value, const py::dtype &target )
{
    if ( isText( value ) || py::isinstance<py::dict>( value ) )
    {
        return py::object();
    }
    // Plain scalars are refused here, since numpy would turn a lone 5 into an array without
    // dimensions. Existing arrays pass whatever their number of dimensions.
    if ( !py::isinstance<py::array>( value ) && !PySequence_Check( value.ptr() ) )
    {
        return py::object();
    }
    py::object numpy = numpyModule();
    py::object array;
    try
    {
        array = numpy.attr( "asarray" )( value );
    }
    catch ( const py::error_already_set & )
    {
        return py::object();
    }
    py::dtype dtype = array.attr( "dtype" );
    const char kind = dtype.kind();
    // Only booleans, signed and unsigned integers and floats go on. Object, text and complex
    // arrays are refused, and a list numpy cannot take apart into numbers ends up among them or
    // fails in asarray above.
    if ( kind != 'b' && kind != 'i' && kind != 'u' && kind != 'f' )
    {
        return py::object();
    }
    // The "same_kind" rule allows a change of width but not from floats to integers. [1, 2] can
    // fill an int vector and float64 can fill a float vector, whereas [1.5, 2] is refused for ints
    // instead of losing its fraction.
    if ( !py::bool_( numpy.attr( "can_cast" )( dtype, target, "same_kind" ) ) )
    {
        return py::object();
    }
    // Gives one gap-free block in row order with exactly the target number type, which the raw
    // copy in VectorCodec depends on. An array that is already in that form is not copied.
    return numpy.attr( "ascontiguousarray" )( array, target );
}

// The codec for data holding one value. Python receives the value itself rather than a view, so
// the view members stay null and dataView refuses these types.
template <typename D> struct SimpleCodec
{
    typedef typename D::ValueType T;
    static py::object toPython( const Data *data )
    {
        return scalarToPython( static_cast<const D *>( data )->readable() );
    }
    static DataPtr fromPython( py::handle value )
    {
        T v;
        if ( !loadScalar<T>( value, v ) )
        {
            return nullptr;
        }
        return new D( v );
    }
    static void add()
    {
        codecs()[unsigned( D::staticTypeId() )] = Codec{ D::staticTypeName(),
                                                         &toPython,
                                                         &fromPython,
                                                         expectation<T>(),
                                                         nullptr,
                                                         nullptr,
                                                         nullptr,
                                                         nullptr };
    }
};

// The codec for vectors whose elements are numbers or fixed groups of numbers. Going out, the
// elements are viewed in place; coming in, they are copied into a new vector, so the Python value
// may change afterwards without affecting the data.
template <typename D> struct VectorCodec
{
    typedef typename D::ValueType::value_type E;
    typedef ElementLayout<E> Layout;
    typedef typename Layout::Number N;

    static void *storage( Data *data, bool writable, size_t &count )
    {
        D *d = static_cast<D *>( data );
        // This counts elements, not numbers: four colours count as 4, although they hold 12
        // floats.
        count = d->readable().size();
        // writable() first separates the storage from any copies, while readable() leaves it
        // shared. The const_cast only serves the common return type, because makeView marks arrays
        // made from the second path as read-only.
        return writable ? static_cast<void *>( d->writable().data() )
                        : const_cast<void *>( static_cast<const void *>( d->readable().data() ) );
    }
    static py::dtype dtype() { return dtypeOf<N>(); }
    static py::object toPython( const Data *data )
    {
        // The const is dropped so that the view's owner can hold a counted reference to the data.
        // The array made from it is read-only.
        return makeView( codecs()[unsigned( D::staticTypeId() )], DataPtr( const_cast<Data *>( data ) ), {},
                         false, false );
    }
    // Tries the value as one numeric array first, which is a single block copy, and then, for
    // elements of several numbers, item by item. A null result leaves it to the caller to raise
    // the error.
    static DataPtr fromPython( py::handle value )
    {
        const std::vector<py::ssize_t> element = Layout::shape();
        size_t perElement = 1;
        for ( py::ssize_t d : element )
        {
            // The count of numbers in one element: 1 for plain numbers, 3 for Color3f, 4 for Box2i
            // and 16 for M44f.
            perElement *= size_t( d );
        }
        py::object array = numberArray( value, dtype() );
        if ( array )
        {
            py::array a = py::reinterpret_borrow<py::array>( array );
            // Elements of several numbers must keep their shape: (n, 3) for colours, (n, 2, 2) boxes.
            if ( !element.empty() )
            {
                // At least one dimension must remain in front of the element's own, so a single
                // colour of shape (3,) is not read as a vector of colours, while (1, 3) is.
                if ( size_t( a.ndim() ) < element.size() + 1 )
                {
                    return nullptr;
                }
                for ( size_t i = 0; i < element.size(); ++i )
                {
                    // Only the trailing dimensions are compared and all leading ones are
                    // flattened. For Color3f, (5, 3) gives 5 elements, (2, 4, 3) gives 8, and (5,
                    // 4) is refused.
                    if ( a.shape( a.ndim() - element.size() + i ) != element[i] )
                    {
                        return nullptr;
                    }
                }
            }
            // The size counts single numbers, so an array of shape (4, 3) has 12 and makes 12 / 3
            // = 4 colours.
            std::vector<E> values( size_t( a.size() ) / perElement );
            if ( !values.empty() )
            {
                // This relies on the array being contiguous and of type N, and on E being nothing
                // but its numbers without padding. It is skipped when empty, as the pointers may
                // then be null.
                std::memcpy( static_cast<void *>( values.data() ), a.data(), values.size() * sizeof( E ) );
            }
            return new D( std::move( values ) );
        }
        // A sequence that is no numeric array can still be a list of vectors, boxes or matrices,
        // but for plain numbers there is no second way to read it.
        if ( element.empty() || isText( value ) || !PySequence_Check( value.ptr() ) )
        {
            return nullptr;
        }
        // A list of imath values (boxes, say, which numpy does not take apart).
        std::vector<E> values;
        for ( py::handle item : py::reinterpret_borrow<py::sequence>( value ) )
        {
            E e;
            // One item that does not convert refuses the whole sequence, so no partly filled
            // vector ever gets out.
            if ( !loadScalar<E>( item, e ) )
            {
                return nullptr;
            }
            values.push_back( e );
        }
        return new D( std::move( values ) );
    }
    static void add()
    {
        codecs()[unsigned( D::staticTypeId() )] =
            Codec{ D::staticTypeName(),
                   &toPython,
                   &fromPython,
                   element().empty() ? "an array-like of numbers" : "an array-like of elements",
                   &storage,
                   &dtype,
                   &Layout::shape,
                   &sharesStorage<D> };
    }
    static std::vector<py::ssize_t> element() { return Layout::shape(); }
};

// std::vector<bool> packs its values into bits, so there is no array of bools in memory for numpy
// to look at. Values are copied one at a time in both directions, and the type has no view
// members.
struct BoolVectorCodec
{
    static py::object toPython( const Data *data )
    {
        const std::vector<bool> &v = static_cast<const BoolVectorData *>( data )->readable();
        py::array_t<bool> array( py::ssize_t( v.size() ) );
        auto out = array.mutable_unchecked<1>();
        for ( size_t i = 0; i < v.size(); ++i )
        {
            out( py::ssize_t( i ) ) = v[i];
        }
        // The array is a copy, so a write would not reach the data. Making it read-only turns such
        // a write into an error.
        array.attr( "setflags" )( py::arg( "write" ) = false );
        return std::move( array );
    }
    static DataPtr fromPython( py::handle value )
    {
        if ( isText( value ) || !PySequence_Check( value.ptr() ) )
        {
            return nullptr;
        }
        std::vector<bool> values;
        for ( py::handle item : py::reinterpret_borrow<py::sequence>( value ) )
        {
            // loadScalar<bool> accepts numpy.bool_ too, so one-dimensional numpy bool arrays
            // convert as well as lists, while [0, 1] is refused.
            bool b;
            if ( !loadScalar<bool>( item, b ) )
            {
                return nullptr;
            }
            values.push_back( b );
        }
        return new BoolVectorData( std::move( values ) );
    }
};

struct StringVectorCodec
{
    static py::object toPython( const Data *data )
    {
        py::list list;
        for ( const std::string &s : static_cast<const StringVectorData *>( data )->readable() )
        {
            // Decoding through text() means that one entry that is not valid UTF-8 does not make
            // the whole list fail.
            list.append( text( s ) );
        }
        return std::move( list );
    }
    static DataPtr fromPython( py::handle value )
    {
        // A lone str is a sequence of characters, which is never what was meant.
        if ( isText( value ) || !PySequence_Check( value.ptr() ) )
        {
            return nullptr;
        }
        std::vector<std::string> values;
        for ( py::handle item : py::reinterpret_borrow<py::sequence>( value ) )
        {
            std::string s;
            if ( !loadScalar<std::string>( item, s ) )
            {
                return nullptr;
            }
            values.push_back( s );
        }
        return new StringVectorData( std::move( values ) );
    }
};

// Fills the table from type ids to codecs. A data type without a line here comes out of toPython
// as its bound object and cannot be made from a plain Python value.
bool registerCodecs()
{
    SimpleCodec<BoolData>::add();
    SimpleCodec<FloatData>::add();
    SimpleCodec<DoubleData>::add();
    SimpleCodec<HalfData>::add();
    SimpleCodec<IntData>::add();
    SimpleCodec<UIntData>::add();
    SimpleCodec<CharData>::add();
    SimpleCodec<UCharData>::add();
    SimpleCodec<ShortData>::add();
    SimpleCodec<UShortData>::add();
    SimpleCodec<Int64Data>::add();
    SimpleCodec<UInt64Data>::add();
    SimpleCodec<StringData>::add();
    SimpleCodec<Box2iData>::add();
    SimpleCodec<Box2fData>::add();
    SimpleCodec<Box2dData>::add();
    SimpleCodec<Box3fData>::add();
    SimpleCodec<M33fData>::add();
    SimpleCodec<M33dData>::add();
    SimpleCodec<M44fData>::add();
    SimpleCodec<M44dData>::add();
    SimpleCodec<Color3fData>::add();
    SimpleCodec<Color4fData>::add();
    SimpleCodec<V2iData>::add();
    SimpleCodec<V3iData>::add();
    SimpleCodec<V2fData>::add();
    SimpleCodec<V3fData>::add();
    SimpleCodec<V2dData>::add();
    SimpleCodec<V3dData>::add();

    VectorCodec<FloatVectorData>::add();
    VectorCodec<DoubleVectorData>::add();
    VectorCodec<HalfVectorData>::add();
    VectorCodec<IntVectorData>::add();
    VectorCodec<UIntVectorData>::add();
    VectorCodec<CharVectorData>::add();
    VectorCodec<UCharVectorData>::add();
    VectorCodec<ShortVectorData>::add();
    VectorCodec<UShortVectorData>::add();
    VectorCodec<Int64VectorData>::add();
    VectorCodec<UInt64VectorData>::add();
    VectorCodec<V2iVectorData>::add();
    VectorCodec<V3iVectorData>::add();
    VectorCodec<V2fVectorData>::add();
    VectorCodec<V3fVectorData>::add();
    VectorCodec<V2dVectorData>::add();
    VectorCodec<V3dVectorData>::add();
    VectorCodec<Color3fVectorData>::add();
    VectorCodec<Color4fVectorData>::add();
    VectorCodec<Box2iVectorData>::add();
    VectorCodec<M44fVectorData>::add();

    // The two vectors whose elements numpy cannot view in place are entered by hand, with null
    // view members.
    codecs()[unsigned( BoolVectorData::staticTypeId() )] = Codec{ BoolVectorData::staticTypeName(),
                                                                  &BoolVectorCodec::toPython,
                                                                  &BoolVectorCodec::fromPython,
                                                                  "a sequence of bools",
                                                                  nullptr,
                                                                  nullptr,
                                                                  nullptr,
                                                                  nullptr };
    codecs()[unsigned( StringVectorData::staticTypeId() )] = Codec{ StringVectorData::staticTypeName(),
                                                                    &StringVectorCodec::toPython,
                                                                    &StringVectorCodec::fromPython,
                                                                    "a sequence of str",
                                                                    nullptr,
                                                                    nullptr,
                                                                    nullptr,
                                                                    nullptr };
    return true;
}

// The constant exists only for its initialiser, which fills the table while the module is being
// loaded, before Python can call into it.
const bool g_codecsRegistered = registerCodecs();

// A bound framework object, or null for any other Python value.
ObjectPtr boundObject( py::handle value )
{
    // Loading without conversion means that only an instance of a bound class passes. None gives
    // null like any other value, so callers that treat None specially must test for it themselves.
    py::detail::make_caster<ObjectPtr> caster;
    if ( value.is_none() || !caster.load( value, false ) )
    {
        return nullptr;
    }
    return py::detail::cast_op<ObjectPtr>( caster );
}

std::string describe( py::handle value )
{
    std::string r = py::repr( value ).cast<std::string>();
    // Keeps error texts short when the value is, say, a large array: anything longer than 60 is
    // cut to 57 characters plus three dots, which is 60 again.
    if ( r.size() > 60 )
    {
        r = r.substr( 0, 57 ) + "...";
    }
    return std::string( Py_TYPE( value.ptr() )->tp_name ) + " " + r;
}

std::string typeNameOf( TypeId typeId )
{
    const char *name = RunTimeTyped::typeNameFromTypeId( typeId );
    // Ids without a registered name, such as the invalid id used when no type could be inferred,
    // still give a readable message.
    return name && *name ? name : "an unknown type";
}

std::string expectationOf( TypeId typeId )
{
    if ( const Codec *codec = codecFor( typeId ) )
    {
        return codec->expects;
    }
    switch ( typeId )
    {
    case CompoundDataTypeId:
    case CompoundObjectTypeId:
        return "a dict";
    case ObjectVectorTypeId:
        return "a list of objects";
    default:
        return "a " + typeNameOf( typeId ) + " object";
    }
}

// The attribute tells the compiler that control does not come back, so callers need no return
// after it.
[[noreturn]] void conversionError( py::handle value, TypeId typeId )
{
    throw py::type_error( "expected " + typeNameOf( typeId ) + " (" + expectationOf( typeId ) + "), got " +
                          describe( value ) );
}

// Both compound classes are filled here and differ in how they expose their members and in how a
// value is converted. A value that is no dict gives null, so that the caller names the expected
// type, while a key that is not a str raises here. Dicts inside dicts recurse through convert.
template <typename Compound, typename Member>
ObjectPtr compoundFromDict( py::handle value, Member ( *convert )( py::handle ) )
{
    if ( !py::isinstance<py::dict>( value ) )
    {
        return nullptr;
    }
    boost::intrusive_ptr<Compound> result = new Compound;
    for ( auto item : py::reinterpret_borrow<py::dict>( value ) )
    {
        if ( !py::isinstance<py::str>( item.first ) )
        {
            throw py::type_error( "compound keys must be str, got " + describe( item.first ) );
        }
        const std::string key = item.first.cast<std::string>();
        // If this raises, the half-filled compound is released with its pointer and nothing of it
        // reaches the caller.
        Member member = convert( item.second );
        if constexpr ( std::is_same<Compound, CompoundData>::value )
        {
            result->writable()[key] = member;
        }
        else
        {
            result->members()[key] = member;
        }
    }
    return result;
}

// The two member converters decide what nested values become: below a CompoundObject a dict turns
// into another CompoundObject, and below a CompoundData into a CompoundData, whose members must
// all be data.
ObjectPtr objectMember( py::handle value )
{
    return fromPythonInferred( value, true );
}

DataPtr dataMember( py::handle value )
{
    return dataFromPythonInferred( value );
}

ObjectPtr objectVectorFromList( py::handle value )
{
    if ( !py::isinstance<py::list>( value ) && !py::isinstance<py::tuple>( value ) )
    {
        return nullptr;
    }
    ObjectVectorPtr result = new ObjectVector;
    for ( py::handle item : py::reinterpret_borrow<py::sequence>( value ) )
    {
        // None is kept as a null entry, so the positions of the other objects do not shift.
        result->members().push_back( item.is_none() ? nullptr : fromPythonInferred( item, true ) );
    }
    return result;
}

} // namespace

py::object toPython( const ConstObjectPtr &object )
{
    if ( !object || object->typeId() == NullObjectTypeId )
    {
        return py::none();
    }
    if ( const Codec *codec = codecFor( object->typeId() ) )
    {
        if ( codec->toPython )
        {
            return codec->toPython( static_cast<const Data *>( object.get() ) );
        }
    }
    // Python has no notion of const, so the object itself is handed over and shares its reference
    // count with C++. No copy is made.
    return py::cast( ObjectPtr( const_cast<Object *>( object.get() ) ) );
}

ObjectPtr fromPython( py::handle value, TypeId typeId )
{
    // This comes first so that a bound object is never taken apart as a sequence or a dict. It is
    // returned whatever its type.
    if ( ObjectPtr bound = boundObject( value ) )
    {
        return bound;
    }
    if ( value.is_none() )
    {
        // For any type other than NullObject, None becomes a null pointer without an error, and
        // the caller decides whether to accept that.
        return typeId == NullObjectTypeId ? ObjectPtr( NullObject::defaultNullObject() ) : nullptr;
    }
    ObjectPtr result;
    if ( const Codec *codec = codecFor( typeId ) )
    {
        result = codec->fromPython( value );
    }
    else if ( typeId == CompoundDataTypeId )
    {
        result = compoundFromDict<CompoundData, DataPtr>( value, &dataMember );
    }
    else if ( typeId == CompoundObjectTypeId )
    {
        result = compoundFromDict<CompoundObject, ObjectPtr>( value, &objectMember );
    }
    else if ( typeId == ObjectVectorTypeId )
    {
        result = objectVectorFromList( value );
    }
    // Each route above reports failure with null, so the error naming the type and the value is
    // raised in one place. Types with neither a codec nor a container route end here as well.
    if ( !result )
    {
        conversionError( value, typeId );
    }
    return result;
}

ObjectPtr fromPythonInferred( py::handle value, bool asObject )
{
    if ( ObjectPtr bound = boundObject( value ) )
    {
        return bound;
    }
    // This must come before the int test, because PyLong_Check is also true of Python bools.
    if ( PyBool_Check( value.ptr() ) )
    {
        return new BoolData( value.ptr() == Py_True );
    }
    if ( PyLong_Check( value.ptr() ) )
    {
        const long long v = value.cast<long long>();
        // 2147483647 still becomes IntData, while 3000000000 does not fit 32 bits and becomes
        // Int64Data.
        if ( v >= std::numeric_limits<int>::min() && v <= std::numeric_limits<int>::max() )
        {
            return new IntData( int( v ) );
        }
        return new Int64Data( int64_t( v ) );
    }
    // numpy's float64 scalars are a subclass of Python's float and take this path, not the array
    // path further down.
    if ( PyFloat_Check( value.ptr() ) )
    {
        return new DoubleData( value.cast<double>() );
    }
    if ( py::isinstance<py::str>( value ) )
    {
        return new StringData( value.cast<std::string>() );
    }
    if ( py::isinstance<py::dict>( value ) )
    {
        return asObject ? compoundFromDict<CompoundObject, ObjectPtr>( value, &objectMember )
                        : compoundFromDict<CompoundData, DataPtr>( value, &dataMember );
    }
    // imath values by their class name, which is the name of the data's value type.
    static const std::pair<const char *, TypeId> imathTypes[] = {
        { "V2i", V2iDataTypeId },         { "V3i", V3iDataTypeId },         { "V2f", V2fDataTypeId },
        { "V3f", V3fDataTypeId },         { "V2d", V2dDataTypeId },         { "V3d", V3dDataTypeId },
        { "Color3f", Color3fDataTypeId }, { "Color4f", Color4fDataTypeId }, { "Box2i", Box2iDataTypeId },
        { "Box2f", Box2fDataTypeId },     { "Box2d", Box2dDataTypeId },     { "Box3f", Box3fDataTypeId },
        { "M33f", M33fDataTypeId },       { "M33d", M33dDataTypeId },       { "M44f", M44fDataTypeId },
        { "M44d", M44dDataTypeId } };
    // Py_TYPE lends its reference, so a counted one is taken here.
    py::object cls =
        py::reinterpret_borrow<py::object>( reinterpret_cast<PyObject *>( Py_TYPE( value.ptr() ) ) );
    // The class is recognised by its module and name without importing imath, so this also works
    // where that module is absent. A class from imath that is not in the table goes on to the
    // tests below.
    if ( py::hasattr( cls, "__module__" ) &&
         py::str( cls.attr( "__module__" ) ).cast<std::string>() == "imath" )
    {
        const std::string name = py::str( cls.attr( "__name__" ) ).cast<std::string>();
        for ( const auto &t : imathTypes )
        {
            if ( name == t.first )
            {
                return fromPython( value, t.second );
            }
        }
    }
    py::object numpy = numpyModule();
    // numpy scalars are treated like arrays and give vector data with one element.
    if ( py::isinstance( value, numpy.attr( "generic" ) ) || py::isinstance<py::array>( value ) )
    {
        py::array a = numpy.attr( "asarray" )( value );
        static const std::pair<const char *, TypeId> arrayTypes[] = {
            { "float32", FloatVectorDataTypeId }, { "float64", DoubleVectorDataTypeId },
            { "float16", HalfVectorDataTypeId },  { "int32", IntVectorDataTypeId },
            { "uint32", UIntVectorDataTypeId },   { "int8", CharVectorDataTypeId },
            { "uint8", UCharVectorDataTypeId },   { "int16", ShortVectorDataTypeId },
            { "uint16", UShortVectorDataTypeId }, { "int64", Int64VectorDataTypeId },
            { "uint64", UInt64VectorDataTypeId }, { "bool", BoolVectorDataTypeId } };
        // The table is matched against the dtype's printed name, so a dtype that prints
        // differently, such as one with foreign byte order or a complex one, ends in the error
        // below.
        const std::string dtype = py::str( a.dtype() ).cast<std::string>();
        for ( const auto &t : arrayTypes )
        {
            if ( dtype == t.first )
            {
                // Flattening drops the shape: a float32 array of shape (2, 3) becomes six floats.
                // Colours or vectors are never guessed from a trailing dimension; they need a
                // prescribed type.
                return fromPython( a.attr( "reshape" )( -1 ), t.second );
            }
        }
        conversionError( value, InvalidTypeId );
    }
    if ( py::isinstance<py::list>( value ) || py::isinstance<py::tuple>( value ) )
    {
        py::sequence items = py::reinterpret_borrow<py::sequence>( value );
        // An empty list or tuple has nothing to infer a type from, so every flag starts false and
        // it ends in the TypeError.
        bool allText = items.size() > 0, allInts = items.size() > 0, allNumbers = items.size() > 0,
             allObjects = items.size() > 0;
        for ( py::handle item : items )
        {
            allText = allText && py::isinstance<py::str>( item );
            // Bools are left out on purpose, so [True, 1] matches no case and is reported instead
            // of being read as numbers.
            const bool isInt = PyLong_Check( item.ptr() ) && !PyBool_Check( item.ptr() );
            allInts = allInts && isInt;
            allNumbers = allNumbers && ( isInt || PyFloat_Check( item.ptr() ) );
            allObjects = allObjects && boundObject( item );
        }
        if ( allText )
        {
            return fromPython( value, StringVectorDataTypeId );
        }
        // This is tested before allNumbers, which holds for ints too: [1, 2] gives IntVectorData,
        // while [1, 2.5] gives DoubleVectorData.
        if ( allInts )
        {
            return fromPython( value, IntVectorDataTypeId );
        }
        if ( allNumbers )
        {
            return fromPython( value, DoubleVectorDataTypeId );
        }
        // ObjectVector is offered only where any object is acceptable; a caller that needs data
        // gets the TypeError instead.
        if ( allObjects && asObject )
        {
            return objectVectorFromList( value );
        }
    }
    throw py::type_error( "cannot convert " + describe( value ) + " to framework data" );
}

DataPtr dataFromPython( py::handle value, TypeId typeId )
{
    ObjectPtr o = fromPython( value, typeId );
    // fromPython lets bound objects through unchecked, so one that is not data has to be caught
    // here.
    DataPtr d = runTimeCast<Data>( o );
    if ( !d )
    {
        conversionError( value, typeId );
    }
    return d;
}

DataPtr dataFromPythonInferred( py::handle value )
{
    ObjectPtr o = fromPythonInferred( value, false );
    DataPtr d = runTimeCast<Data>( o );
    if ( !d )
    {
        throw py::type_error( "expected data, got " + describe( value ) );
    }
    return d;
}

ObjectPtr parameterValueFromPython( const Parameter *parameter, py::handle value )
{
    const Object *defaultValue = parameter->defaultValue();
    // Without a default value there is no type to convert to. Preset names, bound objects and None
    // can still be given, and everything else fails in fromPython.
    const TypeId typeId = defaultValue ? defaultValue->typeId() : InvalidTypeId;
    // For a string parameter the text is the value itself, so preset names are not looked up
    // there.
    if ( py::isinstance<py::str>( value ) && typeId != StringDataTypeId )
    {
        const std::string name = value.cast<std::string>();
        for ( const auto &preset : parameter->getPresets() )
        {
            if ( preset.first == name )
            {
                // A copy is handed out so that later changes to the parameter's value do not alter
                // the preset.
                return preset.second ? preset.second->copy() : nullptr;
            }
        }
    }
    try
    {
        // A str that names no preset also arrives here, and the resulting error then lists the
        // names that would have been accepted.
        return fromPython( value, typeId );
    }
    catch ( const py::type_error &e )
    {
        std::string names;
        for ( const auto &preset : parameter->getPresets() )
        {
            names += names.empty() ? "" : ", ";
            names += "\"" + preset.first + "\"";
        }
        throw py::type_error(
            "parameter \"" + parameter->name() + "\": " + e.what() +
            ( names.empty() || typeId == StringDataTypeId ? "" : " (presets: " + names + ")" ) );
    }
}

py::array dataView( const DataPtr &data, const std::vector<py::ssize_t> &shape, bool writable )
{
    const Codec *codec = data ? codecFor( data->typeId() ) : nullptr;
    // Single values, bool vectors and string vectors do have a codec but no storage function, so
    // they are refused together with the types that have none.
    if ( !codec || !codec->storage )
    {
        throw py::type_error( std::string( "no array view of " ) + ( data ? data->typeName() : "None" ) );
    }
    return makeView( *codec, data, shape, writable, true );
}

bool viewElementShape( const Data *data, std::vector<py::ssize_t> &elementShape )
{
    const Codec *codec = data ? codecFor( data->typeId() ) : nullptr;
    if ( !codec || !codec->storage )
    {
        return false;
    }
    // Written only on success; when the answer is false, the caller's vector is left as it was.
    elementShape = codec->elementShape();
    return true;
}

void detachFromWritableView( Data *copy, const Data *source )
{
    ViewOwner *owner = liveWritableView( source, nullptr );
    // Nothing needs doing when no writable array is alive or the copy already has its own storage.
    // The type ids are compared before the storage because sharesStorage casts both objects
    // without checking.
    if ( !owner || copy->typeId() != source->typeId() || !owner->sharesStorage( owner->keeper.get(), copy ) )
    {
        return;
    }
    size_t count;
    // Called for its effect alone: asking for writable storage moves the copy off the shared
    // block. The pointer and the count are not needed.
    codecFor( copy->typeId() )->storage( copy, true, count );
}

namespace
{

// Declared ahead because the two functions call each other, which is how compounds nested to any
// depth become dicts.
template <typename Compound> py::dict membersToDict( const Compound *compound );

// Compounds must be caught before toPython, which would return them as bound objects and not as
// dicts.
py::object memberToPython( const Object *member )
{
    if ( const CompoundObject *c = runTimeCast<const CompoundObject>( member ) )
    {
        return membersToDict( c );
    }
    if ( const CompoundData *c = runTimeCast<const CompoundData>( member ) )
    {
        return membersToDict( c );
    }
    return toPython( member );
}

template <typename Compound> py::dict membersToDict( const Compound *compound )
{
    py::dict result;
    if constexpr ( std::is_same<Compound, CompoundData>::value )
    {
        for ( const auto &m : compound->readable() )
        {
            // Member names pass through text(), so a name that is not valid UTF-8 still makes a
            // usable key.
            result[text( m.first.string() )] = memberToPython( m.second.get() );
        }
    }
    else
    {
        for ( const auto &m : compound->members() )
        {
            result[text( m.first.string() )] = memberToPython( m.second.get() );
        }
    }
    return result;
}

} // namespace

py::dict toDict( const CompoundObject *compound )
{
    return membersToDict( compound );
}

void setParameters( Parameterised *parameterised, const py::kwargs &kwargs )
{
    // Parameters are set one at a time in the order of the keywords. When one fails, those before
    // it keep their new values.
    for ( auto item : kwargs )
    {
        const std::string name = item.first.cast<std::string>();
        Parameter *parameter = parameterised->parameters()->parameter( name );
        if ( !parameter )
        {
            throw py::type_error( std::string( parameterised->typeName() ) + " has no parameter \"" + name +
                                  "\"" );
        }
        try
        {
            parameter->setValue( parameterValueFromPython( parameter, item.second ) );
        }
        catch ( const py::type_error &e )
        {
            // Puts the class name in front of a message that already names the parameter, so the
            // caller sees both. Only conversion errors are reworded; other exceptions pass through
            // unchanged.
            throw py::type_error( std::string( parameterised->typeName() ) + ": " + e.what() );
        }
    }
}

} // namespace TavikPython
