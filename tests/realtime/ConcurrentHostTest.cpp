// The two threads of a host at work on one processor at the same time: an audio thread
// calling processBlock back to back (and applying automation between blocks, as the VST3
// client does on that thread), and the message thread moving controls, selecting programs,
// saving and restoring the state and running the parameter state's timer. Built and run
// under ThreadSanitizer, which fails the run on any data race; the checks here add that
// the audio never stops being finite and that the next block after the message thread
// stops sees every value it wrote.
//
// processBlock is called directly, without the callback lock that JUCE's VST3 client would
// hold, as a host that never takes it would: the processor must not need it.

#include "HostSignals.h"

#include "AmpModel.h"
#include "GainPath.h"
#include "OndrelixProcessor.h"
#include "ParameterSnapshot.h"
#include "SameBits.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using ondrelix::hosttest::Random;
using ondrelix::hosttest::SignalKind;

namespace
{

constexpr double sampleRate = 48000.0;
constexpr int blockSize = 128;

std::vector<juce::RangedAudioParameter*> controlsOf (juce::AudioProcessor& processor)
{
    std::vector<juce::RangedAudioParameter*> controls;

    for (auto* parameter : processor.getParameters())
        if (auto* ranged = dynamic_cast<juce::RangedAudioParameter*> (parameter))
            controls.push_back (ranged);

    return controls;
}

std::array<double, 13> slotsOf (const ondrelix::ParameterSnapshot& s)
{
    return { s.inputDb, s.tiltDb, s.gainControl, s.characterShift, s.focusAmount, s.boostControlDb, s.stageTiltOffset,
             s.feelAmount, s.bassControl, s.midControl, s.trebleControl, s.gateControl, s.volumeDb };
}

// Stands in for the host's audio thread: blocks back to back until told to stop.
class AudioThread
{
public:
    AudioThread (OndrelixProcessor& p, std::vector<juce::RangedAudioParameter*> c)
        : processor (p), controls (std::move (c)), buffer (2, blockSize)
    {
    }

    void start() { thread = std::thread ([this] { run(); }); }

    void stopAndJoin()
    {
        stop.store (true);
        thread.join();
    }

    std::atomic<long> blocks { 0 };
    std::atomic<long> nonFiniteBlocks { 0 };

private:
    void run()
    {
        Random random (0xa0d10);
        std::int64_t position[2] = {};
        juce::MidiBuffer midi;

        while (! stop.load())
        {
            const auto kind = static_cast<SignalKind> (random.below (static_cast<int> (SignalKind::count)));

            for (int channel = 0; channel < 2; ++channel)
                ondrelix::hosttest::fillSignal (kind, 1.0f, buffer.getWritePointer (channel), blockSize, random, position[channel]);

            // Automation arriving with the block, applied before processing as the VST3
            // client does on the audio thread.
            if (random.oneIn (4))
            {
                auto* control = controls[static_cast<std::size_t> (random.below (static_cast<int> (controls.size())))];
                control->setValueNotifyingHost (static_cast<float> (random.unit()));
            }

            processor.processBlock (buffer, midi);

            for (int channel = 0; channel < 2; ++channel)
            {
                const auto* data = buffer.getReadPointer (channel);

                for (int i = 0; i < blockSize; ++i)
                    if (! std::isfinite (data[i]))
                    {
                        nonFiniteBlocks.fetch_add (1);
                        i = blockSize;
                        channel = 2;
                    }
            }

            blocks.fetch_add (1);
        }
    }

    OndrelixProcessor& processor;
    std::vector<juce::RangedAudioParameter*> controls;
    juce::AudioBuffer<float> buffer;
    std::atomic<bool> stop { false };
    std::thread thread;
};

TEST (ConcurrentHost, MessageThreadWorkDuringProcessingIsRaceFree)
{
    OndrelixProcessor processor;
    const auto controls = controlsOf (processor);
    ASSERT_EQ (controls.size(), 11u);

    processor.setRateAndBufferSizeDetails (sampleRate, blockSize);
    processor.prepareToPlay (sampleRate, blockSize);

    AudioThread audio (processor, controls);
    audio.start();

    // Wait until audio runs, so that all of the message thread's work overlaps it.
    while (audio.blocks.load() == 0)
        std::this_thread::yield();

    Random random (0x3e55a9e);
    std::vector<juce::MemoryBlock> states;

    // At least 1200 steps, and on until the audio thread has run 400 blocks meanwhile.
    constexpr int minimumSteps = 1200;
    constexpr long minimumBlocks = 400;

    for (int step = 0; step < minimumSteps || (audio.blocks.load() < minimumBlocks && step < 1000000); ++step)
    {
        auto* control = controls[static_cast<std::size_t> (random.below (static_cast<int> (controls.size())))];

        switch (random.below (8))
        {
            case 0:
                processor.setCurrentProgram (random.below (processor.getNumPrograms()));
                break;

            case 1:
            {
                juce::MemoryBlock block;
                processor.getStateInformation (block);

                if (states.size() < 16)
                    states.push_back (block);
                else
                    states[static_cast<std::size_t> (random.below (16))] = block;
                break;
            }

            case 2:
                if (! states.empty())
                {
                    const auto& block = states[static_cast<std::size_t> (random.below (static_cast<int> (states.size())))];
                    processor.setStateInformation (block.getData(), static_cast<int> (block.getSize()));
                }
                break;

            case 3:
                // The parameter state's timer, which copies the values into its tree.
                juce::Timer::callPendingTimersSynchronously();
                break;

            case 4:
                // What an editor or a host's generic view reads.
                (void) control->getCurrentValueAsText();
                (void) processor.getProgramName (processor.getCurrentProgram());
                break;

            default:
                control->beginChangeGesture();
                control->setValueNotifyingHost (static_cast<float> (random.unit()));
                control->endChangeGesture();
                break;
        }

        // Give the audio thread room now and then so the two interleave finely.
        if (step % 64 == 0)
            std::this_thread::yield();
    }

    const long blocksDuringWork = audio.blocks.load();
    audio.stopAndJoin();

    EXPECT_GE (blocksDuringWork, minimumBlocks) << "the audio thread hardly ran while the message thread worked";
    EXPECT_EQ (audio.nonFiniteBlocks.load(), 0);

    // The message thread has stopped: the next block's snapshot holds all its values.
    juce::AudioBuffer<float> buffer (2, blockSize);
    buffer.clear();
    juce::MidiBuffer midi;
    processor.processBlock (buffer, midi);

    ondrelix::ParameterSnapshot expected {};
    processor.readParameters (expected);
    const auto applied = slotsOf (processor.getAmpModel().lastSnapshot);
    const auto wanted = slotsOf (expected);

    for (std::size_t slot = 0; slot < wanted.size(); ++slot)
        EXPECT_EQ (applied[slot], wanted[slot]) << "snapshot slot " << slot;
}

// Several models constructed at once on different threads: the gain path is built once,
// thread-safely, on its first use, and every model then renders the same samples.
TEST (ConcurrentHost, ModelsConstructedAtOnceShareOneGainPath)
{
    constexpr int threads = 4;
    constexpr int frames = 256;
    std::atomic<int> ready { 0 };
    std::array<std::vector<double>, threads> outputs;
    std::array<const void*, threads> paths {};
    std::vector<std::thread> workers;

    for (int t = 0; t < threads; ++t)
        workers.emplace_back ([&, t]
        {
            ready.fetch_add (1);
            while (ready.load() < threads)
                std::this_thread::yield();

            auto model = std::make_unique<ondrelix::AmpModel>();
            paths[static_cast<std::size_t> (t)] = &ondrelix::gainPath();

            auto& out = outputs[static_cast<std::size_t> (t)];
            for (int i = 0; i < frames; ++i)
            {
                double left = i % 64 == 0 ? 0.8 : 0.0;
                double right = left;
                model->engine.processSample (left, right);
                out.push_back (left);
            }
        });

    for (auto& worker : workers)
        worker.join();

    double peak = 0.0;
    for (double sample : outputs[0])
        peak = std::max (peak, std::abs (sample));
    EXPECT_GT (peak, 0.0) << "the impulses left no trace, so equal outputs would prove nothing";

    for (int t = 1; t < threads; ++t)
    {
        EXPECT_EQ (paths[static_cast<std::size_t> (t)], paths[0]);
        EXPECT_TRUE (ondrelix::bits::sameContents (outputs[static_cast<std::size_t> (t)], outputs[0]))
            << "model " << t << " rendered other samples than model 0";
    }
}

} // namespace
