// The base of ops that resample every channel of an image through a coordinate mapping: for each
// pixel of the output data window a derived class says where in the input to read (warp), and the op
// samples there with the chosen filter and bound mode. The display window never changes; the derived
// class chooses the output data window.
#pragma once

#include "Tavik/ModifyOp.h"
#include "Tavik/NumericParameter.h"
#include "TavikImage/Export.h"
#include "TavikImage/ImagePrimitiveParameter.h"
#include "TavikImage/TypeIds.h"

#include <Imath/ImathBox.h>
#include <Imath/ImathVec.h>

namespace TavikImage
{

class TAVIKIMAGE_API WarpOp : public Tavik::ModifyOp
{
public:
    TAVIK_DECLARE_RUNTIMETYPED( WarpOp, WarpOpTypeId, Tavik::ModifyOp )

    enum Filter
    {
        None = 0,
        Bilinear = 1
    };
    enum BoundMode
    {
        Clamp = 0,
        SetToBlack = 1
    };

    Tavik::IntParameter *filterParameter() { return m_filterParameter.get(); }
    const Tavik::IntParameter *filterParameter() const { return m_filterParameter.get(); }
    Tavik::IntParameter *boundModeParameter() { return m_boundModeParameter.get(); }
    const Tavik::IntParameter *boundModeParameter() const { return m_boundModeParameter.get(); }

protected:
    // Parameters "input", "result" (images), "filter" (default Bilinear) and "boundMode" (default
    // Clamp), both presets-only.
    explicit WarpOp( const std::string &description );
    ~WarpOp() override;

    // Runs begin, warpedDataWindow, the resampling of every channel in name order, end, and sets the
    // data window. An invalid channel throws Tavik::Exception with the channel test's reason alone
    // (channels before it have been resampled already, the data window is unchanged); a filter other
    // than 0 or 1 throws "Invalid filter type!".
    //
    // Sampling rules: positions are absolute input pixel coordinates. Clamp reads the nearest pixel
    // of the input data window; SetToBlack reads 0 outside it. Positions that are not finite or lie
    // beyond the int range count as outside: SetToBlack gives 0, Clamp reads the edge the clamped
    // coordinate names (NaN clamps to the minimum). An input with an empty data window has no pixels:
    // every output value is 0. Integer results of the bilinear filter truncate toward zero (values
    // beyond the type's range, which only 64-bit rounding can produce, saturate).
    //
    // With the bilinear filter, float channels are resampled up to four at a time, each position read
    // once for all of them (their values are those of one channel at a time): in place, the image then
    // holds up to four channels' new values beside its old ones while it is resampled.
    void modify( Tavik::Object *object, const Tavik::CompoundObject *operands ) final;

    // Called once per modify before anything else.
    virtual void begin( const Tavik::CompoundObject *operands );
    // The output data window for the input data window; by default the input's.
    virtual Imath::Box2i warpedDataWindow( const Imath::Box2i &dataWindow ) const;
    // The input position to sample for an output pixel position (integer coordinates), asked once per
    // output pixel for each channel or group of float channels resampled together. Called from
    // several threads at once when the thread setting allows more than one (see Tavik/Threads.h), so
    // it must not change the op; it is not called while warpTable() gives a table.
    virtual Imath::V2f warp( const Imath::V2f &p ) const = 0;
    // Called once per modify after all channels.
    virtual void end();

    // Optional fast path: a table of two floats per output pixel (row by row over the output data
    // window) holding exactly what warp() would return for each pixel, or null to call warp(). Asked
    // once per modify, after warpedDataWindow.
    virtual const float *warpTable() const;

private:
    Tavik::IntParameterPtr m_filterParameter;
    Tavik::IntParameterPtr m_boundModeParameter;
};

TAVIK_DECLARE_PTR( WarpOp )

} // namespace TavikImage
