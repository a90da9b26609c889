#pragma once

// The engine's smoothed values as the chain steps them: current values and targets side
// by side in arrays. Private to the engine's processing source.

#include "AmpEngine.h"
#include "ChainMemo.h"

namespace ondrelix::chain
{
namespace
{

// The thirteen smoothed values, current and target side by side in order (one spare).
struct SmoothedValues
{
    static constexpr int count = numSmoothedParams + 1;
    alignas (16) double current[count];
    alignas (16) double target[count];

    void load (const AmpEngine& e) noexcept
    {
        for (int i = 0; i < numSmoothedParams; ++i)
        {
            current[i] = e.smoothed[static_cast<std::size_t> (i)].current;
            target[i] = e.smoothed[static_cast<std::size_t> (i)].target;
        }
        current[numSmoothedParams] = 0.0;
        target[numSmoothedParams] = 0.0;
    }

    void store (AmpEngine& e) const noexcept
    {
        for (int i = 0; i < numSmoothedParams; ++i)
            e.smoothed[static_cast<std::size_t> (i)].current = current[i];
    }

    // One step of every smoothed value, before any of them is read in the sample.
    void advance (double coeff) noexcept
    {
        for (int i = 0; i < count; ++i)
            current[i] = current[i] + (target[i] - current[i]) * coeff;
    }

    // Whether a step leaves every value as it is, bit for bit (at its target, or so close
    // that the step rounds away); then so does every later step.
    bool stillUnder (double coeff) const noexcept
    {
        for (int i = 0; i < count; ++i)
            if (! sameBits (current[i] + (target[i] - current[i]) * coeff, current[i]))
                return false;
        return true;
    }

    double operator[] (SmoothedIndex i) const noexcept { return current[static_cast<int> (i)]; }
};

// Room for a frame's smoothed values while the next frame's input part moves them on.
using SmoothedCopy = double[SmoothedValues::count];

} // namespace
} // namespace ondrelix::chain
