// An op that changes the object it is given: doOperation hands the input (or, when "copyInput" is on,
// its copy) to modify() and returns it.
#pragma once

#include "Tavik/Export.h"
#include "Tavik/Op.h"
#include "Tavik/TypedParameter.h"

namespace Tavik
{

class TAVIK_API ModifyOp : public Op
{
public:
    TAVIK_DECLARE_RUNTIMETYPED( ModifyOp, ModifyOpTypeId, Op )

    // Adds the input parameter and then "copyInput" (BoolParameter, default true) to parameters().
    ModifyOp( const std::string &description, ParameterPtr resultParameter, ParameterPtr inputParameter );

    Parameter *inputParameter() { return m_inputParameter.get(); }
    const Parameter *inputParameter() const { return m_inputParameter.get(); }
    BoolParameter *copyParameter() { return m_copyParameter.get(); }
    const BoolParameter *copyParameter() const { return m_copyParameter.get(); }
    // The same parameter under the name that follows "copyInput".
    BoolParameter *copyInputParameter() { return m_copyParameter.get(); }
    const BoolParameter *copyInputParameter() const { return m_copyParameter.get(); }

protected:
    ~ModifyOp() override;

    ObjectPtr doOperation( const CompoundObject *operands ) final;
    virtual void modify( Object *object, const CompoundObject *operands ) = 0;

private:
    ParameterPtr m_inputParameter;
    BoolParameterPtr m_copyParameter;
};

TAVIK_DECLARE_PTR( ModifyOp )

} // namespace Tavik
