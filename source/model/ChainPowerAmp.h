#pragma once

// The power amp of both channels: the tone stack's share after the last stage, presence
// and drive; the linked detector that moves the sag and bias-shift envelopes; then the
// power-amp curve, its DC blocker, the post filters, level, output low-pass, output gain
// and the gate's gain. Private to the engine's processing source.

#include "AmpEngine.h"
#include "ChainCurve.h"
#include "ChainInput.h"
#include "ChainLayout.h"
#include "ChainMath.h"
#include "ChainMemo.h"
#include "LinearRun.h"

#include <algorithm>
#include <cmath>

namespace ondrelix::chain
{
namespace
{

// A frame in two parts: everything up to the sag and bias-shift gains (which the next frame
// waits for), then the power-amp curve and the output sections (which nothing waits for).
// What the second part takes from the first:
struct PowerAmpInput
{
    Pair u;                  // the power-amp curve's input
    double curveAtPowerBias; // the curve at the power-amp bias
    double levelGain;
    double outputGain;
    double gateGain;         // the gate's factor as this frame's gate step left it
};

// The parts of a frame are inlined by force, as they were written in one function: left
// to itself, the compiler calls some of them and the frame costs a few per cent more.

// The share of the tone stack after the last stage, presence, drive (adding -0 keeps every
// product as it is, a zero's sign included).
template <typename Sections>
[[gnu::always_inline]] inline Pair runPostToneStack (Sections& sections, Pair x, double powerAmpDrive) noexcept
{
    return runLinear (sections, x, BiquadStep { postBass }, BiquadStep { postMid }, BiquadStep { postTreble },
                      FirstOrderStep { presence }, Affine { both (powerAmpDrive), both (-0.0) });
}

// The sag and bias-shift envelopes follow the louder channel after the drive.
[[gnu::always_inline]] inline void followPowerAmpEnvelopes (AmpEngine& e, Pair x) noexcept
{
    const double d = std::max (std::fabs (x[0]), std::fabs (x[1]));
    e.sagEnvelope = e.sagEnvelope + (d - e.sagEnvelope) * (d > e.sagEnvelope ? e.sagAttackCoeff : e.sagReleaseCoeff);
    e.biasShiftEnvelope = e.biasShiftEnvelope
                          + (d - e.biasShiftEnvelope) * (d > e.biasShiftEnvelope ? e.biasShiftAttackCoeff : e.biasShiftReleaseCoeff);
}

// The sag and bias-shift gains must be current (followSagAndBiasShiftGains).
[[gnu::always_inline]] inline PowerAmpInput powerAmpInput (const AmpEngine& e, ChainMemo& memo, Pair x, double powerAmpBias,
                                                          const StageInput& in) noexcept
{
    if (! memo.powerAmpCurveAtBias.holds (powerAmpBias))
        memo.powerAmpCurveAtBias = { powerAmpBias, clipCurve (powerAmpBias, 0.0) };
    return { x * e.sagGain * e.biasShiftGain + powerAmpBias, memo.powerAmpCurveAtBias.value, in[SmoothedIndex::levelGain],
             in[SmoothedIndex::outputGain], in.gateGain };
}

template <typename Sections>
inline Pair runPowerAmp (ChainMemo& memo, Sections& sections, const PowerAmpInput& in) noexcept
{
    const chainmath::ClipShare tanhOnly (0.0);
    Pair y = sections.curve (powerAmpCurve, in.u, tanhOnly, memo.powerAmp) - in.curveAtPowerBias;
    y = sections.template firstOrder<dcBlocker> (y);
    y = sections.template biquad<lowResonance> (y);
    y = sections.template firstOrder<highLift> (y);
    y = y * in.levelGain;
    y = sections.template firstOrder<outputOnePole> (y);
    y = sections.template biquad<outputLowPass1> (y);
    y = sections.template biquad<outputLowPass2> (y);
    return in.outputGain * y * in.gateGain;
}

} // namespace
} // namespace ondrelix::chain
