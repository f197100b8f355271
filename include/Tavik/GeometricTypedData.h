// TypedData that also says how its values are meant: as points, normals, vectors, colours, texture
// coordinates or rational numbers. The V2 and V3 aliases are of this kind.
#pragma once

#include "Tavik/Export.h"
#include "Tavik/TypedData.h"

namespace Tavik
{

namespace GeometricData
{
// None is zero and is what both constructors of GeometricTypedData fall back on when the caller
// gives no meaning.
enum Interpretation
{
    None = 0,
    Point = 1,
    Normal = 2,
    Vector = 3,
    Color = 4,
    UV = 5,
    Rational = 6,
};
} // namespace GeometricData

// The interpretation is a run-time value, not part of the type: points and normals held in the
// same T share one typeId(), so only getInterpretation() tells them apart.
template <typename T> class TAVIK_API GeometricTypedData : public TypedData<T>
{
public:
    typedef TypedData<T> BaseClass;
    typedef boost::intrusive_ptr<GeometricTypedData<T>> Ptr;
    typedef boost::intrusive_ptr<const GeometricTypedData<T>> ConstPtr;

    GeometricTypedData( GeometricData::Interpretation interpretation = GeometricData::None )
        : m_interpretation( interpretation )
    {
    }
    explicit GeometricTypedData( const T &value,
                                 GeometricData::Interpretation interpretation = GeometricData::None )
        : TypedData<T>( value ), m_interpretation( interpretation )
    {
    }

    TypeId typeId() const override { return staticTypeId(); }
    const char *typeName() const override { return staticTypeName(); }
    bool isInstanceOf( TypeId typeId ) const override
    {
        // The qualified call is bound statically and climbs one class; an unqualified one would
        // dispatch back here and never end.
        return typeId == staticTypeId() || TypedData<T>::isInstanceOf( typeId );
    }
    bool isInstanceOf( const char *typeName ) const override
    {
        // strcmp() gives 0 for equal names, hence the negation; typeName must not be null.
        return !std::strcmp( typeName, staticTypeName() ) || TypedData<T>::isInstanceOf( typeName );
    }
    static TypeId staticTypeId();
    static const char *staticTypeName();
    static TypeId baseTypeId() { return TypedData<T>::staticTypeId(); }
    static const char *baseTypeName() { return TypedData<T>::staticTypeName(); }
    // Starts the comparison at the base, so unlike isInstanceOf() it does not test this class's
    // own id.
    static bool inheritsFrom( TypeId typeId )
    {
        return typeId == TypedData<T>::staticTypeId() || TypedData<T>::inheritsFrom( typeId );
    }
    static bool inheritsFrom( const char *typeName )
    {
        return !std::strcmp( typeName, TypedData<T>::staticTypeName() ) ||
               TypedData<T>::inheritsFrom( typeName );
    }

    TAVIK_DECLARE_OBJECT_COMMON( GeometricTypedData<T> )

    GeometricData::Interpretation getInterpretation() const { return m_interpretation; }
    void setInterpretation( GeometricData::Interpretation interpretation )
    {
        // Changes the label only; the stored value is not converted.
        m_interpretation = interpretation;
    }

    bool isEqualTo( const Object *other ) const override;
    void hash( MurmurHash &h ) const override;
    void copyFrom( const Object *other, Object::CopyContext *context ) override;
    void save( Object::SaveContext *context ) const override;
    void load( Object::LoadContextPtr context ) override;

protected:
    // Being protected, it rules out stack instances and a plain delete by outside code.
    ~GeometricTypedData() override {}

private:
    // An enum member has no initial value of its own, so any constructor added must set it as
    // these two do.
    GeometricData::Interpretation m_interpretation;
};

} // namespace Tavik
