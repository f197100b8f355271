// The byte layout of a store (documented in IndexedIO.h): the facts about each data type, and the
// writer that lays a tree out. Reading bytes back, which must survive anything, is IndexedIOParser.cpp.
#include "IndexedIOTree.h"

namespace Tavik
{

namespace IndexedIOFormat
{

bool isValidDataType( unsigned type )
{
    return type >= IndexedIO::Float && type <= IndexedIO::StringArray;
}

bool isArray( IndexedIO::DataType type )
{
    // By the order of the names table, Float is 1 and FloatArray 2, so an array type is the even
    // value after its single type. Invalid is 0, also even, and has to be ruled out by itself.
    return type != IndexedIO::Invalid && type % 2 == 0;
}

size_t elementSize( IndexedIO::DataType type )
{
    switch ( type )
    {
    case IndexedIO::Float:
    case IndexedIO::FloatArray:
    case IndexedIO::Int:
    case IndexedIO::IntArray:
    case IndexedIO::UInt:
    case IndexedIO::UIntArray:
        return 4;
    case IndexedIO::Double:
    case IndexedIO::DoubleArray:
    case IndexedIO::Int64:
    case IndexedIO::Int64Array:
    case IndexedIO::UInt64:
    case IndexedIO::UInt64Array:
        return 8;
    case IndexedIO::Half:
    case IndexedIO::HalfArray:
    case IndexedIO::Short:
    case IndexedIO::ShortArray:
    case IndexedIO::UShort:
    case IndexedIO::UShortArray:
        return 2;
    case IndexedIO::Char:
    case IndexedIO::CharArray:
    case IndexedIO::UChar:
    case IndexedIO::UCharArray:
        return 1;
    default:
        // The string types end up here, as does Invalid. parseData() takes 0 as its cue to walk
        // length-prefixed strings, so a new type of fixed size needs a case above.
        return 0;
    }
}

const char *dataTypeName( IndexedIO::DataType type )
{
    // Indexed by the enum's value, so the order here must follow the enum's.
    static const char *names[] = { "Invalid",    "Float",      "FloatArray",  "Double",      "DoubleArray",
                                   "Half",       "HalfArray",  "Int",         "IntArray",    "UInt",
                                   "UIntArray",  "Char",       "CharArray",   "UChar",       "UCharArray",
                                   "Short",      "ShortArray", "UShort",      "UShortArray", "Int64",
                                   "Int64Array", "UInt64",     "UInt64Array", "String",      "StringArray" };
    return isValidDataType( type ) ? names[type] : names[0];
}

} // namespace IndexedIOFormat

using namespace IndexedIOFormat;

ByteSink::~ByteSink() = default;

namespace
{

// Takes the offset where the directory starts and returns the one just past it, counting field for
// field what serialiseDirectory() writes. A root holding only a FloatArray "a" of 3 goes from 8 to
// 12 (entry count), 16 (name and kind), 17 (type), 25 (array count), 32 (padding) and 44
// (payload).
uint64_t directorySize( const IndexedIO::Node *dir, uint64_t offset )
{
    offset += 4;
    for ( const NodePtr &c : dir->children )
    {
        offset += 2 + c->name.size() + 1;
        if ( c->isDirectory )
        {
            offset = directorySize( c.get(), offset );
        }
        else
        {
            offset += 1;
            if ( isArray( c->dataType ) )
            {
                offset += 8;
                offset += padding( offset );
            }
            offset += c->byteSize;
        }
    }
    return offset;
}

template <typename T> void appendInt( ByteSink &sink, T value )
{
    sink.append( &value, sizeof( value ) );
}

// Writes depth first: a subdirectory's whole content follows its kind byte, with no length or end
// mark, so a reader reaches the next sibling only by reading through it.
void serialiseDirectory( const IndexedIO::Node *dir, ByteSink &sink )
{
    static const char zeros[arrayAlignment] = {};
    appendInt( sink, uint32_t( dir->children.size() ) );
    for ( const NodePtr &c : dir->children )
    {
        appendInt( sink, uint16_t( c->name.size() ) );
        sink.append( c->name.c_str(), c->name.size() );
        appendInt( sink, uint8_t( c->isDirectory ? 0 : 1 ) );
        if ( c->isDirectory )
        {
            serialiseDirectory( c.get(), sink );
            continue;
        }
        appendInt( sink, uint8_t( c->dataType ) );
        if ( isArray( c->dataType ) )
        {
            appendInt( sink, uint64_t( c->count ) );
            // The sink's offset must have been 0 at the magic bytes, since the parser works out
            // the same padding from the first byte of the store.
            sink.append( zeros, padding( sink.offset ) );
        }
        sink.append( c->bytes, c->byteSize );
    }
}

} // namespace

uint64_t serialisedSize( const IndexedIO::Node *root )
{
    // Starting after the 6 magic and 2 version bytes keeps offsets absolute, so the padding agrees
    // with serialise().
    return directorySize( root, headerSize );
}

void serialise( const IndexedIO::Node *root, ByteSink &sink )
{
    sink.append( magic, sizeof( magic ) );
    appendInt( sink, version );
    serialiseDirectory( root, sink );
}

} // namespace Tavik
