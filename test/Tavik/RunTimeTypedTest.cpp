/*
 * Pins down the type registry and the queries built on it, from static lookups by id or name to
 * checks on live objects. The first test compares table rows with the registry, the second walks
 * the base chain of one object, and the third casts along such a chain. The last test tries
 * conflicting registrations against a type that must already be registered when the test starts.
 */
#include "Tavik/Tavik.h"

#include <gtest/gtest.h>

using namespace Tavik;

TEST( RunTimeTypedTest, RegistryKnowsNamesIdsAndBases )
{
    struct Case
    {
        TypeId id;
        const char *name;
        TypeId base;
    };
    // Bases are the immediate parents, so V3fVectorData names V3fVectorDataBase here and not Data,
    // which is two steps up.
    const Case cases[] = {
        { FloatVectorDataTypeId, "FloatVectorData", DataTypeId },
        { V3fVectorDataTypeId, "V3fVectorData", V3fVectorDataBaseTypeId },
        { V3fVectorDataBaseTypeId, "V3fVectorDataBase", DataTypeId },
        { CompoundDataTypeId, "CompoundData", CompoundDataBaseTypeId },
        { BlindDataHolderTypeId, "BlindDataHolder", ObjectTypeId },
        { ObjectParameterTypeId, "ObjectParameter", ParameterTypeId },
        { ParameterTypeId, "Parameter", RunTimeTypedTypeId },
        { ModifyOpTypeId, "ModifyOp", OpTypeId },
        { ReaderTypeId, "Reader", OpTypeId },
        { WriterTypeId, "Writer", OpTypeId },
        { IntParameterTypeId, "IntParameter", ParameterTypeId },
        { ObjectVectorParameterTypeId, "ObjectVectorParameter", ObjectParameterTypeId },
    };
    for( const Case &c : cases )
    {
        SCOPED_TRACE( c.name );
        EXPECT_STREQ( RunTimeTyped::typeNameFromTypeId( c.id ), c.name );
        EXPECT_EQ( RunTimeTyped::typeIdFromTypeName( c.name ), c.id );
        EXPECT_EQ( RunTimeTyped::baseTypeId( c.id ), c.base );
    }
    // Unknown lookups return sentinels and do not throw: InvalidTypeId for a name, an empty string
    // and not null for an id.
    EXPECT_EQ( RunTimeTyped::typeIdFromTypeName( "NoSuchType" ), InvalidTypeId );
    EXPECT_STREQ( RunTimeTyped::typeNameFromTypeId( TypeId( 99999 ) ), "" );
}

TEST( RunTimeTypedTest, InstanceAndInheritanceQueriesFollowTheBases )
{
    V3fVectorDataPtr v = new V3fVectorData;
    EXPECT_EQ( v->typeId(), V3fVectorDataTypeId );
    EXPECT_STREQ( v->typeName(), "V3fVectorData" );
    for( TypeId t : { V3fVectorDataTypeId, V3fVectorDataBaseTypeId, DataTypeId, ObjectTypeId, RunTimeTypedTypeId } )
    {
        EXPECT_TRUE( v->isInstanceOf( t ) ) << t;
    }
    for( const char *n : { "V3fVectorData", "V3fVectorDataBase", "Data", "Object", "RunTimeTyped" } )
    {
        EXPECT_TRUE( v->isInstanceOf( n ) ) << n;
    }
    EXPECT_FALSE( v->isInstanceOf( FloatVectorDataTypeId ) );
    EXPECT_FALSE( v->isInstanceOf( "FloatVectorData" ) );

    EXPECT_TRUE( V3fVectorData::inheritsFrom( DataTypeId ) );
    EXPECT_TRUE( V3fVectorData::inheritsFrom( "Object" ) );
    // inheritsFrom is strict, so a type does not inherit from itself, whereas isInstanceOf above
    // accepts the object's own type.
    EXPECT_FALSE( V3fVectorData::inheritsFrom( V3fVectorDataTypeId ) );
    // Crosses more than one link: the table above gives Op as ModifyOp's immediate base, so the
    // query has to climb on from there.
    EXPECT_TRUE( RunTimeTyped::inheritsFrom( ModifyOpTypeId, ParameterisedTypeId ) );
    EXPECT_FALSE( RunTimeTyped::inheritsFrom( ParameterisedTypeId, ModifyOpTypeId ) );
    EXPECT_TRUE( RunTimeTyped::inheritsFrom( "IntParameter", "Parameter" ) );
}

TEST( RunTimeTypedTest, RunTimeCastChecksTheType )
{
    ObjectPtr o = new FloatVectorData;
    EXPECT_EQ( runTimeCast<FloatVectorData>( o ).get(), o.get() );
    EXPECT_EQ( runTimeCast<Data>( o.get() ), o.get() );
    EXPECT_FALSE( runTimeCast<IntVectorData>( o ) );
    EXPECT_FALSE( runTimeCast<CompoundObject>( o.get() ) );
    const Object *nothing = nullptr;
    // Null in gives null out, so callers need no check before casting.
    EXPECT_FALSE( runTimeCast<const Data>( nothing ) );
}

TEST( RunTimeTypedTest, RegisteringAnIdAgainUnderAnotherNameFails )
{
    EXPECT_THROW( RunTimeTyped::registerType( FloatVectorDataTypeId, "SomethingElse", DataTypeId ), Exception );
    EXPECT_THROW( RunTimeTyped::registerType( TypeId( 99998 ), "FloatVectorData", DataTypeId ), Exception );
    // Repeating an identical registration is accepted; a clash needs the same id with another
    // name, or the same name with another id.
    EXPECT_NO_THROW( RunTimeTyped::registerType( FloatVectorDataTypeId, "FloatVectorData", DataTypeId ) );
}
