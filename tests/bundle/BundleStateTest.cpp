// The state a host keeps for the component: the processor's own block, then the VST3
// client's "JUCEPrivateData" trailer holding the bypass switch. It must bring bypass and
// every control back in a fresh instance of the bundle.

#include "BundleTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace facts = ondrelix::facts;
namespace host = ondrelix::host;
using namespace ondrelix::bundletest;

namespace
{

const std::vector<Setting> movedControls {
    { "input", -3.5 }, { "boost", 1.25 }, { "gain", 7.3 }, { "character", 2.0 }, { "focus", -40.0 },
    { "feel", 9.99 }, { "bass", 0.0 }, { "mid", 10.0 }, { "treble", 6.66 }, { "gate", 3.0 }, { "volume", -6.0 },
};

std::uint32_t readLE32 (const std::uint8_t* p)
{
    return std::uint32_t (p[0]) | (std::uint32_t (p[1]) << 8) | (std::uint32_t (p[2]) << 16) | (std::uint32_t (p[3]) << 24);
}

std::uint64_t readLE64 (const std::uint8_t* p)
{
    return std::uint64_t (readLE32 (p)) | (std::uint64_t (readLE32 (p + 4)) << 32);
}

struct ChunkParts
{
    juce::MemoryBlock processorBlock;
    juce::ValueTree privateData;
    std::string problem; // empty when the layout is as expected
};

// Processor block: "VC2!", text length N, N bytes of text, a zero byte. Trailer: eight zero
// bytes, a binary value tree, its size as a 64-bit number, the 15 bytes "JUCEPrivateData".
ChunkParts split (const juce::MemoryBlock& chunk)
{
    ChunkParts parts;
    const auto* bytes = static_cast<const std::uint8_t*> (chunk.getData());
    const auto size = chunk.getSize();
    const std::string marker = "JUCEPrivateData";

    if (size < 9 || std::memcmp (bytes, "VC2!", 4) != 0)
        return { {}, {}, "no XML-in-binary block at the start" };

    const auto blockSize = std::size_t (readLE32 (bytes + 4)) + 9;

    if (blockSize + 8 + 8 + marker.size() > size)
        return { {}, {}, "no room for the trailer" };

    parts.processorBlock.replaceAll (bytes, blockSize);

    if (bytes[blockSize - 1] != 0)
        parts.problem = "the processor's text does not end with a zero byte";

    for (std::size_t i = blockSize; i < blockSize + 8; ++i)
        if (bytes[i] != 0)
            parts.problem = "the trailer does not open with eight zero bytes";

    if (std::memcmp (bytes + size - marker.size(), marker.data(), marker.size()) != 0)
        return { {}, {}, "the chunk does not end with JUCEPrivateData" };

    const auto treeSize = readLE64 (bytes + size - marker.size() - 8);
    const auto treeStart = blockSize + 8;

    if (treeStart + treeSize + 8 + marker.size() != size)
        parts.problem = "the trailer's size field does not match its tree";

    parts.privateData = juce::ValueTree::readFromData (bytes + treeStart, (std::size_t) treeSize);
    return parts;
}

TEST (BundleState, ChunkIsTheProcessorsBlockFollowedByTheBypassTrailer)
{
    for (const bool bypassed : { true, false })
    {
        SCOPED_TRACE (bypassed ? "bypassed" : "not bypassed");
        const auto plugin = loadPlugin();
        ASSERT_NE (plugin, nullptr);
        applySettings (*plugin, movedControls);
        plugin->getBypassParameter()->setValueNotifyingHost (bypassed ? 1.0f : 0.0f);

        const auto parts = split (componentChunk (*plugin));
        ASSERT_TRUE (parts.problem.empty()) << parts.problem;

        EXPECT_EQ (parts.privateData.getType().toString(), "JUCEPrivateData");
        ASSERT_TRUE (parts.privateData.hasProperty ("Bypass"));
        EXPECT_EQ ((bool) parts.privateData.getProperty ("Bypass"), bypassed);

        // The processor's block is exactly what the in-process processor writes for the same controls.
        const auto inProcess = makeInProcess();
        applySettings (*inProcess, movedControls);
        juce::MemoryBlock expected;
        inProcess->getStateInformation (expected);
        EXPECT_EQ (parts.processorBlock, expected)
            << "bundle: " << parts.processorBlock.toString() << "\nin-process: " << expected.toString();
    }
}

TEST (BundleState, ProcessorBlockHoldsTheControlValues)
{
    const auto plugin = loadPlugin();
    ASSERT_NE (plugin, nullptr);
    applySettings (*plugin, movedControls);
    const auto values = savedValues (componentChunk (*plugin));
    ASSERT_EQ (values.size(), (size_t) facts::numParameters);

    // Each value is the single-precision float of the control, snapped to its step, written
    // as the double of that float: exact for these whole and half numbers, and within a float's
    // rounding of the decimal for the others.
    for (const auto& [id, value] : movedControls)
    {
        ASSERT_EQ (values.count (id), 1u) << id;
        const auto saved = values.at (id).getDoubleValue();
        EXPECT_EQ (saved, (double) (float) saved) << id << " saved as " << values.at (id) << " is not a float";

        if (value == (double) (float) value && std::floor (value * 4.0) == value * 4.0)
            EXPECT_EQ (saved, value) << id << " saved as " << values.at (id);
        else
            EXPECT_NEAR (saved, value, 2.0e-6) << id << " saved as " << values.at (id);
    }

    // The text of a value that is not a whole number shows the float's rounding.
    EXPECT_EQ (values.at ("gain"), "7.299999713897705");
    EXPECT_EQ (values.at ("input"), "-3.5");
    EXPECT_EQ (values.at ("volume"), "-6.0");
}

TEST (BundleState, RoundTripsBypassAndControlsThroughAFreshInstance)
{
    for (const bool bypassed : { true, false })
    {
        SCOPED_TRACE (bypassed ? "bypassed" : "not bypassed");
        const auto source = loadPlugin();
        ASSERT_NE (source, nullptr);
        applySettings (*source, movedControls);
        source->getBypassParameter()->setValueNotifyingHost (bypassed ? 1.0f : 0.0f);

        juce::MemoryBlock hostState;
        source->getStateInformation (hostState);
        const auto sourceChunk = componentChunk (*source);

        const auto restored = loadPlugin();
        ASSERT_NE (restored, nullptr);
        ASSERT_EQ (restored->getBypassParameter()->getValue(), 0.0f);
        restored->setStateInformation (hostState.getData(), (int) hostState.getSize());

        EXPECT_EQ (restored->getBypassParameter()->getValue(), bypassed ? 1.0f : 0.0f);

        for (int i = 0; i < facts::numParameters; ++i)
            EXPECT_EQ (restored->getParameters()[i]->getValue(), source->getParameters()[i]->getValue())
                << facts::parameterTable[i].id;

        // Saving again gives the same bytes.
        EXPECT_EQ (componentChunk (*restored), sourceChunk);

        // And the restored instance behaves as the source: bypassed, the input passes; not
        // bypassed, the same amplifier as the in-process processor with these controls.
        const auto input = testSignal (2, 24000, 48000.0);
        auto audio = input;
        host::prepare (*restored, 48000.0, 512);
        host::renderInBlocks (*restored, audio, 512);
        restored->releaseResources();

        auto expected = input;

        if (! bypassed)
        {
            const auto inProcess = makeInProcess();
            applySettings (*inProcess, movedControls);
            host::prepare (*inProcess, 48000.0, 512);
            host::renderInBlocks (*inProcess, expected, 512);
        }

        std::string firstDifference;
        EXPECT_EQ (countDifferences (audio, expected, 2, firstDifference), 0) << firstDifference;
    }
}

TEST (BundleState, ForeignChunkChangesNothing)
{
    const auto plugin = loadPlugin();
    ASSERT_NE (plugin, nullptr);
    applySettings (*plugin, movedControls);
    const auto before = componentChunk (*plugin);

    // A host state whose component chunk is another plug-in's XML block.
    juce::MemoryBlock foreignBlock;
    juce::AudioProcessor::copyXmlToBinary (juce::XmlElement ("SomeOtherPlugin"), foreignBlock);
    juce::XmlElement hostState ("VST3PluginState");
    hostState.createNewChildElement ("IComponent")->addTextElement (foreignBlock.toBase64Encoding());
    juce::MemoryBlock hostBlock;
    juce::AudioProcessor::copyXmlToBinary (hostState, hostBlock);

    plugin->setStateInformation (hostBlock.getData(), (int) hostBlock.getSize());
    EXPECT_EQ (componentChunk (*plugin), before);
}

} // namespace
