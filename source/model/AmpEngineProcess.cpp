// The per-sample stereo chain: input, gate detector, input shaping, linked compressor,
// preamp stages with the fractional stage, post tone stack, power amp with sag and bias
// shift, output filters, level and gate. Audio thread only: no allocation, no lock.

#include "AmpEngine.h"
#include "ClipCurve.h"

#include <algorithm>
#include <cmath>

namespace ondrelix
{

namespace
{
// Keeps silence at -180 dB in the compressor's detector instead of minus infinity.
constexpr double compressorLevelFloor = 1e-9;

// Below this stage count the tilt has no span of stages to act over.
constexpr double minStageCountForTilt = 1.0001;

// Inputs closer than this take the curve at their midpoint (as clipCurveAdaa does).
constexpr double adaaMinStep = 1e-6;

// An envelope level at or below which 20 log10 (level) - thresholdDb cannot come out above
// 0, whatever the rounding of log10: the threshold's level lowered by one part in 1e9,
// about 9e-9 dB, far more than the rounding of the logarithm for any threshold of a few
// thousand dB. Beyond that, or for a threshold that is not a number, nothing is certain.
double quietLevelFor (double thresholdDb) noexcept
{
    if (! (std::fabs (thresholdDb) <= 1000.0))
        return -1.0;
    return std::pow (10.0, thresholdDb / 20.0) * (1.0 - 1e-9);
}

double powerOfTen (Memo1& memo, double exponent) noexcept
{
    if (! memo.holds (exponent))
    {
        memo.key = exponent;
        memo.value = std::pow (10.0, exponent);
    }
    return memo.value;
}

// clipCurveAdaa with the antiderivative at the previous input carried over from the sample
// that took it, and the curve at a repeated midpoint remembered: the same operations on
// the same values as clipCurveAdaa, so the same bits.
double curveAdaa (double u, double& prev, bool& primed, double share, CurveMemo& memo) noexcept
{
    if (! primed)
    {
        prev = u;
        primed = true;
        return clipCurve (u, share);
    }

    const double d = u - prev;
    double y;
    if (std::fabs (d) > adaaMinStep)
    {
        const double atPrev = memo.integral.holds (prev, share) ? memo.integral.value : clipCurveIntegral (prev, share);
        const double atU = clipCurveIntegral (u, share);
        memo.integral = { u, share, atU };
        y = (atU - atPrev) / d;
    }
    else
    {
        const double mid = (u + prev) / 2.0;
        if (! memo.midpoint.holds (mid, share))
            memo.midpoint = { mid, share, clipCurve (mid, share) };
        y = memo.midpoint.value;
    }
    prev = u;
    return y;
}

double runStage (StageState& stage, CurveMemo& memo, double x, double gain, double bias, double share, double curveAtBias) noexcept
{
    const double u = x * gain + bias;
    double y = curveAdaa (u, stage.adaaPrev, stage.adaaPrimed, share, memo) - curveAtBias;
    y = stage.couplingHighPass.process (y);
    y = stage.interstageLowPass.process (y);
    return y;
}
} // namespace

double processStage (StageState& stage, double x, double gain, double bias, double share, double curveAtBias) noexcept
{
    const double u = x * gain + bias;
    // Subtracting the curve at the bias keeps silence at zero behind the asymmetric curve.
    double y = clipCurveAdaa (u, stage.adaaPrev, stage.adaaPrimed, share) - curveAtBias;
    y = stage.couplingHighPass.process (y);
    y = stage.interstageLowPass.process (y);
    return y;
}

void AmpEngine::processSample (double& left, double& right) noexcept
{
    // ---- Preamp ------------------------------------------------------------------------

    // 1. Every smoothed value advances once before any of them is read.
    for (auto& p : smoothed)
        p.current = p.current + (p.target - p.current) * smoothingCoeff;

    const double inputGain = smoothedParam (SmoothedIndex::inputGain).current;
    const double boostGain = smoothedParam (SmoothedIndex::boostGain).current;
    const double stageCount = smoothedParam (SmoothedIndex::stageCount).current;
    const double stageBaseDb = smoothedParam (SmoothedIndex::stageBaseDb).current;
    const double stageTilt = smoothedParam (SmoothedIndex::stageTilt).current;
    const double clipShare = smoothedParam (SmoothedIndex::clipShare).current;
    const double stageBias = smoothedParam (SmoothedIndex::stageBias).current;
    const double sagAmount = smoothedParam (SmoothedIndex::sagAmount).current;
    const double powerAmpDrive = smoothedParam (SmoothedIndex::powerAmpDrive).current;
    const double powerAmpBias = smoothedParam (SmoothedIndex::powerAmpBias).current;
    const double biasShiftAmount = smoothedParam (SmoothedIndex::biasShiftAmount).current;
    const double levelGain = smoothedParam (SmoothedIndex::levelGain).current;
    const double outputGain = smoothedParam (SmoothedIndex::outputGain).current;

    // 2. Input gain.
    double x[2] { left * inputGain, right * inputGain };

    // 3. The gate listens to the input level; its gain is applied at the very end.
    gate.process (x[0], x[1]);

    // 4. Input shaping.
    for (int c = 0; c < 2; ++c)
    {
        ChannelState& ch = channels[static_cast<std::size_t> (c)];
        double v = x[c];
        v = ch.tiltB.process (v);
        v = ch.tiltA.process (v);
        v = v * boostGain;
        v = ch.tight1.process (v);
        v = ch.tight2.process (v);
        v = ch.midHump.process (v);
        v = ch.bright.process (v);
        x[c] = v;
    }

    // 5. Linked feed-forward compressor; a level equal to the envelope takes the release.
    {
        const double d = std::max (std::fabs (x[0]), std::fabs (x[1]));
        const double coeff = d > compEnvelope ? compAttackCoeff : compReleaseCoeff;
        compEnvelope = compEnvelope + (d - compEnvelope) * coeff;
        const double level = compEnvelope + compressorLevelFloor;
        if (! memo.compQuietLevel.holds (settings.compThresholdDb))
        {
            memo.compQuietLevel.key = settings.compThresholdDb;
            memo.compQuietLevel.value = quietLevelFor (settings.compThresholdDb);
        }
        double reduction = 0.0;
        if (! (level <= memo.compQuietLevel.value))
        {
            const double over = 20.0 * std::log10 (level) - settings.compThresholdDb;
            reduction = over > 0.0 ? -(1.0 - 1.0 / settings.compRatio) * over : 0.0;
        }
        const double g = powerOfTen (memo.compGain, 0.05 * (reduction + compMakeupDb));
        x[0] = x[0] * g;
        x[1] = x[1] * g;
    }

    // 6. Stage set-up, shared by both channels.
    if (! (sameBits (memo.stageCountKey, stageCount) && sameBits (memo.stageBaseKey, stageBaseDb)
           && sameBits (memo.stageTiltKey, stageTilt)))
    {
        const double m = stageCount;
        // floor(m) as an integer; the stage count lies in 1..4, and the guard only keeps the
        // stage index inside the four stages should it ever not (NaN, or below 0).
        const double mFloor = std::floor (m);
        const int n = mFloor >= 4.0 ? 4 : (mFloor >= 0.0 ? static_cast<int> (mFloor) : 0);
        const int full = std::min (n, numStages);

        const double mc = std::min (std::max (m, 1.0), 4.0);
        double stepDb = 0.0;
        double startDb = 0.0;
        if (mc > minStageCountForTilt)
        {
            const double t = std::min (std::max (stageTilt, -1.0), 1.0);
            stepDb = 24.0 * t / (mc - 1.0);
            startDb = -12.0 * t;
        }

        const double firstGain = std::pow (10.0, 0.05 * (stageBaseDb + startDb));
        const double ratio = std::pow (10.0, 0.05 * stepDb);
        for (int k = 0; k < numStages; ++k)
            memo.stageGain[k] = firstGain * std::pow (ratio, static_cast<double> (k));

        memo.stageWhole = n;
        memo.stageFull = full;
        memo.stageFrac = m - static_cast<double> (full);
        memo.fractionalGain = n < 4 ? std::pow (memo.stageGain[full], memo.stageFrac) : 0.0;
        memo.stageCountKey = stageCount;
        memo.stageBaseKey = stageBaseDb;
        memo.stageTiltKey = stageTilt;
    }
    const int n = memo.stageWhole;
    const int full = memo.stageFull;
    const double frac = memo.stageFrac;
    const double* stageGain = memo.stageGain;

    const double share = clipShare;
    const double bias = stageBias;
    if (! memo.curveAtBias.holds (bias, share))
        memo.curveAtBias = { bias, share, clipCurve (bias, share) };
    const double curveAtBias = memo.curveAtBias.value;
    // The sag as the previous sample's power amp left it.
    if (! memo.sagRoot.holds (sagGain))
        memo.sagRoot = { sagGain, std::sqrt (sagGain) };
    const double sagRoot = memo.sagRoot.value;

    // 7. Stages, then (first step of the power amp) the post tone stack, presence and drive.
    for (int c = 0; c < 2; ++c)
    {
        ChannelState& ch = channels[static_cast<std::size_t> (c)];
        StageState* stages = ch.stages.data();
        CurveMemo* curveMemo = memo.stages[c];
        double v = x[c] * sagRoot;

        for (int k = 0; k < full; ++k)
        {
            v = runStage (stages[k], curveMemo[k], v, stageGain[k], bias, share, curveAtBias);
            if (k == 0)
            {
                // The share of the tone stack placed after the first stage.
                v = ch.preBass.process (v);
                v = ch.preMid.process (v);
                v = ch.preTreble.process (v);
            }
        }

        // The fractional stage runs even at share 0, where its output is its input, so its
        // memory and filters keep following the signal.
        if (n < 4)
        {
            StageState& stage = stages[full];
            const double p = stage.prevDry;
            const double dry = v + frac * ((p + v) / 2.0 - v);
            stage.prevDry = v;
            const double wet = runStage (stage, curveMemo[full], v, memo.fractionalGain, bias, share, curveAtBias);
            v = (1.0 - frac) * dry + frac * wet;
        }

        // ---- Power amp and output ------------------------------------------------------

        // 1. The share of the tone stack after the last stage, presence, drive.
        v = ch.postBass.process (v);
        v = ch.postMid.process (v);
        v = ch.postTreble.process (v);
        v = ch.presence.process (v);
        x[c] = v * powerAmpDrive;
    }

    // 2. Linked detector for sag and bias shift.
    const double d = std::max (std::fabs (x[0]), std::fabs (x[1]));

    // 3. Sag: sets in only once the drive envelope exceeds 1, towards -12 dB at full amount.
    {
        const double coeff = d > sagEnvelope ? sagAttackCoeff : sagReleaseCoeff;
        sagEnvelope = sagEnvelope + (d - sagEnvelope) * coeff;
        const double excess = std::max (sagEnvelope - 1.0, 0.0);
        const double depth = 0.05 * (-12.0 * sagAmount);
        // No depth: 10^(+-0 times a finite factor) is exactly 1, so the exponential is moot.
        if (depth == 0.0 && excess >= 0.0)
        {
            sagGain = 1.0;
        }
        else
        {
            if (! memo.sagDecay.holds (excess))
                memo.sagDecay = { excess, std::exp (-0.25 * excess) };
            sagGain = powerOfTen (memo.sagGain, depth * (1.0 - memo.sagDecay.value));
        }
    }

    // 4. Bias shift: acts from any level, towards -6 dB at full amount.
    {
        const double coeff = d > biasShiftEnvelope ? biasShiftAttackCoeff : biasShiftReleaseCoeff;
        biasShiftEnvelope = biasShiftEnvelope + (d - biasShiftEnvelope) * coeff;
        const double depth = 0.05 * (-6.0 * biasShiftAmount);
        if (depth == 0.0 && biasShiftEnvelope >= 0.0)
        {
            biasShiftGain = 1.0;
        }
        else
        {
            if (! memo.biasShiftDecay.holds (biasShiftEnvelope))
                memo.biasShiftDecay = { biasShiftEnvelope, std::exp (-biasShiftEnvelope) };
            biasShiftGain = powerOfTen (memo.biasShiftGain, depth * (1.0 - memo.biasShiftDecay.value));
        }
    }

    // 5. Power-amp set-up.
    const double pb = powerAmpBias;
    if (! memo.powerAmpCurveAtBias.holds (pb))
        memo.powerAmpCurveAtBias = { pb, clipCurve (pb, 0.0) };
    const double curveAtPowerBias = memo.powerAmpCurveAtBias.value;
    const double gateGain = gateEnabled ? gate.gain : 1.0;

    // 6. Power-amp curve, post filters, level, output low-pass, output level, gate.
    for (int c = 0; c < 2; ++c)
    {
        ChannelState& ch = channels[static_cast<std::size_t> (c)];
        const double u = x[c] * sagGain * biasShiftGain + pb;
        double y = curveAdaa (u, ch.powerAmpPrev, ch.powerAmpPrimed, 0.0, memo.powerAmp[c]) - curveAtPowerBias;
        y = ch.dcBlocker.process (y);
        y = ch.lowResonance.process (y);
        y = ch.highLift.process (y);
        y = y * levelGain;
        y = ch.outputOnePole.process (y);
        y = ch.outputLowPass1.process (y);
        y = ch.outputLowPass2.process (y);
        x[c] = outputGain * y * gateGain;
    }

    left = x[0];
    right = x[1];
}

} // namespace ondrelix
