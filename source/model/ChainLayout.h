#pragma once

// The chain's filter sections by number, as the stepping code reaches them (ChainState and
// ChainCoefficients alike), and the block's own copy of the coefficients: each one held as
// a pair of equal doubles, ready for the vector operation that filters both channels, with
// what the block may leave out. Private to the engine's processing source.

#include "AmpEngine.h"
#include "ChainMath.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <type_traits>

namespace ondrelix::chain
{
namespace
{

#define ONDRELIX_SECTION_ID(name, everyFrame) name,
#define ONDRELIX_SECTION_MEMBER(name, everyFrame) &Sections::name,
#define ONDRELIX_STAGE_SECTION_MEMBER(name, everyFrame) &Stage::name,
#define ONDRELIX_SECTION_EVERY_FRAME(name, everyFrame) everyFrame,

enum FirstOrderSection : int
{
    ONDRELIX_FIRST_ORDER_SECTIONS (ONDRELIX_SECTION_ID)
    channelFirstOrderCount
};

// The sections of each stage follow the others, stage by stage.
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

// The members of ChainCoefficients or ChainState in the order of the numbers above.
template <typename Sections>
struct SectionMembers
{
    using FirstOrder = typename Sections::FirstOrderSection;
    using Biquad = typename Sections::BiquadSection;
    using Stage = typename decltype (Sections::stages)::value_type;

    static constexpr FirstOrder Sections::*firstOrders[channelFirstOrderCount] { ONDRELIX_FIRST_ORDER_SECTIONS (ONDRELIX_SECTION_MEMBER) };
    static constexpr Biquad Sections::*biquads[biquadCount] { ONDRELIX_BIQUAD_SECTIONS (ONDRELIX_SECTION_MEMBER) };
    static constexpr FirstOrder Stage::*stageFirstOrders[stageSectionCount] { ONDRELIX_STAGE_SECTIONS (ONDRELIX_STAGE_SECTION_MEMBER) };
};

constexpr bool firstOrderEveryFrame[channelFirstOrderCount] { ONDRELIX_FIRST_ORDER_SECTIONS (ONDRELIX_SECTION_EVERY_FRAME) };
constexpr bool biquadEveryFrame[biquadCount] { ONDRELIX_BIQUAD_SECTIONS (ONDRELIX_SECTION_EVERY_FRAME) };

#undef ONDRELIX_SECTION_ID
#undef ONDRELIX_SECTION_MEMBER
#undef ONDRELIX_STAGE_SECTION_MEMBER
#undef ONDRELIX_SECTION_EVERY_FRAME

constexpr int stageFirstOrder (int stage, StageSection which) noexcept { return channelFirstOrderCount + stageSectionCount * stage + which; }

// A section by its number, as the stepping code names it.
struct FirstOrderStep
{
    int index;
};

struct BiquadStep
{
    int index;
};

constexpr bool stepsEveryFrame (FirstOrderStep f) noexcept { return f.index < channelFirstOrderCount && firstOrderEveryFrame[f.index]; }
constexpr bool stepsEveryFrame (BiquadStep b) noexcept { return biquadEveryFrame[b.index]; }

// Sections is ChainCoefficients or ChainState, const or not.
template <typename Sections>
inline auto& firstOrderOf (Sections& sections, int i) noexcept
{
    using Members = SectionMembers<std::remove_const_t<Sections>>;
    if (i < channelFirstOrderCount)
        return sections.*Members::firstOrders[i];
    const int inStages = i - channelFirstOrderCount;
    return sections.stages[static_cast<std::size_t> (inStages / stageSectionCount)].*Members::stageFirstOrders[inStages % stageSectionCount];
}

template <typename Sections>
inline auto& biquadOf (Sections& sections, int i) noexcept
{
    return sections.*SectionMembers<std::remove_const_t<Sections>>::biquads[i];
}

// The curve memories: stage 0 to 3, then the power amp.
inline constexpr int powerAmpCurve = numStages;

// A coefficient on both lanes: the engine's double spread, or the block's pair as it is.
inline Pair onBothLanes (double v) noexcept { return both (v); }
inline Pair onBothLanes (Pair p) noexcept { return p; }

// The engine's sections in place: its coefficients, each a double that serves both lanes,
// and its running state. Every section filters.
struct EngineSections
{
    ChainCoefficients& coefficients;
    ChainState& chain;
    const NoiseGate& gate;

    FirstOrderRamp& ramp (FirstOrderStep f) noexcept { return firstOrderOf (coefficients, f.index); }
    BiquadRamp& ramp (BiquadStep b) noexcept { return biquadOf (coefficients, b.index); }
    template <typename Section> auto& coeffs (Section which) noexcept { return ramp (which).coeffs; }
    template <typename Section> void advance (Section which) noexcept { ramp (which).advanceRamp(); }
    FirstOrderStateOf<Pair>& state (FirstOrderStep f) noexcept { return firstOrderOf (chain, f.index); }
    BiquadStateOf<Pair>& state (BiquadStep b) noexcept { return biquadOf (chain, b.index); }
    template <typename Section> static constexpr bool passes (Section) noexcept { return false; }
    Pair& curvePrev (int k) noexcept { return k == powerAmpCurve ? chain.powerAmpPrev : chain.stages[static_cast<std::size_t> (k)].adaaPrev; }
    bool (&curvePrimed (int k) noexcept)[2] { return k == powerAmpCurve ? chain.powerAmpPrimed : chain.stages[static_cast<std::size_t> (k)].adaaPrimed; }
    Pair& prevDry (int k) noexcept { return chain.stages[static_cast<std::size_t> (k)].prevDry; }
    const BiquadCoeffs& gateHighPass() const noexcept { return gate.highPass; }
    const FirstOrderCoeffs& gateLowPass() const noexcept { return gate.lowPass; }
};

// What a block needs of a ramp besides the coefficients in use.
template <typename Coeffs>
struct BlockRamp
{
    Coeffs target;
    Coeffs delta;
    std::int32_t rampRemaining;
};

// A section as a block lays it out: its coefficients as pairs of equal doubles beside its
// state, which are what each frame reads.
template <typename Coeffs, typename State>
struct BlockSection
{
    Coeffs coeffs;
    State lanes;
};

// A block's copy of the engine's sections: each coefficient as a pair of equal doubles (a
// pair in view of the compiler is taken from memory by the instruction that needs it,
// where a double would be spread over both lanes at each use) beside the state it filters,
// apart from the ramps. What the block changes goes back to the engine at its end; targets
// and deltas never change on the way.
struct BlockSections
{
    BlockSection<FirstOrderCoeffsOf<Pair>, FirstOrderStateOf<Pair>> firstOrders[firstOrderCount];
    BlockSection<BiquadCoeffsOf<Pair>, BiquadStateOf<Pair>> biquads[biquadCount];
    BlockRamp<FirstOrderCoeffsOf<Pair>> firstOrderRamps[firstOrderCount];
    BlockRamp<BiquadCoeffsOf<Pair>> biquadRamps[biquadCount];
    Pair curvePrevValues[numStages + 1];
    bool curvePrimedFlags[numStages + 1][2];
    Pair prevDryValues[numStages];
    BiquadCoeffsOf<Pair> gateHighPassPair;
    FirstOrderCoeffsOf<Pair> gateLowPassPair;
    // The longest ramp among the sections that step on every frame.
    std::int32_t longestRamp = 0;
    // A ramp pending in a section that steps only while its stage runs.
    bool irregularRamp = false;
    // Default build: sections that pass their input through unchanged for the whole block
    // (zero equal to pole, nothing stored, no ramp), which the block then leaves out: their
    // output is their input, and their state stays zero. This differs from filtering
    // beyond rounding only after a sample that is not finite (a left-out section stays
    // clear) and in the sign of a zero.
    bool firstOrderPassFlags[firstOrderCount] {};
    bool biquadPassFlags[biquadCount] {};

    auto& section (FirstOrderStep f) noexcept { return firstOrders[f.index]; }
    auto& section (BiquadStep b) noexcept { return biquads[b.index]; }
    auto& ramp (FirstOrderStep f) noexcept { return firstOrderRamps[f.index]; }
    auto& ramp (BiquadStep b) noexcept { return biquadRamps[b.index]; }
    bool passes (FirstOrderStep f) const noexcept { return firstOrderPassFlags[f.index]; }
    bool passes (BiquadStep b) const noexcept { return biquadPassFlags[b.index]; }
    template <typename Section> auto& coeffs (Section which) noexcept { return section (which).coeffs; }
    template <typename Section> auto& state (Section which) noexcept { return section (which).lanes; }
    template <typename Section> void advance (Section which) noexcept
    {
        auto& r = ramp (which);
        advanceRamp (section (which).coeffs, r.target, r.delta, r.rampRemaining);
    }
    Pair& curvePrev (int k) noexcept { return curvePrevValues[k]; }
    bool (&curvePrimed (int k) noexcept)[2] { return curvePrimedFlags[k]; }
    Pair& prevDry (int k) noexcept { return prevDryValues[k]; }
    const BiquadCoeffsOf<Pair>& gateHighPass() const noexcept { return gateHighPassPair; }
    const FirstOrderCoeffsOf<Pair>& gateLowPass() const noexcept { return gateLowPassPair; }

    void gather (const ChainCoefficients& coefficients, const ChainState& chain, const NoiseGate& gate) noexcept
    {
        longestRamp = 0;
        irregularRamp = false;
        for (int i = 0; i < firstOrderCount; ++i)
            gatherSection (firstOrders[i], firstOrderRamps[i], firstOrderPassFlags[i], stepsEveryFrame (FirstOrderStep { i }),
                           firstOrderOf (coefficients, i), firstOrderOf (chain, i));
        for (int i = 0; i < biquadCount; ++i)
            gatherSection (biquads[i], biquadRamps[i], biquadPassFlags[i], stepsEveryFrame (BiquadStep { i }), biquadOf (coefficients, i),
                           biquadOf (chain, i));
        forEachCoefficient (spread, gateHighPassPair, gate.highPass);
        forEachCoefficient (spread, gateLowPassPair, gate.lowPass);
        for (int k = 0; k < numStages; ++k)
        {
            const StageState& stage = chain.stages[static_cast<std::size_t> (k)];
            curvePrevValues[k] = stage.adaaPrev;
            std::copy (std::begin (stage.adaaPrimed), std::end (stage.adaaPrimed), curvePrimedFlags[k]);
            prevDryValues[k] = stage.prevDry;
        }
        curvePrevValues[powerAmpCurve] = chain.powerAmpPrev;
        std::copy (std::begin (chain.powerAmpPrimed), std::end (chain.powerAmpPrimed), curvePrimedFlags[powerAmpCurve]);
    }

    // Back into the engine: the states, and the ramps that ran, where they stand.
    void scatter (ChainCoefficients& coefficients, ChainState& chain) const noexcept
    {
        for (int i = 0; i < firstOrderCount; ++i)
            scatterSection (firstOrderOf (coefficients, i), firstOrderOf (chain, i), firstOrders[i], firstOrderRamps[i]);
        for (int i = 0; i < biquadCount; ++i)
            scatterSection (biquadOf (coefficients, i), biquadOf (chain, i), biquads[i], biquadRamps[i]);
        for (int k = 0; k < numStages; ++k)
        {
            StageState& stage = chain.stages[static_cast<std::size_t> (k)];
            stage.adaaPrev = curvePrevValues[k];
            std::copy (std::begin (curvePrimedFlags[k]), std::end (curvePrimedFlags[k]), stage.adaaPrimed);
            stage.prevDry = prevDryValues[k];
        }
        chain.powerAmpPrev = curvePrevValues[powerAmpCurve];
        std::copy (std::begin (curvePrimedFlags[powerAmpCurve]), std::end (curvePrimedFlags[powerAmpCurve]), chain.powerAmpPrimed);
    }

private:
    static void spread (Pair& p, double v) noexcept { p = both (v); }

    template <typename Section, typename Coeffs, typename Ramp, typename State>
    void gatherSection (Section& section, BlockRamp<Coeffs>& b, bool& passes, bool everyFrame, const Ramp& r, const State& s) noexcept
    {
        forEachCoefficient (spread, section.coeffs, r.coeffs);
        section.lanes = s;
        b.rampRemaining = r.rampRemaining;
        passes = ! ONDRELIX_EXACT_MATH && passesThrough (r, s);
        if (r.rampRemaining > 0)
        {
            forEachCoefficient (spread, b.target, r.target);
            forEachCoefficient (spread, b.delta, r.delta);
            if (everyFrame)
                longestRamp = std::max (longestRamp, r.rampRemaining);
            else
                irregularRamp = true;
        }
    }

    // Whether a section passes its input through: no ramp, each zero equal to its pole,
    // b0 one and nothing stored on either lane.
    template <typename Ramp, typename State>
    static bool passesThrough (const Ramp& r, const State& s) noexcept
    {
        bool passes = r.rampRemaining <= 0 && r.coeffs.b0 == 1.0 && r.coeffs.b1 == r.coeffs.a1;
        if constexpr (Ramp::order == 2)
            passes = passes && r.coeffs.b2 == r.coeffs.a2;
        forEachState ([&passes] (const Pair& v) noexcept { passes = passes && v[0] == 0.0 && v[1] == 0.0; }, s);
        return passes;
    }

    template <typename Ramp, typename State, typename Section, typename Coeffs>
    static void scatterSection (Ramp& r, State& s, const Section& section, const BlockRamp<Coeffs>& b) noexcept
    {
        s = section.lanes;
        if (r.rampRemaining <= 0)
            return;
        forEachCoefficient ([] (double& v, const Pair& p) noexcept { v = p[0]; }, r.coeffs, section.coeffs);
        r.rampRemaining = b.rampRemaining;
    }
};

} // namespace
} // namespace ondrelix::chain
