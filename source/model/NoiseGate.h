#pragma once

// The noise gate: its settings, the values derived from them, its detector and state
// machine. One gate serves both channels, which it hears as one.

#include "ChannelPair.h"
#include "FilterSections.h"

#include <cstdint>

namespace ondrelix
{

enum class GateState : std::int32_t
{
    closed = 0,
    open = 1,
    hold = 2
};

// Noise gate: listens to the input-gained pair through its own 80 Hz high-pass and
// 5 kHz low-pass, one envelope for both channels, a closed/open/hold state machine with
// 5 dB of hysteresis, and a gain that the engine applies at the very end of the chain.
class NoiseGate
{
public:
    NoiseGate() noexcept; // initial settings, prepared at 48000 Hz

    void prepare (double sampleRate) noexcept;
    // Re-derives thresholds, release, hold and floor only when a setting changed.
    void setSettings (double newThresholdDb, double newReleaseMs, double newHoldMs, double newRangeDb) noexcept;
    void reset() noexcept;
    // Audio thread: one frame of detector, state machine and gain. The pair is only read.
    void process (double left, double right) noexcept { process (pairOf (left, right), highPass, lowPass); }
    // The same with the detector's coefficients given: the gate's own, or the same values
    // in pairs, where a block keeps them so.
    template <typename HighPass, typename LowPass>
    void process (Pair x, const HighPass& hp, const LowPass& lp) noexcept;
    // Audio thread: the part of process after the detector filters, for the level d that
    // they gave (the larger magnitude of the two channels).
    void followLevel (double d) noexcept;

    double thresholdDb = -80.0;
    double releaseMs = 50.0;
    double holdMs = 20.0;
    double rangeDb = 80.0;
    double sampleRate = 48000.0;
    // Derived by prepare and setSettings; the coefficients serve both channels.
    BiquadCoeffs highPass = identityBiquad;
    FirstOrderCoeffs lowPass = identityFirstOrder;
    double envAttackCoeff = 0.0;
    double envReleaseCoeff = 0.0;
    double gainAttackCoeff = 0.0;
    double gainReleaseCoeff = 0.0;
    double openThreshold = 0.0;
    double closeThreshold = 0.0;
    double floorGain = 0.0;
    std::int32_t holdSamples = 0;
    // Running state, which reset clears.
    BiquadStateOf<Pair> highPassState; // both channels side by side
    FirstOrderStateOf<Pair> lowPassState;
    double envelope = 0.0;
    double gain = 0.0;
    std::int32_t holdCounter = 0;
    GateState state = GateState::closed;

private:
    void deriveSettingValues() noexcept;
};

} // namespace ondrelix

#include "NoiseGate.inl"
