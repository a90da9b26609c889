// The first half of the per-sample chain: smoothing, input gain, input shaping, the linked
// compressor, the stage gains with their tilt, the anti-aliased stages and the fractional
// stage. Observed through the engine's own memories: with sag, bias shift and power-amp
// bias at rest and the post sections transparent, the power amp's curve memory holds the
// preamp output times the drive, exactly.

#include "AmpEngine.h"
#include "AmpModel.h"
#include "ChainTestSupport.h"
#include "OfflineRender.h"
#include "ReferenceChain.h"
#include "ReferenceCurves.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <vector>

namespace ondrelix
{
namespace
{

using ld = long double;
using test::refCurve;
using test::refIntegral;
using test::makeTransparent;
using test::setSmoothed;

// ---- A compact long-double model of one stage of one channel ---------------------------

struct RefStage
{
    ld prev = 0;
    bool primed = false;
    ld prevDry = 0;

    // Curve with anti-aliasing, minus the curve at the bias; the stage's filters are the
    // identity in these tests.
    ld run (ld u, ld share, ld bias)
    {
        ld y;
        if (! primed)
            y = refCurve (u, share);
        else if (std::fabs (u - prev) > 1e-6L)
            y = (refIntegral (u, share) - refIntegral (prev, share)) / (u - prev);
        else
            y = refCurve ((u + prev) / 2.0L, share);
        primed = true;
        prev = u;
        return y - refCurve (bias, share);
    }
};

ld dbToGain (ld db) { return std::pow (10.0L, db / 20.0L); }

double preampOut (const AmpEngine& e, int channel) { return e.chain.powerAmpPrev[channel]; }

// ---------------------------------------------------------------------------------------

TEST (PreampChain, AllSmoothedValuesAdvanceBeforeAnyIsRead)
{
    AmpEngine e;
    makeTransparent (e);
    setSmoothed (e, SmoothedIndex::clipShare, 1.0); // hard clip: the first sample passes u itself
    e.smoothedParam (SmoothedIndex::inputGain).target = 3.0;
    e.smoothedParam (SmoothedIndex::outputGain).target = 2.0;
    const ld c = e.smoothingCoeff;
    ASSERT_GT (c, 0.0);

    double l = 0.1, r = -0.2;
    e.processSample (l, r);

    const ld inputGain = 1.0L + 2.0L * c;
    const ld outputGain = 1.0L + 1.0L * c;
    EXPECT_NEAR (preampOut (e, 0), static_cast<double> (0.1L * inputGain), 1e-16);
    EXPECT_NEAR (preampOut (e, 1), static_cast<double> (-0.2L * inputGain), 1e-16);
    // First power-amp sample: tanh of its input, bias 0.
    EXPECT_NEAR (l, static_cast<double> (outputGain * std::tanh (0.1L * inputGain)), 1e-16);
    EXPECT_NEAR (r, static_cast<double> (outputGain * std::tanh (-0.2L * inputGain)), 1e-16);
    EXPECT_NEAR (e.smoothedParam (SmoothedIndex::inputGain).current, static_cast<double> (inputGain), 1e-16);
}

TEST (PreampChain, StageGainsFollowTheTilt)
{
    struct Case
    {
        double count;
        double tilt;
        std::vector<double> offsetsDb; // relative to stageBaseDb, per full stage
    };
    const Case cases[] {
        { 3.0, 1.0, { -12.0, 0.0, 12.0 } },
        { 3.0, -0.5, { 6.0, 0.0, -6.0 } },
        { 4.0, 0.0, { 0.0, 0.0, 0.0, 0.0 } },
        { 4.0, 1.0, { -12.0, -4.0, 4.0, 12.0 } },
        { 2.5, 1.0, { -12.0, 4.0 } }, // span 24 dB over 1.5 stages: 16 dB per stage
        { 1.0001, 1.0, { 0.0 } },     // too few stages to tilt
        { 1.0, -1.0, { 0.0 } },
        { 2.0, 3.0, { -12.0, 12.0 } }, // tilt limited to 1
    };

    for (const auto& tc : cases)
    {
        AmpEngine e;
        makeTransparent (e);
        const double baseDb = -3.0;
        setSmoothed (e, SmoothedIndex::stageCount, tc.count);
        setSmoothed (e, SmoothedIndex::stageTilt, tc.tilt);
        setSmoothed (e, SmoothedIndex::stageBaseDb, baseDb);
        setSmoothed (e, SmoothedIndex::clipShare, 1.0); // first sample of a hard clip is linear

        const double x = 1e-3;
        double l = x, r = x;
        e.processSample (l, r);

        // Stage k's curve memory holds its input times its gain; its input is the
        // previous stage's memory (the first sample of a hard clip passes u unchanged).
        ld in = x;
        for (std::size_t k = 0; k < tc.offsetsDb.size(); ++k)
        {
            const ld u = e.chain.stages[k].adaaPrev[0];
            const double gainDb = static_cast<double> (20.0L * std::log10 (u / in));
            EXPECT_NEAR (gainDb, baseDb + tc.offsetsDb[k], 1e-12) << "count " << tc.count << " tilt " << tc.tilt << " stage " << k;
            in = u;
        }
    }
}

TEST (PreampChain, FractionalStageAtTwoAndAHalfStages)
{
    // Two full stages with G, then the fractional stage on index 2 with gain G^0.5 and
    // output 0.5 dry + 0.5 wet, dry = 0.75 x + 0.25 previous x.
    AmpEngine e;
    makeTransparent (e);
    const double baseDb = 6.0, share = 0.5, bias = 0.1;
    setSmoothed (e, SmoothedIndex::stageCount, 2.5);
    setSmoothed (e, SmoothedIndex::stageBaseDb, baseDb);
    setSmoothed (e, SmoothedIndex::clipShare, share);
    setSmoothed (e, SmoothedIndex::stageBias, bias);

    const double inL[] { 0.05, -0.1, 0.08, 0.3, 0.3, -0.02 };
    const double inR[] { -0.2, 0.0, 0.25, 0.1, -0.4, 0.6 };
    const ld g = dbToGain (baseDb);

    RefStage ref[2][3];
    for (std::size_t i = 0; i < std::size (inL); ++i)
    {
        double l = inL[i], r = inR[i];
        e.processSample (l, r);

        for (int c = 0; c < 2; ++c)
        {
            RefStage* st = ref[c];
            ld v = c == 0 ? inL[i] : inR[i];
            v = st[0].run (v * g + bias, share, bias);
            v = st[1].run (v * g + bias, share, bias);
            const ld dry = 0.75L * v + 0.25L * st[2].prevDry;
            st[2].prevDry = v;
            const ld wet = st[2].run (v * std::sqrt (g) + bias, share, bias);
            const ld out = 0.5L * dry + 0.5L * wet;

            const auto& stage2 = e.chain.stages[2];
            EXPECT_NEAR (preampOut (e, c), static_cast<double> (out), 1e-13) << "sample " << i << " channel " << c;
            EXPECT_NEAR (stage2.prevDry[c], static_cast<double> (v), 1e-13);
            EXPECT_NEAR (stage2.adaaPrev[c], static_cast<double> (v * std::sqrt (g) + bias), 1e-13);
        }
        // The stage after the fractional one does not run.
        EXPECT_FALSE (e.chain.stages[3].adaaPrimed[0]);
        EXPECT_FALSE (e.chain.stages[3].adaaPrimed[1]);
    }
}

TEST (PreampChain, FractionalStageWithShareZeroPassesItsInputExactly)
{
    // Three whole stages: the fourth runs as the fractional stage with share 0, its output
    // is its input bit for bit, and its memory and previous dry input follow the signal.
    AmpEngine e;
    makeTransparent (e);
    setSmoothed (e, SmoothedIndex::stageCount, 3.0);
    setSmoothed (e, SmoothedIndex::stageBaseDb, 14.0);
    setSmoothed (e, SmoothedIndex::stageTilt, 0.4);
    setSmoothed (e, SmoothedIndex::clipShare, 0.3);
    setSmoothed (e, SmoothedIndex::stageBias, 0.2);

    const auto noise = test::makeNoise (0.5, 11, 2000);
    for (double x : noise)
    {
        double l = x, r = -x;
        e.processSample (l, r);
        for (int c = 0; c < 2; ++c)
        {
            const auto& stage3 = e.chain.stages[3];
            ASSERT_EQ (preampOut (e, c), stage3.prevDry[c]);
            ASSERT_TRUE (stage3.adaaPrimed[c]);
            ASSERT_EQ (stage3.adaaPrev[c], stage3.prevDry[c] * 1.0 + 0.2);
        }
    }
}

TEST (PreampChain, FourStagesRunNoFractionalStage)
{
    AmpEngine e;
    makeTransparent (e);
    setSmoothed (e, SmoothedIndex::stageCount, 4.0);
    setSmoothed (e, SmoothedIndex::stageBaseDb, 12.0);
    for (double x : test::makeNoise (0.3, 5, 64))
    {
        double l = x, r = x;
        e.processSample (l, r);
    }
    for (int c = 0; c < 2; ++c)
        for (const auto& st : e.chain.stages)
        {
            EXPECT_TRUE (st.adaaPrimed[c]);
            EXPECT_EQ (st.prevDry[c], 0.0); // never used as the fractional stage
        }
}

TEST (PreampChain, CompressorAtOrBelowThresholdGivesExactlyTheMakeUp)
{
    AmpEngine e;
    makeTransparent (e);
    setSmoothed (e, SmoothedIndex::clipShare, 1.0);
    e.compMakeupDb = 5.979400086720376; // threshold -24 dB at 2:1
    e.settings.compThresholdDb = 0.0;    // the level stays below it
    const double x = 0.01;
    double l = x, r = x;
    e.processSample (l, r);
    EXPECT_EQ (e.chain.stages[0].adaaPrev[0], x * std::pow (10.0, 0.05 * 5.979400086720376));
}

TEST (PreampChain, CompressorAboveThresholdReducesByTheRatio)
{
    AmpEngine e;
    makeTransparent (e);
    setSmoothed (e, SmoothedIndex::clipShare, 1.0);
    e.settings.compThresholdDb = -40.0;
    e.settings.compRatio = 4.0;
    e.compMakeupDb = 2.0;
    const ld attack = e.compAttackCoeff, release = e.compReleaseCoeff;
    ASSERT_GT (attack, 0.0);
    ASSERT_GT (release, 0.0);

    // Linked detector: the louder channel drives both; a level equal to the envelope
    // takes the release.
    const double inL[] { 0.3, -0.5, 0.2, 0.2 };
    const double inR[] { 0.1, 0.1, -0.6, 0.0 };
    ld env = 0;
    for (std::size_t i = 0; i < std::size (inL); ++i)
    {
        double l = inL[i], r = inR[i];
        e.processSample (l, r);
        const ld d = std::max (std::fabs (static_cast<ld> (inL[i])), std::fabs (static_cast<ld> (inR[i])));
        env += (d - env) * (d > env ? attack : release);
        const ld over = 20.0L * std::log10 (env + 1e-9L) + 40.0L;
        const ld gainDb = (over > 0 ? -(0.75L) * over : 0.0L) + 2.0L;
        const ld g = dbToGain (gainDb);
        EXPECT_NEAR (e.compEnvelope, static_cast<double> (env), 1e-15);
        // Stage 0 at 0 dB without bias: its memory is the compressed input.
        EXPECT_NEAR (e.chain.stages[0].adaaPrev[0], static_cast<double> (inL[i] * g), 1e-14) << i;
        EXPECT_NEAR (e.chain.stages[0].adaaPrev[1], static_cast<double> (inR[i] * g), 1e-14) << i;
    }
}

TEST (PreampChain, InputShapingPassesEverySectionAndTheBoost)
{
    // Each section gets a recognisable response; the output before the first stage is
    // their product. (Their order is checked bit for bit against the reference below.)
    AmpEngine e;
    makeTransparent (e);
    setSmoothed (e, SmoothedIndex::clipShare, 1.0);
    setSmoothed (e, SmoothedIndex::boostGain, 2.0);
    auto& ch = e.coefficients;
    ch.tiltB.setTarget ({ 0.0, 0.5, 0.0 }, 0);
    ch.tiltA.setTarget ({ 0.0, 0.5, 0.0 }, 0);
    ch.tight1.setTarget ({ 0.0, 0.5, 0.0 }, 0);
    ch.tight2.setTarget ({ -0.5, 1.0, 0.0 }, 0); // a pole: y[n] = x[n] + 0.5 y[n-1]
    ch.midHump.setTarget ({ 0.0, 0.0, 1.0, 0.0, 0.0 }, 0);
    ch.bright.setTarget ({ 0.0, 1.0, 1.0 }, 0); // y[n] = x[n] + x[n-1]
    const double in[] { 0.1, 0.05, -0.02 };
    ld tight2Prev = 0, brightPrev = 0;
    for (double x : in)
    {
        double l = x, r = 0.0;
        e.processSample (l, r);
        const ld afterTight1 = static_cast<ld> (x) * 0.5L * 0.5L * 2.0L * 0.5L;
        const ld afterTight2 = afterTight1 + 0.5L * tight2Prev;
        tight2Prev = afterTight2;
        const ld afterBright = afterTight2 + brightPrev;
        brightPrev = afterTight2;
        EXPECT_NEAR (e.chain.stages[0].adaaPrev[0], static_cast<double> (afterBright), 1e-17);
    }
}

TEST (PreampChain, SagFromThePreviousSampleScalesThePreampInputByItsSquareRoot)
{
    AmpEngine e;
    makeTransparent (e);
    setSmoothed (e, SmoothedIndex::clipShare, 1.0);
    e.sagGain = 0.64; // as a previous sample's power amp would have left it
    double l = 0.2, r = 0.2;
    e.processSample (l, r);
    EXPECT_EQ (e.chain.stages[0].adaaPrev[0], 0.2 * 0.8);
}

TEST (PreampChain, StageCountGlidingAcrossWholeNumbersHasNoJump)
{
    // As the count glides from 1 to 4 the fractional stage turns into a full stage with
    // the same gain and state: a slow sine through the preamp stays smooth.
    AmpEngine e;
    makeTransparent (e);
    setSmoothed (e, SmoothedIndex::stageBaseDb, 4.0);
    setSmoothed (e, SmoothedIndex::clipShare, 0.2);
    setSmoothed (e, SmoothedIndex::stageBias, 0.15);
    e.smoothedParam (SmoothedIndex::stageCount).current = 1.0;
    e.smoothedParam (SmoothedIndex::stageCount).target = 4.0;

    const double fs = 48000.0;
    const auto sine = test::makeSine (50.0, 0.2, fs, 48000);
    double prev = 0.0;
    double maxStep = 0.0;
    bool crossed[3] {};
    for (std::size_t i = 0; i < sine.size(); ++i)
    {
        double l = sine[i], r = sine[i];
        e.processSample (l, r);
        const double y = preampOut (e, 0);
        if (i > 0)
            maxStep = std::max (maxStep, std::fabs (y - prev));
        prev = y;
        const double m = e.smoothedParam (SmoothedIndex::stageCount).current;
        for (int k = 0; k < 3; ++k)
            crossed[k] = crossed[k] || m >= 2.0 + k;
    }
    EXPECT_TRUE (crossed[0] && crossed[1]);
    // A 50 Hz sine of 0.2 through at most about +16 dB and the curve moves by well under
    // 0.02 per sample; switching a stage in or out at once would jump by far more.
    EXPECT_LT (maxStep, 0.02);
}

TEST (PreampChain, SectionsOfAStageThatDoesNotRunKeepTheirRamp)
{
    // Gain 3 to Gain 4: two stages either way, new stage filter corners. Stages 0 and 1
    // run full, stage 2 as the fractional stage, stage 3 not at all.
    AmpModel model;
    test::prepareSettled (model, 48000.0, test::withGain (3.0));
    ASSERT_EQ (model.engine.settings.stageCount, 2.0);
    model.setParameters (test::withGain (4.0));
    ASSERT_EQ (model.engine.settings.stageCount, 2.0);
    const int n = model.engine.rampSamples;
    ASSERT_GT (n, 0);
    ASSERT_EQ (model.engine.coefficients.stages[3].couplingHighPass.rampRemaining, n);

    for (int i = 0; i < n; ++i)
    {
        double l = 0.01, r = 0.01;
        model.engine.processSample (l, r);
    }
    const auto& ch = model.engine.coefficients;
    for (int k = 0; k < 3; ++k)
    {
        const auto& st = ch.stages[static_cast<std::size_t> (k)];
        EXPECT_EQ (st.couplingHighPass.rampRemaining, 0) << k;
        EXPECT_EQ (st.couplingHighPass.coeffs.a1, st.couplingHighPass.target.a1) << k;
        EXPECT_EQ (st.interstageLowPass.rampRemaining, 0) << k;
    }
    EXPECT_EQ (ch.stages[3].couplingHighPass.rampRemaining, n);
    EXPECT_EQ (ch.stages[3].interstageLowPass.rampRemaining, n);
    // Every section outside the stages runs on every sample.
    EXPECT_EQ (ch.tight1.rampRemaining, 0);
    EXPECT_EQ (ch.midHump.rampRemaining, 0);
    EXPECT_EQ (ch.outputLowPass1.rampRemaining, 0);
}

TEST (PreampChain, MatchesTheReferenceBitForBitWhileTheStageCountGlides)
{
    // Stage count, tilt, share and bias all moving at once, compressor active, real
    // filters of a program: the double-precision reference agrees exactly (within 1e-6 on
    // the float output where the chain runs its own elementary functions).
    AmpModel model;
    test::prepareSettled (model, 48000.0, test::withGain (6.0));
    AmpEngine& e = model.engine;
    e.settings.compThresholdDb = -30.0;
    e.compMakeupDb = 3.0;
    e.smoothedParam (SmoothedIndex::stageCount).target = 1.2;
    e.smoothedParam (SmoothedIndex::stageTilt).target = 0.7;
    e.smoothedParam (SmoothedIndex::clipShare).target = 0.9;
    e.smoothedParam (SmoothedIndex::stageBias).target = 0.6;

    test::ReferenceChain<double> ref (e);
    const auto in = test::makePluckedGuitar (0.5, 48000.0, 9600);
    const auto noise = test::makeNoise (0.2, 3, in.size());
    for (std::size_t i = 0; i < in.size(); ++i)
    {
        double l = in[i], r = noise[i];
        double rl = l, rr = r;
        e.processSample (l, r);
        ref.process (rl, rr);
        ASSERT_TRUE (test::chainAgrees (l, rl)) << i;
        ASSERT_TRUE (test::chainAgrees (r, rr)) << i;
    }
}

} // namespace
} // namespace ondrelix
