#pragma once

// The two-channel layout of the filter sections for a block: each section of both
// channels as one set of pairs, so that one vector operation filters both. Gathered from
// the channel states at the start of a block and scattered back at its end. Private to
// the engine's processing source.

#include "AmpEngine.h"
#include "ChainMath.h"
#include "ChainSmoothing.h"

#include <algorithm>
#include <cstdint>

namespace ondrelix::chain
{
namespace
{

#define ONDRELIX_SECTION_ID(name, everyFrame) name,
#define ONDRELIX_SECTION_MEMBER(name, everyFrame) &ChannelState::name,
#define ONDRELIX_STAGE_SECTION_MEMBER(name, everyFrame) &StageState::name,
#define ONDRELIX_SECTION_EVERY_FRAME(name, everyFrame) everyFrame,

enum FirstOrderSection : int
{
    ONDRELIX_FIRST_ORDER_SECTIONS (ONDRELIX_SECTION_ID)
    channelFirstOrderCount
};

// The sections of each stage follow the channel's, stage by stage.
enum StageSection : int
{
    ONDRELIX_STAGE_SECTIONS (ONDRELIX_SECTION_ID)
    stageSectionCount
};

constexpr int firstOrderCount = channelFirstOrderCount + stageSectionCount * numStages;

enum BiquadSection : int
{
    ONDRELIX_BIQUAD_SECTIONS (ONDRELIX_SECTION_ID)
    biquadCount
};

constexpr RampedFirstOrder ChannelState::*channelFirstOrders[channelFirstOrderCount] {
    ONDRELIX_FIRST_ORDER_SECTIONS (ONDRELIX_SECTION_MEMBER)
};

constexpr RampedBiquad ChannelState::*channelBiquads[biquadCount] {
    ONDRELIX_BIQUAD_SECTIONS (ONDRELIX_SECTION_MEMBER)
};

constexpr RampedFirstOrder StageState::*stageFirstOrders[stageSectionCount] {
    ONDRELIX_STAGE_SECTIONS (ONDRELIX_STAGE_SECTION_MEMBER)
};

constexpr bool firstOrderEveryFrame[channelFirstOrderCount] { ONDRELIX_FIRST_ORDER_SECTIONS (ONDRELIX_SECTION_EVERY_FRAME) };
constexpr bool biquadEveryFrame[biquadCount] { ONDRELIX_BIQUAD_SECTIONS (ONDRELIX_SECTION_EVERY_FRAME) };

#undef ONDRELIX_SECTION_ID
#undef ONDRELIX_SECTION_MEMBER
#undef ONDRELIX_STAGE_SECTION_MEMBER
#undef ONDRELIX_SECTION_EVERY_FRAME

constexpr int stageFirstOrder (int stage, StageSection which) noexcept { return channelFirstOrderCount + stageSectionCount * stage + which; }
constexpr bool stepsEveryFrame (int firstOrder) noexcept { return firstOrder < channelFirstOrderCount && firstOrderEveryFrame[firstOrder]; }
constexpr bool biquadStepsEveryFrame (int biquad) noexcept { return biquadEveryFrame[biquad]; }

inline RampedFirstOrder& firstOrderOf (ChannelState& ch, int i) noexcept
{
    if (i < channelFirstOrderCount)
        return ch.*channelFirstOrders[i];
    const int inStages = i - channelFirstOrderCount;
    return ch.stages[static_cast<std::size_t> (inStages / stageSectionCount)].*stageFirstOrders[inStages % stageSectionCount];
}

// The curve memories: stage 0 to 3, then the power amp.
inline constexpr int powerAmpCurve = numStages;

inline PairBits laneMask (bool left, bool right) noexcept
{
    return PairBits { left ? -1 : 0, right ? -1 : 0 };
}

// A section of both channels side by side.
struct PairFirstOrder
{
    FirstOrderCoeffsOf<Pair> coeffs;
    Pair state;
};

struct PairBiquad
{
    BiquadCoeffsOf<Pair> coeffs;
    Pair state1, state2;
};

// A coefficient ramp of both channels: targets, deltas and each channel's count.
template <typename PairCoeffs>
struct PairRamp
{
    PairCoeffs target;
    PairCoeffs delta;
    std::int32_t remaining[2];
};

using FirstOrderRamp = PairRamp<FirstOrderCoeffsOf<Pair>>;
using BiquadRamp = PairRamp<BiquadCoeffsOf<Pair>>;

// One step of a coefficient ramp on each lane that is ramping, exactly as
// RampedCoeffs::advanceRamp takes it.
template <typename PairCoeffs>
inline void advanceRamp (PairCoeffs& coeffs, PairRamp<PairCoeffs>& r) noexcept
{
    const bool go0 = r.remaining[0] > 0;
    const bool go1 = r.remaining[1] > 0;
    if (! (go0 || go1))
        return;
    const PairBits moving = laneMask (go0, go1);
    forEachCoefficient ([moving] (Pair& c, const Pair& d) noexcept { c = select (moving, c + d, c); }, coeffs, r.delta);
    if (go0)
        --r.remaining[0];
    if (go1)
        --r.remaining[1];
    const PairBits landing = laneMask (go0 && r.remaining[0] == 0, go1 && r.remaining[1] == 0);
    forEachCoefficient ([landing] (Pair& c, const Pair& t) noexcept { c = select (landing, t, c); }, coeffs, r.target);
}

// Whether a ramp may run on either lane (a negative count runs none; advanceRamp sorts it).
inline bool mayRamp (const std::int32_t (&remaining)[2]) noexcept { return (remaining[0] | remaining[1]) != 0; }

struct PairedChainState
{
    PairFirstOrder firstOrders[firstOrderCount];
    PairBiquad biquads[biquadCount];
    FirstOrderRamp firstOrderRamps[firstOrderCount];
    BiquadRamp biquadRamps[biquadCount];
    Pair curvePrev[numStages + 1];
    bool curvePrimed[numStages + 1][2];
    Pair prevDry[numStages];
    SmoothedValues smoothed;
    // The gate detector's filters, both channels side by side.
    PairBiquad gateHighPass;
    PairFirstOrder gateLowPass;
    // The longest ramp among the sections that step on every frame.
    std::int32_t longestRamp = 0;
    // A ramp pending in a section that steps only while its stage runs.
    bool irregularRamp = false;
    // No smoothed value moves in this block.
    bool smoothingStill = false;
    // Default build: sections that pass their input through unchanged for the whole block
    // (zero equal to pole, nothing stored, no ramp), which the block then leaves out: their
    // output is their input, and their state stays zero. This differs from filtering
    // beyond rounding only after a sample that is not finite (a left-out section stays
    // clear) and in the sign of a zero.
    bool firstOrderPasses[firstOrderCount] {};
    bool biquadPasses[biquadCount] {};

    void gather (AmpEngine& e) noexcept
    {
        ChannelState* ch[2] { &e.channels[0], &e.channels[1] };
        smoothed.load (e);
        smoothingStill = smoothed.stillUnder (e.smoothingCoeff);
        longestRamp = 0;
        irregularRamp = false;
        for (int i = 0; i < firstOrderCount; ++i)
            gatherSection (firstOrders[i], firstOrderRamps[i], firstOrderPasses[i], stepsEveryFrame (i),
                           firstOrderOf (*ch[0], i), firstOrderOf (*ch[1], i));
        for (int i = 0; i < biquadCount; ++i)
            gatherSection (biquads[i], biquadRamps[i], biquadPasses[i], biquadStepsEveryFrame (i),
                           ch[0]->*channelBiquads[i], ch[1]->*channelBiquads[i]);
        for (int k = 0; k < numStages; ++k)
        {
            const StageState& s0 = ch[0]->stages[static_cast<std::size_t> (k)];
            const StageState& s1 = ch[1]->stages[static_cast<std::size_t> (k)];
            curvePrev[k] = pairOf (s0.adaaPrev, s1.adaaPrev);
            curvePrimed[k][0] = s0.adaaPrimed;
            curvePrimed[k][1] = s1.adaaPrimed;
            prevDry[k] = pairOf (s0.prevDry, s1.prevDry);
        }
        const NoiseGate& g = e.gate;
        const auto bothLanes = [] (Pair& p, double v) noexcept { p = both (v); };
        forEachCoefficient (bothLanes, gateHighPass.coeffs, g.highPass);
        forEachCoefficient (bothLanes, gateLowPass.coeffs, g.lowPass);
        gateHighPass.state1 = pairOf (g.highPassState[0][0], g.highPassState[1][0]);
        gateHighPass.state2 = pairOf (g.highPassState[0][1], g.highPassState[1][1]);
        gateLowPass.state = pairOf (g.lowPassState[0], g.lowPassState[1]);
        curvePrev[powerAmpCurve] = pairOf (ch[0]->powerAmpPrev, ch[1]->powerAmpPrev);
        curvePrimed[powerAmpCurve][0] = ch[0]->powerAmpPrimed;
        curvePrimed[powerAmpCurve][1] = ch[1]->powerAmpPrimed;
    }

    // Back into the channel states: what processing changes (coefficients while ramping,
    // ramp counters, filter states, curve memories); targets and deltas never change.
    void scatter (AmpEngine& e) const noexcept
    {
        ChannelState* ch[2] { &e.channels[0], &e.channels[1] };
        smoothed.store (e);
        NoiseGate& g = e.gate;
        for (int c = 0; c < 2; ++c)
        {
            g.highPassState[c][0] = gateHighPass.state1[c];
            g.highPassState[c][1] = gateHighPass.state2[c];
            g.lowPassState[c] = gateLowPass.state[c];
        }
        for (int c = 0; c < 2; ++c)
        {
            for (int i = 0; i < firstOrderCount; ++i)
                scatterSection (firstOrderOf (*ch[c], i), firstOrders[i], firstOrderRamps[i], c);
            for (int i = 0; i < biquadCount; ++i)
                scatterSection (ch[c]->*channelBiquads[i], biquads[i], biquadRamps[i], c);
            for (int k = 0; k < numStages; ++k)
            {
                StageState& s = ch[c]->stages[static_cast<std::size_t> (k)];
                s.adaaPrev = curvePrev[k][c];
                s.adaaPrimed = curvePrimed[k][c];
                s.prevDry = prevDry[k][c];
            }
            ch[c]->powerAmpPrev = curvePrev[powerAmpCurve][c];
            ch[c]->powerAmpPrimed = curvePrimed[powerAmpCurve][c];
        }
    }

private:
    template <typename PairSection, typename Ramp, typename Section>
    void gatherSection (PairSection& m, Ramp& r, bool& passes, bool everyFrame, const Section& s0, const Section& s1) noexcept
    {
        const auto lanes = [] (Pair& p, double left, double right) noexcept { p = pairOf (left, right); };
        forEachCoefficient (lanes, m.coeffs, s0.coeffs, s1.coeffs);
        forEachState (lanes, m, s0, s1);
        r.remaining[0] = s0.rampRemaining;
        r.remaining[1] = s1.rampRemaining;
        passes = ! ONDRELIX_EXACT_MATH && passesThrough (s0) && passesThrough (s1);
        if (s0.rampRemaining > 0 || s1.rampRemaining > 0)
        {
            forEachCoefficient (lanes, r.target, s0.target, s1.target);
            forEachCoefficient (lanes, r.delta, s0.delta, s1.delta);
            if (everyFrame)
                longestRamp = std::max ({ longestRamp, s0.rampRemaining, s1.rampRemaining });
            else
                irregularRamp = true;
        }
    }

    // Whether a section passes its input through: no ramp, each zero equal to its pole,
    // b0 one and nothing stored.
    template <typename Section>
    static bool passesThrough (const Section& s) noexcept
    {
        bool passes = s.rampRemaining <= 0 && s.coeffs.b0 == 1.0 && s.coeffs.b1 == s.coeffs.a1;
        if constexpr (decltype (s.coeffs)::order == 2)
            passes = passes && s.coeffs.b2 == s.coeffs.a2;
        forEachState ([&passes] (double v) noexcept { passes = passes && v == 0.0; }, s);
        return passes;
    }

    template <typename Section, typename PairSection, typename Ramp>
    static void scatterSection (Section& s, const PairSection& m, const Ramp& r, int c) noexcept
    {
        const auto lane = [c] (double& v, const Pair& p) noexcept { v = p[c]; };
        forEachCoefficient (lane, s.coeffs, m.coeffs);
        forEachState (lane, s, m);
        s.rampRemaining = r.remaining[c];
    }
};

} // namespace
} // namespace ondrelix::chain
