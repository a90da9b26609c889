#pragma once

// How the chain steps its filter sections, curves and smoothed values, both channels at
// once: on the engine's coefficients and state in place (one frame, processSample), or on
// a block's copy of them laid out for its frames (processBlock, ChainLayout.h). Private to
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

    void gate (Pair x) noexcept { noiseGate.process (x, sections.gateHighPass(), sections.gateLowPass()); }
    double gateGain() const noexcept { return noiseGate.gain; }

    template <int i>
    Pair firstOrder (Pair x) noexcept
    {
        return step (FirstOrderStep { i }, x);
    }

    template <int i>
    Pair biquad (Pair x) noexcept
    {
        return step (BiquadStep { i }, x);
    }

    // The first part of a step, for a run of linear steps: its gain and offset.
    template <typename Section>
    Affine prepare (Section which) noexcept
    {
        if (sections.passes (which))
            return { both (1.0), both (0.0) };
        if (stepsEveryFrame (which) ? everyFrameRamps : irregularRamps)
            sections.advance (which);
        return { onBothLanes (sections.coeffs (which).b0), outputState (sections.state (which)) };
    }

    // The rest of it, once its output is known.
    template <typename Section>
    void finish (Section which, Pair in, Pair out) noexcept
    {
        if (! sections.passes (which))
            updateSection (sections.coeffs (which), sections.state (which), in, out);
    }

    Pair curve (int k, Pair u, const chainmath::ClipShare& share, CurveMemo& memo) noexcept
    {
        return curveAdaaPair (u, sections.curvePrev (k), sections.curvePrimed (k), share, memo);
    }

    Pair prevDry (int k) noexcept { return sections.prevDry (k); }
    void setPrevDry (int k, Pair v) noexcept { sections.prevDry (k) = v; }

private:
    template <typename Section>
    Pair step (Section which, Pair x) noexcept
    {
        if (sections.passes (which))
            return x;
        const Affine a = prepare (which);
        const Pair y = a.gain * x + a.offset;
        finish (which, x, y);
        return y;
    }
};

} // namespace
} // namespace ondrelix::chain
