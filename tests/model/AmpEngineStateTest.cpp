#include "AmpEngine.h"
#include "GainPath.h"

#include "AllocationTrap.h"
#include "EngineProbe.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <type_traits>
#include <utility>
#include <memory>
#include <new>
#include <thread>
#include <vector>

namespace ondrelix
{
namespace
{

// ---------------------------------------------------------------------------------------
// The allocation trap itself: a zero count elsewhere only means something if it counts.

void* volatile sink = nullptr;

TEST (AllocationTrap, CountsEveryFormOfOperatorNew)
{
    AllocationTrap::Scope trap;

    sink = ::operator new (24);
    ::operator delete (sink);
    sink = ::operator new[] (40);
    ::operator delete[] (sink);
    sink = ::operator new (8, std::nothrow);
    ::operator delete (sink, std::nothrow);
    sink = ::operator new[] (8, std::nothrow);
    ::operator delete[] (sink, std::nothrow);
    sink = ::operator new (100, std::align_val_t (64));
    EXPECT_EQ (reinterpret_cast<std::uintptr_t> (sink) % 64, 0u);
    ::operator delete (sink, std::align_val_t (64));
    sink = ::operator new[] (100, std::align_val_t (128));
    EXPECT_EQ (reinterpret_cast<std::uintptr_t> (sink) % 128, 0u);
    ::operator delete[] (sink, std::align_val_t (128));
    sink = ::operator new (16, std::align_val_t (32), std::nothrow);
    ::operator delete (sink, std::align_val_t (32), std::nothrow);
    sink = ::operator new[] (16, std::align_val_t (32), std::nothrow);
    ::operator delete[] (sink, std::align_val_t (32), std::nothrow);

    trap.disarm();
    EXPECT_EQ (trap.allocations(), 8u);
    EXPECT_EQ (trap.deallocations(), 8u);
    EXPECT_EQ (trap.bytesAllocated(), 24u + 40u + 8u + 8u + 100u + 100u + 16u + 16u);
}

TEST (AllocationTrap, SeesContainersAndStopsWhenDisarmed)
{
    AllocationTrap::Scope trap;
    EXPECT_TRUE (AllocationTrap::armed());
    {
        std::vector<double> v (1000, 1.0);
        sink = v.data();
    }
    const auto whileArmed = trap.allocations();
    trap.disarm();
    EXPECT_FALSE (AllocationTrap::armed());

    auto after = std::make_unique<std::vector<int>> (50);
    sink = after.get();
    EXPECT_EQ (whileArmed, 1u);
    EXPECT_EQ (trap.allocations(), 1u);
    EXPECT_EQ (trap.deallocations(), 1u);
}

TEST (AllocationTrap, ScopesNestAndOtherThreadsAreNotCounted)
{
    AllocationTrap::Scope outer;
    {
        AllocationTrap::Scope inner;
        sink = ::operator new (4);
        ::operator delete (sink);
        inner.disarm();
        EXPECT_EQ (inner.allocations(), 1u);
    }
    EXPECT_TRUE (AllocationTrap::armed());

    std::size_t otherThreadSawArmed = 2;
    std::thread worker ([&otherThreadSawArmed]
                        {
                            otherThreadSawArmed = AllocationTrap::armed() ? 1 : 0;
                            std::vector<int> v (100);
                            sink = v.data();
                        });
    worker.join();
    outer.disarm();

    EXPECT_EQ (otherThreadSawArmed, 0u);
    // The inner scope's allocation, plus whatever std::thread itself needs on this thread,
    // but never the worker's vector: the thread start is counted, its body is not.
    EXPECT_GE (outer.allocations(), 1u);
    EXPECT_LE (outer.allocations(), 2u);
}

// ---------------------------------------------------------------------------------------

AmpVoicing voicingAt (std::size_t point) { return gainPath().at (point).voicing; }

// A prepared engine whose every piece of running state holds something: ramps half-way
// through a settings change, filter states, envelopes, primed curve memories, a gate that
// has opened, smoothed values away from their targets.
void dirty (AmpEngine& engine)
{
    engine.settings = voicingAt (6);
    engine.prepare (48000.0);

    const AmpVoicing previous = engine.settings;
    engine.settings = voicingAt (8);
    engine.settings.tiltDb = 4.0;
    engine.settings.lowResonance = 0.5;
    engine.settings.highLift = 0.7;
    engine.settings.stageCount = 2.5;
    engine.updateCoefficients (false, &previous);

    for (auto& ch : engine.channels)
    {
        int n = 0;
        inspect::forEachSection (ch, [&n] (const std::string&, auto& section)
                                 {
                                     for (int i = 0; i < 37 + n; ++i)
                                         section.process (std::sin (0.3 * i + n));
                                     ++n;
                                 });
        for (auto& stage : ch.stages)
        {
            stage.adaaPrev = 0.7;
            stage.adaaPrimed = true;
            stage.prevDry = -0.3;
        }
        ch.powerAmpPrev = 0.4;
        ch.powerAmpPrimed = true;
    }

    for (int i = 0; i < 100; ++i)
        engine.gate.process (0.5 * std::sin (0.1 * i), 0.25);

    engine.compEnvelope = 0.3;
    engine.sagEnvelope = 1.7;
    engine.sagGain = 0.8;
    engine.biasShiftEnvelope = 0.2;
    engine.biasShiftGain = 0.9;
    for (std::size_t i = 0; i < engine.smoothed.size(); ++i)
        engine.smoothed[i].current = 0.123 * static_cast<double> (i) - 0.5;
}

TEST (AmpEngineConstruction, InitialValues)
{
    const AmpEngine engine;

    for (std::size_t i = 0; i < engine.smoothed.size(); ++i)
    {
        EXPECT_EQ (engine.smoothed[i].current, 1.0) << i;
        EXPECT_EQ (engine.smoothed[i].target, 1.0) << i;
    }
    EXPECT_EQ (engine.smoothed.size(), 13u);
    EXPECT_EQ (engine.sagGain, 1.0);
    EXPECT_EQ (engine.biasShiftGain, 1.0);
    EXPECT_EQ (engine.compEnvelope, 0.0);
    EXPECT_EQ (engine.sagEnvelope, 0.0);
    EXPECT_EQ (engine.biasShiftEnvelope, 0.0);
    EXPECT_EQ (engine.smoothingCoeff, 0.0);
    EXPECT_EQ (engine.sagAttackCoeff, 0.0);
    EXPECT_EQ (engine.sagReleaseCoeff, 0.0);
    EXPECT_EQ (engine.compAttackCoeff, 0.0);
    EXPECT_EQ (engine.compReleaseCoeff, 0.0);
    EXPECT_EQ (engine.biasShiftAttackCoeff, 0.0);
    EXPECT_EQ (engine.biasShiftReleaseCoeff, 0.0);
    EXPECT_EQ (engine.rampSamples, 0);
    EXPECT_EQ (engine.compMakeupDb, 0.0);
    EXPECT_FALSE (engine.settingsValid);
    EXPECT_FALSE (engine.gateEnabled);
    EXPECT_EQ (engine.sampleRate, 48000.0);

    // The gate is constructed with its own initial settings, prepared at 48 kHz.
    const NoiseGate freshGate;
    EXPECT_TRUE (inspect::sameBits (inspect::gateOf (engine.gate), inspect::gateOf (freshGate)));
    EXPECT_EQ (engine.gate.sampleRate, 48000.0);
    EXPECT_NE (engine.gate.envAttackCoeff, 0.0);

    ASSERT_EQ (engine.channels.size(), 2u);
    for (const auto& ch : engine.channels)
        EXPECT_EQ (ch.stages.size(), 4u);
}

TEST (AmpEngineConstruction, InitialSettingsAreACompleteVoicing)
{
    AmpEngine engine;
    // No NaN anywhere (a NaN field would not compare equal to itself) ...
    EXPECT_TRUE (sameVoicing (engine.settings, engine.settings));

    // ... and they design finite coefficients everywhere.
    engine.prepare (44100.0);
    for (const auto& f : inspect::everythingOf (engine))
        EXPECT_TRUE (std::isfinite (f.value)) << f.name;
}

TEST (ChannelStateConstruction, EverySectionIsAnIdleIdentity)
{
    const ChannelState ch;
    int sections = 0;
    inspect::forEachSection (ch, [&sections] (const std::string& name, const auto& s)
                             {
                                 ++sections;
                                 EXPECT_TRUE (inspect::isIdentity (s.coeffs)) << name;
                                 EXPECT_TRUE (inspect::isIdentity (s.target)) << name;
                                 EXPECT_TRUE (inspect::isIdentity (s.delta)) << name;
                                 EXPECT_EQ (s.rampRemaining, 0) << name;
                             });
    EXPECT_EQ (sections, 19 + 8);

    ASSERT_EQ (ch.stages.size(), 4u);
    for (const auto& stage : ch.stages)
    {
        EXPECT_EQ (stage.adaaPrev, 0.0);
        EXPECT_FALSE (stage.adaaPrimed);
        EXPECT_EQ (stage.prevDry, 0.0);
    }
    EXPECT_EQ (ch.powerAmpPrev, 0.0);
    EXPECT_FALSE (ch.powerAmpPrimed);
}

TEST (ChannelStateConstruction, EverySectionPassesAnImpulseUnchanged)
{
    ChannelState ch;
    inspect::forEachSection (ch, [] (const std::string& name, auto& s)
                             {
                                 for (int i = 0; i < 16; ++i)
                                     EXPECT_EQ (s.process (i == 0 ? 1.0 : 0.0), i == 0 ? 1.0 : 0.0) << name << " sample " << i;
                                 // A second impulse of another size, after the first.
                                 EXPECT_EQ (s.process (-0.375), -0.375) << name;
                                 EXPECT_EQ (s.process (0.0), 0.0) << name;
                             });
}

// What reset must leave: the same engine with only the running state cleared.
AmpEngine expectedAfterReset (const AmpEngine& before)
{
    AmpEngine expected = before;
    for (auto& ch : expected.channels)
    {
        inspect::forEachSection (ch, [] (const std::string&, auto& s) { s.clearState(); });
        for (auto& stage : ch.stages)
        {
            stage.adaaPrimed = false;
            stage.prevDry = 0.0;
        }
        ch.powerAmpPrimed = false;
    }
    expected.gate.highPassState[0][0] = expected.gate.highPassState[0][1] = 0.0;
    expected.gate.highPassState[1][0] = expected.gate.highPassState[1][1] = 0.0;
    expected.gate.lowPassState[0] = expected.gate.lowPassState[1] = 0.0;
    expected.gate.envelope = 0.0;
    expected.gate.gain = 0.0;
    expected.gate.holdCounter = 0;
    expected.gate.state = GateState::closed;
    expected.compEnvelope = 0.0;
    expected.sagEnvelope = 0.0;
    expected.sagGain = 1.0;
    expected.biasShiftEnvelope = 0.0;
    expected.biasShiftGain = 1.0;
    for (auto& p : expected.smoothed)
        p.current = p.target;
    return expected;
}

TEST (AmpEngineReset, ClearsRunningStateAndKeepsEverythingElse)
{
    AmpEngine engine;
    dirty (engine);

    // The dirty engine really is dirty: ramps half-way, states, a gate that opened.
    int ramping = 0;
    inspect::forEachSection (engine.channels[0], [&ramping] (const std::string&, const auto& s) { ramping += s.rampRemaining > 0; });
    ASSERT_GT (ramping, 10);
    ASSERT_NE (engine.gate.state, GateState::closed);
    ASSERT_NE (engine.channels[1].postMid.state1, 0.0);

    const AmpEngine expected = expectedAfterReset (engine);
    const AmpVoicing settingsBefore = engine.settings;
    engine.reset();

    EXPECT_TRUE (inspect::sameBits (inspect::everythingOf (engine), inspect::everythingOf (expected)));
    EXPECT_TRUE (sameVoicing (engine.settings, settingsBefore));

    // Spot checks of the named clears (the comparison above covers them all).
    EXPECT_EQ (engine.gate.state, GateState::closed);
    EXPECT_EQ (engine.gate.gain, 0.0);
    EXPECT_EQ (engine.channels[0].stages[2].adaaPrev, 0.7); // kept, but unprimed
    EXPECT_FALSE (engine.channels[0].stages[2].adaaPrimed);
    EXPECT_EQ (engine.channels[1].powerAmpPrev, 0.4);
    EXPECT_FALSE (engine.channels[1].powerAmpPrimed);
    for (const auto& p : engine.smoothed)
        EXPECT_EQ (p.current, p.target);
}

TEST (AmpEngineReset, RampsContinueFromWhereTheyStood)
{
    AmpEngine engine;
    dirty (engine);
    AmpEngine untouched = engine; // the same ramps, never reset
    engine.reset();

    // Step every section of both engines once more: the coefficient paths are identical.
    for (std::size_t c = 0; c < 2; ++c)
    {
        std::vector<std::string> names;
        inspect::forEachSection (engine.channels[c], [&names] (const std::string& name, auto& s)
                                 {
                                     names.push_back (name);
                                     s.process (0.0);
                                 });
        inspect::forEachSection (untouched.channels[c], [] (const std::string&, auto& s) { s.process (0.0); });
    }
    EXPECT_TRUE (inspect::sameBits (inspect::rampsOf (engine), inspect::rampsOf (untouched)));

    // And the ramps still land on their targets.
    for (int i = 0; i < engine.rampSamples; ++i)
        inspect::forEachSection (engine.channels[0], [] (const std::string&, auto& s) { s.process (0.0); });
    inspect::forEachSection (engine.channels[0], [] (const std::string& name, const auto& s)
                             {
                                 EXPECT_EQ (s.rampRemaining, 0) << name;
                             });
    EXPECT_TRUE (inspect::sameCoeffs (engine.channels[0].tiltA.coeffs, engine.channels[0].tiltA.target));
}

TEST (AmpEngineReset, TwiceIsOnce)
{
    AmpEngine once;
    dirty (once);
    AmpEngine twice = once;

    once.reset();
    twice.reset();
    twice.reset();
    EXPECT_TRUE (inspect::sameBits (inspect::everythingOf (twice), inspect::everythingOf (once)));
}

TEST (AmpEngineRunningState, AnyNonFiniteValueThatResetClearsIsSeenAndResetClearsIt)
{
    using Poke = std::function<void (AmpEngine&, double)>;
    std::vector<std::pair<std::string, Poke>> pokes;

    for (std::size_t c = 0; c < 2; ++c)
    {
        AmpEngine names;
        inspect::forEachSection (names.channels[c], [&] (const std::string& name, auto& section)
        {
            const auto where = "ch" + std::to_string (c) + "." + name;
            using Section = std::decay_t<decltype (section)>;
            auto find = [c, name] (AmpEngine& e) -> Section*
            {
                Section* found = nullptr;
                inspect::forEachSection (e.channels[c], [&] (const std::string& n, auto& s)
                {
                    if constexpr (std::is_same_v<std::decay_t<decltype (s)>, Section>)
                        if (n == name)
                            found = &s;
                });
                return found;
            };

            if constexpr (std::is_same_v<Section, RampedFirstOrder>)
                pokes.emplace_back (where + ".state", [find] (AmpEngine& e, double v) { find (e)->state = v; });
            else
                pokes.emplace_back (where + ".state2", [find] (AmpEngine& e, double v) { find (e)->state2 = v; });
        });

        pokes.emplace_back ("ch" + std::to_string (c) + ".stage1.adaaPrev (primed)",
                            [c] (AmpEngine& e, double v) { e.channels[c].stages[1].adaaPrimed = true; e.channels[c].stages[1].adaaPrev = v; });
        pokes.emplace_back ("ch" + std::to_string (c) + ".stage3.prevDry", [c] (AmpEngine& e, double v) { e.channels[c].stages[3].prevDry = v; });
        pokes.emplace_back ("ch" + std::to_string (c) + ".powerAmpPrev (primed)",
                            [c] (AmpEngine& e, double v) { e.channels[c].powerAmpPrimed = true; e.channels[c].powerAmpPrev = v; });
    }

    pokes.emplace_back ("gate high-pass", [] (AmpEngine& e, double v) { e.gate.highPassState[1][0] = v; });
    pokes.emplace_back ("gate low-pass", [] (AmpEngine& e, double v) { e.gate.lowPassState[0] = v; });
    pokes.emplace_back ("gate envelope", [] (AmpEngine& e, double v) { e.gate.envelope = v; });
    pokes.emplace_back ("gate gain", [] (AmpEngine& e, double v) { e.gate.gain = v; });
    pokes.emplace_back ("compressor envelope", [] (AmpEngine& e, double v) { e.compEnvelope = v; });
    pokes.emplace_back ("sag envelope", [] (AmpEngine& e, double v) { e.sagEnvelope = v; });
    pokes.emplace_back ("sag gain", [] (AmpEngine& e, double v) { e.sagGain = v; });
    pokes.emplace_back ("bias-shift envelope", [] (AmpEngine& e, double v) { e.biasShiftEnvelope = v; });
    pokes.emplace_back ("bias-shift gain", [] (AmpEngine& e, double v) { e.biasShiftGain = v; });
    pokes.emplace_back ("a smoothed value", [] (AmpEngine& e, double v) { e.smoothed[7].current = v; });

    AmpEngine clean;
    dirty (clean);
    ASSERT_TRUE (clean.runningStateIsFinite());

    for (const auto& [what, poke] : pokes)
        for (const double bad : { std::nan (""), HUGE_VAL, -HUGE_VAL })
        {
            SCOPED_TRACE (what + " = " + std::to_string (bad));
            AmpEngine engine = clean;
            poke (engine, bad);
            EXPECT_FALSE (engine.runningStateIsFinite());
            engine.reset();
            EXPECT_TRUE (engine.runningStateIsFinite());
        }

    // Values that reset leaves as they are, because nothing reads them until they are written
    // again, do not count.
    AmpEngine unprimed = clean;
    unprimed.channels[0].stages[2].adaaPrimed = false;
    unprimed.channels[0].stages[2].adaaPrev = std::nan ("");
    unprimed.channels[1].powerAmpPrimed = false;
    unprimed.channels[1].powerAmpPrev = HUGE_VAL;
    EXPECT_TRUE (unprimed.runningStateIsFinite());
}

TEST (AmpEngineReset, SnapsAnySmoothedValueToItsTarget)
{
    AmpEngine engine;
    engine.prepare (48000.0);
    const double values[] { -1e300, 0.0, 1e-310, std::nan (""), 42.0 };
    for (std::size_t i = 0; i < engine.smoothed.size(); ++i)
    {
        engine.smoothed[i].current = values[i % 5];
        engine.smoothed[i].target = 0.5 + static_cast<double> (i);
    }
    engine.reset();
    for (std::size_t i = 0; i < engine.smoothed.size(); ++i)
    {
        EXPECT_EQ (engine.smoothed[i].current, 0.5 + static_cast<double> (i));
        EXPECT_EQ (engine.smoothed[i].target, 0.5 + static_cast<double> (i));
    }
}

TEST (AmpEngineReset, GateStartsClosedAndRisesFromZero)
{
    AmpEngine engine;
    dirty (engine);
    engine.reset();

    engine.gate.process (0.0, 0.0);
    EXPECT_EQ (engine.gate.gain, engine.gate.floorGain * engine.gate.gainAttackCoeff);
}

TEST (AmpEngineReset, AllocatesNothing)
{
    AmpEngine engine;
    dirty (engine);

    AllocationTrap::Scope trap;
    engine.reset();
    engine.reset();
    trap.disarm();
    EXPECT_EQ (trap.allocations(), 0u);
    EXPECT_EQ (trap.deallocations(), 0u);
    EXPECT_EQ (engine.channels.size(), 2u);
    EXPECT_EQ (engine.channels[0].stages.size(), 4u);
}

} // namespace
} // namespace ondrelix
