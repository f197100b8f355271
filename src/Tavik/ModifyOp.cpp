/*
 * Runs an operation that changes its input object, by default on a copy. The constructor publishes
 * the input and the copy flag as parameters; doOperation then looks both up among the operands,
 * hands the copy or the original to modify() and returns that same object.
 */
#include "Tavik/ModifyOp.h"

namespace Tavik
{

static RunTimeTypedDescription<ModifyOp> g_modifyOpDescription;

ModifyOp::ModifyOp( const std::string &description, ParameterPtr resultParameter,
                    ParameterPtr inputParameter )
    : Op( description, resultParameter ), m_inputParameter( inputParameter ),
      m_copyParameter(
          new BoolParameter( "copyInput",
                             "When this is on the input is copied before being modified. When off the "
                             "input is modified in place.",
                             true ) )
{
    parameters()->addParameter( m_inputParameter );
    parameters()->addParameter( m_copyParameter );
}

ModifyOp::~ModifyOp() = default;

ObjectPtr ModifyOp::doOperation( const CompoundObject *operands )
{
    ObjectPtr object = operands->members().at( m_inputParameter->internedName() );
    const BoolData *copy = operands->member<BoolData>( m_copyParameter->internedName() );
    // A null flag counts as on; only an explicit false modifies in place.
    if ( !copy || copy->readable() )
    {
        object = object->copy();
    }
    modify( object.get(), operands );
    return object;
}

} // namespace Tavik
