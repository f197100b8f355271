// Every public header of the image library (and of the core layer it builds on).
#pragma once

#include "Tavik/Tavik.h"

#include "TavikImage/ColorAlgo.h"
#include "TavikImage/ImagePrimitive.h"
#include "TavikImage/ImagePrimitiveParameter.h"
#include "TavikImage/ImageReader.h"
#include "TavikImage/ImageWriter.h"
#include "TavikImage/OpenImageIOAlgo.h"
#include "TavikImage/TypeIds.h"
