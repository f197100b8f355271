// Data holding an ordered map from names to other data: the framework's structured value (file
// metadata, creation parameters, headers). Copying copies the members (an object reached twice is
// copied once); comparison compares their values; storage saves each member as an object.
#pragma once

#include "Tavik/Export.h"
#include "Tavik/TypedData.h"

#include <map>

namespace Tavik
{

typedef std::map<InternedString, DataPtr> CompoundDataMap;

TAVIK_DECLARE_TYPEDDATA( CompoundDataBase, TypedData, CompoundDataMap )

class TAVIK_API CompoundData : public CompoundDataBase
{
public:
    TAVIK_DECLARE_RUNTIMETYPED( CompoundData, CompoundDataTypeId, CompoundDataBase )
    TAVIK_DECLARE_OBJECT_COMMON( CompoundData )

    CompoundData() = default;
    explicit CompoundData( const CompoundDataMap &members ) : CompoundDataBase( members ) {}

    // The member `name` as a T. With `throwExceptions` false: null when it is missing or of another
    // type. With true: Exception "CompoundData has no child named "name"." or
    // "CompoundData child "name" is not of type "T"."
    template <typename T> T *member( const InternedString &name, bool throwExceptions = false )
    {
        return const_cast<T *>( findMember<T>( readable(), name, throwExceptions ) );
    }
    template <typename T> const T *member( const InternedString &name, bool throwExceptions = false ) const
    {
        return findMember<T>( readable(), name, throwExceptions );
    }

    template <typename T, typename Map>
    static const T *findMember( const Map &members, const InternedString &name, bool throwExceptions )
    {
        auto it = members.find( name );
        if ( it == members.end() )
        {
            if ( throwExceptions )
            {
                throwMissingMember( name );
            }
            return nullptr;
        }
        const T *result = runTimeCast<const T>( it->second.get() );
        if ( !result && throwExceptions )
        {
            throwMemberOfWrongType( name, T::staticTypeName() );
        }
        return result;
    }

protected:
    ~CompoundData() override;

private:
    [[noreturn]] static void throwMissingMember( const InternedString &name );
    [[noreturn]] static void throwMemberOfWrongType( const InternedString &name, const char *typeName );
};

TAVIK_DECLARE_PTR( CompoundData )

} // namespace Tavik
