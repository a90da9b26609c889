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

// A section's running state: what its coefficients filter, one channel's (T double) or
// both channels' side by side (T Pair). Kept apart from the coefficients, which serve both
// channels alike.
template <typename T>
struct FirstOrderStateOf
{
    static constexpr int order = 1;
    T state {};
};

template <typename T>
struct BiquadStateOf
{
    static constexpr int order = 2;
    T state1 {};
    T state2 {};
};

// The same steps on a coefficient set and a state of its order.
template <typename State>
auto& outputState (State& s) noexcept
{
    if constexpr (State::order == 1)
        return s.state;
    else
        return s.state1;
}

template <typename Coeffs, typename State, typename T>
void updateSection (const Coeffs& c, State& s, T x, T y) noexcept
{
    static_assert (Coeffs::order == State::order);
    if constexpr (State::order == 1)
        firstOrderUpdate (c, x, y, s.state);
    else
        biquadUpdate (c, x, y, s.state1, s.state2);
}

template <typename Coeffs, typename State, typename T>
T stepSection (const Coeffs& c, State& s, T x) noexcept
{
    const T y = c.b0 * x + outputState (s);
    updateSection (c, s, x, y);
    return y;
}

// Calls fn with the same state of every section (all of one order), state by state.
template <typename Fn, typename First, typename... Rest>
void forEachState (Fn&& fn, First& first, Rest&... rest) noexcept
{
    if constexpr (std::remove_const_t<First>::order == 1)
    {
        fn (first.state, rest.state...);
    }
    else
    {
        fn (first.state1, rest.state1...);
        fn (first.state2, rest.state2...);
    }
}

// One step of a coefficient ramp, which comes before each frame that its section filters:
// coeffs moves by delta until the count runs out, then lands on the target. Coeffs holds
// doubles, or pairs of equal doubles where a block keeps them beside the states.
template <typename Coeffs>
void advanceRamp (Coeffs& coeffs, const Coeffs& target, const Coeffs& delta, std::int32_t& rampRemaining) noexcept;

// A coefficient set that moves linearly to a target over a number of filtered frames; the
// part of a section that a coefficient update designs, one for both channels.
template <typename Coeffs>
struct RampedCoeffs
{
    static constexpr int order = Coeffs::order;

    Coeffs coeffs = identity();
    Coeffs target = identity();
    Coeffs delta = identity();
    std::int32_t rampRemaining = 0;

    // rampSamples <= 0 installs at once; otherwise ramps from the coefficients in use.
    void setTarget (const Coeffs& newCoeffs, std::int32_t rampSamples) noexcept;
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

using FirstOrderRamp = RampedCoeffs<FirstOrderCoeffs>;
using BiquadRamp = RampedCoeffs<BiquadCoeffs>;
using FirstOrderState = FirstOrderStateOf<double>;
using BiquadState = BiquadStateOf<double>;

} // namespace ondrelix

#include "FilterSections.inl"
