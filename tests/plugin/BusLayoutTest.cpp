/*
 * Checks the processor's audio buses: it starts with one enabled stereo input bus and one stereo
 * output bus, and buses can be neither added nor removed. A single table of cases feeds both the
 * query isBusesLayoutSupported and the real setBusesLayout call, so the answer to the query and
 * the effect of applying a layout are judged against the same verdicts. The table expects mono to
 * mono, stereo to stereo and mono to stereo on the main buses to be accepted and every other
 * listed case to be refused. The last test shows that channel sets compare by which channels they
 * hold.
 */
#include "ProcessorTestSupport.h"

#include <gtest/gtest.h>

#include <string>

using namespace ondrelix::plugintest;
using juce::AudioChannelSet;

namespace
{

// One channel, like mono, but a different set, so these cases show that the processor compares
// whole sets and not just channel counts.
AudioChannelSet leftOnly()
{
    AudioChannelSet set;
    set.addChannel (AudioChannelSet::left);
    return set;
}

// One table row: a label printed on failure, the channel set of each input and output bus in bus
// order with the main bus first, and whether the layout should be accepted.
struct LayoutCase
{
    const char* what;
    std::vector<AudioChannelSet> inputs;
    std::vector<AudioChannelSet> outputs;
    bool accepted;
};

// Adds one bus per listed set, in order. An empty vector therefore gives no bus at all on that
// side, which differs from a disabled set: that still makes a bus, but with zero channels.
juce::AudioProcessor::BusesLayout makeLayout (const LayoutCase& c)
{
    juce::AudioProcessor::BusesLayout layout;

    for (const auto& set : c.inputs)
        layout.inputBuses.add (set);

    for (const auto& set : c.outputs)
        layout.outputBuses.add (set);

    return layout;
}

// The rows are rebuilt on each call, so both table-driven tests read the same rows.
std::vector<LayoutCase> layoutCases()
{
    const auto mono = AudioChannelSet::mono();
    const auto stereo = AudioChannelSet::stereo();
    // Zero channels, so the bus exists but carries nothing, and every case that uses it is
    // expected to be refused.
    const auto empty = AudioChannelSet::disabled();
    // Two unnamed channels: the same count as stereo but a different set, and refused on either
    // side.
    const auto discrete2 = AudioChannelSet::discreteChannels (2);
    const auto surround = AudioChannelSet::create5point1();
    const auto lcr = AudioChannelSet::createLCR();

    return {
        { "mono to mono",                     { mono },      { mono },      true },
        { "stereo to stereo",                 { stereo },    { stereo },    true },
        { "mono to stereo",                   { mono },      { stereo },    true },
        { "stereo to mono",                   { stereo },    { mono },      false },
        { "disabled input, stereo out",       { empty },     { stereo },    false },
        { "disabled input, mono out",         { empty },     { mono },      false },
        { "stereo in, disabled output",       { stereo },    { empty },     false },
        { "mono in, disabled output",         { mono },      { empty },     false },
        { "both disabled",                    { empty },     { empty },     false },
        { "discrete pair in, stereo out",     { discrete2 }, { stereo },    false },
        { "stereo in, discrete pair out",     { stereo },    { discrete2 }, false },
        { "left channel in, mono out",        { leftOnly() },{ mono },      false },
        { "mono in, left channel out",        { mono },      { leftOnly() },false },
        { "mono in, 5.1 out",                 { mono },      { surround },  false },
        { "5.1 in, 5.1 out",                  { surround },  { surround },  false },
        { "stereo in, LCR out",               { stereo },    { lcr },       false },
        { "LCR in, stereo out",               { lcr },       { stereo },    false },
        { "5.1 in, stereo out",               { surround },  { stereo },    false },
        { "no input bus, stereo out",         {},            { stereo },    false },
        { "stereo in, no output bus",         { stereo },    {},            false },
        // Only the main buses count.
        { "extra buses ignored",              { mono, surround }, { stereo, lcr }, true },
    };
}

} // namespace

// After construction there is exactly one bus each way, named Input and Output, stereo and
// enabled, which gives two channels on each side.
TEST (BusLayout, TwoStereoBusesAfterConstruction)
{
    OndrelixProcessor processor;

    ASSERT_EQ (processor.getBusCount (true), 1);
    ASSERT_EQ (processor.getBusCount (false), 1);

    const auto* input = processor.getBus (true, 0);
    const auto* output = processor.getBus (false, 0);
    EXPECT_EQ (input->getName(), juce::String ("Input"));
    EXPECT_EQ (output->getName(), juce::String ("Output"));
    EXPECT_EQ (input->getDefaultLayout(), AudioChannelSet::stereo());
    EXPECT_EQ (output->getDefaultLayout(), AudioChannelSet::stereo());
    EXPECT_TRUE (input->isEnabled());
    EXPECT_TRUE (output->isEnabled());
    EXPECT_TRUE (input->isEnabledByDefault());
    EXPECT_TRUE (output->isEnabledByDefault());
    EXPECT_EQ (processor.getTotalNumInputChannels(), 2);
    EXPECT_EQ (processor.getTotalNumOutputChannels(), 2);

    // No side chain or extra outputs can be added, and the two buses cannot go.
    EXPECT_FALSE (processor.canAddBus (true));
    EXPECT_FALSE (processor.canAddBus (false));
    EXPECT_FALSE (processor.canRemoveBus (true));
    EXPECT_FALSE (processor.canRemoveBus (false));
    // Both calls report failure, and the counts that follow show the refused calls left the bus
    // count at 1 on each side.
    EXPECT_FALSE (processor.addBus (true));
    EXPECT_FALSE (processor.removeBus (false));
    EXPECT_EQ (processor.getBusCount (true), 1);
    EXPECT_EQ (processor.getBusCount (false), 1);
}

// The processor is const here, so these are pure queries. The streamed label names the failing
// case.
TEST (BusLayout, AcceptedAndRefusedLayouts)
{
    const OndrelixProcessor processor;

    for (const auto& c : layoutCases())
        EXPECT_EQ (processor.isBusesLayoutSupported (makeLayout (c)), c.accepted) << c.what;
}

// Each case gets a fresh processor. Rows without exactly one bus on each side are skipped because
// the processor can neither add nor remove buses, so their outcome would turn on the bus count and
// not on the main sets.
TEST (BusLayout, TheProcessorTakesOnlyAcceptedLayouts)
{
    for (const auto& c : layoutCases())
    {
        if (c.inputs.size() != 1 || c.outputs.size() != 1)
            continue;

        SCOPED_TRACE (c.what);

        OndrelixProcessor processor;
        // Taken before the call: a refused layout must leave it unchanged, as the else branch
        // checks.
        const auto before = processor.getBusesLayout();
        const bool applied = processor.setBusesLayout (makeLayout (c));

        EXPECT_EQ (applied, c.accepted);

        if (c.accepted)
        {
            EXPECT_EQ (processor.getChannelLayoutOfBus (true, 0), c.inputs.front());
            EXPECT_EQ (processor.getChannelLayoutOfBus (false, 0), c.outputs.front());
            // With one bus each way, the totals equal the main sets' sizes. For mono to stereo,
            // that is 1 input channel and 2 output channels.
            EXPECT_EQ (processor.getTotalNumInputChannels(), c.inputs.front().size());
            EXPECT_EQ (processor.getTotalNumOutputChannels(), c.outputs.front().size());
        }
        else
        {
            EXPECT_TRUE (processor.getBusesLayout() == before);
        }
    }
}

// The set records which channels it holds, not the order they were added in, so right-then-left
// equals stereo and the layout reads as the accepted mono-to-stereo case.
TEST (BusLayout, ChannelSetsCompareByTheirChannelsNotTheirOrder)
{
    // A stereo set built right channel first is still the stereo set.
    AudioChannelSet rightThenLeft;
    rightThenLeft.addChannel (AudioChannelSet::right);
    rightThenLeft.addChannel (AudioChannelSet::left);

    juce::AudioProcessor::BusesLayout layout;
    layout.inputBuses.add (AudioChannelSet::mono());
    layout.outputBuses.add (rightThenLeft);

    const OndrelixProcessor processor;
    EXPECT_TRUE (processor.isBusesLayoutSupported (layout));
}
