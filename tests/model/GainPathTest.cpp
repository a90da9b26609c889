/*
 * Checks the nine-point gain path against a copy of its voicing table written by hand; gainPath
 * returns the shared path and buildVoicingPath builds a fresh one. The tests also check
 * sameVoicing, which compares two voicing records. The table is kept as columns: varyingFields
 * holds each field that changes with its nine values, and constantFields holds each field with the
 * one value every point shares. allDoubleFields names every double member for the tests that
 * change one field at a time. The SameVoicing tests expect the comparison to follow double
 * equality: one ulp is a difference, NaN is never equal and -0.0 equals 0.0.
 */
#include "AmpVoicing.h"
#include "GainPath.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

using namespace ondrelix;

namespace
{
// The voicing table transcribed column by column (one field across the nine points), the
// other way round from the source's rows, so a slip in either shows up as a mismatch.
struct FieldColumn
{
    const char* field;
    // The double member this column checks, read as path[k].voicing.*member.
    double AmpVoicing::* member;
    // Expected values at path points 0 to 8, in path order.
    double values[9];
};

// Twenty-five columns. stageCount and toneStackSplit are double members of the record, so their
// whole-number values compare exactly.
const FieldColumn varyingFields[] = {
    { "tightFreq",             &AmpVoicing::tightFreq,             { 40, 60, 70, 70, 80, 100, 120, 300, 250 } },
    { "tightDepthDb",          &AmpVoicing::tightDepthDb,          { -3, -6, -6, -8, -9, -12, -15, -24, -24 } },
    { "midHumpFreq",           &AmpVoicing::midHumpFreq,           { 800, 800, 800, 700, 800, 900, 900, 700, 800 } },
    { "midHumpGainDb",         &AmpVoicing::midHumpGainDb,         { 0, 0, 0, 1, 2, 3, 4, 6, 6 } },
    { "brightFreq",            &AmpVoicing::brightFreq,            { 3000, 3000, 3000, 2000, 2000, 2000, 2000, 2000, 2500 } },
    { "brightGainDb",          &AmpVoicing::brightGainDb,          { 3, 3, 2, 2, 3, 5, 4, 0, 4 } },
    { "stageCount",            &AmpVoicing::stageCount,            { 1, 2, 2, 2, 2, 3, 3, 4, 4 } },
    { "preampGainDb",          &AmpVoicing::preampGainDb,          { 0, 2, 10, 14, 22, 30, 38, 52, 64 } },
    { "clipShare",             &AmpVoicing::clipShare,             { 1, 0, 0, 0.1, 0.15, 0.2, 0.3, 0.4, 0.55 } },
    { "stageBias",             &AmpVoicing::stageBias,             { 0, 0.1, 0.15, 0.3, 0.25, 0.25, 0.2, 0.15, 0.15 } },
    { "couplingHighPassFreq",  &AmpVoicing::couplingHighPassFreq,  { 20, 40, 40, 50, 60, 70, 80, 100, 90 } },
    { "interstageLowPassFreq", &AmpVoicing::interstageLowPassFreq, { 12000, 12000, 12000, 12000, 12000, 12000, 12000, 9000, 9000 } },
    { "bassFreq",              &AmpVoicing::bassFreq,              { 220, 220, 220, 180, 180, 150, 150, 120, 120 } },
    { "bassGainDb",            &AmpVoicing::bassGainDb,            { 1, 2, 1, 2, 1, 0, 0, -3, 2 } },
    { "midFreq",               &AmpVoicing::midFreq,               { 500, 500, 500, 500, 600, 700, 700, 650, 600 } },
    { "midGainDb",             &AmpVoicing::midGainDb,             { -2, -3, -2, 1, 2, 3, 2, -6, -3 } },
    { "midBandwidth",          &AmpVoicing::midBandwidth,          { 1.5, 1.5, 1.5, 1.5, 1.5, 1.5, 1.5, 1.2, 1.5 } },
    { "trebleFreq",            &AmpVoicing::trebleFreq,            { 1000, 800, 800, 1000, 1000, 1100, 1300, 2000, 2000 } },
    { "trebleGainDb",          &AmpVoicing::trebleGainDb,          { 4, 3, 2, 1, 2, 3, 4, 4, 4 } },
    { "presenceDb",            &AmpVoicing::presenceDb,            { 0, 2, 1, 2, 3, 4, 5, 4, 6 } },
    { "toneStackSplit",        &AmpVoicing::toneStackSplit,        { 0, 1, 1, 0, 0, 0, 0, 0, 0 } },
    { "powerAmpDriveDb",       &AmpVoicing::powerAmpDriveDb,       { -12, 3, 9, 13, 14, 16, 12, 10, 8 } },
    { "sagAmount",             &AmpVoicing::sagAmount,             { 0, 0.15, 0.4, 0.5, 0.5, 0.4, 0.3, 0.2, 0.2 } },
    { "sagRecoveryMs",         &AmpVoicing::sagRecoveryMs,         { 150, 150, 200, 200, 150, 150, 150, 150, 150 } },
    // Set by the position rule: open up to 3, then darker band by band.
    { "outputLowPassFreq",     &AmpVoicing::outputLowPassFreq,     { 20000, 20000, 20000, 16000, 14000, 11000, 10000, 9000, 9000 } },
};

struct ConstantField
{
    const char* field;
    double AmpVoicing::* member;
    // The one value expected at all nine points.
    double value;
};

// Nineteen fields; 25 varying plus 19 constant is the 44 that the static_assert below counts.
const ConstantField constantFields[] = {
    { "inputGainDb",      &AmpVoicing::inputGainDb,      0.0 },
    { "tiltDb",           &AmpVoicing::tiltDb,           0.0 },
    { "tightSlope",       &AmpVoicing::tightSlope,       6.0 },
    { "midHumpBandwidth", &AmpVoicing::midHumpBandwidth, 1.5 },
    { "boostDb",          &AmpVoicing::boostDb,          0.0 },
    { "compThresholdDb",  &AmpVoicing::compThresholdDb,  0.0 },
    { "compRatio",        &AmpVoicing::compRatio,        2.0 },
    { "compAttackMs",     &AmpVoicing::compAttackMs,     5.0 },
    { "compReleaseMs",    &AmpVoicing::compReleaseMs,    100.0 },
    { "gateThresholdDb",  &AmpVoicing::gateThresholdDb,  -100.0 },
    { "gateReleaseMs",    &AmpVoicing::gateReleaseMs,    50.0 },
    { "gateHoldMs",       &AmpVoicing::gateHoldMs,       20.0 },
    { "gateRangeDb",      &AmpVoicing::gateRangeDb,      80.0 },
    { "stageTilt",        &AmpVoicing::stageTilt,        0.0 },
    { "powerAmpBias",     &AmpVoicing::powerAmpBias,     0.0 },
    { "biasShiftAmount",  &AmpVoicing::biasShiftAmount,  0.0 },
    { "lowResonance",     &AmpVoicing::lowResonance,     0.0 },
    { "highLift",         &AmpVoicing::highLift,         0.0 },
    { "outputLevelDb",    &AmpVoicing::outputLevelDb,    0.0 },
};

// 44 doubles: the two transcriptions together cover every one (plus the slope and the flag,
// checked on their own, that makes the 46 fields).
static_assert (sizeof (varyingFields) / sizeof (varyingFields[0]) + sizeof (constantFields) / sizeof (constantFields[0]) == 44,
               "every double field of the record is checked against the table");

// Positions in path order. 8.5 is the only fractional one, and from there on a position is no
// longer index + 1.
const double expectedPositions[9] = { 1, 2, 3, 4, 5, 6, 7, 8.5, 10 };
// Full names in path order, each starting with its position and a space, the form
// PositionIsTheLeadingNumberOfTheName parses.
const char* const expectedNames[9] = { "1 JC-120", "2 Twin Reverb", "3 Deluxe Reverb", "4 Tweed Bassman",
                                       "5 JTM45", "6 Plexi", "7 JCM800", "8.5 Mark IIC+", "10 5150" };

// Every double member of the record, for the field-by-field comparison tests.
double AmpVoicing::* const allDoubleFields[] = {
    &AmpVoicing::inputGainDb, &AmpVoicing::tiltDb, &AmpVoicing::tightFreq, &AmpVoicing::tightDepthDb,
    &AmpVoicing::tightSlope, &AmpVoicing::midHumpFreq, &AmpVoicing::midHumpGainDb, &AmpVoicing::midHumpBandwidth,
    &AmpVoicing::brightFreq, &AmpVoicing::brightGainDb, &AmpVoicing::boostDb, &AmpVoicing::compThresholdDb,
    &AmpVoicing::compRatio, &AmpVoicing::compAttackMs, &AmpVoicing::compReleaseMs, &AmpVoicing::gateThresholdDb,
    &AmpVoicing::gateReleaseMs, &AmpVoicing::gateHoldMs, &AmpVoicing::gateRangeDb, &AmpVoicing::stageCount,
    &AmpVoicing::preampGainDb, &AmpVoicing::stageTilt, &AmpVoicing::clipShare, &AmpVoicing::stageBias,
    &AmpVoicing::couplingHighPassFreq, &AmpVoicing::interstageLowPassFreq, &AmpVoicing::bassFreq,
    &AmpVoicing::bassGainDb, &AmpVoicing::midFreq, &AmpVoicing::midGainDb, &AmpVoicing::midBandwidth,
    &AmpVoicing::trebleFreq, &AmpVoicing::trebleGainDb, &AmpVoicing::presenceDb, &AmpVoicing::toneStackSplit,
    &AmpVoicing::powerAmpDriveDb, &AmpVoicing::sagAmount, &AmpVoicing::sagRecoveryMs, &AmpVoicing::powerAmpBias,
    &AmpVoicing::biasShiftAmount, &AmpVoicing::lowResonance, &AmpVoicing::highLift, &AmpVoicing::outputLowPassFreq,
    &AmpVoicing::outputLevelDb,
};
} // namespace

//==============================================================================
TEST (GainPath, NinePointsInRisingOrderWithTheTableNames)
{
    // gainPath returns a reference to one list. Its size is asserted before indexing, so a short
    // list stops the test instead of reading past the expected arrays.
    const auto& path = gainPath();
    ASSERT_EQ (path.size(), 9u);

    for (std::size_t k = 0; k < path.size(); ++k)
    {
        SCOPED_TRACE (expectedNames[k]);
        // Exact equality holds because every position, including 8.5, is a binary fraction that a
        // double stores exactly.
        EXPECT_EQ (path[k].position, expectedPositions[k]);
        ASSERT_NE (path[k].name, nullptr);
        EXPECT_STREQ (path[k].name, expectedNames[k]);

        if (k > 0)
        {
            // Strictly rising, so no two points share a position.
            EXPECT_LT (path[k - 1].position, path[k].position);
        }
    }

    EXPECT_EQ (path.front().position, 1.0);
    EXPECT_EQ (path.back().position, 10.0);
}

TEST (GainPath, PositionIsTheLeadingNumberOfTheName)
{
    // Re-read each name by hand: digits, then an optional '.' and digits.
    for (const auto& point : gainPath())
    {
        SCOPED_TRACE (point.name);
        // A small parser: for a name starting "8.5 ", the digits give whole = 8, the fraction adds
        // 5 × 0.1 = 0.5, and the sum 8.5 must equal the stored position.
        const char* c = point.name;
        double whole = 0.0;
        while (*c >= '0' && *c <= '9')
            whole = whole * 10.0 + (*c++ - '0');

        double fraction = 0.0, scale = 0.1;
        if (*c == '.')
        {
            // ++c skips the '.', and each later digit is scaled by one more factor of a tenth.
            for (++c; *c >= '0' && *c <= '9'; ++c, scale *= 0.1)
                fraction += (*c - '0') * scale;
        }

        // The number must be followed directly by a space; a name that starts with no digit yields
        // 0 and fails here unless it starts with a space.
        EXPECT_EQ (*c, ' ');
        EXPECT_EQ (point.position, whole + fraction);
    }
}

TEST (GainPath, SecondCallReturnsTheSameListAndNamesAreNotCopied)
{
    const auto& first = gainPath();
    const auto& second = gainPath();
    // Same address: each call hands out one shared list, not a newly built one.
    EXPECT_EQ (&first, &second);
    ASSERT_EQ (first.size(), second.size());

    for (std::size_t k = 0; k < first.size(); ++k)
        EXPECT_EQ (first[k].name, second[k].name); // the very same text

    // A fresh build points at the same static texts as the shared path: the table's own.
    const auto rebuilt = buildVoicingPath();
    ASSERT_EQ (rebuilt.size(), first.size());

    for (std::size_t k = 0; k < first.size(); ++k)
    {
        EXPECT_EQ (rebuilt[k].name, first[k].name);
        // Voicings are compared with sameVoicing and positions exactly.
        EXPECT_TRUE (sameVoicing (rebuilt[k].voicing, first[k].voicing));
        EXPECT_EQ (rebuilt[k].position, first[k].position);
    }
}

TEST (GainPath, OutputLowPassCornersFollowThePosition)
{
    // The same values as the outputLowPassFreq column of varyingFields, checked on their own with
    // each point's name in the message.
    const double corners[9] = { 20000, 20000, 20000, 16000, 14000, 11000, 10000, 9000, 9000 };
    const auto& path = gainPath();
    ASSERT_EQ (path.size(), 9u);

    for (std::size_t k = 0; k < path.size(); ++k)
        EXPECT_EQ (path[k].voicing.outputLowPassFreq, corners[k]) << path[k].name;
}

TEST (GainPath, VaryingFieldsMatchTheTable)
{
    const auto& path = gainPath();
    ASSERT_EQ (path.size(), 9u);

    // Every column is checked at every point. EXPECT_EQ continues after a failure, so one run
    // reports all mismatches with field and point named.
    for (const auto& column : varyingFields)
        for (std::size_t k = 0; k < path.size(); ++k)
            EXPECT_EQ (path[k].voicing.*column.member, column.values[k]) << column.field << " at " << path[k].name;
}

TEST (GainPath, ConstantFieldsAreTheSameAtEveryPoint)
{
    for (const auto& point : gainPath())
    {
        SCOPED_TRACE (point.name);

        for (const auto& constant : constantFields)
            EXPECT_EQ (point.voicing.*constant.member, constant.value) << constant.field;

        // outputLowPassSlope and levelNormalise are kept out of the double lists, so they are
        // checked here by hand.
        EXPECT_EQ (point.voicing.outputLowPassSlope, 12);
        EXPECT_TRUE (point.voicing.levelNormalise);
        EXPECT_EQ (point.voicing.outputLevelDb, 0.0);
    }
}

//==============================================================================
TEST (SameVoicing, EqualRecordsCompareEqual)
{
    // All 81 ordered pairs: true only on the diagonal. Each record therefore equals itself, and no
    // two points hold equal records.
    const auto& path = gainPath();
    for (std::size_t k = 0; k < path.size(); ++k)
        for (std::size_t m = 0; m < path.size(); ++m)
            EXPECT_EQ (sameVoicing (path[k].voicing, path[m].voicing), k == m) << k << " vs " << m;
}

TEST (SameVoicing, ADifferenceInAnyOneFieldIsSeen)
{
    // Point 4, at position 5, is the base record.
    const AmpVoicing base = gainPath()[4].voicing;

    for (auto member : allDoubleFields)
    {
        AmpVoicing changed = base;
        // nextafter toward 1e9 raises the field by one unit in the last place, the smallest change
        // a double allows. The change must be seen in both argument orders.
        changed.*member = std::nextafter (changed.*member, 1.0e9);
        EXPECT_FALSE (sameVoicing (base, changed));
        EXPECT_FALSE (sameVoicing (changed, base));
    }

    AmpVoicing slope = base;
    // 24 differs from the 12 that every point holds.
    slope.outputLowPassSlope = 24;
    EXPECT_FALSE (sameVoicing (base, slope));

    AmpVoicing flag = base;
    flag.levelNormalise = ! flag.levelNormalise;
    EXPECT_FALSE (sameVoicing (base, flag));
}

TEST (SameVoicing, NaNNeverComparesEqualAndSignedZerosDo)
{
    // Point 0 is the base; its inputGainDb is asserted below to be 0.0.
    const AmpVoicing base = gainPath()[0].voicing;

    for (auto member : allDoubleFields)
    {
        AmpVoicing withNaN = base;
        // A NaN in any one field must make the records differ, even when a record is compared with
        // itself.
        withNaN.*member = std::numeric_limits<double>::quiet_NaN();
        EXPECT_FALSE (sameVoicing (withNaN, withNaN)); // not even with itself
    }

    AmpVoicing minusZero = base;
    ASSERT_EQ (minusZero.inputGainDb, 0.0);
    // -0.0 == 0.0 under double comparison, so sameVoicing must treat the two zeros as equal even
    // though their bit patterns differ.
    minusZero.inputGainDb = -0.0;
    EXPECT_TRUE (sameVoicing (base, minusZero));
}
