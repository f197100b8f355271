// Saving and loading whole object graphs: the layout is described above Object::SaveContext.

#include "Tavik/Object.h"

#include "Tavik/ErrorText.h"
#include "Tavik/QuotedText.h"

#include <map>
#include <set>

namespace Tavik
{

namespace
{

// Deep enough for any graph a save can make (each object level takes at least two directories, and
// directories nest at most 256 deep), and shallow enough that a chain of references in a hostile
// store cannot exhaust the stack.
const unsigned g_maxObjectDepth = 128;

// Built at the first call, not at program start, so a save or load run from another source file's
// static initialiser still finds it ready. The three names are part of the stored layout: changing
// one makes existing stores unreadable, and ObjectReader::readHeader() spells "type" out itself.
const IndexedIO::EntryID &typeEntry()
{
    static const IndexedIO::EntryID e( "type" );
    return e;
}

const IndexedIO::EntryID &dataEntry()
{
    static const IndexedIO::EntryID e( "data" );
    return e;
}

const IndexedIO::EntryID &versionEntry()
{
    static const IndexedIO::EntryID e( "ioVersion" );
    return e;
}

// Paths and type names come from the store: quoted bounded and escaped.
std::string pathString( const IndexedIO::EntryIDList &path )
{
    return quotedPath( path );
}

// The directory must not be null. Only the error messages use this, so the path is worked out when
// something has already failed.
std::string pathString( const IndexedIO *directory )
{
    IndexedIO::EntryIDList path;
    directory->path( path );
    return pathString( path );
}

std::string inQuotes( const std::string &s )
{
    return quotedText( s );
}

} // namespace

//////////////////////////////////////////////////////////////////////////
// Saving
//////////////////////////////////////////////////////////////////////////

struct Object::SaveContext::Shared
{
    IndexedIOPtr root;
    // Cut from the front of each object's full path to give the relative path kept in `places`.
    IndexedIO::EntryIDList rootPath;
    // Where each object saved so far lives, relative to `root`.
    std::map<const Object *, IndexedIO::EntryIDList> places;
    // The objects whose save has begun but not ended: meeting one again means a cycle.
    std::set<const Object *> saving;
};

// Starts a new graph: nothing counts as saved yet, and references will be relative to this root.
Object::SaveContext::SaveContext( IndexedIOPtr root ) : m_objectDirectory( root ), m_shared( new Shared )
{
    m_shared->root = root;
    root->path( m_shared->rootPath );
}

// For an object within a graph already being saved: it has its own directory but shares the record
// of saved objects, so sharing and cycles are seen across the whole graph.
Object::SaveContext::SaveContext( IndexedIOPtr objectDirectory, std::shared_ptr<Shared> shared )
    : m_objectDirectory( std::move( objectDirectory ) ), m_shared( std::move( shared ) )
{
}

Object::SaveContext::~SaveContext() = default;

// Each type name gets its own directory under "data", so the classes of one object can store their
// members side by side, each with its own version. A second call with the same name returns to the
// same directory and writes the version again.
IndexedIOPtr Object::SaveContext::container( const std::string &typeName, unsigned int ioVersion )
{
    IndexedIOPtr data = m_objectDirectory->subdirectory( dataEntry(), IndexedIO::CreateIfMissing );
    IndexedIOPtr result = data->subdirectory( typeName, IndexedIO::CreateIfMissing );
    result->write( versionEntry(), uint32_t( ioVersion ) );
    return result;
}

// The object's directory itself, with no level for the type and no version. For an object being
// saved it already holds "type" and "data", so a class that writes here must keep clear of those
// names.
IndexedIOPtr Object::SaveContext::rawContainer()
{
    return m_objectDirectory;
}

// Writes the object in full the first time it is met and a reference to that place afterwards.
// Whatever stood under `name` is removed first; a null object therefore leaves no entry at all.
void Object::SaveContext::save( const Object *toSave, IndexedIO *container, const IndexedIO::EntryID &name )
{
    container->remove( name, false );
    if ( !toSave )
    {
        return;
    }

    auto place = m_shared->places.find( toSave );
    if ( place != m_shared->places.end() )
    {
        if ( m_shared->saving.count( toSave ) )
        {
            // Such a graph could be stored, but loading it could never give it back.
            throw IOException( errorText(
                "Object::save", "the object graph has a cycle through an object of type " +
                                    inQuotes( toSave->typeName() ) + " at " + pathString( container ) ) );
        }
        // The reference is the path from the root as an array of strings; loadObject() tells it
        // from a stored object by that data type.
        container->write( name, place->second.data(), place->second.size() );
        return;
    }

    // `saving` holds just the objects whose saves are still open, so its size is the nesting
    // depth: with 128 open, one more is refused. A wide graph of many finished objects is not
    // limited by this.
    if ( m_shared->saving.size() >= g_maxObjectDepth )
    {
        throw IOException( errorText( "Object::save", "objects nest more than " +
                                                          std::to_string( g_maxObjectDepth ) + " deep at " +
                                                          pathString( container ) ) );
    }

    IndexedIOPtr directory = container->createSubdirectory( name );
    directory->write( typeEntry(), std::string( toSave->typeName() ) );
    // Made here so that "data" exists even when the class's own save asks for no container.
    directory->createSubdirectory( dataEntry() );

    IndexedIO::EntryIDList path;
    directory->path( path );
    const IndexedIO::EntryIDList &rootPath = m_shared->rootPath;
    // With the root at /a, an object at /a/b/c is kept as {b, c}. The size test comes first
    // because std::equal would otherwise read past a shorter path, and being strict it keeps out
    // an empty reference, which loading refuses.
    if ( path.size() > rootPath.size() && std::equal( rootPath.begin(), rootPath.end(), path.begin() ) )
    {
        // An object saved outside the root cannot be referred to; a second save stores it again.
        m_shared->places[toSave] = IndexedIO::EntryIDList( path.begin() + rootPath.size(), path.end() );
    }

    // Erases the mark on every way out, exceptions included. The place was recorded before the
    // object's own save runs, so meeting the object again inside that save finds both the place
    // and the mark, which is how a cycle is told from plain sharing.
    struct Saving
    {
        Saving( Shared &s, const Object *o ) : shared( s ), object( o ) { shared.saving.insert( object ); }
        ~Saving() { shared.saving.erase( object ); }
        Shared &shared;
        const Object *object;
    } saving( *m_shared, toSave );

    SaveContext context( directory, m_shared );
    toSave->save( &context );
}

// Each call has a context of its own, so an object shared between two separate calls is stored
// twice.
void Object::save( IndexedIO *ioInterface, const IndexedIO::EntryID &name ) const
{
    SaveContext context( ioInterface );
    context.save( this, ioInterface, name );
}

//////////////////////////////////////////////////////////////////////////
// Loading
//////////////////////////////////////////////////////////////////////////

struct Object::LoadContext::Shared
{
    ConstIndexedIOPtr root;
    IndexedIO::EntryIDList rootPath;
    // Objects by the full path of their directory; null while an object is being loaded, so that a
    // reference back to it is seen as the cycle it is.
    std::map<IndexedIO::EntryIDList, ObjectPtr> objects;
    // Loads now in progress, one inside the other; counted up and down by the guard in
    // loadObject().
    unsigned depth = 0;
};

Object::LoadContext::LoadContext( ConstIndexedIOPtr root ) : m_objectDirectory( root ), m_shared( new Shared )
{
    m_shared->root = root;
    root->path( m_shared->rootPath );
}

Object::LoadContext::LoadContext( ConstIndexedIOPtr objectDirectory, std::shared_ptr<Shared> shared )
    : m_objectDirectory( std::move( objectDirectory ) ), m_shared( std::move( shared ) )
{
}

Object::LoadContext::~LoadContext() = default;

// `ioVersion` goes both ways: the caller passes the newest version it understands and gets back
// the stored one. Passing 3 where 2 is stored sets it to 2; where 4 is stored, it throws. When
// null is returned it is left unchanged.
ConstIndexedIOPtr Object::LoadContext::container( const std::string &typeName, unsigned int &ioVersion,
                                                  bool throwIfMissing )
{
    ConstIndexedIOPtr data = m_objectDirectory->subdirectory( dataEntry(), IndexedIO::NullIfMissing );
    ConstIndexedIOPtr result = data ? data->subdirectory( typeName, IndexedIO::NullIfMissing ) : nullptr;
    if ( !result )
    {
        if ( throwIfMissing )
        {
            throw IOException( errorText( "Object::load", "the object at " +
                                                              pathString( m_objectDirectory.get() ) +
                                                              " has no container " + inQuotes( typeName ) ) );
        }
        return nullptr;
    }
    uint32_t stored = 0;
    result->read( versionEntry(), stored );
    if ( stored > ioVersion )
    {
        throw IOException( errorText( "Object::load", "the container " + inQuotes( typeName ) + " at " +
                                                          pathString( m_objectDirectory.get() ) +
                                                          " has version " + std::to_string( stored ) +
                                                          ", above the current version " +
                                                          std::to_string( ioVersion ) ) );
    }
    ioVersion = stored;
    return result;
}

ConstIndexedIOPtr Object::LoadContext::rawContainer()
{
    return m_objectDirectory;
}

// Objects are known by the full path of their directory, so an object reached directly and through
// references is loaded once and shared, whichever comes first.
ObjectPtr Object::LoadContext::loadObject( const IndexedIO *container, const IndexedIO::EntryID &name )
{
    const IndexedIO::Entry entry = container->entry( name );
    IndexedIO::EntryIDList path;
    container->path( path );
    path.push_back( name );

    ConstIndexedIOPtr directory;
    if ( entry.entryType() == IndexedIO::Directory )
    {
        directory = container->subdirectory( name );
    }
    else if ( entry.dataType() == IndexedIO::StringArray )
    {
        IndexedIO::EntryIDList reference;
        container->read( name, reference );
        // References start at the root of the load, not at the container that holds them.
        directory = m_shared->root;
        for ( const auto &step : reference )
        {
            directory = directory->subdirectory( step, IndexedIO::NullIfMissing );
            if ( !directory )
            {
                throw IOException( errorText( "Object::load", "the reference " + pathString( path ) + " to " +
                                                                  pathString( reference ) +
                                                                  " leads nowhere" ) );
            }
        }
        // An empty reference would leave `directory` at the root itself, so it is refused even if
        // the root has a "type".
        if ( reference.empty() || !directory->hasEntry( typeEntry() ) )
        {
            throw IOException( errorText( "Object::load", "the reference " + pathString( path ) + " to " +
                                                              pathString( reference ) +
                                                              " does not lead to an object" ) );
        }
        // From here on `path` names the target, not the reference. With the root at /a, the
        // reference {b, c} becomes /a/b/c, the same key the object gets when it is loaded
        // directly.
        path = m_shared->rootPath;
        path.insert( path.end(), reference.begin(), reference.end() );
    }
    else
    {
        throw IOException( "Object::load: " + pathString( path ) +
                           " is neither an object nor a reference to one." );
    }

    auto known = m_shared->objects.find( path );
    if ( known != m_shared->objects.end() )
    {
        if ( !known->second )
        {
            throw IOException( errorText( "Object::load", "the object at " + pathString( path ) +
                                                              " is part of a reference cycle" ) );
        }
        return known->second;
    }

    // Tested after the lookup, so returning an object that is already loaded never fails for
    // depth.
    if ( m_shared->depth >= g_maxObjectDepth )
    {
        throw IOException( errorText( "Object::load", "objects nest more than " +
                                                          std::to_string( g_maxObjectDepth ) + " deep at " +
                                                          pathString( path ) ) );
    }
    if ( !directory->hasEntry( typeEntry() ) )
    {
        throw IOException( "Object::load: " + pathString( path ) + " holds no object (it has no \"type\")." );
    }
    std::string typeName;
    directory->read( typeEntry(), typeName );
    if ( !Object::isType( typeName ) )
    {
        throw IOException( errorText( "Object::load", "the object at " + pathString( path ) +
                                                          " has the unknown type " + inQuotes( typeName ) ) );
    }
    ObjectPtr object = Object::create( typeName );

    // Marks the object as being loaded, and forgets it again if its load fails, so that a caller that
    // recovers from the failure can try again.
    struct Loading
    {
        // The guard keeps a reference to `path`, not a copy: `path` must not change until the
        // guard is gone, or the wrong entry would be erased.
        Loading( Shared &s, const IndexedIO::EntryIDList &p ) : shared( s ), path( p )
        {
            shared.objects[path] = nullptr;
            ++shared.depth;
        }
        ~Loading()
        {
            --shared.depth;
            if ( !done )
            {
                shared.objects.erase( path );
            }
        }
        Shared &shared;
        const IndexedIO::EntryIDList &path;
        bool done = false;
    } loading( *m_shared, path );

    LoadContextPtr context = new LoadContext( directory, m_shared );
    try
    {
        // May come back into loadObject() for nested objects through the shared state. An
        // IOException from any level passes up unchanged, so the message still names the place
        // where the load failed.
        object->load( context );
    }
    catch ( const IOException & )
    {
        throw;
    }
    catch ( const std::exception &e )
    {
        // A class's own failure (a bad value, a failed allocation) is still a failure of the storage.
        throw IOException( e.what() );
    }
    // The null mark gives way to the object only once its load is complete; `done` then makes the
    // guard keep the entry.
    m_shared->objects[path] = object;
    loading.done = true;
    return object;
}

// The record of loaded objects starts empty with each call, so objects are shared within one call
// but not between two.
ObjectPtr Object::load( ConstIndexedIOPtr ioInterface, const IndexedIO::EntryID &name )
{
    LoadContextPtr context = new LoadContext( ioInterface );
    return context->loadObject( ioInterface.get(), name );
}

} // namespace Tavik
