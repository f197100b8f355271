// Crops an image to a box in pixel coordinates: sets new display and data windows and rebuilds every
// channel for the new data window, keeping each channel's element type and filling pixels that had no
// data with zero.
#pragma once

#include "Tavik/ModifyOp.h"
#include "Tavik/TypedParameter.h"
#include "TavikImage/Export.h"
#include "TavikImage/ImagePrimitiveParameter.h"
#include "TavikImage/TypeIds.h"

#include <Imath/ImathBox.h>

namespace TavikImage
{

class TAVIKIMAGE_API ImageCropOp : public Tavik::ModifyOp
{
public:
    TAVIK_DECLARE_RUNTIMETYPED( ImageCropOp, ImageCropOpTypeId, Tavik::ModifyOp )

    // Parameters, after "input" and "result" (both ImagePrimitiveParameter):
    //  "cropBox" (Box2iParameter, default the empty box): the box to crop to, in pixel coordinates.
    //  "matchDataWindow" (BoolParameter, default true): when on, the new data window is the new
    //    display window and pixels without data become zero; when off, it is the old data window
    //    intersected with the crop box.
    //  "resetOrigin" (BoolParameter, default true): when on, both windows are moved so that the new
    //    display window starts at (0, 0).
    //  "intersect" (BoolParameter, default true): when on, the new display window is the crop box
    //    intersected with the old display window; when off, it is the crop box itself.
    ImageCropOp();

    Tavik::Box2iParameter *cropBoxParameter() { return m_cropBoxParameter.get(); }
    const Tavik::Box2iParameter *cropBoxParameter() const { return m_cropBoxParameter.get(); }
    Tavik::BoolParameter *matchDataWindowParameter() { return m_matchDataWindowParameter.get(); }
    const Tavik::BoolParameter *matchDataWindowParameter() const { return m_matchDataWindowParameter.get(); }
    Tavik::BoolParameter *resetOriginParameter() { return m_resetOriginParameter.get(); }
    const Tavik::BoolParameter *resetOriginParameter() const { return m_resetOriginParameter.get(); }
    Tavik::BoolParameter *intersectParameter() { return m_intersectParameter.get(); }
    const Tavik::BoolParameter *intersectParameter() const { return m_intersectParameter.get(); }

    // Rebuilds one channel for a new data window. It copies, unchanged, the values of the pixels that
    // lie in `copyBox` (which must lie within `oldDataWindow`) and in `newDataWindow`; every other
    // pixel of the new data window is zero. Use it with Tavik::despatchTypedData and
    // Tavik::TypeTraits::IsNumericVectorTypedData: it takes the eleven numeric vector types and
    // returns a new data object of the type it was given, with one element per pixel of
    // `newDataWindow` (none for an empty window). The data it is given is left as it is; data without
    // one element per pixel of `oldDataWindow` throws Tavik::InvalidArgumentException "ImageCropOp:
    // Channel has wrong size (%d but should be %d)." (its element count, then the pixel count).
    class ImageCropFn
    {
    public:
        typedef Tavik::DataPtr ReturnType;

        ImageCropFn( const Imath::Box2i &oldDataWindow, const Imath::Box2i &copyBox,
                     const Imath::Box2i &newDataWindow );

        template <typename T> ReturnType operator()( const T *data ) const;

    private:
        Imath::Box2i m_oldDataWindow;
        Imath::Box2i m_copyBox;
        Imath::Box2i m_newDataWindow;
    };

protected:
    ~ImageCropOp() override;

    // Crops `object`, an ImagePrimitive. Throws Tavik::InvalidArgumentException, before anything
    // changes:
    //  "ImageCropOp: Input image is not valid" when channelsValid() is false;
    //  "ImageCropOp: Specified crop box is empty" for an empty crop box;
    //  "ImageCropOp: Crop box does not overlap the display window" when "intersect" is on and the crop
    //    box misses the display window, which would leave no display window.
    // A crop box that misses only the data window (with "matchDataWindow" off) gives the canonical
    // empty data window and empty channels; "resetOrigin" leaves that empty window as it is.
    void modify( Tavik::Object *object, const Tavik::CompoundObject *operands ) override;

private:
    Tavik::Box2iParameterPtr m_cropBoxParameter;
    Tavik::BoolParameterPtr m_matchDataWindowParameter;
    Tavik::BoolParameterPtr m_resetOriginParameter;
    Tavik::BoolParameterPtr m_intersectParameter;
};

TAVIK_DECLARE_PTR( ImageCropOp )

} // namespace TavikImage
