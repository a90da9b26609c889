#pragma once

// The gains the chain takes from its smoothed values and envelopes: each preamp stage's
// gain from the stage count, base gain and tilt, and the sag and bias-shift gains from
// their envelopes. Each is redone only when its inputs move (ChainMemo.h). Private to the
// engine's processing source.

#include "AmpEngine.h"
#include "ChainMath.h"
#include "ChainMemo.h"
#include "Clamp.h"
#include "StageCascade.h"

#include <algorithm>
#include <cmath>

namespace ondrelix::chain
{
namespace
{

// The parts of a frame are inlined by force, as they were written in one function: left
// to itself, the compiler calls some of them and the frame costs a few per cent more.

// The gain of each full stage and of the fractional stage, shared by both channels.
[[gnu::always_inline]] inline void followStageGains (ChainMemo& memo, double stageCount, double stageBaseDb, double stageTilt) noexcept
{
    if (sameBits (memo.stageCountKey, stageCount) && sameBits (memo.stageBaseKey, stageBaseDb) && sameBits (memo.stageTiltKey, stageTilt))
        return;

    const StageSplit split = splitStageCount (stageCount);
    const int full = split.full;
    const double mc = clampToRange (stageCount, 1.0, 4.0);
    double stepDb = 0.0;
    double startDb = 0.0;
    if (tiltSpreads (mc))
    {
        const double t = clampToRange (stageTilt, -1.0, 1.0);
        stepDb = tiltStepDb (mc, t);
        startDb = tiltFirstOffsetDb (t);
    }

    memo.stageFull = full;
    memo.stageFrac = split.fraction;
#if ONDRELIX_EXACT_MATH
    const double firstGain = std::pow (10.0, 0.05 * (stageBaseDb + startDb));
    const double ratio = std::pow (10.0, 0.05 * stepDb);
    for (int k = 0; k < numStages; ++k)
        memo.stageGain[k] = firstGain * std::pow (ratio, static_cast<double> (k));
    memo.fractionalGain = full < numStages ? std::pow (memo.stageGain[full], memo.stageFrac) : 0.0;
#else
    // While the smoothed values move, this runs on every sample: the gains in dB, then
    // all powers of ten in one go (G^frac is 10^(frac dB / 20)).
    const double firstDb = stageBaseDb + startDb;
    const double fractionalDb = full < numStages ? memo.stageFrac * (firstDb + static_cast<double> (full) * stepDb) : 0.0;
    const Pair gains = chainmath::exp10Pair (pairOf (0.05 * firstDb, 0.05 * stepDb));
    memo.stageGain[0] = gains[0];
    for (int k = 1; k < numStages; ++k)
        memo.stageGain[k] = memo.stageGain[k - 1] * gains[1];
    memo.fractionalGain = full < numStages ? powerOfTen (0.05 * fractionalDb) : 0.0;
#endif
    memo.stageCountKey = stageCount;
    memo.stageBaseKey = stageBaseDb;
    memo.stageTiltKey = stageTilt;
}

#if ! ONDRELIX_EXACT_MATH
// The sag and bias-shift gains of the default build. Each is e^(D (1 - e^(-a x))) of its
// envelope input x, with D = depth ln 10 and a = 1/4 for the sag, 1 for the bias shift;
// the preamp takes the sag's square root, e^(D/2 (1 - e^(-x/4))), which is what the sag's
// lane follows. From the previous sample's x0, value V0 and decay w0 = e^(-a x0):
// V = V0 e^(D' w0 (1 - e^(-a (x - x0)))) and w = w0 e^(-a (x - x0)), by series (the
// envelopes move little per sample: the fastest attack is 5 ms). So the next sample's
// preamp need not wait for an exp and a 10^x, and the 10^x need not run on every sample.
// Every envelopeRenewal samples, and on a large step or a moved depth, both are taken
// exactly instead; the series' rounding, about a unit in the last place per step, stays
// within 1e-14 of the gain meanwhile.
inline constexpr int envelopeRenewal = 64;

inline void followEnvelopeGains (AmpEngine& e, ChainMemo& memo, double excess, double sagDepth, double biasDepth, bool sagIdle,
                                 bool biasIdle) noexcept
{
    const Pair input = pairOf (excess, e.biasShiftEnvelope);
    const Pair depth = pairOf (sagDepth, biasDepth);
    const Pair rate = chainmath::detail::hot.envelopeRate;

    const bool depthHolds = chainmath::laneBits (chainmath::sameBitsLanes (memo.envelopeDepth, depth)) == 3;
    if (depthHolds && chainmath::laneBits (chainmath::sameBitsLanes (memo.envelopeInput, input)) == 3)
    {
        // Envelopes standing still (silence, or a steady level): nothing moves.
        e.sagGain = sagIdle ? 1.0 : memo.envelopeValue[0] * memo.envelopeValue[0];
        e.biasShiftGain = biasIdle ? 1.0 : memo.envelopeValue[1];
        memo.sagRoot = { e.sagGain, sagIdle ? 1.0 : memo.envelopeValue[0] };
        return;
    }

    Pair value, decay;
    bool followed = false;
    if (memo.envelopeSteps < envelopeRenewal && depthHolds)
    {
        const Pair t = rate * (input - memo.envelopeInput);
        if (chainmath::laneBits (chainmath::lessEqual (chainmath::absolute (t), chainmath::detail::hot.envelopeLargestStep)) == 3)
        {
            const Pair g = chainmath::oneMinusExpOfMinusSmall (t);
            const Pair z = depth * chainmath::detail::hot.envelopeExponentScale * memo.envelopeDecay * g;
            if (chainmath::laneBits (chainmath::lessEqual (chainmath::absolute (z), chainmath::detail::hot.envelopeLargestExponent)) == 3)
            {
                value = memo.envelopeValue * chainmath::expOfSmall (z);
                decay = memo.envelopeDecay * (chainmath::detail::hot.one - g);
                followed = true;
            }
        }
    }
    if (__builtin_expect (followed, 1))
    {
        ++memo.envelopeSteps;
    }
    else
    {
        decay = chainmath::expPair (-rate * input);
        const Pair gains = chainmath::exp10Pair (depth * (1.0 - decay));
        value = pairOf (std::sqrt (gains[0]), gains[1]);
        memo.envelopeSteps = 0;
    }
    memo.envelopeInput = input;
    memo.envelopeDecay = decay;
    memo.envelopeValue = value;
    memo.envelopeDepth = depth;

    e.sagGain = sagIdle ? 1.0 : value[0] * value[0];
    e.biasShiftGain = biasIdle ? 1.0 : value[1];
    // The next sample's preamp takes this root where the chain takes sqrt (sagGain).
    memo.sagRoot = { e.sagGain, sagIdle ? 1.0 : value[0] };
}
#endif

// The sag gain, which sets in only once the drive envelope exceeds 1, towards -12 dB at
// full amount, and the bias-shift gain, which acts from any level, towards -6 dB.
[[gnu::always_inline]] inline void followSagAndBiasShiftGains (AmpEngine& e, ChainMemo& memo, double sagAmount, double biasShiftAmount) noexcept
{
    const double excess = std::max (e.sagEnvelope - 1.0, 0.0);
    const double sagDepth = 0.05 * (-12.0 * sagAmount);
    const double biasDepth = 0.05 * (-6.0 * biasShiftAmount);
    // No depth: 10^(+-0 times a finite factor) is exactly 1, the exponential moot.
    const bool sagIdle = sagDepth == 0.0 && excess >= 0.0;
    const bool biasIdle = biasDepth == 0.0 && e.biasShiftEnvelope >= 0.0;

#if ONDRELIX_EXACT_MATH
    const bool sagDecayDue = ! sagIdle && ! memo.sagDecay.holds (excess);
    const bool biasDecayDue = ! biasIdle && ! memo.biasShiftDecay.holds (e.biasShiftEnvelope);
    if (sagDecayDue || biasDecayDue)
    {
        const Pair decay = chainmath::expPair (pairOf (-0.25 * excess, -e.biasShiftEnvelope));
        if (sagDecayDue)
            memo.sagDecay = { excess, decay[0] };
        if (biasDecayDue)
            memo.biasShiftDecay = { e.biasShiftEnvelope, decay[1] };
    }

    const double sagExponent = sagDepth * (1.0 - memo.sagDecay.value);
    const double biasExponent = biasDepth * (1.0 - memo.biasShiftDecay.value);
    const bool sagGainDue = ! sagIdle && ! memo.sagGain.holds (sagExponent);
    const bool biasGainDue = ! biasIdle && ! memo.biasShiftGain.holds (biasExponent);
    if (sagGainDue || biasGainDue)
    {
        const Pair gains = chainmath::exp10Pair (pairOf (sagExponent, biasExponent));
        if (sagGainDue)
            memo.sagGain = { sagExponent, gains[0] };
        if (biasGainDue)
            memo.biasShiftGain = { biasExponent, gains[1] };
    }
    e.sagGain = sagIdle ? 1.0 : memo.sagGain.value;
    e.biasShiftGain = biasIdle ? 1.0 : memo.biasShiftGain.value;
#else
    if (sagIdle && biasIdle)
    {
        e.sagGain = 1.0;
        e.biasShiftGain = 1.0;
    }
    else
    {
        followEnvelopeGains (e, memo, excess, sagDepth, biasDepth, sagIdle, biasIdle);
    }
#endif
}

} // namespace
} // namespace ondrelix::chain
