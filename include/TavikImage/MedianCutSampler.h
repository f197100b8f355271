// Importance sampling of an image by median cut: the data window is divided recursively into boxes
// that each hold about the same energy (the sum of one channel's values), and every final box is
// reported with the energy-weighted centroid of its pixels. The environment light sampler builds on it.
#pragma once

#include "Tavik/NumericParameter.h"
#include "Tavik/ObjectParameter.h"
#include "Tavik/Op.h"
#include "Tavik/TypedParameter.h"
#include "Tavik/VectorTypedData.h"
#include "TavikImage/Export.h"
#include "TavikImage/ImagePrimitiveParameter.h"
#include "TavikImage/TypeIds.h"

#include <cstddef>
#include <string>

namespace TavikImage
{

// Parameters, in this order:
//  - "image" (ImagePrimitiveParameter, default an empty image): the image to sample. It is never
//    changed; the op works on a copy.
//  - "channelName" (string, default "Y"): the float channel holding the energy.
//  - "subdivisionDepth" (int, default 4): the number of times to cut; the result has 2^depth areas.
//  - "projection" (int, presets only: "rectilinear" = 1, "latLong" = 2, the default).
//
// The result is a new CompoundObject with "centroids" (V2fVectorData) and "areas" (Box2iVectorData),
// both of 2^subdivisionDepth elements, centroid i belonging to area i. Areas are inclusive boxes and
// come depth-first, the lower part of every cut before its upper part. Both are in the frame of the
// data window: (0, 0) is the data window's first pixel whatever its minimum corner, x the column,
// y the row, and a pixel sits at its integer index. They are not moved back into image coordinates.
//
// latLong takes the data window as a whole latitude-longitude map, its first row at the north pole:
// every row's energy is weighted by the cosine of the latitude of its centre, and a box's width counts
// as its width times the cosine of the latitude of its middle row when the cut axis is chosen.
//
// A box is cut on the y axis when its (corrected) width is at most its height, on the x axis
// otherwise. The cut leaves at most half of the box's energy in the lower part, searching down from
// one row or column below the box's maximum; a box holding no positive energy is cut into itself and
// an empty box. The tree is always complete: empty areas are reported too, with NaN centroids.
// Energies, table sums and centroid sums are single precision; each area's sums run over its pixels
// in its own order, rows from its top and each row from its left.
//
// Errors, all raised before any work and leaving the input unchanged:
//  - a negative depth: Tavik::InvalidArgumentException
//    "MedianCutSampler: subdivisionDepth must be 0 or more, not <depth>.";
//  - a depth whose areas this machine could not hold (see checkedAreaCount):
//    Tavik::InvalidArgumentException "MedianCutSampler: subdivisionDepth <depth> asks for 2^<depth>
//    areas, more than the memory of this machine can hold.";
//  - an image with an empty data window: Tavik::InvalidArgumentException
//    "MedianCutSampler: the image's data window is empty.";
//  - no valid float channel of that name: Tavik::Exception
//    "No FloatVectorData channel named "<name>".".
class TAVIKIMAGE_API MedianCutSampler : public Tavik::Op
{
public:
    TAVIK_DECLARE_RUNTIMETYPED( MedianCutSampler, MedianCutSamplerTypeId, Tavik::Op )

    enum Projection
    {
        Rectilinear = 1,
        LatLong = 2
    };

    MedianCutSampler();

    ImagePrimitiveParameter *imageParameter() { return m_imageParameter.get(); }
    const ImagePrimitiveParameter *imageParameter() const { return m_imageParameter.get(); }
    Tavik::StringParameter *channelNameParameter() { return m_channelNameParameter.get(); }
    const Tavik::StringParameter *channelNameParameter() const { return m_channelNameParameter.get(); }
    Tavik::IntParameter *subdivisionDepthParameter() { return m_subdivisionDepthParameter.get(); }
    const Tavik::IntParameter *subdivisionDepthParameter() const { return m_subdivisionDepthParameter.get(); }
    Tavik::IntParameter *projectionParameter() { return m_projectionParameter.get(); }
    const Tavik::IntParameter *projectionParameter() const { return m_projectionParameter.get(); }

    // The result's two members, typed; both null in a default-constructed value.
    struct Samples
    {
        Tavik::ConstV2fVectorDataPtr centroids;
        Tavik::ConstBox2iVectorDataPtr areas;
    };
    // Runs operate() and gives its result's members. Throws what operate() throws.
    Samples sample();

    // 2^subdivisionDepth, the number of areas a depth gives, once it is known that an op could hold
    // them: `bytesPerArea` bytes for each area (what the op keeps per area while it runs and in its
    // result) must add up to no more than the machine's physical memory. Throws the two depth errors
    // above, with `opName` in place of "MedianCutSampler". Ops built on this one check their depth
    // with it before they start.
    static size_t checkedAreaCount( int subdivisionDepth, size_t bytesPerArea, const std::string &opName );

protected:
    ~MedianCutSampler() override;

    // The operands are not read; the values come from the parameters.
    Tavik::ObjectPtr doOperation( const Tavik::CompoundObject *operands ) override;

private:
    ImagePrimitiveParameterPtr m_imageParameter;
    Tavik::StringParameterPtr m_channelNameParameter;
    Tavik::IntParameterPtr m_subdivisionDepthParameter;
    Tavik::IntParameterPtr m_projectionParameter;
};

TAVIK_DECLARE_PTR( MedianCutSampler )

} // namespace TavikImage
