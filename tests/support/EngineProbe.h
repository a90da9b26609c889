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
#include <vector>

namespace ondrelix::inspect
{

// Calls fn (name, section) for the sections of a channel outside its stages, in the
// engine's order.
template <typename Channel, typename Fn>
void forEachNamedChannelSection (Channel& ch, Fn&& fn)
{
    ondrelix::forEachChannelSection (ch, [&fn] (const char* name, auto& section) { fn (std::string (name), section); });
}

// Calls fn (name, section) for the sections of the stages ("stage0.couplingHighPass",
// "stage0.interstageLowPass", ...).
template <typename Channel, typename Fn>
void forEachNamedStageSection (Channel& ch, Fn&& fn)
{
    ondrelix::forEachStageSection (ch, [&fn] (int stage, const char* name, auto& section)
                                   { fn ("stage" + std::to_string (stage) + "." + name, section); });
}

// Every section of a channel.
template <typename Channel, typename Fn>
void forEachSection (Channel& ch, Fn&& fn)
{
    forEachNamedChannelSection (ch, fn);
    forEachNamedStageSection (ch, fn);
}

struct Field
{
    std::string name;
    double value;
};

using Fields = std::vector<Field>;

inline void add (Fields& out, const std::string& name, double value) { out.push_back ({ name, value }); }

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
inline void addRamp (Fields& out, const std::string& name, const RampedFirstOrder& s)
{
    addCoeffs (out, name + ".coeffs", s.coeffs);
    addCoeffs (out, name + ".target", s.target);
    addCoeffs (out, name + ".delta", s.delta);
    add (out, name + ".rampRemaining", s.rampRemaining);
}

inline void addRamp (Fields& out, const std::string& name, const RampedBiquad& s)
{
    addCoeffs (out, name + ".coeffs", s.coeffs);
    addCoeffs (out, name + ".target", s.target);
    addCoeffs (out, name + ".delta", s.delta);
    add (out, name + ".rampRemaining", s.rampRemaining);
}

inline void addStates (Fields& out, const std::string& name, const RampedFirstOrder& s) { add (out, name + ".state", s.state); }

inline void addStates (Fields& out, const std::string& name, const RampedBiquad& s)
{
    add (out, name + ".state1", s.state1);
    add (out, name + ".state2", s.state2);
}

// Every section's coefficients, targets, deltas and ramp counters, both channels.
inline Fields rampsOf (const AmpEngine& engine)
{
    Fields out;
    for (std::size_t c = 0; c < engine.channels.size(); ++c)
        forEachSection (engine.channels[c], [&] (const std::string& name, const auto& s)
                        { addRamp (out, "ch" + std::to_string (c) + "." + name, s); });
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
    add (out, "gate.highPassState[0][0]", g.highPassState[0][0]);
    add (out, "gate.highPassState[0][1]", g.highPassState[0][1]);
    add (out, "gate.highPassState[1][0]", g.highPassState[1][0]);
    add (out, "gate.highPassState[1][1]", g.highPassState[1][1]);
    add (out, "gate.lowPassState[0]", g.lowPassState[0]);
    add (out, "gate.lowPassState[1]", g.lowPassState[1]);
    add (out, "gate.envelope", g.envelope);
    add (out, "gate.gain", g.gain);
    add (out, "gate.holdCounter", g.holdCounter);
    add (out, "gate.state", static_cast<double> (g.state));
    return out;
}

// The whole engine except `settings` (compare that with sameVoicing), in declaration order.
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
    add (out, "channels.size", static_cast<double> (e.channels.size()));
    for (std::size_t c = 0; c < e.channels.size(); ++c)
    {
        const auto& ch = e.channels[c];
        const std::string prefix = "ch" + std::to_string (c) + ".";
        forEachNamedChannelSection (ch, [&] (const std::string& name, const auto& s)
                               {
                                   addRamp (out, prefix + name, s);
                                   addStates (out, prefix + name, s);
                               });
        add (out, prefix + "stages.size", static_cast<double> (ch.stages.size()));
        for (std::size_t k = 0; k < ch.stages.size(); ++k)
        {
            const auto& st = ch.stages[k];
            const std::string sp = prefix + "stage" + std::to_string (k) + ".";
            add (out, sp + "adaaPrev", st.adaaPrev);
            add (out, sp + "adaaPrimed", st.adaaPrimed ? 1.0 : 0.0);
            add (out, sp + "prevDry", st.prevDry);
        }
        forEachNamedStageSection (ch, [&] (const std::string& name, const auto& s)
                             {
                                 addRamp (out, prefix + name, s);
                                 addStates (out, prefix + name, s);
                             });
        add (out, prefix + "powerAmpPrev", ch.powerAmpPrev);
        add (out, prefix + "powerAmpPrimed", ch.powerAmpPrimed ? 1.0 : 0.0);
    }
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
