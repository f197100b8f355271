// Limits the values of chosen float channels to a range, optionally replacing values outside it by
// other values instead of the range ends.
#pragma once

#include "Tavik/NumericParameter.h"
#include "Tavik/TypedParameter.h"
#include "TavikImage/ChannelOp.h"
#include "TavikImage/Export.h"

namespace TavikImage
{

class TAVIKIMAGE_API ClampOp : public ChannelOp
{
public:
    TAVIK_DECLARE_RUNTIMETYPED( ClampOp, ClampOpTypeId, ChannelOp )

    // Adds, after the parameters of ChannelOp: "min" (float, default 0), "max" (float, default 1),
    // "enableMinTo" (bool, default false), "minTo" (float, default 0), "enableMaxTo" (bool, default
    // false) and "maxTo" (float, default 1). The float parameters accept any finite value.
    ClampOp();

    // Each looks its parameter up by name; null when it is absent or of another type.
    Tavik::FloatParameter *minParameter();
    const Tavik::FloatParameter *minParameter() const;
    Tavik::FloatParameter *maxParameter();
    const Tavik::FloatParameter *maxParameter() const;
    Tavik::BoolParameter *enableMinToParameter();
    const Tavik::BoolParameter *enableMinToParameter() const;
    Tavik::FloatParameter *minToParameter();
    const Tavik::FloatParameter *minToParameter() const;
    Tavik::BoolParameter *enableMaxToParameter();
    const Tavik::BoolParameter *enableMaxToParameter() const;
    Tavik::FloatParameter *maxToParameter();
    const Tavik::FloatParameter *maxToParameter() const;

protected:
    ~ClampOp() override;

    // Every stored value v of every channel, in order: v < min becomes minTo when "enableMinTo" is on
    // and min otherwise; else v > max becomes maxTo when "enableMaxTo" is on and max otherwise; else
    // v stays. NaN stays NaN. min is not required to be at most max. The windows are not used.
    void modifyChannels( const Imath::Box2i &displayWindow, const Imath::Box2i &dataWindow,
                         ChannelVector &channels ) override;
};

TAVIK_DECLARE_PTR( ClampOp )

} // namespace TavikImage
