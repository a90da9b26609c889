// libFuzzer target: a host session driven by the input bytes. The processor is activated at
// a sample rate and with a layout the bytes choose, then the bytes are read as a sequence
// of actions: controls moved (anywhere, to an end, all at once), programs selected (also
// out of range), the state saved and restored, re-activation at another rate, and audio
// blocks of full-scale noise, DC, silence, impulses, a sine, denormals, noise strewn with NaN,
// infinities and 1e30, or raw samples, at levels up to +24 dBFS and sizes up to 1024. An
// output sample that is not finite or beyond +-16, or a mono input whose two outputs differ,
// is a failure.
//
// Input layout (a short input is padded with zeros):
//   byte 0: sample rate, index into sampleRates    byte 1: layout, index into layouts
//   then actions, each an opcode byte (mod 8) and its operands:
//     0 control value      [control] [value, 16 bits little-endian, / 65535]
//     1 control to an end  [control] [bit 0: top]
//     2 all to ends        [16 bits: bit i puts control i at the top]
//     3 program            [byte: index = byte mod 16 - 2]
//     4 save and restore the state
//     5 re-activate        [sample rate index]
//     6 signal block       [signal kind] [level index] [size, 16 bits, mod 1025]
//     7 raw block          [count mod 65] [count x 16-bit samples / 32768 for channel 0]
//                          (channel 1 gets the samples negated)

#include "FuzzSupport.h"
#include "HostSignals.h"

#include <array>
#include <cstring>
#include <memory>
#include <sstream>

using namespace ondrelix::fuzz;
using ondrelix::hosttest::Random;
using ondrelix::hosttest::SignalKind;

namespace
{

constexpr double sampleRates[] = { 8000.0, 11025.0, 22050.0, 44100.0, 48000.0, 88200.0, 96000.0, 176400.0, 192000.0 };
constexpr int layouts[][2] = { { 1, 1 }, { 1, 2 }, { 2, 2 } };
constexpr float levels[] = { 1.0f, 0.5f, 1.0e-3f, 4.0f, 15.85f, 1.0e-30f };
constexpr int maxBlockSize = 1024;
constexpr int maxActions = 96;

class Bytes
{
public:
    Bytes (const std::uint8_t* d, std::size_t n) : data (d), left (n) {}

    bool empty() const { return left == 0; }

    std::uint8_t byte()
    {
        if (left == 0)
            return 0;

        --left;
        return *data++;
    }

    std::uint16_t word()
    {
        const std::uint16_t low = byte();
        return static_cast<std::uint16_t> (low | (byte() << 8));
    }

private:
    const std::uint8_t* data;
    std::size_t left;
};

class Session
{
public:
    Session (double rate, int ins, int outs)
        : inputs (ins), outputs (outs), buffer (2, maxBlockSize)
    {
        ONDRELIX_FUZZ_CHECK (processor.setBusesLayout (busesOf (inputs, outputs)), "layout refused");
        controls = controlsOf (processor);
        activate (rate);
        log << "rate " << rate << ", layout " << inputs << "->" << outputs << ";";
    }

    void activate (double rate)
    {
        processor.setRateAndBufferSizeDetails (rate, maxBlockSize);
        processor.prepareToPlay (rate, maxBlockSize);
    }

    void perform (Bytes& bytes)
    {
        switch (bytes.byte() % 8)
        {
            case 0:
            {
                auto& control = controlAt (bytes.byte());
                const float value = static_cast<float> (bytes.word()) / 65535.0f;
                control.setValueNotifyingHost (value);
                log << ' ' << control.paramID << '=' << value << ';';
                break;
            }
            case 1:
            {
                auto& control = controlAt (bytes.byte());
                const float value = (bytes.byte() & 1u) != 0 ? 1.0f : 0.0f;
                control.setValueNotifyingHost (value);
                log << ' ' << control.paramID << '=' << value << ';';
                break;
            }
            case 2:
            {
                const auto bits = bytes.word();

                for (std::size_t i = 0; i < controls.size(); ++i)
                    controls[i]->setValueNotifyingHost ((bits >> i) & 1u ? 1.0f : 0.0f);

                log << " all to ends " << bits << ';';
                break;
            }
            case 3:
            {
                const int program = bytes.byte() % 16 - 2;
                processor.setCurrentProgram (program);
                log << " program " << program << ';';
                break;
            }
            case 4:
            {
                restore (processor, stateOf (processor));
                log << " state saved and restored;";
                break;
            }
            case 5:
            {
                const double rate = sampleRates[bytes.byte() % std::size (sampleRates)];
                activate (rate);
                log << " re-activated at " << rate << ';';
                break;
            }
            case 6:
            {
                const auto kind = static_cast<SignalKind> (bytes.byte() % static_cast<int> (SignalKind::count));
                const float level = levels[bytes.byte() % std::size (levels)];
                const int n = bytes.word() % (maxBlockSize + 1);

                for (int channel = 0; channel < 2; ++channel)
                    ondrelix::hosttest::fillSignal (kind, level, buffer.getWritePointer (channel), n, random, position[channel]);

                process (n, std::string (ondrelix::hosttest::signalName (kind)) + " at " + std::to_string (level));
                break;
            }
            default:
            {
                const int n = bytes.byte() % 65;

                for (int i = 0; i < n; ++i)
                {
                    const float sample = static_cast<float> (static_cast<std::int16_t> (bytes.word())) / 32768.0f;
                    buffer.setSample (0, i, sample);
                    buffer.setSample (1, i, -sample);
                }

                process (n, "raw samples");
                break;
            }
        }
    }

    void finish()
    {
        // The last change reaches the audio too.
        for (int block = 0; block < 2; ++block)
        {
            for (int channel = 0; channel < 2; ++channel)
                ondrelix::hosttest::fillSignal (SignalKind::noise, 1.0f, buffer.getWritePointer (channel), 256, random, position[channel]);

            process (256, "closing noise");
        }
    }

private:
    juce::RangedAudioParameter& controlAt (std::uint8_t index)
    {
        return *controls[index % controls.size()];
    }

    void process (int n, const std::string& what)
    {
        juce::AudioBuffer<float> block (buffer.getArrayOfWritePointers(), std::max (inputs, outputs), n);
        processor.processBlock (block, midi);

        const auto problem = firstUnusableOutput (block, outputs);
        ONDRELIX_FUZZ_CHECK (problem.empty(), problem + " in a block of " + std::to_string (n) + " samples of " + what
                                                  + "; session:" + log.str());

        if (inputs == 1 && outputs == 2)
            ONDRELIX_FUZZ_CHECK (std::memcmp (block.getReadPointer (0), block.getReadPointer (1), static_cast<std::size_t> (n) * sizeof (float)) == 0,
                                 "the two outputs of a mono input differ; session:" + log.str());

        log << " block " << n << ' ' << what << ';';
    }

    OndrelixProcessor processor;
    int inputs;
    int outputs;
    juce::AudioBuffer<float> buffer;
    juce::MidiBuffer midi;
    std::vector<juce::RangedAudioParameter*> controls;
    Random random { 0xf022 };
    std::int64_t position[2] = {};
    std::ostringstream log;
};

} // namespace

extern "C" int LLVMFuzzerInitialize (int*, char***)
{
    initialiseJuceOnce();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    Bytes bytes (data, size);
    const double rate = sampleRates[bytes.byte() % std::size (sampleRates)];
    const auto& layout = layouts[bytes.byte() % std::size (layouts)];

    auto session = std::make_unique<Session> (rate, layout[0], layout[1]);

    for (int action = 0; action < maxActions && ! bytes.empty(); ++action)
        session->perform (bytes);

    session->finish();
    return 0;
}
