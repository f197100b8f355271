// An object parameter that accepts exactly one class T (and classes derived from it). Each
// instantiation needs its id and name: declare them at global scope in the header with
//   TAVIK_DECLARE_TYPEDOBJECTPARAMETER_SPECIALISATION( My::Object )
// and define them at global scope in one source file with
//   TAVIK_DEFINE_TYPEDOBJECTPARAMETER( My::Object, My::ObjectParameterTypeId, "My::ObjectParameter" )
#pragma once

#include "Tavik/Export.h"
#include "Tavik/ObjectParameter.h"

namespace Tavik
{

template <typename T> class TAVIK_API TypedObjectParameter : public ObjectParameter
{
public:
    typedef T ObjectType;
    typedef boost::intrusive_ptr<T> ObjectTypePtr;
    typedef std::pair<std::string, ObjectTypePtr> ObjectPreset;
    typedef std::vector<ObjectPreset> ObjectPresetsContainer;

    TypedObjectParameter( const std::string &name, const std::string &description, ObjectTypePtr defaultValue,
                          const ObjectPresetsContainer &presets = ObjectPresetsContainer(),
                          bool presetsOnly = false, ConstCompoundObjectPtr userData = nullptr )
        : ObjectParameter( name, description, defaultValue, T::staticTypeId(), convert( presets ),
                           presetsOnly, userData )
    {
    }

    TypeId typeId() const override { return staticTypeId(); }
    const char *typeName() const override { return staticTypeName(); }
    bool isInstanceOf( TypeId typeId ) const override
    {
        return typeId == staticTypeId() || ObjectParameter::isInstanceOf( typeId );
    }
    bool isInstanceOf( const char *typeName ) const override
    {
        return !std::strcmp( typeName, staticTypeName() ) || ObjectParameter::isInstanceOf( typeName );
    }
    static TypeId staticTypeId();
    static const char *staticTypeName();
    static TypeId baseTypeId() { return ObjectParameter::staticTypeId(); }
    static const char *baseTypeName() { return ObjectParameter::staticTypeName(); }
    static bool inheritsFrom( TypeId typeId )
    {
        return typeId == ObjectParameter::staticTypeId() || ObjectParameter::inheritsFrom( typeId );
    }
    static bool inheritsFrom( const char *typeName )
    {
        return !std::strcmp( typeName, ObjectParameter::staticTypeName() ) ||
               ObjectParameter::inheritsFrom( typeName );
    }

    // After the base test: a value that is not a T gives "Value is not an instance of "T"".
    using Parameter::valueValid;
    bool valueValid( const Object *value, std::string *reason = nullptr ) const override
    {
        if ( !ObjectParameter::valueValid( value, reason ) )
        {
            return false;
        }
        if ( runTimeCast<const T>( value ) )
        {
            return true;
        }
        if ( reason )
        {
            *reason = std::string( "Value is not an instance of \"" ) + T::staticTypeName() + "\"";
        }
        return false;
    }

    // Null when the value is not a T.
    T *getTypedValue() { return runTimeCast<T>( getValue() ); }
    const T *getTypedValue() const { return runTimeCast<const T>( getValue() ); }

protected:
    ~TypedObjectParameter() override {}

private:
    static PresetsContainer convert( const ObjectPresetsContainer &presets )
    {
        PresetsContainer result;
        for ( const auto &p : presets )
        {
            result.push_back( Preset( p.first, p.second ) );
        }
        return result;
    }
};

} // namespace Tavik

// At global scope: tells other translation units that the id and name of TypedObjectParameter<T> are
// defined in one source file.
#define TAVIK_DECLARE_TYPEDOBJECTPARAMETER_SPECIALISATION( T )                                               \
    template <>::Tavik::TypeId Tavik::TypedObjectParameter<T>::staticTypeId();                               \
    template <> const char *Tavik::TypedObjectParameter<T>::staticTypeName();

#define TAVIK_CONCAT_INNER( A, B ) A##B
#define TAVIK_CONCAT( A, B ) TAVIK_CONCAT_INNER( A, B )

// At global scope, in one source file: the id and name, and their registration at load.
#define TAVIK_DEFINE_TYPEDOBJECTPARAMETER( T, TYPEID, NAME )                                                 \
    template <>::Tavik::TypeId Tavik::TypedObjectParameter<T>::staticTypeId()                                \
    {                                                                                                        \
        return ::Tavik::TypeId( TYPEID );                                                                    \
    }                                                                                                        \
    template <> const char *Tavik::TypedObjectParameter<T>::staticTypeName()                                 \
    {                                                                                                        \
        return NAME;                                                                                         \
    }                                                                                                        \
    static ::Tavik::RunTimeTypedDescription<::Tavik::TypedObjectParameter<T>> TAVIK_CONCAT(                  \
        g_typedObjectParameterDescription, __LINE__ );

#include "Tavik/CompoundObject.h"
#include "Tavik/ObjectVector.h"

TAVIK_DECLARE_TYPEDOBJECTPARAMETER_SPECIALISATION( Tavik::ObjectVector )
TAVIK_DECLARE_TYPEDOBJECTPARAMETER_SPECIALISATION( Tavik::CompoundObject )

namespace Tavik
{
typedef TypedObjectParameter<ObjectVector> ObjectVectorParameter;
typedef TypedObjectParameter<CompoundObject> CompoundObjectParameter;
TAVIK_DECLARE_PTR( ObjectVectorParameter )
TAVIK_DECLARE_PTR( CompoundObjectParameter )
} // namespace Tavik
