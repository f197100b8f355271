// Replaces chosen float channels by their summed area tables: afterwards each pixel holds the sum of
// the channel's values over the rectangle from the data window's first pixel to that pixel, so that
// the sum over any rectangle costs four look-ups.
#pragma once

#include "TavikImage/ChannelOp.h"
#include "TavikImage/Export.h"

namespace TavikImage
{

class TAVIKIMAGE_API SummedAreaOp : public ChannelOp
{
public:
    TAVIK_DECLARE_RUNTIMETYPED( SummedAreaOp, SummedAreaOpTypeId, ChannelOp )

    // No parameters beyond those of ChannelOp.
    SummedAreaOp();

    // Turns one channel laid out over a data window into its summed area table, in place, adding in
    // the element type of the data. With w the width, each row first forms its running sum s from
    // left to right; the first row stores s, every later row stores the value of the row above plus
    // s. Float sums are single-precision additions in exactly that order. Defined for the eleven
    // numeric vector data types.
    struct SumArea
    {
        typedef void ReturnType;

        explicit SumArea( const Imath::Box2i &dataWindow ) : m_dataWindow( dataWindow ) {}

        template <typename T> void operator()( T *data );

    private:
        Imath::Box2i m_dataWindow;
    };

protected:
    ~SummedAreaOp() override;

    // Applies SumArea with the data window to each channel in order; the display window is not used.
    void modifyChannels( const Imath::Box2i &displayWindow, const Imath::Box2i &dataWindow,
                         ChannelVector &channels ) override;
};

TAVIK_DECLARE_PTR( SummedAreaOp )

} // namespace TavikImage
