#include "TavikImage/ImageReader.h"

#include "ImageFileTestSupport.h"

#include "Tavik/CompoundData.h"
#include "Tavik/Exception.h"
#include "Tavik/SimpleTypedData.h"
#include "Tavik/VectorTypedData.h"

#include <OpenImageIO/deepdata.h>
#include <OpenImageIO/imageio.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>

#include <sys/stat.h>

// OpenImageIO's PNG reader leaks an error string when libpng jumps out of a truncated file. The
// allocation happens in libstdc++, whose frames the fast unwinder cannot walk: full stacks let the
// suppression by library name (test/lsan.supp) recognise it.
extern "C" const char *__asan_default_options()
{
    return "fast_unwind_on_malloc=0";
}

using namespace TavikImage;
using namespace Tavik;
using namespace ImageFileTest;

namespace
{

// Without $OCIO the library uses the configuration bundled with it (the build tree's copy here).
const bool g_bundledColourConfiguration = ( unsetenv( "OCIO" ), true );

// Files made by oiiotool, once for the whole suite.
class ImageReaderTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        dir = scratchDirectory( "ImageReaderTest" );
        const std::string gradient = "--pattern fill:topleft=0,0,0,1:topright=1,0,0,1:bottomleft=0,1,0,0.5:"
                                     "bottomright=1,1,1,0 ";
        runChecked( "oiiotool " + gradient +
                    "64x32 4 -d half --attrib:type=int a.b.c 1 --attrib note hello "
                    "--attrib:type=timecode smpte:TimeCode 01:02:03:04 -o " +
                    path( "rgba.exr" ) );
        runChecked(
            "oiiotool --pattern checker:width=7:height=3 100x50 3 --origin +10+20 --fullsize 200x100+0+0 "
            "-d float -o " +
            path( "window.exr" ) );
        runChecked( "oiiotool " + gradient + "40x20 4 -d uint8 -o " + path( "rgba.png" ) );
        runChecked( "oiiotool " + gradient + "40x20 3 -d uint8 -o " + path( "rgb8.tif" ) );
        runChecked( "oiiotool " + gradient + "64x32 3 -d half -otex " + path( "mip.tx" ) );
        runChecked( "oiiotool " + gradient + "64x16 3 -d uint10 -o " + path( "ten.dpx" ) );
        runChecked( "oiiotool --pattern constant:color=0.5,0.5,0.5,1,2 16x16 5 --chnames R,G,B,A,Z -d float "
                    "--deepen -o " +
                    path( "deep.exr" ) );
        runChecked( "oiiotool --pattern noise:type=uniform:min=0:max=1 256x64 4 -d half -o " +
                    path( "noise.exr" ) );
        runChecked( "oiiotool --pattern noise:type=uniform:min=0:max=1 256x64 4 -d uint8 -o " +
                    path( "noise.png" ) );
        const std::string exr = readFile( path( "noise.exr" ) );
        writeFile( path( "truncated.exr" ), exr.substr( 0, exr.size() / 2 ) );
        const std::string png = readFile( path( "noise.png" ) );
        writeFile( path( "truncated.png" ), png.substr( 0, png.size() / 2 ) );
        writeFile( path( "text.exr" ), "this is not an image\n" );
    }

    static std::string path( const std::string &name ) { return dir + "/" + name; }

    // The pixels of one channel as OpenImageIO itself reads them.
    static std::vector<float> peerChannel( const std::string &file, int channel )
    {
        auto input = OIIO::ImageInput::open( file );
        EXPECT_TRUE( input ) << OIIO::geterror();
        const OIIO::ImageSpec &spec = input->spec();
        std::vector<float> values( size_t( spec.width ) * spec.height );
        EXPECT_TRUE( input->read_image( 0, 0, channel, channel + 1, OIIO::TypeFloat, values.data() ) );
        return values;
    }

    template <typename T>
    static const std::vector<T> &values( const ImagePrimitive *image, const std::string &name )
    {
        auto channel = runTimeCast<const TypedData<std::vector<T>>>( image->channels.at( name ).get() );
        EXPECT_TRUE( channel ) << name << " is " << image->channels.at( name )->typeName();
        static const std::vector<T> empty;
        return channel ? channel->readable() : empty;
    }

    static std::string dir;
};

std::string ImageReaderTest::dir;

TEST_F( ImageReaderTest, IsFoundThroughTheRegistryAndReadsLinearFloatChannels )
{
    ReaderPtr reader = Reader::create( path( "rgba.exr" ) );
    ASSERT_TRUE( runTimeCast<ImageReader>( reader ) );
    EXPECT_EQ( reader->typeId(), Tavik::TypeId( 104002 ) );
    EXPECT_STREQ( reader->typeName(), "ImageReader" );

    ImagePrimitivePtr image = runTimeCast<ImagePrimitive>( reader->read() );
    ASSERT_TRUE( image );
    EXPECT_EQ( image->getDataWindow(), box( 0, 0, 63, 31 ) );
    EXPECT_EQ( image->getDisplayWindow(), box( 0, 0, 63, 31 ) );
    std::vector<std::string> names;
    image->channelNames( names );
    EXPECT_EQ( names, ( std::vector<std::string>{ "A", "B", "G", "R" } ) );
    const char *order[] = { "R", "G", "B", "A" };
    for ( int c = 0; c < 4; ++c )
    {
        EXPECT_EQ( values<float>( image.get(), order[c] ), peerChannel( path( "rgba.exr" ), c ) ) << order[c];
    }
}

TEST_F( ImageReaderTest, RawChannelsKeepTheFilesPixelType )
{
    struct Case
    {
        const char *file;
        const char *channel;
        int index;
        Tavik::TypeId type;
    };
    const Case cases[] = {
        { "rgba.exr", "G", 1, HalfVectorDataTypeId },
        { "rgba.png", "R", 0, UCharVectorDataTypeId },
        { "ten.dpx", "B", 2, UShortVectorDataTypeId },
        { "window.exr", "R", 0, FloatVectorDataTypeId },
    };
    for ( const Case &c : cases )
    {
        ImageReaderPtr reader = new ImageReader( path( c.file ) );
        reader->rawChannelsParameter()->setTypedValue( true );
        ImagePrimitivePtr image = runTimeCast<ImagePrimitive>( reader->read() );
        ASSERT_TRUE( image ) << c.file;
        const Data *channel = image->channels.at( c.channel ).get();
        ASSERT_EQ( channel->typeId(), c.type ) << c.file;

        // Unconverted: the stored values, as OpenImageIO reads them, scaled back to the type's range.
        const std::vector<float> peer = peerChannel( path( c.file ), c.index );
        DataPtr direct = reader->readChannel( c.channel, true );
        EXPECT_TRUE( direct->isEqualTo( channel ) ) << c.file;
        for ( size_t i = 0; i < peer.size(); i += 7 )
        {
            double stored = 0;
            switch ( c.type )
            {
            case HalfVectorDataTypeId:
                stored = float( static_cast<const HalfVectorData *>( channel )->readable()[i] );
                break;
            case UCharVectorDataTypeId:
                stored = static_cast<const UCharVectorData *>( channel )->readable()[i] / 255.0;
                break;
            case UShortVectorDataTypeId:
                stored = static_cast<const UShortVectorData *>( channel )->readable()[i] / 65535.0;
                break;
            default:
                stored = static_cast<const FloatVectorData *>( channel )->readable()[i];
            }
            ASSERT_NEAR( stored, peer[i], 1e-6 ) << c.file << " " << i;
        }
    }
}

TEST_F( ImageReaderTest, ChannelsParameterPicksTheChannelsTheFileHas )
{
    ImageReaderPtr reader = new ImageReader( path( "rgba.exr" ) );
    reader->channelNamesParameter()->setTypedValue( { "B", "Q", "R" } );
    ImagePrimitivePtr image = runTimeCast<ImagePrimitive>( reader->read() );
    ASSERT_TRUE( image );
    ASSERT_EQ( image->channels.size(), 2u );
    EXPECT_EQ( values<float>( image.get(), "B" ), peerChannel( path( "rgba.exr" ), 2 ) );
    EXPECT_EQ( values<float>( image.get(), "R" ), peerChannel( path( "rgba.exr" ), 0 ) );
}

TEST_F( ImageReaderTest, DataWindowInsideTheDisplayWindow )
{
    ImageReaderPtr reader = new ImageReader( path( "window.exr" ) );
    EXPECT_EQ( reader->dataWindow(), box( 10, 20, 109, 69 ) );
    EXPECT_EQ( reader->displayWindow(), box( 0, 0, 199, 99 ) );
    ImagePrimitivePtr image = runTimeCast<ImagePrimitive>( reader->read() );
    ASSERT_TRUE( image );
    EXPECT_EQ( image->getDataWindow(), box( 10, 20, 109, 69 ) );
    EXPECT_EQ( image->getDisplayWindow(), box( 0, 0, 199, 99 ) );
    const std::vector<float> &green = values<float>( image.get(), "G" );
    ASSERT_EQ( green.size(), 5000u );
    // The checker's 7 by 3 cells make the rows and columns tell apart: the first row is y = 20.
    EXPECT_EQ( green, peerChannel( path( "window.exr" ), 1 ) );
    EXPECT_NE( green[0], green[7] );
    EXPECT_NE( green[0], green[300] );
}

TEST_F( ImageReaderTest, MetadataBecomesNestedBlindDataAndTheHeader )
{
    ImageReaderPtr reader = new ImageReader( path( "rgba.exr" ) );
    ImagePrimitivePtr image = runTimeCast<ImagePrimitive>( reader->read() );
    ASSERT_TRUE( image );
    const CompoundData *blind = image->blindData();

    const CompoundData *a = blind->member<CompoundData>( "a" );
    ASSERT_TRUE( a );
    const CompoundData *b = a->member<CompoundData>( "b" );
    ASSERT_TRUE( b );
    ASSERT_TRUE( b->member<IntData>( "c" ) );
    EXPECT_EQ( b->member<IntData>( "c" )->readable(), 1 );
    ASSERT_TRUE( blind->member<StringData>( "note" ) );
    EXPECT_EQ( blind->member<StringData>( "note" )->readable(), "hello" );
    ASSERT_TRUE( blind->member<StringData>( "compression" ) );
    EXPECT_EQ( blind->member<StringData>( "compression" )->readable(), "zip" );
    const TimeCodeData *timeCode = blind->member<TimeCodeData>( "smpte:TimeCode" );
    ASSERT_TRUE( timeCode );
    EXPECT_EQ( timeCode->readable().hours(), 1 );
    EXPECT_EQ( timeCode->readable().minutes(), 2 );
    EXPECT_EQ( timeCode->readable().seconds(), 3 );
    EXPECT_EQ( timeCode->readable().frame(), 4 );
    ASSERT_TRUE( blind->member<Box2iData>( "dataWindow" ) );
    EXPECT_EQ( blind->member<Box2iData>( "dataWindow" )->readable(), box( 0, 0, 63, 31 ) );
    ASSERT_TRUE( blind->member<Box2iData>( "displayWindow" ) );

    CompoundObjectPtr header = reader->readHeader();
    for ( const auto &member : blind->readable() )
    {
        ASSERT_TRUE( header->members().count( member.first ) ) << member.first.string();
        EXPECT_TRUE( header->members()[member.first]->isEqualTo( member.second.get() ) )
            << member.first.string();
    }
    ASSERT_TRUE( header->member<StringVectorData>( "channelNames" ) );
    EXPECT_EQ( header->member<StringVectorData>( "channelNames" )->readable(),
               ( std::vector<std::string>{ "R", "G", "B", "A" } ) );
    ASSERT_TRUE( header->member<BoolData>( "deep" ) );
    EXPECT_FALSE( header->member<BoolData>( "deep" )->readable() );
}

TEST_F( ImageReaderTest, DisplaySpaceFilesAreConvertedToLinearExceptAlpha )
{
    struct Case
    {
        const char *file;
        bool converted;
    };
    const Case cases[] = { { "rgba.png", true }, { "rgb8.tif", true }, { "rgba.exr", false } };
    for ( const Case &c : cases )
    {
        ImageReaderPtr reader = new ImageReader( path( c.file ) );
        ImagePrimitivePtr image = runTimeCast<ImagePrimitive>( reader->read() );
        ASSERT_TRUE( image ) << c.file;
        std::vector<std::string> fileChannels;
        reader->channelNames( fileChannels );
        for ( size_t index = 0; index < fileChannels.size(); ++index )
        {
            const std::string &name = fileChannels[index];
            const std::vector<float> stored = peerChannel( path( c.file ), int( index ) );
            const std::vector<float> &loaded = values<float>( image.get(), name );
            const std::vector<float> single =
                runTimeCast<FloatVectorData>( reader->readChannel( name ) )->readable();
            ASSERT_EQ( loaded.size(), stored.size() );
            const bool convert = c.converted && name != "A";
            for ( size_t i = 0; i < stored.size(); ++i )
            {
                const double expected = convert ? srgbToLinear( stored[i] ) : stored[i];
                ASSERT_NEAR( loaded[i], expected, 1e-5 ) << c.file << " " << name << " " << i;
                ASSERT_EQ( single[i], loaded[i] ) << c.file << " " << name << " " << i;
            }
        }
    }
}

TEST_F( ImageReaderTest, MipLevelsChooseWindowsAndPixels )
{
    struct Case
    {
        const char *file;
        int level;
        Imath::Box2i window;
    };
    // Untiled files get their levels made by the cache; the .tx file has its own.
    const Case cases[] = { { "rgba.exr", 1, box( 0, 0, 31, 15 ) },
                           { "rgba.exr", 6, box( 0, 0, 0, 0 ) },
                           { "mip.tx", 2, box( 0, 0, 15, 7 ) } };
    for ( const Case &c : cases )
    {
        ImageReaderPtr reader = new ImageReader( path( c.file ) );
        reader->mipLevelParameter()->setNumericValue( c.level );
        EXPECT_EQ( reader->dataWindow(), c.window ) << c.file;
        EXPECT_EQ( reader->displayWindow(), c.window ) << c.file;
        EXPECT_TRUE( reader->isComplete() );
        ImagePrimitivePtr image = runTimeCast<ImagePrimitive>( reader->read() );
        ASSERT_TRUE( image );
        EXPECT_EQ( image->getDataWindow(), c.window );
        EXPECT_TRUE( image->channelsValid() );
        EXPECT_EQ( image->blindData()->member<Box2iData>( "dataWindow" )->readable(), c.window );
    }

    // A level the file lacks is an open failure for every query, also once the file was open.
    ImageReaderPtr reader = new ImageReader( path( "rgba.exr" ) );
    EXPECT_EQ( reader->dataWindow(), box( 0, 0, 63, 31 ) );
    for ( int level : { -1, 7 } )
    {
        reader->mipLevelParameter()->setNumericValue( level );
        const std::string expected = "Failed to open file \"" + path( "rgba.exr" ) + "\". ";
        std::vector<std::function<void()>> queries = {
            [&] { reader->dataWindow(); }, [&] { reader->displayWindow(); },    [&] { reader->read(); },
            [&] { reader->readHeader(); }, [&] { reader->readChannel( "R" ); },
        };
        for ( auto &query : queries )
        {
            try
            {
                query();
                ADD_FAILURE() << "level " << level << ": no exception";
            }
            catch ( const IOException &e )
            {
                EXPECT_EQ( std::string( e.what() ).find( expected ), 0u ) << e.what();
            }
        }
        EXPECT_FALSE( reader->isComplete() );
    }
}

TEST_F( ImageReaderTest, DeepFilesReportThemselvesWithoutChannels )
{
    ImageReaderPtr reader = new ImageReader( path( "deep.exr" ) );
    CompoundObjectPtr header = reader->readHeader();
    EXPECT_TRUE( header->member<BoolData>( "deep", true )->readable() );
    EXPECT_TRUE( header->member<StringVectorData>( "channelNames", true )->readable().empty() );
    EXPECT_TRUE( reader->isComplete() );
    EXPECT_EQ( reader->dataWindow(), box( 0, 0, 15, 15 ) );
}

// A deep file of 3 x 2 pixels holding 0 to 4 samples each, some out of depth order (the composite
// takes them in stored order), with per-sample depth ranges, written through OpenImageIO's deep API.
void writeDeepFixture( const std::string &file, const std::vector<std::string> &names )
{
    const int counts[6] = { 0, 1, 2, 3, 2, 4 };
    OIIO::ImageSpec spec( 3, 2, int( names.size() ), OIIO::TypeHalf );
    spec.channelnames = names;
    spec.deep = true;
    OIIO::DeepData deep( spec );
    for ( int p = 0; p < 6; ++p )
    {
        deep.set_samples( p, counts[p] );
    }
    for ( int p = 0; p < 6; ++p )
    {
        for ( int s = 0; s < counts[p]; ++s )
        {
            for ( int c = 0; c < int( names.size() ); ++c )
            {
                // Alphas from 0.2 to 0.95, depths falling and rising, colours all distinct.
                const bool depth = names[c] == "Z" || names[c] == "ZBack";
                const float value =
                    depth ? float( ( p * 3 + s * 5 ) % 7 ) + ( names[c] == "ZBack" ? 0.5f : 0.0f )
                          : 0.2f + 0.75f * float( ( p * 5 + s * 3 + c * 2 ) % 11 ) / 10.0f;
                deep.set_deep_value( p, c, s, value );
            }
        }
    }
    auto output = OIIO::ImageOutput::create( file );
    ASSERT_TRUE( output && output->open( file, spec ) && output->write_deep_image( deep ) && output->close() )
        << OIIO::geterror();
}

TEST_F( ImageReaderTest, DeepFilesFlattenAsOiiotoolFlattensThem )
{
    ImageReaderPtr reader = new ImageReader( path( "deep.exr" ) );
    const Parameter *flatten = reader->parameters()->parameter<Parameter>( "flatten" );
    ASSERT_TRUE( flatten );
    EXPECT_EQ( reader->flattenParameter(), flatten );
    EXPECT_FALSE( reader->flattenParameter()->getTypedValue() );
    // Added after the parameters that were there before it.
    const auto &ordered = reader->parameters()->orderedParameters();
    ASSERT_GE( ordered.size(), 6u );
    EXPECT_EQ( ordered.back()->name(), "flatten" );
    EXPECT_EQ( ordered[ordered.size() - 2]->name(), "subimage" );

    runChecked(
        "oiiotool --pattern fill:topleft=0.8,0.1,0.1,0.5,1:topright=0.1,0.9,0.2,0.7,2:"
        "bottomleft=0.3,0.2,0.9,0.25,3:bottomright=1,1,0.5,1,4 8x6 5 --chnames R,G,B,A,Z --deepen -o " +
        path( "front.exr" ) );
    runChecked( "oiiotool --pattern fill:top=0.2,0.6,0.3,0.6,1.5:bottom=0.9,0.4,0.7,0.4,2.5 8x6 5 "
                "--chnames R,G,B,A,Z --deepen -o " +
                path( "back.exr" ) );
    runChecked( "oiiotool " + path( "front.exr" ) + " " + path( "back.exr" ) + " --deepmerge -d half -o " +
                path( "merged.exr" ) );
    writeDeepFixture( path( "mixed.exr" ), { "R", "G", "B", "A", "Z", "ZBack" } );
    writeDeepFixture( path( "ownalpha.exr" ), { "R", "G", "B", "AR", "AG", "AB", "Z", "id" } );

    const std::pair<const char *, Tavik::TypeId> files[] = {
        { "deep.exr", FloatVectorDataTypeId },
        { "merged.exr", HalfVectorDataTypeId },
        { "mixed.exr", HalfVectorDataTypeId },
        { "ownalpha.exr", HalfVectorDataTypeId },
    };
    for ( const auto &file : files )
    {
        const char *name = file.first;
        SCOPED_TRACE( name );
        const std::string flat = path( std::string( "flat-" ) + name );
        runChecked( "oiiotool " + path( name ) + " --flatten -d float -o " + flat );
        OIIO::ImageSpec peerSpec;
        {
            auto input = OIIO::ImageInput::open( flat );
            ASSERT_TRUE( input );
            peerSpec = input->spec();
        }
        ImageReaderPtr deep = new ImageReader( path( name ) );
        deep->flattenParameter()->setTypedValue( true );
        std::vector<std::string> names;
        deep->channelNames( names );
        EXPECT_EQ( names, peerSpec.channelnames );
        ImagePrimitivePtr image = runTimeCast<ImagePrimitive>( deep->read() );
        ASSERT_TRUE( image );
        EXPECT_EQ( image->getDataWindow(), box( 0, 0, peerSpec.width - 1, peerSpec.height - 1 ) );
        for ( int c = 0; c < peerSpec.nchannels; ++c )
        {
            const std::vector<float> expected = peerChannel( flat, c );
            const std::vector<float> &flattened = values<float>( image.get(), peerSpec.channelnames[c] );
            ASSERT_EQ( flattened.size(), expected.size() ) << peerSpec.channelnames[c];
            for ( size_t i = 0; i < expected.size(); ++i )
            {
                // oiiotool keeps the deep file's type: its composite of half samples is a half, ours
                // is the float it rounds from.
                const bool halfFile = file.second == HalfVectorDataTypeId;
                const float ours = halfFile ? float( half( flattened[i] ) ) : flattened[i];
                const float ulp =
                    std::max( 1.0f, std::abs( expected[i] ) ) * ( halfFile ? 1.0f / 1024 : 1e-6f );
                if ( std::isinf( expected[i] ) )
                {
                    // The depth of an empty pixel, 1e30, is beyond half's range.
                    EXPECT_EQ( ours, expected[i] ) << peerSpec.channelnames[c] << " " << i;
                    continue;
                }
                EXPECT_NEAR( ours, expected[i], ulp ) << peerSpec.channelnames[c] << " " << i;
            }
        }
        // The raw form keeps the file's half pixels.
        deep->rawChannelsParameter()->setTypedValue( true );
        ImagePrimitivePtr raw = runTimeCast<ImagePrimitive>( deep->read() );
        EXPECT_EQ( raw->channels.at( "R" )->typeId(), file.second );
    }

    // The header tells the samples per pixel: 0 to 4 in the fixture, 12 in all.
    CompoundObjectPtr header = ImageReaderPtr( new ImageReader( path( "mixed.exr" ) ) )->readHeader();
    EXPECT_EQ( header->member<V2iData>( "deepSamples", true )->readable(), Imath::V2i( 0, 4 ) );
    EXPECT_EQ( header->member<UInt64Data>( "deepSampleCount", true )->readable(), 12u );
    EXPECT_TRUE( header->member<StringVectorData>( "channelNames", true )->readable().empty() );
}

TEST_F( ImageReaderTest, DeepFilesReadWithoutFlattenOrBeyondTheLimitSayWhy )
{
    writeDeepFixture( path( "limit.exr" ), { "R", "G", "B", "A", "Z", "ZBack" } );
    writeDeepFixture( path( "noalpha.exr" ), { "R", "G", "Z" } );
    ImageReaderPtr unflattened = new ImageReader( path( "limit.exr" ) );
    ImageReaderPtr limited = new ImageReader( path( "limit.exr" ) );
    limited->flattenParameter()->setTypedValue( true );
    // R is composited with A, Z and ZBack: 12 samples of 4 channels are 48 values.
    limited->setMaxValues( 47 );
    ImageReaderPtr noAlpha = new ImageReader( path( "noalpha.exr" ) );
    noAlpha->flattenParameter()->setTypedValue( true );
    struct Case
    {
        ImageReaderPtr reader;
        std::string expected;
    };
    const Case cases[] = {
        { unflattened, "ImageReader : \"" + path( "limit.exr" ) +
                           "\" holds deep data, which is read only flattened (the \"flatten\" parameter)." },
        { limited,
          "ImageReader : Failed to read channel \"R\". Its deep samples claim at least 48 values, more "
          "than the reader's limit of 47 values." },
        { noAlpha, "ImageReader : Failed to read channel \"R\". The deep part has no alpha to composite its "
                   "samples with (a channel \"A\", or \"AR\", \"AG\" and \"AB\")." },
    };
    for ( const Case &c : cases )
    {
        try
        {
            c.reader->readChannel( "R" );
            ADD_FAILURE() << "no exception: " << c.expected;
        }
        catch ( const IOException &e )
        {
            EXPECT_EQ( e.what(), c.expected );
        }
    }
    // Unflattened, a deep file is still an image without channels.
    ImagePrimitivePtr empty = runTimeCast<ImagePrimitive>( unflattened->read() );
    ASSERT_TRUE( empty );
    EXPECT_TRUE( empty->channels.empty() );
    EXPECT_THROW( limited->read(), IOException );
    limited->setMaxValues( 72 );
    EXPECT_NO_THROW( limited->read() );
}

TEST_F( ImageReaderTest, BadFilesGiveTheirErrorsNotACrash )
{
    struct Case
    {
        const char *file;
        bool canRead;
        const char *headerError; // prefix of the error of readHeader(), or null when it works
        const char *readError;   // prefix of the error of read()
    };
    const Case cases[] = {
        { "missing.exr", false, "Failed to open file \"", "Failed to open file \"" },
        { "text.exr", false, "Failed to open file \"", "Failed to open file \"" },
        { "truncated.exr", true, nullptr, "ImageReader : Failed to read channel \"R\". " },
        { "truncated.png", true, nullptr, "ImageReader : Failed to read channel \"R\". " },
    };
    for ( const Case &c : cases )
    {
        EXPECT_EQ( ImageReader::canRead( path( c.file ) ), c.canRead ) << c.file;
        ImageReaderPtr reader = new ImageReader( path( c.file ) );
        EXPECT_FALSE( reader->isComplete() ) << c.file;
        if ( c.headerError )
        {
            EXPECT_THROW( reader->readHeader(), IOException ) << c.file;
        }
        else
        {
            EXPECT_NO_THROW( reader->readHeader() ) << c.file;
        }
        try
        {
            reader->read();
            ADD_FAILURE() << c.file << ": no exception";
        }
        catch ( const IOException &e )
        {
            EXPECT_EQ( std::string( e.what() ).find( c.readError ), 0u ) << c.file << ": " << e.what();
            EXPECT_GT( std::string( e.what() ).size(), std::string( c.readError ).size() + 2 ) << e.what();
        }
    }
    EXPECT_TRUE( ImageReader::canRead( path( "rgba.exr" ) ) );
    EXPECT_TRUE( ImageReader::canRead( path( "noise.png" ) ) );
    EXPECT_TRUE( ImageReaderPtr( new ImageReader( path( "noise.png" ) ) )->isComplete() );

    ImageReaderPtr reader = new ImageReader( path( "rgba.exr" ) );
    try
    {
        reader->readChannel( "Q" );
        ADD_FAILURE() << "no exception";
    }
    catch ( const InvalidArgumentException &e )
    {
        EXPECT_STREQ( e.what(), "Image Reader : Non-existent image channel \"Q\" requested." );
    }
}

// A 10-bit DPX made by OpenImageIO from known linear values through the bundled configuration's
// "Cineon" reads back as those values, to within one code; raw channels are the codes as stored.
TEST_F( ImageReaderTest, TenBitDpxReadsLinearThroughCineon )
{
    runChecked( "oiiotool --pattern fill:left=0,0.02,0.18:right=1,1.5,2 64x4 3 -d float -o " +
                path( "known.exr" ) );
    runChecked( "OCIO=" + quote( bundledColourConfiguration() ) + " oiiotool " +
                quote( path( "known.exr" ) ) + " --colorconvert linear Cineon -d uint10 -o " +
                quote( path( "known.dpx" ) ) );
    ImagePrimitivePtr image =
        runTimeCast<ImagePrimitive>( ImageReaderPtr( new ImageReader( path( "known.dpx" ) ) )->read() );
    ASSERT_TRUE( image );
    const char *names[] = { "R", "G", "B" };
    for ( int c = 0; c < 3; ++c )
    {
        const std::vector<float> known = peerChannel( path( "known.exr" ), c );
        const std::vector<float> &decoded = values<float>( image.get(), names[c] );
        ASSERT_EQ( decoded.size(), known.size() );
        for ( size_t i = 0; i < known.size(); ++i )
        {
            const double code = linearToCineon( known[i] );
            const double step = cineonToLinear( code + 1 ) - cineonToLinear( code );
            EXPECT_NEAR( decoded[i], known[i], step ) << names[c] << " " << i;
        }
    }

    ImageReaderPtr raw = new ImageReader( path( "known.dpx" ) );
    raw->rawChannelsParameter()->setTypedValue( true );
    ImagePrimitivePtr codes = runTimeCast<ImagePrimitive>( raw->read() );
    const std::vector<float> stored = peerChannel( path( "known.dpx" ), 0 );
    const std::vector<unsigned short> &red = values<unsigned short>( codes.get(), "R" );
    ASSERT_EQ( red.size(), stored.size() );
    for ( size_t i = 0; i < red.size(); ++i )
    {
        EXPECT_NEAR( red[i] / 65535.0, stored[i], 1e-6 ) << i;
    }
}

// Every 8-bit format whose file says sRGB (or whose format is display-referred) is decoded to linear
// on reading; files that say nothing stay as stored. The decoded values are checked against the
// stored codes of the same file, so lossy formats are exact too.
TEST_F( ImageReaderTest, EightBitFilesThatSaySrgbReadLinear )
{
    auto fromRec709 = []( double v )
    { return v < 0.081 ? v / 4.5 : std::pow( ( v + 0.099 ) / 1.099, 1 / 0.45 ); };
    auto same = []( double v ) { return v; };
    struct Case
    {
        const char *extension;
        std::function<double( double )> toLinear;
        // OpenColorIO's BT.709 toe departs from the standard's by a third of a percent.
        double relativeTolerance = 0;
    };
    const Case cases[] = {
        { "png", srgbToLinear },  { "jpg", srgbToLinear }, { "tif", srgbToLinear },
        { "bmp", srgbToLinear },  { "gif", srgbToLinear }, { "webp", srgbToLinear },
        { "heic", srgbToLinear }, { "dpx", srgbToLinear }, { "ppm", fromRec709, 0.004 },
        { "tga", same },          { "sgi", same },         { "iff", same },
        { "rla", same },
    };
    runChecked( "oiiotool --pattern fill:left=0.05,0.263,0.5:right=0.9,0.7,1 32x8 3 -d uint8 -o " +
                path( "codes.tif" ) );
    for ( const Case &c : cases )
    {
        const std::string file = path( std::string( "says." ) + c.extension );
        runChecked( "oiiotool " + quote( path( "codes.tif" ) ) + " -d uint8 -o " + quote( file ) );
        ImageReaderPtr reader = new ImageReader( file );
        ImagePrimitivePtr decoded = runTimeCast<ImagePrimitive>( reader->read() );
        reader->rawChannelsParameter()->setTypedValue( true );
        ImagePrimitivePtr stored = runTimeCast<ImagePrimitive>( reader->read() );
        ASSERT_TRUE( decoded && stored ) << file;
        for ( const char *name : { "R", "G", "B" } )
        {
            const std::vector<float> &linear = values<float>( decoded.get(), name );
            const std::vector<unsigned char> &codes = values<unsigned char>( stored.get(), name );
            ASSERT_EQ( linear.size(), codes.size() ) << file;
            for ( size_t i = 0; i < codes.size(); ++i )
            {
                const double expected = c.toLinear( codes[i] / 255.0 );
                ASSERT_NEAR( linear[i], expected, 2e-5 + c.relativeTolerance * expected )
                    << file << " " << name << " " << i;
            }
        }
    }
}

TEST_F( ImageReaderTest, ChangingTheFileNameReadsTheNewFile )
{
    ImageReaderPtr reader = new ImageReader( path( "rgba.exr" ) );
    EXPECT_EQ( reader->dataWindow(), box( 0, 0, 63, 31 ) );
    reader->fileNameParameter()->setTypedValue( path( "window.exr" ) );
    EXPECT_EQ( reader->dataWindow(), box( 10, 20, 109, 69 ) );
    std::vector<std::string> names;
    reader->channelNames( names );
    EXPECT_EQ( names, ( std::vector<std::string>{ "R", "G", "B" } ) );
}

} // namespace

namespace
{

// An 8-bit DPX made in code, with its header's width and height set to what a hostile file claims.
std::string dpxClaiming( const std::string &file, uint32_t width, uint32_t height )
{
    {
        OIIO::ImageSpec spec( 24, 16, 3, OIIO::TypeUInt8 );
        auto output = OIIO::ImageOutput::create( file );
        EXPECT_TRUE( output && output->open( file, spec ) );
        std::vector<unsigned char> pixels( 24 * 16 * 3, 100 );
        EXPECT_TRUE( output->write_image( OIIO::TypeUInt8, pixels.data() ) );
        EXPECT_TRUE( output->close() );
    }
    std::string bytes = readFile( file );
    EXPECT_GT( bytes.size(), 780u );
    const bool bigEndian = bytes.compare( 0, 4, "SDPX" ) == 0;
    auto put = [&]( size_t offset, uint32_t value )
    {
        for ( int i = 0; i < 4; ++i )
        {
            const int shift = bigEndian ? 24 - 8 * i : 8 * i;
            bytes[offset + i] = char( ( value >> shift ) & 0xff );
        }
    };
    // The image information header: pixels per line, then lines per element.
    put( 772, width );
    put( 776, height );
    writeFile( file, bytes );
    return file;
}

} // namespace

TEST_F( ImageReaderTest, HeadersThatDescribeNoPixelsAreRefusedBeforeAnyPixelIsAskedFor )
{
    struct Case
    {
        const char *name;
        uint32_t width, height;
        const char *error; // what follows "Failed to open file "<name>". "
    };
    // A height of 0 once ended the process inside OpenImageIO's cache (SIGFPE); a width of 0x80000000
    // wrapped the window. Claims beyond the value limit are refused before OpenImageIO opens the file.
    const Case cases[] = {
        { "zero-height.dpx", 24, 0, "Invalid image size 24 x 0 at (0, 0)" },
        { "zero-width.dpx", 0, 16, "Invalid image size 0 x 16 at (0, 0)" },
        { "wrapping-width.dpx", 0x80000000u, 16, "Its DPX header claims 103079215104 values" },
        { "huge-height.dpx", 24, 0xffffffffu, "Its DPX header claims 309237645240 values" },
    };
    for ( const Case &c : cases )
    {
        SCOPED_TRACE( c.name );
        const std::string file = dpxClaiming( path( c.name ), c.width, c.height );
        ImageReaderPtr reader = new ImageReader( file );
        EXPECT_FALSE( reader->isComplete() );
        const std::string prefix = "Failed to open file \"" + file + "\". " + c.error;
        for ( int query = 0; query < 3; ++query )
        {
            try
            {
                query == 0   ? (void)reader->read()
                : query == 1 ? (void)reader->readHeader()
                             : (void)reader->dataWindow();
                ADD_FAILURE() << "no exception from query " << query;
            }
            catch ( const IOException &e )
            {
                EXPECT_EQ( std::string( e.what() ).substr( 0, prefix.size() ), prefix ) << e.what();
            }
        }
    }
    // A user data block larger than the file: OpenImageIO would reserve it whole as it opens the file.
    {
        const std::string file = dpxClaiming( path( "user-data.dpx" ), 24, 16 );
        std::string bytes = readFile( file );
        bytes.replace( 32, 4, "\xbc\xbc\xbc\xbc" );
        writeFile( file, bytes );
        try
        {
            ImageReaderPtr( new ImageReader( file ) )->readHeader();
            ADD_FAILURE() << "no exception";
        }
        catch ( const IOException &e )
        {
            EXPECT_EQ( std::string( e.what() ),
                       "Failed to open file \"" + file +
                           "\". Its DPX header claims 3166485692 bytes of user data in "
                           "a file of " +
                           std::to_string( bytes.size() ) + " bytes." );
        }
    }

    // The same file with a sound header reads.
    ImageReaderPtr sound = new ImageReader( dpxClaiming( path( "sound.dpx" ), 24, 16 ) );
    EXPECT_EQ( sound->dataWindow(), Imath::Box2i( Imath::V2i( 0 ), Imath::V2i( 23, 15 ) ) );
    EXPECT_NO_THROW( sound->read() );
}

// Lengths a file's own structure claims are weighed against the bytes it has left before OpenEXR or
// libpng reserve them: a 708-byte OpenEXR file whose string attribute claimed 1.9 GB took 2 GB, a
// 331-byte PNG whose text chunk claimed 650 MB took 650 MB. Sound files of the same layout read.
TEST_F( ImageReaderTest, StructureLengthsBeyondTheFileAreRefusedBeforeAnyReservation )
{
    struct Case
    {
        const char *name;
        const char *source;
        const char *marker; // the lengths field follows it
        const char *claim;  // big-endian or little-endian as the format stores it
        std::string error;  // after "Failed to open file "<name>". ", "<left>" and "<size>" filled in
        size_t afterField;  // bytes after the length field that are not "left": PNG's checksum
    };
    const std::string exrMarker( "screenWindowWidth\0float\0", 24 );
    const Case cases[] = {
        { "long-attribute.exr", "rgba.exr", exrMarker.c_str(), "\x00\xff\xff\x7f",
          "Its OpenEXR header claims 2147483392 bytes for attribute \"screenWindowWidth\" with <left> "
          "bytes left in a file of <size> bytes.",
          0 },
        { "negative-attribute.exr", "rgba.exr", exrMarker.c_str(), "\xff\xff\xff\xff",
          "Its OpenEXR header claims -1 bytes for attribute \"screenWindowWidth\" with <left> bytes "
          "left in a file of <size> bytes.",
          0 },
        { "long-chunk.png", "rgba.png", "\x89PNG\r\n\x1a\n", "\x7f\xff\xff\xff",
          "Its PNG chunk \"IHDR\" claims 2147483647 bytes with <left> bytes left in a file of <size> bytes.",
          4 + 4 },
    };
    for ( const Case &c : cases )
    {
        SCOPED_TRACE( c.name );
        std::string bytes = readFile( path( c.source ) );
        const std::string marker = c.marker == exrMarker.c_str() ? exrMarker : std::string( c.marker );
        const size_t at = bytes.find( marker );
        ASSERT_NE( at, std::string::npos );
        const size_t field = at + marker.size();
        bytes.replace( field, 4, std::string( c.claim, 4 ) );
        const std::string file = path( c.name );
        writeFile( file, bytes );
        // A PNG chunk's type follows its length; the checksum is not the chunk's to claim.
        const size_t left = bytes.size() - ( field + 4 + c.afterField );
        std::string error = c.error;
        error.replace( error.find( "<left>" ), 6, std::to_string( left ) );
        error.replace( error.find( "<size>" ), 6, std::to_string( bytes.size() ) );
        ImageReaderPtr reader = new ImageReader( file );
        EXPECT_FALSE( reader->isComplete() );
        try
        {
            reader->read();
            ADD_FAILURE() << "no exception";
        }
        catch ( const IOException &e )
        {
            EXPECT_EQ( std::string( e.what() ), "Failed to open file \"" + file + "\". " + error );
        }
    }
    for ( const char *sound : { "rgba.exr", "rgba.png", "mip.tx" } )
    {
        SCOPED_TRACE( sound );
        EXPECT_NO_THROW( ImageReaderPtr( new ImageReader( path( sound ) ) )->read() );
    }
}

TEST_F( ImageReaderTest, PixelReadsStopAtTheValueLimitBeforeReservingAnything )
{
    // 64 x 32 pixels of 4 channels: 8192 values.
    ImageReaderPtr reader = new ImageReader( path( "rgba.exr" ) );
    EXPECT_EQ( reader->getMaxValues(), uint64_t( 1 ) << 31 );
    reader->setMaxValues( 8192 );
    EXPECT_TRUE( reader->isComplete() );
    EXPECT_NO_THROW( reader->read() );
    reader->setMaxValues( 8191 );
    EXPECT_FALSE( reader->isComplete() );
    const std::string expected = "ImageReader : \"" + path( "rgba.exr" ) +
                                 "\" claims 64 x 32 pixels of 4 channels (8192 values), more than the "
                                 "reader's limit of 8191 values.";
    for ( int query = 0; query < 2; ++query )
    {
        try
        {
            query == 0 ? (void)reader->read() : (void)reader->readChannel( "G" );
            ADD_FAILURE() << "no exception";
        }
        catch ( const IOException &e )
        {
            EXPECT_EQ( e.what(), expected );
        }
    }
    // Headers are not limited.
    EXPECT_NO_THROW( reader->readHeader() );

    // OpenImageIO's DPX input reserves what the header claims as it opens the file: weighed first.
    const std::string dpx = dpxClaiming( path( "claim.dpx" ), 50000, 50000 );
    try
    {
        ImageReaderPtr( new ImageReader( dpx ) )->readHeader();
        ADD_FAILURE() << "no exception";
    }
    catch ( const IOException &e )
    {
        EXPECT_EQ( std::string( e.what() ), "Failed to open file \"" + dpx +
                                                "\". Its DPX header claims 7500000000 values, more than the "
                                                "reader's limit of 2147483648 values." );
    }
    EXPECT_FALSE( ImageReaderPtr( new ImageReader( dpx ) )->isComplete() );

    // A 60-byte file claiming 50000 x 50000 pixels fails at the default limit, at once.
    writeFile( path( "claim.hdr" ),
               "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 50000 +X 50000\n\x02\x02\x00\x10" );
    ImageReaderPtr claim = new ImageReader( path( "claim.hdr" ) );
    try
    {
        claim->read();
        ADD_FAILURE() << "no exception";
    }
    catch ( const IOException &e )
    {
        EXPECT_EQ( std::string( e.what() ),
                   "ImageReader : \"" + path( "claim.hdr" ) +
                       "\" claims 50000 x 50000 pixels of 3 channels (7500000000 values), more than the "
                       "reader's limit of 2147483648 values." );
    }
}

namespace
{

// A 24 x 16 RGB DPX of `bits` per value written by OpenImageIO, its bytes, and a 32-bit header field.
std::string dpxOfDepth( const std::string &file, int bits )
{
    OIIO::ImageSpec spec( 24, 16, 3, bits == 8 ? OIIO::TypeUInt8 : OIIO::TypeUInt16 );
    spec.attribute( "oiio:BitsPerSample", bits );
    auto output = OIIO::ImageOutput::create( file );
    EXPECT_TRUE( output && output->open( file, spec ) );
    std::vector<unsigned short> pixels( 24 * 16 * 3, 300 );
    EXPECT_TRUE( output->write_image( OIIO::TypeUInt16, pixels.data() ) );
    EXPECT_TRUE( output->close() );
    return readFile( file );
}

uint32_t dpxField( const std::string &bytes, size_t offset )
{
    uint32_t v = 0;
    for ( int i = 0; i < 4; ++i )
    {
        const uint32_t byte = uint8_t( bytes[offset + i] );
        v |= bytes[0] == 'S' ? byte << ( 24 - 8 * i ) : byte << ( 8 * i );
    }
    return v;
}

void setDpxField( std::string &bytes, size_t offset, uint32_t value )
{
    for ( int i = 0; i < 4; ++i )
    {
        bytes[offset + i] = char( value >> ( bytes[0] == 'S' ? 24 - 8 * i : 8 * i ) );
    }
}

} // namespace

// DPX pixels are stored as they are, so a header claims at least width x height x components x bits
// of data from the element's offset. OpenImageIO's 10- and 12-bit decoding made up whatever the file
// lacked: a 9 KB file claiming 32767 x 4095 pixels took 5 s and 3 GB to "succeed", and an offset past
// the end gave made-up pixels. Pixel reads of such files are refused; their headers stay readable.
TEST_F( ImageReaderTest, DpxPixelsTheFileCannotHoldAreRefusedBeforeDecoding )
{
    struct Case
    {
        const char *name;
        int bits;
        uint32_t height;  // claimed; 16 is the file's own
        size_t cutPixels; // pixel bytes cut from the file's end
        uint32_t offset;  // of the element's pixels; 0 keeps the file's own
    };
    const Case cases[] = {
        { "tall8.dpx", 8, 4000, 0, 0 },
        { "tall10.dpx", 10, 4000, 0, 0 },
        { "tall12.dpx", 12, 4000, 0, 0 },
        { "tall16.dpx", 16, 4000, 0, 0 },
        { "wide10.dpx", 10, 0xffff, 0, 0 },
        { "cut10.dpx", 10, 16, 200, 0 },
        { "cut12.dpx", 12, 16, 600, 0 },
        { "far10.dpx", 10, 16, 0, 0x7fffffff },
        { "undefined12.dpx", 12, 16, 0, 0xffffffff },
    };
    for ( const Case &c : cases )
    {
        SCOPED_TRACE( c.name );
        std::string bytes = dpxOfDepth( path( c.name ), c.bits );
        ASSERT_LE( dpxField( bytes, 780 + 28 ), bytes.size() );
        const uint32_t offset = c.offset ? c.offset : dpxField( bytes, 780 + 28 );
        setDpxField( bytes, 776, c.height );
        setDpxField( bytes, 780 + 28, offset );
        bytes.resize( bytes.size() - c.cutPixels );
        const std::string file = path( c.name );
        writeFile( file, bytes );

        ImageReaderPtr reader = new ImageReader( file );
        EXPECT_FALSE( reader->isComplete() );
        EXPECT_EQ( reader->dataWindow().max.y, int( c.height ) - 1 );
        EXPECT_NO_THROW( reader->readHeader() );
        const std::string expected =
            "ImageReader : Failed to read channel \"R\". Its DPX header claims 24 x " +
            std::to_string( c.height ) + " pixels of 3 components at " + std::to_string( c.bits ) +
            " bits in element 0, at least " + std::to_string( uint64_t( 24 ) * c.height * 3 * c.bits / 8 ) +
            " bytes of pixel data from offset " + std::to_string( offset ) + " in a file of " +
            std::to_string( bytes.size() ) + " bytes.";
        for ( int query = 0; query < 2; ++query )
        {
            try
            {
                query == 0 ? (void)reader->read() : (void)reader->readChannel( "R" );
                ADD_FAILURE() << "no exception from query " << query;
            }
            catch ( const IOException &e )
            {
                EXPECT_EQ( e.what(), expected );
            }
        }
    }
    // The same files as written read.
    for ( const int bits : { 8, 10, 12, 16 } )
    {
        SCOPED_TRACE( bits );
        const std::string file = path( "sound" + std::to_string( bits ) + ".dpx" );
        dpxOfDepth( file, bits );
        ImageReaderPtr reader = new ImageReader( file );
        EXPECT_TRUE( reader->isComplete() );
        EXPECT_NO_THROW( reader->read() );
    }
}

TEST_F( ImageReaderTest, AMissingFileOrADirectoryIsSaidOnceWithItsName )
{
    const std::pair<std::string, std::string> cases[] = {
        { path( "m.exr" ), "Failed to open file \"" + path( "m.exr" ) + "\". No such file." },
        { dir, "Failed to open file \"" + dir + "\". It is a directory." },
    };
    for ( const auto &c : cases )
    {
        ImageReaderPtr reader = new ImageReader( c.first );
        EXPECT_FALSE( reader->isComplete() );
        try
        {
            reader->read();
            ADD_FAILURE() << "no exception";
        }
        catch ( const IOException &e )
        {
            EXPECT_EQ( e.what(), c.second );
        }
    }
}

// A FIFO would block the open until something wrote to it, a device could be read for ever: neither is
// opened, by the registry, canRead or the reader.
TEST_F( ImageReaderTest, AFifoOrADeviceIsRefusedUnopened )
{
    const std::string fifo = path( "fifo.exr" );
    std::remove( fifo.c_str() );
    ASSERT_EQ( mkfifo( fifo.c_str(), 0644 ), 0 );
    for ( const std::string &name : { fifo, std::string( "/dev/zero" ), std::string( "/dev/null" ) } )
    {
        SCOPED_TRACE( name );
        const std::string expected = "Failed to open file \"" + name + "\". It is not a regular file.";
        EXPECT_FALSE( ImageReader::canRead( name ) );
        try
        {
            Reader::create( name );
            ADD_FAILURE() << "no exception";
        }
        catch ( const IOException &e )
        {
            EXPECT_EQ( e.what(), expected );
        }
        ImageReaderPtr reader = new ImageReader( name );
        EXPECT_FALSE( reader->isComplete() );
        try
        {
            reader->readHeader();
            ADD_FAILURE() << "no exception";
        }
        catch ( const IOException &e )
        {
            EXPECT_EQ( e.what(), expected );
        }
    }
}

namespace
{

// Sets the value of each entry with `tag` in a little-endian TIFF's first directory.
void setTiffTag( std::string &bytes, uint16_t tag, uint32_t value )
{
    ASSERT_EQ( bytes.compare( 0, 2, "II" ), 0 );
    auto get = [&]( size_t at, int size )
    {
        uint32_t v = 0;
        for ( int i = 0; i < size; ++i )
        {
            v |= uint32_t( uint8_t( bytes[at + i] ) ) << ( 8 * i );
        }
        return v;
    };
    const size_t directory = get( 4, 4 );
    for ( uint32_t i = 0, n = get( directory, 2 ); i < n; ++i )
    {
        const size_t entry = directory + 2 + 12 * i;
        if ( get( entry, 2 ) == tag )
        {
            const int size = get( entry + 2, 2 ) == 3 ? 2 : 4;
            for ( int b = 0; b < size; ++b )
            {
                bytes[entry + 8 + b] = char( value >> ( 8 * b ) );
            }
        }
    }
}

} // namespace

// The cache allocates a tile whole: an 830-byte TIFF of 32 x 24 pixels claiming tiles of 65535 x 63487
// took 21 GB and 20 s before the process was ended. Tiles beyond their image and 4096 x 4096 pixels,
// or beyond the value limit, are refused before any pixel is asked for.
TEST_F( ImageReaderTest, TilesLargerThanTheirImageAreRefusedBeforeTheCacheAllocatesOne )
{
    runChecked( "oiiotool --pattern checker 32x24 3 -d uint8 --tile 16 16 --compression lzw -o " +
                path( "tiles.tif" ) );
    const std::string sound = readFile( path( "tiles.tif" ) );
    struct Case
    {
        uint32_t width, height;
        uint64_t maxValues;
        std::string error; // after "ImageReader : "<file>" claims tiles of "
    };
    const Case cases[] = {
        { 65535, 63487, ImageReader::defaultMaxValues,
          "65535 x 63487 pixels for an image of 32 x 24 pixels." },
        { 4112, 4096, ImageReader::defaultMaxValues, "4112 x 4096 pixels for an image of 32 x 24 pixels." },
        { 64, 64, 64 * 64 * 3 - 1,
          "64 x 64 pixels of 3 channels (12288 values), more than the reader's limit of 12287 values." },
    };
    for ( const Case &c : cases )
    {
        SCOPED_TRACE( c.error );
        std::string bytes = sound;
        setTiffTag( bytes, 322, c.width );
        setTiffTag( bytes, 323, c.height );
        const std::string file = path( "big-tiles.tif" );
        writeFile( file, bytes );
        ImageReaderPtr reader = new ImageReader( file );
        reader->setMaxValues( c.maxValues );
        EXPECT_NO_THROW( reader->readHeader() );
        EXPECT_FALSE( reader->isComplete() );
        try
        {
            reader->read();
            ADD_FAILURE() << "no exception";
        }
        catch ( const IOException &e )
        {
            EXPECT_EQ( e.what(), "ImageReader : \"" + file + "\" claims tiles of " + c.error );
        }
    }
    // Tiles larger than the image, as written for small images, read.
    runChecked( "oiiotool --pattern checker 32x24 3 -d uint8 --tile 64 64 -o " + path( "wide-tiles.tif" ) );
    ImageReaderPtr reader = new ImageReader( path( "wide-tiles.tif" ) );
    EXPECT_TRUE( reader->isComplete() );
    EXPECT_NO_THROW( reader->read() );
}

#if defined( __SANITIZE_ADDRESS__ )
#define TAVIK_TEST_ASAN 1
#elif defined( __has_feature )
#if __has_feature( address_sanitizer )
#define TAVIK_TEST_ASAN 1
#endif
#endif

// A claim no address space holds, admitted by a raised limit: OpenImageIO's cache fails to allocate
// the tile of an untiled file, counts it as freed when it is torn down and asserts (a 53-byte HDR
// claiming 16000 x 16000 pixels ended a process with an address-space limit so). The failure is the
// reader's answer and the reader goes away without ending the process. Last in the suite: the raised
// limit is process-wide in OpenImageIO. AddressSanitizer ends the process at such an allocation itself.
TEST_F( ImageReaderTest, AClaimNoMemoryHoldsFailsAndTheReaderGoesAway )
{
#ifdef TAVIK_TEST_ASAN
    GTEST_SKIP() << "AddressSanitizer does not return failed allocations";
#else
    writeFile( path( "vast.hdr" ),
               "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 8388608 +X 16777216\n\x02\x02\x00\x10" );
    ImageReaderPtr reader = new ImageReader( path( "vast.hdr" ) );
    reader->setMaxValues( uint64_t( 1 ) << 50 );
    EXPECT_EQ( reader->dataWindow().max, Imath::V2i( 16777215, 8388607 ) );
    for ( int query = 0; query < 2; ++query )
    {
        EXPECT_FALSE( reader->isComplete() );
    }
    EXPECT_THROW( reader->readChannel( "R" ), std::exception );
    reader = nullptr;
    EXPECT_NO_THROW( ImageReaderPtr( new ImageReader( path( "rgba.exr" ) ) )->read() );
#endif
}
