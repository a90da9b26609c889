#pragma once

// Host-side access to a built VST3 bundle through JUCE's VST3 hosting, the way a DAW
// loads it: scan, instantiate, negotiate buses, set parameters, render block by block.
// Everything here runs on the message thread of the calling program, which must have
// initialised JUCE's message manager (juce::ScopedJuceInitialiser_GUI).

#include <juce_audio_processors/juce_audio_processors.h>

#include <memory>

namespace ondrelix::host
{

/** The ".vst3" folder, given the folder itself or any file inside it (such as the
    shared object under Contents/<arch>-linux). Returns the argument unchanged when no
    enclosing ".vst3" folder exists. */
juce::File bundleFolder (const juce::File& bundleOrInnerFile);

/** What a host's scan of the bundle finds: one description per plug-in. */
juce::OwnedArray<juce::PluginDescription> scanBundle (const juce::File& bundle);

/** Instantiates the first plug-in that a scan of the bundle finds. Null on failure, with
    the reason in error. */
std::unique_ptr<juce::AudioPluginInstance> loadBundle (const juce::File& bundle,
                                                       double sampleRate,
                                                       int blockSize,
                                                       juce::String& error);

/** The parameter whose name or ID equals nameOrId, ignoring case. Hosted VST3 parameters
    carry the plug-in's display name, and their IDs are the VST3 identifiers as decimal
    text, so both "gain" and "Gain" find the Gain control. */
juce::AudioProcessorParameter* findParameter (juce::AudioProcessor& processor,
                                              const juce::String& nameOrId);

/** Sets a parameter to a value in its own unit (dB, %, 0..10) through the parameter's own
    text-to-value conversion, as when a user types the value into a host. Returns the
    normalised value that was set. */
float setParameterValue (juce::AudioProcessorParameter& parameter, double valueInUnits);

/** Asks for `inputs` channels on the main input bus and `outputs` on the main output bus
    (1 = mono, 2 = stereo). False when the processor refuses the layout. */
bool setMainLayout (juce::AudioProcessor& processor, int inputs, int outputs);

/** Prepares the processor for the sample rate and largest block size, as a host does on
    activation; also an active one, as a host does when the device's rate changes. */
void prepare (juce::AudioProcessor& processor, double sampleRate, int blockSize);

/** Processes one block of no samples, as a host does to exchange parameter changes without
    audio. JUCE 7's VST3 client queues the changes that the processor makes to its own
    parameters on a thread other than the plug-in's message thread (a program selection
    writes every control that way when the host calls from its own thread) and reports them
    in the output parameter changes of the next process call; JUCE's host hands them to the
    controller, which applies them to the processor. A host that sets controls right after
    selecting a program lets this report pass first and sets its controls again, or the
    report undoes them after the first block. The processor must be prepared. */
void exchangeParameterChanges (juce::AudioProcessor& processor);

/** Runs processBlock over the buffer in place, in consecutive blocks of at most blockSize
    samples, under the processor's callback lock. The buffer must hold at least as many
    channels as the larger of the processor's input and output channel counts. */
void renderInBlocks (juce::AudioProcessor& processor, juce::AudioBuffer<float>& audio, int blockSize);

} // namespace ondrelix::host
