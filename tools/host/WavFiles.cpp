/*
 * Reads audio files of the formats that registerBasicFormats provides into AudioFileContents, and
 * writes buffers as 32-bit float WAV files. Both functions return false and put a readable reason
 * into error when something fails.
 */
#include "WavFiles.h"

#include <juce_audio_formats/juce_audio_formats.h>

namespace ondrelix::host
{

bool readAudioFile (const juce::File& file, AudioFileContents& contents, juce::String& error)
{
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();

    const std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (file));

    if (reader == nullptr)
    {
        error = "cannot read audio from " + file.getFullPathName();
        return false;
    }

    // AudioBuffer sizes are int, so longer files cannot be held. A file with no channels is
    // rejected too.
    if (reader->lengthInSamples > std::numeric_limits<int>::max() || reader->numChannels < 1)
    {
        error = file.getFullPathName() + " is empty or too long";
        return false;
    }

    const auto length = (int) reader->lengthInSamples;
    // The buffer takes the file's own channel count and length, so it holds the whole file at the
    // file's own rate.
    contents.samples.setSize ((int) reader->numChannels, length);
    contents.sampleRate = reader->sampleRate;

    if (! reader->read (&contents.samples, 0, length, 0, true, true))
    {
        error = "reading " + file.getFullPathName() + " failed";
        return false;
    }

    return true;
}

bool writeFloatWav (const juce::File& file,
                    const juce::AudioBuffer<float>& samples,
                    int numChannels,
                    double sampleRate,
                    juce::String& error)
{
    jassert (numChannels >= 1 && numChannels <= samples.getNumChannels());

    // The old file is deleted first because JUCE's file output stream appends to an existing file
    // rather than replacing it.
    file.deleteFile();
    auto stream = file.createOutputStream();

    if (stream == nullptr)
    {
        error = "cannot create " + file.getFullPathName();
        return false;
    }

    juce::WavAudioFormat wav;
    // With WavAudioFormat, a bit depth of 32 gives IEEE float samples.
    std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (stream.get(), sampleRate,
                                                                          (unsigned int) numChannels,
                                                                          32, {}, 0));

    if (writer == nullptr)
    {
        error = "cannot write a float WAV file at " + juce::String (sampleRate) + " Hz";
        return false;
    }

    // The stream is released only once the writer exists. If creating the writer fails, the
    // unique_ptr still owns the stream and closes it.
    stream.release(); // the writer owns the stream now

    // The writer finishes the file when it is destroyed on return.
    if (! writer->writeFromFloatArrays (samples.getArrayOfReadPointers(), numChannels, samples.getNumSamples()))
    {
        error = "writing " + file.getFullPathName() + " failed";
        return false;
    }

    return true;
}

} // namespace ondrelix::host
