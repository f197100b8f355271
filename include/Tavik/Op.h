// An operation configured by parameters: operate() validates every parameter, gathers their values
// into the operands compound, runs doOperation() and checks its result against the result
// parameter, which then holds it.
#pragma once

#include "Tavik/Parameterised.h"

namespace Tavik
{

class Op : public Parameterised
{
public:
    TAVIK_DECLARE_RUNTIMETYPED( Op, OpTypeId, Parameterised )

    Op( const std::string &description, ParameterPtr resultParameter );

    // Throws Exception "Parameter "<name>" has an invalid value : <reason>" for the first invalid
    // parameter, and Exception with the reason when the result is invalid; whatever
    // doOperation throws passes through.
    ObjectPtr operate();
    // Sets each member of `operands` as the value of the parameter of its name first.
    ObjectPtr operate( const CompoundObject *operands );

    Parameter *resultParameter() { return m_resultParameter.get(); }
    const Parameter *resultParameter() const { return m_resultParameter.get(); }

protected:
    ~Op() override;

    virtual ObjectPtr doOperation( const CompoundObject *operands ) = 0;

private:
    ParameterPtr m_resultParameter;
};

TAVIK_DECLARE_PTR( Op )

} // namespace Tavik
