// The render tool's automated renders through the built bundle against the same automation
// on the in-process processor: values that a host's automation writes between blocks reach
// the plug-in unchanged, so the two renders are the same floats bit for bit, whatever the
// layout, rate and block sizes. The renders of the battery depend on that, and on the
// automated signal meaning something: the gate, raised by the automation, closes between
// notes and opens on the next one.

#include "BundleTestSupport.h"
#include "ControlAutomation.h"
#include "PluckedNotes.h"
#include "WavFiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace host = ondrelix::host;
using namespace ondrelix::bundletest;

namespace
{

// This is used both for the tool's --seconds and for the expected length, for example 8 × 44100 =
// 352800 samples.
constexpr double renderSeconds = 8.0;  // past the first top of the gate's sweep, at 6 s
// The gate test's windows are placed by this cycle, so it must stay equal to the note-and-gap
// length the plucked input uses.
constexpr double pluckCycleSeconds = 1.4; // note and gap of PluckedNotes.cpp
// The in-process input must have the level the tool uses by default, or the two renders could not
// match bit for bit.
constexpr double peakDb = -12.0;       // the tool's default level

struct AutomatedCase
{
    const char* name;
    double sampleRate;
    int inChannels;
    int outChannels;
    // The sizes are used in turn, block after block, and the list is passed to the tool as
    // --block-cycle.
    std::vector<int> blockSizes;
};

// This lets gtest print a case by its name in failure messages.
std::ostream& operator<< (std::ostream& out, const AutomatedCase& c) { return out << c.name; }

// For example, {512, 1, 17} becomes "512,1,17".
juce::String blockCycleArgument (const std::vector<int>& sizes)
{
    juce::StringArray items;

    for (auto size : sizes)
        items.add (juce::String (size));

    return items.joinIntoString (",");
}

juce::StringArray automatedArguments (const AutomatedCase& c, const juce::File& out)
{
    return { "--plugin", bundleBinary().getFullPathName(), "--out", out.getFullPathName(),
             "--in-plucks", "--seconds", juce::String (renderSeconds), "--in-channels", juce::String (c.inChannels),
             "--out-channels", juce::String (c.outChannels), "--rate", juce::String (c.sampleRate),
             "--block-cycle", blockCycleArgument (c.blockSizes), "--automate" };
}

// What the tool does, on the in-process processor.
juce::AudioBuffer<float> renderInProcess (const AutomatedCase& c, int numSamples)
{
    // The steps follow the tool's order: set the layout, attach the automation, write the values
    // for 0 s, and prepare with the largest size in the cycle so that every block fits.
    const auto processor = makeInProcess();
    EXPECT_TRUE (host::setMainLayout (*processor, c.inChannels, c.outChannels));

    host::ControlAutomation automation;
    juce::String error;
    EXPECT_TRUE (automation.attach (*processor, error)) << error;
    automation.writeAt (0.0);
    host::prepare (*processor, c.sampleRate, *std::max_element (c.blockSizes.begin(), c.blockSizes.end()));

    juce::AudioBuffer<float> input (c.inChannels, numSamples);
    host::fillWithPluckedNotes (input, c.sampleRate, peakDb);
    // The processor works in place, so the buffer has as many channels as the wider side; in mono
    // to stereo, channel 1 starts silent.
    juce::AudioBuffer<float> audio (std::max (c.inChannels, c.outChannels), numSamples);
    audio.clear();

    for (int channel = 0; channel < c.inChannels; ++channel)
        audio.copyFrom (channel, 0, input, channel, 0, numSamples);

    // Before each block, the automation writes the values for that block's first sample in
    // seconds; sample 1024 at 48 kHz gives about 0.0213 s.
    host::renderInBlockCycle (*processor, audio, c.blockSizes,
                              [&] (int firstSample) { automation.writeAt (firstSample / c.sampleRate); });
    processor->releaseResources();
    return audio;
}

double rmsDb (const juce::AudioBuffer<float>& audio, double rate, double fromSeconds, double toSeconds)
{
    const auto first = (int) (fromSeconds * rate);
    // The window end is clipped to the buffer length, and only channel 0 is measured.
    const auto last = std::min ((int) (toSeconds * rate), audio.getNumSamples());
    double sum = 0.0;

    for (int i = first; i < last; ++i)
        sum += (double) audio.getSample (0, i) * audio.getSample (0, i);

    // max(1, ...) keeps an empty window from dividing by zero, and the 1e-30 floor turns silence
    // into -300 dB instead of the log of zero.
    return 10.0 * std::log10 (std::max (sum / std::max (1, last - first), 1.0e-30));
}

class RenderToolAutomation : public testing::TestWithParam<AutomatedCase> {};

TEST_P (RenderToolAutomation, SameSamplesAsTheInProcessProcessor)
{
    const auto& c = GetParam();
    const auto outFile = outputFolder().getChildFile (juce::String ("automated-") + c.name + ".wav");
    outFile.deleteFile();

    int exitCode = 0;
    const auto output = runRenderTool (automatedArguments (c, outFile), exitCode);
    ASSERT_EQ (exitCode, 0) << output;

    host::AudioFileContents rendered;
    juce::String error;
    ASSERT_TRUE (host::readAudioFile (outFile, rendered, error)) << error;
    EXPECT_EQ (rendered.sampleRate, c.sampleRate);
    ASSERT_EQ (rendered.samples.getNumChannels(), c.outChannels);
    // lround gives the exact sample count the tool should write, for example 8 × 96000 = 768000.
    ASSERT_EQ (rendered.samples.getNumSamples(), (int) std::lround (renderSeconds * c.sampleRate));

    const auto reference = renderInProcess (c, rendered.samples.getNumSamples());
    std::string firstDifference;
    EXPECT_EQ (countDifferences (rendered.samples, reference, c.outChannels, firstDifference), 0) << firstDifference;
    EXPECT_TRUE (allFinite (rendered.samples, c.outChannels));
    // A level above 0.1 guards against a silent render trivially matching a silent reference.
    EXPECT_GT (rendered.samples.getMagnitude (0, 0, rendered.samples.getNumSamples()), 0.1f);
}

INSTANTIATE_TEST_SUITE_P (Layouts, RenderToolAutomation, testing::Values (
    AutomatedCase { "mono_to_stereo_44k_fixed", 44100.0, 1, 2, { 512 } },
    AutomatedCase { "stereo_96k_changing", 96000.0, 2, 2, { 512, 1, 17, 480, 2048, 33 } },
    AutomatedCase { "mono_48k_changing", 48000.0, 1, 1, { 64, 333 } }),
    [] (const testing::TestParamInfo<AutomatedCase>& info) { return std::string (info.param.name); });

TEST (RenderToolAutomation, SameArgumentsSameBytes)
{
    // Using the odd block size 7 makes the block boundaries fall at uneven points.
    const AutomatedCase c { "twice", 44100.0, 2, 2, { 256, 7 } };
    const auto first = outputFolder().getChildFile ("automated-twice-1.wav");
    const auto second = outputFolder().getChildFile ("automated-twice-2.wav");

    for (const auto& file : { first, second })
    {
        file.deleteFile();
        int exitCode = 0;
        const auto output = runRenderTool (automatedArguments (c, file), exitCode);
        ASSERT_EQ (exitCode, 0) << output;
    }

    // The two files must match byte for byte, header included.
    EXPECT_TRUE (first.hasIdenticalContentTo (second));
}

TEST (RenderToolAutomation, GateClosesBetweenNotesAndOpensOnTheNext)
{
    // Around 6 s the gate control is near its top: the gaps fall to the gate's floor, and
    // the notes still come through.
    const AutomatedCase c { "gate", 44100.0, 1, 1, { 512 } };
    const auto audio = renderInProcess (c, (int) std::lround (renderSeconds * c.sampleRate));

    for (int note : { 3, 4 })
    {
        // For note 3 the onset is 4.2 s, so the windows are 4.25–4.7 s for the note, 5.35–5.58 s
        // for the gap and 5.65–6.1 s for the next note; note 4 ends at 7.5 s, within the 8 s
        // render.
        const auto onset = note * pluckCycleSeconds;
        const auto noteDb = rmsDb (audio, c.sampleRate, onset + 0.05, onset + 0.5);
        const auto gapDb = rmsDb (audio, c.sampleRate, onset + 1.15, onset + 1.38);
        const auto nextNoteDb = rmsDb (audio, c.sampleRate, onset + pluckCycleSeconds + 0.05, onset + pluckCycleSeconds + 0.5);

        EXPECT_GT (noteDb, -50.0) << "note " << note;
        EXPECT_LT (gapDb, noteDb - 60.0) << "gap after note " << note;
        EXPECT_GT (nextNoteDb, gapDb + 60.0) << "note " << note + 1;
    }
}

TEST (RenderToolAutomation, EveryControlIsAutomated)
{
    const auto processor = makeInProcess();
    const auto& sweeps = host::controlSweeps();

    int controls = 0;

    for (auto* parameter : processor->getParameters())
    {
        // Only parameters with an ID are counted and checked, and any others are ignored.
        if (auto* withId = dynamic_cast<juce::AudioProcessorParameterWithID*> (parameter))
        {
            ++controls;
            EXPECT_TRUE (std::any_of (sweeps.begin(), sweeps.end(),
                                      [&] (const host::ControlSweep& s) { return withId->paramID == s.parameterId; }))
                << withId->paramID;
        }
    }

    // Together with the loop, equal counts mean the sweeps and the parameters with IDs pair off
    // one to one, as long as the IDs are distinct.
    EXPECT_EQ (controls, (int) sweeps.size());

    // Each sweep reaches both ends of its range within one period.
    for (const auto& sweep : sweeps)
    {
        // Starting each extreme past the other end lets the first sampled value set both; this
        // assumes sweep values lie in 0 to 1.
        float lowest = 1.0f, highest = 0.0f;

        // The sweep is sampled every 10 ms across one period.
        for (double t = 0.0; t < sweep.periodSeconds; t += 0.01)
        {
            lowest = std::min (lowest, host::sweepValue (sweep, t));
            highest = std::max (highest, host::sweepValue (sweep, t));
        }

        EXPECT_LT (lowest, 0.005f) << sweep.parameterId;
        EXPECT_GT (highest, 0.995f) << sweep.parameterId;
    }
}

TEST (RenderToolAutomation, RefusesContradictoryOptions)
{
    const auto outFile = outputFolder().getChildFile ("render-tool-automation-refused.wav");
    const juce::String bundle = bundleBinary().getFullPathName();
    const juce::String out = outFile.getFullPathName();

    // Each list combines options the tool must reject, such as automation together with a fixed
    // program or value, a block cycle containing zero, a letter or a fraction, both --block and
    // --block-cycle, or the output file given as the input.
    const std::vector<juce::StringArray> cases {
        { "--plugin", bundle, "--in-plucks", "--out", out, "--automate", "--program", "3" },
        { "--plugin", bundle, "--in-plucks", "--out", out, "--automate", "--param", "gain=3" },
        { "--plugin", bundle, "--in-plucks", "--out", out, "--block-cycle", "512,0" },
        { "--plugin", bundle, "--in-plucks", "--out", out, "--block-cycle", "512,x" },
        { "--plugin", bundle, "--in-plucks", "--out", out, "--block-cycle", "64.5" },
        { "--plugin", bundle, "--in-plucks", "--out", out, "--block", "512", "--block-cycle", "64" },
        { "--plugin", bundle, "--in-plucks", "--out", out, "--in-channels", "3" },
        { "--plugin", bundle, "--in-plucks", "--in-sine", "110", "--out", out },
        { "--plugin", bundle, "--in", out, "--in-channels", "2", "--out", out },
    };

    expectRenderToolRefuses (cases, outFile);
}

} // namespace
