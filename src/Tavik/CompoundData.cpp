/*
 * Saves a map of named Data objects as one "members" subdirectory holding an entry per name, and
 * rebuilds the map by listing that subdirectory. The entry names serve as the map keys, so no
 * separate list of names is stored. The throw helpers only format messages for failed lookups and
 * malformed stored arrays.
 */
#include "Tavik/CompoundData.h"

#include "Tavik/QuotedText.h"

#include "TypedDataImpl.h"

namespace Tavik
{

void CompoundData::throwMissingMember( const InternedString &name )
{
    throw Exception( "CompoundData has no child named " + quotedText( name.string() ) + "." );
}

void CompoundData::throwMemberOfWrongType( const InternedString &name, const char *typeName )
{
    throw Exception( "CompoundData child " + quotedText( name.string() ) + " is not of type \"" + typeName +
                     "\"." );
}

namespace Detail
{

// Appends the entry name to the container's own path so the message locates the array in full. A
// length of 10 with a dimension of 3 is the kind of mismatch it reports.
void throwBadStoredLength( const IndexedIO *container, const char *entryName, uint64_t length,
                           size_t dimension )
{
    IndexedIO::EntryIDList path;
    container->path( path );
    path.push_back( entryName );
    throw IOException( "Stored array " + quotedPath( path ) + " has " + std::to_string( length ) +
                       " elements, which is not a multiple of " + std::to_string( dimension ) + "." );
}

void DataTraits<CompoundDataMap>::save( Object::SaveContext *context, IndexedIO *c, const CompoundDataMap &m )
{
    IndexedIOPtr members = c->subdirectory( "members", IndexedIO::CreateIfMissing );
    for ( const auto &member : m )
    {
        context->save( member.second.get(), members.get(), member.first );
    }
}

void DataTraits<CompoundDataMap>::load( Object::LoadContext *context, const IndexedIO *c, CompoundDataMap &m )
{
    ConstIndexedIOPtr members = c->subdirectory( "members" );
    IndexedIO::EntryIDList names;
    members->entryIds( names );
    // Loading replaces the contents rather than merging. A throw from the loop below leaves the
    // map holding just the members read so far.
    m.clear();
    for ( const auto &name : names )
    {
        ObjectPtr object = context->loadObject( members.get(), name );
        DataPtr data = runTimeCast<Data>( object );
        // A null object passes this test; only an object that exists but is not Data is rejected.
        if ( object && !data )
        {
            throw IOException( "CompoundData member " + quotedText( name.string() ) + " is a " +
                               object->typeName() + ", not Data." );
        }
        m[name] = data;
    }
}

} // namespace Detail

TAVIK_DEFINE_TYPEDDATA_BASE( CompoundDataBase, TypedData, CompoundDataMap )

CompoundData::~CompoundData() = default;

static Object::TypeDescription<CompoundData> g_compoundDataDescription;

} // namespace Tavik
