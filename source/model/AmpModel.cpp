// The control layer: a parameter snapshot becomes engine settings, and only a real change
// of settings reaches the engine.

#include "AmpModel.h"

#include "Clamp.h"
#include "GainPath.h"
#include "VoicingInterpolation.h"

#include <cmath>

namespace ondrelix
{

// Tone positions at which the effective ranges of Bass, Mid and Treble are given.
const std::array<double, 5> toneCurvePositions { 1.0, 3.0, 5.0, 7.0, 9.0 };

const ToneCurve bassCurve { { { 0.0, 10.0 }, { 0.0, 8.0 }, { 0.0, 8.0 }, { 0.0, 8.0 }, { 0.0, 8.0 } } };
const ToneCurve midCurve { { { 0.0, 8.0 }, { 0.0, 7.5 }, { 0.0, 7.5 }, { 2.0, 7.5 }, { 2.0, 7.5 } } };
const ToneCurve trebleCurve { { { 0.0, 10.0 }, { 0.0, 10.0 }, { 1.5, 8.0 }, { 0.0, 7.5 }, { 0.0, 6.5 } } };

namespace
{
constexpr double characterReach = 3.0;    // positions beyond the Gain position
constexpr double boostDbPerPosition = 7.0; // the tone position rises one position per 7 dB
constexpr double gateOffDb = -100.0;       // the threshold at which the gate is off
constexpr double fadeFloorDb = -120.0;

// Bounds of the tone-curve position: the outer tone positions, not the path ends.
constexpr double toneCurveLow = 1.0;
constexpr double toneCurveHigh = 9.0;
} // namespace

double toneCurveAt (const ToneCurve& curve, int segment, double weight, double control) noexcept
{
    const auto r = static_cast<std::size_t> (segment);
    const double k = clampToRange<NaNBecomes::nan> (control, 0.0, 10.0);

    if (k <= 5.0)
    {
        const double lo = curve[r].atZero + weight * (curve[r + 1].atZero - curve[r].atZero);
        return lo + (5.0 - lo) * (k / 5.0);
    }

    const double hi = curve[r].atTen + weight * (curve[r + 1].atTen - curve[r].atTen);
    return 5.0 + (hi - 5.0) * ((k - 5.0) / 5.0);
}

AmpModel::AmpModel()
{
    // Builds the gain path here, if nothing has yet, so that running out of memory leaves
    // the constructor as an exception rather than inside the noexcept setParameters.
    gainPath();
    engine.prepare (44100.0);
    setParameters (lastSnapshot);
}

void AmpModel::prepare (double sampleRate, const ParameterSnapshot& snapshot)
{
    engine.prepare (sampleRate);

    // Re-derive the settings the engine already holds, so that the flag is set without
    // touching the engine ...
    applied = false;
    setParameters (lastSnapshot);

    // ... then let a snapshot changed while inactive take the ordinary path: its filters ramp
    // over the first 5 ms, and the reset below snaps the scalar values to their targets.
    setParameters (snapshot);

    engine.reset();
}

void AmpModel::setParameters (const ParameterSnapshot& snapshot) noexcept
{
    const ParameterSnapshot& s = snapshot;

    // Snapshot test (+0 equals -0, a NaN equals nothing).
    const bool unchanged = s.inputDb == lastSnapshot.inputDb
                        && s.tiltDb == lastSnapshot.tiltDb
                        && s.gainControl == lastSnapshot.gainControl
                        && s.characterShift == lastSnapshot.characterShift
                        && s.focusAmount == lastSnapshot.focusAmount
                        && s.boostControlDb == lastSnapshot.boostControlDb
                        && s.stageTiltOffset == lastSnapshot.stageTiltOffset
                        && s.feelAmount == lastSnapshot.feelAmount
                        && s.bassControl == lastSnapshot.bassControl
                        && s.midControl == lastSnapshot.midControl
                        && s.trebleControl == lastSnapshot.trebleControl
                        && s.gateControl == lastSnapshot.gateControl
                        && s.volumeDb == lastSnapshot.volumeDb;
    if (unchanged && applied)
        return;

    // Store first; `snapshot` may be lastSnapshot itself, so read from the stored copy.
    lastSnapshot = snapshot;
    const ParameterSnapshot& in = lastSnapshot;

    // Path ends (1 and 10 for the built-in path).
    const auto& path = gainPath();
    const double p0 = path.front().position;
    const double pN = path.back().position;

    // The gain voicing at the Gain position, the tone voicing shifted by Character.
    const double p = clampToRange<NaNBecomes::nan> (in.gainControl, p0, pN);
    const AmpVoicing gain = voicingAt (p, false);
    const AmpVoicing tone = voicingAt (p + clampToRange<NaNBecomes::nan> (in.characterShift, -characterReach, characterReach), true);

    // Tone position (Gain raised by the boost) and focus weight.
    const double f = clampToRange<NaNBecomes::nan> (in.focusAmount, -1.0, 1.0);
    // fmax: a NaN Boost adds nothing to the tone position.
    const double q0 = in.gainControl + std::fmax (in.boostControlDb, 0.0) / boostDbPerPosition;
    const double q = clampToRange<NaNBecomes::nan> (q0, p0, pN);
    const double wf = ((q - p0) * f) / (pN - p0);

    // Tone-curve segment; a position on a tone position opens the segment above it.
    const double u = clampToRange<NaNBecomes::nan> (q, toneCurveLow, toneCurveHigh);
    const int r = u < toneCurvePositions[1] ? 0 : (u < toneCurvePositions[2] ? 1 : (u < toneCurvePositions[3] ? 2 : 3));
    const auto ri = static_cast<std::size_t> (r);
    const double t = (u - toneCurvePositions[ri]) / (toneCurvePositions[ri + 1] - toneCurvePositions[ri]);

    // Effective tone controls.
    const double eb = toneCurveAt (bassCurve, r, t, in.bassControl);
    const double em = toneCurveAt (midCurve, r, t, in.midControl);
    const double et = toneCurveAt (trebleCurve, r, t, in.trebleControl);

    // Feel, and the high-lift weight from the tone position before its clamp.
    const double e = clampToRange<NaNBecomes::nan> (in.feelAmount, 0.0, 1.0);
    const double h = clampToRange<NaNBecomes::nan> ((9.0 - q0) / 6.0, 0.0, 1.0);

    // Gate threshold: -80 dB just above 0, -55 dB at 5, -30 dB at 10.
    const double gateThresholdDb = in.gateControl <= 0.0
                                       ? gateOffDb
                                       : -30.0 - 5.0 * (10.0 - std::min (in.gateControl, 10.0));

    // Fade below Gain 1, 40 dB per decade; fmax gives a NaN Gain the floor.
    const double g = clampToRange<NaNBecomes::nan> (in.gainControl, 0.0, pN);
    const double fadeDb = g >= 1.0 ? 0.0 : (g <= 0.0 ? fadeFloorDb : std::fmax (40.0 * std::log10 (g), fadeFloorDb));

    // New settings.
    const double midTerm = 3.0 * (em - 5.0);

    AmpVoicing v {};
    v.inputGainDb = in.inputDb;
    v.tiltDb = in.tiltDb;
    v.tightFreq = tone.tightFreq * std::exp2 (1.5 * wf);
    v.tightDepthDb = tone.tightDepthDb - 12.0 * wf;
    v.tightSlope = tone.tightSlope;
    v.midHumpFreq = tone.midHumpFreq;
    v.midHumpGainDb = tone.midHumpGainDb + 4.0 * f;
    v.midHumpBandwidth = tone.midHumpBandwidth;
    v.brightFreq = tone.brightFreq;
    v.brightGainDb = tone.brightGainDb;
    v.boostDb = gain.boostDb + in.boostControlDb;
    v.compThresholdDb = tone.compThresholdDb;
    v.compRatio = tone.compRatio;
    v.compAttackMs = tone.compAttackMs;
    v.compReleaseMs = tone.compReleaseMs;
    v.gateThresholdDb = gateThresholdDb;
    v.gateReleaseMs = tone.gateReleaseMs;
    v.gateHoldMs = tone.gateHoldMs;
    v.gateRangeDb = tone.gateRangeDb;
    v.stageCount = gain.stageCount;
    v.preampGainDb = gain.preampGainDb;
    v.stageTilt = clampToRange<NaNBecomes::nan> (gain.stageTilt + in.stageTiltOffset, -1.0, 1.0);
    v.clipShare = gain.clipShare;
    v.stageBias = gain.stageBias;
    v.couplingHighPassFreq = tone.couplingHighPassFreq;
    v.interstageLowPassFreq = tone.interstageLowPassFreq;
    v.bassFreq = tone.bassFreq;
    v.bassGainDb = (tone.bassGainDb - 4.0 * f) + 4.0 * (eb - 5.0);
    v.midFreq = tone.midFreq;
    v.midGainDb = (tone.midGainDb + 3.0 * f) + midTerm;
    v.midBandwidth = midTerm < 0.0 ? tone.midBandwidth * 0.5 : tone.midBandwidth;
    v.trebleFreq = tone.trebleFreq;
    v.trebleGainDb = tone.trebleGainDb + 2.0 * (et - 5.0);
    v.presenceDb = tone.presenceDb;
    v.toneStackSplit = tone.toneStackSplit;
    v.powerAmpDriveDb = gain.powerAmpDriveDb;
    v.sagAmount = gain.sagAmount;
    v.sagRecoveryMs = gain.sagRecoveryMs;
    v.powerAmpBias = clampToRange<NaNBecomes::nan> (gain.powerAmpBias + 0.3 * e, 0.0, 1.0);
    v.biasShiftAmount = clampToRange<NaNBecomes::nan> (gain.biasShiftAmount + e, 0.0, 1.0);
    v.lowResonance = clampToRange<NaNBecomes::nan> (gain.lowResonance + e, 0.0, 1.0);
    v.highLift = clampToRange<NaNBecomes::nan> (gain.highLift + h * e, 0.0, 1.0);
    v.outputLowPassFreq = tone.outputLowPassFreq;
    v.outputLowPassSlope = tone.outputLowPassSlope;
    v.levelNormalise = true;
    v.outputLevelDb = in.volumeDb + fadeDb;

    // Settings test and hand-off: the engine finds the new values in its settings and
    // the old ones in `previous`, and ramps what changed.
    if (! (sameVoicing (v, engine.settings) && engine.settingsValid))
    {
        const AmpVoicing previous = engine.settings;
        engine.settings = v;
        engine.updateCoefficients (false, &previous);
    }

    applied = true;
}

} // namespace ondrelix
