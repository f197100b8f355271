// The single-value aliases of TypedData. TimeCodeData holds OpenEXR's time code, the framework's time
// code type, so OpenEXR is a public dependency of the core (its CMake package and pkg-config file say so).
#pragma once

#include "Tavik/GeometricTypedData.h"
#include "Tavik/TypedData.h"

#include <Imath/ImathBox.h>
#include <Imath/ImathColor.h>
#include <Imath/ImathMatrix.h>
#include <Imath/ImathVec.h>
#include <Imath/half.h>
#include <OpenEXR/ImfTimeCode.h>

#include <cstdint>
#include <string>

namespace Tavik
{

// Names the class for each kind of single value, so that a number, string, box, matrix, colour or
// time code can be held and passed as one framework type. Each line pairs a class template with a
// C++ value type under one name. The Imath vectors appear twice: Imath::V3f is V3fDataBase over
// TypedData and V3fData over GeometricTypedData, two distinct types, so code that handles vectors
// must pick the right one. Colours stay on plain TypedData: Imath::Color3f is its own C++ type
// although it derives from an Imath vector, which keeps Color3fData apart from V3fData.
TAVIK_DECLARE_TYPEDDATA( BoolData, TypedData, bool )
TAVIK_DECLARE_TYPEDDATA( FloatData, TypedData, float )
TAVIK_DECLARE_TYPEDDATA( DoubleData, TypedData, double )
TAVIK_DECLARE_TYPEDDATA( HalfData, TypedData, half )
TAVIK_DECLARE_TYPEDDATA( IntData, TypedData, int )
TAVIK_DECLARE_TYPEDDATA( UIntData, TypedData, unsigned int )
TAVIK_DECLARE_TYPEDDATA( CharData, TypedData, char )
TAVIK_DECLARE_TYPEDDATA( UCharData, TypedData, unsigned char )
TAVIK_DECLARE_TYPEDDATA( ShortData, TypedData, short )
TAVIK_DECLARE_TYPEDDATA( UShortData, TypedData, unsigned short )
TAVIK_DECLARE_TYPEDDATA( Int64Data, TypedData, int64_t )
TAVIK_DECLARE_TYPEDDATA( UInt64Data, TypedData, uint64_t )
TAVIK_DECLARE_TYPEDDATA( StringData, TypedData, std::string )
TAVIK_DECLARE_TYPEDDATA( Box2iData, TypedData, Imath::Box2i )
TAVIK_DECLARE_TYPEDDATA( Box2fData, TypedData, Imath::Box2f )
TAVIK_DECLARE_TYPEDDATA( Box2dData, TypedData, Imath::Box2d )
TAVIK_DECLARE_TYPEDDATA( Box3fData, TypedData, Imath::Box3f )
TAVIK_DECLARE_TYPEDDATA( M33fData, TypedData, Imath::M33f )
TAVIK_DECLARE_TYPEDDATA( M33dData, TypedData, Imath::M33d )
TAVIK_DECLARE_TYPEDDATA( M44fData, TypedData, Imath::M44f )
TAVIK_DECLARE_TYPEDDATA( M44dData, TypedData, Imath::M44d )
TAVIK_DECLARE_TYPEDDATA( Color3fData, TypedData, Imath::Color3f )
TAVIK_DECLARE_TYPEDDATA( Color4fData, TypedData, Imath::Color4f )
TAVIK_DECLARE_TYPEDDATA( TimeCodeData, TypedData, Imf::TimeCode )

// The bases of the geometric aliases below.
TAVIK_DECLARE_TYPEDDATA( V2iDataBase, TypedData, Imath::V2i )
TAVIK_DECLARE_TYPEDDATA( V3iDataBase, TypedData, Imath::V3i )
TAVIK_DECLARE_TYPEDDATA( V2fDataBase, TypedData, Imath::V2f )
TAVIK_DECLARE_TYPEDDATA( V3fDataBase, TypedData, Imath::V3f )
TAVIK_DECLARE_TYPEDDATA( V2dDataBase, TypedData, Imath::V2d )
TAVIK_DECLARE_TYPEDDATA( V3dDataBase, TypedData, Imath::V3d )

TAVIK_DECLARE_TYPEDDATA( V2iData, GeometricTypedData, Imath::V2i )
TAVIK_DECLARE_TYPEDDATA( V3iData, GeometricTypedData, Imath::V3i )
TAVIK_DECLARE_TYPEDDATA( V2fData, GeometricTypedData, Imath::V2f )
TAVIK_DECLARE_TYPEDDATA( V3fData, GeometricTypedData, Imath::V3f )
TAVIK_DECLARE_TYPEDDATA( V2dData, GeometricTypedData, Imath::V2d )
TAVIK_DECLARE_TYPEDDATA( V3dData, GeometricTypedData, Imath::V3d )

} // namespace Tavik
