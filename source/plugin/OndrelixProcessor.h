#pragma once

#include "AmpModel.h"
#include "FactoryPrograms.h"
#include "ParameterSnapshot.h"
#include "Parameters.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <vector>

// The plug-in's audio processor: owns the factory programs, the amplifier model and the
// eleven parameters (Parameters.h), keeps their values in its saved state (SavedState.h),
// and answers everything the host asks through JUCE's VST3 client.
class OndrelixProcessor : public juce::AudioProcessor
{
public:
    OndrelixProcessor();
    ~OndrelixProcessor() override;

    const juce::String getName() const override;

    // Message thread, on activation: everything but the sample rate is ignored.
    void prepareToPlay (double sampleRate, int maximumExpectedSamplesPerBlock) override;
    void releaseResources() override;

    // Audio thread.
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midiMessages) override;
    using juce::AudioProcessor::processBlock;

    double getTailLengthSeconds() const override;
    bool acceptsMidi() const override;
    bool producesMidi() const override;

    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override;

    int getNumPrograms() override;
    int getCurrentProgram() override;
    void setCurrentProgram (int index) override;
    const juce::String getProgramName (int index) override;
    void changeProgramName (int index, const juce::String& newName) override;

    void getStateInformation (juce::MemoryBlock& destData) override;
    void setStateInformation (const void* data, int sizeInBytes) override;

    bool isBusesLayoutSupported (const BusesLayout& layouts) const override;

    // Audio thread and prepareToPlay: the eleven parameters as the control layer reads them.
    // Lock-free, allocation-free, no lookup by ID.
    void readParameters (ondrelix::ParameterSnapshot& snapshot) const noexcept;

    // The model, for inspection by the in-process tests; the audio thread owns it once
    // prepareToPlay has run.
    const ondrelix::AmpModel& getAmpModel() const noexcept { return ampModel; }

private:
    std::vector<ondrelix::FactoryProgram> programs;
    int currentProgram;
    ondrelix::AmpModel ampModel;
    juce::AudioProcessorValueTreeState parameters;
    ondrelix::Controls controls;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (OndrelixProcessor)
};
