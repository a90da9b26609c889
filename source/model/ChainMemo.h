#pragma once

// Per-sample work of the chain that depends only on values which did not change since an
// earlier sample: each entry keeps the exact inputs it was computed from, compared bit for
// bit, so reusing it gives the very bits a recomputation would. Nothing here is a setting;
// the chain fills and reads it, and anything may overwrite the engine's members meanwhile
// (a reset, a coefficient update, a test) without making an entry stale.

#include "ChainMath.h"

#include <cstdint>
#include <cstring>
#include <limits>

namespace ondrelix
{

// No arithmetic result is a signalling NaN, so a key holding one never matches.
inline constexpr double memoNoKey = std::numeric_limits<double>::signaling_NaN();

inline bool sameBits (double a, double b) noexcept
{
    std::uint64_t x, y;
    std::memcpy (&x, &a, sizeof x);
    std::memcpy (&y, &b, sizeof y);
    return x == y;
}

// One remembered value of a function of one double.
struct ValueByKey
{
    double key = memoNoKey;
    double value = 0.0;

    bool holds (double k) const noexcept { return sameBits (key, k); }
};

// One remembered value of a function of two doubles.
struct ValueByTwoKeys
{
    double key = memoNoKey;
    double key2 = memoNoKey;
    double value = 0.0;

    bool holds (double k, double k2) const noexcept { return sameBits (key, k) && sameBits (key2, k2); }
};

// A function of two doubles remembered for each channel (lane 0 left, lane 1 right).
struct PairByTwoKeys
{
    chainmath::Pair key { memoNoKey, memoNoKey };
    chainmath::Pair key2 { memoNoKey, memoNoKey };
    chainmath::Pair value { 0.0, 0.0 };
};

// The companions of a curve memory (one stage of both channels, or both power amps): the
// antiderivative at the last input where it was taken, which is the next sample's previous
// input as long as the clip share stays put, and the curve at the last midpoint.
struct CurveMemo
{
    PairByTwoKeys integral;
    PairByTwoKeys midpoint;
};

struct ChainMemo
{
    // Compressor: the threshold it was derived for, and an envelope level at or below which
    // the level is under the threshold for certain (no log10 needed).
    ValueByKey compQuietLevel;
    ValueByKey compGain; // 10^x by exponent x

    // Stage set-up, by stageCount, stageBaseDb and stageTilt.
    double stageCountKey = memoNoKey;
    double stageBaseKey = memoNoKey;
    double stageTiltKey = memoNoKey;
    int stageFull = 0; // full stages
    double stageFrac = 0.0;
    double stageGain[4] {};
    double fractionalGain = 0.0; // stageGain[stageFull] ^ stageFrac, while stageFull < 4

    ValueByTwoKeys curveAtBias;    // by bias and clip share
    ValueByKey sagRoot;        // by sag gain
    ValueByKey sagDecay;       // exp (-0.25 x) by the envelope's excess x over 1
    ValueByKey sagGain;        // 10^x by exponent x
    ValueByKey biasShiftDecay; // exp (-x) by the envelope x
    ValueByKey biasShiftGain;  // 10^x by exponent x
    ValueByKey powerAmpCurveAtBias;

    // Default build: the sag and bias-shift gains followed from sample to sample by short
    // series (lane 0 the sag: its excess over 1, its decay e^(-x/4), the square root of its
    // gain; lane 1 the bias shift: its envelope x, e^(-x), its gain), renewed exactly when
    // a step is large, when a depth moves, and every envelopeRenewal samples.
    chainmath::Pair envelopeInput { memoNoKey, memoNoKey };
    chainmath::Pair envelopeDecay { 0.0, 0.0 };
    chainmath::Pair envelopeValue { 0.0, 0.0 };
    chainmath::Pair envelopeDepth { memoNoKey, memoNoKey };
    int envelopeSteps = 0;

    CurveMemo stages[4];
    CurveMemo powerAmp;
};

} // namespace ondrelix
