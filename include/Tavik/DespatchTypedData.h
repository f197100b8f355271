// Calls a functor with a Data object as its concrete typed data class. The Trait picks the classes
// the functor takes; for the others the ErrorHandler is called. Data of no typed data class raises
// InvalidArgumentException "Data supplied is not of a known TypedData type.".
//
//   struct Sum { typedef double ReturnType;
//                template<typename T> double operator()( const T *data ) { ... } };
//   double s = despatchTypedData<Sum, TypeTraits::IsNumericVectorTypedData,
//                                DespatchTypedDataExceptionError>( data, sum );
#pragma once

#include "Tavik/CompoundData.h"
#include "Tavik/Exception.h"
#include "Tavik/Export.h"
#include "Tavik/SplineData.h"
#include "Tavik/TypeTraits.h"

#include <type_traits>

namespace Tavik
{

// Throws InvalidArgumentException "Unhandled data of type %s encountered by DespatchTypedData".
struct TAVIK_API DespatchTypedDataExceptionError
{
    // Every listed class that the Trait refuses instantiates this operator, so it has to compile
    // for any T. The functor argument only fits the call that despatchOne makes and is not read.
    template <typename T, typename F> void operator()( const T *data, const F & )
    {
        // The name comes from the object, so the message tells the caller which concrete class was
        // refused. This call does not return, so the default result in despatchOne is never
        // reached with this handler.
        throwUnhandled( data->typeName() );
    }
    // This is not a template, so all instantiations of the operator above share one function that
    // builds the message.
    [[noreturn]] static void throwUnhandled( const char *typeName );
    // Throws InvalidArgumentException "Data supplied is not of a known TypedData type.", whatever the
    // error handler: data of no typed-data type cannot be despatched.
    [[noreturn]] static void throwUnknownTypedData();
};

// Does nothing; the despatch then returns a default-constructed result.
struct TAVIK_API DespatchTypedDataIgnoreError
{
    // Because this returns normally, despatchOne carries on to its default result. The caller
    // cannot tell that result from a real one: a functor returning double gives 0.0 both for a
    // refused class and for a true sum of zero.
    template <typename T, typename F> void operator()( const T *, const F & ) {}
};

namespace Detail
{

// Handles one concrete class T, already chosen by the switch in despatch. T and Trait are given
// explicitly and the rest is deduced, so the same code serves Data * and const Data *.
template <typename T, template <typename> class Trait, typename DataPtrT, typename Functor,
          typename ErrorHandler>
typename Functor::ReturnType despatchOne( DataPtrT data, Functor &functor, ErrorHandler &errorHandler )
{
    // Carries the constness of the incoming pointer over to the concrete class: for T = FloatData,
    // a Data * gives FloatData and a const Data * gives const FloatData. Without this the cast
    // below would not compile for const data, as static_cast cannot remove const.
    typedef typename std::conditional<std::is_const<typename std::remove_pointer<DataPtrT>::type>::value,
                                      const T, T>::type Typed;
    // The cast is not checked at run time. It is valid only because despatch matched the object's
    // type id to T first, so do not call this function without that match.
    Typed *typed = static_cast<Typed *>( data );
    // The choice is made at compile time, and the branch not taken is not instantiated. A functor
    // therefore only has to compile for the classes its Trait accepts: one that loops over vector
    // elements never meets StringData if the Trait excludes it.
    if constexpr ( Trait<T>::value )
    {
        return functor( typed );
    }
    else
    {
        // The handler gets a const pointer even when the caller's data is mutable, so one const T
        // * signature serves both cases and a handler cannot change the data through it.
        errorHandler( static_cast<const T *>( typed ), functor );
        // A functor returning void has no result to make up, so the function just ends once the
        // handler returns.
        if constexpr ( !std::is_void<typename Functor::ReturnType>::value )
        {
            // Value-initialised: 0 for numbers, false for bool, null for pointers. A ReturnType
            // must be default constructible as soon as the Trait refuses one listed class, even
            // with a handler that always throws, because this line is still compiled.
            return typename Functor::ReturnType();
        }
    }
}

// X( TypeName ) for every typed data class the despatch knows.
#define TAVIK_FOR_EACH_TYPEDDATA( X )                                                                        \
    X( BoolData )                                                                                            \
    X( FloatData )                                                                                           \
    X( DoubleData )                                                                                          \
    X( HalfData )                                                                                            \
    X( IntData )                                                                                             \
    X( UIntData )                                                                                            \
    X( CharData )                                                                                            \
    X( UCharData )                                                                                           \
    X( ShortData )                                                                                           \
    X( UShortData )                                                                                          \
    X( Int64Data )                                                                                           \
    X( UInt64Data )                                                                                          \
    X( StringData )                                                                                          \
    X( Box2iData )                                                                                           \
    X( Box2fData )                                                                                           \
    X( Box2dData )                                                                                           \
    X( Box3fData )                                                                                           \
    X( M33fData )                                                                                            \
    X( M33dData )                                                                                            \
    X( M44fData )                                                                                            \
    X( M44dData )                                                                                            \
    X( Color3fData )                                                                                         \
    X( Color4fData )                                                                                         \
    X( TimeCodeData )                                                                                        \
    X( V2iData )                                                                                             \
    X( V3iData )                                                                                             \
    X( V2fData )                                                                                             \
    X( V3fData )                                                                                             \
    X( V2dData )                                                                                             \
    X( V3dData )                                                                                             \
    X( FloatVectorData )                                                                                     \
    X( DoubleVectorData )                                                                                    \
    X( HalfVectorData )                                                                                      \
    X( IntVectorData )                                                                                       \
    X( UIntVectorData )                                                                                      \
    X( CharVectorData )                                                                                      \
    X( UCharVectorData )                                                                                     \
    X( ShortVectorData )                                                                                     \
    X( UShortVectorData )                                                                                    \
    X( Int64VectorData )                                                                                     \
    X( UInt64VectorData )                                                                                    \
    X( BoolVectorData )                                                                                      \
    X( StringVectorData )                                                                                    \
    X( M44fVectorData )                                                                                      \
    X( Color3fVectorData )                                                                                   \
    X( Color4fVectorData )                                                                                   \
    X( Box2iVectorData )                                                                                     \
    X( V2iVectorData )                                                                                       \
    X( V3iVectorData )                                                                                       \
    X( V2fVectorData )                                                                                       \
    X( V3fVectorData )                                                                                       \
    X( V2dVectorData )                                                                                       \
    X( V3dVectorData )                                                                                       \
    X( SplineffData )                                                                                        \
    X( SplineddData )                                                                                        \
    X( SplinefColor3fData )                                                                                  \
    X( SplinefColor4fData )                                                                                  \
    X( CompoundData )

// Turns the run-time type id into a compile-time class. Trait comes first so that callers can name
// it alone and leave the other parameters to deduction.
template <template <typename> class Trait, typename DataPtrT, typename Functor, typename ErrorHandler>
typename Functor::ReturnType despatch( DataPtrT data, Functor &functor, ErrorHandler &errorHandler )
{
    // `data` is dereferenced at once, so it must not be null. The match is on the exact id: an
    // object reporting an id of its own goes to the default case, even if its class derives from a
    // listed one.
    switch ( data->typeId() )
    {
// For T = FloatData this makes "case FloatDataTypeId: return despatchOne<FloatData, Trait>( ...
// )". A class in the list therefore needs an id constant named after it with the suffix TypeId.
#define TAVIK_DESPATCH_CASE( T )                                                                             \
    case T##TypeId:                                                                                          \
        return despatchOne<T, Trait>( data, functor, errorHandler );
        // Expands to one case for each class in the list. Naming a class twice there repeats a
        // case label, which does not compile. A new class also reaches every functor whose Trait
        // accepts it, so those functors must compile for it.
        TAVIK_FOR_EACH_TYPEDDATA( TAVIK_DESPATCH_CASE )
#undef TAVIK_DESPATCH_CASE
    default:
        // The error handler is not consulted here, as there is no concrete T to call it with. The
        // function is [[noreturn]], so this path needs no return value.
        DespatchTypedDataExceptionError::throwUnknownTypedData();
    }
}

} // namespace Detail

// For a handler that keeps state: it is passed by reference, so the caller can read afterwards
// what it recorded. This form takes mutable data only. The functor is also taken by non-const
// reference, so it can gather results but cannot be a temporary.
template <typename Functor, template <typename> class Trait = TypeTraits::IsTypedData,
          typename ErrorHandler = DespatchTypedDataIgnoreError>
typename Functor::ReturnType despatchTypedData( Data *data, Functor &functor, ErrorHandler &errorHandler )
{
    return Detail::despatch<Trait>( data, functor, errorHandler );
}

// For mutable data: the functor receives a T * and may change the value in place.
template <typename Functor, template <typename> class Trait = TypeTraits::IsTypedData,
          typename ErrorHandler = DespatchTypedDataIgnoreError>
typename Functor::ReturnType despatchTypedData( Data *data, Functor &functor )
{
    // Made afresh for each call, so the handler type must be default constructible, and anything
    // it stores is lost on return.
    ErrorHandler errorHandler;
    return Detail::despatch<Trait>( data, functor, errorHandler );
}

// Chosen for const data: the functor receives a const T *, so its operator has to accept one.
template <typename Functor, template <typename> class Trait = TypeTraits::IsTypedData,
          typename ErrorHandler = DespatchTypedDataIgnoreError>
typename Functor::ReturnType despatchTypedData( const Data *data, Functor &functor )
{
    ErrorHandler errorHandler;
    return Detail::despatch<Trait>( data, functor, errorHandler );
}

namespace Detail
{
// Brings a compile-time trait to run time: the despatch finds T, and the operator returns the
// constant for it without reading the object.
template <template <typename> class Trait> struct TraitTest
{
    typedef bool ReturnType;
    template <typename T> bool operator()( const T * ) { return Trait<T>::value; }
};
} // namespace Detail

// Whether the concrete class of `data` satisfies Trait; unknown data raises the despatch's error.
template <template <typename> class Trait> bool despatchTraitsTest( const Data *data )
{
    Detail::TraitTest<Trait> test;
    // Trait sits inside the functor, while IsTypedData is the despatch's filter. FloatVectorData
    // accepted by that filter gives Trait<FloatVectorData>::value; a listed class the filter
    // refused would give false, the default bool from despatchOne.
    return despatchTypedData<Detail::TraitTest<Trait>, TypeTraits::IsTypedData, DespatchTypedDataIgnoreError>(
        data, test );
}

} // namespace Tavik
