// Merges a bracketed series of exposures of one scene into one high-dynamic-range image. Each image
// is scaled back to the exposure of the series' central image, and every result pixel is the mean of
// the scaled inputs weighted so that values too dark (noise) or too bright (clipped) are left out.
#pragma once

#include "Tavik/NumericParameter.h"
#include "Tavik/ObjectVector.h"
#include "Tavik/Op.h"
#include "Tavik/TypedObjectParameter.h"
#include "Tavik/TypedParameter.h"
#include "TavikImage/Export.h"
#include "TavikImage/ImagePrimitive.h"
#include "TavikImage/TypeIds.h"

namespace TavikImage
{

class TAVIKIMAGE_API HdrMergeOp : public Tavik::Op
{
public:
    TAVIK_DECLARE_RUNTIMETYPED( HdrMergeOp, HdrMergeOpTypeId, Tavik::Op )

    // Parameters, in this order:
    //   "inputImages" (ObjectVector, default empty): the images, least exposed first.
    //   "exposureStep" (float 1, range 0 to 4): the stops between one image and the next.
    //   "exposureAdjustment" (float 1, range 0 to 4): the result is multiplied by 2^adjustment.
    //   "windowing" (Box2f, default min (0, 0.05), max (0.9, 1)): the four intensities W0 = min.x,
    //   W1 = min.y, W2 = max.x, W3 = max.y. An image's weight rises smoothly from 0 at W0 to 1 at W1
    //   and, for all but the least exposed image, falls smoothly from 1 at W2 to 0 at W3; the
    //   intensity of a pixel is the mean of its R, G and B. No order of the four is enforced.
    // The result is an ImagePrimitive with the windows of the first image and float channels "R",
    // "G", "B" (the weighted mean) and "A" (the sum of the weights, not an opacity); a pixel no image
    // gives weight keeps colour 0.
    HdrMergeOp();

    Tavik::ObjectVectorParameter *inputImagesParameter() { return m_inputImagesParameter.get(); }
    const Tavik::ObjectVectorParameter *inputImagesParameter() const { return m_inputImagesParameter.get(); }
    // Sets "inputImages" to a new vector of `images`, least exposed first. The images are shared, not
    // copied; the op never changes them. Null members are kept and make operate() throw as above.
    void setInputImages( const std::vector<ImagePrimitivePtr> &images )
    {
        Tavik::ObjectVectorPtr vector = new Tavik::ObjectVector;
        vector->members().assign( images.begin(), images.end() );
        m_inputImagesParameter->setValue( vector );
    }
    Tavik::FloatParameter *exposureStepParameter() { return m_exposureStepParameter.get(); }
    const Tavik::FloatParameter *exposureStepParameter() const { return m_exposureStepParameter.get(); }
    Tavik::FloatParameter *exposureAdjustmentParameter() { return m_exposureAdjustmentParameter.get(); }
    const Tavik::FloatParameter *exposureAdjustmentParameter() const
    {
        return m_exposureAdjustmentParameter.get();
    }
    Tavik::Box2fParameter *windowingParameter() { return m_windowingParameter.get(); }
    const Tavik::Box2fParameter *windowingParameter() const { return m_windowingParameter.get(); }

protected:
    ~HdrMergeOp() override;

    // Every failure is a Tavik::Exception, checked in this order:
    //   "Input should contain images only!" for a member that is not exactly an ImagePrimitive (a
    //   derived class or a null member included);
    //   "Input images must have RGB channels of either half or float data types." when an image lacks
    //   valid "R", "G" and "B" channels all of float or all of half;
    //   "Input group has no images to merge!" for an empty vector;
    //   "Images are not of the same resolution!!" when an image's channels have another element
    //   count than the first image's. Windows of later images are not compared.
    Tavik::ObjectPtr doOperation( const Tavik::CompoundObject *operands ) override;

private:
    Tavik::ObjectVectorParameterPtr m_inputImagesParameter;
    Tavik::FloatParameterPtr m_exposureStepParameter;
    Tavik::FloatParameterPtr m_exposureAdjustmentParameter;
    Tavik::Box2fParameterPtr m_windowingParameter;
};

TAVIK_DECLARE_PTR( HdrMergeOp )

} // namespace TavikImage
