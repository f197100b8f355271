// Thins the foreground of binary images to lines one pixel wide: each chosen float channel is made
// binary (0 and 1) by a threshold, and boundary pixels are peeled off, from the four sides in turn,
// wherever a fixed table of 3 x 3 neighbourhoods allows, until nothing more can be removed.
#pragma once

#include "Tavik/NumericParameter.h"
#include "TavikImage/ChannelOp.h"
#include "TavikImage/Export.h"

namespace TavikImage
{

class TAVIKIMAGE_API ImageThinner : public ChannelOp
{
public:
    TAVIK_DECLARE_RUNTIMETYPED( ImageThinner, ImageThinnerTypeId, ChannelOp )

    // Adds, after the parameters of ChannelOp, "threshold" (float, default 0.5, any finite value).
    ImageThinner();

    Tavik::FloatParameter *thresholdParameter() { return m_thresholdParameter.get(); }
    const Tavik::FloatParameter *thresholdParameter() const { return m_thresholdParameter.get(); }

protected:
    ~ImageThinner() override;

    // For each channel in order: each value v becomes 0 when v < threshold and 1 otherwise (so NaN
    // becomes 1); then passes of four sub-iterations, peeling pixels whose neighbour above, below, to
    // the left and to the right (in that order) is background, run until a pass turns no pixel from
    // 1 to 0. Within a sub-iteration every decision sees the image as it was when the sub-iteration
    // began, and pixels outside the data window count as background. Neighbourhoods are gathered
    // along each row, which shows at the start of a row: above the last row, the decisions in
    // columns 0 and 1 read column 0 of the pixel's row and of the row above as copies of column 1
    // (so column 0 is decided on the centre of column 1); in the last row, column 0 is never
    // removed and column 1 reads column 0 as background (a single row also reads its own last pixel
    // below and left of column 1). A channel one pixel wide is only made binary. Afterwards every
    // value is 0 or 1. A null channel throws Tavik::Exception "ImageThinner::modifyChannels : only
    // float channels supported.".
    void modifyChannels( const Imath::Box2i &displayWindow, const Imath::Box2i &dataWindow,
                         ChannelVector &channels ) override;

private:
    Tavik::FloatParameterPtr m_thresholdParameter;
};

TAVIK_DECLARE_PTR( ImageThinner )

} // namespace TavikImage
