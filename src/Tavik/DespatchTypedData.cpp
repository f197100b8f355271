/*
 * Builds and throws the InvalidArgumentException texts of typed-data despatch: one names the type
 * that went unhandled, the other reports data of no known type.
 */
#include "Tavik/DespatchTypedData.h"

namespace Tavik
{

void DespatchTypedDataExceptionError::throwUnhandled( const char *typeName )
{
    throw InvalidArgumentException( std::string( "Unhandled data of type " ) + typeName +
                                    " encountered by DespatchTypedData" );
}

void DespatchTypedDataExceptionError::throwUnknownTypedData()
{
    throw InvalidArgumentException( "Data supplied is not of a known TypedData type." );
}

} // namespace Tavik
