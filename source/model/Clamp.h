#pragma once

// The model's one clamp. What a NaN becomes is the caller's to say, as both answers serve:
// the chain's settings take the lower bound, so that the chain never sees a NaN setting;
// the control layer keeps a NaN a NaN in the fields computed from it (a NaN Mid, for one,
// is not taken for a Mid below 5).

#include <algorithm>

namespace ondrelix
{

enum class NaNBecomes
{
    lowerBound,
    nan
};

// v held to [lo, hi]; a NaN as the rule says.
template <NaNBecomes rule = NaNBecomes::lowerBound>
inline double clampToRange (double v, double lo, double hi) noexcept
{
    if constexpr (rule == NaNBecomes::lowerBound)
        return std::min (hi, std::max (lo, v)); // std::max (lo, NaN) is lo
    else
        return v < lo ? lo : (hi < v ? hi : v);
}

} // namespace ondrelix
