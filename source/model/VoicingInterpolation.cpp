// The voicing at any position on the gain path, from the path's points.

#include "VoicingInterpolation.h"

#include "GainPath.h"

#include <cmath>
#include <cstddef>

namespace ondrelix
{

namespace
{
// How far extrapolation may continue the path beyond either end, in positions.
constexpr double extrapolationReach = 3.0;

// Frequencies and times: equal steps in ratio.
inline void blendGeometric (double& out, double a, double b, double t) noexcept
{
    out = std::pow (b / a, t) * a;
}

// Levels, amounts, counts and bandwidths: equal steps in value.
inline void blendLinear (double& out, double a, double b, double t) noexcept
{
    out = (b - a) * t + a;
}
} // namespace

// Runs on the audio thread: reads the finished path only, allocates nothing.
AmpVoicing voicingAt (double position, bool extrapolate)
{
    const std::vector<PathPoint>& path = gainPath();
    const std::size_t n = path.size();
    const double first = path.front().position;
    const double last = path.back().position;

    double lo = first;
    double hi = last;

    if (extrapolate)
    {
        lo = first - extrapolationReach;
        hi = last + extrapolationReach;
    }

    double x = position;

    if (lo > x)
        x = lo;

    if (hi < x)
        x = hi;

    // Beyond an end the outer segment spans two steps of the path, so the extrapolated
    // slope follows the broader trend rather than the last step alone.
    std::size_t i = 0;
    std::size_t j = 1;

    if (n >= 3 && x < first)
    {
        i = 0;
        j = 2;
    }
    else if (n >= 3 && x > last)
    {
        i = n - 3;
        j = n - 1;
    }
    else
    {
        i = 0;

        while (i < n - 2 && x >= path[i + 1].position)
            ++i;

        j = i + 1;
    }

    double t = (x - path[i].position) / (path[j].position - path[i].position);

    if (! extrapolate)
    {
        if (0.0 > t)
            t = 0.0;

        if (1.0 < t)
            t = 1.0;
    }

    const AmpVoicing& a = path[i].voicing;
    const AmpVoicing& b = path[j].voicing;

    // The gate settings and the normalisation flag come from point i with this copy.
    AmpVoicing v = a;

    blendGeometric (v.tightFreq,             a.tightFreq,             b.tightFreq,             t);
    blendGeometric (v.midHumpFreq,           a.midHumpFreq,           b.midHumpFreq,           t);
    blendGeometric (v.brightFreq,            a.brightFreq,            b.brightFreq,            t);
    blendGeometric (v.compAttackMs,          a.compAttackMs,          b.compAttackMs,          t);
    blendGeometric (v.compReleaseMs,         a.compReleaseMs,         b.compReleaseMs,         t);
    blendGeometric (v.couplingHighPassFreq,  a.couplingHighPassFreq,  b.couplingHighPassFreq,  t);
    blendGeometric (v.interstageLowPassFreq, a.interstageLowPassFreq, b.interstageLowPassFreq, t);
    blendGeometric (v.bassFreq,              a.bassFreq,              b.bassFreq,              t);
    blendGeometric (v.midFreq,               a.midFreq,               b.midFreq,               t);
    blendGeometric (v.trebleFreq,            a.trebleFreq,            b.trebleFreq,            t);
    blendGeometric (v.sagRecoveryMs,         a.sagRecoveryMs,         b.sagRecoveryMs,         t);
    blendGeometric (v.outputLowPassFreq,     a.outputLowPassFreq,     b.outputLowPassFreq,     t);

    blendLinear (v.inputGainDb,      a.inputGainDb,      b.inputGainDb,      t);
    blendLinear (v.tiltDb,           a.tiltDb,           b.tiltDb,           t);
    blendLinear (v.tightDepthDb,     a.tightDepthDb,     b.tightDepthDb,     t);
    blendLinear (v.tightSlope,       a.tightSlope,       b.tightSlope,       t);
    blendLinear (v.midHumpGainDb,    a.midHumpGainDb,    b.midHumpGainDb,    t);
    blendLinear (v.midHumpBandwidth, a.midHumpBandwidth, b.midHumpBandwidth, t);
    blendLinear (v.brightGainDb,     a.brightGainDb,     b.brightGainDb,     t);
    blendLinear (v.boostDb,          a.boostDb,          b.boostDb,          t);
    blendLinear (v.compThresholdDb,  a.compThresholdDb,  b.compThresholdDb,  t);
    blendLinear (v.compRatio,        a.compRatio,        b.compRatio,        t);
    blendLinear (v.stageCount,       a.stageCount,       b.stageCount,       t);
    blendLinear (v.preampGainDb,     a.preampGainDb,     b.preampGainDb,     t);
    blendLinear (v.stageTilt,        a.stageTilt,        b.stageTilt,        t);
    blendLinear (v.clipShare,        a.clipShare,        b.clipShare,        t);
    blendLinear (v.stageBias,        a.stageBias,        b.stageBias,        t);
    blendLinear (v.bassGainDb,       a.bassGainDb,       b.bassGainDb,       t);
    blendLinear (v.midGainDb,        a.midGainDb,        b.midGainDb,        t);
    blendLinear (v.midBandwidth,     a.midBandwidth,     b.midBandwidth,     t);
    blendLinear (v.trebleGainDb,     a.trebleGainDb,     b.trebleGainDb,     t);
    blendLinear (v.presenceDb,       a.presenceDb,       b.presenceDb,       t);
    blendLinear (v.toneStackSplit,   a.toneStackSplit,   b.toneStackSplit,   t);
    blendLinear (v.powerAmpDriveDb,  a.powerAmpDriveDb,  b.powerAmpDriveDb,  t);
    blendLinear (v.sagAmount,        a.sagAmount,        b.sagAmount,        t);
    blendLinear (v.powerAmpBias,     a.powerAmpBias,     b.powerAmpBias,     t);
    blendLinear (v.biasShiftAmount,  a.biasShiftAmount,  b.biasShiftAmount,  t);
    blendLinear (v.lowResonance,     a.lowResonance,     b.lowResonance,     t);
    blendLinear (v.highLift,         a.highLift,         b.highLift,         t);
    blendLinear (v.outputLevelDb,    a.outputLevelDb,    b.outputLevelDb,    t);

    // The slope is a whole filter order: it switches at the middle of the segment.
    v.outputLowPassSlope = t < 0.5 ? a.outputLowPassSlope : b.outputLowPassSlope;

    return v;
}

} // namespace ondrelix
