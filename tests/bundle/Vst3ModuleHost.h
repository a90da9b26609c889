#pragma once

// A host of the built module written against the VST3 SDK's interface headers alone, shared by
// the VST3-level tests and fuzz targets: no framework on the host side, so the same source
// builds natively (dlopen) and with MinGW for Windows (LoadLibrary), and what reaches the
// plug-in is exactly what a host's calls hand over.

#include "pluginterfaces/base/ibstream.h"
#include "pluginterfaces/base/ipluginbase.h"
#include "pluginterfaces/vst/ivstaudioprocessor.h"
#include "pluginterfaces/vst/ivstcomponent.h"
#include "pluginterfaces/vst/ivsteditcontroller.h"
#include "pluginterfaces/vst/ivstmessage.h"
#include "pluginterfaces/vst/ivstparameterchanges.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#if defined(_WIN32)
 #include <windows.h>
#else
 #include <dlfcn.h>
#endif

/** The interface of the factory's compatibility class, through which a host asks which
    earlier plug-in classes the module's classes replace. The SDK copy that these tests
    compile against predates it, so it is declared here from its published identity, in the
    SDK's namespace: the module's object must be of this very type to a type check. */
namespace Steinberg
{
class IPluginCompatibility : public FUnknown
{
public:
    virtual tresult PLUGIN_API getCompatibilityJSON (IBStream* stream) = 0;
};

DECLARE_CLASS_IID (IPluginCompatibility, 0x4AFD4B6A, 0x35D7C240, 0xA5C31414, 0xFB7D15E6)
} // namespace Steinberg

namespace ondrelix::vst3host
{

using namespace Steinberg;
namespace fs = std::filesystem;

//==============================================================================
// A small check harness (no GoogleTest, which the MinGW build does not have): every check
// prints one line; the exit code says whether any failed.
inline int failures = 0;
inline int checks = 0;

inline bool check (bool ok, const std::string& what)
{
    ++checks;

    if (! ok)
        ++failures;

    std::cout << (ok ? "  ok    " : "  FAIL  ") << what << "\n";
    return ok;
}

template <typename A, typename B>
bool checkEqual (const A& actual, const B& expected, const std::string& what)
{
    std::ostringstream text;
    text << what << ": " << actual;

    if (! (actual == expected))
        text << " (expected " << expected << ")";

    return check (actual == expected, text.str());
}

inline int summary()
{
    std::cout << checks - failures << " of " << checks << " checks passed\n";
    return failures == 0 ? 0 : 1;
}

//==============================================================================
template <typename Interface>
Interface* queryAs (FUnknown* object, const TUID iid)
{
    void* result = nullptr;

    if (object == nullptr || object->queryInterface (iid, &result) != kResultOk)
        return nullptr;

    return static_cast<Interface*> (result);
}

inline bool sameId (const TUID a, const TUID b) { return std::memcmp (a, b, sizeof (TUID)) == 0; }

/** The identifier of the factory's class at an index, as the factory reports it. */
inline bool classIdAt (IPluginFactory& factory, int32 index, TUID cid)
{
    PClassInfo info {};

    if (factory.getClassInfo (index, &info) != kResultOk)
        return false;

    std::memcpy (cid, info.cid, sizeof (TUID));
    return true;
}

//==============================================================================
/** A growable memory stream, as hosts hand over for state. Whether it also offers
    ISizeableStream, how many bytes one read or write takes at most and whether writes fail
    are the host's choice, and each changes how the plug-in must use it. */
class MemoryStream final : public IBStream, public ISizeableStream
{
public:
    MemoryStream() = default;
    explicit MemoryStream (std::vector<std::uint8_t> content) : bytes (std::move (content)) {}

    tresult PLUGIN_API queryInterface (const TUID iid, void** obj) override
    {
        if (sameId (iid, FUnknown_iid) || sameId (iid, IBStream_iid))
        {
            addRef();
            *obj = static_cast<IBStream*> (this);
            return kResultOk;
        }

        if (sizeable && sameId (iid, ISizeableStream_iid))
        {
            addRef();
            *obj = static_cast<ISizeableStream*> (this);
            return kResultOk;
        }

        *obj = nullptr;
        return kNoInterface;
    }

    uint32 PLUGIN_API addRef() override  { return ++refCount; }
    uint32 PLUGIN_API release() override { return --refCount; } // lives with the caller

    tresult PLUGIN_API read (void* buffer, int32 numBytes, int32* numBytesRead) override
    {
        const auto available = (int64) bytes.size() - position;
        auto n = std::max<int64> (0, std::min<int64> (numBytes, available));

        if (maxBytesPerRead > 0)
            n = std::min<int64> (n, maxBytesPerRead);

        if (n > 0)
            std::memcpy (buffer, bytes.data() + position, (std::size_t) n);

        position += n;

        if (numBytesRead != nullptr)
            *numBytesRead = (int32) n;

        return kResultOk;
    }

    tresult PLUGIN_API write (void* buffer, int32 numBytes, int32* numBytesWritten) override
    {
        if (numBytes < 0)
            return kInvalidArgument;

        if (maxBytesPerWrite >= 0)
            numBytes = std::min (numBytes, maxBytesPerWrite);

        if (refuseWrites)
        {
            if (numBytesWritten != nullptr)
                *numBytesWritten = 0;

            return kResultFalse;
        }

        if ((std::size_t) (position + numBytes) > bytes.size())
            bytes.resize ((std::size_t) (position + numBytes));

        if (numBytes > 0)
            std::memcpy (bytes.data() + position, buffer, (std::size_t) numBytes);

        position += numBytes;

        if (numBytesWritten != nullptr)
            *numBytesWritten = numBytes;

        return kResultOk;
    }

    tresult PLUGIN_API seek (int64 pos, int32 mode, int64* result) override
    {
        const auto base = mode == kIBSeekSet ? 0 : mode == kIBSeekCur ? position : (int64) bytes.size();

        if (base + pos < 0)
            return kInvalidArgument;

        position = base + pos;

        if (result != nullptr)
            *result = position;

        return kResultOk;
    }

    tresult PLUGIN_API tell (int64* pos) override
    {
        if (pos == nullptr)
            return kInvalidArgument;

        *pos = position;
        return kResultOk;
    }

    tresult PLUGIN_API getStreamSize (int64& size) override
    {
        size = (int64) bytes.size();
        return kResultOk;
    }

    tresult PLUGIN_API setStreamSize (int64 size) override
    {
        if (size < 0)
            return kInvalidArgument;

        bytes.resize ((std::size_t) size);
        return kResultOk;
    }

    std::vector<std::uint8_t> bytes;
    int64 position = 0;
    bool sizeable = true;
    int32 maxBytesPerRead = 0; // 0: as many as asked
    int32 maxBytesPerWrite = -1; // -1: as many as asked
    bool refuseWrites = false; // every write fails and writes nothing

private:
    std::atomic<uint32> refCount { 1 };
};

//==============================================================================
// Loading the binary.
#if defined(_WIN32)
using ModuleHandle = HMODULE;
inline ModuleHandle openModule (const fs::path& path) { return LoadLibraryW (path.c_str()); }
inline void* symbol (ModuleHandle module, const char* name) { return reinterpret_cast<void*> (GetProcAddress (module, name)); }
inline std::string loadError() { return "LoadLibrary failed (" + std::to_string (GetLastError()) + ")"; }
inline constexpr const char* binaryFolder = "x86_64-win";
inline constexpr const char* binaryExtension = ".vst3";
#else
using ModuleHandle = void*;
inline ModuleHandle openModule (const fs::path& path) { return dlopen (path.c_str(), RTLD_NOW | RTLD_LOCAL); }
inline void* symbol (ModuleHandle module, const char* name) { return dlsym (module, name); }
inline std::string loadError() { return dlerror(); }
inline constexpr const char* binaryFolder = "x86_64-linux";
inline constexpr const char* binaryExtension = ".so";
#endif

/** The module binary, given either itself or its bundle folder. */
inline fs::path binaryPath (const fs::path& given)
{
    if (fs::is_directory (given))
        return given / "Contents" / binaryFolder / (given.stem().string() + binaryExtension);

    return given;
}

template <typename Function>
Function entry (ModuleHandle module, const char* name)
{
    return reinterpret_cast<Function> (symbol (module, name));
}

#if defined(_WIN32)
using ModuleEntryFunction = bool (*)();
inline constexpr const char* moduleEntryName = "InitDll";
inline constexpr const char* moduleExitName = "ExitDll";
inline bool enterModule (ModuleEntryFunction enter, ModuleHandle) { return enter(); }
#else
using ModuleEntryFunction = bool (*) (void*);
inline constexpr const char* moduleEntryName = "ModuleEntry";
inline constexpr const char* moduleExitName = "ModuleExit";
inline bool enterModule (ModuleEntryFunction enter, ModuleHandle module) { return enter (module); }
#endif
using ModuleExitFunction = bool (*)();
using FactoryFunction = IPluginFactory* (PLUGIN_API*) ();

/** The module loaded and entered for the object's lifetime, with its factory. */
class LoadedModule
{
public:
    bool load (const fs::path& given, std::string& error)
    {
        handle = openModule (binaryPath (given));

        if (handle == nullptr)
            return (error = loadError()), false;

        auto enter = entry<ModuleEntryFunction> (handle, moduleEntryName);
        leave = entry<ModuleExitFunction> (handle, moduleExitName);

        if (enter != nullptr && ! enterModule (enter, handle))
            return (error = std::string (moduleEntryName) + " returned false"), false;

        auto getFactory = entry<FactoryFunction> (handle, "GetPluginFactory");

        if (getFactory == nullptr || (factory = getFactory()) == nullptr)
            return (error = "no plug-in factory"), false;

        return true;
    }

    ~LoadedModule()
    {
        if (factory != nullptr)
            factory->release();

        if (leave != nullptr)
            leave();

        // Left loaded: a module's static destructors may still be referenced by exit handlers
        // it registered (the framework's shutdown), which run after this.
    }

    IPluginFactory* factory = nullptr;

private:
    ModuleHandle handle {};
    ModuleExitFunction leave = nullptr;
};

/** The module path from the first argument or the environment variable ONDRELIX_VST3_MODULE. */
inline fs::path modulePathFrom (int argc, char* argv[])
{
    if (argc > 1)
        return fs::path (argv[1]);

    const char* fromEnvironment = std::getenv ("ONDRELIX_VST3_MODULE");
    return fromEnvironment != nullptr ? fs::path (fromEnvironment) : fs::path();
}

//==============================================================================
// The host's parameter changes for one process call.
class ValueQueue final : public Vst::IParamValueQueue
{
public:
    ValueQueue (Vst::ParamID idIn, std::vector<std::pair<int32, Vst::ParamValue>> pointsIn)
        : id (idIn), points (std::move (pointsIn)) {}

    tresult PLUGIN_API queryInterface (const TUID iid, void** obj) override
    {
        *obj = sameId (iid, FUnknown_iid) || sameId (iid, Vst::IParamValueQueue_iid) ? this : nullptr;
        return *obj != nullptr ? kResultOk : kNoInterface;
    }

    uint32 PLUGIN_API addRef() override  { return 1; } // owned by its ParameterChanges
    uint32 PLUGIN_API release() override { return 1; }

    Vst::ParamID PLUGIN_API getParameterId() override { return id; }
    int32 PLUGIN_API getPointCount() override { return (int32) points.size(); }

    tresult PLUGIN_API getPoint (int32 index, int32& sampleOffset, Vst::ParamValue& value) override
    {
        if (index < 0 || index >= getPointCount())
            return kInvalidArgument;

        std::tie (sampleOffset, value) = points[(std::size_t) index];
        return kResultOk;
    }

    tresult PLUGIN_API addPoint (int32, Vst::ParamValue, int32&) override { return kResultFalse; }

    Vst::ParamID id;
    std::vector<std::pair<int32, Vst::ParamValue>> points;
};

class ParameterChanges final : public Vst::IParameterChanges
{
public:
    tresult PLUGIN_API queryInterface (const TUID iid, void** obj) override
    {
        *obj = sameId (iid, FUnknown_iid) || sameId (iid, Vst::IParameterChanges_iid) ? this : nullptr;
        return *obj != nullptr ? kResultOk : kNoInterface;
    }

    uint32 PLUGIN_API addRef() override  { return 1; } // lives with the caller
    uint32 PLUGIN_API release() override { return 1; }

    int32 PLUGIN_API getParameterCount() override { return (int32) queues.size(); }

    Vst::IParamValueQueue* PLUGIN_API getParameterData (int32 index) override
    {
        return index >= 0 && index < getParameterCount() ? &queues[(std::size_t) index] : nullptr;
    }

    Vst::IParamValueQueue* PLUGIN_API addParameterData (const Vst::ParamID&, int32&) override { return nullptr; }

    void add (Vst::ParamID id, std::vector<std::pair<int32, Vst::ParamValue>> points) { queues.emplace_back (id, std::move (points)); }

    std::vector<ValueQueue> queues;
};

//==============================================================================
/** One instance as a host makes it: the component and its controller, both initialised and
    connected, torn down in the host's order. */
class Instance
{
public:
    explicit Instance (IPluginFactory& factory)
    {
        TUID componentId {}, controllerId {};
        bool haveComponent = false, haveController = false;

        for (int32 i = 0; i < factory.countClasses(); ++i)
        {
            PClassInfo info {};

            if (factory.getClassInfo (i, &info) != kResultOk)
                continue;

            if (std::strcmp (info.category, kVstAudioEffectClass) == 0)
                haveComponent = (std::memcpy (componentId, info.cid, sizeof (TUID)), true);
            else if (std::strcmp (info.category, kVstComponentControllerClass) == 0)
                haveController = (std::memcpy (controllerId, info.cid, sizeof (TUID)), true);
        }

        void* object = nullptr;

        if (! haveComponent || ! haveController
            || factory.createInstance (componentId, Vst::IComponent_iid, &object) != kResultOk)
            return;

        component = static_cast<Vst::IComponent*> (object);
        component->initialize (nullptr);
        processor = queryAs<Vst::IAudioProcessor> (component, Vst::IAudioProcessor_iid);

        object = nullptr;

        if (factory.createInstance (controllerId, Vst::IEditController_iid, &object) != kResultOk)
            return;

        controller = static_cast<Vst::IEditController*> (object);
        controller->initialize (nullptr);
        componentPoint = queryAs<Vst::IConnectionPoint> (component, Vst::IConnectionPoint_iid);
        controllerPoint = queryAs<Vst::IConnectionPoint> (controller, Vst::IConnectionPoint_iid);

        if (componentPoint != nullptr && controllerPoint != nullptr)
        {
            componentPoint->connect (controllerPoint);
            controllerPoint->connect (componentPoint);
        }
    }

    ~Instance()
    {
        if (componentPoint != nullptr && controllerPoint != nullptr)
        {
            controllerPoint->disconnect (componentPoint);
            componentPoint->disconnect (controllerPoint);
        }

        for (auto* point : { componentPoint, controllerPoint })
            if (point != nullptr)
                point->release();

        if (controller != nullptr)
        {
            controller->terminate();
            controller->release();
        }

        if (processor != nullptr)
            processor->release();

        if (component != nullptr)
        {
            component->terminate();
            component->release();
        }
    }

    Instance (const Instance&) = delete;
    Instance& operator= (const Instance&) = delete;

    bool valid() const { return component != nullptr && processor != nullptr && controller != nullptr; }

    std::vector<std::uint8_t> state()
    {
        MemoryStream stream;
        component->getState (&stream);
        return stream.bytes;
    }

    tresult setState (std::vector<std::uint8_t> bytes, bool sizeable = true, int32 maxBytesPerRead = 0)
    {
        MemoryStream stream (std::move (bytes));
        stream.sizeable = sizeable;
        stream.maxBytesPerRead = maxBytesPerRead;
        return component->setState (&stream);
    }

    /** Stereo buses, the given setup, activated and processing. */
    bool start (double sampleRate, int32 maxSamplesPerBlock)
    {
        Vst::SpeakerArrangement in = Vst::SpeakerArr::kStereo, out = Vst::SpeakerArr::kStereo;
        processor->setBusArrangements (&in, 1, &out, 1);
        component->activateBus (Vst::kAudio, Vst::kInput, 0, true);
        component->activateBus (Vst::kAudio, Vst::kOutput, 0, true);
        auto setup = processSetup (sampleRate, maxSamplesPerBlock);

        return processor->setupProcessing (setup) == kResultTrue
            && component->setActive (true) == kResultOk
            && processor->setProcessing (true) == kResultOk;
    }

    void stop()
    {
        processor->setProcessing (false);
        component->setActive (false);
    }

    static Vst::ProcessSetup processSetup (double sampleRate, int32 maxSamplesPerBlock, int32 sampleSize = Vst::kSample32)
    {
        Vst::ProcessSetup setup {};
        setup.processMode = Vst::kRealtime;
        setup.symbolicSampleSize = sampleSize;
        setup.maxSamplesPerBlock = maxSamplesPerBlock;
        setup.sampleRate = sampleRate;
        return setup;
    }

    Vst::IComponent* component = nullptr;
    Vst::IAudioProcessor* processor = nullptr;
    Vst::IEditController* controller = nullptr;

private:
    Vst::IConnectionPoint* componentPoint = nullptr;
    Vst::IConnectionPoint* controllerPoint = nullptr;
};

//==============================================================================
/** Float buffers for one stereo-in, stereo-out process call; the ProcessData points into
    them and may be bent afterwards to make a call as odd as a host can. */
class StereoBlock
{
public:
    explicit StereoBlock (int32 capacity)
        : frames ((std::size_t) capacity)
    {
        for (auto* channels : { &input, &output })
            for (auto& channel : *channels)
                channel.assign ((std::size_t) capacity, 0.0f);

        reset (capacity);
    }

    /** The ProcessData of an ordinary call of numSamples, parameter changes attached. */
    Vst::ProcessData& reset (int32 numSamples)
    {
        for (int c = 0; c < 2; ++c)
        {
            inputPointers[c] = input[(std::size_t) c].data();
            outputPointers[c] = output[(std::size_t) c].data();
        }

        inputBus = {};
        inputBus.numChannels = 2;
        inputBus.channelBuffers32 = inputPointers;
        outputBus = {};
        outputBus.numChannels = 2;
        outputBus.channelBuffers32 = outputPointers;

        data = {};
        data.processMode = Vst::kRealtime;
        data.symbolicSampleSize = Vst::kSample32;
        data.numSamples = numSamples;
        data.numInputs = 1;
        data.numOutputs = 1;
        data.inputs = &inputBus;
        data.outputs = &outputBus;
        data.inputParameterChanges = &changes;
        return data;
    }

    void fillOutput (float value)
    {
        for (auto& channel : output)
            std::fill (channel.begin(), channel.end(), value);
    }

    /** The input from a function of the channel and the frame. */
    template <typename Signal>
    void fillInput (Signal&& signal)
    {
        for (int c = 0; c < 2; ++c)
            for (std::size_t i = 0; i < frames; ++i)
                input[(std::size_t) c][i] = signal (c, (int64) i);
    }

    std::vector<float> input[2], output[2];
    float* inputPointers[2] {};
    float* outputPointers[2] {};
    Vst::AudioBusBuffers inputBus {}, outputBus {};
    Vst::ProcessData data {};
    ParameterChanges changes;

private:
    std::size_t frames;
};

} // namespace ondrelix::vst3host
