#pragma once

// Test-only helpers for looking into an AmpEngine: named visits of every filter section,
// a labelled flat copy of the whole engine state for bit-exact comparisons, and the
// magnitude response of a coefficient set evaluated in long double.

#include "AmpEngine.h"
#include "SameBits.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <string>
#include <type_traits>
#include <vector>

namespace ondrelix::inspect
{

// Calls fn (name, section) for the sections outside the stages, in the engine's order.
// Sections is ChainCoefficients (the ramps) or ChainState (both channels' states), const
// or not.
template <typename Sections, typename Fn>
void forEachNamedChainSection (Sections& sections, Fn&& fn)
{
    ondrelix::forEachSection (sections, [&fn] (const char* name, auto& section) { fn (std::string (name), section); });
}

// Calls fn (name, section) for the sections of the stages ("stage0.couplingHighPass",
// "stage0.interstageLowPass", ...).
template <typename Sections, typename Fn>
void forEachNamedStageSection (Sections& sections, Fn&& fn)
{
    ondrelix::forEachStageSection (sections, [&fn] (int stage, const char* name, auto& section)
                                   { fn ("stage" + std::to_string (stage) + "." + name, section); });
}

// Every section, those outside the stages first.
template <typename Sections, typename Fn>
void forEachSection (Sections& sections, Fn&& fn)
{
    forEachNamedChainSection (sections, fn);
    forEachNamedStageSection (sections, fn);
}

// Calls fn (name, ramp, state) for every section, with its coefficient ramp and the state
// that the ramp filters, matched by name.
template <typename Coefficients, typename State, typename Fn>
void forEachRampAndState (Coefficients& coefficients, State& state, Fn&& fn)
{
    inspect::forEachSection (coefficients, [&] (const std::string& name, auto& ramp)
                    {
                        inspect::forEachSection (state, [&] (const std::string& other, auto& s)
                                        {
                                            using Ramp = std::decay_t<decltype (ramp)>;
                                            using S = std::decay_t<decltype (s)>;
                                            if constexpr (Ramp::order == S::order)
                                                if (other == name)
                                                    fn (name, ramp, s);
                                        });
                    });
}

// One channel of a pair, for the labels "[0]" (left) and "[1]" (right).
inline std::string laneLabel (int c) { return "[" + std::to_string (c) + "]"; }

struct Field
{
    std::string name;
    double value;
};

using Fields = std::vector<Field>;

inline void add (Fields& out, const std::string& name, double value) { out.push_back ({ name, value }); }

// Both lanes of a pair: name[0], name[1].
inline void add (Fields& out, const std::string& name, Pair value)
{
    for (int c = 0; c < 2; ++c)
        add (out, name + laneLabel (c), value[c]);
}

inline void add (Fields& out, const std::string& name, const bool (&flags)[2])
{
    for (int c = 0; c < 2; ++c)
        add (out, name + laneLabel (c), flags[c] ? 1.0 : 0.0);
}

inline void addCoeffs (Fields& out, const std::string& name, const FirstOrderCoeffs& c)
{
    add (out, name + ".a1", c.a1);
    add (out, name + ".b0", c.b0);
    add (out, name + ".b1", c.b1);
}

inline void addCoeffs (Fields& out, const std::string& name, const BiquadCoeffs& c)
{
    add (out, name + ".a1", c.a1);
    add (out, name + ".a2", c.a2);
    add (out, name + ".b0", c.b0);
    add (out, name + ".b1", c.b1);
    add (out, name + ".b2", c.b2);
}

// What a section's ramp is made of: coefficients in use, target, deltas and counter.
template <typename Coeffs>
void addRamp (Fields& out, const std::string& name, const RampedCoeffs<Coeffs>& r)
{
    addCoeffs (out, name + ".coeffs", r.coeffs);
    addCoeffs (out, name + ".target", r.target);
    addCoeffs (out, name + ".delta", r.delta);
    add (out, name + ".rampRemaining", r.rampRemaining);
}

// A section's running state, one channel's (double) or both (Pair, each lane labelled).
template <typename T>
void addStates (Fields& out, const std::string& name, const FirstOrderStateOf<T>& s) { add (out, name + ".state", s.state); }

template <typename T>
void addStates (Fields& out, const std::string& name, const BiquadStateOf<T>& s)
{
    add (out, name + ".state1", s.state1);
    add (out, name + ".state2", s.state2);
}

// Every section's coefficients, targets, deltas and ramp counters; one ramp serves both
// channels.
inline Fields rampsOf (const AmpEngine& engine)
{
    Fields out;
    inspect::forEachSection (engine.coefficients, [&out] (const std::string& name, const auto& r) { addRamp (out, name, r); });
    return out;
}

// Every section's running state, both channels.
inline Fields statesOf (const ChainState& chain)
{
    Fields out;
    inspect::forEachSection (chain, [&out] (const std::string& name, const auto& s) { addStates (out, "chain." + name, s); });
    return out;
}

inline Fields gateOf (const NoiseGate& g)
{
    Fields out;
    add (out, "gate.thresholdDb", g.thresholdDb);
    add (out, "gate.releaseMs", g.releaseMs);
    add (out, "gate.holdMs", g.holdMs);
    add (out, "gate.rangeDb", g.rangeDb);
    add (out, "gate.sampleRate", g.sampleRate);
    addCoeffs (out, "gate.highPass", g.highPass);
    addCoeffs (out, "gate.lowPass", g.lowPass);
    add (out, "gate.envAttackCoeff", g.envAttackCoeff);
    add (out, "gate.envReleaseCoeff", g.envReleaseCoeff);
    add (out, "gate.gainAttackCoeff", g.gainAttackCoeff);
    add (out, "gate.gainReleaseCoeff", g.gainReleaseCoeff);
    add (out, "gate.openThreshold", g.openThreshold);
    add (out, "gate.closeThreshold", g.closeThreshold);
    add (out, "gate.floorGain", g.floorGain);
    add (out, "gate.holdSamples", g.holdSamples);
    addStates (out, "gate.highPassState", g.highPassState);
    addStates (out, "gate.lowPassState", g.lowPassState);
    add (out, "gate.envelope", g.envelope);
    add (out, "gate.gain", g.gain);
    add (out, "gate.holdCounter", g.holdCounter);
    add (out, "gate.state", static_cast<double> (g.state));
    return out;
}

// The whole engine except `settings` (compare that with sameVoicing) and the chain's memo
// (derived work, reused only for bit-identical inputs): scalars, gate, smoothed values and
// envelopes, every section's ramp, then the chain's running state.
inline Fields everythingOf (const AmpEngine& e)
{
    Fields out;
    add (out, "settingsValid", e.settingsValid ? 1.0 : 0.0);
    add (out, "sampleRate", e.sampleRate);
    add (out, "smoothingCoeff", e.smoothingCoeff);
    add (out, "sagAttackCoeff", e.sagAttackCoeff);
    add (out, "sagReleaseCoeff", e.sagReleaseCoeff);
    add (out, "compAttackCoeff", e.compAttackCoeff);
    add (out, "compReleaseCoeff", e.compReleaseCoeff);
    add (out, "biasShiftAttackCoeff", e.biasShiftAttackCoeff);
    add (out, "biasShiftReleaseCoeff", e.biasShiftReleaseCoeff);
    add (out, "rampSamples", e.rampSamples);
    add (out, "compMakeupDb", e.compMakeupDb);
    add (out, "gateEnabled", e.gateEnabled ? 1.0 : 0.0);
    for (const auto& f : gateOf (e.gate))
        out.push_back (f);
    for (std::size_t i = 0; i < e.smoothed.size(); ++i)
    {
        add (out, "smoothed[" + std::to_string (i) + "].current", e.smoothed[i].current);
        add (out, "smoothed[" + std::to_string (i) + "].target", e.smoothed[i].target);
    }
    add (out, "compEnvelope", e.compEnvelope);
    add (out, "sagEnvelope", e.sagEnvelope);
    add (out, "sagGain", e.sagGain);
    add (out, "biasShiftEnvelope", e.biasShiftEnvelope);
    add (out, "biasShiftGain", e.biasShiftGain);
    for (const auto& f : rampsOf (e))
        out.push_back (f);
    forEachNamedChainSection (e.chain, [&out] (const std::string& name, const auto& s) { addStates (out, "chain." + name, s); });
    for (std::size_t k = 0; k < e.chain.stages.size(); ++k)
    {
        const auto& st = e.chain.stages[k];
        const std::string sp = "chain.stage" + std::to_string (k) + ".";
        add (out, sp + "adaaPrev", st.adaaPrev);
        add (out, sp + "adaaPrimed", st.adaaPrimed);
        add (out, sp + "prevDry", st.prevDry);
    }
    forEachNamedStageSection (e.chain, [&out] (const std::string& name, const auto& s) { addStates (out, "chain." + name, s); });
    add (out, "chain.powerAmpPrev", e.chain.powerAmpPrev);
    add (out, "chain.powerAmpPrimed", e.chain.powerAmpPrimed);
    return out;
}

// Bit-for-bit equality of two labelled lists, naming the first fields that differ.
inline ::testing::AssertionResult sameBits (const Fields& a, const Fields& b)
{
    if (a.size() != b.size())
        return ::testing::AssertionFailure() << "field counts differ: " << a.size() << " vs " << b.size();

    std::string report;
    int differences = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
    {
        if (a[i].name != b[i].name)
            return ::testing::AssertionFailure() << "field " << i << " is " << a[i].name << " vs " << b[i].name;

        if (! bits::same (a[i].value, b[i].value) && ++differences <= 10)
            report += "\n  " + a[i].name + ": " + std::to_string (a[i].value) + " vs " + std::to_string (b[i].value);
    }

    if (differences == 0)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << differences << " field(s) differ:" << report;
}

// Magnitude of a coefficient set at f Hz, evaluated in long double on the unit circle.
inline long double magnitudeAt (const FirstOrderCoeffs& c, long double f, long double fs)
{
    const long double w = 2.0L * 3.141592653589793238462643383279502884L * f / fs;
    const std::complex<long double> z1 = std::polar (1.0L, -w);
    return std::abs (((long double) c.b0 + (long double) c.b1 * z1) / (1.0L + (long double) c.a1 * z1));
}

inline long double magnitudeAt (const BiquadCoeffs& c, long double f, long double fs)
{
    const long double w = 2.0L * 3.141592653589793238462643383279502884L * f / fs;
    const std::complex<long double> z1 = std::polar (1.0L, -w);
    const std::complex<long double> z2 = z1 * z1;
    return std::abs (((long double) c.b0 + (long double) c.b1 * z1 + (long double) c.b2 * z2)
                     / (1.0L + (long double) c.a1 * z1 + (long double) c.a2 * z2));
}

inline bool isIdentity (const FirstOrderCoeffs& c) { return c.a1 == 0.0 && c.b0 == 1.0 && c.b1 == 0.0; }
inline bool isIdentity (const BiquadCoeffs& c) { return c.a1 == 0.0 && c.a2 == 0.0 && c.b0 == 1.0 && c.b1 == 0.0 && c.b2 == 0.0; }

inline bool sameCoeffs (const FirstOrderCoeffs& a, const FirstOrderCoeffs& b)
{
    return bits::same (a.a1, b.a1) && bits::same (a.b0, b.b0) && bits::same (a.b1, b.b1);
}

inline bool sameCoeffs (const BiquadCoeffs& a, const BiquadCoeffs& b)
{
    return bits::same (a.a1, b.a1) && bits::same (a.a2, b.a2) && bits::same (a.b0, b.b0)
           && bits::same (a.b1, b.b1) && bits::same (a.b2, b.b2);
}

} // namespace ondrelix::inspect
