// An object holding an ordered map from names to other objects: op operands, lens model settings,
// the results of analysis ops.
#pragma once

#include "Tavik/CompoundData.h"
#include "Tavik/Export.h"
#include "Tavik/Object.h"

#include <map>

namespace Tavik
{

class TAVIK_API CompoundObject : public Object
{
public:
    TAVIK_DECLARE_OBJECT( CompoundObject, CompoundObjectTypeId, Object )

    typedef std::map<InternedString, ObjectPtr> ObjectMap;

    CompoundObject() = default;

    ObjectMap &members() { return m_members; }
    const ObjectMap &members() const { return m_members; }

    // As CompoundData::member, with the same texts.
    template <typename T> T *member( const InternedString &name, bool throwExceptions = false )
    {
        return const_cast<T *>( CompoundData::findMember<T>( m_members, name, throwExceptions ) );
    }
    template <typename T> const T *member( const InternedString &name, bool throwExceptions = false ) const
    {
        return CompoundData::findMember<T>( m_members, name, throwExceptions );
    }

protected:
    ~CompoundObject() override;

private:
    ObjectMap m_members;
};

TAVIK_DECLARE_PTR( CompoundObject )

} // namespace Tavik
