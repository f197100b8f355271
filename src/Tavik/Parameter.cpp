/*
 * Holds a named value with a default, optional presets and user data, and checks values against
 * the rules of the parameter. Setting and checking are separate: setValue() stores whatever it
 * gets, while validate() and the methods with "Validated" in their names throw on a bad value.
 * These checks end in valueValid( value, reason ), which derived classes such as ObjectParameter
 * extend.
 */
#include "Tavik/Parameter.h"

namespace Tavik
{

static RunTimeTypedDescription<Parameter> g_parameterDescription;

Parameter::Parameter( const std::string &name, const std::string &description, ObjectPtr defaultValue,
                      const PresetsContainer &presets, bool presetsOnly, ConstCompoundObjectPtr userData )
    : m_name( name ), m_description( description ), m_defaultValue( defaultValue ), m_presets( presets ),
      m_presetsOnly( presetsOnly )
{
    if ( !m_defaultValue )
    {
        throw InvalidArgumentException( "Parameter \"" + name + "\" : the default value must not be null." );
    }
    // The parameter keeps its own default, so later changes to the caller's object cannot reach it.
    m_value = m_defaultValue->copy();
    // The caller's user data is copied; without any, userData() makes an empty object when first
    // asked.
    if ( userData )
    {
        m_userData = userData->copy();
    }
}

Parameter::~Parameter() = default;

const Object *Parameter::defaultValue() const
{
    return m_defaultValue.get();
}

const Parameter::PresetsContainer &Parameter::getPresets() const
{
    return m_presets;
}

void Parameter::setPresets( const PresetsContainer &presets )
{
    m_presets = presets;
}

bool Parameter::presetsOnly() const
{
    return m_presetsOnly;
}

CompoundObject *Parameter::userData()
{
    if ( !m_userData )
    {
        m_userData = new CompoundObject;
    }
    return m_userData.get();
}

const CompoundObject *Parameter::userData() const
{
    // The const version creates the object as well, so neither overload returns null. The
    // parameter keeps ownership.
    if ( !m_userData )
    {
        m_userData = new CompoundObject;
    }
    return m_userData.get();
}

bool Parameter::valueValid( const Object *value, std::string *reason ) const
{
    // Null is refused before the presets are looked at, and reason may be null when the caller
    // wants only the answer.
    if ( !value )
    {
        if ( reason )
        {
            *reason = "Value is null.";
        }
        return false;
    }
    if ( presetsOnly() )
    {
        for ( const auto &preset : getPresets() )
        {
            // Presets match by content, not by address, and a null preset matches nothing. With
            // presetsOnly set and no presets, every value is refused.
            if ( preset.second && preset.second->isEqualTo( value ) )
            {
                return true;
            }
        }
        if ( reason )
        {
            *reason = "Value not present in presets.";
        }
        return false;
    }
    return true;
}

bool Parameter::valueValid( std::string *reason ) const
{
    return valueValid( getValue(), reason );
}

void Parameter::validate() const
{
    validate( getValue() );
}

void Parameter::validate( const Object *value ) const
{
    std::string reason;
    if ( !valueValid( value, &reason ) )
    {
        throw Exception( "Parameter \"" + name() + "\" has an invalid value : " + reason );
    }
}

void Parameter::setValue( ObjectPtr value )
{
    // Nothing is checked or copied here: the parameter shares the object with the caller, and an
    // invalid value shows up only at the next validation.
    m_value = value;
}

void Parameter::setValue( const std::string &presetName )
{
    for ( const auto &preset : getPresets() )
    {
        if ( preset.first == presetName )
        {
            // A copy is set, so that later edits of the value leave the preset as it was.
            setValue( preset.second ? preset.second->copy() : nullptr );
            return;
        }
    }
    throw Exception( "Parameter \"" + name() + "\" has no preset named \"" + presetName + "\"." );
}

void Parameter::setValidatedValue( ObjectPtr value )
{
    // Checking before storing means that a refused value leaves the current one in place.
    validate( value.get() );
    setValue( value );
}

Object *Parameter::getValue()
{
    return m_value.get();
}

const Object *Parameter::getValue() const
{
    return m_value.get();
}

const Object *Parameter::getValidatedValue() const
{
    // Checked again on each read, since setValue() or an edit through getValue() may have made the
    // value invalid.
    validate();
    return getValue();
}

std::string Parameter::getCurrentPresetName() const
{
    const Object *value = getValue();
    for ( const auto &preset : getPresets() )
    {
        // Since content is compared, editing a value taken from a preset makes the name empty
        // again. Of several equal presets, the first one is named.
        if ( value && preset.second && preset.second->isEqualTo( value ) )
        {
            return preset.first;
        }
    }
    return "";
}

} // namespace Tavik
