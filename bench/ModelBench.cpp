// Cost of the amplifier model at 48 kHz: AmpEngine::processBlock (the host's float block,
// as the audio callback hands it over) and AmpEngine::processSample per stereo frame on a
// settled model, for a few programs, on a guitar-like signal and on silence; and the cost
// of AmpModel::setParameters when Gain moves on every block.
//
// Run it pinned to one core (taskset -c N) and read the minimum of several repetitions
// (--benchmark_repetitions): the figures are per frame, in ns.
//
// The audio callback runs with flush-to-zero and denormals-are-zero; so does this program,
// so that decaying tails cost what they cost in the plug-in.

#include "AmpModel.h"
#include "OfflineRender.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#if defined(__SSE__) || defined(_M_X64)
    #include <xmmintrin.h>
#endif

namespace
{

using namespace ondrelix;

constexpr double sampleRate = 48000.0;
constexpr std::size_t blockSize = 512;
constexpr std::size_t signalFrames = 4 * 48000; // a loop of 4 s, longer than any cache

void flushDenormals()
{
#if defined(__SSE__) || defined(_M_X64)
    _mm_setcsr (_mm_getcsr() | 0x8040u);
#endif
}

enum class Input
{
    guitar,
    silence
};

const std::vector<double>& inputSignal (Input which)
{
    // Plucked notes peaking about -6 dBFS over hiss at -66 dBFS.
    static const std::vector<double> guitar = test::makePluckedGuitar (0.5, sampleRate, signalFrames);
    static const std::vector<double> silence = test::makeSilence (signalFrames);
    return which == Input::guitar ? guitar : silence;
}

ParameterSnapshot defaultProgram() { return defaultSnapshot; }

ParameterSnapshot highGainFeelGate()
{
    ParameterSnapshot s = defaultSnapshot; // "10 5150" at Feel 10 with the gate on
    s.gainControl = 10.0;
    s.feelAmount = 1.0;
    s.gateControl = 5.0;
    return s;
}

ParameterSnapshot gainZero()
{
    ParameterSnapshot s = defaultSnapshot;
    s.gainControl = 0.0;
    return s;
}

// ns per stereo frame, shown as time per frame.
void reportPerFrame (benchmark::State& state, std::size_t framesPerIteration)
{
    state.counters["per_frame"] = benchmark::Counter (static_cast<double> (framesPerIteration),
                                                      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.SetItemsProcessed (static_cast<std::int64_t> (state.iterations() * framesPerIteration));
}

void processFrames (AmpEngine& engine, const std::vector<double>& in, std::size_t& pos, std::size_t frames)
{
    for (std::size_t i = 0; i < frames; ++i)
    {
        double l = in[pos];
        double r = in[pos];
        engine.processSample (l, r);
        benchmark::DoNotOptimize (l);
        benchmark::DoNotOptimize (r);
        pos = pos + 1 == in.size() ? 0 : pos + 1;
    }
}

void BM_ProcessSample (benchmark::State& state, ParameterSnapshot (*program)(), Input which)
{
    flushDenormals();
    const auto& in = inputSignal (which);
    AmpModel model;
    test::prepareSettled (model, sampleRate, program());
    std::size_t pos = 0;
    processFrames (model.engine, in, pos, 48000); // warm-up: one second

    for (auto _ : state)
        processFrames (model.engine, in, pos, blockSize);

    reportPerFrame (state, blockSize);
}

// The same through AmpEngine::processBlock on the host's float samples, as the audio
// callback hands them over (the input copied into the block's buffers first).
void BM_ProcessBlock (benchmark::State& state, ParameterSnapshot (*program)(), Input which)
{
    flushDenormals();
    const auto& in = inputSignal (which);
    AmpModel model;
    test::prepareSettled (model, sampleRate, program());
    std::vector<float> left (blockSize), right (blockSize);
    std::size_t pos = 0;
    const auto nextBlock = [&]
    {
        for (std::size_t i = 0; i < blockSize; ++i)
        {
            left[i] = right[i] = static_cast<float> (in[pos]);
            pos = pos + 1 == in.size() ? 0 : pos + 1;
        }
        model.engine.processBlock (left.data(), right.data(), true, static_cast<int> (blockSize));
        benchmark::DoNotOptimize (left.data());
        benchmark::DoNotOptimize (right.data());
    };
    for (int i = 0; i < 48000 / static_cast<int> (blockSize); ++i) // warm-up: one second
        nextBlock();

    for (auto _ : state)
        nextBlock();

    reportPerFrame (state, blockSize);
}

BENCHMARK_CAPTURE (BM_ProcessBlock, Default_guitar, &defaultProgram, Input::guitar);
BENCHMARK_CAPTURE (BM_ProcessBlock, Default_silence, &defaultProgram, Input::silence);
BENCHMARK_CAPTURE (BM_ProcessBlock, 5150_feel10_gate_guitar, &highGainFeelGate, Input::guitar);
BENCHMARK_CAPTURE (BM_ProcessBlock, 5150_feel10_gate_silence, &highGainFeelGate, Input::silence);
BENCHMARK_CAPTURE (BM_ProcessBlock, Gain0_guitar, &gainZero, Input::guitar);
BENCHMARK_CAPTURE (BM_ProcessBlock, Gain0_silence, &gainZero, Input::silence);

BENCHMARK_CAPTURE (BM_ProcessSample, Default_guitar, &defaultProgram, Input::guitar);
BENCHMARK_CAPTURE (BM_ProcessSample, Default_silence, &defaultProgram, Input::silence);
BENCHMARK_CAPTURE (BM_ProcessSample, 5150_feel10_gate_guitar, &highGainFeelGate, Input::guitar);
BENCHMARK_CAPTURE (BM_ProcessSample, 5150_feel10_gate_silence, &highGainFeelGate, Input::silence);
BENCHMARK_CAPTURE (BM_ProcessSample, Gain0_guitar, &gainZero, Input::guitar);
BENCHMARK_CAPTURE (BM_ProcessSample, Gain0_silence, &gainZero, Input::silence);

// Gain sweeps up and down the whole path, one step per block, so that every call hands
// new settings to the engine.
double nextGain (double gain, double& step)
{
    if (gain + step > 10.0 || gain + step < 0.0)
        step = -step;
    return gain + step;
}

void BM_SetParametersGainMoves (benchmark::State& state)
{
    flushDenormals();
    AmpModel model;
    ParameterSnapshot s = defaultSnapshot;
    test::prepareSettled (model, sampleRate, s);
    double step = 0.013;

    for (auto _ : state)
    {
        s.gainControl = nextGain (s.gainControl, step);
        model.setParameters (s);
        benchmark::ClobberMemory();
    }
    state.counters["per_call"] = benchmark::Counter (1.0, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK (BM_SetParametersGainMoves);

void BM_SetParametersUnchanged (benchmark::State& state)
{
    AmpModel model;
    test::prepareSettled (model, sampleRate, defaultSnapshot);
    for (auto _ : state)
    {
        model.setParameters (defaultSnapshot);
        benchmark::ClobberMemory();
    }
    state.counters["per_call"] = benchmark::Counter (1.0, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK (BM_SetParametersUnchanged);

// A whole block as the callback runs it, Gain moving on every block: the update's cost
// spread over the block's frames, plus the frames themselves, all ramping.
void BM_BlockWithGainMoving (benchmark::State& state)
{
    flushDenormals();
    const auto& in = inputSignal (Input::guitar);
    AmpModel model;
    ParameterSnapshot s = defaultSnapshot;
    test::prepareSettled (model, sampleRate, s);
    std::size_t pos = 0;
    processFrames (model.engine, in, pos, 48000);
    double step = 0.013;

    for (auto _ : state)
    {
        s.gainControl = nextGain (s.gainControl, step);
        model.setParameters (s);
        processFrames (model.engine, in, pos, blockSize);
    }
    reportPerFrame (state, blockSize);
}
BENCHMARK (BM_BlockWithGainMoving);

// The same through processBlock.
void BM_BlockWithGainMovingByBlock (benchmark::State& state)
{
    flushDenormals();
    const auto& in = inputSignal (Input::guitar);
    AmpModel model;
    ParameterSnapshot s = defaultSnapshot;
    test::prepareSettled (model, sampleRate, s);
    std::size_t pos = 0;
    processFrames (model.engine, in, pos, 48000);
    std::vector<float> left (blockSize), right (blockSize);
    double step = 0.013;

    for (auto _ : state)
    {
        s.gainControl = nextGain (s.gainControl, step);
        model.setParameters (s);
        for (std::size_t i = 0; i < blockSize; ++i)
        {
            left[i] = right[i] = static_cast<float> (in[pos]);
            pos = pos + 1 == in.size() ? 0 : pos + 1;
        }
        model.engine.processBlock (left.data(), right.data(), true, static_cast<int> (blockSize));
        benchmark::DoNotOptimize (left.data());
    }
    reportPerFrame (state, blockSize);
}
BENCHMARK (BM_BlockWithGainMovingByBlock);

} // namespace
