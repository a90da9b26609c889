#pragma once

#include <cstdint>

namespace ondrelix
{

// One amplifier voicing: everything that makes the modelled amplifier sound the way it
// does. The engine's settings use the same record. Field order is part of the model's
// contract (the control layer and the interpolation walk it field by field).
struct AmpVoicing
{
    double inputGainDb;           // dB at the chain input
    double tiltDb;                // tilt EQ around 1 kHz
    double tightFreq;             // Hz, corner of the input low shelf
    double tightDepthDb;          // dB, 0 or below
    double tightSlope;            // dB/octave, 6 to 12
    double midHumpFreq;           // Hz
    double midHumpGainDb;         // dB
    double midHumpBandwidth;      // octaves
    double brightFreq;            // Hz
    double brightGainDb;          // dB
    double boostDb;               // dB
    double compThresholdDb;       // dBFS
    double compRatio;             // n:1
    double compAttackMs;          // ms
    double compReleaseMs;         // ms
    double gateThresholdDb;       // dB, -100 = off
    double gateReleaseMs;         // ms
    double gateHoldMs;            // ms
    double gateRangeDb;           // dB
    double stageCount;            // 1 to 4, fractional allowed
    double preampGainDb;          // dB, shared out over the stages
    double stageTilt;             // -1 to 1
    double clipShare;             // 0 = tanh, 1 = hard clip
    double stageBias;             // curve input units
    double couplingHighPassFreq;  // Hz
    double interstageLowPassFreq; // Hz
    double bassFreq;              // Hz
    double bassGainDb;            // dB
    double midFreq;               // Hz
    double midGainDb;             // dB
    double midBandwidth;          // octaves
    double trebleFreq;            // Hz
    double trebleGainDb;          // dB
    double presenceDb;            // dB
    double toneStackSplit;        // 0 to 1, share of the tone stack after the first stage
    double powerAmpDriveDb;       // dB
    double sagAmount;             // 0 to 1
    double sagRecoveryMs;         // ms
    double powerAmpBias;          // curve input units
    double biasShiftAmount;       // 0 to 1
    double lowResonance;          // 0 to 1
    double highLift;              // 0 to 1
    double outputLowPassFreq;     // Hz, 20000 or more = no low-pass
    std::int32_t outputLowPassSlope; // dB/octave
    bool levelNormalise;
    double outputLevelDb;         // dB
};

// Field-by-field comparison: doubles by floating-point equality (a NaN never compares
// equal, +0 equals -0), the slope as an integer, the flag as a bool.
bool sameVoicing (const AmpVoicing& a, const AmpVoicing& b) noexcept;

} // namespace ondrelix
