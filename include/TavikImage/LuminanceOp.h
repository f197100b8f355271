// Adds a luminance channel to an image: a weighted sum of red, green and blue, taken either from one
// channel of packed colours or from three separate channels, optionally removing the colour channels.
#pragma once

#include "Tavik/ModifyOp.h"
#include "Tavik/TypedParameter.h"
#include "TavikImage/Export.h"
#include "TavikImage/ImagePrimitiveParameter.h"
#include "TavikImage/TypeIds.h"

namespace TavikImage
{

class TAVIKIMAGE_API LuminanceOp : public Tavik::ModifyOp
{
public:
    TAVIK_DECLARE_RUNTIMETYPED( LuminanceOp, LuminanceOpTypeId, Tavik::ModifyOp )

    // Parameters, after "input" and "result" (both ImagePrimitiveParameter):
    //  "colorChannel" (StringParameter, default "Cs"): a channel of Color3fVectorData or Color3fData;
    //    when it exists and holds data, it is used instead of the three channels below.
    //  "redChannel", "greenChannel", "blueChannel" (StringParameter, defaults "R", "G", "B"): valid
    //    channels of FloatVectorData or HalfVectorData, all three of one type.
    //  "weights" (Color3fParameter, default (0.2125, 0.7154, 0.0721)).
    //  "luminanceChannel" (StringParameter, default "Y"): the channel that receives the result,
    //    replacing any channel of that name.
    //  "removeColorChannels" (BoolParameter, default true): when on, the channels named by the four
    //    colour parameters are removed afterwards, whichever of them were used.
    LuminanceOp();

    Tavik::StringParameter *colorChannelParameter() { return m_colorChannelParameter.get(); }
    const Tavik::StringParameter *colorChannelParameter() const { return m_colorChannelParameter.get(); }
    Tavik::StringParameter *redChannelParameter() { return m_redChannelParameter.get(); }
    const Tavik::StringParameter *redChannelParameter() const { return m_redChannelParameter.get(); }
    Tavik::StringParameter *greenChannelParameter() { return m_greenChannelParameter.get(); }
    const Tavik::StringParameter *greenChannelParameter() const { return m_greenChannelParameter.get(); }
    Tavik::StringParameter *blueChannelParameter() { return m_blueChannelParameter.get(); }
    const Tavik::StringParameter *blueChannelParameter() const { return m_blueChannelParameter.get(); }
    Tavik::Color3fParameter *weightsParameter() { return m_weightsParameter.get(); }
    const Tavik::Color3fParameter *weightsParameter() const { return m_weightsParameter.get(); }
    Tavik::StringParameter *luminanceChannelParameter() { return m_luminanceChannelParameter.get(); }
    const Tavik::StringParameter *luminanceChannelParameter() const
    {
        return m_luminanceChannelParameter.get();
    }
    Tavik::BoolParameter *removeColorChannelsParameter() { return m_removeColorChannelsParameter.get(); }
    const Tavik::BoolParameter *removeColorChannelsParameter() const
    {
        return m_removeColorChannelsParameter.get();
    }

protected:
    ~LuminanceOp() override;

    // Adds the luminance channel to `object`, an ImagePrimitive; its windows are left as they are.
    // Throws Tavik::Exception, before the image changes:
    //  "Channel has unsupported type." when the colour channel holds data other than Color3fVectorData
    //    or Color3fData;
    //  "Channel "<name>" is invalid: <reason>" for the first of the red, green and blue channels that
    //    is missing or invalid, with the reason given by ImagePrimitive::channelValid;
    //  "Channels have unsupported type." when the red channel is neither FloatVectorData nor
    //    HalfVectorData;
    //  "Channel "<name>" has type <type> but should have type <type> like channel "<red name>"." when
    //    the green or blue channel is not of the red channel's type.
    void modify( Tavik::Object *object, const Tavik::CompoundObject *operands ) override;

    // Writes to `output` the luminance of `count` colours, (r * wr + g * wg) + b * wb in single
    // precision with the current weights, stepping the red, green and blue pointers by their own
    // strides (in elements, `strides[0]` to `strides[2]`) after each colour. Defined for float and
    // half; half components are converted to float, and the result back to half rounding to nearest
    // even.
    template <typename T>
    void calculate( const T *r, const T *g, const T *b, int *strides, int count, T *output );

private:
    // Members in this order; the parameters are added in another (luminanceChannel before
    // removeColorChannels).
    Tavik::StringParameterPtr m_colorChannelParameter;
    Tavik::StringParameterPtr m_redChannelParameter;
    Tavik::StringParameterPtr m_greenChannelParameter;
    Tavik::StringParameterPtr m_blueChannelParameter;
    Tavik::Color3fParameterPtr m_weightsParameter;
    Tavik::BoolParameterPtr m_removeColorChannelsParameter;
    Tavik::StringParameterPtr m_luminanceChannelParameter;
};

TAVIK_DECLARE_PTR( LuminanceOp )

} // namespace TavikImage
