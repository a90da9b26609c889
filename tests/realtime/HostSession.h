#pragma once

// A host session on one real processor, split the way a host splits it: the message
// thread's work between blocks (controls moved by small steps, to the ends of their ranges
// and all at once, programs selected, states saved and restored, re-activation), decided by
// a seeded generator, and the audio thread's blocks. The caller decides on which thread and
// under which trap each half runs; the audio half touches nothing but the processor and
// buffers prepared by the message half.

#include "HostSignals.h"

#include "OndrelixProcessor.h"
#include "SameBits.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace ondrelix::hosttest
{

inline constexpr int maxBlockSize = 512;

struct LayoutCase
{
    const char* name;
    int inputs;
    int outputs;
};

inline constexpr LayoutCase layoutCases[] = {
    { "MonoToMono",     1, 1 },
    { "MonoToStereo",   1, 2 },
    { "StereoToStereo", 2, 2 },
};

inline constexpr double sampleRates[] = { 44100.0, 96000.0 };

inline juce::AudioChannelSet channelSet (int channels)
{
    return channels == 1 ? juce::AudioChannelSet::mono() : juce::AudioChannelSet::stereo();
}

inline juce::AudioProcessor::BusesLayout busesOf (const LayoutCase& layout)
{
    juce::AudioProcessor::BusesLayout buses;
    buses.inputBuses.add (channelSet (layout.inputs));
    buses.outputBuses.add (channelSet (layout.outputs));
    return buses;
}

inline std::vector<juce::RangedAudioParameter*> controlsOf (juce::AudioProcessor& processor)
{
    std::vector<juce::RangedAudioParameter*> controls;

    for (auto* parameter : processor.getParameters())
        if (auto* ranged = dynamic_cast<juce::RangedAudioParameter*> (parameter))
            controls.push_back (ranged);

    return controls;
}

inline std::string stateOf (juce::AudioProcessor& processor)
{
    juce::MemoryBlock block;
    processor.getStateInformation (block);
    return std::string (static_cast<const char*> (block.getData()), block.getSize());
}

// A state block written out by hand: magic, little-endian text length, text, zero byte.
inline std::string stateBlock (const std::string& text)
{
    std::string block = "VC2!";
    const auto length = static_cast<std::uint32_t> (text.size());

    for (int shift = 0; shift < 32; shift += 8)
        block += static_cast<char> ((length >> shift) & 0xffu);

    return block + text + '\0';
}

class HostSession
{
public:
    HostSession (double rate, const LayoutCase& layoutCase, std::uint64_t seed)
        : sampleRate (rate), layout (layoutCase), random (seed)
    {
        busesAccepted = processor.setBusesLayout (busesOf (layout));

        // The host's buffer has as many channels as the wider side; with mono in and stereo
        // out the second channel holds whatever the host left there.
        bufferChannels = std::max (layout.inputs, layout.outputs);
        channelData.assign (static_cast<std::size_t> (bufferChannels), std::vector<float> (maxBlockSize, 0.0f));

        for (int channel = 0; channel < bufferChannels; ++channel)
            pointers[static_cast<std::size_t> (channel)] = channelData[static_cast<std::size_t> (channel)].data();

        controls = controlsOf (processor);
        statePool.push_back (stateOf (processor));
        statePool.push_back (stateBlock ("<?xml version=\"1.0\" encoding=\"UTF-8\"?> <VESKONDRELIX><PARAM id=\"gain\" value=\"50\"/>"
                                         "<PARAM id=\"gate\" value=\"10\"/><PARAM id=\"input\" value=\"24\"/></VESKONDRELIX>"));
        statePool.push_back (stateBlock ("<?xml version=\"1.0\" encoding=\"UTF-8\"?> <VeskOndrelix><PARAM id=\"gain\"/>"
                                         "<PARAM id=\"gain\" value=\"0\"/><OTHER id=\"boost\" value=\"3\"/></VeskOndrelix>"));
        statePool.push_back (stateBlock ("<?xml version=\"1.0\" encoding=\"UTF-8\"?> <VeskOndrelix><PARAM id=\"volu"));
        statePool.push_back (std::string ("VC2!\x05\x00\x00\x80<abc/>", 14));

        activate();
    }

    bool layoutAccepted() const noexcept { return busesAccepted; }
    const LayoutCase& layoutCase() const noexcept { return layout; }
    double rate() const noexcept { return sampleRate; }

    void activate()
    {
        processor.setRateAndBufferSizeDetails (sampleRate, maxBlockSize);
        processor.prepareToPlay (sampleRate, maxBlockSize);
    }

    // Message thread, before block `index`: moves controls and the rest, fills the input
    // and points the buffer at it. Appends what it did to `log`.
    void prepareBlock (int index, std::ostringstream& log)
    {
        messageThreadWork (index, log);

        static constexpr int sizes[] = { 0, 1, 7, 32, 64, 128, 256, 333, 480, 512 };
        blockSize = sizes[random.below (static_cast<int> (std::size (sizes)))];
        fillInput (blockSize);
        buffer.setDataToReferTo (pointers.data(), bufferChannels, blockSize);
        log << " block of " << blockSize << " samples;";
    }

    // Audio thread: the prepared block.
    void processBlock() { processor.processBlock (buffer, midi); }

    // Empty when the block's output is finite (and, for a mono input with two outputs, the
    // same on both); otherwise what is wrong.
    std::string checkOutput() const
    {
        for (int channel = 0; channel < layout.outputs; ++channel)
        {
            const auto& output = channelData[static_cast<std::size_t> (channel)];

            for (int i = 0; i < blockSize; ++i)
                if (! std::isfinite (output[static_cast<std::size_t> (i)]))
                    return "channel " + std::to_string (channel) + " sample " + std::to_string (i) + " is "
                           + std::to_string (output[static_cast<std::size_t> (i)]);
        }

        // One input channel feeds both paths, so both outputs are the same samples.
        if (layout.inputs == 1 && layout.outputs == 2
            && ! bits::same (channelData[0].data(), channelData[1].data(), static_cast<std::size_t> (blockSize)))
            return "the two outputs of a mono input differ";

        return {};
    }

    OndrelixProcessor processor;

private:
    void messageThreadWork (int index, std::ostringstream& log)
    {
        // Every block: one to three controls move.
        const int moves = 1 + random.below (3);

        for (int m = 0; m < moves; ++m)
            moveControl (*controls[static_cast<std::size_t> (random.below (static_cast<int> (controls.size())))], log);

        // Now and then everything jumps at once to the ends of the ranges: the stage count,
        // every filter group and the level normalisation change together.
        if (random.oneIn (40))
        {
            const bool toMaximum = random.oneIn (2);

            for (auto* control : controls)
                control->setValueNotifyingHost (random.oneIn (4) ? (toMaximum ? 0.0f : 1.0f) : (toMaximum ? 1.0f : 0.0f));

            log << " all controls to the " << (toMaximum ? "top" : "bottom") << ";";
        }

        if (random.oneIn (8))
        {
            const int program = random.below (processor.getNumPrograms() + 2) - 1;
            processor.setCurrentProgram (program);
            log << " program " << program << " selected;";
        }

        if (random.oneIn (17))
        {
            if (statePool.size() < 12)
                statePool.push_back (stateOf (processor));
            else
                statePool[static_cast<std::size_t> (random.below (5) + 7)] = stateOf (processor);

            log << " state saved;";
        }

        if (random.oneIn (13))
        {
            const auto which = static_cast<std::size_t> (random.below (static_cast<int> (statePool.size())));
            const auto& block = statePool[which];
            processor.setStateInformation (block.data(), static_cast<int> (block.size()));
            log << " state " << which << " restored;";
        }

        if (index > 0 && random.oneIn (400))
        {
            activate();
            log << " re-activated;";
        }
    }

    void moveControl (juce::RangedAudioParameter& control, std::ostringstream& log)
    {
        const float now = control.getValue();
        float target = 0.0f;

        switch (random.below (5))
        {
            case 0:  target = random.oneIn (2) ? 0.0f : 1.0f; break;                                       // to an end
            case 1:  target = static_cast<float> (random.unit()); break;                                  // anywhere
            case 2:  target = juce::jlimit (0.0f, 1.0f, now + (random.oneIn (2) ? 0.01f : -0.01f)); break; // a step
            default: target = juce::jlimit (0.0f, 1.0f, now + static_cast<float> (random.unit() - 0.5) * 0.2f); break;
        }

        if (random.oneIn (3))
        {
            // As the VST3 client applies automation: the value, then the listeners.
            control.setValue (target);
            control.sendValueChangedMessageToListeners (target);
        }
        else
        {
            control.beginChangeGesture();
            control.setValueNotifyingHost (target);
            control.endChangeGesture();
        }

        log << ' ' << control.paramID << '=' << control.convertFrom0to1 (target) << ';';
    }

    void fillInput (int n)
    {
        static constexpr float levels[] = { 1.0f, 1.0f, 0.5f, 0.05f, 1.0e-4f };
        const auto kind = static_cast<SignalKind> (random.below (static_cast<int> (SignalKind::count)));
        const float level = levels[random.below (static_cast<int> (std::size (levels)))];

        for (int channel = 0; channel < bufferChannels; ++channel)
        {
            auto* data = channelData[static_cast<std::size_t> (channel)].data();

            if (channel < layout.inputs)
                fillSignal (kind, level, data, n, random, position[static_cast<std::size_t> (channel)]);
            else
                // Not an input: stale noise that the processor must not read.
                fillSignal (SignalKind::noise, 0.75f, data, n, random, position[1]);
        }
    }

    double sampleRate;
    LayoutCase layout;
    Random random;
    bool busesAccepted = false;
    int bufferChannels = 2;
    int blockSize = 0;
    std::vector<std::vector<float>> channelData;
    std::array<float*, 2> pointers {};
    std::array<std::int64_t, 2> position {};
    juce::AudioBuffer<float> buffer;
    juce::MidiBuffer midi;
    std::vector<juce::RangedAudioParameter*> controls;
    std::vector<std::string> statePool;
};

} // namespace ondrelix::hosttest
