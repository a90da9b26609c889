#pragma once

// WAV input and output for renders. Output is 32-bit IEEE float, so a rendered block
// leaves the program bit for bit.

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_core/juce_core.h>

namespace ondrelix::host
{

struct AudioFileContents
{
    juce::AudioBuffer<float> samples;
    double sampleRate = 0.0;
};

/** Reads a WAV or AIFF file whole. False on failure, with the reason in error. */
bool readAudioFile (const juce::File& file, AudioFileContents& contents, juce::String& error);

/** Writes the first numChannels channels of the buffer as a 32-bit float WAV file,
    replacing any file of that name. False on failure, with the reason in error. */
bool writeFloatWav (const juce::File& file,
                    const juce::AudioBuffer<float>& samples,
                    int numChannels,
                    double sampleRate,
                    juce::String& error);

} // namespace ondrelix::host
