// The base of everything configured by parameters: ops, readers, writers.
#pragma once

#include "Tavik/CompoundParameter.h"
#include "Tavik/Export.h"

namespace Tavik
{

// Pairs a description with one compound of parameters and a user data compound; Op::operate()
// validates those parameters and gathers their values into its operands.
class TAVIK_API Parameterised : public RunTimeTyped
{
public:
    TAVIK_DECLARE_RUNTIMETYPED( Parameterised, ParameterisedTypeId, RunTimeTyped )

    explicit Parameterised( const std::string &description );

    const std::string &description() const { return m_description; }

    // Virtual like the const overload below: overriding only one would give const and non-const
    // callers different parameters.
    virtual CompoundParameter *parameters();
    virtual const CompoundParameter *parameters() const;

    CompoundObject *userData();
    const CompoundObject *userData() const;

protected:
    ~Parameterised() override;

private:
    std::string m_description;
    CompoundParameterPtr m_parameters;
    CompoundObjectPtr m_userData;
};

TAVIK_DECLARE_PTR( Parameterised )

} // namespace Tavik
