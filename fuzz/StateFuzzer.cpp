// libFuzzer target: setStateInformation on arbitrary bytes.
//
// After any input the processor must
//   - have ignored the block, unchanged, when its header fails (too short, another magic,
//     a text length of 0 or less),
//   - hold every control inside its range (a finite normalised value in [0, 1]),
//   - keep its current program,
//   - save a well-formed block (magic, length = size - 9, one XML line closed by a zero byte,
//     root of the processor's type, an element for every control) that gives a new
//     processor exactly the same control values,
//   - and process finite audio from finite input.

#include "FuzzSupport.h"

#include <array>
#include <cstring>
#include <memory>

using namespace ondrelix::fuzz;

namespace
{

// The state text and control values of a processor that no restore has touched. They are built
// once per process and are the yardstick for inputs whose header must be refused.
struct Reference
{
    std::string defaultState;
    std::vector<float> defaultValues;
};

const Reference& reference()
{
    // The lambda runs on the first call only. LLVMFuzzerInitialize calls reference() so the
    // default processor is built before any input is timed.
    static const Reference r = []
    {
        OndrelixProcessor processor;
        Reference made;
        made.defaultState = stateOf (processor);

        for (auto* control : controlsOf (processor))
            made.defaultValues.push_back (control->getValue());

        return made;
    }();
    return r;
}

// Reads four bytes little-endian by walking from byte 3 down to byte 0. For example, 10 00 00 00
// gives 16. The memcpy keeps the bit pattern, so FF FF FF FF gives -1, a length the header test
// treats as refused.
std::int32_t readInt32 (const std::uint8_t* bytes)
{
    std::uint32_t value = 0;

    for (int i = 3; i >= 0; --i)
        value = (value << 8) | bytes[i];

    std::int32_t result;
    std::memcpy (&result, &value, sizeof result);
    return result;
}

std::vector<float> valuesOf (juce::AudioProcessor& processor)
{
    std::vector<float> values;

    for (auto* control : controlsOf (processor))
        values.push_back (control->getValue());

    return values;
}

// Compares bit patterns, not float equality: -0.0 and 0.0 differ and a NaN matches itself. The
// size test comes first, so memcmp never reads past the shorter vector.
bool sameBits (const std::vector<float>& a, const std::vector<float>& b)
{
    return a.size() == b.size() && std::memcmp (a.data(), b.data(), a.size() * sizeof (float)) == 0;
}

std::string describeValues (juce::AudioProcessor& processor)
{
    std::string text;

    for (auto* control : controlsOf (processor))
        text += " " + control->paramID.toStdString() + "=" + std::to_string (control->getValue());

    return text;
}

// The expected block is 4 magic bytes, a 4-byte length, the XML text and one closing zero. The
// length field counts everything except those 8 header bytes and the zero, so it is size - 9.
void checkSavedBlock (const std::string& saved, juce::AudioProcessor& processor)
{
    static const std::string declaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?> ";

    ONDRELIX_FUZZ_CHECK (saved.size() >= 9 + declaration.size(), "saved block of only " + std::to_string (saved.size()) + " bytes");
    ONDRELIX_FUZZ_CHECK (saved.compare (0, 4, "VC2!") == 0, "saved block without the magic");
    ONDRELIX_FUZZ_CHECK (readInt32 (reinterpret_cast<const std::uint8_t*> (saved.data()) + 4) == static_cast<std::int32_t> (saved.size() - 9),
           "saved block whose length field is not its size minus 9");
    ONDRELIX_FUZZ_CHECK (saved.back() == '\0', "saved block not closed by a zero byte");
    // Searching from byte 8 skips the length field, which may hold zero bytes. The only zero
    // allowed in the text is the last byte.
    ONDRELIX_FUZZ_CHECK (saved.find ('\0', 8) == saved.size() - 1, "zero byte inside the saved text");
    ONDRELIX_FUZZ_CHECK (saved.compare (8, declaration.size(), declaration) == 0, "saved text does not start with the XML declaration");
    ONDRELIX_FUZZ_CHECK (saved.find ('\n', 8) == std::string::npos, "saved text is not a single line");

    const auto xml = juce::AudioProcessor::getXmlFromBinary (saved.data(), static_cast<int> (saved.size()));
    ONDRELIX_FUZZ_CHECK (xml != nullptr, "saved block does not parse: " + saved.substr (8));
    ONDRELIX_FUZZ_CHECK (xml->getTagName().equalsIgnoreCase ("VeskOndrelix"), "saved root is " + xml->getTagName().toStdString());

    // Each control needs at least one child whose id attribute matches it. Order does not matter
    // and extra children are not rejected.
    for (auto* control : controlsOf (processor))
    {
        bool named = false;

        for (auto* child : xml->getChildIterator())
            named = named || child->getStringAttribute ("id") == control->paramID;

        ONDRELIX_FUZZ_CHECK (named, "saved block has no element for " + control->paramID.toStdString());
    }
}

// Two stereo blocks of 128 frames at 48 kHz with fixed-seed noise, so each run feeds the same
// audio.
void checkAudio (OndrelixProcessor& processor)
{
    processor.setRateAndBufferSizeDetails (48000.0, 128);
    processor.prepareToPlay (48000.0, 128);

    juce::AudioBuffer<float> buffer (2, 128);
    juce::MidiBuffer midi;
    std::uint32_t noise = 12345u;

    for (int block = 0; block < 2; ++block)
    {
        for (int channel = 0; channel < 2; ++channel)
            for (int i = 0; i < 128; ++i)
            {
                noise = noise * 1664525u + 1013904223u;
                // noise >> 8 is 0..16777215; dividing by 8388608 and subtracting 1 gives [-1, 1).
                // Frames 0 and 64 carry an impulse of 1.0 instead.
                buffer.setSample (channel, i, (i % 64 == 0) ? 1.0f : static_cast<float> (noise >> 8) / 8388608.0f - 1.0f);
            }

        processor.processBlock (buffer, midi);

        const auto problem = firstUnusableOutput (buffer, 2);
        ONDRELIX_FUZZ_CHECK (problem.empty(), problem + " after restoring the input; controls:" + describeValues (processor));
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize (int*, char***)
{
    initialiseJuceOnce();
    (void) reference();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    // Inputs over 1 MiB are skipped, which also keeps the size within int for the restore call.
    if (size > (1u << 20))
        return 0;

    const auto& ref = reference();
    auto processor = std::make_unique<OndrelixProcessor>();
    processor->setStateInformation (data, static_cast<int> (size));

    // Mirrors the header rules the processor must refuse. For example, "VC2!" followed by 00 00 00
    // 00 has length 0 and is refused, as is any input of 8 bytes or fewer.
    const bool headerRefused = size <= 8 || std::memcmp (data, "VC2!", 4) != 0 || readInt32 (data + 4) <= 0;

    for (auto* control : controlsOf (*processor))
    {
        const float value = control->getValue();
        ONDRELIX_FUZZ_CHECK (std::isfinite (value) && value >= 0.0f && value <= 1.0f,
               "control " + control->paramID.toStdString() + " holds the normalised value " + std::to_string (value) + " after the restore");
    }

    ONDRELIX_FUZZ_CHECK (processor->getCurrentProgram() == 0, "a restore changed the current program");

    // Saved once, so the refusal comparison, the format check and the reload all use the same
    // bytes.
    const auto saved = stateOf (*processor);

    if (headerRefused)
    {
        ONDRELIX_FUZZ_CHECK (sameBits (valuesOf (*processor), ref.defaultValues), "a block with a bad header changed controls:" + describeValues (*processor));
        ONDRELIX_FUZZ_CHECK (saved == ref.defaultState, "a block with a bad header changed the saved state");
    }

    checkSavedBlock (saved, *processor);

    // The saved block carries the processor's values whole.
    auto second = std::make_unique<OndrelixProcessor>();
    // A fresh processor proves the block carries every value by itself, with nothing left over
    // from the first processor's state.
    restore (*second, saved);
    ONDRELIX_FUZZ_CHECK (sameBits (valuesOf (*second), valuesOf (*processor)),
           "the saved block restores other values:\n  saved from:" + describeValues (*processor) + "\n  restored:  " + describeValues (*second));

    // Audio runs last, after the state checks, on the restored processor.
    checkAudio (*processor);
    return 0;
}
