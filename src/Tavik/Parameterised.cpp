/*
 * Gives derived classes a description, a root CompoundParameter and a user data object, the latter
 * two created in the constructor and handed out as plain pointers that the instance still owns.
 */
#include "Tavik/Parameterised.h"

namespace Tavik
{

static RunTimeTypedDescription<Parameterised> g_parameterisedDescription;

Parameterised::Parameterised( const std::string &description )
    : m_description( description ), m_parameters( new CompoundParameter ), m_userData( new CompoundObject )
{
}

Parameterised::~Parameterised() = default;

CompoundParameter *Parameterised::parameters()
{
    return m_parameters.get();
}

const CompoundParameter *Parameterised::parameters() const
{
    return m_parameters.get();
}

CompoundObject *Parameterised::userData()
{
    return m_userData.get();
}

const CompoundObject *Parameterised::userData() const
{
    return m_userData.get();
}

} // namespace Tavik
