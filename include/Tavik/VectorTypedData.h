// The vector aliases of TypedData. The eleven numeric vectors (float, double, half, int, unsigned
// int, char, unsigned char, short, unsigned short, 64-bit int, 64-bit unsigned int) are the element
// types of image channels.
#pragma once

#include "Tavik/GeometricTypedData.h"
#include "Tavik/TypedData.h"

#include <Imath/ImathBox.h>
#include <Imath/ImathColor.h>
#include <Imath/ImathMatrix.h>
#include <Imath/ImathVec.h>
#include <Imath/half.h>

#include <cstdint>
#include <string>
#include <vector>

namespace Tavik
{

// Gives one name to each pairing of a holder template, TypedData or GeometricTypedData, with a
// std::vector of one element type, so that other code can name array data without spelling out the
// template. The six Imath::Vec element types appear twice: first over TypedData under a name
// ending in Base, then over GeometricTypedData with the same vector, so a change to one element
// type has to be made in both places. ChannelOp hands its channels on as pointers to
// FloatVectorData. std::vector<bool> packs its elements, so code that needs a plain pointer to
// contiguous values cannot treat BoolVectorData like the numeric vectors.
TAVIK_DECLARE_TYPEDDATA( FloatVectorData, TypedData, std::vector<float> )
TAVIK_DECLARE_TYPEDDATA( DoubleVectorData, TypedData, std::vector<double> )
TAVIK_DECLARE_TYPEDDATA( HalfVectorData, TypedData, std::vector<half> )
TAVIK_DECLARE_TYPEDDATA( IntVectorData, TypedData, std::vector<int> )
TAVIK_DECLARE_TYPEDDATA( UIntVectorData, TypedData, std::vector<unsigned int> )
TAVIK_DECLARE_TYPEDDATA( CharVectorData, TypedData, std::vector<char> )
TAVIK_DECLARE_TYPEDDATA( UCharVectorData, TypedData, std::vector<unsigned char> )
TAVIK_DECLARE_TYPEDDATA( ShortVectorData, TypedData, std::vector<short> )
TAVIK_DECLARE_TYPEDDATA( UShortVectorData, TypedData, std::vector<unsigned short> )
TAVIK_DECLARE_TYPEDDATA( Int64VectorData, TypedData, std::vector<int64_t> )
TAVIK_DECLARE_TYPEDDATA( UInt64VectorData, TypedData, std::vector<uint64_t> )
TAVIK_DECLARE_TYPEDDATA( BoolVectorData, TypedData, std::vector<bool> )
TAVIK_DECLARE_TYPEDDATA( StringVectorData, TypedData, std::vector<std::string> )
TAVIK_DECLARE_TYPEDDATA( M44fVectorData, TypedData, std::vector<Imath::M44f> )
TAVIK_DECLARE_TYPEDDATA( Color3fVectorData, TypedData, std::vector<Imath::Color3f> )
TAVIK_DECLARE_TYPEDDATA( Color4fVectorData, TypedData, std::vector<Imath::Color4f> )
TAVIK_DECLARE_TYPEDDATA( Box2iVectorData, TypedData, std::vector<Imath::Box2i> )

// The bases of the geometric aliases below.
TAVIK_DECLARE_TYPEDDATA( V2iVectorDataBase, TypedData, std::vector<Imath::V2i> )
TAVIK_DECLARE_TYPEDDATA( V3iVectorDataBase, TypedData, std::vector<Imath::V3i> )
TAVIK_DECLARE_TYPEDDATA( V2fVectorDataBase, TypedData, std::vector<Imath::V2f> )
TAVIK_DECLARE_TYPEDDATA( V3fVectorDataBase, TypedData, std::vector<Imath::V3f> )
TAVIK_DECLARE_TYPEDDATA( V2dVectorDataBase, TypedData, std::vector<Imath::V2d> )
TAVIK_DECLARE_TYPEDDATA( V3dVectorDataBase, TypedData, std::vector<Imath::V3d> )

TAVIK_DECLARE_TYPEDDATA( V2iVectorData, GeometricTypedData, std::vector<Imath::V2i> )
TAVIK_DECLARE_TYPEDDATA( V3iVectorData, GeometricTypedData, std::vector<Imath::V3i> )
TAVIK_DECLARE_TYPEDDATA( V2fVectorData, GeometricTypedData, std::vector<Imath::V2f> )
TAVIK_DECLARE_TYPEDDATA( V3fVectorData, GeometricTypedData, std::vector<Imath::V3f> )
TAVIK_DECLARE_TYPEDDATA( V2dVectorData, GeometricTypedData, std::vector<Imath::V2d> )
TAVIK_DECLARE_TYPEDDATA( V3dVectorData, GeometricTypedData, std::vector<Imath::V3d> )

} // namespace Tavik
