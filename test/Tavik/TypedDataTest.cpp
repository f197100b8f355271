/*
 * Tests the data objects as values: copying, comparing, hashing, sizing, creating them by name or
 * id, and calling a functor with their concrete type. Two kinds of copy run through the tests.
 * Vector data shares its storage with a copy until one side calls writable(), while containers
 * copy their members into new objects. Errors are checked by their full text, so a changed message
 * breaks a test here. The last tests cover storage sized without filling it, whose elements have
 * to be written before they are read.
 */
#include "Tavik/Tavik.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace Tavik;
using namespace Imath;

// Follows one buffer through its life: owned by a alone, shared with b after the copy, and owned
// by a alone again once b has been written to.
TEST( TypedDataTest, CopiesShareStorageUntilWritten )
{
    FloatVectorDataPtr a = new FloatVectorData( std::vector<float>( 1000, 1.5f ) );
    EXPECT_FALSE( a->storageShared() );
    FloatVectorDataPtr b = a->copy();
    EXPECT_TRUE( b->sharesStorageWith( a.get() ) );
    EXPECT_TRUE( a->storageShared() );
    EXPECT_EQ( b->readable().data(), a->readable().data() );

    // Asking for writable access on shared storage gives b a buffer of its own first, so the new
    // value never reaches a.
    b->writable()[3] = 2.0f;
    EXPECT_FALSE( b->sharesStorageWith( a.get() ) );
    EXPECT_FALSE( a->storageShared() );
    EXPECT_FALSE( b->storageShared() );
    EXPECT_EQ( a->readable()[3], 1.5f );
    EXPECT_EQ( b->readable()[3], 2.0f );

    // An unshared value is written in place.
    const float *before = a->readable().data();
    // After the split a is the only owner again, so the address must not change.
    a->writable()[0] = 7.0f;
    EXPECT_EQ( a->readable().data(), before );
}

TEST( TypedDataTest, EqualityAndHashFollowTypeAndValue )
{
    FloatVectorDataPtr a = new FloatVectorData( { 1, 2, 3 } );
    FloatVectorDataPtr b = new FloatVectorData( { 1, 2, 3 } );
    FloatVectorDataPtr c = new FloatVectorData( { 1, 2, 4 } );
    // The same numbers in another element type: neither equality nor the hash may treat them as
    // the same value.
    DoubleVectorDataPtr d = new DoubleVectorData( { 1, 2, 3 } );
    EXPECT_TRUE( a->isEqualTo( b.get() ) );
    EXPECT_TRUE( *a == *b );
    EXPECT_FALSE( a->isEqualTo( c.get() ) );
    EXPECT_TRUE( a->isNotEqualTo( c.get() ) );
    EXPECT_FALSE( a->isEqualTo( d.get() ) );
    // Comparing with null is allowed and gives false.
    EXPECT_FALSE( a->isEqualTo( nullptr ) );

    EXPECT_EQ( a->hash(), b->hash() );
    EXPECT_NE( a->hash(), c->hash() );
    EXPECT_NE( a->hash(), d->hash() );
    EXPECT_EQ( a->hash().toString().size(), 32u );

    // Geometric data compares and hashes its interpretation too.
    V3fDataPtr p = new V3fData( V3f( 1, 2, 3 ), GeometricData::Point );
    V3fDataPtr n = new V3fData( V3f( 1, 2, 3 ), GeometricData::Normal );
    EXPECT_FALSE( p->isEqualTo( n.get() ) );
    EXPECT_NE( p->hash(), n->hash() );
    // Once the interpretation matches, nothing else tells the two apart, which shows that it alone
    // caused the difference above.
    n->setInterpretation( GeometricData::Point );
    EXPECT_TRUE( p->isEqualTo( n.get() ) );
    EXPECT_EQ( p->copy()->getInterpretation(), GeometricData::Point );
}

TEST( TypedDataTest, ElementCountAndMemoryUsage )
{
    // The smart pointer temporary owns the new object until the end of the full expression, so the
    // raw pointer passed to size() stays valid and nothing leaks.
    EXPECT_EQ( size( FloatDataPtr( new FloatData( 2.0f ) ).get() ), 1u );
    EXPECT_EQ( size( IntVectorDataPtr( new IntVectorData( std::vector<int>( 17 ) ) ).get() ), 17u );
    EXPECT_EQ( size( StringVectorDataPtr( new StringVectorData( { "a", "b" } ) ).get() ), 2u );

    FloatVectorDataPtr big = new FloatVectorData( std::vector<float>( 100000 ) );
    // 100000 floats of 4 bytes each make 400000; the bound is a lower one because the object
    // itself may add to it.
    EXPECT_GE( big->memoryUsage(), 400000u );
    // Shared storage is counted once.
    CompoundDataPtr c = new CompoundData;
    c->writable()["a"] = big;
    // The copy is a second object on the same storage. Counting that storage for each member would
    // give at least 800000, so a total below that shows it was counted once.
    c->writable()["b"] = big->copy();
    EXPECT_LT( c->memoryUsage(), 2 * 400000u );
}

// Goes from name to object and back: the created object must report the name it was asked for, its
// id must create the same type again, and a default object must equal its own copy. A new data
// type needs its name added to this list to be covered.
TEST( TypedDataTest, FactoryMakesEveryAlias )
{
    const char *names[] = { "BoolData",         "FloatData",        "DoubleData",        "HalfData",
                            "IntData",          "UIntData",         "CharData",          "UCharData",
                            "ShortData",        "UShortData",       "Int64Data",         "UInt64Data",
                            "StringData",       "V2iData",          "V3iData",           "V2fData",
                            "V3fData",          "V2dData",          "V3dData",           "Box2iData",
                            "Box2fData",        "Box2dData",        "Box3fData",         "M33fData",
                            "M33dData",         "M44fData",         "M44dData",          "Color3fData",
                            "Color4fData",      "TimeCodeData",     "FloatVectorData",   "DoubleVectorData",
                            "HalfVectorData",   "IntVectorData",    "UIntVectorData",    "CharVectorData",
                            "UCharVectorData",  "ShortVectorData",  "UShortVectorData",  "Int64VectorData",
                            "UInt64VectorData", "BoolVectorData",   "StringVectorData",  "V2iVectorData",
                            "V3iVectorData",    "V2fVectorData",    "V3fVectorData",     "V2dVectorData",
                            "V3dVectorData",    "M44fVectorData",   "Color3fVectorData", "Color4fVectorData",
                            "Box2iVectorData",  "CompoundData",     "CompoundObject",    "ObjectVector",
                            "NullObject",       "BlindDataHolder" };
    for( const char *name : names )
    {
        ObjectPtr o = Object::create( name );
        // Fatal, since the lines below dereference the pointer.
        ASSERT_TRUE( o ) << name;
        EXPECT_STREQ( o->typeName(), name );
        EXPECT_EQ( Object::create( o->typeId() )->typeId(), o->typeId() );
        EXPECT_TRUE( o->isEqualTo( o->copy().get() ) ) << name;
    }
    try
    {
        Object::create( "NoSuchThing" );
        // Reached only if create() returns instead of throwing. FAIL returns from the test and
        // throws no Exception, so the handler below cannot hide it.
        FAIL();
    }
    catch( const Exception &e )
    {
        EXPECT_STREQ( e.what(), "Type \"NoSuchThing\" is not a registered Object type." );
    }
    try
    {
        // Lookup by id has a message of its own, which gives the number because there is no name
        // to show.
        Object::create( TypeId( 99997 ) );
        FAIL();
    }
    catch( const Exception &e )
    {
        EXPECT_STREQ( e.what(), "Type 99997 is not a registered Object type." );
    }
}

// Without the second argument, member() answers null both for a missing name and for a wrong type.
// Passing true turns each case into an exception, and the text tells the two apart.
TEST( TypedDataTest, CompoundMembersLookupAndTexts )
{
    CompoundDataPtr c = new CompoundData;
    c->writable()["f"] = new FloatData( 1.0f );
    EXPECT_EQ( c->member<FloatData>( "f" )->readable(), 1.0f );
    EXPECT_FALSE( c->member<IntData>( "f" ) );
    EXPECT_FALSE( c->member<FloatData>( "missing" ) );

    try
    {
        c->member<FloatData>( "missing", true );
        FAIL();
    }
    catch( const Exception &e )
    {
        EXPECT_STREQ( e.what(), "CompoundData has no child named \"missing\"." );
    }
    try
    {
        c->member<IntData>( "f", true );
        FAIL();
    }
    catch( const Exception &e )
    {
        // The type named in the message is the one that was asked for, not the FloatData that is
        // stored there.
        EXPECT_STREQ( e.what(), "CompoundData child \"f\" is not of type \"IntData\"." );
    }

    CompoundObjectPtr o = new CompoundObject;
    o->members()["x"] = new IntData( 3 );
    EXPECT_EQ( o->member<IntData>( "x" )->readable(), 3 );
    // The first call fails on the type, as x holds an IntData, and the second on the name.
    EXPECT_THROW( o->member<FloatData>( "x", true ), Exception );
    EXPECT_THROW( o->member<FloatData>( "y", true ), Exception );
}

// A deep copy must repeat the shape of the original: members that were one object before are one
// object in the copy, but a new one.
TEST( TypedDataTest, DeepCopiesKeepSharingWithinOneCopy )
{
    FloatVectorDataPtr shared = new FloatVectorData( { 1, 2 } );
    CompoundObjectPtr o = new CompoundObject;
    o->members()["a"] = shared;
    o->members()["b"] = shared;
    ObjectVectorPtr list = new ObjectVector;
    // The same object goes in a third time, one level deeper, to show that the sharing is tracked
    // across nested containers and not just within one.
    list->members().push_back( shared );
    // A null entry must survive copying, comparing and hashing.
    list->members().push_back( nullptr );
    o->members()["list"] = list;

    CompoundObjectPtr c = o->copy();
    EXPECT_TRUE( c->isEqualTo( o.get() ) );
    EXPECT_EQ( c->hash(), o->hash() );
    // Together with the next two checks: the copy holds a new object, and its three places all
    // point to that one.
    EXPECT_NE( c->members()["a"].get(), shared.get() );
    EXPECT_EQ( c->members()["a"].get(), c->members()["b"].get() );
    EXPECT_EQ( c->member<ObjectVector>( "list" )->members()[0].get(), c->members()["a"].get() );
    EXPECT_FALSE( c->member<ObjectVector>( "list" )->members()[1] );

    // Compound data copies its members rather than sharing them.
    CompoundDataPtr d = new CompoundData;
    d->writable()["v"] = new IntVectorData( { 1 } );
    CompoundDataPtr dc = d->copy();
    EXPECT_NE( dc->readable().at( "v" ).get(), d->readable().at( "v" ).get() );
    // The write goes through the copied member, and d must still read 1 afterwards; a member
    // shared by pointer would show the 2 in both.
    dc->member<IntVectorData>( "v" )->writable()[0] = 2;
    EXPECT_EQ( d->member<IntVectorData>( "v" )->readable()[0], 1 );
    EXPECT_FALSE( dc->isEqualTo( d.get() ) );
}

// Two fresh holders start out equal, so the single entry added to one of them is what changes both
// equality and hash.
TEST( TypedDataTest, BlindDataTakesPartInEqualityHashAndCopy )
{
    BlindDataHolderPtr a = new BlindDataHolder;
    BlindDataHolderPtr b = new BlindDataHolder;
    EXPECT_TRUE( a->isEqualTo( b.get() ) );
    a->blindData()->writable()["artist"] = new StringData( "me" );
    EXPECT_FALSE( a->isEqualTo( b.get() ) );
    EXPECT_NE( a->hash(), b->hash() );
    BlindDataHolderPtr c = a->copy();
    EXPECT_TRUE( c->isEqualTo( a.get() ) );
    // Compares the pointers, not the contents: the copy has its own blind data, so editing one
    // holder leaves the other alone.
    EXPECT_NE( c->blindData(), a->blindData() );
}

namespace
{

// A functor for despatchTypedData. The call operator is a template, so one body serves each vector
// type whose elements convert to double; ReturnType names what it gives back.
struct SumOf
{
    typedef double ReturnType;
    template<typename T>
    double operator()( const T *data )
    {
        double s = 0;
        for( const auto &v : data->readable() )
        {
            s += double( v );
        }
        return s;
    }
};

} // namespace

TEST( TypedDataTest, DespatchCallsWithTheConcreteTypeOrReportsIt )
{
    SumOf sum;
    DataPtr ints = new IntVectorData( { 1, 2, 3 } );
    DataPtr halves = new HalfVectorData( { half( 0.5f ), half( 0.25f ) } );
    // The extra parentheses keep the preprocessor from splitting the macro argument at the commas
    // between the template arguments.
    EXPECT_EQ( ( despatchTypedData<SumOf, TypeTraits::IsNumericVectorTypedData, DespatchTypedDataExceptionError>(
                   ints.get(), sum ) ),
               6.0 );
    // Both values and their sum are exact in binary, so an exact comparison is sound.
    EXPECT_EQ( ( despatchTypedData<SumOf, TypeTraits::IsNumericVectorTypedData, DespatchTypedDataExceptionError>(
                   halves.get(), sum ) ),
               0.75 );

    DataPtr strings = new StringVectorData( { "a" } );
    try
    {
        // The trait has to keep SumOf away from strings at compile time, since double( v ) would
        // not compile for them. At run time the error handler then reports the concrete type.
        despatchTypedData<SumOf, TypeTraits::IsNumericVectorTypedData, DespatchTypedDataExceptionError>( strings.get(),
                                                                                                       sum );
        FAIL();
    }
    catch( const InvalidArgumentException &e )
    {
        EXPECT_STREQ( e.what(), "Unhandled data of type StringVectorData encountered by DespatchTypedData" );
    }

    EXPECT_TRUE( despatchTraitsTest<TypeTraits::IsNumericVectorTypedData>( ints.get() ) );
    EXPECT_FALSE( despatchTraitsTest<TypeTraits::IsNumericVectorTypedData>( strings.get() ) );
    // A single float is numeric but not a vector, so the trait must turn it down, as it does the
    // compound on the next line.
    EXPECT_FALSE( despatchTraitsTest<TypeTraits::IsNumericVectorTypedData>( DataPtr( new FloatData ).get() ) );
    EXPECT_FALSE( despatchTraitsTest<TypeTraits::IsNumericVectorTypedData>( DataPtr( new CompoundData ).get() ) );
}

namespace
{

// Data of no typed data class.
class OpaqueData : public Data
{
public:
    // The class has a run-time type of its own but no value and no readable(), which leaves
    // despatch no concrete typed data to match it with.
    TAVIK_DECLARE_RUNTIMETYPED( OpaqueData, 99990, Data )
};

} // namespace

// Data of a known type that fails the trait gives false, as the strings did above. Data of an
// unknown type is an error instead, so the caller cannot mistake one for the other.
TEST( TypedDataTest, DespatchOfUnknownDataThrows )
{
    boost::intrusive_ptr<OpaqueData> opaque = new OpaqueData;
    try
    {
        despatchTraitsTest<TypeTraits::IsNumericVectorTypedData>( opaque.get() );
        FAIL();
    }
    catch( const InvalidArgumentException &e )
    {
        EXPECT_STREQ( e.what(), "Data supplied is not of a known TypedData type." );
    }
}

TEST( TypedDataTest, ScaledConversionAndBoxIntersection )
{
    EXPECT_EQ( ( ScaledDataConversion<unsigned char, float>()( 255 ) ), 1.0f );
    EXPECT_EQ( ( ScaledDataConversion<unsigned short, float>()( 0 ) ), 0.0f );
    // 51 / 255 is 0.2, which has no exact binary form, so this check allows for rounding while its
    // neighbours compare exactly.
    EXPECT_FLOAT_EQ( ( ScaledDataConversion<unsigned char, float>()( 51 ) ), 0.2f );
    // Between floating point types the value is converted without scaling.
    EXPECT_EQ( ( ScaledDataConversion<double, float>()( 0.25 ) ), 0.25f );

    const Box2i a( V2i( 0, 0 ), V2i( 9, 9 ) );
    // The result takes the larger of the minimums, (5, 0), and the smaller of the maximums, (9,
    // 4).
    EXPECT_EQ( boxIntersection( a, Box2i( V2i( 5, -3 ), V2i( 20, 4 ) ) ), Box2i( V2i( 5, 0 ), V2i( 9, 4 ) ) );
    // Bounds are inclusive, so a box ending at x = 9 and one starting at x = 10 touch but share no
    // pixel. The result is the inverted box, with the largest int as its minimum and the smallest
    // as its maximum.
    const Box2i none = boxIntersection( a, Box2i( V2i( 10, 0 ), V2i( 20, 4 ) ) );
    EXPECT_EQ( none.min, V2i( 2147483647 ) );
    // Written as a subtraction because 2147483648 does not fit an int, so negating it directly
    // would not give an int constant.
    EXPECT_EQ( none.max, V2i( -2147483647 - 1 ) );
    // Both ends count, so 0 to 9 is 10 pixels each way and 10 * 10 = 100.
    EXPECT_EQ( boxPixelCount( a ), 100u );
    EXPECT_EQ( boxPixelCount( none ), 0u );
    // The width is 2^32 and the height 2, giving 2^33. Working out the width in 32 bits would wrap
    // it to 0.
    EXPECT_EQ( boxPixelCount( Box2i( V2i( -2147483647 - 1, 0 ), V2i( 2147483647, 1 ) ) ), uint64_t( 1 ) << 33 );
    // The true count of 2^32 * 2^32 = 2^64 is one more than 64 bits can hold, so the result stops
    // at the largest value instead of wrapping to 0.
    EXPECT_EQ( boxPixelCount( Box2i( V2i( -2147483647 - 1 ), V2i( 2147483647 ) ) ), UINT64_MAX );
}

TEST( TypedDataTest, UninitialisedSizingKeepsOldValuesAndTheVectorWhole )
{
    // Growing from empty allocates exactly the size asked for.
    std::vector<float> v = uninitialisedVector<float>( 1000 );
    EXPECT_EQ( v.size(), 1000u );
    EXPECT_EQ( v.capacity(), 1000u );
    // Writes each element before any is read, since their contents are unspecified until then.
    for ( size_t i = 0; i < v.size(); ++i )
    {
        v[i] = float( i );
    }

    // Growing keeps the values written so far.
    resizeUninitialised( v, 5000 );
    ASSERT_EQ( v.size(), 5000u );
    EXPECT_EQ( v.capacity(), 5000u );
    // Only the first 1000 values are defined here; the 4000 added by growing have not been written
    // and must not be compared.
    for ( size_t i = 0; i < 1000; ++i )
    {
        ASSERT_EQ( v[i], float( i ) ) << i;
    }

    // Shrinking and growing again within the capacity keep the memory and the leading values.
    const float *data = v.data();
    resizeUninitialised( v, 10 );
    EXPECT_EQ( v.size(), 10u );
    EXPECT_EQ( v.data(), data );
    // 4000 fits the capacity of 5000 left from before, so no new buffer is needed and the address
    // holds.
    resizeUninitialised( v, 4000 );
    EXPECT_EQ( v.size(), 4000u );
    EXPECT_EQ( v.data(), data );
    // Index 9 is the last one to survive the cut to 10 elements; from index 10 on, nothing is
    // promised after growing again.
    EXPECT_EQ( v[9], 9.0f );

    // The vector stays an ordinary one: it grows, copies and frees as any other (the sanitizers check
    // that its memory is freed as it was allocated).
    v.push_back( 42.0f );
    EXPECT_EQ( v.size(), 4001u );
    EXPECT_EQ( v.back(), 42.0f );
    EXPECT_EQ( v[9], 9.0f );
    std::vector<float> copy = v;
    EXPECT_EQ( copy[5], 5.0f );
    // Empties the vector and asks it to give up its buffer, so that the resize to 0 also meets a
    // vector that may own no memory.
    v.clear();
    v.shrink_to_fit();
    resizeUninitialised( v, 0 );
    EXPECT_TRUE( v.empty() );

    // A size no vector can hold fails as resize does and leaves the vector as it was.
    std::vector<double> d = { 1.0, 2.0 };
    // One past max_size() must be refused before anything is changed, which the next check
    // confirms through the two old values.
    EXPECT_THROW( resizeUninitialised( d, d.max_size() + 1 ), std::length_error );
    EXPECT_EQ( d, std::vector<double>( { 1.0, 2.0 } ) );
}

// Whether `new T( size, uninitialised )` compiles (the data's destructor is not public, so
// std::is_constructible cannot tell).
template <typename T, typename = void> struct MakesUninitialised : std::false_type
{
};
// Chosen when the new expression is valid: the cast to void makes its type match the default
// argument of the primary template. If it is not valid, substitution fails quietly and the false
// case remains. Inside decltype nothing is evaluated, so no object is created.
template <typename T>
struct MakesUninitialised<T, decltype( (void)new T( size_t( 1 ), uninitialised ) )> : std::true_type
{
};

TEST( TypedDataTest, UninitialisedConstructorSizesUnsharedStorage )
{
    HalfVectorDataPtr h = new HalfVectorData( 777, uninitialised );
    EXPECT_EQ( h->readable().size(), 777u );
    EXPECT_EQ( h->elementCount(), 777u );
    EXPECT_FALSE( h->storageShared() );
    // Writing it in place does not copy it.
    const half *before = h->readable().data();
    // writable() is called twice, and both iterators must come from the same buffer; that holds
    // because the storage is not shared and so is not replaced between the calls.
    std::fill( h->writable().begin(), h->writable().end(), half( 0.5f ) );
    EXPECT_EQ( h->readable().data(), before );
    // Filled through the ordinary constructor, to show that how the storage was sized leaves no
    // trace in the value.
    HalfVectorDataPtr expected = new HalfVectorData( std::vector<half>( 777, half( 0.5f ) ) );
    EXPECT_TRUE( h->isEqualTo( expected.get() ) );

    UInt64VectorDataPtr empty = new UInt64VectorData( 0, uninitialised );
    EXPECT_TRUE( empty->readable().empty() );

    // Only vectors of plain values offer it.
    static_assert( MakesUninitialised<FloatVectorData>::value, "" );
    // This works only if the constructor drops out of overload resolution for such types. An error
    // raised inside its body would go unnoticed here, because decltype does not instantiate the
    // body.
    static_assert( !MakesUninitialised<StringVectorData>::value, "" );
    static_assert( !MakesUninitialised<BoolVectorData>::value, "packed bits have no elements to leave unfilled" );
    static_assert( !MakesUninitialised<FloatData>::value, "" );
}
