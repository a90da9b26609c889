#pragma once

// Host-style automation of every control: each one sweeps its whole range on its own slow
// triangle, written between blocks through the processor's parameters, so a render
// exercises every control's changes while audio runs. Deterministic: the values depend on
// the time of the block's first sample only.

#include <juce_audio_processors/juce_audio_processors.h>

#include <functional>
#include <vector>

namespace ondrelix::host
{

/** One control's sweep: a triangle from the bottom to the top of the range and back. */
struct ControlSweep
{
    const char* parameterId;
    double periodSeconds;
    double startPhase; // 0: starts at the bottom, rising; 0.25: halfway, rising
};

/** A sweep for each of the plug-in's eleven controls, each with its own period. */
const std::vector<ControlSweep>& controlSweeps();

/** A sweep's normalised value (0..1) at a time. */
float sweepValue (const ControlSweep& sweep, double seconds) noexcept;

class ControlAutomation
{
public:
    /** Finds every swept control among the processor's parameters; false, with the missing
        one named in error, when one is not there. */
    bool attach (juce::AudioProcessor& processor, juce::String& error);

    /** Writes every control's value at that time, as a host's automation does: normalised,
        through setValueNotifyingHost, and only where the value moved since the last write. */
    void writeAt (double seconds);

private:
    struct Lane
    {
        juce::AudioProcessorParameter* parameter;
        const ControlSweep* sweep;
        float lastWritten;
        bool written;
    };

    std::vector<Lane> lanes;
};

/** Runs processBlock over the buffer in place, in consecutive blocks whose sizes cycle
    through blockSizes (the last block may be shorter), under the processor's callback lock.
    beforeBlock, if given, runs before each block, outside the lock, with the index of the
    block's first sample. The processor must be prepared for the largest of the sizes. */
void renderInBlockCycle (juce::AudioProcessor& processor,
                         juce::AudioBuffer<float>& audio,
                         const std::vector<int>& blockSizes,
                         const std::function<void (int firstSample)>& beforeBlock);

} // namespace ondrelix::host
