// Builds a tree from bytes that come from outside (files, buffers, network requests): every length,
// count and kind is checked against the bytes that remain before anything depends on it, so a hostile
// store fails with a clear IOException and never with a crash or an allocation its size cannot justify.
#include "IndexedIOTree.h"

#include "Tavik/ErrorText.h"
#include "Tavik/QuotedText.h"

#include <cstring>
#include <string>

namespace Tavik
{

using namespace IndexedIOFormat;

namespace
{

// Makes a single forward pass: m_p moves from m_begin to m_end, and only over bytes already
// checked. The root's NodePtr holds the tree as it grows, so a throw at any depth releases what
// was built.
class Parser
{
public:
    Parser( const char *bytes, size_t size, const ConstRefCountedPtr &keepAlive )
        : m_begin( bytes ), m_p( bytes ), m_end( bytes + size ), m_keepAlive( keepAlive )
    {
    }

    NodePtr parseStore()
    {
        // The length is tested first, so memcmp cannot read past a short buffer. The 8 header
        // bytes are 6 of magic and 2 of version, so the version read below is in range as well.
        if ( remaining() < headerSize || std::memcmp( m_p, magic, sizeof( magic ) ) )
        {
            fail( "it does not start with the store's magic bytes", m_p );
        }
        m_p += sizeof( magic );
        const char *at = m_p;
        const uint16_t storedVersion = readInt<uint16_t>( "version" );
        if ( storedVersion != version )
        {
            fail( "version " + std::to_string( storedVersion ) + " is not supported", at );
        }
        NodePtr root = new IndexedIO::Node( InternedString(), true );
        parseDirectory( root.get() );
        // The root directory must end exactly at m_end. The shortest valid store is therefore 12
        // bytes: the header and an entry count of 0.
        if ( m_p != m_end )
        {
            fail( std::to_string( remaining() ) + " bytes follow the root directory", m_p );
        }
        return root;
    }

private:
    [[noreturn]] void fail( const std::string &reason, const char *at ) const
    {
        throw IOException( errorText( "IndexedIO", "malformed store: " + reason + " (at byte " +
                                                       std::to_string( at - m_begin ) + ")" ) );
    }

    size_t remaining() const { return size_t( m_end - m_p ); }

    void need( size_t size, const char *what ) const
    {
        // Compares sizes rather than forming m_p + size, which could lie beyond the buffer.
        if ( remaining() < size )
        {
            fail( std::string( "truncated " ) + what, m_p );
        }
    }

    template <typename T> T readInt( const char *what )
    {
        need( sizeof( T ), what );
        T value;
        // Names and strings of odd length leave later fields unaligned, so the value is copied out
        // instead of read through a cast pointer.
        std::memcpy( &value, m_p, sizeof( T ) );
        m_p += sizeof( T );
        return value;
    }

    void parseDirectory( IndexedIO::Node *dir )
    {
        const char *at = m_p;
        const uint32_t count = readInt<uint32_t>( "entry count" );
        if ( count > maxEntries )
        {
            fail( "entry count " + std::to_string( count ) + " is above " + std::to_string( maxEntries ),
                  at );
        }
        // Nothing is reserved for count in advance. A count the data cannot back runs out of bytes
        // inside some entry and fails there.
        for ( uint32_t i = 0; i < count; ++i )
        {
            parseEntry( dir );
        }
    }

    void parseEntry( IndexedIO::Node *dir )
    {
        const char *at = m_p;
        const uint16_t nameLength = readInt<uint16_t>( "name length" );
        if ( nameLength == 0 || nameLength > maxNameLength )
        {
            fail( "name length " + std::to_string( nameLength ) + " is not between 1 and " +
                      std::to_string( maxNameLength ),
                  at );
        }
        at = m_p;
        need( nameLength, "name" );
        if ( std::memchr( m_p, 0, nameLength ) )
        {
            fail( "a name holds a NUL byte", at );
        }
        const InternedString name( m_p, nameLength );
        m_p += nameLength;
        if ( dir->child( name ) )
        {
            fail( "the name " + quotedText( name.string() ) + " appears twice in one directory", at );
        }

        at = m_p;
        const uint8_t kind = readInt<uint8_t>( "entry kind" );
        if ( kind == 0 )
        {
            // A directory at depth 256 is accepted and one inside it is refused. This also bounds
            // the recursion between parseEntry and parseDirectory, and with it the stack.
            if ( dir->depth + 1 > maxDepth )
            {
                fail( "directories nest deeper than " + std::to_string( maxDepth ), at );
            }
            NodePtr node = new IndexedIO::Node( name, true );
            // Attached before its entries are read, because the depth test one level down relies
            // on node->depth, which starts at 0 on a detached node.
            dir->addChild( node );
            parseDirectory( node.get() );
        }
        else if ( kind == 1 )
        {
            NodePtr node = new IndexedIO::Node( name, false );
            parseData( node.get() );
            dir->addChild( node );
        }
        else
        {
            fail( "entry kind " + std::to_string( kind ) + " is unknown", at );
        }
    }

    void parseData( IndexedIO::Node *node )
    {
        const char *at = m_p;
        const uint8_t type = readInt<uint8_t>( "data type" );
        if ( !isValidDataType( type ) )
        {
            fail( "data type " + std::to_string( type ) + " is unknown", at );
        }
        node->dataType = IndexedIO::DataType( type );

        uint64_t count = 1;
        if ( isArray( node->dataType ) )
        {
            at = m_p;
            count = readInt<uint64_t>( "array count" );
            // Computed once the count is read, since alignment runs from the start of the store to
            // the payload. If the count ends at byte 29, 29 % 8 is 5, so 3 zero bytes follow and
            // the payload starts at 32.
            const size_t pad = padding( uint64_t( m_p - m_begin ) );
            need( pad, "array padding" );
            for ( size_t i = 0; i < pad; ++i )
            {
                if ( m_p[i] )
                {
                    fail( "array padding is not zero", m_p + i );
                }
            }
            m_p += pad;
            // Every element takes at least one byte (a string at least its length field), so a count
            // is checked against what remains before anything depends on it.
            const size_t minimumSize = elementSize( node->dataType ) ? elementSize( node->dataType ) : 4;
            // Divides because count times the element size could wrap around. With 40 bytes left,
            // 8-byte elements allow a count of 5 and strings a count of 10.
            if ( count > remaining() / minimumSize )
            {
                fail( "array count " + std::to_string( count ) + " exceeds the remaining " +
                          std::to_string( remaining() ) + " bytes",
                      at );
            }
        }
        node->count = count;

        const char *payload = m_p;
        if ( const size_t size = elementSize( node->dataType ) )
        {
            // An array has already passed the count test, so its product cannot overflow; for a
            // single value this is the only size check.
            need( size_t( count ) * size, "payload" );
            m_p += size_t( count ) * size;
        }
        else
        {
            for ( uint64_t i = 0; i < count; ++i )
            {
                const uint32_t length = readInt<uint32_t>( "string length" );
                // The count test allowed just 4 bytes per string, so each text is checked here on
                // its own. The error steps back 4 bytes to name the length field.
                if ( length > remaining() )
                {
                    fail( "string length " + std::to_string( length ) + " exceeds the remaining " +
                              std::to_string( remaining() ) + " bytes",
                          m_p - 4 );
                }
                m_p += length;
            }
        }
        node->bytes = payload;
        node->byteSize = size_t( m_p - payload );
        // The payload is a view, not a copy, so each data node keeps the buffer's owner alive for
        // itself.
        node->keepAlive = m_keepAlive;
    }

    const char *m_begin;
    const char *m_p;
    const char *m_end;
    ConstRefCountedPtr m_keepAlive;
};

} // namespace

NodePtr parse( const char *bytes, size_t size, const ConstRefCountedPtr &keepAlive )
{
    // A null buffer counts as empty whatever size says, so it fails the header test instead of
    // being read.
    if ( !bytes )
    {
        size = 0;
    }
    return Parser( bytes, size, keepAlive ).parseStore();
}

} // namespace Tavik
