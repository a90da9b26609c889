#pragma once

#include <cstdint>

namespace ondrelix
{

// (b0 + b1 z^-1) / (1 + a1 z^-1)
struct FirstOrderCoeffs
{
    double a1;
    double b0;
    double b1;
};

// (b0 + b1 z^-1 + b2 z^-2) / (1 + a1 z^-1 + a2 z^-2)
struct BiquadCoeffs
{
    double a1;
    double a2;
    double b0;
    double b1;
    double b2;
};

inline constexpr FirstOrderCoeffs identityFirstOrder { 0.0, 1.0, 0.0 };
inline constexpr BiquadCoeffs identityBiquad { 0.0, 0.0, 1.0, 0.0, 0.0 };

// The transposed direct form II steps, written once for every place that filters: T is
// one channel's double, or both channels side by side (the chain's pairs), and Coeffs any
// type with the coefficients' names. A step's output is b0 x plus its first state; the
// update then stores what later samples take from input x and output y.
template <typename Coeffs, typename T>
void firstOrderUpdate (const Coeffs& c, T x, T y, T& state) noexcept
{
    state = c.b1 * x - c.a1 * y;
}

template <typename Coeffs, typename T>
void biquadUpdate (const Coeffs& c, T x, T y, T& state1, T& state2) noexcept
{
    state1 = c.b1 * x - c.a1 * y + state2;
    state2 = c.b2 * x - c.a2 * y;
}

template <typename Coeffs, typename T>
T firstOrderStep (const Coeffs& c, T x, T& state) noexcept
{
    const T y = c.b0 * x + state;
    firstOrderUpdate (c, x, y, state);
    return y;
}

template <typename Coeffs, typename T>
T biquadStep (const Coeffs& c, T x, T& state1, T& state2) noexcept
{
    const T y = c.b0 * x + state1;
    biquadUpdate (c, x, y, state1, state2);
    return y;
}

// First-order section (transposed direct form II) whose coefficients move linearly to a
// target over a number of processed samples.
struct RampedFirstOrder
{
    FirstOrderCoeffs coeffs = identityFirstOrder;
    FirstOrderCoeffs target = identityFirstOrder;
    FirstOrderCoeffs delta = identityFirstOrder;
    std::int32_t rampRemaining = 0;
    double state = 0.0;

    // rampSamples <= 0 installs at once; otherwise ramps from the coefficients in use.
    void setTarget (const FirstOrderCoeffs& newCoeffs, std::int32_t rampSamples) noexcept;
    // The ramp's step that comes before each filtered sample.
    void advanceRamp() noexcept;
    double process (double x) noexcept;
    void clearState() noexcept { state = 0.0; }
    template <typename Fn> void forEachStateValue (Fn&& fn) const noexcept { fn (state); }
};

// Second-order section (transposed direct form II) with the same ramp.
struct RampedBiquad
{
    BiquadCoeffs coeffs = identityBiquad;
    BiquadCoeffs target = identityBiquad;
    BiquadCoeffs delta = identityBiquad;
    std::int32_t rampRemaining = 0;
    double state1 = 0.0;
    double state2 = 0.0;

    void setTarget (const BiquadCoeffs& newCoeffs, std::int32_t rampSamples) noexcept;
    void advanceRamp() noexcept;
    double process (double x) noexcept;
    void clearState() noexcept { state1 = 0.0; state2 = 0.0; }
    template <typename Fn> void forEachStateValue (Fn&& fn) const noexcept { fn (state1); fn (state2); }
};

} // namespace ondrelix

#include "FilterSections.inl"
