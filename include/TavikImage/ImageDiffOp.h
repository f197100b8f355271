// Decides whether two images differ: after bringing both onto the pixel grid of the first image's
// display window, it compares them channel by channel by their root-mean-squared error against a
// threshold. Mismatched display windows or channel sets count as a difference.
#pragma once

#include "Tavik/NumericParameter.h"
#include "Tavik/Op.h"
#include "Tavik/TypedParameter.h"
#include "Tavik/VectorTypedData.h"
#include "TavikImage/Export.h"
#include "TavikImage/ImagePrimitiveParameter.h"
#include "TavikImage/TypeIds.h"

#include <string>
#include <vector>

namespace TavikImage
{

class TAVIKIMAGE_API ImageDiffOp : public Tavik::Op
{
public:
    TAVIK_DECLARE_RUNTIMETYPED( ImageDiffOp, ImageDiffOpTypeId, Tavik::Op )

    // The result is a BoolData ("result", default true): true if the images differ. Parameters:
    //  "imageA", "imageB" (ImagePrimitiveParameter, default an empty image): the two images.
    //  "maxError" (FloatParameter, default 0.01, any finite value): the largest RMS error of a channel
    //    for which the images still count as the same.
    //  "skipMissingChannels" (BoolParameter, default false): when on, channels that only one image has
    //    are ignored; when off, they make the images differ.
    //  "alignDisplayWindows" (BoolParameter, default false): when on, display windows of equal size
    //    are both moved to the origin (each image with its data window) before comparing, and the two
    //    input images keep the moved windows afterwards.
    ImageDiffOp();

    ImagePrimitiveParameter *imageAParameter() { return m_imageAParameter.get(); }
    const ImagePrimitiveParameter *imageAParameter() const { return m_imageAParameter.get(); }
    ImagePrimitiveParameter *imageBParameter() { return m_imageBParameter.get(); }
    const ImagePrimitiveParameter *imageBParameter() const { return m_imageBParameter.get(); }
    Tavik::FloatParameter *maxErrorParameter() { return m_maxErrorParameter.get(); }
    const Tavik::FloatParameter *maxErrorParameter() const { return m_maxErrorParameter.get(); }
    Tavik::BoolParameter *skipMissingChannelsParameter() { return m_skipMissingChannelsParameter.get(); }
    const Tavik::BoolParameter *skipMissingChannelsParameter() const
    {
        return m_skipMissingChannelsParameter.get();
    }
    Tavik::BoolParameter *alignDisplayWindowsParameter() { return m_alignDisplayWindowsParameter.get(); }
    const Tavik::BoolParameter *alignDisplayWindowsParameter() const
    {
        return m_alignDisplayWindowsParameter.get();
    }
    // The same two parameters under their original names.
    Tavik::BoolParameter *skipMissingChannels() { return m_skipMissingChannelsParameter.get(); }
    const Tavik::BoolParameter *skipMissingChannels() const { return m_skipMissingChannelsParameter.get(); }
    Tavik::BoolParameter *alignDisplayWindows() { return m_alignDisplayWindowsParameter.get(); }
    const Tavik::BoolParameter *alignDisplayWindows() const { return m_alignDisplayWindowsParameter.get(); }

    // Turns one channel's data into a new FloatVectorData of the same length, as the comparison reads
    // it. Floating point values are taken as they are (double is cast to float); integers are divided
    // by their type's largest value as a float (2^31, 2^32, 2^63 and 2^64 for the 32- and 64-bit types,
    // 127 for char, so negative values reach a little below -1). Use it with Tavik::despatchTypedData
    // and Tavik::TypeTraits::IsNumericVectorTypedData; other types raise the despatch's errors.
    struct FloatConverter
    {
        typedef Tavik::FloatVectorDataPtr ReturnType;

        template <typename T> ReturnType operator()( const T *data ) const;
    };

    // What one channel of the comparison measured, over the grid both images were brought onto.
    struct ChannelResult
    {
        std::string name;
        // The root-mean-squared error, summed in single precision in index order; NaN when a value of
        // either image is NaN.
        float rmsError = 0.0f;
        // The largest absolute difference of one value (NaN likewise).
        float maxError = 0.0f;
        // True when the RMS error exceeds "maxError" or is NaN.
        bool differs = false;
    };

    // The whole outcome of a comparison.
    struct Results
    {
        // The verdict, the value operate() returns.
        bool differ = false;
        // Why the images differ when it is not (only) by their values; empty otherwise. One of
        //  "the display windows differ: <box> in imageA, <box> in imageB",
        //  "the display window sizes differ: <w> x <h> in imageA, <w> x <h> in imageB" (in pixels,
        //    with "alignDisplayWindows" on),
        //  "channels only in imageA: <names>", "channels only in imageB: <names>" (both joined by "; "
        //    when both images have channels of their own), with boxes as "(minX, minY) - (maxX, maxY)"
        //    or "empty" and names comma-separated in ascending order.
        std::string reason;
        // The channels both images have, in ascending name order; none when the display windows could
        // not be matched.
        std::vector<ChannelResult> channels;
    };

    // Runs the comparison on the current parameter values, as operate() does, and returns every
    // channel's figures besides the verdict. The verdict and its errors are those of operate() (see
    // doOperation), except that parameter values are not validated first. Unlike operate(), every
    // common channel is measured even after one has been found to differ.
    Results compare();

protected:
    ~ImageDiffOp() override;

    // Compares the two images (see compare()); the operands are not read. A NaN RMS error counts as a
    // difference. Throws Tavik::InvalidArgumentException
    // "ImageDiffOp: NULL image specified as input parameter" when either parameter holds no image, and
    // "ImageDiffOp: Image with invalid channels specified as input parameter" when either image has an
    // invalid channel. The same image in both parameters gives false at once, with the warning "Exact
    // same image specified as both input parameters." (context "ImageDiffOp") through Tavik::msg.
    // Errors of the crop that puts both images on one grid pass through unchanged (two images without
    // display windows fail there with "ImageCropOp: Specified crop box is empty").
    Tavik::ObjectPtr doOperation( const Tavik::CompoundObject *operands ) override;

private:
    ImagePrimitiveParameterPtr m_imageAParameter;
    ImagePrimitiveParameterPtr m_imageBParameter;
    Tavik::FloatParameterPtr m_maxErrorParameter;
    Tavik::BoolParameterPtr m_skipMissingChannelsParameter;
    Tavik::BoolParameterPtr m_alignDisplayWindowsParameter;
};

TAVIK_DECLARE_PTR( ImageDiffOp )

} // namespace TavikImage
