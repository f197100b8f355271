// The spline aliases of TypedData: scalar curves (SplineffData, SplineddData) and colour ramps
// (SplinefColor3fData, SplinefColor4fData). They copy, compare, hash, save and load like the other
// aliases; the despatch admits them under TypeTraits::IsSplineTypedData.
//
// Storage (version 0) in the class's directory: "basisMatrix" (16 numbers of the x type, row by
// row), "basisStep" (unsigned int), "x" (the points' x in order) and "y" (their y values, the
// components of each value one after another, of the y type's base number type). Loading raises
// IOException "Spline data has a basis step of 0." or "Spline data has %d x values but %d y
// components." for storage that does not describe a spline.
#pragma once

#include "Tavik/Spline.h"
#include "Tavik/TypeTraits.h"
#include "Tavik/TypedData.h"

namespace Tavik
{

TAVIK_DECLARE_TYPEDDATA( SplineffData, TypedData, Splineff )
TAVIK_DECLARE_TYPEDDATA( SplineddData, TypedData, Splinedd )
TAVIK_DECLARE_TYPEDDATA( SplinefColor3fData, TypedData, SplinefColor3f )
TAVIK_DECLARE_TYPEDDATA( SplinefColor4fData, TypedData, SplinefColor4f )

namespace TypeTraits
{
template <> struct IsSplineTypedData<SplineffData> : std::true_type
{
};
template <> struct IsSplineTypedData<SplineddData> : std::true_type
{
};
template <> struct IsSplineTypedData<SplinefColor3fData> : std::true_type
{
};
template <> struct IsSplineTypedData<SplinefColor4fData> : std::true_type
{
};
} // namespace TypeTraits

} // namespace Tavik
