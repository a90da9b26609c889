/*
 * Tests that AmpEngine::prepare sets up the engine from the sample rate and the current settings.
 * The one-pole coefficients, ramp length, DC blocker and gate must all follow the rate. A second
 * prepare must clear every running memory and end ramps in flight, while keeping the settings.
 * Most checks compare against an engine prepared fresh, bit for bit over preparedState. runAWhile
 * supplies the dirty state that a later prepare must wipe, and AllocationTrap checks that prepare
 * allocates nothing.
 */
#include "AmpEngine.h"
#include "GainPath.h"

#include "AllocationTrap.h"
#include "EngineProbe.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace ondrelix
{
namespace
{

// Long double, so the reference tangent for the DC blocker carries more precision than the double
// coefficients it checks.
constexpr long double pi = 3.141592653589793238462643383279502884L;

// The reference one-pole coefficient is 1 - exp(-1/(seconds*fs)), taken through expm1 in long
// double to avoid cancellation near 1. For 10 ms at 48 kHz, x = 1/480, giving about 0.0020811647.
long double onePoleReference (long double seconds, long double fs) { return -std::expm1 (-1.0L / (seconds * fs)); }

void expectTenDigits (double actual, double stated)
{
    // The tolerance is half the place value of the tenth significant digit of the stated value.
    // For 0.002081164701, floor(log10) is -3, so the unit is 1e-12 and the tolerance 5e-13.
    const double unit = std::pow (10.0, std::floor (std::log10 (std::abs (stated))) - 9.0);
    EXPECT_NEAR (actual, stated, 0.5 * unit) << "stated " << stated;
}

// gainPath().at throws on an index past the end, so a bad point fails the test instead of reading
// garbage.
AmpVoicing voicing (std::size_t point) { return gainPath().at (point).voicing; }

// Starts a ramped change in every group and runs part of it, with running state
// everywhere: what a host's second preparation meets.
void runAWhile (AmpEngine& engine)
{
    const AmpVoicing previous = engine.settings;
    engine.settings = voicing (3);
    engine.settings.tiltDb = -2.0;
    engine.settings.gateThresholdDb = -70.0;
    // Passing the earlier voicing starts ramps from the old designs toward the new ones, as the
    // ramp counts checked in the later tests show.
    engine.updateCoefficients (false, &previous);
    inspect::forEachRampAndState (engine.coefficients, engine.chain, [] (const std::string&, auto& ramp, auto& state)
                                  {
                                      // Sixty advances is less than the 240-sample ramp at 48 kHz,
                                      // so every started ramp is still running afterwards.
                                      for (int i = 0; i < 60; ++i)
                                      {
                                          ramp.advanceRamp();
                                          // Varying inputs leave each section's state non-zero, so
                                          // a later prepare that failed to clear it would show.
                                          stepSection (ramp.coeffs, state, pairOf (std::cos (0.37 * i), std::sin (0.41 * i)));
                                      }
                                  });
    for (int i = 0; i < 200; ++i)
        engine.gate.process (0.4 * std::sin (0.2 * i), 0.1);
    // These primed flags and memories are set by hand because a later prepare must return them to
    // false and zero.
    engine.chain.powerAmpPrimed[0] = engine.chain.powerAmpPrimed[1] = true;
    engine.chain.powerAmpPrev = pairOf (0.6, -0.1);
    for (auto& stage : engine.chain.stages)
    {
        stage.adaaPrimed[0] = stage.adaaPrimed[1] = true;
        stage.adaaPrev = pairOf (-0.5, 0.3);
        stage.prevDry = pairOf (0.25, 0.125);
    }
    engine.compEnvelope = 0.5;
    engine.sagEnvelope = 2.0;
    engine.sagGain = 0.7;
    engine.biasShiftEnvelope = 0.3;
    engine.biasShiftGain = 0.95;
    for (auto& p : engine.smoothed)
        p.current = -3.0;
}

// Everything preparation defines: the whole engine except the members it leaves alone on
// purpose (targets and deltas of idle sections, which carry no meaning).
inspect::Fields preparedState (const AmpEngine& e)
{
    inspect::Fields out;
    for (const auto& f : inspect::everythingOf (e))
    {
        const auto has = [&f] (const char* part) { return f.name.find (part) != std::string::npos; };
        // Idle sections' targets and deltas hold meaningless leftovers, so they are matched by
        // name and excluded from the comparison.
        if (has (".target.") || has (".delta."))
            continue;
        out.push_back (f);
    }
    return out;
}

TEST (EnginePreparation, FixedTimeConstantsAt48kToTenDigits)
{
    AmpEngine engine;
    engine.prepare (48000.0);

    // In order, these are onePoleReference for 10 ms, 5 ms, 50 ms and 300 ms at 48 kHz, the same
    // pairing checked at other rates below.
    expectTenDigits (engine.smoothingCoeff, 0.002081164701);
    expectTenDigits (engine.sagAttackCoeff, 0.004157998155);
    expectTenDigits (engine.biasShiftAttackCoeff, 0.0004165798732);
    expectTenDigits (engine.biasShiftReleaseCoeff, 6.944203323e-05);
    EXPECT_EQ (engine.sampleRate, 48000.0);
}

TEST (EnginePreparation, FixedTimeConstantsFollowTheRate)
{
    for (const double fs : { 22050.0, 44100.0, 88200.0, 96000.0, 192000.0 })
    {
        SCOPED_TRACE (fs);
        AmpEngine engine;
        engine.prepare (fs);
        EXPECT_EQ (engine.sampleRate, fs);
        // 1 - exp (-x) in double carries an absolute error of about one unit of 1.0.
        EXPECT_NEAR (engine.smoothingCoeff, (double) onePoleReference (0.01L, fs), 3e-16);
        EXPECT_NEAR (engine.sagAttackCoeff, (double) onePoleReference (0.005L, fs), 3e-16);
        EXPECT_NEAR (engine.biasShiftAttackCoeff, (double) onePoleReference (0.05L, fs), 3e-16);
        EXPECT_NEAR (engine.biasShiftReleaseCoeff, (double) onePoleReference (0.3L, fs), 3e-16);
    }
}

TEST (EnginePreparation, RampLengthIsFiveMillisecondsTruncated)
{
    struct Case
    {
        double fs;
        std::int32_t samples;
    };
    // The ramp length is 0.005*fs truncated. For example, 88200 gives 441 and 199 gives 0.995,
    // which truncates to 0.
    for (const auto c : { Case { 44100.0, 220 }, Case { 48000.0, 240 }, Case { 88200.0, 441 }, Case { 96000.0, 480 },
                          Case { 22050.0, 110 }, Case { 192000.0, 960 }, Case { 8000.0, 40 }, Case { 199.0, 0 } })
    {
        SCOPED_TRACE (c.fs);
        AmpEngine engine;
        engine.prepare (c.fs);
        EXPECT_EQ (engine.rampSamples, c.samples);
    }
}

TEST (EnginePreparation, BelowTwoHundredHertzEveryChangeIsImmediate)
{
    AmpEngine engine;
    engine.settings = voicing (4);
    engine.prepare (150.0);
    // At 150 Hz, 5 ms is 0.75 samples, which truncates to no ramp at all.
    ASSERT_EQ (engine.rampSamples, 0);

    const AmpVoicing previous = engine.settings;
    engine.settings.presenceDb = -6.0;
    engine.settings.bassGainDb = 5.0;
    engine.updateCoefficients (false, &previous);
    // With rampSamples at 0, a ramped update must still install every section at once.
    inspect::forEachSection (engine.coefficients, [] (const std::string& name, const auto& s) { EXPECT_EQ (s.rampRemaining, 0) << name; });
}

TEST (EnginePreparation, DcBlockerIsAFiveHertzHighPassThatNeverRamps)
{
    for (const double fs : { 44100.0, 48000.0, 96000.0 })
    {
        SCOPED_TRACE (fs);
        AmpEngine engine;
        auto& dcBlocker = engine.coefficients.dcBlocker;
        // Sentinel values are planted before prepare, to show that prepare writes only the DC
        // blocker's coeffs and rampRemaining.
        dcBlocker.target = { 9.0, 9.0, 9.0 };
        dcBlocker.delta = { 8.0, 8.0, 8.0 };
        dcBlocker.rampRemaining = 17;
        engine.prepare (fs);

        const auto& c = dcBlocker.coeffs;
        // Prewarped: -3.01 dB exactly at 5 Hz, nothing at DC, unity at Nyquist.
        EXPECT_NEAR ((double) inspect::magnitudeAt (c, 5.0L, fs), std::sqrt (0.5), 1e-12);
        EXPECT_NEAR ((double) inspect::magnitudeAt (c, 0.0L, fs), 0.0, 1e-15);
        EXPECT_NEAR ((double) inspect::magnitudeAt (c, fs / 2.0L, fs), 1.0, 1e-12);

        // Prewarped bilinear design with t = tan(pi*fc/fs): a1 = (t-1)/(t+1), b0 = 1/(t+1) and b1
        // = -b0.
        const long double t = std::tan (pi * 5.0L / fs);
        EXPECT_NEAR (c.a1, (double) ((t - 1) / (t + 1)), 4e-16);
        EXPECT_NEAR (c.b0, (double) (1 / (t + 1)), 4e-16);
        EXPECT_NEAR (c.b1, (double) (-1 / (t + 1)), 4e-16);

        EXPECT_EQ (dcBlocker.rampRemaining, 0);
        // Its target and delta are never written.
        EXPECT_TRUE (inspect::sameCoeffs (dcBlocker.target, FirstOrderCoeffs { 9.0, 9.0, 9.0 }));
        EXPECT_TRUE (inspect::sameCoeffs (dcBlocker.delta, FirstOrderCoeffs { 8.0, 8.0, 8.0 }));
    }

    // At a very low rate the corner is limited to 0.49 fs.
    AmpEngine slow;
    slow.prepare (8.0);
    // At 8 Hz, 0.49*fs is 3.92 Hz, so the -3 dB point moves there instead of 5 Hz.
    EXPECT_NEAR ((double) inspect::magnitudeAt (slow.coefficients.dcBlocker.coeffs, 3.92L, 8.0L), std::sqrt (0.5), 1e-12);
}

TEST (EnginePreparation, GatePreparedAtTheRateWithTheSettings)
{
    AmpEngine engine;
    engine.settings = voicing (5);
    engine.settings.gateThresholdDb = -55.0;
    engine.settings.gateHoldMs = 20.0;
    engine.prepare (44100.0);

    EXPECT_EQ (engine.gate.sampleRate, 44100.0);
    EXPECT_EQ (engine.gate.thresholdDb, -55.0);
    EXPECT_EQ (engine.gate.holdSamples, 882); // 20 ms at 44.1 kHz
    // The gate's envelope attack is the one-pole coefficient for 0.2 ms at the same rate.
    EXPECT_NEAR (engine.gate.envAttackCoeff, (double) onePoleReference (0.0002L, 44100.0L), 1e-15);
    EXPECT_TRUE (engine.gateEnabled);
    EXPECT_EQ (engine.gate.state, GateState::closed);
    EXPECT_EQ (engine.gate.gain, 0.0);

    // Hold is recomputed from the kept settings on each prepare: 20 ms at 48 kHz is 960 samples.
    engine.prepare (48000.0);
    EXPECT_EQ (engine.gate.holdSamples, 960);
    EXPECT_EQ (engine.gate.sampleRate, 48000.0);
}

TEST (EnginePreparation, LeavesEverythingSetAndClearedButTheSettingsUntouched)
{
    AmpEngine engine;
    engine.settings = voicing (7);
    engine.prepare (48000.0);
    runAWhile (engine);
    // Cleared by hand so that the check after prepare shows prepare sets it again.
    engine.settingsValid = false;

    const AmpVoicing settings = engine.settings;
    engine.prepare (96000.0);

    EXPECT_TRUE (sameVoicing (engine.settings, settings));
    EXPECT_TRUE (engine.settingsValid);
    for (const auto& p : engine.smoothed)
        EXPECT_EQ (p.current, p.target);
    inspect::forEachSection (engine.coefficients, [] (const std::string& name, const auto& s) { EXPECT_EQ (s.rampRemaining, 0) << name; });
    for (int c = 0; c < 2; ++c)
    {
        for (const auto& stage : engine.chain.stages)
        {
            EXPECT_FALSE (stage.adaaPrimed[c]);
            EXPECT_EQ (stage.adaaPrev[c], 0.0);
            EXPECT_EQ (stage.prevDry[c], 0.0);
        }
        EXPECT_FALSE (engine.chain.powerAmpPrimed[c]);
        EXPECT_EQ (engine.chain.powerAmpPrev[c], 0.0);
    }
    EXPECT_EQ (engine.gate.state, GateState::closed);
    EXPECT_EQ (engine.gate.gain, 0.0);
    EXPECT_EQ (engine.gate.envelope, 0.0);
    EXPECT_EQ (engine.sagGain, 1.0);
    EXPECT_EQ (engine.compEnvelope, 0.0);

    // Nothing of the earlier preparation or of the running survives: the engine equals one
    // prepared fresh at this rate with these settings.
    AmpEngine fresh;
    fresh.settings = settings;
    fresh.prepare (96000.0);
    // preparedState covers every defined field, so this single comparison catches any leftover
    // from the earlier rate or from running.
    EXPECT_TRUE (inspect::sameBits (preparedState (engine), preparedState (fresh)));
}

TEST (EnginePreparation, EndsARunningRamp)
{
    AmpEngine engine;
    engine.settings = voicing (2);
    engine.prepare (48000.0);
    runAWhile (engine);

    int ramping = 0;
    inspect::forEachSection (engine.coefficients, [&ramping] (const std::string&, const auto& s) { ramping += s.rampRemaining > 0; });
    // Guards against a vacuous pass: more than ten sections must be mid-ramp before prepare is
    // asked to end them.
    ASSERT_GT (ramping, 10);

    engine.prepare (48000.0);

    // Every coefficient is the design of the settings in force, installed at once.
    AmpEngine fresh;
    fresh.settings = engine.settings;
    fresh.prepare (48000.0);
    EXPECT_TRUE (inspect::sameBits (preparedState (engine), preparedState (fresh)));
    inspect::forEachSection (engine.coefficients, [] (const std::string& name, const auto& s) { EXPECT_EQ (s.rampRemaining, 0) << name; });
}

TEST (EnginePreparation, RampedChangeAfterPreparationSurvivesTheReset)
{
    // What a host's preparation does: prepare, apply the current parameters (ramped), reset.
    AmpEngine engine;
    engine.settings = voicing (4);
    engine.prepare (44100.0);

    const AmpVoicing previous = engine.settings;
    engine.settings = voicing (6);
    engine.updateCoefficients (false, &previous);
    const inspect::Fields ramps = inspect::rampsOf (engine);
    // The host order is prepare, ramped update, then reset. Reset must keep the just-started ramps
    // intact.
    engine.reset();

    EXPECT_TRUE (inspect::sameBits (inspect::rampsOf (engine), ramps));
    // 220 is 5 ms at 44.1 kHz truncated, the full ramp length, so nothing has advanced yet.
    EXPECT_EQ (engine.coefficients.midHump.rampRemaining, 220);
    EXPECT_EQ (engine.coefficients.stages[2].couplingHighPass.rampRemaining, 220);
    // The scalars, however, stand at their new targets at once.
    for (const auto& p : engine.smoothed)
        EXPECT_EQ (p.current, p.target);

    // And the ramps land on the new designs after 5 ms.
    for (int i = 0; i < 220; ++i)
        inspect::forEachRampAndState (engine.coefficients, engine.chain, [] (const std::string&, auto& ramp, auto& state)
                                      {
                                          ramp.advanceRamp();
                                          // Zero input keeps the section states at the zeros a
                                          // fresh prepare gives, so only the coefficients can
                                          // differ.
                                          stepSection (ramp.coeffs, state, both (0.0));
                                      });
    AmpEngine fresh;
    fresh.settings = engine.settings;
    fresh.prepare (44100.0);
    EXPECT_TRUE (inspect::sameBits (preparedState (engine), preparedState (fresh)));
}

TEST (EnginePreparation, AllocatesNothing)
{
    AmpEngine engine;
    engine.settings = voicing (8);

    // The trap counts heap calls while in scope. It is disarmed before reading, so the test's own
    // allocations are not counted.
    AllocationTrap::Scope trap;
    engine.prepare (44100.0);
    engine.prepare (96000.0);
    engine.prepare (48000.0);
    trap.disarm();
    EXPECT_EQ (trap.allocations(), 0u);
    EXPECT_EQ (trap.deallocations(), 0u);
}

} // namespace
} // namespace ondrelix
