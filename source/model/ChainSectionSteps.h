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

using chainmath::both;
using chainmath::Pair;
using chainmath::PairBits;
using chainmath::pairOf;
using chainmath::select;

// A coefficient ramp's step on one channel's section, as RampedFirstOrder::process and
// RampedBiquad::process take it before they filter.
template <typename Section>
inline void advanceRamp (Section& s) noexcept
{
    if (s.rampRemaining > 0)
    {
        if constexpr (std::is_same_v<Section, RampedFirstOrder>)
        {
            s.coeffs.a1 += s.delta.a1;
            s.coeffs.b0 += s.delta.b0;
            s.coeffs.b1 += s.delta.b1;
        }
        else
        {
            s.coeffs.a1 += s.delta.a1;
            s.coeffs.a2 += s.delta.a2;
            s.coeffs.b0 += s.delta.b0;
            s.coeffs.b1 += s.delta.b1;
            s.coeffs.b2 += s.delta.b2;
        }
        if (--s.rampRemaining == 0)
            s.coeffs = s.target;
    }
}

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
        advanceRamp (s0);
        advanceRamp (s1);
        return { pairOf (s0.coeffs.b0, s1.coeffs.b0), pairOf (s0.state, s1.state) };
    }

    void finishFirstOrder (int i, Pair in, Pair out) noexcept
    {
        RampedFirstOrder& s0 = firstOrderOf (left, i);
        RampedFirstOrder& s1 = firstOrderOf (right, i);
        s0.state = s0.coeffs.b1 * in[0] - s0.coeffs.a1 * out[0];
        s1.state = s1.coeffs.b1 * in[1] - s1.coeffs.a1 * out[1];
    }

    Affine prepareBiquad (int i) noexcept
    {
        RampedBiquad& s0 = left.*channelBiquads[i];
        RampedBiquad& s1 = right.*channelBiquads[i];
        advanceRamp (s0);
        advanceRamp (s1);
        return { pairOf (s0.coeffs.b0, s1.coeffs.b0), pairOf (s0.state1, s1.state1) };
    }

    void finishBiquad (int i, Pair in, Pair out) noexcept
    {
        RampedBiquad& s0 = left.*channelBiquads[i];
        RampedBiquad& s1 = right.*channelBiquads[i];
        s0.state1 = s0.coeffs.b1 * in[0] - s0.coeffs.a1 * out[0] + s0.state2;
        s0.state2 = s0.coeffs.b2 * in[0] - s0.coeffs.a2 * out[0];
        s1.state1 = s1.coeffs.b1 * in[1] - s1.coeffs.a1 * out[1] + s1.state2;
        s1.state2 = s1.coeffs.b2 * in[1] - s1.coeffs.a2 * out[1];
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
        const Pair y = state.gateHpB0 * x + state.gateHighPass1;
        state.gateHighPass1 = state.gateHpB1 * x - state.gateHpA1 * y + state.gateHighPass2;
        state.gateHighPass2 = state.gateHpB2 * x - state.gateHpA2 * y;
        const Pair o = state.gateLpB0 * y + state.gateLowPass;
        state.gateLowPass = state.gateLpB1 * y - state.gateLpA1 * o;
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
        const Pair y = s.b0 * x + s.state1;
        s.state1 = s.b1 * x - s.a1 * y + s.state2;
        s.state2 = s.b2 * x - s.a2 * y;
        return y;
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
        s.state = s.b1 * in - s.a1 * out;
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
        s.state1 = s.b1 * in - s.a1 * out + s.state2;
        s.state2 = s.b2 * in - s.a2 * out;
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
        const Pair y = s.b0 * x + s.state;
        s.state = s.b1 * x - s.a1 * y;
        return y;
    }
};

} // namespace ondrelix::chain
