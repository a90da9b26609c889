#pragma once

// The rules of the preamp's cascade of stages that both the coefficient update and the
// chain follow: how a stage count splits into full stages and a fractional one, and how
// the tilt spreads the stage gains.

#include <cmath>

namespace ondrelix
{

inline constexpr int numStages = 4;

// A stage count split into its full stages and the share of the stage after them, which
// runs as the fractional stage while there is one (full < numStages).
struct StageSplit
{
    int full;
    double fraction;
};

// The count lies in 1..4 wherever it comes from a clamp; the guard keeps the split inside
// the four stages should it not (NaN, or below 0).
inline StageSplit splitStageCount (double count) noexcept
{
    const double whole = std::floor (count);
    const int full = whole >= static_cast<double> (numStages) ? numStages : (whole >= 0.0 ? static_cast<int> (whole) : 0);
    return { full, count - static_cast<double> (full) };
}

// The tilt T spreads 24 T dB over the cascade, from -12 T dB at the first stage to +12 T
// at the last. Below this count there is no span of stages for it to act over.
inline constexpr double minStageCountForTilt = 1.0001;

inline bool tiltSpreads (double count) noexcept { return count > minStageCountForTilt; }
inline double tiltFirstOffsetDb (double tilt) noexcept { return -12.0 * tilt; }
inline double tiltStepDb (double count, double tilt) noexcept { return 24.0 * tilt / (count - 1.0); }

// Offset in dB of stage k. The chain steps from stage to stage by tiltStepDb instead,
// which rounds differently; each side keeps its own order of operations.
inline double stageOffsetDb (int k, double count, double tilt) noexcept
{
    if (tiltSpreads (count))
        return tiltFirstOffsetDb (tilt) + static_cast<double> (k) * 24.0 * tilt / (count - 1.0);
    return 0.0;
}

// Base gain in dB of one preamp stage such that the cascade's small-signal gain is totalDb.
double solveStageGain (double totalDb, double stageCount, double stageTilt) noexcept;

} // namespace ondrelix
