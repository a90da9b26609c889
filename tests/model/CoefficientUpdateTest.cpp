/*
 * Checks how AmpEngine turns a voicing into filter designs, smoothed targets and scalar settings,
 * and which parts a settings change redesigns. Long-double references (a bisection for the
 * per-stage gain, the static level curve, the one-pole time constant and a peak design) set the
 * expected numbers. preparedEngine writes the settings before prepare, and change copies the old
 * settings before editing them so that updateCoefficients can compare old against new. The group
 * tests compare an updated engine with a freshly prepared one section by section, through the
 * inspect helpers, bit for bit. The last test counts heap allocations made while coefficients are
 * updated.
 */
#include "AmpEngine.h"
#include "GainPath.h"

#include "AllocationTrap.h"
#include "EngineProbe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace ondrelix
{
namespace
{

using inspect::magnitudeAt;

constexpr long double pi = 3.141592653589793238462643383279502884L;
// A NaN setting that the clamps and the gate test must turn into a defined result.
const double nan = std::numeric_limits<double>::quiet_NaN();
// The magnitude of -3 dB, expected at the corner of a first-order section and of a Butterworth
// section.
const double invSqrt2 = 0.70710678118654752440;

// A NaN v fails both comparisons and comes back as NaN, so callers clamp only values they know are
// numbers.
long double clampRef (long double v, long double lo, long double hi) { return v < lo ? lo : v > hi ? hi : v; }
// Decibels to an amplitude ratio: -6 dB gives about 0.501, +20 dB gives 10.
long double fromDb (long double db) { return std::pow (10.0L, db / 20.0L); }

// ---------------------------------------------------------------------------------------
// Independent references in long double.

// Offsets of the stage tilt, 24 T dB from the first to the last stage.
long double offsetRef (int k, long double m, long double t)
{
    // For m = 2.5 and t = 0.4 the three stages get -4.8, +1.6 and +8.0 dB. At a count of 1.0001 or
    // less the tilt is dropped, which also keeps the division by m - 1 away from zero.
    return m > 1.0001L ? -12.0L * t + 24.0L * t * k / (m - 1.0L) : 0.0L;
}

// The base gain b for which the small-signal cascade reaches totalDb, found by a long
// bisection over a wide fixed interval.
long double stageGainRef (long double totalDb, long double count, long double tilt)
{
    // The count is clamped to 1 ... 4. n is the number of whole stages and fr the share of the
    // partial stage after them; at four stages there is no partial stage.
    const long double m = clampRef (count, 1, 4);
    const int n = (int) std::floor (m);
    const long double fr = n < 4 ? m - n : 0;
    const long double t = clampRef (tilt, -1, 1);
    long double sum = 0;
    // Only the whole stages' offsets go into the sum; the partial stage's offset appears inside
    // the cascade below, scaled by fr.
    for (int k = 0; k < n; ++k)
        sum += offsetRef (k, m, t);

    // With no partial stage, decibels add, so every stage takes an equal part of what the offsets
    // leave. For three stages the offsets are -12t, 0 and +12t, which sum to zero, so 36 dB gives
    // 12 dB for any tilt.
    if (fr == 0)
        return (totalDb - sum) / n;

    // The small-signal gain in dB of the whole stages, plus a partial stage modelled as a
    // crossfade between dry (1 - fr) and a stage at fr times its dB gain. It rises with b in every
    // term, so bisection finds the single root.
    const auto cascade = [&] (long double b)
    {
        return n * b + sum + 20.0L * std::log10 ((1 - fr) + fr * std::pow (10.0L, (b + offsetRef (n, m, t)) * fr / 20.0L));
    };
    // 200 halvings of a 2000 dB bracket shrink it far below the resolution of a long double, so
    // only rounding limits the result.
    long double lo = -1000, hi = 1000;
    for (int i = 0; i < 200; ++i)
    {
        const long double mid = (lo + hi) / 2;
        (cascade (mid) < totalDb ? lo : hi) = mid;
    }
    return (lo + hi) / 2;
}

// share = 0 gives pure tanh, share = 1 a pure clip to ±1, and anything between is a linear blend
// of the two.
long double stageCurveRef (long double u, long double share) { return (1 - share) * std::tanh (u) + share * clampRef (u, -1, 1); }

// The level-normalisation gain: the static curves at the 0.25 reference level.
long double levelGainRef (const AmpVoicing& v)
{
    // With normalisation off the gain is exactly 1. That is what the test of the off switch
    // compares against.
    if (! v.levelNormalise)
        return 1;
    const long double m = clampRef (v.stageCount, 1, 4);
    const long double t = clampRef (v.stageTilt, -1, 1);
    const long double share = clampRef (v.clipShare, 0, 1);
    const long double base = stageGainRef (v.preampGainDb, v.stageCount, v.stageTilt);
    const int n = (int) std::floor (m);

    // A sine peak of 0.25, raised by the boost, is the reference level that runs through the
    // static curves.
    long double x = 0.25L * fromDb (v.boostDb);
    // Each whole stage applies its gain (base plus tilt offset) and then the curve; filters, bias,
    // sag and input gain play no part here.
    for (int k = 0; k < n; ++k)
        x = stageCurveRef (x * fromDb (base + offsetRef (k, m, t)), share);
    // The partial stage mixes the dry signal with the curve at a gain scaled by fr. When the count
    // is a whole number below four, fr is 0 and x passes through unchanged.
    if (n < 4)
    {
        const long double fr = m - n;
        x = (1 - fr) * x + fr * stageCurveRef (x * fromDb ((base + offsetRef (n, m, t)) * fr), share);
    }
    // The power amp is a tanh driven by the drive converted from dB.
    const long double y = std::tanh (fromDb (v.powerAmpDriveDb) * x);
    // The gain that brings the reference back to 0.25. The floor caps the result when the chain's
    // output vanishes.
    return 0.25L / std::max (1e-6L, y);
}

// The one-pole coefficient 1 - e^(-1 / (T fs)), with T in seconds and never below 0.01 ms; expm1
// keeps precision when the exponent is tiny. 5 ms at 48 kHz gives T fs = 240 and about 0.004158. 0
// ms and -3 ms both become 0.01 ms, which gives T fs = 0.48 and about 0.8755.
long double msCoeffRef (long double ms, long double fs) { return -std::expm1 (-1.0L / (std::max (0.01L, ms) / 1000.0L * fs)); }

// ---------------------------------------------------------------------------------------

AmpVoicing baseVoicing()
{
    // Starts from the gain path's entry at index 6, then moves many fields away from it so that a
    // fractional count, a non-zero tilt, a split tone stack and both lift filters are in play in
    // every test built on it.
    AmpVoicing v = gainPath().at (6).voicing; // "7 JCM800"
    v.inputGainDb = -2.0;
    v.tiltDb = 3.0;
    v.tightSlope = 9.0;
    v.boostDb = 3.0;
    v.gateThresholdDb = -60.0;
    v.stageCount = 2.5;
    v.stageTilt = 0.4;
    v.toneStackSplit = 0.3;
    v.lowResonance = 0.5;
    v.highLift = 0.25;
    v.outputLevelDb = -4.0;
    return v;
}

// Settings go in before prepare, so prepare designs everything from them; the engine is returned
// by value, and the tests copy engines freely.
AmpEngine preparedEngine (const AmpVoicing& v, double fs = 48000.0)
{
    AmpEngine engine;
    engine.settings = v;
    engine.prepare (fs);
    return engine;
}

// Applies a settings change the way the control layer does: new settings in place, the
// old ones passed as previous, ramped.
void change (AmpEngine& engine, const std::function<void (AmpVoicing&)>& edit)
{
    // The old settings must be copied before the edit, because updateCoefficients picks the groups
    // to redesign by comparing previous with the settings now in place.
    const AmpVoicing previous = engine.settings;
    edit (engine.settings);
    engine.updateCoefficients (false, &previous);
}

// Reads what updateCoefficients set as the target. The current value follows it only while the
// chain runs.
double target (const AmpEngine& e, SmoothedIndex i) { return e.smoothedParam (i).target; }

// ---------------------------------------------------------------------------------------

struct StageGainCase
{
    // A total dB across a possibly fractional stage count, with a tilt that may lie outside ±1.
    double total, count, tilt;
};

TEST (SolveStageGain, FractionalCountMeetsTheCascadeGain)
{
    // The case the model is tuned around: 36 dB over 2.5 stages, about 15.6222 dB each,
    // the b for which 2 b + 20 log10 (0.5 + 0.5 10^(b/40)) = 36.
    const double b = solveStageGain (36.0, 2.5, 0.0);
    // 5e-5 matches the four decimals of the quoted value; the next line checks the defining
    // equation itself, to 1e-12 dB in long double.
    EXPECT_NEAR (b, 15.6222, 5e-5);
    EXPECT_NEAR (2.0L * b + 20.0L * std::log10 (0.5L + 0.5L * std::pow (10.0L, b / 40.0L)), 36.0L, 1e-12L);

    // The cases cover a negative and a zero total, counts just above a whole number, tilts at both
    // ends and a count just above one.
    const StageGainCase cases[] {
        { 36.0, 2.5, 0.0 }, { 40.0, 2.5, 0.5 }, { 20.0, 1.3, -0.8 }, { 50.0, 3.75, 1.0 },
        { 10.0, 2.01, 0.2 }, { -10.0, 2.5, 0.0 }, { 90.0, 3.99, -1.0 }, { 0.0, 1.5, 0.3 },
        { 30.0, 1.00005, 1.0 }, // just above one stage: the tilt is ignored
        { 30.0, 2.5, 3.0 },     // tilt beyond the range counts as 1
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << c.total << " dB over " << c.count << " stages, tilt " << c.tilt);
        // The long-double bisection is independent of the implementation, so 1e-12 dB is the only
        // slack allowed.
        EXPECT_NEAR (solveStageGain (c.total, c.count, c.tilt), (double) stageGainRef (c.total, c.count, c.tilt), 1e-12);
    }
}

TEST (SolveStageGain, WholeCountsShareTheTotalEqually)
{
    // Exact equality with tilts such as 1/3 and 0.123456 requires a whole count to return exactly
    // total / count, with no rounding left over from summing offsets.
    for (const double tilt : { -1.0, -0.7, -0.3, 0.0, 0.1, 0.123456, 0.4, 1.0 / 3.0, 0.9, 1.0 })
    {
        SCOPED_TRACE (tilt);
        EXPECT_EQ (solveStageGain (36.0, 3.0, tilt), 12.0);
        EXPECT_EQ (solveStageGain (48.0, 2.0, tilt), 24.0);
        // One stage (or fewer, clamped): the whole total, the tilt unused.
        EXPECT_EQ (solveStageGain (36.0, 1.0, tilt), 36.0);
        EXPECT_EQ (solveStageGain (36.0, 0.25, tilt), 36.0);
        EXPECT_EQ (solveStageGain (-7.5, 1.0, tilt), -7.5);
    }
    EXPECT_EQ (solveStageGain (64.0, 4.0, 0.0), 16.0);
    EXPECT_EQ (solveStageGain (64.0, 9.0, 0.0), 16.0); // clamped to four stages
    // At four stages with tilt 0.5 the offsets are -6, -2, +2 and +6 dB. They sum to zero only up
    // to rounding, hence the tolerance instead of equality.
    EXPECT_NEAR (solveStageGain (64.0, 4.0, 0.5), 16.0, 1e-14);
}

TEST (SolveStageGain, BisectionAsDescribed)
{
    // A transcription of the documented bisection: bracket around D/N and D/(N + 1),
    // widened by 12 dB, halved exactly sixty times.
    const auto transcription = [] (double totalDb, double count, double tilt)
    {
        const double m = std::min (4.0, std::max (1.0, count));
        const int n = static_cast<int> (std::floor (m));
        const double fr = m - n;
        const double t = std::min (1.0, std::max (-1.0, tilt));
        const auto offset = [&] (int k) { return m > 1.0001 ? -12.0 * t + k * 24.0 * t / (m - 1.0) : 0.0; };
        double s = 0.0;
        for (int k = 0; k < n; ++k)
            s += offset (k);
        const double d = totalDb - s;
        // 36 dB over 2.5 stages at tilt 0 gives d = 36, d/2 = 18 and d/3 = 12, so the bracket runs
        // from 0 to 30 dB. Sixty halvings leave about 2.6e-17 dB.
        double lo = std::min (d / n, d / (n + 1)) - 12.0;
        double hi = std::max (d / n, d / (n + 1)) + 12.0;
        for (int i = 0; i < 60; ++i)
        {
            const double mid = (lo + hi) * 0.5;
            // The same cascade as stageGainRef's, but in double and in this order of operations.
            // The equality check below therefore pins the implementation's exact arithmetic.
            const double g = n * mid + s + 20.0 * std::log10 ((1.0 - fr) + fr * std::pow (10.0, (mid + offset (n)) * fr / 20.0));
            if (g < totalDb)
                lo = mid;
            else
                hi = mid;
        }
        return (lo + hi) * 0.5;
    };

    for (const auto& c : { StageGainCase { 36.0, 2.5, 0.0 }, StageGainCase { 40.0, 2.5, 0.5 }, StageGainCase { 20.0, 1.3, -0.8 },
                           StageGainCase { 50.0, 3.75, 1.0 }, StageGainCase { 64.0, 3.2, 0.25 } })
    {
        SCOPED_TRACE (testing::Message() << c.total << " dB over " << c.count << " stages, tilt " << c.tilt);
        // Bit-for-bit equality: any reordering of the bisection's arithmetic inside solveStageGain
        // would fail here even if the result stayed accurate.
        EXPECT_EQ (solveStageGain (c.total, c.count, c.tilt), transcription (c.total, c.count, c.tilt));
    }
}

// ---------------------------------------------------------------------------------------

TEST (CoefficientUpdateTargets, LevelsAndShares)
{
    AmpVoicing v = baseVoicing();
    v.inputGainDb = -6.0;
    v.boostDb = 4.5;
    v.powerAmpDriveDb = 12.0;
    v.outputLevelDb = -3.0;
    v.clipShare = 0.3;
    v.stageBias = 0.2;
    v.sagAmount = 0.4;
    v.powerAmpBias = 0.1;
    v.biasShiftAmount = 0.6;
    const AmpEngine e = preparedEngine (v);

    // Gains are held as linear ratios converted from dB; counts, tilts, shares, biases and amounts
    // pass through unchanged when they are within range.
    EXPECT_NEAR (target (e, SmoothedIndex::inputGain), (double) fromDb (-6.0L), 1e-15);
    EXPECT_NEAR (target (e, SmoothedIndex::boostGain), (double) fromDb (4.5L), 1e-15);
    EXPECT_EQ (target (e, SmoothedIndex::stageCount), 2.5);
    // The base stage gain comes from the voicing's preamp gain solved over 2.5 stages with tilt
    // 0.4.
    EXPECT_NEAR (target (e, SmoothedIndex::stageBaseDb), (double) stageGainRef (v.preampGainDb, 2.5, 0.4), 1e-12);
    EXPECT_EQ (target (e, SmoothedIndex::stageTilt), 0.4);
    EXPECT_EQ (target (e, SmoothedIndex::clipShare), 0.3);
    EXPECT_EQ (target (e, SmoothedIndex::stageBias), 0.2);
    EXPECT_EQ (target (e, SmoothedIndex::sagAmount), 0.4);
    EXPECT_NEAR (target (e, SmoothedIndex::powerAmpDrive), (double) fromDb (12.0L), 1e-14);
    EXPECT_EQ (target (e, SmoothedIndex::powerAmpBias), 0.1);
    EXPECT_EQ (target (e, SmoothedIndex::biasShiftAmount), 0.6);
    // The level gain can be large, so the tolerance is relative.
    EXPECT_NEAR (target (e, SmoothedIndex::levelGain), (double) levelGainRef (v), 1e-12 * (double) levelGainRef (v));
    EXPECT_NEAR (target (e, SmoothedIndex::outputGain), (double) fromDb (-3.0L), 1e-15);

    // Prepared: every value stands at its target.
    for (const auto& p : e.smoothed)
        EXPECT_EQ (p.current, p.target);
}

// One clamp check: the voicing field to write through a member pointer, the smoothed value it
// feeds, the value written and the target expected.
struct ClampCase
{
    const char* name;
    double AmpVoicing::*field;
    SmoothedIndex index;
    double value, expected;
};

TEST (CoefficientUpdateTargets, Limits)
{
    // A NaN stage count must end up as one stage, while the amounts have a floor of 0 and, all
    // except sag, a ceiling of 1.
    const ClampCase cases[] {
        { "stageCount high", &AmpVoicing::stageCount, SmoothedIndex::stageCount, 5.0, 4.0 },
        { "stageCount low", &AmpVoicing::stageCount, SmoothedIndex::stageCount, 0.5, 1.0 },
        { "stageCount NaN", &AmpVoicing::stageCount, SmoothedIndex::stageCount, nan, 1.0 },
        { "stageTilt high", &AmpVoicing::stageTilt, SmoothedIndex::stageTilt, 2.0, 1.0 },
        { "stageTilt low", &AmpVoicing::stageTilt, SmoothedIndex::stageTilt, -3.0, -1.0 },
        { "clipShare high", &AmpVoicing::clipShare, SmoothedIndex::clipShare, 1.5, 1.0 },
        { "clipShare low", &AmpVoicing::clipShare, SmoothedIndex::clipShare, -0.2, 0.0 },
        { "stageBias high", &AmpVoicing::stageBias, SmoothedIndex::stageBias, 1.5, 1.0 },
        { "stageBias low", &AmpVoicing::stageBias, SmoothedIndex::stageBias, -0.5, 0.0 },
        { "sagAmount has no upper limit", &AmpVoicing::sagAmount, SmoothedIndex::sagAmount, 1.5, 1.5 },
        { "sagAmount low", &AmpVoicing::sagAmount, SmoothedIndex::sagAmount, -0.5, 0.0 },
        { "powerAmpBias high", &AmpVoicing::powerAmpBias, SmoothedIndex::powerAmpBias, 2.0, 1.0 },
        { "powerAmpBias low", &AmpVoicing::powerAmpBias, SmoothedIndex::powerAmpBias, -1.0, 0.0 },
        { "biasShiftAmount high", &AmpVoicing::biasShiftAmount, SmoothedIndex::biasShiftAmount, 1.2, 1.0 },
        { "biasShiftAmount low", &AmpVoicing::biasShiftAmount, SmoothedIndex::biasShiftAmount, -0.1, 0.0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        AmpVoicing v = baseVoicing();
        // Writes through the member pointer, so a single loop covers every field in the table.
        v.*c.field = c.value;
        const AmpEngine e = preparedEngine (v);
        EXPECT_EQ (target (e, c.index), c.expected);
    }
}

TEST (CoefficientUpdateTargets, LevelNormalisation)
{
    struct Case
    {
        double count, tilt, share, boostDb, driveDb, preampDb;
    };
    // Each case sets count, tilt, share, boost, drive and preamp gain, and the reference replays
    // the static curves with exactly these values.
    const Case cases[] {
        { 1.0, 0.0, 1.0, 0.0, -12.0, 0.0 },   // one clean stage
        { 2.5, 0.4, 0.3, 3.0, 12.0, 38.0 },   // two stages and a half
        { 3.0, -0.6, 0.2, 0.0, 16.0, 30.0 },  // whole count: the fractional stage adds nothing
        { 4.0, 0.0, 0.55, 0.0, 8.0, 64.0 },   // four full stages, no fractional one
        { 4.0, 1.0, 0.4, 6.0, 10.0, 52.0 },
        { 1.7, 0.2, 0.0, -6.0, 3.0, 10.0 },
        { 3.999, 0.3, 0.5, 0.0, 14.0, 60.0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << "stages " << c.count << ", tilt " << c.tilt << ", share " << c.share);
        AmpVoicing v = baseVoicing();
        v.stageCount = c.count;
        v.stageTilt = c.tilt;
        v.clipShare = c.share;
        v.boostDb = c.boostDb;
        v.powerAmpDriveDb = c.driveDb;
        v.preampGainDb = c.preampDb;
        const AmpEngine e = preparedEngine (v);
        const double expected = (double) levelGainRef (v);
        EXPECT_NEAR (target (e, SmoothedIndex::levelGain), expected, 1e-12 * expected);
    }
}

TEST (CoefficientUpdateTargets, LevelNormalisationOffAndItsCap)
{
    AmpVoicing v = baseVoicing();
    v.levelNormalise = false;
    EXPECT_EQ (target (preparedEngine (v), SmoothedIndex::levelGain), 1.0);

    // A vanishing power-amp drive meets the 1e-6 floor: the gain stops at 250000.
    v.levelNormalise = true;
    v.powerAmpDriveDb = -300.0;
    EXPECT_EQ (target (preparedEngine (v), SmoothedIndex::levelGain), 0.25 / 1e-6);
}

TEST (CoefficientUpdateTargets, LevelNormalisationIgnoresBiasSagInputAndFilters)
{
    // The level gain of the base voicing. Each edit below changes one field that levelGainRef
    // never reads, and the result must stay bit-identical.
    const double reference = target (preparedEngine (baseVoicing()), SmoothedIndex::levelGain);
    const std::vector<std::function<void (AmpVoicing&)>> edits {
        [] (AmpVoicing& v) { v.stageBias = 0.9; },       [] (AmpVoicing& v) { v.powerAmpBias = 0.8; },
        [] (AmpVoicing& v) { v.sagAmount = 1.0; },       [] (AmpVoicing& v) { v.inputGainDb = 12.0; },
        [] (AmpVoicing& v) { v.bassGainDb = 9.0; },      [] (AmpVoicing& v) { v.outputLowPassFreq = 2000.0; },
        [] (AmpVoicing& v) { v.tightDepthDb = -30.0; }, [] (AmpVoicing& v) { v.outputLevelDb = -20.0; },
    };
    for (std::size_t i = 0; i < edits.size(); ++i)
    {
        AmpVoicing v = baseVoicing();
        edits[i] (v);
        EXPECT_EQ (target (preparedEngine (v), SmoothedIndex::levelGain), reference) << "edit " << i;
    }
}

TEST (CoefficientUpdateTimeConstants, FromTheSettingsWithTenMicrosecondFloor)
{
    for (const double fs : { 44100.0, 48000.0, 96000.0 })
    {
        // 0 ms and -3 ms fall below the 0.01 ms floor and must give the same coefficient as 0.01
        // ms; 0.01 itself sits exactly on the floor.
        for (const double ms : { 150.0, 5.0, 0.01, 0.0, -3.0 })
        {
            SCOPED_TRACE (testing::Message() << fs << " Hz, " << ms << " ms");
            AmpVoicing v = baseVoicing();
            v.sagRecoveryMs = ms;
            // Attack and release are derived from ms so that the three coefficients differ within
            // each case; the release is never below 97 ms.
            v.compAttackMs = ms * 2.0;
            v.compReleaseMs = ms + 100.0;
            const AmpEngine e = preparedEngine (v, fs);
            EXPECT_NEAR (e.sagReleaseCoeff, (double) msCoeffRef (ms, fs), 1e-15);
            EXPECT_NEAR (e.compAttackCoeff, (double) msCoeffRef (ms * 2.0, fs), 1e-15);
            EXPECT_NEAR (e.compReleaseCoeff, (double) msCoeffRef (ms + 100.0, fs), 1e-15);
        }
    }
}

TEST (CoefficientUpdateMakeup, BringsTheReferenceLevelBackToUnity)
{
    struct Case
    {
        double ratio, thresholdDb, expected;
    };
    // The reference envelope of 0.25 is about -12.04 dB. At ratio 2 and threshold -24 it lies
    // 11.96 dB over, so the reduction is 5.98 dB and the make-up must match it. A threshold at or
    // above -12.04 dB, or a ratio of 1 or less, leaves nothing to make up.
    const Case cases[] {
        { 2.0, 0.0, 0.0 }, // threshold above the 0.25 reference level
        { 2.0, -24.0, 5.979400086720376 },
        { 4.0, -30.0, 0.75 * 17.958800173440752 },
        { 1.0, -40.0, 0.0 }, // no compression, no make-up
        { 0.5, -40.0, 0.0 }, // ratio below 1 counts as 1
        { 3.0, -12.041199826559248, 0.0 },
        { 10.0, -12.0, 0.0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << "ratio " << c.ratio << ", threshold " << c.thresholdDb);
        AmpVoicing v = baseVoicing();
        v.compRatio = c.ratio;
        v.compThresholdDb = c.thresholdDb;
        const AmpEngine e = preparedEngine (v);
        EXPECT_NEAR (e.compMakeupDb, c.expected, 1e-14);
        EXPECT_GE (e.compMakeupDb, 0.0);

        // The make-up cancels the reduction of an envelope at 0.25 (20 log10 0.25 dB).
        const long double over = 20.0L * std::log10 (0.25L) - c.thresholdDb;
        // A ratio below 1 counts as 1 here as well, so the reduction at ratio 0.5 is 0.
        const long double reduction = over > 0 ? -(1.0L - 1.0L / std::max (1.0L, (long double) c.ratio)) * over : 0.0L;
        EXPECT_NEAR ((double) (reduction + e.compMakeupDb), 0.0, 1e-13);
    }
}

TEST (CoefficientUpdateGate, EnabledAboveMinus100AndSettingsHandedOver)
{
    struct Case
    {
        double thresholdDb;
        bool enabled;
    };
    // The gate is enabled only for a threshold strictly above -100 dB; a NaN threshold fails that
    // comparison and stays disabled.
    const Case cases[] { { -100.0, false }, { -99.9, true }, { -100.0000001, false }, { -120.0, false }, { 0.0, true }, { nan, false } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.thresholdDb);
        AmpVoicing v = baseVoicing();
        v.gateThresholdDb = c.thresholdDb;
        v.gateReleaseMs = 75.0;
        v.gateHoldMs = 12.5;
        v.gateRangeDb = 55.0;
        AmpEngine e = preparedEngine (v);
        EXPECT_EQ (e.gateEnabled, c.enabled);
        // NaN never equals itself, so the threshold handed over is checked only for numbers.
        if (! std::isnan (c.thresholdDb))
        {
            EXPECT_EQ (e.gate.thresholdDb, c.thresholdDb);
        }
        EXPECT_EQ (e.gate.releaseMs, 75.0);
        EXPECT_EQ (e.gate.holdMs, 12.5);
        EXPECT_EQ (e.gate.rangeDb, 55.0);
        EXPECT_EQ (e.gate.holdSamples, 600); // 12.5 ms at 48 kHz
        // The floor gain is the range converted to a ratio: -55 dB is about 0.00178.
        EXPECT_NEAR (e.gate.floorGain, (double) fromDb (-55.0L), 1e-18);
    }

    AmpEngine e = preparedEngine (baseVoicing());
    // A ramped change through change() switches the gate as well; -100 dB corresponds to an
    // opening threshold of exactly 1e-5.
    change (e, [] (AmpVoicing& v) { v.gateThresholdDb = -100.0; });
    EXPECT_FALSE (e.gateEnabled);
    EXPECT_EQ (e.gate.openThreshold, 1e-5);
    change (e, [] (AmpVoicing& v) { v.gateThresholdDb = -99.9; });
    EXPECT_TRUE (e.gateEnabled);
}

// ---------------------------------------------------------------------------------------
// Which groups a change redesigns.

const std::vector<std::string> stageSections { "stage0.couplingHighPass", "stage0.interstageLowPass", "stage1.couplingHighPass",
                                               "stage1.interstageLowPass", "stage2.couplingHighPass", "stage2.interstageLowPass",
                                               "stage3.couplingHighPass", "stage3.interstageLowPass" };
const std::vector<std::string> toneStack { "preBass", "postBass", "preMid", "postMid", "preTreble", "postTreble" };

// One field's edit, paired with the names of the sections that editing it must redesign; an empty
// list means no filter is touched.
struct TriggerCase
{
    const char* field;
    std::function<void (AmpVoicing&)> edit;
    std::vector<std::string> redesigned;
};

// 3.0 becomes 3.675 and 0 becomes 0.375; the step grows with the magnitude so that it never
// vanishes in rounding.
template <typename T>
std::function<void (AmpVoicing&)> nudge (T AmpVoicing::*field)
{
    // Always a real change, whatever the value.
    return [field] (AmpVoicing& v) { v.*field = v.*field + 0.375 + 0.1 * std::abs (v.*field); };
}

// Integer and boolean fields are not nudged: the slope is set to 24 and the flag is flipped. The
// check before each update confirms that every edit really changes the voicing.
std::vector<TriggerCase> triggerCases()
{
    using V = AmpVoicing;
    const std::vector<std::string> none;
    return {
        { "tiltDb", nudge (&V::tiltDb), { "tiltA", "tiltB" } },
        { "tightFreq", nudge (&V::tightFreq), { "tight1", "tight2" } },
        { "tightDepthDb", nudge (&V::tightDepthDb), { "tight1", "tight2" } },
        { "tightSlope", nudge (&V::tightSlope), { "tight1", "tight2" } },
        { "midHumpFreq", nudge (&V::midHumpFreq), { "midHump" } },
        { "midHumpGainDb", nudge (&V::midHumpGainDb), { "midHump" } },
        { "midHumpBandwidth", nudge (&V::midHumpBandwidth), { "midHump" } },
        { "brightFreq", nudge (&V::brightFreq), { "bright" } },
        { "brightGainDb", nudge (&V::brightGainDb), { "bright" } },
        { "couplingHighPassFreq", nudge (&V::couplingHighPassFreq), stageSections },
        { "interstageLowPassFreq", nudge (&V::interstageLowPassFreq), stageSections },
        { "stageCount", nudge (&V::stageCount), stageSections },
        { "bassFreq", nudge (&V::bassFreq), { "preBass", "postBass" } },
        { "bassGainDb", nudge (&V::bassGainDb), { "preBass", "postBass" } },
        { "midFreq", nudge (&V::midFreq), { "preMid", "postMid" } },
        { "midGainDb", nudge (&V::midGainDb), { "preMid", "postMid" } },
        { "midBandwidth", nudge (&V::midBandwidth), { "preMid", "postMid" } },
        { "trebleFreq", nudge (&V::trebleFreq), { "preTreble", "postTreble" } },
        { "trebleGainDb", nudge (&V::trebleGainDb), { "preTreble", "postTreble" } },
        { "toneStackSplit", nudge (&V::toneStackSplit), toneStack },
        { "presenceDb", nudge (&V::presenceDb), { "presence" } },
        { "lowResonance", nudge (&V::lowResonance), { "lowResonance", "highLift" } },
        { "highLift", nudge (&V::highLift), { "lowResonance", "highLift" } },
        { "outputLowPassFreq", nudge (&V::outputLowPassFreq), { "outputOnePole", "outputLowPass1", "outputLowPass2" } },
        { "outputLowPassSlope", [] (V& v) { v.outputLowPassSlope = 24; }, { "outputOnePole", "outputLowPass1", "outputLowPass2" } },
        // Everything else redesigns no filter.
        { "inputGainDb", nudge (&V::inputGainDb), none },
        { "boostDb", nudge (&V::boostDb), none },
        { "compThresholdDb", nudge (&V::compThresholdDb), none },
        { "compRatio", nudge (&V::compRatio), none },
        { "compAttackMs", nudge (&V::compAttackMs), none },
        { "compReleaseMs", nudge (&V::compReleaseMs), none },
        { "gateThresholdDb", nudge (&V::gateThresholdDb), none },
        { "gateReleaseMs", nudge (&V::gateReleaseMs), none },
        { "gateHoldMs", nudge (&V::gateHoldMs), none },
        { "gateRangeDb", nudge (&V::gateRangeDb), none },
        { "preampGainDb", nudge (&V::preampGainDb), none },
        { "stageTilt", nudge (&V::stageTilt), none },
        { "clipShare", nudge (&V::clipShare), none },
        { "stageBias", nudge (&V::stageBias), none },
        { "powerAmpDriveDb", nudge (&V::powerAmpDriveDb), none },
        { "sagAmount", nudge (&V::sagAmount), none },
        { "sagRecoveryMs", nudge (&V::sagRecoveryMs), none },
        { "powerAmpBias", nudge (&V::powerAmpBias), none },
        { "biasShiftAmount", nudge (&V::biasShiftAmount), none },
        { "levelNormalise", [] (V& v) { v.levelNormalise = ! v.levelNormalise; }, none },
        { "outputLevelDb", nudge (&V::outputLevelDb), none },
    };
}

// A prepared engine with a ramp running half-way in every section but the DC blocker.
AmpEngine engineMidRamp()
{
    AmpEngine e = preparedEngine (baseVoicing());
    // A null previous redesigns everything; not immediate, so all of it ramps.
    e.updateCoefficients (false, nullptr);
    // Advances every ramped section 100 samples while filtering a sine and a cosine, so each one
    // has both part-way coefficients and non-zero state.
    inspect::forEachRampAndState (e.coefficients, e.chain, [] (const std::string&, auto& ramp, auto& state)
                                  {
                                      for (int i = 0; i < 100; ++i)
                                      {
                                          ramp.advanceRamp();
                                          stepSection (ramp.coeffs, state, pairOf (std::sin (0.2 * i), std::cos (0.3 * i)));
                                      }
                                  });
    return e;
}

// Which part of each section byName collects.
enum class Part
{
    ramp,   // coefficients, target, deltas and counter
    coeffs, // the coefficients in use
    target
};

// Flattens every section into named fields, either the whole ramp or only the coefficients in use
// or only the target, so that two engines can be compared section by section.
std::map<std::string, inspect::Fields> byName (const ChainCoefficients& ch, Part part)
{
    std::map<std::string, inspect::Fields> out;
    inspect::forEachSection (ch, [&out, part] (const std::string& name, const auto& s)
                             {
                                 if (part == Part::ramp)
                                     inspect::addRamp (out[name], "", s);
                                 else
                                     inspect::addCoeffs (out[name], "", part == Part::coeffs ? s.coeffs : s.target);
                             });
    return out;
}

// All sections' coefficients in a single field list, each prefixed with its section's name.
inspect::Fields byNameFlat (const ChainCoefficients& ch)
{
    inspect::Fields out;
    inspect::forEachSection (ch, [&out] (const std::string& name, const auto& s) { inspect::addCoeffs (out, name, s.coeffs); });
    return out;
}

TEST (CoefficientUpdateGroups, OnlyChangedGroupsAreRedesigned)
{
    const AmpEngine midRamp = engineMidRamp();
    inspect::forEachSection (midRamp.coefficients, [] (const std::string& name, const auto& s)
                             {
                                 if (name != "dcBlocker")
                                 {
                                     // 100 of 240 ramp samples have run, leaving 140; every case
                                     // below starts from this same mid-ramp point.
                                     ASSERT_EQ (s.rampRemaining, 140) << name;
                                 }
                             });

    const auto cases = triggerCases();
    EXPECT_EQ (cases.size(), 46u); // every field of the voicing

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.field);
        // A fresh copy of the mid-ramp engine for each case, so the cases stay independent.
        AmpEngine e = midRamp;
        const AmpVoicing previous = e.settings;
        c.edit (e.settings);
        // Guards the table: an edit that left the voicing unchanged would make the test prove
        // nothing.
        ASSERT_FALSE (sameVoicing (previous, e.settings));
        e.updateCoefficients (false, &previous);

        // The designs of the new settings, installed at once in a fresh engine.
        const AmpEngine fresh = preparedEngine (e.settings);
        const std::set<std::string> redesigned (c.redesigned.begin(), c.redesigned.end());

        const auto rampNow = byName (e.coefficients, Part::ramp);
        const auto rampBefore = byName (midRamp.coefficients, Part::ramp);
        const auto coeffsNow = byName (e.coefficients, Part::coeffs);
        const auto coeffsBefore = byName (midRamp.coefficients, Part::coeffs);
        const auto targetNow = byName (e.coefficients, Part::target);
        const auto designed = byName (fresh.coefficients, Part::coeffs);
        std::map<std::string, std::int32_t> remaining;
        inspect::forEachSection (e.coefficients, [&remaining] (const std::string& name, const auto& s) { remaining[name] = s.rampRemaining; });

        for (const auto& [name, fields] : rampNow)
        {
            if (redesigned.count (name) > 0)
            {
                // A full new ramp from the coefficients reached, towards the new design.
                EXPECT_EQ (remaining[name], e.rampSamples) << name;
                EXPECT_TRUE (inspect::sameBits (coeffsNow.at (name), coeffsBefore.at (name))) << name;
                // Its target must match a fresh engine's design of the new settings bit for bit.
                EXPECT_TRUE (inspect::sameBits (targetNow.at (name), designed.at (name))) << name;
            }
            else
            {
                // Left as it was, its running ramp included.
                EXPECT_TRUE (inspect::sameBits (fields, rampBefore.at (name))) << name;
            }
        }

        // A successful update marks the settings valid.
        EXPECT_TRUE (e.settingsValid);
    }
}

TEST (CoefficientUpdateGroups, NaNCountsAsAChange)
{
    AmpEngine e = preparedEngine (baseVoicing());
    AmpVoicing previous = e.settings;
    previous.bassGainDb = nan; // the old value was NaN, the new one is not
    previous.outputLowPassFreq = nan;
    // Only the bass and the output low-pass fields differ from the current settings, through their
    // NaN values.
    e.updateCoefficients (false, &previous);

    const auto& ch = e.coefficients;
    EXPECT_EQ (ch.preBass.rampRemaining, e.rampSamples);
    EXPECT_EQ (ch.postBass.rampRemaining, e.rampSamples);
    EXPECT_EQ (ch.outputLowPass1.rampRemaining, e.rampSamples);
    // Groups whose fields match exactly are neither redesigned nor ramped.
    EXPECT_EQ (ch.preMid.rampRemaining, 0);
    EXPECT_EQ (ch.tiltA.rampRemaining, 0);
}

TEST (CoefficientUpdateGroups, EqualPreviousRedesignsNothingButRecomputesTheRest)
{
    AmpEngine e = engineMidRamp();
    const inspect::Fields rampsBefore = inspect::rampsOf (e);
    const AmpEngine reference = preparedEngine (e.settings);

    // Scrambles every value that the update recomputes, so the checks below can tell which ones it
    // rewrote.
    for (auto& p : e.smoothed)
    {
        p.target = -7.0;
        p.current = -9.0;
    }
    e.sagReleaseCoeff = e.compAttackCoeff = e.compReleaseCoeff = -1.0;
    e.compMakeupDb = -1.0;
    e.gateEnabled = ! reference.gateEnabled;
    e.settingsValid = false;
    // A gate whose settings no longer match the voicing must be given the settings again even when
    // nothing changed.
    e.gate.thresholdDb = 123.0; // out of step with the settings: handed over again

    const AmpVoicing previous = e.settings;
    e.updateCoefficients (false, &previous);

    // With previous equal to the settings, every ramp, counter and target of every filter stays as
    // it was, bit for bit.
    EXPECT_TRUE (inspect::sameBits (inspect::rampsOf (e), rampsBefore));
    for (std::size_t i = 0; i < e.smoothed.size(); ++i)
    {
        EXPECT_EQ (e.smoothed[i].target, reference.smoothed[i].target) << i;
        EXPECT_EQ (e.smoothed[i].current, -9.0) << i; // followed in the chain, not here
    }
    // The scalars are recomputed from the settings on every update, whether or not any field
    // changed.
    EXPECT_EQ (e.sagReleaseCoeff, reference.sagReleaseCoeff);
    EXPECT_EQ (e.compAttackCoeff, reference.compAttackCoeff);
    EXPECT_EQ (e.compReleaseCoeff, reference.compReleaseCoeff);
    EXPECT_EQ (e.compMakeupDb, reference.compMakeupDb);
    EXPECT_EQ (e.gateEnabled, reference.gateEnabled);
    EXPECT_TRUE (inspect::sameBits (inspect::gateOf (e.gate), inspect::gateOf (reference.gate)));
    EXPECT_TRUE (e.settingsValid);
}

TEST (CoefficientUpdateGroups, ImmediateInstallsEverythingAtOnce)
{
    AmpEngine e = engineMidRamp();
    const AmpVoicing previous = e.settings;
    e.settings = gainPath().at (8).voicing;
    // A stray current value: an immediate update must also snap every smoothed value to its
    // target.
    e.smoothed[3].current = 1234.0;
    e.updateCoefficients (true, &previous);

    const AmpEngine reference = preparedEngine (e.settings);
    inspect::forEachSection (e.coefficients, [] (const std::string& name, const auto& s) { EXPECT_EQ (s.rampRemaining, 0) << name; });
    inspect::Fields a, b;
    inspect::forEachSection (e.coefficients, [&a] (const std::string& name, const auto& s) { inspect::addCoeffs (a, name, s.coeffs); });
    inspect::forEachSection (reference.coefficients, [&b] (const std::string& name, const auto& s) { inspect::addCoeffs (b, name, s.coeffs); });
    // Immediate installation leaves exactly the coefficients that prepare would have designed.
    EXPECT_TRUE (inspect::sameBits (a, b));
    for (const auto& p : e.smoothed)
        EXPECT_EQ (p.current, p.target);
}

TEST (CoefficientUpdateGroups, ImmediateRedesignsEvenUnchangedGroups)
{
    AmpEngine e = engineMidRamp();
    const AmpVoicing same = e.settings;
    e.updateCoefficients (true, &same);

    // Every running ramp is cut short: the designs stand at once.
    const AmpEngine reference = preparedEngine (e.settings);
    inspect::forEachSection (e.coefficients, [] (const std::string& name, const auto& s) { EXPECT_EQ (s.rampRemaining, 0) << name; });
    EXPECT_TRUE (inspect::sameBits (byNameFlat (e.coefficients), byNameFlat (reference.coefficients)));
}

TEST (CoefficientUpdateGroups, NullPreviousRampsEveryGroup)
{
    AmpEngine e = preparedEngine (baseVoicing());
    // Switches to the gain path's entry at index 1 so that the designs really differ.
    e.settings = gainPath().at (1).voicing;
    e.updateCoefficients (false, nullptr);
    inspect::forEachSection (e.coefficients, [&e] (const std::string& name, const auto& s)
                             {
                                 // The DC blocker is the only section that a null previous does
                                 // not ramp.
                                 EXPECT_EQ (s.rampRemaining, name == "dcBlocker" ? 0 : e.rampSamples) << name;
                             });
}

TEST (CoefficientUpdateGroups, RampLengthComesFromTheEngine)
{
    AmpEngine e = preparedEngine (baseVoicing());
    e.rampSamples = 7;
    change (e, [] (AmpVoicing& v) { v.presenceDb = -2.0; });
    EXPECT_EQ (e.coefficients.presence.rampRemaining, 7);

    // A length of zero (a rate below 200 Hz) installs even a ramped change at once.
    e.rampSamples = 0;
    change (e, [] (AmpVoicing& v) { v.presenceDb = 5.0; });
    EXPECT_EQ (e.coefficients.presence.rampRemaining, 0);
    // The presence section's gain is read at Nyquist, where its shelf reaches the full 5 dB.
    EXPECT_NEAR ((double) magnitudeAt (e.coefficients.presence.coeffs, 24000.0L, 48000.0L), (double) fromDb (5.0L), 1e-12);
}

TEST (CoefficientUpdateGroups, DcBlockerIsNeverTouched)
{
    AmpEngine e = preparedEngine (baseVoicing());
    // Planted coefficients, counter and state that no design would produce; both an immediate and
    // a ramped full update must leave them in place.
    e.coefficients.dcBlocker.coeffs = { 0.1, 0.2, 0.3 };
    e.coefficients.dcBlocker.rampRemaining = 3;
    e.chain.dcBlocker.state = pairOf (0.5, -0.25);
    e.updateCoefficients (true, nullptr);
    e.updateCoefficients (false, nullptr);
    EXPECT_TRUE (inspect::sameCoeffs (e.coefficients.dcBlocker.coeffs, FirstOrderCoeffs { 0.1, 0.2, 0.3 }));
    EXPECT_EQ (e.coefficients.dcBlocker.rampRemaining, 3);
    EXPECT_EQ (e.chain.dcBlocker.state[0], 0.5);
    EXPECT_EQ (e.chain.dcBlocker.state[1], -0.25);
}

TEST (CoefficientUpdateGroups, FilterStatesAreLeftAlone)
{
    AmpEngine e = engineMidRamp();
    // Filter memories must survive both a ramped and an immediate full redesign. Only coefficients
    // change.
    const inspect::Fields before = inspect::statesOf (e.chain);
    e.settings = gainPath().at (0).voicing;
    e.updateCoefficients (false, nullptr);
    e.updateCoefficients (true, nullptr);
    EXPECT_TRUE (inspect::sameBits (inspect::statesOf (e.chain), before));
}

// ---------------------------------------------------------------------------------------
// What each group designs, seen through the response of its sections.

long double dcOf (const FirstOrderCoeffs& c) { return magnitudeAt (c, 0.0L, 48000.0L); }
// Magnitudes at DC and at Nyquist for a 48 kHz rate.
long double nyquistOf (const FirstOrderCoeffs& c) { return magnitudeAt (c, 24000.0L, 48000.0L); }

// The digital frequency onto which the bilinear transform without prewarping maps an
// analog frequency.
long double warped (long double analogHz, long double fs) { return fs / pi * std::atan (pi * analogHz / fs); }

// A first-order section whose zero equals its pole passes every sample unchanged.
void expectPassesUnchanged (const FirstOrderCoeffs& c, const char* name)
{
    // A passing section must have b0 of 1 and b1 equal to a1, and an impulse followed by zeros
    // must come out exactly.
    EXPECT_EQ (c.b0, 1.0) << name;
    EXPECT_EQ (c.b1, c.a1) << name;
    FirstOrderState s;
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ (stepSection (c, s, i == 0 ? 0.8 : 0.0), i == 0 ? 0.8 : 0.0) << name;
}

void expectUnity (const BiquadCoeffs& c, const char* name)
{
    // Unity magnitude from DC to Nyquist shows that a share of 0 leaves that half of the tone
    // stack flat.
    for (const long double f : { 0.0L, 50.0L, 500.0L, 3000.0L, 12000.0L, 24000.0L })
        EXPECT_NEAR ((double) magnitudeAt (c, f, 48000.0L), 1.0, 1e-12) << name << " at " << (double) f;
}

TEST (CoefficientUpdateDesigns, TiltAroundOneKilohertz)
{
    AmpVoicing v = baseVoicing();
    v.tiltDb = 6.0;
    const AmpEngine e = preparedEngine (v);
    const auto& ch = e.coefficients;

    // tiltA lowers the lows by 3 dB, tiltB raises the highs by 3 dB, both centred on 1 kHz.
    EXPECT_NEAR ((double) dcOf (ch.tiltA.coeffs), (double) fromDb (-3.0L), 1e-12);
    EXPECT_NEAR ((double) nyquistOf (ch.tiltA.coeffs), 1.0, 1e-12);
    EXPECT_NEAR ((double) magnitudeAt (ch.tiltA.coeffs, warped (1000.0L, 48000.0L), 48000.0L), (double) fromDb (-1.5L), 1e-12);
    EXPECT_NEAR ((double) dcOf (ch.tiltB.coeffs), 1.0, 1e-12);
    EXPECT_NEAR ((double) nyquistOf (ch.tiltB.coeffs), (double) fromDb (3.0L), 1e-12);
    EXPECT_NEAR ((double) magnitudeAt (ch.tiltB.coeffs, warped (1000.0L, 48000.0L), 48000.0L), (double) fromDb (1.5L), 1e-12);

    v.tiltDb = 0.0;
    const AmpEngine flat = preparedEngine (v);
    expectPassesUnchanged (flat.coefficients.tiltA.coeffs, "tiltA");
    expectPassesUnchanged (flat.coefficients.tiltB.coeffs, "tiltB");
}

TEST (CoefficientUpdateDesigns, TightDepthSplitBySlope)
{
    struct Case
    {
        double slope, depth1, depth2;
    };
    // The cases fit tight2 taking (slope - 6) / 12 of the depth, limited to 0 ... 0.5: 9 dB/oct
    // splits -12 into -9 and -3.
    const Case cases[] {
        { 6.0, -12.0, 0.0 }, { 3.0, -12.0, 0.0 }, { 9.0, -9.0, -3.0 }, { 12.0, -6.0, -6.0 }, { 18.0, -6.0, -6.0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.slope);
        AmpVoicing v = baseVoicing();
        v.tightFreq = 120.0;
        v.tightDepthDb = -12.0;
        v.tightSlope = c.slope;
        const AmpEngine e = preparedEngine (v);
        const auto& ch = e.coefficients;

        EXPECT_NEAR ((double) dcOf (ch.tight1.coeffs), (double) fromDb (c.depth1), 1e-12);
        EXPECT_NEAR ((double) nyquistOf (ch.tight1.coeffs), 1.0, 1e-12);
        EXPECT_NEAR ((double) dcOf (ch.tight2.coeffs), (double) fromDb (c.depth2), 1e-12);
        // When tight2 takes none of the depth it must pass samples exactly, not just have a flat
        // magnitude.
        if (c.depth2 == 0.0)
            expectPassesUnchanged (ch.tight2.coeffs, "tight2");

        // The corner is the pole: bilinear image of 2 pi 120 rad/s.
        const long double k = 2.0L * 48000.0L, wp = 2.0L * pi * 120.0L;
        EXPECT_NEAR (ch.tight1.coeffs.a1, (double) ((wp - k) / (wp + k)), 1e-15);
        EXPECT_NEAR (ch.tight2.coeffs.a1, (double) ((wp - k) / (wp + k)), 1e-15);
    }
}

TEST (CoefficientUpdateDesigns, MidHumpBrightPresenceAndLift)
{
    AmpVoicing v = baseVoicing();
    v.midHumpFreq = 700.0;
    v.midHumpGainDb = 6.0;
    v.brightFreq = 2500.0;
    v.brightGainDb = 4.0;
    v.presenceDb = -3.0;
    v.lowResonance = 0.5;
    v.highLift = 0.75;
    const AmpEngine e = preparedEngine (v);
    const auto& ch = e.coefficients;

    // The mid hump is a peak: its full gain at its own frequency and unity at both ends of the
    // band.
    EXPECT_NEAR ((double) magnitudeAt (ch.midHump.coeffs, 700.0L, 48000.0L), (double) fromDb (6.0L), 1e-12);
    EXPECT_NEAR ((double) magnitudeAt (ch.midHump.coeffs, 0.0L, 48000.0L), 1.0, 1e-12);
    EXPECT_NEAR ((double) magnitudeAt (ch.midHump.coeffs, 24000.0L, 48000.0L), 1.0, 1e-12);

    EXPECT_NEAR ((double) dcOf (ch.bright.coeffs), 1.0, 1e-12);
    EXPECT_NEAR ((double) nyquistOf (ch.bright.coeffs), (double) fromDb (4.0L), 1e-12);
    EXPECT_NEAR ((double) magnitudeAt (ch.bright.coeffs, warped (2500.0L, 48000.0L), 48000.0L), (double) fromDb (2.0L), 1e-12);

    EXPECT_NEAR ((double) dcOf (ch.presence.coeffs), 1.0, 1e-12);
    EXPECT_NEAR ((double) nyquistOf (ch.presence.coeffs), (double) fromDb (-3.0L), 1e-12);
    EXPECT_NEAR ((double) magnitudeAt (ch.presence.coeffs, warped (3000.0L, 48000.0L), 48000.0L), (double) fromDb (-1.5L), 1e-12);

    // 4 dB at full strength: a 2 dB peak at 90 Hz and a 3 dB shelf centred on 2 kHz.
    EXPECT_NEAR ((double) magnitudeAt (ch.lowResonance.coeffs, 90.0L, 48000.0L), (double) fromDb (2.0L), 1e-12);
    EXPECT_NEAR ((double) magnitudeAt (ch.lowResonance.coeffs, 0.0L, 48000.0L), 1.0, 1e-12);
    EXPECT_NEAR ((double) dcOf (ch.highLift.coeffs), 1.0, 1e-12);
    EXPECT_NEAR ((double) nyquistOf (ch.highLift.coeffs), (double) fromDb (3.0L), 1e-12);
    EXPECT_NEAR ((double) magnitudeAt (ch.highLift.coeffs, warped (2000.0L, 48000.0L), 48000.0L), (double) fromDb (1.5L), 1e-12);

    // Strengths are limited to 0 ... 1.
    v.lowResonance = 2.0;
    v.highLift = -1.0;
    const AmpEngine limited = preparedEngine (v);
    EXPECT_NEAR ((double) magnitudeAt (limited.coefficients.lowResonance.coeffs, 90.0L, 48000.0L), (double) fromDb (4.0L), 1e-12);
    expectPassesUnchanged (limited.coefficients.highLift.coeffs, "highLift");
}

// The cookbook peak, written out in long double with its own a0 normalisation.
BiquadCoeffs peakReference (long double f, long double gainDb, long double octaves, long double fs)
{
    const long double w0 = 2.0L * pi * f / fs, c = std::cos (w0), sn = std::sin (w0);
    const long double a = std::pow (10.0L, gainDb / 40.0L);
    // The bandwidth in octaves is floored at 0.05; the sinh term turns octaves into alpha, with
    // the digital bandwidth correction w0 / sin w0.
    const long double alpha = sn * std::sinh (std::log (2.0L) / 2.0L * std::max (0.05L, octaves) * w0 / sn);
    const long double a0 = 1.0L + alpha / a;
    return { (double) (-2.0L * c / a0), (double) ((1.0L - alpha / a) / a0), (double) ((1.0L + alpha * a) / a0),
             (double) (-2.0L * c / a0), (double) ((1.0L - alpha * a) / a0) };
}

void expectNear (const BiquadCoeffs& actual, const BiquadCoeffs& expected, const char* name)
{
    EXPECT_NEAR (actual.a1, expected.a1, 1e-13) << name;
    EXPECT_NEAR (actual.a2, expected.a2, 1e-13) << name;
    EXPECT_NEAR (actual.b0, expected.b0, 1e-13) << name;
    EXPECT_NEAR (actual.b1, expected.b1, 1e-13) << name;
    EXPECT_NEAR (actual.b2, expected.b2, 1e-13) << name;
}

TEST (CoefficientUpdateDesigns, PeaksTakeTheirBandwidths)
{
    AmpVoicing v = baseVoicing();
    v.midHumpFreq = 800.0;
    v.midHumpGainDb = 5.0;
    v.midHumpBandwidth = 1.5;
    v.midFreq = 650.0;
    v.midGainDb = -6.0;
    v.midBandwidth = 1.2;
    v.toneStackSplit = 0.25;
    v.lowResonance = 0.75;
    // At 44.1 kHz, so the designs are checked at a second rate.
    const AmpEngine e = preparedEngine (v, 44100.0);
    const auto& ch = e.coefficients;

    expectNear (ch.midHump.coeffs, peakReference (800.0L, 5.0L, 1.5L, 44100.0L), "midHump");
    // A split of 0.25 puts a quarter of the mid cut before and the rest after: -1.5 and -4.5 dB of
    // the -6 dB.
    expectNear (ch.preMid.coeffs, peakReference (650.0L, -1.5L, 1.2L, 44100.0L), "preMid");
    expectNear (ch.postMid.coeffs, peakReference (650.0L, -4.5L, 1.2L, 44100.0L), "postMid");
    // 0.75 of the 4 dB full strength gives 3 dB at 90 Hz.
    expectNear (ch.lowResonance.coeffs, peakReference (90.0L, 3.0L, 1.0L, 44100.0L), "lowResonance"); // one octave
}

TEST (CoefficientUpdateDesigns, ToneStackSplit)
{
    struct Case
    {
        double split, preShare;
    };
    // Splits outside 0 ... 1 are clamped: 1.7 acts as 1 and -1 as 0.
    for (const Case c : { Case { 1.0, 1.0 }, Case { 0.0, 0.0 }, Case { 0.25, 0.25 }, Case { 1.7, 1.0 }, Case { -1.0, 0.0 } })
    {
        SCOPED_TRACE (c.split);
        AmpVoicing v = baseVoicing();
        v.toneStackSplit = c.split;
        v.bassFreq = 150.0;
        v.bassGainDb = 6.0;
        v.midFreq = 700.0;
        v.midGainDb = -8.0;
        v.trebleFreq = 1300.0;
        v.trebleGainDb = 4.0;
        const AmpEngine e = preparedEngine (v);
        const auto& ch = e.coefficients;
        const double post = 1.0 - c.preShare;

        // The shelf's DC value cancels in 1 + a1 + a2: a looser bound there.
        EXPECT_NEAR ((double) magnitudeAt (ch.preBass.coeffs, 0.0L, 48000.0L), (double) fromDb (6.0 * c.preShare), 1e-10);
        EXPECT_NEAR ((double) magnitudeAt (ch.postBass.coeffs, 0.0L, 48000.0L), (double) fromDb (6.0 * post), 1e-10);
        EXPECT_NEAR ((double) magnitudeAt (ch.preMid.coeffs, 700.0L, 48000.0L), (double) fromDb (-8.0 * c.preShare), 1e-12);
        EXPECT_NEAR ((double) magnitudeAt (ch.postMid.coeffs, 700.0L, 48000.0L), (double) fromDb (-8.0 * post), 1e-12);
        // The treble section is judged at Nyquist, where its shelf reaches full gain.
        EXPECT_NEAR ((double) magnitudeAt (ch.preTreble.coeffs, 24000.0L, 48000.0L), (double) fromDb (4.0 * c.preShare), 1e-12);
        EXPECT_NEAR ((double) magnitudeAt (ch.postTreble.coeffs, 24000.0L, 48000.0L), (double) fromDb (4.0 * post), 1e-12);

        if (c.preShare == 1.0)
            for (const auto* s : { &ch.postBass, &ch.postMid, &ch.postTreble })
                expectUnity (s->coeffs, "post");
        if (c.preShare == 0.0)
            for (const auto* s : { &ch.preBass, &ch.preMid, &ch.preTreble })
                expectUnity (s->coeffs, "pre");
    }
}

TEST (CoefficientUpdateDesigns, StageFiltersFullAndFractional)
{
    // stage corners: {high-pass Hz, low-pass Hz}; a low-pass of 0 means the identity.
    struct Case
    {
        double count;
        double corners[4][2];
    };
    // The partial stage with share f has its high-pass at f × 80 Hz and its low-pass at 12000 / f,
    // limited to 1 Hz and 0.49 fs. With 2.5 stages, f = 0.5 gives 40 and 24000, and 24000 becomes
    // 23520. With 1.75 stages, f = 0.75 gives 60 and 16000. Stages past the partial one keep the
    // full corners.
    const Case cases[] {
        { 2.5, { { 80, 12000 }, { 80, 12000 }, { 40, 23520 }, { 80, 12000 } } }, // 24 kHz limited to 0.49 fs
        { 3.0, { { 80, 12000 }, { 80, 12000 }, { 80, 12000 }, { 1, 0 } } },
        { 4.0, { { 80, 12000 }, { 80, 12000 }, { 80, 12000 }, { 80, 12000 } } },
        { 1.0, { { 80, 12000 }, { 1, 0 }, { 80, 12000 }, { 80, 12000 } } },
        { 1.75, { { 80, 12000 }, { 60, 16000 }, { 80, 12000 }, { 80, 12000 } } },
        { 2.01, { { 80, 12000 }, { 80, 12000 }, { 1, 23520 }, { 80, 12000 } } }, // 0.8 Hz limited to 1 Hz
        { 3.0000001, { { 80, 12000 }, { 80, 12000 }, { 80, 12000 }, { 1, 0 } } }, // share below 1e-6
        { 6.0, { { 80, 12000 }, { 80, 12000 }, { 80, 12000 }, { 80, 12000 } } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.count);
        AmpVoicing v = baseVoicing();
        v.stageCount = c.count;
        v.couplingHighPassFreq = 80.0;
        v.interstageLowPassFreq = 12000.0;
        const AmpEngine e = preparedEngine (v);

        for (int k = 0; k < 4; ++k)
        {
            SCOPED_TRACE (k);
            const auto& stage = e.coefficients.stages[static_cast<std::size_t> (k)];
            const long double hp = c.corners[k][0], lp = c.corners[k][1];
            // The coupling high-pass is -3 dB at its corner, unity at Nyquist and zero at DC.
            EXPECT_NEAR ((double) magnitudeAt (stage.couplingHighPass.coeffs, hp, 48000.0L), invSqrt2, 1e-9);
            EXPECT_NEAR ((double) magnitudeAt (stage.couplingHighPass.coeffs, 24000.0L, 48000.0L), 1.0, 1e-12);
            EXPECT_NEAR ((double) magnitudeAt (stage.couplingHighPass.coeffs, 0.0L, 48000.0L), 0.0, 1e-12);
            if (lp == 0)
            {
                // A stage with no share of the count has an identity low-pass, while its high-pass
                // sits at 1 Hz.
                EXPECT_TRUE (inspect::isIdentity (stage.interstageLowPass.coeffs));
            }
            else
            {
                EXPECT_NEAR ((double) magnitudeAt (stage.interstageLowPass.coeffs, lp, 48000.0L), invSqrt2, 1e-9);
                EXPECT_NEAR ((double) magnitudeAt (stage.interstageLowPass.coeffs, 0.0L, 48000.0L), 1.0, 1e-12);
            }
        }
    }
}

struct OutputCase
{
    double freq;
    std::int32_t slope;
    int onePole, biquads; // how many sections filter
};

TEST (CoefficientUpdateDesigns, OutputLowPassSlopeRule)
{
    // At 9 kHz the cases show: a slope of 6 or less (0 and negatives included) gives one pole, 7
    // to 11 give nothing, 12 to 23 give one biquad, and 24 or more give two. A corner of 20 kHz or
    // more filters nothing at any slope.
    const OutputCase cases[] {
        { 9000.0, 6, 1, 0 },    { 9000.0, 0, 1, 0 },   { 9000.0, -5, 1, 0 },  { 9000.0, 7, 0, 0 },
        { 9000.0, 11, 0, 0 },   { 9000.0, 12, 0, 1 },  { 9000.0, 18, 0, 1 },  { 9000.0, 23, 0, 1 },
        { 9000.0, 24, 0, 2 },   { 9000.0, 48, 0, 2 },  { 19999.0, 12, 0, 1 }, { 20000.0, 6, 0, 0 },
        { 20000.0, 12, 0, 0 },  { 20000.0, 24, 0, 0 }, { 25000.0, 12, 0, 0 }, { 14000.0, 24, 0, 2 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << c.freq << " Hz, slope " << c.slope);
        AmpVoicing v = baseVoicing();
        v.outputLowPassFreq = c.freq;
        v.outputLowPassSlope = c.slope;
        const AmpEngine e = preparedEngine (v);
        const auto& ch = e.coefficients;
        const long double f = c.freq;

        if (c.onePole == 1)
        {
            EXPECT_NEAR ((double) magnitudeAt (ch.outputOnePole.coeffs, f, 48000.0L), invSqrt2, 1e-12);
            EXPECT_NEAR ((double) magnitudeAt (ch.outputOnePole.coeffs, 0.0L, 48000.0L), 1.0, 1e-12);
            EXPECT_NEAR ((double) magnitudeAt (ch.outputOnePole.coeffs, 24000.0L, 48000.0L), 0.0, 1e-12);
        }
        else
        {
            EXPECT_TRUE (inspect::isIdentity (ch.outputOnePole.coeffs));
        }

        if (c.biquads >= 1)
        {
            // Butterworth, prewarped at the corner: |H|^2 = 1 / (1 + (tan (pi f / fs) / tan (pi fc / fs))^4).
            for (const long double probe : { f, f / 2.0L, 0.5L * (f + 24000.0L) })
            {
                const long double r = std::tan (pi * probe / 48000.0L) / std::tan (pi * f / 48000.0L);
                EXPECT_NEAR ((double) magnitudeAt (ch.outputLowPass1.coeffs, probe, 48000.0L),
                             (double) (1.0L / std::sqrt (1.0L + r * r * r * r)), 1e-11);
            }
            // Both sections are zero at Nyquist.
            EXPECT_NEAR ((double) magnitudeAt (ch.outputLowPass1.coeffs, 24000.0L, 48000.0L), 0.0, 1e-12);
        }
        else
        {
            EXPECT_TRUE (inspect::isIdentity (ch.outputLowPass1.coeffs));
        }

        if (c.biquads == 2)
        {
            // The second biquad repeats the first's coefficients exactly.
            EXPECT_TRUE (inspect::sameCoeffs (ch.outputLowPass2.coeffs, ch.outputLowPass1.coeffs));
        }
        else
        {
            EXPECT_TRUE (inspect::isIdentity (ch.outputLowPass2.coeffs));
        }

        // The cascade at the corner: -3 dB for one section, -6 dB for two, 0 dB for none.
        const long double atCorner = magnitudeAt (ch.outputOnePole.coeffs, f, 48000.0L) * magnitudeAt (ch.outputLowPass1.coeffs, f, 48000.0L)
                                     * magnitudeAt (ch.outputLowPass2.coeffs, f, 48000.0L);
        const int filtering = c.onePole + c.biquads;
        EXPECT_NEAR ((double) atCorner, std::pow (invSqrt2, filtering), 1e-11);
    }
}

TEST (CoefficientUpdateDesigns, SwitchingTheOutputLowPassOffRamps)
{
    AmpVoicing v = baseVoicing();
    v.outputLowPassFreq = 9000.0;
    v.outputLowPassSlope = 24;
    AmpEngine e = preparedEngine (v);
    // Raising the corner to 20 kHz turns the whole output group into identity targets, and it gets
    // there by a ramp.
    change (e, [] (AmpVoicing& s) { s.outputLowPassFreq = 20000.0; });

    auto& ch = e.coefficients;
    // 240 samples is the engine's ramp length at 48 kHz.
    EXPECT_EQ (ch.outputOnePole.rampRemaining, 240);
    EXPECT_EQ (ch.outputLowPass1.rampRemaining, 240);
    EXPECT_EQ (ch.outputLowPass2.rampRemaining, 240);
    EXPECT_TRUE (inspect::isIdentity (ch.outputLowPass1.target));
    EXPECT_FALSE (inspect::isIdentity (ch.outputLowPass1.coeffs));

    // After exactly the ramp length of advances, the coefficients must sit on the identity
    // exactly, not just near it.
    for (int i = 0; i < 240; ++i)
    {
        ch.outputOnePole.advanceRamp();
        ch.outputLowPass1.advanceRamp();
        ch.outputLowPass2.advanceRamp();
    }
    EXPECT_TRUE (inspect::isIdentity (ch.outputOnePole.coeffs));
    EXPECT_TRUE (inspect::isIdentity (ch.outputLowPass1.coeffs));
    EXPECT_TRUE (inspect::isIdentity (ch.outputLowPass2.coeffs));
}

TEST (CoefficientUpdateAllocation, NothingAllocates)
{
    AmpEngine e = preparedEngine (baseVoicing());
    const AmpVoicing first = e.settings;
    AmpVoicing other = gainPath().at (8).voicing;
    // These changes also make the output low-pass and gate settings differ between the two
    // voicings.
    other.outputLowPassSlope = 24;
    other.gateThresholdDb = -50.0;

    // Allocations and deallocations are counted from here until disarm.
    AllocationTrap::Scope trap;
    e.settings = other;
    // Ramped updates with a previous in both directions, a null previous ramped and immediate, and
    // a final equal comparison.
    e.updateCoefficients (false, &first);
    e.settings = first;
    e.updateCoefficients (false, &other);
    e.updateCoefficients (false, nullptr);
    e.updateCoefficients (true, nullptr);
    e.updateCoefficients (false, &first);
    trap.disarm();
    // Coefficient updates must neither allocate nor free memory.
    EXPECT_EQ (trap.allocations(), 0u);
    EXPECT_EQ (trap.deallocations(), 0u);
}

} // namespace
} // namespace ondrelix
