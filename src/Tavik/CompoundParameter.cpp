/*
 * Groups child parameters so that they can be read, set and checked as one CompoundObject keyed by
 * child name. The children hold the actual values: setValue() hands members down to them, while
 * getValue() and defaultValue() refill m_value and m_defaultValue from them on each call.
 * m_parameters keeps the order of adding and m_namesToParameters serves lookup by name, so both
 * must hold the same children. Presets come from the base class or, when m_adoptChildPresets is
 * set, are worked out from those of the children.
 */
#include "Tavik/CompoundParameter.h"

#include <algorithm>

namespace Tavik
{

static RunTimeTypedDescription<CompoundParameter> g_compoundParameterDescription;

CompoundParameter::CompoundParameter( const std::string &name, const std::string &description,
                                      ConstCompoundObjectPtr userData, bool adoptChildPresets )
    : Parameter( name, description, new CompoundObject, PresetsContainer(), false, userData ),
      m_adoptChildPresets( adoptChildPresets ), m_value( new CompoundObject ),
      m_defaultValue( new CompoundObject )
{
}

CompoundParameter::~CompoundParameter() = default;

void CompoundParameter::addParameter( ParameterPtr parameter )
{
    if ( !parameter )
    {
        throw InvalidArgumentException( "CompoundParameter::addParameter : null parameter." );
    }
    // Tested before either container is touched, so a refused duplicate leaves the two in step.
    if ( m_namesToParameters.count( parameter->internedName() ) )
    {
        throw Exception( "Child parameter \"" + parameter->name() + "\" already exists." );
    }
    m_namesToParameters[parameter->internedName()] = parameter;
    m_parameters.push_back( parameter );
}

void CompoundParameter::removeParameter( const std::string &name )
{
    auto it = m_namesToParameters.find( name );
    if ( it == m_namesToParameters.end() )
    {
        throw Exception( "Parameter \"" + name + "\" doesn't exist." );
    }
    // The vector goes first because the search needs the pointer held by the map entry that is
    // erased next.
    m_parameters.erase( std::find( m_parameters.begin(), m_parameters.end(), it->second ) );
    m_namesToParameters.erase( it );
}

Parameter *CompoundParameter::descendant( const std::string &path )
{
    // Reuses the const search; the cast returns the non-const access that the caller of this
    // overload already had.
    return const_cast<Parameter *>( static_cast<const CompoundParameter *>( this )->descendant( path ) );
}

const Parameter *CompoundParameter::descendant( const std::string &path ) const
{
    // For "a.b.c" this looks up "a" and then asks it for "b.c". Without a dot, the substr below
    // takes the whole path. The result is null when a name is not found or a name before a dot is
    // not a CompoundParameter.
    const size_t dot = path.find( '.' );
    const Parameter *child = parameter<Parameter>( path.substr( 0, dot ) );
    if ( !child || dot == std::string::npos )
    {
        return child;
    }
    const CompoundParameter *compound = runTimeCast<const CompoundParameter>( child );
    return compound ? compound->descendant( path.substr( dot + 1 ) ) : nullptr;
}

const Object *CompoundParameter::defaultValue() const
{
    // The members point at the children's own default objects, and the next call refills the same
    // CompoundObject. Callers who need a lasting result must copy it.
    CompoundObject::ObjectMap &members = m_defaultValue->members();
    members.clear();
    for ( const auto &child : m_parameters )
    {
        members[child->internedName()] = const_cast<Object *>( child->defaultValue() );
    }
    return m_defaultValue.get();
}

const Parameter::PresetsContainer &CompoundParameter::getPresets() const
{
    if ( !m_adoptChildPresets )
    {
        return Parameter::getPresets();
    }
    // The preset names that every child with presets shares, in the order of the first such child.
    m_presets.clear();
    // Any child with presets could lead the search, since a shared name must occur in all of them;
    // the first also fixes the order. If one child has low and high, a second has high, low and
    // mid, and a third has none, the result is low, then high, each with values for the first two
    // children.
    const Parameter *first = nullptr;
    for ( const auto &child : m_parameters )
    {
        if ( !child->getPresets().empty() )
        {
            first = child.get();
            break;
        }
    }
    if ( !first )
    {
        return m_presets;
    }
    for ( const auto &preset : first->getPresets() )
    {
        CompoundObjectPtr value = new CompoundObject;
        bool shared = true;
        for ( const auto &child : m_parameters )
        {
            const PresetsContainer &childPresets = child->getPresets();
            // A child without presets does not veto a name, and the combined value has no member
            // for it.
            if ( childPresets.empty() )
            {
                continue;
            }
            auto it = std::find_if( childPresets.begin(), childPresets.end(),
                                    [&preset]( const Preset &p ) { return p.first == preset.first; } );
            if ( it == childPresets.end() )
            {
                shared = false;
                break;
            }
            value->members()[child->internedName()] = it->second;
        }
        if ( shared )
        {
            m_presets.push_back( Preset( preset.first, value ) );
        }
    }
    return m_presets;
}

void CompoundParameter::setPresets( const PresetsContainer &presets )
{
    // With m_adoptChildPresets set, getPresets() does not return these.
    Parameter::setPresets( presets );
}

bool CompoundParameter::presetsOnly() const
{
    if ( !m_adoptChildPresets )
    {
        return Parameter::presetsOnly();
    }
    // Without this test the loop would find no objection and an empty compound would report true.
    if ( m_parameters.empty() )
    {
        return false;
    }
    for ( const auto &child : m_parameters )
    {
        if ( !child->presetsOnly() )
        {
            return false;
        }
    }
    return true;
}

bool CompoundParameter::valueValid( const Object *value, std::string *reason ) const
{
    const CompoundObject *compound = runTimeCast<const CompoundObject>( value );
    if ( !compound )
    {
        if ( reason )
        {
            *reason = value ? "Value is not a CompoundObject." : "Value is null.";
        }
        return false;
    }
    // Stops at the first child that fails. Members that match no child are not looked at.
    for ( const auto &child : m_parameters )
    {
        auto it = compound->members().find( child->internedName() );
        if ( it == compound->members().end() )
        {
            if ( reason )
            {
                *reason = "Missing value for child parameter \"" + child->name() + "\".";
            }
            return false;
        }
        std::string childReason;
        if ( !child->valueValid( it->second.get(), &childReason ) )
        {
            // Names pile up through nested compounds: a fault in y inside x reads "x : y : " and
            // then the reason.
            if ( reason )
            {
                *reason = child->name() + " : " + childReason;
            }
            return false;
        }
    }
    return true;
}

void CompoundParameter::setValue( ObjectPtr value )
{
    CompoundObject *compound = runTimeCast<CompoundObject>( value.get() );
    if ( !compound )
    {
        throw Exception( "CompoundParameter \"" + name() + "\" : the value must be a CompoundObject." );
    }
    // Members without a matching child are ignored, and children without a member keep their
    // present value.
    for ( const auto &member : compound->members() )
    {
        auto it = m_namesToParameters.find( member.first );
        if ( it != m_namesToParameters.end() )
        {
            it->second->setValue( member.second );
        }
    }
}

void CompoundParameter::updateValue() const
{
    CompoundObject::ObjectMap &members = m_value->members();
    members.clear();
    for ( const auto &child : m_parameters )
    {
        // The cast to const picks the const getValue() of the child. The const_cast is needed
        // because the map stores non-const pointers.
        members[child->internedName()] =
            const_cast<Object *>( static_cast<const Parameter *>( child.get() )->getValue() );
    }
}

Object *CompoundParameter::getValue()
{
    CompoundObject::ObjectMap &members = m_value->members();
    // Starting from empty also drops the entries of children removed since the last call.
    members.clear();
    for ( const auto &child : m_parameters )
    {
        members[child->internedName()] = child->getValue();
    }
    return m_value.get();
}

const Object *CompoundParameter::getValue() const
{
    updateValue();
    return m_value.get();
}

} // namespace Tavik
