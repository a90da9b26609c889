// Inline per-frame step of the noise gate; included by NoiseGate.h only.
#pragma once

#include <algorithm>
#include <cmath>

namespace ondrelix
{

template <typename HighPass, typename LowPass>
inline void NoiseGate::process (Pair x, const HighPass& hp, const LowPass& lp) noexcept
{
    // The detector's band-pass, each channel on its own states.
    const Pair out = stepSection (lp, lowPassState, stepSection (hp, highPassState, x));
    followLevel (std::max (std::abs (out[0]), std::abs (out[1])));
}

inline void NoiseGate::followLevel (double d) noexcept
{
    // One envelope for both channels; a level equal to the envelope takes the release.
    envelope = envelope + (d - envelope) * (d > envelope ? envAttackCoeff : envReleaseCoeff);
    const double e = envelope;

    // While closed the gain aims at the cube of the level's ratio to the open threshold
    // (3 dB of gain per dB of level), never below the floor.
    const auto closedTarget = [this, e]() noexcept
    {
        const double ratio = e / openThreshold;
        return std::max (floorGain, ratio * ratio * ratio);
    };

    double target = 1.0;

    switch (state)
    {
        case GateState::closed:
            if (e >= openThreshold)
                state = GateState::open;
            else
                target = closedTarget();
            break;

        case GateState::open:
            if (e < closeThreshold)
            {
                state = GateState::hold;
                holdCounter = holdSamples;
            }
            break;

        case GateState::hold:
            if (e >= closeThreshold)
            {
                state = GateState::open;
            }
            else if (--holdCounter <= 0)
            {
                state = GateState::closed;
                target = closedTarget();
            }
            break;
    }

    gain = gain + (target - gain) * (target > gain ? gainAttackCoeff : gainReleaseCoeff);
}

} // namespace ondrelix
