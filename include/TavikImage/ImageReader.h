// Loads image files of every format that OpenImageIO reads into an ImagePrimitive: header queries
// without pixels, single channels on demand, the file's metadata as blind data, and (unless raw
// channels are asked for) float channels converted from the file's colour space into the linear one.
// Registered with the framework's reader registry for every extension OpenImageIO knows.
#pragma once

#include "Tavik/CompoundObject.h"
#include "Tavik/NumericParameter.h"
#include "Tavik/Reader.h"
#include "Tavik/TypedParameter.h"
#include "TavikImage/Export.h"
#include "TavikImage/ImagePrimitive.h"
#include "TavikImage/TypeIds.h"

#include <Imath/ImathBox.h>

#include <cstdint>
#include <string>
#include <vector>

namespace TavikImage
{

class TAVIKIMAGE_API ImageReader : public Tavik::Reader
{
public:
    TAVIK_DECLARE_RUNTIMETYPED( ImageReader, ImageReaderTypeId, Tavik::Reader )

    ImageReader();
    explicit ImageReader( const std::string &fileName );

    // Whether OpenImageIO has an input for the name and that input finds the file valid; true, without
    // asking OpenImageIO, for a file whose header the reader refuses (see setMaxValues), so that reading
    // it says why. False, without opening it, for anything but a regular file (a FIFO, a device).
    // Never throws.
    static bool canRead( const std::string &fileName );

    // "channels": the channels to load, in this order (names the file lacks are dropped); empty loads
    // every channel in file order.
    Tavik::StringVectorParameter *channelNamesParameter() { return m_channelNamesParameter.get(); }
    const Tavik::StringVectorParameter *channelNamesParameter() const
    {
        return m_channelNamesParameter.get();
    }
    Tavik::StringVectorParameter *channelsParameter() { return channelNamesParameter(); }
    const Tavik::StringVectorParameter *channelsParameter() const { return channelNamesParameter(); }
    // "rawChannels": deliver channels of the file's pixel type, unconverted, instead of linear float.
    Tavik::BoolParameter *rawChannelsParameter() { return m_rawChannelsParameter.get(); }
    const Tavik::BoolParameter *rawChannelsParameter() const { return m_rawChannelsParameter.get(); }
    // "miplevel": the mip level whose pixels and windows are read.
    Tavik::IntParameter *mipLevelParameter() { return m_mipLevelParameter.get(); }
    const Tavik::IntParameter *mipLevelParameter() const { return m_mipLevelParameter.get(); }
    Tavik::IntParameter *miplevelParameter() { return mipLevelParameter(); }
    const Tavik::IntParameter *miplevelParameter() const { return mipLevelParameter(); }
    // "colorSpace": the colour space the file's values are in (a name, alias or role of the colour
    // configuration in use); empty, the default, takes the one the file's format and header say
    // (OpenImageIOAlgo::colorSpace). Not used with "rawChannels".
    Tavik::StringParameter *colorSpaceParameter() { return m_colorSpaceParameter.get(); }
    const Tavik::StringParameter *colorSpaceParameter() const { return m_colorSpaceParameter.get(); }

    // The colour space that the file's values are converted from on reading: "colorSpace" when it is
    // set, else the file's own. Throws the open failure, and Tavik::InvalidArgumentException (see
    // ColorAlgo::checkedColorSpaceName) for a "colorSpace" the configuration does not have.
    std::string fileColorSpace();

    // The most values (pixels times the file's channels, of the chosen level) a pixel read may claim
    // before anything is reserved for it: a header's claim is proved by no byte. Reads beyond it throw
    // Tavik::IOException "ImageReader : "<name>" claims <w> x <h> pixels of <c> channels (<n> values),
    // more than the reader's limit of <limit> values."; isComplete() answers false. A caller that
    // means to read larger images raises it. Header queries are not limited, but for DPX files, whose
    // OpenImageIO input reserves the whole claim as it opens them, every query throws
    // Tavik::IOException "Failed to open file "<name>". Its DPX header claims <n> values, more than
    // the reader's limit of <limit> values." beyond it, and "Failed to open file "<name>". Its DPX
    // header claims <n> bytes of user data in a file of <size> bytes." for a user data block larger
    // than the file. A claim within the limit of more than 2^24 values must moreover fit the file's
    // bytes before any pixel is fetched: where the format bounds what its bytes can hold (the stored
    // values of uncompressed files, the least bytes a run-length scanline takes, deflate's 1032:1, an
    // OpenEXR file's offset table and chunk headers, TIFF strips and tiles inside the file and large
    // enough for their pixels), pixel reads of a file too small for its claim throw Tavik::IOException
    // "ImageReader : "<name>" claims <w> x <h> pixels of <c> channels (<n> values) but holds <size>
    // bytes, and " followed by what the claim needs (for instance "hdr files need at least <m> bytes for
    // that."); isComplete() answers false. Valid files, however well compressed, are never refused.
    // Every query throws "Failed to open file "<name>". " followed by "Its TIFF tag <t> claims <n>
    // values of <s> bytes at offset <o> with <left> bytes left in a file of <size> bytes." for strip or
    // tile offsets or byte counts beyond the file, which libtiff reads whole, and "Its GIF image claims
    // <w> x <h> pixels in a file of <size> bytes, and their LZW data need at least <m> bytes." for a GIF
    // file, which OpenImageIO decodes whole as it opens it; "Out of memory while opening it." where
    // OpenImageIO's input runs out of memory opening the file.
    static constexpr uint64_t defaultMaxValues = uint64_t( 1 ) << 31;
    void setMaxValues( uint64_t maxValues );
    uint64_t getMaxValues() const;

    // "subimage" (0 and up, default 0): the part of a multi-part file whose header and pixels are
    // read; a part the file lacks fails as a file that cannot be opened does.
    Tavik::IntParameter *subimageParameter() { return m_subimageParameter.get(); }
    const Tavik::IntParameter *subimageParameter() const { return m_subimageParameter.get(); }

    // "flatten" (default false): read a deep file flattened, as OpenImageIO's ImageBufAlgo::flatten
    // composites it: each pixel's samples laid front to back "over" one another in the order the file
    // stores them, into one value per channel; then the file's channels are listed and read as a flat
    // file's are (FloatVectorData, or with "rawChannels" HalfVectorData where the file's pixels are
    // half). Without it a deep file lists no channels, gives an image without channels, and a channel
    // asked for by name throws Tavik::IOException "ImageReader : "<name>" holds deep data, which is read
    // only flattened (the "flatten" parameter).". The samples read count against the value limit
    // (setMaxValues): beyond it, or when the file is too small for the samples its counts claim, the
    // read throws Tavik::IOException "ImageReader : Failed to read channel "<name>". " and the reason.
    // Deep files are OpenEXR's; parts are chosen by "subimage".
    Tavik::BoolParameter *flattenParameter() { return m_flattenParameter.get(); }
    const Tavik::BoolParameter *flattenParameter() const { return m_flattenParameter.get(); }

    // The file's metadata (as blind data would hold it, nested at "."), "dataType" (StringData, the
    // pixel type by the writer's names: "uint8", "uint10", "half"...), "displayWindow" and
    // "dataWindow" (Box2iData of the chosen level), "channelNames" (StringVectorData, empty for deep
    // files) and "deep" (BoolData). Besides, as the file itself states them: "fileFormat"
    // (StringData, OpenImageIO's name), "channelDataTypes" (StringVectorData, one per channel, only
    // when the file gives channels their own types), "tileSize" (V2iData, only for tiled files),
    // "mipLevels" (IntData, the levels stored, 1 without mip maps) and "subimages" (StringVectorData,
    // the name of each part, empty for unnamed ones; only the part "subimage" names is read). For a deep
    // file, from its sample count table: "deepSamples" (V2iData, the fewest and the most samples of any
    // pixel) and "deepSampleCount" (UInt64Data, all samples), both left out when the table cannot be
    // read or the image has more pixels than the value limit. No pixels are read.
    Tavik::CompoundObjectPtr readHeader() override;

    // Whether the file's pixels can be read to the end: false for a truncated file, and for a file
    // that cannot be opened (never throws).
    bool isComplete();
    // The windows of the chosen mip level, in pixel space (y down, as in the file).
    Imath::Box2i dataWindow();
    Imath::Box2i displayWindow();
    // The channel names of the file in file order; empty for a deep file unless "flatten" is set.
    void channelNames( std::vector<std::string> &names );
    // One channel: FloatVectorData converted into the linear colour space (unless it is "A" or "Z"),
    // or with `raw` the file's pixel type unconverted. Rows run from the data window's top down.
    Tavik::DataPtr readChannel( const std::string &name, bool raw = false );

    // Errors of every query above but canRead and isComplete:
    // - a file that cannot be opened, or a mip level it lacks: Tavik::IOException
    //   "Failed to open file "<name>". " followed by "No such file.", "It is a directory.", "It is not
    //   a regular file." (a FIFO or a device, which is never opened) or
    //   OpenImageIO's error text (cut to about 1 KB);
    // - a header that OpenImageIO accepted but that describes no pixels or windows beyond the int
    //   range (a size, display window size or tile size of 0 or less, no channels, a window end past
    //   2147483647): Tavik::IOException "Failed to open file "<name>". Invalid image size <what the
    //   header says>." (or "Invalid display window size", "Invalid channel count", "Invalid tile size",
    //   "Window beyond the range of 32-bit coordinates: "), before any pixel is asked for;
    // - a channel the file lacks: Tavik::InvalidArgumentException
    //   "Image Reader : Non-existent image channel "<name>" requested.";
    // - a raw pixel format without a channel type: Tavik::IOException
    //   "ImageReader : Unsupported data type "%d"" (OpenImageIO's base type number);
    // - a failed pixel read: Tavik::IOException "ImageReader : Failed to read channel "<name>". "
    //   followed by OpenImageIO's error text, or by "Out of memory for the pixels of "<file>"." (the
    //   reader then gives up OpenImageIO's cache of the file without destroying it, which would end
    //   the process);
    // - colour conversion errors of ColorAlgo.

protected:
    ~ImageReader() override;

    // Loads the image: the channels of channelsToRead, converted unless "rawChannels", with the
    // metadata as blind data.
    Tavik::ObjectPtr doOperation( const Tavik::CompoundObject *operands ) override;
    // The channels that doOperation reads, in order.
    void channelsToRead( std::vector<std::string> &names );

private:
    void addDeepSampleCounts( Tavik::CompoundObject *header );

    Tavik::StringVectorParameterPtr m_channelNamesParameter;
    Tavik::BoolParameterPtr m_rawChannelsParameter;
    Tavik::IntParameterPtr m_mipLevelParameter;
    Tavik::StringParameterPtr m_colorSpaceParameter;
    Tavik::IntParameterPtr m_subimageParameter;
    Tavik::BoolParameterPtr m_flattenParameter;

    class TAVIKIMAGE_LOCAL Implementation;
    boost::intrusive_ptr<Implementation> m_implementation;
};

TAVIK_DECLARE_PTR( ImageReader )

} // namespace TavikImage
