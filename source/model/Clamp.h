#pragma once

// The model's clamps: one rule for bounds, two for a NaN, each named for what it does with one.

#include <algorithm>

namespace ondrelix
{

// v held to [lo, hi]. A NaN lands on lo (std::max (lo, NaN) is lo), so a value that went
// through a clamp is always a number inside the range: the chain never sees a NaN setting.
inline double clampToRange (double v, double lo, double hi) noexcept
{
    return std::min (hi, std::max (lo, v));
}

// v held to [lo, hi], a NaN passed through: the control layer keeps a NaN slot a NaN in the
// fields computed from it (a NaN Mid, for one, is not taken for a Mid below 5).
inline double clampKeepingNaN (double v, double lo, double hi) noexcept
{
    return v < lo ? lo : (hi < v ? hi : v);
}

} // namespace ondrelix
