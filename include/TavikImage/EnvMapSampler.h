// Turns a latitude-longitude environment map into directional lights: the map is divided by median
// cut on its luminance, and every area becomes one light that points through the area's energy
// centroid and carries the area's share of the map's solid-angle-weighted radiance.
#pragma once

#include "Tavik/NumericParameter.h"
#include "Tavik/ObjectParameter.h"
#include "Tavik/Op.h"
#include "Tavik/VectorTypedData.h"
#include "TavikImage/Export.h"
#include "TavikImage/ImagePrimitiveParameter.h"
#include "TavikImage/TypeIds.h"

namespace TavikImage
{

// Parameters, in this order:
//  - "image" (ImagePrimitiveParameter, default an empty image): the map, with float channels "R",
//    "G" and "B". It is never changed; the op works on a copy.
//  - "subdivisionDepth" (int, default 4): the map is cut into 2^depth areas, one light each.
//
// The result is a new CompoundObject with "directions" (V3fVectorData) and "colors"
// (Color3fVectorData), both of 2^subdivisionDepth elements, light i being element i of both and
// belonging to area i of the median cut (MedianCutSampler, latLong projection) of the luminance that
// LuminanceOp adds with its defaults: 0.2125 R + 0.7154 G + 0.0721 B, or the same of a "Cs" channel
// of colours when the map has one.
//
// The map is the data window, whatever its minimum corner: its first row is the north pole, its last
// the south pole, and column 0 and the last column both lie at longitude 0 (the last at 2 pi). Row j
// (counted from the data window's first row) has the latitude a0 - j f, with f = pi / H and
// a0 = (pi - f) / 2 for H rows; the display window plays no part.
//  - Colour: the sum over the area's pixels of R, G and B, each times the cosine of its row's
//    latitude, divided by the map's pixel count. The colours of all lights add up to the
//    cosine-weighted mean colour of the map; an area without pixels gives black.
//  - Direction: the unit vector from the area's centroid towards the origin. For a centroid at
//    latitude theta and longitude phi = 2 pi x / (W - 1) (0 for a map one column wide) it is
//    (-cos phi cos theta, -sin theta, -sin phi cos theta): a light near the top rows points down
//    (y near -1). An area without pixels has a NaN centroid and so a NaN direction.
// All sums and angles are single precision.
//
// Errors, all raised before any work and leaving the input unchanged:
//  - a negative depth, or one whose lights this machine could not hold:
//    Tavik::InvalidArgumentException with the texts of MedianCutSampler::checkedAreaCount, naming
//    "EnvMapSampler";
//  - an image with an empty data window: Tavik::InvalidArgumentException
//    "EnvMapSampler: the image's data window is empty.";
//  - a missing, invalid or non-float "R", "G" or "B": Tavik::Exception
//    "Image does not contain valid RGB float channels.".
// Errors of the luminance op and of the median cut pass through unchanged.
class TAVIKIMAGE_API EnvMapSampler : public Tavik::Op
{
public:
    TAVIK_DECLARE_RUNTIMETYPED( EnvMapSampler, EnvMapSamplerTypeId, Tavik::Op )

    EnvMapSampler();

    ImagePrimitiveParameter *imageParameter() { return m_imageParameter.get(); }
    const ImagePrimitiveParameter *imageParameter() const { return m_imageParameter.get(); }
    Tavik::IntParameter *subdivisionDepthParameter() { return m_subdivisionDepthParameter.get(); }
    const Tavik::IntParameter *subdivisionDepthParameter() const { return m_subdivisionDepthParameter.get(); }

    // The lights of a result, typed: its "directions" and "colors", and the median cut they come from
    // (MedianCutSampler::Samples), light i belonging to area i, whose centroid is centroid i; all null
    // in a default-constructed value.
    struct Lights
    {
        Tavik::ConstV3fVectorDataPtr directions;
        Tavik::ConstColor3fVectorDataPtr colors;
        Tavik::ConstBox2iVectorDataPtr areas;
        Tavik::ConstV2fVectorDataPtr centroids;
    };
    // Does what operate() does, the result parameter then holding the result, and gives the result's
    // lights with the areas and centroids they come from. Throws what operate() throws.
    Lights lights();

protected:
    ~EnvMapSampler() override;

    // The operands are not read; the values come from the parameters.
    Tavik::ObjectPtr doOperation( const Tavik::CompoundObject *operands ) override;

private:
    ImagePrimitiveParameterPtr m_imageParameter;
    Tavik::IntParameterPtr m_subdivisionDepthParameter;
};

TAVIK_DECLARE_PTR( EnvMapSampler )

} // namespace TavikImage
