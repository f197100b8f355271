// The Python module `Tavik`: the core's objects, data, parameters, ops, readers and writers, storage
// and messages, as thin wrappers whose behaviour is the library's.

#include "Bindings.h"

#include "Tavik/Threads.h"
#include "Tavik/BlindDataHolder.h"
#include "Tavik/FileIndexedIO.h"
#include "Tavik/LensModel.h"
#include "Tavik/MemoryIndexedIO.h"
#include "Tavik/MessageHandler.h"
#include "Tavik/ModifyOp.h"
#include "Tavik/NullObject.h"
#include "Tavik/ObjectReader.h"
#include "Tavik/ObjectVector.h"
#include "Tavik/ObjectWriter.h"
#include "Tavik/Reader.h"
#include "Tavik/SimpleTypedData.h"
#include "Tavik/SplineData.h"
#include "Tavik/StoragePool.h"
#include "Tavik/VectorTypedData.h"
#include "Tavik/Version.h"
#include "Tavik/Writer.h"

#include <atomic>

using namespace Tavik;
using namespace TavikPython;

namespace
{

// Exception classes: the library's three forms, the latter two also being the Python exceptions a
// caller would test for (ValueError, OSError).
PyObject *g_exception = nullptr;
// These are plain globals because pybind11 stores an exception translator as a bare function
// pointer. The lambda that raises them can capture nothing, so it has to find the classes here.
PyObject *g_invalidArgumentException = nullptr;
// Each of the three globals keeps the reference it got at creation and does not give it up, so the
// pointer stays good even if a script deletes the name from the module.
PyObject *g_ioException = nullptr;

// Creates an exception class with the given bases, publishes it in the module and returns it with
// a reference owned by the caller. The order of the bases matters, as it becomes the order in
// which Python looks up inherited attributes.
PyObject *makeException( py::module_ &m, const char *name, std::initializer_list<PyObject *> bases,
                         const char *doc )
{
    py::tuple baseTuple( bases.size() );
    size_t i = 0;
    for ( PyObject *b : bases )
    {
        // The list holds borrowed pointers while a tuple owns its items, so reinterpret_borrow
        // takes a new reference for the tuple. Stealing instead would drop a reference of
        // PyExc_RuntimeError and the like when the tuple dies.
        baseTuple[i++] = py::reinterpret_borrow<py::object>( b );
    }
    // The C API requires the form "module.class". The part before the dot becomes the class's
    // __module__, so tracebacks show for example Tavik.IOException.
    const std::string qualified = std::string( "Tavik." ) + name;
    PyObject *e = PyErr_NewExceptionWithDoc( qualified.c_str(), doc, baseTuple.ptr(), nullptr );
    // On failure Python's own error is already set. error_already_set picks it up and carries it
    // through the C++ frames, so that the import fails with the real cause.
    if ( !e )
    {
        throw py::error_already_set();
    }
    // The module gets a reference of its own through reinterpret_borrow, leaving the one from
    // creation to the caller.
    m.add_object( name, py::reinterpret_borrow<py::object>( e ) );
    return e;
}

// Creates the three classes and then installs the translator that raises them. g_exception has to
// be set first because its value is read as a base of the other two.
void bindExceptions( py::module_ &m )
{
    g_exception =
        makeException( m, "Exception", { PyExc_RuntimeError }, "A failure reported by the library." );
    // With these bases one raised object answers to several handlers: `except ValueError`, `except
    // Tavik.Exception` and `except RuntimeError` would each catch it.
    g_invalidArgumentException =
        makeException( m, "InvalidArgumentException", { g_exception, PyExc_ValueError },
                       "An argument the library refused." );
    g_ioException = makeException( m, "IOException", { g_exception, PyExc_OSError },
                                   "A failure of storage or of a file." );
    // Translators registered this way apply to all pybind11 modules that share the same internals,
    // so functions of TavikImage raise these classes too without a translator of their own. An
    // exception of another type escapes the lambda, and pybind11 offers it to the next translator.
    py::register_exception_translator(
        []( std::exception_ptr p )
        {
            // The first matching handler wins, so the specific types stand before
            // Tavik::Exception. Moved to the top, the general handler would take whatever derives
            // from it, and callers would lose the ValueError or OSError side.
            try
            {
                // std::rethrow_exception() has undefined behaviour for a null pointer, hence the
                // test.
                if ( p )
                {
                    std::rethrow_exception( p );
                }
            }
            catch ( const IOException &e )
            {
                PyErr_SetString( g_ioException, e.what() );
            }
            catch ( const InvalidArgumentException &e )
            {
                PyErr_SetString( g_invalidArgumentException, e.what() );
            }
            catch ( const Tavik::Exception &e )
            {
                PyErr_SetString( g_exception, e.what() );
            }
        } );
}

// Data alias classes: constructed from a Python value (converted to the alias's type), with `value`
// giving the Python value back.
template <typename D> void bindData( py::module_ &m, const char *name )
{
    // Built at run time because the text contains the type's name. pybind11 copies the docstring
    // while it creates the class, so this local string may go away afterwards.
    const std::string doc = std::string( "Framework data of type " ) + name +
                            ", holding one value; `value` reads and sets it as a Python value.";
    // The class adds nothing but constructors; `value` and size() are inherited from Data, which
    // must be registered first. Passing D::staticTypeId() fixes the target of the conversion, and
    // that is what makes the static cast to D correct. FloatData(1) therefore holds a float
    // although it was given an int.
    py::class_<D, boost::intrusive_ptr<D>, Data>( m, name, doc.c_str() )
        .def( py::init( []() { return boost::intrusive_ptr<D>( new D ); } ),
              "A new object holding the type's default value (zero, empty)." )
        .def( py::init(
                  []( py::handle value )
                  { return boost::static_pointer_cast<D>( dataFromPython( value, D::staticTypeId() ) ); } ),
              py::arg( "value" ),
              "A new object holding `value`, converted to this type. Raises TypeError when it does not "
              "convert." );
}

// Splines have their own binder because one Python value cannot describe them: the constructor
// needs a basis name as well as points. X and Y come from the spline type itself, so pybind11
// converts the pairs to the right number or colour type before the constructor body runs.
template <typename S> void bindSpline( py::module_ &m, const char *name )
{
    typedef typename S::ValueType Spline;
    typedef typename Spline::XType X;
    typedef typename Spline::YType Y;
    typedef typename Spline::Basis Basis;
    const std::string doc =
        std::string( "Framework data of type " ) + name + ": a spline, a basis and its control points.";
    py::class_<S, boost::intrusive_ptr<S>, Data>( m, name, doc.c_str() )
        .def( py::init(
                  []( const std::string &basis, const std::vector<std::pair<X, Y>> &points )
                  {
                      // Looking the basis up by name yields an empty optional for an unknown one.
                      // This is tested before the optional is dereferenced below.
                      const std::optional<Basis> named = Basis::named( basis );
                      if ( !named )
                      {
                          std::string names;
                          // Joins the known names as a sentence would. With three names a, b and
                          // c, the separators are "", ", " and " or ", which gives "a, b or c".
                          // The test for i == 0 comes first, so a single name gets no separator,
                          // and two names give "a or b".
                          for ( size_t i = 0; i < Basis::names().size(); ++i )
                          {
                              names += ( i == 0                           ? ""
                                         : i + 1 == Basis::names().size() ? " or "
                                                                          : ", " ) +
                                       Basis::names()[i];
                          }
                          throw py::value_error( "unknown spline basis \"" + basis + "\" (" + names + ")" );
                      }
                      Spline spline( *named );
                      // The points are inserted one at a time into a container ordered by x, so
                      // the caller may list them in whatever order is convenient; reading `points`
                      // back gives ascending x.
                      for ( const auto &p : points )
                      {
                          spline.points.insert( p );
                      }
                      return boost::intrusive_ptr<S>( new S( spline ) );
                  } ),
              py::arg( "basis" ), py::arg( "points" ),
              "A spline of the named basis through (x, y) points. Raises ValueError for an unknown basis, "
              "naming the known ones." )
        .def_property_readonly(
            "basis", []( const S &s ) { return s.readable().basis.name(); }, "The name of the basis." )
        .def_property_readonly(
            "points",
            []( const S &s )
            {
                // Copying into a vector of pairs gives pybind11 a type it converts to a list of
                // tuples. The list is detached from the spline, so changing it has no effect on
                // the data.
                std::vector<std::pair<X, Y>> points( s.readable().points.begin(), s.readable().points.end() );
                return points;
            },
            "The control points as (x, y) pairs in ascending x." );
}

// Looks the member up through readable(), so that a mere read does not trigger the separation of
// storage shared with copies. find() keeps a missing key from being added, and the absence is
// reported as KeyError, as a dict would.
py::object compoundDataItem( CompoundData &c, const std::string &key )
{
    auto it = c.readable().find( key );
    if ( it == c.readable().end() )
    {
        throw py::key_error( key );
    }
    return toPython( it->second );
}

// The counterpart of compoundDataItem() for CompoundObject, whose map is reached directly through
// members(). A missing key is reported and not created.
py::object compoundObjectItem( CompoundObject &c, const std::string &key )
{
    auto it = c.members().find( key );
    if ( it == c.members().end() )
    {
        throw py::key_error( key );
    }
    return toPython( it->second );
}

// Python message handlers are not offered: messages come from threads that do not hold the GIL.
struct CapturingScope
{
    // Made together with the scope and not on entry, so messages() can be called before, during
    // and after the `with` block. Entering the same scope again reuses this handler; nothing here
    // empties it.
    CapturingMessageHandlerPtr handler = new CapturingMessageHandler;
    // The handler that was current on entry, null until then. __exit__ puts it back.
    MessageHandlerPtr previous;
};

// Registers the object and data classes from the root downwards, since pybind11 needs a base
// before its derived classes: RunTimeTyped, Object, Data and then the rest. It must run before
// bindStorage() and bindParameters(), whose classes derive from RunTimeTyped. Validity comes first
// because later functions return it.
void bindObjects( py::module_ &m )
{
    // One type serves both habits of use: __bool__ lets `if p.valueValid():` work, and __iter__
    // lets `valid, reason = p.valueValid()` work. Without __bool__ Python would treat a failed
    // result as true, as it does an object that defines neither __bool__ nor __len__.
    py::class_<Validity>( m, "Validity", "True or false, with the reason; unpacks as (valid, reason)." )
        .def_readonly( "valid", &Validity::valid, "Whether the test passed." )
        .def_readonly( "reason", &Validity::reason, "Why it failed; empty when valid." )
        .def( "__bool__", []( const Validity &v ) { return v.valid; } )
        .def( "__iter__",
              []( const Validity &v ) { return py::iter( py::make_tuple( v.valid, v.reason ) ); } )
        .def( "__repr__",
              []( const Validity &v )
              {
                  // The reason goes through Python's repr, which adds the quotes and escapes, so a
                  // failed test prints as Validity(False, 'too large') and a text with line breaks
                  // stays on one line.
                  return "Validity(" + std::string( v.valid ? "True" : "False" ) + ", " +
                         py::repr( py::str( v.reason ) ).cast<std::string>() + ")";
              } );

    // It has no constructor, so Python can receive such objects but not create a bare one. Of the
    // two isInstanceOf() overloads the one taking an int is tried first; a string does not convert
    // to unsigned and so reaches the one that takes a name.
    py::class_<RunTimeTyped, RunTimeTypedPtr>( m, "RunTimeTyped",
                                               "The root of the framework's classes: each has a fixed "
                                               "type id and a registered type name." )
        .def(
            "typeId", []( const RunTimeTyped &r ) { return unsigned( r.typeId() ); },
            "The id of the object's class, as an int." )
        .def( "typeName", &RunTimeTyped::typeName, "The registered name of the object's class." )
        .def(
            "isInstanceOf",
            []( const RunTimeTyped &r, unsigned id ) { return r.isInstanceOf( TypeId( id ) ); },
            py::arg( "typeId" ), "Whether the object's class is the class of that id or derives from it." )
        .def(
            "isInstanceOf",
            []( const RunTimeTyped &r, const std::string &name ) { return r.isInstanceOf( name.c_str() ); },
            py::arg( "typeName" ), "Whether the object's class is the named class or derives from it." );

    // Carries the operations that the derived classes share, so they are bound once here. Like
    // RunTimeTyped it has no constructor; new objects come from create(), load() or a derived
    // class.
    py::class_<Object, ObjectPtr, RunTimeTyped>( m, "Object",
                                                 "A reference-counted framework object that can be "
                                                 "copied, compared by content, hashed and saved." )
        .def(
            "copy", []( const Object &o ) { return o.copy(); },
            "A deep copy (data storage is shared until written)." )
        .def(
            "isEqualTo", []( const Object &a, const Object &b ) { return a.isEqualTo( &b ); },
            py::arg( "other" ),
            "Whether `other` is of the same type with the same content (== says the same)." )
        .def( "__eq__",
              []( const Object &a, py::object b )
              {
                  // The other operand is accepted as a general Python object, so comparing with
                  // None or a number answers False. With a C++ Object reference as the parameter,
                  // pybind11 would have to convert the operand first, and an unrelated type would
                  // not match.
                  if ( !py::isinstance<Object>( b ) )
                  {
                      return false;
                  }
                  return a.isEqualTo( &b.cast<const Object &>() );
              } )
        .def( "__ne__",
              []( const Object &a, py::object b )
              {
                  // The mirror of __eq__: something that is not a framework object is unequal, so
                  // the answer is True without a call into the library.
                  if ( !py::isinstance<Object>( b ) )
                  {
                      return true;
                  }
                  return a.isNotEqualTo( &b.cast<const Object &>() );
              } )
        .def(
            "hash", []( const Object &o ) { return o.hash().toString(); }, "The content hash as hex digits." )
        .def(
            "memoryUsage", []( const Object &o ) { return o.memoryUsage(); },
            "The bytes the object holds, counting storage it shares once." )
        .def(
            "save",
            []( const Object &o, IndexedIOPtr io, const std::string &name )
            {
                // Writing may take long, so other Python threads may run meanwhile. The arguments
                // have already been converted and nothing inside touches Python. The store is
                // taken as a counted pointer, which keeps it alive even if another thread drops
                // its last Python reference.
                py::gil_scoped_release release;
                o.save( io.get(), name );
            },
            py::arg( "ioInterface" ), py::arg( "name" ),
            "Saves the object into the store `ioInterface` under the entry `name`. Raises Tavik.IOException "
            "when the store cannot be written." )
        .def_static(
            "load",
            []( IndexedIOPtr io, const std::string &name )
            {
                // The release ends when the lambda returns, so the loaded object is wrapped for
                // Python with the GIL held again. The same happens when load() throws: unwinding
                // takes the lock back before the exception is turned into a Python error.
                py::gil_scoped_release release;
                return Object::load( io, name );
            },
            py::arg( "ioInterface" ), py::arg( "name" ),
            "The object saved in the store `ioInterface` under the entry `name`. Raises Tavik.IOException "
            "when there is none or it cannot be read." )
        .def_static(
            "create", []( const std::string &typeName ) { return Object::create( typeName ); },
            py::arg( "typeName" ),
            "A new object of the registered type `typeName`, as its default constructor makes it. Raises "
            "Tavik.Exception for a name the object factory does not know." )
        .def( "__repr__",
              []( const Object &o ) { return std::string( "<Tavik object " ) + o.typeName() + ">"; } );
    // Mutable objects compare by content, so they cannot be dict keys.
    m.attr( "Object" ).attr( "__hash__" ) = py::none();

    // The `value` property works for the whole family because both directions go by the object's
    // run-time type. Assigning to it changes this object in place, so whatever else holds the same
    // Data object sees the new value.
    py::class_<Data, DataPtr, Object>(
        m, "Data", "The base of the framework's typed data: one value or a vector of them." )
        .def_property(
            "value", []( const Data &d ) { return toPython( &d ); },
            []( Data &d, py::handle value )
            {
                // Converting to the object's own type id comes first. If the value does not fit,
                // the exception leaves here and the data keeps what it had.
                DataPtr converted = dataFromPython( value, d.typeId() );
                Object::CopyContext context;
                // copyFrom() gets an object of exactly the same type, as d.typeId() was the target
                // of the conversion. The context is a fresh one for this single copy.
                d.copyFrom( converted.get(), &context );
            },
            "The value as a Python value; vectors of numbers as read-only numpy views." )
        .def(
            "size", []( const Data &d ) { return size( &d ); },
            "The number of elements: of a vector its length, 1 for a single value." );

    // Single values first, vectors after them. The string is the name Python sees, while the
    // template argument decides the conversion, so the two must be kept in step by hand when a
    // type is added.
    bindData<BoolData>( m, "BoolData" );
    bindData<FloatData>( m, "FloatData" );
    bindData<DoubleData>( m, "DoubleData" );
    bindData<HalfData>( m, "HalfData" );
    bindData<IntData>( m, "IntData" );
    bindData<UIntData>( m, "UIntData" );
    bindData<CharData>( m, "CharData" );
    bindData<UCharData>( m, "UCharData" );
    bindData<ShortData>( m, "ShortData" );
    bindData<UShortData>( m, "UShortData" );
    bindData<Int64Data>( m, "Int64Data" );
    bindData<UInt64Data>( m, "UInt64Data" );
    bindData<StringData>( m, "StringData" );
    bindData<Box2iData>( m, "Box2iData" );
    bindData<Box2fData>( m, "Box2fData" );
    bindData<Box2dData>( m, "Box2dData" );
    bindData<Box3fData>( m, "Box3fData" );
    bindData<M33fData>( m, "M33fData" );
    bindData<M33dData>( m, "M33dData" );
    bindData<M44fData>( m, "M44fData" );
    bindData<M44dData>( m, "M44dData" );
    bindData<Color3fData>( m, "Color3fData" );
    bindData<Color4fData>( m, "Color4fData" );
    bindData<V2iData>( m, "V2iData" );
    bindData<V3iData>( m, "V3iData" );
    bindData<V2fData>( m, "V2fData" );
    bindData<V3fData>( m, "V3fData" );
    bindData<V2dData>( m, "V2dData" );
    bindData<V3dData>( m, "V3dData" );
    // From here on the types hold vectors. They use the same binder, because dataFromPython() is
    // told the target type and the constructor need not know whether it gets a number or a
    // sequence.
    bindData<FloatVectorData>( m, "FloatVectorData" );
    bindData<DoubleVectorData>( m, "DoubleVectorData" );
    bindData<HalfVectorData>( m, "HalfVectorData" );
    bindData<IntVectorData>( m, "IntVectorData" );
    bindData<UIntVectorData>( m, "UIntVectorData" );
    bindData<CharVectorData>( m, "CharVectorData" );
    bindData<UCharVectorData>( m, "UCharVectorData" );
    bindData<ShortVectorData>( m, "ShortVectorData" );
    bindData<UShortVectorData>( m, "UShortVectorData" );
    bindData<Int64VectorData>( m, "Int64VectorData" );
    bindData<UInt64VectorData>( m, "UInt64VectorData" );
    bindData<BoolVectorData>( m, "BoolVectorData" );
    bindData<StringVectorData>( m, "StringVectorData" );
    bindData<V2iVectorData>( m, "V2iVectorData" );
    bindData<V3iVectorData>( m, "V3iVectorData" );
    bindData<V2fVectorData>( m, "V2fVectorData" );
    bindData<V3fVectorData>( m, "V3fVectorData" );
    bindData<V2dVectorData>( m, "V2dVectorData" );
    bindData<V3dVectorData>( m, "V3dVectorData" );
    bindData<Color3fVectorData>( m, "Color3fVectorData" );
    bindData<Color4fVectorData>( m, "Color4fVectorData" );
    bindData<Box2iVectorData>( m, "Box2iVectorData" );
    bindData<M44fVectorData>( m, "M44fVectorData" );

    bindSpline<SplineffData>( m, "SplineffData" );
    bindSpline<SplineddData>( m, "SplineddData" );
    bindSpline<SplinefColor3fData>( m, "SplinefColor3fData" );
    bindSpline<SplinefColor4fData>( m, "SplinefColor4fData" );

    // CompoundData derives from CompoundDataBase, which Python never sees.
    py::class_<CompoundData, CompoundDataPtr, Data>(
        m, "CompoundData", "Data that maps names to data, used as a dict (members become Python values)." )
        .def( py::init( []() { return CompoundDataPtr( new CompoundData ); } ), "An empty compound." )
        .def( py::init(
                  []( py::handle d ) {
                      // The type id makes the result a CompoundData, so the static cast matches.
                      // Going through the general conversion means nested dicts and values follow
                      // the same rules as elsewhere.
                      return boost::static_pointer_cast<CompoundData>(
                          dataFromPython( d, CompoundDataTypeId ) );
                  } ),
              py::arg( "members" ),
              "A compound of the members of a dict, each converted to data. Raises TypeError for a value "
              "that does not convert." )
        .def( "__getitem__", &compoundDataItem )
        .def( "__setitem__", []( CompoundData &c, const std::string &key, py::handle value )
              { c.writable()[key] = dataFromPythonInferred( value ); } )
        .def( "__delitem__",
              []( CompoundData &c, const std::string &key )
              {
                  // Taking writable() first gives this object storage of its own, so a copy that
                  // shared the members keeps the one being deleted. A count of 0 means that the
                  // key was absent.
                  if ( !c.writable().erase( key ) )
                  {
                      throw py::key_error( key );
                  }
              } )
        .def( "__contains__",
              []( const CompoundData &c, const std::string &key ) { return c.readable().count( key ) > 0; } )
        .def( "__len__", []( const CompoundData &c ) { return c.readable().size(); } )
        .def(
            "keys",
            []( const CompoundData &c )
            {
                // Copies the names out of the library's string type. Since __iter__ walks this
                // list and not the map, a loop over the compound may add or delete members.
                std::vector<std::string> keys;
                for ( const auto &m : c.readable() )
                {
                    keys.push_back( m.first.string() );
                }
                return keys;
            },
            "The member names, sorted." )
        .def( "__iter__", []( py::object self ) { return self.attr( "keys" )().attr( "__iter__" )(); } )
        .def(
            "items",
            []( CompoundData &c )
            {
                // The values are converted as indexing converts them, so the list holds Python
                // values and not Data objects.
                py::list items;
                for ( const auto &m : c.readable() )
                {
                    items.append( py::make_tuple( m.first.string(), toPython( m.second ) ) );
                }
                return items;
            },
            "(name, value) pairs of the members, sorted by name." )
        .def(
            "get",
            []( CompoundData &c, const std::string &key, py::object fallback )
            {
                // The fallback is for an absent key alone. A member that exists is returned even
                // when its value comes out as None.
                auto it = c.readable().find( key );
                return it == c.readable().end() ? fallback : toPython( it->second );
            },
            py::arg( "key" ), py::arg( "default" ) = py::none(),
            "The value of the member `key`, or `default` when there is none." )
        .def(
            "setData",
            []( CompoundData &c, const std::string &key, DataPtr data ) { c.writable()[key] = data; },
            "Sets a member to a data object itself (to choose its type), without conversion." )
        .def(
            "toDict",
            []( const CompoundData &c )
            {
                // toDict() takes a CompoundObject, so the members are first placed in a temporary
                // one. It just points at the same data objects, so no values are copied at this
                // step, and it is released on return.
                CompoundObjectPtr o = new CompoundObject;
                for ( const auto &m : c.readable() )
                {
                    o->members()[m.first] = m.second;
                }
                return toDict( o.get() );
            },
            "A dict of the members (compound members become dicts too)." );

    // Its Python interface follows CompoundData, but members may be objects of other kinds as
    // well, so assignment goes through the object conversion. There is no setData() here.
    py::class_<CompoundObject, CompoundObjectPtr, Object>(
        m, "CompoundObject", "An object that maps names to objects of any kind, used as a dict." )
        .def( py::init( []() { return CompoundObjectPtr( new CompoundObject ); } ), "An empty compound." )
        .def( py::init(
                  []( py::handle d ) {
                      // The target id guarantees that the converted object is a CompoundObject, as
                      // the static cast requires.
                      return boost::static_pointer_cast<CompoundObject>(
                          fromPython( d, CompoundObjectTypeId ) );
                  } ),
              py::arg( "members" ),
              "A compound of the members of a dict, each converted to an object. Raises TypeError for a "
              "value that does not convert." )
        .def( "__getitem__", &compoundObjectItem )
        .def( "__setitem__", []( CompoundObject &c, const std::string &key, py::handle value )
              { c.members()[key] = fromPythonInferred( value, true ); } )
        .def( "__delitem__",
              []( CompoundObject &c, const std::string &key )
              {
                  // Removal and the test for presence are one step: erase() reports 0 when the key
                  // was not there.
                  if ( !c.members().erase( key ) )
                  {
                      throw py::key_error( key );
                  }
              } )
        .def( "__contains__",
              []( const CompoundObject &c, const std::string &key ) { return c.members().count( key ) > 0; } )
        .def( "__len__", []( const CompoundObject &c ) { return c.members().size(); } )
        .def(
            "keys",
            []( const CompoundObject &c )
            {
                // A snapshot, for the same reason as in CompoundData: members may change while
                // Python iterates.
                std::vector<std::string> keys;
                for ( const auto &m : c.members() )
                {
                    keys.push_back( m.first.string() );
                }
                return keys;
            },
            "The member names, sorted." )
        .def( "__iter__", []( py::object self ) { return self.attr( "keys" )().attr( "__iter__" )(); } )
        .def(
            "items",
            []( CompoundObject &c )
            {
                // Values are converted one by one, so a nested compound or a data member appears
                // in the form toPython() gives it, not as a copy of the map.
                py::list items;
                for ( const auto &m : c.members() )
                {
                    items.append( py::make_tuple( m.first.string(), toPython( m.second ) ) );
                }
                return items;
            },
            "(name, value) pairs of the members, sorted by name." )
        .def(
            "get",
            []( CompoundObject &c, const std::string &key, py::object fallback )
            {
                // Looking up with find() leaves the map unchanged, where operator[] would add a
                // null member for each key asked about.
                auto it = c.members().find( key );
                return it == c.members().end() ? fallback : toPython( it->second );
            },
            py::arg( "key" ), py::arg( "default" ) = py::none(),
            "The value of the member `key`, or `default` when there is none." )
        .def(
            "toDict", []( const CompoundObject &c ) { return toDict( &c ); },
            "A dict of the members (compound members become dicts too)." );

    // Defines __len__ and __getitem__ but no __iter__. Python then iterates by calling __getitem__
    // with 0, 1, 2 and so on until it raises IndexError, so the exception type used there is part
    // of how `for` works.
    py::class_<ObjectVector, ObjectVectorPtr, Object>(
        m, "ObjectVector", "An ordered list of objects (None for an empty slot)." )
        .def( py::init( []() { return ObjectVectorPtr( new ObjectVector ); } ), "An empty list." )
        .def( py::init(
                  []( py::handle items ) {
                      // The sequence is converted as a whole, and an item that fails raises before
                      // a vector is returned.
                      return boost::static_pointer_cast<ObjectVector>(
                          fromPython( items, ObjectVectorTypeId ) );
                  } ),
              py::arg( "members" ),
              "A list of the items of a sequence, each converted to an object. Raises TypeError for an "
              "item that does not convert." )
        .def( "__len__", []( const ObjectVector &v ) { return v.members().size(); } )
        .def( "__getitem__",
              []( ObjectVector &v, py::ssize_t i )
              {
                  // The size is made signed before the arithmetic. Compared with an unsigned size,
                  // a negative index would turn into a huge positive one.
                  const py::ssize_t n = py::ssize_t( v.members().size() );
                  if ( i < 0 )
                  {
                      // Counts negative indices from the end, as lists do. With 3 members, -1
                      // becomes 2 and is accepted, while -4 becomes -1 and is refused by the next
                      // test.
                      i += n;
                  }
                  if ( i < 0 || i >= n )
                  {
                      throw py::index_error( "ObjectVector index out of range" );
                  }
                  return toPython( v.members()[size_t( i )] );
              } )
        .def(
            "append",
            []( ObjectVector &v, py::handle o )
            { v.members().push_back( o.is_none() ? nullptr : fromPythonInferred( o, true ) ); },
            py::arg( "item" ),
            "Appends `item`, converted to an object (None appends an empty slot). Raises TypeError when it "
            "does not convert." );

    // Lets a script create the object explicitly, for a place that wants an object and not a null
    // pointer.
    py::class_<NullObject, NullObjectPtr, Object>(
        m, "NullObject", "The object that stands for no value (as a result, None)." )
        .def( py::init( []() { return NullObjectPtr( new NullObject ); } ), "The null object." );

    // Bound here although the image class is the one that builds on it: ImagePrimitive in the
    // TavikImage module names it as base, so it has to exist once Tavik is imported.
    py::class_<BlindDataHolder, BlindDataHolderPtr, Object>(
        m, "BlindDataHolder", "An object that carries a CompoundData of attributes of the host's own." )
        .def( py::init( []() { return BlindDataHolderPtr( new BlindDataHolder ); } ),
              "A holder with no attributes." )
        .def(
            "blindData", []( BlindDataHolder &b ) { return CompoundDataPtr( b.blindData() ); },
            "The attributes, live: changing them changes the object." );
}

// Registers the stores, base first. The RunTimeTyped registered by bindObjects() is the base of
// IndexedIO, and the save() and load() methods of Object take these stores.
void bindStorage( py::module_ &m )
{
    py::class_<IndexedIO, IndexedIOPtr, RunTimeTyped> io(
        m, "IndexedIO",
        "A store of named entries that objects are saved into; opened with one of the modes Read, Write "
        "and Append." );
    // The modes are published as plain ints on the class, which is the form the constructors below
    // take for `mode`. No enum has to be converted.
    io.attr( "Read" ) = unsigned( IndexedIO::Read );
    io.attr( "Write" ) = unsigned( IndexedIO::Write );
    io.attr( "Append" ) = unsigned( IndexedIO::Append );
    io.def(
        "entryIds",
        []( const IndexedIO &i )
        {
            // The ids come out as the library's own string type. Building the vector from the
            // iterator pair converts each to std::string, which pybind11 can turn into a Python
            // str.
            IndexedIO::EntryIDList ids;
            i.entryIds( ids );
            std::vector<std::string> names( ids.begin(), ids.end() );
            return names;
        },
        "The names of the entries at the store's root." );

    py::class_<MemoryIndexedIO, MemoryIndexedIOPtr, IndexedIO>( m, "MemoryIndexedIO",
                                                                "A store held in memory, as bytes." )
        .def( py::init(
                  []( py::object buffer, unsigned mode )
                  {
                      // Stays null when no buffer is given. The difference between null and empty
                      // matters below: b"" is a buffer, although one without content.
                      CharVectorDataPtr bytes;
                      if ( !buffer.is_none() )
                      {
                          // The content is copied twice, into a string and then into the data
                          // object, so the store does not depend on the lifetime of the Python
                          // bytes. Building from iterators keeps zero bytes, where a C string
                          // would end at the first.
                          const std::string b = buffer.cast<py::bytes>();
                          bytes = new CharVectorData( std::vector<char>( b.begin(), b.end() ) );
                      }
                      // 0 has none of the mode bits and stands for "not given". The mode then
                      // follows from the buffer: Read when there is one, even an empty one, and
                      // Write otherwise. A mode passed explicitly is handed on unchanged.
                      if ( mode == 0 )
                      {
                          mode = bytes ? IndexedIO::Read : IndexedIO::Write;
                      }
                      return MemoryIndexedIOPtr( new MemoryIndexedIO( bytes, IndexedIO::rootPath, mode ) );
                  } ),
              py::arg( "buffer" ) = py::none(), py::arg( "mode" ) = 0u,
              "A store in memory: empty for writing, or read from the bytes of `buffer`." )
        .def(
            "buffer",
            []( const MemoryIndexedIO &i )
            {
                // The length is passed along with the pointer because the content is binary and
                // may hold zeros. py::bytes makes its own copy, so objects saved later do not
                // appear in a result taken earlier.
                CharVectorDataPtr b = i.buffer();
                return py::bytes( b->readable().data(), b->readable().size() );
            },
            "The store's bytes as they stand, for a later MemoryIndexedIO(buffer) to read." );

    py::class_<FileIndexedIO, FileIndexedIOPtr, IndexedIO>( m, "FileIndexedIO", "A store in a file." )
        .def( py::init(
                  []( const std::string &fileName, unsigned mode )
                  {
                      // Opening can wait on the disk, so the GIL is given up for it. `fileName` is
                      // already a C++ string, and the new store is wrapped for Python after the
                      // lock is back.
                      py::gil_scoped_release release;
                      return FileIndexedIOPtr( new FileIndexedIO( fileName, IndexedIO::rootPath, mode ) );
                  } ),
              py::arg( "fileName" ), py::arg( "mode" ) = unsigned( IndexedIO::Read ),
              "Opens the store in `fileName` with `mode` (IndexedIO.Read, Write or Append). Raises "
              "Tavik.IOException when the file cannot be opened or is no store, and "
              "Tavik.InvalidArgumentException for a mode without exactly one of the three." )
        .def(
            "flush",
            []( FileIndexedIO &f )
            {
                // Flushing is file work as well, and it needs nothing from Python while it runs.
                py::gil_scoped_release release;
                f.flush();
            },
            "Writes what was saved so far to the file. Raises Tavik.IOException when it cannot." )
        .def( "fileName", &FileIndexedIO::fileName, "The name of the file, as given." );
}

// Serves as __getattr__, which Python calls after the ordinary lookup has failed. Methods and
// properties of the class therefore win over a parameter of the same name; such a parameter is
// still reached through parameters()["name"].
py::object parameterAttribute( py::object self, const std::string &name )
{
    Parameterised &p = self.cast<Parameterised &>();
    Parameter *parameter = p.parameters()->parameter( name );
    if ( !parameter )
    {
        // The type has to be AttributeError: hasattr() and getattr() with a default rely on it to
        // recognise a missing attribute, and other exceptions would pass through them.
        throw py::attribute_error( std::string( "'" ) + p.typeName() +
                                   "' object has no attribute or parameter '" + name + "'" );
    }
    return toPython( parameter->getValue() );
}

// Serves as __setattr__, which unlike __getattr__ is called for every assignment. Parameters are
// therefore looked up first, and whatever is not a parameter goes on to Python's ordinary
// handling. The value is stored without validation, which waits until the op runs.
void setParameterAttribute( py::object self, const std::string &name, py::object value )
{
    Parameterised &p = self.cast<Parameterised &>();
    if ( Parameter *parameter = p.parameters()->parameter( name ) )
    {
        try
        {
            // The parameter itself is passed to the conversion, because the target type and the
            // presets belong to it. A string may thus select a preset by name.
            parameter->setValue( parameterValueFromPython( parameter, value ) );
        }
        catch ( const py::type_error &e )
        {
            // Rethrown with the class name in front, so a script that sets up several ops can tell
            // which one refused the value. The type stays TypeError.
            throw py::type_error( std::string( p.typeName() ) + ": " + e.what() );
        }
        return;
    }
    // Calls object's own __setattr__ directly. An ordinary setattr() on self would come back to
    // this function and recurse without end.
    py::module_::import( "builtins" ).attr( "object" ).attr( "__setattr__" )( self, name, value );
}

// Registers the classes in the order of their inheritance: Parameter before CompoundParameter,
// Parameterised before Op, and Op before ModifyOp, Reader and Writer. Those in turn precede
// ObjectReader and ObjectWriter.
void bindParameters( py::module_ &m )
{
    // Python gets parameters from an op or another parameterised object and does not construct
    // them, hence no constructor. Values pass through the same conversion here as in attribute
    // assignment, so both routes accept the same input.
    py::class_<Parameter, ParameterPtr, RunTimeTyped>(
        m, "Parameter",
        "A named, described value of an op or another parameterised object, with a default, optional "
        "presets and a check of what it accepts." )
        .def_property_readonly( "name", &Parameter::name, "The parameter's name." )
        .def_property_readonly( "description", &Parameter::description, "What the parameter is for." )
        .def_property_readonly(
            "defaultValue",
            []( const Parameter &p )
            {
                // A copy: the default must not change through Python.
                const Object *d = p.defaultValue();
                return toPython( d ? d->copy() : nullptr );
            },
            "A copy of the default value, as a Python value." )
        .def(
            "getValue", []( Parameter &p ) { return toPython( p.getValue() ); },
            "The current value as a Python value, unvalidated." )
        .def(
            "setValue",
            []( Parameter &p, py::handle value ) { p.setValue( parameterValueFromPython( &p, value ) ); },
            py::arg( "value" ),
            "Stores `value`, converted to the parameter's type (a preset's name selects that preset), "
            "without validating it. Raises TypeError when it does not convert." )
        .def(
            "valueValid",
            []( const Parameter &p, py::object value )
            {
                std::string reason;
                bool valid;
                // None means "test the current value", so it cannot be tested as a candidate
                // itself.
                if ( value.is_none() )
                {
                    valid = p.valueValid( &reason );
                }
                else
                {
                    // Converts as setValue() would, so a preset's name is judged by the value it
                    // stands for. A value that does not convert raises TypeError here and gives no
                    // Validity. The pointer is held in `v` so that the object lives through the
                    // check.
                    ObjectPtr v = parameterValueFromPython( &p, value );
                    valid = p.valueValid( v.get(), &reason );
                }
                return Validity{ valid, valid ? std::string() : reason };
            },
            py::arg( "value" ) = py::none(),
            "Whether the value given (or the current value) is valid; unpacks as (valid, reason)." )
        .def(
            "validate", []( const Parameter &p ) { p.validate(); },
            "Raises Tavik.Exception with the reason when the current value is not valid." )
        .def(
            "presets",
            []( const Parameter &p )
            {
                // A Python dict keeps insertion order, so the order of getPresets() survives. The
                // values are copied because changing one from Python would otherwise change the
                // preset itself.
                py::dict presets;
                for ( const auto &preset : p.getPresets() )
                {
                    presets[py::str( preset.first )] =
                        toPython( preset.second ? preset.second->copy() : nullptr );
                }
                return presets;
            },
            "A dict of the presets' names to (copies of) their values, in the order declared." )
        .def( "presetsOnly", &Parameter::presetsOnly, "Whether only the presets' values are valid." )
        .def( "getCurrentPresetName", &Parameter::getCurrentPresetName,
              "The name of the first preset equal to the current value, or \"\"." )
        .def(
            "userData", []( Parameter &p ) { return CompoundObjectPtr( p.userData() ); },
            "The parameter's CompoundObject of host data, live: changing it changes the parameter." );

    // Children can be read and looked up by name, but there is no item assignment: a child's value
    // is changed through the child, as in c["name"].setValue(...).
    py::class_<CompoundParameter, CompoundParameterPtr, Parameter>(
        m, "CompoundParameter", "A parameter made of named child parameters, used as a dict of them." )
        .def( "__getitem__",
              []( CompoundParameter &c, const std::string &name )
              {
                  // The lookup answers with null for an unknown name, which has to become a
                  // KeyError. A child that is found is returned as a counted pointer to the real
                  // parameter, so setting its value changes the compound.
                  Parameter *p = c.parameter( name );
                  if ( !p )
                  {
                      throw py::key_error( name );
                  }
                  return ParameterPtr( p );
              } )
        .def( "__contains__",
              []( CompoundParameter &c, const std::string &name ) { return c.parameter( name ) != nullptr; } )
        .def( "__len__", []( const CompoundParameter &c ) { return c.orderedParameters().size(); } )
        .def(
            "keys",
            []( const CompoundParameter &c )
            {
                // Built from orderedParameters() so that Python sees the order of declaration and
                // not one sorted by name. Iteration uses the same list.
                std::vector<std::string> names;
                for ( const auto &p : c.orderedParameters() )
                {
                    names.push_back( p->name() );
                }
                return names;
            },
            "The child names in the order they were added." )
        .def( "__iter__", []( py::object self ) { return self.attr( "keys" )().attr( "__iter__" )(); } );

    // The attribute access rests on three hooks that belong together: __getattr__ reads
    // parameters, __setattr__ writes them and __dir__ lists them. Derived classes, ops included,
    // inherit these and need no attribute code of their own.
    py::class_<Parameterised, ParameterisedPtr, RunTimeTyped>(
        m, "Parameterised",
        "An object with parameters; each is also an attribute of the object's own name, read and set as "
        "a Python value." )
        .def_property_readonly( "description", &Parameterised::description, "What the object does." )
        .def(
            "parameters", []( Parameterised &p ) { return CompoundParameterPtr( p.parameters() ); },
            "The CompoundParameter of all the parameters, in their documented order." )
        .def(
            "setParameters",
            []( Parameterised &p, const py::kwargs &kwargs ) { setParameters( &p, kwargs ); },
            "Sets the parameters named by the keywords. Raises TypeError for an unknown name or a value "
            "that does not convert." )
        .def( "__getattr__", &parameterAttribute )
        .def( "__setattr__", &setParameterAttribute )
        .def( "__dir__",
              []( py::object self )
              {
                  // Starts from object's own __dir__, called directly because dir(self) would lead
                  // back here. Adding the parameter names lets interactive completion offer them
                  // beside the methods.
                  py::list names =
                      py::module_::import( "builtins" ).attr( "object" ).attr( "__dir__" )( self );
                  for ( const auto &p : self.cast<Parameterised &>().parameters()->orderedParameters() )
                  {
                      names.append( p->name() );
                  }
                  return names;
              } );

    py::class_<Op, OpPtr, Parameterised>(
        m, "Op", "An operation: set its parameters, call operate() (or the op itself) and take the result." )
        .def(
            "__call__",
            []( Op &op, const py::kwargs &kwargs )
            {
                // Done while the GIL is still held, as it reads Python objects. The values stay in
                // the op after the call, so a later operate() uses them again. An unknown keyword
                // raises here, before the op runs.
                setParameters( &op, kwargs );
                ObjectPtr result;
                {
                    // The inner block limits the release to the run itself. At its end the lock is
                    // taken back, which toPython() needs, and `result` is declared outside so that
                    // it survives the block. Worker threads of the library do not need the GIL.
                    py::gil_scoped_release release;
                    result = op.operate();
                }
                return toPython( result );
            },
            "Sets the parameters given as keywords, runs the op and returns its result." )
        .def(
            "operate",
            []( Op &op )
            {
                ObjectPtr result;
                {
                    // The op may compute for a long time, and other Python threads go on during
                    // it. A script must not change this op's parameters from another thread until
                    // the call is back.
                    py::gil_scoped_release release;
                    result = op.operate();
                }
                return toPython( result );
            },
            "Validates the parameters, runs the op and returns its result. Raises the op's errors, "
            "Tavik.Exception for a parameter value that is not valid." )
        .def(
            "resultParameter", []( Op &op ) { return ParameterPtr( op.resultParameter() ); },
            "The parameter that holds the result of the last run." );

    // Bound in this module, although it is an op base without a concrete op here, so that
    // ChannelOp, WarpOp and others of TavikImage find their base registered.
    bindBase<ModifyOp, Op>( m, "ModifyOp" ).doc() =
        "An op that changes the object given as \"input\" (a copy of it unless \"copyInput\" is off) and "
        "returns it.";

    // A Reader is obtained from create() or from a concrete class. As the classes are polymorphic,
    // pybind11 returns the most derived registered type, so a script can get an ObjectReader from
    // create().
    py::class_<Reader, ReaderPtr, Op>( m, "Reader",
                                       "An op that reads an object from the file named by \"fileName\"." )
        .def(
            "read",
            []( Reader &r )
            {
                ObjectPtr result;
                {
                    // File access runs without the GIL. An IOException thrown inside still leaves
                    // with the lock held, as the release object is destroyed while the stack
                    // unwinds.
                    py::gil_scoped_release release;
                    result = r.read();
                }
                return toPython( result );
            },
            "Reads the file and returns what it holds. Raises Tavik.IOException when it cannot." )
        .def(
            "readHeader",
            []( Reader &r )
            {
                CompoundObjectPtr header;
                {
                    py::gil_scoped_release release;
                    // The header is fetched without the lock, and its conversion to a dict follows
                    // after the block, because creating Python objects needs the lock.
                    header = r.readHeader();
                }
                return toDict( header.get() );
            },
            "The file's header as a dict." )
        .def_static(
            "create",
            []( const std::string &fileName )
            {
                // Choosing a reader may involve looking at the file, so this too runs without the
                // GIL. The result is wrapped after the release has ended.
                py::gil_scoped_release release;
                return Reader::create( fileName );
            },
            py::arg( "fileName" ),
            "A reader of the registered kind that can read `fileName`. Raises Tavik.IOException when there "
            "is no file to read, Tavik.Exception for a format no reader knows." )
        .def_static(
            "supportedExtensions",
            []()
            {
                // The library fills a vector passed by reference, whereas Python expects a return
                // value; the local bridges the two.
                std::vector<std::string> e;
                Reader::supportedExtensions( e );
                return e;
            },
            "The file name extensions (without dots) that some registered reader takes." );

    py::class_<Writer, WriterPtr, Op>(
        m, "Writer", "An op that writes the object \"object\" to the file named by \"fileName\"." )
        .def(
            "write",
            []( Writer &w )
            {
                // There is no result to convert, so the release can cover the whole body without
                // an inner block.
                py::gil_scoped_release release;
                w.write();
            },
            "Writes the object to the file. Raises Tavik.IOException when it cannot." )
        .def_static(
            "create",
            []( ObjectPtr object, const std::string &fileName )
            {
                // `object` is a counted pointer taken by value, so it stays alive here while other
                // threads may drop their references to it.
                py::gil_scoped_release release;
                return Writer::create( object, fileName );
            },
            py::arg( "object" ), py::arg( "fileName" ),
            "A writer of the registered kind for `fileName`'s extension that takes `object`. Raises "
            "Tavik.Exception when no writer is registered for the extension or none takes the object." )
        .def_static(
            "supportedExtensions",
            []()
            {
                std::vector<std::string> e;
                Writer::supportedExtensions( e );
                return e;
            },
            "The file name extensions (without dots) that some registered writer takes." );

    // Comes after Reader, its base. Of the two constructors, the one without arguments suits
    // setting `fileName` later as an attribute.
    py::class_<ObjectReader, ObjectReaderPtr, Reader>( m, "ObjectReader",
                                                       "A reader of an object saved in a store file." )
        .def( py::init( []() { return ObjectReaderPtr( new ObjectReader ); } ),
              "A reader with no file name yet." )
        .def( py::init( []( const std::string &fileName )
                        { return ObjectReaderPtr( new ObjectReader( fileName ) ); } ),
              py::arg( "fileName" ), "A reader of `fileName`." )
        .def_static( "canRead", &ObjectReader::canRead, py::arg( "fileName" ),
                     "Whether the file is a store (by its first bytes)." );

    // Needs Writer registered before it. Both the object and the file name are parameters, so a
    // writer made empty can be filled in through attributes and then run.
    py::class_<ObjectWriter, ObjectWriterPtr, Writer>( m, "ObjectWriter",
                                                       "A writer of an object into a store file." )
        .def( py::init( []() { return ObjectWriterPtr( new ObjectWriter ); } ),
              "A writer with no object or file name yet." )
        .def( py::init( []( ObjectPtr object, const std::string &fileName )
                        { return ObjectWriterPtr( new ObjectWriter( object, fileName ) ); } ),
              py::arg( "object" ), py::arg( "fileName" ), "A writer of `object` to `fileName`." );

    // Derives from Parameterised and not from Op: it is configured like an op, through attributes,
    // but has nothing to run. No constructor is offered here.
    py::class_<LensModel, LensModelPtr, Parameterised>(
        m, "LensModel", "A lens distortion model, made by name; its parameters are the lens's." )
        .def_static( "lensModels", &LensModel::lensModels, "The registered model names, sorted." );
}

void bindMessages( py::module_ &m )
{
    // The levels live in the submodule Tavik.Msg, while the function that reports a message is
    // msg() on the module itself. They are ints, so they can be passed to it and compared with the
    // levels that a capture returns.
    py::module_ msgModule = m.def_submodule( "Msg", "Message levels." );
    msgModule.attr( "Error" ) = int( Msg::Error );
    msgModule.attr( "Warning" ) = int( Msg::Warning );
    msgModule.attr( "Info" ) = int( Msg::Info );
    msgModule.attr( "Debug" ) = int( Msg::Debug );
    m.def(
        "msg",
        []( int level, const std::string &context, const std::string &text )
        { msg( Msg::Level( level ), context, text ); },
        py::arg( "level" ), py::arg( "context" ), py::arg( "message" ),
        "Reports `message` at `level` (a Msg value) from `context` (usually a function name) to the "
        "current message handler." );

    // The Python class named CapturingMessageHandler is the scope, not the C++ handler inside it.
    // The scope is what remembers the handler to restore.
    py::class_<CapturingScope>( m, "CapturingMessageHandler",
                                "A context manager that captures the library's messages while it is active." )
        .def( py::init<>(), "A handler that starts capturing when entered." )
        .def( "__enter__",
              []( py::object self )
              {
                  // Takes self as a Python object so that `with ... as h` binds h to the very
                  // object that was entered; returning the C++ struct could make a copy with
                  // separate state.
                  CapturingScope &s = self.cast<CapturingScope &>();
                  // setCurrentHandler() installs the new handler and returns the old one, so the
                  // swap is one call. Nested scopes unwind correctly, as each restores the handler
                  // it replaced.
                  s.previous = MessageHandler::setCurrentHandler( s.handler );
                  return self;
              } )
        .def( "__exit__",
              []( CapturingScope &s, py::args )
              {
                  // py::args takes up the three exception arguments Python passes, which are not
                  // used: the handler is restored whether or not the block raised.
                  MessageHandler::setCurrentHandler( s.previous );
                  // A true result would make Python swallow an exception from the block; false
                  // lets it go on.
                  return false;
              } )
        .def(
            "messages",
            []( const CapturingScope &s )
            {
                // Builds new tuples at each call, so the list is a snapshot and messages that
                // arrive later need another call.
                py::list result;
                for ( const auto &message : s.handler->messages() )
                {
                    result.append( py::make_tuple( int( message.level ), message.context, message.message ) );
                }
                return result;
            },
            "(level, context, message) tuples in arrival order." );
}

} // namespace

// The library's messages as the default handler writes them, without information and debug
// messages unless asked for: a script that writes a file should not say so on standard error, as
// the command-line tool does not without --verbose.
class QuietMessageHandler : public MessageHandler
{
public:
    // Filters by level and leaves the wording to the standard handler, so what does get through
    // looks as it would without this class.
    void handle( Msg::Level level, const std::string &context, const std::string &message ) override
    {
        // The levels rise from Error to Debug, so ">= Info" covers Info and Debug. Errors and
        // warnings pass whatever the flag says.
        if ( level >= Msg::Info && !verbose )
        {
            return;
        }
        m_standardError->handle( level, context, message );
    }

    // Atomic because messages arrive on library threads while a script may be changing the flag.
    // Static because setVerbose() has no pointer to the installed handler.
    static std::atomic<bool> verbose;

private:
    // The handler that does the writing, made once with this object and held by a counted pointer,
    // so both go away together.
    MessageHandlerPtr m_standardError = new StandardErrorMessageHandler;
};

// The out-of-class definition the static member needs. It starts out quiet.
std::atomic<bool> QuietMessageHandler::verbose( false );

// Installs the quiet handler at import and adds the switch for it. It runs early in the module's
// setup, so messages from the later steps already pass through the filter.
void bindVerbosity( py::module_ &m )
{
    // A host that installed its own handler before importing keeps it.
    if ( dynamic_cast<StandardErrorMessageHandler *>( MessageHandler::currentHandler().get() ) )
    {
        // Reached when the current handler is the standard error one, which the quiet handler
        // wraps with one of its own. With another type the cast gives null, and that handler
        // stays.
        MessageHandler::setCurrentHandler( new QuietMessageHandler );
    }
    // Sets the flag and does not touch the installed handler. That is why it takes effect at once,
    // and why it does nothing when another handler is in charge.
    m.def(
        "setVerbose", []( bool on ) { QuietMessageHandler::verbose = on; }, py::arg( "on" ),
        "Also print the library's information and debug messages (off by default, as in the tool). "
        "Has no effect while a handler of the host's own is installed." );
}

// Runs once at import. Exceptions come first, so the classes and their translator exist before the
// rest is set up. bindObjects() has to precede bindStorage() and bindParameters(), which build on
// its classes. The free functions at the end concern the whole process and not one object.
PYBIND11_MODULE( Tavik, m )
{
    m.doc() = "The core of the image framework: objects, data, parameters, ops, readers and writers.";
    bindExceptions( m );
    bindVerbosity( m );
    bindObjects( m );
    bindStorage( m );
    bindParameters( m );
    bindMessages( m );
    m.def( "versionString", &versionString, "The core library's version, \"milestone.major.minor.patch\"." );
    m.def( "threads", &threads,
           "The number of threads the library's work may use now: the count given to setThreads, else "
           "TAVIK_THREADS, else every core." );
    m.def( "setThreads", &setThreads, py::arg( "count" ),
           "Sets the thread count for the whole process (1 to 4096); 0 returns to TAVIK_THREADS or every "
           "core. Raises Tavik.Exception outside 0 to 4096." );
    m.def( "storagePoolLimit", &storagePoolLimit,
           "The most bytes the process-wide store of freed large blocks keeps for reuse: the value given "
           "to setStoragePoolLimit, else TAVIK_STORAGE_POOL, else min(1 GiB, 1/8 of the memory); 0 when "
           "the store is off. Within it the store keeps a freed block only for a size that unfilled "
           "allocations asked for within the idle limit, at most one block per such allocation." );
    m.def( "setStoragePoolLimit", &setStoragePoolLimit, py::arg( "bytes" ),
           "Sets the most bytes the store of freed large blocks keeps, freeing the oldest blocks at once "
           "until it is within the limit; 0 turns the store off." );
    m.def( "releaseStoragePool", &releaseStoragePool,
           "Frees every block the store of freed large blocks holds now and forgets the sizes lately asked "
           "for; the limit is unchanged." );
    m.def(
        "storagePoolContents",
        []()
        {
            // Both figures come from a single call, so they describe the same moment; asking for
            // them separately could mix two states while other threads allocate.
            const StoragePoolContents contents = storagePoolContents();
            py::dict result;
            result["bytes"] = contents.bytes;
            result["blocks"] = contents.blocks;
            return result;
        },
        "What the store of freed large blocks holds now: a dict of \"bytes\" and \"blocks\"." );
}
