// Inline per-sample step of the noise gate; included by NoiseGate.h only.
#pragma once

#include <algorithm>
#include <cmath>

namespace ondrelix
{

inline void NoiseGate::process (double left, double right) noexcept
{
    // Detector band-pass, each channel with its own states (transposed direct form II).
    const double in[2] { left, right };
    double out[2];

    for (int ch = 0; ch < 2; ++ch)
    {
        const double y = biquadStep (highPass, in[ch], highPassState[ch][0], highPassState[ch][1]);
        out[ch] = firstOrderStep (lowPass, y, lowPassState[ch]);
    }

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
