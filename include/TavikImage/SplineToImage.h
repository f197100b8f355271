// Renders a spline (a colour ramp or a scalar curve held in spline data) into an image: the spline's
// parameter runs from its start on the top row to its end on the bottom row, and every row is filled
// with the spline's value there.
#pragma once

#include "Tavik/ObjectParameter.h"
#include "Tavik/Op.h"
#include "Tavik/TypedParameter.h"
#include "TavikImage/Export.h"
#include "TavikImage/ImagePrimitive.h"
#include "TavikImage/TypeIds.h"

namespace TavikImage
{

class TAVIKIMAGE_API SplineToImage : public Tavik::Op
{
public:
    TAVIK_DECLARE_RUNTIMETYPED( SplineToImage, SplineToImageTypeId, Tavik::Op )

    // Parameters, in this order:
    //   "spline" (object, default a NullObject): a SplineffData or a SplinefColor3fData.
    //   "resolution" (V2i, default (128, 128)): the width and height of the image.
    SplineToImage();

    Tavik::ObjectParameter *splineParameter() { return m_splineParameter.get(); }
    const Tavik::ObjectParameter *splineParameter() const { return m_splineParameter.get(); }
    Tavik::V2iParameter *resolutionParameter() { return m_resolutionParameter.get(); }
    const Tavik::V2iParameter *resolutionParameter() const { return m_resolutionParameter.get(); }

    // Makes the image of one spline data object, for the typed-data despatch under
    // Tavik::TypeTraits::IsSplineTypedData. The image's display and data windows are both (0, 0) to
    // (width - 1, height - 1) of "resolution"; it has the float channel "Y" for SplineffData and
    // SplineddData (the double values rounded to float), "R", "G" and "B" for SplinefColor3fData and no
    // channel for SplinefColor4fData. Row y holds the value at lo + y * (hi - lo) / (height - 1) over the
    // spline's interval [lo, hi], computed in the spline's x type; with one row that is NaN, which gives
    // the value at the end of the last segment.
    // Raises, in this order: what Spline::interval() raises (a std::runtime_error for too few points);
    // Tavik::InvalidArgumentException "Spline interval is empty or has zero width." when hi - lo
    // (rounded upwards) is not positive; the image's own error for a resolution below 1 x 1; what the
    // spline's evaluation raises on the first row (Tavik::Exception for points that do not fill whole
    // segments).
    struct CreateImage
    {
        typedef ImagePrimitivePtr ReturnType;

        explicit CreateImage( const SplineToImage *op ) : m_op( op ) {}

        // Instantiated for the four spline data classes.
        template <typename T> ReturnType operator()( const T *data );

        const SplineToImage *m_op;
    };

protected:
    ~SplineToImage() override;

    // Renders the value of "spline" (not the operands). Data the despatch does not admit raises its
    // errors: Tavik::InvalidArgumentException "Unhandled data of type %s encountered by
    // DespatchTypedData", or "Data supplied is not of a known TypedData type." for objects that are no
    // typed data.
    Tavik::ObjectPtr doOperation( const Tavik::CompoundObject *operands ) override;

private:
    Tavik::ObjectParameterPtr m_splineParameter;
    Tavik::V2iParameterPtr m_resolutionParameter;
};

TAVIK_DECLARE_PTR( SplineToImage )

} // namespace TavikImage
