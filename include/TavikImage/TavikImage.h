// Every public header of the image library (and of the core layer it builds on).
#pragma once

#include "Tavik/Tavik.h"

#include "TavikImage/ClientDisplayDriver.h"
#include "TavikImage/DisplayDriver.h"
#include "TavikImage/DisplayDriverServer.h"
#include "TavikImage/DisplayDriverServerHeader.h"
#include "TavikImage/ImageDisplayDriver.h"
#include "TavikImage/ImagePrimitive.h"
#include "TavikImage/ImagePrimitiveParameter.h"
#include "TavikImage/TypeIds.h"
