/*
 * Implements a parameter whose value is held as an Object wrapping one C++ type, and instantiates
 * it for the list of types at the end. The constructors wrap plain defaults and presets in
 * ObjectType before handing them to the base Parameter, and setTypedValue() does the same for new
 * values. The typed getters go the other way: they cast the stored object back to ObjectType on
 * each call and return a reference into it, throwing when the cast fails. The template bodies live
 * here, so the macro at the end decides which types other source files can link against.
 */
#include "Tavik/TypedParameter.h"

namespace Tavik
{

namespace
{

// Gives each plain preset value an object of its own, because the base class takes presets as
// objects. Names and order are kept, and an empty list gives an empty result. T cannot be deduced
// from a nested container type, so callers must spell it out, as in valuePresets<T>( presets ).
template <typename T>
Parameter::PresetsContainer valuePresets( const typename TypedParameter<T>::PresetsContainer &presets )
{
    Parameter::PresetsContainer result;
    for ( const auto &p : presets )
    {
        result.push_back(
            Parameter::Preset( p.first, new typename TypedParameter<T>::ObjectType( p.second ) ) );
    }
    return result;
}

// The counterpart for presets that already hold objects: nothing is allocated for the values, and
// each pair is only rebuilt as the base class's Preset type.
template <typename T>
Parameter::PresetsContainer objectPresets( const typename TypedParameter<T>::ObjectPresetsContainer &presets )
{
    Parameter::PresetsContainer result;
    for ( const auto &p : presets )
    {
        result.push_back( Parameter::Preset( p.first, p.second ) );
    }
    return result;
}

} // namespace

// The default is wrapped in a new object for each parameter, so two parameters built from the same
// defaultValue do not share one.
template <typename T>
TypedParameter<T>::TypedParameter( const std::string &name, const std::string &description,
                                   const T &defaultValue, const PresetsContainer &presets, bool presetsOnly,
                                   ConstCompoundObjectPtr userData )
    : Parameter( name, description, new ObjectType( defaultValue ), valuePresets<T>( presets ), presetsOnly,
                 userData )
{
}

// Passes the caller's own default object to the base class; its type is already ensured at compile
// time by ObjectTypePtr.
template <typename T>
TypedParameter<T>::TypedParameter( const std::string &name, const std::string &description,
                                   ObjectTypePtr defaultValue, const ObjectPresetsContainer &presets,
                                   bool presetsOnly, ConstCompoundObjectPtr userData )
    : Parameter( name, description, defaultValue, objectPresets<T>( presets ), presetsOnly, userData )
{
}

template <typename T> TypedParameter<T>::~TypedParameter() = default;

// The base checks run first and end the test on failure, so their message in reason is not
// overwritten by the type message. Callers that want only the verdict may pass a null reason.
template <typename T> bool TypedParameter<T>::valueValid( const Object *value, std::string *reason ) const
{
    if ( !Parameter::valueValid( value, reason ) )
    {
        return false;
    }
    if ( !runTimeCast<const ObjectType>( value ) )
    {
        if ( reason )
        {
            *reason = std::string( "Value is not of type \"" ) + ObjectType::staticTypeName() + "\".";
        }
        return false;
    }
    return true;
}

// The reference points into the default object and is good only as long as that object lives.
template <typename T> const T &TypedParameter<T>::typedDefaultValue() const
{
    const ObjectType *d = runTimeCast<const ObjectType>( defaultValue() );
    if ( !d )
    {
        throw Exception( "Parameter \"" + name() + "\" : the default value is not of type \"" +
                         ObjectType::staticTypeName() + "\"." );
    }
    return d->readable();
}

// Throws instead of returning null as getTypedData() does. The reference points into the object
// currently held, so do not keep it across a call that replaces the value.
template <typename T> const T &TypedParameter<T>::getTypedValue() const
{
    const ObjectType *v = getTypedData();
    if ( !v )
    {
        throw Exception( "Parameter \"" + name() + "\" : the value is not of type \"" +
                         ObjectType::staticTypeName() + "\"." );
    }
    return v->readable();
}

// Installs a new object rather than writing into the current one, so anyone still holding the old
// object keeps seeing the old value.
template <typename T> void TypedParameter<T>::setTypedValue( const T &value )
{
    setValue( new ObjectType( value ) );
}

// Gives access for editing the held object in place, or null when the value is an object of
// another type.
template <typename T> typename TypedParameter<T>::ObjectType *TypedParameter<T>::getTypedData()
{
    return runTimeCast<ObjectType>( getValue() );
}

template <typename T> const typename TypedParameter<T>::ObjectType *TypedParameter<T>::getTypedData() const
{
    return runTimeCast<const ObjectType>( getValue() );
}

// The two member specialisations must stand before the explicit instantiation, since C++ does not
// allow a member to be specialised after it has been instantiated. TYPENAME must name
// TypedParameter<T> and is also pasted into identifiers: BoolParameter gives BoolParameterTypeId,
// the type name "BoolParameter" and the static object g_BoolParameterDescription.
#define TAVIK_DEFINE_TYPEDPARAMETER( TYPENAME, T )                                                           \
    template <> TypeId TypedParameter<T>::staticTypeId()                                                     \
    {                                                                                                        \
        return TYPENAME##TypeId;                                                                             \
    }                                                                                                        \
    template <> const char *TypedParameter<T>::staticTypeName()                                              \
    {                                                                                                        \
        return #TYPENAME;                                                                                    \
    }                                                                                                        \
    template class TypedParameter<T>;                                                                        \
    static RunTimeTypedDescription<TYPENAME> g_##TYPENAME##Description;

// A further type needs a line here as well as its type id and its name declared beforehand;
// without the line, code elsewhere that uses the parameter compiles but does not link.
TAVIK_DEFINE_TYPEDPARAMETER( BoolParameter, bool )
TAVIK_DEFINE_TYPEDPARAMETER( StringParameter, std::string )
TAVIK_DEFINE_TYPEDPARAMETER( V2iParameter, Imath::V2i )
TAVIK_DEFINE_TYPEDPARAMETER( V3iParameter, Imath::V3i )
TAVIK_DEFINE_TYPEDPARAMETER( V2fParameter, Imath::V2f )
TAVIK_DEFINE_TYPEDPARAMETER( V3fParameter, Imath::V3f )
TAVIK_DEFINE_TYPEDPARAMETER( V2dParameter, Imath::V2d )
TAVIK_DEFINE_TYPEDPARAMETER( V3dParameter, Imath::V3d )
TAVIK_DEFINE_TYPEDPARAMETER( Box2iParameter, Imath::Box2i )
TAVIK_DEFINE_TYPEDPARAMETER( Box2fParameter, Imath::Box2f )
TAVIK_DEFINE_TYPEDPARAMETER( Box3fParameter, Imath::Box3f )
TAVIK_DEFINE_TYPEDPARAMETER( Color3fParameter, Imath::Color3f )
TAVIK_DEFINE_TYPEDPARAMETER( Color4fParameter, Imath::Color4f )
TAVIK_DEFINE_TYPEDPARAMETER( M33fParameter, Imath::M33f )
TAVIK_DEFINE_TYPEDPARAMETER( M44fParameter, Imath::M44f )
TAVIK_DEFINE_TYPEDPARAMETER( StringVectorParameter, std::vector<std::string> )
TAVIK_DEFINE_TYPEDPARAMETER( FloatVectorParameter, std::vector<float> )
TAVIK_DEFINE_TYPEDPARAMETER( DoubleVectorParameter, std::vector<double> )
TAVIK_DEFINE_TYPEDPARAMETER( IntVectorParameter, std::vector<int> )
TAVIK_DEFINE_TYPEDPARAMETER( BoolVectorParameter, std::vector<bool> )
TAVIK_DEFINE_TYPEDPARAMETER( V2fVectorParameter, std::vector<Imath::V2f> )
TAVIK_DEFINE_TYPEDPARAMETER( V3fVectorParameter, std::vector<Imath::V3f> )
TAVIK_DEFINE_TYPEDPARAMETER( Color3fVectorParameter, std::vector<Imath::Color3f> )

} // namespace Tavik
