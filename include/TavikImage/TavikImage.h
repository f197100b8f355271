// Every public header of the image library (and of the core layer it builds on).
#pragma once

#include "Tavik/Tavik.h"

#include "TavikImage/ChannelOp.h"
#include "TavikImage/ClampOp.h"
#include "TavikImage/EnvMapSampler.h"
#include "TavikImage/Font.h"
#include "TavikImage/HdrMergeOp.h"
#include "TavikImage/ImageCropOp.h"
#include "TavikImage/ImageDiffOp.h"
#include "TavikImage/ImagePrimitive.h"
#include "TavikImage/ImagePrimitiveParameter.h"
#include "TavikImage/ImageThinner.h"
#include "TavikImage/LensDistortOp.h"
#include "TavikImage/LuminanceOp.h"
#include "TavikImage/MedianCutSampler.h"
#include "TavikImage/SplineToImage.h"
#include "TavikImage/SummedAreaOp.h"
#include "TavikImage/TypeIds.h"
#include "TavikImage/WarpOp.h"
