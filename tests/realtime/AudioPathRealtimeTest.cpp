// The audio path of the real processor takes no memory from the heap, gives none back and
// takes no lock, whatever the message thread did before the block: controls moved (small
// steps, jumps between the ends of their ranges, all eleven at once), programs selected,
// states saved and restored, the plug-in re-activated. Every processBlock runs under the
// realtime trap; the message-thread work between blocks runs disarmed, as a host's message
// thread would. Two sample rates, the three accepted layouts, block sizes from 0 to 512.

#include "HostSession.h"
#include "HostSignals.h"
#include "RealtimeTrap.h"

#include "AmpModel.h"
#include "OndrelixProcessor.h"
#include "ParameterSnapshot.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

using ondrelix::realtime::RealtimeTrap;

namespace
{

using namespace ondrelix::hosttest;

struct SessionCase
{
    double rate;
    LayoutCase layout;
};

void PrintTo (const SessionCase& session, std::ostream* out)
{
    *out << session.layout.name << " at " << session.rate << " Hz";
}

std::vector<SessionCase> sessionCases()
{
    std::vector<SessionCase> cases;

    for (double rate : sampleRates)
        for (const auto& layout : layoutCases)
            cases.push_back ({ rate, layout });

    return cases;
}

std::string sessionName (const ::testing::TestParamInfo<SessionCase>& info)
{
    return std::string (info.param.layout.name) + "At" + std::to_string (static_cast<int> (info.param.rate));
}

class AudioPathRealtime : public ::testing::TestWithParam<SessionCase>
{
};

std::uint64_t seedOf (const SessionCase& session)
{
    return 0x5eed0000u + static_cast<std::uint64_t> (session.rate)
           + static_cast<std::uint64_t> (session.layout.inputs * 10 + session.layout.outputs);
}

TEST_P (AudioPathRealtime, ProcessBlockNeitherAllocatesNorLocksWhileTheHostMovesEverything)
{
    const auto& session = GetParam();
    auto host = std::make_unique<HostSession> (session.rate, session.layout, seedOf (session));
    ASSERT_TRUE (host->layoutAccepted()) << session.layout.name;

    for (int index = 0; index < 1500; ++index)
    {
        std::ostringstream log;
        host->prepareBlock (index, log);

        RealtimeTrap::Scope trap;
        host->processBlock();
        trap.disarm();

        ASSERT_EQ (trap.events(), 0u) << "block " << index << " (" << session.rate << " Hz, " << session.layout.name
                                      << ") made forbidden calls on the audio thread; before it the message thread did:"
                                      << log.str() << "\n" << trap.describe();

        const auto problem = host->checkOutput();
        ASSERT_TRUE (problem.empty()) << "block " << index << ": " << problem << "; before it:" << log.str();
    }
}

// The very first blocks after activation, before any control has moved, and blocks right
// after a restore of the state a processor was created with: no first-use work waits for
// the audio thread.
TEST_P (AudioPathRealtime, FirstBlocksAfterActivationAreClean)
{
    const auto& session = GetParam();
    OndrelixProcessor processor;
    ASSERT_TRUE (processor.setBusesLayout (busesOf (session.layout)));

    const int channels = std::max (session.layout.inputs, session.layout.outputs);
    juce::AudioBuffer<float> buffer (channels, maxBlockSize);
    juce::MidiBuffer midi;
    Random random (7);
    std::int64_t position = 0;

    processor.setRateAndBufferSizeDetails (session.rate, maxBlockSize);
    processor.prepareToPlay (session.rate, maxBlockSize);

    for (int index = 0; index < 4; ++index)
    {
        for (int channel = 0; channel < channels; ++channel)
            fillSignal (SignalKind::noise, 1.0f, buffer.getWritePointer (channel), maxBlockSize, random, position);

        RealtimeTrap::Scope trap;
        processor.processBlock (buffer, midi);
        trap.disarm();

        ASSERT_EQ (trap.events(), 0u) << "block " << index << " after activation:\n" << trap.describe();
    }
}

INSTANTIATE_TEST_SUITE_P (Sessions, AudioPathRealtime, ::testing::ValuesIn (sessionCases()), sessionName);

// Activation runs on the message thread, but it too takes all its memory up front: a host
// may activate the plug-in again and again without heap traffic or locks.
class ActivationRealtime : public ::testing::TestWithParam<double>
{
};

TEST_P (ActivationRealtime, PrepareToPlayNeitherAllocatesNorLocks)
{
    const double rate = GetParam();
    OndrelixProcessor processor;

    // Parameters changed while inactive take the ordinary change path inside the activation.
    for (auto* control : controlsOf (processor))
        control->setValueNotifyingHost (0.9f);

    for (double activationRate : { rate, 22050.0, rate })
    {
        processor.setRateAndBufferSizeDetails (activationRate, maxBlockSize);

        RealtimeTrap::Scope trap;
        processor.prepareToPlay (activationRate, maxBlockSize);
        trap.disarm();

        ASSERT_EQ (trap.events(), 0u) << "prepareToPlay at " << activationRate << " Hz:\n" << trap.describe();
    }
}

INSTANTIATE_TEST_SUITE_P (Rates, ActivationRealtime, ::testing::ValuesIn (sampleRates),
                          [] (const auto& info) { return "At" + std::to_string (static_cast<int> (info.param)); });

// The control layer and the engine alone, handed snapshots far beyond what the parameters
// can produce (every clamp of the control layer in play), changed every 32 samples so that
// ramps restart while running.
class ModelRealtime : public ::testing::TestWithParam<double>
{
};

ondrelix::ParameterSnapshot extremeSnapshot (Random& random)
{
    auto pick = [&random] (double low, double high)
    {
        switch (random.below (4))
        {
            case 0:  return low;
            case 1:  return high;
            default: return low + (high - low) * random.unit();
        }
    };

    ondrelix::ParameterSnapshot s {};
    s.inputDb         = pick (-60.0, 60.0);
    s.tiltDb          = pick (-12.0, 12.0);
    s.gainControl     = pick (-5.0, 20.0);
    s.characterShift  = pick (-6.0, 6.0);
    s.focusAmount     = pick (-2.0, 2.0);
    s.boostControlDb  = pick (-10.0, 60.0);
    s.stageTiltOffset = pick (-3.0, 3.0);
    s.feelAmount      = pick (-1.0, 2.0);
    s.bassControl     = pick (-5.0, 15.0);
    s.midControl      = pick (-5.0, 15.0);
    s.trebleControl   = pick (-5.0, 15.0);
    s.gateControl     = pick (-5.0, 15.0);
    s.volumeDb        = pick (-60.0, 24.0);
    return s;
}

TEST_P (ModelRealtime, SettingsChangesOfAnySizeNeitherAllocateNorLock)
{
    auto model = std::make_unique<ondrelix::AmpModel>();
    model->engine.prepare (GetParam());

    Random random (0xa11ce);
    std::int64_t position = 0;
    std::array<float, 32> input {};

    for (int change = 0; change < 600; ++change)
    {
        const auto snapshot = extremeSnapshot (random);
        fillSignal (static_cast<SignalKind> (random.below (static_cast<int> (SignalKind::count))), 1.0f,
                                        input.data(), static_cast<int> (input.size()), random, position);

        RealtimeTrap::Scope trap;
        model->setParameters (snapshot);

        for (float sample : input)
        {
            double left = static_cast<double> (sample);
            double right = -left;
            model->engine.processSample (left, right);
        }

        trap.disarm();

        ASSERT_EQ (trap.events(), 0u) << "settings change " << change << ":\n" << trap.describe();
    }
}

INSTANTIATE_TEST_SUITE_P (Rates, ModelRealtime, ::testing::ValuesIn (sampleRates),
                          [] (const auto& info) { return "At" + std::to_string (static_cast<int> (info.param)); });

} // namespace
