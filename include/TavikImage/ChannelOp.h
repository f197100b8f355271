// The base of the ops that change a chosen set of float channels of an image in place (clamping,
// summed area tables, thinning). It owns the "input", "result" and "channels" parameters and checks
// every named channel before a derived op sees any of them.
#pragma once

#include "Tavik/ModifyOp.h"
#include "Tavik/TypedParameter.h"
#include "Tavik/VectorTypedData.h"
#include "TavikImage/Export.h"
#include "TavikImage/ImagePrimitive.h"
#include "TavikImage/TypeIds.h"

#include <Imath/ImathBox.h>

#include <string>
#include <vector>

namespace TavikImage
{

class TAVIKIMAGE_API ChannelOp : public Tavik::ModifyOp
{
public:
    TAVIK_DECLARE_RUNTIMETYPED( ChannelOp, ChannelOpTypeId, Tavik::ModifyOp )

    // The channels handed to modifyChannels: one entry per requested name, in the order of the names,
    // each the very data object the image holds under that name.
    typedef std::vector<Tavik::FloatVectorDataPtr> ChannelVector;

    // Creates "input" and "result" (ImagePrimitiveParameter, each defaulting to a new empty image,
    // described "The image to modify" and "The result") and then "channels"
    // (StringVectorParameter, default "R", "G", "B", described "The names of the channels to
    // modify.").
    explicit ChannelOp( const std::string &description );

    // The "channels" parameter: the names of the channels to modify, in the order they are handed on.
    Tavik::StringVectorParameter *channelNamesParameter() { return m_channelNamesParameter.get(); }
    const Tavik::StringVectorParameter *channelNamesParameter() const
    {
        return m_channelNamesParameter.get();
    }
    // The same parameter under the name that follows "channels".
    Tavik::StringVectorParameter *channelsParameter() { return channelNamesParameter(); }
    const Tavik::StringVectorParameter *channelsParameter() const { return channelNamesParameter(); }

protected:
    ~ChannelOp() override;

    // Returns at once when the image's data window is empty. Otherwise checks every name of
    // "channels" in order and then calls modifyChannels once. A name the image rejects throws
    // Tavik::Exception "Channel "<name>" is invalid: " followed by the image's reason (see
    // ImagePrimitive::channelValid); a valid channel that is not float data throws Tavik::Exception
    // "Channel "<name>" is invalid: not a float vector.". Nothing is modified when either is thrown.
    // Names are not de-duplicated: a name given twice hands the same data on twice.
    void modify( Tavik::Object *object, const Tavik::CompoundObject *operands ) final;

    // Changes the values of `channels` in place. Each holds one float per pixel of `dataWindow`, row
    // by row from its minimum y, each row from its minimum x. Implementations keep the sizes, the
    // windows and the set of channels unchanged.
    virtual void modifyChannels( const Imath::Box2i &displayWindow, const Imath::Box2i &dataWindow,
                                 ChannelVector &channels ) = 0;

private:
    Tavik::StringVectorParameterPtr m_channelNamesParameter;
};

TAVIK_DECLARE_PTR( ChannelOp )

} // namespace TavikImage
