/*
 * Checks voicingAt, which blends the AmpVoicing records of the gain path at a position, against a
 * reference written out separately in this file. Each double field of the record belongs to one of
 * three rule groups: blended in ratio, blended in value, or copied from the segment's lower point.
 * reference() picks the segment, computes t, clamps it when not extrapolating and applies each
 * group's rule. expectIdentical then compares the two records field by field, bit for bit. The
 * tests cover exact points, midpoints, held ends, extrapolation on both sides, a dense sweep of
 * positions, and a NaN position.
 */
#include "GainPath.h"
#include "VoicingInterpolation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

using namespace ondrelix;

namespace
{
using Field = double AmpVoicing::*;

// Frequencies and times: blended in ratio.
const Field geometricFields[] = {
    &AmpVoicing::tightFreq, &AmpVoicing::midHumpFreq, &AmpVoicing::brightFreq, &AmpVoicing::compAttackMs,
    &AmpVoicing::compReleaseMs, &AmpVoicing::couplingHighPassFreq, &AmpVoicing::interstageLowPassFreq,
    &AmpVoicing::bassFreq, &AmpVoicing::midFreq, &AmpVoicing::trebleFreq, &AmpVoicing::sagRecoveryMs,
    &AmpVoicing::outputLowPassFreq,
};

// Levels, amounts, counts and bandwidths: blended in value.
const Field linearFields[] = {
    &AmpVoicing::inputGainDb, &AmpVoicing::tiltDb, &AmpVoicing::tightDepthDb, &AmpVoicing::tightSlope,
    &AmpVoicing::midHumpGainDb, &AmpVoicing::midHumpBandwidth, &AmpVoicing::brightGainDb, &AmpVoicing::boostDb,
    &AmpVoicing::compThresholdDb, &AmpVoicing::compRatio, &AmpVoicing::stageCount, &AmpVoicing::preampGainDb,
    &AmpVoicing::stageTilt, &AmpVoicing::clipShare, &AmpVoicing::stageBias, &AmpVoicing::bassGainDb,
    &AmpVoicing::midGainDb, &AmpVoicing::midBandwidth, &AmpVoicing::trebleGainDb, &AmpVoicing::presenceDb,
    &AmpVoicing::toneStackSplit, &AmpVoicing::powerAmpDriveDb, &AmpVoicing::sagAmount, &AmpVoicing::powerAmpBias,
    &AmpVoicing::biasShiftAmount, &AmpVoicing::lowResonance, &AmpVoicing::highLift, &AmpVoicing::outputLevelDb,
};

// Switches, not blends: taken from the lower point of the segment.
const Field lowerPointFields[] = {
    &AmpVoicing::gateThresholdDb, &AmpVoicing::gateReleaseMs, &AmpVoicing::gateHoldMs, &AmpVoicing::gateRangeDb,
};

// 12 + 28 + 4 doubles, plus the slope and the flag: all 46 fields have a rule.
static_assert (sizeof (geometricFields) / sizeof (Field) + sizeof (linearFields) / sizeof (Field)
                   + sizeof (lowerPointFields) / sizeof (Field) == 44,
               "every double field of the record has an interpolation rule");

// NaN and infinity feed the tests of positions outside the path and of a NaN position.
const double notANumber = std::numeric_limits<double>::quiet_NaN();
const double infinity = std::numeric_limits<double>::infinity();

// Finds a path point by exact equality of position, so callers must pass a position that is on the
// path.
const PathPoint& pointAt (double position)
{
    for (const auto& p : gainPath())
        if (p.position == position)
            return p;

    // Records a non-fatal failure and returns the first point, so the calling test keeps running.
    ADD_FAILURE() << "no point at " << position;
    return gainPath().front();
}

// The expected result written out independently: the segment found by a search from the
// top, the outer segments spelled out, and each field set by its rule.
struct Expected
{
    std::size_t i, j;
    double t;
    AmpVoicing v;
};

// Returns the segment ends i and j, the parameter t and the blended record, so tests can check the
// segment choice as well as the result.
Expected reference (double position, bool extrapolate)
{
    const auto& path = gainPath();
    const std::size_t n = path.size();
    // With extrapolation the position may go up to three units past either end; without it, it is
    // clamped to the path itself.
    const double reach = extrapolate ? 3.0 : 0.0;
    const double lo = path.front().position - reach;
    const double hi = path.back().position + reach;
    // For example, with extrapolation and a path from 1 to 10, position -50 becomes -2 and 1e9
    // becomes 13.
    const double x = position < lo ? lo : (position > hi ? hi : position); // NaN passes through

    // Each of the three branches below sets i and j again.
    std::size_t i = n - 2, j = n - 1;

    // Below the path, the segment spans the first three points, 0 to 2. Position 0 with points at
    // 1 and 3 gives t = (0 - 1) / (3 - 1) = -0.5.
    if (x < path.front().position)
    {
        i = 0;
        j = 2;
    }
    else if (x > path.back().position)
    {
        // Above the path, the segment spans the last three points. Position 11 with points at 7
        // and 10 gives t = (11 - 7) / 3 = 4/3.
        i = n - 3;
        j = n - 1;
    }
    else
    {
        // Highest point at or below x, never the last one; NaN matches nothing: the first.
        i = 0;
        // The search runs downward from n - 2 and stops at 1, so the last point is never the lower
        // end and j = i + 1 stays in range. Position 10, the last point, gives i = n - 2 and t =
        // 1.
        for (std::size_t k = n - 2; k > 0; --k)
        {
            if (path[k].position <= x)
            {
                i = k;
                break;
            }
        }
        j = i + 1;
    }

    // At an exact lower point t is 0, so the result equals that point's fields under every rule.
    double t = (x - path[i].position) / (path[j].position - path[i].position);
    // Without extrapolation t stays in [0, 1]; inside the path it is already in that range, so
    // extrapolating changes nothing there.
    if (! extrapolate)
        t = t < 0.0 ? 0.0 : (t > 1.0 ? 1.0 : t); // NaN passes through

    const AmpVoicing& a = path[i].voicing;
    const AmpVoicing& b = path[j].voicing;
    AmpVoicing v = a;

    // The ratio rule is a * (b / a)^t. With 60 and 70 at t = 0.5 it gives 60 * sqrt(70 / 60),
    // about 64.807, not 65.
    for (Field f : geometricFields)
        v.*f = std::pow (b.*f / a.*f, t) * a.*f;
    for (Field f : linearFields)
        v.*f = (b.*f - a.*f) * t + a.*f;
    for (Field f : lowerPointFields)
        v.*f = a.*f;

    v.levelNormalise = a.levelNormalise;
    // The output slope switches at t = 0.5 and takes the upper point at exactly 0.5. A NaN t fails
    // the test, so it also takes the upper point.
    v.outputLowPassSlope = t < 0.5 ? a.outputLowPassSlope : b.outputLowPassSlope;
    return { i, j, t, v };
}

// Bit-for-bit equality, a NaN matching a NaN.
void expectIdentical (const AmpVoicing& actual, const AmpVoicing& expected, const std::string& where)
{
    // A plain == would fail on NaN against NaN, so two NaNs count as equal here.
    auto same = [] (double x, double y) { return (std::isnan (x) && std::isnan (y)) || x == y; };

    for (Field f : geometricFields)
        EXPECT_PRED2 (same, actual.*f, expected.*f) << where << " (geometric field)";
    for (Field f : linearFields)
        EXPECT_PRED2 (same, actual.*f, expected.*f) << where << " (linear field)";
    for (Field f : lowerPointFields)
        EXPECT_PRED2 (same, actual.*f, expected.*f) << where << " (gate field)";

    // The slope and the normalise flag are compared directly, with no NaN case.
    EXPECT_EQ (actual.outputLowPassSlope, expected.outputLowPassSlope) << where;
    EXPECT_EQ (actual.levelNormalise, expected.levelNormalise) << where;
}
} // namespace

//==============================================================================
TEST (VoicingAt, OnAPointGivesThatPointsVoicing)
{
    const auto& path = gainPath();

    // Every point must come back unchanged, both with and without extrapolation.
    for (bool extrapolate : { false, true })
        for (std::size_t k = 0; k < path.size(); ++k)
            expectIdentical (voicingAt (path[k].position, extrapolate), path[k].voicing,
                             std::string (path[k].name) + (extrapolate ? " extrapolating" : ""));

    const AmpVoicing jtm = voicingAt (5.0, false);
    EXPECT_TRUE (sameVoicing (jtm, pointAt (5.0).voicing));
    EXPECT_STREQ (pointAt (5.0).name, "5 JTM45");
    EXPECT_EQ (jtm.preampGainDb, 22.0);
    EXPECT_EQ (jtm.tightFreq, 80.0);
}

TEST (VoicingAt, BetweenPoints)
{
    // 2.5: halfway from "2 Twin Reverb" to "3 Deluxe Reverb".
    const AmpVoicing v = voicingAt (2.5, false);
    // The value-blended fields are the midpoint of their two ends at t = 0.5.
    EXPECT_DOUBLE_EQ (v.preampGainDb, 6.0);
    EXPECT_NEAR (v.tightFreq, 64.807, 5.0e-4);
    EXPECT_DOUBLE_EQ (v.tightFreq, 60.0 * std::sqrt (70.0 / 60.0)); // geometric, not 65
    EXPECT_DOUBLE_EQ (v.powerAmpDriveDb, 6.0);
    EXPECT_DOUBLE_EQ (v.sagRecoveryMs, 150.0 * std::sqrt (200.0 / 150.0));
    EXPECT_EQ (v.outputLowPassSlope, pointAt (3.0).voicing.outputLowPassSlope); // t = 0.5 takes the upper point
    EXPECT_EQ (v.gateThresholdDb, pointAt (2.0).voicing.gateThresholdDb);

    // 9: a third of the way from 8.5 to 10.
    const AmpVoicing w = voicingAt (9.0, false);
    EXPECT_DOUBLE_EQ (w.preampGainDb, 56.0);
    // 9 lies at (9 - 8.5) / 1.5 = 1/3 of its segment: value fields move a third of their
    // difference, ratio fields take the cube root of their ratio.
    EXPECT_DOUBLE_EQ (w.clipShare, 0.4 + 0.15 / 3.0);
    EXPECT_DOUBLE_EQ (w.midHumpFreq, 700.0 * std::cbrt (800.0 / 700.0));
    EXPECT_EQ (w.outputLowPassSlope, pointAt (8.5).voicing.outputLowPassSlope);
}

TEST (VoicingAt, PositionTenIsTheLastPoint)
{
    // The end at 10 is reached as t = 1 on the last segment, not as t = 0 on a segment beyond it.
    for (bool extrapolate : { false, true })
    {
        const auto r = reference (10.0, extrapolate);
        EXPECT_EQ (r.i, 7u); // the segment from 8.5 to 10 ...
        EXPECT_EQ (r.t, 1.0); // ... at its end
        expectIdentical (voicingAt (10.0, extrapolate), pointAt (10.0).voicing, extrapolate ? "10 extrapolating" : "10");
    }
}

TEST (VoicingAt, WithoutExtrapolationTheEndsHold)
{
    const AmpVoicing& first = pointAt (1.0).voicing;
    const AmpVoicing& last = pointAt (10.0).voicing;

    // Every position below 1, down to minus infinity, yields the first point's record exactly.
    for (double p : { 0.999, 0.5, 0.0, -2.0, -100.0, -infinity })
        expectIdentical (voicingAt (p, false), first, "below at " + std::to_string (p));

    for (double p : { 10.001, 11.0, 13.0, 20.0, 1.0e300, infinity })
        expectIdentical (voicingAt (p, false), last, "above at " + std::to_string (p));
}

TEST (VoicingAt, ExtrapolatesBelowThePath)
{
    // Position 0: the points at 1 and 3, t = -0.5.
    const AmpVoicing v = voicingAt (0.0, true);
    EXPECT_DOUBLE_EQ (v.preampGainDb, -5.0);
    EXPECT_DOUBLE_EQ (v.stageCount, 0.5);
    EXPECT_DOUBLE_EQ (v.clipShare, 1.5);
    EXPECT_DOUBLE_EQ (v.tightDepthDb, -1.5);
    EXPECT_NEAR (v.tightFreq, 30.237, 5.0e-4);
    EXPECT_DOUBLE_EQ (v.tightFreq, 40.0 / std::sqrt (70.0 / 40.0));
    EXPECT_EQ (v.gateThresholdDb, pointAt (1.0).voicing.gateThresholdDb);
    EXPECT_EQ (v.outputLowPassSlope, pointAt (1.0).voicing.outputLowPassSlope);

    // From -2 down the path ends three positions out: t = -1.5.
    for (double p : { -2.0, -3.0, -50.0, -infinity })
    {
        const AmpVoicing w = voicingAt (p, true);
        EXPECT_DOUBLE_EQ (w.preampGainDb, -15.0) << p;
        EXPECT_DOUBLE_EQ (w.stageCount, -0.5) << p;
        EXPECT_DOUBLE_EQ (w.tightFreq, 40.0 * std::pow (70.0 / 40.0, -1.5)) << p;
    }
}

TEST (VoicingAt, ExtrapolatesAboveThePath)
{
    // Position 11: the points at 7 and 10, t = 4/3.
    const AmpVoicing v = voicingAt (11.0, true);
    EXPECT_NEAR (v.preampGainDb, 72.667, 5.0e-4);
    EXPECT_DOUBLE_EQ (v.preampGainDb, 38.0 + 26.0 * 4.0 / 3.0);
    EXPECT_EQ (v.outputLowPassSlope, pointAt (10.0).voicing.outputLowPassSlope);
    EXPECT_EQ (v.gateHoldMs, pointAt (7.0).voicing.gateHoldMs);

    // From 13 up: t = 2.
    for (double p : { 13.0, 14.0, 1.0e9, infinity })
    {
        const AmpVoicing w = voicingAt (p, true);
        EXPECT_DOUBLE_EQ (w.preampGainDb, 90.0) << p;
        EXPECT_DOUBLE_EQ (w.stageCount, 5.0) << p;
        EXPECT_NEAR (w.outputLowPassFreq, 8100.0, 1.0e-9) << p;
        EXPECT_DOUBLE_EQ (w.clipShare, 0.3 + 2.0 * 0.25) << p;
    }
}

TEST (VoicingAt, ExtrapolationChangesNothingInsideThePath)
{
    // Positions 1 to 10 in steps of 0.05, i.e. 1 + 0.05 * 180 = 10.
    for (int k = 0; k <= 180; ++k)
    {
        const double p = 1.0 + 0.05 * k;
        expectIdentical (voicingAt (p, true), voicingAt (p, false), "at " + std::to_string (p));
    }
}

TEST (VoicingAt, MatchesTheRulesFieldByFieldAcrossThePath)
{
    for (bool extrapolate : { false, true })
        for (int k = -120; k <= 260; ++k)
        {
            // k runs over -7.5 to 16.25, beyond both clamp limits. The offset shifts two of every
            // three positions off the 1/16 grid; for negative k the remainder is negative, so the
            // shift goes upward. For example, k = 1 gives 0.03125 and k = 3 gives 0.1875.
            const double p = 0.0625 * k - 0.03125 * (k % 3); // off-grid and on-grid positions
            expectIdentical (voicingAt (p, extrapolate), reference (p, extrapolate).v,
                             "at " + std::to_string (p) + (extrapolate ? " extrapolating" : ""));
        }
}

TEST (VoicingAt, NaNPositionIsNotCaught)
{
    const AmpVoicing& a = pointAt (1.0).voicing;
    const AmpVoicing& b = pointAt (2.0).voicing;

    for (bool extrapolate : { false, true })
    {
        SCOPED_TRACE (extrapolate ? "extrapolating" : "within the path");
        // NaN fails every comparison in reference(), so it lands on the segment from the first
        // point to the second with t NaN. That is why points 1 and 2 serve as a and b here.
        const AmpVoicing v = voicingAt (notANumber, extrapolate);

        for (Field f : linearFields)
            EXPECT_TRUE (std::isnan (v.*f));

        // pow (1, NaN) is 1: a frequency equal at both ends stays; the others are NaN.
        for (Field f : geometricFields)
        {
            if (a.*f == b.*f)
            {
                EXPECT_EQ (v.*f, a.*f);
            }
            else
            {
                EXPECT_TRUE (std::isnan (v.*f));
            }
        }

        for (Field f : lowerPointFields)
            EXPECT_EQ (v.*f, a.*f);

        EXPECT_EQ (v.levelNormalise, a.levelNormalise);
        EXPECT_EQ (v.outputLowPassSlope, b.outputLowPassSlope); // t < 0.5 does not hold
        // A record holding NaN fields does not compare equal to itself under sameVoicing.
        EXPECT_FALSE (sameVoicing (v, v));

        expectIdentical (v, reference (notANumber, extrapolate).v, "NaN");
    }
}
