// The engine's construction, preparation, reset and the check of its running state. The
// coefficient update is in CoefficientUpdate.cpp, the processing in AmpEngineProcess.cpp.

#include "AmpEngine.h"

#include "ChainMemo.h"
#include "FilterDesigns.h"
#include "GainPath.h"

#include <algorithm>
#include <cmath>

namespace ondrelix
{

ChainMemoStore::ChainMemoStore()
    : memo (std::make_unique<ChainMemo>())
{
}

ChainMemoStore::ChainMemoStore (const ChainMemoStore& other)
    : memo (std::make_unique<ChainMemo> (*other.memo))
{
}

ChainMemoStore& ChainMemoStore::operator= (const ChainMemoStore& other) noexcept
{
    *memo = *other.memo;
    return *this;
}

ChainMemoStore::~ChainMemoStore() = default;

// The first point of the gain path is a complete voicing; preparation and the first
// parameter update replace it before any audio runs.
AmpEngine::AmpEngine()
    : settings (gainPath().front().voicing)
{
}

// Clears running state only. Coefficients, targets, deltas and ramp counters stay, so a
// ramp that is running goes on from where it stands on the next frame.
void AmpEngine::reset() noexcept
{
    chain = {};
    gate.reset();

    compEnvelope = 0.0;
    sagEnvelope = 0.0;
    sagGain = 1.0;
    biasShiftEnvelope = 0.0;
    biasShiftGain = 1.0;

    for (auto& value : smoothed)
        value.current = value.target;
}

bool AmpEngine::runningStateIsFinite() const noexcept
{
    // Every value times zero adds zero, unless it is infinite or NaN: then the sum is NaN.
    // Both lanes of a pair are added at once, which halves the chain of additions.
    Pair sum {};
    const auto addLanes = [&sum] (const Pair& value) noexcept { sum += value * 0.0; };
    const auto add = [&addLanes] (double value) noexcept { addLanes (pairOf (value, 0.0)); };
    const auto addStates = [&addLanes] (const auto& section) noexcept { forEachState (addLanes, section); };

    forEachSection (chain, [&addStates] (const char*, const auto& section) noexcept { addStates (section); });
    forEachStageSection (chain, [&addStates] (int, const char*, const auto& section) noexcept { addStates (section); });

    for (const auto& stage : chain.stages)
    {
        addLanes (stage.adaaPrev);
        addLanes (stage.prevDry);
    }

    addLanes (chain.powerAmpPrev);

    addStates (gate.highPassState);
    addStates (gate.lowPassState);
    add (gate.envelope);
    add (gate.gain);

    for (const auto value : { compEnvelope, sagEnvelope, sagGain, biasShiftEnvelope, biasShiftGain })
        add (value);

    for (const auto& value : smoothed)
        add (value.current);

    return sum[0] + sum[1] == 0.0;
}

void AmpEngine::prepare (double newSampleRate)
{
    sampleRate = newSampleRate;

    smoothingCoeff = onePoleCoeff (0.01, sampleRate);          // 10 ms
    sagAttackCoeff = onePoleCoeff (0.005, sampleRate);         // 5 ms
    biasShiftAttackCoeff = onePoleCoeff (0.05, sampleRate);    // 50 ms
    biasShiftReleaseCoeff = onePoleCoeff (0.3, sampleRate);    // 300 ms

    // 5 Hz DC blocker after the power-amp curve. Nothing else designs it, so it never
    // ramps and its target and delta stay unused.
    const FirstOrderCoeffs dcBlocker = designHighPassOnePole (std::min (5.0, 0.49 * sampleRate), sampleRate);
    coefficients.dcBlocker.coeffs = dcBlocker;
    coefficients.dcBlocker.rampRemaining = 0;

    gate.prepare (sampleRate);

    // 5 ms coefficient ramps, truncated (220 samples at 44.1 kHz).
    rampSamples = static_cast<std::int32_t> (0.005 * sampleRate);

    settingsValid = false;
    updateCoefficients (true, nullptr);
    reset();
}

} // namespace ondrelix
