#pragma once

// The amplifier engine: its settings, coefficients and running state, and the lifecycle
// around them (prepare, reset, coefficient update, process). The processing itself is in
// AmpEngineProcess.cpp and the private Chain*.h headers.

#include "AmpVoicing.h"
#include "ChannelSections.h"
#include "NoiseGate.h"

#include <array>
#include <cstdint>
#include <memory>

namespace ondrelix
{

// A scalar that follows its target through a 10 ms one-pole, one step per sample.
struct SmoothedParam
{
    double current = 1.0;
    double target = 1.0;
};

// The smoothed values in the order of the engine's array; the last one gives the count.
enum class SmoothedIndex : int
{
    inputGain = 0,
    boostGain,
    stageCount,
    stageBaseDb,
    stageTilt,
    clipShare,
    stageBias,
    sagAmount,
    powerAmpDrive,
    powerAmpBias,
    biasShiftAmount,
    levelGain,
    outputGain
};

inline constexpr int numSmoothedParams = static_cast<int> (SmoothedIndex::outputGain) + 1;

struct ChainMemo;

// The chain's remembered work (ChainMemo.h), kept out of this header's sight; a copy of
// the engine copies it. Allocated once, with the engine.
class ChainMemoStore
{
public:
    ChainMemoStore();
    ChainMemoStore (const ChainMemoStore& other);
    ChainMemoStore& operator= (const ChainMemoStore& other) noexcept;
    ~ChainMemoStore();

    ChainMemo& operator*() const noexcept { return *memo; }

private:
    std::unique_ptr<ChainMemo> memo;
};

// The amplifier's signal-processing state and its stereo per-sample chain.
class AmpEngine
{
public:
    AmpEngine();

    // Message thread, never during processing: every coefficient at once, then reset.
    void prepare (double newSampleRate);
    // Clears running state; keeps coefficients, targets and running coefficient ramps.
    void reset() noexcept;
    // Audio thread: false when any running state that reset clears is infinite or NaN, which
    // only input the chain never meets in use can bring about.
    bool runningStateIsFinite() const noexcept;
    // Turns `settings` into targets and coefficients; redesigns only the filter groups
    // whose inputs differ from *previous (all of them when immediate or previous is null).
    void updateCoefficients (bool immediate, const AmpVoicing* previous) noexcept;
    // Audio thread: one stereo frame, replaced in place.
    void processSample (double& left, double& right) noexcept;
    // Audio thread: the frames of a block in time order, in place, each exactly as
    // processSample takes it (same results, bit for bit; the same code, too); faster, as the
    // block lays each section's coefficients out beside its state for its frames.
    void processBlock (double* left, double* right, int numFrames) noexcept;
    // The same on the host's float samples, converted as the audio callback converts them
    // (to double on the way in, to the nearest float on the way out). With rightIsInput
    // false the left input feeds both paths (a mono input); a null right drops the right
    // path's output (a mono output).
    void processBlock (float* left, float* right, bool rightIsInput, int numFrames) noexcept;

    SmoothedParam& smoothedParam (SmoothedIndex i) noexcept { return smoothed[static_cast<std::size_t> (i)]; }
    const SmoothedParam& smoothedParam (SmoothedIndex i) const noexcept { return smoothed[static_cast<std::size_t> (i)]; }

    AmpVoicing settings;
    bool settingsValid = false;
    double sampleRate = 48000.0;
    // One-pole fractions per sample, set by prepare and the coefficient update.
    double smoothingCoeff = 0.0;
    double sagAttackCoeff = 0.0;
    double sagReleaseCoeff = 0.0;
    double compAttackCoeff = 0.0;
    double compReleaseCoeff = 0.0;
    double biasShiftAttackCoeff = 0.0;
    double biasShiftReleaseCoeff = 0.0;
    std::int32_t rampSamples = 0;
    double compMakeupDb = 0.0;
    bool gateEnabled = false;
    NoiseGate gate;
    // The filter sections' designs and ramps, one for both channels.
    ChainCoefficients coefficients;
    // The smoothed values' targets come from the coefficient update; their current values,
    // the envelopes and the chain's state are the running state that reset clears.
    std::array<SmoothedParam, numSmoothedParams> smoothed {};
    double compEnvelope = 0.0;
    double sagEnvelope = 0.0;
    double sagGain = 1.0;
    double biasShiftEnvelope = 0.0;
    double biasShiftGain = 1.0;
    ChainState chain; // both channels side by side

    // Work of the chain kept from earlier samples, reused only where its inputs are
    // bit-identical (the chain's own business; see ChainMemo.h).
    ChainMemoStore memo;
};

} // namespace ondrelix
