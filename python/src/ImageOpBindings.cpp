// The image ops: one line each, their parameters reached as keywords and attributes through the
// Tavik.Op and Tavik.Parameterised bindings.

#include "ImageBindings.h"

#include "TavikImage/ChannelOp.h"
#include "TavikImage/ClampOp.h"
#include "TavikImage/EnvMapSampler.h"
#include "TavikImage/HdrMergeOp.h"
#include "TavikImage/ImageCropOp.h"
#include "TavikImage/ImageDiffOp.h"
#include "TavikImage/ImageThinner.h"
#include "TavikImage/LensDistortOp.h"
#include "TavikImage/LuminanceOp.h"
#include "TavikImage/MedianCutSampler.h"
#include "TavikImage/SplineToImage.h"
#include "TavikImage/SummedAreaOp.h"
#include "TavikImage/WarpOp.h"

using namespace TavikImage;

namespace TavikPython
{

// Registers the image ops in an order that pybind11 dictates: a class's base must be registered
// before the class itself. ChannelOp and WarpOp therefore come ahead of the ops that name them as
// base, while Tavik::Op and Tavik::ModifyOp are already known because the module imports Tavik
// before it calls this function. A new op has to go below the line that binds its base.
void bindImageOps( py::module_ &m )
{
    bindBase<ChannelOp, Tavik::ModifyOp>( m, "ChannelOp" ).doc() =
        "The base of ops that change the image's channels named by \"channels\", each alike.";
    bindOp<ClampOp, ChannelOp>( m, "ClampOp" );
    bindOp<SummedAreaOp, ChannelOp>( m, "SummedAreaOp" );
    bindOp<ImageThinner, ChannelOp>( m, "ImageThinner" );

    bindBase<WarpOp, Tavik::ModifyOp>( m, "WarpOp" ).doc() =
        "The base of ops that move an image's pixels, each output pixel filtered from where it maps to in "
        "the input.";
    bindOp<LensDistortOp, WarpOp>( m, "LensDistortOp" );

    // These have no image base in between: ImageCropOp and LuminanceOp sit directly on ModifyOp,
    // the rest on Op.
    bindOp<ImageCropOp, Tavik::ModifyOp>( m, "ImageCropOp" );
    bindOp<LuminanceOp, Tavik::ModifyOp>( m, "LuminanceOp" );
    bindOp<ImageDiffOp, Tavik::Op>( m, "ImageDiffOp" );
    bindOp<HdrMergeOp, Tavik::Op>( m, "HdrMergeOp" );
    bindOp<SplineToImage, Tavik::Op>( m, "SplineToImage" );
    bindOp<MedianCutSampler, Tavik::Op>( m, "MedianCutSampler" );
    bindOp<EnvMapSampler, Tavik::Op>( m, "EnvMapSampler" );
}

} // namespace TavikPython
