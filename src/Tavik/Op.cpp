#include "Tavik/Op.h"

#include "Tavik/ErrorText.h"

namespace Tavik
{

static RunTimeTypedDescription<Op> g_opDescription;

Op::Op( const std::string &description, ParameterPtr resultParameter )
    : Parameterised( description ), m_resultParameter( resultParameter )
{
    if ( !m_resultParameter )
    {
        throw InvalidArgumentException( "Op : the result parameter must not be null." );
    }
}

Op::~Op() = default;

ObjectPtr Op::operate()
{
    CompoundParameter *p = parameters();
    // Each parameter on its own, so that the message names the one that is wrong.
    for ( const auto &parameter : p->orderedParameters() )
    {
        parameter->validate();
    }
    // The operands hold the parameters' own values, uncopied; a snapshot of the map keeps them alive
    // even if doOperation changes parameter values.
    CompoundObjectPtr operands = new CompoundObject;
    operands->members() = static_cast<CompoundObject *>( p->getValue() )->members();
    ObjectPtr result = doOperation( operands.get() );
    std::string reason;
    if ( !m_resultParameter->valueValid( result.get(), &reason ) )
    {
        throw Exception( "Op \"" + std::string( typeName() ) + "\" made an invalid result : " + reason );
    }
    m_resultParameter->setValue( result );
    return result;
}

ObjectPtr Op::operate( const CompoundObject *operands )
{
    if ( operands )
    {
        CompoundObjectPtr values = new CompoundObject;
        values->members() = operands->members();
        parameters()->setValue( values );
    }
    return operate();
}

void Op::throwOperateAsTypeError( const Object *result, const char *expected ) const
{
    throw Exception( errorText( "Op", "the result of \"" + std::string( typeName() ) + "\" is of type \"" +
                                          std::string( result ? result->typeName() : "null" ) + "\", not \"" +
                                          expected + "\"" ) );
}

} // namespace Tavik
