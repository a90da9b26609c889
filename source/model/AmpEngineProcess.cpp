// The engine's processing: one frame, and the frames of a block, through the chain's parts
// (ChainInput.h, ChainStages.h, ChainPowerAmp.h). Audio thread only: no allocation, no
// lock. The parts are headers included here alone, their code in unnamed namespaces, so
// that the compiler sees the whole chain in one translation unit and inlines its parts
// as it would the functions of one file.

#include "AmpEngine.h"
#include "ChainGains.h"
#include "ChainInput.h"
#include "ChainLayout.h"
#include "ChainMemo.h"
#include "ChainPowerAmp.h"
#include "ChainSectionSteps.h"
#include "ChainStages.h"

#include <algorithm>

namespace ondrelix
{

namespace
{
using namespace chain;

// The part of a frame from the compressor's output to the power amp's input: the stages,
// the post tone stack and drive, the sag and bias shift.
template <typename Sections>
inline PowerAmpInput runStages (AmpEngine& e, ChainMemo& memo, Sections& sections, const StageInput& in) noexcept
{
    // All read before the first store, which the compiler must assume may change them.
    const double stageCount = in[SmoothedIndex::stageCount];
    const double stageBaseDb = in[SmoothedIndex::stageBaseDb];
    const double stageTilt = in[SmoothedIndex::stageTilt];
    const double clipShare = in[SmoothedIndex::clipShare];
    const double stageBias = in[SmoothedIndex::stageBias];
    const double sagAmount = in[SmoothedIndex::sagAmount];
    const double powerAmpDrive = in[SmoothedIndex::powerAmpDrive];
    const double powerAmpBias = in[SmoothedIndex::powerAmpBias];
    const double biasShiftAmount = in[SmoothedIndex::biasShiftAmount];

    followStageGains (memo, stageCount, stageBaseDb, stageTilt);
    const PreampOutput preamp = runPreamp (e, memo, sections, in.x, clipShare, stageBias);
    const Pair x = runPostToneStack (sections, preamp.x, powerAmpDrive);
    followPowerAmpEnvelopes (e, x);
    followSagAndBiasShiftGains (e, memo, sagAmount, biasShiftAmount);
    if (preamp.wetLater)
        runFractionalWet (sections, memo, preamp.wet);
    return powerAmpInput (e, memo, x, powerAmpBias, in);
}

// Frames from..to of a block through the chain. Sample is double or float; without a right
// input the left one feeds both paths, and without a right output its result is dropped.
template <typename Sections, typename Sample>
void runFrames (AmpEngine& e, Sections& sections, Sample* left, Sample* right, bool rightIsInput, int from, int to) noexcept
{
    if (from >= to)
        return;

    // The frames overlap in the order of their parts: frame i + 1's input part, frame i's
    // stages, frame i - 1's power amp and output. Each part takes the same steps on the same
    // values as in frame order (none reads or writes what another of them does), but the
    // stages, on which the next frame waits through the sag, reach the processor with the
    // independent work of its neighbours around them instead of behind it.
    ChainMemo& memo = *e.memo;
    SmoothedCopy copies[2];
    const auto input = [&] (int i) noexcept
    {
        const double l = static_cast<double> (left[i]);
        return runInput (e, memo, sections, l, rightIsInput ? static_cast<double> (right[i]) : l, copies[i & 1]);
    };
    const auto powerAmp = [&] (int i, const PowerAmpInput& in) noexcept
    {
        const Pair out = runPowerAmp (memo, sections, in);
        left[i] = static_cast<Sample> (out[0]);
        if (right != nullptr)
            right[i] = static_cast<Sample> (out[1]);
    };

    StageInput next = input (from);
    PowerAmpInput pending {};
    for (int i = from; i < to; ++i)
    {
        const StageInput current = next;
        if (i + 1 < to)
            next = input (i + 1);
        const PowerAmpInput stagesDone = runStages (e, memo, sections, current);
        if (i > from)
            powerAmp (i - 1, pending);
        pending = stagesDone;
    }
    powerAmp (to - 1, pending);
}

// The smoothed values as the frames of one call step them, back into the engine at its end.
struct SmoothingForCall
{
    AmpEngine& engine;
    SmoothedValues values;
    bool still;

    explicit SmoothingForCall (AmpEngine& e) noexcept
        : engine (e)
    {
        values.load (e);
        still = values.stillUnder (e.smoothingCoeff);
    }

    ~SmoothingForCall() { values.store (engine); }
};

template <typename Sample>
void runBlock (AmpEngine& e, Sample* left, Sample* right, bool rightIsInput, int numFrames) noexcept
{
    if (numFrames <= 0)
        return;

    SmoothingForCall smoothing (e);
    BlockSections block;
    block.gather (e.coefficients, e.chain, e.gate);
    // The block's own copy of the gate, which the compiler knows no other store of the block
    // reaches, so that it need not load the gate's values again after each.
    NoiseGate gate = e.gate;

    // Ramps only count down, so after the longest one no section ramps any more.
    const int rampFrames = std::min (numFrames, static_cast<int> (block.longestRamp));
    SectionSteps<BlockSections, RampScope::all> ramping { block, gate, smoothing.values, smoothing.still };
    runFrames (e, ramping, left, right, rightIsInput, 0, rampFrames);
    if (block.irregularRamp)
    {
        SectionSteps<BlockSections, RampScope::irregular> stagesRamping { block, gate, smoothing.values, smoothing.still };
        runFrames (e, stagesRamping, left, right, rightIsInput, rampFrames, numFrames);
    }
    else
    {
        SectionSteps<BlockSections, RampScope::none> settled { block, gate, smoothing.values, smoothing.still };
        runFrames (e, settled, left, right, rightIsInput, rampFrames, numFrames);
    }

    block.scatter (e.coefficients, e.chain);
    e.gate = gate;
}
} // namespace

// The block's way over one frame, on the engine's coefficients where a block takes a copy
// of them: a copy would cost about as much again as the frame.
void AmpEngine::processSample (double& left, double& right) noexcept
{
    SmoothingForCall smoothing (*this);
    EngineSections inPlace { coefficients, chain, gate };
    SectionSteps<EngineSections, RampScope::all> sections { inPlace, gate, smoothing.values, smoothing.still };
    runFrames (*this, sections, &left, &right, true, 0, 1);
}

void AmpEngine::processBlock (double* left, double* right, int numFrames) noexcept
{
    runBlock (*this, left, right, true, numFrames);
}

void AmpEngine::processBlock (float* left, float* right, bool rightIsInput, int numFrames) noexcept
{
    runBlock (*this, left, right, rightIsInput && right != nullptr, numFrames);
}

} // namespace ondrelix
