// The per-sample stereo chain: input, gate detector, input shaping, linked compressor,
// preamp stages with the fractional stage, post tone stack, power amp with sag and bias
// shift, output filters, level and gate. Audio thread only: no allocation, no lock.
//
// The two channels run side by side as a pair of doubles (ChainMath.h), and work that
// depends only on values unchanged since an earlier sample is taken from the engine's memo
// (ChainMemo.h) instead of being redone. With ONDRELIX_EXACT_MATH each channel goes
// through exactly the operations of a straightforward reading of the chain, in the same
// order, with the C math library, and the output is bit-identical to it.
//
// The default build rounds differently in a few places, each within a few units in the last
// place of the value concerned (FastChainTest holds the float output within 1e-6 of the
// straightforward chain; it stays within about one float step): the chain's own exp, 10^x
// and ln cosh (ChainMath.h, below one unit in the last place each); the anti-aliasing
// quotient taken as a product with 1 / d; runs of linear sections between two curves, and
// the fractional stage's dry path, taken as one multiply-add each (runLinear); the stage
// gains as powers of ten of their sums in dB; the sag and bias-shift gains followed by
// series between exact renewals (followEnvelopeGains); and, in blocks, sections that pass
// their input through unchanged left out (ChainMirror). Where these differ beyond rounding
// it is only after a non-finite sample, which the chain does not guard against anyway: a
// left-out section stays clear, and at no fractional share the mix is the dry path even
// where the straightforward chain's 0 times an infinite wet path gives NaN.
//
// One frame is written once, in three parts (runInput, runStages, runPowerAmp), over two
// ways of reaching the filter sections and curve memories: processSample works on the
// channel states in place; processBlock copies them into an interleaved pair layout for the
// block (ChainMirror) and back at its end, so that each section filters both channels with
// one set of vector operations, and overlaps the parts of neighbouring frames.

#include "AmpEngine.h"
#include "ChainMath.h"
#include "Clamp.h"
#include "ClipCurve.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <tuple>
#include <type_traits>
#include <utility>

namespace ondrelix
{

namespace
{
using chainmath::both;
using chainmath::Pair;
using chainmath::PairBits;
using chainmath::pairOf;
using chainmath::select;

// Keeps silence at -180 dB in the compressor's detector instead of minus infinity.
constexpr double compressorLevelFloor = 1e-9;

// Inputs closer than this take the curve at their midpoint (as clipCurveAdaa does).
constexpr double adaaMinStep = 1e-6;

// An envelope level at or below which 20 log10 (level) - thresholdDb cannot come out above
// 0, whatever the rounding of log10: the threshold's level lowered by one part in 1e9,
// about 9e-9 dB, far more than the rounding of the logarithm for any threshold of a few
// thousand dB. Beyond that, or for a threshold that is not a number, nothing is certain.
double quietLevelFor (double thresholdDb) noexcept
{
    if (! (std::fabs (thresholdDb) <= 1000.0))
        return -1.0;
    return std::pow (10.0, thresholdDb / 20.0) * (1.0 - 1e-9);
}

// One lane's worth of the pair functions.
double powerOfTen (double x) noexcept
{
#if ONDRELIX_EXACT_MATH
    return std::pow (10.0, x);
#else
    return chainmath::exp10Pair (both (x))[0];
#endif
}

double curveIntegral (double x, double share) noexcept
{
#if ONDRELIX_EXACT_MATH
    return clipCurveIntegral (x, share);
#else
    return chainmath::clipCurveIntegralPair (both (x), share)[0];
#endif
}

PairBits laneMask (bool left, bool right) noexcept
{
    return PairBits { left ? -1 : 0, right ? -1 : 0 };
}

// ---- The curve with first-order anti-aliasing, both channels --------------------------------

// The lane-by-lane form of curveAdaaPair for one lane, on that lane's memo entries.
struct LaneMemo
{
    double integralKey, integralShare, integralValue;
    double midpointKey, midpointShare, midpointValue;
};

inline double curveAdaaLane (double u, double prev, bool& primed, double share, LaneMemo& m) noexcept
{
    if (! primed)
    {
        primed = true;
        return clipCurve (u, share);
    }
    const double d = u - prev;
    if (std::fabs (d) > adaaMinStep)
    {
        const double atPrev = sameBits (m.integralKey, prev) && sameBits (m.integralShare, share) ? m.integralValue : curveIntegral (prev, share);
        const double atU = curveIntegral (u, share);
        m.integralKey = u;
        m.integralShare = share;
        m.integralValue = atU;
        return (atU - atPrev) / d;
    }
    const double mid = (u + prev) / 2.0;
    if (! (sameBits (m.midpointKey, mid) && sameBits (m.midpointShare, share)))
    {
        m.midpointKey = mid;
        m.midpointShare = share;
        m.midpointValue = clipCurve (mid, share);
    }
    return m.midpointValue;
}

// The lane-by-lane branch of curveAdaaPair (a lane unprimed, or the lanes on different
// branches, or a midpoint not seen before), out of the way of the common ones.
[[gnu::noinline]] Pair curveAdaaLanes (Pair u, Pair& prev, bool (&primed)[2], double share, CurveMemo& memo) noexcept
{
    LaneMemo m0 { memo.integral.key[0], memo.integral.key2[0], memo.integral.value[0],
                  memo.midpoint.key[0], memo.midpoint.key2[0], memo.midpoint.value[0] };
    LaneMemo m1 { memo.integral.key[1], memo.integral.key2[1], memo.integral.value[1],
                  memo.midpoint.key[1], memo.midpoint.key2[1], memo.midpoint.value[1] };
    const double y0 = curveAdaaLane (u[0], prev[0], primed[0], share, m0);
    const double y1 = curveAdaaLane (u[1], prev[1], primed[1], share, m1);
    memo.integral = { pairOf (m0.integralKey, m1.integralKey), pairOf (m0.integralShare, m1.integralShare),
                      pairOf (m0.integralValue, m1.integralValue) };
    memo.midpoint = { pairOf (m0.midpointKey, m1.midpointKey), pairOf (m0.midpointShare, m1.midpointShare),
                      pairOf (m0.midpointValue, m1.midpointValue) };
    prev = u;
    return pairOf (y0, y1);
}

// clipCurveAdaa on both lanes, with the memory (prev, primed) of one curve of each channel
// and the companions of that memory (CurveMemo). When both lanes are primed and move by
// more than the midpoint limit (nearly every sample of a signal), both antiderivatives
// are taken in one go and the one at the previous input is carried over from the sample
// that took it; when both stand still at a remembered midpoint (silence), the curve there
// is reused; otherwise each lane takes its own branch.
inline Pair curveAdaaPair (Pair u, Pair& prev, bool (&primed)[2], const chainmath::ClipShare& clipShare, CurveMemo& memo) noexcept
{
    const double share = clipShare.share;
    const Pair d = u - prev;
    const bool bothPrimed = primed[0] && primed[1];
    const int moved = chainmath::laneBits (chainmath::greater (chainmath::absolute (d), chainmath::detail::hot.adaaMinStep));

    if (bothPrimed && moved == 3)
    {
#if ! ONDRELIX_EXACT_MATH
        // The quotient is taken as a product with 1 / d, which is ready long before the
        // antiderivative is.
        const Pair inverse = chainmath::detail::hot.one / d;
#endif
        const Pair atU = chainmath::clipCurveIntegralPair (u, clipShare);
        const PairBits have = chainmath::sameBitsLanes (memo.integral.key, prev) & chainmath::sameBitsLanes (memo.integral.key2, clipShare.hardWeight);
        Pair atPrev = memo.integral.value;
        if (chainmath::laneBits (have) != 3)
            atPrev = select (have, atPrev, chainmath::clipCurveIntegralPair (prev, clipShare));
        memo.integral = { u, clipShare.hardWeight, atU };
        prev = u;
#if ONDRELIX_EXACT_MATH
        return (atU - atPrev) / d;
#else
        return (atU - atPrev) * inverse;
#endif
    }

    if (bothPrimed && moved == 0)
    {
        const Pair mid = (u + prev) / 2.0;
        const PairBits have = chainmath::sameBitsLanes (memo.midpoint.key, mid) & chainmath::sameBitsLanes (memo.midpoint.key2, clipShare.hardWeight);
        if (chainmath::laneBits (have) == 3)
        {
            prev = u;
            return memo.midpoint.value;
        }
    }

    return curveAdaaLanes (u, prev, primed, share, memo);
}

// The thirteen smoothed values, current and target side by side in order (one spare).
struct SmoothedValues
{
    static constexpr int count = numSmoothedParams + 1;
    alignas (16) double current[count];
    alignas (16) double target[count];

    void load (const AmpEngine& e) noexcept
    {
        for (int i = 0; i < numSmoothedParams; ++i)
        {
            current[i] = e.smoothed[static_cast<std::size_t> (i)].current;
            target[i] = e.smoothed[static_cast<std::size_t> (i)].target;
        }
        current[numSmoothedParams] = 0.0;
        target[numSmoothedParams] = 0.0;
    }

    void store (AmpEngine& e) const noexcept
    {
        for (int i = 0; i < numSmoothedParams; ++i)
            e.smoothed[static_cast<std::size_t> (i)].current = current[i];
    }

    // One step of every smoothed value, before any of them is read in the sample.
    void advance (double coeff) noexcept
    {
        for (int i = 0; i < count; ++i)
            current[i] = current[i] + (target[i] - current[i]) * coeff;
    }

    // Whether a step leaves every value as it is, bit for bit (at its target, or so close
    // that the step rounds away); then so does every later step.
    bool stillUnder (double coeff) const noexcept
    {
        for (int i = 0; i < count; ++i)
            if (! sameBits (current[i] + (target[i] - current[i]) * coeff, current[i]))
                return false;
        return true;
    }

    double operator[] (SmoothedIndex i) const noexcept { return current[static_cast<int> (i)]; }
};

// ---- The sections: names shared by both ways of reaching them ------------------------------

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

RampedFirstOrder& firstOrderOf (ChannelState& ch, int i) noexcept
{
    if (i < channelFirstOrderCount)
        return ch.*channelFirstOrders[i];
    const int inStages = i - channelFirstOrderCount;
    return ch.stages[static_cast<std::size_t> (inStages / stageSectionCount)].*stageFirstOrders[inStages % stageSectionCount];
}

// The curve memories: stage 0 to 3, then the power amp.
constexpr int powerAmpCurve = numStages;

// ---- Runs of linear sections ---------------------------------------------------------------

// Between two curves the chain is linear: sections, gains and offsets. Each step of such a
// run gives out = gain x + offset for its input x, where offset is what the step holds from
// earlier samples (a section's first state) and gain its b0 (after this sample's ramp
// step); then its state takes the input and the output. In the exact build a run is taken
// step by step, exactly as the sections' process takes it. The default build carries the
// run's gains and offsets forward first, out = (g_n ... g_1) x + (g_n (... (g_2 o_1 + o_2)
// ...) + o_n), which needs nothing of x, so that the next curve waits for one multiply-add
// after the last one instead of one per step; each step's output is then taken the same
// way, for its state. The two round differently, within a few units in the last place.
// out = gain x + offset: a step of its own (a gain and an offset), and what any step of a
// run gives for this sample.
struct Affine
{
    Pair gain;
    Pair offset;
};

struct FirstOrderStep
{
    int index;
};

struct BiquadStep
{
    int index;
};

template <typename Sections>
Affine prepareStep (Sections&, const Affine& a) noexcept
{
    return a;
}

template <typename Sections>
Affine prepareStep (Sections& s, const FirstOrderStep& f) noexcept
{
    return s.prepareFirstOrder (f.index);
}

template <typename Sections>
Affine prepareStep (Sections& s, const BiquadStep& b) noexcept
{
    return s.prepareBiquad (b.index);
}

template <typename Sections>
void finishStep (Sections&, const Affine&, Pair, Pair) noexcept
{
}

template <typename Sections>
void finishStep (Sections& s, const FirstOrderStep& f, Pair in, Pair out) noexcept
{
    s.finishFirstOrder (f.index, in, out);
}

template <typename Sections>
void finishStep (Sections& s, const BiquadStep& b, Pair in, Pair out) noexcept
{
    s.finishBiquad (b.index, in, out);
}

template <typename Sections, typename Steps, std::size_t... I>
Pair runLinear (Sections& sections, Pair x, const Steps& steps, std::index_sequence<I...>) noexcept
{
    constexpr std::size_t n = sizeof... (I);
    const Affine parts[n] { prepareStep (sections, std::get<I> (steps))... };
    Pair in = x;
#if ONDRELIX_EXACT_MATH
    (
        [&] {
            const Pair out = parts[I].gain * in + parts[I].offset;
            finishStep (sections, std::get<I> (steps), in, out);
            in = out;
        }(),
        ...);
#else
    Pair gains[n], offsets[n];
    gains[0] = parts[0].gain;
    offsets[0] = parts[0].offset;
    ((I > 0 ? (gains[I] = parts[I].gain * gains[I - 1], offsets[I] = parts[I].gain * offsets[I - 1] + parts[I].offset) : Pair {}), ...);
    (
        [&] {
            const Pair out = gains[I] * x + offsets[I];
            finishStep (sections, std::get<I> (steps), in, out);
            in = out;
        }(),
        ...);
#endif
    return in;
}

// x through the steps in order.
template <typename Sections, typename... Steps>
Pair runLinear (Sections& sections, Pair x, const Steps&... steps) noexcept
{
    return runLinear (sections, x, std::forward_as_tuple (steps...), std::index_sequence_for<Steps...> {});
}

// A coefficient ramp's step on one channel's section, as RampedFirstOrder::process and
// RampedBiquad::process take it before they filter.
template <typename Section>
void advanceRamp (Section& s) noexcept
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
struct DirectSections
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

// ---- The block layout: every section of both channels as pairs -------------------------------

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
void advanceRamp (Pair* const (&coeffs)[n], const Pair* const (&targets)[n], const Pair* const (&deltas)[n],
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

void advanceRamp (PairFirstOrder& s, FirstOrderRamp& r) noexcept
{
    advanceRamp<3> ({ &s.a1, &s.b0, &s.b1 }, { &r.a1, &r.b0, &r.b1 }, { &r.da1, &r.db0, &r.db1 }, r.remaining);
}

void advanceRamp (PairBiquad& s, BiquadRamp& r) noexcept
{
    advanceRamp<5> ({ &s.a1, &s.a2, &s.b0, &s.b1, &s.b2 }, { &r.a1, &r.a2, &r.b0, &r.b1, &r.b2 },
                    { &r.da1, &r.da2, &r.db0, &r.db1, &r.db2 }, r.remaining);
}

// Whether a ramp may run on either lane (a negative count runs none; advanceRamp sorts it).
inline bool mayRamp (const std::int32_t (&remaining)[2]) noexcept { return (remaining[0] | remaining[1]) != 0; }

struct ChainMirror
{
    PairFirstOrder firstOrders[firstOrderCount];
    PairBiquad biquads[biquadCount];
    FirstOrderRamp firstOrderRamps[firstOrderCount];
    BiquadRamp biquadRamps[biquadCount];
    Pair curvePrev[numStages + 1];
    bool curvePrimed[numStages + 1][2];
    Pair prevDry[numStages];
    SmoothedValues smoothed;
    // The gate detector's filter states, both channels side by side, and its coefficients.
    Pair gateHighPass1, gateHighPass2, gateLowPass;
    Pair gateHpB0, gateHpB1, gateHpB2, gateHpA1, gateHpA2, gateLpB0, gateLpB1, gateLpA1;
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
        gateHighPass1 = pairOf (g.highPassState[0][0], g.highPassState[1][0]);
        gateHighPass2 = pairOf (g.highPassState[0][1], g.highPassState[1][1]);
        gateLowPass = pairOf (g.lowPassState[0], g.lowPassState[1]);
        gateHpB0 = both (g.highPass.b0);
        gateHpB1 = both (g.highPass.b1);
        gateHpB2 = both (g.highPass.b2);
        gateHpA1 = both (g.highPass.a1);
        gateHpA2 = both (g.highPass.a2);
        gateLpB0 = both (g.lowPass.b0);
        gateLpB1 = both (g.lowPass.b1);
        gateLpA1 = both (g.lowPass.a1);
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
            g.highPassState[c][0] = gateHighPass1[c];
            g.highPassState[c][1] = gateHighPass2[c];
            g.lowPassState[c] = gateLowPass[c];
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
struct MirrorSections
{
    static constexpr bool everyFrameRamps = Ramps == RampScope::all;
    static constexpr bool irregularRamps = Ramps != RampScope::none;

    ChainMirror& m;

    SmoothedValues& smoothed() noexcept { return m.smoothed; }
    void smoothedDone() noexcept {}
    bool smoothingStill() const noexcept { return m.smoothingStill; }

    // NoiseGate::process with the detector filters of both channels side by side.
    void gate (NoiseGate& g, Pair x) noexcept
    {
        const Pair y = m.gateHpB0 * x + m.gateHighPass1;
        m.gateHighPass1 = m.gateHpB1 * x - m.gateHpA1 * y + m.gateHighPass2;
        m.gateHighPass2 = m.gateHpB2 * x - m.gateHpA2 * y;
        const Pair o = m.gateLpB0 * y + m.gateLowPass;
        m.gateLowPass = m.gateLpB1 * y - m.gateLpA1 * o;
        g.followLevel (std::max (std::abs (o[0]), std::abs (o[1])));
    }

    template <int i>
    Pair firstOrder (Pair x) noexcept { return stepFirstOrder<everyFrameRamps> (i, x); }

    template <int i>
    Pair biquad (Pair x) noexcept
    {
        if (m.biquadPasses[i])
            return x;
        PairBiquad& s = m.biquads[i];
        if constexpr (biquadStepsEveryFrame (i) ? everyFrameRamps : irregularRamps)
        {
            BiquadRamp& r = m.biquadRamps[i];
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
        if (m.firstOrderPasses[i])
            return { both (1.0), both (0.0) };
        PairFirstOrder& s = m.firstOrders[i];
        if (stepsEveryFrame (i) ? everyFrameRamps : irregularRamps)
        {
            FirstOrderRamp& r = m.firstOrderRamps[i];
            if (mayRamp (r.remaining))
                advanceRamp (s, r);
        }
        return { s.b0, s.state };
    }

    void finishFirstOrder (int i, Pair in, Pair out) noexcept
    {
        if (m.firstOrderPasses[i])
            return;
        PairFirstOrder& s = m.firstOrders[i];
        s.state = s.b1 * in - s.a1 * out;
    }

    Affine prepareBiquad (int i) noexcept
    {
        if (m.biquadPasses[i])
            return { both (1.0), both (0.0) };
        PairBiquad& s = m.biquads[i];
        if (biquadStepsEveryFrame (i) ? everyFrameRamps : irregularRamps)
        {
            BiquadRamp& r = m.biquadRamps[i];
            if (mayRamp (r.remaining))
                advanceRamp (s, r);
        }
        return { s.b0, s.state1 };
    }

    void finishBiquad (int i, Pair in, Pair out) noexcept
    {
        if (m.biquadPasses[i])
            return;
        PairBiquad& s = m.biquads[i];
        s.state1 = s.b1 * in - s.a1 * out + s.state2;
        s.state2 = s.b2 * in - s.a2 * out;
    }

    Pair curve (int k, Pair u, const chainmath::ClipShare& share, CurveMemo& memo) noexcept
    {
        return curveAdaaPair (u, m.curvePrev[k], m.curvePrimed[k], share, memo);
    }

    Pair prevDry (int k) const noexcept { return m.prevDry[k]; }
    void setPrevDry (int k, Pair v) noexcept { m.prevDry[k] = v; }

private:
    template <bool WithRamp>
    Pair stepFirstOrder (int i, Pair x) noexcept
    {
        if (m.firstOrderPasses[i])
            return x;
        PairFirstOrder& s = m.firstOrders[i];
        if constexpr (WithRamp)
        {
            FirstOrderRamp& r = m.firstOrderRamps[i];
            if (mayRamp (r.remaining))
                advanceRamp (s, r);
        }
        const Pair y = s.b0 * x + s.state;
        s.state = s.b1 * x - s.a1 * y;
        return y;
    }
};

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
constexpr int envelopeRenewal = 64;


void followEnvelopeGains (AmpEngine& e, ChainMemo& memo, double excess, double sagDepth, double biasDepth, bool sagIdle,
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

// ---- One frame ------------------------------------------------------------------------------

// A frame in two parts: everything up to the sag and bias-shift gains (which the next frame
// waits for), then the power-amp curve and the output sections (which nothing waits for).
// What the second part takes from the first:
struct PowerAmpInput
{
    Pair u;                  // the power-amp curve's input
    double curveAtPowerBias; // the curve at the power-amp bias
    double levelGain;
    double outputGain;
    double gateGain;         // the gate's factor as this frame's gate step left it
};

// What the stages take from the frame's input part: the input after the compressor, the
// frame's smoothed values that the rest of the frame reads, and the gate's factor.
struct StageInput
{
    Pair x;
    double gateGain;
    const double* smoothed; // the frame's smoothed values, in the order of SmoothedIndex

    double operator[] (SmoothedIndex i) const noexcept { return smoothed[static_cast<int> (i)]; }
};

// Room for a frame's smoothed values while the next frame's input part moves them on.
using SmoothedCopy = double[SmoothedValues::count];

// Smoothing, input gain, gate detector, input shaping, compressor: nothing here waits on an
// earlier frame's stages.
template <typename Sections>
inline StageInput runInput (AmpEngine& e, Sections& sections, double left, double right, SmoothedCopy& copy) noexcept
{
    ChainMemo& memo = e.memo;

    // ---- Preamp ------------------------------------------------------------------------

    // 1. Every smoothed value advances once before any of them is read.
    SmoothedValues& smoothed = sections.smoothed();
    if (! sections.smoothingStill())
    {
        smoothed.advance (e.smoothingCoeff);
        sections.smoothedDone();
    }

    const double inputGain = smoothed[SmoothedIndex::inputGain];
    const double boostGain = smoothed[SmoothedIndex::boostGain];

    // 2. Input gain.
    Pair x = pairOf (left, right) * inputGain;

    // 3. The gate listens to the input level; its gain is applied at the very end.
    sections.gate (e.gate, x);

    // 4. Input shaping.
    x = sections.template firstOrder<tiltB> (x);
    x = sections.template firstOrder<tiltA> (x);
    x = x * boostGain;
    x = sections.template firstOrder<tight1> (x);
    x = sections.template firstOrder<tight2> (x);
    x = sections.template biquad<midHump> (x);
    x = sections.template firstOrder<bright> (x);

    // 5. Linked feed-forward compressor; a level equal to the envelope takes the release.
    {
        const double d = std::max (std::fabs (x[0]), std::fabs (x[1]));
        const double coeff = d > e.compEnvelope ? e.compAttackCoeff : e.compReleaseCoeff;
        e.compEnvelope = e.compEnvelope + (d - e.compEnvelope) * coeff;
        const double level = e.compEnvelope + compressorLevelFloor;
        if (! memo.compQuietLevel.holds (e.settings.compThresholdDb))
        {
            memo.compQuietLevel.key = e.settings.compThresholdDb;
            memo.compQuietLevel.value = quietLevelFor (e.settings.compThresholdDb);
        }
        double reduction = 0.0;
        if (! (level <= memo.compQuietLevel.value))
        {
            const double over = 20.0 * std::log10 (level) - e.settings.compThresholdDb;
            reduction = over > 0.0 ? -(1.0 - 1.0 / e.settings.compRatio) * over : 0.0;
        }
        const double exponent = 0.05 * (reduction + e.compMakeupDb);
        if (! memo.compGain.holds (exponent))
            memo.compGain = { exponent, powerOfTen (exponent) };
        x = x * memo.compGain.value;
    }

    const double gateGain = e.gateEnabled ? e.gate.gain : 1.0;
    if (sections.smoothingStill())
        return { x, gateGain, smoothed.current };
    std::copy (std::begin (smoothed.current), std::end (smoothed.current), std::begin (copy));
    return { x, gateGain, copy };
}

// The stages, the post tone stack and drive, the sag and bias shift.
template <typename Sections>
inline PowerAmpInput runStages (AmpEngine& e, Sections& sections, const StageInput& in) noexcept
{
    ChainMemo& memo = e.memo;
    Pair x = in.x;
    const double stageCount = in[SmoothedIndex::stageCount];
    const double stageBaseDb = in[SmoothedIndex::stageBaseDb];
    const double stageTilt = in[SmoothedIndex::stageTilt];
    const double clipShare = in[SmoothedIndex::clipShare];
    const double stageBias = in[SmoothedIndex::stageBias];
    const double sagAmount = in[SmoothedIndex::sagAmount];
    const double powerAmpDrive = in[SmoothedIndex::powerAmpDrive];
    const double powerAmpBias = in[SmoothedIndex::powerAmpBias];
    const double biasShiftAmount = in[SmoothedIndex::biasShiftAmount];

    // 6. Stage set-up, shared by both channels.
    if (! (sameBits (memo.stageCountKey, stageCount) && sameBits (memo.stageBaseKey, stageBaseDb)
           && sameBits (memo.stageTiltKey, stageTilt)))
    {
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
    const int full = memo.stageFull;
    const double frac = memo.stageFrac;

    const double share = clipShare;
    const double bias = stageBias;
    if (! memo.curveAtBias.holds (bias, share))
        memo.curveAtBias = { bias, share, clipCurve (bias, share) };
    const double curveAtBias = memo.curveAtBias.value;

    // The sag as the previous sample's power amp left it.
    if (! memo.sagRoot.holds (e.sagGain))
        memo.sagRoot = { e.sagGain, std::sqrt (e.sagGain) };
    const double sagRoot = memo.sagRoot.value;

    // 7. Stages: u = x * gain + bias, the curve less its value at the bias (which keeps
    // silence at zero behind the asymmetric curve), the coupling high-pass and the
    // interstage low-pass; after the first stage the share of the tone stack placed there.
    // Each run of linear steps from one curve to the next is taken as one (runLinear).
    // (The curve's value at the bias is taken off before a run, so that silence stays
    // exactly zero through it.)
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
    Pair wetIn {};
    const auto wetPath = [&] () noexcept
    {
        return runLinear (sections, sections.curve (full, wetIn, stageShare, memo.stages[full]) - curveAtBias,
                          FirstOrderStep { stageFirstOrder (full, couplingHighPass) }, FirstOrderStep { stageFirstOrder (full, interstageLowPass) });
    };
    [[maybe_unused]] bool wetLater = false;
    if (full < numStages)
    {
        const Pair p = sections.prevDry (full);
#if ONDRELIX_EXACT_MATH
        const Pair dry = x + frac * ((p + x) / 2.0 - x);
#else
        // The same line through x and p, with one multiply-add after x.
        const Pair dry = x * (1.0 - 0.5 * frac) + (0.5 * frac) * p;
#endif
        sections.setPrevDry (full, x);
        wetIn = x * memo.fractionalGain + bias;
#if ! ONDRELIX_EXACT_MATH
        // With no fractional share the mix is the dry path alone (for a finite wet path),
        // and the dry path x + 0 p is x (but for the sign of a zero); the stage's curve and
        // filters then run after the sag, for their state only, so that what the next
        // sample waits for comes first.
        if (__builtin_expect (frac == 0.0, 1))
            wetLater = true;
        else
#endif
        {
            x = (1.0 - frac) * dry + frac * wetPath();
        }
    }

    // ---- Power amp and output ------------------------------------------------------------

    // 1. The share of the tone stack after the last stage, presence, drive (adding -0 keeps
    // every product as it is, a zero's sign included).
    x = runLinear (sections, x, BiquadStep { postBass }, BiquadStep { postMid }, BiquadStep { postTreble },
                   FirstOrderStep { presence }, Affine { both (powerAmpDrive), both (-0.0) });

    // 2. Linked detector for sag and bias shift.
    const double d = std::max (std::fabs (x[0]), std::fabs (x[1]));

    // 3. and 4. Sag, which sets in only once the drive envelope exceeds 1, towards -12 dB
    // at full amount; bias shift, which acts from any level, towards -6 dB.
    e.sagEnvelope = e.sagEnvelope + (d - e.sagEnvelope) * (d > e.sagEnvelope ? e.sagAttackCoeff : e.sagReleaseCoeff);
    e.biasShiftEnvelope = e.biasShiftEnvelope
                          + (d - e.biasShiftEnvelope) * (d > e.biasShiftEnvelope ? e.biasShiftAttackCoeff : e.biasShiftReleaseCoeff);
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

#if ! ONDRELIX_EXACT_MATH
    if (wetLater)
        wetPath();
#endif

    // 5. Power-amp set-up.
    const double pb = powerAmpBias;
    if (! memo.powerAmpCurveAtBias.holds (pb))
        memo.powerAmpCurveAtBias = { pb, clipCurve (pb, 0.0) };
    const double curveAtPowerBias = memo.powerAmpCurveAtBias.value;

    return { x * e.sagGain * e.biasShiftGain + pb, curveAtPowerBias, in[SmoothedIndex::levelGain], in[SmoothedIndex::outputGain],
             in.gateGain };
}

// 6. Power-amp curve, post filters, level, output low-pass, output level, gate.
template <typename Sections>
inline Pair runPowerAmp (AmpEngine& e, Sections& sections, const PowerAmpInput& in) noexcept
{
    const chainmath::ClipShare tanhOnly (0.0);
    Pair y = sections.curve (powerAmpCurve, in.u, tanhOnly, e.memo.powerAmp) - in.curveAtPowerBias;
    y = sections.template firstOrder<dcBlocker> (y);
    y = sections.template biquad<lowResonance> (y);
    y = sections.template firstOrder<highLift> (y);
    y = y * in.levelGain;
    y = sections.template firstOrder<outputOnePole> (y);
    y = sections.template biquad<outputLowPass1> (y);
    y = sections.template biquad<outputLowPass2> (y);
    return in.outputGain * y * in.gateGain;
}

template <typename Sections>
inline void runFrame (AmpEngine& e, Sections& sections, double& left, double& right) noexcept
{
    SmoothedCopy copy;
    const Pair out = runPowerAmp (e, sections, runStages (e, sections, runInput (e, sections, left, right, copy)));
    left = out[0];
    right = out[1];
}

// Frames of a block through the pair layout. Sample is double or float; without a right
// input the left one feeds both paths, and without a right output its result is dropped.
template <typename Sample>
void runBlock (AmpEngine& e, Sample* left, Sample* right, bool rightIsInput, int numFrames) noexcept
{
    if (numFrames <= 0)
        return;

    ChainMirror mirror;
    mirror.gather (e);

    // The frames overlap in the order of their parts: frame i + 1's input part, frame i's
    // stages, frame i - 1's power amp and output. Each part takes the same steps on the same
    // values as in frame order (none reads or writes what another of them does), but the
    // stages, on which the next frame waits through the sag, reach the processor with the
    // independent work of its neighbours around them instead of behind it.
    SmoothedCopy copies[2];
    const auto input = [&] (auto& sections, int i) noexcept
    {
        const double l = static_cast<double> (left[i]);
        return runInput (e, sections, l, rightIsInput ? static_cast<double> (right[i]) : l, copies[i & 1]);
    };
    const auto powerAmp = [&] (auto& sections, int i, const PowerAmpInput& in) noexcept
    {
        const Pair out = runPowerAmp (e, sections, in);
        left[i] = static_cast<Sample> (out[0]);
        if (right != nullptr)
            right[i] = static_cast<Sample> (out[1]);
    };
    const auto frames = [&] (auto& sections, int from, int to) noexcept
    {
        if (from >= to)
            return;
        StageInput next = input (sections, from);
        PowerAmpInput pending {};
        for (int i = from; i < to; ++i)
        {
            const StageInput current = next;
            if (i + 1 < to)
                next = input (sections, i + 1);
            const PowerAmpInput stagesDone = runStages (e, sections, current);
            if (i > from)
                powerAmp (sections, i - 1, pending);
            pending = stagesDone;
        }
        powerAmp (sections, to - 1, pending);
    };

    // Ramps only count down, so after the longest one no section ramps any more.
    const int rampFrames = std::min (numFrames, static_cast<int> (mirror.longestRamp));
    MirrorSections<RampScope::all> ramping { mirror };
    frames (ramping, 0, rampFrames);
    if (mirror.irregularRamp)
    {
        MirrorSections<RampScope::irregular> stagesRamping { mirror };
        frames (stagesRamping, rampFrames, numFrames);
    }
    else
    {
        MirrorSections<RampScope::none> settled { mirror };
        frames (settled, rampFrames, numFrames);
    }

    mirror.scatter (e);
}
} // namespace

void AmpEngine::processSample (double& left, double& right) noexcept
{
    DirectSections sections { *this, channels[0], channels[1] };
    runFrame (*this, sections, left, right);
}

void AmpEngine::processBlock (double* left, double* right, int numFrames) noexcept
{
    runBlock (*this, left, right, true, numFrames);
}

void AmpEngine::processBlock (float* left, float* right, bool rightIsInput, int numFrames) noexcept
{
    runBlock (*this, left, right, rightIsInput && right != nullptr, numFrames);
}

} // namespace ondrelix
