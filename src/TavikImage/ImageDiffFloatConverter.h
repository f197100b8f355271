// The comparison's conversion of channel data to float, kept out of the public headers: callers get
// the comparison's results, not its machinery.
#pragma once

#include "Tavik/VectorTypedData.h"

namespace TavikImage
{

namespace Detail
{

// Turns one channel's data into a new FloatVectorData of the same length. Floating point values are
// taken as they are (double is cast to float); integers are divided by their type's largest value as
// a float (2^31, 2^32, 2^63 and 2^64 for the 32- and 64-bit types, 127 for char, so negative values
// reach a little below -1). Use it with Tavik::despatchTypedData and
// Tavik::TypeTraits::IsNumericVectorTypedData; other types raise the despatch's errors.
struct FloatConverter
{
    typedef Tavik::FloatVectorDataPtr ReturnType;

    template <typename T> ReturnType operator()( const T *data ) const;
};

} // namespace Detail

} // namespace TavikImage
