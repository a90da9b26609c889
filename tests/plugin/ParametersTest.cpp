/*
 * Checks how the eleven controls map onto the thirteen-slot snapshot the control layer reads, how
 * normalised values snap to steps and clamp to ranges, the texts the controls show and parse, and
 * that reading the snapshot allocates no memory. Each case uses a fresh processor and compares the
 * whole snapshot against the defaults with one slot replaced, so a control that wrote the wrong
 * slot, or a second slot, would fail. The two tilt slots have no control and must stay zero
 * whatever the controls hold.
 */
#include "ProcessorTestSupport.h"

#include "AllocationTrap.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>

using namespace ondrelix;
using namespace ondrelix::plugintest;

namespace
{

// In Slot order: gain, bass, mid and treble sit at 5; every other slot is 0.
constexpr std::array<double, 13> defaults { 0, 0, 5, 0, 0, 0, 0, 0, 5, 5, 5, 0, 0 };

// Indices into the thirteen-value snapshot. The tilt slots have no control.
enum Slot
{
    inputSlot = 0, tiltSlot, gainSlot, characterSlot, focusSlot, boostSlot, stageTiltSlot,
    feelSlot, bassSlot, midSlot, trebleSlot, gateSlot, volumeSlot
};

// The control value is set in control units, and the expected value is in slot units. The table
// shows the conversions: character (v − 5) × 0.6, so 0 to 10 becomes -3 to 3; focus / 100; feel /
// 10; boost × 4, so 10 becomes 40.
struct EndCase
{
    const char* id;
    float control;
    Slot slot;
    double expected;
};

// The values a control takes at the ends of its range, in the units the control layer reads.
const EndCase endCases[] = {
    { "input",     -24.0f, inputSlot,     -24.0 },
    { "input",      24.0f, inputSlot,      24.0 },
    { "gain",        0.0f, gainSlot,        0.0 },
    { "gain",       10.0f, gainSlot,       10.0 },
    { "character",   0.0f, characterSlot,  -3.0 },
    { "character",  10.0f, characterSlot,   3.0 },
    { "focus",    -100.0f, focusSlot,      -1.0 },
    { "focus",     100.0f, focusSlot,       1.0 },
    { "boost",      10.0f, boostSlot,      40.0 },
    { "feel",       10.0f, feelSlot,        1.0 },
    { "bass",        0.0f, bassSlot,        0.0 },
    { "bass",       10.0f, bassSlot,       10.0 },
    { "mid",         0.0f, midSlot,         0.0 },
    { "mid",        10.0f, midSlot,        10.0 },
    { "treble",      0.0f, trebleSlot,      0.0 },
    { "treble",     10.0f, trebleSlot,     10.0 },
    { "gate",       10.0f, gateSlot,       10.0 },
    { "volume",    -24.0f, volumeSlot,    -24.0 },
    { "volume",     12.0f, volumeSlot,     12.0 },
};

// Counts the digits after the first point, and 0 when there is none: "-3.5" gives 1, "100" gives
// 0.
int decimalsIn (const std::string& text)
{
    const auto point = text.find ('.');
    return point == std::string::npos ? 0 : static_cast<int> (text.size() - point - 1);
}

} // namespace

TEST (Parameters, SnapshotOfAFreshProcessorHoldsTheDefaults)
{
    OndrelixProcessor processor;
    EXPECT_TRUE (sameSnapshot (snapshotOf (processor), defaults));
}

// A fresh processor for each end, so only that one slot moves from the defaults.
TEST (Parameters, ControlsAtTheEndsOfTheirRanges)
{
    for (const auto& c : endCases)
    {
        SCOPED_TRACE (std::string (c.id) + " at " + std::to_string (c.control));

        OndrelixProcessor processor;
        setControl (processor, c.id, c.control);

        auto expected = defaults;
        expected[c.slot] = c.expected;
        EXPECT_TRUE (sameSnapshot (snapshotOf (processor), expected));
    }
}

// The reference is computed in long double from the stored step value, with the same conversions
// as the end table. Character 7.3 gives (7.3 − 5) × 0.6 = 1.38.
TEST (Parameters, ConversionsAreDoneInDoublePrecision)
{
    // Values between the steps' ends, where float arithmetic would be off by about 1e-7.
    struct Case { const char* id; float control; Slot slot; };
    const Case cases[] = {
        { "character", 7.3f,  characterSlot },
        { "character", 1.17f, characterSlot },
        { "focus",     37.0f, focusSlot },
        { "focus",    -3.0f,  focusSlot },
        { "feel",      3.33f, feelSlot },
        { "boost",     2.57f, boostSlot },
        { "input",    -3.5f,  inputSlot },
        { "volume",   -7.3f,  volumeSlot },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.id);

        OndrelixProcessor processor;
        setControl (processor, c.id, c.control);

        // The stored float is the step the request snapped to, within 1e-5 of it.
        const long double v = controlValue (processor, c.id);
        EXPECT_NEAR (static_cast<double> (v), static_cast<double> (c.control), 1e-5); // the step it landed on

        long double reference = v;
        switch (c.slot)
        {
            case characterSlot: reference = (v - 5.0L) * 0.6L; break;
            case focusSlot:     reference = v / 100.0L; break;
            case feelSlot:      reference = v / 10.0L; break;
            case boostSlot:     reference = v * 4.0L; break;
            default: break;
        }

        const double slot = slotsOf (snapshotOf (processor))[c.slot];
        // The tolerance is 4 × |reference| × 2^-52, about four units in the last place of a
        // double. A float-sized error near 1e-7 relative would exceed it.
        EXPECT_NEAR (slot, static_cast<double> (reference), 4.0 * std::ldexp (std::fabs (static_cast<double> (reference)), -52));
    }
}

// Every control at its minimum in the first pass and at its maximum in the second.
TEST (Parameters, TiltSlotsStayZeroWhateverTheControlsHold)
{
    for (const bool atMaximum : { false, true })
    {
        OndrelixProcessor processor;

        for (const auto& row : facts::parameterTable)
            setControl (processor, row.id, static_cast<float> (atMaximum ? row.maximum : row.minimum));

        const auto slots = slotsOf (snapshotOf (processor));
        EXPECT_EQ (slots[tiltSlot], 0.0);
        EXPECT_EQ (slots[stageTiltSlot], 0.0);
    }
}

// Normalised n maps to minimum + n × (maximum − minimum), is rounded to the nearest step, and is
// clamped, so 1.5 and -0.5 land on the range ends.
TEST (Parameters, NormalisedValuesSnapToTheNearestStepAndClampToTheRange)
{
    struct Case { const char* id; float normalised; Slot slot; double expected; };
    const Case cases[] = {
        { "gain",  0.50049f, gainSlot,  5.0 },   // 5.0049 reads as 5, not 5.0049
        { "gain",  1.5f,     gainSlot,  10.0 },  // clamped to the top
        { "gain", -0.5f,     gainSlot,  0.0 },   // and to the bottom
        { "focus", 0.0025f,  focusSlot, -0.99 }, // -99.5 % lies halfway: the upper step, -99 %
        { "focus", 0.7524f,  focusSlot, 0.5 },   // 50.48 % reads as 50 %
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (std::string (c.id) + " at " + std::to_string (c.normalised));

        OndrelixProcessor processor;
        control (processor, c.id).setValueNotifyingHost (c.normalised);

        auto expected = defaults;
        expected[c.slot] = c.expected;
        EXPECT_TRUE (sameSnapshot (snapshotOf (processor), expected));
    }
}

// Sweeps 1001 normalised points per control. ASSERT ends the test at the first bad text. The 1e-6
// allows for rounding in the comparison: gain 5.004 shown as "5.00" is off by 0.004, within 0.005.
TEST (Parameters, DisplayedDecimalsFollowTheStepAtEveryValue)
{
    OndrelixProcessor processor;

    for (const auto& row : facts::parameterTable)
    {
        SCOPED_TRACE (row.id);
        auto& parameter = control (processor, row.id);

        for (int i = 0; i <= 1000; ++i)
        {
            const float normalised = static_cast<float> (i) / 1000.0f;
            const auto text = parameter.getText (normalised, 0).toStdString();
            ASSERT_EQ (decimalsIn (text), row.decimals) << text;

            // The text reads back as the value it shows, within half its last digit.
            const double shown = std::strtod (text.c_str(), nullptr);
            const double value = parameter.convertFrom0to1 (normalised);
            ASSERT_LE (std::fabs (shown - value), 0.5 * std::pow (10.0, -row.decimals) + 1e-6) << text;
        }
    }
}

// Texts carry the control's fixed decimals, with no unit.
TEST (Parameters, TextsAHostShows)
{
    struct Case { const char* id; float control; const char* text; };
    const Case cases[] = {
        { "input",   -3.5f,  "-3.5" },
        { "input",   24.0f,  "24.0" },
        { "gain",     7.3f,  "7.30" },
        { "gain",    10.0f,  "10.00" },
        { "focus",  -37.0f,  "-37" },
        { "focus",  100.0f,  "100" },
        { "feel",     0.05f, "0.05" },
        { "volume",  -6.0f,  "-6.0" },
        { "volume",  12.0f,  "12.0" },
    };

    for (const auto& c : cases)
    {
        OndrelixProcessor processor;
        setControl (processor, c.id, c.control);
        EXPECT_EQ (control (processor, c.id).getCurrentValueAsText(), juce::String (c.text)) << c.id;
    }

    // A host that asks for a shorter text gets the first characters.
    OndrelixProcessor processor;
    auto& gain = control (processor, "gain");
    // A length limit of 2 truncates "5.00" to "5.".
    EXPECT_EQ (gain.getText (gain.getValue(), 2), juce::String ("5."));
    EXPECT_EQ (gain.getText (gain.getValue(), 4), juce::String ("5.00"));
}

// Leading spaces are skipped and trailing units ignored. The number is then snapped and clamped:
// -7.04 on 0.1 steps gives -7.0, 7.333 gives 7.33, -2 gives 0, 12.5 gives 10, and -30 gives -24.
TEST (Parameters, TextEntryTakesTheLeadingNumberSnappedAndClamped)
{
    struct Case { const char* id; const char* text; float expected; };
    const Case cases[] = {
        { "input",  "3.5 dB",   3.5f },
        { "input",  "  -7.04",  -7.0f },
        { "gain",   "7.333",    7.33f },
        { "gain",   "-2",       0.0f },
        { "treble", "12.5",     10.0f },
        { "focus",  "33.4 %",   33.0f },
        { "volume", "-30 dB",   -24.0f },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (std::string (c.id) + " '" + c.text + "'");

        OndrelixProcessor processor;
        auto& parameter = control (processor, c.id);
        parameter.setValueNotifyingHost (parameter.getValueForText (c.text));
        EXPECT_NEAR (controlValue (processor, c.id), c.expected, 1e-5f);
    }
}

// Only readParameters runs while the trap counts. Disarming before the expectations keeps their
// own allocations out of the count. Gain 6.5 sits on a step, so it is compared exactly.
TEST (Parameters, ReadingTheSnapshotAllocatesNothing)
{
    OndrelixProcessor processor;
    setControl (processor, "gain", 6.5f);
    ParameterSnapshot snapshot {};

    AllocationTrap::Scope trap;
    processor.readParameters (snapshot);
    trap.disarm();

    EXPECT_EQ (trap.allocations(), 0u);
    EXPECT_EQ (snapshot.gainControl, 6.5);
}
