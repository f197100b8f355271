// Conversion of image channels between named colour spaces of the process-wide colour configuration
// (made once per process from $OCIO or OpenImageIO's built-in one). The reader converts what it loads
// into the linear space, the writer converts a copy of what it writes into the file's space.
// Conversion runs in place, in each channel's own memory, each channel alone as a grey image.
#pragma once

#include "Tavik/Data.h"
#include "TavikImage/ImagePrimitive.h"

#include <string>

namespace TavikImage
{

namespace ColorAlgo
{

// Converts every channel of `image` except those named exactly "A" and "Z", in map order, as a
// one-channel image of the data window's size (1 by 1 for an empty window). Channels with null data
// or no elements are skipped. Nothing happens when the two names are equal. Errors are those of
// transformChannel; channels converted before a failing one stay converted.
void transformImage( ImagePrimitive *image, const std::string &inputSpace, const std::string &outputSpace );

// Converts one channel as an image one row high and as wide as the data has elements. Nothing happens
// when the two names are equal.
// Errors: data that is not one of the eleven numeric vectors throws Tavik::InvalidArgumentException
// "Unhandled data of type %s encountered by DespatchTypedData" (or "Data supplied is not of a known
// TypedData type."); short, unsigned short and 64-bit channels, which OpenImageIO cannot convert,
// throw Tavik::Exception "ColorAlgo::transformImage : Cannot convert data of type %s."; a failed
// conversion (for example an unknown colour space name) throws Tavik::Exception
// "ColorAlgo::transformImage : " followed by OpenImageIO's error text.
void transformChannel( Tavik::Data *channel, const std::string &inputSpace, const std::string &outputSpace );

} // namespace ColorAlgo

} // namespace TavikImage
