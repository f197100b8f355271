/*
 * Narrows a parameter to objects that are instances of one of a list of accepted types. Both
 * constructors fill that list, and valueValid() runs the base class checks first, then tries the
 * types in order. The macro uses at the end define further parameter classes, for ObjectVector and
 * CompoundObject values.
 */
#include "Tavik/ObjectParameter.h"

#include "Tavik/TypedObjectParameter.h"

namespace Tavik
{

static RunTimeTypedDescription<ObjectParameter> g_objectParameterDescription;

ObjectParameter::ObjectParameter( const std::string &name, const std::string &description,
                                  ObjectPtr defaultValue, TypeId type, const PresetsContainer &presets,
                                  bool presetsOnly, ConstCompoundObjectPtr userData )
    : Parameter( name, description, defaultValue, presets, presetsOnly, userData ), m_validTypes( 1, type )
{
}

ObjectParameter::ObjectParameter( const std::string &name, const std::string &description,
                                  ObjectPtr defaultValue, const TypeId *types,
                                  const PresetsContainer &presets, bool presetsOnly,
                                  ConstCompoundObjectPtr userData )
    : Parameter( name, description, defaultValue, presets, presetsOnly, userData )
{
    // The array carries no length, so InvalidTypeId has to end it. A null pointer or an immediate
    // end leaves the list empty, and valueValid() then refuses every value.
    for ( ; types && *types != InvalidTypeId; ++types )
    {
        m_validTypes.push_back( *types );
    }
}

ObjectParameter::~ObjectParameter() = default;

bool ObjectParameter::valueValid( const Object *value, std::string *reason ) const
{
    // Must come first: the base check refuses null, and the loop below dereferences value.
    if ( !Parameter::valueValid( value, reason ) )
    {
        return false;
    }
    for ( TypeId type : m_validTypes )
    {
        if ( value->isInstanceOf( type ) )
        {
            return true;
        }
    }
    if ( reason )
    {
        std::string names;
        for ( size_t i = 0; i < m_validTypes.size(); ++i )
        {
            if ( i )
            {
                names += " or ";
            }
            const char *n = RunTimeTyped::typeNameFromTypeId( m_validTypes[i] );
            // An id without a registered name is shown as its number. The temporary behind c_str()
            // lives until this whole expression ends.
            names += std::string( "\"" ) + ( *n ? n : std::to_string( m_validTypes[i] ).c_str() ) + "\"";
        }
        *reason = "Object is not of type " + names + ".";
    }
    return false;
}

} // namespace Tavik

TAVIK_DEFINE_TYPEDOBJECTPARAMETER( Tavik::ObjectVector, Tavik::ObjectVectorParameterTypeId,
                                   "ObjectVectorParameter" )
TAVIK_DEFINE_TYPEDOBJECTPARAMETER( Tavik::CompoundObject, Tavik::CompoundObjectParameterTypeId,
                                   "CompoundObjectParameter" )
