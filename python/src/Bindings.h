// What the two Python modules share: intrusive pointers as holders, Imath values as `imath` objects
// (or plain sequences on the way in), and the conversion of framework objects to Python values and
// back, which parameters, compounds, channels and results all go through.
#pragma once

#include "Tavik/CompoundData.h"
#include "Tavik/CompoundObject.h"
#include "Tavik/Data.h"
#include "Tavik/Exception.h"
#include "Tavik/Object.h"
#include "Tavik/Op.h"
#include "Tavik/Parameter.h"
#include "Tavik/Parameterised.h"

#include <Imath/ImathBox.h>
#include <Imath/ImathColor.h>
#include <Imath/ImathMatrix.h>
#include <Imath/ImathVec.h>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string>

// Every framework class counts its own references, so a holder may be made from a raw pointer at any
// time: Python and C++ then share one count.
PYBIND11_DECLARE_HOLDER_TYPE( T, boost::intrusive_ptr<T>, true )

namespace TavikPython
{

namespace py = pybind11;

// The `imath` module's class of that name, or null when the module cannot be imported (values then
// come out as tuples).
py::object imathClass( const char *name );

// Reads `n` numbers of type T from a sequence (an imath vector, a tuple, a list, a numpy array); false
// when `src` is no such sequence or an element is not a number of that kind. Strings are refused.
template <typename T> bool loadNumbers( py::handle src, T *out, Py_ssize_t n )
{
    if ( py::isinstance<py::str>( src ) || py::isinstance<py::bytes>( src ) || PyBool_Check( src.ptr() ) )
    {
        return false;
    }
    if ( PyObject_Length( src.ptr() ) != n )
    {
        PyErr_Clear();
        return false;
    }
    for ( Py_ssize_t i = 0; i < n; ++i )
    {
        py::object item = py::reinterpret_steal<py::object>( PySequence_GetItem( src.ptr(), i ) );
        py::detail::make_caster<T> caster;
        if ( !item || PyBool_Check( item.ptr() ) || !caster.load( item, true ) )
        {
            PyErr_Clear();
            return false;
        }
        out[i] = py::detail::cast_op<T>( caster );
    }
    return true;
}

} // namespace TavikPython

namespace pybind11
{
namespace detail
{

// Imath vectors and colours: to imath.V2i etc., from any sequence of the right length.
template <typename V, typename Base, int N> struct TavikImathVectorCaster
{
    bool load( handle src, bool )
    {
        Base values[N];
        if ( !TavikPython::loadNumbers<Base>( src, values, N ) )
        {
            return false;
        }
        for ( int i = 0; i < N; ++i )
        {
            value[i] = values[i];
        }
        return true;
    }
    static handle castVector( const V &v, const char *name )
    {
        tuple components( N );
        for ( int i = 0; i < N; ++i )
        {
            components[size_t( i )] = pybind11::cast( v[i] );
        }
        object cls = TavikPython::imathClass( name );
        if ( !cls )
        {
            return components.release();
        }
        return cls( *components ).release();
    }
    V value;
};

#define TAVIK_IMATH_VECTOR_CASTER( TYPE, BASE, N, NAME )                                                     \
    template <> struct type_caster<TYPE> : TavikImathVectorCaster<TYPE, BASE, N>                             \
    {                                                                                                        \
        static constexpr auto name = const_name( "imath." NAME );                                            \
        static handle cast( const TYPE &v, return_value_policy, handle ) { return castVector( v, NAME ); }   \
        template <typename T_> using cast_op_type = pybind11::detail::movable_cast_op_type<T_>;              \
        operator TYPE *() { return &value; }                                                                 \
        operator TYPE &() { return value; }                                                                  \
        operator TYPE &&() && { return std::move( value ); }                                                 \
    };

TAVIK_IMATH_VECTOR_CASTER( Imath::V2i, int, 2, "V2i" )
TAVIK_IMATH_VECTOR_CASTER( Imath::V3i, int, 3, "V3i" )
TAVIK_IMATH_VECTOR_CASTER( Imath::V2f, float, 2, "V2f" )
TAVIK_IMATH_VECTOR_CASTER( Imath::V3f, float, 3, "V3f" )
TAVIK_IMATH_VECTOR_CASTER( Imath::V2d, double, 2, "V2d" )
TAVIK_IMATH_VECTOR_CASTER( Imath::V3d, double, 3, "V3d" )
TAVIK_IMATH_VECTOR_CASTER( Imath::Color3f, float, 3, "Color3f" )
TAVIK_IMATH_VECTOR_CASTER( Imath::Color4f, float, 4, "Color4f" )
#undef TAVIK_IMATH_VECTOR_CASTER

// Imath boxes: to imath.Box2i etc.; from an imath box (its min() and max()) or a pair of vectors.
template <typename B, typename V> struct TavikImathBoxCaster
{
    bool load( handle src, bool convert )
    {
        make_caster<V> minCaster, maxCaster;
        if ( hasattr( src, "min" ) && hasattr( src, "max" ) && !isinstance<sequence>( src ) )
        {
            object lo, hi;
            try
            {
                lo = src.attr( "min" )();
                hi = src.attr( "max" )();
            }
            catch ( const error_already_set & )
            {
                return false;
            }
            if ( !minCaster.load( lo, convert ) || !maxCaster.load( hi, convert ) )
            {
                return false;
            }
        }
        else
        {
            if ( isinstance<str>( src ) || isinstance<bytes>( src ) || !PySequence_Check( src.ptr() ) )
            {
                return false;
            }
            const Py_ssize_t n = PySequence_Size( src.ptr() );
            if ( n != 2 )
            {
                PyErr_Clear();
                return false;
            }
            object lo = reinterpret_steal<object>( PySequence_GetItem( src.ptr(), 0 ) );
            object hi = reinterpret_steal<object>( PySequence_GetItem( src.ptr(), 1 ) );
            if ( !lo || !hi )
            {
                PyErr_Clear();
                return false;
            }
            if ( !minCaster.load( lo, convert ) || !maxCaster.load( hi, convert ) )
            {
                return false;
            }
        }
        value = B( cast_op<V &>( minCaster ), cast_op<V &>( maxCaster ) );
        return true;
    }
    static handle castBox( const B &b, const char *name )
    {
        object lo = reinterpret_steal<object>( make_caster<V>::cast( b.min, return_value_policy::copy, {} ) );
        object hi = reinterpret_steal<object>( make_caster<V>::cast( b.max, return_value_policy::copy, {} ) );
        object cls = TavikPython::imathClass( name );
        if ( !cls )
        {
            return make_tuple( lo, hi ).release();
        }
        return cls( lo, hi ).release();
    }
    B value;
};

#define TAVIK_IMATH_BOX_CASTER( TYPE, VEC, NAME )                                                            \
    template <> struct type_caster<TYPE> : TavikImathBoxCaster<TYPE, VEC>                                    \
    {                                                                                                        \
        static constexpr auto name = const_name( "imath." NAME );                                            \
        static handle cast( const TYPE &b, return_value_policy, handle ) { return castBox( b, NAME ); }      \
        template <typename T_> using cast_op_type = pybind11::detail::movable_cast_op_type<T_>;              \
        operator TYPE *() { return &value; }                                                                 \
        operator TYPE &() { return value; }                                                                  \
        operator TYPE &&() && { return std::move( value ); }                                                 \
    };

TAVIK_IMATH_BOX_CASTER( Imath::Box2i, Imath::V2i, "Box2i" )
TAVIK_IMATH_BOX_CASTER( Imath::Box2f, Imath::V2f, "Box2f" )
TAVIK_IMATH_BOX_CASTER( Imath::Box2d, Imath::V2d, "Box2d" )
TAVIK_IMATH_BOX_CASTER( Imath::Box3f, Imath::V3f, "Box3f" )
#undef TAVIK_IMATH_BOX_CASTER

// Imath matrices: to imath.M33f etc.; from anything indexable as m[row][column] (an imath matrix,
// nested sequences, a numpy array).
template <typename M, typename Base, int N> struct TavikImathMatrixCaster
{
    bool load( handle src, bool )
    {
        if ( isinstance<str>( src ) || isinstance<bytes>( src ) )
        {
            return false;
        }
        const Py_ssize_t rows = PyObject_Length( src.ptr() );
        if ( rows != N )
        {
            PyErr_Clear();
            return false;
        }
        for ( int r = 0; r < N; ++r )
        {
            object row = reinterpret_steal<object>( PySequence_GetItem( src.ptr(), r ) );
            if ( !row )
            {
                PyErr_Clear();
                return false;
            }
            Base values[N];
            if ( !TavikPython::loadNumbers<Base>( row, values, N ) )
            {
                return false;
            }
            for ( int c = 0; c < N; ++c )
            {
                value[r][c] = values[c];
            }
        }
        return true;
    }
    static handle castMatrix( const M &m, const char *name )
    {
        tuple values( N * N );
        for ( int r = 0; r < N; ++r )
        {
            for ( int c = 0; c < N; ++c )
            {
                values[size_t( r * N + c )] = pybind11::cast( m[r][c] );
            }
        }
        object cls = TavikPython::imathClass( name );
        if ( !cls )
        {
            return values.release();
        }
        return cls( *values ).release();
    }
    M value;
};

#define TAVIK_IMATH_MATRIX_CASTER( TYPE, BASE, N, NAME )                                                     \
    template <> struct type_caster<TYPE> : TavikImathMatrixCaster<TYPE, BASE, N>                             \
    {                                                                                                        \
        static constexpr auto name = const_name( "imath." NAME );                                            \
        static handle cast( const TYPE &m, return_value_policy, handle ) { return castMatrix( m, NAME ); }   \
        template <typename T_> using cast_op_type = pybind11::detail::movable_cast_op_type<T_>;              \
        operator TYPE *() { return &value; }                                                                 \
        operator TYPE &() { return value; }                                                                  \
        operator TYPE &&() && { return std::move( value ); }                                                 \
    };

TAVIK_IMATH_MATRIX_CASTER( Imath::M33f, float, 3, "M33f" )
TAVIK_IMATH_MATRIX_CASTER( Imath::M33d, double, 3, "M33d" )
TAVIK_IMATH_MATRIX_CASTER( Imath::M44f, float, 4, "M44f" )
TAVIK_IMATH_MATRIX_CASTER( Imath::M44d, double, 4, "M44d" )
#undef TAVIK_IMATH_MATRIX_CASTER

} // namespace detail
} // namespace pybind11

namespace TavikPython
{

// The answer of the validity tests: true or false in a condition, and unpacks as (valid, reason),
// the reason being empty when valid.
struct Validity
{
    bool valid;
    std::string reason;
};

// A Python value for a framework object. Simple data become Python numbers, strings and imath values;
// vectors of numbers or Imath values become read-only numpy arrays over the data's own storage (the
// array keeps that storage alive, and the library never writes into storage a view holds: it writes
// into a fresh copy instead); bool vectors a numpy copy; string vectors a list. Null and NullObject
// give None; every other object comes out as itself, as its bound class.
py::object toPython( const Tavik::ConstObjectPtr &object );

// An object of the type `typeId` made from a Python value, for a parameter or member of that type.
// A framework object passes through as it is (its type is then for the library to judge). Raises
// TypeError naming the type and the value when the value does not convert.
Tavik::ObjectPtr fromPython( py::handle value, Tavik::TypeId typeId );
// An object for a Python value whose type is not prescribed: bool, int, float and str become BoolData,
// IntData (Int64Data beyond 32 bits), DoubleData and StringData; imath values their data; dicts
// CompoundData (CompoundObject when `asObject`); numpy arrays numeric vector data of their dtype,
// flattened; lists of str StringVectorData, lists of numbers DoubleVectorData (IntVectorData when all
// are ints), lists of framework objects ObjectVector. TypeError otherwise.
Tavik::ObjectPtr fromPythonInferred( py::handle value, bool asObject );
// As fromPython, the result being Data (TypeError otherwise).
Tavik::DataPtr dataFromPython( py::handle value, Tavik::TypeId typeId );
Tavik::DataPtr dataFromPythonInferred( py::handle value );

// The value for a parameter: converted to the type of its default value; a str naming one of its
// presets selects that preset's value (for parameters whose values are not strings). TypeError with
// the parameter's name otherwise.
Tavik::ObjectPtr parameterValueFromPython( const Tavik::Parameter *parameter, py::handle value );

// A numpy view of a numeric vector data's elements in `shape` (which must hold as many elements).
// `writable`: the storage is first made unique (detaching it from copies), and the same array object
// is returned for as long as it lives and the data keeps that storage. Read-only views share storage
// as it is. Anything other than the eleven numeric vectors and the vectors of Imath values raises
// TypeError.
py::array dataView( const Tavik::DataPtr &data, const std::vector<py::ssize_t> &shape, bool writable );
// The trailing numpy dimensions of one element of a vector data type ({} for numbers, {3} for
// Color3f, {2, 2} for Box2i), or false for data that has no numpy view.
bool viewElementShape( const Tavik::Data *data, std::vector<py::ssize_t> &elementShape );
// After `copy` was made from `source`: storage that a live writable view of `source` shares is made
// unique in `copy`, so that writing through the view cannot reach the copy.
void detachFromWritableView( Tavik::Data *copy, const Tavik::Data *source );

// A Python dict of a compound's members (members that are compounds become dicts too).
py::dict toDict( const Tavik::CompoundObject *compound );

// Sets parameters of `parameterised` from keyword arguments; an unknown name raises TypeError
// "<Class> has no parameter "<name>"".
void setParameters( Tavik::Parameterised *parameterised, const py::kwargs &kwargs );

// A class's docstring made from an instance's parameters, so that help() says what each takes:
// the description, then one line per parameter "name (ParameterType, default <repr>): description"
// with the values a presets-only parameter accepts, and the result's for an op.
inline std::string parametersDoc( const Tavik::Parameterised *object )
{
    std::string doc = object->description() + "\n\nParameters (keyword arguments of the constructor):";
    for ( const Tavik::ParameterPtr &parameter : object->parameters()->orderedParameters() )
    {
        std::string defaultText;
        try
        {
            defaultText = py::repr( toPython( parameter->defaultValue() ) ).cast<std::string>();
        }
        catch ( const std::exception & )
        {
            const Tavik::Object *value = parameter->defaultValue();
            defaultText = std::string( "<" ) + ( value ? value->typeName() : "None" ) + ">";
        }
        doc += "\n  " + parameter->name() + " (" + parameter->typeName() + ", default " + defaultText +
               "): " + parameter->description();
        if ( parameter->presetsOnly() && !parameter->getPresets().empty() )
        {
            std::string names;
            for ( const Tavik::Parameter::Preset &preset : parameter->getPresets() )
            {
                names += ( names.empty() ? "" : ", " ) + preset.first;
            }
            doc += " One of: " + names + ".";
        }
    }
    if ( const Tavik::Op *op = dynamic_cast<const Tavik::Op *>( object ) )
    {
        const Tavik::Parameter *result = op->resultParameter();
        doc += "\n\nResult (operate()): " + std::string( result->typeName() ) + " \"" + result->name() +
               "\": " + result->description();
    }
    return doc;
}

// Binds an op class: constructed with no arguments or with parameter values as keywords, called with
// keywords through Tavik.Op.__call__.
template <typename T, typename Base>
py::class_<T, boost::intrusive_ptr<T>, Base> bindOp( py::module_ &m, const char *name )
{
    const boost::intrusive_ptr<T> instance = new T;
    py::class_<T, boost::intrusive_ptr<T>, Base> c( m, name, parametersDoc( instance.get() ).c_str() );
    c.def( py::init(
               []( const py::kwargs &kwargs )
               {
                   boost::intrusive_ptr<T> op = new T;
                   setParameters( op.get(), kwargs );
                   return op;
               } ),
           ( std::string( "A new " ) + name + "; keyword arguments set its parameters." ).c_str() );
    return c;
}

// Binds a class without a Python constructor (abstract bases, classes made by factories).
template <typename T, typename Base>
py::class_<T, boost::intrusive_ptr<T>, Base> bindBase( py::module_ &m, const char *name )
{
    return py::class_<T, boost::intrusive_ptr<T>, Base>( m, name );
}

} // namespace TavikPython
