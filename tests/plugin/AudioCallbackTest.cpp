/*
 * Checks the plug-in's audio callback, OndrelixProcessor::processBlock, against AmpModel rendered
 * directly by test::render with the same preparation, block size and denormal flushing. The two
 * outputs must match sample for sample. Tests drive the processor in blocks through juce buffers,
 * set controls between blocks as a host's message thread would, and compare channels with
 * sameFloats. The file covers parameter changes, irregular and empty blocks, channel layouts the
 * plug-in refuses, denormal input and the thread's floating-point mode, non-finite input and
 * state, MIDI passing through untouched, and allocation inside the callback.
 */
#include "ProcessorTestSupport.h"

#include "AllocationTrap.h"
#include "AmpModel.h"
#include "OfflineRender.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#if defined(__SSE__) || defined(_M_X64)
    #include <xmmintrin.h>
#endif

using namespace ondrelix;
using namespace ondrelix::plugintest;
using juce::AudioChannelSet;

namespace
{

// All renders here, processor and reference alike, run at this rate.
constexpr double sampleRate = 48000.0;
// The snapshot the processor starts from. In the tests below the third value follows the gain
// control and the fourth the character control.
constexpr ParameterSnapshot defaultValues { 0, 0, 5, 0, 0, 0, 0, 0, 5, 5, 5, 0, 0 };

// The real processor with its layout check opened up, for the layouts the plug-in refuses
// but the callback still has to serve correctly (more than two outputs, none at all).
class AnyLayoutProcessor : public OndrelixProcessor
{
public:
    // Accepting every layout lets setBusesLayout succeed for layouts such as 5.1 out or no
    // outputs, so the callback's handling of them can be tested.
    bool isBusesLayoutSupported (const BusesLayout&) const override { return true; }
};

// Builds a layout with exactly one input bus and one output bus.
juce::AudioProcessor::BusesLayout layoutOf (const AudioChannelSet& input, const AudioChannelSet& output)
{
    juce::AudioProcessor::BusesLayout layout;
    layout.inputBuses.add (input);
    layout.outputBuses.add (output);
    return layout;
}

// The seed makes the noise repeatable, so a processor run and a reference run can be fed the same
// signal.
std::vector<float> noise (std::uint64_t seed, std::size_t frames, double amplitude = 0.5)
{
    return test::toFloat (test::makeNoise (amplitude, seed, frames));
}

std::vector<float> sine (double hz, std::size_t frames, double amplitude = 0.4)
{
    return test::toFloat (test::makeSine (hz, amplitude, sampleRate, frames));
}

// The model run directly, prepared as the plug-in prepares it, fed float samples.
test::StereoFloat renderReference (const std::vector<float>& left, const std::vector<float>& right, int blockSize,
                                   const test::SnapshotChange& change = {})
{
    // A fresh model prepared from the default snapshot. Tests that change controls before
    // preparing cannot use this helper and build their own.
    AmpModel model;
    test::prepareLikeHost (model, sampleRate, defaultValues);

    test::RenderOptions options;
    options.blockSize = blockSize;
    // Denormal flushing is on so the reference runs under the same floating-point conditions as
    // the callback.
    options.flushDenormals = true;
    // The callback gets the block index and may edit the snapshot before that block is rendered.
    options.onBlock = change;
    return test::render (model, defaultValues, test::StereoFloat (left, right), options);
}

::testing::AssertionResult allFiniteAndNormal (const std::vector<float>& samples)
{
    // Subnormal samples fail as well as NaN and infinity, so this also checks that denormals do
    // not leak into the output.
    for (std::size_t i = 0; i < samples.size(); ++i)
    {
        const int kind = std::fpclassify (samples[i]);

        if (kind == FP_NAN || kind == FP_INFINITE || kind == FP_SUBNORMAL)
            return ::testing::AssertionFailure() << "sample " << i << " is " << samples[i];
    }

    return ::testing::AssertionSuccess();
}

// The thread's floating-point control word, where the flush-to-zero mode lives.
unsigned int floatingPointMode()
{
#if defined(__SSE__) || defined(_M_X64)
    // On SSE builds this returns the MXCSR register, which holds the flush-to-zero and
    // denormals-are-zero bits. Elsewhere it returns 0, so the restore check passes trivially.
    return _mm_getcsr();
#else
    return 0;
#endif
}

// Copies the whole channel out of the buffer so it can be compared with sameFloats.
bool sameChannel (const juce::AudioBuffer<float>& buffer, int channel, const std::vector<float>& expected)
{
    std::vector<float> actual (buffer.getReadPointer (channel), buffer.getReadPointer (channel) + buffer.getNumSamples());
    return sameFloats (actual, expected);
}

} // namespace

TEST (AudioCallback, RenderEqualsTheModelRenderedDirectlySampleForSample)
{
    OndrelixProcessor processor;
    processor.prepareToPlay (sampleRate, 512);

    const std::size_t frames = 12 * 512;
    auto left = noise (1, frames);
    auto right = sine (220.0, frames);
    const auto inputLeft = left;
    const auto inputRight = right;

    // The controls move between blocks 3 and 4 and again between 7 and 8, as from a host's
    // message thread; the reference gets the snapshots those controls stand for.
    const int blockSize = 512;
    const int channels = 2;
    juce::AudioBuffer<float> buffer (channels, blockSize);
    juce::MidiBuffer midi;

    // The controls are set before block 4 is processed, which matches the reference editing the
    // snapshot when its onBlock sees block 4.
    for (std::size_t start = 0, block = 0; start < frames; start += blockSize, ++block)
    {
        if (block == 4)
        {
            setControl (processor, "gain", 8.5f);
            setControl (processor, "treble", 7.0f);
        }
        if (block == 8)
        {
            setControl (processor, "focus", -40.0f);
            setControl (processor, "volume", -6.0f);
        }

        buffer.copyFrom (0, 0, left.data() + start, blockSize);
        buffer.copyFrom (1, 0, right.data() + start, blockSize);
        processor.processBlock (buffer, midi);
        std::copy_n (buffer.getReadPointer (0), blockSize, left.data() + start);
        std::copy_n (buffer.getReadPointer (1), blockSize, right.data() + start);
    }

    const auto reference = renderReference (inputLeft, inputRight, blockSize,
        [] (int block, std::size_t, ParameterSnapshot& s)
        {
            if (block == 4)
            {
                s.gainControl = 8.5;
                s.trebleControl = 7.0;
            }
            if (block == 8)
            {
                // The focus control was set to -40 and the snapshot field here is -0.4, the value
                // the processor is expected to pass on.
                s.focusAmount = -0.4;
                s.volumeDb = -6.0;
            }
        });

    EXPECT_TRUE (sameFloats (left, reference.left));
    EXPECT_TRUE (sameFloats (right, reference.right));
    // Left is noise and right a sine, so equal outputs would mean the channels were mixed or
    // swapped.
    EXPECT_FALSE (sameFloats (left, right)); // each channel went its own way
    EXPECT_TRUE (allFiniteAndNormal (left));
    EXPECT_TRUE (allFiniteAndNormal (right));
}

// The gain is set before prepareToPlay, so the processor's prepared state already carries it; the
// reference below is prepared from the matching snapshot.
TEST (AudioCallback, BlockSizesIncludingEmptyBlocksDoNotChangeTheResult)
{
    OndrelixProcessor processor;
    setControl (processor, "gain", 7.0f);
    processor.prepareToPlay (sampleRate, 4096);

    const std::size_t frames = 6000;
    auto left = noise (21, frames);
    auto right = noise (22, frames);
    const auto inputLeft = left;
    const auto inputRight = right;

    // Zero-length blocks, single frames and the full prepared size of 4096 all occur. One cycle
    // covers 5651 frames; in the second cycle 512 is cut to the 341 frames left, and the run ends.
    const int pattern[] = { 0, 1, 7, 0, 512, 33, 1000, 2, 4096 };
    juce::AudioBuffer<float> buffer (2, 4096);
    juce::MidiBuffer midi;
    std::size_t start = 0;

    for (std::size_t k = 0; start < frames; ++k)
    {
        // Block sizes cycle through the pattern, but no block reads past the end of the signal.
        const int n = static_cast<int> (std::min<std::size_t> (static_cast<std::size_t> (pattern[k % 9]), frames - start));
        // Resizing in place keeps the buffer's storage, so the callback sees the stated sample
        // count without a new allocation.
        buffer.setSize (2, n, false, false, true);
        buffer.copyFrom (0, 0, left.data() + start, n);
        buffer.copyFrom (1, 0, right.data() + start, n);
        processor.processBlock (buffer, midi);
        std::copy_n (buffer.getReadPointer (0), n, left.data() + start);
        std::copy_n (buffer.getReadPointer (1), n, right.data() + start);
        start += static_cast<std::size_t> (n);
    }

    AmpModel model;
    const ParameterSnapshot gain7 { 0, 0, 7, 0, 0, 0, 0, 0, 5, 5, 5, 0, 0 };
    test::prepareLikeHost (model, sampleRate, gain7);
    test::RenderOptions options;
    // The reference uses a steady block size of 100, so the match shows the result does not depend
    // on how frames are split into blocks.
    options.blockSize = 100;
    options.flushDenormals = true;
    const auto reference = test::render (model, gain7, test::StereoFloat (inputLeft, inputRight), options);

    EXPECT_TRUE (sameFloats (left, reference.left));
    EXPECT_TRUE (sameFloats (right, reference.right));
}

TEST (AudioCallback, MonoInputFeedsBothChannelsOfAStereoOutput)
{
    OndrelixProcessor processor;
    ASSERT_TRUE (processor.setBusesLayout (layoutOf (AudioChannelSet::mono(), AudioChannelSet::stereo())));
    processor.prepareToPlay (sampleRate, 1024);

    const std::size_t frames = 1024;
    const auto input = noise (31, frames);

    // The second channel holds whatever the host left there; it is not input.
    juce::AudioBuffer<float> buffer (2, static_cast<int> (frames));
    buffer.copyFrom (0, 0, input.data(), static_cast<int> (frames));
    for (int i = 0; i < buffer.getNumSamples(); ++i)
        buffer.setSample (1, i, 0.75f);

    juce::MidiBuffer midi;
    processor.processBlock (buffer, midi);

    const auto reference = renderReference (input, input, static_cast<int> (frames));
    EXPECT_TRUE (sameChannel (buffer, 0, reference.left));
    EXPECT_TRUE (sameChannel (buffer, 1, reference.right));
    // With one input both model channels get the same signal, so their outputs agree.
    EXPECT_TRUE (sameFloats (reference.left, reference.right)); // both paths saw the same signal
}

TEST (AudioCallback, MonoToMonoWritesOnlyTheOneChannel)
{
    OndrelixProcessor processor;
    ASSERT_TRUE (processor.setBusesLayout (layoutOf (AudioChannelSet::mono(), AudioChannelSet::mono())));
    processor.prepareToPlay (sampleRate, 700);

    const std::size_t frames = 700;
    const auto input = sine (110.0, frames, 0.8);

    juce::AudioBuffer<float> buffer (1, static_cast<int> (frames));
    buffer.copyFrom (0, 0, input.data(), static_cast<int> (frames));
    juce::MidiBuffer midi;
    processor.processBlock (buffer, midi);

    const auto reference = renderReference (input, input, static_cast<int> (frames));
    EXPECT_TRUE (sameChannel (buffer, 0, reference.left));
}

TEST (AudioCallback, MoreInputsThanOutputsReadsOnlyChannelZero)
{
    // Three inputs into one output is a layout only the open subclass accepts.
    AnyLayoutProcessor processor;
    ASSERT_TRUE (processor.setBusesLayout (layoutOf (AudioChannelSet::createLCR(), AudioChannelSet::mono())));
    ASSERT_EQ (processor.getTotalNumInputChannels(), 3);
    ASSERT_EQ (processor.getTotalNumOutputChannels(), 1);
    processor.prepareToPlay (sampleRate, 256);

    const std::size_t frames = 256;
    const auto input = noise (41, frames);
    const auto other1 = noise (42, frames);
    const auto other2 = noise (43, frames);

    juce::AudioBuffer<float> buffer (3, static_cast<int> (frames));
    buffer.copyFrom (0, 0, input.data(), static_cast<int> (frames));
    buffer.copyFrom (1, 0, other1.data(), static_cast<int> (frames));
    buffer.copyFrom (2, 0, other2.data(), static_cast<int> (frames));
    juce::MidiBuffer midi;
    processor.processBlock (buffer, midi);

    const auto reference = renderReference (input, input, static_cast<int> (frames));
    EXPECT_TRUE (sameChannel (buffer, 0, reference.left));
    // Only channel 0 is read and written; channels 1 and 2 keep the samples put there.
    EXPECT_TRUE (sameChannel (buffer, 1, other1));
    EXPECT_TRUE (sameChannel (buffer, 2, other2));
}

TEST (AudioCallback, OutputChannelsBeyondTheSecondAreSilent)
{
    AnyLayoutProcessor processor;
    ASSERT_TRUE (processor.setBusesLayout (layoutOf (AudioChannelSet::stereo(), AudioChannelSet::create5point1())));
    ASSERT_EQ (processor.getTotalNumOutputChannels(), 6);
    processor.prepareToPlay (sampleRate, 300);

    const std::size_t frames = 300;
    const auto left = noise (51, frames);
    const auto right = noise (52, frames);

    juce::AudioBuffer<float> buffer (6, static_cast<int> (frames));
    // Channels 2 to 5 start non-zero, so the zero check below shows the callback cleared them.
    for (int channel = 0; channel < 6; ++channel)
        for (int i = 0; i < buffer.getNumSamples(); ++i)
            buffer.setSample (channel, i, 0.25f + 0.01f * static_cast<float> (channel));
    buffer.copyFrom (0, 0, left.data(), static_cast<int> (frames));
    buffer.copyFrom (1, 0, right.data(), static_cast<int> (frames));

    juce::MidiBuffer midi;
    processor.processBlock (buffer, midi);

    const auto reference = renderReference (left, right, static_cast<int> (frames));
    EXPECT_TRUE (sameChannel (buffer, 0, reference.left));
    EXPECT_TRUE (sameChannel (buffer, 1, reference.right));

    for (int channel = 2; channel < 6; ++channel)
        for (int i = 0; i < buffer.getNumSamples(); ++i)
            ASSERT_EQ (buffer.getSample (channel, i), 0.0f) << "channel " << channel << " sample " << i;
}

// With no outputs the audio stays untouched, but the model must still receive the new snapshot.
TEST (AudioCallback, NoOutputChannelsStillAppliesTheSnapshot)
{
    AnyLayoutProcessor processor;
    ASSERT_TRUE (processor.setBusesLayout (layoutOf (AudioChannelSet::stereo(), AudioChannelSet::disabled())));
    ASSERT_EQ (processor.getTotalNumOutputChannels(), 0);
    processor.prepareToPlay (sampleRate, 128);

    setControl (processor, "gain", 8.5f);

    const auto input = noise (61, 128);
    juce::AudioBuffer<float> buffer (2, 128);
    buffer.copyFrom (0, 0, input.data(), 128);
    buffer.copyFrom (1, 0, input.data(), 128);
    juce::MidiBuffer midi;
    processor.processBlock (buffer, midi);

    // The changed gain shows up as the third value of the model's last snapshot.
    EXPECT_TRUE (sameSnapshot (processor.getAmpModel().lastSnapshot, { 0, 0, 8.5, 0, 0, 0, 0, 0, 5, 5, 5, 0, 0 }));
    EXPECT_TRUE (sameChannel (buffer, 0, input));
    EXPECT_TRUE (sameChannel (buffer, 1, input));
}

TEST (AudioCallback, EmptyBlockStillAppliesTheSnapshot)
{
    OndrelixProcessor processor;
    processor.prepareToPlay (sampleRate, 128);
    // Here the control changes after prepareToPlay, and an empty buffer must still carry the
    // change through to the model.
    setControl (processor, "character", 0.0f);

    juce::AudioBuffer<float> buffer (2, 0);
    juce::MidiBuffer midi;
    processor.processBlock (buffer, midi);

    EXPECT_TRUE (sameSnapshot (processor.getAmpModel().lastSnapshot, { 0, 0, 5, -3, 0, 0, 0, 0, 5, 5, 5, 0, 0 }));
}

TEST (AudioCallback, DenormalInputsCountAsZeroAndTheFloatingPointModeIsRestored)
{
    OndrelixProcessor withDenormals;
    OndrelixProcessor withZeros;
    withDenormals.prepareToPlay (sampleRate, 512);
    withZeros.prepareToPlay (sampleRate, 512);

    juce::AudioBuffer<float> denormal (2, 512);
    juce::AudioBuffer<float> zero (2, 512);
    zero.clear();

    for (int channel = 0; channel < 2; ++channel)
        for (int i = 0; i < 512; ++i)
            denormal.setSample (channel, i, (i % 2 == 0 ? 1.0f : -3.0f) * std::numeric_limits<float>::denorm_min() * static_cast<float> (i + 1));

    ASSERT_EQ (std::fpclassify (denormal.getSample (0, 5)), FP_SUBNORMAL);

    const auto modeBefore = floatingPointMode();
    juce::MidiBuffer midi;
    withDenormals.processBlock (denormal, midi);
    withZeros.processBlock (zero, midi);
    // The callback may change the flush mode while it runs but must leave the thread's mode as it
    // found it.
    EXPECT_EQ (floatingPointMode(), modeBefore);

    for (int channel = 0; channel < 2; ++channel)
        for (int i = 0; i < 512; ++i)
        {
            const float a = denormal.getSample (channel, i);
            const float b = zero.getSample (channel, i);
            // memcmp compares bits, so a -0.0 against a +0.0 counts as a difference.
            ASSERT_EQ (std::memcmp (&a, &b, sizeof a), 0) << "channel " << channel << " sample " << i;
        }
}

namespace
{

// The processor run over a whole signal in blocks of 512 frames, in place; for a mono input
// the second channel of the buffer carries `unusedRight`, which the callback must ignore.
void runInBlocks (OndrelixProcessor& processor, std::vector<float>& left, std::vector<float>& right, float unusedRight)
{
    // Under a mono input layout the right input is never copied in, and the buffer's second
    // channel is filled with unusedRight instead.
    const bool monoInput = processor.getTotalNumInputChannels() == 1;
    juce::AudioBuffer<float> buffer (2, 512);
    juce::MidiBuffer midi;

    for (std::size_t start = 0; start < left.size(); start += 512)
    {
        // The last block is shorter when the signal length is not a multiple of 512.
        const auto n = static_cast<int> (std::min<std::size_t> (512, left.size() - start));
        buffer.setSize (2, n, false, false, true);
        buffer.copyFrom (0, 0, left.data() + start, n);

        if (monoInput)
            juce::FloatVectorOperations::fill (buffer.getWritePointer (1), unusedRight, n);
        else
            buffer.copyFrom (1, 0, right.data() + start, n);

        processor.processBlock (buffer, midi);
        std::copy_n (buffer.getReadPointer (0), n, left.data() + start);
        std::copy_n (buffer.getReadPointer (1), n, right.data() + start);
    }
}

// Sums in double to keep rounding out of the level comparison.
double rmsOf (const std::vector<float>& samples, std::size_t from, std::size_t count)
{
    double sum = 0.0;
    for (std::size_t i = from; i < from + count; ++i)
        sum += static_cast<double> (samples[i]) * samples[i];
    return std::sqrt (sum / static_cast<double> (count));
}

::testing::AssertionResult finiteAndBounded (const std::vector<float>& samples)
{
    // The negated test also fails on NaN, since any comparison with NaN is false.
    for (std::size_t i = 0; i < samples.size(); ++i)
        if (! (std::abs (samples[i]) <= 16.0f))
            return ::testing::AssertionFailure() << "sample " << i << " is " << samples[i];

    return ::testing::AssertionSuccess();
}

} // namespace

TEST (AudioCallback, UnusableInputSamplesAreReplacedAndTheChainRecoversWithinASecond)
{
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    constexpr float inf = std::numeric_limits<float>::infinity();
    constexpr float big = std::numeric_limits<float>::max();
    // The fault starts after one second, and the run continues for a second and a half after the
    // fault block.
    const std::size_t faultAt = 48000;                 // after a second of clean signal
    const std::size_t frames = faultAt + 512 + 72000;  // and one and a half after the fault
    // The level is compared over 12000 frames starting here, a second after the fault block ends,
    // inside the 120512-frame signal.
    const std::size_t recovered = faultAt + 512 + 48000;

    // Each fault edits the input vectors in place at the given start frame before rendering.
    struct Fault { const char* what; void (*apply) (std::vector<float>&, std::vector<float>&, std::size_t); };
    const Fault faults[] {
        { "one NaN", [] (auto& l, auto&, std::size_t at) { l[at + 100] = nan; } },
        { "one +inf", [] (auto& l, auto&, std::size_t at) { l[at + 100] = inf; } },
        { "one -inf on the right", [] (auto&, auto& r, std::size_t at) { r[at + 7] = -inf; } },
        { "a block of +-FLT_MAX", [] (auto& l, auto& r, std::size_t at)
          { for (std::size_t i = 0; i < 512; ++i) l[at + i] = r[at + i] = (i % 2 == 0 ? big : -big); } },
        { "a block of 1e6", [] (auto& l, auto& r, std::size_t at)
          { for (std::size_t i = 0; i < 512; ++i) l[at + i] = r[at + i] = 1.0e6f; } },
    };

    struct Setting { const char* what; int program; float feel; float gate; };
    // The second setting uses program 9 with feel 10 and gate 5, a heavier chain than the default.
    const Setting settings[] { { "Default", 0, 0.0f, 0.0f }, { "10 5150, Feel 10, Gate 5", 9, 10.0f, 5.0f } };

    for (const bool monoInput : { false, true })
        for (const auto& setting : settings)
            for (const auto& fault : faults)
            {
                SCOPED_TRACE (std::string (fault.what) + ", " + setting.what + (monoInput ? ", mono in" : ", stereo in"));

                OndrelixProcessor faulty, clean;
                for (auto* processor : { &faulty, &clean })
                {
                    if (monoInput)
                    {
                        // A failure here ends the whole test, not only the current combination.
                        ASSERT_TRUE (processor->setBusesLayout (layoutOf (AudioChannelSet::mono(), AudioChannelSet::stereo())));
                    }

                    processor->setCurrentProgram (setting.program);
                    setControl (*processor, "feel", setting.feel);
                    setControl (*processor, "gate", setting.gate);
                    processor->prepareToPlay (sampleRate, 512);
                }

                auto left = sine (110.0, frames);
                auto right = sine (164.8, frames, 0.3);
                auto cleanLeft = left, cleanRight = right;
                fault.apply (left, right, faultAt);

                // The faulty processor's unused right channel carries NaN and the clean one's
                // carries 0. Under mono input both must be ignored, so this difference must not
                // show in the output.
                runInBlocks (faulty, left, right, nan);
                runInBlocks (clean, cleanLeft, cleanRight, 0.0f);

                EXPECT_TRUE (finiteAndBounded (left));
                EXPECT_TRUE (finiteAndBounded (right));

                // Nothing changes before the fault, not one bit.
                EXPECT_TRUE (sameFloats ({ left.begin(), left.begin() + faultAt }, { cleanLeft.begin(), cleanLeft.begin() + faultAt }));

                // A second after it, the level is that of a chain that never saw it: what is
                // left of the fault then is the tail of the slowest envelope (300 ms), which
                // these renders put below 0.001 dB.
                for (const auto* channel : { &left, &right })
                {
                    const auto& reference = channel == &left ? cleanLeft : cleanRight;
                    // The level is compared in dB, and the allowed difference is 0.1 dB.
                    const double db = 20.0 * std::log10 (rmsOf (*channel, recovered, 12000) / rmsOf (reference, recovered, 12000));
                    EXPECT_LT (std::abs (db), 0.1);
                }
            }
}

TEST (AudioCallback, SamplesUpToTheBoundPassUnchanged)
{
    // +-1000 and just inside it reach the chain as they are: the render equals the model's own.
    OndrelixProcessor processor;
    processor.prepareToPlay (sampleRate, 512);

    auto left = sine (220.0, 4096);
    auto right = noise (7, 4096);
    // Values of magnitude 1000 and just below it must reach the model unaltered, shown by equality
    // with the direct render.
    left[100] = 1000.0f;
    left[2000] = -1000.0f;
    right[300] = std::nextafter (1000.0f, 0.0f);
    right[3000] = -999.5f;
    const auto inputLeft = left, inputRight = right;

    runInBlocks (processor, left, right, 0.0f);
    const auto reference = renderReference (inputLeft, inputRight, 512);
    EXPECT_TRUE (sameFloats (left, reference.left));
    EXPECT_TRUE (sameFloats (right, reference.right));
}

TEST (AudioCallback, ANonFiniteChainStateIsClearedAndItsBlockSilenced)
{
    // Nothing a host can send leads there any more, so the state is put there directly.
    OndrelixProcessor processor;
    processor.prepareToPlay (sampleRate, 512);

    auto left = sine (110.0, 48000);
    auto right = left;
    runInBlocks (processor, left, right, 0.0f);

    // The const_cast writes NaN into the engine's envelope state to put the chain into a
    // non-finite state directly.
    const_cast<AmpModel&> (processor.getAmpModel()).engine.compEnvelope = std::numeric_limits<double>::quiet_NaN();

    juce::AudioBuffer<float> buffer (2, 512);
    juce::MidiBuffer midi;
    const auto signal = sine (110.0, 512);
    for (int channel = 0; channel < 2; ++channel)
        buffer.copyFrom (channel, 0, signal.data(), 512);

    processor.processBlock (buffer, midi);
    // The block that finds the non-finite state comes out as silence, and the state is finite
    // afterwards.
    EXPECT_EQ (buffer.getMagnitude (0, 512), 0.0f);
    EXPECT_TRUE (processor.getAmpModel().engine.runningStateIsFinite());

    // The next block is sound again, and the one after it carries signal.
    for (int repeat = 0; repeat < 20; ++repeat)
    {
        for (int channel = 0; channel < 2; ++channel)
            buffer.copyFrom (channel, 0, signal.data(), 512);
        processor.processBlock (buffer, midi);
        std::vector<float> out (buffer.getReadPointer (0), buffer.getReadPointer (0) + 512);
        ASSERT_TRUE (finiteAndBounded (out));
    }
    // Only the last block's level is checked, after 20 blocks of renewed input.
    EXPECT_GT (buffer.getMagnitude (0, 512), 0.01f);
}

TEST (AudioCallback, MidiIsNeitherReadNorChanged)
{
    OndrelixProcessor processor;
    processor.prepareToPlay (sampleRate, 64);

    juce::MidiBuffer midi;
    midi.addEvent (juce::MidiMessage::noteOn (1, 60, 0.5f), 3);
    midi.addEvent (juce::MidiMessage::controllerEvent (1, 7, 100), 10);

    juce::AudioBuffer<float> buffer (2, 64);
    buffer.clear();
    processor.processBlock (buffer, midi);

    // Both events keep their order, type and sample positions after the callback.
    ASSERT_EQ (midi.getNumEvents(), 2);
    auto it = midi.begin();
    EXPECT_TRUE ((*it).getMessage().isNoteOn());
    EXPECT_EQ ((*it).samplePosition, 3);
    ++it;
    EXPECT_TRUE ((*it).getMessage().isController());
    EXPECT_EQ ((*it).samplePosition, 10);
}

TEST (AudioCallback, TheCallbackAllocatesNothingEvenWhenTheControlsMove)
{
    OndrelixProcessor processor;
    processor.prepareToPlay (sampleRate, 512);

    const auto input = noise (71, 512);
    juce::AudioBuffer<float> buffer (2, 512);
    juce::MidiBuffer midi;

    std::size_t allocations = 0;

    for (int block = 0; block < 8; ++block)
    {
        // Between blocks, as a host's message thread would.
        setControl (processor, "gain", 1.0f + static_cast<float> (block));
        setControl (processor, "feel", 0.5f * static_cast<float> (block));
        buffer.copyFrom (0, 0, input.data(), 512);
        buffer.copyFrom (1, 0, input.data(), 512);

        AllocationTrap::Scope trap;
        processor.processBlock (buffer, midi);
        // Disarming before reading the count keeps the trap's own bookkeeping out of it.
        trap.disarm();
        allocations += trap.allocations();
    }

    EXPECT_EQ (allocations, 0u);
}
