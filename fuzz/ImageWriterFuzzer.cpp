// Builds a hostile image from arbitrary bytes and writes it with ImageWriter: windows anywhere in the
// int range, channels of every type a file holds (and some it does not) whose sizes may not match the
// windows, and blind data of every framework type under arbitrary names, nested too. Each image is
// written to one of the formats, in a private temporary folder. Only the framework's own exceptions are
// expected. Windows the formats could hold but that would make files of more than 2^16 pixels are
// skipped, to keep each run short; those beyond the 32-bit range are written, to be refused.
#include "Tavik/CompoundData.h"
#include "Tavik/Exception.h"
#include "Tavik/GeometricTypedData.h"
#include "Tavik/SimpleTypedData.h"
#include "Tavik/VectorTypedData.h"
#include "TavikImage/ImagePrimitive.h"
#include "TavikImage/ImageWriter.h"

#include <array>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

using namespace Tavik;
using namespace TavikImage;
using namespace Imath;

namespace
{

const char *const g_extensions[] = { "exr", "dpx", "tif", "png", "jpg", "hdr", "tga", "sgi" };

const std::string &folder()
{
    static const std::string path = []()
    {
        char name[] = "/tmp/ImageWriterFuzzer-XXXXXX";
        if ( !mkdtemp( name ) )
        {
            std::abort();
        }
        return std::string( name );
    }();
    return path;
}

// Reads values from the input, giving zeros once it is used up.
class Bytes
{
public:
    Bytes( const uint8_t *data, size_t size ) : m_data( data ), m_size( size ) {}

    template <typename T> T get()
    {
        T value{};
        const size_t n = std::min( sizeof( T ), m_size );
        if ( n == 0 )
        {
            return value;
        }
        std::memcpy( &value, m_data, n );
        m_data += n;
        m_size -= n;
        return value;
    }
    uint8_t byte() { return get<uint8_t>(); }
    std::string text( size_t maxLength )
    {
        const size_t length = std::min<size_t>( byte() % ( maxLength + 1 ), m_size );
        std::string s( reinterpret_cast<const char *>( m_data ), length );
        m_data += length;
        m_size -= length;
        return s;
    }
    bool empty() const { return m_size == 0; }

private:
    const uint8_t *m_data;
    size_t m_size;
};

// Near the ends of the int range more often than anywhere else.
int coordinate( Bytes &in )
{
    const uint8_t kind = in.byte();
    const int small = int( int8_t( in.byte() ) );
    switch ( kind % 4 )
    {
    case 0:
        return INT_MAX - std::abs( small );
    case 1:
        return INT_MIN + std::abs( small );
    case 2:
        return in.get<int32_t>();
    default:
        return small;
    }
}

// Values are read one statement at a time: the order in which a call's arguments are evaluated is
// unspecified, and the same input must make the same image under every compiler.
Box2i window( Bytes &in )
{
    int c[4];
    for ( int &v : c )
    {
        v = coordinate( in );
    }
    return Box2i( V2i( c[0], c[1] ), V2i( c[2], c[3] ) );
}

template <typename T, size_t N> std::array<T, N> values( Bytes &in )
{
    std::array<T, N> result;
    for ( T &v : result )
    {
        v = in.get<T>();
    }
    return result;
}

int64_t area( const Box2i &box )
{
    if ( box.isEmpty() )
    {
        return 0;
    }
    const int64_t width = int64_t( box.max.x ) - box.min.x + 1;
    const int64_t height = int64_t( box.max.y ) - box.min.y + 1;
    // Both may be near 2^32: their product would overflow.
    return width > ( 1 << 20 ) || height > ( 1 << 20 ) ? INT64_MAX : width * height;
}

bool beyond32Bits( const Box2i &box )
{
    return !box.isEmpty() &&
           ( int64_t( box.max.x ) - box.min.x + 1 > INT_MAX ||
             int64_t( box.max.y ) - box.min.y + 1 > INT_MAX || box.max.x == INT_MAX || box.max.y == INT_MAX );
}

template <typename T> DataPtr vector( Bytes &in, size_t size )
{
    typename TypedData<std::vector<T>>::Ptr data = new TypedData<std::vector<T>>;
    data->writable().resize( size );
    for ( T &v : data->writable() )
    {
        v = in.get<T>();
    }
    return data;
}

DataPtr channel( Bytes &in, uint8_t type, size_t size )
{
    switch ( type % 9 )
    {
    case 0:
        return vector<float>( in, size );
    case 1:
        return vector<double>( in, size );
    case 2:
        return vector<half>( in, size );
    case 3:
        return vector<int>( in, size );
    case 4:
        return vector<unsigned int>( in, size );
    case 5:
        return vector<char>( in, size );
    case 6:
        return vector<unsigned char>( in, size );
    case 7:
        return vector<short>( in, size );
    default:
        return vector<uint64_t>( in, size );
    }
}

DataPtr blindValue( Bytes &in, int depth )
{
    switch ( in.byte() % 22 )
    {
    case 0:
        return new BoolData( in.byte() & 1 );
    case 1:
        return new FloatData( in.get<float>() );
    case 2:
        return new DoubleData( in.get<double>() );
    case 3:
        return new HalfData( in.get<half>() );
    case 4:
        return new IntData( in.get<int>() );
    case 5:
        return new UIntData( in.get<unsigned>() );
    case 6:
        return new CharData( in.get<char>() );
    case 7:
        return new UCharData( in.get<unsigned char>() );
    case 8:
        return new ShortData( in.get<short>() );
    case 9:
        return new Int64Data( in.get<int64_t>() );
    case 10:
        return new StringData( in.text( 64 ) );
    case 11:
        return new Box2iData( window( in ) );
    case 12:
    {
        const auto v = values<int, 2>( in );
        return new V2iData( V2i( v[0], v[1] ) );
    }
    case 13:
    {
        const auto v = values<float, 3>( in );
        return new V3fData( V3f( v[0], v[1], v[2] ) );
    }
    case 14:
    {
        const auto v = values<float, 16>( in );
        M44f m;
        std::memcpy( &m.x[0][0], v.data(), sizeof( m.x ) );
        return new M44fData( m );
    }
    case 15:
    {
        const auto v = values<float, 3>( in );
        return new Color3fData( Color3f( v[0], v[1], v[2] ) );
    }
    case 16:
        return vector<float>( in, in.byte() % 8 );
    case 17:
        return vector<int>( in, in.byte() % 8 );
    case 18:
    {
        StringVectorDataPtr strings = new StringVectorData;
        for ( int i = in.byte() % 4; i > 0; --i )
        {
            strings->writable().push_back( in.text( 16 ) );
        }
        return strings;
    }
    case 19:
    {
        const auto v = values<unsigned, 2>( in );
        return new TimeCodeData( Imf::TimeCode( v[0], v[1] ) );
    }
    case 20:
        return new UInt64Data( in.get<uint64_t>() );
    default:
    {
        CompoundDataPtr nested = new CompoundData;
        if ( depth < 3 )
        {
            for ( int i = in.byte() % 3; i > 0; --i )
            {
                const std::string name = in.text( 12 );
                nested->writable()[name] = blindValue( in, depth + 1 );
            }
        }
        return nested;
    }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput( const uint8_t *data, size_t size )
{
    Bytes in( data, size );
    const char *extension = g_extensions[in.byte() % ( sizeof( g_extensions ) / sizeof( g_extensions[0] ) )];
    const Box2i display = window( in );
    const Box2i dataWindow = window( in );
    if ( ( area( display ) > 65536 && !beyond32Bits( display ) ) ||
         ( area( dataWindow ) > 65536 && !beyond32Bits( dataWindow ) ) )
    {
        return 0;
    }
    try
    {
        ImagePrimitivePtr image = new ImagePrimitive( dataWindow, display );
        const size_t pixels = size_t( std::min<int64_t>( area( dataWindow ), 65536 ) );
        const uint8_t channelType = in.byte();
        const char *const names[] = { "R", "G", "B", "A", "Z", "Y", "custom.x", "" };
        for ( int c = in.byte() % 6; c >= 0; --c )
        {
            // Now and then a size that does not match the window, or a type unlike the others.
            const uint8_t sizeKind = in.byte();
            const size_t channelSize = sizeKind % 16 == 0 ? size_t( sizeKind / 16 ) : pixels;
            const uint8_t type = sizeKind % 16 == 1 ? in.byte() : channelType;
            const char *name = names[in.byte() % 8];
            image->channels[name] = channel( in, type, channelSize );
        }
        for ( int i = in.byte() % 6; i > 0; --i )
        {
            const std::string name = in.text( 24 );
            image->blindData()->writable()[name] = blindValue( in, 0 );
        }

        ImageWriterPtr writer = new ImageWriter( image, folder() + "/output." + extension );
        writer->rawChannelsParameter()->setTypedValue( in.byte() & 1 );
        writer->write();
    }
    catch ( const Exception & )
    {
    }
    std::error_code ignored;
    std::filesystem::remove( folder() + "/output." + std::string( extension ), ignored );
    return 0;
}
