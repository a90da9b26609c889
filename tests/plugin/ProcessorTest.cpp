/*
 * Tests the plug-in processor in process, through its public JUCE interface: the constants a host
 * queries, the eleven parameters checked against the shared parameter table, how construction and
 * prepareToPlay set up the amp engine, and what releaseResources and reset keep. The local helpers
 * read the engine's inner state through the inspect namespace. That lets tests compare ramp
 * counters, smoothed values or every field bit for bit, not only output samples. Most tests build
 * a fresh processor, move controls with setControl, prepare it, then feed audio through
 * renderStereo, which calls processBlock in fixed-size blocks.
 */
#include "ProcessorTestSupport.h"

#include "AmpModel.h"
#include "AmpVoicing.h"
#include "EngineProbe.h"
#include "GainPath.h"
#include "OfflineRender.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <string>

using namespace ondrelix;
using namespace ondrelix::plugintest;

// The creation function that JUCE's VST3 client calls for every instance.
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter();

namespace
{

// Uses printf's %.*f so the precision comes from an argument; e.g. fixedDecimals (5.0, 2) gives
// "5.00". snprintf is given the buffer size, so a longer text is cut rather than written past the
// 64 bytes.
std::string fixedDecimals (double value, int decimals)
{
    char text[64];
    std::snprintf (text, sizeof text, "%.*f", decimals, value);
    return text;
}

// Every section's ramp counter, all stages included.
std::vector<std::int32_t> rampCounters (const AmpEngine& engine)
{
    // Counters are collected in whatever order forEachSection visits the sections. Callers only
    // check each counter's value or count them, so the order does not matter.
    std::vector<std::int32_t> counters;
    inspect::forEachSection (engine.coefficients, [&] (const std::string&, const auto& section)
                             { counters.push_back (section.rampRemaining); });
    return counters;
}

bool everySmoothedValueAtItsTarget (const AmpEngine& engine)
{
    // The comparison is exact, so a value still converging, however close, makes the result false.
    for (const auto& value : engine.smoothed)
        if (value.current != value.target)
            return false;

    return true;
}

// Everything that decides the next samples. Left out: a finished ramp's step sizes.
inspect::Fields stateWithoutRampSteps (const AmpEngine& engine)
{
    inspect::Fields fields;

    // Fields are filtered by a substring match on their names. Any field whose name contains
    // ".delta." is dropped and every other field is kept.
    for (auto& field : inspect::everythingOf (engine))
        if (field.name.find (".delta.") == std::string::npos)
            fields.push_back (field);

    return fields;
}

// The samples are built in double by test::makeNoise and converted to float, because this
// processor runs only in single precision (see supportsDoublePrecisionProcessing below).
std::vector<float> noise (std::uint64_t seed, std::size_t frames, double amplitude = 0.5)
{
    return test::toFloat (test::makeNoise (amplitude, seed, frames));
}

} // namespace

TEST (Processor, FreshProcessorAnswersTheHostConstants)
{
    OndrelixProcessor processor;

    EXPECT_EQ (processor.getName(), juce::String ("Vesk Ondrelix"));
    EXPECT_EQ (processor.getTailLengthSeconds(), 0.0);
    EXPECT_FALSE (processor.acceptsMidi());
    EXPECT_FALSE (processor.producesMidi());
    EXPECT_FALSE (processor.isMidiEffect());
    EXPECT_TRUE (processor.hasEditor());
    EXPECT_EQ (processor.getLatencySamples(), 0);
    EXPECT_FALSE (processor.supportsDoublePrecisionProcessing());
    EXPECT_EQ (processor.getBypassParameter(), nullptr);
    // Twelve programs exist, and program 0 is current straight after construction, before any host
    // call.
    EXPECT_EQ (processor.getNumPrograms(), 12);
    EXPECT_EQ (processor.getCurrentProgram(), 0);
    EXPECT_EQ (processor.getParameters().size(), 11);
}

TEST (Processor, CreationFunctionMakesAnOndrelixProcessor)
{
    // The unique_ptr owns the instance, so it is deleted when the test ends. The dynamic_cast
    // below checks the concrete type behind the AudioProcessor pointer.
    std::unique_ptr<juce::AudioProcessor> created (createPluginFilter());
    ASSERT_NE (created, nullptr);

    auto* processor = dynamic_cast<OndrelixProcessor*> (created.get());
    ASSERT_NE (processor, nullptr);
    EXPECT_EQ (processor->getName(), juce::String ("Vesk Ondrelix"));

    // Each call makes a new instance.
    std::unique_ptr<juce::AudioProcessor> another (createPluginFilter());
    EXPECT_NE (another.get(), created.get());
}

TEST (Processor, ElevenParametersInHostOrderAtTheirDefaults)
{
    OndrelixProcessor processor;
    const auto& list = processor.getParameters();
    // Host order is table order: entry i of getParameters must match row i of
    // facts::parameterTable.
    ASSERT_EQ (list.size(), facts::numParameters);

    for (std::size_t i = 0; i < static_cast<std::size_t> (facts::numParameters); ++i)
    {
        const auto& row = facts::parameterTable[i];
        SCOPED_TRACE (row.id);

        // A null here means the parameter is not an AudioParameterFloat. That stops this row,
        // since the range checks below need it.
        auto* parameter = dynamic_cast<juce::AudioParameterFloat*> (list[static_cast<int> (i)]);
        ASSERT_NE (parameter, nullptr);

        EXPECT_EQ (parameter->getParameterIndex(), static_cast<int> (i));
        EXPECT_EQ (parameter->paramID, juce::String (row.id));
        EXPECT_EQ (parameter->getVersionHint(), 1);
        EXPECT_EQ (parameter->getName (100), juce::String (row.name));
        EXPECT_EQ (parameter->getLabel(), juce::String (row.label));

        const auto& range = parameter->getNormalisableRange();
        // The host sees the range in single precision.
        EXPECT_EQ (range.start, static_cast<float> (row.minimum));
        EXPECT_EQ (range.end, static_cast<float> (row.maximum));
        EXPECT_EQ (range.interval, static_cast<float> (row.step));
        EXPECT_EQ (range.skew, 1.0f);
        EXPECT_FALSE (range.symmetricSkew);

        EXPECT_TRUE (parameter->isAutomatable());
        EXPECT_FALSE (parameter->isMetaParameter());
        EXPECT_FALSE (parameter->isOrientationInverted());
        EXPECT_EQ (parameter->getCategory(), juce::AudioProcessorParameter::genericParameter);

        // At the default, read back both as a real value and as the normalised one.
        EXPECT_EQ (parameter->get(), row.defaultValue);
        // Gain has the range 0 to 10 and the default 5, so it gives (5 - 0) / (10 - 0) = 0.5.
        const float expectedNormalised = (row.defaultValue - row.minimum) / (row.maximum - row.minimum);
        // Reading through the base-class reference gives the normalised values the host API
        // returns, not the AudioParameterFloat's real value.
        const juce::AudioProcessorParameter& asHostSeesIt = *parameter;
        EXPECT_FLOAT_EQ (asHostSeesIt.getValue(), expectedNormalised);
        EXPECT_FLOAT_EQ (asHostSeesIt.getDefaultValue(), expectedNormalised);

        // The framework's text: fixed decimals following from the step, no label.
        EXPECT_EQ (parameter->getCurrentValueAsText().toStdString(),
                   fixedDecimals (row.defaultValue, row.decimals));
    }
}

TEST (Processor, DefaultTextsAreThoseAHostShows)
{
    OndrelixProcessor processor;
    // There is one text per parameter in host order. The number of decimals differs because it
    // follows each parameter's step, as the previous test checks against fixedDecimals.
    const char* expected[] = { "0.0", "0.00", "5.00", "5.00", "0", "0.00", "5.00", "5.00", "5.00", "0.00", "0.0" };

    for (int i = 0; i < 11; ++i)
        EXPECT_EQ (processor.getParameters()[i]->getCurrentValueAsText(), juce::String (expected[i])) << i;
}

// The constructor prepares the engine on its own, so a processor that never receives prepareToPlay
// still holds valid settings for the default controls.
TEST (Processor, EngineIsPreparedAt44100WithTheDefaultsAfterConstruction)
{
    OndrelixProcessor processor;
    const auto& model = processor.getAmpModel();

    // Not the engine's member default of 48000 Hz.
    EXPECT_EQ (model.engine.sampleRate, 44100.0);
    EXPECT_EQ (model.engine.rampSamples, 220); // 5 ms at 44.1 kHz, 220.5 truncated
    EXPECT_EQ (model.engine.gate.sampleRate, 44100.0);
    EXPECT_TRUE (model.engine.settingsValid);
    EXPECT_TRUE (model.applied);
    // The 13 slots follow slotsOf: gainControl and the bass, mid and treble controls are 5, all
    // others 0. characterShift reads 0 although the character control's saved default is 5.0, so
    // that slot is not the raw control value.
    EXPECT_TRUE (sameSnapshot (model.lastSnapshot, { 0, 0, 5, 0, 0, 0, 0, 0, 5, 5, 5, 0, 0 }));
    EXPECT_TRUE (sameSnapshot (snapshotOf (processor), { 0, 0, 5, 0, 0, 0, 0, 0, 5, 5, 5, 0, 0 }));

    // The settings of the default controls, as a model of its own reaches them.
    AmpModel reference;
    // A default-constructed AmpModel is the reference, so the processor's construction path must
    // reach the same voicing as the model's own defaults.
    EXPECT_TRUE (sameVoicing (model.engine.settings, reference.engine.settings));
}

TEST (Processor, PrepareToPlayDependsOnTheSampleRateOnly)
{
    // The sizes run from a single frame to 8192. Every processor is prepared at 48 kHz, so the
    // block size is the only difference between them.
    const int blockSizes[] = { 1, 512, 8192 };
    std::vector<std::unique_ptr<OndrelixProcessor>> processors;

    for (int blockSize : blockSizes)
    {
        auto processor = std::make_unique<OndrelixProcessor>();
        // A change made while inactive, so that preparation also arms ramps.
        setControl (*processor, "gain", 8.0f);
        setControl (*processor, "treble", 7.5f);
        processor->prepareToPlay (48000.0, blockSize);
        processors.push_back (std::move (processor));
    }

    const auto& first = processors.front()->getAmpModel();

    for (std::size_t i = 1; i < processors.size(); ++i)
    {
        SCOPED_TRACE (blockSizes[i]);
        const auto& other = processors[i]->getAmpModel();
        // everythingOf lists every inspected engine field, including the ramp counters armed by
        // the gain and treble changes. sameBits requires each to match exactly.
        EXPECT_TRUE (inspect::sameBits (inspect::everythingOf (first.engine), inspect::everythingOf (other.engine)));
        EXPECT_TRUE (sameVoicing (first.engine.settings, other.engine.settings));
    }

    // And they go on to render the same samples.
    const auto input = noise (11, 4096);
    std::vector<std::vector<float>> outputs;

    for (auto& processor : processors)
    {
        auto left = input;
        auto right = input;
        renderStereo (*processor, left, right, 256);
        outputs.push_back (left);
        outputs.push_back (right);
    }

    // outputs alternates left and right per processor, so i % 2 picks the first processor's
    // channel on the same side: index 2 is compared with 0, index 3 with 1, index 4 with 0, and so
    // on.
    for (std::size_t i = 2; i < outputs.size(); ++i)
        EXPECT_TRUE (bits::sameContents (outputs[i % 2], outputs[i])) << i;
}

TEST (Processor, PrepareToPlayWithUntouchedParametersArmsNoRamp)
{
    OndrelixProcessor processor;
    // The settings are copied before prepareToPlay, so the comparison shows whether preparing at a
    // new rate changed the voicing.
    const auto settingsBefore = processor.getAmpModel().engine.settings;

    processor.prepareToPlay (48000.0, 512);

    const auto& model = processor.getAmpModel();
    EXPECT_EQ (model.engine.sampleRate, 48000.0);
    // 5 ms at 48 kHz is exactly 240 samples, so nothing is truncated here.
    EXPECT_EQ (model.engine.rampSamples, 240);
    EXPECT_TRUE (model.applied);
    EXPECT_TRUE (sameVoicing (model.engine.settings, settingsBefore));

    // No control has changed since construction, so no filter section may have a ramp pending.
    for (auto counter : rampCounters (model.engine))
        EXPECT_EQ (counter, 0);

    EXPECT_TRUE (everySmoothedValueAtItsTarget (model.engine));
    EXPECT_EQ (model.engine.compEnvelope, 0.0);
    EXPECT_EQ (model.engine.sagEnvelope, 0.0);
    EXPECT_EQ (model.engine.biasShiftEnvelope, 0.0);
}

TEST (Processor, StateRestoredWhileInactiveRampsFiltersButStartsScalarsAtTheirTargets)
{
    // The state comes from a second processor, so the change reaches this one through
    // setStateInformation rather than setControl.
    OndrelixProcessor project;
    setControl (project, "gain", 8.5f);

    OndrelixProcessor processor;
    restoreState (processor, saveState (project));

    processor.prepareToPlay (48000.0, 512);

    const auto& model = processor.getAmpModel();
    // The restore alone has already filled lastSnapshot with Gain 8.5, before any audio ran.
    EXPECT_TRUE (sameSnapshot (model.lastSnapshot, { 0, 0, 8.5, 0, 0, 0, 0, 0, 5, 5, 5, 0, 0 }));

    // The settings are those of Gain 8.5 reached through the ordinary change path.
    AmpModel reference;
    reference.setParameters ({ 0, 0, 8.5, 0, 0, 0, 0, 0, 5, 5, 5, 0, 0 });
    EXPECT_TRUE (sameVoicing (model.engine.settings, reference.engine.settings));

    // Filters of the changed voicing move over the first 5 ms (240 samples at 48 kHz) ...
    int armed = 0;
    for (auto counter : rampCounters (model.engine))
    {
        // Each counter is either untouched (0) or armed for the full ramp length. A partial count
        // would mean samples had already been processed.
        EXPECT_TRUE (counter == 0 || counter == 240) << counter;
        armed += counter == 240 ? 1 : 0;
    }
    EXPECT_GT (armed, 0);

    // ... while the smoothed scalars start at their new values.
    EXPECT_TRUE (everySmoothedValueAtItsTarget (model.engine));

    // After 240 samples every ramp has landed.
    std::vector<float> left (240, 0.0f), right (240, 0.0f);
    // Rendering exactly one ramp length, as a single block of 240 frames, brings every armed
    // counter down to 0.
    renderStereo (processor, left, right, 240);

    for (auto counter : rampCounters (processor.getAmpModel().engine))
        EXPECT_EQ (counter, 0);
}

TEST (Processor, ReleaseResourcesKeepsStateAndPreparingAgainClearsIt)
{
    OndrelixProcessor processor;
    setControl (processor, "gain", 8.0f);
    processor.prepareToPlay (48000.0, 512);

    // Running noise after a gain change makes the compressor envelope non-zero. That gives
    // releaseResources state to keep and prepareToPlay state to clear.
    auto left = noise (3, 9600);
    auto right = noise (4, 9600);
    renderStereo (processor, left, right, 480);

    const auto running = inspect::everythingOf (processor.getAmpModel().engine);
    EXPECT_NE (processor.getAmpModel().engine.compEnvelope, 0.0);

    processor.releaseResources();
    // releaseResources alone must leave every engine field bit for bit as it was.
    EXPECT_TRUE (inspect::sameBits (inspect::everythingOf (processor.getAmpModel().engine), running));

    processor.prepareToPlay (48000.0, 512);

    // The same as a processor that was never run, prepared twice with the same controls.
    OndrelixProcessor fresh;
    setControl (fresh, "gain", 8.0f);
    fresh.prepareToPlay (48000.0, 512);
    // Preparing twice means the second prepare meets controls that were already applied, which is
    // also the position of the processor above when it is prepared again.
    fresh.prepareToPlay (48000.0, 512);

    // Step sizes of finished ramps are excluded, because the two histories may leave different
    // values there without changing later samples.
    EXPECT_TRUE (inspect::sameBits (stateWithoutRampSteps (processor.getAmpModel().engine),
                                    stateWithoutRampSteps (fresh.getAmpModel().engine)));
    EXPECT_TRUE (sameVoicing (processor.getAmpModel().engine.settings, fresh.getAmpModel().engine.settings));

    // Four copies of one noise buffer feed both channels of both processors. Matching outputs
    // therefore show that the second prepare left nothing of the earlier run behind.
    auto a = noise (5, 2048);
    auto b = a;
    auto a2 = a;
    auto b2 = a;
    renderStereo (processor, a, a2, 512);
    renderStereo (fresh, b, b2, 512);
    EXPECT_TRUE (bits::sameContents (a, b));
    EXPECT_TRUE (bits::sameContents (a2, b2));
}

TEST (Processor, StoppingWithoutDeactivationClearsNothing)
{
    OndrelixProcessor processor;
    processor.prepareToPlay (44100.0, 256);

    auto left = noise (8, 4410);
    auto right = noise (9, 4410);
    renderStereo (processor, left, right, 441);

    const auto running = inspect::everythingOf (processor.getAmpModel().engine);
    // reset is the call made on stop without deactivation. Envelopes and all other fields must
    // keep their running values.
    processor.reset();
    EXPECT_TRUE (inspect::sameBits (inspect::everythingOf (processor.getAmpModel().engine), running));
}

TEST (Processor, SecondProcessorReadsTheSameGainPath)
{
    // The address is taken before any processor exists. Constructing two processors must neither
    // replace nor rebuild the shared object, and both must report the same program names.
    const auto* pathBefore = &gainPath();

    OndrelixProcessor first;
    OndrelixProcessor second;

    EXPECT_EQ (&gainPath(), pathBefore);
    ASSERT_EQ (first.getNumPrograms(), second.getNumPrograms());

    for (int i = 0; i < first.getNumPrograms(); ++i)
        EXPECT_EQ (first.getProgramName (i), second.getProgramName (i)) << i;
}
