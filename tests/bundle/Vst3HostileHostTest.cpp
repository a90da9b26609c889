// The built module driven by a careless or hostile host, at the VST3 interface: careless
// factory calls (indexes outside the class list, null pointers, unknown identifiers, streams
// that refuse the compatibility answer), damaged and crafted saved states through
// IComponent::setState and the controller's state calls, and broken processing calls,
// non-finite parameter values and non-finite samples. Every case
// must return, in bounded time, with the return code the refusal rules give, leave a refused
// call without effect, and keep the output finite and within +-16.
//
// Builds natively and with MinGW (the same case tables run against the Windows module under
// Wine), on the host in Vst3ModuleHost.h. Usage:
//   Vst3HostileHostTest <module binary or .vst3 folder> <fixture folder> [part of a case name]
// The optional filter runs only the matching cases: a case that crashes a module without the
// guards is then easy to show on its own. With "--write-states <folder>" instead of a filter,
// it writes every state case as an input of the state fuzz target (fuzz/vst3) and runs none.

#include "PluginFacts.h"
#include "SameBits.h"
#include "Vst3ModuleHost.h"
#include "Vst3StateLayout.h"

#include <cctype>
#include <chrono>
#include <cfloat>
#include <cmath>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>

using namespace Steinberg;
using namespace ondrelix::vst3host;
namespace facts = ondrelix::facts;

namespace
{

using Clock = std::chrono::steady_clock;

// Any call must come back within this bound: a hang or a run time that grows faster than the
// input shows as a call far beyond it (the slowest measures about 1 ms, natively and under
// Wine). The sanitizers' checks on every memory access slow the module many times over, so
// that build sets a looser bound (ONDRELIX_CALL_BOUND_MS).
#ifndef ONDRELIX_CALL_BOUND_MS
 #define ONDRELIX_CALL_BOUND_MS 50
#endif
constexpr double callBoundMs = ONDRELIX_CALL_BOUND_MS;

std::string filter;

bool selected (const std::string& name)
{
    return filter.empty() || name.find (filter) != std::string::npos;
}

template <typename Call>
double millisecondsOf (Call&& call)
{
    const auto start = Clock::now();
    call();
    return std::chrono::duration<double, std::milli> (Clock::now() - start).count();
}

void checkTime (double ms, const std::string& what)
{
    check (ms <= callBoundMs, what + " returns in " + std::to_string (ms) + " ms (bound " + std::to_string (callBoundMs) + ")");
}

std::string xmlOf (const Bytes& processorPart)
{
    return std::string (processorPart.begin() + 8, processorPart.end() - 1);
}

const std::string rootOpen = "<VeskOndrelix";
const std::string rootClose = "</VeskOndrelix>";

std::string withRootAttributes (std::string xml, const std::string& attributes)
{
    return xml.insert (xml.find (rootOpen) + rootOpen.size(), attributes);
}

std::string withContent (std::string xml, const std::string& content)
{
    return xml.insert (xml.rfind (rootClose), content);
}

std::string repeated (const std::string& text, int times)
{
    std::string result;
    result.reserve (text.size() * (std::size_t) times);

    for (int i = 0; i < times; ++i)
        result += text;

    return result;
}

std::string numberedAttributes (int count)
{
    std::string result;

    for (int i = 0; i < count; ++i)
        result += " a" + std::to_string (i) + "=\"" + std::to_string (i % 10) + "\"";

    return result;
}

Bytes readFile (const fs::path& path)
{
    std::ifstream file (path, std::ios::binary);
    return Bytes (std::istreambuf_iterator<char> (file), std::istreambuf_iterator<char>());
}

std::string describe (const Bytes& a, const Bytes& b)
{
    if (a == b)
        return "identical";

    std::size_t i = 0;

    while (i < a.size() && i < b.size() && a[i] == b[i])
        ++i;

    return std::to_string (a.size()) + " bytes against " + std::to_string (b.size()) + ", first difference at byte " + std::to_string (i);
}

//==============================================================================
struct KnownStates
{
    Bytes defaultState;  // a fresh instance's component state
    Bytes defaultPart;   // its processor block
    Bytes saved;         // saved by the plug-in with every control moved and bypass on
    Bytes savedPart;
    std::string savedXml;
};

enum class Start { fresh, saved };

struct StateCase
{
    std::string name;
    Start start;
    Bytes bytes;
    tresult result;
    Bytes expected;          // the state afterwards; empty: unchanged
    bool sizeable = true;
    int32 maxBytesPerRead = 0;
};

/** A valid private tree with one field replaced, for the refusal of every other form. */
Bytes treeWith (const std::string& type, const Bytes& properties, const Bytes& children)
{
    Bytes tree;
    append (tree, type, true);
    append (tree, properties);
    append (tree, children);
    return tree;
}

Bytes bypassProperty (const std::string& name, const Bytes& var)
{
    Bytes bytes;
    append (bytes, name, true);
    append (bytes, var);
    return bytes;
}

Bytes boolVar (bool on) { return Bytes { 1, 1, on ? boolTrueMarker : boolFalseMarker }; }

std::vector<StateCase> stateCases (const KnownStates& known)
{
    std::vector<StateCase> cases;
    const auto& saved = known.saved;
    const auto length = (std::uint64_t) saved.size();
    const auto onePropertyBypass = [] (const Bytes& var)
    {
        Bytes properties = compressedInt (1);
        append (properties, bypassProperty ("Bypass", var));
        return properties;
    };
    const auto savedWithTree = [&] (const Bytes& tree) { return withTrailer (known.savedPart, tree); };
    const auto savedWithXml = [&] (const std::string& xml) { return withTrailer (xmlBlock (xml), bypassTree (true)); };

    // The size field does not fit: not a trailer, the block is refused as a whole.
    Bytes smallest { 0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0 };
    append (smallest, magic);
    cases.push_back ({ "23 bytes: size field 2^32-1 and the magic alone", Start::saved, smallest, kResultFalse, {} });
    cases.push_back ({ "saved state, size field all ones", Start::saved, withSizeField (saved, ~std::uint64_t (0)), kResultFalse, {} });
    cases.push_back ({ "saved state, size field = block length", Start::saved, withSizeField (saved, length), kResultFalse, {} });
    cases.push_back ({ "saved state, size field = block length - 1", Start::saved, withSizeField (saved, length - 1), kResultFalse, {} });
    cases.push_back ({ "saved state, size field one more than the tree", Start::saved, withSizeField (saved, sizeField (saved) + 1), kResultFalse, {} });

    // A trailer that fits, with a private tree in any form but the valid one.
    {
        Bytes properties = compressedInt (0x7fffffff);
        append (properties, bypassProperty ("Bypass", boolVar (true)));
        cases.push_back ({ "private tree announcing 2^31-1 properties", Start::saved, savedWithTree (treeWith (magic, properties, compressedInt (0))), kResultFalse, {} });
    }
    {
        Bytes var = compressedInt (6);
        var.push_back (arrayMarker);
        append (var, compressedInt (0x7fffffff));
        append (var, boolVar (true));
        cases.push_back ({ "private tree with an array announcing 2^31-1 elements", Start::saved, savedWithTree (treeWith (magic, onePropertyBypass (var), compressedInt (0))), kResultFalse, {} });
    }
    {
        Bytes var;

        for (int depth = 0; depth < 50000; ++depth)
        {
            append (var, compressedInt (5));
            var.push_back (arrayMarker);
            append (var, compressedInt (1));
        }

        append (var, boolVar (true));
        cases.push_back ({ "private tree with arrays nested 50,000 deep", Start::saved, savedWithTree (treeWith (magic, onePropertyBypass (var), compressedInt (0))), kResultFalse, {} });
    }
    {
        Bytes children;

        for (int depth = 0; depth < 100000; ++depth)
        {
            append (children, compressedInt (1));
            append (children, "t", true);
            append (children, compressedInt (0));
        }

        append (children, compressedInt (0));
        cases.push_back ({ "private tree with child trees nested 100,000 deep", Start::saved, savedWithTree (treeWith (magic, onePropertyBypass (boolVar (true)), children)), kResultFalse, {} });
    }
    {
        Bytes twoProperties = onePropertyBypass (boolVar (true));
        twoProperties[1] = 2;
        append (twoProperties, bypassProperty ("Other", boolVar (true)));
        Bytes intVar { 1, 2, intMarker, 1 };
        Bytes oneChild = compressedInt (1);
        append (oneChild, treeWith ("Child", compressedInt (0), compressedInt (0)));
        auto trailing = treeWith (magic, onePropertyBypass (boolVar (true)), compressedInt (0));
        trailing.push_back (0);

        const struct { const char* what; Bytes tree; } forms[] = {
            { "another type", treeWith ("JUCEPrivateDatb", onePropertyBypass (boolVar (true)), compressedInt (0)) },
            { "no property", treeWith (magic, compressedInt (0), compressedInt (0)) },
            { "two properties", treeWith (magic, twoProperties, compressedInt (0)) },
            { "another property name", treeWith (magic, [&] { Bytes p = compressedInt (1); append (p, bypassProperty ("Bypasz", boolVar (true))); return p; }(), compressedInt (0)) },
            { "an int for the bypass", treeWith (magic, onePropertyBypass (intVar), compressedInt (0)) },
            { "a child", treeWith (magic, onePropertyBypass (boolVar (true)), oneChild) },
            { "a byte after the tree inside the size", trailing },
        };

        // Starting from bypass on, a tree read leniently would switch it off or keep it; the
        // state must stay the same either way, and the call must say it was refused.
        for (const auto& form : forms)
            cases.push_back ({ std::string ("private tree with ") + form.what, Start::saved, savedWithTree (form.tree), kResultFalse, {} });
    }

    // The processor ignores its part; the valid trailer is still applied (bypass on again).
    const auto& xml = known.savedXml;
    cases.push_back ({ "40,000 nested elements (over the size bound)", Start::saved, savedWithXml (withContent (xml, repeated ("<a>", 40000))), kResultTrue, {} });
    cases.push_back ({ "9,000 nested elements in a small block", Start::saved, savedWithXml (withContent (xml, repeated ("<a>", 9000))), kResultTrue, {} });
    cases.push_back ({ "100 nested closed elements", Start::saved, savedWithXml (withContent (xml, repeated ("<a>", 100) + repeated ("</a>", 100))), kResultTrue, {} });
    cases.push_back ({ "root with 100,000 distinct attributes", Start::saved, savedWithXml (withRootAttributes (xml, numberedAttributes (100000))), kResultTrue, {} });
    cases.push_back ({ "root with 300 distinct attributes in a small block", Start::saved, savedWithXml (withRootAttributes (xml, numberedAttributes (300))), kResultTrue, {} });
    cases.push_back ({ "DOCTYPE with a self-referencing entity", Start::saved,
                       savedWithXml (withContent ("<!DOCTYPE VeskOndrelix [<!ENTITY e \"&e;&e;\">]>" + xml.substr (xml.find (rootOpen)), "<x v=\"&e;\"/>")),
                       kResultTrue, {} });
    cases.push_back ({ "plain DOCTYPE", Start::saved, savedWithXml ("<!DOCTYPE VeskOndrelix>" + xml.substr (xml.find (rootOpen))), kResultTrue, {} });
    cases.push_back ({ "unknown entity reference", Start::saved, savedWithXml (withRootAttributes (xml, " x=\"&nbsp;\"")), kResultTrue, {} });

    {
        const auto refused = withContent ("<!DOCTYPE VeskOndrelix>" + xml.substr (xml.find (rootOpen)), "");
        cases.push_back ({ "refused processor part, valid trailer with bypass off", Start::saved,
                           withTrailer (xmlBlock (refused), bypassTree (false)), kResultTrue, withTrailer (known.savedPart, bypassTree (false)) });
    }

    // Valid states load exactly and save back byte for byte.
    const auto defaultBypassOn = withTrailer (known.defaultPart, bypassTree (true));
    cases.push_back ({ "default component state", Start::saved, known.defaultState, kResultTrue, known.defaultState });
    cases.push_back ({ "default processor block alone", Start::saved, known.defaultPart, kResultTrue, defaultBypassOn });
    cases.push_back ({ "saved state with every control moved and bypass on", Start::fresh, saved, kResultTrue, saved });
    cases.push_back ({ "default state with bypass on", Start::fresh, defaultBypassOn, kResultTrue, defaultBypassOn });
    {
        Bytes noTree = known.savedPart;
        noTree.insert (noTree.end(), 8, 0);
        appendUint64 (noTree, 0);
        append (noTree, magic);
        cases.push_back ({ "size field 0: no private tree", Start::fresh, noTree, kResultTrue, withTrailer (known.savedPart, bypassTree (false)) });
    }
    cases.push_back ({ "saved state, sizeable stream giving 7 bytes per read", Start::fresh, saved, kResultTrue, saved, true, 7 });
    cases.push_back ({ "saved state, plain stream giving 7 bytes per read", Start::fresh, saved, kResultTrue, saved, false, 7 });
    {
        const auto plausible = savedWithXml (withContent (withRootAttributes (xml, " u1=\"1\" u2=\"two\" u3=\"3.5\" u4=\"\" u5=\"a&amp;b\""),
                                                          "<LATER kind=\"unknown\"><DEEPER/></LATER>"));
        cases.push_back ({ "5 unknown root attributes and an unknown child", Start::fresh, plausible, kResultTrue, plausible });
    }

    return cases;
}

bool finiteWithin16 (const StereoBlock& block, int32 frames)
{
    for (const auto& channel : block.output)
        for (int32 i = 0; i < frames; ++i)
            if (! (std::abs (channel[(std::size_t) i]) <= 16.0f))
                return false;

    return true;
}

float cleanSignal (int channel, int64 frame)
{
    constexpr double twoPi = 6.283185307179586;
    const double hz = channel == 0 ? 220.0 : 330.0;
    return (float) (0.25 * std::sin (twoPi * hz * (double) frame / 48000.0));
}

void runStateCase (IPluginFactory& factory, const KnownStates& known, const StateCase& c)
{
    std::cout << "State: " << c.name << " (" << c.bytes.size() << " bytes)\n";
    Instance instance (factory);

    if (! check (instance.valid(), "instance created"))
        return;

    if (c.start == Start::saved)
        check (instance.setState (known.saved) == kResultTrue, "the saved state loads first");

    const auto before = instance.state();
    tresult result = kInternalError;
    checkTime (millisecondsOf ([&] { result = instance.setState (c.bytes, c.sizeable, c.maxBytesPerRead); }), "setState");
    checkEqual (result, c.result, "setState result");

    Bytes after;
    checkTime (millisecondsOf ([&] { after = instance.state(); }), "getState");
    const auto& expected = c.expected.empty() ? before : c.expected;
    check (after == expected, std::string (c.expected.empty() ? "state unchanged: " : "state as expected: ") + describe (after, expected));

    // The controller's calls take the same bytes: no crash, no hang, nothing of the component's
    // state changed.
    MemoryStream forController (c.bytes);
    checkTime (millisecondsOf ([&] { instance.controller->setComponentState (&forController); }), "controller setComponentState");
    forController.position = 0;
    checkTime (millisecondsOf ([&] { instance.controller->setState (&forController); }), "controller setState");
    check (instance.state() == after, "component state unchanged by the controller's calls");

    if (! check (instance.start (48000.0, 256), "processing starts"))
        return;

    StereoBlock block (256);
    block.fillInput (cleanSignal);
    check (instance.processor->process (block.reset (256)) == kResultTrue && finiteWithin16 (block, 256), "a block processes to finite output within +-16");
    instance.stop();
}

//==============================================================================
// Processing. A refused call must change nothing: a subject instance that gets it and a
// reference that does not, fed the same clean signal, must then agree bit for bit.
constexpr double rate = 48000.0;
constexpr int32 blockSize = 512;
constexpr int32 secondBlocks = (int32) (rate / blockSize) + 1;
constexpr float sentinel = 1234.5f;

struct Rig
{
    explicit Rig (IPluginFactory& factory, int32 capacity = blockSize) : instance (factory), block (capacity) {}

    /** The next clean block; false when the call fails or the output is bad. */
    bool clean (int32 frames = blockSize)
    {
        block.fillInput ([this] (int c, int64 i) { return cleanSignal (c, frame + i); });
        const auto result = instance.processor->process (block.reset (frames));
        frame += frames;
        block.changes.queues.clear();
        return result == kResultTrue && finiteWithin16 (block, frames);
    }

    Instance instance;
    StereoBlock block;
    int64 frame = 0;
};

bool sameOutput (const Rig& a, const Rig& b, int32 frames)
{
    for (std::size_t c = 0; c < 2; ++c)
        if (! ondrelix::bits::same (a.block.output[c].data(), b.block.output[c].data(), (std::size_t) frames))
            return false;

    return true;
}

/** One second and a bit of clean blocks into both: all accepted, all finite within +-16 and
    every block bit-identical. */
void checkLockstep (Rig& subject, Rig& reference, const std::string& what)
{
    bool accepted = true, identical = true;

    for (int32 b = 0; b < secondBlocks + 8; ++b)
    {
        accepted = subject.clean() && reference.clean() && accepted;
        identical = identical && sameOutput (subject, reference, blockSize);
    }

    check (accepted, what + ": clean blocks accepted, output finite within +-16");
    check (identical, what + ": output bit-identical to an instance that never got the call");
    check (subject.instance.state() == reference.instance.state(), what + ": state identical to that instance's");
}

bool buffersUntouched (const StereoBlock& block, int64 firstFrame)
{
    for (int c = 0; c < 2; ++c)
        for (std::size_t i = 0; i < block.output[c].size(); ++i)
            if (block.output[c][i] != sentinel || block.input[c][i] != cleanSignal (c, firstFrame + (int64) i))
                return false;

    return true;
}

struct ProcessCase
{
    std::string name;
    std::function<void (Vst::ProcessData&)> bend;
};

void runRefusedProcess (IPluginFactory& factory, const ProcessCase& c, int32 setupMaximum = blockSize)
{
    std::cout << "Process: " << c.name << "\n";
    Rig subject (factory), reference (factory);

    if (! check (subject.instance.start (rate, setupMaximum) && reference.instance.start (rate, setupMaximum), "both start"))
        return;

    auto& block = subject.block;
    block.fillInput ([&] (int ch, int64 i) { return cleanSignal (ch, subject.frame + i); });
    block.fillOutput (sentinel);
    auto& data = block.reset (blockSize);
    c.bend (data);
    tresult result = kInternalError;
    checkTime (millisecondsOf ([&] { result = subject.instance.processor->process (data); }), "process");
    checkEqual (result, kResultFalse, "process result");
    check (buffersUntouched (block, subject.frame), "input and output buffers untouched");
    checkLockstep (subject, reference, "afterwards");
    subject.instance.stop();
    reference.instance.stop();
}

struct SetupCase
{
    std::string name;
    double sampleRate;
    int32 maxSamples;
    int32 sampleSize;
};

void runRefusedSetup (IPluginFactory& factory, const SetupCase& c)
{
    std::cout << "Setup: " << c.name << "\n";
    Rig subject (factory), reference (factory);

    if (! check (subject.instance.start (rate, blockSize) && reference.instance.start (rate, blockSize), "both start"))
        return;

    for (auto* rig : { &subject, &reference })
        rig->clean();

    // Refused while active and while inactive; the reference goes through the same
    // deactivation, which resets both alike.
    auto setup = Instance::processSetup (c.sampleRate, c.maxSamples, c.sampleSize);
    tresult active = kInternalError, inactive = kInternalError;
    checkTime (millisecondsOf ([&] { active = subject.instance.processor->setupProcessing (setup); }), "setupProcessing while active");
    checkEqual (active, kResultFalse, "result while active");

    for (auto* rig : { &subject, &reference })
    {
        rig->instance.processor->setProcessing (false);
        rig->instance.component->setActive (false);
    }

    setup = Instance::processSetup (c.sampleRate, c.maxSamples, c.sampleSize);
    checkTime (millisecondsOf ([&] { inactive = subject.instance.processor->setupProcessing (setup); }), "setupProcessing while inactive");
    checkEqual (inactive, kResultFalse, "result while inactive");

    for (auto* rig : { &subject, &reference })
    {
        rig->instance.component->setActive (true);
        rig->instance.processor->setProcessing (true);
    }

    checkLockstep (subject, reference, "afterwards");
}

//==============================================================================
// Parameter values. A NaN leaves the parameter as it was; +-inf and values outside 0..1 act as
// the nearest end of the range. So a subject given the bad value and a reference given what it
// must amount to (nothing, or the clamped value) must agree bit for bit from then on.
using Points = std::vector<std::pair<int32, Vst::ParamValue>>;

struct NamedId
{
    std::string name;
    Vst::ParamID id;
};

std::vector<NamedId> hostParameters()
{
    std::vector<NamedId> ids;

    for (const auto& row : facts::parameterTable)
        ids.push_back ({ row.name, facts::vst3ParamId (row.id) });

    ids.push_back ({ "Bypass", facts::bypassParamId });
    ids.push_back ({ "Program", facts::programParamId });
    return ids;
}

struct BadValue
{
    std::string name;
    Points subject;
    Points reference;
};

std::vector<BadValue> badValues()
{
    constexpr auto nan = std::numeric_limits<double>::quiet_NaN();
    constexpr auto inf = std::numeric_limits<double>::infinity();

    return {
        { "NaN", { { 0, nan } }, {} },
        { "NaN as the last of two points", { { 0, 0.9 }, { 100, nan } }, {} },
        { "+inf", { { 0, inf } }, { { 0, 1.0 } } },
        { "-inf", { { 0, -inf } }, { { 0, 0.0 } } },
        { "2", { { 0, 2.0 } }, { { 0, 1.0 } } },
        { "-1", { { 0, -1.0 } }, { { 0, 0.0 } } },
    };
}

void runParameterChange (IPluginFactory& factory, const NamedId& parameter, const BadValue& value)
{
    std::cout << "Parameter change in process(): " << parameter.name << " " << value.name << "\n";
    Rig subject (factory), reference (factory);

    if (! check (subject.instance.start (rate, blockSize) && reference.instance.start (rate, blockSize), "both start"))
        return;

    // The first block of a fresh instance carries the change.
    subject.block.changes.add (parameter.id, value.subject);

    if (! value.reference.empty())
        reference.block.changes.add (parameter.id, value.reference);

    check (subject.clean() && reference.clean(), "process accepts the block, output finite within +-16");
    check (sameOutput (subject, reference, blockSize), "the block is bit-identical to the reference's");
    checkLockstep (subject, reference, "afterwards");
}

void runControllerValue (IPluginFactory& factory, const NamedId& parameter, const BadValue& value)
{
    std::cout << "Controller setParamNormalized: " << parameter.name << " " << value.name << "\n";
    Rig subject (factory), reference (factory);

    if (! check (subject.instance.start (rate, blockSize) && reference.instance.start (rate, blockSize), "both start"))
        return;

    // Moved first, so that "as it was" is not the default.
    for (auto* rig : { &subject, &reference })
        rig->instance.controller->setParamNormalized (parameter.id, 0.25);

    checkTime (millisecondsOf ([&] { subject.instance.controller->setParamNormalized (parameter.id, value.subject.back().second); }), "setParamNormalized");

    if (! value.reference.empty())
        reference.instance.controller->setParamNormalized (parameter.id, value.reference.back().second);

    const auto reported = subject.instance.controller->getParamNormalized (parameter.id);
    check (reported >= 0.0 && reported <= 1.0, "getParamNormalized reports " + std::to_string (reported) + ", inside 0..1");
    checkEqual (reported, reference.instance.controller->getParamNormalized (parameter.id), "getParamNormalized matches the reference");
    checkLockstep (subject, reference, "afterwards");
}

//==============================================================================
// Samples. Non-finite input and samples beyond +-1000 are replaced before the chain (NaN by 0,
// the rest clamped), so the subject must match, bit for bit, a reference fed the replaced
// block. And after one second of clean input its level must be back to that of an instance
// that only ever had clean input.
constexpr float sampleBound = 1000.0f;

struct BadSamples
{
    std::string name;
    std::function<float (int channel, int32 frame, float clean)> bad;
};

float replaced (float x)
{
    return std::isnan (x) ? 0.0f : std::min (sampleBound, std::max (-sampleBound, x));
}

double rms (const std::vector<float>& samples)
{
    double sum = 0.0;

    for (const auto x : samples)
        sum += (double) x * (double) x;

    return std::sqrt (sum / (double) std::max<std::size_t> (1, samples.size()));
}

// "Back to normal" over a quarter second starting one second after the bad block: the level
// within 0.5 dB, and every sample within 1e-4 (-80 dBFS) of an instance that only ever had
// clean input. The guarded module measures at most 1.2e-7 there (the chain's state has
// decayed to float rounding); the margin is for builds that round differently (exact math,
// MinGW), while a chain still carrying the bad block would be off by far more.
constexpr int32 windowBlocks = 24;
constexpr double recoveryToleranceDb = 0.5;
constexpr double recoveryToleranceSample = 1.0e-4;

void runBadSamples (IPluginFactory& factory, const BadSamples& c)
{
    std::cout << "Samples: " << c.name << "\n";
    Rig subject (factory), replacedReference (factory), cleanReference (factory);
    Rig* rigs[] = { &subject, &replacedReference, &cleanReference };

    for (auto* rig : rigs)
        if (! check (rig->instance.start (rate, blockSize), "starts"))
            return;

    bool finite = true, identical = true;

    for (auto* rig : rigs)
        finite = rig->clean() && finite;

    // The bad block.
    for (auto* rig : rigs)
        rig->block.fillInput ([&] (int ch, int64 i) { return cleanSignal (ch, rig->frame + i); });

    subject.block.fillInput ([&] (int ch, int64 i) { return c.bad (ch, (int32) i, cleanSignal (ch, subject.frame + i)); });
    replacedReference.block.fillInput ([&] (int ch, int64 i) { return replaced (c.bad (ch, (int32) i, cleanSignal (ch, subject.frame + i))); });
    tresult result = kInternalError;
    checkTime (millisecondsOf ([&] { result = subject.instance.processor->process (subject.block.reset (blockSize)); }), "process");
    checkEqual (result, kResultTrue, "process result");
    finite = finiteWithin16 (subject.block, blockSize) && finite;

    for (auto* rig : { &replacedReference, &cleanReference })
        rig->instance.processor->process (rig->block.reset (blockSize));

    identical = sameOutput (subject, replacedReference, blockSize);

    for (auto* rig : rigs)
        rig->frame += blockSize;

    std::vector<float> subjectWindow, cleanWindow;

    for (int32 b = 0; b < secondBlocks + windowBlocks; ++b)
    {
        for (auto* rig : rigs)
            finite = rig->clean() && finite;

        identical = identical && sameOutput (subject, replacedReference, blockSize);

        if (b >= secondBlocks)
            for (std::size_t ch = 0; ch < 2; ++ch)
            {
                subjectWindow.insert (subjectWindow.end(), subject.block.output[ch].begin(), subject.block.output[ch].end());
                cleanWindow.insert (cleanWindow.end(), cleanReference.block.output[ch].begin(), cleanReference.block.output[ch].end());
            }
    }

    check (finite, "every block accepted, output finite within +-16");
    check (identical, "output bit-identical to an instance fed the replaced samples");
    const auto db = 20.0 * std::log10 (rms (subjectWindow) / rms (cleanWindow));
    double largest = 0.0;

    for (std::size_t i = 0; i < subjectWindow.size(); ++i)
        largest = std::max (largest, std::abs ((double) subjectWindow[i] - (double) cleanWindow[i]));

    std::ostringstream text;
    text << "level one second later " << db << " dB from an instance fed only clean input (largest sample difference " << largest << ")";
    check (std::abs (db) <= recoveryToleranceDb && largest <= recoveryToleranceSample, text.str());
}

void parameterAndSampleCases (IPluginFactory& factory)
{
    for (const auto& parameter : hostParameters())
        for (const auto& value : badValues())
        {
            if (selected ("process() " + parameter.name + " " + value.name))
                runParameterChange (factory, parameter, value);

            if (value.subject.size() == 1 && selected ("controller " + parameter.name + " " + value.name))
                runControllerValue (factory, parameter, value);
        }

    constexpr auto nan = std::numeric_limits<float>::quiet_NaN();
    constexpr auto inf = std::numeric_limits<float>::infinity();
    const auto at = [] (int channel, int32 frame, float value)
    {
        return [=] (int ch, int32 i, float clean) { return ch == channel && i == frame ? value : clean; };
    };
    const auto whole = [] (float value) { return [=] (int, int32, float) { return value; }; };

    const BadSamples samples[] = {
        { "one NaN", at (0, 100, nan) },
        { "one +inf", at (1, 100, inf) },
        { "one -inf", at (0, 7, -inf) },
        { "one 1e6", at (0, 300, 1.0e6f) },
        { "one -5000", at (1, 300, -5000.0f) },
        { "a block of NaN", whole (nan) },
        { "a block of +FLT_MAX", whole (FLT_MAX) },
        { "a block of -FLT_MAX", whole (-FLT_MAX) },
        { "a block alternating +-FLT_MAX", [] (int, int32 i, float) { return i % 2 == 0 ? FLT_MAX : -FLT_MAX; } },
        { "a block of +-inf and NaN", [=] (int ch, int32 i, float) { return (i + ch) % 3 == 0 ? inf : (i + ch) % 3 == 1 ? -inf : nan; } },
    };

    for (const auto& c : samples)
        if (selected (c.name))
            runBadSamples (factory, c);
}

void processingCases (IPluginFactory& factory)
{
    constexpr auto nan = std::numeric_limits<double>::quiet_NaN();
    constexpr auto inf = std::numeric_limits<double>::infinity();
    constexpr auto int32Max = std::numeric_limits<int32>::max();
    constexpr auto int32Min = std::numeric_limits<int32>::min();

    const SetupCase setups[] = {
        { "sample rate 0", 0.0, blockSize, Vst::kSample32 },
        { "sample rate NaN", nan, blockSize, Vst::kSample32 },
        { "sample rate +inf", inf, blockSize, Vst::kSample32 },
        { "sample rate -inf", -inf, blockSize, Vst::kSample32 },
        { "sample rate -48000", -48000.0, blockSize, Vst::kSample32 },
        { "sample rate 7999", 7999.0, blockSize, Vst::kSample32 },
        { "sample rate 768001", 768001.0, blockSize, Vst::kSample32 },
        { "sample rate 1e12", 1.0e12, blockSize, Vst::kSample32 },
        { "maximum block 0", rate, 0, Vst::kSample32 },
        { "maximum block -1", rate, -1, Vst::kSample32 },
        { "maximum block -2^31", rate, int32Min, Vst::kSample32 },
        { "maximum block 1,048,577", rate, 1048577, Vst::kSample32 },
        { "maximum block 2^31-1", rate, int32Max, Vst::kSample32 },
        { "64-bit samples", rate, blockSize, Vst::kSample64 },
    };

    for (const auto& c : setups)
        if (selected (c.name))
            runRefusedSetup (factory, c);

    // The ends of the accepted ranges still work.
    const SetupCase accepted[] = {
        { "sample rate 8000", 8000.0, blockSize, Vst::kSample32 },
        { "sample rate 768000", 768000.0, blockSize, Vst::kSample32 },
        { "maximum block 1", rate, 1, Vst::kSample32 },
        { "maximum block 1,048,576", rate, 1048576, Vst::kSample32 },
    };

    for (const auto& c : accepted)
    {
        if (! selected (c.name))
            continue;

        std::cout << "Setup accepted: " << c.name << "\n";
        Rig rig (factory);
        auto setup = Instance::processSetup (c.sampleRate, c.maxSamples, c.sampleSize);
        tresult result = kInternalError;
        checkTime (millisecondsOf ([&] { result = rig.instance.processor->setupProcessing (setup); }), "setupProcessing");
        checkEqual (result, kResultTrue, "result");
        rig.instance.component->setActive (true);
        rig.instance.processor->setProcessing (true);
        const auto frames = std::min (c.maxSamples, blockSize);
        bool sound = true;

        for (int b = 0; b < 8; ++b)
            sound = rig.clean (frames) && sound;

        check (sound, "blocks of " + std::to_string (frames) + " accepted, output finite within +-16");
        rig.instance.stop();
    }

    // The host's buffers hold one block of 512: a length beyond them that the client obeyed
    // would already overflow the client's own buffers, prepared for 512, first.
    const ProcessCase refusals[] = {
        { "numSamples -1", [] (Vst::ProcessData& d) { d.numSamples = -1; } },
        { "numSamples -2^31", [] (Vst::ProcessData& d) { d.numSamples = std::numeric_limits<int32>::min(); } },
        { "numSamples one above the maximum", [] (Vst::ProcessData& d) { d.numSamples = blockSize + 1; } },
        { "numSamples 521 after a maximum of 512", [] (Vst::ProcessData& d) { d.numSamples = 521; } },
        { "numSamples 2^31-1", [] (Vst::ProcessData& d) { d.numSamples = std::numeric_limits<int32>::max(); } },
        { "one input bus, inputs null", [] (Vst::ProcessData& d) { d.inputs = nullptr; } },
        { "one output bus, outputs null", [] (Vst::ProcessData& d) { d.outputs = nullptr; } },
        { "64-bit samples after a 32-bit setup", [] (Vst::ProcessData& d) { d.symbolicSampleSize = Vst::kSample64; } },
    };

    for (const auto& c : refusals)
        if (selected (c.name))
            runRefusedProcess (factory, c);

    // A set-up while active never shrinks what the activation prepared for: the host may still
    // send blocks of that size. A larger maximum grows it. The next activation takes the new
    // maximum as it stands.
    const struct { const char* name; int32 maximum; } whileActive[] = {
        { "smaller maximum while active", 64 },
        { "larger maximum while active", 1024 },
    };

    for (const auto& c : whileActive)
    {
        if (! selected (c.name))
            continue;

        std::cout << "Process: " << c.name << " (" << c.maximum << " after " << blockSize << ")\n";
        constexpr int32 capacity = 2048;
        Rig subject (factory, capacity), reference (factory);

        if (! check (subject.instance.start (rate, blockSize) && reference.instance.start (rate, blockSize), "both start"))
            continue;

        auto setup = Instance::processSetup (rate, c.maximum);
        checkEqual (subject.instance.processor->setupProcessing (setup), kResultTrue, "setupProcessing while active accepted");
        const auto prepared = std::max (c.maximum, blockSize);

        if (c.maximum < blockSize)
        {
            checkLockstep (subject, reference, "blocks of " + std::to_string (blockSize) + " afterwards");
        }
        else
        {
            bool accepted = true;

            for (int b = 0; b < 8; ++b)
                accepted = subject.clean (prepared) && accepted;

            check (accepted, "blocks of " + std::to_string (prepared) + " accepted, output finite within +-16");
        }

        const auto refusedAbove = [&] (int32 maximum, const std::string& when)
        {
            subject.block.fillInput ([&] (int ch, int64 i) { return cleanSignal (ch, subject.frame + i); });
            subject.block.fillOutput (sentinel);
            checkEqual (subject.instance.processor->process (subject.block.reset (maximum + 1)), kResultFalse,
                        "a block of " + std::to_string (maximum + 1) + " refused " + when);
            check (buffersUntouched (subject.block, subject.frame), "input and output buffers untouched");
        };

        refusedAbove (prepared, "while active");

        subject.instance.stop();
        check (subject.instance.component->setActive (true) == kResultOk && subject.instance.processor->setProcessing (true) == kResultOk,
               "activated again");
        refusedAbove (c.maximum, "after the next activation");
        bool accepted = true;

        for (int b = 0; b < 8; ++b)
            accepted = subject.clean (c.maximum) && accepted;

        check (accepted, "blocks of " + std::to_string (c.maximum) + " accepted after it, output finite within +-16");
        subject.instance.stop();
        reference.instance.stop();
    }

    // A call of no samples carries parameter changes alone, with or without buses: the
    // change is taken as if it had come with a block.
    for (const bool buses : { false, true })
    {
        const std::string name = std::string ("parameter flush, ") + (buses ? "with" : "without") + " buses";

        if (! selected (name))
            continue;

        std::cout << "Process: " << name << "\n";
        Rig subject (factory), reference (factory);

        if (! check (subject.instance.start (rate, blockSize) && reference.instance.start (rate, blockSize), "both start"))
            continue;

        const auto gain = facts::vst3ParamId ("gain");
        subject.block.changes.add (gain, { { 0, 0.8 } });
        auto& data = subject.block.reset (0);

        if (! buses)
        {
            data.numInputs = data.numOutputs = 0;
            data.inputs = data.outputs = nullptr;
        }

        checkEqual (subject.instance.processor->process (data), kResultTrue, "process result");
        subject.block.changes.queues.clear();
        reference.block.changes.add (gain, { { 0, 0.8 } });
        check (subject.clean() && reference.clean(), "the next blocks are accepted, output finite within +-16");
        check (sameOutput (subject, reference, blockSize), "output bit-identical to an instance that got the change with the block");
        check (subject.instance.state() == reference.instance.state(), "state identical to that instance's");
    }

    if (selected ("silence flags"))
    {
        std::cout << "Process: silence flags on silent input\n";
        Rig subject (factory), reference (factory);

        if (check (subject.instance.start (rate, blockSize) && reference.instance.start (rate, blockSize), "both start"))
        {
            bool accepted = true, identical = true;

            for (int b = 0; b < 8; ++b)
            {
                for (auto* rig : { &subject, &reference })
                    rig->block.fillInput ([] (int, int64) { return 0.0f; });

                auto& data = subject.block.reset (blockSize);
                subject.block.inputBus.silenceFlags = 3;
                accepted = subject.instance.processor->process (data) == kResultTrue && finiteWithin16 (subject.block, blockSize) && accepted;
                accepted = reference.instance.processor->process (reference.block.reset (blockSize)) == kResultTrue && accepted;
                identical = identical && sameOutput (subject, reference, blockSize);
            }

            check (accepted, "blocks accepted, output finite within +-16");
            check (identical, "output bit-identical to the same silence without the flags");
        }
    }

    if (selected ("before any setupProcessing"))
    {
        std::cout << "Process: before any setupProcessing\n";
        Instance instance (factory);
        StereoBlock block (4096);
        Vst::SpeakerArrangement in = Vst::SpeakerArr::kStereo, out = Vst::SpeakerArr::kStereo;
        instance.processor->setBusArrangements (&in, 1, &out, 1);
        instance.component->setActive (true);
        instance.processor->setProcessing (true);
        block.fillInput (cleanSignal);
        block.fillOutput (sentinel);
        checkEqual (instance.processor->process (block.reset (4096)), kResultFalse, "a block of 4096 refused");
        check (buffersUntouched (block, 0), "input and output buffers untouched");
        instance.stop();
    }
}

//==============================================================================
// The factory as a careless scanner calls it: indexes outside the class list, null pointers,
// identifiers of nothing it makes. Each call is refused with its result code and writes
// nothing: the structures handed over keep a filler pattern, and a result pointer that was
// handed over comes back null.
constexpr unsigned char filler = 0xA5;

template <typename Info>
struct Filled
{
    Filled() { std::memset (static_cast<void*> (&info), filler, sizeof (Info)); }

    bool untouched() const
    {
        const auto* bytes = reinterpret_cast<const unsigned char*> (&info);
        return std::all_of (bytes, bytes + sizeof (Info), [] (unsigned char b) { return b == filler; });
    }

    Info info;
};

struct ClassIds
{
    TUID component {}, controller {}, compatibility {};
};

ClassIds classIdsOf (IPluginFactory& factory)
{
    ClassIds ids;
    classIdAt (factory, 0, ids.component);
    classIdAt (factory, 1, ids.controller);
    classIdAt (factory, 2, ids.compatibility);
    return ids;
}

template <typename Info, typename Call>
void runRefusedInfoCall (const std::string& name, Call&& call)
{
    if (! selected (name))
        return;

    std::cout << "Factory: " << name << "\n";
    Filled<Info> filled;
    tresult result = kInternalError;
    checkTime (millisecondsOf ([&] { result = call (&filled.info); }), "the call");
    checkEqual (result, kInvalidArgument, "result");
    check (filled.untouched(), "nothing written");
}

void factoryCases (IPluginFactory& factory)
{
    auto* factory2 = queryAs<IPluginFactory2> (&factory, IPluginFactory2_iid);
    auto* factory3 = queryAs<IPluginFactory3> (&factory, IPluginFactory3_iid);

    if (! check (factory2 != nullptr && factory3 != nullptr, "the factory offers IPluginFactory2 and IPluginFactory3"))
        return;

    // Before, at and far beyond both ends of the three classes, and where a signed index
    // read as an unsigned one lands.
    constexpr int32 indexes[] = { -1, -2, -1000000, 3, 4, 100, 1 << 30, std::numeric_limits<int32>::max(),
                                  std::numeric_limits<int32>::min() };

    for (const auto index : indexes)
    {
        const auto at = " at index " + std::to_string (index);
        runRefusedInfoCall<PClassInfo> ("getClassInfo" + at, [&] (PClassInfo* info) { return factory.getClassInfo (index, info); });
        runRefusedInfoCall<PClassInfo2> ("getClassInfo2" + at, [&] (PClassInfo2* info) { return factory2->getClassInfo2 (index, info); });
        runRefusedInfoCall<PClassInfoW> ("getClassInfoUnicode" + at, [&] (PClassInfoW* info) { return factory3->getClassInfoUnicode (index, info); });
    }

    for (const int32 index : { 0, 2, 3, -1 })
    {
        const auto at = " with a null info pointer at index " + std::to_string (index);
        runRefusedInfoCall<char> ("getClassInfo" + at, [&] (char*) { return factory.getClassInfo (index, nullptr); });
        runRefusedInfoCall<char> ("getClassInfo2" + at, [&] (char*) { return factory2->getClassInfo2 (index, nullptr); });
        runRefusedInfoCall<char> ("getClassInfoUnicode" + at, [&] (char*) { return factory3->getClassInfoUnicode (index, nullptr); });
    }

    runRefusedInfoCall<char> ("getFactoryInfo with a null info pointer", [&] (char*) { return factory.getFactoryInfo (nullptr); });
    runRefusedInfoCall<char> ("queryInterface with a null result pointer", [&] (char*) { return factory.queryInterface (IPluginFactory_iid, nullptr); });

    // The identifiers are asked for only when a case needs them, so that a filter can show a
    // single call against a module without the guards.
    const auto anySelected = [] (const auto& cases, const std::string& prefix)
    {
        return std::any_of (std::begin (cases), std::end (cases), [&] (const auto& c) { return selected (prefix + c.name); });
    };

    ClassIds ids;
    TUID unknown {};
    std::memset (unknown, 0x5A, sizeof (TUID));
    const TUID zero {};
    const char* none = nullptr;

    const struct { const char* name; const char* cid; const char* iid; bool resultPointer; tresult result; } creations[] = {
        { "null class ID", none, Vst::IComponent_iid, true, kInvalidArgument },
        { "null interface ID", ids.component, none, true, kInvalidArgument },
        { "null result pointer", ids.component, Vst::IComponent_iid, false, kInvalidArgument },
        { "null class ID, interface ID and result pointer", none, none, false, kInvalidArgument },
        { "all-zero interface ID", ids.component, zero, true, kInvalidArgument },
        { "unknown class", unknown, FUnknown_iid, true, kNoInterface },
        { "all-zero class ID", zero, FUnknown_iid, true, kNoInterface },
        { "component for an unknown interface", ids.component, unknown, true, kNoInterface },
        { "compatibility class for IComponent", ids.compatibility, Vst::IComponent_iid, true, kNoInterface },
        { "controller for IPluginCompatibility", ids.controller, IPluginCompatibility_iid, true, kNoInterface },
    };

    if (anySelected (creations, "createInstance with "))
        ids = classIdsOf (factory);

    for (const auto& c : creations)
    {
        const auto name = std::string ("createInstance with ") + c.name;

        if (! selected (name))
            continue;

        std::cout << "Factory: " << name << "\n";
        int stale = 0;
        void* object = &stale; // a host's leftover: must not be taken for an instance
        tresult result = kInternalError;
        checkTime (millisecondsOf ([&] { result = factory.createInstance (c.cid, c.iid, c.resultPointer ? &object : nullptr); }), "the call");
        checkEqual (result, c.result, "result");

        if (c.resultPointer)
            check (object == nullptr, "the result is null");
    }

    // The compatibility object with a stream that is missing, refuses every write or takes
    // one byte at a time: an error, never kResultTrue for an answer cut short. The next call
    // with a proper stream still answers in full.
    const struct { const char* name; bool stream; bool refuse; int32 maxBytesPerWrite; } streams[] = {
        { "getCompatibilityJSON with a null stream", false, false, -1 },
        { "getCompatibilityJSON with a stream refusing every write", true, true, -1 },
        { "getCompatibilityJSON with a stream taking one byte per write", true, false, 1 },
    };

    void* object = nullptr;

    if (! anySelected (streams, "")
        || ! check (factory.createInstance (classIdsOf (factory).compatibility, IPluginCompatibility_iid, &object) == kResultOk,
                    "the compatibility object is made"))
    {
        factory3->release();
        factory2->release();
        return;
    }

    auto* compatibility = static_cast<IPluginCompatibility*> (object);
    const std::string answer = facts::compatibilityJson;

    for (const auto& c : streams)
    {
        if (! selected (c.name))
            continue;

        std::cout << "Factory: " << c.name << "\n";
        MemoryStream stream;
        stream.refuseWrites = c.refuse;
        stream.maxBytesPerWrite = c.maxBytesPerWrite;
        tresult result = kResultTrue;
        checkTime (millisecondsOf ([&] { result = compatibility->getCompatibilityJSON (c.stream ? &stream : nullptr); }), "the call");
        check (result != kResultTrue, "an error result: " + std::to_string (result));

        if (c.refuse)
            check (stream.bytes.empty(), "nothing in the stream");

        MemoryStream proper;
        check (compatibility->getCompatibilityJSON (&proper) == kResultTrue && std::string (proper.bytes.begin(), proper.bytes.end()) == answer,
               "the next call answers \"" + answer + "\" in full");
    }

    compatibility->release();
    factory3->release();
    factory2->release();
}

/** Each case as the state fuzz target's input: a byte choosing the stream (bit 0: sizeable,
    the rest: the most bytes per read), then the block. */
int writeStates (const std::vector<StateCase>& cases, const fs::path& folder)
{
    for (const auto& c : cases)
    {
        std::string name;

        for (const char ch : c.name)
        {
            if (std::isalnum ((unsigned char) ch))
                name += (char) std::tolower ((unsigned char) ch);
            else if (! name.empty() && name.back() != '-')
                name += '-';
        }

        while (! name.empty() && name.back() == '-')
            name.pop_back();

        std::ofstream file (folder / name, std::ios::binary);
        file.put ((char) ((c.sizeable ? 1 : 0) | (c.maxBytesPerRead << 1)));
        file.write (reinterpret_cast<const char*> (c.bytes.data()), (std::streamsize) c.bytes.size());
    }

    std::cout << cases.size() << " states written to " << folder.string() << "\n";
    return 0;
}

} // namespace

int main (int argc, char* argv[])
{
    const auto given = modulePathFrom (argc, argv);

    if (given.empty() || argc < 3)
    {
        std::cerr << "usage: Vst3HostileHostTest <module binary or .vst3 folder> <fixture folder> [part of a case name]\n";
        return 2;
    }

    const fs::path fixtures (argv[2]);
    filter = argc > 3 ? argv[3] : "";

    LoadedModule module;
    std::string error;

    if (! check (module.load (given, error), "the module loads " + error))
        return summary();

    KnownStates known;
    {
        Instance fresh (*module.factory);
        known.defaultState = fresh.state();
    }
    known.defaultPart = processorPartOf (known.defaultState);
    known.saved = readFile (fixtures / "every-control-moved-bypass-on.state");
    checkEqual (known.defaultState.size(), (std::size_t) 478, "default component state size");
    checkEqual (known.defaultPart.size(), (std::size_t) 418, "default processor block size");

    if (! check (known.saved.size() > 100 && sizeField (known.saved) == 29, "the saved fixture has a 29-byte private tree"))
        return summary();

    known.savedPart = processorPartOf (known.saved);
    known.savedXml = xmlOf (known.savedPart);

    if (filter == "--write-states" && argc > 4)
        return writeStates (stateCases (known), fs::path (argv[4]));

    for (const auto& c : stateCases (known))
        if (selected (c.name))
            runStateCase (*module.factory, known, c);

    factoryCases (*module.factory);
    processingCases (*module.factory);
    parameterAndSampleCases (*module.factory);
    return summary();
}
