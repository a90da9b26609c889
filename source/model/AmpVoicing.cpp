// Comparison of two voicings, field by field.

#include "AmpVoicing.h"

namespace ondrelix
{

// Compares all the fields of AmpVoicing in declaration order with `&&`, so it returns false at the
// first field that differs. AmpModel::setParameters calls it with the new voicing and
// engine.settings, and calls updateCoefficients only when it returns false or settingsValid is
// unset. A field added to AmpVoicing but not listed here would therefore never count as a change
// by itself, and the engine would keep its old coefficients. For example, a voicing whose tiltDb
// is NaN fails against its own copy, so every call that reaches the settings test runs the
// coefficient update again.
bool sameVoicing (const AmpVoicing& a, const AmpVoicing& b) noexcept
{
    // Floating-point equality on purpose: a NaN never matches, so a voicing holding one is
    // always handed on as changed.
    return a.inputGainDb == b.inputGainDb
        && a.tiltDb == b.tiltDb
        && a.tightFreq == b.tightFreq
        && a.tightDepthDb == b.tightDepthDb
        && a.tightSlope == b.tightSlope
        && a.midHumpFreq == b.midHumpFreq
        && a.midHumpGainDb == b.midHumpGainDb
        && a.midHumpBandwidth == b.midHumpBandwidth
        && a.brightFreq == b.brightFreq
        && a.brightGainDb == b.brightGainDb
        && a.boostDb == b.boostDb
        && a.compThresholdDb == b.compThresholdDb
        && a.compRatio == b.compRatio
        && a.compAttackMs == b.compAttackMs
        && a.compReleaseMs == b.compReleaseMs
        && a.gateThresholdDb == b.gateThresholdDb
        && a.gateReleaseMs == b.gateReleaseMs
        && a.gateHoldMs == b.gateHoldMs
        && a.gateRangeDb == b.gateRangeDb
        && a.stageCount == b.stageCount
        && a.preampGainDb == b.preampGainDb
        && a.stageTilt == b.stageTilt
        && a.clipShare == b.clipShare
        && a.stageBias == b.stageBias
        && a.couplingHighPassFreq == b.couplingHighPassFreq
        && a.interstageLowPassFreq == b.interstageLowPassFreq
        && a.bassFreq == b.bassFreq
        && a.bassGainDb == b.bassGainDb
        && a.midFreq == b.midFreq
        && a.midGainDb == b.midGainDb
        && a.midBandwidth == b.midBandwidth
        && a.trebleFreq == b.trebleFreq
        && a.trebleGainDb == b.trebleGainDb
        && a.presenceDb == b.presenceDb
        && a.toneStackSplit == b.toneStackSplit
        && a.powerAmpDriveDb == b.powerAmpDriveDb
        && a.sagAmount == b.sagAmount
        && a.sagRecoveryMs == b.sagRecoveryMs
        && a.powerAmpBias == b.powerAmpBias
        && a.biasShiftAmount == b.biasShiftAmount
        && a.lowResonance == b.lowResonance
        && a.highLift == b.highLift
        && a.outputLowPassFreq == b.outputLowPassFreq
        && a.outputLowPassSlope == b.outputLowPassSlope
        && a.levelNormalise == b.levelNormalise
        && a.outputLevelDb == b.outputLevelDb;
}

} // namespace ondrelix
