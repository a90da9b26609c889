#pragma once

// The preamp stages of both channels: each full stage's gain, bias, curve, coupling
// high-pass and interstage low-pass (the first stage followed by its share of the tone
// stack), then the fractional stage, mixed into its own input by the stage count's
// fraction. Private to the engine's processing source.

#include "AmpEngine.h"
#include "ChainCurve.h"
#include "ChainInput.h"
#include "ChainLayout.h"
#include "ChainMath.h"
#include "ChainMemo.h"
#include "LinearRun.h"

#include <cmath>

namespace ondrelix::chain
{
namespace
{

// The fractional stage's wet path: its curve and filters, on the input the preamp set up.
struct FractionalWet
{
    int stage;
    Pair in;
    double curveAtBias;
    double share;
};

// The parts of a frame are inlined by force, as they were written in one function: left
// to itself, the compiler calls some of them and the frame costs a few per cent more.
template <typename Sections>
[[gnu::always_inline]] inline Pair runFractionalWet (Sections& sections, ChainMemo& memo, const FractionalWet& wet) noexcept
{
    const chainmath::ClipShare share (wet.share);
    return runLinear (sections, sections.curve (wet.stage, wet.in, share, memo.stages[wet.stage]) - wet.curveAtBias,
                      FirstOrderStep { stageFirstOrder (wet.stage, couplingHighPass) },
                      FirstOrderStep { stageFirstOrder (wet.stage, interstageLowPass) });
}

struct PreampOutput
{
    Pair x;
    // Default build: the fractional stage's wet path is still to run, for its state only.
    bool wetLater;
    FractionalWet wet;
};

// The stage gains must be current (followStageGains).
template <typename Sections>
[[gnu::always_inline]] inline PreampOutput runPreamp (AmpEngine& e, ChainMemo& memo, Sections& sections, Pair x, double share, double bias) noexcept
{
    const int full = memo.stageFull;
    const double frac = memo.stageFrac;

    if (! memo.curveAtBias.holds (bias, share))
        memo.curveAtBias = { bias, share, clipCurve (bias, share) };
    const double curveAtBias = memo.curveAtBias.value;

    // The sag as the previous sample's power amp left it.
    if (! memo.sagRoot.holds (e.sagGain))
        memo.sagRoot = { e.sagGain, std::sqrt (e.sagGain) };
    const double sagRoot = memo.sagRoot.value;

    // A stage takes u = x * gain + bias and gives the curve at u less the curve at the bias,
    // which keeps silence at zero behind the asymmetric curve (and exactly zero through the
    // linear run after it), then its coupling high-pass and interstage low-pass. Each run
    // of linear steps from one curve to the next is taken as one (runLinear).
    x = x * sagRoot;
    const chainmath::ClipShare stageShare (share);
    Pair stageIn = x * memo.stageGain[0] + bias;
    for (int k = 0; k < full; ++k)
    {
        const Pair y = sections.curve (k, stageIn, stageShare, memo.stages[k]) - curveAtBias;
        const FirstOrderStep coupling { stageFirstOrder (k, couplingHighPass) };
        const FirstOrderStep interstage { stageFirstOrder (k, interstageLowPass) };
        const BiquadStep bass { preBass }, mid { preMid }, treble { preTreble };
        if (k + 1 < full)
        {
            const Affine next { both (memo.stageGain[k + 1]), both (bias) };
            if (k == 0)
                stageIn = runLinear (sections, y, coupling, interstage, bass, mid, treble, next);
            else
                stageIn = runLinear (sections, y, coupling, interstage, next);
        }
        else if (k == 0)
        {
            x = runLinear (sections, y, coupling, interstage, bass, mid, treble);
        }
        else
        {
            x = runLinear (sections, y, coupling, interstage);
        }
    }

    // The fractional stage runs even at share 0, where its output is its input, so its
    // memory and filters keep following the signal.
    PreampOutput out { x, false, { full, Pair {}, curveAtBias, share } };
    if (full < numStages)
    {
        const Pair p = sections.prevDry (full);
#if ONDRELIX_EXACT_MATH
        const Pair dry = x + frac * ((p + x) / 2.0 - x);
#else
        // The same line through x and p, with one multiply-add after x; it rounds
        // differently, within a unit in the last place.
        const Pair dry = x * (1.0 - 0.5 * frac) + (0.5 * frac) * p;
#endif
        sections.setPrevDry (full, x);
        out.wet.in = x * memo.fractionalGain + bias;
#if ! ONDRELIX_EXACT_MATH
        // With no fractional share the mix is the dry path alone, and the dry path x + 0 p
        // is x; the stage's curve and filters then run after the sag, for their state only,
        // so that what the next sample waits for comes first. This differs from the mix
        // beyond rounding only where the wet path is not finite (0 times it is NaN) and in
        // the sign of a zero.
        if (__builtin_expect (frac == 0.0, 1))
            out.wetLater = true;
        else
#endif
        {
            out.x = (1.0 - frac) * dry + frac * runFractionalWet (sections, memo, out.wet);
        }
    }
    return out;
}

} // namespace
} // namespace ondrelix::chain
