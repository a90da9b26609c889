// Inline per-sample steps of the ramped sections; included by FilterSections.h only.
#pragma once

namespace ondrelix
{

inline void RampedFirstOrder::setTarget (const FirstOrderCoeffs& newCoeffs, std::int32_t rampSamples) noexcept
{
    if (rampSamples <= 0)
    {
        coeffs = newCoeffs;
        rampRemaining = 0;
        return;
    }

    const double n = static_cast<double> (rampSamples);
    target = newCoeffs;
    delta.a1 = (newCoeffs.a1 - coeffs.a1) / n;
    delta.b0 = (newCoeffs.b0 - coeffs.b0) / n;
    delta.b1 = (newCoeffs.b1 - coeffs.b1) / n;
    rampRemaining = rampSamples;
}

inline void RampedFirstOrder::advanceRamp() noexcept
{
    if (rampRemaining > 0)
    {
        coeffs.a1 += delta.a1;
        coeffs.b0 += delta.b0;
        coeffs.b1 += delta.b1;

        // Land exactly on the target, whatever rounding the additions left.
        if (--rampRemaining == 0)
            coeffs = target;
    }
}

inline double RampedFirstOrder::process (double x) noexcept
{
    advanceRamp();
    return firstOrderStep (coeffs, x, state);
}

inline void RampedBiquad::setTarget (const BiquadCoeffs& newCoeffs, std::int32_t rampSamples) noexcept
{
    if (rampSamples <= 0)
    {
        coeffs = newCoeffs;
        rampRemaining = 0;
        return;
    }

    const double n = static_cast<double> (rampSamples);
    target = newCoeffs;
    delta.a1 = (newCoeffs.a1 - coeffs.a1) / n;
    delta.a2 = (newCoeffs.a2 - coeffs.a2) / n;
    delta.b0 = (newCoeffs.b0 - coeffs.b0) / n;
    delta.b1 = (newCoeffs.b1 - coeffs.b1) / n;
    delta.b2 = (newCoeffs.b2 - coeffs.b2) / n;
    rampRemaining = rampSamples;
}

inline void RampedBiquad::advanceRamp() noexcept
{
    if (rampRemaining > 0)
    {
        coeffs.a1 += delta.a1;
        coeffs.a2 += delta.a2;
        coeffs.b0 += delta.b0;
        coeffs.b1 += delta.b1;
        coeffs.b2 += delta.b2;

        if (--rampRemaining == 0)
            coeffs = target;
    }
}

inline double RampedBiquad::process (double x) noexcept
{
    advanceRamp();
    return biquadStep (coeffs, x, state1, state2);
}

} // namespace ondrelix
