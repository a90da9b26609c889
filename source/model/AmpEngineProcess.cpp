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

template <typename Sections>
inline void runFrame (AmpEngine& e, Sections& sections, double& left, double& right) noexcept
{
    ChainMemo& memo = *e.memo;
    SmoothedCopy copy;
    const Pair out = runPowerAmp (memo, sections, runStages (e, memo, sections, runInput (e, memo, sections, left, right, copy)));
    left = out[0];
    right = out[1];
}

// Frames of a block through the pair layout. Sample is double or float; without a right
// input the left one feeds both paths, and without a right output its result is dropped.
template <typename Sample>
void runBlock (AmpEngine& e, Sample* left, Sample* right, bool rightIsInput, int numFrames) noexcept
{
    if (numFrames <= 0)
        return;

    ChainMemo& memo = *e.memo;
    PairedChainState paired;
    paired.gather (e);

    // The frames overlap in the order of their parts: frame i + 1's input part, frame i's
    // stages, frame i - 1's power amp and output. Each part takes the same steps on the same
    // values as in frame order (none reads or writes what another of them does), but the
    // stages, on which the next frame waits through the sag, reach the processor with the
    // independent work of its neighbours around them instead of behind it.
    SmoothedCopy copies[2];
    const auto input = [&] (auto& sections, int i) noexcept
    {
        const double l = static_cast<double> (left[i]);
        return runInput (e, memo, sections, l, rightIsInput ? static_cast<double> (right[i]) : l, copies[i & 1]);
    };
    const auto powerAmp = [&] (auto& sections, int i, const PowerAmpInput& in) noexcept
    {
        const Pair out = runPowerAmp (memo, sections, in);
        left[i] = static_cast<Sample> (out[0]);
        if (right != nullptr)
            right[i] = static_cast<Sample> (out[1]);
    };
    const auto frames = [&] (auto& sections, int from, int to) noexcept
    {
        if (from >= to)
            return;
        StageInput next = input (sections, from);
        PowerAmpInput pending {};
        for (int i = from; i < to; ++i)
        {
            const StageInput current = next;
            if (i + 1 < to)
                next = input (sections, i + 1);
            const PowerAmpInput stagesDone = runStages (e, memo, sections, current);
            if (i > from)
                powerAmp (sections, i - 1, pending);
            pending = stagesDone;
        }
        powerAmp (sections, to - 1, pending);
    };

    // Ramps only count down, so after the longest one no section ramps any more.
    const int rampFrames = std::min (numFrames, static_cast<int> (paired.longestRamp));
    PairedSteps<RampScope::all> ramping { paired };
    frames (ramping, 0, rampFrames);
    if (paired.irregularRamp)
    {
        PairedSteps<RampScope::irregular> stagesRamping { paired };
        frames (stagesRamping, rampFrames, numFrames);
    }
    else
    {
        PairedSteps<RampScope::none> settled { paired };
        frames (settled, rampFrames, numFrames);
    }

    paired.scatter (e);
}
} // namespace

void AmpEngine::processSample (double& left, double& right) noexcept
{
    ChannelSteps sections { *this, channels[0], channels[1] };
    runFrame (*this, sections, left, right);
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
