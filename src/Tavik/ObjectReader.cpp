/*
 * Reads an object, and separately its header, from the entries "object" and "header" at the root
 * of a store file. Both go through Object::load(), so references in either are followed from the
 * store's root. Each of the two reads opens the file anew, so neither needs the other to have run
 * before it.
 */
#include "Tavik/ObjectReader.h"

#include "Tavik/CompoundObject.h"
#include "Tavik/ErrorText.h"
#include "Tavik/FileIndexedIO.h"
#include "Tavik/SimpleTypedData.h"

namespace Tavik
{

namespace
{

RunTimeTypedDescription<ObjectReader> g_typeDescription;
Reader::ReaderDescription<ObjectReader> g_readerDescription( "tvo" );

} // namespace

ObjectReader::ObjectReader() : Reader( "Reads objects from \".tvo\" stores." ) {}

ObjectReader::ObjectReader( const std::string &fileName ) : ObjectReader()
{
    fileNameParameter()->setTypedValue( fileName );
}

ObjectReader::~ObjectReader() = default;

bool ObjectReader::canRead( const std::string &fileName )
{
    return FileIndexedIO::isStoreFile( fileName );
}

CompoundObjectPtr ObjectReader::readHeader()
{
    ConstIndexedIOPtr io = new FileIndexedIO( fileName(), IndexedIO::rootPath, IndexedIO::Read );
    CompoundObjectPtr header;
    if ( io->hasEntry( "header" ) )
    {
        // The cast gives null for an object of another type, which is reported here instead of
        // being taken for a missing header.
        header = runTimeCast<CompoundObject>( Object::load( io, "header" ) );
        if ( !header )
        {
            throw IOException(
                errorText( "ObjectReader", "the header of \"" + fileName() + "\" is not a CompoundObject" ) );
        }
    }
    else
    {
        header = new CompoundObject;
    }
    // A store written by hand may lack the type in its header; the object's own entry tells it.
    if ( !header->members().count( "typeName" ) )
    {
        std::string typeName;
        // Reads just the type entry that Object::save() writes, so the header is completed without
        // loading the object.
        io->subdirectory( "object" )->read( "type", typeName );
        header->members()["typeName"] = new StringData( typeName );
    }
    return header;
}

ObjectPtr ObjectReader::doOperation( const CompoundObject *operands )
{
    ConstIndexedIOPtr io = new FileIndexedIO( fileName(), IndexedIO::rootPath, IndexedIO::Read );
    return Object::load( io, "object" );
}

} // namespace Tavik
