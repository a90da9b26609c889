// Inline per-sample steps of the ramped sections; included by FilterSections.h only.
#pragma once

namespace ondrelix
{

template <typename Coeffs>
inline void RampedCoeffs<Coeffs>::setTarget (const Coeffs& newCoeffs, std::int32_t rampSamples) noexcept
{
    if (rampSamples <= 0)
    {
        coeffs = newCoeffs;
        rampRemaining = 0;
        return;
    }

    const double n = static_cast<double> (rampSamples);
    target = newCoeffs;
    forEachCoefficient ([n] (double& d, double to, double from) noexcept { d = (to - from) / n; }, delta, newCoeffs, coeffs);
    rampRemaining = rampSamples;
}

template <typename Coeffs>
inline void RampedCoeffs<Coeffs>::advanceRamp() noexcept
{
    if (rampRemaining > 0)
    {
        forEachCoefficient ([] (double& c, double d) noexcept { c += d; }, coeffs, delta);

        // Land exactly on the target, whatever rounding the additions left.
        if (--rampRemaining == 0)
            coeffs = target;
    }
}

inline double RampedFirstOrder::process (double x) noexcept
{
    advanceRamp();
    return stepSection (*this, x);
}

inline double RampedBiquad::process (double x) noexcept
{
    advanceRamp();
    return stepSection (*this, x);
}

} // namespace ondrelix
