// Factory programs through the bundle: the list the host shows, and what the program-change
// parameter does. What the processor holds is read back from the component's saved state,
// which the processor writes from its own parameters.

#include "BundleTestSupport.h"

#include <gtest/gtest.h>

namespace facts = ondrelix::facts;
namespace host = ondrelix::host;
using namespace ondrelix::bundletest;

namespace
{

juce::AudioProcessorParameter* programParameter (juce::AudioPluginInstance& plugin)
{
    return host::findParameter (plugin, juce::String (facts::programParamId));
}

/** The eleven controls the processor holds, in their own units, from its saved state. */
std::map<std::string, double> controls (juce::AudioPluginInstance& plugin)
{
    std::map<std::string, double> result;

    for (const auto& [id, text] : savedValues (componentChunk (plugin)))
        result[id] = text.getDoubleValue();

    return result;
}

/** The controls a program sets: its Gain and Focus, every other control at its default. */
void expectProgramControls (juce::AudioPluginInstance& plugin, int program)
{
    const auto held = controls (plugin);
    ASSERT_EQ (held.size(), (size_t) facts::numParameters);

    for (const auto& row : facts::parameterTable)
    {
        const auto& p = facts::programTable[program];
        const auto expected = std::string (row.id) == "gain" ? p.gain : std::string (row.id) == "focus" ? p.focus : row.defaultValue;
        ASSERT_EQ (held.count (row.id), 1u) << row.id;
        // The processor keeps single-precision values; 8.5 and the whole numbers are exact floats.
        EXPECT_EQ (held.at (row.id), (double) (float) expected) << row.id << " after program " << program;
    }
}

TEST (BundlePrograms, HostListsTwelveNamedPrograms)
{
    const auto plugin = loadPlugin();
    ASSERT_NE (plugin, nullptr);
    ASSERT_EQ (plugin->getNumPrograms(), facts::numPrograms);

    for (int i = 0; i < facts::numPrograms; ++i)
        EXPECT_EQ (plugin->getProgramName (i), facts::programTable[i].name) << "program " << i;
}

TEST (BundlePrograms, FreshInstanceHoldsTheDefaults)
{
    const auto plugin = loadPlugin();
    ASSERT_NE (plugin, nullptr);
    expectProgramControls (*plugin, 0);
    EXPECT_EQ (programParameter (*plugin)->getValue(), 0.0f);
}

TEST (BundlePrograms, SelectingEachProgramWritesItsControls)
{
    const auto plugin = loadPlugin();
    ASSERT_NE (plugin, nullptr);

    // From the last program down, so that every selection changes the program.
    for (int program = facts::numPrograms - 1; program >= 0; --program)
    {
        plugin->setCurrentProgram (program);
        expectProgramControls (*plugin, program);
    }
}

TEST (BundlePrograms, ProgramParameterMapsNormalisedValuesToPrograms)
{
    // index = min(floor(12 v), 11)
    const struct { float normalised; int program; } cases[] = {
        { 1.0f, 11 }, { 0.5f, 6 }, { 0.0f, 0 }, { 0.999f, 11 }, { 0.9f, 10 }, { 0.74f, 8 }, { 1.0f / 12.0f + 0.001f, 1 },
    };

    const auto plugin = loadPlugin();
    ASSERT_NE (plugin, nullptr);
    auto* parameter = programParameter (*plugin);
    ASSERT_NE (parameter, nullptr);

    for (const auto& c : cases)
    {
        // Start from a program with other values, so that the selection shows.
        plugin->setCurrentProgram (c.program == 6 ? 9 : 6);
        parameter->setValueNotifyingHost (c.normalised);
        SCOPED_TRACE (testing::Message() << "normalised " << c.normalised);
        expectProgramControls (*plugin, c.program);
    }
}

TEST (BundlePrograms, SelectingAProgramPutsMovedControlsBack)
{
    const auto plugin = loadPlugin();
    ASSERT_NE (plugin, nullptr);
    plugin->setCurrentProgram (7);
    applySettings (*plugin, { { "volume", -6.0 }, { "bass", 8.0 } });
    ASSERT_EQ (controls (*plugin).at ("volume"), -6.0);
    ASSERT_EQ (controls (*plugin).at ("bass"), 8.0);

    plugin->setCurrentProgram (2);
    expectProgramControls (*plugin, 2);
    EXPECT_EQ (controls (*plugin).at ("volume"), 0.0);
}

TEST (BundlePrograms, ValueOfTheCurrentProgramSelectsNothing)
{
    // Program 0 and program 5 hold the same controls; the current program shows in whether
    // a value that maps to program 0 rewrites the controls.
    const auto plugin = loadPlugin();
    ASSERT_NE (plugin, nullptr);
    auto* parameter = programParameter (*plugin);
    ASSERT_NE (parameter, nullptr);

    parameter->setValueNotifyingHost (1.0f);
    parameter->setValueNotifyingHost (0.0f);  // program 0
    applySettings (*plugin, { { "volume", -6.0 } });
    parameter->setValueNotifyingHost (0.05f); // still program 0: nothing is called
    EXPECT_EQ (controls (*plugin).at ("volume"), -6.0);

    parameter->setValueNotifyingHost (0.45f); // program 5 writes all controls
    expectProgramControls (*plugin, 5);
}

} // namespace
