/*
 * Implements a parameter template for a number with inclusive lower and upper bounds. The
 * constructors wrap the default and the presets in TypedData objects for the Parameter base, and
 * validation runs the base's checks before the type and range checks here. The typed getter and
 * setter convert between a plain T and the wrapped form. A macro at the end instantiates the
 * template for int, float and double.
 */
#include "Tavik/NumericParameter.h"

namespace Tavik
{

namespace
{

template <typename T>
Parameter::PresetsContainer numericPresets( const typename NumericParameter<T>::PresetsContainer &presets )
{
    Parameter::PresetsContainer result;
    for ( const auto &p : presets )
    {
        // The base class stores presets as objects, so each plain number gets its own TypedData,
        // in the order given.
        result.push_back( Parameter::Preset( p.first, new TypedData<T>( p.second ) ) );
    }
    return result;
}

} // namespace

template <typename T>
NumericParameter<T>::NumericParameter( const std::string &name, const std::string &description,
                                       T defaultValue, T minValue, T maxValue,
                                       const PresetsContainer &presets, bool presetsOnly,
                                       ConstCompoundObjectPtr userData )
    : Parameter( name, description, new TypedData<T>( defaultValue ), numericPresets<T>( presets ),
                 presetsOnly, userData ),
      m_min( minValue ), m_max( maxValue )
{
}

// This form takes no bounds and passes true for presetsOnly. The lower limit uses lowest(), since
// min() for float and double is the smallest positive normal value. Infinities still fail the
// range check.
template <typename T>
NumericParameter<T>::NumericParameter( const std::string &name, const std::string &description,
                                       T defaultValue, const PresetsContainer &presets,
                                       ConstCompoundObjectPtr userData )
    : Parameter( name, description, new TypedData<T>( defaultValue ), numericPresets<T>( presets ), true,
                 userData ),
      m_min( std::numeric_limits<T>::lowest() ), m_max( std::numeric_limits<T>::max() )
{
}

template <typename T> NumericParameter<T>::~NumericParameter() = default;

template <typename T> bool NumericParameter<T>::valueValid( const Object *value, std::string *reason ) const
{
    if ( !Parameter::valueValid( value, reason ) )
    {
        return false;
    }
    const TypedData<T> *typed = runTimeCast<const TypedData<T>>( value );
    // No conversion is tried, so an int value is refused by a float parameter.
    if ( !typed )
    {
        // The reason is optional; a caller that wants only the answer passes null.
        if ( reason )
        {
            *reason = std::string( "Value is not of type \"" ) + TypedData<T>::staticTypeName() + "\".";
        }
        return false;
    }
    // With limits 0 and 10, a value of 10 passes and 11 fails.
    const T v = typed->readable();
    // Written so that NaN is out of range.
    if ( !( v >= m_min && v <= m_max ) )
    {
        if ( reason )
        {
            *reason = "Value is not in range.";
        }
        return false;
    }
    return true;
}

template <typename T> T NumericParameter<T>::numericDefaultValue() const
{
    const TypedData<T> *d = runTimeCast<const TypedData<T>>( defaultValue() );
    // A default of another type yields T(), which is zero, whereas getNumericValue throws on a
    // mismatch.
    return d ? d->readable() : T();
}

template <typename T> T NumericParameter<T>::getNumericValue() const
{
    const TypedData<T> *v = runTimeCast<const TypedData<T>>( getValue() );
    if ( !v )
    {
        throw Exception( "Parameter \"" + name() + "\" : the value is not of type \"" +
                         TypedData<T>::staticTypeName() + "\"." );
    }
    return v->readable();
}

template <typename T> void NumericParameter<T>::setNumericValue( T value )
{
    // This adds no range check of its own; that test lives in valueValid.
    setValue( new TypedData<T>( value ) );
}

// The two specialisations must stand before the explicit instantiation, because a member cannot be
// specialised once it has been instantiated. For IntParameter the pasting gives IntParameterTypeId
// and g_IntParameterDescription, and the type name becomes the string "IntParameter".
#define TAVIK_DEFINE_NUMERICPARAMETER( TYPENAME, T )                                                         \
    template <> TypeId NumericParameter<T>::staticTypeId()                                                   \
    {                                                                                                        \
        return TYPENAME##TypeId;                                                                             \
    }                                                                                                        \
    template <> const char *NumericParameter<T>::staticTypeName()                                            \
    {                                                                                                        \
        return #TYPENAME;                                                                                    \
    }                                                                                                        \
    template class NumericParameter<T>;                                                                      \
    static RunTimeTypedDescription<TYPENAME> g_##TYPENAME##Description;

// The member bodies are visible only in this source file, so another element type needs its own
// line here, with its parameter name and matching TypeId already declared.
TAVIK_DEFINE_NUMERICPARAMETER( IntParameter, int )
TAVIK_DEFINE_NUMERICPARAMETER( FloatParameter, float )
TAVIK_DEFINE_NUMERICPARAMETER( DoubleParameter, double )

} // namespace Tavik
