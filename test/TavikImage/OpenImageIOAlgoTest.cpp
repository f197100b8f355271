/*
 * Checks the helpers that translate between the framework's data objects and OpenImageIO's types,
 * attributes and colour spaces. Framework data goes out through a DataView, a type description
 * paired with an address, and comes back from a ParamValue through data(); the tests check each
 * direction alone and then the round trip. Further tests cover the shared colour configuration,
 * the extension list, the version and the colour space picked for a file format. OCIO is removed
 * from the environment during static initialisation, before gtest runs a test, because the
 * expected colour space names depend on the bundled configuration.
 */
#include "TavikImage/OpenImageIOAlgo.h"

#include "Tavik/SimpleTypedData.h"
#include "Tavik/VectorTypedData.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

using namespace TavikImage;
using namespace Tavik;
using namespace OIIO;

namespace
{

// The expectations below are those of the colour configuration bundled with the library, which
// the library uses without $OCIO.
const bool g_bundledColourConfiguration = ( unsetenv( "OCIO" ), true );

// It stands first so that, in gtest's default order, no other test of this file has asked for the
// configuration before these threads race for it. The eight pointers must all be the same non-null
// one.
TEST( OpenImageIOAlgoTest, ColourConfigurationIsCreatedOnceUnderConcurrentFirstUse )
{
    std::vector<ColorConfig *> seen( 8, nullptr );
    std::vector<std::thread> threads;
    for ( size_t i = 0; i < seen.size(); ++i )
    {
        // The index is captured by value because the loop changes it while the thread may still be
        // starting. Each thread writes only its own element and the vector is not resized, so no
        // lock is needed.
        threads.emplace_back( [&seen, i]() { seen[i] = OpenImageIOAlgo::colorConfig(); } );
    }
    for ( auto &t : threads )
    {
        t.join();
    }
    // The elements may be read only after every join, which makes the threads' writes visible
    // here.
    for ( ColorConfig *config : seen )
    {
        ASSERT_NE( config, nullptr );
        EXPECT_EQ( config, seen[0] );
    }
    EXPECT_GT( seen[0]->getNumColorSpaces(), 0 );
}

// Checks the shape of the string, a blank before each extension, and that concurrent callers get
// the same text.
TEST( OpenImageIOAlgoTest, ExtensionsListEveryFormatsExtensionsAfterABlank )
{
    std::string formats;
    // Only the presence of the library's own list is checked here; its text is not compared with
    // the result.
    ASSERT_TRUE( OIIO::getattribute( "extension_list", formats ) );

    const std::string extensions = OpenImageIOAlgo::extensions();
    ASSERT_FALSE( extensions.empty() );
    EXPECT_EQ( extensions[0], ' ' );
    for ( const char *expected : { " exr ", " tif ", " tiff ", " png ", " jpg ", " dpx " } )
    {
        // The blanks on both sides make this a whole-word search, so "tiff" cannot pass for "tif".
        // The blank added at the end lets the last extension match as well.
        EXPECT_NE( ( extensions + " " ).find( expected ), std::string::npos ) << expected;
    }
    // Each format contributes its extensions, in order: "openexr:exr,sxr,mxr" gives " exr sxr mxr".
    EXPECT_NE( extensions.find( " exr sxr mxr" ), std::string::npos );
    // Colon, comma and semicolon are the separators of the library's list, so one left over would
    // mean a format name or a delimiter had slipped through.
    EXPECT_EQ( extensions.find( ':' ), std::string::npos );
    EXPECT_EQ( extensions.find( ',' ), std::string::npos );
    EXPECT_EQ( extensions.find( ';' ), std::string::npos );

    std::vector<std::thread> threads;
    std::vector<std::string> results( 4 );
    for ( size_t i = 0; i < results.size(); ++i )
    {
        // The list was already fetched once above, so these threads check repeated concurrent
        // calls rather than a first use.
        threads.emplace_back( [&results, i]() { results[i] = OpenImageIOAlgo::extensions(); } );
    }
    for ( auto &t : threads )
    {
        t.join();
    }
    for ( const std::string &r : results )
    {
        EXPECT_EQ( r, extensions );
    }
}

TEST( OpenImageIOAlgoTest, VersionIsTheOneBuiltAgainst )
{
    EXPECT_EQ( OpenImageIOAlgo::version(), OIIO_VERSION );
    // The version packs as major * 10000 + minor * 100 + patch, so 1, 2, 3 gives 10203 and the
    // division leaves 1.
    EXPECT_EQ( OpenImageIOAlgo::version() / 10000, OIIO_VERSION_MAJOR );
}

// Five interpretations have a partner on both sides and must survive the trip either way. The rest
// fall back to NOXFORM or None, so that part of the mapping cannot be reversed.
TEST( OpenImageIOAlgoTest, SemanticsAndInterpretationsMapBothWays )
{
    struct Case
    {
        GeometricData::Interpretation interpretation;
        TypeDesc::VECSEMANTICS semantics;
    };
    const Case pairs[] = { { GeometricData::Point, TypeDesc::POINT },
                           { GeometricData::Normal, TypeDesc::NORMAL },
                           { GeometricData::Vector, TypeDesc::VECTOR },
                           { GeometricData::Color, TypeDesc::COLOR },
                           { GeometricData::Rational, TypeDesc::RATIONAL } };
    for ( const Case &c : pairs )
    {
        EXPECT_EQ( OpenImageIOAlgo::vecSemantics( c.interpretation ), c.semantics );
        EXPECT_EQ( OpenImageIOAlgo::geometricInterpretation( c.semantics ), c.interpretation );
    }
    // UV and an arbitrary number share NOXFORM with None. As NOXFORM maps back to None, UV is lost
    // on a round trip.
    EXPECT_EQ( OpenImageIOAlgo::vecSemantics( GeometricData::None ), TypeDesc::NOXFORM );
    EXPECT_EQ( OpenImageIOAlgo::vecSemantics( GeometricData::UV ), TypeDesc::NOXFORM );
    EXPECT_EQ( OpenImageIOAlgo::vecSemantics( GeometricData::Interpretation( 42 ) ), TypeDesc::NOXFORM );
    for ( auto s : { TypeDesc::NOXFORM, TypeDesc::TIMECODE, TypeDesc::KEYCODE } )
    {
        EXPECT_EQ( OpenImageIOAlgo::geometricInterpretation( s ), GeometricData::None );
    }
}

// Compares addresses, not contents: a view that copied the value would describe it correctly and
// still fail. The named pointers are needed so that the table can take the address inside each
// object.
TEST( OpenImageIOAlgoTest, DataViewDescribesTheDataInPlace )
{
    FloatVectorDataPtr floats = new FloatVectorData( { 1, 2, 3, 4, 5 } );
    Box2iDataPtr box = new Box2iData( Imath::Box2i( Imath::V2i( 1, 2 ), Imath::V2i( 3, 4 ) ) );
    V2iDataPtr rational = new V2iData( Imath::V2i( 24000, 1001 ), GeometricData::Rational );
    V3fVectorDataPtr normals = new V3fVectorData( std::vector<Imath::V3f>( 3 ), GeometricData::Normal );
    FloatDataPtr single = new FloatData( 2.5f );
    Color3fDataPtr colour = new Color3fData( Imath::Color3f( 1, 2, 3 ) );
    TimeCodeDataPtr timeCode = new TimeCodeData( Imf::TimeCode( 1, 2, 3, 4 ) );
    M44fVectorDataPtr matrices = new M44fVectorData( std::vector<Imath::M44f>( 2 ) );
    HalfDataPtr halfValue = new HalfData( half( 1.5f ) );

    struct Case
    {
        // The counted pointer keeps objects created inside the table alive while a view refers to
        // them.
        const char *what;
        DataPtr data;
        TypeDesc type;
        const void *address;
    };
    // A vector puts its element count in the array length, so five floats are FLOAT[5], while a
    // box becomes an array of two VEC2, its min and max. Rational and normal interpretations carry
    // over as semantics. The rows from "null" on have no supported description and must give both
    // the default type and a null address.
    const Case cases[] = {
        { "float vector", floats, TypeDesc( TypeDesc::FLOAT, TypeDesc::SCALAR, TypeDesc::NOXFORM, 5 ),
          floats->readable().data() },
        { "box", box, TypeDesc( TypeDesc::INT32, TypeDesc::VEC2, TypeDesc::NOXFORM, 2 ), &box->readable() },
        { "rational", rational, TypeDesc( TypeDesc::INT32, TypeDesc::VEC2, TypeDesc::RATIONAL ),
          &rational->readable() },
        { "normals", normals, TypeDesc( TypeDesc::FLOAT, TypeDesc::VEC3, TypeDesc::NORMAL, 3 ),
          normals->readable().data() },
        { "float", single, TypeFloat, &single->readable() },
        { "colour", colour, TypeColor, &colour->readable() },
        { "time code", timeCode, TypeTimeCode, &timeCode->readable() },
        { "matrices", matrices, TypeDesc( TypeDesc::FLOAT, TypeDesc::MATRIX44, TypeDesc::NOXFORM, 2 ),
          matrices->readable().data() },
        { "half", halfValue, TypeDesc( TypeDesc::HALF ), &halfValue->readable() },
        { "null", nullptr, TypeDesc(), nullptr },
        { "bool", new BoolData( true ), TypeDesc(), nullptr },
        { "V3d vector", new V3dVectorData( std::vector<Imath::V3d>( 2 ) ), TypeDesc(), nullptr },
        { "int64", new Int64Data( 3 ), TypeDesc(), nullptr },
        { "short vector", new ShortVectorData( std::vector<short>( 2 ) ), TypeDesc(), nullptr },
        { "box3f", new Box3fData(), TypeDesc(), nullptr },
    };
    for ( const Case &c : cases )
    {
        const OpenImageIOAlgo::DataView view( c.data.get() );
        EXPECT_EQ( view.type, c.type ) << c.what << ": " << view.type.c_str();
        EXPECT_EQ( view.data, c.address ) << c.what;
    }
}

// OpenImageIO expects string data as an array of char pointers, which a string vector does not
// contain, so the view has to hold such an array itself. A copy that kept the source's address
// would dangle once the source was gone.
TEST( OpenImageIOAlgoTest, StringViewsPointAtTheirOwnPointerArrayAlsoInCopies )
{
    StringVectorDataPtr strings = new StringVectorData( { "one", "two" } );
    for ( bool intern : { false, true } )
    {
        OpenImageIOAlgo::DataView view( strings.get(), intern );
        EXPECT_EQ( view.type, TypeDesc( TypeDesc::STRING, TypeDesc::SCALAR, TypeDesc::NOXFORM, 2 ) );
        OpenImageIOAlgo::DataView copy( view );
        OpenImageIOAlgo::DataView assigned;
        // Assigning to a view that already exists exercises the assignment operator; initialising
        // it from `view` would use the copy constructor again.
        assigned = view;
        for ( const OpenImageIOAlgo::DataView *v : { &view, &copy, &assigned } )
        {
            const char *const *pointers = static_cast<const char *const *>( v->data );
            EXPECT_STREQ( pointers[0], "one" );
            EXPECT_STREQ( pointers[1], "two" );
        }
        // The addresses must differ although the strings read through them are equal, which shows
        // that each view has its own array.
        EXPECT_NE( copy.data, view.data );
        EXPECT_NE( assigned.data, view.data );
        const char *const *pointers = static_cast<const char *const *>( view.data );
        if ( intern )
        {
            // This compares pointers, not text. ustring keeps one copy of each distinct string, so
            // an interned view must yield that very address.
            EXPECT_EQ( pointers[0], ustring( "one" ).c_str() );
        }
        else
        {
            // Without interning the characters still belong to the vector, so it has to outlive
            // the view and stay unmodified.
            EXPECT_EQ( pointers[0], strings->readable()[0].c_str() );
        }
    }
}

// Each value goes into an attribute through its view and comes back through data().
TEST( OpenImageIOAlgoTest, AttributesRoundTripThroughViewAndData )
{
    // Written and expected values are separate because a type may change on the way: a Color3f
    // returns as a V3f.
    struct Case
    {
        const char *what;
        DataPtr written;
        DataPtr expected;
    };
    const Case cases[] = {
        { "int", new IntData( -7 ), new IntData( -7 ) },
        { "float", new FloatData( 2.5f ), new FloatData( 2.5f ) },
        { "double", new DoubleData( 0.125 ), new DoubleData( 0.125 ) },
        { "half", new HalfData( half( 1.5f ) ), new HalfData( half( 1.5f ) ) },
        { "uint", new UIntData( 4000000000u ), new UIntData( 4000000000u ) },
        { "short", new ShortData( -3 ), new ShortData( -3 ) },
        { "ushort", new UShortData( 65000 ), new UShortData( 65000 ) },
        { "char", new CharData( 'x' ), new CharData( 'x' ) },
        { "uchar", new UCharData( 200 ), new UCharData( 200 ) },
        { "string", new StringData( "hello" ), new StringData( "hello" ) },
        { "strings", new StringVectorData( { "a", "", "c" } ), new StringVectorData( { "a", "", "c" } ) },
        { "ints", new IntVectorData( { 1, 2, 3 } ), new IntVectorData( { 1, 2, 3 } ) },
        { "floats", new FloatVectorData( { 1, 2, 3 } ), new FloatVectorData( { 1, 2, 3 } ) },
        { "doubles", new DoubleVectorData( { 1, 2, 3 } ), new DoubleVectorData( { 1, 2, 3 } ) },
        { "box2i", new Box2iData( Imath::Box2i( Imath::V2i( -1, 2 ), Imath::V2i( 30, 40 ) ) ),
          new Box2iData( Imath::Box2i( Imath::V2i( -1, 2 ), Imath::V2i( 30, 40 ) ) ) },
        { "box2f", new Box2fData( Imath::Box2f( Imath::V2f( 0.5f ), Imath::V2f( 1.5f ) ) ),
          new Box2fData( Imath::Box2f( Imath::V2f( 0.5f ), Imath::V2f( 1.5f ) ) ) },
        { "box2d", new Box2dData( Imath::Box2d( Imath::V2d( 0.5 ), Imath::V2d( 1.5 ) ) ),
          new Box2dData( Imath::Box2d( Imath::V2d( 0.5 ), Imath::V2d( 1.5 ) ) ) },
        { "rational", new V2iData( Imath::V2i( 24000, 1001 ), GeometricData::Rational ),
          new V2iData( Imath::V2i( 24000, 1001 ), GeometricData::Rational ) },
        { "V2i", new V2iData( Imath::V2i( 3, 4 ) ), new V2iData( Imath::V2i( 3, 4 ) ) },
        { "V3i", new V3iData( Imath::V3i( 3, 4, 5 ) ), new V3iData( Imath::V3i( 3, 4, 5 ) ) },
        { "V2f", new V2fData( Imath::V2f( 3, 4 ) ), new V2fData( Imath::V2f( 3, 4 ) ) },
        { "V3d", new V3dData( Imath::V3d( 3, 4, 5 ) ), new V3dData( Imath::V3d( 3, 4, 5 ) ) },
        { "V2f list", new V2fVectorData( { Imath::V2f( 1, 2 ), Imath::V2f( 3, 4 ), Imath::V2f( 5, 6 ) } ),
          new V2fVectorData( { Imath::V2f( 1, 2 ), Imath::V2f( 3, 4 ), Imath::V2f( 5, 6 ) } ) },
        // Colour semantics are not kept: a colour comes back as a plain V3f.
        { "colour", new Color3fData( Imath::Color3f( 1, 2, 3 ) ), new V3fData( Imath::V3f( 1, 2, 3 ) ) },
        { "M33f", new M33fData( Imath::M33f( 1, 2, 3, 4, 5, 6, 7, 8, 9 ) ),
          new M33fData( Imath::M33f( 1, 2, 3, 4, 5, 6, 7, 8, 9 ) ) },
        { "M44d", new M44dData( Imath::M44d( 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16 ) ),
          new M44dData( Imath::M44d( 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16 ) ) },
        { "time code", new TimeCodeData( Imf::TimeCode( 1, 2, 3, 4, true ) ),
          new TimeCodeData( Imf::TimeCode( 1, 2, 3, 4, true ) ) },
    };
    for ( const Case &c : cases )
    {
        // A null address would mean the type has no view, so the test stops before handing it to
        // the attribute.
        const OpenImageIOAlgo::DataView view( c.written.get() );
        ASSERT_NE( view.data, nullptr ) << c.what;
        ImageSpec spec;
        // The spec stores its own copy of the value, so what is read back below does not come from
        // the original object.
        spec.attribute( "value", view.type, view.data );
        const ParamValue *attribute = spec.find_attribute( "value" );
        ASSERT_NE( attribute, nullptr ) << c.what;
        DataPtr read = OpenImageIOAlgo::data( *attribute );
        ASSERT_TRUE( read ) << c.what;
        // The type name is checked apart from the value, so a wrong type is reported by name
        // instead of as a bare inequality.
        EXPECT_STREQ( read->typeName(), c.expected->typeName() ) << c.what;
        EXPECT_TRUE( read->isEqualTo( c.expected.get() ) ) << c.what;
    }
}

TEST( OpenImageIOAlgoTest, AttributesWithoutFrameworkTypeGiveNull )
{
    // Each buffer only has to be at least as large as the type that reads it. The two-byte UINT8
    // pair, for instance, is taken from the sixteen bytes of `four`.
    const int64_t big[2] = { 1, 2 };
    const float four[4] = { 1, 2, 3, 4 };
    const float nine[18] = {};
    const char *twoStrings[2] = { "a", "b" };
    struct Case
    {
        const char *what;
        TypeDesc type;
        const void *value;
    };
    const Case cases[] = {
        { "int64", TypeDesc( TypeDesc::INT64 ), big },
        { "uint64", TypeDesc( TypeDesc::UINT64 ), big },
        { "vec4", TypeDesc( TypeDesc::FLOAT, TypeDesc::VEC4 ), four },
        { "uint8 vec2", TypeDesc( TypeDesc::UINT8, TypeDesc::VEC2 ), four },
        { "string vec2", TypeDesc( TypeDesc::STRING, TypeDesc::VEC2 ), twoStrings },
    };
    for ( const Case &c : cases )
    {
        // The 1 is the number of values, each of the whole type, so a VEC4 row reads four floats
        // and the string row two pointers.
        const ParamValue value( "x", c.type, 1, c.value );
        EXPECT_FALSE( OpenImageIOAlgo::data( value ) ) << c.what;
    }
    // An empty attribute has no value to read.
    const ParamValue empty( "x", TypeFloat, 0, nine );
    // A single float would convert, as the round trip shows, so the null here comes from the count
    // of 0 alone.
    EXPECT_FALSE( OpenImageIOAlgo::data( empty ) );
}

TEST( OpenImageIOAlgoTest, ArraysOfNumbersBecomeVectorsAndNullStringsEmptyOnes )
{
    const float values[3] = { 1, 2, 3 };
    // The length sits in the type and the count is 1: one value that is an array of three floats,
    // which must become a vector and not a V3f.
    DataPtr floats = OpenImageIOAlgo::data( ParamValue( "x", TypeDesc( TypeDesc::FLOAT, 3 ), 1, values ) );
    ASSERT_TRUE( floats );
    // The temporary pointer owns the expected object until the comparison ends, so it is released
    // afterwards.
    EXPECT_TRUE( floats->isEqualTo( DataPtr( new FloatVectorData( { 1, 2, 3 } ) ).get() ) );

    // A null entry must come back as an empty string and keep its place, so that the vector still
    // has two elements.
    const char *strings[2] = { "a", nullptr };
    DataPtr read = OpenImageIOAlgo::data( ParamValue( "x", TypeDesc( TypeDesc::STRING, 2 ), 1, strings ) );
    ASSERT_TRUE( read );
    EXPECT_TRUE( read->isEqualTo( DataPtr( new StringVectorData( { "a", "" } ) ).get() ) );

    // A time code that lacks its user data word is read as a plain number, not past its end.
    const unsigned int word = 7;
    // The type carries time code semantics but no array length, so it holds one 32-bit word where
    // TypeTimeCode has two. The size must therefore outweigh the semantics, and the 7 returns as
    // an unsigned int.
    DataPtr shortTimeCode = OpenImageIOAlgo::data(
        ParamValue( "x", TypeDesc( TypeDesc::UINT32, TypeDesc::SCALAR, TypeDesc::TIMECODE ), 1, &word ) );
    ASSERT_TRUE( shortTimeCode );
    EXPECT_TRUE( shortTimeCode->isEqualTo( DataPtr( new UIntData( 7 ) ).get() ) );
}

// The answer depends on the format name first, then on pixel type, bit depth, channels or the
// file's own statement, depending on the format. Each row varies one of these inputs.
TEST( OpenImageIOAlgoTest, ColourSpaceOfEachFormat )
{
    // The bundled configuration's roles name "linear", "Cineon" and "sRGB".
    auto spec =
        []( TypeDesc format, std::vector<std::string> channels, int bits = 0, const char *says = nullptr )
    {
        // The channel names replace the constructor's defaults and have to match the count given
        // to it. The size of 4 x 4 is just a small valid image.
        ImageSpec s( 4, 4, int( channels.size() ), format );
        s.channelnames = channels;
        // Zero bits or a null `says` leaves the attribute out altogether, which is a different
        // input from an attribute holding 0 or an empty string.
        if ( bits )
        {
            s.attribute( "oiio:BitsPerSample", bits );
        }
        if ( says )
        {
            s.attribute( "oiio:ColorSpace", says );
        }
        return s;
    };
    struct Case
    {
        const char *format;
        ImageSpec spec;
        const char *expected;
    };
    // The groups show which input decides. For dpx it is the bit depth: 10 and 12 bits give
    // Cineon, 8 and 16 give sRGB. A lone Y channel makes jpeg and jpeg2000 linear, but Y with A
    // does not. For tiff the integer types give sRGB and the float ones linear. In the last group
    // "srgb" and "Linear" match regardless of case, KodakLog maps to Cineon, and the unmatched
    // GammaCorrected2.2 falls back to linear. The openexr and unnamed formats stay linear even
    // when the file says sRGB.
    const Case cases[] = {
        { "openexr", spec( TypeDesc::HALF, { "R", "G", "B" } ), "linear" },
        { "", spec( TypeDesc::UINT8, { "R" } ), "linear" },
        { "bmp", spec( TypeDesc::UINT8, { "R", "G", "B" } ), "sRGB" },
        { "png", spec( TypeDesc::FLOAT, { "R", "G", "B" } ), "sRGB" },
        { "cineon", spec( TypeDesc::UINT16, { "R", "G", "B" } ), "Cineon" },
        { "dpx", spec( TypeDesc::UINT16, { "R", "G", "B" }, 10 ), "Cineon" },
        { "dpx", spec( TypeDesc::UINT16, { "R", "G", "B" }, 12 ), "Cineon" },
        { "dpx", spec( TypeDesc::UINT16, { "R", "G", "B" }, 16 ), "sRGB" },
        { "dpx", spec( TypeDesc::UINT8, { "R", "G", "B" }, 8 ), "sRGB" },
        { "jpeg", spec( TypeDesc::UINT8, { "Y" } ), "linear" },
        { "jpeg", spec( TypeDesc::UINT8, { "R", "G", "B" } ), "sRGB" },
        { "jpeg2000", spec( TypeDesc::UINT8, { "Y" } ), "linear" },
        { "jpeg2000", spec( TypeDesc::UINT8, { "Y", "A" } ), "sRGB" },
        { "tiff", spec( TypeDesc::UINT8, { "R" } ), "sRGB" },
        { "tiff", spec( TypeDesc::UINT16, { "R" } ), "sRGB" },
        { "tiff", spec( TypeDesc::FLOAT, { "R" } ), "linear" },
        { "tiff", spec( TypeDesc::HALF, { "R" } ), "linear" },
        // Formats whose readers always say sRGB; the writer encodes what they decode.
        { "gif", spec( TypeDesc::UNKNOWN, { "R", "G", "B" } ), "sRGB" },
        { "webp", spec( TypeDesc::UINT8, { "R", "G", "B" } ), "sRGB" },
        { "heif", spec( TypeDesc::UINT8, { "R", "G", "B" } ), "sRGB" },
        { "pnm", spec( TypeDesc::UINT8, { "R", "G", "B" } ), "Rec709" },
        // Other formats: an integer file is taken at its word, a float one is linear.
        { "targa", spec( TypeDesc::UINT8, { "R", "G", "B" } ), "linear" },
        { "targa", spec( TypeDesc::UINT8, { "R", "G", "B" }, 0, "sRGB" ), "sRGB" },
        { "psd", spec( TypeDesc::UINT16, { "R", "G", "B" }, 0, "srgb" ), "sRGB" },
        { "raw", spec( TypeDesc::UINT16, { "R", "G", "B" }, 0, "Rec709" ), "Rec709" },
        { "raw", spec( TypeDesc::UINT16, { "R", "G", "B" }, 0, "Linear" ), "linear" },
        { "sgi", spec( TypeDesc::UINT8, { "R", "G", "B" }, 0, "KodakLog" ), "Cineon" },
        { "sgi", spec( TypeDesc::UINT8, { "R", "G", "B" }, 0, "GammaCorrected2.2" ), "linear" },
        { "openexr", spec( TypeDesc::HALF, { "R", "G", "B" }, 0, "sRGB" ), "linear" },
        { "", spec( TypeDesc::UINT8, { "R" }, 0, "sRGB" ), "linear" },
    };
    for ( const Case &c : cases )
    {
        // Several rows share a format name, so the pixel type is printed as well to narrow down a
        // failure.
        EXPECT_EQ( OpenImageIOAlgo::colorSpace( c.format, c.spec ), c.expected )
            << c.format << " " << c.spec.format.c_str();
    }
}

} // namespace
