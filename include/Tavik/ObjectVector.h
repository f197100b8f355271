// An object holding an ordered list of other objects (null entries allowed).
#pragma once

#include "Tavik/Export.h"
#include "Tavik/Object.h"

#include <vector>

namespace Tavik
{

class TAVIK_API ObjectVector : public Object
{
public:
    TAVIK_DECLARE_OBJECT( ObjectVector, ObjectVectorTypeId, Object )

    typedef std::vector<ObjectPtr> MemberContainer;

    ObjectVector() = default;

    MemberContainer &members() { return m_members; }
    const MemberContainer &members() const { return m_members; }

protected:
    ~ObjectVector() override;

private:
    MemberContainer m_members;
};

TAVIK_DECLARE_PTR( ObjectVector )

} // namespace Tavik
