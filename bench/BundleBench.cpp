// Cost of the built bundle as a host runs it: processBlock through JUCE's VST3 hosting, in
// 512-frame stereo blocks at 48 kHz, per frame, for "Default" and for "10 5150" with Feel 10
// and the gate on; and one to eight instances processing at once, each on a thread of its
// own, where the cost per instance must stay what it is for one.
//
// Instances are loaded and activated on the message thread before any benchmark runs, as a
// host creates them (VST3 wants its set-up calls there). Each audio thread allocates and
// first touches its own buffers, each on cache lines of its own, and is pinned to a CPU of
// its own: thread i to the i-th CPU the process may use (choose them with taskset).
//
// Usage: BundleBench [--benchmark_filter=...] (ONDRELIX_VST3_MODULE overrides the bundle).

#include "BundleHost.h"
#include "OfflineRender.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

#include <pthread.h>
#include <sched.h>

namespace
{

namespace host = ondrelix::host;

constexpr double sampleRate = 48000.0;
constexpr int blockSize = 512;
constexpr int numChannels = 2;
constexpr int maxInstances = 8;
constexpr int loopFrames = 48000; // one second of input, played in a loop
constexpr std::size_t cacheLine = 64;

juce::File bundleBinary()
{
    const auto overridden = juce::SystemStats::getEnvironmentVariable ("ONDRELIX_VST3_MODULE", {});
    return juce::File (overridden.isNotEmpty() ? overridden : juce::String (ONDRELIX_VST3_BINARY));
}

//==============================================================================
struct Program
{
    const char* name;
    int index;        // factory program, -1 for none selected
    double feel;      // 0..10
    double gate;      // 0..10
    double gain;      // what the program sets, to check that it took
};

constexpr Program defaultProgram { "Default", -1, 0.0, 0.0, 5.0 };
constexpr Program highGainFeelGate { "5150_feel10_gate", 9, 10.0, 5.0, 10.0 };

/** The processor's controls as the plug-in holds them, from the component's saved state. */
juce::StringPairArray heldControls (juce::AudioPluginInstance& plugin)
{
    juce::StringPairArray values;
    juce::MemoryBlock hostState;
    plugin.getStateInformation (hostState);

    if (const auto xml = juce::AudioProcessor::getXmlFromBinary (hostState.getData(), (int) hostState.getSize()))
        if (const auto* component = xml->getChildByName ("IComponent"))
        {
            juce::MemoryBlock chunk;
            chunk.fromBase64Encoding (component->getAllSubText());

            if (const auto inner = juce::AudioProcessor::getXmlFromBinary (chunk.getData(), (int) chunk.getSize()))
                for (const auto* param : inner->getChildWithTagNameIterator ("PARAM"))
                    values.set (param->getStringAttribute ("id"), param->getStringAttribute ("value"));
        }

    return values;
}

bool setControl (juce::AudioPluginInstance& plugin, const char* id, double value)
{
    auto* parameter = host::findParameter (plugin, id);

    if (parameter == nullptr)
        return false;

    host::setParameterValue (*parameter, value);
    return true;
}

/** A stereo instance, activated at 48 kHz for 512-frame blocks, running the program. */
std::unique_ptr<juce::AudioPluginInstance> makeInstance (const Program& program, juce::String& error)
{
    auto plugin = host::loadBundle (bundleBinary(), sampleRate, blockSize, error);

    if (plugin == nullptr)
        return nullptr;

    if (! host::setMainLayout (*plugin, numChannels, numChannels))
    {
        error = "stereo layout refused";
        return nullptr;
    }

    if (program.index >= 0)
        plugin->setCurrentProgram (program.index);

    host::prepare (*plugin, sampleRate, blockSize);

    // The client reports the program's controls back after the first block; let that pass
    // before setting controls of its own.
    host::exchangeParameterChanges (*plugin);

    if (! setControl (*plugin, "feel", program.feel) || ! setControl (*plugin, "gate", program.gate))
    {
        error = "no Feel or Gate parameter";
        return nullptr;
    }

    host::exchangeParameterChanges (*plugin);
    const auto held = heldControls (*plugin);

    if (held["gain"].getDoubleValue() != program.gain || held["feel"].getDoubleValue() != program.feel
        || held["gate"].getDoubleValue() != program.gate)
    {
        error = "the instance holds gain " + held["gain"] + ", feel " + held["feel"] + ", gate " + held["gate"];
        return nullptr;
    }

    return plugin;
}

/** maxInstances instances per program, made on the message thread before the benchmarks. */
std::vector<std::unique_ptr<juce::AudioPluginInstance>>& instances (const Program& program)
{
    static std::vector<std::unique_ptr<juce::AudioPluginInstance>> pools[2];
    return pools[&program == &defaultProgram ? 0 : 1];
}

bool makeInstances()
{
    for (const auto* program : { &defaultProgram, &highGainFeelGate })
        for (int i = 0; i < maxInstances; ++i)
        {
            juce::String error;
            auto plugin = makeInstance (*program, error);

            if (plugin == nullptr)
            {
                std::fprintf (stderr, "BundleBench: %s: %s\n", program->name, error.toRawUTF8());
                return false;
            }

            instances (*program).push_back (std::move (plugin));
        }

    return true;
}

//==============================================================================
/** Floats on cache lines of their own: nothing else shares the first or the last line. */
class AlignedFloats
{
public:
    explicit AlignedFloats (std::size_t count)
        : data (static_cast<float*> (::operator new[] (roundUp (count * sizeof (float)), std::align_val_t { cacheLine })))
    {
    }

    ~AlignedFloats() { ::operator delete[] (data, std::align_val_t { cacheLine }); }

    AlignedFloats (const AlignedFloats&) = delete;
    AlignedFloats& operator= (const AlignedFloats&) = delete;

    float* get() const noexcept { return data; }

private:
    static std::size_t roundUp (std::size_t bytes) { return (bytes + cacheLine - 1) / cacheLine * cacheLine; }

    float* data;
};

/** Pins the calling thread to the n-th CPU the process may use, for the object's lifetime. */
class ScopedPinning
{
public:
    explicit ScopedPinning (int n)
    {
        pthread_getaffinity_np (pthread_self(), sizeof (previous), &previous);
        cpu_set_t allowed;
        CPU_ZERO (&allowed);
        sched_getaffinity (0, sizeof (allowed), &allowed);
        const auto count = CPU_COUNT (&allowed);

        for (int cpu = 0, seen = 0; cpu < CPU_SETSIZE && count > 0; ++cpu)
            if (CPU_ISSET (cpu, &allowed) && seen++ == n % count)
            {
                cpu_set_t one;
                CPU_ZERO (&one);
                CPU_SET (cpu, &one);
                pthread_setaffinity_np (pthread_self(), sizeof (one), &one);
                break;
            }
    }

    ~ScopedPinning() { pthread_setaffinity_np (pthread_self(), sizeof (previous), &previous); }

    ScopedPinning (const ScopedPinning&) = delete;
    ScopedPinning& operator= (const ScopedPinning&) = delete;

private:
    cpu_set_t previous;
};

double threadCpuSeconds()
{
    timespec t {};
    clock_gettime (CLOCK_THREAD_CPUTIME_ID, &t);
    return (double) t.tv_sec + 1.0e-9 * (double) t.tv_nsec;
}

/** One audio thread of a host: its own instance and its own buffers; each iteration copies
    the next 512 frames of the input loop into the block and processes it in place under the
    callback lock. Time per iteration is the block's own, measured by this thread.

    Counters, per frame and averaged over the threads: ns_per_frame, the mean wall time;
    median_ns_per_frame, the median block's, which a thread that other programs on the
    machine push off its CPU now and then does not move; cpu_ns_per_frame, the thread's own
    CPU time. A cost that rises with the number of threads in all three is work the
    instances make for one another (a shared lock or shared cache lines); one that rises in
    the mean and the wall time alone is the machine's load. */
void BM_BundleInstances (benchmark::State& state, const Program* program)
{
    const auto thread = state.thread_index();
    auto& plugin = *instances (*program)[(size_t) thread];
    const ScopedPinning pinning (thread);

    // Allocated and first touched here. The same signal on every thread: the chain's cost
    // depends on what it plays, and the threads must be comparable.
    const auto signal = ondrelix::test::makePluckedGuitar (0.5, sampleRate, loopFrames);
    AlignedFloats input ((size_t) (numChannels * loopFrames));
    AlignedFloats block ((size_t) (numChannels * blockSize));
    std::vector<float> blockSeconds;
    blockSeconds.reserve (1u << 18);

    for (int channel = 0; channel < numChannels; ++channel)
        for (int i = 0; i < loopFrames; ++i)
            input.get()[channel * loopFrames + i] = (float) signal[(size_t) ((i + 97 * channel) % loopFrames)];

    float* channels[numChannels] = { block.get(), block.get() + blockSize };
    juce::AudioBuffer<float> buffer (channels, numChannels, blockSize);
    juce::MidiBuffer midi;
    int position = 0;

    const auto processNextBlock = [&]
    {
        for (int channel = 0; channel < numChannels; ++channel)
            std::copy_n (input.get() + channel * loopFrames + position, blockSize, channels[channel]);

        position = position + 2 * blockSize > loopFrames ? 0 : position + blockSize;
        const juce::ScopedLock callbackLock (plugin.getCallbackLock());
        plugin.processBlock (buffer, midi);
    };

    for (int i = 0; i < loopFrames / blockSize; ++i) // warm-up: about a second
        processNextBlock();

    double wallSeconds = 0.0, cpuStart = -1.0;

    for (auto _ : state)
    {
        if (cpuStart < 0.0)
            cpuStart = threadCpuSeconds();

        const auto start = std::chrono::steady_clock::now();
        processNextBlock();
        const auto elapsed = std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime (elapsed);
        wallSeconds += elapsed;

        if (blockSeconds.size() < blockSeconds.capacity())
            blockSeconds.push_back ((float) elapsed);

        benchmark::DoNotOptimize (channels[0][blockSize - 1]);
    }

    const auto cpuSeconds = threadCpuSeconds() - cpuStart;
    const auto frames = (double) state.iterations() * blockSize;
    std::nth_element (blockSeconds.begin(), blockSeconds.begin() + (std::ptrdiff_t) (blockSeconds.size() / 2), blockSeconds.end());
    const auto median = blockSeconds.empty() ? 0.0 : (double) blockSeconds[blockSeconds.size() / 2];

    state.counters["ns_per_frame"] = benchmark::Counter (1.0e9 * wallSeconds / frames, benchmark::Counter::kAvgThreads);
    state.counters["median_ns_per_frame"] = benchmark::Counter (1.0e9 * median / blockSize, benchmark::Counter::kAvgThreads);
    state.counters["cpu_ns_per_frame"] = benchmark::Counter (1.0e9 * cpuSeconds / frames, benchmark::Counter::kAvgThreads);
}

/** What a call costs apart from the frames: a block of no frames, through JUCE's VST3
    hosting, the VST3 client and the processor's per-block parameter read. */
void BM_BundleEmptyBlock (benchmark::State& state)
{
    auto& plugin = *instances (defaultProgram).front();
    float left = 0.0f, right = 0.0f;
    float* channels[numChannels] = { &left, &right };
    juce::AudioBuffer<float> buffer (channels, numChannels, 0);
    juce::MidiBuffer midi;

    for (auto _ : state)
    {
        const juce::ScopedLock callbackLock (plugin.getCallbackLock());
        plugin.processBlock (buffer, midi);
    }
}

void registerBenchmarks()
{
    benchmark::RegisterBenchmark ("BM_BundleEmptyBlock", BM_BundleEmptyBlock);

    for (const auto* program : { &defaultProgram, &highGainFeelGate })
        benchmark::RegisterBenchmark ((std::string ("BM_BundleInstances/") + program->name).c_str(), BM_BundleInstances, program)
            ->UseManualTime()
            ->Threads (1)
            ->Threads (2)
            ->Threads (4)
            ->Threads (8);
}

} // namespace

int main (int argc, char** argv)
{
    benchmark::Initialize (&argc, argv);

    if (benchmark::ReportUnrecognizedArguments (argc, argv))
        return 1;

    // The message thread of this host: loading, activation and the benchmarks' thread 0.
    const juce::ScopedJuceInitialiser_GUI juceInitialiser;

    if (! makeInstances())
        return 1;

    registerBenchmarks();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    for (const auto* program : { &defaultProgram, &highGainFeelGate })
        for (auto& plugin : instances (*program))
            plugin->releaseResources();

    instances (defaultProgram).clear();
    instances (highGainFeelGate).clear();
    return 0;
}
