/*
 * Tests how the processor saves and restores its state block. The block is an 8-byte header (magic
 * and a little-endian text length), then XML text with one PARAM element per control, then a zero
 * byte. The exact default bytes are pinned first, followed by the rules of a restore: values are
 * snapped, clamped or defaulted; a later duplicate wins; missing and foreign elements are kept;
 * the root tag is matched without regard to case. Malformed, oversized or hostile blocks must
 * leave unchanged everything observe gathers (saved bytes, normalised values, program index), and
 * must be handled within a time bound. A seeded random search then requires every block that
 * changes anything to be a clean load whose save reloads to the same values.
 */
#include "ProcessorTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

using namespace ondrelix;
using namespace ondrelix::plugintest;
using namespace std::string_literals;

namespace
{

// A processor that has restored nothing, every control at its default: the magic, the text
// length 409 (0x199) little-endian, the single-line XML with the elements in ID order, and
// the closing zero byte.
const std::string defaultBlock =
    "VC2!" "\x99" "\x01" "\x00" "\x00"
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?> "
    "<VeskOndrelix>"
    "<PARAM id=\"bass\" value=\"5.0\"/>"
    "<PARAM id=\"boost\" value=\"0.0\"/>"
    "<PARAM id=\"character\" value=\"5.0\"/>"
    "<PARAM id=\"feel\" value=\"0.0\"/>"
    "<PARAM id=\"focus\" value=\"0.0\"/>"
    "<PARAM id=\"gain\" value=\"5.0\"/>"
    "<PARAM id=\"gate\" value=\"0.0\"/>"
    "<PARAM id=\"input\" value=\"0.0\"/>"
    "<PARAM id=\"mid\" value=\"5.0\"/>"
    "<PARAM id=\"treble\" value=\"5.0\"/>"
    "<PARAM id=\"volume\" value=\"0.0\"/>"
    "</VeskOndrelix>"
    "\x00"s;

// The id and value are inserted without escaping, so callers can also pass texts that are not
// numbers or not well formed.
std::string paramElement (const std::string& id, const std::string& value)
{
    return "<PARAM id=\"" + id + "\" value=\"" + value + "\"/>";
}

// attributes is pasted right after the root name, so it must start with a space; e.g.
// blockWithRoot ("R", "", " a=\"1\"") gives the declaration followed by <R a="1"></R>.
std::string blockWithRoot (const std::string& root, const std::string& children, const std::string& attributes = {})
{
    return stateBlock (xmlDeclaration + "<" + root + attributes + ">" + children + "</" + root + ">");
}

std::string blockOf (const std::string& children)
{
    return blockWithRoot ("VeskOndrelix", children);
}

// A block naming all eleven, with gain set to the given text.
std::string fullBlockWithGain (const std::string& gainText)
{
    std::string children;
    for (const auto& row : controlTable)
    {
        const std::string id = row.id;
        // std::to_string prints six decimals, so the other ten elements carry texts such as
        // "5.000000" rather than the "5.0" form a save writes.
        children += paramElement (id, id == "gain" ? gainText : std::to_string (row.defaultValue));
    }
    return blockOf (children);
}

void setLengthField (std::string& block, std::uint32_t length)
{
    // Bytes 4 to 7 are overwritten least significant first, the layout stateBlock writes; e.g. 409
    // gives 0x99, 0x01, 0x00, 0x00. The block must already hold at least 8 bytes.
    for (int i = 0; i < 4; ++i)
        block[static_cast<std::size_t> (4 + i)] = static_cast<char> ((length >> (8 * i)) & 0xffu);
}

// The values are normalised and in host order. They are compared exactly, so two processors agree
// only if every parameter landed on the same float.
std::vector<float> normalisedValues (juce::AudioProcessor& processor)
{
    std::vector<float> values;
    for (auto* parameter : processor.getParameters())
        values.push_back (parameter->getValue());
    return values;
}

// Every byte outside printable ASCII is written as \xNN, so failure messages can show binary
// blocks on one line.
std::string printable (const std::string& bytes)
{
    std::string out;
    for (unsigned char c : bytes)
    {
        if (c >= 32 && c < 127)
        {
            out += static_cast<char> (c);
        }
        else
        {
            char escaped[8];
            std::snprintf (escaped, sizeof escaped, "\\x%02x", c);
            out += escaped;
        }
    }
    return out;
}

// Everything a restore could change: the saved bytes, every parameter and the program index.
struct Observed
{
    std::string block;
    std::vector<float> values;
    int program;

    // A difference in any saved byte, including a restored text kept verbatim, counts as a change
    // even when no value moved.
    bool operator== (const Observed& other) const
    {
        return block == other.block && values == other.values && program == other.program;
    }
};

Observed observe (OndrelixProcessor& processor)
{
    return { saveState (processor), normalisedValues (processor), processor.getCurrentProgram() };
}

// A processor away from every default, on program 5.
void prepareNonDefault (OndrelixProcessor& processor)
{
    // The non-default program shows that a refused restore leaves the program index alone. The
    // non-default controls show that it did not reset values to their defaults.
    processor.setCurrentProgram (5);
    setControl (processor, "gain", 6.7f);
    setControl (processor, "gate", 2.5f);
    setControl (processor, "volume", -4.0f);
}

} // namespace

TEST (SavedState, DefaultBlockByteForByte)
{
    // 418 = 4 magic bytes + 4 length bytes + 409 text bytes + 1 closing zero.
    ASSERT_EQ (defaultBlock.size(), 418u);

    OndrelixProcessor processor;
    const auto block = saveState (processor);

    EXPECT_EQ (block.size(), 418u);
    EXPECT_EQ (block, defaultBlock);
    // Rebuilding the block from its own 409 text bytes with stateBlock checks that the length
    // field equals the text size.
    EXPECT_EQ (block, stateBlock (defaultBlock.substr (8, 409))); // the length field is 409
}

TEST (SavedState, SavingChangesNothingAndRepeats)
{
    OndrelixProcessor processor;
    setControl (processor, "gain", 7.3f);

    const auto first = saveState (processor);
    const auto values = normalisedValues (processor);
    const auto second = saveState (processor);

    // Saving twice in a row must give the same bytes, and saving must move no parameter and not
    // the program.
    EXPECT_EQ (first, second);
    EXPECT_EQ (values, normalisedValues (processor));
    EXPECT_EQ (processor.getCurrentProgram(), 0);
}

TEST (SavedState, ValuesAreWrittenAsTheWidenedFloat)
{
    struct Case { const char* id; float control; const char* text; };
    // Values exact in binary, such as -3.5 or 37, appear with one decimal. 7.3f is not exactly
    // 7.3, so the widened float's longer expansion is written.
    const Case cases[] = {
        { "gain",    7.3f,  "7.299999713897705" }, // the float just below 7.3
        { "input",  -3.5f,  "-3.5" },
        { "focus",  37.0f,  "37.0" },
        { "volume", -6.0f,  "-6.0" },
        { "treble", 10.0f,  "10.0" },
    };

    for (const auto& c : cases)
    {
        OndrelixProcessor processor;
        setControl (processor, c.id, c.control);
        const auto block = saveState (processor);
        // substr (8) skips the binary header, so the failure message shows only the text.
        EXPECT_NE (block.find (paramElement (c.id, c.text)), std::string::npos) << block.substr (8);
    }
}

TEST (SavedState, RoundTripIntoANewProcessorGivesTheSameBytes)
{
    OndrelixProcessor original;
    // The awkward floats (7.3, 1.17, -6.1, 9.99) check that each written text reads back as the
    // very same float, so the second save repeats the block byte for byte.
    setControl (original, "gain", 7.3f);
    setControl (original, "input", -3.5f);
    setControl (original, "focus", 37.0f);
    setControl (original, "character", 1.17f);
    setControl (original, "volume", -6.1f);
    setControl (original, "feel", 9.99f);
    const auto block = saveState (original);

    OndrelixProcessor restored;
    restoreState (restored, block);

    EXPECT_EQ (saveState (restored), block);
    EXPECT_EQ (normalisedValues (restored), normalisedValues (original));
    // Beyond the parameter values, the derived snapshot of all 13 slots must match as well.
    EXPECT_TRUE (sameSnapshot (snapshotOf (restored), slotsOf (snapshotOf (original))));
}

TEST (SavedState, RestoredValuesAreSnappedClampedOrDefaulted)
{
    struct Case { const char* what; std::string gainElement; float expected; };
    // Every case starts from gain 8, so a case that left gain alone would fail. The traces: 50 is
    // clamped to the maximum 10, -3 to the minimum 0, 7.333 is snapped down to 7.33, "2.5 x" gives
    // its leading number 2.5, inf is clamped to 10, and a missing value attribute gives the
    // default 5.
    const Case cases[] = {
        { "above the range",  paramElement ("gain", "50"),     10.0f },
        { "below the range",  paramElement ("gain", "-3"),     0.0f },
        { "between steps",    paramElement ("gain", "7.333"),  7.33f },
        { "with a unit",      paramElement ("gain", "2.5 x"),  2.5f },
        { "infinite",         paramElement ("gain", "inf"),    10.0f },
        { "no value",         "<PARAM id=\"gain\"/>",          5.0f },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);

        OndrelixProcessor processor;
        setControl (processor, "gain", 8.0f);
        restoreState (processor, blockOf (c.gainElement));
        // A tolerance is needed because the snapped step is stored as the nearest float to 7.33,
        // not as 7.33 itself.
        EXPECT_NEAR (controlValue (processor, "gain"), c.expected, 1e-5f);
    }

    // The stored text after a snap is the step's float.
    OndrelixProcessor processor;
    restoreState (processor, blockOf (paramElement ("gain", "7.333")));
    // 7.33 is not exact in float either, so the stored text is the widened float of the snapped
    // step, not the text that was restored.
    EXPECT_NE (saveState (processor).find (paramElement ("gain", "7.329999923706055")), std::string::npos);
}

TEST (SavedState, ValueThatIsNotANumberKeepsTheCurrentValue)
{
    OndrelixProcessor processor;
    setControl (processor, "gain", 8.0f);
    // The bass element in the same block still loads, so a value that is not a number is skipped
    // on its own and does not stop the restore.
    restoreState (processor, blockOf (paramElement ("gain", "nan") + paramElement ("bass", "2")));

    EXPECT_EQ (controlValue (processor, "gain"), 8.0f);
    EXPECT_EQ (controlValue (processor, "bass"), 2.0f);
    EXPECT_FALSE (std::isnan (snapshotOf (processor).gainControl));
}

TEST (SavedState, LaterDuplicateDecides)
{
    OndrelixProcessor processor;
    // Both elements name gain, and the second one, 4, is the one applied.
    restoreState (processor, blockOf (paramElement ("gain", "2") + paramElement ("gain", "4")));
    EXPECT_EQ (controlValue (processor, "gain"), 4.0f);
}

TEST (SavedState, ParameterMissingFromTheBlockKeepsItsValueAndIsSavedWithIt)
{
    OndrelixProcessor processor;
    setControl (processor, "gate", 3.0f);

    std::string children;
    for (const auto& row : controlTable)
        if (std::string (row.id) != "gate")
            children += paramElement (row.id, "1");

    restoreState (processor, blockOf (children));

    // gate was absent from the block, so it keeps the 3 from setControl rather than falling back
    // to its default of 0.
    EXPECT_EQ (controlValue (processor, "gate"), 3.0f);
    EXPECT_EQ (controlValue (processor, "gain"), 1.0f);

    // The missing element comes last, with the value the parameter kept.
    const auto block = saveState (processor);
    // The restored block had no gate element, so the save appends one after the restored elements,
    // just before the closing tag.
    const auto expectedTail = paramElement ("gate", "3.0") + "</VeskOndrelix>"s + '\0';
    ASSERT_GE (block.size(), expectedTail.size());
    EXPECT_EQ (block.substr (block.size() - expectedTail.size()), expectedTail);

    // So a project saved right after the restore brings Gate back.
    OndrelixProcessor reopened;
    restoreState (reopened, block);
    EXPECT_EQ (controlValue (reopened, "gate"), 3.0f);
    EXPECT_EQ (saveState (reopened), block);
}

TEST (SavedState, BlockNamingNoParameterKeepsEveryValue)
{
    OndrelixProcessor processor;
    setControl (processor, "mid", 2.0f);
    const auto before = normalisedValues (processor);

    // The root carries an attribute the processor does not use, and it has no children.
    restoreState (processor, blockWithRoot ("VeskOndrelix", "", " origin=\"elsewhere\""));

    EXPECT_EQ (normalisedValues (processor), before);

    // The tree now holds the restored root and one element per parameter, in ID order.
    const auto block = saveState (processor);
    // The save keeps the restored root with its attribute and adds all eleven elements sorted by
    // ID, with mid at the 2.0 set before the restore.
    const std::string expectedText = xmlDeclaration + "<VeskOndrelix origin=\"elsewhere\">"
        + paramElement ("bass", "5.0") + paramElement ("boost", "0.0") + paramElement ("character", "5.0")
        + paramElement ("feel", "0.0") + paramElement ("focus", "0.0") + paramElement ("gain", "5.0")
        + paramElement ("gate", "0.0") + paramElement ("input", "0.0") + paramElement ("mid", "2.0")
        + paramElement ("treble", "5.0") + paramElement ("volume", "0.0") + "</VeskOndrelix>";
    EXPECT_EQ (block, stateBlock (expectedText));
}

TEST (SavedState, UnknownElementsAndAttributesSurviveARoundTrip)
{
    // An unknown PARAM id and an unknown element with an escaped ampersand. Both must come back in
    // place and with the escape intact, ahead of the known elements.
    const std::string foreign = paramElement ("presence", "1.5") + "<NOTE text=\"hi &amp; bye\"/>";
    std::string children;
    for (const auto& row : controlTable)
        children += paramElement (row.id, std::string (row.id) == "gain" ? "6.0" : std::to_string (row.defaultValue));

    OndrelixProcessor processor;
    restoreState (processor, blockWithRoot ("VeskOndrelix", foreign + children, " version=\"2\""));
    EXPECT_EQ (controlValue (processor, "gain"), 6.0f);

    const auto block = saveState (processor);
    // The foreign elements must still directly follow the root start tag, which keeps its version
    // attribute.
    EXPECT_NE (block.find ("<VeskOndrelix version=\"2\">" + foreign), std::string::npos) << block.substr (8);

    OndrelixProcessor again;
    restoreState (again, block);
    EXPECT_EQ (saveState (again), block);
}

TEST (SavedState, RestoredTextOfAnUnchangedValueIsKept)
{
    std::string children;
    // Each value is written as "5" or "0", not the "5.0" form a save produces, so the test can
    // tell whether the restored text was kept.
    for (const auto& row : controlTable)
        children += paramElement (row.id, row.defaultValue == 5.0f ? "5" : "0");

    OndrelixProcessor processor;
    restoreState (processor, blockOf (children));

    const auto block = saveState (processor);
    // The values did not change, so each restored text is written back verbatim and the save
    // reproduces the restored block exactly.
    EXPECT_EQ (block, blockOf (children));

    // Until the parameter moves.
    setControl (processor, "gain", 6.0f);
    // Moving gain replaces its text with the saved form, "6.0".
    EXPECT_NE (saveState (processor).find (paramElement ("gain", "6.0")), std::string::npos);
}

TEST (SavedState, RootTagIsComparedIgnoringCase)
{
    OndrelixProcessor processor;
    restoreState (processor, blockWithRoot ("veskondrelix", paramElement ("gain", "2.0")));
    EXPECT_EQ (controlValue (processor, "gain"), 2.0f);

    // Written back as restored ...
    const auto block = saveState (processor);
    // 39 is the declaration's length with its trailing space, and 14 is the length of the
    // lower-case root start tag. The root name keeps the case it was restored with.
    EXPECT_EQ (block.substr (8, 39 + 14), xmlDeclaration + "<veskondrelix>");
    // 16 is the 15 bytes of the lower-case closing tag plus the closing zero byte.
    EXPECT_EQ (block.substr (block.size() - 16), "</veskondrelix>"s + '\0');

    // ... and the usual spelling still loads.
    restoreState (processor, blockOf (paramElement ("gain", "3.0")));
    EXPECT_EQ (controlValue (processor, "gain"), 3.0f);

    // Another plug-in's state does not.
    restoreState (processor, blockWithRoot ("OtherPlugin", paramElement ("gain", "9.0")));
    // A root that matches in no case is refused, so gain stays at the 3.0 from the previous
    // restore.
    EXPECT_EQ (controlValue (processor, "gain"), 3.0f);
}

TEST (SavedState, MalformedBlocksAreIgnored)
{
    // Each malformed case below is derived from this valid block, so any case that loaded would
    // show gain at 2.0.
    const auto good = fullBlockWithGain ("2.0");
    // Skipping the 8 header bytes and dropping the final zero leaves size() - 9 bytes of text.
    const std::string goodText = good.substr (8, good.size() - 9);
    std::vector<std::pair<std::string, std::string>> cases;

    // Prefixes of 0 to 8 bytes reach at most the end of the header, so none of them holds any
    // text.
    for (std::size_t n = 0; n <= 8; ++n)
        cases.emplace_back ("first " + std::to_string (n) + " bytes", good.substr (0, n));

    auto reordered = good;
    reordered.replace (0, 4, "!2CV");
    cases.emplace_back ("magic reversed", reordered);

    auto swapped = good;
    swapped.replace (0, 4, "CV2!");
    cases.emplace_back ("magic bytes swapped", swapped);

    auto zeroLength = good;
    setLengthField (zeroLength, 0);
    cases.emplace_back ("length 0", zeroLength);

    auto topBit = good;
    // The low bits still equal the true text size; only bit 31 is added, which makes the value
    // negative when read as a signed 32-bit length.
    setLengthField (topBit, 0x80000000u | static_cast<std::uint32_t> (goodText.size()));
    cases.emplace_back ("length with its top bit set", topBit);

    auto allOnes = good;
    setLengthField (allOnes, 0xffffffffu);
    cases.emplace_back ("length -1", allOnes);

    auto zeroAt8 = good;
    // Byte 8 is the first byte of the text.
    zeroAt8[8] = '\0';
    cases.emplace_back ("byte 8 zero", zeroAt8);

    // Each cut ends the text partway into the gain element. stateBlock writes a correct length for
    // the shorter text, so only the XML is at fault.
    for (const std::string cut : { "<PARAM id=\"ga", "<PARAM id=\"gain\" value=\"2.", "<PARAM id=\"gain\" value=\"2.0\"/" })
    {
        const auto at = goodText.find (cut);
        ASSERT_NE (at, std::string::npos);
        cases.emplace_back ("text cut inside an element", stateBlock (goodText.substr (0, at + cut.size())));
    }
    cases.emplace_back ("text cut before the closing tag",
                        stateBlock (goodText.substr (0, goodText.size() - std::string ("</VeskOndrelix>").size())));

    cases.emplace_back ("declaration only", stateBlock (xmlDeclaration));
    cases.emplace_back ("not XML", stateBlock ("gain=2"));
    cases.emplace_back ("another root", blockWithRoot ("OtherPlugin", paramElement ("gain", "2.0")));
    // A root name that merely ends with the right name must not match.
    cases.emplace_back ("root tag prefixed", blockWithRoot ("XVeskOndrelix", paramElement ("gain", "2.0")));
    // Not well-formed: read first-wins but written back last-wins, it would not survive a save.
    cases.emplace_back ("an attribute given twice",
                        blockOf ("<PARAM id=\"gain\" value=\"2.0\" value=\"9.0\"/>"));
    // Texts on which the framework's reader runs past the end, never returns, or accepts an
    // element it would then save in a form that cannot be read back.
    cases.emplace_back ("invalid UTF-8 lead byte at the end", stateBlock (xmlDeclaration + "<VeskOndrelix>\xff"));
    cases.emplace_back ("processing instruction then text in the root",
                        stateBlock (xmlDeclaration + "<VeskOndrelix><?x?>k"));
    cases.emplace_back ("processing instruction between the elements",
                        blockOf (paramElement ("gain", "2.0") + "<?x?>" + paramElement ("mid", "3.0")));
    cases.emplace_back ("overlong UTF-8 element name",
                        blockOf (paramElement ("gain", "2.0") + "<\xc0\xb2 d=\"1\"/>"));
    cases.emplace_back ("UTF-16 surrogate encoded in UTF-8",
                        blockOf (paramElement ("gain", "2.0") + "<X note=\"\xed\xa0\x80\"/>"));
    cases.emplace_back ("code point above U+10FFFF",
                        blockOf (paramElement ("gain", "2.0") + "<X note=\"\xf4\x90\x80\x80\"/>"));

    // Each case gets a fresh processor away from its defaults. A partial load, a reset to defaults
    // or a program change would all show in observe.
    for (const auto& [what, bytes] : cases)
    {
        SCOPED_TRACE (what);

        OndrelixProcessor processor;
        prepareNonDefault (processor);
        const auto before = observe (processor);

        restoreState (processor, bytes);
        EXPECT_TRUE (observe (processor) == before);
    }

    OndrelixProcessor processor;
    prepareNonDefault (processor);
    const auto before = observe (processor);
    // A null pointer with size 0 is passed directly, because restoreState always passes a string's
    // data pointer.
    processor.setStateInformation (nullptr, 0);
    EXPECT_TRUE (observe (processor) == before);

    // The good block itself does load.
    restoreState (processor, good);
    EXPECT_EQ (controlValue (processor, "gain"), 2.0f);
}

namespace
{

// A restore and the save after it, whatever the block holds, take this long at most on a
// developer machine; the sanitizer builds run several times slower.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr double restoreBoundMs = 500.0;
#elif defined(__has_feature)
 #if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// Clang reports sanitizers through __has_feature rather than the macros checked above.
constexpr double restoreBoundMs = 500.0;
 #else
constexpr double restoreBoundMs = 50.0;
 #endif
#else
// Compilers with neither way of detecting a sanitizer get the plain bound.
constexpr double restoreBoundMs = 50.0;
#endif

// Restores the block and saves again, three times, and returns the shortest time both took:
// a busy machine may hold any one attempt up, but not what the restore costs.
double timedRestoreAndSave (OndrelixProcessor& processor, const std::string& block)
{
    // The start value is far above any bound, so the first attempt always replaces it.
    double shortest = 1.0e9;

    for (int attempt = 0; attempt < 3; ++attempt)
    {
        const auto start = std::chrono::steady_clock::now();
        restoreState (processor, block);
        // The saved bytes are discarded; only the time counts, because a restored tree is also
        // written back on the next save.
        saveState (processor);
        const auto ms = std::chrono::duration<double, std::milli> (std::chrono::steady_clock::now() - start).count();
        shortest = std::min (shortest, ms);
    }

    return shortest;
}

std::string repeated (const std::string& piece, std::size_t count)
{
    std::string out;
    out.reserve (piece.size() * count);
    for (std::size_t i = 0; i < count; ++i)
        out += piece;
    return out;
}

std::string nested (std::size_t depth)
{
    // Depth levels of <X> inside one another, all closed; nested (3) gives <X><X><X></X></X></X>.
    return repeated ("<X>", depth) + repeated ("</X>", depth);
}

std::string distinctAttributes (std::size_t count)
{
    // Each attribute is named from its index and has an empty value. Each adds 6 bytes for i below
    // 10 (" a0=\"\"") and 7 bytes up to 99.
    std::string out;
    for (std::size_t i = 0; i < count; ++i)
        out += " a" + std::to_string (i) + "=\"\"";
    return out;
}

// Foreign children filling about `bytes`, each element's tag and attribute names used once in
// the whole document: the framework keeps every such name in a shared sorted pool.
std::string distinctNamesFilling (std::size_t bytes)
{
    // Element i is <Ei bi=""/>, so each element adds two names used nowhere else; the first, <E0
    // b0=""/>, is 11 bytes. The loop stops once the size reaches bytes, so the result may pass it
    // by one element.
    std::string out;
    for (std::size_t i = 0; out.size() < bytes; ++i)
        out += "<E" + std::to_string (i) + " b" + std::to_string (i) + "=\"\"/>";
    return out;
}

} // namespace

TEST (SavedState, BlocksBeyondTheBoundsAreRefusedQuickly)
{
    // Skipping the header, the declaration and the root start tag leaves the eleven PARAM elements
    // followed by the closing tag and the zero byte.
    const auto params = fullBlockWithGain ("2.0").substr (8 + xmlDeclaration.size() + std::string ("<VeskOndrelix>").size());
    // Cutting at the closing tag leaves only the eleven elements, which the cases embed in other
    // roots.
    const auto children = params.substr (0, params.find ("</VeskOndrelix>"));

    // Three cases break a bound outright. The oversized block is padded so that the block with an
    // empty t attribute, plus the x filler, totals 32769 bytes; the other two are 40,000 levels
    // and 100,000 root attributes. The rest stay under 32 KiB but exceed a depth or attribute
    // count (65 levels is 64 nested elements plus the root), or contain document types, entities,
    // stray ampersands, a broken reference or an unterminated comment.
    const std::vector<std::pair<std::string, std::string>> cases {
        // Sizes: ours are under 1 KB.
        { "a block of 32 KiB and one byte", blockOf (children + "<N t=\"" + std::string (32768 + 1 - blockOf (children + "<N t=\"\"/>").size(), 'x') + "\"/>") },
        { "40,000 nested elements", blockOf (children + nested (40000)) },
        { "100,000 distinct attributes on the root",
          blockWithRoot ("VeskOndrelix", children, distinctAttributes (100000)) },
        // Inside the size bound.
        { "65 levels of elements", blockOf (children + nested (64)) },
        { "4,000 nested elements", blockOf (children + nested (4000)) },
        { "10,000 unterminated nested elements", stateBlock (xmlDeclaration + "<VeskOndrelix>" + children + repeated ("<X>", 10000)) },
        { "65 attributes on the root", blockWithRoot ("VeskOndrelix", children, distinctAttributes (65)) },
        { "3,000 attributes on one element", blockOf (children + "<N" + distinctAttributes (3000) + "/>") },
        { "a document type with an entity that names itself",
          stateBlock (xmlDeclaration + "<!DOCTYPE VeskOndrelix [<!ENTITY a \"&a;\">]><VeskOndrelix>" + children + "&a;</VeskOndrelix>") },
        { "a document type alone", stateBlock (xmlDeclaration + "<!DOCTYPE VeskOndrelix><VeskOndrelix>" + children + "</VeskOndrelix>") },
        { "an entity that is not predefined", blockOf (children + "<N t=\"&presence;\"/>") },
        { "20,000 bare ampersands", blockOf (children + repeated ("&", 20000)) },
        { "a character reference without its semicolon", blockOf (children + "<N t=\"&#65\"/>") },
        { "an unterminated comment", blockOf (children + "<!-- " + repeated ("-", 100)) },
        { "a less-than sign in an attribute value", blockOf (children + "<N t=\"<N/>\"/>") },
    };

    for (const auto& [what, block] : cases)
    {
        SCOPED_TRACE (what);

        OndrelixProcessor processor;
        prepareNonDefault (processor);
        const auto before = observe (processor);

        // For every block, both the time bound and the unchanged state must hold.
        EXPECT_LT (timedRestoreAndSave (processor, block), restoreBoundMs);
        EXPECT_TRUE (observe (processor) == before);
    }
}

TEST (SavedState, BlocksUpToTheBoundsLoadQuicklyAndSurviveARoundTrip)
{
    const auto params = fullBlockWithGain ("2.0").substr (8 + xmlDeclaration.size() + std::string ("<VeskOndrelix>").size());
    const auto children = params.substr (0, params.find ("</VeskOndrelix>"));
    // room (n) is the bytes left under 32768 after the block of the eleven elements and n bytes of
    // extra markup. room (9) leaves exactly the 9 bytes of <N t=""/> around the x filler, so that
    // block is exactly 32768 bytes.
    const auto room = [&] (std::size_t extraChildren) { return 32768 - blockOf (children).size() - extraChildren; };

    // The depth case uses 63 nested elements under the root, one level below the refused 65. The
    // entity case divides by 5, the length of &amp;. The last case counts 8 bytes per attribute,
    // more than the 6 or 7 each really takes, so the block stays under the bound.
    const std::vector<std::pair<std::string, std::string>> cases {
        { "64 levels of elements", blockOf (children + nested (63)) },
        { "64 attributes on the root", blockWithRoot ("VeskOndrelix", children, distinctAttributes (64)) },
        { "comments, character data and references",
          blockOf ("<!-- saved by hand -->" + children + "<N t=\"&lt;&#65;&#x42;&AMP;&quot;&apos;&gt;\"><![CDATA[<x>]]></N>") },
        { "a block of exactly 32 KiB", blockOf (children + "<N t=\"" + std::string (room (9), 'x') + "\"/>") },
        { "32 KiB of predefined entities in one value",
          blockOf (children + "<N t=\"" + repeated ("&amp;", room (9) / 5) + "\"/>") },
        { "32 KiB of foreign elements with names used once", blockOf (children + distinctNamesFilling (room (0) - 40)) },
        { "32 KiB of foreign elements with 64 attributes each",
          blockOf (children + repeated ("<N" + distinctAttributes (64) + "/>", room (0) / (64 * 8 + 4))) },
    };

    for (const auto& [what, block] : cases)
    {
        SCOPED_TRACE (what);
        // The ASSERT stops a case whose size arithmetic above overshoots the bound, before any
        // timing is done.
        ASSERT_LE (block.size(), 32768u);

        OndrelixProcessor processor;
        EXPECT_LT (timedRestoreAndSave (processor, block), restoreBoundMs);
        EXPECT_EQ (controlValue (processor, "gain"), 2.0f);

        const auto saved = saveState (processor);
        OndrelixProcessor again;
        restoreState (again, saved);
        // The saved form of each large block must itself reload and save to the same bytes.
        EXPECT_EQ (saveState (again), saved);
    }
}

TEST (SavedState, NonAsciiTextInWellFormedUtf8Loads)
{
    // Foreign elements with any valid UTF-8 (two, three and four byte sequences) are kept.
    const auto block = blockOf (paramElement ("gain", "2.0") + "<X note=\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x8e\xb8\"/>");

    OndrelixProcessor processor;
    restoreState (processor, block);
    EXPECT_EQ (controlValue (processor, "gain"), 2.0f);
    // The framework writes characters outside ASCII as character references.
    const auto saved = saveState (processor);
    // The saved note holds one numeric reference per character: three references for the two-,
    // three- and four-byte sequences.
    EXPECT_NE (saved.find ("<X note=\"&#233;&#8364;&#127928;\"/>"), std::string::npos) << printable (saved);
}

TEST (SavedState, LengthFieldLargerThanTheBlockIsCutToTheBytesPresent)
{
    auto block = fullBlockWithGain ("2.0");

    // Both lengths exceed the bytes present, yet the block loads, so the restore reads only the
    // bytes the block actually has.
    for (auto length : { 100000u, 0x7fffffffu })
    {
        setLengthField (block, length);

        OndrelixProcessor processor;
        restoreState (processor, block);
        EXPECT_EQ (controlValue (processor, "gain"), 2.0f) << length;

        // Also without the closing zero byte.
        OndrelixProcessor withoutZero;
        // Without the final zero byte the block still loads, so that byte is not required.
        restoreState (withoutZero, block.substr (0, block.size() - 1));
        EXPECT_EQ (controlValue (withoutZero, "gain"), 2.0f) << length;
    }
}

TEST (SavedState, RandomAndMutatedBlocksEitherLoadCleanlyOrChangeNothing)
{
    // A fixed seed makes every run draw the same 4000 blocks, so a failure repeats with the same
    // iteration number.
    std::mt19937 rng (0x4f6e6472u);
    // Both ends of the range can be drawn.
    auto uniform = [&rng] (int lo, int hi) { return std::uniform_int_distribution<int> (lo, hi) (rng); };

    // Value texts mix valid numbers with out-of-range, non-finite, empty, hexadecimal, padded and
    // comma forms. uniform (0, 16) can pick any of the 17.
    const char* valueTexts[] = { "5.0", "0", "-24", "1e39", "-1e39", "nan", "inf", "-inf", "7.333", "  3",
                                 "0x10", "", "abc", "-0", "99999999999999999999", "1.0e-45", "2,5" };
    // The last four ids differ from real ones by case or a trailing space, or are unknown or
    // empty. uniform (0, 14) can pick any of the 15.
    const char* ids[] = { "input", "boost", "gain", "character", "focus", "feel", "bass", "mid",
                          "treble", "gate", "volume", "Gain", "gain ", "x", "" };

    auto randomValidBlock = [&]
    {
        std::string children;
        // From zero to 14 elements, with ids drawn with repetition, so duplicates and missing
        // controls both occur.
        const int count = uniform (0, 14);
        for (int i = 0; i < count; ++i)
            children += paramElement (ids[uniform (0, 14)], valueTexts[uniform (0, 16)]);
        return blockOf (children);
    };

    auto mutate = [&] (std::string block)
    {
        const int edits = uniform (1, 6);
        for (int e = 0; e < edits && ! block.empty(); ++e)
        {
            // The loop guard keeps the block non-empty, so size() - 1 is never negative.
            const auto at = static_cast<std::size_t> (uniform (0, static_cast<int> (block.size()) - 1));
            switch (uniform (0, 5))
            {
                case 0: block[at] = static_cast<char> (uniform (0, 255)); break;                 // overwrite
                case 1: block[at] = static_cast<char> (block[at] ^ (1 << uniform (0, 7))); break; // flip a bit
                case 2: block.erase (at, static_cast<std::size_t> (uniform (1, 20))); break;        // cut
                // The string has 8 characters, so uniform (0, 7) can pick each of them.
                case 3: block.insert (at, 1, "<>\"/= &;"[uniform (0, 7)]); break;                 // XML syntax
                case 4: block.resize (at); break;                                                  // truncate
                case 5:                                                                            // length
                    // Zero bytes are added first so that bytes 4 to 7 exist before setLengthField
                    // writes them.
                    if (block.size() < 8)
                        block.append (8 - block.size(), '\0');
                    setLengthField (block, static_cast<std::uint32_t> (rng()));
                    break;
            }
        }
        return block;
    };

    auto randomBytes = [&]
    {
        std::string block (static_cast<std::size_t> (uniform (0, 300)), '\0');
        for (auto& c : block)
            c = static_cast<char> (uniform (0, 255));
        // Half of the random blocks of 8 or more bytes get the magic and a small length. Drawn -2
        // and -1 wrap to 0xfffffffe and 0xffffffff.
        if (block.size() >= 8 && uniform (0, 1) == 0)
        {
            block.replace (0, 4, "VC2!");
            setLengthField (block, static_cast<std::uint32_t> (uniform (-2, 400)));
        }
        return block;
    };

    // One processor is kept across all iterations, so a block that loads becomes the starting
    // state for the next.
    OndrelixProcessor processor;
    prepareNonDefault (processor);
    int loads = 0;

    for (int iteration = 0; iteration < 4000; ++iteration)
    {
        std::string block;
        // iteration % 4 rotates through pure random bytes, random valid blocks, mutated random
        // blocks and mutations of the default block.
        switch (iteration % 4)
        {
            case 0: block = randomBytes(); break;
            case 1: block = randomValidBlock(); break;
            case 2: block = mutate (randomValidBlock()); break;
            default: block = mutate (defaultBlock); break;
        }

        const auto before = observe (processor);
        restoreState (processor, block);
        const auto after = observe (processor);

        // An unchanged state is always acceptable; only a change is checked below.
        if (after == before)
            continue;

        // Something changed, so it must have been a clean load of a block of ours.
        SCOPED_TRACE ("iteration " + std::to_string (iteration));
        ++loads;
        // A block that changed anything must have had more than the 8 header bytes and the magic,
        // and it must not have moved the program index.
        ASSERT_GT (block.size(), 8u);
        ASSERT_EQ (block.substr (0, 4), "VC2!");
        ASSERT_EQ (after.program, before.program);

        // Whatever text was restored, every control must be finite and inside its range, and so
        // must every derived snapshot slot.
        for (const auto& row : controlTable)
        {
            const float value = controlValue (processor, row.id);
            ASSERT_TRUE (std::isfinite (value)) << row.id;
            ASSERT_GE (value, row.minimum) << row.id;
            ASSERT_LE (value, row.maximum) << row.id;
        }

        const auto slots = slotsOf (snapshotOf (processor));
        for (double slot : slots)
            ASSERT_TRUE (std::isfinite (slot));

        // What is saved now is itself a block that loads and reproduces every value.
        auto xml = juce::AudioProcessor::getXmlFromBinary (after.block.data(), static_cast<int> (after.block.size()));
        ASSERT_NE (xml, nullptr);
        ASSERT_TRUE (xml->getTagName().equalsIgnoreCase ("VeskOndrelix"));

        OndrelixProcessor reopened;
        restoreState (reopened, after.block);
        // A fresh processor that restores the saved block must arrive at exactly the same
        // normalised values.
        ASSERT_EQ (normalisedValues (reopened), after.values) << "restored: " << printable (block)
                                                               << "\nsaved: " << printable (after.block);
    }

    // The mix reaches both outcomes often enough to mean something.
    EXPECT_GT (loads, 400);
    // Out of 4000 iterations, more than 10% and fewer than 90% must load.
    EXPECT_LT (loads, 3600);
}
