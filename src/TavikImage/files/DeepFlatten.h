// Deep OpenEXR pixels made flat for the reader: the samples of each pixel composited front to back in
// the order the file stores them, as OpenImageIO's ImageBufAlgo::flatten composites them, read through
// OpenEXR itself so that the samples a file claims are counted before anything is reserved for them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace TavikImage
{

namespace DeepFlatten
{

// The samples of one part of a deep file: the fewest and the most of any pixel, and all of them.
struct SampleCounts
{
    unsigned fewest = 0;
    unsigned most = 0;
    uint64_t total = 0;
};

// Reads only the sample count table of `part`. Throws Tavik::IOException (the text without the
// caller's prefix) for a file OpenEXR cannot read or a part that is not deep.
SampleCounts sampleCounts( const std::string &fileName, int part );

// The channels `names` of `part`, flattened into one float per pixel of the data window, rows from
// the top down. Each sample is laid under what lies in front of it (the samples stored before it): a
// channel gains (1 - a) times its value, where a is the alpha gathered so far: for "R", "G" and "B"
// that of "AR", "AG" and "AB" (each "A" where missing), for every other channel the mean of those
// three; "Z" and "ZBack" are first weighted by that mean, so the new sample's depth takes the rest;
// compositing stops once the mean reaches 1. A part without "A" and without all of "AR", "AG" and "AB"
// cannot be composited (an IOException). A pixel without samples is 0, with "Z"
// and "ZBack" at 1e30. The samples read (total samples times the channels the composite needs) may be
// at most `maxValues`, and a file must have the bytes its claim needs; beyond either, and for any read
// failure, Tavik::IOException with the reason (without the caller's prefix).
std::vector<std::vector<float>> flatten( const std::string &fileName, int part,
                                         const std::vector<std::string> &names, uint64_t maxValues );

} // namespace DeepFlatten

} // namespace TavikImage
