#pragma once

// Helpers shared by the in-process suites: looking parameters up through the processor's
// public parameter list, and snapshot comparison. The parameter and program tables are the
// ones every suite reads, in PluginFacts.h.

#include "OndrelixProcessor.h"
#include "ParameterSnapshot.h"
#include "PluginFacts.h"
#include "SameBits.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace ondrelix::plugintest
{

inline juce::RangedAudioParameter* findControl (juce::AudioProcessor& processor, const std::string& id)
{
    for (auto* parameter : processor.getParameters())
        if (auto* ranged = dynamic_cast<juce::RangedAudioParameter*> (parameter))
            if (ranged->paramID.toStdString() == id)
                return ranged;

    return nullptr;
}

inline juce::RangedAudioParameter& control (juce::AudioProcessor& processor, const std::string& id)
{
    auto* parameter = findControl (processor, id);

    if (parameter == nullptr)
        throw std::runtime_error ("no parameter with id " + id);

    return *parameter;
}

// Moves a control the way a host does: a normalised value, with notification.
inline void setControl (juce::AudioProcessor& processor, const std::string& id, float value)
{
    auto& parameter = control (processor, id);
    parameter.setValueNotifyingHost (parameter.convertTo0to1 (value));
}

inline float controlValue (juce::AudioProcessor& processor, const std::string& id)
{
    auto& parameter = control (processor, id);
    return parameter.convertFrom0to1 (parameter.getValue());
}

inline ParameterSnapshot snapshotOf (const OndrelixProcessor& processor)
{
    ParameterSnapshot snapshot {};
    processor.readParameters (snapshot);
    return snapshot;
}

inline std::array<double, 13> slotsOf (const ParameterSnapshot& s)
{
    return { s.inputDb, s.tiltDb, s.gainControl, s.characterShift, s.focusAmount, s.boostControlDb,
             s.stageTiltOffset, s.feelAmount, s.bassControl, s.midControl, s.trebleControl,
             s.gateControl, s.volumeDb };
}

inline constexpr std::array<const char*, 13> slotNames {
    "inputDb", "tiltDb", "gainControl", "characterShift", "focusAmount", "boostControlDb",
    "stageTiltOffset", "feelAmount", "bassControl", "midControl", "trebleControl",
    "gateControl", "volumeDb"
};

// Slot-by-slot exact equality, naming every slot that differs.
inline ::testing::AssertionResult sameSnapshot (const ParameterSnapshot& actual,
                                                const std::array<double, 13>& expected)
{
    const auto slots = slotsOf (actual);
    std::string report;

    for (std::size_t i = 0; i < slots.size(); ++i)
        if (! (slots[i] == expected[i]))
            report += "\n  " + std::string (slotNames[i]) + ": " + std::to_string (slots[i])
                      + " expected " + std::to_string (expected[i]);

    if (report.empty())
        return ::testing::AssertionSuccess();

    return ::testing::AssertionFailure() << "snapshot differs:" << report;
}

inline std::string saveState (juce::AudioProcessor& processor)
{
    juce::MemoryBlock block;
    processor.getStateInformation (block);
    return std::string (static_cast<const char*> (block.getData()), block.getSize());
}

inline void restoreState (juce::AudioProcessor& processor, const std::string& bytes)
{
    processor.setStateInformation (bytes.data(), static_cast<int> (bytes.size()));
}

// The block layout written out by hand: magic, little-endian text length, text, zero byte.
inline std::string stateBlock (const std::string& text)
{
    const auto length = static_cast<std::uint32_t> (text.size());
    std::string block = "VC2!";

    for (int shift = 0; shift < 32; shift += 8)
        block += static_cast<char> ((length >> shift) & 0xffu);

    block += text;
    block += '\0';
    return block;
}

// Runs two channels through processBlock in blocks of blockSize frames, in place, with a
// buffer of as many channels as the processor's wider side.
inline void renderStereo (juce::AudioProcessor& processor, std::vector<float>& left, std::vector<float>& right,
                          int blockSize)
{
    const int channels = std::max (2, std::max (processor.getTotalNumInputChannels(),
                                                processor.getTotalNumOutputChannels()));
    juce::AudioBuffer<float> buffer (channels, blockSize);
    juce::MidiBuffer midi;
    const auto frames = static_cast<int> (left.size());

    for (int start = 0; start < frames; start += blockSize)
    {
        const int n = std::min (blockSize, frames - start);
        buffer.setSize (channels, n, false, false, true);
        buffer.clear();
        buffer.copyFrom (0, 0, left.data() + start, n);
        buffer.copyFrom (1, 0, right.data() + start, n);
        processor.processBlock (buffer, midi);
        std::copy_n (buffer.getReadPointer (0), n, left.data() + start);
        std::copy_n (buffer.getReadPointer (1), n, right.data() + start);
    }
}

inline const std::string xmlDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?> ";

} // namespace ondrelix::plugintest
