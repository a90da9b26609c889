/*
 * Runs the same per-sample chain as an `AmpEngine`, in plain straight-line code over the number
 * type `T`, and returns each stereo sample through `process`. The constructor takes the
 * coefficients, ramps and targets through `syncCoefficients` and then overwrites the running state
 * with the engine's current values. Each sample then passes through these steps in order:
 * smoothing, input gain, noise gate, input shaping, linked compressor, preamp stages and the
 * fractional stage, post EQ and drive, sag and bias-shift envelopes, power-amp curve, output
 * filters and gate gain. Envelopes, the gate and the smoothed values are shared by both channels,
 * while every filter, ramp and curve memory lives in a per-channel `Channel`. To stay in step,
 * call `process` once for every engine sample, and call `syncCoefficients` after each settings
 * change.
 */
#pragma once

// An independent, straight-line evaluation of the whole per-sample chain (noise gate
// included), written from the chain's description rather than from the engine's code, in
// a chosen precision. It takes coefficients, ramps and targets from an engine (those are
// the coefficient update's business, tested elsewhere) and keeps its own running state.
//
// In double precision it must reproduce the engine bit for bit (same operations in the
// same order); in long double it measures how far the engine's rounding strays.

#include "AmpEngine.h"

#include <cmath>
#include <cstdint>

namespace ondrelix::test
{

template <typename T>
class ReferenceChain
{
public:
    // Copies everything: coefficients and running state.
    explicit ReferenceChain (const AmpEngine& e)
    {
        // Called first so that targets, constants and ramps are in place; the loop below then
        // takes the current smoothed values.
        syncCoefficients (e);
        for (int i = 0; i < numSmoothedParams; ++i)
            smoothCurrent[i] = e.smoothed[static_cast<std::size_t> (i)].current;
        compEnv = e.compEnvelope;
        sagEnv = e.sagEnvelope;
        sag = e.sagGain;
        biasEnv = e.biasShiftEnvelope;
        biasGain = e.biasShiftGain;
        gateEnv = e.gate.envelope;
        gateGain = e.gate.gain;
        gateHold = e.gate.holdCounter;
        // `runGate` reads 0 as closed, 1 as open and any other value as hold, so the engine's gate
        // states must map to these numbers.
        gateState = static_cast<int> (e.gate.state);
        for (int c = 0; c < 2; ++c)
        {
            gateHp[c].s1 = e.gate.highPassState.state1[c];
            gateHp[c].s2 = e.gate.highPassState.state2[c];
            gateLp[c].s = e.gate.lowPassState.state[c];
            const ChainState& ch = e.chain;
            Channel& rc = chan[c];
            // `copyState` takes only lane `c` of the engine's paired state, so each channel starts
            // from its own history.
            copyState (rc.tiltA, ch.tiltA, c);
            copyState (rc.tiltB, ch.tiltB, c);
            copyState (rc.tight1, ch.tight1, c);
            copyState (rc.tight2, ch.tight2, c);
            copyState (rc.bright, ch.bright, c);
            copyState (rc.presence, ch.presence, c);
            copyState (rc.dcBlocker, ch.dcBlocker, c);
            copyState (rc.highLift, ch.highLift, c);
            copyState (rc.outputOnePole, ch.outputOnePole, c);
            copyState (rc.midHump, ch.midHump, c);
            copyState (rc.preBass, ch.preBass, c);
            copyState (rc.preMid, ch.preMid, c);
            copyState (rc.preTreble, ch.preTreble, c);
            copyState (rc.postBass, ch.postBass, c);
            copyState (rc.postMid, ch.postMid, c);
            copyState (rc.postTreble, ch.postTreble, c);
            copyState (rc.lowResonance, ch.lowResonance, c);
            copyState (rc.outputLowPass1, ch.outputLowPass1, c);
            copyState (rc.outputLowPass2, ch.outputLowPass2, c);
            // Every stage carries its curve memory, primed flag and previous dry input, because
            // any of them may run as the fractional stage later.
            for (int k = 0; k < 4; ++k)
            {
                const StageState& s = ch.stages[static_cast<std::size_t> (k)];
                Stage& rs = rc.stages[k];
                rs.prev = s.adaaPrev[c];
                rs.primed = s.adaaPrimed[c];
                rs.prevDry = s.prevDry[c];
                copyState (rs.hp, s.couplingHighPass, c);
                copyState (rs.lp, s.interstageLowPass, c);
            }
            rc.paPrev = ch.powerAmpPrev[c];
            rc.paPrimed = ch.powerAmpPrimed[c];
        }
    }

    // After a settings change: new coefficients, ramps, targets and constants; the
    // running state (filter states, envelopes, curve memories, smoothed values) stays.
    void syncCoefficients (const AmpEngine& e)
    {
        // Only targets are copied here; the current smoothed values keep gliding from wherever
        // they are.
        for (int i = 0; i < numSmoothedParams; ++i)
            smoothTarget[i] = e.smoothed[static_cast<std::size_t> (i)].target;
        smoothingCoeff = e.smoothingCoeff;
        compAttack = e.compAttackCoeff;
        compRelease = e.compReleaseCoeff;
        compMakeupDb = e.compMakeupDb;
        compThresholdDb = e.settings.compThresholdDb;
        compRatio = e.settings.compRatio;
        sagAttack = e.sagAttackCoeff;
        sagRelease = e.sagReleaseCoeff;
        biasAttack = e.biasShiftAttackCoeff;
        biasRelease = e.biasShiftReleaseCoeff;
        gateOn = e.gateEnabled;

        const NoiseGate& g = e.gate;
        gateHpC[0] = g.highPass.a1;
        gateHpC[1] = g.highPass.a2;
        gateHpC[2] = g.highPass.b0;
        gateHpC[3] = g.highPass.b1;
        gateHpC[4] = g.highPass.b2;
        gateLpC[0] = g.lowPass.a1;
        gateLpC[1] = g.lowPass.b0;
        gateLpC[2] = g.lowPass.b1;
        gateEnvAttack = g.envAttackCoeff;
        gateEnvRelease = g.envReleaseCoeff;
        gateGainAttack = g.gainAttackCoeff;
        gateGainRelease = g.gainReleaseCoeff;
        gateOpen = g.openThreshold;
        gateClose = g.closeThreshold;
        gateFloor = g.floorGain;
        gateHoldSamples = g.holdSamples;

        // The engine keeps one design per section for both channels; each channel here
        // keeps and ramps its own copy.
        for (int c = 0; c < 2; ++c)
        {
            // Both channels receive the same design, ramp position and deltas, so their
            // coefficients stay equal as each advances its own ramp.
            const ChainCoefficients& ch = e.coefficients;
            Channel& rc = chan[c];
            copyCoeffs (rc.tiltA, ch.tiltA);
            copyCoeffs (rc.tiltB, ch.tiltB);
            copyCoeffs (rc.tight1, ch.tight1);
            copyCoeffs (rc.tight2, ch.tight2);
            copyCoeffs (rc.bright, ch.bright);
            copyCoeffs (rc.presence, ch.presence);
            copyCoeffs (rc.dcBlocker, ch.dcBlocker);
            copyCoeffs (rc.highLift, ch.highLift);
            copyCoeffs (rc.outputOnePole, ch.outputOnePole);
            copyCoeffs (rc.midHump, ch.midHump);
            copyCoeffs (rc.preBass, ch.preBass);
            copyCoeffs (rc.preMid, ch.preMid);
            copyCoeffs (rc.preTreble, ch.preTreble);
            copyCoeffs (rc.postBass, ch.postBass);
            copyCoeffs (rc.postMid, ch.postMid);
            copyCoeffs (rc.postTreble, ch.postTreble);
            copyCoeffs (rc.lowResonance, ch.lowResonance);
            copyCoeffs (rc.outputLowPass1, ch.outputLowPass1);
            copyCoeffs (rc.outputLowPass2, ch.outputLowPass2);
            for (int k = 0; k < 4; ++k)
            {
                const StageCoefficients& s = ch.stages[static_cast<std::size_t> (k)];
                copyCoeffs (rc.stages[k].hp, s.couplingHighPass);
                copyCoeffs (rc.stages[k].lp, s.interstageLowPass);
            }
        }
    }

    void process (T& left, T& right)
    {
        // Every smoothed value steps once before any is read. Example: current 1, target 3,
        // coefficient c gives 1 + 2c on this sample.
        for (int i = 0; i < numSmoothedParams; ++i)
            smoothCurrent[i] = smoothCurrent[i] + (smoothTarget[i] - smoothCurrent[i]) * smoothingCoeff;
        const T* sm = smoothCurrent;
        // Read by fixed position, so positions 0 to 12 must follow the engine's smoothed-parameter
        // order.
        const T inGain = sm[0], boost = sm[1], count = sm[2], baseDb = sm[3], tilt = sm[4], share = sm[5],
                bias = sm[6], sagAmount = sm[7], drive = sm[8], paBias = sm[9], biasAmount = sm[10],
                level = sm[11], outGain = sm[12];

        T l = left * inGain;
        T r = right * inGain;
        // The gate only updates its envelope, state and gain here; the audio path continues with
        // `l` and `r` untouched, and the gain is applied at the output.
        runGate (l, r);

        T x[2] { l, r };
        for (int c = 0; c < 2; ++c)
        {
            Channel& ch = chan[c];
            T v = x[c];
            // Section order matters for bit agreement: `tiltB`, then `tiltA`, then the boost, then
            // the two tight sections, the mid hump and bright.
            v = ch.tiltB.run (v);
            v = ch.tiltA.run (v);
            v = v * boost;
            v = ch.tight1.run (v);
            v = ch.tight2.run (v);
            v = ch.midHump.run (v);
            v = ch.bright.run (v);
            x[c] = v;
        }

        // Linked detector: the louder channel's magnitude drives one envelope for both; on a tie
        // the right channel's value is used, which has the same magnitude.
        T d = std::fabs (x[0]) > std::fabs (x[1]) ? std::fabs (x[0]) : std::fabs (x[1]);
        // Attack only when the level is strictly above the envelope; a level equal to it takes the
        // release.
        compEnv = compEnv + (d - compEnv) * (d > compEnv ? compAttack : compRelease);
        // The 1e-9 keeps the logarithm finite on silence; `over` is the envelope's level in dB
        // above the threshold.
        const T over = T (20) * std::log10 (compEnv + T (1e-9)) - compThresholdDb;
        // Only the excess is reduced. Example: ratio 4 with 10 dB over gives -(1 - 0.25) × 10 =
        // -7.5 dB; at or below the threshold only the make-up remains.
        const T reduction = over > T (0) ? -(T (1) - T (1) / compRatio) * over : T (0);
        const T cg = std::pow (T (10), T (0.05) * (reduction + compMakeupDb));
        x[0] = x[0] * cg;
        x[1] = x[1] * cg;

        // Example count 2.5: n = 2, full = 2, frac = 0.5, so stage 2 runs fractionally. Count 3
        // gives frac 0 with stage 3 still run as the fractional stage. Count 4 or more runs four
        // full stages and no fractional one.
        const int n = static_cast<int> (std::floor (count));
        const int full = n < 4 ? n : 4;
        const T frac = count - T (full);
        // The clamped count sets the spread of the tilt, while `full` and `frac` come from the raw
        // count.
        const T mc = count < T (1) ? T (1) : (count > T (4) ? T (4) : count);
        T step = 0, start = 0;
        // At a count of 1.0001 or less there is no tilt, which also keeps `mc - 1` away from zero
        // in the division.
        if (mc > T (1.0001))
        {
            const T tc = tilt < T (-1) ? T (-1) : (tilt > T (1) ? T (1) : tilt);
            // Tilt 1 at count 4 gives a step of 8 and a start of -12, so the stages sit at -12,
            // -4, +4 and +12 dB around `baseDb`. At count 2.5 the step is 16.
            step = T (24) * tc / (mc - T (1));
            start = T (-12) * tc;
        }
        const T g0 = std::pow (T (10), T (0.05) * (baseDb + start));
        const T ratio = std::pow (T (10), T (0.05) * step);
        T gains[4];
        // All four gains are formed even when fewer stages run; the fractional stage uses
        // `gains[full]` raised to `frac`.
        for (int k = 0; k < 4; ++k)
            gains[k] = g0 * std::pow (ratio, T (k));
        // The curve's value at the bias is subtracted after each stage so that zero input leaves a
        // stage at zero.
        const T cb = curve (bias, share);
        // `sag` still holds the value from the previous sample's power amp. Example: 0.64 scales
        // the preamp input by 0.8.
        const T q = std::sqrt (sag);

        for (int c = 0; c < 2; ++c)
        {
            Channel& ch = chan[c];
            T v = x[c] * q;
            for (int k = 0; k < full; ++k)
            {
                v = stage (ch.stages[k], v, gains[k], bias, share, cb);
                // The pre tone sections follow stage 0 only, and are skipped entirely when no full
                // stage runs.
                if (k == 0)
                    v = ch.preTreble.run (ch.preMid.run (ch.preBass.run (v)));
            }
            if (n < 4)
            {
                Stage& s = ch.stages[full];
                // Blends v toward the mean of v and the previous dry input by `frac`. At frac 0.5
                // this is 0.75 v + 0.25 prevDry.
                const T dry = v + frac * ((s.prevDry + v) / T (2) - v);
                // `prevDry` changes only while this stage has the fractional role, so it stays 0
                // in a chain of four full stages.
                s.prevDry = v;
                const T wet = stage (s, v, std::pow (gains[full], frac), bias, share, cb);
                // At frac 0 the output is v exactly; as frac nears 1 it approaches a full stage at
                // `gains[full]` with the same memory, so crossing a whole count does not jump.
                v = (T (1) - frac) * dry + frac * wet;
            }
            v = ch.presence.run (ch.postTreble.run (ch.postMid.run (ch.postBass.run (v))));
            x[c] = v * drive;
        }

        // Both envelopes follow the louder driven preamp output. The `sag` set here feeds this
        // sample's power amp and, through `q`, the next sample's preamp input.
        d = std::fabs (x[0]) > std::fabs (x[1]) ? std::fabs (x[0]) : std::fabs (x[1]);
        sagEnv = sagEnv + (d - sagEnv) * (d > sagEnv ? sagAttack : sagRelease);
        // Only the envelope above 1 causes sag; at or below 1 the exponent is 0 and `sag` is
        // exactly 1.
        const T excess = sagEnv - T (1) > T (0) ? sagEnv - T (1) : T (0);
        // Approaches -12 × `sagAmount` dB as the excess grows. Example: `sagAmount` 1 tends toward
        // 10^-0.6, about 0.25.
        sag = std::pow (T (10), T (0.05) * (T (-12) * sagAmount) * (T (1) - std::exp (T (-0.25) * excess)));
        biasEnv = biasEnv + (d - biasEnv) * (d > biasEnv ? biasAttack : biasRelease);
        // Has no threshold: it heads toward -6 × `biasAmount` dB as the envelope grows, and is 1
        // at a zero envelope.
        biasGain = std::pow (T (10), T (0.05) * (T (-6) * biasAmount) * (T (1) - std::exp (-biasEnv)));

        const T cp = curve (paBias, T (0));
        // With the gate disabled its state still advances but its gain is ignored.
        const T gg = gateOn ? gateGain : T (1);
        for (int c = 0; c < 2; ++c)
        {
            Channel& ch = chan[c];
            const T u = x[c] * sag * biasGain + paBias;
            // The power amp uses the pure tanh curve (share 0), with the value at its bias
            // removed.
            T y = adaa (u, ch.paPrev, ch.paPrimed, T (0)) - cp;
            y = ch.highLift.run (ch.lowResonance.run (ch.dcBlocker.run (y)));
            y = y * level;
            y = ch.outputLowPass2.run (ch.outputLowPass1.run (ch.outputOnePole.run (y)));
            x[c] = outGain * y * gg;
        }
        left = x[0];
        right = x[1];
    }

    T sagGainNow() const { return sag; }
    T biasShiftGainNow() const { return biasGain; }

private:
    // First-order transposed direct form II section whose coefficients step linearly by the deltas
    // while `ramp` counts down.
    struct First
    {
        T a1 = 0, b0 = 1, b1 = 0, ta1 = 0, tb0 = 1, tb1 = 0, da1 = 0, db0 = 0, db1 = 0;
        std::int32_t ramp = 0;
        T s = 0;

        T run (T x)
        {
            if (ramp > 0)
            {
                a1 += da1;
                b0 += db0;
                b1 += db1;
                // On the last ramp step the coefficients snap to the targets, so accumulated
                // rounding in the deltas cannot leave them off target.
                if (--ramp == 0)
                {
                    a1 = ta1;
                    b0 = tb0;
                    b1 = tb1;
                }
            }
            const T y = b0 * x + s;
            s = b1 * x - a1 * y;
            return y;
        }
    };

    // Biquad in transposed direct form II, using the same ramp scheme as `First`.
    struct Second
    {
        T a1 = 0, a2 = 0, b0 = 1, b1 = 0, b2 = 0, ta1 = 0, ta2 = 0, tb0 = 1, tb1 = 0, tb2 = 0;
        T da1 = 0, da2 = 0, db0 = 0, db1 = 0, db2 = 0;
        std::int32_t ramp = 0;
        T s1 = 0, s2 = 0;

        T run (T x)
        {
            if (ramp > 0)
            {
                a1 += da1;
                a2 += da2;
                b0 += db0;
                b1 += db1;
                b2 += db2;
                if (--ramp == 0)
                {
                    a1 = ta1;
                    a2 = ta2;
                    b0 = tb0;
                    b1 = tb1;
                    b2 = tb2;
                }
            }
            const T y = b0 * x + s1;
            s1 = b1 * x - a1 * y + s2;
            s2 = b2 * x - a2 * y;
            return y;
        }
    };

    // The curve memory and flag used by `adaa`, the dry memory used in the fractional role, and
    // the coupling high-pass followed by the interstage low-pass.
    struct Stage
    {
        T prev = 0;
        bool primed = false;
        T prevDry = 0;
        First hp, lp;
    };

    struct Channel
    {
        First tiltA, tiltB, tight1, tight2, bright, presence, dcBlocker, highLift, outputOnePole;
        Second midHump, preBass, preMid, preTreble, postBass, postMid, postTreble, lowResonance,
            outputLowPass1, outputLowPass2;
        Stage stages[4];
        T paPrev = 0;
        bool paPrimed = false;
    };

    static void copyCoeffs (First& r, const FirstOrderRamp& s)
    {
        r.a1 = s.coeffs.a1;
        r.b0 = s.coeffs.b0;
        r.b1 = s.coeffs.b1;
        r.ta1 = s.target.a1;
        r.tb0 = s.target.b0;
        r.tb1 = s.target.b1;
        r.da1 = s.delta.a1;
        r.db0 = s.delta.b0;
        r.db1 = s.delta.b1;
        r.ramp = s.rampRemaining;
    }

    static void copyCoeffs (Second& r, const BiquadRamp& s)
    {
        r.a1 = s.coeffs.a1;
        r.a2 = s.coeffs.a2;
        r.b0 = s.coeffs.b0;
        r.b1 = s.coeffs.b1;
        r.b2 = s.coeffs.b2;
        r.ta1 = s.target.a1;
        r.ta2 = s.target.a2;
        r.tb0 = s.target.b0;
        r.tb1 = s.target.b1;
        r.tb2 = s.target.b2;
        r.da1 = s.delta.a1;
        r.da2 = s.delta.a2;
        r.db0 = s.delta.b0;
        r.db1 = s.delta.b1;
        r.db2 = s.delta.b2;
        r.ramp = s.rampRemaining;
    }

    // Channel c's lane of the engine's state.
    static void copyState (First& r, const FirstOrderStateOf<Pair>& s, int c) { r.s = s.state[c]; }
    // Copies channel `c`'s two biquad state values.
    static void copyState (Second& r, const BiquadStateOf<Pair>& s, int c)
    {
        r.s1 = s.state1[c];
        r.s2 = s.state2[c];
    }

    // Blends tanh and a hard clip at ±1 by `s`. With `s` = 1 and |x| ≤ 1 it returns x itself.
    static T curve (T x, T s)
    {
        const T hard = x < T (-1) ? T (-1) : (x > T (1) ? T (1) : x);
        return (T (1) - s) * std::tanh (x) + s * hard;
    }

    // Antiderivative of `curve`, zero at 0. `log cosh` is written as |x| + log1p(exp(-2|x|)) - log
    // 2 so that large inputs do not overflow. The hard part is x²/2 inside ±1 and |x| - 0.5
    // outside, which is continuous at 1.
    static T integral (T x, T s)
    {
        const T ax = std::fabs (x);
        const T hard = ax <= T (1) ? x * x / T (2) : ax - T (0.5);
        return (T (1) - s) * (ax + std::log1p (std::exp (T (-2) * ax)) - std::log (T (2))) + s * hard;
    }

    // Antiderivative anti-aliasing: the first call returns the plain curve, and later calls return
    // the divided difference of `integral`. Steps of 1e-6 or less use the curve at the midpoint
    // instead of dividing by a near-zero difference. `prev` always takes u.
    static T adaa (T u, T& prev, bool& primed, T s)
    {
        T y;
        if (! primed)
        {
            primed = true;
            y = curve (u, s);
        }
        else if (std::fabs (u - prev) > T (1e-6))
            y = (integral (u, s) - integral (prev, s)) / (u - prev);
        else
            y = curve ((u + prev) / T (2), s);
        prev = u;
        return y;
    }

    static T stage (Stage& s, T x, T gain, T bias, T share, T cb)
    {
        // Gain, then bias, the anti-aliased curve and removal of the bias offset, then the
        // high-pass and the low-pass, in that order.
        const T y = adaa (x * gain + bias, s.prev, s.primed, share) - cb;
        return s.lp.run (s.hp.run (y));
    }

    // Sidechain per channel: a biquad high-pass, then a first-order low-pass; the louder result
    // drives one linked envelope.
    void runGate (T l, T r)
    {
        T o[2];
        const T in[2] { l, r };
        for (int c = 0; c < 2; ++c)
        {
            const T y = gateHpC[2] * in[c] + gateHp[c].s1;
            gateHp[c].s1 = gateHpC[3] * in[c] - gateHpC[0] * y + gateHp[c].s2;
            gateHp[c].s2 = gateHpC[4] * in[c] - gateHpC[1] * y;
            o[c] = gateLpC[1] * y + gateLp[c].s;
            gateLp[c].s = gateLpC[2] * y - gateLpC[0] * o[c];
        }
        const T d = std::fabs (o[0]) > std::fabs (o[1]) ? std::fabs (o[0]) : std::fabs (o[1]);
        gateEnv = gateEnv + (d - gateEnv) * (d > gateEnv ? gateEnvAttack : gateEnvRelease);

        const T e = gateEnv;
        // Below the open threshold the target falls with the cube of the level ratio, floored at
        // `gateFloor`. Example: half the threshold gives 0.125.
        const auto closedTarget = [&] {
            const T ratio = e / gateOpen;
            const T cube = ratio * ratio * ratio;
            return cube > gateFloor ? cube : gateFloor;
        };
        T target;
        // Hysteresis: the gate opens at `gateOpen`, enters hold below `gateClose`, reopens if the
        // level returns during hold, and closes when hold runs out.
        if (gateState == 0) // closed
        {
            if (e >= gateOpen)
            {
                gateState = 1;
                target = 1;
            }
            else
                target = closedTarget();
        }
        else if (gateState == 1) // open
        {
            target = 1;
            if (e < gateClose)
            {
                gateState = 2;
                // Example: 3 hold samples hold the target at 1 on this sample and two more hold
                // samples, then close on the third hold sample. A hold of 0 or 1 closes on the
                // first.
                gateHold = gateHoldSamples;
            }
        }
        else // hold
        {
            if (e >= gateClose)
            {
                gateState = 1;
                target = 1;
            }
            else if (--gateHold > 0)
                target = 1;
            else
            {
                gateState = 0;
                target = closedTarget();
            }
        }
        // Attack coefficient while the target rises above the current gain, release otherwise.
        gateGain = gateGain + (target - gateGain) * (target > gateGain ? gateGainAttack : gateGainRelease);
    }

    T smoothCurrent[numSmoothedParams] {};
    T smoothTarget[numSmoothedParams] {};
    T smoothingCoeff = 0, compAttack = 0, compRelease = 0, compMakeupDb = 0, compThresholdDb = 0, compRatio = 1;
    T sagAttack = 0, sagRelease = 0, biasAttack = 0, biasRelease = 0;
    // `sag` and `biasGain` start at 1, so a chain built without an engine has no sag or bias shift
    // on its first sample.
    T compEnv = 0, sagEnv = 0, sag = 1, biasEnv = 0, biasGain = 1;
    bool gateOn = false;

    struct GateHp
    {
        T s1 = 0, s2 = 0;
    };
    struct GateLp
    {
        T s = 0;
    };
    T gateHpC[5] {};
    T gateLpC[3] {};
    GateHp gateHp[2];
    GateLp gateLp[2];
    T gateEnvAttack = 0, gateEnvRelease = 0, gateGainAttack = 0, gateGainRelease = 0;
    T gateOpen = 1, gateClose = 1, gateFloor = 0;
    std::int32_t gateHoldSamples = 0, gateHold = 0;
    int gateState = 0;
    T gateEnv = 0, gateGain = 0;

    // One `Channel` per side: index 0 holds left, index 1 holds right.
    Channel chan[2];
};

} // namespace ondrelix::test
