/*
 * Instantiates TypedData for single numbers, strings, boxes, matrices, colours and time codes, and
 * GeometricTypedData for the 2D and 3D vectors. Each macro line fixes the type id and name of one
 * instantiation, then emits its members and a static description object that is constructed at
 * program start. A vector type takes two lines, since GeometricTypedData<T> builds on TypedData<T>
 * and each of them has an id and name of its own. The base lines must stay ahead of the geometric
 * ones: instantiating the derived class uses the base's name, and C++ requires a specialisation to
 * be declared before such a use.
 */
#include "Tavik/SimpleTypedData.h"

#include "TypedDataImpl.h"

namespace Tavik
{

// BoolData here yields the id BoolDataTypeId and the name "BoolData". The name is also the storage
// container that save and load use, so renaming an alias changes where its stored value is looked
// for.
TAVIK_DEFINE_TYPEDDATA( BoolData, TypedData, bool )
TAVIK_DEFINE_TYPEDDATA( FloatData, TypedData, float )
TAVIK_DEFINE_TYPEDDATA( DoubleData, TypedData, double )
TAVIK_DEFINE_TYPEDDATA( HalfData, TypedData, half )
TAVIK_DEFINE_TYPEDDATA( IntData, TypedData, int )
TAVIK_DEFINE_TYPEDDATA( UIntData, TypedData, unsigned int )
TAVIK_DEFINE_TYPEDDATA( CharData, TypedData, char )
TAVIK_DEFINE_TYPEDDATA( UCharData, TypedData, unsigned char )
TAVIK_DEFINE_TYPEDDATA( ShortData, TypedData, short )
TAVIK_DEFINE_TYPEDDATA( UShortData, TypedData, unsigned short )
TAVIK_DEFINE_TYPEDDATA( Int64Data, TypedData, int64_t )
TAVIK_DEFINE_TYPEDDATA( UInt64Data, TypedData, uint64_t )
TAVIK_DEFINE_TYPEDDATA( StringData, TypedData, std::string )
TAVIK_DEFINE_TYPEDDATA( Box2iData, TypedData, Imath::Box2i )
TAVIK_DEFINE_TYPEDDATA( Box2fData, TypedData, Imath::Box2f )
TAVIK_DEFINE_TYPEDDATA( Box2dData, TypedData, Imath::Box2d )
TAVIK_DEFINE_TYPEDDATA( Box3fData, TypedData, Imath::Box3f )
TAVIK_DEFINE_TYPEDDATA( M33fData, TypedData, Imath::M33f )
TAVIK_DEFINE_TYPEDDATA( M33dData, TypedData, Imath::M33d )
TAVIK_DEFINE_TYPEDDATA( M44fData, TypedData, Imath::M44f )
TAVIK_DEFINE_TYPEDDATA( M44dData, TypedData, Imath::M44d )
TAVIK_DEFINE_TYPEDDATA( Color3fData, TypedData, Imath::Color3f )
TAVIK_DEFINE_TYPEDDATA( Color4fData, TypedData, Imath::Color4f )
TAVIK_DEFINE_TYPEDDATA( TimeCodeData, TypedData, Imf::TimeCode )

TAVIK_DEFINE_TYPEDDATA_BASE( V2iDataBase, TypedData, Imath::V2i )
TAVIK_DEFINE_TYPEDDATA_BASE( V3iDataBase, TypedData, Imath::V3i )
TAVIK_DEFINE_TYPEDDATA_BASE( V2fDataBase, TypedData, Imath::V2f )
TAVIK_DEFINE_TYPEDDATA_BASE( V3fDataBase, TypedData, Imath::V3f )
TAVIK_DEFINE_TYPEDDATA_BASE( V2dDataBase, TypedData, Imath::V2d )
TAVIK_DEFINE_TYPEDDATA_BASE( V3dDataBase, TypedData, Imath::V3d )

TAVIK_DEFINE_TYPEDDATA( V2iData, GeometricTypedData, Imath::V2i )
TAVIK_DEFINE_TYPEDDATA( V3iData, GeometricTypedData, Imath::V3i )
TAVIK_DEFINE_TYPEDDATA( V2fData, GeometricTypedData, Imath::V2f )
TAVIK_DEFINE_TYPEDDATA( V3fData, GeometricTypedData, Imath::V3f )
TAVIK_DEFINE_TYPEDDATA( V2dData, GeometricTypedData, Imath::V2d )
TAVIK_DEFINE_TYPEDDATA( V3dData, GeometricTypedData, Imath::V3d )

} // namespace Tavik
