// The control layer: how each control reaches the engine settings, when the engine is
// called at all, and how a change reaches the sound (ramped filters, gliding scalars).
//
// Whether the engine was called is seen without mocks: updateCoefficients rewrites every
// smoothed target, so a sentinel planted in one survives only if the engine was left alone.

#include "AllocationTrap.h"
#include "AmpModel.h"
#include "ChainTestSupport.h"
#include "EngineProbe.h"
#include "GainPath.h"
#include "OfflineRender.h"
#include "VoicingInterpolation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace ondrelix
{
namespace
{

using ld = long double;
using test::withGain;

// Used to poke snapshot slots and controls with a quiet NaN.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// Pairs a printable field name with a pointer to member, so a test can walk every double of
// AmpVoicing and name the field that differs.
struct DoubleField
{
    const char* name;
    double AmpVoicing::*member;
};

// #f turns the member's name into the string, so a name can never drift from the member it labels.
#define ONDRELIX_FIELD(f) DoubleField { #f, &AmpVoicing::f }
// The non-double members, outputLowPassSlope and levelNormalise, are not in this table;
// expectSameSettings compares them separately.
const DoubleField doubleFields[] {
    ONDRELIX_FIELD (inputGainDb), ONDRELIX_FIELD (tiltDb), ONDRELIX_FIELD (tightFreq), ONDRELIX_FIELD (tightDepthDb),
    ONDRELIX_FIELD (tightSlope), ONDRELIX_FIELD (midHumpFreq), ONDRELIX_FIELD (midHumpGainDb),
    ONDRELIX_FIELD (midHumpBandwidth), ONDRELIX_FIELD (brightFreq), ONDRELIX_FIELD (brightGainDb),
    ONDRELIX_FIELD (boostDb), ONDRELIX_FIELD (compThresholdDb), ONDRELIX_FIELD (compRatio),
    ONDRELIX_FIELD (compAttackMs), ONDRELIX_FIELD (compReleaseMs), ONDRELIX_FIELD (gateThresholdDb),
    ONDRELIX_FIELD (gateReleaseMs), ONDRELIX_FIELD (gateHoldMs), ONDRELIX_FIELD (gateRangeDb),
    ONDRELIX_FIELD (stageCount), ONDRELIX_FIELD (preampGainDb), ONDRELIX_FIELD (stageTilt), ONDRELIX_FIELD (clipShare),
    ONDRELIX_FIELD (stageBias), ONDRELIX_FIELD (couplingHighPassFreq), ONDRELIX_FIELD (interstageLowPassFreq),
    ONDRELIX_FIELD (bassFreq), ONDRELIX_FIELD (bassGainDb), ONDRELIX_FIELD (midFreq), ONDRELIX_FIELD (midGainDb),
    ONDRELIX_FIELD (midBandwidth), ONDRELIX_FIELD (trebleFreq), ONDRELIX_FIELD (trebleGainDb),
    ONDRELIX_FIELD (presenceDb), ONDRELIX_FIELD (toneStackSplit), ONDRELIX_FIELD (powerAmpDriveDb),
    ONDRELIX_FIELD (sagAmount), ONDRELIX_FIELD (sagRecoveryMs), ONDRELIX_FIELD (powerAmpBias),
    ONDRELIX_FIELD (biasShiftAmount), ONDRELIX_FIELD (lowResonance), ONDRELIX_FIELD (highLift),
    ONDRELIX_FIELD (outputLowPassFreq), ONDRELIX_FIELD (outputLevelDb),
};
#undef ONDRELIX_FIELD

// Field by field, bit for bit, except the fields named in `except`.
void expectSameSettings (const AmpVoicing& a, const AmpVoicing& b, const std::string& context,
                         const std::vector<std::string>& except = {})
{
    // Exact == comparison: a field that is NaN on both sides still counts as a difference, so such
    // fields must be listed in except.
    for (const auto& f : doubleFields)
    {
        if (std::find (except.begin(), except.end(), f.name) != except.end())
            continue;
        EXPECT_EQ (a.*f.member, b.*f.member) << context << ": " << f.name;
    }
    EXPECT_EQ (a.outputLowPassSlope, b.outputLowPassSlope) << context;
    EXPECT_EQ (a.levelNormalise, b.levelNormalise) << context;
}

// A fresh model applies construction's defaults, then one setParameters call. The result is the
// control layer's mapping from a snapshot to engine settings.
AmpVoicing settingsFor (const ParameterSnapshot& s)
{
    AmpModel model;
    model.setParameters (s);
    return model.engine.settings;
}

// A value updateCoefficients would never leave in a smoothed target.
constexpr double sentinel = 12345.678;

// The sentinel goes into the output-gain target; any rewrite of that target by the engine removes
// it.
void plantSentinel (AmpModel& m) { m.engine.smoothedParam (SmoothedIndex::outputGain).target = sentinel; }
bool engineWasCalled (const AmpModel& m) { return ! (m.engine.smoothedParam (SmoothedIndex::outputGain).target == sentinel); }

// Treats the snapshot as 13 doubles laid out from inputDb. Two NaNs in the same slot count as
// equal here, unlike with ==.
bool sameSnapshot (const ParameterSnapshot& a, const ParameterSnapshot& b)
{
    const double* pa = &a.inputDb;
    const double* pb = &b.inputDb;
    for (int i = 0; i < 13; ++i)
        if (! (pa[i] == pb[i] || (std::isnan (pa[i]) && std::isnan (pb[i]))))
            return false;
    return true;
}

// ---- Tone curves -----------------------------------------------------------------------

TEST (ToneCurves, HoldTheTableValues)
{
    // The five tone positions and, for each curve, the value at control 0 and at control 10 for
    // that position.
    const double positions[] { 1, 3, 5, 7, 9 };
    const ToneCurvePoint bass[] { { 0, 10 }, { 0, 8 }, { 0, 8 }, { 0, 8 }, { 0, 8 } };
    const ToneCurvePoint mid[] { { 0, 8 }, { 0, 7.5 }, { 0, 7.5 }, { 2, 7.5 }, { 2, 7.5 } };
    const ToneCurvePoint treble[] { { 0, 10 }, { 0, 10 }, { 1.5, 8 }, { 0, 7.5 }, { 0, 6.5 } };
    for (std::size_t i = 0; i < 5; ++i)
    {
        EXPECT_EQ (toneCurvePositions[i], positions[i]);
        EXPECT_EQ (bassCurve[i].atZero, bass[i].atZero);
        EXPECT_EQ (bassCurve[i].atTen, bass[i].atTen);
        EXPECT_EQ (midCurve[i].atZero, mid[i].atZero);
        EXPECT_EQ (midCurve[i].atTen, mid[i].atTen);
        EXPECT_EQ (trebleCurve[i].atZero, treble[i].atZero);
        EXPECT_EQ (trebleCurve[i].atTen, treble[i].atTen);
    }
}

TEST (ToneCurves, MapLinearlyOnEachHalfThroughFive)
{
    // Treble on segment 2 (positions 5..7), weight 0.25: atZero 1.5 -> 0, atTen 8 -> 7.5.
    const double lo = 1.5 + 0.25 * (0.0 - 1.5); // 1.125
    const double hi = 8.0 + 0.25 * (7.5 - 8.0); // 7.875
    struct Case
    {
        double control;
        double expected;
    };
    // Controls are limited to 0..10 and mapped linearly on each half through 5. For example, 2.5
    // gives 1.125 + (5 - 1.125) * 0.5 = 3.0625, and 7.5 gives 5 + (7.875 - 5) * 0.5 = 6.4375.
    const Case cases[] {
        { 0.0, lo }, { -4.0, lo }, { 2.5, lo + (5.0 - lo) * 0.5 }, { 5.0, 5.0 },
        { 7.5, 5.0 + (hi - 5.0) * 0.5 }, { 10.0, hi }, { 25.0, hi },
    };
    for (const auto& c : cases)
        EXPECT_NEAR (toneCurveAt (trebleCurve, 2, 0.25, c.control), c.expected, 1e-15) << c.control;

    // Exactly 5 at 5 on every segment and weight.
    for (const ToneCurve* curve : { &bassCurve, &midCurve, &trebleCurve })
        for (int r = 0; r < 4; ++r)
            for (double t : { 0.0, 0.3, 1.0 })
                EXPECT_EQ (toneCurveAt (*curve, r, t, 5.0), 5.0);

    // A NaN control comes back as NaN and is not pulled into the 0..10 range.
    EXPECT_TRUE (std::isnan (toneCurveAt (midCurve, 0, 0.0, nan)));
}

TEST (ToneControls, ReachAtEachTonePosition)
{
    // The terms added to the tone voicing's gains at the ends of each control, seen as the
    // difference from the control at 5 (where the term is 0).
    struct Row
    {
        double position;
        double bass0, bass10, mid0, mid10, treble0, treble10;
    };
    // Each term is a scale times (curve value - 5), with scale 4 for bass, 3 for mid and 2 for
    // treble. At position 1, bass at 0 gives 4 * (0 - 5) = -20, and mid at 10 gives 3 * (8 - 5) =
    // 9. At position 5, treble at 0 gives 2 * (1.5 - 5) = -7.
    const Row rows[] {
        { 1, -20, 20, -15, 9, -10, 10 },
        { 3, -20, 12, -15, 7.5, -10, 10 },
        { 5, -20, 12, -15, 7.5, -7, 6 },
        { 7, -20, 12, -9, 7.5, -10, 5 },
        { 9, -20, 12, -9, 7.5, -10, 3 },
    };

    for (const auto& row : rows)
    {
        // The tone position is the Gain position itself without boost, and one position
        // per 7 dB of boost above it: both ways must land on the same row.
        const std::vector<ParameterSnapshot> ways { withGain (row.position),
                                                    [&] { auto s = withGain (1.0); s.boostControlDb = 7.0 * (row.position - 1.0); return s; }() };
        for (const auto& base : ways)
        {
            const AmpVoicing neutral = settingsFor (base);
            // Moves one control of the snapshot and returns how far one settings field moved from
            // the neutral settings.
            const auto term = [&] (double ParameterSnapshot::*slot, double value, double AmpVoicing::*field) {
                ParameterSnapshot s = base;
                s.*slot = value;
                return settingsFor (s).*field - neutral.*field;
            };
            const std::string ctx = "position " + std::to_string (row.position) + " boost " + std::to_string (base.boostControlDb);
            EXPECT_NEAR (term (&ParameterSnapshot::bassControl, 0, &AmpVoicing::bassGainDb), row.bass0, 1e-12) << ctx;
            EXPECT_NEAR (term (&ParameterSnapshot::bassControl, 10, &AmpVoicing::bassGainDb), row.bass10, 1e-12) << ctx;
            EXPECT_NEAR (term (&ParameterSnapshot::midControl, 0, &AmpVoicing::midGainDb), row.mid0, 1e-12) << ctx;
            EXPECT_NEAR (term (&ParameterSnapshot::midControl, 10, &AmpVoicing::midGainDb), row.mid10, 1e-12) << ctx;
            EXPECT_NEAR (term (&ParameterSnapshot::trebleControl, 0, &AmpVoicing::trebleGainDb), row.treble0, 1e-12) << ctx;
            EXPECT_NEAR (term (&ParameterSnapshot::trebleControl, 10, &AmpVoicing::trebleGainDb), row.treble10, 1e-12) << ctx;
        }
    }
}

TEST (ToneControls, BetweenTonePositionsTheCurvesBlend)
{
    // Gain 0.5 with 14 dB of boost: tone position 2.5, segment 1..3 at weight 0.75.
    ParameterSnapshot s = withGain (0.5);
    s.boostControlDb = 14.0;
    const AmpVoicing neutral = settingsFor (s);
    s.bassControl = 10.0;
    s.midControl = 10.0;
    s.trebleControl = 0.0;
    const AmpVoicing v = settingsFor (s);
    // Bass at 10: 4 * ((10 + 0.75 * (8 - 10)) - 5) = 4 * 3.5 = 14. Mid at 10: 3 * (7.625 - 5) =
    // 7.875. Treble at 0 is 0 at both neighbouring points, so it gives 2 * (0 - 5) = -10.
    EXPECT_NEAR (v.bassGainDb - neutral.bassGainDb, 4.0 * ((10.0 + 0.75 * (8.0 - 10.0)) - 5.0), 1e-12);
    EXPECT_NEAR (v.midGainDb - neutral.midGainDb, 3.0 * ((8.0 + 0.75 * (7.5 - 8.0)) - 5.0), 1e-12);
    EXPECT_NEAR (v.trebleGainDb - neutral.trebleGainDb, -10.0, 1e-12);

    // Gain 6: halfway between 5 and 7; a control at 2.5 lies halfway to 5 on its half.
    ParameterSnapshot g6 = withGain (6.0);
    const AmpVoicing n6 = settingsFor (g6);
    g6.trebleControl = 2.5;
    const double lo = 1.5 + 0.5 * (0.0 - 1.5);
    // Weight 0.5 gives lo = 0.75. Control 2.5 gives 0.75 + 4.25 * 0.5 = 2.875, so the term is 2 *
    // (2.875 - 5) = -4.25.
    EXPECT_NEAR (settingsFor (g6).trebleGainDb - n6.trebleGainDb, 2.0 * ((lo + (5.0 - lo) * 0.5) - 5.0), 1e-12);
}

TEST (ToneControls, MidBelowFiveHalvesTheMidBandwidth)
{
    // Exact comparison: below 5 the bandwidth is halved, so 4.99 halves and 5.0 and 5.01 do not.
    // The same holds at three gains.
    for (double gain : { 1.0, 5.0, 8.5 })
    {
        const AmpVoicing neutral = settingsFor (withGain (gain));
        for (double mid : { 0.0, 3.0, 4.99, 5.0, 5.01, 10.0 })
        {
            ParameterSnapshot s = withGain (gain);
            s.midControl = mid;
            // Focus down lowers the mid gain but plays no part in the halving.
            s.focusAmount = -1.0;
            const double expected = mid < 5.0 ? neutral.midBandwidth * 0.5 : neutral.midBandwidth;
            EXPECT_EQ (settingsFor (s).midBandwidth, expected) << "gain " << gain << " mid " << mid;
        }
    }
}

// ---- Gain, Character, Focus, Boost, Feel, Gate, Volume ---------------------------------

TEST (GainControl, ZeroIsGainOneFadedBy120Decibels)
{
    // Zero, negative zero and negative gain all yield the Gain 1 voicing, with the output level
    // set to the volume of -6 plus the floor fade of -120, which is -126 exactly.
    for (double gain : { 0.0, -0.0, -3.0 })
    {
        ParameterSnapshot s = withGain (gain);
        s.volumeDb = -6.0;
        ParameterSnapshot one = withGain (1.0);
        one.volumeDb = -6.0;
        const AmpVoicing v = settingsFor (s);
        expectSameSettings (v, settingsFor (one), "gain " + std::to_string (gain), { "outputLevelDb" });
        EXPECT_EQ (v.outputLevelDb, -126.0);
    }
}

TEST (GainControl, BelowOneFadesFortyDecibelsPerDecade)
{
    const AmpVoicing one = settingsFor (withGain (1.0));
    struct Case
    {
        double gain;
        double fadeDb;
    };
    // The fade is 40 * log10(gain) down to a floor of -120 dB at 0.001 and below. The references
    // are computed in long double, for example 0.5 gives about -12.041 dB.
    const Case cases[] {
        { 0.5, static_cast<double> (40.0L * std::log10 (0.5L)) }, // -12.041 dB
        { 0.1, -40.0 },
        { 0.01, -80.0 },
        { 0.999, static_cast<double> (40.0L * std::log10 (0.999L)) },
        { 0.001, -120.0 },
        { 0.0005, -120.0 }, // floor
    };
    for (const auto& c : cases)
    {
        const AmpVoicing v = settingsFor (withGain (c.gain));
        expectSameSettings (v, one, "gain " + std::to_string (c.gain), { "outputLevelDb" });
        EXPECT_NEAR (v.outputLevelDb, c.fadeDb, 1e-12) << c.gain;
    }
    EXPECT_NEAR (settingsFor (withGain (0.5)).outputLevelDb, -12.041, 5e-4);
}

TEST (GainControl, AboveTenIsExactlyGainTen)
{
    // Focus 0.5 and Feel 1 are set, so the clamp is checked with those controls in play as well.
    ParameterSnapshot ten = withGain (10.0, 0.5);
    ten.feelAmount = 1.0;
    const AmpVoicing reference = settingsFor (ten);
    // Anything above 10, infinity included, must give settings identical to Gain 10.
    for (double gain : { 10.5, 25.0, std::numeric_limits<double>::infinity() })
    {
        ParameterSnapshot s = ten;
        s.gainControl = gain;
        expectSameSettings (settingsFor (s), reference, "gain " + std::to_string (gain));
    }
    // Position 10, tone position 10: focus weight equals Focus, high-lift weight 0.
    const AmpVoicing flat = settingsFor (withGain (10.0));
    // At position 10 the Focus weight is the full 0.5, so tightFreq scales by 2^(1.5 * 0.5) =
    // 2^0.75. The lift weight is 0 there, so Feel 1 leaves highLift unchanged.
    EXPECT_NEAR (reference.tightFreq / flat.tightFreq, std::pow (2.0, 0.75), 1e-12);
    EXPECT_EQ (reference.highLift, flat.highLift);
}

TEST (GainControl, PicksTheGainVoicingWithoutExtrapolation)
{
    for (double gain : { 1.0, 2.5, 5.0, 7.3, 8.5, 10.0 })
    {
        const AmpVoicing g = voicingAt (gain, false);
        ParameterSnapshot s = withGain (gain);
        // A Character shift of 2 must move none of the gain fields, which follow the Gain position
        // alone.
        s.characterShift = 2.0; // the gain fields must not follow Character
        const AmpVoicing v = settingsFor (s);
        EXPECT_EQ (v.stageCount, g.stageCount) << gain;
        EXPECT_EQ (v.preampGainDb, g.preampGainDb) << gain;
        EXPECT_EQ (v.clipShare, g.clipShare) << gain;
        EXPECT_EQ (v.stageBias, g.stageBias) << gain;
        EXPECT_EQ (v.powerAmpDriveDb, g.powerAmpDriveDb) << gain;
        EXPECT_EQ (v.sagAmount, g.sagAmount) << gain;
        EXPECT_EQ (v.sagRecoveryMs, g.sagRecoveryMs) << gain;
        EXPECT_EQ (v.stageTilt, g.stageTilt) << gain;
        EXPECT_EQ (v.boostDb, g.boostDb) << gain;
    }
}

TEST (CharacterControl, MovesTheToneVoicingUpToThreePositionsBeyondThePath)
{
    struct Case
    {
        double gain;
        double shift;
        double tonePosition;
    };
    // The tone position is the Gain position plus a shift limited to ±3, with gain below 1 taken
    // as 1. For example, 0 with -3 gives -2, 1 with -7 gives 1 - 3 = -2, and 12 with 9 gives 10 +
    // 3 = 13.
    const Case cases[] {
        { 1.0, -3.0, -2.0 }, { 0.0, -3.0, -2.0 }, { 1.0, -7.0, -2.0 }, { 10.0, 3.0, 13.0 },
        { 12.0, 9.0, 13.0 }, { 5.0, 1.5, 6.5 }, { 5.0, -2.4, 2.6 },
    };
    for (const auto& c : cases)
    {
        ParameterSnapshot s = withGain (c.gain);
        s.characterShift = c.shift;
        const AmpVoicing v = settingsFor (s);
        const AmpVoicing tone = voicingAt (c.tonePosition, true);
        const AmpVoicing gain = voicingAt (c.gain, false);
        const std::string ctx = "gain " + std::to_string (c.gain) + " shift " + std::to_string (c.shift);
        // Tone fields (with Focus 0 and the tone controls at 5 they pass unchanged).
        for (double AmpVoicing::*f : { &AmpVoicing::tightFreq, &AmpVoicing::tightDepthDb, &AmpVoicing::midHumpFreq,
                                       &AmpVoicing::midHumpGainDb, &AmpVoicing::brightFreq, &AmpVoicing::brightGainDb,
                                       &AmpVoicing::compThresholdDb, &AmpVoicing::compRatio, &AmpVoicing::couplingHighPassFreq,
                                       &AmpVoicing::interstageLowPassFreq, &AmpVoicing::bassFreq, &AmpVoicing::bassGainDb,
                                       &AmpVoicing::midGainDb, &AmpVoicing::midBandwidth, &AmpVoicing::trebleGainDb,
                                       &AmpVoicing::presenceDb, &AmpVoicing::toneStackSplit, &AmpVoicing::outputLowPassFreq,
                                       &AmpVoicing::gateReleaseMs, &AmpVoicing::gateHoldMs, &AmpVoicing::gateRangeDb })
            EXPECT_EQ (v.*f, tone.*f) << ctx;
        EXPECT_EQ (v.outputLowPassSlope, tone.outputLowPassSlope) << ctx;
        // Gain fields stay at the Gain position.
        EXPECT_EQ (v.stageCount, gain.stageCount) << ctx;
        EXPECT_EQ (v.preampGainDb, gain.preampGainDb) << ctx;
        EXPECT_EQ (v.powerAmpDriveDb, gain.powerAmpDriveDb) << ctx;
    }
}

TEST (FocusControl, FullUpAndDownAtGainTen)
{
    const AmpVoicing flat = settingsFor (withGain (10.0));
    for (double f : { 1.0, -1.0 })
    {
        const AmpVoicing v = settingsFor (withGain (10.0, f));
        // Full Focus f at Gain 10: tightFreq times 2^(1.5f), which is about 2.83 for f = 1. The
        // tight depth moves by -12f, the mid hump by +4f, bass by -4f and mid by +3f, and treble
        // stays.
        EXPECT_NEAR (v.tightFreq / flat.tightFreq, static_cast<double> (std::pow (2.0L, 1.5L * f)), 1e-15) << f;
        EXPECT_NEAR (v.tightDepthDb - flat.tightDepthDb, -12.0 * f, 1e-12) << f;
        EXPECT_NEAR (v.midHumpGainDb - flat.midHumpGainDb, 4.0 * f, 1e-12) << f;
        EXPECT_NEAR (v.bassGainDb - flat.bassGainDb, -4.0 * f, 1e-12) << f;
        EXPECT_NEAR (v.midGainDb - flat.midGainDb, 3.0 * f, 1e-12) << f;
        EXPECT_EQ (v.trebleGainDb, flat.trebleGainDb) << f;
        expectSameSettings (v, flat, "focus", { "tightFreq", "tightDepthDb", "midHumpGainDb", "bassGainDb", "midGainDb" });
    }
    EXPECT_NEAR (settingsFor (withGain (10.0, 1.0)).tightFreq / flat.tightFreq, 2.83, 5e-3);
}

TEST (FocusControl, WeightFollowsTheTonePosition)
{
    // At Gain 1 without boost Focus moves only the mid hump, bass and mid gains.
    const AmpVoicing flat1 = settingsFor (withGain (1.0));
    // At tone position 1 the tight fields do not move, while the mid hump, bass and mid still move
    // by the full amount, independent of the tone position.
    const AmpVoicing up1 = settingsFor (withGain (1.0, 1.0));
    EXPECT_EQ (up1.tightFreq, flat1.tightFreq);
    EXPECT_EQ (up1.tightDepthDb, flat1.tightDepthDb);
    EXPECT_NEAR (up1.midHumpGainDb - flat1.midHumpGainDb, 4.0, 1e-12);
    EXPECT_NEAR (up1.bassGainDb - flat1.bassGainDb, -4.0, 1e-12);
    EXPECT_NEAR (up1.midGainDb - flat1.midGainDb, 3.0, 1e-12);

    // Halfway up the path (5.5) the weight is half of Focus; boost raises it too.
    EXPECT_NEAR (settingsFor (withGain (5.5, -1.0)).tightDepthDb - settingsFor (withGain (5.5)).tightDepthDb, 6.0, 1e-12);
    ParameterSnapshot boosted = withGain (1.0, 1.0);
    // 31.5 dB / 7 = 4.5 positions, on top of position 1.
    boosted.boostControlDb = 31.5; // tone position 5.5
    ParameterSnapshot boostedFlat = boosted;
    boostedFlat.focusAmount = 0.0;
    EXPECT_NEAR (settingsFor (boosted).tightDepthDb - settingsFor (boostedFlat).tightDepthDb, -6.0, 1e-12);

    // Beyond +-1 Focus is limited.
    expectSameSettings (settingsFor (withGain (7.0, 3.0)), settingsFor (withGain (7.0, 1.0)), "focus 3");
}

TEST (BoostControl, AddsToTheBoostAndNotBelowZeroToTheTonePosition)
{
    ParameterSnapshot s = withGain (4.0);
    s.boostControlDb = 21.0;
    const AmpVoicing v = settingsFor (s);
    // Boost adds to the Gain voicing's boostDb in dB.
    EXPECT_EQ (v.boostDb, voicingAt (4.0, false).boostDb + 21.0);
    // A negative boost reaches boostDb as it is but does not lower the tone position.
    s.boostControlDb = -10.0;
    // Treble at 10 makes the result depend on the tone position, so an unchanged treble shows the
    // negative boost did not lower the position.
    s.trebleControl = 10.0;
    const AmpVoicing neg = settingsFor (s);
    ParameterSnapshot noBoost = withGain (4.0);
    noBoost.trebleControl = 10.0;
    const AmpVoicing zero = settingsFor (noBoost);
    EXPECT_EQ (neg.boostDb, zero.boostDb - 10.0);
    expectSameSettings (neg, zero, "boost -10", { "boostDb" });
}

TEST (FeelControl, RaisesBiasBiasShiftResonanceAndLift)
{
    struct Case
    {
        double gain;
        double boostDb;
        double feel;
        double bias, biasShift, resonance, lift;
    };
    // Bias is 0.3 * Feel, and bias shift and resonance equal Feel, with Feel limited to 0..1. Lift
    // is Feel * h, where h = (9 - tone position) / 6 limited to 0..1. Gain 7 with 35 dB of boost
    // gives position 12 and h = 0.
    const Case cases[] {
        { 5.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0 },
        { 1.0, 0.0, 1.0, 0.3, 1.0, 1.0, 1.0 },           // h = 1 at or below 3
        { 5.0, 0.0, 1.0, 0.3, 1.0, 1.0, 4.0 / 6.0 },     // h = (9 - 5) / 6
        { 5.0, 14.0, 1.0, 0.3, 1.0, 1.0, 1.0 / 6.0 * 2 }, // tone position 7
        { 10.0, 0.0, 1.0, 0.3, 1.0, 1.0, 0.0 },
        { 5.0, 0.0, 0.5, 0.15, 0.5, 0.5, 2.0 / 6.0 },
        { 5.0, 0.0, 3.0, 0.3, 1.0, 1.0, 4.0 / 6.0 }, // limited to 1
        { 5.0, 0.0, -1.0, 0.0, 0.0, 0.0, 0.0 },
        { 7.0, 35.0, 1.0, 0.3, 1.0, 1.0, 0.0 }, // h from the tone position before its clamp
    };
    for (const auto& c : cases)
    {
        ParameterSnapshot s = withGain (c.gain);
        s.boostControlDb = c.boostDb;
        s.feelAmount = c.feel;
        const AmpVoicing v = settingsFor (s);
        const std::string ctx = "gain " + std::to_string (c.gain) + " feel " + std::to_string (c.feel);
        EXPECT_NEAR (v.powerAmpBias, c.bias, 1e-15) << ctx;
        EXPECT_NEAR (v.biasShiftAmount, c.biasShift, 1e-15) << ctx;
        EXPECT_NEAR (v.lowResonance, c.resonance, 1e-15) << ctx;
        EXPECT_NEAR (v.highLift, c.lift, 1e-15) << ctx;
    }
}

TEST (GateControl, Thresholds)
{
    struct Case
    {
        double gate;
        double thresholdDb;
    };
    // A positive Gate maps to -80 + 5 * Gate dB, limited at 10, for example 0.01 to -79.95 and 5
    // to -55. Zero or below gives -100.
    const Case cases[] { { 0.0, -100.0 }, { -2.0, -100.0 }, { 0.01, -79.95 }, { 5.0, -55.0 }, { 10.0, -30.0 }, { 12.0, -30.0 } };
    for (const auto& c : cases)
    {
        ParameterSnapshot s = defaultSnapshot;
        s.gateControl = c.gate;
        EXPECT_NEAR (settingsFor (s).gateThresholdDb, c.thresholdDb, 1e-12) << c.gate;
    }
    EXPECT_EQ (settingsFor (defaultSnapshot).gateThresholdDb, -100.0);
}

TEST (ControlLayer, CopiesInputTiltVolumeAndLimitsTheStageTilt)
{
    ParameterSnapshot s = withGain (6.0);
    s.inputDb = -7.5;
    s.tiltDb = 3.0;
    s.volumeDb = 4.5;
    s.stageTiltOffset = 0.4;
    AmpVoicing v = settingsFor (s);
    EXPECT_EQ (v.inputGainDb, -7.5);
    EXPECT_EQ (v.tiltDb, 3.0);
    EXPECT_EQ (v.outputLevelDb, 4.5);
    EXPECT_EQ (v.stageTilt, 0.4);
    EXPECT_TRUE (v.levelNormalise);
    // A stage-tilt offset beyond ±1 is limited to ±1.
    for (double offset : { 1.5, -4.0 })
    {
        s.stageTiltOffset = offset;
        EXPECT_EQ (settingsFor (s).stageTilt, offset > 0 ? 1.0 : -1.0);
    }
}

// ---- When the engine is called -----------------------------------------------------------

TEST (ControlLayer, ConstructionPreparesAt44100AndAppliesTheDefaults)
{
    // Construction prepares at 44.1 kHz and applies the default snapshot, leaving applied and
    // settingsValid set.
    AmpModel model;
    EXPECT_EQ (model.engine.sampleRate, 44100.0);
    EXPECT_TRUE (model.applied);
    EXPECT_TRUE (model.engine.settingsValid);
    EXPECT_TRUE (sameSnapshot (model.lastSnapshot, defaultSnapshot));
    const AmpVoicing& v = model.engine.settings;
    EXPECT_EQ (v.stageCount, 2.0);
    EXPECT_EQ (v.preampGainDb, 22.0);
    EXPECT_EQ (v.gateThresholdDb, -100.0);
    EXPECT_EQ (v.outputLevelDb, 0.0);
}

TEST (ControlLayer, UnchangedSnapshotDoesNothing)
{
    AmpModel model;
    const ParameterSnapshot s = withGain (7.0, 0.5);
    test::prepareSettled (model, 48000.0, s);
    // The model is settled first, so the sentinel can only vanish through this repeated call.
    plantSentinel (model);
    model.setParameters (s);
    EXPECT_FALSE (engineWasCalled (model));

    // Passed again after `applied` was cleared (as prepareToPlay does): recomputed, found
    // equal to the engine's settings, engine left alone, applied again.
    model.applied = false;
    model.setParameters (model.lastSnapshot);
    EXPECT_FALSE (engineWasCalled (model));
    EXPECT_TRUE (model.applied);

    // Unless the engine has no settings in force.
    model.applied = false;
    // Invalid engine settings force the engine call even for an equal snapshot.
    model.engine.settingsValid = false;
    model.setParameters (s);
    EXPECT_TRUE (engineWasCalled (model));
    EXPECT_TRUE (model.engine.settingsValid);
}

TEST (ControlLayer, ChangesHiddenByAClampDoNotReachTheEngine)
{
    struct Case
    {
        const char* name;
        double ParameterSnapshot::*slot;
        double from;
        double to;
    };
    // Each move stays within a region that a clamp in the mapping folds to the same settings, for
    // example Gain 0.0005 and 0.0009 both at the -120 dB floor.
    const Case cases[] {
        { "focus 1 to 1.5", &ParameterSnapshot::focusAmount, 1.0, 1.5 },
        { "gate 10 to 12", &ParameterSnapshot::gateControl, 10.0, 12.0 },
        { "gain between two values below 0.001", &ParameterSnapshot::gainControl, 0.0005, 0.0009 },
        { "stage tilt offset past the clamp", &ParameterSnapshot::stageTiltOffset, 2.0, 3.0 },
        { "character 3 to 4", &ParameterSnapshot::characterShift, 3.0, 4.0 },
        { "feel 1 to 2", &ParameterSnapshot::feelAmount, 1.0, 2.0 },
        { "bass 10 to 11", &ParameterSnapshot::bassControl, 10.0, 11.0 },
        { "gain 10 to 11", &ParameterSnapshot::gainControl, 10.0, 11.0 },
    };
    for (const auto& c : cases)
    {
        ParameterSnapshot s = defaultSnapshot;
        s.*c.slot = c.from;
        AmpModel model;
        test::prepareSettled (model, 48000.0, s);
        plantSentinel (model);
        const AmpVoicing before = model.engine.settings;

        s.*c.slot = c.to;
        model.setParameters (s);
        EXPECT_FALSE (engineWasCalled (model)) << c.name;
        // The snapshot still records the new value and applied stays set, although the engine was
        // not touched.
        EXPECT_EQ (model.lastSnapshot.*c.slot, c.to) << c.name;
        EXPECT_TRUE (model.applied) << c.name;
        expectSameSettings (model.engine.settings, before, c.name);
        const auto& ch = model.engine.coefficients;
        // No ramp is armed in the tight, pre-bass or first coupling section.
        EXPECT_EQ (ch.tight1.rampRemaining + ch.preBass.rampRemaining + ch.stages[0].couplingHighPass.rampRemaining, 0);
    }
}

TEST (ControlLayer, PlusZeroToMinusZeroIsNoChange)
{
    ParameterSnapshot s = defaultSnapshot;
    s.inputDb = 0.0;
    AmpModel model;
    test::prepareSettled (model, 48000.0, s);
    plantSentinel (model);

    ParameterSnapshot negative = s;
    // Every slot holding +0 becomes -0. Since +0 == -0, the snapshot compares equal and the call
    // returns early.
    double* slots = &negative.inputDb;
    for (int i = 0; i < 13; ++i)
        if (slots[i] == 0.0)
            slots[i] = -0.0;
    model.setParameters (negative);
    EXPECT_FALSE (engineWasCalled (model));
    // Returned at once: nothing stored either.
    EXPECT_FALSE (std::signbit (model.lastSnapshot.inputDb));
    EXPECT_FALSE (std::signbit (model.lastSnapshot.volumeDb));
}

TEST (ControlLayer, NaNIsRecomputedOnEveryCall)
{
    // A NaN slot never equals the stored one, so every call gets past the snapshot test and
    // recomputes the settings: a planted settings value is replaced each time.
    for (int slot = 0; slot < 13; ++slot)
    {
        ParameterSnapshot s = defaultSnapshot;
        (&s.inputDb)[slot] = nan;
        AmpModel model;
        test::prepareSettled (model, 48000.0, defaultSnapshot);
        for (int call = 0; call < 3; ++call)
        {
            // The planted presence value is replaced only if the settings are recomputed.
            model.engine.settings.presenceDb = 999.0;
            model.setParameters (s);
            EXPECT_NE (model.engine.settings.presenceDb, 999.0) << "slot " << slot << " call " << call;
            EXPECT_TRUE (std::isnan ((&model.lastSnapshot.inputDb)[slot]));
            EXPECT_TRUE (model.applied);
        }
    }

    // The same planting with an ordinary repeated snapshot stays untouched.
    AmpModel model;
    test::prepareSettled (model, 48000.0, defaultSnapshot);
    model.engine.settings.presenceDb = 999.0;
    model.setParameters (defaultSnapshot);
    EXPECT_EQ (model.engine.settings.presenceDb, 999.0);
}

TEST (ControlLayer, NaNGainBoostAndMidAreContained)
{
    ParameterSnapshot gainNan = defaultSnapshot;
    gainNan.gainControl = nan;
    gainNan.volumeDb = -3.0;
    // A NaN gain falls to the fade's floor: -120 plus a volume of -3 gives -123.
    EXPECT_EQ (settingsFor (gainNan).outputLevelDb, -123.0); // the fade's floor

    // A NaN boost leaves the tone position at the Gain position: Bass 10 at Gain 1
    // reaches +20 dB as without boost (with 28 dB of boost it would be +12).
    ParameterSnapshot boostNan = withGain (1.0);
    boostNan.boostControlDb = nan;
    boostNan.bassControl = 10.0;
    ParameterSnapshot noBoost = boostNan;
    noBoost.boostControlDb = 0.0;
    const AmpVoicing withNan = settingsFor (boostNan);
    EXPECT_TRUE (std::isnan (withNan.boostDb));
    // boostDb is left out because NaN never compares equal.
    expectSameSettings (withNan, settingsFor (noBoost), "NaN boost", { "boostDb" });

    ParameterSnapshot midNan = defaultSnapshot;
    midNan.midControl = nan;
    const AmpVoicing m = settingsFor (midNan);
    // NaN < 5 is false, so a NaN mid does not halve the bandwidth, while the mid gain itself comes
    // out NaN.
    EXPECT_EQ (m.midBandwidth, settingsFor (defaultSnapshot).midBandwidth);
    EXPECT_TRUE (std::isnan (m.midGainDb));
}

TEST (ControlLayer, HandsOnlyTheChangedGroupsToTheEngine)
{
    // The engine receives the old settings as `previous`: a Bass move redesigns only the
    // bass pair, a Gain move much more; scalars glide instead of jumping.
    AmpModel model;
    test::prepareSettled (model, 48000.0, defaultSnapshot);
    const int n = model.engine.rampSamples;
    // 240 samples at 48 kHz are 5 ms of ramp.
    ASSERT_EQ (n, 240);

    ParameterSnapshot s = defaultSnapshot;
    s.bassControl = 8.0;
    model.setParameters (s);
    const auto& ch = model.engine.coefficients;
    // A Bass move arms only the pre- and post-bass pair; the other sections keep zero samples
    // remaining.
    EXPECT_EQ (ch.postBass.rampRemaining, n);
    EXPECT_EQ (ch.preBass.rampRemaining, n);
    EXPECT_EQ (ch.tight1.rampRemaining, 0);
    EXPECT_EQ (ch.postMid.rampRemaining, 0);
    EXPECT_EQ (ch.stages[0].couplingHighPass.rampRemaining, 0);
    EXPECT_EQ (model.engine.settings.bassGainDb, settingsFor (s).bassGainDb);

    const double oldStageBase = model.engine.smoothedParam (SmoothedIndex::stageBaseDb).current;
    s.gainControl = 7.0;
    model.setParameters (s);
    const SmoothedParam& base = model.engine.smoothedParam (SmoothedIndex::stageBaseDb);
    // The smoothed stage base keeps its current value and only its target moves, so it glides
    // rather than jumps.
    EXPECT_EQ (base.current, oldStageBase); // not snapped
    EXPECT_NE (base.target, oldStageBase);
    EXPECT_EQ (ch.tight1.rampRemaining, n);
    EXPECT_EQ (ch.midHump.rampRemaining, n);
    EXPECT_EQ (ch.stages[0].couplingHighPass.rampRemaining, n);

    // One sample: one smoothing step; n samples: every running ramp landed on its target.
    const ld c = model.engine.smoothingCoeff;
    // The reference for one smoothing step, current + (target - current) * c, is computed in long
    // double.
    const ld expected = oldStageBase + (static_cast<ld> (base.target) - oldStageBase) * c;
    double l = 0.0, r = 0.0;
    model.engine.processSample (l, r);
    EXPECT_NEAR (base.current, static_cast<double> (expected), 1e-13);
    // The remaining n - 1 samples complete the 240-sample ramps, after which the coefficients must
    // equal their targets exactly.
    for (int i = 1; i < n; ++i)
        model.engine.processSample (l, r);
    EXPECT_EQ (ch.tight1.rampRemaining, 0);
    EXPECT_EQ (ch.tight1.coeffs.a1, ch.tight1.target.a1);
    EXPECT_EQ (ch.tight1.coeffs.b0, ch.tight1.target.b0);
    EXPECT_EQ (ch.midHump.coeffs.b1, ch.midHump.target.b1);
}

TEST (ControlLayer, AppliesChangesAndRunsTheChainWithoutAllocating)
{
    AmpModel model;
    // Preparation runs before the trap is armed, so its allocations stay out of the count.
    test::prepareLikeHost (model, 48000.0, defaultSnapshot);
    ParameterSnapshot s = defaultSnapshot;
    std::size_t allocations = 0;
    {
        AllocationTrap::Scope trap;
        for (int block = 0; block < 64; ++block)
        {
            // Every control moves now and then, Gain on every block.
            s.gainControl = std::fmod (s.gainControl + 0.37, 10.5);
            s.characterShift = block % 3 == 0 ? -s.characterShift + 0.4 : s.characterShift;
            s.boostControlDb = block % 5 == 0 ? 40.0 - s.boostControlDb : s.boostControlDb;
            s.gateControl = block % 7 == 0 ? 10.0 - s.gateControl : s.gateControl;
            s.feelAmount = block % 4 == 0 ? 1.0 - s.feelAmount : s.feelAmount;
            s.midControl = block % 6 == 0 ? 10.0 - s.midControl : s.midControl;
            model.setParameters (s);
            for (int i = 0; i < 64; ++i)
            {
                double l = 0.3 * std::sin (0.05 * i), r = l;
                model.engine.processSample (l, r);
            }
        }
        trap.disarm();
        allocations = trap.allocations();
    }
    EXPECT_EQ (allocations, 0u);
}

TEST (ControlLayer, ASettingsChangeDoesNotJumpInTheOutput)
{
    // A sine through the amp; at one block boundary several controls move. Installed at
    // once, such a change jumps by 5 to 80 times the sine's usual step; ramped and glided,
    // the first samples after it step no further than the steady sound before it, and the
    // whole transition no further than twice the larger of the steady sounds.
    const double fs = 48000.0;
    // 480-sample blocks are 10 ms. The change comes at block 40, which is sample 19200 of a
    // one-second 110 Hz sine of peak 0.3.
    const int block = 480;
    const auto sine = test::makeSine (110.0, 0.3, fs, 48000);

    struct Move
    {
        const char* name;
        ParameterSnapshot from;
        ParameterSnapshot to;
    };
    ParameterSnapshot hot = withGain (9.0);
    hot.bassControl = 10.0;
    hot.trebleControl = 0.0;
    hot.volumeDb = 6.0;
    ParameterSnapshot clean = withGain (2.0);
    clean.trebleControl = 10.0;
    ParameterSnapshot boosted = withGain (4.0);
    boosted.boostControlDb = 40.0;
    boosted.characterShift = 3.0;
    ParameterSnapshot quieter = withGain (4.0);
    quieter.volumeDb = -12.0;
    const Move moves[] { { "clean to hot", clean, hot },
                         { "hot to clean", hot, clean },
                         { "boost on", withGain (4.0), boosted },
                         { "volume down", withGain (4.0), quieter } };

    for (const auto& m : moves)
    {
        AmpModel model;
        test::prepareSettled (model, fs, m.from);
        const int changeBlock = 40;
        test::RenderOptions opt;
        opt.blockSize = block;
        // Each block takes the old snapshot before block 40 and the new one from block 40 on.
        opt.onBlock = [&] (int b, std::size_t, ParameterSnapshot& s) { s = b < changeBlock ? m.from : m.to; };
        const auto out = test::render (model, m.from, test::StereoDouble (sine), opt);

        // The largest sample-to-sample step of the left channel over [from, to); from must be at
        // least 1, because each step looks one sample back.
        const auto maxStep = [&] (std::size_t from, std::size_t to) {
            double mx = 0.0;
            for (std::size_t i = from; i < to; ++i)
                mx = std::max (mx, std::fabs (out.left[i] - out.left[i - 1]));
            return mx;
        };
        const std::size_t change = static_cast<std::size_t> (changeBlock * block);
        // Steady references: 20 blocks before the change and the last 20 blocks of the render.
        const double before = maxStep (change - 20 * block, change);
        const double after = maxStep (out.frames() - 20 * block, out.frames());
        // The first 32 samples after the change may step at most 10% beyond the steady sound
        // before it.
        EXPECT_LE (maxStep (change, change + 32), 1.1 * before) << m.name;
        EXPECT_LE (maxStep (change, change + 10 * block), 2.0 * std::max (before, after))
            << m.name << ": before " << before << " after " << after;
    }
}

// A host that reactivates at another rate gets the same engine as one that never played:
// nothing of the signal that ran before survives preparation.
TEST (ControlLayer, PrepareForgetsWhatRanBeforeAndTakesTheNewRate)
{
    const ParameterSnapshot s = withGain (8.5, -0.4);
    const auto noise = test::makeNoise (0.5, 7, 4800);

    AmpModel played;
    test::prepareSettled (played, 48000.0, s);
    // The played model runs 4800 samples of noise at 48 kHz, then is prepared at 96 kHz with the
    // same snapshot.
    test::render (played, s, test::StereoDouble (noise));
    played.prepare (96000.0, s);

    AmpModel fresh;
    // The fresh model has never processed a sample before it is prepared.
    fresh.setParameters (s);
    fresh.prepare (96000.0, s);

    EXPECT_EQ (played.engine.sampleRate, 96000.0);
    EXPECT_TRUE (played.applied);
    EXPECT_TRUE (sameSnapshot (played.lastSnapshot, s));
    // Identical ramps bit for bit, then identical output bit for bit for the same plucked signal.
    EXPECT_TRUE (inspect::sameBits (inspect::rampsOf (played.engine), inspect::rampsOf (fresh.engine)));

    const test::StereoDouble guitar (test::makePluckedGuitar (0.5, 96000.0, 9600));
    const auto fromPlayed = test::render (played, s, guitar);
    const auto fromFresh = test::render (fresh, s, guitar);
    EXPECT_TRUE (bits::sameContents (fromPlayed.left, fromFresh.left));
    EXPECT_TRUE (bits::sameContents (fromPlayed.right, fromFresh.right));
}

// Controls moved while the host had the plug-in inactive reach the engine as any change does:
// the new settings in force, their filters ramping from the old ones.
TEST (ControlLayer, PrepareAppliesASnapshotChangedWhileInactiveWithItsRamps)
{
    const ParameterSnapshot before = withGain (3.0);
    const ParameterSnapshot after = withGain (9.0, 1.0);

    AmpModel changed;
    test::prepareSettled (changed, 48000.0, before);
    // A second prepare with the other snapshot, standing for controls moved while the plug-in was
    // inactive.
    changed.prepare (48000.0, after);

    AmpModel settled;
    test::prepareSettled (settled, 48000.0, after);

    EXPECT_TRUE (changed.applied);
    EXPECT_TRUE (sameSnapshot (changed.lastSnapshot, after));
    // The settings are identical to those of a model settled on the new snapshot, yet the ramps
    // differ, which shows the filter ramps were armed from the old coefficients.
    expectSameSettings (changed.engine.settings, settled.engine.settings, "prepared with a new snapshot");
    EXPECT_FALSE (inspect::sameBits (inspect::rampsOf (changed.engine), inspect::rampsOf (settled.engine)))
        << "no filter ramp was armed";

    // Running state cleared all the same: silence in, exact silence out.
    const auto silence = test::makeSilence (512);
    // Silence must render as exact zeros, which it can only do if every filter and curve state was
    // cleared by prepare.
    const auto out = test::render (changed, after, test::StereoDouble (silence));
    EXPECT_TRUE (std::all_of (out.left.begin(), out.left.end(), [] (double x) { return x == 0.0; }));
}

} // namespace
} // namespace ondrelix
