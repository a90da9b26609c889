// The coefficient update: settings turned into the smoothed values' targets, time
// constants and the filter designs, one for both channels. Outside the sample loop.

#include "AmpEngine.h"

#include "ClipCurve.h"
#include "Clamp.h"
#include "FilterDesigns.h"

#include <algorithm>
#include <cmath>

namespace ondrelix
{

namespace
{
    double dbToGain (double db) noexcept
    {
        return std::pow (10.0, db / 20.0);
    }

    // Exact comparison; a NaN on either side counts as a change.
    template <typename T>
    bool differs (T a, T b) noexcept
    {
        return ! (a == b);
    }

    // One-pole fraction for a time in ms, never shorter than 10 us.
    double msCoeff (double ms, double fs) noexcept
    {
        return onePoleCoeff (std::max (0.01, ms) * 0.001, fs);
    }

    // Reference level of the level normalisation and of the compressor's make-up gain:
    // 0.25 linear, 20 log10 (0.25) dB.
    constexpr double referenceLevel = 0.25;
    constexpr double referenceLevelDb = -12.041199826559248;

    double levelNormalisationGain (const AmpVoicing& s, double stageCount, double tilt, double share, double baseDb) noexcept
    {
        const int fullStages = splitStageCount (stageCount).full;

        double x = referenceLevel * dbToGain (s.boostDb);

        for (int k = 0; k < fullStages; ++k)
        {
            const double u = x * std::pow (10.0, (baseDb + stageOffsetDb (k, stageCount, tilt)) / 20.0);
            x = clipCurve (u, share);
        }

        if (fullStages < numStages)
        {
            const double fr = splitStageCount (stageCount).fraction;
            const double stageGain = std::pow (10.0, (baseDb + stageOffsetDb (fullStages, stageCount, tilt)) / 20.0);
            const double u = x * std::pow (stageGain, fr);
            x = (1.0 - fr) * x + fr * clipCurve (u, share);
        }

        const double y = std::tanh (dbToGain (s.powerAmpDriveDb) * x);
        // The floor caps the gain at 250000.
        return referenceLevel / std::max (1e-6, y);
    }
} // namespace

void AmpEngine::updateCoefficients (bool immediate, const AmpVoicing* previous) noexcept
{
    const AmpVoicing& s = settings;
    const double fs = sampleRate;
    const std::int32_t ramp = immediate ? 0 : rampSamples;
    const bool recomputeAll = immediate || previous == nullptr;

    const auto changed = [recomputeAll, previous, &s] (auto... fields) noexcept
    {
        if (recomputeAll)
            return true;
        return (differs (s.*fields, previous->*fields) || ...);
    };

    // Smoothed targets, on every call.
    const double stageCountTarget = clampToRange (s.stageCount, 1.0, 4.0);
    const double stageBaseDbTarget = solveStageGain (s.preampGainDb, s.stageCount, s.stageTilt);
    const double stageTiltTarget = clampToRange (s.stageTilt, -1.0, 1.0);
    const double clipShareTarget = clampToRange (s.clipShare, 0.0, 1.0);

    smoothedParam (SmoothedIndex::inputGain).target = dbToGain (s.inputGainDb);
    smoothedParam (SmoothedIndex::boostGain).target = dbToGain (s.boostDb);
    smoothedParam (SmoothedIndex::stageCount).target = stageCountTarget;
    smoothedParam (SmoothedIndex::stageBaseDb).target = stageBaseDbTarget;
    smoothedParam (SmoothedIndex::stageTilt).target = stageTiltTarget;
    smoothedParam (SmoothedIndex::clipShare).target = clipShareTarget;
    smoothedParam (SmoothedIndex::stageBias).target = clampToRange (s.stageBias, 0.0, 1.0);
    smoothedParam (SmoothedIndex::sagAmount).target = std::max (0.0, s.sagAmount); // no upper limit
    smoothedParam (SmoothedIndex::powerAmpDrive).target = dbToGain (s.powerAmpDriveDb);
    smoothedParam (SmoothedIndex::powerAmpBias).target = clampToRange (s.powerAmpBias, 0.0, 1.0);
    smoothedParam (SmoothedIndex::biasShiftAmount).target = clampToRange (s.biasShiftAmount, 0.0, 1.0);
    smoothedParam (SmoothedIndex::levelGain).target =
        s.levelNormalise ? levelNormalisationGain (s, stageCountTarget, stageTiltTarget, clipShareTarget, stageBaseDbTarget) : 1.0;
    smoothedParam (SmoothedIndex::outputGain).target = dbToGain (s.outputLevelDb);

    // Time constants taken from the settings.
    sagReleaseCoeff = msCoeff (s.sagRecoveryMs, fs);
    compAttackCoeff = msCoeff (s.compAttackMs, fs);
    compReleaseCoeff = msCoeff (s.compReleaseMs, fs);

    // Make-up gain: an envelope at the reference level leaves the compressor at 0 dB net.
    compMakeupDb = (1.0 - 1.0 / std::max (1.0, s.compRatio)) * std::max (0.0, referenceLevelDb - s.compThresholdDb);

    // -100 dB and below switch the gate off; a NaN too.
    gateEnabled = s.gateThresholdDb > -100.0;
    gate.setSettings (s.gateThresholdDb, s.gateReleaseMs, s.gateHoldMs, s.gateRangeDb);

    // Filter groups: each designed once, for both channels.
    if (changed (&AmpVoicing::tiltDb))
    {
        coefficients.tiltA.setTarget (designLowShelfFirstOrder (1000.0, std::pow (10.0, -s.tiltDb / 40.0), fs), ramp);
        coefficients.tiltB.setTarget (designHighShelfFirstOrder (1000.0, std::pow (10.0, s.tiltDb / 40.0), fs), ramp);
    }

    if (changed (&AmpVoicing::tightFreq, &AmpVoicing::tightDepthDb, &AmpVoicing::tightSlope))
    {
        // Above 6 dB/octave a share of the depth moves into the second shelf; from 12 on
        // each carries half of it.
        const double a = clampToRange ((s.tightSlope - 6.0) / 6.0, 0.0, 1.0);
        const double g1 = std::pow (10.0, (1.0 - a / 2.0) * s.tightDepthDb / 20.0);
        const double g2 = std::pow (10.0, (a / 2.0) * s.tightDepthDb / 20.0);
        coefficients.tight1.setTarget (designLowShelfAtCorner (s.tightFreq, g1, fs), ramp);
        coefficients.tight2.setTarget (designLowShelfAtCorner (s.tightFreq, g2, fs), ramp);
    }

    if (changed (&AmpVoicing::midHumpFreq, &AmpVoicing::midHumpGainDb, &AmpVoicing::midHumpBandwidth))
        coefficients.midHump.setTarget (designPeakBiquad (s.midHumpFreq, s.midHumpGainDb, s.midHumpBandwidth, fs), ramp);

    if (changed (&AmpVoicing::brightFreq, &AmpVoicing::brightGainDb))
        coefficients.bright.setTarget (designHighShelfFirstOrder (s.brightFreq, dbToGain (s.brightGainDb), fs), ramp);

    if (changed (&AmpVoicing::couplingHighPassFreq, &AmpVoicing::interstageLowPassFreq, &AmpVoicing::stageCount))
    {
        const StageSplit cascade = splitStageCount (clampToRange (s.stageCount, 1.0, 4.0));
        const double fr = cascade.full < numStages ? cascade.fraction : 0.0;

        const FirstOrderCoeffs fullHighPass = designHighPassOnePole (s.couplingHighPassFreq, fs);
        const FirstOrderCoeffs fullLowPass = designLowPassOnePole (s.interstageLowPassFreq, fs);

        // The fractional stage's corners move with its share: the high-pass sinks towards
        // 1 Hz (the corner rule) and the low-pass opens towards the Nyquist limit.
        const FirstOrderCoeffs fracHighPass = designHighPassOnePole (std::max (0.01, s.couplingHighPassFreq * fr), fs);
        const FirstOrderCoeffs fracLowPass = fr > 1e-6 ? designLowPassOnePole (s.interstageLowPassFreq / fr, fs) : identityFirstOrder;

        for (int k = 0; k < numStages; ++k)
        {
            StageCoefficients& stage = coefficients.stages[static_cast<std::size_t> (k)];
            const bool fractional = k == cascade.full;
            stage.couplingHighPass.setTarget (fractional ? fracHighPass : fullHighPass, ramp);
            stage.interstageLowPass.setTarget (fractional ? fracLowPass : fullLowPass, ramp);
        }
    }

    // Tone stack: the pre sections (after the first stage) take the share t of each gain in
    // dB, the post sections (after the last stage) the rest. A new split moves all three.
    const double split = clampToRange (s.toneStackSplit, 0.0, 1.0);
    const bool splitChanged = changed (&AmpVoicing::toneStackSplit);

    if (splitChanged || changed (&AmpVoicing::bassFreq, &AmpVoicing::bassGainDb))
    {
        coefficients.preBass.setTarget (designLowShelfBiquad (s.bassFreq, s.bassGainDb * split, fs), ramp);
        coefficients.postBass.setTarget (designLowShelfBiquad (s.bassFreq, s.bassGainDb * (1.0 - split), fs), ramp);
    }

    if (splitChanged || changed (&AmpVoicing::midFreq, &AmpVoicing::midGainDb, &AmpVoicing::midBandwidth))
    {
        coefficients.preMid.setTarget (designPeakBiquad (s.midFreq, s.midGainDb * split, s.midBandwidth, fs), ramp);
        coefficients.postMid.setTarget (designPeakBiquad (s.midFreq, s.midGainDb * (1.0 - split), s.midBandwidth, fs), ramp);
    }

    if (splitChanged || changed (&AmpVoicing::trebleFreq, &AmpVoicing::trebleGainDb))
    {
        coefficients.preTreble.setTarget (designHighShelfBiquad (s.trebleFreq, s.trebleGainDb * split, fs), ramp);
        coefficients.postTreble.setTarget (designHighShelfBiquad (s.trebleFreq, s.trebleGainDb * (1.0 - split), fs), ramp);
    }

    if (changed (&AmpVoicing::presenceDb))
        coefficients.presence.setTarget (designHighShelfFirstOrder (3000.0, dbToGain (s.presenceDb), fs), ramp);

    if (changed (&AmpVoicing::lowResonance, &AmpVoicing::highLift))
    {
        // Up to 4 dB each: a one-octave peak at 90 Hz and a shelf centred on 2 kHz.
        coefficients.lowResonance.setTarget (designPeakBiquad (90.0, 4.0 * clampToRange (s.lowResonance, 0.0, 1.0), 1.0, fs), ramp);
        coefficients.highLift.setTarget (
            designHighShelfFirstOrder (2000.0, std::pow (10.0, 4.0 * clampToRange (s.highLift, 0.0, 1.0) / 20.0), fs), ramp);
    }

    if (changed (&AmpVoicing::outputLowPassFreq, &AmpVoicing::outputLowPassSlope))
    {
        const double f = s.outputLowPassFreq;
        const std::int32_t slope = s.outputLowPassSlope;

        FirstOrderCoeffs onePole = identityFirstOrder;
        BiquadCoeffs lowPass1 = identityBiquad;
        BiquadCoeffs lowPass2 = identityBiquad;

        if (f >= 20000.0)
        {
            // No output low-pass.
        }
        else if (slope <= 6)
        {
            onePole = designLowPassOnePole (f, fs);
        }
        else if (slope <= 11)
        {
            // No low-pass between the one-pole and the Butterworth slopes.
        }
        else if (slope <= 23)
        {
            lowPass1 = designLowPassBiquad (f, fs);
        }
        else
        {
            lowPass1 = designLowPassBiquad (f, fs);
            lowPass2 = lowPass1;
        }

        // Identities are installed like any other design, so switching the low-pass on or
        // off ramps too.
        coefficients.outputOnePole.setTarget (onePole, ramp);
        coefficients.outputLowPass1.setTarget (lowPass1, ramp);
        coefficients.outputLowPass2.setTarget (lowPass2, ramp);
    }

    if (immediate)
        for (auto& value : smoothed)
            value.current = value.target;

    settingsValid = true;
}

double solveStageGain (double totalDb, double stageCount, double stageTilt) noexcept
{
    const double m = clampToRange (stageCount, 1.0, 4.0);
    const StageSplit split = splitStageCount (m);
    const int fullStages = split.full;
    const double fr = fullStages < numStages ? split.fraction : 0.0;
    const double tilt = clampToRange (stageTilt, -1.0, 1.0);

    double offsetSum = 0.0;
    for (int k = 0; k < fullStages; ++k)
        offsetSum += stageOffsetDb (k, m, tilt);

    const double remaining = totalDb - offsetSum;
    const double stages = static_cast<double> (fullStages);

    if (fr <= 0.0)
        return remaining / stages;

    // Small-signal cascade gain for a base gain b: the full stages add in dB, the
    // fractional stage is mixed in linearly with its gain scaled by its share. It rises
    // with b, so bisection finds it.
    const double lastOffset = stageOffsetDb (fullStages, m, tilt);
    const auto cascadeGainDb = [&] (double b) noexcept
    {
        return stages * b + offsetSum + 20.0 * std::log10 ((1.0 - fr) + fr * std::pow (10.0, (b + lastOffset) * fr / 20.0));
    };

    const double withoutFraction = remaining / stages;
    const double withFraction = remaining / (stages + 1.0);
    double lo = std::min (withoutFraction, withFraction) - 12.0;
    double hi = std::max (withoutFraction, withFraction) + 12.0;

    for (int step = 0; step < 60; ++step)
    {
        const double mid = (lo + hi) * 0.5;
        if (cascadeGainDb (mid) < totalDb)
            lo = mid;
        else
            hi = mid; // also when the gain is NaN
    }

    return (lo + hi) * 0.5;
}

} // namespace ondrelix
