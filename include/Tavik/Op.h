// An operation configured by parameters: operate() validates every parameter, gathers their values
// into the operands compound, runs doOperation() and checks its result against the result
// parameter, which then holds it.
#pragma once

#include "Tavik/Export.h"
#include "Tavik/Object.h"
#include "Tavik/Parameterised.h"

namespace Tavik
{

class TAVIK_API Op : public Parameterised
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

    // operate() for callers that know the result's type: ops whose result parameter admits one type
    // (an image op's ImagePrimitive, a comparison's BoolData) give it typed, without a cast at the
    // call. Throws what operate() throws, and Exception
    // "Op: the result of "<op type>" is of type "<result type>", not "<T's type>"." when the result
    // is of another type ("null" for none).
    template <typename T> boost::intrusive_ptr<T> operateAs();
    template <typename T> boost::intrusive_ptr<T> operateAs( const CompoundObject *operands );

    Parameter *resultParameter() { return m_resultParameter.get(); }
    const Parameter *resultParameter() const { return m_resultParameter.get(); }

protected:
    ~Op() override;

    virtual ObjectPtr doOperation( const CompoundObject *operands ) = 0;

private:
    [[noreturn]] void throwOperateAsTypeError( const Object *result, const char *expected ) const;

    ParameterPtr m_resultParameter;
};

TAVIK_DECLARE_PTR( Op )

template <typename T> boost::intrusive_ptr<T> Op::operateAs()
{
    return operateAs<T>( nullptr );
}

template <typename T> boost::intrusive_ptr<T> Op::operateAs( const CompoundObject *operands )
{
    ObjectPtr result = operands ? operate( operands ) : operate();
    if ( T *typed = runTimeCast<T>( result.get() ) )
    {
        return typed;
    }
    throwOperateAsTypeError( result.get(), T::staticTypeName() );
}

} // namespace Tavik
