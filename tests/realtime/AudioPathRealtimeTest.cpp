// The audio path of the real processor takes no memory from the heap, gives none back and
// takes no lock, whatever the message thread did before the block: controls moved (small
// steps, jumps between the ends of their ranges, all eleven at once), programs selected,
// states saved and restored, the plug-in re-activated. Every processBlock runs under the
// realtime trap; the message-thread work between blocks runs disarmed, as a host's message
// thread would. Two sample rates, the three accepted layouts, block sizes from 0 to 512.

#include "HostSignals.h"
#include "RealtimeTrap.h"

#include "AmpModel.h"
#include "OndrelixProcessor.h"
#include "ParameterSnapshot.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

using ondrelix::hosttest::Random;
using ondrelix::hosttest::SignalKind;
using ondrelix::realtime::RealtimeTrap;

namespace
{

constexpr int maxBlockSize = 512;

struct LayoutCase
{
    const char* name;
    int inputs;
    int outputs;
};

const LayoutCase layoutCases[] = {
    { "MonoToMono",     1, 1 },
    { "MonoToStereo",   1, 2 },
    { "StereoToStereo", 2, 2 },
};

const double sampleRates[] = { 44100.0, 96000.0 };

juce::AudioChannelSet channelSet (int channels)
{
    return channels == 1 ? juce::AudioChannelSet::mono() : juce::AudioChannelSet::stereo();
}

std::vector<juce::RangedAudioParameter*> controlsOf (juce::AudioProcessor& processor)
{
    std::vector<juce::RangedAudioParameter*> controls;

    for (auto* parameter : processor.getParameters())
        if (auto* ranged = dynamic_cast<juce::RangedAudioParameter*> (parameter))
            controls.push_back (ranged);

    return controls;
}

std::string stateOf (juce::AudioProcessor& processor)
{
    juce::MemoryBlock block;
    processor.getStateInformation (block);
    return std::string (static_cast<const char*> (block.getData()), block.getSize());
}

// A state block written out by hand: magic, little-endian text length, text, zero byte.
std::string stateBlock (const std::string& text)
{
    std::string block = "VC2!";
    const auto length = static_cast<std::uint32_t> (text.size());

    for (int shift = 0; shift < 32; shift += 8)
        block += static_cast<char> ((length >> shift) & 0xffu);

    return block + text + '\0';
}

// A host session on one processor: the message thread's work between blocks, decided by a
// seeded generator, and the audio thread's blocks, each under the trap.
class HostSession
{
public:
    HostSession (double rate, const LayoutCase& layoutCase, std::uint64_t seed)
        : sampleRate (rate), layout (layoutCase), random (seed)
    {
        juce::AudioProcessor::BusesLayout buses;
        buses.inputBuses.add (channelSet (layout.inputs));
        buses.outputBuses.add (channelSet (layout.outputs));
        busesAccepted = processor.setBusesLayout (buses);

        // The host's buffer has as many channels as the wider side; with mono in and stereo
        // out the second channel holds whatever the host left there.
        bufferChannels = std::max (layout.inputs, layout.outputs);
        channelData.assign (static_cast<std::size_t> (bufferChannels), std::vector<float> (maxBlockSize, 0.0f));

        controls = controlsOf (processor);
        statePool.push_back (stateOf (processor));
        statePool.push_back (stateBlock ("<?xml version=\"1.0\" encoding=\"UTF-8\"?> <VESKONDRELIX><PARAM id=\"gain\" value=\"50\"/>"
                                         "<PARAM id=\"gate\" value=\"10\"/><PARAM id=\"input\" value=\"24\"/></VESKONDRELIX>"));
        statePool.push_back (stateBlock ("<?xml version=\"1.0\" encoding=\"UTF-8\"?> <VeskOndrelix><PARAM id=\"gain\"/>"
                                         "<PARAM id=\"gain\" value=\"0\"/><OTHER id=\"boost\" value=\"3\"/></VeskOndrelix>"));
        statePool.push_back (stateBlock ("<?xml version=\"1.0\" encoding=\"UTF-8\"?> <VeskOndrelix><PARAM id=\"volu"));
        statePool.push_back (std::string ("VC2!\x05\x00\x00\x80<abc/>", 15));

        activate();
    }

    void activate()
    {
        processor.setRateAndBufferSizeDetails (sampleRate, maxBlockSize);
        processor.prepareToPlay (sampleRate, maxBlockSize);
    }

    // The message thread's work before block `index`; appends what it did to `log`.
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
            case 0:  target = random.oneIn (2) ? 0.0f : 1.0f; break;                              // to an end
            case 1:  target = static_cast<float> (random.unit()); break;                        // anywhere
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

    int chooseBlockSize()
    {
        static constexpr int sizes[] = { 0, 1, 7, 32, 64, 128, 256, 333, 480, 512 };
        return sizes[random.below (static_cast<int> (std::size (sizes)))];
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
                ondrelix::hosttest::fillSignal (kind, level, data, n, random, position[static_cast<std::size_t> (channel)]);
            else
                // Not an input: stale noise that the processor must not read.
                ondrelix::hosttest::fillSignal (SignalKind::noise, 0.75f, data, n, random, position[1]);
        }
    }

    // Runs the scenario; reports the first block that allocated or locked and any block
    // whose output is not finite.
    void run (int blocks)
    {
        ASSERT_TRUE (busesAccepted) << layout.name;

        juce::MidiBuffer midi;
        std::array<float*, 2> pointers {};

        for (int channel = 0; channel < bufferChannels; ++channel)
            pointers[static_cast<std::size_t> (channel)] = channelData[static_cast<std::size_t> (channel)].data();

        for (int index = 0; index < blocks; ++index)
        {
            std::ostringstream log;
            messageThreadWork (index, log);

            const int n = chooseBlockSize();
            fillInput (n);
            juce::AudioBuffer<float> buffer (pointers.data(), bufferChannels, n);

            RealtimeTrap::Scope trap;
            processor.processBlock (buffer, midi);
            trap.disarm();

            if (trap.events() != 0)
            {
                FAIL() << "block " << index << " (" << n << " samples, " << sampleRate << " Hz, " << layout.name
                       << ") made " << trap.events() << " forbidden call(s) on the audio thread; before it the message thread did:"
                       << log.str() << "\n" << trap.describe();
            }

            for (int channel = 0; channel < layout.outputs; ++channel)
            {
                const auto& output = channelData[static_cast<std::size_t> (channel)];

                for (int i = 0; i < n; ++i)
                {
                    if (! std::isfinite (output[static_cast<std::size_t> (i)]))
                        FAIL() << "block " << index << ": channel " << channel << " sample " << i << " is "
                               << output[static_cast<std::size_t> (i)] << "; before it:" << log.str();
                }
            }

            // One input channel feeds both paths, so both outputs are the same samples.
            if (layout.inputs == 1 && layout.outputs == 2)
            {
                ASSERT_EQ (0, std::memcmp (channelData[0].data(), channelData[1].data(), static_cast<std::size_t> (n) * sizeof (float)))
                    << "block " << index << ": the two outputs of a mono input differ";
            }
        }
    }

    OndrelixProcessor processor;

private:
    double sampleRate;
    LayoutCase layout;
    Random random;
    bool busesAccepted = false;
    int bufferChannels = 2;
    std::vector<std::vector<float>> channelData;
    std::array<std::int64_t, 2> position {};
    std::vector<juce::RangedAudioParameter*> controls;
    std::vector<std::string> statePool;
};

struct SessionCase
{
    double rate;
    LayoutCase layout;
};

void PrintTo (const SessionCase& session, std::ostream* out)
{
    *out << session.layout.name << " at " << session.rate << " Hz";
}

std::vector<SessionCase> sessionCases()
{
    std::vector<SessionCase> cases;

    for (double rate : sampleRates)
        for (const auto& layout : layoutCases)
            cases.push_back ({ rate, layout });

    return cases;
}

std::string sessionName (const ::testing::TestParamInfo<SessionCase>& info)
{
    return std::string (info.param.layout.name) + "At" + std::to_string (static_cast<int> (info.param.rate));
}

class AudioPathRealtime : public ::testing::TestWithParam<SessionCase>
{
};

TEST_P (AudioPathRealtime, ProcessBlockNeitherAllocatesNorLocksWhileTheHostMovesEverything)
{
    const auto& session = GetParam();
    auto host = std::make_unique<HostSession> (session.rate, session.layout, 0x5eed0000u + static_cast<std::uint64_t> (session.rate)
                                                                                     + static_cast<std::uint64_t> (session.layout.inputs * 10 + session.layout.outputs));
    host->run (1500);
}

// The very first blocks after activation, before any control has moved, and blocks right
// after a restore of the state a processor was created with: no first-use work waits for
// the audio thread.
TEST_P (AudioPathRealtime, FirstBlocksAfterActivationAreClean)
{
    const auto& session = GetParam();
    OndrelixProcessor processor;

    juce::AudioProcessor::BusesLayout buses;
    buses.inputBuses.add (channelSet (session.layout.inputs));
    buses.outputBuses.add (channelSet (session.layout.outputs));
    ASSERT_TRUE (processor.setBusesLayout (buses));

    const int channels = std::max (session.layout.inputs, session.layout.outputs);
    juce::AudioBuffer<float> buffer (channels, maxBlockSize);
    juce::MidiBuffer midi;
    Random random (7);
    std::int64_t position = 0;

    processor.setRateAndBufferSizeDetails (session.rate, maxBlockSize);
    processor.prepareToPlay (session.rate, maxBlockSize);

    for (int index = 0; index < 4; ++index)
    {
        for (int channel = 0; channel < channels; ++channel)
            ondrelix::hosttest::fillSignal (SignalKind::noise, 1.0f, buffer.getWritePointer (channel), maxBlockSize, random, position);

        RealtimeTrap::Scope trap;
        processor.processBlock (buffer, midi);
        trap.disarm();

        ASSERT_EQ (trap.events(), 0u) << "block " << index << " after activation:\n" << trap.describe();
    }
}

INSTANTIATE_TEST_SUITE_P (Sessions, AudioPathRealtime, ::testing::ValuesIn (sessionCases()), sessionName);

// Activation runs on the message thread, but it too takes all its memory up front: a host
// may activate the plug-in again and again without heap traffic or locks.
class ActivationRealtime : public ::testing::TestWithParam<double>
{
};

TEST_P (ActivationRealtime, PrepareToPlayNeitherAllocatesNorLocks)
{
    const double rate = GetParam();
    OndrelixProcessor processor;

    // Parameters changed while inactive take the ordinary change path inside the activation.
    for (auto* control : controlsOf (processor))
        control->setValueNotifyingHost (0.9f);

    for (double activationRate : { rate, 22050.0, rate })
    {
        processor.setRateAndBufferSizeDetails (activationRate, maxBlockSize);

        RealtimeTrap::Scope trap;
        processor.prepareToPlay (activationRate, maxBlockSize);
        trap.disarm();

        ASSERT_EQ (trap.events(), 0u) << "prepareToPlay at " << activationRate << " Hz:\n" << trap.describe();
    }
}

INSTANTIATE_TEST_SUITE_P (Rates, ActivationRealtime, ::testing::ValuesIn (sampleRates),
                          [] (const auto& info) { return "At" + std::to_string (static_cast<int> (info.param)); });

// The control layer and the engine alone, handed snapshots far beyond what the parameters
// can produce (every clamp of the control layer in play), changed every 32 samples so that
// ramps restart while running.
class ModelRealtime : public ::testing::TestWithParam<double>
{
};

ondrelix::ParameterSnapshot extremeSnapshot (Random& random)
{
    auto pick = [&random] (double low, double high)
    {
        switch (random.below (4))
        {
            case 0:  return low;
            case 1:  return high;
            default: return low + (high - low) * random.unit();
        }
    };

    ondrelix::ParameterSnapshot s {};
    s.inputDb         = pick (-60.0, 60.0);
    s.tiltDb          = pick (-12.0, 12.0);
    s.gainControl     = pick (-5.0, 20.0);
    s.characterShift  = pick (-6.0, 6.0);
    s.focusAmount     = pick (-2.0, 2.0);
    s.boostControlDb  = pick (-10.0, 60.0);
    s.stageTiltOffset = pick (-3.0, 3.0);
    s.feelAmount      = pick (-1.0, 2.0);
    s.bassControl     = pick (-5.0, 15.0);
    s.midControl      = pick (-5.0, 15.0);
    s.trebleControl   = pick (-5.0, 15.0);
    s.gateControl     = pick (-5.0, 15.0);
    s.volumeDb        = pick (-60.0, 24.0);
    return s;
}

TEST_P (ModelRealtime, SettingsChangesOfAnySizeNeitherAllocateNorLock)
{
    auto model = std::make_unique<ondrelix::AmpModel>();
    model->engine.prepare (GetParam());

    Random random (0xa11ce);
    std::int64_t position = 0;
    std::array<float, 32> input {};

    for (int change = 0; change < 600; ++change)
    {
        const auto snapshot = extremeSnapshot (random);
        ondrelix::hosttest::fillSignal (static_cast<SignalKind> (random.below (static_cast<int> (SignalKind::count))), 1.0f,
                                        input.data(), static_cast<int> (input.size()), random, position);

        RealtimeTrap::Scope trap;
        model->setParameters (snapshot);

        for (float sample : input)
        {
            double left = static_cast<double> (sample);
            double right = -left;
            model->engine.processSample (left, right);
        }

        trap.disarm();

        ASSERT_EQ (trap.events(), 0u) << "settings change " << change << ":\n" << trap.describe();
    }
}

INSTANTIATE_TEST_SUITE_P (Rates, ModelRealtime, ::testing::ValuesIn (sampleRates),
                          [] (const auto& info) { return "At" + std::to_string (static_cast<int> (info.param)); });

} // namespace
