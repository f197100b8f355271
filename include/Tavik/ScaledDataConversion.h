// Converts numbers between types with scaling: integers to floating point by dividing by the integer
// type's maximum (as the floating type), floating point to floating point unchanged.
#pragma once

#include <Imath/half.h>

#include <limits>
#include <type_traits>

namespace Tavik
{

template <typename From, typename To> struct ScaledDataConversion
{
    static_assert( std::is_floating_point<To>::value || std::is_same<To, half>::value,
                   "ScaledDataConversion converts to floating point types" );

    To operator()( From f ) const
    {
        if constexpr ( std::is_integral<From>::value )
        {
            return To( float( f ) / float( std::numeric_limits<From>::max() ) );
        }
        else
        {
            return To( f );
        }
    }
};

} // namespace Tavik
