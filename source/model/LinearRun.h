#pragma once

// Runs of linear steps between two curves of the chain (filter sections, gains, offsets),
// taken as one. Private to the engine's processing source.

#include "ChainLayout.h"
#include "ChainMath.h"

#include <cstddef>
#include <tuple>
#include <utility>

namespace ondrelix::chain
{
namespace
{

// Between two curves the chain is linear: sections, gains and offsets. Each step of such a
// run gives out = gain x + offset for its input x, where offset is what the step holds from
// earlier samples (a section's first state) and gain its b0 (after this sample's ramp
// step); then its state takes the input and the output.
//
// out = gain x + offset: a step of its own (a gain and an offset), and what any step of a
// run gives for this sample.
struct Affine
{
    Pair gain;
    Pair offset;
};

template <typename Sections>
inline Affine prepareStep (Sections&, const Affine& a) noexcept
{
    return a;
}

// A filter section's step (FirstOrderStep or BiquadStep).
template <typename Sections, typename Section>
inline Affine prepareStep (Sections& s, const Section& which) noexcept
{
    return s.prepare (which);
}

template <typename Sections>
inline void finishStep (Sections&, const Affine&, Pair, Pair) noexcept
{
}

template <typename Sections, typename Section>
inline void finishStep (Sections& s, const Section& which, Pair in, Pair out) noexcept
{
    s.finish (which, in, out);
}

template <typename Sections, typename Steps, std::size_t... I>
inline Pair runLinear (Sections& sections, Pair x, const Steps& steps, std::index_sequence<I...>) noexcept
{
    constexpr std::size_t n = sizeof... (I);
    const Affine parts[n] { prepareStep (sections, std::get<I> (steps))... };
    Pair in = x;
#if ONDRELIX_EXACT_MATH
    // Step by step, exactly as the sections' process takes it.
    (
        [&] {
            const Pair out = parts[I].gain * in + parts[I].offset;
            finishStep (sections, std::get<I> (steps), in, out);
            in = out;
        }(),
        ...);
#else
    // The run's gains and offsets carried forward first, out = (g_n ... g_1) x +
    // (g_n (... (g_2 o_1 + o_2) ...) + o_n), which needs nothing of x, so that the next curve
    // waits for one multiply-add after the last one instead of one per step; each step's
    // output is then taken the same way, for its state. This rounds differently from the
    // step-by-step run, within a few units in the last place.
    Pair gains[n], offsets[n];
    gains[0] = parts[0].gain;
    offsets[0] = parts[0].offset;
    ((I > 0 ? (gains[I] = parts[I].gain * gains[I - 1], offsets[I] = parts[I].gain * offsets[I - 1] + parts[I].offset) : Pair {}), ...);
    (
        [&] {
            const Pair out = gains[I] * x + offsets[I];
            finishStep (sections, std::get<I> (steps), in, out);
            in = out;
        }(),
        ...);
#endif
    return in;
}

// x through the steps in order.
template <typename Sections, typename... Steps>
inline Pair runLinear (Sections& sections, Pair x, const Steps&... steps) noexcept
{
    return runLinear (sections, x, std::forward_as_tuple (steps...), std::index_sequence_for<Steps...> {});
}

} // namespace
} // namespace ondrelix::chain
