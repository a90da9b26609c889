#include "OndrelixProcessor.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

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

// Bounds on what a restored block may hold. Ours are under 1 KB (418 bytes at the defaults,
// two levels deep, two attributes an element); the bounds leave room for a later version
// with many more controls and for what a host or a tool adds, and keep every step of the
// framework's reading, tree building and the next save short: its XML reader, tree
// conversion and writer recurse once per level, and a tree searches an element's list of
// attributes on every insert.
constexpr int maxStateBytes = 32 * 1024;
constexpr int maxElementDepth = 64;
constexpr int maxAttributesPerElement = 64;

bool isXmlSpace (unsigned char c) noexcept
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Bytes of UTF-8 sequences count as name characters here: the framework is stricter about
// them and refuses the rest itself.
bool isXmlNameChar (unsigned char c) noexcept
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
        || c == '_' || c == '-' || c == ':' || c == '.' || c >= 0x80;
}

bool startsWith (const unsigned char* text, size_t length, size_t at, const char* prefix) noexcept
{
    const auto n = std::strlen (prefix);
    return length - at >= n && std::memcmp (text + at, prefix, n) == 0;
}

constexpr size_t notFound = ~size_t {};

// Position just past the first occurrence of terminator at or after from.
size_t skipPast (const unsigned char* text, size_t length, size_t from, const char* terminator) noexcept
{
    const auto n = std::strlen (terminator);

    for (size_t i = from; i + n <= length; ++i)
        if (std::memcmp (text + i, terminator, n) == 0)
            return i + n;

    return notFound;
}

bool equalsIgnoringAsciiCase (const unsigned char* text, const char* lowerCase, size_t n) noexcept
{
    for (size_t i = 0; i < n; ++i)
        if (std::tolower (text[i]) != lowerCase[i])
            return false;

    return true;
}

// Length of a character reference or of one of the five predefined entities at text[at]
// ('&'), or 0 when it is anything else. The framework's reader would look entities up in
// a document type declaration, expanding one into the next without end, and scans the rest
// of the text for the ';' of every bare '&'.
size_t entityLength (const unsigned char* text, size_t length, size_t at) noexcept
{
    size_t i = at + 1;

    if (i < length && text[i] == '#')
    {
        ++i;
        const bool hex = i < length && (text[i] == 'x' || text[i] == 'X');
        i += hex ? 1 : 0;
        const auto digitsStart = i;

        while (i < length && (hex ? std::isxdigit (text[i]) != 0 : std::isdigit (text[i]) != 0))
            ++i;

        const auto digits = i - digitsStart;
        const bool ok = digits > 0 && digits <= (hex ? 8u : 12u) && i < length && text[i] == ';';
        return ok ? i + 1 - at : 0;
    }

    for (const char* name : { "amp;", "lt;", "gt;", "quot;", "apos;" })
    {
        const auto n = std::strlen (name);

        if (length - i >= n && equalsIgnoringAsciiCase (text + i, name, n))
            return n + 1;
    }

    return 0;
}

// Reads the document the way the framework's parser will, as far as the end of the root
// element, and refuses what would make that parser, the tree built from it or the next save
// recurse too deep, work far more than linearly or take an attribute twice (XML forbids it,
// and the tree would read the first copy and write back the last). Our own blocks hold a
// declaration, elements, attributes and nothing else.
bool hasAcceptableStructure (const unsigned char* text, size_t length)
{
    size_t i = 0;

    while (i < length && isXmlSpace (text[i]))
        ++i;

    if (startsWith (text, length, i, "<?"))
    {
        i = skipPast (text, length, i, "?>");

        if (i == notFound)
            return false;
    }

    int depth = 0;
    std::vector<std::pair<size_t, size_t>> names; // this element's attribute names, as offset and length
    names.reserve (maxAttributesPerElement);

    while (i < length)
    {
        if (text[i] == '&')
        {
            const auto n = entityLength (text, length, i);

            if (n == 0)
                return false;

            i += n;
            continue;
        }

        if (text[i] != '<')
        {
            ++i;
            continue;
        }

        if (startsWith (text, length, i, "<!--") || (depth > 0 && startsWith (text, length, i, "<![CDATA[")))
        {
            i = skipPast (text, length, i + 4, text[i + 2] == '-' ? "-->" : "]]>");

            if (i == notFound)
                return false;

            continue;
        }

        if (startsWith (text, length, i, "</"))
        {
            if (depth == 0)
                return false;

            i = skipPast (text, length, i, ">");

            // An end tag cut off before its '>' ends the framework's parse with every element
            // still open closed, as if they had their end tags.
            if (--depth == 0 || i == notFound)
                return true;

            continue;
        }

        // A start tag.
        ++i;
        const auto nameStart = i;

        while (i < length && isXmlNameChar (text[i]))
            ++i;

        if (i == nameStart || ++depth > maxElementDepth)
            return false;

        names.clear();

        for (;;)
        {
            while (i < length && isXmlSpace (text[i]))
                ++i;

            if (i == length)
                return false;

            if (text[i] == '>')
            {
                ++i;
                break;
            }

            if (text[i] == '/' && i + 1 < length && text[i + 1] == '>')
            {
                i += 2;

                if (--depth == 0)
                    return true;

                break;
            }

            const auto attributeStart = i;

            while (i < length && isXmlNameChar (text[i]))
                ++i;

            const auto attributeName = std::make_pair (attributeStart, i - attributeStart);

            if (attributeName.second == 0 || static_cast<int> (names.size()) == maxAttributesPerElement)
                return false;

            for (const auto& other : names)
                if (other.second == attributeName.second
                     && std::memcmp (text + other.first, text + attributeName.first, other.second) == 0)
                    return false;

            names.push_back (attributeName);

            while (i < length && isXmlSpace (text[i]))
                ++i;

            if (i == length || text[i] != '=')
                return false;

            ++i;

            while (i < length && isXmlSpace (text[i]))
                ++i;

            if (i == length || (text[i] != '"' && text[i] != '\''))
                return false;

            const auto quote = text[i++];

            while (i < length && text[i] != quote)
            {
                if (text[i] == '<')
                    return false;

                if (text[i] == '&')
                {
                    const auto n = entityLength (text, length, i);

                    if (n == 0)
                        return false;

                    i += n;
                }
                else
                {
                    ++i;
                }
            }

            if (i == length)
                return false;

            ++i;
        }
    }

    return false; // the root element never ended
}

// The framework's XML reader reads past the end of text that is not valid UTF-8, never
// returns from a processing instruction followed by text inside an element, and takes
// element names in overlong UTF-8 that it then writes out in a form it cannot read back.
// A saved state is always strict UTF-8 with one processing instruction, the declaration at
// its start, so any other text is refused before the framework parses it, and so is text
// whose structure is refused above. The text is taken as the framework takes it: from
// offset 8, no longer than the length field or the block, up to its first zero byte.
bool isReadableStateText (const void* data, int sizeInBytes)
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

    return hasAcceptableStructure (text, length);
}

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
    ampModel.engine.prepare (sampleRate);

    // Re-derive the settings the engine already holds, so that the flag is set without
    // touching the engine ...
    ampModel.applied = false;
    ampModel.setParameters (ampModel.lastSnapshot);

    // ... then let parameters changed while inactive take the ordinary path: their filters
    // ramp over the first 5 ms, and the reset below snaps the scalar values to their targets.
    ondrelix::ParameterSnapshot snapshot;
    readParameters (snapshot);
    ampModel.setParameters (snapshot);

    ampModel.engine.reset();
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
    // lays both channels' sections side by side for the block, which is what makes it fast.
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
    if (sizeInBytes > maxStateBytes || ! isReadableStateText (data, sizeInBytes))
        return;

    const auto xml = getXmlFromBinary (data, sizeInBytes);

    if (xml == nullptr || ! xml->hasTagName (parameters.state.getType()))
        return;

    auto restored = juce::ValueTree::fromXml (*xml);

    const std::array<juce::RangedAudioParameter*, 11> all { inputParam, boostParam, gainParam, characterParam, focusParam,
                                                            feelParam, bassParam, midParam, trebleParam, gateParam, volumeParam };
    std::array<bool, 11> named {};

    for (auto child : restored)
    {
        const auto id = child.getProperty (idProperty).toString();

        for (size_t i = 0; i < all.size(); ++i)
        {
            if (all[i]->paramID != id)
                continue;

            named[i] = true;

            // The framework's range check lets a value that reads as NaN through to the
            // parameter, and from there to the audio thread; such a value is ignored like any
            // unreadable input and the parameter keeps what it holds.
            if (child.hasProperty (valueProperty) && std::isnan (static_cast<double> (child.getProperty (valueProperty))))
                child.setProperty (valueProperty, currentValue (*all[i]), nullptr);
        }
    }

    // A parameter that the block does not name keeps its value. The framework would add its
    // element with the id alone and fill in the value only once the parameter next moves, so
    // a save in between would lose the value; add the element with the value right away, in
    // the order the framework uses (IDs compared code point by code point).
    std::vector<juce::RangedAudioParameter*> missing;

    for (size_t i = 0; i < all.size(); ++i)
        if (! named[i])
            missing.push_back (all[i]);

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
