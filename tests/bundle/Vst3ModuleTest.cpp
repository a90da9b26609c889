// The built module as a VST3 host meets it, below any framework: load the binary, call the
// entry functions, ask the factory for its information and classes, then create the component
// and the controller, connect them and read buses, parameters, programs and state; ask the
// compatibility class for its answer, and take and release factories of their own.
//
// Builds natively (dlopen) and with MinGW for Windows (LoadLibrary); only the VST3 SDK's
// interface headers are used. Usage: Vst3ModuleTest <module binary or .vst3 folder>, or the
// path in the environment variable ONDRELIX_VST3_MODULE. Exit code 0 when every check passes.

#include "PluginFacts.h"
#include "Vst3ModuleHost.h"

#include "pluginterfaces/vst/ivstunits.h"
#include "pluginterfaces/vst/vstspeaker.h"

#include <array>
#include <cmath>
#include <cstdlib>
#include <iomanip>

using namespace Steinberg;
using namespace ondrelix::vst3host;
namespace facts = ondrelix::facts;

namespace
{

// Formats a value as "0x" and exactly eight uppercase hex digits, zero-padded. For example, 255
// gives "0x000000FF". Parameter and program-list identifiers are compared through these strings
// rather than as raw numbers.
std::string hex (std::uint32_t value)
{
    std::ostringstream text;
    text << "0x" << std::uppercase << std::hex << std::setw (8) << std::setfill ('0') << value;
    return text.str();
}

// Stops at the first zero unit or at capacity, whichever comes first, so a fixed-size field that
// fills its whole array is never read past its end. Each unit at or above 0x80 becomes '?', so
// only pure ASCII text can equal the expected strings.
std::string narrow (const char16* text, std::size_t capacity)
{
    std::string result;

    for (std::size_t i = 0; i < capacity && text[i] != 0; ++i)
        result += text[i] < 0x80 ? char (text[i]) : '?';

    return result;
}

std::string narrow (const char8* text, std::size_t capacity)
{
    // strnlen stops at a terminator or at capacity, so a field with no terminator yields all
    // capacity characters.
    return std::string (text, strnlen (text, capacity));
}

/** The four 32-bit words of a class identifier, read back from its sixteen bytes. On
    Windows the SDK stores identifiers in the layout of a COM GUID (first word little-endian,
    second word as two little-endian halves, the rest in order); elsewhere all sixteen bytes
    are big-endian. */
std::array<std::uint32_t, 4> classWords (const TUID cid)
{
    const auto* b = reinterpret_cast<const std::uint8_t*> (cid);
    // Reads four bytes from index i, most significant first. For example, bytes 12 34 56 78 give
    // 0x12345678.
    auto be = [b] (int i) { return (std::uint32_t (b[i]) << 24) | (std::uint32_t (b[i + 1]) << 16) | (std::uint32_t (b[i + 2]) << 8) | b[i + 3]; };

   #if COM_COMPATIBLE
    // The bytes are taken least significant first. For example, bytes 78 56 34 12 give 0x12345678.
    const auto w1 = std::uint32_t (b[0]) | (std::uint32_t (b[1]) << 8) | (std::uint32_t (b[2]) << 16) | (std::uint32_t (b[3]) << 24);
    // Bytes 4 and 5 form the high half and bytes 6 and 7 the low half, each half little-endian.
    // For example, bytes 34 12 78 56 give 0x12345678.
    const auto w2 = (std::uint32_t (b[4]) << 16) | (std::uint32_t (b[5]) << 24) | std::uint32_t (b[6]) | (std::uint32_t (b[7]) << 8);
    return { w1, w2, be (8), be (12) };
   #else
    return { be (0), be (4), be (8), be (12) };
   #endif
}

bool checkClassWords (const TUID cid, const std::uint32_t (&expected)[4], const std::string& what)
{
    const auto words = classWords (cid);
    // The text lists all four words actually read, so the printed line shows the real identifier
    // even when it does not match.
    std::string text = what + ":";
    bool same = true;

    for (int i = 0; i < 4; ++i)
    {
        text += " " + hex (words[(std::size_t) i]);
        // All four words must match; one differing word fails the whole identifier.
        same = same && words[(std::size_t) i] == expected[i];
    }

    return check (same, text);
}

//==============================================================================
void checkFactoryInfo (IPluginFactory& factory)
{
    std::cout << "Factory information\n";
    // Zero-initialised, so any field the factory leaves untouched reads back as an empty string.
    PFactoryInfo info {};
    checkEqual (factory.getFactoryInfo (&info), kResultOk, "getFactoryInfo result");
    checkEqual (narrow (info.vendor, PFactoryInfo::kNameSize), std::string (facts::vendor), "vendor");
    checkEqual (narrow (info.url, PFactoryInfo::kURLSize), std::string(), "web address");
    checkEqual (narrow (info.email, PFactoryInfo::kEmailSize), std::string(), "e-mail");
    // Compared as an exact value, so any extra flag bit besides the expected one also fails.
    checkEqual (info.flags, 16, "flags (Unicode class descriptions)");
}

void checkClasses (IPluginFactory& factory, IPluginFactory2& factory2, IPluginFactory3& factory3)
{
    const std::string sdkVersion = facts::sdkVersion;
    std::cout << "Classes\n";

    // Returns early on a count mismatch, because the loop below walks the expected count and would
    // otherwise ask the factory for indices it may not have.
    if (! checkEqual (factory.countClasses(), facts::numFactoryClasses, "number of classes"))
        return;

    // Each class is read three ways. The IPluginFactory2 and Unicode answers must repeat the first
    // one's identifier bytes and match the same expected category, name and texts.
    for (int i = 0; i < facts::numFactoryClasses; ++i)
    {
        const auto& want = facts::factoryClasses[i];
        const auto prefix = "class " + std::to_string (i) + " ";

        PClassInfo info {};
        checkEqual (factory.getClassInfo (i, &info), kResultOk, prefix + "getClassInfo result");
        checkClassWords (info.cid, want.words, prefix + "identifier");
        // 0x7FFFFFFF is the SDK's cardinality value for a class with no instance limit.
        checkEqual (info.cardinality, 0x7FFFFFFF, prefix + "cardinality (many instances)");
        checkEqual (narrow (info.category, PClassInfo::kCategorySize), std::string (want.category), prefix + "category");
        checkEqual (narrow (info.name, PClassInfo::kNameSize), std::string (facts::pluginName), prefix + "name");

        PClassInfo2 info2 {};
        checkEqual (factory2.getClassInfo2 (i, &info2), kResultOk, prefix + "getClassInfo2 result");
        // Compares the raw sixteen bytes, so the answer does not depend on the word layout decoded
        // by classWords.
        check (std::memcmp (info2.cid, info.cid, sizeof (TUID)) == 0, prefix + "getClassInfo2 identifier matches getClassInfo");
        checkEqual (info2.cardinality, 0x7FFFFFFF, prefix + "getClassInfo2 cardinality");
        checkEqual (narrow (info2.category, PClassInfo::kCategorySize), std::string (want.category), prefix + "getClassInfo2 category");
        checkEqual (narrow (info2.name, PClassInfo::kNameSize), std::string (facts::pluginName), prefix + "getClassInfo2 name");
        checkEqual (info2.classFlags, 0u, prefix + "class flags");
        checkEqual (narrow (info2.subCategories, PClassInfo2::kSubCategoriesSize), std::string (want.subcategories), prefix + "subcategories");
        checkEqual (narrow (info2.vendor, PClassInfo2::kVendorSize), std::string (facts::vendor), prefix + "vendor");
        checkEqual (narrow (info2.version, PClassInfo2::kVersionSize), std::string (facts::version), prefix + "version");
        checkEqual (narrow (info2.sdkVersion, PClassInfo2::kVersionSize), sdkVersion, prefix + "SDK version");

        PClassInfoW infoW {};
        checkEqual (factory3.getClassInfoUnicode (i, &infoW), kResultOk, prefix + "getClassInfoUnicode result");
        check (std::memcmp (infoW.cid, info.cid, sizeof (TUID)) == 0, prefix + "Unicode identifier matches getClassInfo");
        checkEqual (infoW.cardinality, 0x7FFFFFFF, prefix + "Unicode cardinality");
        // The Unicode fields go through the UTF-16 narrow, so the expected strings must be ASCII
        // to match.
        checkEqual (narrow (infoW.category, PClassInfo::kCategorySize), std::string (want.category), prefix + "Unicode category");
        checkEqual (narrow (infoW.name, PClassInfo::kNameSize), std::string (facts::pluginName), prefix + "Unicode name");
        checkEqual (infoW.classFlags, 0u, prefix + "Unicode class flags");
        checkEqual (narrow (infoW.subCategories, PClassInfo2::kSubCategoriesSize), std::string (want.subcategories), prefix + "Unicode subcategories");
        checkEqual (narrow (infoW.vendor, PClassInfo2::kVendorSize), std::string (facts::vendor), prefix + "Unicode vendor");
        checkEqual (narrow (infoW.version, PClassInfo2::kVersionSize), std::string (facts::version), prefix + "Unicode version");
        checkEqual (narrow (infoW.sdkVersion, PClassInfo2::kVersionSize), sdkVersion, prefix + "Unicode SDK version");
    }
}

/** The compatibility class as a host asks it: the answer is the empty JSON list, byte for
    byte, asked again and again (the processor that each answer makes must not outlive it:
    LeakSanitizer sees every one in the sanitizer build). */
void checkCompatibility (IPluginFactory& factory)
{
    std::cout << "Compatibility\n";
    TUID cid {};

    // The compatibility class is fetched by its position in the factory. If it is missing, nothing
    // is created and nothing needs releasing.
    if (! check (classIdAt (factory, 2, cid), "the compatibility class is listed third"))
        return;

    void* object = nullptr;

    // Asks for IPluginCompatibility directly, so the returned pointer already has that interface.
    // On failure there is no reference to release.
    if (! checkEqual (factory.createInstance (cid, IPluginCompatibility_iid, &object), kResultOk, "create the compatibility object"))
        return;

    auto* compatibility = static_cast<IPluginCompatibility*> (object);
    // Built with strlen, so the expected bytes carry no terminating zero, and an answer that
    // includes one does not match.
    const std::vector<std::uint8_t> expected (facts::compatibilityJson, facts::compatibilityJson + std::strlen (facts::compatibilityJson));
    constexpr int asked = 20;
    int answered = 0;

    for (int i = 0; i < asked; ++i)
    {
        // A fresh stream each round means a match shows that this answer alone is exact, not
        // appended to earlier ones.
        MemoryStream stream;
        // A round counts only when the result is kResultTrue and the bytes are identical.
        answered += compatibility->getCompatibilityJSON (&stream) == kResultTrue && stream.bytes == expected ? 1 : 0;

        // Only the first answer is compared as text, so a mismatch is printed once rather than
        // twenty times.
        if (i == 0)
            checkEqual (std::string (stream.bytes.begin(), stream.bytes.end()), std::string (facts::compatibilityJson), "the answer");
    }

    checkEqual (answered, asked, "answers of kResultTrue and exactly \"[]\"");

    void* asUnknown = nullptr;
    // A successful queryInterface adds a reference, which is released just below when a pointer
    // came back.
    check (compatibility->queryInterface (FUnknown_iid, &asUnknown) == kResultOk && asUnknown != nullptr, "the object is an FUnknown too");

    if (asUnknown != nullptr)
        static_cast<FUnknown*> (asUnknown)->release();

    // Drops the reference from createInstance, the last one this function holds.
    compatibility->release();
}

//==============================================================================
void checkBuses (Vst::IComponent& component, Vst::IAudioProcessor& processor)
{
    std::cout << "Buses\n";
    // The counts are exact: one stereo audio bus each way and no event buses at all.
    checkEqual (component.getBusCount (Vst::kAudio, Vst::kInput), 1, "audio input buses");
    checkEqual (component.getBusCount (Vst::kAudio, Vst::kOutput), 1, "audio output buses");
    checkEqual (component.getBusCount (Vst::kEvent, Vst::kInput), 0, "event input buses");
    checkEqual (component.getBusCount (Vst::kEvent, Vst::kOutput), 0, "event output buses");

    // Each entry's name doubles as the expected bus name.
    const struct { Vst::BusDirection direction; const char* name; } buses[] = { { Vst::kInput, "Input" }, { Vst::kOutput, "Output" } };

    for (const auto& bus : buses)
    {
        Vst::BusInfo info {};
        const std::string prefix = std::string (bus.name) + " bus ";
        checkEqual (component.getBusInfo (Vst::kAudio, bus.direction, 0, info), kResultOk, prefix + "getBusInfo result");
        // 128 is the capacity of the SDK's String128 name field.
        checkEqual (narrow (info.name, 128), std::string (bus.name), prefix + "name");
        checkEqual (info.channelCount, 2, prefix + "channels");
        checkEqual (info.busType, (Vst::BusType) Vst::kMain, prefix + "type (main)");
        // Only the default-active bit is required; other flag bits are not examined.
        check ((info.flags & Vst::BusInfo::kDefaultActive) != 0, prefix + "active by default");
    }

    // Only 32-bit processing may be offered; a module that also accepts 64-bit fails the second
    // check.
    checkEqual (processor.canProcessSampleSize (Vst::kSample32), kResultTrue, "32-bit processing offered");
    checkEqual (processor.canProcessSampleSize (Vst::kSample64), kResultFalse, "64-bit processing refused");
    checkEqual (processor.getLatencySamples(), 0u, "latency in samples");

    // Layout negotiation, before activation.
    const struct { Vst::SpeakerArrangement in, out; tresult result; const char* what; } layouts[] = {
        { Vst::SpeakerArr::kStereo, Vst::SpeakerArr::kMono,   kResultFalse, "stereo in, mono out refused" },
        { Vst::SpeakerArr::kMono,   Vst::SpeakerArr::kMono,   kResultTrue,  "mono in, mono out accepted" },
        { Vst::SpeakerArr::kStereo, Vst::SpeakerArr::k51,     kResultFalse, "stereo in, 5.1 out refused" },
        { Vst::SpeakerArr::kMono,   Vst::SpeakerArr::kStereo, kResultTrue,  "mono in, stereo out accepted" },
        { Vst::SpeakerArr::kStereo, Vst::SpeakerArr::kStereo, kResultTrue,  "stereo in, stereo out accepted" },
    };

    for (const auto& layout : layouts)
    {
        // The copies exist because setBusArrangements takes non-const pointers.
        auto in = layout.in;
        auto out = layout.out;
        checkEqual (processor.setBusArrangements (&in, 1, &out, 1), layout.result, layout.what);
    }

    // Starting at 0 means a getBusArrangement call that writes nothing leaves a value that fails
    // the stereo check.
    Vst::SpeakerArrangement in = 0, out = 0;
    // Return codes are not checked; the read-back values alone decide the result.
    processor.getBusArrangement (Vst::kInput, 0, in);
    processor.getBusArrangement (Vst::kOutput, 0, out);
    check (in == Vst::SpeakerArr::kStereo && out == Vst::SpeakerArr::kStereo, "stereo in and out after the last accepted layout");
}

void checkParameters (Vst::IEditController& controller)
{
    std::cout << "Parameters\n";

    // The count is the plugin's parameters plus the bypass and program parameters. A mismatch
    // returns early so no index past the end is requested.
    if (! checkEqual (controller.getParameterCount(), facts::numParameters + 2, "parameter count"))
        return;

    // Index i must correspond to facts::parameterTable[i], so the controller has to list
    // parameters in table order.
    for (int i = 0; i < facts::numParameters; ++i)
    {
        const auto& row = facts::parameterTable[i];
        Vst::ParameterInfo info {};
        const auto prefix = std::string ("parameter ") + std::to_string (i) + " ";
        checkEqual (controller.getParameterInfo (i, info), kResultOk, prefix + "getParameterInfo result");
        // The expected identifier is derived from the row's string id by facts::vst3ParamId.
        checkEqual (hex (info.id), hex (facts::vst3ParamId (row.id)), prefix + "identifier (from \"" + row.id + "\")");
        checkEqual (narrow (info.title, 128), std::string (row.name), prefix + "title");
        checkEqual (narrow (info.units, 128), std::string (row.label), prefix + "units");
        checkEqual (info.stepCount, 0, prefix + "step count (continuous)");
        // A tolerance of 1e-7 absorbs floating-point rounding in the normalisation. The message
        // shows both the normalised default and the plain value with its unit.
        check (std::abs (info.defaultNormalizedValue - facts::normalised (row, row.defaultValue)) < 1.0e-7,
               prefix + "default " + std::to_string (info.defaultNormalizedValue) + " is " + std::to_string (row.defaultValue) + " " + row.label);
        checkEqual (info.flags, (int32) Vst::ParameterInfo::kCanAutomate, prefix + "flags (automatable)");
        checkEqual (info.unitId, Vst::kRootUnitId, prefix + "unit");
    }

    // The bypass parameter must come at index numParameters and the program parameter right after
    // it.
    Vst::ParameterInfo bypass {};
    checkEqual (controller.getParameterInfo (facts::numParameters, bypass), kResultOk, "bypass getParameterInfo result");
    checkEqual (hex (bypass.id), hex (facts::bypassParamId), "bypass identifier");
    checkEqual (narrow (bypass.title, 128), std::string ("Bypass"), "bypass title");
    // A step count of 1 makes the parameter a two-state switch.
    checkEqual (bypass.stepCount, 1, "bypass step count (switch)");
    checkEqual (bypass.defaultNormalizedValue, 0.0, "bypass default (off)");
    checkEqual (bypass.flags, (int32) (Vst::ParameterInfo::kCanAutomate | Vst::ParameterInfo::kIsBypass), "bypass flags (automatable, bypass)");

    Vst::ParameterInfo program {};
    checkEqual (controller.getParameterInfo (facts::numParameters + 1, program), kResultOk, "program getParameterInfo result");
    checkEqual (hex (program.id), hex (facts::programParamId), "program identifier");
    checkEqual (narrow (program.title, 128), std::string ("Program"), "program title");
    // The program parameter has one step fewer than there are programs. For example, eight
    // programs give 7 steps, mapping normalised 0 to 1 onto programs 0 to 7.
    checkEqual (program.stepCount, facts::numPrograms - 1, "program step count");
    checkEqual (program.defaultNormalizedValue, 0.0, "program default (program 0)");
    checkEqual (program.flags, (int32) (Vst::ParameterInfo::kCanAutomate | Vst::ParameterInfo::kIsProgramChange),
                "program flags (automatable, program change)");

    // Value texts as the host shows them: the decimals follow from each step.
    const struct { int index; double normalised; const char* text; } texts[] = {
        { 0, 0.5, "0.0" }, { 2, 0.5, "5.00" }, { 4, 1.0, "100" }, { 10, 0.0, "-24.0" }, { 4, 0.0, "-100" },
    };

    // Each entry names a parameterTable row, a normalised value and the exact text expected for
    // it.
    for (const auto& t : texts)
    {
        Vst::String128 text {};
        // The return value is ignored. The buffer starts zeroed, so a failed call yields an empty
        // string and fails the comparison.
        controller.getParamStringByValue (facts::vst3ParamId (facts::parameterTable[t.index].id), t.normalised, text);
        checkEqual (narrow (text, 128), std::string (t.text),
                    std::string (facts::parameterTable[t.index].name) + " at normalised " + std::to_string (t.normalised) + " reads");
    }
}

void checkPrograms (FUnknown& controller)
{
    std::cout << "Units and programs\n";
    // queryAs yields a counted reference, released at the end. A null pointer returns before
    // anything is used.
    auto* units = queryAs<Vst::IUnitInfo> (&controller, Vst::IUnitInfo_iid);

    if (! check (units != nullptr, "controller offers unit information"))
        return;

    checkEqual (units->getUnitCount(), 1, "unit count");
    Vst::UnitInfo unit {};
    // In the SDK, kResultTrue and kResultOk are the same value, so either name checks for success.
    checkEqual (units->getUnitInfo (0, unit), kResultTrue, "getUnitInfo result");
    checkEqual (unit.id, Vst::kRootUnitId, "unit identifier");
    checkEqual (unit.parentUnitId, Vst::kNoParentUnitId, "unit parent");
    checkEqual (narrow (unit.name, 128), std::string ("Root Unit"), "unit name");
    // Cast to unsigned because list identifiers are signed. The program list must share the
    // program parameter's identifier.
    checkEqual (hex ((std::uint32_t) unit.programListId), hex (facts::programParamId), "unit program list");

    checkEqual (units->getProgramListCount(), 1, "program list count");
    Vst::ProgramListInfo list {};
    checkEqual (units->getProgramListInfo (0, list), kResultTrue, "getProgramListInfo result");
    checkEqual (hex ((std::uint32_t) list.id), hex (facts::programParamId), "program list identifier");
    checkEqual (narrow (list.name, 128), std::string ("Factory Presets"), "program list name");
    checkEqual (list.programCount, facts::numPrograms, "program count");

    // The loop runs over the expected program count, not list.programCount, so a short list fails
    // by name rather than skipping programs.
    for (int i = 0; i < facts::numPrograms; ++i)
    {
        Vst::String128 name {};
        // Uses list.id as read above, so the names are requested from the list the controller
        // reported.
        checkEqual (units->getProgramName (list.id, i, name), kResultTrue, "getProgramName result " + std::to_string (i));
        checkEqual (narrow (name, 128), std::string (facts::programTable[i].name), "program " + std::to_string (i) + " name");
    }

    units->release();
}

void checkState (Vst::IComponent& component)
{
    std::cout << "State\n";
    MemoryStream stream;
    checkEqual (component.getState (&stream), kResultOk, "getState result");
    const auto& bytes = stream.bytes;
    // The state's expected layout is: "VC2!", a four-byte little-endian text length, the text, one
    // zero byte, then the framework's trailer, which ends in this marker.
    const std::string trailer = "JUCEPrivateData";

    // More than 24 bytes must be present before any header byte is read. That covers the magic,
    // the length, the zero byte and the trailer marker.
    if (! check (bytes.size() > 9 + trailer.size(), "state holds " + std::to_string (bytes.size()) + " bytes"))
        return;

    check (std::memcmp (bytes.data(), "VC2!", 4) == 0, "state starts with the XML-in-binary magic \"VC2!\"");
    // The length is read little-endian from bytes 4 to 7.
    const auto textLength = std::uint32_t (bytes[4]) | (std::uint32_t (bytes[5]) << 8) | (std::uint32_t (bytes[6]) << 16) | (std::uint32_t (bytes[7]) << 24);
    // The block is 4 magic bytes, 4 length bytes, the text and 1 zero byte. For example, a text
    // length of 100 gives a 109-byte block with its zero byte at index 108.
    const auto processorBlock = std::size_t (textLength) + 9;

    // This bound must hold before the text is sliced and the zero byte is read, or both would go
    // past the end.
    if (! check (processorBlock < bytes.size(), "the processor's block (" + std::to_string (processorBlock) + " bytes) is followed by more"))
        return;

    const std::string text (bytes.begin() + 8, bytes.begin() + 8 + textLength);
    // rfind with a start position of 0 tests for a prefix.
    check (text.rfind ("<?xml version=\"1.0\" encoding=\"UTF-8\"?> <VeskOndrelix>", 0) == 0, "the text opens the VeskOndrelix root");
    // The size guard keeps the comparison offset from going below zero on a short text.
    check (text.size() >= 15 && text.compare (text.size() - 15, 15, "</VeskOndrelix>") == 0, "the text closes the root");
    checkEqual (int (bytes[processorBlock - 1]), 0, "zero byte after the text");
    check (std::string (bytes.end() - (std::ptrdiff_t) trailer.size(), bytes.end()) == trailer, "state ends with \"JUCEPrivateData\"");

    // The framework's trailer: eight zero bytes right after the processor's block.
    bool zeros = true;

    // Bounded by the state's size as well, so a short trailer is never read past its end.
    for (std::size_t i = processorBlock; i < processorBlock + 8 && i < bytes.size(); ++i)
        zeros = zeros && bytes[i] == 0;

    check (zeros, "eight zero bytes open the framework's trailer");
}

//==============================================================================
void checkInstances (IPluginFactory& factory)
{
    TUID componentId {}, controllerId {};
    // The component and controller classes are taken from factory positions 0 and 1.
    classIdAt (factory, 0, componentId);
    classIdAt (factory, 1, controllerId);

    std::cout << "Component\n";
    void* object = nullptr;

    if (! checkEqual (factory.createInstance (componentId, Vst::IComponent_iid, &object), kResultOk, "create the component"))
        return;

    auto* component = static_cast<Vst::IComponent*> (object);
    // Initialised with no host context.
    checkEqual (component->initialize (nullptr), kResultOk, "component initialize");

    TUID named {};
    // Checked against the expected controller words, independently of the class listed at position
    // 1.
    checkEqual (component->getControllerClassId (named), kResultTrue, "getControllerClassId result");
    checkClassWords (named, facts::controllerClassWords, "controller named by the component");

    // This extra reference is released once the bus checks are done; the component keeps its own
    // reference.
    auto* processor = queryAs<Vst::IAudioProcessor> (component, Vst::IAudioProcessor_iid);

    if (check (processor != nullptr, "component is an audio processor"))
    {
        checkBuses (*component, *processor);
        processor->release();
    }

    // Reset so that a failing createInstance cannot leave the component's pointer in place.
    object = nullptr;

    if (checkEqual (factory.createInstance (controllerId, Vst::IEditController_iid, &object), kResultOk, "create the controller"))
    {
        auto* controller = static_cast<Vst::IEditController*> (object);
        checkEqual (controller->initialize (nullptr), kResultOk, "controller initialize");

        // Connect the two the way a host does, so that the controller reaches the processor.
        auto* componentPoint = queryAs<Vst::IConnectionPoint> (component, Vst::IConnectionPoint_iid);
        auto* controllerPoint = queryAs<Vst::IConnectionPoint> (controller, Vst::IConnectionPoint_iid);

        if (check (componentPoint != nullptr && controllerPoint != nullptr, "both offer connection points"))
        {
            // Connected in both directions, and disconnected below in reverse order once the
            // checks are done.
            componentPoint->connect (controllerPoint);
            controllerPoint->connect (componentPoint);

            checkParameters (*controller);
            checkPrograms (*controller);
            // The state is read while the two are connected, after the parameter and program
            // checks.
            checkState (*component);

            controllerPoint->disconnect (componentPoint);
            componentPoint->disconnect (controllerPoint);
        }

        // Each connection point is released on its own, even when the other could not be obtained.
        if (componentPoint != nullptr)
            componentPoint->release();

        if (controllerPoint != nullptr)
            controllerPoint->release();

        // The controller is terminated and released before the component, which goes last.
        controller->terminate();
        controller->release();
    }

    component->terminate();
    component->release();
}

/** Every GetPluginFactory call makes a factory of its own: two are two objects, the last
    release of each frees it, and neither that nor a component it made depends on the other. */
void checkFactories (FactoryFunction getFactory)
{
    std::cout << "Factories\n";

    // The two passes release the first or the second factory early, so independence is shown for
    // both orders.
    for (const bool releaseFirst : { true, false })
    {
        const std::string order = releaseFirst ? "first released early: " : "second released early: ";
        auto* first = getFactory();
        auto* second = getFactory();

        if (! check (first != nullptr && second != nullptr, order + "two calls return a factory each"))
            return;

        check (first != second, order + "the two factories are two objects");
        auto* early = releaseFirst ? first : second;
        auto* late = releaseFirst ? second : first;

        TUID componentId {}, controllerId {};
        void* object = nullptr;
        // Short-circuits at the first failure. controllerId comes from the early factory but is
        // later used with the other one, since both list the same classes.
        const auto made = classIdAt (*early, 0, componentId) && classIdAt (*early, 1, controllerId)
                       && early->createInstance (componentId, Vst::IComponent_iid, &object) == kResultOk;

        if (! check (made, order + "a component made by the factory released early"))
        {
            early->release();
            late->release();
            return;
        }

        auto* component = static_cast<Vst::IComponent*> (object);
        // A return of 0 shows that the component made by this factory holds no counted reference
        // to it.
        checkEqual (early->release(), 0u, order + "its one release is its last");

        // The other factory goes on working on its own.
        checkEqual (late->countClasses(), facts::numFactoryClasses, order + "the other factory still lists its classes");
        // Reset before each createInstance so a failure cannot leave a stale pointer behind.
        object = nullptr;

        if (check (late->createInstance (controllerId, Vst::IEditController_iid, &object) == kResultOk, order + "the other factory makes a controller"))
        {
            auto* controller = static_cast<Vst::IEditController*> (object);
            checkEqual (controller->initialize (nullptr), kResultOk, order + "that controller initializes");
            controller->terminate();
            controller->release();
        }

        TUID compatibilityId {};
        object = nullptr;

        // The compatibility class identifier is taken from the late factory itself, at position 2.
        if (check (classIdAt (*late, 2, compatibilityId) && late->createInstance (compatibilityId, IPluginCompatibility_iid, &object) == kResultOk,
                   order + "the other factory makes a compatibility object"))
        {
            auto* compatibility = static_cast<IPluginCompatibility*> (object);
            MemoryStream answer;
            checkEqual (compatibility->getCompatibilityJSON (&answer), kResultTrue, order + "that object answers");
            checkEqual (std::string (answer.bytes.begin(), answer.bytes.end()), std::string (facts::compatibilityJson), order + "its answer");
            compatibility->release();
        }

        // So does the component of the released factory.
        checkEqual (component->initialize (nullptr), kResultOk, order + "the component initializes after its factory's release");
        checkEqual (component->getBusCount (Vst::kAudio, Vst::kOutput), 1, order + "the component's output buses");
        MemoryStream state;
        checkEqual (component->getState (&state), kResultOk, order + "the component's getState");
        component->terminate();
        component->release();
        // A return of 0 shows that the controller and compatibility object made by this factory
        // hold no reference to it either.
        checkEqual (late->release(), 0u, order + "the other factory's one release is its last");
    }

    // Factories taken and released again and again: each one is freed by its last release
    // (LeakSanitizer checks that nothing is left in the sanitizer build).
    constexpr int cycles = 200;
    int freed = 0;

    // A null factory is skipped and so not counted, which fails the final comparison.
    for (int i = 0; i < cycles; ++i)
        if (auto* factory = getFactory())
            freed += factory->countClasses() == facts::numFactoryClasses && factory->release() == 0u ? 1 : 0;

    checkEqual (freed, cycles, "factories taken, used and freed by their one release");
}

} // namespace

int main (int argc, char* argv[])
{
    const auto given = modulePathFrom (argc, argv);

    // Exit code 2 marks a usage error, kept apart from 1 for a module that fails to load.
    if (given.empty())
    {
        std::cerr << "usage: Vst3ModuleTest <module binary or .vst3 folder> (or ONDRELIX_VST3_MODULE)\n";
        return 2;
    }

    // Turns a binary path or a .vst3 folder into the binary to load.
    const auto path = binaryPath (given);
    std::cout << "Module " << path.string() << "\n";
    const auto module = openModule (path);

    if (! check (module != nullptr, "the module loads"))
    {
        // loadError gives the platform's reason for the failed load.
        std::cerr << loadError() << "\n";
        return 1;
    }

    auto enter = entry<ModuleEntryFunction> (module, moduleEntryName);
    auto leave = entry<ModuleExitFunction> (module, moduleExitName);
    check (enter != nullptr && leave != nullptr, std::string ("exports ") + moduleEntryName + " and " + moduleExitName);
    // A missing entry function does not stop the test, which goes on to the factory. Only an entry
    // function that is present and fails does.
    const auto entered = enter == nullptr || check (enterModule (enter, module), std::string (moduleEntryName) + " returns true");

    auto getFactory = entry<FactoryFunction> (module, "GetPluginFactory");
    // The factory is only asked for once the module entry has succeeded.
    if (entered && check (getFactory != nullptr, "exports GetPluginFactory"))
    {
        auto* factory = getFactory();

        if (check (factory != nullptr, "GetPluginFactory returns a factory"))
        {
            // These extra references are released before the main factory reference, at the end.
            auto* factory2 = queryAs<IPluginFactory2> (factory, IPluginFactory2_iid);
            auto* factory3 = queryAs<IPluginFactory3> (factory, IPluginFactory3_iid);
            check (factory2 != nullptr, "factory offers IPluginFactory2");
            check (factory3 != nullptr, "factory offers IPluginFactory3");

            checkFactoryInfo (*factory);

            if (factory2 != nullptr && factory3 != nullptr)
                checkClasses (*factory, *factory2, *factory3);

            // Instances and the compatibility object are tested before checkFactories takes fresh
            // factories while this one is still held.
            checkInstances (*factory);
            checkCompatibility (*factory);
            checkFactories (getFactory);

            if (factory3 != nullptr)
                factory3->release();

            if (factory2 != nullptr)
                factory2->release();

            factory->release();
        }
    }

    // The exit function is called whenever it is exported, after every factory reference has been
    // dropped.
    if (leave != nullptr)
        check (leave(), "module exit function returns true");

    // The exit code comes from summary, over every check made above.
    return summary();
}
