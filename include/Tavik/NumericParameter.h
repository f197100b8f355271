// A parameter holding one number (IntData, FloatData or DoubleData) within inclusive limits. The
// default limits are the type's whole finite range, so NaN and infinities are refused.
#pragma once

#include "Tavik/Export.h"
#include "Tavik/Parameter.h"
#include "Tavik/SimpleTypedData.h"

#include <limits>

namespace Tavik
{

template <typename T> class TAVIK_API NumericParameter : public Parameter
{
public:
    typedef T ValueType;
    typedef TypedData<T> ObjectType;
    typedef std::pair<std::string, T> Preset;
    typedef std::vector<Preset> PresetsContainer;

    NumericParameter( const std::string &name, const std::string &description, T defaultValue = T(),
                      T minValue = std::numeric_limits<T>::lowest(),
                      T maxValue = std::numeric_limits<T>::max(),
                      const PresetsContainer &presets = PresetsContainer(), bool presetsOnly = false,
                      ConstCompoundObjectPtr userData = nullptr );
    // The preset form: only the presets are allowed.
    NumericParameter( const std::string &name, const std::string &description, T defaultValue,
                      const PresetsContainer &presets, ConstCompoundObjectPtr userData = nullptr );

    TypeId typeId() const override { return staticTypeId(); }
    const char *typeName() const override { return staticTypeName(); }
    bool isInstanceOf( TypeId typeId ) const override
    {
        return typeId == staticTypeId() || Parameter::isInstanceOf( typeId );
    }
    bool isInstanceOf( const char *typeName ) const override
    {
        return !std::strcmp( typeName, staticTypeName() ) || Parameter::isInstanceOf( typeName );
    }
    static TypeId staticTypeId();
    static const char *staticTypeName();
    static TypeId baseTypeId() { return Parameter::staticTypeId(); }
    static const char *baseTypeName() { return Parameter::staticTypeName(); }
    static bool inheritsFrom( TypeId typeId )
    {
        return typeId == Parameter::staticTypeId() || Parameter::inheritsFrom( typeId );
    }
    static bool inheritsFrom( const char *typeName )
    {
        return !std::strcmp( typeName, Parameter::staticTypeName() ) || Parameter::inheritsFrom( typeName );
    }

    bool hasMinValue() const { return m_min != std::numeric_limits<T>::lowest(); }
    T minValue() const { return m_min; }
    bool hasMaxValue() const { return m_max != std::numeric_limits<T>::max(); }
    T maxValue() const { return m_max; }

    // Adds to the base test: the value must be an ObjectType ("Value is not of type "X".") within
    // the limits ("Value is not in range.").
    using Parameter::valueValid;
    bool valueValid( const Object *value, std::string *reason = nullptr ) const override;

    T numericDefaultValue() const;
    // Throws Exception when the value is not an ObjectType.
    T getNumericValue() const;
    void setNumericValue( T value );
    T getTypedValue() const { return getNumericValue(); }
    void setTypedValue( T value ) { setNumericValue( value ); }

protected:
    ~NumericParameter() override;

private:
    T m_min;
    T m_max;
};

} // namespace Tavik

#define TAVIK_DECLARE_NUMERICPARAMETER( TYPENAME, T )                                                        \
    typedef ::Tavik::NumericParameter<T> TYPENAME;                                                           \
    TAVIK_DECLARE_PTR( TYPENAME )                                                                            \
    template <>::Tavik::TypeId NumericParameter<T>::staticTypeId();                                          \
    template <> const char *NumericParameter<T>::staticTypeName();                                           \
    extern template class NumericParameter<T>;

namespace Tavik
{
TAVIK_DECLARE_NUMERICPARAMETER( IntParameter, int )
TAVIK_DECLARE_NUMERICPARAMETER( FloatParameter, float )
TAVIK_DECLARE_NUMERICPARAMETER( DoubleParameter, double )
} // namespace Tavik
