#include "PluckedNotes.h"

#include <array>
#include <cmath>

namespace ondrelix::host
{

namespace
{

// Open strings and fretted notes of a guitar's lower range, in Hz, and the strength of each
// pluck: a phrase that walks the gain stages' whole input range.
constexpr std::array<double, 8> noteHz { 82.41, 110.0, 146.83, 196.0, 123.47, 246.94, 329.63, 164.81 };
constexpr std::array<double, 6> pluckLevel { 1.0, 0.55, 0.8, 0.35, 0.95, 0.65 };

constexpr double noteSeconds = 0.9;   // sounding, fade included
constexpr double gapSeconds = 0.5;    // past the gate's hold and release, so it can close
constexpr double attackSeconds = 0.002;
constexpr double fadeSeconds = 0.03;  // ends the note without a click
constexpr double channelDelaySeconds = 0.011;
constexpr int harmonics = 4;
constexpr double noiseBelowPeakDb = 60.0;

double pluck (double sinceOnset, double hz) noexcept
{
    if (sinceOnset < 0.0 || sinceOnset >= noteSeconds)
        return 0.0;

    const auto twoPi = juce::MathConstants<double>::twoPi;
    const auto attack = std::min (1.0, sinceOnset / attackSeconds);
    const auto fade = std::min (1.0, (noteSeconds - sinceOnset) / fadeSeconds);
    double sum = 0.0, norm = 0.0;

    // Higher harmonics weaker and dying faster, as on a string.
    for (int k = 1; k <= harmonics; ++k)
    {
        const auto weight = 1.0 / k;
        sum += weight * std::exp (-sinceOnset * (1.5 + 2.5 * k)) * std::sin (twoPi * k * hz * sinceOnset + 0.3 * k);
        norm += weight;
    }

    return attack * fade * sum / norm;
}

} // namespace

void fillWithPluckedNotes (juce::AudioBuffer<float>& buffer, double sampleRate, double peakDb)
{
    const auto peak = std::pow (10.0, peakDb / 20.0);
    // Uniform noise on [-a, a] has an RMS of a / sqrt 3.
    const auto noiseAmplitude = std::sqrt (3.0) * peak * std::pow (10.0, -noiseBelowPeakDb / 20.0);
    const auto cycle = noteSeconds + gapSeconds;

    for (int channel = 0; channel < buffer.getNumChannels(); ++channel)
    {
        auto* samples = buffer.getWritePointer (channel);
        juce::Random noise (0x706c6b00 + channel);
        const auto delay = channelDelaySeconds * channel;

        for (int i = 0; i < buffer.getNumSamples(); ++i)
        {
            const auto t = i / sampleRate - delay;
            const auto note = t < 0.0 ? -1 : (int) std::floor (t / cycle);
            double tone = 0.0;

            if (note >= 0)
            {
                // Each channel a third of the phrase further on: other pitches, other strengths.
                const auto index = (std::size_t) (note + 3 * channel);
                tone = pluckLevel[index % pluckLevel.size()] * pluck (t - note * cycle, noteHz[index % noteHz.size()]);
            }

            samples[i] = (float) (peak * tone + noiseAmplitude * (2.0 * noise.nextDouble() - 1.0));
        }
    }
}

} // namespace ondrelix::host
