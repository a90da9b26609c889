// Audio through the built bundle, as a host drives it, against the same processor made
// in-process from the plug-in's shared code: the VST3 client must hand the samples over and
// back without touching them, so the two renders are the same floats bit for bit.

#include "BundleTestSupport.h"
#include "WavFiles.h"

#include <gtest/gtest.h>

#include <cmath>

namespace facts = ondrelix::facts;
namespace host = ondrelix::host;
using namespace ondrelix::bundletest;

namespace
{

// Describes one way a host might drive the plug-in: bus layout, block size, rate, an optional
// factory program, and two sets of control values. The second set is applied between the two
// halves of the render.
struct RenderCase
{
    const char* name;
    int inChannels;
    int outChannels;
    int blockSize;
    double sampleRate;
    int program;                    // -1: none selected
    std::vector<Setting> settings;  // before activation
    std::vector<Setting> midway;    // between two blocks, about halfway
};

// Lets the test framework print a case by its name.
std::ostream& operator<< (std::ostream& out, const RenderCase& c) { return out << c.name; }

// The host's sequence: layout, program, controls, activation, blocks, deactivation.
juce::AudioBuffer<float> render (juce::AudioProcessor& processor, const RenderCase& c, const juce::AudioBuffer<float>& input)
{
    // This is EXPECT, not ASSERT, because an ASSERT cannot return from a function that returns a
    // buffer. A refused layout still fails the test.
    EXPECT_TRUE (host::setMainLayout (processor, c.inChannels, c.outChannels));

    // The program comes before the settings, so a case's settings override the values the program
    // wrote.
    if (c.program >= 0)
        processor.setCurrentProgram (c.program);

    applySettings (processor, c.settings);
    // Activation comes after the program and settings, so the first block already runs with them.
    host::prepare (processor, c.sampleRate, c.blockSize);

    if (c.program >= 0)
    {
        // The client's report of the program's controls would undo the settings after the
        // first block; let it pass and set them again (see exchangeParameterChanges).
        host::exchangeParameterChanges (processor);
        applySettings (processor, c.settings);
    }

    const auto numSamples = input.getNumSamples();
    // The buffer has as many channels as the wider side. For mono into stereo that is two
    // channels, with the second cleared, because the processor writes its outputs over its inputs
    // in the same buffer.
    juce::AudioBuffer<float> audio (std::max (c.inChannels, c.outChannels), numSamples);
    audio.clear();

    for (int channel = 0; channel < c.inChannels; ++channel)
        audio.copyFrom (channel, 0, input, channel, 0, numSamples);

    // With midway settings, the split is the largest whole number of blocks not past half. For
    // StereoChangesMidway, 72077 samples halve to 36038, and 75 blocks of 480 make 36000. Without
    // midway settings, the whole buffer is one section.
    const auto split = c.midway.empty() ? numSamples : (numSamples / 2 / c.blockSize) * c.blockSize;
    // Both sections are views over audio's own channel memory, so each renders in place and the
    // result needs no joining.
    juce::AudioBuffer<float> first (audio.getArrayOfWritePointers(), audio.getNumChannels(), 0, split);
    host::renderInBlocks (processor, first, c.blockSize);

    // This is only true with midway settings, because half the length rounded down always falls
    // short of the whole.
    if (split < numSamples)
    {
        applySettings (processor, c.midway);
        juce::AudioBuffer<float> second (audio.getArrayOfWritePointers(), audio.getNumChannels(), split, numSamples - split);
        host::renderInBlocks (processor, second, c.blockSize);
    }

    // Deactivation. The in-process render of the same case then starts from a newly made
    // processor.
    processor.releaseResources();
    return audio;
}

class BundleRender : public testing::TestWithParam<RenderCase> {};

TEST_P (BundleRender, SameSamplesAsTheInProcessProcessor)
{
    const auto& c = GetParam();
    // A length that leaves a short last block.
    const auto numSamples = (int) (1.5 * c.sampleRate) + 77;
    // At 48000 Hz this is 72077 samples: 140 full blocks of 512 and a last block of 397.
    const auto input = testSignal (c.inChannels, numSamples, c.sampleRate);

    // The bundle is loaded at the case's rate and block size, and render then prepares it again
    // with the same values.
    const auto plugin = loadPlugin (c.sampleRate, c.blockSize);
    ASSERT_NE (plugin, nullptr);
    // render copies the input into its own buffer, so the same input serves both renders.
    const auto hosted = render (*plugin, c, input);

    const auto inProcess = makeInProcess();
    ASSERT_NE (inProcess, nullptr);
    const auto reference = render (*inProcess, c, input);

    std::string firstDifference;
    // Requires exact float equality over the output channels only. A mismatch reports the first
    // differing sample.
    EXPECT_EQ (countDifferences (hosted, reference, c.outChannels, firstDifference), 0) << firstDifference;

    // The comparison means something only if the amplifier ran: finite, not silent, not the input.
    EXPECT_TRUE (allFinite (hosted, c.outChannels));

    for (int channel = 0; channel < c.outChannels; ++channel)
    {
        EXPECT_GT (hosted.getMagnitude (channel, 0, numSamples), 1.0e-3f) << "channel " << channel;
        // For mono into stereo, both outputs are compared with the single input channel.
        const auto inputChannel = std::min (channel, c.inChannels - 1);
        EXPECT_FALSE (std::equal (hosted.getReadPointer (channel), hosted.getReadPointer (channel) + numSamples,
                                  input.getReadPointer (inputChannel)))
            << "channel " << channel << " is the input unchanged";
    }

    juce::String error;
    // One file per case, named after it and written from the hosted render.
    const auto file = outputFolder().getChildFile (juce::String ("bundle-") + c.name + ".wav");
    EXPECT_TRUE (host::writeFloatWav (file, hosted, c.outChannels, c.sampleRate, error)) << error;
}

// Case names become test names, so they keep to letters and digits. Block sizes of 333, 480 and 64
// and rates of 44100 and 96000 move the block boundaries and the short last block to different
// places.
INSTANTIATE_TEST_SUITE_P (
    Layouts,
    BundleRender,
    testing::Values (
        RenderCase { "StereoDefaults", 2, 2, 512, 48000.0, -1, {}, {} },
        RenderCase { "StereoEveryControlMoved", 2, 2, 512, 48000.0, -1,
                     { { "input", 3.0 }, { "boost", 2.5 }, { "gain", 8.5 }, { "character", 7.2 }, { "focus", 40.0 },
                       { "feel", 5.0 }, { "bass", 3.0 }, { "mid", 6.5 }, { "treble", 7.0 }, { "gate", 2.0 }, { "volume", -6.0 } },
                     {} },
        RenderCase { "MonoToStereo", 1, 2, 256, 48000.0, -1, { { "gain", 7.0 } }, {} },
        RenderCase { "MonoToMono", 1, 1, 333, 44100.0, -1, { { "gain", 9.5 }, { "focus", -50.0 } }, {} },
        RenderCase { "StereoChangesMidway", 2, 2, 480, 48000.0, -1,
                     { { "gain", 2.0 } }, { { "gain", 9.0 }, { "treble", 8.0 }, { "volume", -3.0 } } },
        RenderCase { "StereoProgramThenVolume", 2, 2, 512, 96000.0, 10, { { "volume", -6.0 } }, {} },
        RenderCase { "StereoProgramMidway", 2, 2, 64, 48000.0, 3, {}, { { "gain", 6.5 } } }),
    [] (const testing::TestParamInfo<RenderCase>& info) { return std::string (info.param.name); });

//==============================================================================
TEST (BundleBypass, MonoToStereoPassesTheInputAndSilencesTheSecondOutput)
{
    // Bypass is switched on before activation, so every block of this render is bypassed.
    const auto plugin = loadPlugin();
    ASSERT_NE (plugin, nullptr);
    ASSERT_TRUE (host::setMainLayout (*plugin, 1, 2));

    auto* bypass = plugin->getBypassParameter();
    ASSERT_NE (bypass, nullptr);
    bypass->setValueNotifyingHost (1.0f);
    host::prepare (*plugin, 48000.0, 512);

    const auto numSamples = 48000 + 100;
    const auto input = testSignal (1, numSamples, 48000.0);
    juce::AudioBuffer<float> audio (2, numSamples);
    audio.copyFrom (0, 0, input, 0, 0, numSamples);
    audio.copyFrom (1, 0, input, 0, 0, numSamples); // must not survive: the second output is silent
    host::renderInBlocks (*plugin, audio, 512);
    plugin->releaseResources();

    std::string firstDifference;
    // The first output must equal the input, sample for sample.
    EXPECT_EQ (countDifferences (audio, input, 1, firstDifference), 0) << firstDifference;

    int nonZero = 0;

    // Counts the nonzero samples on the second output. Any count above zero fails.
    for (int i = 0; i < numSamples; ++i)
        nonZero += audio.getSample (1, i) != 0.0f ? 1 : 0;

    EXPECT_EQ (nonZero, 0) << "samples on the second output";
}

TEST (BundleBypass, ModelNeitherRunsNorResetsWhileBypassed)
{
    // Hosted: A processed, B bypassed, C processed. In-process: A, then C directly. The
    // model resumes after B with the state it had at the end of A.
    const int block = 512;
    // 105 blocks of 512 make 53760 samples. The bypassed stretch starts at sample 20480.
    const int blocksA = 40, blocksB = 25, blocksC = 40;
    const auto input = testSignal (2, (blocksA + blocksB + blocksC) * block, 48000.0);
    const std::vector<Setting> settings { { "gain", 8.0 }, { "feel", 6.0 } };

    // A view over blocks startBlock to startBlock + numBlocks of the given buffer, so rendering a
    // section writes into that buffer.
    auto section = [&] (juce::AudioBuffer<float>& buffer, int startBlock, int numBlocks)
    {
        return juce::AudioBuffer<float> (buffer.getArrayOfWritePointers(), 2, startBlock * block, numBlocks * block);
    };

    const auto plugin = loadPlugin();
    ASSERT_NE (plugin, nullptr);
    applySettings (*plugin, settings);
    host::prepare (*plugin, 48000.0, block);
    // A copy of the input that is rendered into through its three sections.
    auto hosted = input;
    auto hostedA = section (hosted, 0, blocksA);
    auto hostedB = section (hosted, blocksA, blocksB);
    auto hostedC = section (hosted, blocksA + blocksB, blocksC);
    host::renderInBlocks (*plugin, hostedA, block);
    // Bypass changes only between blocks, so each section is wholly processed or wholly bypassed.
    plugin->getBypassParameter()->setValueNotifyingHost (1.0f);
    host::renderInBlocks (*plugin, hostedB, block);
    plugin->getBypassParameter()->setValueNotifyingHost (0.0f);
    host::renderInBlocks (*plugin, hostedC, block);
    plugin->releaseResources();

    const auto inProcess = makeInProcess();
    // The reference gets the same settings and activation, without any bypass.
    applySettings (*inProcess, settings);
    host::prepare (*inProcess, 48000.0, block);
    // Section B of the reference is never rendered and keeps the input, which is what the hosted
    // render must pass through there. One comparison over the whole buffer therefore covers A, B
    // and C.
    auto reference = input;
    auto referenceA = section (reference, 0, blocksA);
    auto referenceC = section (reference, blocksA + blocksB, blocksC);
    host::renderInBlocks (*inProcess, referenceA, block);
    host::renderInBlocks (*inProcess, referenceC, block);

    std::string firstDifference;
    EXPECT_EQ (countDifferences (hosted, reference, 2, firstDifference), 0) << firstDifference;

    // A read-only view of the input's section B. The cast only meets the constructor's non-const
    // pointer type.
    const auto inputB = juce::AudioBuffer<float> (const_cast<float* const*> (input.getArrayOfReadPointers()), 2,
                                                  blocksA * block, blocksB * block);
    // Checked again on its own, so a difference inside B is reported with its own message.
    EXPECT_EQ (countDifferences (hostedB, inputB, 2, firstDifference), 0) << "bypassed section: " << firstDifference;
}

//==============================================================================
TEST (RenderTool, WavThroughTheBundleMatchesTheInProcessProcessor)
{
    // 1.2 s at 48000 Hz is 57600 samples: 115 full blocks of 500 and a last block of 100.
    const double rate = 48000.0;
    const int block = 500;
    const auto input = testSignal (2, (int) (1.2 * rate), rate);
    const auto inFile = outputFolder().getChildFile ("render-tool-in.wav");
    const auto outFile = outputFolder().getChildFile ("render-tool-out.wav");
    // Deleted first, so an output left from an earlier run cannot pass for a new one.
    outFile.deleteFile();

    juce::String error;
    ASSERT_TRUE (host::writeFloatWav (inFile, input, 2, rate, error)) << error;

    int exitCode = 0;
    // Program 10 is given first and then two controls, the order that the in-process reference
    // below repeats.
    const auto output = runRenderTool ({ "--plugin", bundleBinary().getFullPathName(),
                                   "--in", inFile.getFullPathName(), "--out", outFile.getFullPathName(),
                                   "--rate", "48000", "--block", juce::String (block),
                                   "--program", "10", "--param", "gain=7.25", "--param", "volume=-6" },
                                 exitCode);
    // A nonzero exit code fails the test and shows the tool's output.
    ASSERT_EQ (exitCode, 0) << output;

    host::AudioFileContents rendered;
    ASSERT_TRUE (host::readAudioFile (outFile, rendered, error)) << error;
    EXPECT_EQ (rendered.sampleRate, rate);
    ASSERT_EQ (rendered.samples.getNumChannels(), 2);

    const auto inProcess = makeInProcess();
    // The reference repeats the tool's arguments: stereo layout, program 10, the two settings,
    // then activation at the same rate and block size.
    ASSERT_TRUE (host::setMainLayout (*inProcess, 2, 2));
    inProcess->setCurrentProgram (10);
    applySettings (*inProcess, { { "gain", 7.25 }, { "volume", -6.0 } });
    host::prepare (*inProcess, rate, block);
    auto reference = input;
    host::renderInBlocks (*inProcess, reference, block);

    std::string firstDifference;
    EXPECT_EQ (countDifferences (rendered.samples, reference, 2, firstDifference), 0) << firstDifference;
    // The match means something only if the processor produced sound.
    EXPECT_GT (reference.getMagnitude (0, reference.getNumSamples()), 1.0e-3f);
}

TEST (RenderTool, RefusesWhatItCannotDo)
{
    const auto outFile = outputFolder().getChildFile ("render-tool-refused.wav");
    const juce::String bundle = bundleBinary().getFullPathName();

    // Each case is one refusal: an unknown control, program 12 past the last of programs 0 to 11,
    // a setting without a value, no output file, and a bundle path that does not exist.
    const std::vector<juce::StringArray> cases {
        { "--plugin", bundle, "--in-sine", "110", "--out", outFile.getFullPathName(), "--param", "loudness=3" },
        { "--plugin", bundle, "--in-sine", "110", "--out", outFile.getFullPathName(), "--program", "12" },
        { "--plugin", bundle, "--in-sine", "110", "--out", outFile.getFullPathName(), "--param", "gain" },
        { "--plugin", bundle, "--in-sine", "110" },
        { "--plugin", "/nonexistent/Nothing.vst3", "--in-noise", "--out", outFile.getFullPathName() },
    };

    expectRenderToolRefuses (cases, outFile);
}

} // namespace
