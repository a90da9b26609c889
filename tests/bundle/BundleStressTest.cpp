// A hostile host drives the built bundle: every common sample rate from 22.05 to 192 kHz,
// blocks of 1 to 4096 samples and blocks whose length changes on every call (empty ones
// included), each accepted layout, bypass switched on and off in mid-stream by parameter and
// by the host's own bypassed call, the plug-in prepared again at another rate while it runs,
// full-scale and over-full-scale input, subnormal input, several instances at once.
//
// What must hold throughout: every output sample is finite, no larger than a bound the chain
// guarantees, and never subnormal; with controls that do not move, the output does not depend
// on how the host cuts the stream into blocks, nor on which instance renders it.

#include "BundleTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <iterator>
#include <thread>

namespace host = ondrelix::host;
using namespace ondrelix::bundletest;

namespace
{

//==============================================================================
// The bound on any output sample. The power amp's anti-aliased tanh is a mean of tanh over
// an interval, within ±1, and the value at the bias that it subtracts is within ±1 too, so
// the power amp leaves at most 2 whatever the input. After it come only linear filters
// (5 Hz DC blocker, low resonance, high lift, output low-pass), the level normalisation, the
// Volume control (at most +12 dB, a factor of 3.98) and the gate's gain (at most 1): 2 times
// 3.98 is 8, and 16 leaves another factor of 2 for the filters' overshoot. The renders here
// peak below 0.5 at 0 dB Volume and near 4 with every level control up (clean, Volume
// +12 dB), so the bound is far from the real output and still catches a broken
// normalisation or an unstable filter.
constexpr float outputBound = 16.0f;

constexpr double sampleRates[] = { 22050.0, 44100.0, 48000.0, 88200.0, 96000.0, 192000.0 };
constexpr int largestBlock = 4096;

struct Layout
{
    const char* name;
    int inputs;
    int outputs;

    int bufferChannels() const { return std::max (inputs, outputs); }
};

std::ostream& operator<< (std::ostream& out, const Layout& layout) { return out << layout.name; }

constexpr Layout monoToMono { "MonoToMono", 1, 1 };
constexpr Layout stereoToStereo { "StereoToStereo", 2, 2 };
constexpr Layout monoToStereo { "MonoToStereo", 1, 2 };
constexpr Layout acceptedLayouts[] = { monoToMono, stereoToStereo, monoToStereo };

//==============================================================================
// Block lengths as a host hands them over, used in turn and from the start again.
using BlockLengths = std::vector<int>;

BlockLengths fixedBlocks (int length) { return { length }; }

/** Lengths that change on every call, up to the largest block: hand-picked awkward ones first
    (empty blocks, single samples, one either side of a power of two, the largest), then
    pseudo-random ones, half of them short. */
BlockLengths changingBlocks()
{
    BlockLengths lengths { largestBlock, 1, 0, 7, 511, 513, 2, largestBlock - 1, 0, 64, 3, 1000, 1, 1, 2048, 127 };
    juce::Random random (0x5eed);

    while (lengths.size() < 256)
        lengths.push_back (random.nextBool() ? random.nextInt (17) : random.nextInt (largestBlock + 1));

    return lengths;
}

int largestOf (const BlockLengths& lengths) { return *std::max_element (lengths.begin(), lengths.end()); }

enum class Call
{
    process,
    bypassed // the host's own bypass: processBlockBypassed instead of processBlock
};

/** A view of samples [start, start + length) of every channel. */
juce::AudioBuffer<float> section (juce::AudioBuffer<float>& audio, int start, int length)
{
    return { audio.getArrayOfWritePointers(), audio.getNumChannels(), start, length };
}

/** One call of the host's audio thread, under the processor's callback lock. */
void processOneBlock (juce::AudioProcessor& processor, juce::AudioBuffer<float>& block, Call call)
{
    juce::MidiBuffer midi;
    const juce::ScopedLock callbackLock (processor.getCallbackLock());

    if (call == Call::bypassed)
        processor.processBlockBypassed (block, midi);
    else
        processor.processBlock (block, midi);
}

/** Processes the buffer in place, one call per block length, taken in turn from `next` on
    (which is left at the next unused length). A block that would run past the end is cut
    short. */
void renderScheduled (juce::AudioProcessor& processor, juce::AudioBuffer<float>& audio,
                      const BlockLengths& lengths, std::size_t& next, Call call = Call::process)
{
    for (int start = 0; start < audio.getNumSamples();)
    {
        const auto length = std::min (lengths[next++ % lengths.size()], audio.getNumSamples() - start);
        auto block = section (audio, start, length);
        processOneBlock (processor, block, call);
        start += length;
    }
}

/** The host's buffer for a layout: the input in the first channels, the others cleared. */
juce::AudioBuffer<float> hostBuffer (const Layout& layout, const juce::AudioBuffer<float>& input)
{
    juce::AudioBuffer<float> audio (layout.bufferChannels(), input.getNumSamples());
    audio.clear();

    for (int channel = 0; channel < layout.inputs; ++channel)
        audio.copyFrom (channel, 0, input, channel, 0, input.getNumSamples());

    return audio;
}

//==============================================================================
/** Loud, then exactly silent. The loud part runs from a guitar-like signal at full scale
    through full-scale white noise, a ±1 square at 82.4 Hz (low E), a DC step from +1 to −1,
    ±1 alternating at Nyquist, to the guitar signal again at +18 dBFS (overs from a summing
    bus). The channels differ. */
juce::AudioBuffer<float> hostileSignal (int numChannels, double sampleRate, double loudSeconds, double silentSeconds)
{
    const auto loud = (int) std::lround (loudSeconds * sampleRate);
    const auto total = loud + (int) std::lround (silentSeconds * sampleRate);

    auto guitar = testSignal (numChannels, loud, sampleRate);
    guitar.applyGain (1.0f / guitar.getMagnitude (0, loud));

    juce::AudioBuffer<float> audio (numChannels, total);
    audio.clear();

    const auto at = [loud] (double fraction) { return (int) (fraction * loud); };

    for (int channel = 0; channel < numChannels; ++channel)
    {
        auto* x = audio.getWritePointer (channel);
        const auto* g = guitar.getReadPointer (channel);
        const auto sign = channel == 0 ? 1.0f : -1.0f;
        juce::Random noise (0x4e015e + channel);

        for (int i = 0; i < at (0.30); ++i)
            x[i] = g[i];

        for (int i = at (0.30); i < at (0.45); ++i)
            x[i] = 2.0f * noise.nextFloat() - 1.0f;

        for (int i = at (0.45); i < at (0.60); ++i)
            x[i] = std::fmod (i * 82.41 / sampleRate, 1.0) < 0.5 ? sign : -sign;

        for (int i = at (0.60); i < at (0.70); ++i)
            x[i] = i < at (0.65) ? sign : -sign;

        for (int i = at (0.70); i < at (0.80); ++i)
            x[i] = (i % 2 == 0) ? sign : -sign;

        for (int i = at (0.80); i < loud; ++i)
            x[i] = 8.0f * g[i];
    }

    return audio;
}

//==============================================================================
struct Inspection
{
    long nonFinite = 0;
    long beyondBound = 0;
    long subnormal = 0;
    float peak = 0.0f;
    std::string first; // the first faulty sample

    bool clean() const { return nonFinite == 0 && beyondBound == 0 && subnormal == 0; }
};

std::ostream& operator<< (std::ostream& out, const Inspection& i)
{
    return out << i.nonFinite << " non-finite, " << i.beyondBound << " beyond ±" << outputBound << ", "
               << i.subnormal << " subnormal samples; peak " << i.peak << (i.first.empty() ? "" : "; first: ") << i.first;
}

/** Every float of the first numChannels channels, classified on its own. */
Inspection inspect (const juce::AudioBuffer<float>& audio, int numChannels)
{
    Inspection result;

    for (int channel = 0; channel < numChannels; ++channel)
    {
        const auto* x = audio.getReadPointer (channel);

        for (int i = 0; i < audio.getNumSamples(); ++i)
        {
            const auto kind = std::fpclassify (x[i]);
            const bool nonFinite = kind == FP_NAN || kind == FP_INFINITE;
            const bool beyond = ! nonFinite && std::abs (x[i]) > outputBound;
            const bool subnormal = kind == FP_SUBNORMAL;

            result.nonFinite += nonFinite ? 1 : 0;
            result.beyondBound += beyond ? 1 : 0;
            result.subnormal += subnormal ? 1 : 0;

            if (! nonFinite)
                result.peak = std::max (result.peak, std::abs (x[i]));

            if ((nonFinite || beyond || subnormal) && result.first.empty())
                result.first = "channel " + std::to_string (channel) + ", sample " + std::to_string (i) + ": "
                             + juce::String (x[i], 9).toStdString();
        }
    }

    return result;
}

/** Index of the last sample of the first numChannels channels that is not exactly zero, or -1. */
int lastNonZero (const juce::AudioBuffer<float>& audio, int numChannels)
{
    int last = -1;

    for (int channel = 0; channel < numChannels; ++channel)
        for (int i = audio.getNumSamples(); --i > last;)
            if (audio.getSample (channel, i) != 0.0f)
                last = i;

    return last;
}

bool sameChannel (const juce::AudioBuffer<float>& a, int channelA, const juce::AudioBuffer<float>& b, int channelB)
{
    return a.getNumSamples() == b.getNumSamples()
        && ondrelix::bits::same (a.getReadPointer (channelA), b.getReadPointer (channelB), (size_t) a.getNumSamples());
}

/** A fresh instance of the bundle in the layout, controls set, activated at the rate. */
std::unique_ptr<juce::AudioPluginInstance> activeInstance (const Layout& layout, double sampleRate, int maxBlock,
                                                           const std::vector<Setting>& settings)
{
    auto plugin = loadPlugin (sampleRate, maxBlock);

    if (plugin == nullptr)
        return nullptr;

    EXPECT_TRUE (host::setMainLayout (*plugin, layout.inputs, layout.outputs)) << layout.name;
    applySettings (*plugin, settings);
    host::prepare (*plugin, sampleRate, maxBlock);
    return plugin;
}

/** The input through a fresh instance, in the given blocks. */
juce::AudioBuffer<float> renderFresh (const Layout& layout, double sampleRate, const std::vector<Setting>& settings,
                                      const BlockLengths& lengths, const juce::AudioBuffer<float>& input)
{
    auto audio = hostBuffer (layout, input);
    const auto plugin = activeInstance (layout, sampleRate, largestOf (lengths), settings);

    if (plugin == nullptr)
        return audio;

    std::size_t next = 0;
    renderScheduled (*plugin, audio, lengths, next);
    plugin->releaseResources();
    return audio;
}

std::string hz (double rate) { return std::to_string ((int) rate) + "Hz"; }

//==============================================================================
// Every rate and layout: one long render in the largest blocks, then fresh instances in blocks
// of 1, 7, 64 and 511 samples and in changing blocks over its first part.
struct RateCase
{
    double sampleRate;
    Layout layout;
};

std::ostream& operator<< (std::ostream& out, const RateCase& c) { return out << c.sampleRate << " Hz, " << c.layout; }

class BundleStressRates : public testing::TestWithParam<RateCase> {};

TEST_P (BundleStressRates, AnyBlockingGivesTheSameBoundedOutputAndTheTailEndsInExactZeros)
{
    const auto& [rate, layout] = GetParam();
    // High gain and Feel push the power amp; the gate stays off, so the tail decays through
    // the filters alone and crosses the float subnormal range on its way to zero.
    const std::vector<Setting> settings { { "gain", 8.5 }, { "feel", 6.0 }, { "bass", 7.0 }, { "treble", 6.5 }, { "volume", 6.0 } };
    const double loudSeconds = 0.3, silentSeconds = 4.0;
    const auto input = hostileSignal (layout.inputs, rate, loudSeconds, silentSeconds);
    const auto loud = (int) std::lround (loudSeconds * rate);

    const auto reference = renderFresh (layout, rate, settings, fixedBlocks (largestBlock), input);
    const auto found = inspect (reference, layout.outputs);
    EXPECT_TRUE (found.clean()) << found;
    EXPECT_GT (found.peak, 0.5f) << "the amplifier did not drive its output";

    // The slowest pole of the chain, the 5 Hz DC blocker (time constant 31.8 ms), needs
    // ln (1 / FLT_MIN) = 87 time constants, 2.8 s, to bring full scale below the smallest
    // normal float: within the 4 s of silence the tail crosses the subnormal range and ends
    // in exact zeros.
    const auto last = lastNonZero (reference, layout.outputs);
    EXPECT_GT (last, loud) << "no tail after the loud part";
    EXPECT_LT (last, reference.getNumSamples() - (int) (0.25 * rate)) << "the tail has not reached zero";

    if (layout.inputs == 1 && layout.outputs == 2)
    {
        EXPECT_TRUE (sameChannel (reference, 0, reference, 1)) << "a mono input feeds both paths alike";
    }

    // The first part: the loud section and 0.1 s of its tail.
    const auto partLength = loud + (int) (0.1 * rate);
    juce::AudioBuffer<float> part (layout.inputs, partLength);

    for (int channel = 0; channel < layout.inputs; ++channel)
        part.copyFrom (channel, 0, input, channel, 0, partLength);

    const std::pair<const char*, BlockLengths> blockings[] = {
        { "1", fixedBlocks (1) }, { "7", fixedBlocks (7) }, { "64", fixedBlocks (64) }, { "511", fixedBlocks (511) },
        { "changing", changingBlocks() },
    };

    for (const auto& [name, lengths] : blockings)
    {
        SCOPED_TRACE (std::string ("blocks of ") + name);
        const auto rendered = renderFresh (layout, rate, settings, lengths, part);
        const auto inspected = inspect (rendered, layout.outputs);
        EXPECT_TRUE (inspected.clean()) << inspected;

        std::string firstDifference;
        const auto expected = juce::AudioBuffer<float> (const_cast<float* const*> (reference.getArrayOfReadPointers()),
                                                        reference.getNumChannels(), 0, partLength);
        EXPECT_EQ (countDifferences (rendered, expected, layout.outputs, firstDifference), 0) << firstDifference;
    }
}

std::vector<RateCase> everyRateAndLayout()
{
    std::vector<RateCase> cases;

    for (const auto rate : sampleRates)
        for (const auto& layout : acceptedLayouts)
            cases.push_back ({ rate, layout });

    return cases;
}

INSTANTIATE_TEST_SUITE_P (EveryRate, BundleStressRates, testing::ValuesIn (everyRateAndLayout()),
                          [] (const testing::TestParamInfo<RateCase>& info)
                          { return hz (info.param.sampleRate) + "_" + info.param.layout.name; });

//==============================================================================
// Extreme control settings at every rate, hostile input, changing blocks against the largest.
struct SettingsCase
{
    const char* name;
    Layout layout;
    std::vector<Setting> settings;
};

std::ostream& operator<< (std::ostream& out, const SettingsCase& c) { return out << c.name; }

class BundleStressSettings : public testing::TestWithParam<SettingsCase> {};

TEST_P (BundleStressSettings, BoundedAtEveryRateAndIndependentOfBlocking)
{
    const auto& c = GetParam();
    float loudest = 0.0f;

    for (const auto rate : sampleRates)
    {
        SCOPED_TRACE (hz (rate));
        const auto input = hostileSignal (c.layout.inputs, rate, 0.25, 0.5);
        const auto whole = renderFresh (c.layout, rate, c.settings, fixedBlocks (largestBlock), input);
        const auto changing = renderFresh (c.layout, rate, c.settings, changingBlocks(), input);

        const auto found = inspect (changing, c.layout.outputs);
        EXPECT_TRUE (found.clean()) << found;
        loudest = std::max (loudest, found.peak);

        std::string firstDifference;
        EXPECT_EQ (countDifferences (changing, whole, c.layout.outputs, firstDifference), 0) << firstDifference;
    }

    RecordProperty ("peak", juce::String (loudest, 4).toStdString());
}

INSTANTIATE_TEST_SUITE_P (
    Extremes,
    BundleStressSettings,
    testing::Values (
        SettingsCase { "Defaults", stereoToStereo, {} },
        // Every control that raises the level at its maximum.
        SettingsCase { "EverythingUp", stereoToStereo,
                       { { "input", 24.0 }, { "boost", 10.0 }, { "gain", 10.0 }, { "character", 10.0 }, { "focus", 100.0 },
                         { "feel", 10.0 }, { "bass", 10.0 }, { "mid", 10.0 }, { "treble", 10.0 }, { "volume", 12.0 } } },
        SettingsCase { "EverythingDownGateFull", monoToStereo,
                       { { "input", -24.0 }, { "gain", 0.0 }, { "character", 0.0 }, { "focus", -100.0 }, { "bass", 0.0 },
                         { "mid", 0.0 }, { "treble", 0.0 }, { "gate", 10.0 }, { "volume", -24.0 } } },
        // The clean end of the path, with the most level the controls can give it.
        SettingsCase { "CleanAtFullLevel", monoToMono,
                       { { "input", 24.0 }, { "boost", 10.0 }, { "gain", 1.0 }, { "bass", 10.0 }, { "treble", 10.0 }, { "volume", 12.0 } } },
        SettingsCase { "HighGainFocusDownBassUp", stereoToStereo,
                       { { "input", 24.0 }, { "boost", 10.0 }, { "gain", 10.0 }, { "character", 0.0 }, { "focus", -100.0 },
                         { "feel", 10.0 }, { "bass", 10.0 }, { "mid", 0.0 }, { "volume", 12.0 } } },
        SettingsCase { "HighGainFeelGate", monoToStereo, { { "gain", 10.0 }, { "feel", 10.0 }, { "gate", 5.0 } } }),
    [] (const testing::TestParamInfo<SettingsCase>& info) { return std::string (info.param.name); });

//==============================================================================
// Bypass switched on and off in mid-stream, in changing blocks. While bypassed, the input
// passes untouched and further outputs are silent; the model neither runs nor resets, so
// the processed sections, put end to end, are what an instance that never saw the bypassed
// ones makes of them.
struct BypassCase
{
    Layout layout;
    Call bypassBy;       // Call::process: the "Bypass" parameter; Call::bypassed: the host's bypassed call
    double sampleRate;
};

std::ostream& operator<< (std::ostream& out, const BypassCase& c)
{
    return out << c.layout << (c.bypassBy == Call::bypassed ? ", host's bypassed call, " : ", bypass parameter, ") << c.sampleRate << " Hz";
}

class BundleStressBypass : public testing::TestWithParam<BypassCase> {};

TEST_P (BundleStressBypass, ProcessedSectionsJoinUpAndBypassedOnesPassTheInput)
{
    const auto& [layout, bypassBy, rate] = GetParam();
    const std::vector<Setting> settings { { "gain", 8.0 }, { "feel", 6.0 }, { "gate", 2.0 } };
    const auto input = hostileSignal (layout.inputs, rate, 0.6, 0.2);
    const auto n = input.getNumSamples();

    // Section boundaries fall inside blocks, so the host cuts those blocks short.
    const int bounds[] = { 0, (int) (0.17 * n), (int) (0.31 * n), (int) (0.52 * n), (int) (0.58 * n), (int) (0.77 * n), n };
    const auto bypassedSection = [] (int index) { return index % 2 == 1; };

    auto audio = hostBuffer (layout, input);
    const auto lengths = changingBlocks();
    const auto plugin = activeInstance (layout, rate, largestOf (lengths), settings);
    ASSERT_NE (plugin, nullptr);
    auto* bypass = plugin->getBypassParameter();
    ASSERT_NE (bypass, nullptr);
    std::size_t next = 0;

    for (int s = 0; s + 1 < (int) std::size (bounds); ++s)
    {
        auto part = section (audio, bounds[s], bounds[s + 1] - bounds[s]);

        if (bypassBy == Call::bypassed)
        {
            renderScheduled (*plugin, part, lengths, next, bypassedSection (s) ? Call::bypassed : Call::process);
        }
        else
        {
            bypass->setValueNotifyingHost (bypassedSection (s) ? 1.0f : 0.0f);
            renderScheduled (*plugin, part, lengths, next);
        }
    }

    plugin->releaseResources();

    const auto found = inspect (audio, layout.outputs);
    EXPECT_TRUE (found.clean()) << found;

    // The processed sections end to end, through an instance that sees nothing else.
    int processedLength = 0;

    for (int s = 0; s + 1 < (int) std::size (bounds); ++s)
        processedLength += bypassedSection (s) ? 0 : bounds[s + 1] - bounds[s];

    juce::AudioBuffer<float> processedInput (layout.inputs, processedLength), processedOutput (layout.bufferChannels(), processedLength);

    for (int s = 0, at = 0; s + 1 < (int) std::size (bounds); ++s)
    {
        if (bypassedSection (s))
            continue;

        const auto length = bounds[s + 1] - bounds[s];

        for (int channel = 0; channel < layout.inputs; ++channel)
            processedInput.copyFrom (channel, at, input, channel, bounds[s], length);

        for (int channel = 0; channel < layout.bufferChannels(); ++channel)
            processedOutput.copyFrom (channel, at, audio, channel, bounds[s], length);

        at += length;
    }

    const auto expected = renderFresh (layout, rate, settings, fixedBlocks (largestBlock), processedInput);
    std::string firstDifference;
    EXPECT_EQ (countDifferences (processedOutput, expected, layout.outputs, firstDifference), 0)
        << "processed sections: " << firstDifference;

    for (int s = 1; s + 1 < (int) std::size (bounds); s += 2)
    {
        SCOPED_TRACE ("bypassed section from sample " + std::to_string (bounds[s]));
        const auto length = bounds[s + 1] - bounds[s];

        for (int channel = 0; channel < layout.inputs; ++channel)
            EXPECT_TRUE (ondrelix::bits::same (audio.getReadPointer (channel, bounds[s]), input.getReadPointer (channel, bounds[s]),
                                               (size_t) length))
                << "input channel " << channel << " changed";

        for (int channel = layout.inputs; channel < layout.outputs; ++channel)
            EXPECT_EQ (audio.getMagnitude (channel, bounds[s], length), 0.0f) << "output channel " << channel << " not silent";
    }
}

INSTANTIATE_TEST_SUITE_P (
    MidStream,
    BundleStressBypass,
    testing::Values (BypassCase { monoToMono, Call::process, 22050.0 },
                     BypassCase { stereoToStereo, Call::process, 48000.0 },
                     BypassCase { monoToStereo, Call::process, 192000.0 },
                     BypassCase { monoToMono, Call::bypassed, 96000.0 },
                     BypassCase { stereoToStereo, Call::bypassed, 44100.0 },
                     BypassCase { monoToStereo, Call::bypassed, 88200.0 }),
    [] (const testing::TestParamInfo<BypassCase>& info)
    {
        return std::string (info.param.layout.name) + (info.param.bypassBy == Call::bypassed ? "_HostBypassCall" : "_BypassParameter")
             + "_" + hz (info.param.sampleRate);
    });

//==============================================================================
// Prepared again while running, at another rate: as a host does when the device's rate
// changes, with or without deactivating first. Preparation keeps nothing but the settings,
// so what follows is what an instance makes of it that was prepared at the new rate after a
// different past.
struct ReprepareCase
{
    const char* name;
    Layout layout;
    double firstRate;
    BlockLengths firstBlocks;
    double secondRate;
    BlockLengths secondBlocks;
    bool deactivateFirst; // releaseResources before the new prepareToPlay
};

std::ostream& operator<< (std::ostream& out, const ReprepareCase& c) { return out << c.name; }

class BundleStressReprepare : public testing::TestWithParam<ReprepareCase> {};

TEST_P (BundleStressReprepare, AfterPreparationOnlyTheSettingsSurvive)
{
    const auto& c = GetParam();
    const std::vector<Setting> settings { { "gain", 9.0 }, { "feel", 8.0 }, { "mid", 3.0 }, { "gate", 3.0 }, { "volume", 3.0 } };
    const auto before = hostileSignal (c.layout.inputs, c.firstRate, 0.3, 0.0);
    const auto after = hostileSignal (c.layout.inputs, c.secondRate, 0.3, 1.0);

    // Loud input at the first rate, cut off in mid-stream.
    const auto plugin = activeInstance (c.layout, c.firstRate, largestOf (c.firstBlocks), settings);
    ASSERT_NE (plugin, nullptr);
    auto first = hostBuffer (c.layout, before);
    std::size_t next = 0;
    renderScheduled (*plugin, first, c.firstBlocks, next);

    if (c.deactivateFirst)
        plugin->releaseResources();

    host::prepare (*plugin, c.secondRate, largestOf (c.secondBlocks));
    auto second = hostBuffer (c.layout, after);
    next = 0;
    renderScheduled (*plugin, second, c.secondBlocks, next);
    plugin->releaseResources();

    // The other past: prepared at the new rate from the start (with another block size, so
    // the second preparation is a real one), then something else to play.
    const auto other = activeInstance (c.layout, c.secondRate, largestOf (c.secondBlocks) + 1, settings);
    ASSERT_NE (other, nullptr);
    auto otherPast = hostBuffer (c.layout, testSignal (c.layout.inputs, (int) (0.2 * c.secondRate), c.secondRate));
    next = 0;
    renderScheduled (*other, otherPast, fixedBlocks (std::max (1, largestOf (c.secondBlocks) / 3)), next);
    host::prepare (*other, c.secondRate, largestOf (c.secondBlocks));
    auto expected = hostBuffer (c.layout, after);
    next = 0;
    renderScheduled (*other, expected, fixedBlocks (largestOf (c.secondBlocks)), next);
    other->releaseResources();

    for (const auto* audio : { &first, &second })
    {
        const auto found = inspect (*audio, c.layout.outputs);
        EXPECT_TRUE (found.clean()) << found;
    }

    std::string firstDifference;
    EXPECT_EQ (countDifferences (second, expected, c.layout.outputs, firstDifference), 0) << firstDifference;
    EXPECT_GT (second.getMagnitude (0, 0, second.getNumSamples()), 0.1f);
}

INSTANTIATE_TEST_SUITE_P (
    MidStream,
    BundleStressReprepare,
    testing::Values (
        ReprepareCase { "StereoUpFrom48kTo96k", stereoToStereo, 48000.0, fixedBlocks (512), 96000.0, fixedBlocks (64), false },
        ReprepareCase { "MonoToStereoDownFrom192kTo22k", monoToStereo, 192000.0, fixedBlocks (largestBlock), 22050.0, fixedBlocks (7), false },
        ReprepareCase { "MonoUpFrom22kTo192k", monoToMono, 22050.0, fixedBlocks (1), 192000.0, fixedBlocks (511), false },
        ReprepareCase { "StereoChangingBlocks96kTo44k", stereoToStereo, 96000.0, changingBlocks(), 44100.0, changingBlocks(), false },
        ReprepareCase { "StereoDeactivated44kTo88k", stereoToStereo, 44100.0, fixedBlocks (511), 88200.0, changingBlocks(), true },
        ReprepareCase { "MonoToStereoDeactivatedSameRate", monoToStereo, 48000.0, fixedBlocks (64), 48000.0, fixedBlocks (64), true }),
    [] (const testing::TestParamInfo<ReprepareCase>& info) { return std::string (info.param.name); });

//==============================================================================
// Subnormal input counts as zero inside the callback. Subnormal floats, then a loud burst,
// then subnormal floats again give the same output, bit for bit, as the same burst between
// stretches of exact silence; before the burst that output is exact silence. On the clean
// end of the path with Feel at 0 no curve has a bias that would swallow a tiny input, and
// with every level control up a subnormal that reached the chain would come out amplified.
class BundleStressSubnormalInput : public testing::TestWithParam<Layout> {};

TEST_P (BundleStressSubnormalInput, IsTakenAsSilence)
{
    const auto& layout = GetParam();
    const double rate = 48000.0;
    const std::vector<Setting> settings { { "input", 24.0 }, { "boost", 10.0 }, { "gain", 1.0 }, { "volume", 12.0 } };
    const auto lead = (int) (0.3 * rate);
    const auto burst = hostileSignal (layout.inputs, rate, 0.2, 1.0);

    juce::AudioBuffer<float> silent (layout.inputs, lead + burst.getNumSamples());
    silent.clear();
    const auto loudEnd = lead + (int) std::lround (0.2 * rate);

    for (int channel = 0; channel < layout.inputs; ++channel)
        silent.copyFrom (channel, lead, burst, channel, 0, burst.getNumSamples());

    auto subnormal = silent;
    juce::Random random (0xde0);

    for (int channel = 0; channel < layout.inputs; ++channel)
        for (int i = 0; i < subnormal.getNumSamples(); ++i)
        {
            if (i >= lead && i < loudEnd)
                continue;

            // From the smallest subnormal up to just below the smallest normal float, either sign.
            const auto value = FLT_TRUE_MIN + random.nextFloat() * (FLT_MIN - FLT_TRUE_MIN);
            subnormal.setSample (channel, i, random.nextBool() ? value : -value);
        }

    ASSERT_EQ (std::fpclassify (subnormal.getSample (0, 0)), FP_SUBNORMAL);
    ASSERT_EQ (std::fpclassify (subnormal.getSample (0, loudEnd)), FP_SUBNORMAL);

    const auto lengths = fixedBlocks (256);
    const auto fromSilence = renderFresh (layout, rate, settings, lengths, silent);
    const auto fromSubnormals = renderFresh (layout, rate, settings, lengths, subnormal);

    const auto found = inspect (fromSubnormals, layout.outputs);
    EXPECT_TRUE (found.clean()) << found;
    EXPECT_EQ (lastNonZero (juce::AudioBuffer<float> (const_cast<float* const*> (fromSubnormals.getArrayOfReadPointers()),
                                                      fromSubnormals.getNumChannels(), 0, lead),
                            layout.outputs),
               -1)
        << "output before the burst";
    std::string firstDifference;
    EXPECT_EQ (countDifferences (fromSubnormals, fromSilence, layout.outputs, firstDifference), 0) << firstDifference;
}

INSTANTIATE_TEST_SUITE_P (EveryLayout, BundleStressSubnormalInput, testing::ValuesIn (acceptedLayouts),
                          [] (const testing::TestParamInfo<Layout>& info) { return std::string (info.param.name); });

//==============================================================================
// Instances share nothing that changes: alive at the same time, called in turn or on threads
// of their own, each makes the same of the same input.
TEST (BundleStressInstances, TwoInstancesCalledInTurnAgree)
{
    const double rate = 96000.0;
    const std::vector<Setting> settings { { "gain", 9.5 }, { "feel", 10.0 }, { "gate", 4.0 } };
    const auto input = hostileSignal (2, rate, 0.3, 0.3);
    const auto lengthsA = changingBlocks();
    const auto lengthsB = fixedBlocks (100);

    const auto a = activeInstance (stereoToStereo, rate, largestBlock, settings);
    const auto b = activeInstance (stereoToStereo, rate, largestBlock, settings);
    ASSERT_NE (a, nullptr);
    ASSERT_NE (b, nullptr);
    auto audioA = hostBuffer (stereoToStereo, input), audioB = hostBuffer (stereoToStereo, input);

    // One block of A, then one of B, and so on, while either has samples left.
    const auto n = input.getNumSamples();
    std::size_t nextA = 0;

    for (int atA = 0, atB = 0; atA < n || atB < n;)
    {
        if (atA < n)
        {
            const auto lengthA = std::min (lengthsA[nextA++ % lengthsA.size()], n - atA);
            auto blockA = section (audioA, atA, lengthA);
            processOneBlock (*a, blockA, Call::process);
            atA += lengthA;
        }

        if (atB < n)
        {
            const auto lengthB = std::min (lengthsB[0], n - atB);
            auto blockB = section (audioB, atB, lengthB);
            processOneBlock (*b, blockB, Call::process);
            atB += lengthB;
        }
    }

    std::string firstDifference;
    EXPECT_EQ (countDifferences (audioA, audioB, 2, firstDifference), 0) << firstDifference;
    const auto found = inspect (audioA, 2);
    EXPECT_TRUE (found.clean()) << found;
    EXPECT_GT (found.peak, 0.1f) << "the amplifier did not drive its output";
}

TEST (BundleStressInstances, InstancesOnThreadsOfTheirOwnAgree)
{
    constexpr int numInstances = 4;
    const double rate = 48000.0;
    const std::vector<Setting> settings { { "gain", 10.0 }, { "feel", 10.0 }, { "gate", 5.0 } };
    const auto input = hostileSignal (2, rate, 0.5, 0.5);

    // Loaded and activated on the message thread, as a host does; processed each on its own
    // audio thread, all at once.
    std::vector<std::unique_ptr<juce::AudioPluginInstance>> instances;
    std::vector<juce::AudioBuffer<float>> audio;

    for (int i = 0; i < numInstances; ++i)
    {
        instances.push_back (activeInstance (stereoToStereo, rate, 256, settings));
        ASSERT_NE (instances.back(), nullptr);
        audio.push_back (hostBuffer (stereoToStereo, input));
    }

    std::atomic<int> waiting { numInstances };
    std::vector<std::thread> threads;

    for (int i = 0; i < numInstances; ++i)
        threads.emplace_back ([&, i]
        {
            waiting.fetch_sub (1);

            while (waiting.load() > 0)
                std::this_thread::yield();

            std::size_t next = 0;
            renderScheduled (*instances[(size_t) i], audio[(size_t) i], fixedBlocks (256), next);
        });

    for (auto& thread : threads)
        thread.join();

    const auto alone = renderFresh (stereoToStereo, rate, settings, fixedBlocks (256), input);

    for (int i = 0; i < numInstances; ++i)
    {
        std::string firstDifference;
        EXPECT_EQ (countDifferences (audio[(size_t) i], alone, 2, firstDifference), 0) << "instance " << i << ": " << firstDifference;
        instances[(size_t) i]->releaseResources();
    }

    const auto found = inspect (alone, 2);
    EXPECT_TRUE (found.clean()) << found;
}

} // namespace
