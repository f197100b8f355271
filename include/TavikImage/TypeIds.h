// The run-time type ids of the image library (104001 to 104024, and 1040010). Fixed: hosts and stored
// files rely on them.
#pragma once

#include "Tavik/TypeIds.h"

namespace TavikImage
{

enum TypeId : unsigned int
{
    ImagePrimitiveTypeId = 104001,
    ImageReaderTypeId = 104002,
    ImageWriterTypeId = 104003,
    ChannelOpTypeId = 104004,
    ClampOpTypeId = 104005,
    EnvMapSamplerTypeId = 104007,
    HdrMergeOpTypeId = 104008,
    ImageCropOpTypeId = 104009,
    ImageDiffOpTypeId = 1040010,
    ImageThinnerTypeId = 104011,
    LensDistortOpTypeId = 104012,
    LuminanceOpTypeId = 104013,
    MedianCutSamplerTypeId = 104014,
    SplineToImageTypeId = 104015,
    SummedAreaOpTypeId = 104016,
    WarpOpTypeId = 104017,
    ImageDisplayDriverTypeId = 104018,
    ImagePrimitiveParameterTypeId = 104019,
    FontTypeId = 104020,
    DisplayDriverTypeId = 104021,
    DisplayDriverServerTypeId = 104022,
    ClientDisplayDriverTypeId = 104023,
    MPlayDisplayDriverTypeId = 104024,
};

} // namespace TavikImage
