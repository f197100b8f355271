// The parameter through which ops take an image: an object parameter that accepts only
// ImagePrimitive values.
#pragma once

#include "Tavik/TypedObjectParameter.h"
#include "TavikImage/ImagePrimitive.h"

TAVIK_DECLARE_TYPEDOBJECTPARAMETER_SPECIALISATION( TavikImage::ImagePrimitive )

namespace TavikImage
{

typedef Tavik::TypedObjectParameter<ImagePrimitive> ImagePrimitiveParameter;
TAVIK_DECLARE_PTR( ImagePrimitiveParameter )

} // namespace TavikImage
