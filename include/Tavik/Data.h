// The base of objects that hold a value (TypedData and its aliases, CompoundData).
#pragma once

#include "Tavik/Export.h"
#include "Tavik/Object.h"

namespace Tavik
{

class TAVIK_API Data : public Object
{
public:
    TAVIK_DECLARE_RUNTIMETYPED( Data, DataTypeId, Object )
    TAVIK_DECLARE_OBJECT_COMMON( Data )

    // The number of elements held: the length of a vector, 1 for a single value.
    virtual size_t elementCount() const { return 1; }

protected:
    ~Data() override;
};

TAVIK_DECLARE_PTR( Data )

// The element count of `data` (1 for a single value); `data` must not be null.
inline size_t size( const Data *data )
{
    return data->elementCount();
}

} // namespace Tavik
