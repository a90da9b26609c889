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

// The channel states in place: each section steps twice, once per channel.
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

    Affine prepareFirstOrder (int i) noexcept
    {
        RampedFirstOrder& s0 = firstOrderOf (left, i);
        RampedFirstOrder& s1 = firstOrderOf (right, i);
        s0.advanceRamp();
        s1.advanceRamp();
        return { pairOf (s0.coeffs.b0, s1.coeffs.b0), pairOf (s0.state, s1.state) };
    }

    void finishFirstOrder (int i, Pair in, Pair out) noexcept
    {
        RampedFirstOrder& s0 = firstOrderOf (left, i);
        RampedFirstOrder& s1 = firstOrderOf (right, i);
        firstOrderUpdate (s0.coeffs, in[0], out[0], s0.state);
        firstOrderUpdate (s1.coeffs, in[1], out[1], s1.state);
    }

    Affine prepareBiquad (int i) noexcept
    {
        RampedBiquad& s0 = left.*channelBiquads[i];
        RampedBiquad& s1 = right.*channelBiquads[i];
        s0.advanceRamp();
        s1.advanceRamp();
        return { pairOf (s0.coeffs.b0, s1.coeffs.b0), pairOf (s0.state1, s1.state1) };
    }

    void finishBiquad (int i, Pair in, Pair out) noexcept
    {
        RampedBiquad& s0 = left.*channelBiquads[i];
        RampedBiquad& s1 = right.*channelBiquads[i];
        biquadUpdate (s0.coeffs, in[0], out[0], s0.state1, s0.state2);
        biquadUpdate (s1.coeffs, in[1], out[1], s1.state1, s1.state2);
    }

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
        PairBiquad& hp = state.gateHighPass;
        PairFirstOrder& lp = state.gateLowPass;
        const Pair o = firstOrderStep (lp, biquadStep (hp, x, hp.state1, hp.state2), lp.state);
        g.followLevel (std::max (std::abs (o[0]), std::abs (o[1])));
    }

    template <int i>
    Pair firstOrder (Pair x) noexcept { return stepFirstOrder<everyFrameRamps> (i, x); }

    template <int i>
    Pair biquad (Pair x) noexcept
    {
        if (state.biquadPasses[i])
            return x;
        PairBiquad& s = state.biquads[i];
        if constexpr (biquadStepsEveryFrame (i) ? everyFrameRamps : irregularRamps)
        {
            BiquadRamp& r = state.biquadRamps[i];
            if (mayRamp (r.remaining))
                advanceRamp (s, r);
        }
        return biquadStep (s, x, s.state1, s.state2);
    }

    Affine prepareFirstOrder (int i) noexcept
    {
        if (state.firstOrderPasses[i])
            return { both (1.0), both (0.0) };
        PairFirstOrder& s = state.firstOrders[i];
        if (stepsEveryFrame (i) ? everyFrameRamps : irregularRamps)
        {
            FirstOrderRamp& r = state.firstOrderRamps[i];
            if (mayRamp (r.remaining))
                advanceRamp (s, r);
        }
        return { s.b0, s.state };
    }

    void finishFirstOrder (int i, Pair in, Pair out) noexcept
    {
        if (state.firstOrderPasses[i])
            return;
        PairFirstOrder& s = state.firstOrders[i];
        firstOrderUpdate (s, in, out, s.state);
    }

    Affine prepareBiquad (int i) noexcept
    {
        if (state.biquadPasses[i])
            return { both (1.0), both (0.0) };
        PairBiquad& s = state.biquads[i];
        if (biquadStepsEveryFrame (i) ? everyFrameRamps : irregularRamps)
        {
            BiquadRamp& r = state.biquadRamps[i];
            if (mayRamp (r.remaining))
                advanceRamp (s, r);
        }
        return { s.b0, s.state1 };
    }

    void finishBiquad (int i, Pair in, Pair out) noexcept
    {
        if (state.biquadPasses[i])
            return;
        PairBiquad& s = state.biquads[i];
        biquadUpdate (s, in, out, s.state1, s.state2);
    }

    Pair curve (int k, Pair u, const chainmath::ClipShare& share, CurveMemo& memo) noexcept
    {
        return curveAdaaPair (u, state.curvePrev[k], state.curvePrimed[k], share, memo);
    }

    Pair prevDry (int k) const noexcept { return state.prevDry[k]; }
    void setPrevDry (int k, Pair v) noexcept { state.prevDry[k] = v; }

private:
    template <bool WithRamp>
    Pair stepFirstOrder (int i, Pair x) noexcept
    {
        if (state.firstOrderPasses[i])
            return x;
        PairFirstOrder& s = state.firstOrders[i];
        if constexpr (WithRamp)
        {
            FirstOrderRamp& r = state.firstOrderRamps[i];
            if (mayRamp (r.remaining))
                advanceRamp (s, r);
        }
        return firstOrderStep (s, x, s.state);
    }
};

} // namespace ondrelix::chain
