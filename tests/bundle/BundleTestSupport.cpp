/*
 * Locates and loads the built VST3 module through the host code, or makes the same processor in
 * this process, so both can be driven with a deterministic signal and settings and their output
 * compared bit for bit. State helpers unwrap the host's saved state into the component chunk and
 * read its PARAM id/value pairs. The render tool runs as a child process, and its printed text and
 * exit code come back for assertions. The helpers that use EXPECT or ASSERT report into the gtest
 * test that is running, so they must be called from inside one.
 */
#include "BundleTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>

// The plug-in's creation function, from its shared code linked into this test.
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter();

namespace ondrelix::bundletest
{

juce::File bundleBinary()
{
    // A non-empty environment variable wins over the path compiled in as ONDRELIX_VST3_BINARY, so
    // another module can be tested without rebuilding.
    const auto overridden = juce::SystemStats::getEnvironmentVariable ("ONDRELIX_VST3_MODULE", {});
    return juce::File (overridden.isNotEmpty() ? overridden : juce::String (ONDRELIX_VST3_BINARY));
}

juce::File outputFolder()
{
    // Creating the folder on every call lets a caller write into it straight away, and an existing
    // folder is left as it is.
    const juce::File folder (ONDRELIX_BUNDLE_TEST_OUTPUT);
    folder.createDirectory();
    return folder;
}

std::unique_ptr<juce::AudioPluginInstance> loadPlugin (double sampleRate, int blockSize)
{
    juce::String error;
    auto plugin = host::loadBundle (bundleBinary(), sampleRate, blockSize, error);
    // EXPECT rather than ASSERT marks the test failed but lets it go on, so the caller can get
    // null and must check it before use.
    EXPECT_NE (plugin, nullptr) << "loading " << bundleBinary().getFullPathName() << ": " << error;
    return plugin;
}

std::unique_ptr<juce::AudioProcessor> makeInProcess()
{
    // The returned pointer becomes owned here, so the processor is deleted with the unique_ptr.
    return std::unique_ptr<juce::AudioProcessor> (createPluginFilter());
}

juce::AudioBuffer<float> testSignal (int numChannels, int numSamples, double sampleRate)
{
    juce::AudioBuffer<float> buffer (numChannels, numSamples);
    // The fixed seed makes the noise, and so the whole buffer, the same on every call with the
    // same arguments.
    juce::Random noise (0x0e5c);
    const auto twoPi = juce::MathConstants<double>::twoPi;

    for (int channel = 0; channel < numChannels; ++channel)
    {
        auto* samples = buffer.getWritePointer (channel);
        // Each channel is tuned 0.3% above channel 0, so channel 1 plays 110.33 Hz and channel 2
        // plays 110.66 Hz.
        const auto detune = 1.0 + 0.003 * channel;

        for (int i = 0; i < numSamples; ++i)
        {
            const auto t = i / sampleRate;
            // This is zero for the first half of the buffer and then counts seconds from the
            // midpoint; with 48000 samples at 48 kHz the burst starts at 0.5 s.
            const auto sinceBurst = juce::jmax (0.0, t - 0.5 * numSamples / sampleRate);
            // The envelope is a 0.25 decay at 3 per second from the start, plus a 0.6 decay at 6
            // per second from the burst.
            const auto envelope = 0.25 * std::exp (-3.0 * t) + (sinceBurst > 0.0 ? 0.6 * std::exp (-6.0 * sinceBurst) : 0.0);
            const auto f = 110.0 * detune;
            const auto tone = std::sin (twoPi * f * t) + 0.5 * std::sin (twoPi * 2.0 * f * t) + 0.25 * std::sin (twoPi * 3.0 * f * t);
            samples[i] = (float) (envelope * tone + 0.002 * (2.0 * noise.nextDouble() - 1.0));
        }
    }

    return buffer;
}

void applySettings (juce::AudioProcessor& processor, const std::vector<Setting>& settings)
{
    for (const auto& setting : settings)
    {
        auto* parameter = host::findParameter (processor, setting.id);
        // ASSERT_NE returns only from this void function, so the remaining settings are skipped
        // while the test itself carries on.
        ASSERT_NE (parameter, nullptr) << "no parameter " << setting.id;
        host::setParameterValue (*parameter, setting.value);
    }
}

juce::MemoryBlock componentChunk (juce::AudioPluginInstance& plugin)
{
    juce::MemoryBlock hostState;
    plugin.getStateInformation (hostState);

    juce::MemoryBlock chunk;

    // The host's state is parsed as JUCE binary XML, and its IComponent child holds the chunk as
    // base64 text; if any step fails, the block is returned empty.
    if (const auto xml = juce::AudioProcessor::getXmlFromBinary (hostState.getData(), (int) hostState.getSize()))
        if (const auto* component = xml->getChildByName ("IComponent"))
            chunk.fromBase64Encoding (component->getAllSubText());

    return chunk;
}

std::map<std::string, juce::String> savedValues (const juce::MemoryBlock& chunk)
{
    std::map<std::string, juce::String> values;

    // If an id appears twice, the later PARAM element overwrites the earlier value.
    if (const auto xml = juce::AudioProcessor::getXmlFromBinary (chunk.getData(), (int) chunk.getSize()))
        for (const auto* element : xml->getChildWithTagNameIterator ("PARAM"))
            values[element->getStringAttribute ("id").toStdString()] = element->getStringAttribute ("value");

    return values;
}

juce::String runRenderTool (const juce::StringArray& arguments, int& exitCode)
{
    juce::ChildProcess process;
    juce::StringArray command { ONDRELIX_RENDER_TOOL };
    command.addArray (arguments);

    if (! process.start (command))
    {
        // -1 tells a failure to start apart from any exit code of the tool, and the returned text
        // is then this message rather than tool output.
        exitCode = -1;
        return "could not start " + command.joinIntoString (" ");
    }

    const auto output = process.readAllProcessOutput();
    process.waitForProcessToFinish (60000);
    exitCode = (int) process.getExitCode();
    return output;
}

void expectRenderToolRefuses (const std::vector<juce::StringArray>& cases, const juce::File& outFile)
{
    for (const auto& arguments : cases)
    {
        // Deleting first keeps a file left from an earlier case or run from failing the exists
        // check.
        outFile.deleteFile();
        int exitCode = 0;
        const auto output = runRenderTool (arguments, exitCode);
        EXPECT_NE (exitCode, 0) << arguments.joinIntoString (" ") << "\n" << output;
        EXPECT_FALSE (outFile.exists()) << arguments.joinIntoString (" ");
    }
}

int countDifferences (const juce::AudioBuffer<float>& actual,
                      const juce::AudioBuffer<float>& expected,
                      int numChannels,
                      std::string& firstDifference)
{
    int differences = 0;
    firstDifference.clear();

    if (actual.getNumSamples() != expected.getNumSamples()
        || actual.getNumChannels() < numChannels || expected.getNumChannels() < numChannels)
    {
        firstDifference = "buffers of different shapes";
        // If the shapes differ, the larger sample count is returned as the count; for example, 100
        // against 120 samples gives 120.
        return std::max (actual.getNumSamples(), expected.getNumSamples());
    }

    for (int channel = 0; channel < numChannels; ++channel)
    {
        const auto* a = actual.getReadPointer (channel);
        const auto* e = expected.getReadPointer (channel);

        for (int i = 0; i < actual.getNumSamples(); ++i)
        {
            if (! bits::same (a[i], e[i]))
            {
                // Only the first mismatch is described, with 9 decimal places of each value, and
                // the later ones are only counted.
                if (differences++ == 0)
                    firstDifference = "channel " + std::to_string (channel) + ", sample " + std::to_string (i) + ": "
                                    + juce::String (a[i], 9).toStdString() + " instead of " + juce::String (e[i], 9).toStdString();
            }
        }
    }

    return differences;
}

bool allFinite (const juce::AudioBuffer<float>& buffer, int numChannels)
{
    // This stops at the first NaN or infinity; numChannels must not exceed the buffer's channel
    // count.
    for (int channel = 0; channel < numChannels; ++channel)
        for (int i = 0; i < buffer.getNumSamples(); ++i)
            if (! std::isfinite (buffer.getSample (channel, i)))
                return false;

    return true;
}

} // namespace ondrelix::bundletest
