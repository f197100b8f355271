// Writes an ImagePrimitive to a file of any format that OpenImageIO writes, chosen by the file name:
// selects and orders the channels the format holds, turns blind data into file attributes, applies
// per-format settings, converts colour from the linear space into the file's space, and stamps the
// software, host and user. The file appears only once it is complete: a failed write leaves any file
// that was there untouched. Registered with the framework's writer registry for every extension
// OpenImageIO knows.
#pragma once

#include "Tavik/CompoundObject.h"
#include "Tavik/CompoundParameter.h"
#include "Tavik/TypedParameter.h"
#include "Tavik/Writer.h"
#include "TavikImage/Export.h"
#include "TavikImage/ImagePrimitive.h"
#include "TavikImage/TypeIds.h"

#include <string>
#include <vector>

namespace TavikImage
{

class TAVIKIMAGE_API ImageWriter : public Tavik::Writer
{
public:
    TAVIK_DECLARE_RUNTIMETYPED( ImageWriter, ImageWriterTypeId, Tavik::Writer )

    ImageWriter();
    // The writer never changes `object`: colour conversion and interleaving work on copies.
    ImageWriter( Tavik::ConstObjectPtr object, const std::string &fileName );

    // True for an ImagePrimitive with at least one channel, all of one type that a file can hold
    // (float, double, half, int, unsigned int, char or unsigned char vectors), all valid. The file
    // name is not consulted.
    static bool canWrite( Tavik::ConstObjectPtr object, const std::string &fileName );
    // True for the channel data types a write stores as they are (those canWrite names); channels of
    // other numeric types must be converted first, as a command line converting 16-bit integers does.
    static bool canWriteChannelType( Tavik::TypeId dataType );

    // Why write() would fail before it makes a file or a directory: the exact text it would throw
    // (a parameter's validation error, or one of doWrite's refusals below, up to the file system's
    // and the encoder's failures, which only the write itself meets). Empty when nothing stops it.
    // Decided by the same code as the write, for the current parameter values, or for `operands` in
    // their place as channelsToWrite takes them.
    std::string refusal( const Tavik::CompoundObject *operands = nullptr ) const;
    // The refusal of writing `object` to `fileName` with the default parameters, as the writer
    // registry would make the writer (Tavik::Writer::create): where the registry would not take the
    // object (canWrite is false) although the write itself would, because channels that the format
    // drops are of another type, "TavikImage::ImageWriter : Image must have channels of the same
    // type.". Empty exactly when canWrite holds and the write would not refuse.
    static std::string refusal( Tavik::ConstObjectPtr object, const std::string &fileName );

    // "channels": the channels to write; empty writes all.
    Tavik::StringVectorParameter *channelNamesParameter() { return m_channelNamesParameter.get(); }
    const Tavik::StringVectorParameter *channelNamesParameter() const
    {
        return m_channelNamesParameter.get();
    }
    Tavik::StringVectorParameter *channelsParameter() { return channelNamesParameter(); }
    const Tavik::StringVectorParameter *channelsParameter() const { return channelNamesParameter(); }
    // "rawChannels": write the channels without colour conversion.
    Tavik::BoolParameter *rawChannelsParameter() { return m_rawChannelsParameter.get(); }
    const Tavik::BoolParameter *rawChannelsParameter() const { return m_rawChannelsParameter.get(); }
    // "formatSettings": per OpenImageIO format name ("openexr", "dpx", "tiff", "jpeg"), the pixel
    // "dataType", the "compression" and (jpeg) the "quality" of the file.
    Tavik::CompoundParameter *formatSettingsParameter() { return m_formatSettingsParameter.get(); }
    const Tavik::CompoundParameter *formatSettingsParameter() const
    {
        return m_formatSettingsParameter.get();
    }
    // "colorSpace": the colour space to write the values in (a name, alias or role of the colour
    // configuration in use); empty, the default, takes the one the file's format says
    // (OpenImageIOAlgo::colorSpace). Not used with "rawChannels". A name the configuration does not
    // have fails the write with ColorAlgo::checkedColorSpaceName's error, leaving no file.
    Tavik::StringParameter *colorSpaceParameter() { return m_colorSpaceParameter.get(); }
    const Tavik::StringParameter *colorSpaceParameter() const { return m_colorSpaceParameter.get(); }

    // The writer's knowledge of formats, for callers that choose settings (a command line, a host's
    // export dialog) and must be told what a format can do rather than have it ignored.
    //
    // Data types are named as the "dataType" settings take them: "int8", "int16", "int32", "int64",
    // "uint8", "uint10", "uint12", "uint16", "uint32", "uint64", "half", "float", "double".

    // The OpenImageIO name of the format a file of this name is written in ("openexr", "png", "tiff");
    // empty when OpenImageIO has no output for it.
    static std::string formatName( const std::string &fileName );
    // The data types files of the format can hold, narrowest first. For a format the writer has no
    // table for, every type it knows (OpenImageIO converts to what the format holds).
    static std::vector<std::string> dataTypes( const std::string &formatName );
    // The narrowest data type of dataTypes( formatName ) that holds every value of `sourceType`
    // exactly (uint8 in half, half in float). When none does: for a floating source, the format's
    // default "dataType" where that is a logarithmic encoding (DPX's uint10, Cineon codes that keep
    // scene-linear values up to about 13.5, where uint16 would clip them at 1); else the widest the
    // format holds. Empty for an empty or unknown `sourceType`.
    static std::string dataTypeFor( const std::string &formatName, const std::string &sourceType );

    // Format settings of one output. Empty strings and a negative quality leave a setting as it is.
    struct FormatSettings
    {
        // A data type name, or the name of one of the format's "dataType" presets ("16-bit").
        std::string dataType;
        // A compression the format's "compression" setting offers, by name or value.
        std::string compression;
        // 0 to 100.
        int quality = -1;
    };

    // Sets "formatSettings" for the format of the current file name, adding an entry for a format
    // that has none (its "dataType" offers what the format holds). Checks everything before it
    // changes anything, and throws Tavik::InvalidArgumentException (texts prefixed
    // "TavikImage::ImageWriter : ") for:
    // - "no format writes "<file name>", so format settings do not apply";
    // - "the writer does not know the data type "<name>" (it knows <names>)";
    // - "<format> files cannot hold the data type "<name>" (they hold <names>)" (as openexr cannot
    //   hold double, which the "openexr" entry offers for older callers and writes as float);
    // - "the writer does not know the compression "<name>" for <format> files (it knows <names>)";
    // - "the writer has no compression setting for <format> files";
    // - "the writer has no quality setting for <format> files";
    // - "the quality <n> is outside 0 to 100".
    void setFormatSettings( const FormatSettings &settings );

    // The "object" parameter's value as an image (null when it is none).
    const ImagePrimitive *getImage() const;

    // The channels a write would store, in order: R, G and B first, then the rest in name order,
    // limited to the "channels" parameter and to what the format holds (only R, G, B, A and Y for
    // formats without arbitrary channels; no A for formats without alpha). Null `operands` uses the
    // current parameter values. A file name without an OpenImageIO output gives no channels.
    void channelsToWrite( std::vector<std::string> &names,
                          const Tavik::CompoundObject *operands = nullptr ) const;

protected:
    ~ImageWriter() override;

    // Writes the file, through a temporary file beside it (Tavik::AtomicFile) that replaces the target
    // only once it is complete and synced. The pixel type and bit depth come from "formatSettings"
    // alone: a blind data "oiio:BitsPerSample" (a read file's depth) never reaches the file. A DPX
    // file's header states the transfer of the values written (logarithmic for Cineon codes). Floating
    // values that an integer type clips (beyond 0 to 1 of the file's encoding) are reported once per
    // write as a warning (Tavik::msg, context "TavikImage::ImageWriter"): ""<name>" is written as
    // <type> in "<colour space>", which holds the image's values from <lo> to <hi> only: <n> of <m>
    // values, from <min> to <max>, are clipped." Every write of the encoder is checked (through an I/O proxy
    // where the format's output takes one; otherwise the written file's last row is read back), so a
    // full disk is an exception, never a truncated file or an exit. An image whose data window is
    // empty is written as a blank frame of its display window. Errors (each leaves the caller's image
    // and any existing file untouched, and no temporary file behind):
    // - Tavik::InvalidArgumentException "ImageWriter: Invalid channels on image";
    // - Tavik::Exception with OpenImageIO's error when it has no output for the name;
    // - "TavikImage::ImageWriter : No valid channels were specified for the file format "<format>".";
    // - "TavikImage::ImageWriter : Image must have channels of the same type.";
    // - "TavikImage::ImageWriter : Failed to write "<name>". The dpx format holds 1, 3 or 4 channels,
    //   not <n>." (OpenImageIO's DPX output would end the process);
    // - the file system's error when parent directories cannot be created;
    // - "TavikImage::ImageWriter : Could not open "<name>", error = <text>";
    // - Tavik::InvalidArgumentException "TavikImage::ImageWriter : Failed to write "<name>". The
    //   display window (x0, y0)-(x1, y1) does not fit a file's 32-bit sizes and coordinates." (or "data
    //   window") for a window wider or higher than 2147483647 pixels or ending at 2147483647;
    // - "TavikImage::ImageWriter : Failed to write "<name>". Unsupported dataType <type name>.";
    // - "TavikImage::ImageWriter : Failed to write "<name>", error = <text>" for a failed row, close
    //   or final rename, or a write the file system refused ("No space left on device"); texts from
    //   OpenImageIO are cut to about 1 KB.
    void doWrite( const Tavik::CompoundObject *operands ) override;

private:
    Tavik::StringVectorParameterPtr m_channelNamesParameter;
    Tavik::BoolParameterPtr m_rawChannelsParameter;
    Tavik::CompoundParameterPtr m_formatSettingsParameter;
    Tavik::StringParameterPtr m_colorSpaceParameter;
};

TAVIK_DECLARE_PTR( ImageWriter )

} // namespace TavikImage
