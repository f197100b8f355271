/*
 * Defines the data classes that hold whole std::vector values, by expanding macros once for each
 * class. Scalars, strings, matrices, colours and boxes are built on TypedData alone. The V2 and V3
 * element types take two steps: a Base class on TypedData first, then the class with the plain
 * name on GeometricTypedData.
 */
#include "Tavik/VectorTypedData.h"

#include "TypedDataImpl.h"

namespace Tavik
{

// The arguments are the class name, the template it is made from and the value type it holds.
// BoolVectorData holds a std::vector<bool>, which packs its elements, so code written for
// contiguous elements of the other vectors cannot take a bool pointer into it. Each V2 and V3 type
// listed in the Base group below appears again in the geometric group, so keep the two lists in
// step.
TAVIK_DEFINE_TYPEDDATA( FloatVectorData, TypedData, std::vector<float> )
TAVIK_DEFINE_TYPEDDATA( DoubleVectorData, TypedData, std::vector<double> )
TAVIK_DEFINE_TYPEDDATA( HalfVectorData, TypedData, std::vector<half> )
TAVIK_DEFINE_TYPEDDATA( IntVectorData, TypedData, std::vector<int> )
TAVIK_DEFINE_TYPEDDATA( UIntVectorData, TypedData, std::vector<unsigned int> )
TAVIK_DEFINE_TYPEDDATA( CharVectorData, TypedData, std::vector<char> )
TAVIK_DEFINE_TYPEDDATA( UCharVectorData, TypedData, std::vector<unsigned char> )
TAVIK_DEFINE_TYPEDDATA( ShortVectorData, TypedData, std::vector<short> )
TAVIK_DEFINE_TYPEDDATA( UShortVectorData, TypedData, std::vector<unsigned short> )
TAVIK_DEFINE_TYPEDDATA( Int64VectorData, TypedData, std::vector<int64_t> )
TAVIK_DEFINE_TYPEDDATA( UInt64VectorData, TypedData, std::vector<uint64_t> )
TAVIK_DEFINE_TYPEDDATA( BoolVectorData, TypedData, std::vector<bool> )
TAVIK_DEFINE_TYPEDDATA( StringVectorData, TypedData, std::vector<std::string> )
TAVIK_DEFINE_TYPEDDATA( M44fVectorData, TypedData, std::vector<Imath::M44f> )
TAVIK_DEFINE_TYPEDDATA( Color3fVectorData, TypedData, std::vector<Imath::Color3f> )
TAVIK_DEFINE_TYPEDDATA( Color4fVectorData, TypedData, std::vector<Imath::Color4f> )
TAVIK_DEFINE_TYPEDDATA( Box2iVectorData, TypedData, std::vector<Imath::Box2i> )

TAVIK_DEFINE_TYPEDDATA_BASE( V2iVectorDataBase, TypedData, std::vector<Imath::V2i> )
TAVIK_DEFINE_TYPEDDATA_BASE( V3iVectorDataBase, TypedData, std::vector<Imath::V3i> )
TAVIK_DEFINE_TYPEDDATA_BASE( V2fVectorDataBase, TypedData, std::vector<Imath::V2f> )
TAVIK_DEFINE_TYPEDDATA_BASE( V3fVectorDataBase, TypedData, std::vector<Imath::V3f> )
TAVIK_DEFINE_TYPEDDATA_BASE( V2dVectorDataBase, TypedData, std::vector<Imath::V2d> )
TAVIK_DEFINE_TYPEDDATA_BASE( V3dVectorDataBase, TypedData, std::vector<Imath::V3d> )

TAVIK_DEFINE_TYPEDDATA( V2iVectorData, GeometricTypedData, std::vector<Imath::V2i> )
TAVIK_DEFINE_TYPEDDATA( V3iVectorData, GeometricTypedData, std::vector<Imath::V3i> )
TAVIK_DEFINE_TYPEDDATA( V2fVectorData, GeometricTypedData, std::vector<Imath::V2f> )
TAVIK_DEFINE_TYPEDDATA( V3fVectorData, GeometricTypedData, std::vector<Imath::V3f> )
TAVIK_DEFINE_TYPEDDATA( V2dVectorData, GeometricTypedData, std::vector<Imath::V2d> )
TAVIK_DEFINE_TYPEDDATA( V3dVectorData, GeometricTypedData, std::vector<Imath::V3d> )

} // namespace Tavik
