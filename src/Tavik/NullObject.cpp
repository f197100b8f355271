#include "Tavik/NullObject.h"

namespace Tavik
{

static Object::TypeDescription<NullObject> g_nullObjectDescription;

NullObject::~NullObject() = default;

NullObject *NullObject::defaultNullObject()
{
    // Held for the life of the process.
    static NullObjectPtr instance = new NullObject;
    return instance.get();
}

} // namespace Tavik
