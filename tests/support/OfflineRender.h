#pragma once

// Offline rendering of the amplifier model for tests and benchmarks: prepare a model at a
// rate, apply a snapshot, run buffers of stereo frames through it block by block the way
// the audio callback does, and make simple test signals.

#include "AmpModel.h"
#include "ParameterSnapshot.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace ondrelix::test
{

template <typename Sample>
struct StereoBuffer
{
    std::vector<Sample> left;
    std::vector<Sample> right;

    StereoBuffer() = default;
    explicit StereoBuffer (std::size_t frames) : left (frames, Sample {}), right (frames, Sample {}) {}
    // Both channels carry the same signal.
    explicit StereoBuffer (const std::vector<Sample>& mono) : left (mono), right (mono) {}
    StereoBuffer (std::vector<Sample> l, std::vector<Sample> r) : left (std::move (l)), right (std::move (r)) {}

    std::size_t frames() const noexcept { return left.size(); }
};

using StereoDouble = StereoBuffer<double>;
using StereoFloat = StereoBuffer<float>;

// What the processor's prepareToPlay does with the controls it reads: AmpModel::prepare.
// Settings that differ from the stored snapshot leave their 5 ms filter ramps armed, as in
// the plug-in.
void prepareLikeHost (AmpModel& model, double sampleRate, const ParameterSnapshot& snapshot);

// A model already running `snapshot` when preparation happens: the settings are applied
// first and the preparation installs every coefficient at once, so no ramp runs and every
// smoothed value stands at its target. The state is cleared.
void prepareSettled (AmpModel& model, double sampleRate, const ParameterSnapshot& snapshot);

// Called at the top of every block, before the block's setParameters; may change the
// snapshot. blockIndex counts from 0, firstFrame is the block's first frame.
using SnapshotChange = std::function<void (int blockIndex, std::size_t firstFrame, ParameterSnapshot& snapshot)>;

struct RenderOptions
{
    int blockSize = 512;
    // Flush-to-zero and denormals-are-zero during the render, as the audio callback's
    // floating-point mode does (x86 only; ignored elsewhere).
    bool flushDenormals = false;
    SnapshotChange onBlock;
};

// Renders `input` in blocks: each block starts with setParameters(snapshot) (after the
// optional change callback), then runs processSample frame by frame. Returns the output.
StereoDouble render (AmpModel& model, const ParameterSnapshot& snapshot, const StereoDouble& input,
                     const RenderOptions& options = {});

// The same with float samples converted exactly like the audio callback: float to double
// on the way in, double to the nearest float on the way out.
StereoFloat render (AmpModel& model, const ParameterSnapshot& snapshot, const StereoFloat& input,
                    const RenderOptions& options = {});

// Test signals (mono; wrap in a StereoBuffer for both channels).
std::vector<double> makeSine (double frequencyHz, double amplitude, double sampleRate, std::size_t frames);
// Uniform white noise in [-amplitude, amplitude), the same for a given seed on every platform.
std::vector<double> makeNoise (double amplitude, std::uint64_t seed, std::size_t frames);
std::vector<double> makeImpulse (double amplitude, std::size_t position, std::size_t frames);
std::vector<double> makeSilence (std::size_t frames);
// Guitar-like: a few plucked notes, each a sum of exponentially decaying harmonics, over
// low noise; peaks about `peak`.
std::vector<double> makePluckedGuitar (double peak, double sampleRate, std::size_t frames, std::uint64_t seed = 1);

std::vector<float> toFloat (const std::vector<double>& samples);

} // namespace ondrelix::test
