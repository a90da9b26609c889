/*
 * Drives an AmpModel offline and builds test signals for it. renderBlocks takes the shorter
 * channel in blocks of options.blockSize frames. For each block it lets the optional onBlock
 * callback edit a working copy of the snapshot, passes that copy to setParameters, then runs the
 * model's engine one stereo frame at a time. The two render overloads only choose how samples are
 * converted on the way in and out. A scoped guard sets the x86 flush-to-zero mode around the whole
 * render and restores it afterwards. The make functions compute mono signals from closed forms or
 * a seeded mt19937_64, so equal arguments give equal buffers.
 */
#include "OfflineRender.h"

#include <algorithm>
#include <cmath>
#include <random>

#if defined(__SSE__) || defined(_M_X64)
    #include <xmmintrin.h>
    #define ONDRELIX_RENDER_HAS_MXCSR 1
#endif

namespace ondrelix::test
{

namespace
{
constexpr double twoPi = 6.283185307179586;

// Saves the floating-point mode and switches flush-to-zero and denormals-are-zero on.
class ScopedFlushDenormals
{
public:
    // The previous MXCSR is saved and active is set only when enable is true, so the destructor
    // puts back the word this guard replaced, or leaves the mode alone.
    explicit ScopedFlushDenormals (bool enable) noexcept
    {
#if ONDRELIX_RENDER_HAS_MXCSR
        if (enable)
        {
            saved = _mm_getcsr();
            _mm_setcsr (saved | 0x8040u); // FTZ (bit 15) and DAZ (bit 6)
            active = true;
        }
#else
        (void) enable;
#endif
    }

    ~ScopedFlushDenormals()
    {
#if ONDRELIX_RENDER_HAS_MXCSR
        if (active)
            _mm_setcsr (saved);
#endif
    }

    // Copying is deleted so that no second object restores the same saved word a second time.
    ScopedFlushDenormals (const ScopedFlushDenormals&) = delete;
    ScopedFlushDenormals& operator= (const ScopedFlushDenormals&) = delete;

private:
    unsigned int saved = 0;
    bool active = false;
};

// Runs the blocks; In converts an input sample to double, Out a double to an output sample.
template <typename Sample, typename In, typename Out>
StereoBuffer<Sample> renderBlocks (AmpModel& model, const ParameterSnapshot& snapshot, const StereoBuffer<Sample>& input,
                                   const RenderOptions& options, In toDouble, Out fromDouble)
{
    // A longer channel is cut to the shorter one's length; for example, 1000 left and 900 right
    // frames render 900 frames.
    const std::size_t frames = std::min (input.left.size(), input.right.size());
    StereoBuffer<Sample> output (frames);
    // A block size of zero or below is taken as 1, which keeps the loop advancing.
    const std::size_t blockSize = static_cast<std::size_t> (std::max (1, options.blockSize));

    // Declared before the loop so the mode covers every block and is restored when the function
    // returns.
    ScopedFlushDenormals fpMode (options.flushDenormals);
    // The callback edits this copy and current is never reset, so a change carries into every
    // later block.
    ParameterSnapshot current = snapshot;
    int blockIndex = 0;

    // With blockSize 512 and 1200 frames, blocks start at 0, 512 and 1024, and the last one is
    // clamped to 176 frames.
    for (std::size_t start = 0; start < frames; start += blockSize, ++blockIndex)
    {
        if (options.onBlock)
            options.onBlock (blockIndex, start, current);

        // Called once per block before any of its frames, so a snapshot change takes effect only
        // at a block boundary.
        model.setParameters (current);

        const std::size_t end = std::min (frames, start + blockSize);
        for (std::size_t i = start; i < end; ++i)
        {
            double l = toDouble (input.left[i]);
            double r = toDouble (input.right[i]);
            // processSample works in place on l and r, which then hold the output frame.
            model.engine.processSample (l, r);
            output.left[i] = fromDouble (l);
            output.right[i] = fromDouble (r);
        }
    }

    return output;
}
} // namespace

void prepareLikeHost (AmpModel& model, double sampleRate, const ParameterSnapshot& snapshot)
{
    model.prepare (sampleRate, snapshot);
}

void prepareSettled (AmpModel& model, double sampleRate, const ParameterSnapshot& snapshot)
{
    // The order matters: with the settings already stored, prepare finds no difference from the
    // snapshot to ramp toward.
    model.setParameters (snapshot);
    prepareLikeHost (model, sampleRate, snapshot);
}

StereoDouble render (AmpModel& model, const ParameterSnapshot& snapshot, const StereoDouble& input,
                     const RenderOptions& options)
{
    return renderBlocks (model, snapshot, input, options,
                         [] (double x) { return x; },
                         [] (double x) { return x; });
}

StereoFloat render (AmpModel& model, const ParameterSnapshot& snapshot, const StereoFloat& input,
                    const RenderOptions& options)
{
    return renderBlocks (model, snapshot, input, options,
                         [] (float x) { return static_cast<double> (x); },
                         // Round to nearest under the default rounding mode.
                         [] (double x) { return static_cast<float> (x); });
}

std::vector<double> makeSine (double frequencyHz, double amplitude, double sampleRate, std::size_t frames)
{
    std::vector<double> out (frames);
    // Phase step per sample in radians; 1000 Hz at 48000 Hz gives about 0.1309. The phase is
    // recomputed from i rather than accumulated, so rounding does not drift over long buffers.
    const double w = twoPi * frequencyHz / sampleRate;
    for (std::size_t i = 0; i < frames; ++i)
        out[i] = amplitude * std::sin (w * static_cast<double> (i));
    return out;
}

std::vector<double> makeNoise (double amplitude, std::uint64_t seed, std::size_t frames)
{
    // mt19937_64's sequence is fixed by the standard; the mapping to [-1, 1) is done here
    // because the standard distributions may differ between libraries.
    std::mt19937_64 rng (seed);
    std::vector<double> out (frames);
    for (auto& x : out)
    {
        // The top 53 bits of the 64-bit draw, scaled by 2^-53, give a double in [0, 1) in which
        // every value is exactly representable.
        const double unit = static_cast<double> (rng() >> 11) * 0x1.0p-53; // [0, 1)
        x = amplitude * (2.0 * unit - 1.0);
    }
    return out;
}

std::vector<double> makeImpulse (double amplitude, std::size_t position, std::size_t frames)
{
    std::vector<double> out (frames, 0.0);
    // A position at or past the end leaves an all-zero buffer.
    if (position < frames)
        out[position] = amplitude;
    return out;
}

std::vector<double> makeSilence (std::size_t frames)
{
    return std::vector<double> (frames, 0.0);
}

std::vector<double> makePluckedGuitar (double peak, double sampleRate, std::size_t frames, std::uint64_t seed)
{
    // E2, A2, D3, G3, B3, E4 and a low power chord, a new pluck every 0.4 s.
    const double notes[] { 82.41, 110.0, 146.83, 196.0, 246.94, 329.63, 82.41 };
    // One pluck every 0.4 s of frames, for example 19200 frames at 48000 Hz.
    const std::size_t noteLength = static_cast<std::size_t> (0.4 * sampleRate);
    std::vector<double> out = makeNoise (peak * 0.001, seed, frames); // pickup and cable hiss

    for (std::size_t start = 0, n = 0; start < frames; start += noteLength, ++n)
    {
        // The note list wraps, so the eighth pluck starts again from the first entry.
        const double f0 = notes[n % (sizeof (notes) / sizeof (notes[0]))];
        // Each note is written over two note lengths, so it overlaps the next pluck and the two
        // add.
        const std::size_t end = std::min (frames, start + noteLength * 2); // notes ring over
        for (std::size_t i = start; i < end; ++i)
        {
            // t restarts at zero for each note, so every pluck starts from full strength.
            const double t = static_cast<double> (i - start) / sampleRate;
            double v = 0.0;
            for (int h = 1; h <= 8; ++h)
            {
                const double hd = static_cast<double> (h);
                // Higher harmonics start weaker and die faster, as on a plucked string.
                v += std::exp (-t * (2.5 + 1.5 * hd)) / hd * std::sin (twoPi * f0 * hd * t);
            }
            // Harmonic h has amplitude 1/h and a decay rate of 2.5 + 1.5 h per second, which is 4
            // for the fundamental and 14.5 for the eighth harmonic; 0.45 scales the summed
            // partials.
            out[i] += peak * 0.45 * v;
        }
    }
    return out;
}

std::vector<float> toFloat (const std::vector<double>& samples)
{
    std::vector<float> out (samples.size());
    // Each sample is rounded to the nearest float, the same conversion the float render applies to
    // its output.
    std::transform (samples.begin(), samples.end(), out.begin(), [] (double x) { return static_cast<float> (x); });
    return out;
}

} // namespace ondrelix::test
