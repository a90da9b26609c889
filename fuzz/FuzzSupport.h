#pragma once

// What both fuzz targets share: JUCE set up once per process, the processor's controls, and
// the failure path. A failure prints what was found and traps, so that libFuzzer keeps the
// input as a crash artefact.

#include "OndrelixProcessor.h"

#include <juce_events/juce_events.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace ondrelix::fuzz
{

// The parameter state starts a timer: JUCE's message manager must exist for the whole run.
// JUCE is shut down at exit before its own statics go (the list of objects it deletes at
// shutdown is one of them, made with the first timer): the exit handler is registered after
// a first processor has made them.
inline void initialiseJuceOnce()
{
    static const bool initialised = []
    {
        juce::initialiseJuce_GUI();
        {
            const OndrelixProcessor first;
        }
        std::atexit ([] { juce::shutdownJuce_GUI(); });
        return true;
    }();
    (void) initialised;
}

[[noreturn]] inline void fail (const std::string& what)
{
    std::fprintf (stderr, "\n*** fuzz check failed: %s\n", what.c_str());
    std::fflush (stderr);
    __builtin_trap();
}

// The message is built only when the check fails.
#define ONDRELIX_FUZZ_CHECK(condition, message) \
    do                                          \
    {                                           \
        if (! (condition))                      \
            ::ondrelix::fuzz::fail (message);   \
    } while (false)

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

inline void restore (juce::AudioProcessor& processor, const std::string& block)
{
    processor.setStateInformation (block.data(), static_cast<int> (block.size()));
}

inline juce::AudioProcessor::BusesLayout busesOf (int inputs, int outputs)
{
    juce::AudioProcessor::BusesLayout buses;
    buses.inputBuses.add (inputs == 1 ? juce::AudioChannelSet::mono() : juce::AudioChannelSet::stereo());
    buses.outputBuses.add (outputs == 1 ? juce::AudioChannelSet::mono() : juce::AudioChannelSet::stereo());
    return buses;
}

// Empty when every output sample of the block is finite and within +-16 (the loudest the
// chain gives, whatever it is fed), else where the first one is not.
inline std::string firstUnusableOutput (const juce::AudioBuffer<float>& buffer, int outputs)
{
    for (int channel = 0; channel < outputs; ++channel)
    {
        const auto* data = buffer.getReadPointer (channel);

        for (int i = 0; i < buffer.getNumSamples(); ++i)
            if (! (std::abs (data[i]) <= 16.0f))
                return "output channel " + std::to_string (channel) + " sample " + std::to_string (i) + " is "
                       + std::to_string (data[i]);
    }

    return {};
}

} // namespace ondrelix::fuzz
