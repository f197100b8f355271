/*
 * Checks how the image writer handles settings that depend on the file format: which format a file
 * name selects, which pixel type suits a source type, and which data type, compression and quality
 * are accepted. The first two are static lookups that need no writer. The other tests give a
 * writer a small image and a file name and call setFormatSettings(); one then reads the parameters
 * under formatSettings without writing a file, the other calls write() and opens the result with
 * OpenImageIO.
 */
#include "TavikImage/ImageWriter.h"

#include "Tavik/Exception.h"
#include "Tavik/NumericParameter.h"
#include "Tavik/SimpleTypedData.h"
#include "Tavik/VectorTypedData.h"

#include <OpenImageIO/imageio.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

using namespace Imath;
using namespace Tavik;
using namespace TavikImage;

namespace
{

// The window includes both corners and is 4 x 2 pixels, so each channel holds 0, 0.125 and so on
// up to 0.875.
ImagePrimitivePtr smallImage()
{
    const Box2i window( V2i( 0 ), V2i( 3, 1 ) );
    ImagePrimitivePtr image = new ImagePrimitive( window, window );
    for ( const char *name : { "R", "G", "B" } )
    {
        std::vector<float> &values = image->createChannel<float>( name )->writable();
        for ( size_t i = 0; i < values.size(); ++i )
        {
            values[i] = float( i ) / 8.0f;
        }
    }
    return image;
}

std::string setting( ImageWriter *writer, const std::string &path )
{
    const Parameter *parameter = writer->formatSettingsParameter()->descendant( path );
    if ( !parameter )
    {
        return "<none>";
    }
    if ( const StringParameter *text = runTimeCast<const StringParameter>( parameter ) )
    {
        return text->getTypedValue();
    }
    if ( const IntParameter *number = runTimeCast<const IntParameter>( parameter ) )
    {
        return std::to_string( number->getNumericValue() );
    }
    return "<other>";
}

std::string scratch( const std::string &name )
{
    const char *tmp = std::getenv( "TAVIK_TEST_TMP" );
    const std::filesystem::path dir =
        ( tmp ? std::filesystem::path( tmp ) : std::filesystem::temp_directory_path() ) /
        "ImageWriterFormats";
    // Accepts a directory that already exists and throws if it cannot create one. Cases need
    // different names, or they would share a file.
    std::filesystem::create_directories( dir );
    return ( dir / name ).string();
}

} // namespace

TEST( ImageWriterFormatsTest, NamesTheFormatOfAFileName )
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        { "a.exr", "openexr" }, { "b.tif", "tiff" }, { "c.tiff", "tiff" },     { "d.png", "png" },
        { "e.jpg", "jpeg" },    { "f.dpx", "dpx" },  { "g.nosuchformat", "" }, { "noextension", "" },
    };
    for ( const auto &c : cases )
    {
        EXPECT_EQ( ImageWriter::formatName( c.first ), c.second ) << c.first;
    }
}

TEST( ImageWriterFormatsTest, ChoosesTheNarrowestTypeThatHoldsTheSource )
{
    struct Case
    {
        std::string format, source, expected;
    };
    // Where no type of the format holds the source, the widest is expected, as with float in a
    // png; the floating-point rows for dpx are the exception. An unknown source type gives an
    // empty string.
    const std::vector<Case> cases = {
        { "openexr", "half", "half" },
        { "openexr", "float", "float" },
        // Every 8-bit value and every 10-bit one is a half; 16-bit ones are not.
        { "openexr", "uint8", "half" },
        { "openexr", "uint10", "half" },
        { "openexr", "uint16", "float" },
        // No double pixels in OpenEXR: the widest it has.
        { "openexr", "double", "float" },
        { "tiff", "half", "float" },
        { "tiff", "uint8", "uint8" },
        { "tiff", "uint16", "uint16" },
        { "png", "uint8", "uint8" },
        { "png", "float", "uint16" },
        // Signed values are not held by unsigned types of any width.
        { "png", "int8", "uint16" },
        { "dpx", "uint10", "uint10" },
        { "dpx", "uint8", "uint8" },
        // Scene-linear values take DPX's own 10-bit Cineon log, which holds them to about 13.5; 16 bits
        // would be display values clipped at 1. Integers take the widest, as elsewhere.
        { "dpx", "float", "uint10" },
        { "dpx", "half", "uint10" },
        { "dpx", "double", "uint10" },
        { "dpx", "uint32", "uint16" },
        { "jpeg", "float", "uint8" },
        { "hdr", "uint8", "float" },
        // A format without a table takes every type.
        { "someformat", "int16", "int16" },
        { "openexr", "", "" },
        { "openexr", "uint7", "" },
    };
    for ( const Case &c : cases )
    {
        EXPECT_EQ( ImageWriter::dataTypeFor( c.format, c.source ), c.expected )
            << c.format << " " << c.source;
    }
    // The comparison includes the order, narrowest first, which is also the order in the refusal
    // messages below.
    EXPECT_EQ( ImageWriter::dataTypes( "png" ), ( std::vector<std::string>{ "uint8", "uint16" } ) );
    EXPECT_EQ( ImageWriter::dataTypes( "openexr" ), ( std::vector<std::string>{ "half", "float" } ) );
}

TEST( ImageWriterFormatsTest, SettingsAFormatCannotTakeAreRefusedWithTheirReason )
{
    struct Case
    {
        std::string file;
        // Holds data type, compression and quality, in that order; a quality of -1 means none is
        // given, so a case can try one part alone.
        ImageWriter::FormatSettings settings;
        // The error's text after the prefix, empty for a setting that is taken.
        std::string error;
        // Then: the paths under "formatSettings" and their values.
        std::vector<std::pair<std::string, std::string>> after;
    };
    const std::string prefix = "TavikImage::ImageWriter : ";
    const std::vector<Case> cases = {
        { "ok.exr",
          { "float", "piz", -1 },
          "",
          { { "openexr.dataType", "float" }, { "openexr.compression", "piz" } } },
        // Preset names stand for their values.
        { "ok.tif",
          { "16-bit", "lzw", -1 },
          "",
          { { "tiff.dataType", "uint16" }, { "tiff.compression", "lzw" } } },
        { "ok.jpg", { "", "", 40 }, "", { { "jpeg.quality", "40" } } },
        // A format without an entry gets one, offering what the format holds.
        { "ok.png", { "uint16", "", -1 }, "", { { "png.dataType", "uint16" } } },
        { "double.exr",
          { "double", "", -1 },
          "openexr files cannot hold the data type \"double\" (they hold half, float)",
          { { "openexr.dataType", "half" } } },
        { "float.png",
          { "float", "", -1 },
          "png files cannot hold the data type \"float\" (they hold uint8, uint16)",
          { { "png", "<none>" } } },
        { "unknown.exr",
          { "uint7", "", -1 },
          "the writer does not know the data type \"uint7\" (it knows int8, int16, int32, int64, uint8, "
          "uint10, uint12, uint16, uint32, uint64, half, float, double)",
          {} },
        { "piz.png", { "", "piz", -1 }, "the writer has no compression setting for png files", {} },
        { "lzma.exr",
          { "", "lzma", -1 },
          "the writer does not know the compression \"lzma\" for openexr files (it knows none, rle, zips, "
          "zip, "
          "piz, pxr24, b44, b44a, dwaa, dwab)",
          { { "openexr.compression", "zips" } } },
        { "quality.exr", { "", "", 50 }, "the writer has no quality setting for openexr files", {} },
        { "quality.jpg",
          { "", "", 101 },
          "the quality 101 is outside 0 to 100",
          { { "jpeg.quality", "100" } } },
        // Nothing is set when one part is refused.
        { "half-refused.exr",
          { "float", "lzma", -1 },
          "the writer does not know the compression \"lzma\" for openexr files",
          { { "openexr.dataType", "half" } } },
        { "x.nosuchformat",
          { "float", "", -1 },
          "no format writes \"x.nosuchformat\", so format settings do not apply",
          {} },
    };
    for ( const Case &c : cases )
    {
        SCOPED_TRACE( c.file );
        // A new writer for each case keeps the settings of one from reaching the next.
        ImageWriterPtr writer = new ImageWriter( smallImage(), c.file );
        try
        {
            writer->setFormatSettings( c.settings );
            // Reached only when nothing was thrown, so a case that expects an error fails here. An
            // exception of another type is not caught below and fails the test.
            EXPECT_EQ( c.error, "" ) << "no exception";
        }
        catch ( const InvalidArgumentException &e )
        {
            EXPECT_NE( c.error, "" ) << e.what();
            // With position 0, rfind() can match only at the start, so this is a prefix test. It
            // lets the half-refused.exr case leave out the list of known names that ends the
            // message.
            EXPECT_EQ( std::string( e.what() ).rfind( prefix + c.error, 0 ), 0u ) << e.what();
        }
        // Runs after a refusal as well: half-refused.exr must still read half as its data type,
        // although ok.exr shows that float is accepted with a known compression.
        for ( const auto &expected : c.after )
        {
            EXPECT_EQ( setting( writer.get(), expected.first ), expected.second ) << expected.first;
        }
    }
}

// The settings reach the file: checked with OpenImageIO itself, not through our reader.
TEST( ImageWriterFormatsTest, TheFileHasTheTypeSet )
{
    struct Case
    {
        std::string name, dataType;
        OIIO::TypeDesc::BASETYPE expected;
    };
    // The two png cases write the same image with different types, so a writer that ignored the
    // setting would fail at least one.
    const std::vector<Case> cases = {
        { "deep.png", "uint16", OIIO::TypeDesc::UINT16 },
        { "shallow.png", "uint8", OIIO::TypeDesc::UINT8 },
        { "float.tif", "float", OIIO::TypeDesc::FLOAT },
        { "half.exr", "half", OIIO::TypeDesc::HALF },
    };
    for ( const Case &c : cases )
    {
        SCOPED_TRACE( c.name );
        const std::string file = scratch( c.name );
        ImageWriterPtr writer = new ImageWriter( smallImage(), file );
        ImageWriter::FormatSettings settings;
        settings.dataType = c.dataType;
        writer->setFormatSettings( settings );
        // The writer is still alive when the file is opened, so the check needs write() to have
        // finished the file before it returns.
        writer->write();
        std::unique_ptr<OIIO::ImageInput> input = OIIO::ImageInput::open( file );
        // Has to stop the test on failure, because the next line dereferences input.
        ASSERT_TRUE( input ) << OIIO::geterror();
        EXPECT_EQ( input->spec().format.basetype, c.expected );
    }
}
