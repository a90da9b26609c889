// The noise gate's preparation, settings and reset; its per-frame step is in
// NoiseGate.inl.

#include "NoiseGate.h"

#include "FilterDesigns.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace ondrelix
{

NoiseGate::NoiseGate() noexcept
{
    prepare (48000.0);
}

void NoiseGate::prepare (double newSampleRate) noexcept
{
    sampleRate = newSampleRate;

    // Detector band: 80 Hz Butterworth high-pass and 5 kHz one-pole low-pass, both kept
    // below the Nyquist limit at very low rates.
    highPass = designHighPassBiquad (std::min (80.0, 0.49 * sampleRate), sampleRate);
    lowPass = designLowPassOnePole (std::min (5000.0, 0.49 * sampleRate), sampleRate);

    envAttackCoeff = onePoleCoeff (0.0002, sampleRate);  // 0.2 ms
    envReleaseCoeff = onePoleCoeff (0.025, sampleRate);  // 25 ms
    gainAttackCoeff = onePoleCoeff (0.0002, sampleRate); // 0.2 ms

    deriveSettingValues();
    reset();
}

void NoiseGate::setSettings (double newThresholdDb, double newReleaseMs, double newHoldMs, double newRangeDb) noexcept
{
    // Exact comparison on purpose: an unchanged gate costs four compares per update, and a
    // NaN never compares equal, so it always re-derives.
    if (newThresholdDb == thresholdDb && newReleaseMs == releaseMs && newHoldMs == holdMs && newRangeDb == rangeDb)
        return;

    thresholdDb = newThresholdDb;
    releaseMs = newReleaseMs;
    holdMs = newHoldMs;
    rangeDb = newRangeDb;
    deriveSettingValues();
}

void NoiseGate::reset() noexcept
{
    highPassState = {};
    lowPassState = {};
    envelope = 0.0;
    gain = 0.0;
    holdCounter = 0;
    state = GateState::closed;
}

void NoiseGate::deriveSettingValues() noexcept
{
    openThreshold = std::pow (10.0, 0.05 * thresholdDb);
    // 5 dB of hysteresis below the open threshold.
    closeThreshold = std::pow (10.0, 0.05 * (thresholdDb - 5.0));

    // A release of zero or less lets the gain fall to its target in one sample.
    gainReleaseCoeff = releaseMs > 0.0 ? onePoleCoeff (releaseMs * 0.001, sampleRate) : 1.0;

    // A negative (or NaN) hold counts as none; an absurdly long one saturates instead of
    // overflowing the counter.
    const double holdLength = (holdMs > 0.0 ? holdMs : 0.0) * 0.001 * sampleRate;
    constexpr double maxHold = static_cast<double> (std::numeric_limits<std::int32_t>::max());
    holdSamples = holdLength < maxHold ? static_cast<std::int32_t> (holdLength) : std::numeric_limits<std::int32_t>::max();

    // A negative range would lift the floor above unity: the closed gate then passes all.
    floorGain = rangeDb >= 0.0 ? std::pow (10.0, -0.05 * rangeDb) : 1.0;
}

} // namespace ondrelix
