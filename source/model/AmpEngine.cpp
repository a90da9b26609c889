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

// Every section starts at the identity (member initialisers, delta included), so a new
// channel passes its input unchanged until a coefficient update designs it. The four
// stages are allocated here, once: nothing grows while the engine lives.
ChannelState::ChannelState()
    : stages (static_cast<std::size_t> (numStages))
{
}

// The first point of the gain path is a complete voicing; preparation and the first
// parameter update replace it before any audio runs.
AmpEngine::AmpEngine()
    : settings (gainPath().front().voicing),
      channels (2)
{
}

// Clears running state only. Coefficients, targets, deltas and ramp counters stay, so a
// ramp that is running goes on from where it stands on the next sample.
void AmpEngine::reset() noexcept
{
    for (auto& ch : channels)
    {
        forEachChannelSection (ch, [] (const char*, auto& section) noexcept { section.clearState(); });
        forEachStageSection (ch, [] (int, const char*, auto& section) noexcept { section.clearState(); });

        for (auto& stage : ch.stages)
        {
            // adaaPrev is never read while unprimed.
            stage.adaaPrimed = false;
            stage.prevDry = 0.0;
        }

        ch.powerAmpPrimed = false;
    }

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
    double sum = 0.0;
    const auto add = [&sum] (double value) noexcept { sum += value * 0.0; };

    for (const auto& ch : channels)
    {
        forEachChannelSection (ch, [&add] (const char*, const auto& section) noexcept { section.forEachStateValue (add); });
        forEachStageSection (ch, [&add] (int, const char*, const auto& section) noexcept { section.forEachStateValue (add); });

        for (const auto& stage : ch.stages)
        {
            // adaaPrev is never read while unprimed, and reset leaves it as it is.
            if (stage.adaaPrimed)
                add (stage.adaaPrev);

            add (stage.prevDry);
        }

        if (ch.powerAmpPrimed)
            add (ch.powerAmpPrev);
    }

    for (const auto& perChannel : gate.highPassState)
        for (const auto value : perChannel)
            add (value);

    for (const auto value : gate.lowPassState)
        add (value);

    add (gate.envelope);
    add (gate.gain);

    for (const auto value : { compEnvelope, sagEnvelope, sagGain, biasShiftEnvelope, biasShiftGain })
        add (value);

    for (const auto& value : smoothed)
        add (value.current);

    return sum == 0.0;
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
    for (auto& ch : channels)
    {
        ch.dcBlocker.coeffs = dcBlocker;
        ch.dcBlocker.rampRemaining = 0;
    }

    gate.prepare (sampleRate);

    // 5 ms coefficient ramps, truncated (220 samples at 44.1 kHz).
    rampSamples = static_cast<std::int32_t> (0.005 * sampleRate);

    settingsValid = false;
    updateCoefficients (true, nullptr);
    reset();
}

} // namespace ondrelix
