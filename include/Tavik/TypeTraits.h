// Compile-time traits of the data classes, used to pick the types a despatch admits.
#pragma once

#include "Tavik/SimpleTypedData.h"
#include "Tavik/VectorTypedData.h"

#include <type_traits>

namespace Tavik
{

namespace TypeTraits
{

// Every typed data class.
template <typename T> struct IsTypedData : std::true_type
{
};

// Exactly the eleven numeric vectors that image channels may hold.
template <typename T> struct IsNumericVectorTypedData : std::false_type
{
};
#define TAVIK_NUMERIC_VECTOR_TRAIT( T )                                                                      \
    template <> struct IsNumericVectorTypedData<T> : std::true_type                                          \
    {                                                                                                        \
    };
TAVIK_NUMERIC_VECTOR_TRAIT( FloatVectorData )
TAVIK_NUMERIC_VECTOR_TRAIT( DoubleVectorData )
TAVIK_NUMERIC_VECTOR_TRAIT( HalfVectorData )
TAVIK_NUMERIC_VECTOR_TRAIT( IntVectorData )
TAVIK_NUMERIC_VECTOR_TRAIT( UIntVectorData )
TAVIK_NUMERIC_VECTOR_TRAIT( CharVectorData )
TAVIK_NUMERIC_VECTOR_TRAIT( UCharVectorData )
TAVIK_NUMERIC_VECTOR_TRAIT( ShortVectorData )
TAVIK_NUMERIC_VECTOR_TRAIT( UShortVectorData )
TAVIK_NUMERIC_VECTOR_TRAIT( Int64VectorData )
TAVIK_NUMERIC_VECTOR_TRAIT( UInt64VectorData )
#undef TAVIK_NUMERIC_VECTOR_TRAIT

// The single numbers (bool excluded).
template <typename T> struct IsNumericSimpleTypedData : std::false_type
{
};
#define TAVIK_NUMERIC_SIMPLE_TRAIT( T )                                                                      \
    template <> struct IsNumericSimpleTypedData<T> : std::true_type                                          \
    {                                                                                                        \
    };
TAVIK_NUMERIC_SIMPLE_TRAIT( FloatData )
TAVIK_NUMERIC_SIMPLE_TRAIT( DoubleData )
TAVIK_NUMERIC_SIMPLE_TRAIT( HalfData )
TAVIK_NUMERIC_SIMPLE_TRAIT( IntData )
TAVIK_NUMERIC_SIMPLE_TRAIT( UIntData )
TAVIK_NUMERIC_SIMPLE_TRAIT( CharData )
TAVIK_NUMERIC_SIMPLE_TRAIT( UCharData )
TAVIK_NUMERIC_SIMPLE_TRAIT( ShortData )
TAVIK_NUMERIC_SIMPLE_TRAIT( UShortData )
TAVIK_NUMERIC_SIMPLE_TRAIT( Int64Data )
TAVIK_NUMERIC_SIMPLE_TRAIT( UInt64Data )
#undef TAVIK_NUMERIC_SIMPLE_TRAIT

// Any vector typed data.
template <typename T, typename = void> struct IsVectorTypedData : std::false_type
{
};
template <typename T>
struct IsVectorTypedData<
    T, std::void_t<typename T::ValueType::value_type, typename T::ValueType::allocator_type>> : std::true_type
{
};

// The spline data classes; specialised beside them.
template <typename T> struct IsSplineTypedData : std::false_type
{
};

} // namespace TypeTraits

} // namespace Tavik
