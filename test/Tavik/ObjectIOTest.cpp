#include "Tavik/Tavik.h"
#include "helpers/TestFiles.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

using namespace Tavik;

namespace
{

const IndexedIO::OpenMode writeMode = IndexedIO::Write | IndexedIO::Exclusive;
const IndexedIO::OpenMode readMode = IndexedIO::Read | IndexedIO::Exclusive;

// A class whose load fails with an exception that is not an IOException, as a class's own checks might.
class FailingObject : public Object
{
public:
    // The save and load overrides would hide the base class overloads that take a store and a
    // name, so the using declarations below bring those back into view.
    TAVIK_DECLARE_RUNTIMETYPED( FailingObject, 99901, Object )
    using Object::load;
    using Object::save;

    void save( SaveContext *context ) const override
    {
        Object::save( context );
        // Opens this class's own container at version 0 and puts nothing in it. The stored form is
        // complete, so a later failure comes from load and not from the storage.
        context->container( staticTypeName(), 0 );
    }
    void load( LoadContextPtr context ) override
    {
        Object::load( context );
        // Thrown after the base part has loaded. The "failing class" case expects this text
        // without the "not an IOException: " prefix of errorOf, so Object::load has to pass the
        // failure on as an IOException with the same message.
        throw std::runtime_error( "FailingObject: the stored value is out of range." );
    }
};

// Registers the type during static initialisation, so its name can be resolved when loading.
// Without it the "failing class" case would stop at an unknown type and never reach the throwing
// load.
Object::TypeDescription<FailingObject> g_failingObjectDescription;

// The name is looked up relative to root, which lets a test open the bytes at an inner directory
// and load from there.
ObjectPtr loadFromBytes( const ConstCharVectorDataPtr &bytes, const IndexedIO::EntryID &name,
                         const IndexedIO::EntryIDList &root = IndexedIO::rootPath )
{
    return Object::load( new MemoryIndexedIO( bytes, root, readMode ), name );
}

ObjectPtr saveAndLoad( const Object *object )
{
    MemoryIndexedIOPtr out = new MemoryIndexedIO( nullptr, IndexedIO::rootPath, writeMode );
    object->save( out.get(), "object" );
    return loadFromBytes( out->buffer(), "object" );
}

std::string errorOf( const std::function<void()> &f )
{
    return TestFiles::errorOf<IOException>( f, "an IOException" );
}

} // namespace

TEST( ObjectIOTest, GraphsRoundTripWithTheirSharing )
{
    FloatVectorDataPtr pixels = new FloatVectorData( std::vector<float>( 10000, 0.25f ) );
    CompoundDataPtr blind = new CompoundData;
    blind->writable()["name"] = new StringData( "plate" );
    blind->writable()["pixels"] = pixels;
    ObjectVectorPtr vector = new ObjectVector;
    // The null sits between two uses of the same pixels, so a loader that dropped it would change
    // both the size and the positions checked below.
    vector->members() = { pixels, nullptr, pixels, new IntData( 7 ) };
    CompoundObjectPtr inner = new CompoundObject;
    inner->members()["blind"] = blind;
    CompoundObjectPtr top = new CompoundObject;
    top->members()["inner"] = inner;
    top->members()["vector"] = vector;
    top->members()["pixels"] = pixels;
    top->members()["innerAgain"] = inner;

    MemoryIndexedIOPtr out = new MemoryIndexedIO( nullptr, IndexedIO::rootPath, writeMode );
    top->save( out.get(), "object" );
    // The pixels take 10000 * 4 = 40000 bytes and are reachable from four places. The limit of
    // 80000 leaves room for names and structure, but a second copy of the pixels would already
    // break it.
    const CharVectorDataPtr bytes = out->buffer();
    // The pixels are stored once.
    EXPECT_LT( bytes->readable().size(), 2 * pixels->readable().size() * sizeof( float ) );

    CompoundObjectPtr loaded = runTimeCast<CompoundObject>( loadFromBytes( bytes, "object" ) );
    ASSERT_TRUE( loaded );
    EXPECT_TRUE( loaded->isEqualTo( top.get() ) );

    ObjectVector *loadedVector = loaded->member<ObjectVector>( "vector" );
    ASSERT_TRUE( loadedVector );
    ASSERT_EQ( loadedVector->members().size(), 4u );
    EXPECT_FALSE( loadedVector->members()[1] );
    // A plain pointer is enough here because loaded keeps the object alive. The checks that follow
    // compare addresses, since equal values alone would not show that the sharing survived.
    const Object *loadedPixels = loaded->members()["pixels"].get();
    EXPECT_EQ( loadedVector->members()[0].get(), loadedPixels );
    EXPECT_EQ( loadedVector->members()[2].get(), loadedPixels );
    EXPECT_EQ( loaded->members()["inner"], loaded->members()["innerAgain"] );
    const CompoundData *loadedBlind =
        loaded->member<CompoundObject>( "inner" )->member<CompoundData>( "blind" );
    ASSERT_TRUE( loadedBlind );
    EXPECT_EQ( loadedBlind->readable().at( "pixels" ).get(), loadedPixels );
}

TEST( ObjectIOTest, StorageFollowsTheDocumentedLayout )
{
    IntDataPtr shared = new IntData( 3 );
    CompoundObjectPtr top = new CompoundObject;
    top->members()["a"] = shared;
    top->members()["b"] = shared;
    MemoryIndexedIOPtr out = new MemoryIndexedIO( nullptr, IndexedIO::rootPath, writeMode );
    // Saving below the root matters: it makes a path counted from the save directory differ from
    // one counted from the root.
    IndexedIOPtr place = out->directory( { "some", "place" }, IndexedIO::CreateIfMissing );
    top->save( place.get(), "top" );

    ConstIndexedIOPtr object = place->subdirectory( "top" );
    std::string type;
    object->read( "type", type );
    EXPECT_EQ( type, "CompoundObject" );
    // Starts at a value other than the expected one, so a read that left it untouched would fail
    // the check.
    unsigned version = 99;
    object->subdirectory( "data" )->subdirectory( "CompoundObject" )->read( "ioVersion", version );
    EXPECT_EQ( version, 0u );

    // The first place holds the object, the second a path to it from the directory the save was given.
    ConstIndexedIOPtr members =
        object->directory( { "some", "place", "top", "data", "CompoundObject", "members" } );
    EXPECT_EQ( members->entry( "a" ).entryType(), IndexedIO::Directory );
    std::vector<std::string> reference;
    members->read( "b", reference );
    // The integer lies at /some/place/top/data/CompoundObject/members/a, yet the stored path
    // starts at "top". Leaving out "some" and "place" is what keeps the reference valid when the
    // store is opened at that directory.
    EXPECT_EQ( reference, ( std::vector<std::string>{ "top", "data", "CompoundObject", "members", "a" } ) );

    // So a store opened at that place loads it, sharing and all.
    CompoundObjectPtr loaded =
        runTimeCast<CompoundObject>( loadFromBytes( out->buffer(), "top", { "some", "place" } ) );
    ASSERT_TRUE( loaded );
    EXPECT_EQ( loaded->members()["a"], loaded->members()["b"] );
    EXPECT_EQ( runTimeCast<IntData>( loaded->members()["a"] )->readable(), 3 );

    // Saving again under the same name replaces what was there.
    StringDataPtr replacement = new StringData( "other" );
    // The new object has another type, so parts of the old compound left behind, or its old type
    // name, would spoil the load that follows.
    replacement->save( place.get(), "top" );
    EXPECT_TRUE( loadFromBytes( out->buffer(), "top", { "some", "place" } )->isEqualTo( replacement.get() ) );
}

TEST( ObjectIOTest, CyclesAndExcessiveDepthCannotBeSaved )
{
    MemoryIndexedIOPtr out = new MemoryIndexedIO( nullptr, IndexedIO::rootPath, writeMode );
    CompoundObjectPtr a = new CompoundObject;
    CompoundObjectPtr b = new CompoundObject;
    a->members()["b"] = b;
    b->members()["a"] = a;
    // Saving a writes b inside it, and b's member leads back to a while a is still being written.
    // The path in the message is therefore the members directory of b, where the repeated object
    // was met.
    EXPECT_EQ( errorOf( [&] { a->save( out.get(), "a" ); } ),
               "Object::save: the object graph has a cycle through an object of type \"CompoundObject\" at "
               "\"/a/data/CompoundObject/members/b/data/CompoundObject/members\"." );
    // While each object holds the other, neither would be released, so the cycle is broken by
    // hand.
    b->members().clear();

    // Makes a line of depth links, which is depth + 1 objects counting the top one.
    auto chain = []( int depth )
    {
        CompoundObjectPtr top = new CompoundObject;
        CompoundObject *c = top.get();
        for ( int i = 0; i < depth; ++i )
        {
            CompoundObjectPtr next = new CompoundObject;
            c->members()["next"] = next;
            // The plain pointer stays valid after next goes out of scope because the parent's
            // member map already holds the object.
            c = next.get();
        }
        return top;
    };
    // 51 nested objects must survive both saving and loading, while the 201 of the next check must
    // be refused at the save.
    CompoundObjectPtr moderate = chain( 50 );
    EXPECT_TRUE( saveAndLoad( moderate.get() )->isEqualTo( moderate.get() ) );
    EXPECT_THROW( chain( 200 )->save( out.get(), "deep" ), IOException );
}

TEST( ObjectIOTest, HostileStorageRaisesIOException )
{
    // A valid store, then one change per case.
    CompoundObjectPtr top = new CompoundObject;
    top->members()["value"] = new IntData( 1 );
    MemoryIndexedIOPtr valid = new MemoryIndexedIO( nullptr, IndexedIO::rootPath, writeMode );
    top->save( valid.get(), "o" );
    const IndexedIO::EntryIDList membersPath = { "o", "data", "CompoundObject", "members" };

    // The reference cases capture these vectors by reference, so they have to outlive the loop
    // that runs the changes. A reference is stored as a list of names counted from the root. The
    // "empty reference" case passes toData with a length of 0, which names the root itself.
    const std::vector<std::string> noWhere = { "o", "nowhere" };
    const std::vector<std::string> toData = { "o", "data" };
    const std::vector<std::string> toSelf = { "o" };
    const std::vector<std::string> toMember = { "o", "data", "CompoundObject", "members", "value" };
    struct Case
    {
        const char *what;
        std::function<void( IndexedIO *root )> change;
        // A std::string and not a plain pointer, because one expected message is put together at
        // run time.
        std::string error;
    };
    // Each change leaves the rest of the store intact, so the load gets as far as the damaged
    // spot. For the hostile type name, the text is 5 + 100000 = 100005 bytes. The message keeps
    // the first 256, which are the 5 leading bytes and 251 letters, shows the escape byte as \x1b,
    // and reports the other 99749 as a count.
    const Case cases[] = {
        { "unknown type", []( IndexedIO *root ) { root->subdirectory( "o" )->write( "type", "NoSuchType" ); },
          "Object::load: the object at \"/o\" has the unknown type \"NoSuchType\"." },
        { "a type that is not an object",
          []( IndexedIO *root ) { root->subdirectory( "o" )->write( "type", "MemoryIndexedIO" ); },
          "Object::load: the object at \"/o\" has the unknown type \"MemoryIndexedIO\"." },
        { "unknown type of hostile bytes",
          []( IndexedIO *root )
          { root->subdirectory( "o" )->write( "type", "\x1b[31m" + std::string( 100000, 't' ) ); },
          "Object::load: the object at \"/o\" has the unknown type \"\\x1b[31m" + std::string( 251, 't' ) +
              "\" [... 99749 more bytes]." },
        { "missing type", []( IndexedIO *root ) { root->subdirectory( "o" )->remove( "type" ); },
          "Object::load: \"/o\" holds no object (it has no \"type\")." },
        { "type of the wrong kind", []( IndexedIO *root ) { root->subdirectory( "o" )->write( "type", 5 ); },
          "IndexedIO: \"type\" in \"/o\" holds Int, not String." },
        { "dangling reference",
          [&]( IndexedIO *root )
          { root->directory( membersPath )->write( "r", noWhere.data(), noWhere.size() ); },
          "Object::load: the reference \"/o/data/CompoundObject/members/r\" to \"/o/nowhere\" leads "
          "nowhere." },
        { "reference to a non-object",
          [&]( IndexedIO *root )
          { root->directory( membersPath )->write( "r", toData.data(), toData.size() ); },
          "Object::load: the reference \"/o/data/CompoundObject/members/r\" to \"/o/data\" does not lead to "
          "an "
          "object." },
        { "empty reference",
          [&]( IndexedIO *root ) { root->directory( membersPath )->write( "r", toData.data(), 0 ); },
          "Object::load: the reference \"/o/data/CompoundObject/members/r\" to \"/\" does not lead to an "
          "object." },
        { "reference cycle",
          [&]( IndexedIO *root )
          { root->directory( membersPath )->write( "r", toSelf.data(), toSelf.size() ); },
          "Object::load: the object at \"/o\" is part of a reference cycle." },
        { "member that is plain data",
          [&]( IndexedIO *root ) { root->directory( membersPath )->write( "r", 1.5f ); },
          "Object::load: \"/o/data/CompoundObject/members/r\" is neither an object nor a reference to one." },
        { "version above the current one",
          []( IndexedIO *root ) {
              // Overwrites the version 0 that the save stored, leaving the container's contents as
              // they were.
              root->directory( { "o", "data", "CompoundObject" } )->write( "ioVersion", uint32_t( 7 ) );
          },
          "Object::load: the container \"CompoundObject\" at \"/o\" has version 7, above the current version "
          "0." },
        { "missing container",
          []( IndexedIO *root ) {
              // Empties "data" but leaves the directory and the "type" beside it, so the type
              // still resolves and the missing container is what the load trips over.
              root->directory( { "o", "data" } )->removeAll();
          },
          "Object::load: the object at \"/o\" has no container \"CompoundObject\"." },
        { "missing object", []( IndexedIO *root ) { root->remove( "o" ); },
          "IndexedIO: no entry \"o\" in \"/\"." },
        { "failing class", []( IndexedIO *root ) { ObjectPtr( new FailingObject )->save( root, "o" ); },
          "FailingObject: the stored value is out of range." },
    };

    for ( const Case &c : cases )
    {
        SCOPED_TRACE( c.what );
        // Each case reopens the bytes of the valid store in Append mode, which keeps the existing
        // entries and allows changes, so one case's damage does not reach the next.
        MemoryIndexedIOPtr changed =
            new MemoryIndexedIO( valid->buffer(), IndexedIO::rootPath, IndexedIO::Append );
        c.change( changed.get() );
        EXPECT_EQ( errorOf( [&] { loadFromBytes( changed->buffer(), "o" ); } ), c.error );
    }

    // A reference to an object elsewhere that is not on the way to it is fine, and shared.
    MemoryIndexedIOPtr changed =
        new MemoryIndexedIO( valid->buffer(), IndexedIO::rootPath, IndexedIO::Append );
    // Unlike the "reference cycle" case, whose target "o" is still being loaded when the reference
    // is followed, this one points to a sibling that can be loaded in full.
    changed->directory( membersPath )->write( "r", toMember.data(), toMember.size() );
    CompoundObjectPtr loaded = runTimeCast<CompoundObject>( loadFromBytes( changed->buffer(), "o" ) );
    ASSERT_TRUE( loaded );
    EXPECT_EQ( loaded->members()["r"], loaded->members()["value"] );
}

TEST( ObjectIOTest, ChainsOfReferencesAreBounded )
{
    // Each object refers to the next one beside it, so the directories stay shallow while loading
    // would recurse once per object.
    MemoryIndexedIOPtr out = new MemoryIndexedIO( nullptr, IndexedIO::rootPath, writeMode );
    const int count = 1000;
    for ( int i = 0; i < count; ++i )
    {
        // The objects are saved one by one and linked by hand afterwards. Saving a linked chain as
        // one graph would nest the objects inside each other and meet the depth limit on saving.
        CompoundObjectPtr( new CompoundObject )->save( out.get(), "o" + std::to_string( i ) );
        const std::vector<std::string> next = { "o" + std::to_string( i + 1 ) };
        // The last object gets no reference, so the chain ends properly at o999 and does not lead
        // to a missing entry.
        if ( i + 1 < count )
        {
            out->directory( { "o" + std::to_string( i ), "data", "CompoundObject", "members" } )
                ->write( "next", next.data(), 1 );
        }
    }
    const CharVectorDataPtr bytes = out->buffer();
    // Starting at o900 the load passes through o900 to o999, which is 100 objects and within the
    // limit of 128. Starting at o0 it would need 1000.
    EXPECT_NO_THROW( loadFromBytes( bytes, "o" + std::to_string( count - 100 ) ) );
    const std::string error = errorOf( [&] { loadFromBytes( bytes, "o0" ); } );
    // rfind with position 0 can match just at the start, so this tests for a prefix. The place
    // named after it is left open, and the full message is printed on failure.
    EXPECT_EQ( error.rfind( "Object::load: objects nest more than 128 deep at ", 0 ), 0u ) << error;
}
