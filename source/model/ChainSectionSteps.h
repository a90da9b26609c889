#pragma once

// How the chain steps its filter sections and curves, in either layout: on the channel
// states in place (one frame at a time), or on the block's two-channel layout
// (ChainLayout.h). Private to the engine's processing source.

#include "AmpEngine.h"
#include "ChainCurve.h"
#include "ChainLayout.h"
#include "ChainSmoothing.h"
#include "LinearRun.h"

#include <cmath>
#include <type_traits>

namespace ondrelix::chain
{
namespace
{

// processSample's way: the channel states in place, each section stepping once per
// channel. A block of one frame would gather and scatter every section around the frame,
// which costs about as much again as the frame itself.
struct ChannelSteps
{
    AmpEngine& engine;
    ChannelState& left;
    ChannelState& right;
    SmoothedValues values {};

    SmoothedValues& smoothed() noexcept
    {
        values.load (engine);
        return values;
    }
    void smoothedDone() noexcept { values.store (engine); }
    static constexpr bool smoothingStill() noexcept { return false; }
    void gate (NoiseGate& g, Pair x) noexcept { g.process (x[0], x[1]); }

    template <int i>
    Pair firstOrder (Pair x) noexcept
    {
        const double y0 = firstOrderOf (left, i).process (x[0]);
        const double y1 = firstOrderOf (right, i).process (x[1]);
        return pairOf (y0, y1);
    }

    template <int i>
    Pair biquad (Pair x) noexcept
    {
        const double y0 = (left.*channelBiquads[i]).process (x[0]);
        const double y1 = (right.*channelBiquads[i]).process (x[1]);
        return pairOf (y0, y1);
    }

    Affine prepareFirstOrder (int i) noexcept { return prepare (firstOrderOf (left, i), firstOrderOf (right, i)); }
    Affine prepareBiquad (int i) noexcept { return prepare (left.*channelBiquads[i], right.*channelBiquads[i]); }
    void finishFirstOrder (int i, Pair in, Pair out) noexcept { finish (firstOrderOf (left, i), firstOrderOf (right, i), in, out); }
    void finishBiquad (int i, Pair in, Pair out) noexcept { finish (left.*channelBiquads[i], right.*channelBiquads[i], in, out); }

    Pair curve (int k, Pair u, const chainmath::ClipShare& share, CurveMemo& memo) noexcept
    {
        double& p0 = k == powerAmpCurve ? left.powerAmpPrev : left.stages[static_cast<std::size_t> (k)].adaaPrev;
        double& p1 = k == powerAmpCurve ? right.powerAmpPrev : right.stages[static_cast<std::size_t> (k)].adaaPrev;
        bool& f0 = k == powerAmpCurve ? left.powerAmpPrimed : left.stages[static_cast<std::size_t> (k)].adaaPrimed;
        bool& f1 = k == powerAmpCurve ? right.powerAmpPrimed : right.stages[static_cast<std::size_t> (k)].adaaPrimed;
        Pair prev = pairOf (p0, p1);
        bool primed[2] { f0, f1 };
        const Pair y = curveAdaaPair (u, prev, primed, share, memo);
        p0 = prev[0];
        p1 = prev[1];
        f0 = primed[0];
        f1 = primed[1];
        return y;
    }

    Pair prevDry (int k) const noexcept
    {
        return pairOf (left.stages[static_cast<std::size_t> (k)].prevDry, right.stages[static_cast<std::size_t> (k)].prevDry);
    }

    void setPrevDry (int k, Pair v) noexcept
    {
        left.stages[static_cast<std::size_t> (k)].prevDry = v[0];
        right.stages[static_cast<std::size_t> (k)].prevDry = v[1];
    }

private:
    template <typename Section>
    static Affine prepare (Section& s0, Section& s1) noexcept
    {
        s0.advanceRamp();
        s1.advanceRamp();
        return { pairOf (s0.coeffs.b0, s1.coeffs.b0), pairOf (outputState (s0), outputState (s1)) };
    }

    template <typename Section>
    static void finish (Section& s0, Section& s1, Pair in, Pair out) noexcept
    {
        updateSection (s0, in[0], out[0]);
        updateSection (s1, in[1], out[1]);
    }
};

// The block layout: each section steps once for both channels, first advancing its
// coefficient ramp as the sections' process does, where one may run: in every section
// while a section that steps on every frame still ramps (RampScope::all); afterwards only
// in the preamp's sections, which step only while their stage runs (and the first stage's
// tone stack only while there is a first stage), if one of those has a ramp pending
// (RampScope::irregular); otherwise nowhere (RampScope::none).
enum class RampScope
{
    all,
    irregular,
    none
};

template <RampScope Ramps>
struct PairedSteps
{
    static constexpr bool everyFrameRamps = Ramps == RampScope::all;
    static constexpr bool irregularRamps = Ramps != RampScope::none;

    PairedChainState& state;

    SmoothedValues& smoothed() noexcept { return state.smoothed; }
    void smoothedDone() noexcept {}
    bool smoothingStill() const noexcept { return state.smoothingStill; }

    // NoiseGate::process with the detector filters of both channels side by side.
    void gate (NoiseGate& g, Pair x) noexcept
    {
        const Pair o = stepSection (state.gateLowPass, stepSection (state.gateHighPass, x));
        g.followLevel (std::max (std::abs (o[0]), std::abs (o[1])));
    }

    template <int i>
    Pair firstOrder (Pair x) noexcept
    {
        return step<stepsEveryFrame (i) ? everyFrameRamps : irregularRamps> (state.firstOrderPasses[i], state.firstOrders[i], state.firstOrderRamps[i], x);
    }

    template <int i>
    Pair biquad (Pair x) noexcept
    {
        return step<biquadStepsEveryFrame (i) ? everyFrameRamps : irregularRamps> (state.biquadPasses[i], state.biquads[i], state.biquadRamps[i], x);
    }

    Affine prepareFirstOrder (int i) noexcept
    {
        return prepare (state.firstOrderPasses[i], stepsEveryFrame (i) ? everyFrameRamps : irregularRamps, state.firstOrders[i], state.firstOrderRamps[i]);
    }

    Affine prepareBiquad (int i) noexcept
    {
        return prepare (state.biquadPasses[i], biquadStepsEveryFrame (i) ? everyFrameRamps : irregularRamps, state.biquads[i], state.biquadRamps[i]);
    }

    void finishFirstOrder (int i, Pair in, Pair out) noexcept { finish (state.firstOrderPasses[i], state.firstOrders[i], in, out); }
    void finishBiquad (int i, Pair in, Pair out) noexcept { finish (state.biquadPasses[i], state.biquads[i], in, out); }

    Pair curve (int k, Pair u, const chainmath::ClipShare& share, CurveMemo& memo) noexcept
    {
        return curveAdaaPair (u, state.curvePrev[k], state.curvePrimed[k], share, memo);
    }

    Pair prevDry (int k) const noexcept { return state.prevDry[k]; }
    void setPrevDry (int k, Pair v) noexcept { state.prevDry[k] = v; }

private:
    template <bool WithRamp, typename PairSection, typename Ramp>
    static Pair step (bool passes, PairSection& s, Ramp& r, Pair x) noexcept
    {
        if (passes)
            return x;
        if constexpr (WithRamp)
            if (mayRamp (r.remaining))
                advanceRamp (s.coeffs, r);
        return stepSection (s, x);
    }

    template <typename PairSection, typename Ramp>
    static Affine prepare (bool passes, bool withRamp, PairSection& s, Ramp& r) noexcept
    {
        if (passes)
            return { both (1.0), both (0.0) };
        if (withRamp && mayRamp (r.remaining))
            advanceRamp (s.coeffs, r);
        return { s.coeffs.b0, outputState (s) };
    }

    template <typename PairSection>
    static void finish (bool passes, PairSection& s, Pair in, Pair out) noexcept
    {
        if (! passes)
            updateSection (s, in, out);
    }
};

} // namespace
} // namespace ondrelix::chain
