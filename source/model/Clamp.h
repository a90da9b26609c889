#pragma once

// The model's one clamp.

#include <algorithm>

namespace ondrelix
{

// v held to [lo, hi]. A NaN lands on lo (std::max (lo, NaN) is lo), so a value that went
// through a clamp is always a number inside the range: the chain never sees a NaN setting.
inline double clampToRange (double v, double lo, double hi) noexcept
{
    return std::min (hi, std::max (lo, v));
}

} // namespace ondrelix
