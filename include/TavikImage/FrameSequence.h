// Frame sequences on disk: file names with a frame number field ("plate.####.exr", "plate.%04d.exr",
// "plate.@@@@.exr") and lists of frame numbers ("1001-1240", "1001-1240x4", "1,5,9-12", "-10--1").
#pragma once

#include "TavikImage/Export.h"

#include <string>
#include <vector>

namespace TavikImage
{

// A file name with at most one frame number field in its last component. The field is a run of "#" or
// a run of "@" (one character per digit of padding), or printf's "%0Nd" (N digits) or "%d" (none). A
// field of one character ("#", "@") or "%d" pads nothing: frame 7 is "7", frame 1001 is "1001".
// Padding counts every character of the number as printf does, so frame -5 at four digits is "-005".
// Any other character, a "%" that starts no field included, belongs to the name.
class TAVIKIMAGE_API FramePattern
{
public:
    // Throws Tavik::InvalidArgumentException, with the name in the text, for a name with more than one
    // field ("\"a.#.%04d.exr\" has more than one frame number field"), a field in a directory
    // ("\"shot.##/a.exr\" has its frame number field in a directory; only the file's own name may
    // have one"), a field of more than 10 digits ("\"a.%012d.exr\" pads frame numbers to 12 digits;
    // 10 is the most"), a field padding with blanks ("\"a.%4d.exr\" pads frame numbers with blanks;
    // %04d pads them with zeros"), and "%0d".
    explicit FramePattern( const std::string &name );

    // The name as given.
    const std::string &name() const { return m_name; }
    // Whether the name has a frame number field. A name without one names the same file for every frame.
    bool isSequence() const { return m_sequence; }
    // Digits of padding: 1 for none.
    int padding() const { return m_padding; }
    // Whether the field is all of the last component of the name ("#", "renders/%04d"). Such a name
    // reads as a sequence here; a command line may rather take it for an ordinary argument.
    bool fieldIsWholeName() const;

    // The file name of `frame`: the name itself when it is no sequence.
    std::string fileName( int frame ) const;
    // Whether `fileName` is a file of this sequence, with the number written exactly as fileName would
    // write it ("plate.0007.exr" is frame 7 of "plate.####.exr"; "plate.007.exr" and "plate.7.exr" are
    // not); the frame in `frame` when it is.
    bool matches( const std::string &fileName, int &frame ) const;
    // The frames whose files are in the name's directory, in ascending order. None when the directory
    // cannot be read, and none for a name that is no sequence.
    std::vector<int> framesOnDisk() const;

private:
    std::string m_name;
    std::string m_prefix;
    std::string m_suffix;
    int m_padding = 1;
    bool m_sequence = false;
};

// The frames of the sequences among `patterns` on disk: every frame one of them has, and the frames
// between them at the step they share (the greatest common divisor of their gaps), so that a hole in a
// plate is a missing frame while a sequence on twos is taken as it is. Ascending; names that are no
// sequence are passed over. Throws Tavik::IOException "no frames of "<name>" on disk" for a sequence
// none of whose files is there, and "the frames on disk run from <first> to <last> at a step of
// <step>, more than 10000000 frames" beyond maxFrameListSize.
TAVIKIMAGE_API std::vector<int> framesOnDisk( const std::vector<FramePattern> &patterns );

// Whether the outputs of a frame are up to date, so that a resumed run may skip it: each of
// `outputFiles` exists and none was modified before the newest of the `inputFiles` (to the
// nanosecond; equal times are up to date). Inputs that do not exist are not counted: a run finds
// missing inputs before it asks. False when there are no outputs.
TAVIKIMAGE_API bool frameUpToDate( const std::vector<std::string> &inputFiles, const std::vector<std::string> &outputFiles );

// The most frames a frame list may name.
constexpr size_t maxFrameListSize = 10000000;

// Parses a frame list: items separated by commas, each a frame ("1001", "-3"), a range of frames from
// first to last inclusive ("1001-1240", "-10--1", "-2-2") or a range with a step ("1001-1240x4": 1001,
// 1005, ... up to 1240). Blanks around items are ignored. Frames come in the order given, each once
// (the first time it is named). Throws Tavik::InvalidArgumentException with the list in the text for
// an empty list or item, a number that is not one ("frame list \"1-b\": \"b\" is not a frame
// number"), a frame beyond the range of int, a range that runs backwards ("frame list \"9-1\": the
// range 9-1 runs backwards"), a step below 1, and more frames than maxFrameListSize.
TAVIKIMAGE_API std::vector<int> parseFrameList( const std::string &text );

// The frames as a short text for messages: ascending, runs of consecutive frames as ranges
// ("1005, 1007-1009, 1012"); "none" when empty.
TAVIKIMAGE_API std::string frameListText( std::vector<int> frames );

} // namespace TavikImage
