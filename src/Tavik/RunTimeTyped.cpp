/*
 * Keeps a process-wide table of types, each with an id, a name and a base id, and answers
 * questions about names and inheritance from it. Registration fills two maps that the lookups
 * read, all under one mutex. That mutex is not recursive, so a method holding it must not call
 * another that locks it; inheritsFrom() and derivedTypeIds() are laid out around this.
 */
#include "Tavik/RunTimeTyped.h"

#include "Tavik/Exception.h"

#include <mutex>
#include <string>
#include <unordered_map>

namespace Tavik
{

namespace
{

struct TypeInfo
{
    std::string name;
    TypeId baseId;
};

// Both maps describe the same types and must be changed together while the mutex is held.
struct Registry
{
    std::mutex mutex;
    std::unordered_map<unsigned, TypeInfo> byId;
    std::unordered_map<std::string, TypeId> byName;
};

Registry &registry()
{
    // Made on first use, so classes may register from any static initialiser; never destroyed.
    static Registry *r = new Registry;
    return *r;
}

struct RunTimeTypedRegistration
{
    RunTimeTypedRegistration()
    {
        // The root has InvalidTypeId as its base, which is what ends the walk in inheritsFrom().
        RunTimeTyped::registerType( RunTimeTypedTypeId, "RunTimeTyped", InvalidTypeId );
    }
} g_runTimeTypedRegistration;

} // namespace

RunTimeTyped::~RunTimeTyped() = default;

void RunTimeTyped::registerType( TypeId typeId, const char *typeName, TypeId baseTypeId )
{
    Registry &r = registry();
    std::lock_guard<std::mutex> lock( r.mutex );
    auto it = r.byId.find( typeId );
    if ( it != r.byId.end() )
    {
        // Repeating a registration with the same name and base does nothing; reusing the id with a
        // different name or base throws.
        if ( it->second.name != typeName || it->second.baseId != baseTypeId )
        {
            throw Exception( "RunTimeTyped::registerType : type id " + std::to_string( typeId ) +
                             " is registered already as \"" + it->second.name + "\"" );
        }
        return;
    }
    auto nameIt = r.byName.find( typeName );
    if ( nameIt != r.byName.end() && nameIt->second != typeId )
    {
        throw Exception( std::string( "RunTimeTyped::registerType : type name \"" ) + typeName +
                         "\" is registered already with id " + std::to_string( nameIt->second ) );
    }
    // An entry is not changed or removed once added. typeNameFromTypeId() depends on this, as it
    // returns a pointer into the stored name that is used after the lock is released.
    r.byId[typeId] = TypeInfo{ typeName, baseTypeId };
    r.byName[typeName] = typeId;
}

TypeId RunTimeTyped::typeIdFromTypeName( const char *typeName )
{
    Registry &r = registry();
    std::lock_guard<std::mutex> lock( r.mutex );
    auto it = r.byName.find( typeName );
    // InvalidTypeId stands for an unknown name, so callers have to test for it.
    return it == r.byName.end() ? InvalidTypeId : it->second;
}

const char *RunTimeTyped::typeNameFromTypeId( TypeId typeId )
{
    Registry &r = registry();
    std::lock_guard<std::mutex> lock( r.mutex );
    auto it = r.byId.find( typeId );
    // The strings live as long as the registry, which is never destroyed.
    return it == r.byId.end() ? "" : it->second.name.c_str();
}

TypeId RunTimeTyped::baseTypeId( TypeId typeId )
{
    Registry &r = registry();
    std::lock_guard<std::mutex> lock( r.mutex );
    auto it = r.byId.find( typeId );
    return it == r.byId.end() ? InvalidTypeId : it->second.baseId;
}

bool RunTimeTyped::inheritsFrom( TypeId typeId, TypeId baseTypeId )
{
    // Held for the whole walk, which therefore reads the map directly instead of calling
    // baseTypeId(), where the same thread would lock again.
    Registry &r = registry();
    std::lock_guard<std::mutex> lock( r.mutex );
    // Bounded walk: a registry is a forest, but never trust it to be one.
    for ( size_t depth = 0; depth < 1000; ++depth )
    {
        auto it = r.byId.find( typeId );
        if ( it == r.byId.end() || it->second.baseId == InvalidTypeId )
        {
            return false;
        }
        // Only bases are compared, so a type does not inherit from itself. If C derives from B and
        // B from A, asking whether C inherits from A compares B first, then A.
        if ( it->second.baseId == baseTypeId )
        {
            return true;
        }
        typeId = it->second.baseId;
    }
    return false;
}

bool RunTimeTyped::inheritsFrom( const char *typeName, const char *baseTypeName )
{
    // An unknown base name becomes InvalidTypeId, for which the walk returns false.
    return inheritsFrom( typeIdFromTypeName( typeName ), typeIdFromTypeName( baseTypeName ) );
}

void RunTimeTyped::derivedTypeIds( TypeId baseTypeId, std::vector<TypeId> &ids )
{
    // The ids are gathered first and the lock is released at the end of the block, because
    // inheritsFrom() takes it again for each id.
    std::vector<TypeId> all;
    {
        Registry &r = registry();
        std::lock_guard<std::mutex> lock( r.mutex );
        for ( const auto &entry : r.byId )
        {
            all.push_back( TypeId( entry.first ) );
        }
    }
    // Earlier contents of ids are replaced. The base type itself is left out, and the order
    // follows the hash map, so it must not be relied on.
    ids.clear();
    for ( TypeId id : all )
    {
        if ( inheritsFrom( id, baseTypeId ) )
        {
            ids.push_back( id );
        }
    }
}

} // namespace Tavik
