#pragma once

// The filter sections: coefficient sets of both orders, their transposed direct form II
// steps, and sections whose coefficients ramp to a new design.

#include <cstdint>
#include <type_traits>

namespace ondrelix
{

// (b0 + b1 z^-1) / (1 + a1 z^-1). T is double, or a pair of the chain's for both channels
// side by side.
template <typename T>
struct FirstOrderCoeffsOf
{
    static constexpr int order = 1;
    T a1;
    T b0;
    T b1;
};

// (b0 + b1 z^-1 + b2 z^-2) / (1 + a1 z^-1 + a2 z^-2)
template <typename T>
struct BiquadCoeffsOf
{
    static constexpr int order = 2;
    T a1;
    T a2;
    T b0;
    T b1;
    T b2;
};

using FirstOrderCoeffs = FirstOrderCoeffsOf<double>;
using BiquadCoeffs = BiquadCoeffsOf<double>;

inline constexpr FirstOrderCoeffs identityFirstOrder { 0.0, 1.0, 0.0 };
inline constexpr BiquadCoeffs identityBiquad { 0.0, 0.0, 1.0, 0.0, 0.0 };

// Calls fn with the same coefficient of every set (all of one order), coefficient by
// coefficient, for code that treats every coefficient alike.
template <typename Fn, typename First, typename... Rest>
void forEachCoefficient (Fn&& fn, First& first, Rest&... rest) noexcept
{
    fn (first.a1, rest.a1...);
    if constexpr (std::remove_const_t<First>::order == 2)
        fn (first.a2, rest.a2...);
    fn (first.b0, rest.b0...);
    fn (first.b1, rest.b1...);
    if constexpr (std::remove_const_t<First>::order == 2)
        fn (first.b2, rest.b2...);
}

// The transposed direct form II steps, written once for every place that filters: T is
// one channel's double or both channels side by side, and Coeffs a coefficient set. A
// step's output is b0 x plus its first state; the update then stores what later samples
// take from input x and output y.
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

// The same on a section, anything with coefficients `coeffs` and the states of their
// order (`state`, or `state1` and `state2`).
template <typename Section>
auto& outputState (Section& s) noexcept
{
    if constexpr (decltype (s.coeffs)::order == 1)
        return s.state;
    else
        return s.state1;
}

template <typename Section, typename T>
void updateSection (Section& s, T x, T y) noexcept
{
    if constexpr (decltype (s.coeffs)::order == 1)
        firstOrderUpdate (s.coeffs, x, y, s.state);
    else
        biquadUpdate (s.coeffs, x, y, s.state1, s.state2);
}

template <typename Section, typename T>
T stepSection (Section& s, T x) noexcept
{
    const T y = s.coeffs.b0 * x + outputState (s);
    updateSection (s, x, y);
    return y;
}

// Calls fn with the same state of every section (all of one order), state by state.
template <typename Fn, typename First, typename... Rest>
void forEachState (Fn&& fn, First& first, Rest&... rest) noexcept
{
    if constexpr (decltype (first.coeffs)::order == 1)
    {
        fn (first.state, rest.state...);
    }
    else
    {
        fn (first.state1, rest.state1...);
        fn (first.state2, rest.state2...);
    }
}

// A coefficient set that moves linearly to a target over a number of processed samples;
// the part of a section that a coefficient update designs.
template <typename Coeffs>
struct RampedCoeffs
{
    Coeffs coeffs = identity();
    Coeffs target = identity();
    Coeffs delta = identity();
    std::int32_t rampRemaining = 0;

    // rampSamples <= 0 installs at once; otherwise ramps from the coefficients in use.
    void setTarget (const Coeffs& newCoeffs, std::int32_t rampSamples) noexcept;
    // The ramp's step that comes before each filtered sample.
    void advanceRamp() noexcept;

private:
    static constexpr Coeffs identity() noexcept
    {
        if constexpr (Coeffs::order == 1)
            return identityFirstOrder;
        else
            return identityBiquad;
    }
};

// First-order section (transposed direct form II) with ramped coefficients.
struct RampedFirstOrder : RampedCoeffs<FirstOrderCoeffs>
{
    double state = 0.0;

    double process (double x) noexcept;
    void clearState() noexcept { state = 0.0; }
    template <typename Fn> void forEachStateValue (Fn&& fn) const noexcept { fn (state); }
};

// Second-order section (transposed direct form II) with ramped coefficients.
struct RampedBiquad : RampedCoeffs<BiquadCoeffs>
{
    double state1 = 0.0;
    double state2 = 0.0;

    double process (double x) noexcept;
    void clearState() noexcept { state1 = 0.0; state2 = 0.0; }
    template <typename Fn> void forEachStateValue (Fn&& fn) const noexcept { fn (state1); fn (state2); }
};

} // namespace ondrelix

#include "FilterSections.inl"
