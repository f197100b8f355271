#include "Tavik/Exception.h"

#include "Tavik/RefCounted.h"

namespace Tavik
{

// Out-of-line destructors anchor the vtables in the library.
Exception::~Exception() = default;
InvalidArgumentException::~InvalidArgumentException() = default;
IOException::~IOException() = default;
RefCounted::~RefCounted() = default;

} // namespace Tavik
