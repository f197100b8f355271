// The object that stands for "no value": parameters default to it where any object may follow.
#pragma once

#include "Tavik/Export.h"
#include "Tavik/Object.h"

namespace Tavik
{

class TAVIK_API NullObject : public Object
{
public:
    TAVIK_DECLARE_RUNTIMETYPED( NullObject, NullObjectTypeId, Object )
    TAVIK_DECLARE_OBJECT_COMMON( NullObject )

    NullObject() = default;

    // One shared instance; never modify it.
    static NullObject *defaultNullObject();

protected:
    ~NullObject() override;
};

TAVIK_DECLARE_PTR( NullObject )

} // namespace Tavik
