// The coefficient ramp's inline steps; included by FilterSections.h only.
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
    forEachCoefficient ([n] (auto& d, const auto& to, const auto& from) noexcept { d = (to - from) / n; }, delta, newCoeffs, coeffs);
    rampRemaining = rampSamples;
}

template <typename Coeffs>
inline void advanceRamp (Coeffs& coeffs, const Coeffs& target, const Coeffs& delta, std::int32_t& rampRemaining) noexcept
{
    if (rampRemaining > 0)
    {
        forEachCoefficient ([] (auto& c, const auto& d) noexcept { c += d; }, coeffs, delta);

        // Land exactly on the target, whatever rounding the additions left.
        if (--rampRemaining == 0)
            coeffs = target;
    }
}

template <typename Coeffs>
inline void RampedCoeffs<Coeffs>::advanceRamp() noexcept
{
    ondrelix::advanceRamp (coeffs, target, delta, rampRemaining);
}

} // namespace ondrelix
