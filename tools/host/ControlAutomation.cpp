#include "ControlAutomation.h"

#include "BundleHost.h"

#include <cmath>

namespace ondrelix::host
{

const std::vector<ControlSweep>& controlSweeps()
{
    // Periods of 3.9 to 17 s that share no short common multiple, so the controls meet in
    // ever new combinations over a render of half a minute. Gate starts off and reaches the
    // top at 6 and 18 s: high enough there to close between notes whatever Input does.
    // Gain starts at the top, since its bottom is silence.
    static const std::vector<ControlSweep> sweeps {
        { "input",     11.0, 0.25 },
        { "boost",      7.3, 0.0 },
        { "gain",      17.0, 0.5 },
        { "character",  5.9, 0.5 },
        { "focus",      8.7, 0.25 },
        { "feel",       6.1, 0.0 },
        { "bass",       4.7, 0.25 },
        { "mid",        5.3, 0.75 },
        { "treble",     3.9, 0.25 },
        { "gate",      12.0, 0.0 },
        { "volume",     9.5, 0.25 },
    };
    return sweeps;
}

float sweepValue (const ControlSweep& sweep, double seconds) noexcept
{
    const auto position = std::fmod (seconds / sweep.periodSeconds + sweep.startPhase, 1.0);
    return (float) (position < 0.5 ? 2.0 * position : 2.0 - 2.0 * position);
}

bool ControlAutomation::attach (juce::AudioProcessor& processor, juce::String& error)
{
    lanes.clear();

    for (const auto& sweep : controlSweeps())
    {
        auto* parameter = findParameter (processor, sweep.parameterId);

        if (parameter == nullptr)
        {
            error = juce::String ("the plug-in has no parameter ") + sweep.parameterId;
            return false;
        }

        lanes.push_back ({ parameter, &sweep, 0.0f, false });
    }

    return true;
}

void ControlAutomation::writeAt (double seconds)
{
    for (auto& lane : lanes)
    {
        const auto value = sweepValue (*lane.sweep, seconds);

        if (lane.written && value == lane.lastWritten)
            continue;

        lane.parameter->setValueNotifyingHost (value);
        lane.lastWritten = value;
        lane.written = true;
    }
}

void renderInBlockCycle (juce::AudioProcessor& processor,
                         juce::AudioBuffer<float>& audio,
                         const std::vector<int>& blockSizes,
                         const std::function<void (int firstSample)>& beforeBlock)
{
    jassert (! blockSizes.empty());
    juce::MidiBuffer midi;
    std::size_t next = 0;

    for (int start = 0; start < audio.getNumSamples();)
    {
        const auto length = juce::jmin (blockSizes[next], audio.getNumSamples() - start);
        jassert (length > 0);
        next = (next + 1) % blockSizes.size();

        if (beforeBlock)
            beforeBlock (start);

        juce::AudioBuffer<float> block (audio.getArrayOfWritePointers(), audio.getNumChannels(), start, length);
        {
            const juce::ScopedLock callbackLock (processor.getCallbackLock());
            midi.clear();
            processor.processBlock (block, midi);
        }
        start += length;
    }
}

} // namespace ondrelix::host
