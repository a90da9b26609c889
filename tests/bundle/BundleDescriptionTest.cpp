// What a host's scan and a freshly loaded instance show: identity, category, buses, and the
// thirteen parameters with their VST3 identifiers, names, units, defaults and value texts.

#include "BundleTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace facts = ondrelix::facts;
using namespace ondrelix::bundletest;

namespace
{

// Exactly one description is expected. Its channel counts match the stereo layout that the loaded
// instance shows below.
TEST (BundleScan, FindsOneEffectNamedVeskOndrelixByPelloran)
{
    const auto found = ondrelix::host::scanBundle (bundleBinary());
    // This is ASSERT rather than EXPECT because getFirst is dereferenced next, which needs a
    // non-empty list.
    ASSERT_EQ (found.size(), 1);
    const auto& description = *found.getFirst();

    EXPECT_EQ (description.pluginFormatName, "VST3");
    EXPECT_EQ (description.name, facts::pluginName);
    EXPECT_EQ (description.descriptiveName, facts::pluginName);
    EXPECT_EQ (description.manufacturerName, facts::vendor);
    EXPECT_EQ (description.version, facts::version);
    EXPECT_EQ (description.category, facts::category);
    EXPECT_FALSE (description.isInstrument);
    EXPECT_EQ (description.numInputChannels, 2);
    EXPECT_EQ (description.numOutputChannels, 2);
}

// Checks the scan's identity again on a live instance, plus what only an instance answers: no
// MIDI, no latency or tail, single precision only, and one stereo bus each way.
TEST (BundleScan, LoadedInstanceDescribesItselfAlike)
{
    const auto plugin = loadPlugin();
    ASSERT_NE (plugin, nullptr);
    const auto description = plugin->getPluginDescription();

    EXPECT_EQ (plugin->getName(), facts::pluginName);
    EXPECT_EQ (description.manufacturerName, facts::vendor);
    EXPECT_EQ (description.version, facts::version);
    EXPECT_EQ (description.category, facts::category);
    EXPECT_FALSE (description.isInstrument);
    EXPECT_FALSE (plugin->acceptsMidi());
    EXPECT_FALSE (plugin->producesMidi());
    EXPECT_EQ (plugin->getLatencySamples(), 0);
    EXPECT_EQ (plugin->getTailLengthSeconds(), 0.0);
    EXPECT_FALSE (plugin->supportsDoublePrecisionProcessing());

    ASSERT_EQ (plugin->getBusCount (true), 1);
    ASSERT_EQ (plugin->getBusCount (false), 1);
    EXPECT_EQ (plugin->getBus (true, 0)->getName(), "Input");
    EXPECT_EQ (plugin->getBus (false, 0)->getName(), "Output");
    EXPECT_EQ (plugin->getBus (true, 0)->getCurrentLayout(), juce::AudioChannelSet::stereo());
    EXPECT_EQ (plugin->getBus (false, 0)->getCurrentLayout(), juce::AudioChannelSet::stereo());
}

// Mono into mono or stereo, and stereo into stereo, are accepted. Stereo into mono and stereo into
// six channels are refused.
TEST (BundleLayouts, AcceptsMonoAndStereoButNotStereoIntoMono)
{
    const struct { int in, out; bool accepted; } cases[] = {
        { 1, 1, true }, { 2, 2, true }, { 1, 2, true }, { 2, 1, false }, { 2, 6, false },
    };

    for (const auto& c : cases)
    {
        // Each case gets a fresh instance, so a layout accepted in one case is not the starting
        // layout of the next.
        const auto plugin = loadPlugin();
        ASSERT_NE (plugin, nullptr);
        EXPECT_EQ (ondrelix::host::setMainLayout (*plugin, c.in, c.out), c.accepted) << c.in << " in, " << c.out << " out";
    }
}

//==============================================================================
TEST (BundleParameterIds, DerivationMatchesTheWorkedExample)
{
    // The identifier of "gain" is 0x304B7F; the others follow from the same rule.
    EXPECT_EQ (facts::vst3ParamId ("gain"), 0x304B7Fu);
    EXPECT_EQ (facts::vst3ParamId (""), 0u);
    // A nine-letter ID overflows 32 bits; the result still fits in 31.
    EXPECT_LT (facts::vst3ParamId ("character"), 0x80000000u);
}

TEST (BundleParameters, HostSeesTheElevenThenBypassThenProgram)
{
    const auto plugin = loadPlugin();
    ASSERT_NE (plugin, nullptr);
    const auto& parameters = plugin->getParameters();
    // Eleven controls plus bypass and program makes thirteen.
    ASSERT_EQ (parameters.size(), facts::numParameters + 2);

    // A parameter that is not a hosted one yields a text that no derived ID can equal. The
    // comparison then fails with a readable value instead of a null dereference.
    auto idOf = [] (juce::AudioProcessorParameter* p)
    {
        auto* hosted = dynamic_cast<juce::HostedAudioProcessorParameter*> (p);
        return hosted != nullptr ? hosted->getParameterID() : juce::String ("(not hosted)");
    };

    for (int i = 0; i < facts::numParameters; ++i)
    {
        const auto& row = facts::parameterTable[i];
        auto* parameter = parameters[i];
        SCOPED_TRACE (row.id);

        EXPECT_EQ (parameter->getParameterIndex(), i);
        EXPECT_EQ (parameter->getName (64), row.name);
        // The host reports each ID as the decimal text of the control's derived VST3 identifier,
        // not as the table's string ID.
        EXPECT_EQ (idOf (parameter), juce::String (facts::vst3ParamId (row.id)));
        EXPECT_EQ (parameter->getLabel(), row.label);
        EXPECT_TRUE (parameter->isAutomatable());
        EXPECT_FALSE (parameter->isDiscrete());
        // Defaults are compared in normalised form. For gain, 5 on 0 to 10 is 0.5. For volume, 0
        // dB on -24 to 12 is 24 / 36, about 0.667. A fresh instance must also hold exactly that.
        EXPECT_NEAR (parameter->getDefaultValue(), facts::normalised (row, row.defaultValue), 1.0e-7);
        EXPECT_NEAR (parameter->getValue(), facts::normalised (row, row.defaultValue), 1.0e-7);
    }

    // Bypass and program come after the eleven controls, in that order.
    auto* bypass = parameters[facts::numParameters];
    EXPECT_EQ (bypass->getName (64), "Bypass");
    EXPECT_EQ (idOf (bypass), juce::String (facts::bypassParamId));
    // The constants are pinned as well, so changing one fails here even where the ID comparison
    // above would follow the change.
    EXPECT_EQ (facts::bypassParamId, 0x62797073u);
    EXPECT_EQ (plugin->getBypassParameter(), bypass);
    EXPECT_EQ (bypass->getDefaultValue(), 0.0f);
    // Bypass has two steps, off and on.
    EXPECT_EQ (bypass->getNumSteps(), 2);

    auto* program = parameters[facts::numParameters + 1];
    EXPECT_EQ (program->getName (64), "Program");
    EXPECT_EQ (idOf (program), juce::String (facts::programParamId));
    EXPECT_EQ (facts::programParamId, 0x70727374u);
    EXPECT_EQ (program->getDefaultValue(), 0.0f);
    // There is one step per factory program, so the host offers them as discrete choices.
    EXPECT_EQ (program->getNumSteps(), facts::numPrograms);
    EXPECT_TRUE (program->isDiscrete());
}

// The decimals follow each step: 0.1 gives one, 0.01 gives two, and 1 gives none. For example,
// focus at 37 is sent as (37 + 100) / 200 = 0.685 and must read back as "37".
TEST (BundleParameters, ValueTextsShowTheDecimalsOfEachStep)
{
    const auto plugin = loadPlugin();
    ASSERT_NE (plugin, nullptr);

    const struct { const char* id; double value; const char* text; } cases[] = {
        { "input",    0.0,   "0.0" },  { "input",  -24.0, "-24.0" }, { "input", 3.5, "3.5" },
        { "boost",    0.0,   "0.00" }, { "gain",     5.0, "5.00" },  { "gain", 7.25, "7.25" },
        { "character", 10.0, "10.00" }, { "focus",   0.0, "0" },     { "focus", -100.0, "-100" },
        { "focus",    37.0,  "37" },   { "feel",    10.0, "10.00" }, { "bass", 2.5, "2.50" },
        { "mid",      5.0,   "5.00" }, { "treble",   0.0, "0.00" },  { "gate", 1.75, "1.75" },
        { "volume",  -6.0,   "-6.0" }, { "volume",  12.0, "12.0" },
    };

    for (const auto& c : cases)
    {
        // Each case's id names a row of the test's table. The lookup compares strings because the
        // row holds a C string.
        const auto& row = *std::find_if (std::begin (facts::parameterTable), std::end (facts::parameterTable),
                                         [&] (const auto& r) { return std::string (r.id) == c.id; });
        auto* parameter = ondrelix::host::findParameter (*plugin, c.id);
        ASSERT_NE (parameter, nullptr) << c.id;
        // The value goes in normalised, as a host sends it, and comes back as the parameter's own
        // text.
        EXPECT_EQ (parameter->getText ((float) facts::normalised (row, c.value), 64), c.text) << c.id << " at " << c.value;
    }
}

// Typed text is parsed, snapped to the step and clamped to the range before it is shown again.
// "7.333" snaps to 7.33 at step 0.01, and "-30" clamps to volume's minimum of -24. A unit suffix
// or leading spaces are accepted.
TEST (BundleParameters, TypedValuesSnapToTheStepAndClampToTheRange)
{
    const auto plugin = loadPlugin();
    ASSERT_NE (plugin, nullptr);

    // (text typed, value it reads back as)
    const struct { const char* id; const char* typed; const char* shown; } cases[] = {
        { "gain",   "7.333",   "7.33" },
        { "gain",   "50",      "10.00" },
        { "gain",   "-3",      "0.00" },
        { "volume", "-6 dB",   "-6.0" },
        { "volume", "-30",     "-24.0" },
        { "focus",  "12.4 %",  "12" },
        { "input",  "  1.26",  "1.3" },
    };

    for (const auto& c : cases)
    {
        auto* parameter = ondrelix::host::findParameter (*plugin, c.id);
        ASSERT_NE (parameter, nullptr) << c.id;
        const auto normalised = parameter->getValueForText (c.typed);
        // Text outside the range must still give a normalised value inside 0 to 1.
        EXPECT_GE (normalised, 0.0f);
        EXPECT_LE (normalised, 1.0f);
        EXPECT_EQ (parameter->getText (normalised, 64), c.shown) << c.id << " typed as \"" << c.typed << "\"";
    }
}

} // namespace
