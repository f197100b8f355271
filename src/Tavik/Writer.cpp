/*
 * Provides the base class for file writers and the registry that chooses one for an object and a
 * file name. Each format registers its extensions, a test and a creator; create() finds the first
 * match, fills in the new writer's two parameters and returns it without writing. A later write()
 * runs it as an Op, with doOperation() passing the operands to the subclass's doWrite().
 */
#include "Tavik/Writer.h"

#include "Tavik/NullObject.h"

#include "FormatRegistry.h"

#include <algorithm>
#include <mutex>

namespace Tavik
{

namespace
{

struct WriterEntry
{
    std::vector<std::string> extensions;
    Writer::CanWriteFn canWrite;
    Writer::CreatorFn creator;
    TypeId typeId;
};

// Allocated on first use, so static initialisers in other source files can register in whatever
// order they run, and never freed, so it outlasts static destruction.
Detail::FormatRegistry<WriterEntry> &registry()
{
    static Detail::FormatRegistry<WriterEntry> *r = new Detail::FormatRegistry<WriterEntry>;
    return *r;
}

RunTimeTypedDescription<Writer> g_writerDescription;

} // namespace

Writer::Writer( const std::string &description, TypeId writableType )
    : Op( description,
          new ObjectParameter( "result", "The object that was written.", new NullObject, ObjectTypeId ) ),
      m_objectParameter(
          new ObjectParameter( "object", "The object to be written.", new NullObject, writableType ) ),
      m_fileNameParameter( new StringParameter( "fileName", "The name of the file to be written.", "" ) )
{
    parameters()->addParameter( m_objectParameter );
    parameters()->addParameter( m_fileNameParameter );
}

Writer::~Writer() = default;

const Object *Writer::object() const
{
    return m_objectParameter->getValue();
}

const std::string &Writer::fileName() const
{
    return m_fileNameParameter->getTypedValue();
}

void Writer::write()
{
    operate();
}

// The result is the object that was passed in, so a caller can chain the writer with other
// operations.
ObjectPtr Writer::doOperation( const CompoundObject *operands )
{
    doWrite( operands );
    return operands->members().at( m_objectParameter->internedName() );
}

void Writer::registerWriter( const std::string &extensions, CanWriteFn canWrite, CreatorFn creator,
                             TypeId typeId )
{
    registry().add( WriterEntry{ Detail::splitExtensions( extensions ), canWrite, creator, typeId } );
}

// The extension narrows the candidates and canWrite decides between them, so several writers may
// share one extension and the earlier entry wins.
WriterPtr Writer::create( ObjectPtr object, const std::string &fileName )
{
    const std::string extension = Detail::extensionOf( fileName );
    bool known = false;
    for ( const auto &entry : registry().entries() )
    {
        if ( std::find( entry.extensions.begin(), entry.extensions.end(), extension ) ==
             entry.extensions.end() )
        {
            continue;
        }
        // Set before canWrite is asked: a listed extension whose writers all refuse the object
        // then gives the "No writer" error, not the "Unrecognised" one.
        known = true;
        if ( entry.canWrite( object, fileName ) )
        {
            WriterPtr writer = entry.creator();
            writer->objectParameter()->setValue( object );
            writer->fileNameParameter()->setTypedValue( fileName );
            return writer;
        }
    }
    if ( !known )
    {
        throw Exception( "Unrecognised output file format for \"" + fileName + "\"." );
    }
    throw Exception( "No writer for \"" + fileName + "\" can write an object of type \"" +
                     ( object ? object->typeName() : "null" ) + "\"." );
}

void Writer::supportedExtensions( std::vector<std::string> &extensions )
{
    registry().supportedExtensions( extensions );
}

void Writer::supportedExtensions( TypeId typeId, std::vector<std::string> &extensions )
{
    registry().supportedExtensions( extensions, typeId );
}

} // namespace Tavik
