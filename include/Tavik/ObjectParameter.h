// A parameter whose value is any object of the accepted types (or types derived from them).
#pragma once

#include "Tavik/Export.h"
#include "Tavik/Parameter.h"

#include <vector>

namespace Tavik
{

class TAVIK_API ObjectParameter : public Parameter
{
public:
    TAVIK_DECLARE_RUNTIMETYPED( ObjectParameter, ObjectParameterTypeId, Parameter )

    typedef std::vector<TypeId> TypeIdList;

    ObjectParameter( const std::string &name, const std::string &description, ObjectPtr defaultValue,
                     TypeId type, const PresetsContainer &presets = PresetsContainer(),
                     bool presetsOnly = false, ConstCompoundObjectPtr userData = nullptr );
    // `types` ends with InvalidTypeId.
    ObjectParameter( const std::string &name, const std::string &description, ObjectPtr defaultValue,
                     const TypeId *types, const PresetsContainer &presets = PresetsContainer(),
                     bool presetsOnly = false, ConstCompoundObjectPtr userData = nullptr );

    // In the order given.
    const TypeIdList &validTypes() const { return m_validTypes; }

    // Adds to the base test: the value must be an instance of one of the accepted types
    // ("Object is not of type "A" or "B".").
    using Parameter::valueValid;
    bool valueValid( const Object *value, std::string *reason = nullptr ) const override;

protected:
    ~ObjectParameter() override;

private:
    TypeIdList m_validTypes;
};

TAVIK_DECLARE_PTR( ObjectParameter )

} // namespace Tavik
