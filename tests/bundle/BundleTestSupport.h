#pragma once

// Shared pieces of the bundle suites: the built bundle, loaded through JUCE's VST3 hosting,
// and the same processor made in-process from the plug-in's shared code, for comparison.

#include "BundleHost.h"
#include "PluginFacts.h"
#include "SameBits.h"

#include <vector>
#include <map>
#include <memory>
#include <string>

namespace ondrelix::bundletest
{

/** The module binary of the bundle under test (ONDRELIX_VST3_MODULE overrides the built one). */
juce::File bundleBinary();

/** Folder for renders a person may want to listen to, in the build tree. */
juce::File outputFolder();

/** The bundle, loaded as a host loads it. Fails the current test when it cannot be loaded. */
std::unique_ptr<juce::AudioPluginInstance> loadPlugin (double sampleRate = 48000.0, int blockSize = 512);

/** A processor made by the plug-in's own creation function, in this process. */
std::unique_ptr<juce::AudioProcessor> makeInProcess();

/** A guitar-like test signal: a decaying 110 Hz tone with harmonics, a louder burst
    halfway, and low-level noise, about -12 dBFS, different in each channel. Deterministic. */
juce::AudioBuffer<float> testSignal (int numChannels, int numSamples, double sampleRate);

struct Setting
{
    const char* id;
    double value; // in the control's own unit
};

/** Sets controls by ID in their own units, through each parameter's text-to-value
    conversion (hosted or in-process alike). */
void applySettings (juce::AudioProcessor& processor, const std::vector<Setting>& settings);

/** The component's state chunk from the host's saved state (the part a VST3 host keeps for
    the component). */
juce::MemoryBlock componentChunk (juce::AudioPluginInstance& plugin);

/** The processor's block at the start of a chunk: "id" -> "value" text of its PARAM elements.
    Empty when the block does not parse. */
std::map<std::string, juce::String> savedValues (const juce::MemoryBlock& chunk);

/** Runs the render tool of this build with the arguments; returns what it printed. */
juce::String runRenderTool (const juce::StringArray& arguments, int& exitCode);

/** Expects the render tool to refuse each argument list: a non-zero exit and no outFile. */
void expectRenderToolRefuses (const std::vector<juce::StringArray>& cases, const juce::File& outFile);

/** Number of samples that differ in the first numChannels channels (bitwise, so -0 and +0
    differ), with a description of the first difference. */
int countDifferences (const juce::AudioBuffer<float>& actual,
                      const juce::AudioBuffer<float>& expected,
                      int numChannels,
                      std::string& firstDifference);

/** True when every sample of the first numChannels channels is finite. */
bool allFinite (const juce::AudioBuffer<float>& buffer, int numChannels);

} // namespace ondrelix::bundletest
