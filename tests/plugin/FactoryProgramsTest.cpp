/*
 * Checks the twelve factory programs. Their names must match the facts table, programs 1 to 9 must
 * be built from the gain path's nine points, and selecting a program must write and report every
 * control, even when no value changes. Out-of-range indices must be ignored, and the current
 * program index must survive control moves and state restores. NotificationLog listens to every
 * parameter for as long as it exists, so each test creates it just before the step whose
 * notifications it counts. moveEveryControl first sets all eleven controls away from every
 * program's values, so a program that left any control untouched would show.
 */
#include "ProcessorTestSupport.h"

#include "FactoryPrograms.h"
#include "GainPath.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

using namespace ondrelix;
using namespace ondrelix::plugintest;

namespace
{

// The snapshot holds Focus as a fraction of full scale.
std::array<double, 13> expectedSnapshot (const facts::ProgramRow& row)
{
    // The slots run input, tilt, gain, character, focus, boost, stage tilt, feel, bass, mid,
    // treble, gate, volume. Only gain and focus differ per program; every other slot holds its
    // default. A row with focus 100 gives 1.0 in the fifth slot.
    return { 0, 0, row.gain, 0, row.focus / 100.0, 0, 0, 0, 5, 5, 5, 0, 0 };
}

// Records every value notification of the processor's parameters, in arrival order.
class NotificationLog : private juce::AudioProcessorParameter::Listener
{
public:
    // Subscribes to every parameter the processor lists, so the log must be created after the
    // processor and destroyed before it.
    explicit NotificationLog (juce::AudioProcessor& p) : processor (p)
    {
        for (auto* parameter : processor.getParameters())
            parameter->addListener (this);
    }

    // Unsubscribes from the same list, so notifications after destruction reach nothing.
    ~NotificationLog() override
    {
        for (auto* parameter : processor.getParameters())
            parameter->removeListener (this);
    }

    // Pairs of parameter index and new normalised value. The index is the parameter's place in
    // getParameters, which the tests match against table order.
    std::vector<std::pair<int, float>> events;

private:
    // Only value changes are logged; gesture changes are dropped, so event counts count value
    // writes alone.
    void parameterValueChanged (int index, float value) override { events.emplace_back (index, value); }
    void parameterGestureChanged (int, bool) override {}

    juce::AudioProcessor& processor;
};

// Every control away from its default and away from every program's value.
void moveEveryControl (OndrelixProcessor& processor)
{
    // Volume at -6 dB and boost at 3 differ from the 0 that every program sets, so a program that
    // skipped either control would leave a visible difference.
    setControl (processor, "input", 4.5f);
    setControl (processor, "boost", 3.0f);
    setControl (processor, "gain", 2.5f);
    setControl (processor, "character", 8.0f);
    setControl (processor, "focus", 20.0f);
    setControl (processor, "feel", 6.0f);
    setControl (processor, "bass", 1.0f);
    setControl (processor, "mid", 9.0f);
    setControl (processor, "treble", 3.0f);
    setControl (processor, "gate", 4.0f);
    setControl (processor, "volume", -6.0f);
}

// Normalised values in getParameters order, for comparing the whole state before and after a step.
std::vector<float> normalisedValues (OndrelixProcessor& processor)
{
    std::vector<float> values;
    for (auto* parameter : processor.getParameters())
        values.push_back (parameter->getValue());
    return values;
}

} // namespace

// Indices outside 0 to 11, including the integer extremes, give an empty name.
TEST (FactoryPrograms, TwelveNamedProgramsAndNothingOutsideTheList)
{
    OndrelixProcessor processor;
    ASSERT_EQ (processor.getNumPrograms(), 12);

    for (int i = 0; i < 12; ++i)
        EXPECT_EQ (processor.getProgramName (i), juce::String (facts::programTable[i].name)) << i;

    for (int index : { -1, 12, 13, INT_MIN, INT_MAX })
        EXPECT_TRUE (processor.getProgramName (index).isEmpty()) << index;
}

// Program 0 is the default; programs 1 to 9 follow the path's points in order, so program i + 1
// pairs with point i.
TEST (FactoryPrograms, PathProgramsAreTheGainPathsOwnPoints)
{
    const auto programs = buildFactoryPrograms();
    const auto& path = gainPath();
    ASSERT_EQ (programs.size(), 12u);
    ASSERT_EQ (path.size(), 9u);

    for (std::size_t i = 0; i < programs.size(); ++i)
    {
        SCOPED_TRACE (facts::programTable[i].name);
        EXPECT_STREQ (programs[i].name, facts::programTable[i].name);
        EXPECT_TRUE (sameSnapshot (programs[i].values, expectedSnapshot (facts::programTable[i])));
    }

    for (std::size_t i = 0; i < path.size(); ++i)
    {
        // The name is the point's own text, not a copy, and its leading number is the gain.
        EXPECT_EQ (programs[i + 1].name, path[i].name);
        EXPECT_EQ (programs[i + 1].values.gainControl, path[i].position);
        // strtod reads only the leading number, so "8.5 Mark IIC+" yields 8.5, which must equal
        // the gain control.
        EXPECT_EQ (programs[i + 1].values.gainControl, std::strtod (facts::programTable[i + 1].name, nullptr));
    }
}

// Program 3 is selected and volume moved first, so an invalid index that touched either would
// change the compared values.
TEST (FactoryPrograms, IndicesOutsideTheListChangeNothing)
{
    OndrelixProcessor processor;
    processor.setCurrentProgram (3);
    setControl (processor, "volume", -6.0f);
    const auto before = normalisedValues (processor);

    // Created after the setup, so any logged event can only come from the invalid selections.
    NotificationLog log (processor);

    for (int index : { -1, 12, INT_MIN, INT_MAX })
    {
        processor.setCurrentProgram (index);
        EXPECT_EQ (processor.getCurrentProgram(), 3) << index;
    }

    EXPECT_TRUE (log.events.empty());
    EXPECT_EQ (normalisedValues (processor), before);
}

TEST (FactoryPrograms, SelectingTheDefaultNotifiesAllElevenInTableOrder)
{
    OndrelixProcessor processor;
    moveEveryControl (processor);

    // Round 0 starts from moved controls; round 1 starts from defaults already in place, yet must
    // still produce all eleven events.
    for (int round = 0; round < 2; ++round)
    {
        // The second round changes no value, and still sets and reports every control.
        SCOPED_TRACE (round);
        NotificationLog log (processor);
        processor.setCurrentProgram (0);

        ASSERT_EQ (log.events.size(), 11u);

        for (int i = 0; i < 11; ++i)
        {
            const auto& row = facts::parameterTable[i];
            EXPECT_EQ (log.events[static_cast<std::size_t> (i)].first, i);
            EXPECT_FLOAT_EQ (log.events[static_cast<std::size_t> (i)].second,
                             (row.defaultValue - row.minimum) / (row.maximum - row.minimum));
            EXPECT_EQ (controlValue (processor, row.id), static_cast<float> (row.defaultValue)) << row.id;
        }

        EXPECT_EQ (processor.getCurrentProgram(), 0);
        EXPECT_TRUE (sameSnapshot (snapshotOf (processor), { 0, 0, 5, 0, 0, 0, 0, 0, 5, 5, 5, 0, 0 }));
    }
}

// Each program is applied to a fresh processor whose controls were all moved first.
TEST (FactoryPrograms, EveryProgramSetsEveryControl)
{
    for (int index = 0; index < 12; ++index)
    {
        const auto& row = facts::programTable[index];
        SCOPED_TRACE (row.name);

        OndrelixProcessor processor;
        moveEveryControl (processor);
        processor.setCurrentProgram (index);

        EXPECT_EQ (processor.getCurrentProgram(), index);
        EXPECT_TRUE (sameSnapshot (snapshotOf (processor), expectedSnapshot (row)));
        EXPECT_EQ (controlValue (processor, "volume"), 0.0f); // back from -6 dB
        EXPECT_EQ (controlValue (processor, "boost"), 0.0f);
    }
}

// Focus runs from -100 to 100, so 100 is normalised 1.0 and -100 is 0.0. Program 8 has focus 0,
// which gives slot value 0.
TEST (FactoryPrograms, FocusProgramsSitAtTheEndsOfTheFocusRange)
{
    OndrelixProcessor processor;

    processor.setCurrentProgram (10);
    EXPECT_EQ (controlValue (processor, "gain"), 7.0f);
    EXPECT_EQ (control (processor, "focus").getValue(), 1.0f);
    EXPECT_EQ (controlValue (processor, "focus"), 100.0f);
    EXPECT_EQ (controlValue (processor, "boost"), 0.0f);

    processor.setCurrentProgram (11);
    EXPECT_EQ (controlValue (processor, "gain"), 9.0f);
    EXPECT_EQ (control (processor, "focus").getValue(), 0.0f);
    EXPECT_EQ (controlValue (processor, "focus"), -100.0f);

    processor.setCurrentProgram (8);
    EXPECT_TRUE (sameSnapshot (snapshotOf (processor), { 0, 0, 8.5, 0, 0, 0, 0, 0, 5, 5, 5, 0, 0 }));
}

// The saved block comes from a processor with gain 3.3, so restoring changes a control while
// program 8 stays current.
TEST (FactoryPrograms, CurrentProgramSurvivesControlMovesAndRestores)
{
    OndrelixProcessor other;
    setControl (other, "gain", 3.3f);
    const auto block = saveState (other);

    OndrelixProcessor processor;
    processor.setCurrentProgram (8);

    setControl (processor, "gain", 2.0f);
    EXPECT_EQ (processor.getCurrentProgram(), 8);

    restoreState (processor, block);
    EXPECT_NEAR (controlValue (processor, "gain"), 3.3f, 1e-5f);
    EXPECT_EQ (processor.getCurrentProgram(), 8);

    // Renaming is not offered.
    processor.changeProgramName (8, "Mine");
    // The name stays the table's after the rename call.
    EXPECT_EQ (processor.getProgramName (8), juce::String ("8.5 Mark IIC+"));
}
