/*
 * Tests the allocation trap first, then the AmpEngine's construction defaults, its reset and its
 * check for non-finite running state. The trap tests come first because the later zero-allocation
 * checks are only meaningful if the trap counts every operator new made on its own thread while a
 * scope is armed. The dirty helper prepares an engine and then pushes every piece of running state
 * away from its default. expectedAfterReset copies an engine and clears, by hand, only the running
 * state. The reset tests compare the engine after reset with that copy field by field and bit for
 * bit through the inspect helpers, then check idempotence, ramp continuity, the gate's restart,
 * non-finite recovery and that reset does not allocate.
 */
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

// Eight allocations, one for each form of operator new: plain, array, nothrow and aligned, and
// their combinations. The byte total is the sum of the requested sizes, 24 + 40 + 8 + 8 + 100 +
// 100 + 16 + 16 = 312, so the trap counts requested bytes and not what the allocator hands out.
TEST (AllocationTrap, CountsEveryFormOfOperatorNew)
{
    // The scope arms the trap when it is constructed, and every count below is read only after it
    // is disarmed.
    AllocationTrap::Scope trap;

    // Writing each pointer into the volatile sink keeps the compiler from dropping an unused
    // new/delete pair, which the language allows it to elide.
    sink = ::operator new (24);
    ::operator delete (sink);
    sink = ::operator new[] (40);
    ::operator delete[] (sink);
    sink = ::operator new (8, std::nothrow);
    ::operator delete (sink, std::nothrow);
    sink = ::operator new[] (8, std::nothrow);
    ::operator delete[] (sink, std::nothrow);
    // The aligned forms also check that the pointer the trap returns honours the requested
    // alignment.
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

    // Disarming before the checks keeps anything the assertions allocate out of the counts.
    trap.disarm();
    EXPECT_EQ (trap.allocations(), 8u);
    EXPECT_EQ (trap.deallocations(), 8u);
    EXPECT_EQ (trap.bytesAllocated(), 24u + 40u + 8u + 8u + 100u + 100u + 16u + 16u);
}

// A vector of 1000 doubles makes one allocation and frees it inside the armed scope. The
// make_unique after disarm allocates twice, once for the vector object and once for its buffer,
// and neither must show up.
TEST (AllocationTrap, SeesContainersAndStopsWhenDisarmed)
{
    AllocationTrap::Scope trap;
    EXPECT_TRUE (AllocationTrap::armed());
    {
        std::vector<double> v (1000, 1.0);
        sink = v.data();
    }
    // The count is taken while the trap is still armed, so it holds only the vector's buffer.
    const auto whileArmed = trap.allocations();
    trap.disarm();
    EXPECT_FALSE (AllocationTrap::armed());

    // These allocations happen after disarm; the counts checked below must still be 1 and 1.
    auto after = std::make_unique<std::vector<int>> (50);
    sink = after.get();
    EXPECT_EQ (whileArmed, 1u);
    EXPECT_EQ (trap.allocations(), 1u);
    EXPECT_EQ (trap.deallocations(), 1u);
}

// Two things are checked here. Disarming a nested scope leaves the outer one armed, and arming is
// per thread.
TEST (AllocationTrap, ScopesNestAndOtherThreadsAreNotCounted)
{
    AllocationTrap::Scope outer;
    {
        AllocationTrap::Scope inner;
        sink = ::operator new (4);
        ::operator delete (sink);
        // Only the inner scope stops counting; the outer one must still report armed afterwards.
        inner.disarm();
        EXPECT_EQ (inner.allocations(), 1u);
    }
    EXPECT_TRUE (AllocationTrap::armed());

    // The flag starts at 2, which is neither answer, so a worker body that never ran also fails
    // the check.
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
    // The bound of 2 allows the inner allocation plus one made on this thread to start the worker.
    // The worker's vector of 100 ints, had it been counted, would push the total past that.
    EXPECT_LE (outer.allocations(), 2u);
}

// ---------------------------------------------------------------------------------------

AmpVoicing voicingAt (std::size_t point) { return gainPath().at (point).voicing; }

// A prepared engine whose every piece of running state holds something: ramps half-way
// through a settings change, filter states, envelopes, primed curve memories, a gate that
// has opened, smoothed values away from their targets.
void dirty (AmpEngine& engine)
{
    // Preparing at point 6 designs the coefficients for that voicing first, so the change to point
    // 8 below has something to ramp from.
    engine.settings = voicingAt (6);
    engine.prepare (48000.0);

    // The old settings are copied before they are overwritten and passed as the previous settings.
    // Point 8, plus the tilt, resonance, lift and stage-count moves, therefore arms ramps in many
    // sections.
    const AmpVoicing previous = engine.settings;
    engine.settings = voicingAt (8);
    engine.settings.tiltDb = 4.0;
    engine.settings.lowResonance = 0.5;
    engine.settings.highLift = 0.7;
    engine.settings.stageCount = 2.5;
    engine.updateCoefficients (false, &previous);

    // Section k is stepped 37 + k times with inputs shifted by k. Every section is then left at a
    // different point of its ramp, with a different state.
    int n = 0;
    inspect::forEachRampAndState (engine.coefficients, engine.chain, [&n] (const std::string&, auto& ramp, auto& state)
                                  {
                                      for (int i = 0; i < 37 + n; ++i)
                                      {
                                          ramp.advanceRamp();
                                          stepSection (ramp.coeffs, state, pairOf (std::sin (0.3 * i + n), std::cos (0.2 * i - n)));
                                      }
                                      ++n;
                                  });
    // The curve memories and their primed flags are set by hand, because the section stepping
    // above touches only the filter states.
    for (auto& stage : engine.chain.stages)
    {
        stage.adaaPrev = pairOf (0.7, 0.6);
        stage.adaaPrimed[0] = stage.adaaPrimed[1] = true;
        stage.prevDry = pairOf (-0.3, -0.2);
    }
    engine.chain.powerAmpPrev = pairOf (0.4, 0.5);
    engine.chain.powerAmpPrimed[0] = engine.chain.powerAmpPrimed[1] = true;

    // A 0.5-peak sine run through the gate for 100 samples leaves it open; the reset test asserts
    // that before it resets.
    for (int i = 0; i < 100; ++i)
        engine.gate.process (0.5 * std::sin (0.1 * i), 0.25);

    // The envelopes and gains are moved off their construction values of 0 and 1, so reset has
    // something to restore.
    engine.compEnvelope = 0.3;
    engine.sagEnvelope = 1.7;
    engine.sagGain = 0.8;
    engine.biasShiftEnvelope = 0.2;
    engine.biasShiftGain = 0.9;
    // The current values run from -0.5 upward in steps of 0.123, for example -0.5 at index 0 and
    // 0.976 at index 12. Each then differs from its target and from the others.
    for (std::size_t i = 0; i < engine.smoothed.size(); ++i)
        engine.smoothed[i].current = 0.123 * static_cast<double> (i) - 0.5;
}

// Pins every constructed value, including a 48 kHz sample rate before any prepare call.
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
    // The engine's gate is compared bit for bit with a separately constructed NoiseGate, so the
    // engine adds nothing to the gate's own defaults.
    EXPECT_TRUE (inspect::sameBits (inspect::gateOf (engine.gate), inspect::gateOf (freshGate)));
    EXPECT_EQ (engine.gate.sampleRate, 48000.0);
    // A nonzero attack coefficient shows the gate was prepared during construction and not left
    // with zeroed coefficients.
    EXPECT_NE (engine.gate.envAttackCoeff, 0.0);

    // The chain starts cleared: every state of both channels at +0, no curve primed.
    int chainFields = 0;
    // rfind with position 0 is a starts-with test: it picks every field reported under the chain
    // prefix, and each one must be exactly 0.0.
    for (const auto& f : inspect::everythingOf (engine))
        if (f.name.rfind ("chain.", 0) == 0)
        {
            ++chainFields;
            EXPECT_TRUE (bits::same (f.value, 0.0)) << f.name;
        }
    // This guards against the name filter matching nothing, which would let the loop pass
    // vacuously.
    EXPECT_GT (chainFields, 0);
}

TEST (AmpEngineConstruction, InitialSettingsAreACompleteVoicing)
{
    AmpEngine engine;
    // No NaN anywhere (a NaN field would not compare equal to itself) ...
    EXPECT_TRUE (sameVoicing (engine.settings, engine.settings));

    // ... and they design finite coefficients everywhere.
    engine.prepare (44100.0);
    // After prepare at 44.1 kHz, every field the inspector reports, coefficients included, must be
    // finite.
    for (const auto& f : inspect::everythingOf (engine))
        EXPECT_TRUE (std::isfinite (f.value)) << f.name;
}

// The expected count of 19 + 8 sections fixes how many the visitor walks, so the identity checks
// cannot pass by visiting too few.
TEST (ChainSectionsConstruction, EverySectionIsAnIdleIdentity)
{
    const ChainCoefficients coefficients;
    int sections = 0;
    inspect::forEachSection (coefficients, [&sections] (const std::string& name, const auto& s)
                             {
                                 ++sections;
                                 EXPECT_TRUE (inspect::isIdentity (s.coeffs)) << name;
                                 EXPECT_TRUE (inspect::isIdentity (s.target)) << name;
                                 EXPECT_TRUE (inspect::isIdentity (s.delta)) << name;
                                 EXPECT_EQ (s.rampRemaining, 0) << name;
                             });
    // A section added or missed by forEachSection changes this count.
    EXPECT_EQ (sections, 19 + 8);

    const ChainState chain;
    int states = 0;
    inspect::forEachSection (chain, [&states] (const std::string& name, const auto& s)
                             {
                                 ++states;
                                 inspect::Fields fields;
                                 inspect::addStates (fields, name, s);
                                 for (const auto& f : fields)
                                     EXPECT_TRUE (bits::same (f.value, 0.0)) << f.name;
                             });
    EXPECT_EQ (states, 19 + 8);

    for (const auto& stage : chain.stages)
        for (int c = 0; c < 2; ++c)
        {
            EXPECT_EQ (stage.adaaPrev[c], 0.0);
            EXPECT_FALSE (stage.adaaPrimed[c]);
            EXPECT_EQ (stage.prevDry[c], 0.0);
        }
    for (int c = 0; c < 2; ++c)
    {
        EXPECT_EQ (chain.powerAmpPrev[c], 0.0);
        EXPECT_FALSE (chain.powerAmpPrimed[c]);
    }
}

TEST (ChainSectionsConstruction, EverySectionPassesAnImpulseUnchanged)
{
    ChainCoefficients coefficients;
    ChainState chain;
    // With identity coefficients and zero state, the first impulse must pass through unchanged,
    // followed by exact zeros for 15 samples. The second impulse of another size also passes
    // exactly. The two channels get different signs and sizes so that any mixing between lanes
    // shows.
    inspect::forEachRampAndState (coefficients, chain, [] (const std::string& name, auto& ramp, auto& state)
                                  {
                                      const auto step = [&ramp, &state] (Pair x)
                                      {
                                          ramp.advanceRamp();
                                          return stepSection (ramp.coeffs, state, x);
                                      };
                                      // Impulses of different sizes on the two channels.
                                      for (int i = 0; i < 16; ++i)
                                      {
                                          const Pair y = step (i == 0 ? pairOf (1.0, -2.5) : both (0.0));
                                          EXPECT_EQ (y[0], i == 0 ? 1.0 : 0.0) << name << " sample " << i;
                                          EXPECT_EQ (y[1], i == 0 ? -2.5 : 0.0) << name << " sample " << i;
                                      }
                                      // A second impulse of another size, after the first.
                                      const Pair second = step (pairOf (-0.375, 0.25));
                                      EXPECT_EQ (second[0], -0.375) << name;
                                      EXPECT_EQ (second[1], 0.25) << name;
                                      const Pair after = step (both (0.0));
                                      EXPECT_EQ (after[0], 0.0) << name;
                                      EXPECT_EQ (after[1], 0.0) << name;
                                  });
}

// What reset must leave: the same engine with only the running state cleared.
AmpEngine expectedAfterReset (const AmpEngine& before)
{
    // The copy keeps settings, coefficients and ramp positions as they are. Only running state is
    // cleared: filter states, curve memories and primed flags, the gate's filters, envelope, gain,
    // hold counter and state, the envelopes (to 0), and the sag and bias-shift gains (to 1).
    AmpEngine expected = before;
    inspect::forEachSection (expected.chain, [] (const std::string&, auto& s)
                             { forEachState ([] (Pair& v) { v = both (0.0); }, s); });
    for (auto& stage : expected.chain.stages)
    {
        stage.adaaPrev = both (0.0);
        stage.adaaPrimed[0] = stage.adaaPrimed[1] = false;
        stage.prevDry = both (0.0);
    }
    expected.chain.powerAmpPrev = both (0.0);
    expected.chain.powerAmpPrimed[0] = expected.chain.powerAmpPrimed[1] = false;
    expected.gate.highPassState.state1 = expected.gate.highPassState.state2 = both (0.0);
    expected.gate.lowPassState.state = both (0.0);
    expected.gate.envelope = 0.0;
    expected.gate.gain = 0.0;
    expected.gate.holdCounter = 0;
    expected.gate.state = GateState::closed;
    expected.compEnvelope = 0.0;
    expected.sagEnvelope = 0.0;
    expected.sagGain = 1.0;
    expected.biasShiftEnvelope = 0.0;
    expected.biasShiftGain = 1.0;
    // Each current value is snapped to its own target rather than to a fixed value.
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
    // More than ten sections with ramp samples left shows that dirty really armed ramps. The
    // comparison below then proves reset leaves ramps alone.
    inspect::forEachSection (engine.coefficients, [&ramping] (const std::string&, const auto& s) { ramping += s.rampRemaining > 0; });
    ASSERT_GT (ramping, 10);
    ASSERT_NE (engine.gate.state, GateState::closed);
    // A nonzero right-channel state in postMid confirms that the section stepping in dirty reached
    // the filter states.
    ASSERT_NE (engine.chain.postMid.state1[1], 0.0);

    const AmpEngine expected = expectedAfterReset (engine);
    const AmpVoicing settingsBefore = engine.settings;
    engine.reset();

    // Every reported field, compared bit for bit against the hand-cleared copy.
    EXPECT_TRUE (inspect::sameBits (inspect::everythingOf (engine), inspect::everythingOf (expected)));
    EXPECT_TRUE (sameVoicing (engine.settings, settingsBefore));

    // Spot checks of the named clears (the comparison above covers them all).
    EXPECT_EQ (engine.gate.state, GateState::closed);
    EXPECT_EQ (engine.gate.gain, 0.0);
    EXPECT_EQ (engine.chain.stages[2].adaaPrev[0], 0.0);
    EXPECT_FALSE (engine.chain.stages[2].adaaPrimed[0]);
    EXPECT_EQ (engine.chain.powerAmpPrev[1], 0.0);
    EXPECT_FALSE (engine.chain.powerAmpPrimed[1]);
    for (const auto& p : engine.smoothed)
        EXPECT_EQ (p.current, p.target);
}

TEST (AmpEngineReset, RampsContinueFromWhereTheyStood)
{
    AmpEngine engine;
    dirty (engine);
    // The copy is taken before reset, so both engines hold identical ramps. After one more step
    // their ramp fields must still match, meaning reset neither restarted nor finished any ramp.
    AmpEngine untouched = engine; // the same ramps, never reset
    engine.reset();

    // Step every section of both engines once more: the coefficient paths are identical.
    const auto stepAll = [] (AmpEngine& e)
    {
        inspect::forEachRampAndState (e.coefficients, e.chain, [] (const std::string&, auto& ramp, auto& state)
                                      {
                                          ramp.advanceRamp();
                                          stepSection (ramp.coeffs, state, both (0.0));
                                      });
    };
    stepAll (engine);
    stepAll (untouched);
    EXPECT_TRUE (inspect::sameBits (inspect::rampsOf (engine), inspect::rampsOf (untouched)));

    // And the ramps still land on their targets.
    for (int i = 0; i < engine.rampSamples; ++i)
        stepAll (engine);
    inspect::forEachSection (engine.coefficients, [] (const std::string& name, const auto& s)
                             {
                                 EXPECT_EQ (s.rampRemaining, 0) << name;
                             });
    // After the ramp, tiltA's coefficients must equal the target exactly, not merely be close to
    // it.
    EXPECT_TRUE (inspect::sameCoeffs (engine.coefficients.tiltA.coeffs, engine.coefficients.tiltA.target));
}

TEST (AmpEngineReset, TwiceIsOnce)
{
    AmpEngine once;
    dirty (once);
    AmpEngine twice = once;

    once.reset();
    twice.reset();
    twice.reset();
    // A second reset on an already reset engine must change nothing.
    EXPECT_TRUE (inspect::sameBits (inspect::everythingOf (twice), inspect::everythingOf (once)));
}

TEST (AmpEngineRunningState, AnyNonFiniteValueThatResetClearsIsSeenAndResetClearsIt)
{
    using Poke = std::function<void (AmpEngine&, double)>;
    // Each entry names one piece of running state and writes a value into it. Every entry is tried
    // with NaN, +inf and -inf: runningStateIsFinite must report false, and must report true again
    // after reset.
    std::vector<std::pair<std::string, Poke>> pokes;

    for (int c = 0; c < 2; ++c)
    {
        const std::string lane = inspect::laneLabel (c);
        // This default chain serves only to list section names. Each poke searches the target
        // engine's own chain by name.
        const ChainState names;
        inspect::forEachSection (names, [&] (const std::string& name, const auto& section)
        {
            // First-order sections hold a single state, so the poke writes state; otherwise it
            // writes state2.
            const bool firstOrder = std::decay_t<decltype (section)>::order == 1;
            pokes.emplace_back ("chain." + name + (firstOrder ? ".state" : ".state2") + lane, [c, name] (AmpEngine& e, double v)
            {
                int found = 0;
                inspect::forEachSection (e.chain, [&] (const std::string& n, auto& s)
                {
                    if (n != name)
                        return;
                    ++found;
                    if constexpr (std::decay_t<decltype (s)>::order == 1)
                        s.state[c] = v;
                    else
                        s.state2[c] = v;
                });
                // Exactly one section per name, which keeps the lookup by name unambiguous.
                ASSERT_EQ (found, 1) << name;
            });
        });

        // The curves' memories count whether or not their curve is primed.
        for (const bool primed : { false, true })
        {
            const std::string how = primed ? " (primed)" : " (unprimed)";
            // Stage 1's curve memory and stage 3's dry value are the stage fields poked here, each
            // on both lanes.
            pokes.emplace_back ("chain.stage1.adaaPrev" + lane + how, [c, primed] (AmpEngine& e, double v)
                                { e.chain.stages[1].adaaPrimed[c] = primed; e.chain.stages[1].adaaPrev[c] = v; });
            pokes.emplace_back ("chain.powerAmpPrev" + lane + how, [c, primed] (AmpEngine& e, double v)
                                { e.chain.powerAmpPrimed[c] = primed; e.chain.powerAmpPrev[c] = v; });
        }
        pokes.emplace_back ("chain.stage3.prevDry" + lane, [c] (AmpEngine& e, double v) { e.chain.stages[3].prevDry[c] = v; });
    }

    pokes.emplace_back ("gate high-pass[1] state1", [] (AmpEngine& e, double v) { e.gate.highPassState.state1[1] = v; });
    pokes.emplace_back ("gate high-pass[0] state2", [] (AmpEngine& e, double v) { e.gate.highPassState.state2[0] = v; });
    pokes.emplace_back ("gate low-pass[0]", [] (AmpEngine& e, double v) { e.gate.lowPassState.state[0] = v; });
    pokes.emplace_back ("gate low-pass[1]", [] (AmpEngine& e, double v) { e.gate.lowPassState.state[1] = v; });
    pokes.emplace_back ("gate envelope", [] (AmpEngine& e, double v) { e.gate.envelope = v; });
    pokes.emplace_back ("gate gain", [] (AmpEngine& e, double v) { e.gate.gain = v; });
    pokes.emplace_back ("compressor envelope", [] (AmpEngine& e, double v) { e.compEnvelope = v; });
    pokes.emplace_back ("sag envelope", [] (AmpEngine& e, double v) { e.sagEnvelope = v; });
    pokes.emplace_back ("sag gain", [] (AmpEngine& e, double v) { e.sagGain = v; });
    pokes.emplace_back ("bias-shift envelope", [] (AmpEngine& e, double v) { e.biasShiftEnvelope = v; });
    pokes.emplace_back ("bias-shift gain", [] (AmpEngine& e, double v) { e.biasShiftGain = v; });
    // One smoothed entry, index 7, is poked among the 13.
    pokes.emplace_back ("a smoothed value", [] (AmpEngine& e, double v) { e.smoothed[7].current = v; });

    // The dirtied engine is confirmed finite first, then copied afresh for each case so that pokes
    // never accumulate.
    AmpEngine clean;
    dirty (clean);
    ASSERT_TRUE (clean.runningStateIsFinite());

    for (const auto& [what, poke] : pokes)
        for (const double bad : { std::nan (""), HUGE_VAL, -HUGE_VAL })
        {
            // The trace puts the field name and the bad value into any failure message.
            SCOPED_TRACE (what + " = " + std::to_string (bad));
            AmpEngine engine = clean;
            poke (engine, bad);
            EXPECT_FALSE (engine.runningStateIsFinite());
            engine.reset();
            EXPECT_TRUE (engine.runningStateIsFinite());
        }

}

// The 13 current values cycle through a huge negative, zero, the subnormal 1e-310, NaN and 42. The
// targets are 0.5 + i, so the NaN at index 3 must become exactly 3.5.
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

// After reset the gate is closed with gain 0. One silent sample at threshold 0 must then give
// exactly floorGain * gainAttackCoeff, which equals one attack step from 0 toward the floor.
TEST (AmpEngineReset, GateStartsClosedAndRisesFromZero)
{
    AmpEngine engine;
    dirty (engine);
    engine.reset();

    engine.gate.process (0.0, 0.0);
    EXPECT_EQ (engine.gate.gain, engine.gate.floorGain * engine.gate.gainAttackCoeff);
}

// Two resets are made under the trap, and neither may allocate or free anything.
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
    EXPECT_TRUE (engine.runningStateIsFinite());
    // The cleared primed flag shows that the resets really ran while the trap was armed.
    EXPECT_FALSE (engine.chain.powerAmpPrimed[0]);
}

} // namespace
} // namespace ondrelix
