// The second half of the per-sample chain (power amp, sag, bias shift, post filters,
// level, output low-pass, output level and gate), and properties of the whole chain:
// silence stays exactly silent, equal channels stay equal, every setting stays finite and
// bounded, and an independent reference reproduces the output.

#include "AmpEngine.h"
#include "AmpModel.h"
#include "ChainTestSupport.h"
#include "OfflineRender.h"
#include "ReferenceChain.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <sstream>
#include <string>
#include <vector>

namespace ondrelix
{
namespace
{

using ld = long double;
using test::makeTransparent;
using test::NamedSnapshot;
using test::setSmoothed;

std::vector<NamedSnapshot> allSettings()
{
    auto all = test::factoryProgramSnapshots();
    for (auto& s : test::controlEndSnapshots())
        all.push_back (s);

    // Bias from both Feel and the path, the gate on, and gain positions between points.
    const double gains[] { 0.5, 2.5, 4.0, 7.75, 9.2 };
    for (double g : gains)
    {
        ParameterSnapshot s = test::withGain (g);
        s.feelAmount = 1.0;
        s.gateControl = 5.0;
        s.characterShift = -1.2;
        all.push_back ({ "gain " + std::to_string (g) + " feel 1 gate 5", s });
    }
    ParameterSnapshot tilted = test::withGain (6.0);
    tilted.stageTiltOffset = 0.8;
    tilted.tiltDb = 6.0;
    all.push_back ({ "stage tilt and input tilt", tilted });
    return all;
}

std::string asText (double x)
{
    std::ostringstream o;
    o << std::setprecision (4) << x;
    return o.str();
}

std::vector<double> concat (std::initializer_list<std::vector<double>> parts)
{
    std::vector<double> out;
    for (const auto& p : parts)
        out.insert (out.end(), p.begin(), p.end());
    return out;
}

// ---- The whole chain -------------------------------------------------------------------

TEST (WholeChain, SilenceAfterAResetStaysExactlyZeroAtEverySetting)
{
    for (const auto& [name, snap] : allSettings())
        for (bool settled : { true, false })
        {
            AmpModel model;
            if (settled)
                test::prepareSettled (model, 48000.0, snap);
            else
                test::prepareLikeHost (model, 48000.0, snap); // filters still ramping

            const auto out = test::render (model, snap, test::StereoDouble (test::makeSilence (4800)));
            for (std::size_t i = 0; i < out.frames(); ++i)
            {
                ASSERT_EQ (out.left[i], 0.0) << name << " sample " << i;
                ASSERT_EQ (out.right[i], 0.0) << name << " sample " << i;
            }

            // After a loud passage and a reset, silence is exact again from the first sample.
            test::render (model, snap, test::StereoDouble (test::makePluckedGuitar (0.8, 48000.0, 2400)));
            model.engine.reset();
            const auto after = test::render (model, snap, test::StereoDouble (test::makeSilence (480)));
            for (std::size_t i = 0; i < after.frames(); ++i)
                ASSERT_TRUE (after.left[i] == 0.0 && after.right[i] == 0.0) << name << " sample " << i;
        }
}

TEST (WholeChain, SilenceIsExactAtOtherSampleRates)
{
    for (double fs : { 22050.0, 44100.0, 96000.0, 192000.0 })
        for (const auto& [name, snap] : test::factoryProgramSnapshots())
        {
            AmpModel model;
            test::prepareSettled (model, fs, snap);
            const auto out = test::render (model, snap, test::StereoDouble (test::makeSilence (2000)));
            for (std::size_t i = 0; i < out.frames(); ++i)
                ASSERT_TRUE (out.left[i] == 0.0 && out.right[i] == 0.0) << name << " at " << fs;
        }
}

TEST (WholeChain, EqualChannelsInGiveEqualChannelsOut)
{
    const auto in = concat ({ test::makePluckedGuitar (0.7, 48000.0, 9600), test::makeNoise (1.0, 9, 2400),
                              test::makeSine (440.0, 1.0, 48000.0, 2400) });
    for (const auto& [name, snap] : allSettings())
    {
        AmpModel model;
        test::prepareLikeHost (model, 48000.0, snap);
        const auto out = test::render (model, snap, test::StereoDouble (in));
        for (std::size_t i = 0; i < out.frames(); ++i)
            ASSERT_EQ (out.left[i], out.right[i]) << name << " sample " << i;
    }
}

TEST (WholeChain, FullScaleInputStaysFiniteAndBounded)
{
    const double fs = 48000.0;
    const auto in = concat ({ test::makeSine (110.0, 1.0, fs, 9600), test::makeNoise (1.0, 21, 9600),
                              test::makeImpulse (1.0, 100, 4800), test::makeSine (5000.0, 1.0, fs, 4800),
                              std::vector<double> (4800, 1.0), std::vector<double> (4800, -1.0) });
    // The curve minus its value at the bias lies within +-2 and the level normalisation
    // brings the stage output back near 0.25; the loudest setting peaks near 2.1
    // (+6.4 dBFS). 16 (+24 dBFS) leaves room and still catches any runaway.
    const double bound = 16.0;
    double loudest = 0.0;
    std::string loudestName;

    for (const auto& [name, snap] : allSettings())
    {
        AmpModel model;
        test::prepareLikeHost (model, fs, snap);
        const auto out = test::render (model, snap, test::StereoDouble (in, test::makeNoise (1.0, 22, in.size())));
        for (std::size_t i = 0; i < out.frames(); ++i)
        {
            ASSERT_TRUE (std::isfinite (out.left[i]) && std::isfinite (out.right[i])) << name << " sample " << i;
            ASSERT_LE (std::fabs (out.left[i]), bound) << name << " sample " << i;
            ASSERT_LE (std::fabs (out.right[i]), bound) << name << " sample " << i;
            const double m = std::max (std::fabs (out.left[i]), std::fabs (out.right[i]));
            if (m > loudest)
            {
                loudest = m;
                loudestName = name;
            }
        }
    }
    RecordProperty ("loudest", asText (loudest));
    RecordProperty ("loudestSetting", loudestName);
}

TEST (WholeChain, ProgramsAtUnityVolumeStayNearFullScale)
{
    // The level normalisation keeps the programs comparable: a hot guitar-like signal
    // comes out between -30 and +12 dBFS peak at every program.
    for (const auto& [name, snap] : test::factoryProgramSnapshots())
    {
        AmpModel model;
        test::prepareSettled (model, 48000.0, snap);
        const auto out = test::render (model, snap, test::StereoDouble (test::makePluckedGuitar (0.5, 48000.0, 48000)));
        double peak = 0.0;
        for (double y : out.left)
            peak = std::max (peak, std::fabs (y));
        EXPECT_GT (peak, std::pow (10.0, -30.0 / 20.0)) << name;
        EXPECT_LT (peak, std::pow (10.0, 12.0 / 20.0)) << name;
    }
}

TEST (WholeChain, MatchesTheReferenceBitForBitAcrossSettingsChanges)
{
    const double fs = 48000.0;
    const int block = 256;
    const auto in = concat ({ test::makePluckedGuitar (0.6, fs, 24000), test::makeNoise (0.9, 4, 4800) });
    const auto inR = test::makeNoise (0.4, 5, in.size());
    const auto programs = test::factoryProgramSnapshots();

    for (std::size_t p = 0; p < programs.size(); ++p)
    {
        ParameterSnapshot snap = programs[p].snapshot;
        snap.gateControl = p % 2 == 0 ? 4.0 : 0.0;
        snap.feelAmount = p % 3 == 0 ? 0.7 : 0.0;
        AmpModel model;
        test::prepareLikeHost (model, fs, snap);
        test::ReferenceChain<double> ref (model.engine);

        for (std::size_t start = 0, b = 0; start < in.size(); start += block, ++b)
        {
            // Every fourth block a control moves: gain, then tone, boost, character, volume.
            if (b % 4 == 3)
            {
                switch ((b / 4) % 5)
                {
                    case 0: snap.gainControl = std::fmod (snap.gainControl + 2.3, 10.0); break;
                    case 1: snap.bassControl = 10.0 - snap.bassControl; snap.midControl = 2.0; break;
                    case 2: snap.boostControlDb = snap.boostControlDb > 0.0 ? 0.0 : 16.0; break;
                    case 3: snap.characterShift = snap.characterShift > 0.0 ? -2.4 : 1.8; break;
                    default: snap.volumeDb -= 3.0; snap.focusAmount = -snap.focusAmount; break;
                }
            }
            model.setParameters (snap);
            ref.syncCoefficients (model.engine);

            const std::size_t end = std::min (in.size(), start + block);
            for (std::size_t i = start; i < end; ++i)
            {
                double l = in[i], r = inR[i];
                double rl = l, rr = r;
                model.engine.processSample (l, r);
                ref.process (rl, rr);
                ASSERT_TRUE (test::chainAgrees (l, rl)) << programs[p].name << " sample " << i;
                ASSERT_TRUE (test::chainAgrees (r, rr)) << programs[p].name << " sample " << i;
            }
        }
    }
}

TEST (WholeChain, MatchesTheReferenceWithEveryOptionalSectionInUse)
{
    // Settings no factory program reaches: input tilt, a two-section tight shelf, a split
    // tone stack, a 6 dB and a 24 dB output low-pass, resonance, lift, both biases, the
    // gate. Each phase hands new settings to the engine as the control layer does.
    const auto phases = std::vector<void (*) (AmpVoicing&)> {
        [] (AmpVoicing& v) {
            v.tiltDb = 6.0;
            v.tightSlope = 12.0;
            v.toneStackSplit = 0.4;
            v.lowResonance = 0.6;
            v.highLift = 0.7;
            v.powerAmpBias = 0.4;
            v.stageBias = 0.5;
            v.outputLowPassFreq = 6000.0;
            v.outputLowPassSlope = 6;
            v.gateThresholdDb = -50.0;
            v.compThresholdDb = -30.0;
        },
        [] (AmpVoicing& v) {
            v.outputLowPassSlope = 24;
            v.outputLowPassFreq = 4000.0;
            v.stageCount = 3.7;
            v.stageTilt = -0.6;
            v.tiltDb = -4.0;
            v.sagAmount = 1.0;
            v.biasShiftAmount = 1.0;
        },
        [] (AmpVoicing& v) {
            v.stageCount = 1.3;
            v.levelNormalise = false;
            v.outputLowPassSlope = 12;
            v.gateThresholdDb = -100.0;
        },
    };

    AmpModel model;
    test::prepareSettled (model, 48000.0, test::withGain (6.5));
    AmpEngine& e = model.engine;
    test::ReferenceChain<double> ref (e);
    const auto in = test::makePluckedGuitar (0.7, 48000.0, 4800 * phases.size());
    const auto inR = test::makeNoise (0.3, 8, in.size());

    for (std::size_t p = 0; p < phases.size(); ++p)
    {
        const AmpVoicing previous = e.settings;
        phases[p] (e.settings);
        e.updateCoefficients (false, &previous);
        ref.syncCoefficients (e);
        for (std::size_t i = p * 4800; i < (p + 1) * 4800; ++i)
        {
            double l = in[i], r = inR[i];
            double rl = l, rr = r;
            e.processSample (l, r);
            ref.process (rl, rr);
            ASSERT_TRUE (test::chainAgrees (l, rl)) << "phase " << p << " sample " << i;
            ASSERT_TRUE (test::chainAgrees (r, rr)) << "phase " << p << " sample " << i;
        }
    }
}

TEST (WholeChain, StaysCloseToALongDoubleEvaluation)
{
    const double fs = 48000.0;
    const auto in = test::makePluckedGuitar (0.6, fs, 19200);
    for (const auto& [name, snap0] : test::factoryProgramSnapshots())
    {
        ParameterSnapshot snap = snap0;
        snap.gateControl = 3.0;
        AmpModel model;
        test::prepareLikeHost (model, fs, snap);
        test::ReferenceChain<ld> ref (model.engine);

        double worst = 0.0, peak = 0.0;
        for (double x : in)
        {
            double l = x, r = 0.5 * x;
            ld rl = x, rr = 0.5L * x;
            model.engine.processSample (l, r);
            ref.process (rl, rr);
            worst = std::max ({ worst, std::fabs (l - static_cast<double> (rl)), std::fabs (r - static_cast<double> (rr)) });
            peak = std::max (peak, std::fabs (static_cast<double> (rl)));
        }
        // Double rounding in the anti-aliasing quotients limits agreement to about 1e-9 of
        // full scale; an error in the chain shows up orders of magnitude above that.
        EXPECT_LT (worst, 1e-8 * std::max (1.0, peak)) << name;
        RecordProperty (name, asText (worst));
    }
}

// ---- Power amp, step by step, on a transparent engine ---------------------------------

TEST (PowerAmp, FirstSampleIsTheCurveTimesLevelOutputAndNoGate)
{
    AmpEngine e;
    makeTransparent (e);
    setSmoothed (e, SmoothedIndex::clipShare, 1.0);
    setSmoothed (e, SmoothedIndex::powerAmpDrive, 3.0);
    setSmoothed (e, SmoothedIndex::levelGain, 0.5);
    setSmoothed (e, SmoothedIndex::outputGain, 1.5);
    setSmoothed (e, SmoothedIndex::powerAmpBias, 0.2);

    double l = 0.1, r = -0.25;
    e.processSample (l, r);
    // Preamp: one hard-clip stage, first sample passes u.
    const ld cp = std::tanh (0.2L);
    EXPECT_NEAR (l, static_cast<double> (1.5L * (0.5L * (std::tanh (0.3L + 0.2L) - cp))), 1e-16);
    EXPECT_NEAR (r, static_cast<double> (1.5L * (0.5L * (std::tanh (-0.75L + 0.2L) - cp))), 1e-16);
    EXPECT_EQ (e.chain.powerAmpPrev[0], 0.1 * 3.0 + 0.2);
}

TEST (PowerAmp, GateGainAppliesOnlyWhenEnabled)
{
    for (bool enabled : { false, true })
    {
        AmpEngine e;
        makeTransparent (e);
        e.gateEnabled = enabled;
        const auto in = test::makeSine (300.0, 0.5, 48000.0, 480);
        AmpEngine plain;
        makeTransparent (plain);
        plain.gate.setSettings (-20.0, 50.0, 20.0, 80.0); // a different gate, never applied
        bool differed = false;
        for (double x : in)
        {
            double l = x, r = x, pl = x, pr = x;
            e.processSample (l, r);
            plain.processSample (pl, pr);
            if (enabled)
                ASSERT_EQ (l, pl * e.gate.gain); // the gain this sample's gate step left
            else
                ASSERT_EQ (l, pl);
            differed = differed || l != pl;
        }
        // After a reset the gate starts closed at gain 0, so an applied gate shows.
        EXPECT_EQ (differed, enabled);
    }
}

TEST (PowerAmp, SagAndBiasShiftAreExactlyOneAtRest)
{
    // Silence: both envelopes stay 0, so both gains stay exactly 1 whatever the amounts.
    AmpEngine e;
    makeTransparent (e);
    setSmoothed (e, SmoothedIndex::sagAmount, 1.0);
    setSmoothed (e, SmoothedIndex::biasShiftAmount, 1.0);
    for (int i = 0; i < 1000; ++i)
    {
        double l = 0.0, r = 0.0;
        e.processSample (l, r);
        ASSERT_EQ (e.sagGain, 1.0);
        ASSERT_EQ (e.biasShiftGain, 1.0);
    }

    // A drive level at or below 1 never sags.
    for (int i = 0; i < 48000; ++i)
    {
        double l = 0.9, r = -0.9; // one tanh stage: below 0.72 at the power amp
        e.processSample (l, r);
        ASSERT_EQ (e.sagGain, 1.0);
    }
    EXPECT_LT (e.biasShiftGain, 1.0); // the bias shift acts from any level

    // Amounts of 0 give exactly 1 at any level.
    AmpEngine loud;
    makeTransparent (loud);
    setSmoothed (loud, SmoothedIndex::powerAmpDrive, 100.0);
    for (int i = 0; i < 4800; ++i)
    {
        double l = 0.8, r = 0.8;
        loud.processSample (l, r);
        ASSERT_EQ (loud.sagGain, 1.0);
        ASSERT_EQ (loud.biasShiftGain, 1.0);
    }
    EXPECT_GT (loud.sagEnvelope, 50.0);
}

TEST (PowerAmp, SteadyDriveOfFiveSettlesTheSagAndBiasShift)
{
    // A hard-clipped DC preamp output of exactly 1 times a drive of 5: the linked
    // detector sees 5 on every sample, whatever the sag does to the preamp input.
    AmpEngine e;
    makeTransparent (e);
    e.settings.compThresholdDb = 100.0; // keep the compressor out of the way
    setSmoothed (e, SmoothedIndex::clipShare, 1.0);
    setSmoothed (e, SmoothedIndex::powerAmpDrive, 5.0);
    setSmoothed (e, SmoothedIndex::sagAmount, 1.0);
    setSmoothed (e, SmoothedIndex::biasShiftAmount, 1.0);

    for (int i = 0; i < 4 * 48000; ++i)
    {
        double l = 4.0, r = 4.0;
        e.processSample (l, r);
    }
    // A one-pole stalls short of its input by up to 1 / (2 c) ulps (about 120 for the
    // 5 ms attack, 1200 for the 50 ms one).
    EXPECT_NEAR (e.sagEnvelope, 5.0, 2e-13);
    EXPECT_NEAR (e.biasShiftEnvelope, 5.0, 2e-12);
    const double sagDb = 20.0 * std::log10 (e.sagGain);
    EXPECT_NEAR (sagDb, static_cast<double> (-12.0L * (1.0L - std::exp (-1.0L))), 1e-12);
    EXPECT_NEAR (sagDb, -7.585, 5e-4);
    EXPECT_NEAR (20.0 * std::log10 (e.biasShiftGain), static_cast<double> (-6.0L * (1.0L - std::exp (-5.0L))), 1e-9);
    // Both gains act on the power amp in the sample in which they were measured.
    EXPECT_EQ (e.chain.powerAmpPrev[0], 5.0 * e.sagGain * e.biasShiftGain + 0.0);
    // And the preamp heard the square root of the sag: its input was scaled, yet clipped.
    EXPECT_NEAR (e.chain.stages[0].adaaPrev[0], 4.0 * std::sqrt (e.sagGain), 1e-12);
}

TEST (PowerAmp, SagStaysWithinTwelveDecibelsAtFullAmount)
{
    AmpEngine e;
    makeTransparent (e);
    setSmoothed (e, SmoothedIndex::powerAmpDrive, 1000.0);
    setSmoothed (e, SmoothedIndex::sagAmount, 1.0);
    setSmoothed (e, SmoothedIndex::biasShiftAmount, 1.0);
    double minSag = 1.0, minBias = 1.0;
    for (double x : test::makeSine (100.0, 1.0, 48000.0, 96000))
    {
        double l = x, r = x;
        e.processSample (l, r);
        minSag = std::min (minSag, e.sagGain);
        minBias = std::min (minBias, e.biasShiftGain);
    }
    // -12 dB and -6 dB, reached only up to rounding.
    EXPECT_GE (minSag, std::pow (10.0, -0.6) * (1.0 - 1e-14));
    EXPECT_LT (minSag, std::pow (10.0, -0.5)); // it did sag deeply
    EXPECT_GE (minBias, std::pow (10.0, -0.3) * (1.0 - 1e-14));
    EXPECT_LT (minBias, std::pow (10.0, -0.25));
}

TEST (PowerAmp, WithoutBiasTheChainIsOdd)
{
    // Gain 1 has no stage bias; at Feel 0 no power-amp bias either. Then the curve is odd,
    // cp = 0, and a negated input gives the exactly negated output (every filter is
    // linear, the linked detectors see the same level on both channels).
    const auto in = concat ({ test::makePluckedGuitar (0.9, 48000.0, 9600), test::makeNoise (1.0, 2, 2400) });
    std::vector<double> neg (in.size());
    std::transform (in.begin(), in.end(), neg.begin(), [] (double x) { return -x; });

    for (double feel : { 0.0, 0.5 })
    {
        ParameterSnapshot snap = test::withGain (1.0);
        snap.feelAmount = feel;
        AmpModel model;
        test::prepareSettled (model, 48000.0, snap);
        ASSERT_EQ (model.engine.settings.stageBias, 0.0);
        const auto out = test::render (model, snap, test::StereoDouble (in, neg));
        bool odd = true;
        for (std::size_t i = 0; i < out.frames(); ++i)
            odd = odd && out.left[i] == -out.right[i];
        if (feel == 0.0)
            EXPECT_TRUE (odd);
        else
            EXPECT_FALSE (odd); // a power-amp bias of 0.15 makes the curve asymmetric
    }
}

TEST (PowerAmp, FloatRenderRoundsLikeTheCallback)
{
    // The float path converts in and out around the same double chain.
    const auto in = test::makePluckedGuitar (0.5, 48000.0, 4800);
    AmpModel a, b;
    const ParameterSnapshot snap = test::withGain (7.0);
    test::prepareSettled (a, 48000.0, snap);
    test::prepareSettled (b, 48000.0, snap);
    const auto inF = test::toFloat (in);
    std::vector<double> widened (inF.begin(), inF.end());
    const auto outD = test::render (a, snap, test::StereoDouble (widened));
    const auto outF = test::render (b, snap, test::StereoFloat (inF));
    for (std::size_t i = 0; i < in.size(); ++i)
    {
        ASSERT_EQ (outF.left[i], static_cast<float> (outD.left[i]));
        const double err = std::fabs (static_cast<double> (outF.left[i]) - outD.left[i]);
        ASSERT_LE (err, std::ldexp (std::fabs (outD.left[i]), -24)); // half a float ulp
    }
}

} // namespace
} // namespace ondrelix
