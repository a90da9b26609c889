/*
 * Tests of NoiseGate, a stereo gate checked here against a detector built from an 80 Hz
 * Butterworth high-pass and a 5 kHz one-pole low-pass per channel. The detector takes the larger
 * absolute output of the two channels and follows it with an attack/release envelope. A
 * closed/open/hold state machine turns that envelope into a target gain, which attack and release
 * coefficients smooth. prepare derives the rate-dependent values and ends with reset; setSettings
 * re-derives thresholds, release, hold and floor only when a value changes; process handles one
 * stereo frame. ObservableGate exposes each sample's target gain, and ReferenceGate reimplements
 * the whole gate in long double so the two can run side by side.
 */
#include "NoiseGate.h"

#include "AllocationTrap.h"
#include "EngineProbe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace ondrelix
{
namespace
{

// Pi to long-double precision for prewarping the reference filters.
constexpr long double pi = 3.141592653589793238462643383279502884L;

// 1 - exp (-1 / (T fs)) without cancellation.
long double onePoleReference (long double seconds, long double fs)
{
    // expm1 keeps precision when 1 / (T fs) is tiny: at T = 25 ms and 48 kHz the exponent is
    // -1/1200 and the result is about 0.00083299.
    return -std::expm1 (-1.0L / (seconds * fs));
}

// Butterworth high-pass by the prewarped bilinear transform, written with k = tan (w0 / 2)
// rather than the cookbook's sine and cosine.
struct HighPassReference
{
    // Fields in the order a1, a2, b0, b1, b2, matching the brace initialisation in
    // butterworthHighPass.
    long double a1, a2, b0, b1, b2;
};

HighPassReference butterworthHighPass (long double f, long double fs)
{
    // k prewarps the corner; 80 Hz at 48 kHz gives k ≈ 0.005236. b0 = b2 = 1/norm and b1 = -2/norm
    // place a double zero at DC.
    const long double k = std::tan (pi * f / fs);
    const long double r2 = std::sqrt (2.0L);
    const long double norm = 1.0L + r2 * k + k * k;
    return { 2.0L * (k * k - 1.0L) / norm, (1.0L - r2 * k + k * k) / norm, 1.0L / norm, -2.0L / norm, 1.0L / norm };
}

// Ten significant digits: half a unit in the tenth digit.
void expectTenDigits (double actual, double stated)
{
    // For a value whose leading digit sits at 10^e, unit is 10^(e - 9); 0.0989… has e = -2, so the
    // unit is 1e-11 and the tolerance is 5e-12.
    const double unit = std::pow (10.0, std::floor (std::log10 (std::abs (stated))) - 9.0);
    EXPECT_NEAR (actual, stated, 0.5 * unit) << "stated " << stated;
}

// With the gain at 0 before each sample and both gain coefficients at 1, the gain lands
// exactly on the state machine's target (0 + g * 1), so the target of every sample can be
// read back. Zero envelope coefficients hold the envelope where a test puts it.
struct ObservableGate
{
    // A default-constructed gate, so thresholds and floor are the 48 kHz defaults: 1e-4 to open
    // and a floor of 1e-4.
    NoiseGate gate;

    ObservableGate()
    {
        gate.gainAttackCoeff = 1.0;
        gate.gainReleaseCoeff = 1.0;
        gate.envAttackCoeff = 0.0;
        gate.envReleaseCoeff = 0.0;
    }

    // One silent sample with the envelope held at e; returns the target gain.
    double step (double e)
    {
        gate.envelope = e;
        gate.gain = 0.0;
        gate.process (0.0, 0.0);
        // Confirms that the zeroed envelope coefficients really held the envelope, so the returned
        // gain reflects the chosen e.
        EXPECT_EQ (gate.envelope, e);
        return gate.gain;
    }
};

TEST (NoiseGateConstruction, HoldsInitialSettingsPreparedAt48k)
{
    const NoiseGate gate;

    EXPECT_EQ (gate.thresholdDb, -80.0);
    EXPECT_EQ (gate.releaseMs, 50.0);
    EXPECT_EQ (gate.holdMs, 20.0);
    EXPECT_EQ (gate.rangeDb, 80.0);
    EXPECT_EQ (gate.sampleRate, 48000.0);

    // Prepared: derived values present, running state empty and closed.
    EXPECT_NEAR (gate.openThreshold, 1e-4, 1e-19);
    EXPECT_NEAR (gate.floorGain, 1e-4, 1e-19);
    // 20 ms at 48 kHz is 960 samples.
    EXPECT_EQ (gate.holdSamples, 960);
    // A 0.2 ms attack at 48 kHz is 9.6 samples: 1 - exp(-1/9.6) ≈ 0.0989.
    expectTenDigits (gate.envAttackCoeff, 0.09892489428);
    EXPECT_EQ (gate.envelope, 0.0);
    EXPECT_EQ (gate.gain, 0.0);
    EXPECT_EQ (gate.holdCounter, 0);
    EXPECT_EQ (gate.state, GateState::closed);

    NoiseGate prepared;
    prepared.prepare (48000.0);
    // Default construction must agree with an explicit prepare at 48 kHz.
    EXPECT_TRUE (inspect::sameBits (inspect::gateOf (gate), inspect::gateOf (prepared)));
}

TEST (NoiseGatePreparation, CoefficientsAt48kToTenDigits)
{
    NoiseGate gate;
    gate.prepare (48000.0);

    expectTenDigits (gate.envAttackCoeff, 0.09892489428);
    expectTenDigits (gate.gainAttackCoeff, 0.09892489428);
    // The envelope release is a fixed 25 ms, 1 - exp(-1/1200). The gain release follows releaseMs;
    // 50 ms gives 1 - exp(-1/2400) ≈ 0.000417.
    expectTenDigits (gate.envReleaseCoeff, 0.0008329862075);
    expectTenDigits (gate.gainReleaseCoeff, 0.0004165798732); // 50 ms release
}

TEST (NoiseGatePreparation, TimeConstantsFollowTheRate)
{
    // From 22.05 to 192 kHz, only gainReleaseCoeff follows the 120 ms setting; the attacks and the
    // envelope release stay at 0.2 ms and 25 ms.
    for (const double fs : { 22050.0, 44100.0, 48000.0, 96000.0, 192000.0 })
    {
        SCOPED_TRACE (fs);
        NoiseGate gate;
        // Settings given before prepare are kept and derived again once prepare supplies the rate.
        gate.setSettings (-60.0, 120.0, 20.0, 80.0);
        gate.prepare (fs);

        EXPECT_NEAR (gate.envAttackCoeff, (double) onePoleReference (0.0002L, fs), 1e-15);
        EXPECT_NEAR (gate.gainAttackCoeff, (double) onePoleReference (0.0002L, fs), 1e-15);
        EXPECT_NEAR (gate.envReleaseCoeff, (double) onePoleReference (0.025L, fs), 3e-16);
        EXPECT_NEAR (gate.gainReleaseCoeff, (double) onePoleReference (0.120L, fs), 3e-16);
        EXPECT_EQ (gate.sampleRate, fs);
    }
}

TEST (NoiseGatePreparation, DetectorBandIs80HzTo5kHz)
{
    for (const double fs : { 44100.0, 48000.0, 96000.0 })
    {
        SCOPED_TRACE (fs);
        NoiseGate gate;
        gate.prepare (fs);

        // Each high-pass coefficient must match the long-double bilinear reference to 1e-14.
        const auto hp = butterworthHighPass (80.0L, fs);
        EXPECT_NEAR (gate.highPass.a1, (double) hp.a1, 1e-14);
        EXPECT_NEAR (gate.highPass.a2, (double) hp.a2, 1e-14);
        EXPECT_NEAR (gate.highPass.b0, (double) hp.b0, 1e-14);
        EXPECT_NEAR (gate.highPass.b1, (double) hp.b1, 1e-14);
        EXPECT_NEAR (gate.highPass.b2, (double) hp.b2, 1e-14);

        // Butterworth: -3.01 dB at the corner, nothing at DC, unity at Nyquist.
        EXPECT_NEAR ((double) inspect::magnitudeAt (gate.highPass, 80.0L, fs), std::sqrt (0.5), 1e-12);
        EXPECT_NEAR ((double) inspect::magnitudeAt (gate.highPass, 0.0L, fs), 0.0, 1e-14);
        EXPECT_NEAR ((double) inspect::magnitudeAt (gate.highPass, fs / 2.0L, fs), 1.0, 1e-12);

        // Prewarped one-pole: -3.01 dB exactly at 5 kHz, unity at DC, zero at Nyquist.
        EXPECT_NEAR ((double) inspect::magnitudeAt (gate.lowPass, 5000.0L, fs), std::sqrt (0.5), 1e-12);
        EXPECT_NEAR ((double) inspect::magnitudeAt (gate.lowPass, 0.0L, fs), 1.0, 1e-14);
        EXPECT_NEAR ((double) inspect::magnitudeAt (gate.lowPass, fs / 2.0L, fs), 0.0, 1e-12);
        // Equal b0 and b1 put the one-pole's zero at z = -1, the Nyquist frequency.
        EXPECT_EQ (gate.lowPass.b0, gate.lowPass.b1);
    }
}

TEST (NoiseGatePreparation, DetectorCornersStayBelowNyquistAtLowRates)
{
    // At 8 kHz the low-pass moves to 0.49 fs = 3920 Hz; at 100 Hz the high-pass to 49 Hz.
    NoiseGate gate;
    gate.prepare (8000.0);
    EXPECT_NEAR ((double) inspect::magnitudeAt (gate.lowPass, 3920.0L, 8000.0L), std::sqrt (0.5), 1e-12);
    // 80 Hz is still below 0.49 fs at 8 kHz, so the high-pass keeps its corner there.
    EXPECT_NEAR ((double) inspect::magnitudeAt (gate.highPass, 80.0L, 8000.0L), std::sqrt (0.5), 1e-12);

    gate.prepare (100.0);
    EXPECT_NEAR ((double) inspect::magnitudeAt (gate.highPass, 49.0L, 100.0L), std::sqrt (0.5), 1e-12);
    // At 100 Hz only the low-pass coefficient's finiteness is checked.
    EXPECT_TRUE (std::isfinite (gate.lowPass.a1));
}

struct DerivedCase
{
    double fs, thresholdDb, releaseMs, holdMs, rangeDb;
    // Expected derived values: open and close thresholds as amplitudes, the gain release
    // coefficient and the floor gain.
    double open, close, releaseCoeff, floor;
    // Expected hold length in whole samples, truncated.
    std::int32_t holdSamples;
};

TEST (NoiseGateSettings, DerivedValues)
{
    // Close sits 5 dB (0.25 in powers of ten) below open: -100 dB is 10^-5, so close is 10^-5.25.
    const double closeAtMinus100 = std::pow (10.0L, -5.25L);
    const DerivedCase cases[] = {
        // Threshold -100: 1e-5 and 10^-5.25; 80 dB range: floor 1e-4.
        { 48000.0, -100.0, 50.0, 20.0, 80.0, 1e-5, closeAtMinus100, (double) onePoleReference (0.05L, 48000.0L), 1e-4, 960 },
        { 44100.0, -100.0, 50.0, 20.0, 80.0, 1e-5, closeAtMinus100, (double) onePoleReference (0.05L, 44100.0L), 1e-4, 882 },
        { 48000.0, -40.0, 200.0, 0.0, 40.0, 0.01, (double) std::pow (10.0L, -2.25L), (double) onePoleReference (0.2L, 48000.0L), 0.01, 0 },
        // A release of zero or less falls at once; a negative hold is none; a negative
        // range leaves the closed gate at unity.
        { 48000.0, -60.0, 0.0, -5.0, -10.0, 0.001, (double) std::pow (10.0L, -3.25L), 1.0, 1.0, 0 },
        { 48000.0, -60.0, -3.0, 0.5, 0.0, 0.001, (double) std::pow (10.0L, -3.25L), 1.0, 1.0, 24 },
        // 0.1 ms at 48 kHz is 4.8 samples, truncated.
        { 48000.0, -60.0, 50.0, 0.1, 80.0, 0.001, (double) std::pow (10.0L, -3.25L), (double) onePoleReference (0.05L, 48000.0L), 1e-4, 4 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << c.fs << " Hz, threshold " << c.thresholdDb << ", release " << c.releaseMs
                                         << ", hold " << c.holdMs << ", range " << c.rangeDb);
        NoiseGate gate;
        // prepare first, then setSettings: the settings must be derived at the stored rate.
        gate.prepare (c.fs);
        gate.setSettings (c.thresholdDb, c.releaseMs, c.holdMs, c.rangeDb);

        EXPECT_NEAR (gate.openThreshold, c.open, c.open * 1e-15);
        EXPECT_NEAR (gate.closeThreshold, c.close, c.close * 1e-15);
        // When the release is zero or negative the coefficient is exactly 1, and the tolerance
        // drops to zero so it must be 1.0 exactly.
        EXPECT_NEAR (gate.gainReleaseCoeff, c.releaseCoeff, c.releaseCoeff < 1.0 ? 1e-12 * c.releaseCoeff + 3e-16 : 0.0);
        EXPECT_NEAR (gate.floorGain, c.floor, c.floor * 1e-15);
        EXPECT_EQ (gate.holdSamples, c.holdSamples);

        // The close threshold lies 5 dB below the open one.
        EXPECT_NEAR (20.0 * std::log10 (gate.openThreshold / gate.closeThreshold), 5.0, 1e-12);

        // prepare derives the same values from the stored settings.
        NoiseGate prepared;
        // The reverse order, settings then prepare, must end in a gate identical to the first.
        prepared.setSettings (c.thresholdDb, c.releaseMs, c.holdMs, c.rangeDb);
        prepared.prepare (c.fs);
        EXPECT_TRUE (inspect::sameBits (inspect::gateOf (gate), inspect::gateOf (prepared)));
    }
}

// Values no derivation can produce, to see which members a call rewrites.
void poisonDerived (NoiseGate& gate)
{
    gate.openThreshold = -1.0;
    gate.closeThreshold = -2.0;
    gate.gainReleaseCoeff = -3.0;
    gate.holdSamples = -4;
    gate.floorGain = -5.0;
}

int countPoisoned (const NoiseGate& gate)
{
    // Counts surviving poison values from 0 to 5: 5 means the call rewrote none of the five, 0
    // means it rewrote all.
    return (gate.openThreshold == -1.0) + (gate.closeThreshold == -2.0) + (gate.gainReleaseCoeff == -3.0)
           + (gate.holdSamples == -4) + (gate.floorGain == -5.0);
}

TEST (NoiseGateSettings, UnchangedSettingsRecomputeNothing)
{
    NoiseGate gate;
    gate.setSettings (-50.0, 80.0, 10.0, 60.0);
    poisonDerived (gate);

    gate.setSettings (-50.0, 80.0, 10.0, 60.0);
    // Identical settings skip the derivation entirely, so all five poison values remain.
    EXPECT_EQ (countPoisoned (gate), 5);
}

TEST (NoiseGateSettings, AnySingleChangeRecomputesAllFive)
{
    const double base[4] { -50.0, 80.0, 10.0, 60.0 };

    for (int field = 0; field < 4; ++field)
    {
        SCOPED_TRACE (field);
        NoiseGate gate;
        gate.setSettings (base[0], base[1], base[2], base[3]);
        NoiseGate expected = gate;

        double changed[4] { base[0], base[1], base[2], base[3] };
        // One setting at a time is raised by 1; expected is a copy of the gate that receives the
        // same change without poisoning.
        changed[field] += 1.0;
        expected.setSettings (changed[0], changed[1], changed[2], changed[3]);

        poisonDerived (gate);
        gate.setSettings (changed[0], changed[1], changed[2], changed[3]);
        // All five derived values are rewritten, not only those that depend on the changed
        // setting, and the result matches the unpoisoned copy.
        EXPECT_EQ (countPoisoned (gate), 0);
        EXPECT_TRUE (inspect::sameBits (inspect::gateOf (gate), inspect::gateOf (expected)));
    }
}

TEST (NoiseGateSettings, NaNAlwaysCountsAsChanged)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    NoiseGate gate;
    gate.setSettings (-50.0, nan, 10.0, 60.0);
    poisonDerived (gate);

    // The stored release is NaN and so is the new one: not equal, so re-derived.
    gate.setSettings (-50.0, nan, 10.0, 60.0);
    EXPECT_EQ (countPoisoned (gate), 0);
    EXPECT_EQ (gate.gainReleaseCoeff, 1.0); // NaN > 0 is false
}

TEST (NoiseGateSettings, KeepsRunningStateAndRateValues)
{
    NoiseGate gate;
    gate.prepare (44100.0);
    // Sines up to 0.3 for 300 samples open the gate at the default -80 dB threshold.
    for (int i = 0; i < 300; ++i)
        gate.process (0.3 * std::sin (0.05 * i), -0.2 * std::sin (0.031 * i));
    ASSERT_EQ (gate.state, GateState::open);

    // A copy for comparison: setSettings must leave running state, detector filters and the
    // rate-only coefficients alone.
    const NoiseGate before = gate;
    gate.setSettings (-30.0, 10.0, 5.0, 20.0);

    EXPECT_EQ (gate.envelope, before.envelope);
    EXPECT_EQ (gate.gain, before.gain);
    EXPECT_EQ (gate.state, before.state);
    EXPECT_EQ (gate.holdCounter, before.holdCounter);
    EXPECT_TRUE (inspect::sameCoeffs (gate.highPass, before.highPass));
    EXPECT_TRUE (inspect::sameCoeffs (gate.lowPass, before.lowPass));
    EXPECT_EQ (gate.envAttackCoeff, before.envAttackCoeff);
    EXPECT_EQ (gate.envReleaseCoeff, before.envReleaseCoeff);
    EXPECT_EQ (gate.gainAttackCoeff, before.gainAttackCoeff);
    EXPECT_EQ (gate.sampleRate, 44100.0);
    for (int ch = 0; ch < 2; ++ch)
    {
        EXPECT_EQ (gate.highPassState.state1[ch], before.highPassState.state1[ch]);
        EXPECT_EQ (gate.highPassState.state2[ch], before.highPassState.state2[ch]);
        EXPECT_EQ (gate.lowPassState.state[ch], before.lowPassState.state[ch]);
    }
    // The new settings use the stored rate.
    EXPECT_EQ (gate.holdSamples, 220); // 5 ms at 44.1 kHz, truncated
}

TEST (NoiseGateReset, ClearsRunningStateOnly)
{
    NoiseGate gate;
    // Settings, then a 96 kHz prepare, then 500 samples so that envelope and gain are non-zero
    // before reset.
    gate.setSettings (-45.0, 30.0, 7.0, 50.0);
    gate.prepare (96000.0);
    for (int i = 0; i < 500; ++i)
        gate.process (0.5 * std::sin (0.01 * i), 0.4 * std::cos (0.02 * i));
    ASSERT_NE (gate.envelope, 0.0);
    ASSERT_NE (gate.gain, 0.0);

    // expected is the gate with only its running state zeroed by hand; settings, derived values
    // and coefficients must survive reset.
    NoiseGate expected = gate;
    gate.reset();

    expected.highPassState.state1 = expected.highPassState.state2 = ondrelix::both (0.0);
    expected.lowPassState.state = ondrelix::both (0.0);
    expected.envelope = 0.0;
    expected.gain = 0.0;
    expected.holdCounter = 0;
    expected.state = GateState::closed;
    EXPECT_TRUE (inspect::sameBits (inspect::gateOf (gate), inspect::gateOf (expected)));
}

TEST (NoiseGateReset, PreparationEndsWithAReset)
{
    NoiseGate gate;
    // The default gate is already prepared at 48 kHz, so it can process before any explicit
    // prepare.
    for (int i = 0; i < 500; ++i)
        gate.process (0.5 * std::sin (0.01 * i), 0.4 * std::cos (0.02 * i));
    ASSERT_EQ (gate.state, GateState::open);

    gate.prepare (44100.0);
    EXPECT_EQ (gate.state, GateState::closed);
    EXPECT_EQ (gate.gain, 0.0);
    EXPECT_EQ (gate.envelope, 0.0);
    EXPECT_EQ (gate.holdCounter, 0);
    EXPECT_EQ (gate.highPassState.state1[0], 0.0);
    EXPECT_EQ (gate.highPassState.state2[1], 0.0);
    EXPECT_EQ (gate.lowPassState.state[0], 0.0);
    EXPECT_EQ (gate.lowPassState.state[1], 0.0);
}

TEST (NoiseGateStateMachine, ClosedTargetIsCubeOfRatioAboveFloor)
{
    ObservableGate g;
    const double open = g.gate.openThreshold;

    // Half the open threshold: 0.125 (-18 dB for -6 dB of level).
    EXPECT_EQ (g.step (0.5 * open), std::max (g.gate.floorGain, 0.125));
    EXPECT_EQ (g.gate.state, GateState::closed);

    // Far below: the floor (80 dB range).
    EXPECT_EQ (g.step (1e-3 * open), 1e-4);
    // An envelope of exactly zero also gives the floor, since the cube is 0.
    EXPECT_EQ (g.step (0.0), 1e-4);

    // 3 dB of gain per dB of level, down to the floor.
    for (const double db : { -1.0, -6.0, -12.0, -20.0, -26.0 })
    {
        SCOPED_TRACE (db);
        const double e = open * std::pow (10.0, db / 20.0);
        // The deepest case, -26 dB, gives -78 dB, still above the -80 dB floor, so all five follow
        // the cube law.
        EXPECT_NEAR (20.0 * std::log10 (g.step (e)), 3.0 * db, 1e-9);
        EXPECT_EQ (g.gate.state, GateState::closed);
    }
}

TEST (NoiseGateStateMachine, OpensAtTheOpenThresholdNotBelow)
{
    ObservableGate g;
    const double open = g.gate.openThreshold;

    // One ulp below the open threshold stays closed, because opening needs envelope >= open.
    EXPECT_LT (g.step (std::nextafter (open, 0.0)), 1.0);
    EXPECT_EQ (g.gate.state, GateState::closed);

    EXPECT_EQ (g.step (open), 1.0);
    EXPECT_EQ (g.gate.state, GateState::open);

    // Between the thresholds an open gate stays open.
    EXPECT_EQ (g.step (0.5 * (open + g.gate.closeThreshold)), 1.0);
    EXPECT_EQ (g.gate.state, GateState::open);
    // The close threshold itself does not start the hold; leaving open needs the envelope strictly
    // below it.
    EXPECT_EQ (g.step (g.gate.closeThreshold), 1.0);
    EXPECT_EQ (g.gate.state, GateState::open);
}

TEST (NoiseGateStateMachine, HoldLastsHoldSamplesThenCloses)
{
    for (const std::int32_t n : { 0, 1, 2, 5, 17 })
    {
        SCOPED_TRACE (n);
        ObservableGate g;
        g.gate.holdSamples = n;
        const double open = g.gate.openThreshold;
        const double low = 0.5 * g.gate.closeThreshold;
        // The cube law at half the close threshold, clamped to the floor: with the defaults (0.5 ×
        // 10^-0.25)^3 ≈ 0.0222.
        const double closedTarget = std::max (g.gate.floorGain, std::pow (low / open, 3.0));

        g.step (open);
        ASSERT_EQ (g.gate.state, GateState::open);

        // The sample that enters the hold and the next n - 1 keep the target at 1 ...
        EXPECT_EQ (g.step (low), 1.0);
        EXPECT_EQ (g.gate.state, GateState::hold);
        // The counter counts down before it is tested. With n = 5, entry leaves 5, four held
        // samples bring it to 1, and the next low sample reaches 0 and closes; n = 0 and n = 1
        // both close on the sample after entry.
        EXPECT_EQ (g.gate.holdCounter, n);
        for (int i = 1; i < n; ++i)
        {
            EXPECT_EQ (g.step (low), 1.0) << "sample " << i;
            EXPECT_EQ (g.gate.state, GateState::hold);
        }

        // ... then the closed target applies, in the sample that closes.
        EXPECT_DOUBLE_EQ (g.step (low), closedTarget);
        EXPECT_EQ (g.gate.state, GateState::closed);
        EXPECT_DOUBLE_EQ (g.step (low), closedTarget);
        EXPECT_EQ (g.gate.state, GateState::closed);
    }
}

TEST (NoiseGateStateMachine, HoldReturnsToOpenAtTheCloseThreshold)
{
    ObservableGate g;
    g.gate.holdSamples = 10;
    const double open = g.gate.openThreshold;
    const double close = g.gate.closeThreshold;

    // One open sample, then two below close: the first enters hold at 10 and the second counts
    // down to 9.
    g.step (open);
    g.step (0.5 * close);
    g.step (0.5 * close);
    ASSERT_EQ (g.gate.state, GateState::hold);

    // Back at the close threshold, still 5 dB below the open one: open again.
    EXPECT_EQ (g.step (close), 1.0);
    EXPECT_EQ (g.gate.state, GateState::open);

    // The next fall starts a full hold again.
    EXPECT_EQ (g.step (0.5 * close), 1.0);
    EXPECT_EQ (g.gate.state, GateState::hold);
    // Entering hold again resets the counter to the full 10, not the 9 it had reached.
    EXPECT_EQ (g.gate.holdCounter, 10);
}

TEST (NoiseGateStateMachine, ClosedGateIgnoresTheCloseThreshold)
{
    ObservableGate g;
    const double open = g.gate.openThreshold;
    const double between = 0.5 * (open + g.gate.closeThreshold);

    // Below open but above close, a closed gate keeps the cube-law target; the 5 dB gap matters
    // only when an open gate falls.
    EXPECT_DOUBLE_EQ (g.step (between), std::pow (between / open, 3.0));
    EXPECT_EQ (g.gate.state, GateState::closed);
}

TEST (NoiseGateGain, RisesWithAttackFallsWithRelease)
{
    NoiseGate gate;
    gate.prepare (48000.0);
    // The envelope is frozen, so only the state machine drives the gain; ga and gr are the
    // prepared gain attack and release coefficients.
    gate.envAttackCoeff = 0.0;
    gate.envReleaseCoeff = 0.0;
    const double ga = gate.gainAttackCoeff;
    const double gr = gate.gainReleaseCoeff;

    // Opening from gain 0: one attack step towards 1.
    gate.envelope = gate.openThreshold;
    gate.process (0.0, 0.0);
    // From 0: 0 + (1 - 0) × ga.
    EXPECT_EQ (gate.gain, ga);

    double expected = ga;
    for (int i = 0; i < 200; ++i)
    {
        gate.process (0.0, 0.0);
        // The final check is exact, so this must round the same way as the gate's own update.
        expected = expected + (1.0 - expected) * ga;
    }
    EXPECT_EQ (gate.gain, expected);
    EXPECT_GT (gate.gain, 0.99999);

    // Closing: the gain falls towards the floor with the release coefficient.
    gate.holdSamples = 0;
    gate.envelope = 0.0;
    gate.process (0.0, 0.0); // enters the hold, target still 1
    gate.process (0.0, 0.0); // closes, target the floor
    // The hold sample still moves the gain toward 1 with the attack coefficient, and only then
    // does the release sample pull it toward the floor.
    expected = expected + (1.0 - expected) * ga;
    expected = expected + (gate.floorGain - expected) * gr;
    EXPECT_EQ (gate.state, GateState::closed);
    EXPECT_EQ (gate.gain, expected);
    EXPECT_LT (gate.gain, 1.0);
}

TEST (NoiseGateGain, ZeroReleaseFallsInOneSample)
{
    NoiseGate gate;
    // Zero release gives a coefficient of 1 and zero hold; the 40 dB range puts the floor at 0.01.
    gate.setSettings (-60.0, 0.0, 0.0, 40.0);
    gate.envAttackCoeff = 0.0;
    gate.envReleaseCoeff = 0.0;
    gate.gain = 1.0;
    // Starting in hold with the counter at 0, one sample below close closes the gate.
    gate.state = GateState::hold;
    gate.envelope = 0.0;
    gate.process (0.0, 0.0);
    EXPECT_EQ (gate.state, GateState::closed);
    // 1 + (0.01 - 1) × 1 lands on the floor, up to rounding.
    EXPECT_NEAR (gate.gain, gate.floorGain, 1e-16);
}

TEST (NoiseGateGain, SilenceAfterResetRisesTowardsTheFloor)
{
    NoiseGate gate;
    gate.prepare (48000.0);
    gate.reset();

    gate.process (0.0, 0.0);
    // Reset leaves the gain at 0, below the closed target, so the attack coefficient lifts it: one
    // step gives floor × ga.
    EXPECT_EQ (gate.gain, gate.floorGain * gate.gainAttackCoeff);
    EXPECT_EQ (gate.envelope, 0.0);
    EXPECT_EQ (gate.state, GateState::closed);

    // Another 0.1 s at 48 kHz: the gain approaches the floor from below without passing it.
    for (int i = 0; i < 4800; ++i)
        gate.process (0.0, 0.0);
    EXPECT_NEAR (gate.gain, gate.floorGain, 1e-18);
    EXPECT_LE (gate.gain, gate.floorGain);
}

TEST (NoiseGateDetector, OpensOnTheFirstSampleWhoseEnvelopeReachesTheThreshold)
{
    NoiseGate gate;
    gate.prepare (48000.0);
    // setSettings after prepare: -40 dB opens at 0.01.
    gate.setSettings (-40.0, 50.0, 20.0, 80.0);

    int openedAt = -1;
    for (int i = 0; i < 480 && openedAt < 0; ++i)
    {
        // A 1 kHz sine at 0.5. The loop stops at the first open sample and allows 480 samples, 10
        // ms, to get there.
        const double x = 0.5 * std::sin (2.0 * 3.141592653589793 * 1000.0 * i / 48000.0);
        const double envelopeBefore = gate.envelope;
        gate.process (x, x);
        if (gate.state == GateState::open)
        {
            openedAt = i;
            EXPECT_GE (gate.envelope, gate.openThreshold);
            // The envelope was below the threshold before this sample, so this is the first
            // crossing.
            EXPECT_LT (envelopeBefore, gate.openThreshold);
            EXPECT_GT (gate.gain, 0.0);
        }
        else
        {
            EXPECT_LT (gate.envelope, gate.openThreshold);
        }
    }
    ASSERT_GE (openedAt, 0);

    // Over 200 further frames the attack carries the gain above 0.999.
    for (int i = 0; i < 200; ++i)
        gate.process (0.5, -0.5);
    EXPECT_GT (gate.gain, 0.999);
}

TEST (NoiseGateDetector, DirectCurrentFadesThroughTheHighPass)
{
    NoiseGate gate;
    gate.prepare (48000.0);
    // A DC step passes the 80 Hz high-pass only as a transient: the envelope peaks above 0.01,
    // then has decayed below 1e-12 after one second.
    double peak = 0.0;
    for (int i = 0; i < 48000; ++i)
    {
        gate.process (1.0, 1.0);
        peak = std::max (peak, gate.envelope);
    }
    EXPECT_GT (peak, 0.01);
    EXPECT_LT (gate.envelope, 1e-12);
}

TEST (NoiseGateDetector, MonoGivesTheEnvelopeOfEitherChannel)
{
    // Three default gates receive the same decaying sine on both channels, left only and right
    // only. The detector uses the larger channel, so all three must match exactly.
    NoiseGate both, leftOnly, rightOnly;
    for (int i = 0; i < 2000; ++i)
    {
        const double x = 0.3 * std::sin (0.07 * i) * std::exp (-0.002 * i);
        both.process (x, x);
        leftOnly.process (x, 0.0);
        rightOnly.process (0.0, x);
        ASSERT_EQ (both.envelope, leftOnly.envelope) << i;
        ASSERT_EQ (both.envelope, rightOnly.envelope) << i;
        ASSERT_EQ (both.gain, leftOnly.gain) << i;
    }
}

// An independent long-double gate: its own coefficient derivations and state machine.
struct ReferenceGate
{
    long double hp[5]; // a1 a2 b0 b1 b2
    long double lp[3]; // a1 b0 b1
    // Envelope and gain attack and release, then the thresholds and floor as amplitudes.
    long double envUp, envDown, gainUp, gainDown, open, close, floor;
    // Truncated toward zero, like holdSamples in the gate.
    long holdLength;
    // Two transposed-direct-form states per channel for the high-pass and one per channel for the
    // low-pass.
    long double hpState[2][2] {}, lpState[2] {};
    long double envelope = 0, gain = 0;
    long counter = 0;
    int state = 0; // 0 closed, 1 open, 2 hold

    ReferenceGate (long double fs, long double thresholdDb, long double releaseMs, long double holdMs, long double rangeDb)
    {
        const auto h = butterworthHighPass (80.0L, fs);
        hp[0] = h.a1;
        hp[1] = h.a2;
        hp[2] = h.b0;
        hp[3] = h.b1;
        hp[4] = h.b2;
        // Prewarped one-pole: b0 = b1 = t/(t+1) and a1 = (t-1)/(t+1), so the DC gain is 2t/(t+1)
        // over 2t/(t+1), which is 1.
        const long double t = std::tan (pi * 5000.0L / fs);
        lp[0] = (t - 1) / (t + 1);
        lp[1] = lp[2] = t / (t + 1);
        envUp = onePoleReference (0.0002L, fs);
        envDown = onePoleReference (0.025L, fs);
        gainUp = envUp;
        gainDown = onePoleReference (releaseMs / 1000.0L, fs);
        open = std::pow (10.0L, thresholdDb / 20.0L);
        // 10^0.25 is 5 dB, the gap between open and close.
        close = open / std::pow (10.0L, 0.25L);
        floor = std::pow (10.0L, -rangeDb / 20.0L);
        holdLength = (long) (holdMs * fs / 1000.0L);
    }

    void process (long double l, long double r)
    {
        long double d = 0;
        const long double in[2] { l, r };
        for (int c = 0; c < 2; ++c)
        {
            // Transposed direct form II for both filters: the output comes from the stored state
            // first, then the states are updated from input and output.
            const long double y = hp[2] * in[c] + hpState[c][0];
            hpState[c][0] = hp[3] * in[c] - hp[0] * y + hpState[c][1];
            hpState[c][1] = hp[4] * in[c] - hp[1] * y;
            const long double o = lp[1] * y + lpState[c];
            lpState[c] = lp[2] * y - lp[0] * o;
            // The detector level is the larger absolute low-pass output of the two channels.
            d = std::max (d, std::fabs (o));
        }
        // The attack coefficient applies when the level rises above the envelope, the release
        // coefficient otherwise.
        envelope += (d - envelope) * (d > envelope ? envUp : envDown);

        // Computed every sample but used only when the gate is or becomes closed; otherwise the
        // target stays 1.
        const long double closedTarget = std::max (floor, std::pow (envelope / open, 3.0L));
        long double target = 1;
        if (state == 0)
        {
            if (envelope >= open)
                state = 1;
            else
                target = closedTarget;
        }
        else if (state == 1)
        {
            if (envelope < close)
            {
                state = 2;
                counter = holdLength;
            }
        }
        else if (envelope >= close)
        {
            state = 1;
        }
        else if (--counter <= 0)
        {
            state = 0;
            target = closedTarget;
        }
        // The gain rises with the attack coefficient and falls with the release coefficient.
        gain += (target - gain) * (target > gain ? gainUp : gainDown);
    }
};

TEST (NoiseGateDetector, FollowsAnIndependentReferenceThroughBursts)
{
    const double fs = 44100.0;
    NoiseGate gate;
    gate.setSettings (-40.0, 60.0, 15.0, 70.0);
    gate.prepare (fs);
    ReferenceGate reference (fs, -40.0L, 60.0L, 15.0L, 70.0L);
    // The hold lengths must agree first: 15 ms at 44.1 kHz truncates 661.5 to 661.
    ASSERT_EQ (gate.holdSamples, reference.holdLength);

    // Loud bursts, a quiet passage far below both thresholds, and silence; levels stay
    // away from the thresholds so that rounding cannot flip a decision.
    std::vector<int> visited (3, 0);
    for (int i = 0; i < 3 * 44100; ++i)
    {
        // Sections of 11025 samples (0.25 s) cycle loud, quiet, mid and silent; three seconds hold
        // three full cycles.
        const int section = (i / 11025) % 4;
        const double amplitude = section == 0 ? 0.5 : section == 1 ? 1e-4 : section == 2 ? 0.2 : 0.0;
        const double l = amplitude * std::sin (2.0 * 3.141592653589793 * 440.0 * i / fs);
        const double r = amplitude * 0.7 * std::sin (2.0 * 3.141592653589793 * 660.0 * i / fs);
        gate.process (l, r);
        reference.process (l, r);

        // On every sample the state must agree exactly, the envelope to 1e-9 relative and the gain
        // to 1e-10, and the gain must never be subnormal, even through silence.
        ASSERT_EQ (static_cast<int> (gate.state), reference.state) << "sample " << i;
        ASSERT_NEAR (gate.envelope, (double) reference.envelope, 1e-12 + 1e-9 * (double) reference.envelope) << "sample " << i;
        ASSERT_NEAR (gate.gain, (double) reference.gain, 1e-10) << "sample " << i;
        ASSERT_TRUE (std::fpclassify (gate.gain) != FP_SUBNORMAL) << "sample " << i;
        // Samples are counted per reference state; each of the three states must be visited.
        ++visited[static_cast<std::size_t> (reference.state)];
    }
    EXPECT_GT (visited[0], 0);
    EXPECT_GT (visited[1], 0);
    EXPECT_GT (visited[2], 0);
}

TEST (NoiseGateAllocation, NothingAllocates)
{
    NoiseGate gate;
    // The trap spans prepare, setSettings with changed and then unchanged values, 1000 process
    // calls and reset.
    AllocationTrap::Scope trap;
    gate.prepare (44100.0);
    gate.setSettings (-50.0, 10.0, 3.0, 20.0);
    gate.setSettings (-50.0, 10.0, 3.0, 20.0);
    for (int i = 0; i < 1000; ++i)
        gate.process (0.1 * std::sin (0.1 * i), 0.0);
    gate.reset();
    // Disarmed before the check, so the assertion's own work falls outside the trap.
    trap.disarm();
    EXPECT_EQ (trap.allocations(), 0u);
}

} // namespace
} // namespace ondrelix
