// A parameter whose value is TypedData<T> (or the geometric alias for V2 and V3 types): booleans,
// strings, vectors, boxes, colours, matrices and lists of them. Numbers with limits use
// NumericParameter.
#pragma once

#include "Tavik/Export.h"
#include "Tavik/Parameter.h"
#include "Tavik/SimpleTypedData.h"
#include "Tavik/VectorTypedData.h"

namespace Tavik
{

// The data class that holds a parameter's T.
template <typename T> struct TypedParameterTraits
{
    // Used for each T without a specialisation below: bool gives TypedData<bool>, and
    // std::vector<Imath::Color3f> gives TypedData<std::vector<Imath::Color3f>>.
    typedef TypedData<T> ObjectType;
};
// A specialisation has to be visible before TypedParameter<T> is first instantiated for that T, so
// a new geometric type is added here, above the class and the declarations at the end.
#define TAVIK_GEOMETRIC_PARAMETER_TRAIT( T )                                                                 \
    template <> struct TypedParameterTraits<T>                                                               \
    {                                                                                                        \
        typedef GeometricTypedData<T> ObjectType;                                                            \
    };
// Both single values and vectors need their own entry: listing Imath::V2f does nothing for
// std::vector<Imath::V2f>, which would otherwise fall back to plain TypedData.
TAVIK_GEOMETRIC_PARAMETER_TRAIT( Imath::V2i )
TAVIK_GEOMETRIC_PARAMETER_TRAIT( Imath::V3i )
TAVIK_GEOMETRIC_PARAMETER_TRAIT( Imath::V2f )
TAVIK_GEOMETRIC_PARAMETER_TRAIT( Imath::V3f )
TAVIK_GEOMETRIC_PARAMETER_TRAIT( Imath::V2d )
TAVIK_GEOMETRIC_PARAMETER_TRAIT( Imath::V3d )
TAVIK_GEOMETRIC_PARAMETER_TRAIT( std::vector<Imath::V2f> )
TAVIK_GEOMETRIC_PARAMETER_TRAIT( std::vector<Imath::V3f> )
#undef TAVIK_GEOMETRIC_PARAMETER_TRAIT

template <typename T> class TAVIK_API TypedParameter : public Parameter
{
public:
    typedef T ValueType;
    typedef typename TypedParameterTraits<T>::ObjectType ObjectType;
    typedef boost::intrusive_ptr<ObjectType> ObjectTypePtr;
    // Within this class Preset pairs a name with a plain T, while ObjectPreset pairs it with a
    // pointer to the data object; each constructor takes one of the two forms.
    typedef std::pair<std::string, T> Preset;
    typedef std::vector<Preset> PresetsContainer;
    typedef std::pair<std::string, ObjectTypePtr> ObjectPreset;
    typedef std::vector<ObjectPreset> ObjectPresetsContainer;

    // A call with just a name and a description selects this overload, as the other has no default
    // for its third argument; the default is then T(), which is false for bool and "" for
    // std::string.
    TypedParameter( const std::string &name, const std::string &description, const T &defaultValue = T(),
                    const PresetsContainer &presets = PresetsContainer(), bool presetsOnly = false,
                    ConstCompoundObjectPtr userData = nullptr );
    // For a caller that already has data objects; default and presets must both be in object form.
    TypedParameter( const std::string &name, const std::string &description, ObjectTypePtr defaultValue,
                    const ObjectPresetsContainer &presets = ObjectPresetsContainer(),
                    bool presetsOnly = false, ConstCompoundObjectPtr userData = nullptr );

    TypeId typeId() const override { return staticTypeId(); }
    const char *typeName() const override { return staticTypeName(); }
    bool isInstanceOf( TypeId typeId ) const override
    {
        // Tests this instantiation's own id first, then lets the base class test the rest of the
        // chain.
        return typeId == staticTypeId() || Parameter::isInstanceOf( typeId );
    }
    bool isInstanceOf( const char *typeName ) const override
    {
        // Names are compared by content, so a string from anywhere matches if its characters do.
        return !std::strcmp( typeName, staticTypeName() ) || Parameter::isInstanceOf( typeName );
    }
    // Has no general definition here: the macro at the end of this header declares a
    // specialisation for each alias, so every alias has its own id and name.
    static TypeId staticTypeId();
    static const char *staticTypeName();
    static TypeId baseTypeId() { return Parameter::staticTypeId(); }
    static const char *baseTypeName() { return Parameter::staticTypeName(); }
    static bool inheritsFrom( TypeId typeId )
    {
        // Starts at the base class, so unlike isInstanceOf() it does not itself match the class's
        // own id.
        return typeId == Parameter::staticTypeId() || Parameter::inheritsFrom( typeId );
    }
    static bool inheritsFrom( const char *typeName )
    {
        return !std::strcmp( typeName, Parameter::staticTypeName() ) || Parameter::inheritsFrom( typeName );
    }

    // Adds to the base test: the value must be an ObjectType ("Value is not of type "X".").
    using Parameter::valueValid;
    // Declaring this override would hide any other valueValid() overloads of the base; the using
    // declaration keeps them callable.
    bool valueValid( const Object *value, std::string *reason = nullptr ) const override;

    const T &typedDefaultValue() const;
    // Throws Exception when the value is not an ObjectType.
    const T &getTypedValue() const;
    // Don't rely on a reference from getTypedValue() after this call; fetch it again.
    void setTypedValue( const T &value );
    // Null when the value is not an ObjectType.
    ObjectType *getTypedData();
    // A const parameter gives out const data, on which readable() can be called but writable()
    // cannot.
    const ObjectType *getTypedData() const;

protected:
    // Protected because instances are reference counted: they live on the heap and are released
    // through their pointers, not by delete or by leaving a scope.
    ~TypedParameter() override;
};

} // namespace Tavik

// Use inside namespace Tavik, since TypedParameter is named unqualified. The id and name
// specialisations must come before the extern template line, because a member cannot be
// specialised once its class has been instantiated. T must contain no bare comma, which the
// preprocessor would read as a further argument.
#define TAVIK_DECLARE_TYPEDPARAMETER( TYPENAME, T )                                                          \
    typedef ::Tavik::TypedParameter<T> TYPENAME;                                                             \
    TAVIK_DECLARE_PTR( TYPENAME )                                                                            \
    template <>::Tavik::TypeId TypedParameter<T>::staticTypeId();                                            \
    template <> const char *TypedParameter<T>::staticTypeName();                                             \
    extern template class TypedParameter<T>;

namespace Tavik
{
// An alias added here also needs its staticTypeId(), staticTypeName() and explicit instantiation
// in one source file, or users of it fail to link.
TAVIK_DECLARE_TYPEDPARAMETER( BoolParameter, bool )
TAVIK_DECLARE_TYPEDPARAMETER( StringParameter, std::string )
TAVIK_DECLARE_TYPEDPARAMETER( V2iParameter, Imath::V2i )
TAVIK_DECLARE_TYPEDPARAMETER( V3iParameter, Imath::V3i )
TAVIK_DECLARE_TYPEDPARAMETER( V2fParameter, Imath::V2f )
TAVIK_DECLARE_TYPEDPARAMETER( V3fParameter, Imath::V3f )
TAVIK_DECLARE_TYPEDPARAMETER( V2dParameter, Imath::V2d )
TAVIK_DECLARE_TYPEDPARAMETER( V3dParameter, Imath::V3d )
TAVIK_DECLARE_TYPEDPARAMETER( Box2iParameter, Imath::Box2i )
TAVIK_DECLARE_TYPEDPARAMETER( Box2fParameter, Imath::Box2f )
TAVIK_DECLARE_TYPEDPARAMETER( Box3fParameter, Imath::Box3f )
TAVIK_DECLARE_TYPEDPARAMETER( Color3fParameter, Imath::Color3f )
TAVIK_DECLARE_TYPEDPARAMETER( Color4fParameter, Imath::Color4f )
TAVIK_DECLARE_TYPEDPARAMETER( M33fParameter, Imath::M33f )
TAVIK_DECLARE_TYPEDPARAMETER( M44fParameter, Imath::M44f )
TAVIK_DECLARE_TYPEDPARAMETER( StringVectorParameter, std::vector<std::string> )
TAVIK_DECLARE_TYPEDPARAMETER( FloatVectorParameter, std::vector<float> )
TAVIK_DECLARE_TYPEDPARAMETER( DoubleVectorParameter, std::vector<double> )
TAVIK_DECLARE_TYPEDPARAMETER( IntVectorParameter, std::vector<int> )
TAVIK_DECLARE_TYPEDPARAMETER( BoolVectorParameter, std::vector<bool> )
TAVIK_DECLARE_TYPEDPARAMETER( V2fVectorParameter, std::vector<Imath::V2f> )
TAVIK_DECLARE_TYPEDPARAMETER( V3fVectorParameter, std::vector<Imath::V3f> )
TAVIK_DECLARE_TYPEDPARAMETER( Color3fVectorParameter, std::vector<Imath::Color3f> )
} // namespace Tavik
