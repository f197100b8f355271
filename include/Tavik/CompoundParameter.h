// A parameter made of child parameters, in the order they were added. Its value is a CompoundObject
// holding each child's value under the child's name; setting such a compound sets the children.
#pragma once

#include "Tavik/Export.h"
#include "Tavik/Parameter.h"

#include <map>
#include <vector>

namespace Tavik
{

class TAVIK_API CompoundParameter : public Parameter
{
public:
    TAVIK_DECLARE_RUNTIMETYPED( CompoundParameter, CompoundParameterTypeId, Parameter )

    typedef std::map<InternedString, ParameterPtr> ParameterMap;
    typedef std::vector<ParameterPtr> ParameterVector;

    // With `adoptChildPresets`, the compound's presets are the preset names that every child with
    // presets has, each a CompoundObject of those children's preset values; presets-only holds when
    // every child is presets-only.
    CompoundParameter( const std::string &name = "", const std::string &description = "",
                       ConstCompoundObjectPtr userData = nullptr, bool adoptChildPresets = false );

    // Throws Exception "Child parameter "%s" already exists." for a second child of a name.
    void addParameter( ParameterPtr parameter );
    template <typename It> void addParameters( It begin, It end )
    {
        for ( ; begin != end; ++begin )
        {
            addParameter( *begin );
        }
    }
    // Throws Exception "Parameter "%s" doesn't exist." when there is no such child.
    void removeParameter( const std::string &name );

    const ParameterMap &parameters() const { return m_namesToParameters; }
    const ParameterVector &orderedParameters() const { return m_parameters; }

    // The child of that name as a T; null when absent or of another type.
    template <typename T = Parameter> T *parameter( const std::string &name )
    {
        auto it = m_namesToParameters.find( name );
        return it == m_namesToParameters.end() ? nullptr : runTimeCast<T>( it->second.get() );
    }
    template <typename T = Parameter> const T *parameter( const std::string &name ) const
    {
        auto it = m_namesToParameters.find( name );
        return it == m_namesToParameters.end() ? nullptr : runTimeCast<const T>( it->second.get() );
    }
    // A descendant by a path of child names joined by ".".
    Parameter *descendant( const std::string &path );
    const Parameter *descendant( const std::string &path ) const;

    const Object *defaultValue() const override;
    const PresetsContainer &getPresets() const override;
    void setPresets( const PresetsContainer &presets ) override;
    bool presetsOnly() const override;

    // A CompoundObject whose members are tested by the children of their names; a missing member is
    // refused ("Missing value for child parameter "%s"."), a child's reason is prefixed with its name
    // and " : ". Members without a child are ignored.
    using Parameter::valueValid;
    bool valueValid( const Object *value, std::string *reason = nullptr ) const override;
    // Each member of a CompoundObject value goes to the child of its name; other objects throw
    // Exception.
    using Parameter::setValue;
    void setValue( ObjectPtr value ) override;
    // The CompoundObject of the children's current values (the objects themselves).
    Object *getValue() override;
    const Object *getValue() const override;

protected:
    ~CompoundParameter() override;

private:
    void updateValue() const;

    ParameterMap m_namesToParameters;
    ParameterVector m_parameters;
    bool m_adoptChildPresets;
    mutable CompoundObjectPtr m_value;
    mutable CompoundObjectPtr m_defaultValue;
    mutable PresetsContainer m_presets;
};

TAVIK_DECLARE_PTR( CompoundParameter )

} // namespace Tavik
