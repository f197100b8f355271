/*
 * Saves one object to an indexed store file under "object", together with a "header" entry that
 * names its type, the layout ObjectReader loads. Both entries are saved before a single flush, and
 * a failure in any of these steps discards the changes and reaches the caller.
 */
#include "Tavik/ObjectWriter.h"

#include "Tavik/CompoundObject.h"
#include "Tavik/FileIndexedIO.h"
#include "Tavik/SimpleTypedData.h"

namespace Tavik
{

namespace
{

RunTimeTypedDescription<ObjectWriter> g_typeDescription;
Writer::WriterDescription<ObjectWriter> g_writerDescription( "tvo" );

} // namespace

ObjectWriter::ObjectWriter() : Writer( "Writes objects to \".tvo\" stores.", ObjectTypeId ) {}

ObjectWriter::ObjectWriter( ObjectPtr object, const std::string &fileName ) : ObjectWriter()
{
    objectParameter()->setValue( object );
    fileNameParameter()->setTypedValue( fileName );
}

ObjectWriter::~ObjectWriter() = default;

bool ObjectWriter::canWrite( ConstObjectPtr object, const std::string &fileName )
{
    // The file name plays no part: any object that is not null is accepted.
    return bool( object );
}

void ObjectWriter::doWrite( const CompoundObject *operands )
{
    const Object *toWrite = object();
    CompoundObjectPtr header = new CompoundObject;
    // ObjectReader::readHeader() looks for this member and falls back to the object's own entry
    // when it is absent.
    header->members()["typeName"] = new StringData( toWrite->typeName() );

    FileIndexedIOPtr io = new FileIndexedIO( fileName(), IndexedIO::rootPath, IndexedIO::Write );
    try
    {
        toWrite->save( io.get(), "object" );
        header->save( io.get(), "header" );
        // Written here rather than when the handle goes, so that a failure reaches the caller.
        io->flush();
    }
    catch ( ... )
    {
        // Whatever was there before stays.
        io->discardChanges();
        throw;
    }
}

} // namespace Tavik
