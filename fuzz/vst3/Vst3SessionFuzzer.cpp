// libFuzzer target: a host's session with the built module, its calls chosen by the input
// bytes: setupProcessing with any rate, maximum block and sample size; setActive and
// setProcessing in any order; process calls of any length, with null bus arrays, a wrong
// sample size, silence flags, non-finite or huge samples and parameter changes with bad values;
// the controller's setParamNormalized with bad values. Checks:
//   - setupProcessing refuses a rate that is not finite or outside 8 kHz..768 kHz, a maximum
//     block <= 0 or above 2^20, and 64-bit samples;
//   - process refuses negative lengths, lengths above the block size the instance is prepared
//     for (the last accepted maximum at activation, or the client's default of 1024 before
//     any; a set-up while active grows it but never shrinks it), null bus arrays where the
//     counts say there are buses, and a sample size other than 32-bit, and then leaves every
//     buffer untouched;
//   - every block it accepts comes out finite and within +-16 unless bypassed;
//   - getParamNormalized reports only finite values in 0..1.

#include "PluginFacts.h"
#include "Vst3FuzzSupport.h"

#include <cfloat>
#include <cstring>
#include <limits>

using namespace ondrelix::vst3host;
using namespace ondrelix::vst3host::fuzz;
namespace facts = ondrelix::facts;

namespace
{

class Input
{
public:
    Input (const std::uint8_t* dataIn, std::size_t sizeIn) : data (dataIn), size (sizeIn) {}

    bool empty() const { return position >= size; }
    std::uint8_t next() { return position < size ? data[position++] : 0; }

    template <typename T, std::size_t N>
    const T& pick (const T (&table)[N]) { return table[next() % N]; }

private:
    const std::uint8_t* data;
    std::size_t size;
    std::size_t position = 0;
};

constexpr auto nan = std::numeric_limits<double>::quiet_NaN();
constexpr auto inf = std::numeric_limits<double>::infinity();
constexpr auto int32Max = std::numeric_limits<int32>::max();
constexpr auto int32Min = std::numeric_limits<int32>::min();

const double rates[] = { 48000.0, 44100.0, 96000.0, 8000.0, 768000.0, 0.0, nan, inf, -inf, -48000.0, 7999.0, 768001.0, 1.0e12, 22050.0 };
const int32 maxima[] = { 512, 128, 1, 64, 1024, 4096, 1048576, 0, -1, int32Min, 1048577, int32Max, 256, 7 };
const double values[] = { 0.0, 1.0, 0.5, 0.25, nan, inf, -inf, 2.0, -1.0, 1.0e300, -0.0, 0.999 };

// Host buffers hold this many frames; longer calls are made only where they must be refused.
constexpr int32 capacity = 4096;
constexpr float sentinel = 1234.5f;

bool saneSetup (double rate, int32 maximum, int32 sampleSize)
{
    return std::isfinite (rate) && rate >= 8000.0 && rate <= 768000.0 && maximum > 0 && maximum <= 1048576 && sampleSize == Vst::kSample32;
}

std::vector<Vst::ParamID> parameterIds()
{
    std::vector<Vst::ParamID> ids;

    for (const auto& row : facts::parameterTable)
        ids.push_back (facts::vst3ParamId (row.id));

    ids.push_back (facts::bypassParamId);
    ids.push_back (facts::programParamId);
    ids.push_back (0x12345678u); // unknown to the plug-in
    return ids;
}

float sampleOfKind (std::uint8_t kind, float clean)
{
    switch (kind % 8)
    {
        case 1:  return std::numeric_limits<float>::quiet_NaN();
        case 2:  return std::numeric_limits<float>::infinity();
        case 3:  return -std::numeric_limits<float>::infinity();
        case 4:  return FLT_MAX;
        case 5:  return -1.0e6f;
        case 6:  return 1000.0f;
        default: return clean;
    }
}

struct Session
{
    Instance instance { factory() };
    StereoBlock block { capacity };
    std::vector<Vst::ParamID> ids = parameterIds();
    int32 acceptedMaximum = 1024; // of the last accepted set-up
    int32 preparedMaximum = 1024; // what the instance is prepared for
    bool active = false;

    // A bypassed block is the host's input passed through, whatever it holds, so the output
    // check is for blocks known to run the chain. Unknown after a refused call that carried a
    // bypass change (whether a refused call applies its changes is not the point here).
    enum class Bypass { off, on, unknown } bypass = Bypass::off;

    void setBypass (double value)
    {
        if (! std::isnan (value))
            bypass = value >= 0.5 ? Bypass::on : Bypass::off;
    }
    std::uint32_t noise = 1u;

    void setup (Input& in)
    {
        const auto rate = in.pick (rates);
        const auto maximum = in.pick (maxima);
        const auto sampleSize = (in.next() & 1) != 0 ? Vst::kSample64 : Vst::kSample32;
        auto processSetup = Instance::processSetup (rate, maximum, sampleSize);
        const auto result = instance.processor->setupProcessing (processSetup);

        if (! saneSetup (rate, maximum, sampleSize))
            ONDRELIX_VST3_FUZZ_CHECK (result == kResultFalse, "setupProcessing accepted rate " + std::to_string (rate) + ", maximum "
                                                                  + std::to_string (maximum) + ", sample size " + std::to_string (sampleSize));

        if (result == kResultTrue)
        {
            acceptedMaximum = maximum;
            preparedMaximum = active ? std::max (preparedMaximum, maximum) : maximum;
        }
    }

    void setActive (bool state)
    {
        instance.component->setActive (state);
        active = state;

        if (state)
            preparedMaximum = acceptedMaximum;
    }

    void process (Input& in)
    {
        const auto lengthChoice = in.next();
        const auto shape = in.next();
        const auto sampleKind = in.next();
        const auto changeCount = in.next() % 4;

        const int32 lengths[] = { 512, 0, 1, 7, 64, 128, 1024, capacity, -1, int32Min, preparedMaximum + 1, int32Max, preparedMaximum,
                                  acceptedMaximum };
        auto numSamples = lengths[lengthChoice % (sizeof (lengths) / sizeof (lengths[0]))];

        // Beyond the host's own buffers only where the plug-in must refuse anyway.
        if (numSamples > capacity && numSamples <= preparedMaximum)
            numSamples = capacity;

        block.changes.queues.clear();

        for (std::uint8_t i = 0; i < changeCount; ++i)
        {
            const auto id = ids[in.next() % ids.size()];
            const auto offset = (int32) (in.next() % 4) * 100;
            block.changes.add (id, { { offset, in.pick (values) } });
        }

        block.fillInput ([&] (int, int64) {
            noise = noise * 1664525u + 1013904223u;
            const auto clean = (float) (noise >> 8) / 8388608.0f - 1.0f;
            return (noise >> 4) % 97 == 0 ? sampleOfKind (sampleKind, clean) : clean;
        });
        const std::vector<float> inputBefore[2] = { block.input[0], block.input[1] };
        block.fillOutput (sentinel);

        auto& data = block.reset (numSamples);

        if ((shape & 1) != 0) data.inputs = nullptr;
        if ((shape & 2) != 0) data.outputs = nullptr;
        if ((shape & 4) != 0) data.symbolicSampleSize = Vst::kSample64;
        if ((shape & 8) != 0) block.inputBus.silenceFlags = 3;
        if ((shape & 16) != 0) data.numInputs = 0;
        if ((shape & 32) != 0) data.numOutputs = 0;

        const auto result = instance.processor->process (data);
        const auto bypassBefore = bypass;

        for (const auto& queue : block.changes.queues)
            if (queue.id == facts::bypassParamId)
            {
                if (result == kResultTrue)
                    setBypass (queue.points.back().second);
                else
                    bypass = Bypass::unknown;
            }

        const bool mustRefuse = numSamples < 0 || numSamples > preparedMaximum
                             || (data.numInputs > 0 && data.inputs == nullptr)
                             || (data.numOutputs > 0 && data.outputs == nullptr)
                             || data.symbolicSampleSize != Vst::kSample32;

        if (mustRefuse)
        {
            ONDRELIX_VST3_FUZZ_CHECK (result == kResultFalse, "process accepted numSamples " + std::to_string (numSamples) + " (prepared for "
                                                                  + std::to_string (preparedMaximum) + "), shape " + std::to_string (shape));
        }

        if (result != kResultTrue)
        {
            // Bit for bit: the input may hold NaN.
            bool untouched = true;

            for (std::size_t c = 0; c < 2; ++c)
                untouched = untouched && std::memcmp (block.input[c].data(), inputBefore[c].data(), sizeof (float) * inputBefore[c].size()) == 0;

            for (const auto& channel : block.output)
                untouched = untouched && std::all_of (channel.begin(), channel.end(), [] (float x) { return x == sentinel; });

            ONDRELIX_VST3_FUZZ_CHECK (untouched, "a refused process call touched a buffer (numSamples " + std::to_string (numSamples) + ")");
        }
        else if (data.outputs != nullptr && data.numOutputs > 0 && numSamples > 0 && bypassBefore == Bypass::off && bypass == Bypass::off)
        {
            ONDRELIX_VST3_FUZZ_CHECK (outputSound (block, numSamples), "an accepted block of " + std::to_string (numSamples)
                                                                           + " came out non-finite or beyond +-16");
        }
    }

    void controllerValue (Input& in)
    {
        const auto id = ids[in.next() % ids.size()];
        const auto value = in.pick (values);
        instance.controller->setParamNormalized (id, value);

        if (id == facts::bypassParamId)
            setBypass (value);

        for (const auto known : ids)
        {
            const auto reported = instance.controller->getParamNormalized (known);
            ONDRELIX_VST3_FUZZ_CHECK (reported >= 0.0 && reported <= 1.0, "getParamNormalized reports " + std::to_string (reported));
        }
    }
};

} // namespace

extern "C" int LLVMFuzzerInitialize (int*, char***)
{
    (void) factory();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    Input in (data, size);
    Session session;
    ONDRELIX_VST3_FUZZ_CHECK (session.instance.valid(), "no instance");

    Vst::SpeakerArrangement stereo = Vst::SpeakerArr::kStereo, stereoOut = Vst::SpeakerArr::kStereo;
    session.instance.processor->setBusArrangements (&stereo, 1, &stereoOut, 1);
    session.instance.component->activateBus (Vst::kAudio, Vst::kInput, 0, true);
    session.instance.component->activateBus (Vst::kAudio, Vst::kOutput, 0, true);

    for (int call = 0; call < 64 && ! in.empty(); ++call)
    {
        switch (in.next() % 6)
        {
            case 0:  session.setup (in); break;
            case 1:  session.setActive ((in.next() & 1) != 0); break;
            case 2:  session.instance.processor->setProcessing ((in.next() & 1) != 0); break;
            case 3:  session.controllerValue (in); break;
            default: session.process (in); break;
        }
    }

    session.instance.processor->setProcessing (false);
    session.instance.component->setActive (false);
    return 0;
}
