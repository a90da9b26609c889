#include "OndrelixProcessor.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>

namespace
{

// One continuous control: linear range with the given step, the framework's own
// value-to-text and text-to-value conversions, only the label set.
std::unique_ptr<juce::AudioParameterFloat> createFloatParameter (const juce::String& id,
                                                                 const juce::String& name,
                                                                 float minimum,
                                                                 float maximum,
                                                                 float step,
                                                                 double defaultValue,
                                                                 const char* label)
{
    const juce::String labelText (label != nullptr ? label : "");
    const auto attributes = juce::AudioParameterFloatAttributes().withLabel (labelText);
    const juce::NormalisableRange<float> range (minimum, maximum, step, 1.0f);

    return std::make_unique<juce::AudioParameterFloat> (juce::ParameterID { id, 1 },
                                                        name,
                                                        range,
                                                        static_cast<float> (defaultValue),
                                                        attributes);
}

// Creation order is the order in which the host and the generic editor list the controls.
juce::AudioProcessorValueTreeState::ParameterLayout createParameterLayout()
{
    juce::AudioProcessorValueTreeState::ParameterLayout layout;

    layout.add (createFloatParameter ("input",     "Input",     -24.0f, 24.0f, 0.1f,  0.0, "dB"));
    layout.add (createFloatParameter ("boost",     "Boost",       0.0f, 10.0f, 0.01f, 0.0, nullptr));
    layout.add (createFloatParameter ("gain",      "Gain",        0.0f, 10.0f, 0.01f, 5.0, nullptr));
    layout.add (createFloatParameter ("character", "Character",   0.0f, 10.0f, 0.01f, 5.0, nullptr));
    layout.add (createFloatParameter ("focus",     "Focus",    -100.0f, 100.0f, 1.0f, 0.0, "%"));
    layout.add (createFloatParameter ("feel",      "Feel",        0.0f, 10.0f, 0.01f, 0.0, nullptr));
    layout.add (createFloatParameter ("bass",      "Bass",        0.0f, 10.0f, 0.01f, 5.0, nullptr));
    layout.add (createFloatParameter ("mid",       "Mid",         0.0f, 10.0f, 0.01f, 5.0, nullptr));
    layout.add (createFloatParameter ("treble",    "Treble",      0.0f, 10.0f, 0.01f, 5.0, nullptr));
    layout.add (createFloatParameter ("gate",      "Gate",        0.0f, 10.0f, 0.01f, 0.0, nullptr));
    layout.add (createFloatParameter ("volume",    "Volume",    -24.0f, 12.0f, 0.1f,  0.0, "dB"));

    return layout;
}

// The parameter's current value in its own unit: snapped to its step, clamped to its range.
double currentValue (const juce::RangedAudioParameter& parameter) noexcept
{
    return static_cast<double> (parameter.convertFrom0to1 (parameter.getValue()));
}

// XML forbids an attribute twice in one element, but the framework's parser takes it: the
// tree then reads the first and writes back the last, so such a block is refused as
// malformed.
bool hasRepeatedAttribute (const juce::XmlElement& element)
{
    const int count = element.getNumAttributes();

    for (int i = 0; i < count; ++i)
        for (int j = i + 1; j < count; ++j)
            if (element.getAttributeName (i) == element.getAttributeName (j))
                return true;

    for (const auto* child : element.getChildIterator())
        if (hasRepeatedAttribute (*child))
            return true;

    return false;
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF, no cut sequence.
bool isStrictUtf8 (const unsigned char* text, size_t length) noexcept
{
    size_t i = 0;

    while (i < length)
    {
        const unsigned char lead = text[i];

        if (lead < 0x80)
        {
            ++i;
            continue;
        }

        size_t extra = 0;
        unsigned int low = 0x80, high = 0xbf; // allowed range of the first continuation byte

        if (lead >= 0xc2 && lead <= 0xdf)      { extra = 1; }
        else if (lead == 0xe0)                 { extra = 2; low = 0xa0; }
        else if (lead == 0xed)                 { extra = 2; high = 0x9f; }
        else if (lead >= 0xe1 && lead <= 0xef) { extra = 2; }
        else if (lead == 0xf0)                 { extra = 3; low = 0x90; }
        else if (lead == 0xf4)                 { extra = 3; high = 0x8f; }
        else if (lead >= 0xf1 && lead <= 0xf3) { extra = 3; }
        else                                   { return false; }

        if (length - i <= extra)
            return false;

        if (text[i + 1] < low || text[i + 1] > high)
            return false;

        for (size_t k = 2; k <= extra; ++k)
            if (text[i + k] < 0x80 || text[i + k] > 0xbf)
                return false;

        i += extra + 1;
    }

    return true;
}

// The framework's XML reader reads past the end of text that is not valid UTF-8, never
// returns from a processing instruction followed by text inside an element, and takes
// element names in overlong UTF-8 that it then writes out in a form it cannot read back.
// A saved state is always strict UTF-8 with one processing instruction, the declaration at
// its start, so any other text is refused before the framework parses it. The text is
// taken as the framework takes it: from offset 8, no longer than the length field or the
// block, up to its first zero byte.
bool isReadableStateText (const void* data, int sizeInBytes) noexcept
{
    if (data == nullptr || sizeInBytes <= 8)
        return true; // the framework's own header checks refuse it

    const auto* bytes = static_cast<const unsigned char*> (data);
    const auto lengthField = static_cast<std::int32_t> (juce::ByteOrder::littleEndianInt (bytes + 4));

    if (lengthField <= 0)
        return true;

    const auto available = static_cast<size_t> (sizeInBytes - 8);
    const auto* text = bytes + 8;
    const auto* end = text + std::min (static_cast<size_t> (lengthField), available);
    end = std::find (text, end, static_cast<unsigned char> (0));
    const auto length = static_cast<size_t> (end - text);

    if (! isStrictUtf8 (text, length))
        return false;

    for (size_t i = 1; i + 1 < length; ++i)
        if (text[i] == '<' && text[i + 1] == '?')
            return false;

    return true;
}

const juce::Identifier paramTag { "PARAM" };
const juce::Identifier idProperty { "id" };
const juce::Identifier valueProperty { "value" };

} // namespace

//==============================================================================
OndrelixProcessor::OndrelixProcessor()
    : AudioProcessor (BusesProperties()
                          .withInput ("Input", juce::AudioChannelSet::stereo(), true)
                          .withOutput ("Output", juce::AudioChannelSet::stereo(), true)),
      programs (ondrelix::buildFactoryPrograms()),
      currentProgram (0),
      parameters (*this, nullptr, juce::Identifier ("VeskOndrelix"), createParameterLayout())
{
    inputParam     = parameters.getParameter ("input");
    boostParam     = parameters.getParameter ("boost");
    gainParam      = parameters.getParameter ("gain");
    characterParam = parameters.getParameter ("character");
    focusParam     = parameters.getParameter ("focus");
    feelParam      = parameters.getParameter ("feel");
    bassParam      = parameters.getParameter ("bass");
    midParam       = parameters.getParameter ("mid");
    trebleParam    = parameters.getParameter ("treble");
    gateParam      = parameters.getParameter ("gate");
    volumeParam    = parameters.getParameter ("volume");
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

    // Frame by frame in time order, each exactly as processSample takes it; the block form
    // lays both channels' sections side by side for the block, which is what makes it fast.
    ampModel.engine.processBlock (left, right, stereoInput, numSamples);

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
    snapshot.inputDb         = currentValue (*inputParam);
    snapshot.tiltDb          = 0.0;
    snapshot.gainControl     = currentValue (*gainParam);
    snapshot.characterShift  = (currentValue (*characterParam) - 5.0) * 0.6;
    snapshot.focusAmount     = currentValue (*focusParam) / 100.0;
    snapshot.boostControlDb  = currentValue (*boostParam) * 4.0;
    snapshot.stageTiltOffset = 0.0;
    snapshot.feelAmount      = currentValue (*feelParam) / 10.0;
    snapshot.bassControl     = currentValue (*bassParam);
    snapshot.midControl      = currentValue (*midParam);
    snapshot.trebleControl   = currentValue (*trebleParam);
    snapshot.gateControl     = currentValue (*gateParam);
    snapshot.volumeDb        = currentValue (*volumeParam);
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

    const auto& values = programs[static_cast<size_t> (index)].values;

    // The inverses of readParameters' conversions. Every control is written and the host
    // told, also where the value does not change, so a program always sets all eleven.
    const struct { const char* id; double value; } controls[] = {
        { "input",     values.inputDb },
        { "boost",     values.boostControlDb * 0.25 },
        { "gain",      values.gainControl },
        { "character", values.characterShift / 0.6 + 5.0 },
        { "focus",     values.focusAmount * 100.0 },
        { "feel",      values.feelAmount * 10.0 },
        { "bass",      values.bassControl },
        { "mid",       values.midControl },
        { "treble",    values.trebleControl },
        { "gate",      values.gateControl },
        { "volume",    values.volumeDb },
    };

    for (const auto& control : controls)
        if (auto* parameter = parameters.getParameter (control.id))
            parameter->setValueNotifyingHost (parameter->convertTo0to1 (static_cast<float> (control.value)));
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
    const auto state = parameters.copyState();

    if (const auto xml = state.createXml())
        copyXmlToBinary (*xml, destData);
}

void OndrelixProcessor::setStateInformation (const void* data, int sizeInBytes)
{
    if (! isReadableStateText (data, sizeInBytes))
        return;

    const auto xml = getXmlFromBinary (data, sizeInBytes);

    if (xml == nullptr || ! xml->hasTagName (parameters.state.getType()) || hasRepeatedAttribute (*xml))
        return;

    auto restored = juce::ValueTree::fromXml (*xml);

    juce::StringArray named;

    for (auto child : restored)
    {
        const auto id = child.getProperty (idProperty).toString();
        named.add (id);

        // The framework's range check lets a value that reads as NaN through to the parameter,
        // and from there to the audio thread; such a value is ignored like any unreadable
        // input and the parameter keeps what it holds.
        if (auto* parameter = parameters.getParameter (id))
            if (child.hasProperty (valueProperty) && std::isnan (static_cast<double> (child.getProperty (valueProperty))))
                child.setProperty (valueProperty, currentValue (*parameter), nullptr);
    }

    // A parameter that the block does not name keeps its value. The framework would add its
    // element with the id alone and fill in the value only once the parameter next moves, so
    // a save in between would lose the value; add the element with the value right away, in
    // the order the framework uses (IDs compared code point by code point).
    std::vector<juce::RangedAudioParameter*> missing;

    for (auto* parameter : { inputParam, boostParam, gainParam, characterParam, focusParam, feelParam,
                             bassParam, midParam, trebleParam, gateParam, volumeParam })
        if (! named.contains (parameter->paramID))
            missing.push_back (parameter);

    std::sort (missing.begin(), missing.end(), [] (const auto* a, const auto* b)
    {
        return a->paramID.compare (b->paramID) < 0;
    });

    for (auto* parameter : missing)
    {
        juce::ValueTree child (paramTag);
        child.setProperty (idProperty, parameter->paramID, nullptr);
        child.setProperty (valueProperty, currentValue (*parameter), nullptr);
        restored.appendChild (child, nullptr);
    }

    parameters.replaceState (restored);
}

//==============================================================================
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new OndrelixProcessor();
}
