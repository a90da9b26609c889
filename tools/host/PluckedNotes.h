#pragma once

// A guitar-like test signal that a noise gate has something to do with: plucked notes of a
// few harmonics with decaying envelopes, each followed by a gap of low noise only.

#include <juce_audio_basics/juce_audio_basics.h>

namespace ondrelix::host
{

/** Fills every channel of the buffer with plucked notes at the given rate. The notes' peak
    is about peakDb dBFS; the noise under the whole signal sits 60 dB lower. Each channel
    plays its own notes, a little later than the one before, on its own noise, so a stereo
    buffer has two different channels; channel 0 is the same whatever the channel count.
    The same arguments always give the same samples. */
void fillWithPluckedNotes (juce::AudioBuffer<float>& buffer, double sampleRate, double peakDb);

} // namespace ondrelix::host
