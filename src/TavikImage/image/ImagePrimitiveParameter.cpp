/*
 * Explicitly instantiates the typed parameter template for ImagePrimitive and defines its type
 * identity.
 */
#include "TavikImage/ImagePrimitiveParameter.h"

TAVIK_DEFINE_TYPEDOBJECTPARAMETER( TavikImage::ImagePrimitive, TavikImage::ImagePrimitiveParameterTypeId,
                                   "TavikImage::ImagePrimitiveParameter" )

template class Tavik::TypedObjectParameter<TavikImage::ImagePrimitive>;
