// A named, described value of an op, reader, writer or driver: a default, optional named presets
// (optionally the only values allowed), and validation with a readable reason. The held value is an
// Object passed in and out without copying.
#pragma once

#include "Tavik/CompoundObject.h"
#include "Tavik/Export.h"
#include "Tavik/Object.h"
#include "Tavik/RunTimeTyped.h"

#include <string>
#include <utility>
#include <vector>

namespace Tavik
{

class TAVIK_API Parameter : public RunTimeTyped
{
public:
    TAVIK_DECLARE_RUNTIMETYPED( Parameter, ParameterTypeId, RunTimeTyped )

    typedef std::pair<std::string, ObjectPtr> Preset;
    typedef std::vector<Preset> PresetsContainer;

    // The default value is also the initial value; it must not be null.
    Parameter( const std::string &name, const std::string &description, ObjectPtr defaultValue,
               const PresetsContainer &presets = PresetsContainer(), bool presetsOnly = false,
               ConstCompoundObjectPtr userData = nullptr );

    const InternedString &internedName() const { return m_name; }
    const std::string &name() const { return m_name.string(); }
    const std::string &description() const { return m_description; }

    virtual const Object *defaultValue() const;
    virtual const PresetsContainer &getPresets() const;
    virtual void setPresets( const PresetsContainer &presets );
    virtual bool presetsOnly() const;

    // Never null; made empty when none was given.
    CompoundObject *userData();
    const CompoundObject *userData() const;

    // Whether `value` is acceptable. The base refuses null ("Value is null.") and, for presets-only
    // parameters, a value equal to no preset ("Value not present in presets."). The reason is written
    // only on failure and only when `reason` is not null.
    virtual bool valueValid( const Object *value, std::string *reason = nullptr ) const;
    // The same test on the current value.
    bool valueValid( std::string *reason = nullptr ) const;
    // Throw Exception with the reason when the current value (or `value`) is not valid.
    void validate() const;
    void validate( const Object *value ) const;

    // Stores the value itself, unvalidated.
    virtual void setValue( ObjectPtr value );
    // Sets the value of the preset of that name (a copy of it); an unknown name throws Exception.
    void setValue( const std::string &presetName );
    // Validates first; an invalid value throws and changes nothing.
    void setValidatedValue( ObjectPtr value );
    virtual Object *getValue();
    virtual const Object *getValue() const;
    // The current value after validate().
    const Object *getValidatedValue() const;
    // The name of the first preset equal to the current value, or "".
    std::string getCurrentPresetName() const;

protected:
    ~Parameter() override;

private:
    InternedString m_name;
    std::string m_description;
    ObjectPtr m_defaultValue;
    ObjectPtr m_value;
    PresetsContainer m_presets;
    bool m_presetsOnly;
    mutable CompoundObjectPtr m_userData;
};

TAVIK_DECLARE_PTR( Parameter )

} // namespace Tavik
