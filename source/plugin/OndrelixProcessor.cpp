#include "OndrelixProcessor.h"

#include "SavedState.h"

#include <algorithm>
#include <cmath>

namespace
{

// Samples beyond this are no audio but a fault upstream (the hottest signals in use stay
// near +24 dBFS, about 16). One of them, or a NaN or an infinity, would stay in the filters'
// state for good.
constexpr float inputSampleBound = 1000.0f;

// Audio thread: NaN becomes silence and everything else is held to the bound, in place. The
// check is one pass the compiler vectorises; the replacement runs only when it finds one.
void replaceUnusableSamples (float* samples, int numSamples) noexcept
{
    bool usable = true;

    for (int i = 0; i < numSamples; ++i)
        usable &= std::abs (samples[i]) <= inputSampleBound; // false for NaN

    if (usable)
        return;

    for (int i = 0; i < numSamples; ++i)
        samples[i] = std::isnan (samples[i]) ? 0.0f : std::clamp (samples[i], -inputSampleBound, inputSampleBound);
}

} // namespace

//==============================================================================
OndrelixProcessor::OndrelixProcessor()
    : AudioProcessor (BusesProperties()
                          .withInput ("Input", juce::AudioChannelSet::stereo(), true)
                          .withOutput ("Output", juce::AudioChannelSet::stereo(), true)),
      programs (ondrelix::buildFactoryPrograms()),
      currentProgram (0),
      parameters (*this, nullptr, juce::Identifier ("VeskOndrelix"), ondrelix::createParameterLayout()),
      controls (parameters)
{
}

OndrelixProcessor::~OndrelixProcessor() = default;

const juce::String OndrelixProcessor::getName() const
{
    return JucePlugin_Name;
}

//==============================================================================
void OndrelixProcessor::prepareToPlay (double sampleRate, int)
{
    ondrelix::ParameterSnapshot snapshot;
    readParameters (snapshot);
    ampModel.prepare (sampleRate, snapshot);
}

void OndrelixProcessor::releaseResources()
{
}

// Audio thread: no allocation, no lock, no system call.
void OndrelixProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    juce::ScopedNoDenormals noDenormals;

    // Read and applied for every block, also one without outputs or samples.
    ondrelix::ParameterSnapshot snapshot;
    readParameters (snapshot);
    ampModel.setParameters (snapshot);

    const int numOut = std::min (getTotalNumOutputChannels(), buffer.getNumChannels());

    if (numOut <= 0)
        return;

    const int numIn = getTotalNumInputChannels();
    const int numSamples = buffer.getNumSamples();

    float* const left = buffer.getWritePointer (0);
    float* const right = numOut >= 2 ? buffer.getWritePointer (1) : nullptr;
    const bool stereoInput = right != nullptr && numIn >= 2;

    replaceUnusableSamples (left, numSamples);

    if (stereoInput)
        replaceUnusableSamples (right, numSamples);

    // Frame by frame in time order, each exactly as processSample takes it; the block form
    // lays each section's coefficients out beside its state for the block, which is what
    // makes it fast.
    ampModel.engine.processBlock (left, right, stereoInput, numSamples);

    // Should the chain's state ever leave the finite numbers all the same, it would stay
    // there: it is cleared, and this block, which may carry the fault, is silenced.
    if (! ampModel.engine.runningStateIsFinite())
    {
        ampModel.engine.reset();

        for (int channel = 0; channel < numOut; ++channel)
            buffer.clear (channel, 0, numSamples);
    }

    for (int channel = 2; channel < numOut; ++channel)
        buffer.clear (channel, 0, numSamples);
}

//==============================================================================
double OndrelixProcessor::getTailLengthSeconds() const { return 0.0; }
bool OndrelixProcessor::acceptsMidi() const            { return false; }
bool OndrelixProcessor::producesMidi() const           { return false; }

juce::AudioProcessorEditor* OndrelixProcessor::createEditor()
{
    return new juce::GenericAudioProcessorEditor (*this);
}

bool OndrelixProcessor::hasEditor() const { return true; }

bool OndrelixProcessor::isBusesLayoutSupported (const BusesLayout& layouts) const
{
    const auto mono = juce::AudioChannelSet::mono();
    const auto stereo = juce::AudioChannelSet::stereo();
    const auto input = layouts.getMainInputChannelSet();
    const auto output = layouts.getMainOutputChannelSet();

    if (output != mono && output != stereo)
        return false;

    if (input == output)
        return true;

    // Mono in feeds both channels of the model; stereo in, mono out is refused.
    return input == mono;
}

//==============================================================================
void OndrelixProcessor::readParameters (ondrelix::ParameterSnapshot& snapshot) const noexcept
{
    controls.read (snapshot);
}

//==============================================================================
int OndrelixProcessor::getNumPrograms()
{
    return static_cast<int> (programs.size());
}

int OndrelixProcessor::getCurrentProgram()
{
    return currentProgram;
}

void OndrelixProcessor::setCurrentProgram (int index)
{
    if (index < 0 || index >= getNumPrograms())
        return;

    currentProgram = index;

    controls.setFrom (programs[static_cast<size_t> (index)].values);
}

const juce::String OndrelixProcessor::getProgramName (int index)
{
    if (index < 0 || index >= getNumPrograms())
        return {};

    const char* name = programs[static_cast<size_t> (index)].name;
    return name != nullptr ? juce::String (name) : juce::String();
}

void OndrelixProcessor::changeProgramName (int, const juce::String&)
{
}

//==============================================================================
void OndrelixProcessor::getStateInformation (juce::MemoryBlock& destData)
{
    ondrelix::writeState (parameters, destData);
}

void OndrelixProcessor::setStateInformation (const void* data, int sizeInBytes)
{
    ondrelix::restoreState (parameters, controls, data, sizeInBytes);
}

//==============================================================================
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new OndrelixProcessor();
}
