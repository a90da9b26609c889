/*
 * Loads a built VST3 bundle through JUCE's hosting and drives the instance the way a host does.
 * Paths are first reduced to the enclosing ".vst3" folder, which is then scanned, and the first
 * plug-in found is instantiated. The other functions act on any AudioProcessor: they find and set
 * parameters, negotiate the main buses, prepare the processor, and call processBlock under the
 * callback lock. The render tool calls them in this order: load, layout, parameters, prepare,
 * render.
 */
#include "BundleHost.h"

namespace ondrelix::host
{

juce::File bundleFolder (const juce::File& bundleOrInnerFile)
{
    // Climbs toward the root, where getParentDirectory returns its own argument and the loop
    // stops. For ".../X.vst3/Contents/x86_64-linux/X.so" the climb passes three levels before it
    // stops at "X.vst3". The innermost ".vst3" directory wins.
    for (auto f = bundleOrInnerFile; f != f.getParentDirectory(); f = f.getParentDirectory())
        if (f.hasFileExtension (".vst3") && f.isDirectory())
            return f;

    // A non-bundle path comes back unchanged, so loadBundle's isDirectory check rejects a loose
    // file.
    return bundleOrInnerFile;
}

juce::OwnedArray<juce::PluginDescription> scanBundle (const juce::File& bundle)
{
    juce::OwnedArray<juce::PluginDescription> found;
    juce::VST3PluginFormat format;
    // The scan is given the folder rather than an inner file, because the VST3 format works on the
    // bundle as a whole.
    format.findAllTypesForFile (found, bundleFolder (bundle).getFullPathName());
    return found;
}

std::unique_ptr<juce::AudioPluginInstance> loadBundle (const juce::File& bundle,
                                                       double sampleRate,
                                                       int blockSize,
                                                       juce::String& error)
{
    const auto folder = bundleFolder (bundle);

    if (! folder.isDirectory())
    {
        error = "no VST3 bundle at " + bundle.getFullPathName();
        return nullptr;
    }

    // scanBundle calls bundleFolder again, and a ".vst3" folder maps to itself.
    const auto found = scanBundle (folder);

    if (found.isEmpty())
    {
        error = "the scan of " + folder.getFullPathName() + " found no plug-in";
        return nullptr;
    }

    juce::AudioPluginFormatManager formats;
    formats.addFormat (new juce::VST3PluginFormat());
    // Only the first description is used. On failure createPluginInstance returns null and writes
    // its reason into error.
    return formats.createPluginInstance (*found.getFirst(), sampleRate, blockSize, error);
}

juce::AudioProcessorParameter* findParameter (juce::AudioProcessor& processor,
                                              const juce::String& nameOrId)
{
    for (auto* parameter : processor.getParameters())
    {
        // Name, plain ID and hosted ID are tested for each parameter in turn, so the first
        // parameter in processor order that matches any of them is returned.
        if (parameter->getName (1024).equalsIgnoreCase (nameOrId))
            return parameter;

        if (auto* withId = dynamic_cast<juce::AudioProcessorParameterWithID*> (parameter))
            if (withId->paramID.equalsIgnoreCase (nameOrId))
                return parameter;

        // Hosted VST3 parameters expose their identifier through getParameterID rather than
        // through AudioProcessorParameterWithID.
        if (auto* hosted = dynamic_cast<juce::HostedAudioProcessorParameter*> (parameter))
            if (hosted->getParameterID().equalsIgnoreCase (nameOrId))
                return parameter;
    }

    return nullptr;
}

float setParameterValue (juce::AudioProcessorParameter& parameter, double valueInUnits)
{
    // Fixed notation with 17 decimals: finer than any step, and plain enough for every
    // leading-number parser.
    const auto text = juce::String (valueInUnits, 17, false);
    // The plug-in's own parser turns the text into a normalised value in 0..1.
    const auto normalised = parameter.getValueForText (text);
    parameter.setValueNotifyingHost (normalised);
    return normalised;
}

bool setMainLayout (juce::AudioProcessor& processor, int inputs, int outputs)
{
    auto layout = processor.getBusesLayout();

    // Without a main bus on both sides, the layout is left untouched.
    if (layout.inputBuses.isEmpty() || layout.outputBuses.isEmpty())
        return false;

    // canonicalChannelSet maps 1 to mono and 2 to stereo.
    layout.getChannelSet (true, 0) = juce::AudioChannelSet::canonicalChannelSet (inputs);
    layout.getChannelSet (false, 0) = juce::AudioChannelSet::canonicalChannelSet (outputs);
    return processor.setBusesLayout (layout);
}

void prepare (juce::AudioProcessor& processor, double sampleRate, int blockSize)
{
    // A hosted instance records the rate and block size itself, and skips its own
    // preparation while active when both already match: setting them first would turn a
    // new preparation of an active instance into nothing, and the next blocks would run
    // past what the plug-in was prepared for.
    if (dynamic_cast<juce::AudioPluginInstance*> (&processor) == nullptr)
        processor.setRateAndBufferSizeDetails (sampleRate, blockSize);

    processor.prepareToPlay (sampleRate, blockSize);
}

void exchangeParameterChanges (juce::AudioProcessor& processor)
{
    // At least one channel with zero samples, so processBlock sees a valid buffer but processes no
    // audio.
    juce::AudioBuffer<float> empty (juce::jmax (1, processor.getTotalNumInputChannels(), processor.getTotalNumOutputChannels()), 0);
    juce::MidiBuffer midi;
    // Holding the callback lock keeps this call exclusive with any other block call, as an audio
    // thread would be.
    const juce::ScopedLock callbackLock (processor.getCallbackLock());
    processor.processBlock (empty, midi);
}

void renderInBlocks (juce::AudioProcessor& processor, juce::AudioBuffer<float>& audio, int blockSize)
{
    jassert (blockSize > 0);
    jassert (audio.getNumChannels() >= juce::jmax (processor.getTotalNumInputChannels(),
                                                    processor.getTotalNumOutputChannels()));
    juce::MidiBuffer midi;

    // With 1000 samples and blockSize 512, this makes blocks of 512 and 488.
    for (int start = 0; start < audio.getNumSamples(); start += blockSize)
    {
        const auto length = juce::jmin (blockSize, audio.getNumSamples() - start);
        // This buffer refers to audio's own memory at offset start, so processing writes straight
        // back into audio without copying.
        juce::AudioBuffer<float> block (audio.getArrayOfWritePointers(), audio.getNumChannels(), start, length);

        const juce::ScopedLock callbackLock (processor.getCallbackLock());
        // Clearing the MIDI buffer drops anything the plug-in wrote into it, so each block starts
        // without incoming events.
        midi.clear();
        processor.processBlock (block, midi);
    }
}

} // namespace ondrelix::host
