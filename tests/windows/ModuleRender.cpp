// ondrelix-module-render: renders raw audio through a VST3 module at the SDK's interface level,
// with nothing of JUCE on the host side, so that one source builds for Linux and (mingw-w64)
// for Windows and the two builds of the plug-in can be fed identical host calls.
//
//   ondrelix-module-render <module> <in.f32> <out.f32> [--rate 48000] [--block 512]
//                          [--param <id>=<normalised>[@<frame>] ...]
//
// <module> is the module file itself (Linux: .../Contents/x86_64-linux/<name>.so; Windows:
// ...\Contents\x86_64-win\<name>.vst3). Audio files are interleaved stereo 32-bit float,
// little endian, without a header. A parameter is addressed by its string ID, from which the
// VST3 ID is derived as JUCE's VST3 client does (h = 31 h + c over the code points, top bit
// cleared), or directly by its VST3 ID in hexadecimal ("0x62797073" for the client's bypass).
// A change takes effect in the block that contains <frame> (default 0), at its offset.
//
// Host calls, in order: module entry, factory, the audio module class created as IComponent,
// initialize, stereo in/out arrangement, both main buses activated, setupProcessing (offline,
// 32-bit), setActive(true), setProcessing(true), process over consecutive blocks,
// setProcessing(false), setActive(false), terminate, release, module exit.

#include "PluginFacts.h"

#include "pluginterfaces/base/funknown.h"
#include "pluginterfaces/base/ipluginbase.h"
#include "pluginterfaces/vst/ivstaudioprocessor.h"
#include "pluginterfaces/vst/ivstcomponent.h"
#include "pluginterfaces/vst/ivsthostapplication.h"
#include "pluginterfaces/vst/ivstparameterchanges.h"
#include "pluginterfaces/vst/ivstprocesscontext.h"
#include "pluginterfaces/vst/vsttypes.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#if defined(_WIN32)
 #include <windows.h>
#else
 #include <dlfcn.h>
#endif

using namespace Steinberg;

namespace
{

// Prints the message to stderr under the tool's name and returns 1, so main can end with return
// fail(...).
int fail (const std::string& message)
{
    std::fprintf (stderr, "ondrelix-module-render: %s\n", message.c_str());
    return 1;
}

// --- Module loading ----------------------------------------------------------------------------

using GetFactoryProc = IPluginFactory* (PLUGIN_API*) ();

// Owns the loaded library. load opens it, runs the platform's entry function when it is exported,
// and looks up the factory export. The destructor runs the exit function and unloads the library.
// The object lives until main ends, so the library stays mapped while the plug-in's objects are in
// use.
class Module
{
public:
    bool load (const std::string& path, std::string& error)
    {
       #if defined(_WIN32)
        handle = ::LoadLibraryA (path.c_str());
        if (handle == nullptr)
            return (error = "LoadLibrary failed (" + std::to_string (::GetLastError()) + ")"), false;

        using InitProc = bool (*) ();
        // Both InitDll and ExitDll are optional: a missing InitDll is skipped, but one that
        // returns false fails the load. The casts go through void* because GetProcAddress returns
        // a generic function pointer type.
        auto init = reinterpret_cast<InitProc> (reinterpret_cast<void*> (::GetProcAddress (handle, "InitDll")));
        exitProc = reinterpret_cast<ExitProc> (reinterpret_cast<void*> (::GetProcAddress (handle, "ExitDll")));
        if (init != nullptr && ! init())
            return (error = "InitDll returned false"), false;

        factoryProc = reinterpret_cast<GetFactoryProc> (reinterpret_cast<void*> (::GetProcAddress (handle, "GetPluginFactory")));
       #else
        // RTLD_NOW resolves every symbol at load time, so a missing dependency fails here rather
        // than during processing.
        handle = ::dlopen (path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr)
            return (error = std::string ("dlopen failed: ") + ::dlerror()), false;

        using EntryProc = bool (*) (void*);
        auto entry = reinterpret_cast<EntryProc> (::dlsym (handle, "ModuleEntry"));
        exitProc = reinterpret_cast<ExitProc> (::dlsym (handle, "ModuleExit"));
        // ModuleEntry receives the dlopen handle; when it is not exported, loading goes on without
        // it.
        if (entry != nullptr && ! entry (handle))
            return (error = "ModuleEntry returned false"), false;

        factoryProc = reinterpret_cast<GetFactoryProc> (::dlsym (handle, "GetPluginFactory"));
       #endif

        // A missing factory export fails the load even after the entry function succeeded; the
        // destructor still calls the exit function for it.
        if (factoryProc == nullptr)
            return (error = "no GetPluginFactory export"), false;

        return true;
    }

    // Calls the export on each use; load must have returned true first, because factoryProc is
    // null otherwise.
    IPluginFactory* factory() const { return factoryProc(); }

    ~Module()
    {
        // A failed dlopen or LoadLibrary leaves handle null, and then neither the exit function
        // nor the unload runs.
        if (handle == nullptr)
            return;

        if (exitProc != nullptr)
            exitProc();

       #if defined(_WIN32)
        ::FreeLibrary (handle);
       #else
        ::dlclose (handle);
       #endif
    }

private:
    using ExitProc = bool (*) ();

   #if defined(_WIN32)
    HMODULE handle = nullptr;
   #else
    void* handle = nullptr;
   #endif
    ExitProc exitProc = nullptr;
    GetFactoryProc factoryProc = nullptr;
};

// --- Host-side objects -------------------------------------------------------------------------

// Reference counting is not needed: every host object outlives the plug-in instance.
template <typename Interface>
class HostObject : public Interface
{
public:
    // Answers only FUnknown and the wrapped interface, both with the same pointer; any other iid
    // clears obj and returns kNoInterface.
    tresult PLUGIN_API queryInterface (const TUID iid, void** obj) override
    {
        if (FUnknownPrivate::iidEqual (iid, FUnknown::iid) || FUnknownPrivate::iidEqual (iid, Interface::iid))
        {
            *obj = static_cast<Interface*> (this);
            return kResultOk;
        }

        *obj = nullptr;
        return kNoInterface;
    }

    // Fixed counts: release never deletes, so these objects can live on the stack or inside
    // vectors.
    uint32 PLUGIN_API addRef() override { return 1; }
    uint32 PLUGIN_API release() override { return 1; }
};

class HostApplication : public HostObject<Vst::IHostApplication>
{
public:
    // sizeof includes the terminator, so the terminating zero is copied too; the name is far
    // shorter than the 128-character buffer.
    tresult PLUGIN_API getName (Vst::String128 name) override
    {
        const char text[] = "ondrelix-module-render";
        for (size_t i = 0; i < sizeof (text); ++i)
            name[i] = static_cast<Vst::TChar> (text[i]);
        return kResultOk;
    }

    // The host creates no objects for the plug-in; obj is cleared so the caller never reads a
    // stale pointer.
    tresult PLUGIN_API createInstance (TUID, TUID, void** obj) override
    {
        *obj = nullptr;
        return kResultFalse;
    }
};

// Holds one parameter's points for one block, which the plug-in reads through getPoint. main fills
// points directly, with offsets relative to the block's start.
class ValueQueue : public HostObject<Vst::IParamValueQueue>
{
public:
    explicit ValueQueue (Vst::ParamID idIn) : id (idIn) {}

    Vst::ParamID PLUGIN_API getParameterId() override { return id; }
    int32 PLUGIN_API getPointCount() override { return static_cast<int32> (points.size()); }

    tresult PLUGIN_API getPoint (int32 index, int32& sampleOffset, Vst::ParamValue& value) override
    {
        if (index < 0 || index >= getPointCount())
            return kInvalidArgument;

        sampleOffset = points[static_cast<size_t> (index)].first;
        value = points[static_cast<size_t> (index)].second;
        return kResultOk;
    }

    // The queue is read-only to the plug-in, so addPoint refuses every point.
    tresult PLUGIN_API addPoint (int32, Vst::ParamValue, int32&) override { return kResultFalse; }

    Vst::ParamID id;
    std::vector<std::pair<int32, Vst::ParamValue>> points;
};

// Serves as the inputParameterChanges of each process call. main clears and refills queues for
// every block, and the plug-in reads them through getParameterData.
class ParameterChanges : public HostObject<Vst::IParameterChanges>
{
public:
    int32 PLUGIN_API getParameterCount() override { return static_cast<int32> (queues.size()); }

    Vst::IParamValueQueue* PLUGIN_API getParameterData (int32 index) override
    {
        // An out-of-range index yields null instead of reading past the vector.
        return index >= 0 && index < getParameterCount() ? &queues[static_cast<size_t> (index)] : nullptr;
    }

    // The plug-in cannot add queues; it always gets null.
    Vst::IParamValueQueue* PLUGIN_API addParameterData (const Vst::ParamID&, int32&) override { return nullptr; }

    std::vector<ValueQueue> queues;
};

// --- Options -----------------------------------------------------------------------------------

struct ParameterPoint
{
    // id is the VST3 ParamID, value is normalised to [0, 1], and frame is the absolute input frame
    // at which the change applies.
    Vst::ParamID id;
    Vst::ParamValue value;
    int64_t frame;
};

// Parses id=value[@frame]. For "gain=0.5@1000", equals is 4, the value text is "0.5", the frame is
// 1000, and the id comes from vst3ParamId("gain"); a name starting with 0x is read as hexadecimal
// instead. Returns false on an empty name, value or frame, on trailing characters, on a value
// outside [0, 1], on a negative frame, or on an id wider than 32 bits.
bool parseParameter (const std::string& text, ParameterPoint& point)
{
    const auto equals = text.find ('=');
    if (equals == std::string::npos || equals == 0)
        return false;

    // The @ is searched only after the =, so the value text ends before it, or runs to the end
    // when there is none.
    const auto at = text.find ('@', equals);
    const auto valueText = text.substr (equals + 1, at == std::string::npos ? std::string::npos : at - equals - 1);
    char* end = nullptr;
    point.value = std::strtod (valueText.c_str(), &end);
    // The negated range test also rejects NaN, which fails both comparisons.
    if (valueText.empty() || *end != '\0' || ! (point.value >= 0.0 && point.value <= 1.0))
        return false;

    point.frame = 0;
    if (at != std::string::npos)
    {
        const auto frameText = text.substr (at + 1);
        point.frame = std::strtoll (frameText.c_str(), &end, 10);
        if (frameText.empty() || *end != '\0' || point.frame < 0)
            return false;
    }

    const auto name = text.substr (0, equals);
    // rfind at position 0 tests for the prefix only.
    if (name.rfind ("0x", 0) == 0)
    {
        const auto id = std::strtoul (name.c_str() + 2, &end, 16);
        // The size check rejects a bare "0x", which strtoul would otherwise read as zero.
        if (name.size() == 2 || *end != '\0' || id > 0xffffffffUL)
            return false;
        point.id = static_cast<Vst::ParamID> (id);
    }
    else
    {
        point.id = static_cast<Vst::ParamID> (ondrelix::facts::vst3ParamId (name));
    }
    return true;
}

// Appends to data, reading up to 4096 floats per fread until it returns 0. Only a read error
// counts as failure, so an empty file gives an empty vector and true. The floats are taken in the
// host's byte order, and a trailing partial float is dropped.
bool readFloats (const std::string& path, std::vector<float>& data)
{
    auto* file = std::fopen (path.c_str(), "rb");
    if (file == nullptr)
        return false;

    float buffer[4096];
    size_t count = 0;
    while ((count = std::fread (buffer, sizeof (float), 4096, file)) > 0)
        data.insert (data.end(), buffer, buffer + count);

    const bool ok = std::ferror (file) == 0;
    std::fclose (file);
    return ok;
}

bool writeFloats (const std::string& path, const std::vector<float>& data)
{
    auto* file = std::fopen (path.c_str(), "wb");
    if (file == nullptr)
        return false;

    // The fclose result is checked too, because buffered data may fail to reach the file only when
    // the file is closed.
    const bool ok = std::fwrite (data.data(), sizeof (float), data.size(), file) == data.size();
    return std::fclose (file) == 0 && ok;
}

} // namespace

int main (int argc, char** argv)
{
    if (argc < 4)
        return fail ("usage: ondrelix-module-render <module> <in.f32> <out.f32> [--rate Hz] [--block frames] [--param id=value[@frame]]...");

    const std::string modulePath = argv[1], inPath = argv[2], outPath = argv[3];
    double sampleRate = 48000.0;
    int32 blockSize = 512;
    std::vector<ParameterPoint> parameters;

    // Options come in flag and value pairs; each flag consumes the next argument, and a flag with
    // no value following it fails.
    for (int i = 4; i < argc; ++i)
    {
        const std::string flag = argv[i];
        if (i + 1 >= argc)
            return fail (flag + " needs a value");

        const std::string value = argv[++i];
        // atof and atoi return 0 for text they cannot read, and the rate and block size check
        // after the loop then rejects it.
        if (flag == "--rate")
            sampleRate = std::atof (value.c_str());
        else if (flag == "--block")
            blockSize = std::atoi (value.c_str());
        else if (flag == "--param")
        {
            ParameterPoint point {};
            if (! parseParameter (value, point))
                return fail ("bad parameter " + value);
            parameters.push_back (point);
        }
        else
            return fail ("unknown option " + flag);
    }

    if (! (sampleRate > 0.0) || blockSize <= 0)
        return fail ("bad rate or block size");

    std::vector<float> input;
    // An odd count of floats cannot be split into left and right pairs.
    if (! readFloats (inPath, input) || input.size() % 2 != 0)
        return fail ("cannot read " + inPath + " as interleaved stereo float");

    const auto frames = static_cast<int64_t> (input.size() / 2);

    Module module;
    std::string error;
    if (! module.load (modulePath, error))
        return fail (modulePath + ": " + error);

    auto* factory = module.factory();
    if (factory == nullptr)
        return fail ("GetPluginFactory returned nothing");

    TUID componentClass {};
    bool found = false;
    // Takes the first class whose category is the audio effect class, then stops searching.
    for (int32 i = 0; i < factory->countClasses() && ! found; ++i)
    {
        PClassInfo info {};
        if (factory->getClassInfo (i, &info) == kResultOk && std::strcmp (info.category, kVstAudioEffectClass) == 0)
        {
            std::memcpy (componentClass, info.cid, sizeof (TUID));
            found = true;
        }
    }
    if (! found)
        return fail ("the factory lists no audio module class");

    Vst::IComponent* component = nullptr;
    // The audio class is created directly as IComponent; the controller class is never created.
    if (factory->createInstance (componentClass, Vst::IComponent::iid, reinterpret_cast<void**> (&component)) != kResultOk
        || component == nullptr)
        return fail ("cannot create the component");

    HostApplication host;
    if (component->initialize (&host) != kResultOk)
        return fail ("component initialize failed");

    Vst::IAudioProcessor* processor = nullptr;
    if (component->queryInterface (Vst::IAudioProcessor::iid, reinterpret_cast<void**> (&processor)) != kResultOk
        || processor == nullptr)
        return fail ("the component is no IAudioProcessor");

    Vst::SpeakerArrangement stereo = Vst::SpeakerArr::kStereo;
    if (processor->setBusArrangements (&stereo, 1, &stereo, 1) != kResultTrue)
        return fail ("stereo in, stereo out refused");

    // Both main buses are switched on before setupProcessing and setActive; their results are not
    // checked.
    component->activateBus (Vst::kAudio, Vst::kInput, 0, true);
    component->activateBus (Vst::kAudio, Vst::kOutput, 0, true);

    // maxSamplesPerBlock is blockSize, so no process call exceeds it, although the last block may
    // be shorter.
    Vst::ProcessSetup setup { Vst::kOffline, Vst::kSample32, blockSize, sampleRate };
    if (processor->setupProcessing (setup) != kResultOk)
        return fail ("setupProcessing failed");
    if (component->setActive (true) != kResultOk)
        return fail ("setActive(true) failed");
    processor->setProcessing (true);

    // Block-sized channel buffers are reused for every block; the bus structures point into them,
    // so these vectors must not be resized while processing.
    std::vector<float> inL (static_cast<size_t> (blockSize)), inR (inL.size()), outL (inL.size()), outR (inL.size());
    float* inChannels[] { inL.data(), inR.data() };
    float* outChannels[] { outL.data(), outR.data() };

    Vst::AudioBusBuffers inBus {};
    inBus.numChannels = 2;
    inBus.channelBuffers32 = inChannels;
    Vst::AudioBusBuffers outBus {};
    outBus.numChannels = 2;
    outBus.channelBuffers32 = outChannels;

    // Tempo and time signature are fixed and flagged valid; only projectTimeSamples changes from
    // block to block.
    Vst::ProcessContext context {};
    context.sampleRate = sampleRate;
    context.tempo = 120.0;
    context.timeSigNumerator = 4;
    context.timeSigDenominator = 4;
    context.state = Vst::ProcessContext::kTempoValid | Vst::ProcessContext::kTimeSigValid;

    std::vector<float> output (input.size(), 0.0f);
    ParameterChanges changes;

    // Each pass deinterleaves one block, builds its parameter changes, calls process and
    // interleaves the result; 1100 frames at a block size of 512 give blocks of 512, 512 and 76
    // frames.
    for (int64_t start = 0; start < frames; start += blockSize)
    {
        const auto count = static_cast<int32> (std::min<int64_t> (blockSize, frames - start));

        for (int32 i = 0; i < count; ++i)
        {
            inL[static_cast<size_t> (i)] = input[static_cast<size_t> (2 * (start + i))];
            inR[static_cast<size_t> (i)] = input[static_cast<size_t> (2 * (start + i) + 1)];
        }

        // Queues are rebuilt for every block, so each point is sent once, in the block that
        // contains its frame; with blockSize 512, a point at frame 1000 goes to the block starting
        // at 512 with offset 488.
        changes.queues.clear();
        for (const auto& p : parameters)
        {
            if (p.frame < start || p.frame >= start + count)
                continue;

            // Points for the same id share one queue, in the order they were given on the command
            // line.
            auto queue = std::find_if (changes.queues.begin(), changes.queues.end(),
                                       [&] (const ValueQueue& q) { return q.id == p.id; });
            if (queue == changes.queues.end())
                queue = changes.queues.insert (changes.queues.end(), ValueQueue (p.id));
            queue->points.emplace_back (static_cast<int32> (p.frame - start), p.value);
        }

        context.projectTimeSamples = start;

        // numSamples is this block's count, which is shorter than blockSize for a final partial
        // block.
        Vst::ProcessData data;
        data.processMode = Vst::kOffline;
        data.symbolicSampleSize = Vst::kSample32;
        data.numSamples = count;
        data.numInputs = 1;
        data.numOutputs = 1;
        data.inputs = &inBus;
        data.outputs = &outBus;
        data.inputParameterChanges = &changes;
        data.processContext = &context;

        // Any result other than kResultOk stops the render before the output file is written.
        if (processor->process (data) != kResultOk)
            return fail ("process failed at frame " + std::to_string (start));

        for (int32 i = 0; i < count; ++i)
        {
            output[static_cast<size_t> (2 * (start + i))] = outL[static_cast<size_t> (i)];
            output[static_cast<size_t> (2 * (start + i) + 1)] = outR[static_cast<size_t> (i)];
        }
    }

    // Processing stops before deactivation, and the interfaces are released before module goes out
    // of scope, whose destructor then runs the exit function and unloads the library.
    processor->setProcessing (false);
    component->setActive (false);
    processor->release();
    component->terminate();
    component->release();
    factory->release();

    // The output is written only after the plug-in has been shut down.
    if (! writeFloats (outPath, output))
        return fail ("cannot write " + outPath);

    return 0;
}
