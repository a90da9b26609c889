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

struct PairFirstOrder
{
    Pair a1, b0, b1, state;
};

struct PairBiquad
{
    Pair a1, a2, b0, b1, b2, state1, state2;
};

struct FirstOrderRamp
{
    Pair a1, b0, b1;    // targets
    Pair da1, db0, db1; // deltas
    std::int32_t remaining[2];
};

struct BiquadRamp
{
    Pair a1, a2, b0, b1, b2;
    Pair da1, da2, db0, db1, db2;
    std::int32_t remaining[2];
};

// One step of a coefficient ramp on each lane that is ramping, exactly as
// RampedFirstOrder::process and RampedBiquad::process take it.
template <int n>
inline void advanceRamp (Pair* const (&coeffs)[n], const Pair* const (&targets)[n], const Pair* const (&deltas)[n],
                  std::int32_t (&remaining)[2]) noexcept
{
    const bool go0 = remaining[0] > 0;
    const bool go1 = remaining[1] > 0;
    if (! (go0 || go1))
        return;
    const PairBits moving = laneMask (go0, go1);
    for (int i = 0; i < n; ++i)
        *coeffs[i] = select (moving, *coeffs[i] + *deltas[i], *coeffs[i]);
    if (go0)
        --remaining[0];
    if (go1)
        --remaining[1];
    const PairBits landing = laneMask (go0 && remaining[0] == 0, go1 && remaining[1] == 0);
    for (int i = 0; i < n; ++i)
        *coeffs[i] = select (landing, *targets[i], *coeffs[i]);
}

inline void advanceRamp (PairFirstOrder& s, FirstOrderRamp& r) noexcept
{
    advanceRamp<3> ({ &s.a1, &s.b0, &s.b1 }, { &r.a1, &r.b0, &r.b1 }, { &r.da1, &r.db0, &r.db1 }, r.remaining);
}

inline void advanceRamp (PairBiquad& s, BiquadRamp& r) noexcept
{
    advanceRamp<5> ({ &s.a1, &s.a2, &s.b0, &s.b1, &s.b2 }, { &r.a1, &r.a2, &r.b0, &r.b1, &r.b2 },
                    { &r.da1, &r.da2, &r.db0, &r.db1, &r.db2 }, r.remaining);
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
    // output is their input (up to the sign of a zero) and their state stays zero.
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
        {
            const RampedFirstOrder& s0 = firstOrderOf (*ch[0], i);
            const RampedFirstOrder& s1 = firstOrderOf (*ch[1], i);
            PairFirstOrder& m = firstOrders[i];
            m.a1 = pairOf (s0.coeffs.a1, s1.coeffs.a1);
            m.b0 = pairOf (s0.coeffs.b0, s1.coeffs.b0);
            m.b1 = pairOf (s0.coeffs.b1, s1.coeffs.b1);
            m.state = pairOf (s0.state, s1.state);
            FirstOrderRamp& r = firstOrderRamps[i];
            r.remaining[0] = s0.rampRemaining;
            r.remaining[1] = s1.rampRemaining;
            firstOrderPasses[i] = ! ONDRELIX_EXACT_MATH && passesThrough (s0, s1);
            if (s0.rampRemaining > 0 || s1.rampRemaining > 0)
            {
                r.a1 = pairOf (s0.target.a1, s1.target.a1);
                r.b0 = pairOf (s0.target.b0, s1.target.b0);
                r.b1 = pairOf (s0.target.b1, s1.target.b1);
                r.da1 = pairOf (s0.delta.a1, s1.delta.a1);
                r.db0 = pairOf (s0.delta.b0, s1.delta.b0);
                r.db1 = pairOf (s0.delta.b1, s1.delta.b1);
                if (stepsEveryFrame (i))
                    longestRamp = std::max ({ longestRamp, s0.rampRemaining, s1.rampRemaining });
                else
                    irregularRamp = true;
            }
        }
        for (int i = 0; i < biquadCount; ++i)
        {
            const RampedBiquad& s0 = ch[0]->*channelBiquads[i];
            const RampedBiquad& s1 = ch[1]->*channelBiquads[i];
            PairBiquad& m = biquads[i];
            m.a1 = pairOf (s0.coeffs.a1, s1.coeffs.a1);
            m.a2 = pairOf (s0.coeffs.a2, s1.coeffs.a2);
            m.b0 = pairOf (s0.coeffs.b0, s1.coeffs.b0);
            m.b1 = pairOf (s0.coeffs.b1, s1.coeffs.b1);
            m.b2 = pairOf (s0.coeffs.b2, s1.coeffs.b2);
            m.state1 = pairOf (s0.state1, s1.state1);
            m.state2 = pairOf (s0.state2, s1.state2);
            BiquadRamp& r = biquadRamps[i];
            r.remaining[0] = s0.rampRemaining;
            r.remaining[1] = s1.rampRemaining;
            biquadPasses[i] = ! ONDRELIX_EXACT_MATH && passesThrough (s0, s1);
            if (s0.rampRemaining > 0 || s1.rampRemaining > 0)
            {
                r.a1 = pairOf (s0.target.a1, s1.target.a1);
                r.a2 = pairOf (s0.target.a2, s1.target.a2);
                r.b0 = pairOf (s0.target.b0, s1.target.b0);
                r.b1 = pairOf (s0.target.b1, s1.target.b1);
                r.b2 = pairOf (s0.target.b2, s1.target.b2);
                r.da1 = pairOf (s0.delta.a1, s1.delta.a1);
                r.da2 = pairOf (s0.delta.a2, s1.delta.a2);
                r.db0 = pairOf (s0.delta.b0, s1.delta.b0);
                r.db1 = pairOf (s0.delta.b1, s1.delta.b1);
                r.db2 = pairOf (s0.delta.b2, s1.delta.b2);
                if (biquadStepsEveryFrame (i))
                    longestRamp = std::max ({ longestRamp, s0.rampRemaining, s1.rampRemaining });
                else
                    irregularRamp = true;
            }
        }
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
        gateHighPass = { both (g.highPass.a1), both (g.highPass.a2), both (g.highPass.b0), both (g.highPass.b1), both (g.highPass.b2),
                         pairOf (g.highPassState[0][0], g.highPassState[1][0]), pairOf (g.highPassState[0][1], g.highPassState[1][1]) };
        gateLowPass = { both (g.lowPass.a1), both (g.lowPass.b0), both (g.lowPass.b1), pairOf (g.lowPassState[0], g.lowPassState[1]) };
        curvePrev[powerAmpCurve] = pairOf (ch[0]->powerAmpPrev, ch[1]->powerAmpPrev);
        curvePrimed[powerAmpCurve][0] = ch[0]->powerAmpPrimed;
        curvePrimed[powerAmpCurve][1] = ch[1]->powerAmpPrimed;
    }

    // Whether both channels of a section pass their input through, as gathered.
    static bool passesThrough (const RampedFirstOrder& s0, const RampedFirstOrder& s1) noexcept
    {
        const auto one = [] (const RampedFirstOrder& s) noexcept
        { return s.rampRemaining <= 0 && s.coeffs.b0 == 1.0 && s.coeffs.b1 == s.coeffs.a1 && s.state == 0.0; };
        return one (s0) && one (s1);
    }

    static bool passesThrough (const RampedBiquad& s0, const RampedBiquad& s1) noexcept
    {
        const auto one = [] (const RampedBiquad& s) noexcept
        {
            return s.rampRemaining <= 0 && s.coeffs.b0 == 1.0 && s.coeffs.b1 == s.coeffs.a1 && s.coeffs.b2 == s.coeffs.a2
                   && s.state1 == 0.0 && s.state2 == 0.0;
        };
        return one (s0) && one (s1);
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
            {
                RampedFirstOrder& s = firstOrderOf (*ch[c], i);
                const PairFirstOrder& m = firstOrders[i];
                s.coeffs = { m.a1[c], m.b0[c], m.b1[c] };
                s.state = m.state[c];
                s.rampRemaining = firstOrderRamps[i].remaining[c];
            }
            for (int i = 0; i < biquadCount; ++i)
            {
                RampedBiquad& s = ch[c]->*channelBiquads[i];
                const PairBiquad& m = biquads[i];
                s.coeffs = { m.a1[c], m.a2[c], m.b0[c], m.b1[c], m.b2[c] };
                s.state1 = m.state1[c];
                s.state2 = m.state2[c];
                s.rampRemaining = biquadRamps[i].remaining[c];
            }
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
};

} // namespace ondrelix::chain
