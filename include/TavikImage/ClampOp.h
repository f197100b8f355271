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

    Tavik::FloatParameter *minParameter() { return m_minParameter.get(); }
    const Tavik::FloatParameter *minParameter() const { return m_minParameter.get(); }
    Tavik::FloatParameter *maxParameter() { return m_maxParameter.get(); }
    const Tavik::FloatParameter *maxParameter() const { return m_maxParameter.get(); }
    Tavik::BoolParameter *enableMinToParameter() { return m_enableMinToParameter.get(); }
    const Tavik::BoolParameter *enableMinToParameter() const { return m_enableMinToParameter.get(); }
    Tavik::FloatParameter *minToParameter() { return m_minToParameter.get(); }
    const Tavik::FloatParameter *minToParameter() const { return m_minToParameter.get(); }
    Tavik::BoolParameter *enableMaxToParameter() { return m_enableMaxToParameter.get(); }
    const Tavik::BoolParameter *enableMaxToParameter() const { return m_enableMaxToParameter.get(); }
    Tavik::FloatParameter *maxToParameter() { return m_maxToParameter.get(); }
    const Tavik::FloatParameter *maxToParameter() const { return m_maxToParameter.get(); }

protected:
    ~ClampOp() override;

    // Every stored value v of every channel, in order: v < min becomes minTo when "enableMinTo" is on
    // and min otherwise; else v > max becomes maxTo when "enableMaxTo" is on and max otherwise; else
    // v stays. NaN stays NaN. min is not required to be at most max. The windows are not used.
    void modifyChannels( const Imath::Box2i &displayWindow, const Imath::Box2i &dataWindow,
                         ChannelVector &channels ) override;

private:
    Tavik::FloatParameterPtr m_minParameter;
    Tavik::FloatParameterPtr m_maxParameter;
    Tavik::BoolParameterPtr m_enableMinToParameter;
    Tavik::FloatParameterPtr m_minToParameter;
    Tavik::BoolParameterPtr m_enableMaxToParameter;
    Tavik::FloatParameterPtr m_maxToParameter;
};

TAVIK_DECLARE_PTR( ClampOp )

} // namespace TavikImage
