#include "AmpEngine.h"

#include "FilterDesigns.h"
#include "GainPath.h"

#include <algorithm>
#include <cmath>

namespace ondrelix
{

namespace
{
    // One-pole smoothing fraction for a time constant of seconds at fs.
    double onePoleCoeff (double seconds, double fs) noexcept
    {
        return 1.0 - std::exp (-1.0 / (seconds * fs));
    }

    // Channel is ChannelState, const or not.
    template <typename Channel, typename Fn>
    void forEachSection (Channel& ch, Fn&& fn) noexcept
    {
        fn (ch.tiltA);
        fn (ch.tiltB);
        fn (ch.tight1);
        fn (ch.tight2);
        fn (ch.bright);
        fn (ch.presence);
        fn (ch.dcBlocker);
        fn (ch.highLift);
        fn (ch.outputOnePole);
        fn (ch.midHump);
        fn (ch.preBass);
        fn (ch.preMid);
        fn (ch.preTreble);
        fn (ch.postBass);
        fn (ch.postMid);
        fn (ch.postTreble);
        fn (ch.lowResonance);
        fn (ch.outputLowPass1);
        fn (ch.outputLowPass2);
    }
} // namespace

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
        forEachSection (ch, [] (auto& section) noexcept { section.clearState(); });

        for (auto& stage : ch.stages)
        {
            // adaaPrev is never read while unprimed.
            stage.adaaPrimed = false;
            stage.couplingHighPass.clearState();
            stage.interstageLowPass.clearState();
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
        forEachSection (ch, [&add] (const auto& section) noexcept { section.forEachStateValue (add); });

        for (const auto& stage : ch.stages)
        {
            // adaaPrev is never read while unprimed, and reset leaves it as it is.
            if (stage.adaaPrimed)
                add (stage.adaaPrev);

            stage.couplingHighPass.forEachStateValue (add);
            stage.interstageLowPass.forEachStateValue (add);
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
