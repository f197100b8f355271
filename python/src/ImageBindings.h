// The parts of the TavikImage module, each bound in its own source file.
#pragma once

#include "Bindings.h"

namespace TavikPython
{

void bindImagePrimitive( py::module_ &m );
void bindImageOps( py::module_ &m );
void bindFont( py::module_ &m );
void bindImageIO( py::module_ &m );
void bindDisplay( py::module_ &m );
void bindFrameSequence( py::module_ &m );

} // namespace TavikPython
