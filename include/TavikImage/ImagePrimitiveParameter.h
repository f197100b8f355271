// The parameter through which ops take an image: an object parameter whose values must be
// ImagePrimitive objects (or of classes derived from it).
#pragma once

#include "Tavik/TypedObjectParameter.h"
#include "TavikImage/Export.h"
#include "TavikImage/ImagePrimitive.h"

TAVIK_DECLARE_TYPEDOBJECTPARAMETER_SPECIALISATION( TavikImage::ImagePrimitive )

// Instantiated once, in the library, rather than in every op that takes an image.
extern template class Tavik::TypedObjectParameter<TavikImage::ImagePrimitive>;

namespace TavikImage
{

// Type id 104019, registered as "TavikImage::ImagePrimitiveParameter" with the base "ObjectParameter".
// Constructed from a name, a description, a default image, presets as (name, image) pairs kept in
// their order, presetsOnly and optional user data; it accepts the one type ImagePrimitive.
// valueValid() runs the base test first (whose result and reason stand when it fails); a value that
// is not an ImagePrimitive then gives the reason "Value is not an instance of "ImagePrimitive"".
typedef Tavik::TypedObjectParameter<ImagePrimitive> ImagePrimitiveParameter;
TAVIK_DECLARE_PTR( ImagePrimitiveParameter )

} // namespace TavikImage
