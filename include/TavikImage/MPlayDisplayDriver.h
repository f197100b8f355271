// A display driver that shows an image while it renders in the external viewer program "imdisplay":
// it starts the viewer with a pipe to its standard input and streams the image to it, one tile per
// plane for every bucket, in the stream that MPlayPipeAlgo describes.
#pragma once

#include "TavikImage/DisplayDriver.h"
#include "TavikImage/Export.h"

#include <sys/types.h>

#include <string>
#include <vector>

namespace TavikImage
{

// Channels are grouped into the viewer's planes by the part of their names before the first dot; a
// name without a dot belongs to the plane "C", which the viewer shows first. The viewer is started
// without a shell, so nothing in the creation parameters is ever run as a command.
class TAVIKIMAGE_API MPlayDisplayDriver : public DisplayDriver
{
public:
    TAVIK_DECLARE_RUNTIMETYPED( MPlayDisplayDriver, MPlayDisplayDriverTypeId, DisplayDriver )

    struct Plane
    {
        // The layer shared by the plane's channels.
        std::string name;
        // For each channel, the rest of its name from the first dot on (the dot included), or the
        // whole name when it has no dot.
        std::vector<std::string> channelNames;
        // For each channel, its position in the driver's channel names: its offset in a bucket's pixel.
        std::vector<size_t> channelIndices;
    };

    // Groups the channels into planes, starts the viewer and writes the image header and the plane
    // headers. The viewer is the program "imdisplay", found on PATH, started with the arguments of
    // commandLine() and with the pipe as its standard input; the pipe is not inherited by other
    // programs the host starts.
    //
    // Throws Tavik::Exception "MPlayDisplayDriver only supports 1, 3, and 4 channel images" as
    // groupPlanes() does, the Tavik::InvalidArgumentException of commandLine() for extra arguments
    // with an open quote, and Tavik::Exception "MPlayDisplayDriver: cannot start "<program>": <reason>"
    // (the system's text for why, such as "No such file or directory") when the viewer cannot be
    // started; in all three cases no viewer runs afterwards. The stream's width and height are those
    // of the data window (1 by 1 when it is empty).
    MPlayDisplayDriver( const Imath::Box2i &displayWindow, const Imath::Box2i &dataWindow,
                        const std::vector<std::string> &channelNames,
                        Tavik::ConstCompoundDataPtr parameters );

    // Writes one tile per plane, in plane order, each with the bucket's box and the plane's channels of
    // every pixel. An empty box counts as one pixel. Throws Tavik::Exception
    // "MPlayDisplayDriver::imageData: the bucket (<min.x>, <min.y>)-(<max.x>, <max.y>) needs <n> values
    // but holds <dataSize>" when dataSize is smaller than the box's pixels times the channel count
    // (nothing is read or written then), and "MPlayDisplayDriver::imageData: the image is closed" after
    // imageClose(). Writes that fail, as when the viewer has ended, are not reported; once one has
    // failed the driver writes nothing more. The broken-pipe signal such a write raises never reaches
    // the host: it is held back for the write and taken, and the host's signal handling is unchanged.
    void imageData( const Imath::Box2i &box, const float *data, size_t dataSize ) override;
    // Closes the pipe and waits for the viewer to end, as destroying an open driver also does. A second
    // call does nothing.
    void imageClose() override;
    // False: the viewer takes buckets in any order.
    bool scanLineOrderOnly() const override;
    // False: the viewer must not receive a pixel twice.
    bool acceptsRepeatedData() const override;

    // How the viewer ended, once imageClose() has waited for it: its exit status (0 to 255), or 128
    // plus the signal's number when a signal ended it. -1 before then, and when the wait failed.
    int viewerExitStatus() const;

    // The planes in the order they are sent.
    const std::vector<Plane> &planes() const;

    // The planes of these channels. Each channel joins the last plane when that plane's name is its
    // layer, else starts a new plane, so channels of one layer parted by another layer's channel make
    // two planes of the same name. Then, in one pass from the front, a plane of other than 1, 3 or 4
    // channels throws Tavik::Exception "MPlayDisplayDriver only supports 1, 3, and 4 channel images",
    // and a plane named "C" that is not the front plane is swapped with the front plane.
    static std::vector<Plane> groupPlanes( const std::vector<std::string> &channelNames );

    // The channels in the order the viewer shows best, for a host that chooses the order it creates
    // the driver with: the channels without a dot first, then each layer in the order of its first
    // channel, within each "R", "G", "B" and "A" (by the part after the dot) first and the others after
    // them in their given order. Grouped so, every layer is one plane, and the channels without a layer
    // are the front plane "C". Layers of other than 1, 3 or 4 channels, which groupPlanes() refuses,
    // are left out of the order and given in `leftOut` (when not null) as planes whose channelIndices
    // index `channelNames`. Throws nothing.
    static std::vector<std::string> channelOrder( const std::vector<std::string> &channelNames,
                                                  std::vector<Plane> *leftOut = nullptr );

    // The viewer's arguments, the program first: "imdisplay", or the creation parameter
    // "imdisplayProgram" (StringData, a name found on PATH or a path; ignored when empty), which a host
    // uses to start another program that reads the same stream. Then "-f", "-p", "-o" with the display
    // window's min.x and min.y, "-Z" with its width and height (1 and 1 when it is empty), then the
    // words of the creation parameter "imdisplayExtraArguments" (StringData; ignored when missing or of
    // another type, and when `parameters` is null), split by CommandLineAlgo::splitWords() and
    // otherwise taken literally. Throws the Tavik::InvalidArgumentException of splitWords().
    static std::vector<std::string> commandLine( const Imath::Box2i &displayWindow,
                                                 const Tavik::CompoundData *parameters );

    // What commandLine() reads: "imdisplayProgram" (a Program) and "imdisplayExtraArguments"
    // (Arguments), both trusted only, so that a driver server refuses them to remote clients unless
    // its host allows them by name.
    static const CreationParameters &creationParameters();

protected:
    ~MPlayDisplayDriver() override;

private:
    void writeToViewer( const void *bytes, size_t size );
    void closePipe();

    // The write end of the pipe to the viewer; -1 once closed.
    int m_pipe;
    pid_t m_viewer;
    int m_viewerExitStatus = -1;
    // Set by the first failed write, after which nothing is written.
    bool m_writeFailed;
    std::vector<Plane> m_planes;
    // The tiles of one bucket, kept between buckets for its capacity.
    std::vector<float> m_buffer;
};

TAVIK_DECLARE_PTR( MPlayDisplayDriver )

} // namespace TavikImage
