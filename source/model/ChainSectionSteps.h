#pragma once

// How the chain steps its filter sections, curves and smoothed values: on the engine's
// running state in place, both channels at once, with the engine's own coefficients (one
// frame, processSample) or a block's copy of them (processBlock, ChainLayout.h). Private to
// the engine's processing source.

#include "AmpEngine.h"
#include "ChainCurve.h"
#include "ChainLayout.h"
#include "ChainSmoothing.h"
#include "LinearRun.h"

#include <cmath>

namespace ondrelix::chain
{
namespace
{

// Where a coefficient ramp may run: in every section while a section that steps on every
// frame still ramps (RampScope::all); afterwards only in the preamp's sections, which step
// only while their stage runs (and the first stage's tone stack only while there is a
// first stage), if one of those has a ramp pending (RampScope::irregular); otherwise
// nowhere (RampScope::none). A single frame takes RampScope::all.
enum class RampScope
{
    all,
    irregular,
    none
};

// Sections is EngineSections or BlockSections.
template <typename Sections, RampScope Ramps>
struct SectionSteps
{
    static constexpr bool everyFrameRamps = Ramps == RampScope::all;
    static constexpr bool irregularRamps = Ramps != RampScope::none;

    Sections& sections;
    NoiseGate& noiseGate;
    SmoothedValues& values;
    // No smoothed value moves in these frames.
    bool still;

    SmoothedValues& smoothed() noexcept { return values; }
    bool smoothingStill() const noexcept { return still; }

    // The gate's step; gives its gain.
    double gate (Pair x) noexcept
    {
        noiseGate.process (x, sections.gateHighPass(), sections.gateLowPass());
        return noiseGate.gain;
    }

    template <int i>
    Pair firstOrder (Pair x) noexcept
    {
        if (sections.firstOrderPasses (i))
            return x;
        if constexpr (stepsEveryFrame (i) ? everyFrameRamps : irregularRamps)
            sections.advanceFirstOrder (i);
        return stepSection (sections.firstOrder (i), sections.firstOrderState (i), x);
    }

    template <int i>
    Pair biquad (Pair x) noexcept
    {
        if (sections.biquadPasses (i))
            return x;
        if constexpr (biquadStepsEveryFrame (i) ? everyFrameRamps : irregularRamps)
            sections.advanceBiquad (i);
        return stepSection (sections.biquad (i), sections.biquadState (i), x);
    }

    Affine prepareFirstOrder (int i) noexcept
    {
        if (sections.firstOrderPasses (i))
            return { both (1.0), both (0.0) };
        if (stepsEveryFrame (i) ? everyFrameRamps : irregularRamps)
            sections.advanceFirstOrder (i);
        return { onBothLanes (sections.firstOrder (i).b0), outputState (sections.firstOrderState (i)) };
    }

    Affine prepareBiquad (int i) noexcept
    {
        if (sections.biquadPasses (i))
            return { both (1.0), both (0.0) };
        if (biquadStepsEveryFrame (i) ? everyFrameRamps : irregularRamps)
            sections.advanceBiquad (i);
        return { onBothLanes (sections.biquad (i).b0), outputState (sections.biquadState (i)) };
    }

    void finishFirstOrder (int i, Pair in, Pair out) noexcept
    {
        if (! sections.firstOrderPasses (i))
            updateSection (sections.firstOrder (i), sections.firstOrderState (i), in, out);
    }

    void finishBiquad (int i, Pair in, Pair out) noexcept
    {
        if (! sections.biquadPasses (i))
            updateSection (sections.biquad (i), sections.biquadState (i), in, out);
    }

    Pair curve (int k, Pair u, const chainmath::ClipShare& share, CurveMemo& memo) noexcept
    {
        return curveAdaaPair (u, sections.curvePrev (k), sections.curvePrimed (k), share, memo);
    }

    Pair prevDry (int k) noexcept { return sections.prevDry (k); }
    void setPrevDry (int k, Pair v) noexcept { sections.prevDry (k) = v; }
};

} // namespace
} // namespace ondrelix::chain
