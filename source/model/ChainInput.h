#pragma once

// The first part of a frame: smoothing, input gain, the gate's detector, input shaping
// and the linked compressor. Nothing here waits on an earlier frame's stages, so the block
// runs it a frame ahead. Private to the engine's processing source.

#include "AmpEngine.h"
#include "ChainLayout.h"
#include "ChainMath.h"
#include "ChainMemo.h"
#include "ChainSmoothing.h"

#include <algorithm>
#include <cmath>
#include <iterator>

namespace ondrelix::chain
{
namespace
{

// Keeps silence at -180 dB in the compressor's detector instead of minus infinity.
inline constexpr double compressorLevelFloor = 1e-9;


// An envelope level at or below which 20 log10 (level) - thresholdDb cannot come out above
// 0, whatever the rounding of log10: the threshold's level lowered by one part in 1e9,
// about 9e-9 dB, far more than the rounding of the logarithm for any threshold of a few
// thousand dB. Beyond that, or for a threshold that is not a number, nothing is certain.
inline double quietLevelFor (double thresholdDb) noexcept
{
    if (! (std::fabs (thresholdDb) <= 1000.0))
        return -1.0;
    return std::pow (10.0, thresholdDb / 20.0) * (1.0 - 1e-9);
}

// What the stages take from the frame's input part: the input after the compressor, the
// frame's smoothed values that the rest of the frame reads, and the gate's factor.
struct StageInput
{
    Pair x;
    double gateGain;
    const double* smoothed; // the frame's smoothed values, in the order of SmoothedIndex

    double operator[] (SmoothedIndex i) const noexcept { return smoothed[static_cast<int> (i)]; }
};

// Smoothing, input gain, gate detector, input shaping, compressor: nothing here waits on an
// earlier frame's stages.
template <typename Sections>
inline StageInput runInput (AmpEngine& e, ChainMemo& memo, Sections& sections, double left, double right, SmoothedCopy& copy) noexcept
{
    // Every smoothed value advances once before any of them is read.
    SmoothedValues& smoothed = sections.smoothed();
    if (! sections.smoothingStill())
        smoothed.advance (e.smoothingCoeff);

    const double inputGain = smoothed[SmoothedIndex::inputGain];
    const double boostGain = smoothed[SmoothedIndex::boostGain];

    Pair x = pairOf (left, right) * inputGain;

    // The gate listens to the input level; its gain is applied at the very end.
    sections.gate (x);

    x = sections.template firstOrder<tiltB> (x);
    x = sections.template firstOrder<tiltA> (x);
    x = x * boostGain;
    x = sections.template firstOrder<tight1> (x);
    x = sections.template firstOrder<tight2> (x);
    x = sections.template biquad<midHump> (x);
    x = sections.template firstOrder<bright> (x);

    // Linked feed-forward compressor; a level equal to the envelope takes the release.
    {
        const double d = std::max (std::fabs (x[0]), std::fabs (x[1]));
        const double coeff = d > e.compEnvelope ? e.compAttackCoeff : e.compReleaseCoeff;
        e.compEnvelope = e.compEnvelope + (d - e.compEnvelope) * coeff;
        const double level = e.compEnvelope + compressorLevelFloor;
        if (! memo.compQuietLevel.holds (e.settings.compThresholdDb))
        {
            memo.compQuietLevel.key = e.settings.compThresholdDb;
            memo.compQuietLevel.value = quietLevelFor (e.settings.compThresholdDb);
        }
        double reduction = 0.0;
        if (! (level <= memo.compQuietLevel.value))
        {
            const double over = 20.0 * std::log10 (level) - e.settings.compThresholdDb;
            reduction = over > 0.0 ? -(1.0 - 1.0 / e.settings.compRatio) * over : 0.0;
        }
        const double exponent = 0.05 * (reduction + e.compMakeupDb);
        if (! memo.compGain.holds (exponent))
            memo.compGain = { exponent, powerOfTen (exponent) };
        x = x * memo.compGain.value;
    }

    const double gain = e.gateEnabled ? sections.gateGain() : 1.0;
    if (sections.smoothingStill())
        return { x, gain, smoothed.current };
    std::copy (std::begin (smoothed.current), std::end (smoothed.current), std::begin (copy));
    return { x, gain, copy };
}

} // namespace
} // namespace ondrelix::chain
