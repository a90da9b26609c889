// The chain that ships (AmpEngine::processSample, with the work it carries over from sample
// to sample and, in the fast build, its own vectorised elementary functions) against
// ReferenceChain, a straight-line evaluation that recomputes everything with the C math
// library, in lock step over long renders whose settings move on every block. Where both
// run the C math library (ONDRELIX_EXACT_MATH) every output bit must agree; otherwise the
// float samples that the host receives must agree within 1e-6.

#include "AllocationTrap.h"
#include "AmpEngine.h"
#include "AmpModel.h"
#include "ChainTestSupport.h"
#include "EngineProbe.h"
#include "OfflineRender.h"
#include "ReferenceChain.h"
#include "SameBits.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#if defined(__SSE__) || defined(_M_X64)
    #include <xmmintrin.h>
    #define ONDRELIX_TEST_HAS_MXCSR 1
#endif

#ifndef ONDRELIX_EXACT_MATH
    #error "the model library states which elementary functions it was built with"
#endif

namespace ondrelix
{
namespace
{

constexpr double floatTolerance = 1e-6;


// Flush-to-zero and denormals-are-zero, as in the audio callback, for one scope.
class FlushDenormals
{
public:
    FlushDenormals()
    {
#if ONDRELIX_TEST_HAS_MXCSR
        saved = _mm_getcsr();
        _mm_setcsr (saved | 0x8040u);
#endif
    }
    ~FlushDenormals()
    {
#if ONDRELIX_TEST_HAS_MXCSR
        _mm_setcsr (saved);
#endif
    }
    FlushDenormals (const FlushDenormals&) = delete;
    FlushDenormals& operator= (const FlushDenormals&) = delete;

private:
    unsigned int saved = 0;
};

std::vector<double> concat (std::initializer_list<std::vector<double>> parts)
{
    std::vector<double> out;
    for (const auto& p : parts)
        out.insert (out.end(), p.begin(), p.end());
    return out;
}

std::vector<double> scaled (std::vector<double> v, double g)
{
    for (double& x : v)
        x *= g;
    return v;
}

std::vector<double> constant (double value, std::size_t frames) { return std::vector<double> (frames, value); }

std::vector<double> impulses (double amplitude, std::size_t spacing, std::size_t frames)
{
    std::vector<double> v (frames, 0.0);
    for (std::size_t i = spacing / 2; i < frames; i += spacing)
        v[i] = (i / spacing) % 2 == 0 ? amplitude : -amplitude;
    return v;
}

// A programme of about 2.6 s at 48 kHz that visits every branch of the curves: plucked
// notes, loud noise, a low sine, digital silence after signal (long decaying tails whose
// steps fall under the curves' 1e-6 midpoint limit), noise at -120 dBFS, impulses, a DC
// step, a near-full-scale square. The right channel differs from the left in most places,
// is silent under a playing left in one, and equals it in another.
test::StereoDouble programme (double fs)
{
    const auto n = [fs] (double seconds) { return static_cast<std::size_t> (seconds * fs); };
    auto left = concat ({
        test::makePluckedGuitar (0.5, fs, n (0.6)),
        test::makeSilence (n (0.3)),
        test::makeNoise (0.9, 11, n (0.15)),
        test::makeSine (82.0, 0.7, fs, n (0.2)),
        test::makeSilence (n (0.25)),
        test::makeNoise (1e-6, 12, n (0.15)),
        impulses (0.8, n (0.02), n (0.15)),
        constant (0.3, n (0.1)),
        test::makeSilence (n (0.1)),
        test::makePluckedGuitar (0.9, fs, n (0.3), 3),
        constant (0.0, n (0.05)),
        scaled (test::makeSine (2.0, 1.0, fs, n (0.1)), 0.95),
    });
    auto right = concat ({
        scaled (test::makePluckedGuitar (0.5, fs, n (0.6), 7), 0.8),
        test::makeNoise (1e-5, 13, n (0.3)),
        test::makeSilence (n (0.15)),
        test::makeSine (82.0, 0.7, fs, n (0.2)),
        test::makeSilence (n (0.25)),
        test::makeNoise (1e-6, 14, n (0.15)),
        impulses (-0.5, n (0.03), n (0.15)),
        constant (-0.2, n (0.1)),
        test::makeSilence (n (0.1)),
        test::makePluckedGuitar (0.9, fs, n (0.3), 3),
        constant (0.0, n (0.05)),
        scaled (test::makeSine (3.0, 1.0, fs, n (0.1)), 0.95),
    });
    // Equal channels over the sine: both lanes take the same branches there.
    right.resize (left.size(), 0.0);
    return test::StereoDouble (std::move (left), std::move (right));
}

using Automation = std::function<void (int block, ParameterSnapshot&)>;

// Moves something on every block.
Automation sweepEverything()
{
    return [] (int b, ParameterSnapshot& s) {
        s.gainControl = std::fabs (std::fmod (0.37 * b, 20.0) - 10.0);
        s.characterShift = 3.0 * std::sin (0.05 * b);
        s.focusAmount = std::cos (0.031 * b);
        s.feelAmount = 0.5 + 0.5 * std::sin (0.07 * b);
        s.boostControlDb = b % 40 < 20 ? 0.0 : 24.0;
        s.bassControl = 5.0 + 5.0 * std::sin (0.011 * b);
        s.midControl = 5.0 + 5.0 * std::sin (0.013 * b + 1.0);
        s.trebleControl = 5.0 + 5.0 * std::sin (0.017 * b + 2.0);
        s.gateControl = b % 60 < 30 ? 6.0 : 0.0;
        s.volumeDb = -6.0 + 6.0 * std::sin (0.023 * b);
        s.inputDb = 6.0 * std::sin (0.019 * b);
    };
}

// One control jumps per block, in turn, including the two that the parameters never move.
Automation stepOneControl()
{
    return [] (int b, ParameterSnapshot& s) {
        const bool up = (b / 13) % 2 == 0;
        switch (b % 13)
        {
            case 0: s.gainControl = up ? 9.3 : 3.1; break;
            case 1: s.characterShift = up ? 2.4 : -1.8; break;
            case 2: s.focusAmount = up ? 1.0 : -0.6; break;
            case 3: s.feelAmount = up ? 1.0 : 0.2; break;
            case 4: s.boostControlDb = up ? 40.0 : 0.0; break;
            case 5: s.bassControl = up ? 10.0 : 0.0; break;
            case 6: s.midControl = up ? 0.0 : 7.0; break;
            case 7: s.trebleControl = up ? 8.0 : 1.0; break;
            case 8: s.gateControl = up ? 10.0 : 0.0; break;
            case 9: s.volumeDb = up ? 12.0 : -24.0; break;
            case 10: s.inputDb = up ? 24.0 : -12.0; break;
            case 11: s.tiltDb = up ? 6.0 : -3.0; break;
            default: s.stageTiltOffset = up ? 0.8 : -0.5; break;
        }
    };
}

// Gain crawls by a hundredth per block: the smoothed values are always moving, slowly.
Automation crawlGain()
{
    return [] (int b, ParameterSnapshot& s) { s.gainControl = std::fabs (std::fmod (0.01 * b + 6.0, 20.0) - 10.0); };
}

// Still for most blocks, so that carried-over work is reused for long stretches.
Automation rareMoves()
{
    return [] (int b, ParameterSnapshot& s) {
        if (b % 24 == 23)
            s.gainControl = s.gainControl > 5.0 ? 2.0 : 8.5;
        if (b % 36 == 35)
            s.feelAmount = s.feelAmount > 0.5 ? 0.0 : 1.0;
    };
}

struct Scenario
{
    std::string name;
    ParameterSnapshot start;
    double sampleRate;
    int blockSize;
    Automation automation;
};

ParameterSnapshot withGainFeelGate (double gain, double feel, double gate, double focus = 0.0)
{
    ParameterSnapshot s = test::withGain (gain, focus);
    s.feelAmount = feel;
    s.gateControl = gate;
    return s;
}

std::vector<Scenario> scenarios()
{
    return {
        { "Default, everything moving", defaultSnapshot, 48000.0, 512, sweepEverything() },
        { "10 5150 Feel 10 gate, one control at a time", withGainFeelGate (10.0, 1.0, 5.0), 48000.0, 480, stepOneControl() },
        { "Gain 0, gain crawling", withGainFeelGate (0.0, 0.0, 0.0), 48000.0, 256, crawlGain() },
        { "8.5 Mark IIC+, rare moves", withGainFeelGate (8.5, 0.4, 2.0), 48000.0, 512, rareMoves() },
        { "Dual Rectifier, 44.1 kHz odd blocks", withGainFeelGate (9.0, 0.8, 4.0, -1.0), 44100.0, 333, stepOneControl() },
        { "JCM800 + Screamer, 96 kHz", withGainFeelGate (7.0, 1.0, 0.0, 1.0), 96000.0, 1024, sweepEverything() },
        { "1 JC-120, gain crawling", withGainFeelGate (1.0, 0.0, 0.0), 48000.0, 64, crawlGain() },
    };
}

struct Agreement
{
    std::size_t programmeFrames = 0;
    std::size_t frames = 0; // samples compared, both channels
    double worstFloatError = 0.0;
    std::string firstMismatch;

    void compare (std::size_t frame, int channel, double shipped, double reference)
    {
        ++frames;
        const double floatError = std::fabs (static_cast<double> (static_cast<float> (shipped))
                                             - static_cast<double> (static_cast<float> (reference)));
        worstFloatError = std::max (worstFloatError, floatError);
#if ONDRELIX_EXACT_MATH
        const bool agrees = bits::same (shipped, reference);
#else
        const bool agrees = floatError <= floatTolerance && std::isfinite (shipped) == std::isfinite (reference);
#endif
        if (! agrees && firstMismatch.empty())
        {
            std::ostringstream os;
            os.precision (17);
            os << "frame " << frame << " channel " << channel << ": shipped " << shipped << ", reference " << reference;
            firstMismatch = os.str();
        }
    }
};

enum class Path
{
    frames, // AmpEngine::processSample, frame by frame
    blocks  // AmpEngine::processBlock on double samples
};

// Renders the programme block by block as the audio callback does, the reference in step.
// onBlock may touch the engine between blocks; it returns true when it did, and the
// reference then takes over the engine's whole running state anew.
Agreement renderInLockStep (const Scenario& sc, Path path, const std::function<bool (int, AmpEngine&)>& onBlock = {})
{
    const auto in = programme (sc.sampleRate);
    AmpModel model;
    ParameterSnapshot snap = sc.start;
    test::prepareLikeHost (model, sc.sampleRate, snap);
    AmpEngine& e = model.engine;
    test::ReferenceChain<double> ref (e);
    Agreement agreement;
    agreement.programmeFrames = in.frames();
    std::vector<double> blockL, blockR;

    FlushDenormals ftz;
    int block = 0;
    for (std::size_t start = 0; start < in.frames(); start += static_cast<std::size_t> (sc.blockSize), ++block)
    {
        sc.automation (block, snap);
        model.setParameters (snap);
        ref.syncCoefficients (e);
        if (onBlock && onBlock (block, e))
            ref = test::ReferenceChain<double> (e);

        const std::size_t end = std::min (in.frames(), start + static_cast<std::size_t> (sc.blockSize));
        blockL.assign (in.left.begin() + static_cast<std::ptrdiff_t> (start), in.left.begin() + static_cast<std::ptrdiff_t> (end));
        blockR.assign (in.right.begin() + static_cast<std::ptrdiff_t> (start), in.right.begin() + static_cast<std::ptrdiff_t> (end));
        if (path == Path::blocks)
            e.processBlock (blockL.data(), blockR.data(), static_cast<int> (blockL.size()));

        for (std::size_t i = start; i < end; ++i)
        {
            double l = in.left[i], r = in.right[i];
            if (path == Path::frames)
                e.processSample (l, r);
            else
            {
                l = blockL[i - start];
                r = blockR[i - start];
            }
            double rl = in.left[i], rr = in.right[i];
            ref.process (rl, rr);
            agreement.compare (i, 0, l, rl);
            agreement.compare (i, 1, r, rr);
        }
        if (! agreement.firstMismatch.empty())
            break;
    }
#if ONDRELIX_EXACT_MATH
    EXPECT_TRUE (bits::same (e.sagGain, ref.sagGainNow())) << sc.name;
    EXPECT_TRUE (bits::same (e.biasShiftGain, ref.biasShiftGainNow())) << sc.name;
#else
    EXPECT_NEAR (e.sagGain, ref.sagGainNow(), 1e-12) << sc.name;
    EXPECT_NEAR (e.biasShiftGain, ref.biasShiftGainNow(), 1e-12) << sc.name;
#endif
    return agreement;
}

const char* nameOf (Path p) { return p == Path::frames ? "processSample" : "processBlock"; }

std::string asText (double v)
{
    std::ostringstream os;
    os << v;
    return os.str();
}

TEST (FastChain, AgreesWithTheStraightforwardChainOverLongAutomatedRenders)
{
    for (Path path : { Path::frames, Path::blocks })
        for (const auto& sc : scenarios())
        {
            const Agreement a = renderInLockStep (sc, path);
            EXPECT_TRUE (a.firstMismatch.empty()) << nameOf (path) << ", " << sc.name << ": " << a.firstMismatch;
            EXPECT_EQ (a.frames, 2 * a.programmeFrames) << nameOf (path) << ", " << sc.name;
            RecordProperty (std::string (nameOf (path)) + ", " + sc.name, asText (a.worstFloatError));
        }
}

TEST (FastChain, CarriedOverWorkNeverOutlivesItsInputs)
{
    // Between blocks the engine's running state is rewritten from outside: a reset, curve
    // memories moved, the sag gain and smoothed values set by hand, a ramp restarted, the
    // stage count jumped without smoothing. Work kept from earlier samples must notice.
    const Scenario sc { "outside writes", withGainFeelGate (8.0, 1.0, 3.0), 48000.0, 400, rareMoves() };
    const auto touch = [] (int block, AmpEngine& e) {
        switch (block % 7)
        {
            case 1: e.reset(); return true;
            case 2:
                for (auto& st : e.chain.stages)
                    st.adaaPrev += 0.25;
                e.chain.powerAmpPrev[1] = -0.5;
                return true;
            case 3:
                e.sagGain = 0.7;
                e.biasShiftEnvelope = 0.0;
                e.sagEnvelope = 1.0;
                return true;
            case 4:
                e.smoothedParam (SmoothedIndex::stageCount).current = 2.5;
                e.smoothedParam (SmoothedIndex::clipShare).current = 0.9;
                e.smoothedParam (SmoothedIndex::stageBias).current = 0.6;
                e.smoothedParam (SmoothedIndex::powerAmpBias).current = 0.45;
                return true;
            case 5:
                e.settings.compThresholdDb = -40.0;
                e.settings.compRatio = 4.0;
                return true;
            case 6:
                e.smoothedParam (SmoothedIndex::stageCount).current = 4.0;
                e.smoothedParam (SmoothedIndex::stageCount).target = 4.0;
                return true;
            default: return false;
        }
    };
    for (Path path : { Path::frames, Path::blocks })
    {
        const Agreement a = renderInLockStep (sc, path, touch);
        EXPECT_TRUE (a.firstMismatch.empty()) << nameOf (path) << ": " << a.firstMismatch;
        RecordProperty (std::string (nameOf (path)) + ", worst float error", asText (a.worstFloatError));
    }
}

TEST (FastChain, CompressorAboveAndBelowItsThresholdAgrees)
{
    // The factory voicings keep the compressor's threshold at 0 dB, where it never acts;
    // here it acts on most samples, its threshold moving between blocks.
    const Scenario sc { "compressor", withGainFeelGate (6.0, 0.5, 0.0), 48000.0, 256, sweepEverything() };
    for (Path path : { Path::frames, Path::blocks })
    {
        const Agreement a = renderInLockStep (sc, path, [] (int block, AmpEngine& e) {
            e.settings.compThresholdDb = -60.0 + 7.5 * (block % 8);
            e.settings.compRatio = 1.0 + (block % 5);
            return true;
        });
        EXPECT_TRUE (a.firstMismatch.empty()) << nameOf (path) << ": " << a.firstMismatch;
    }
}

// The whole engine state that processing changes, for comparing two engines.
std::vector<double> runningState (const AmpEngine& e)
{
    std::vector<double> v { e.compEnvelope, e.sagEnvelope, e.sagGain, e.biasShiftEnvelope, e.biasShiftGain, e.gate.envelope,
                            e.gate.gain, static_cast<double> (e.gate.holdCounter), static_cast<double> (e.gate.state) };
    inspect::Fields fields;
    inspect::addStates (fields, "gate.highPassState", e.gate.highPassState);
    inspect::addStates (fields, "gate.lowPassState", e.gate.lowPassState);
    inspect::forEachSection (e.coefficients, [&fields] (const std::string& name, const auto& r)
                             {
                                 inspect::addCoeffs (fields, name + ".coeffs", r.coeffs);
                                 inspect::add (fields, name + ".rampRemaining", r.rampRemaining);
                             });
    inspect::forEachSection (e.chain, [&fields] (const std::string& name, const auto& s) { inspect::addStates (fields, name, s); });
    for (const auto& st : e.chain.stages)
    {
        inspect::add (fields, "adaaPrev", st.adaaPrev);
        inspect::add (fields, "adaaPrimed", st.adaaPrimed);
        inspect::add (fields, "prevDry", st.prevDry);
    }
    inspect::add (fields, "powerAmpPrev", e.chain.powerAmpPrev);
    inspect::add (fields, "powerAmpPrimed", e.chain.powerAmpPrimed);
    for (const auto& p : e.smoothed)
        v.push_back (p.current);
    for (const auto& f : fields)
        v.push_back (f.value);
    return v;
}

// Block and frame processing agree bit for bit in the exact build. In the default build a
// block leaves out the sections that pass their input through unchanged for its length,
// which can only change the sign of a zero; there they agree as values.
template <typename T>
bool sameResult (T a, T b)
{
#if ONDRELIX_EXACT_MATH
    return bits::same (a, b);
#else
    return a == b || (std::isnan (a) && std::isnan (b));
#endif
}

bool sameState (const std::vector<double>& a, const std::vector<double>& b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (! sameResult (a[i], b[i]))
            return false;
    return true;
}

TEST (FastChain, BlocksGiveTheResultsOfSingleFrames)
{
    // processBlock, on double or float samples, with blocks of any length (ramps and
    // settings changes falling anywhere in them), mono in or out, leaves the outputs and the
    // engine's running state as processSample frame by frame does (see sameResult).
    const double fs = 48000.0;
    const auto in = programme (fs);
    const int lengths[] { 1, 7, 240, 241, 333, 512, 2, 1024, 64 };

    for (int mode = 0; mode < 4; ++mode) // double stereo; float stereo; float mono in; float mono out
    {
        AmpModel byFrame, byBlock;
        ParameterSnapshot snap = withGainFeelGate (9.0, 0.6, 4.0);
        test::prepareLikeHost (byFrame, fs, snap);
        test::prepareLikeHost (byBlock, fs, snap);
        FlushDenormals ftz;
        const bool monoIn = mode == 2;
        const bool monoOut = mode == 3;

        std::size_t start = 0;
        for (int b = 0; start < in.frames(); ++b)
        {
            stepOneControl() (b, snap);
            byFrame.setParameters (snap);
            byBlock.setParameters (snap);
            const std::size_t n = std::min (in.frames() - start, static_cast<std::size_t> (lengths[b % 9]));

            std::vector<double> dl (in.left.begin() + static_cast<std::ptrdiff_t> (start), in.left.begin() + static_cast<std::ptrdiff_t> (start + n));
            std::vector<double> dr (in.right.begin() + static_cast<std::ptrdiff_t> (start), in.right.begin() + static_cast<std::ptrdiff_t> (start + n));
            std::vector<float> fl (dl.begin(), dl.end()), fr (dr.begin(), dr.end());
            if (mode == 0)
                byBlock.engine.processBlock (dl.data(), dr.data(), static_cast<int> (n));
            else
                byBlock.engine.processBlock (fl.data(), monoOut ? nullptr : fr.data(), ! monoIn, static_cast<int> (n));

            for (std::size_t i = 0; i < n; ++i)
            {
                double l, r;
                if (mode == 0)
                {
                    l = in.left[start + i];
                    r = in.right[start + i];
                }
                else
                {
                    l = static_cast<double> (static_cast<float> (in.left[start + i]));
                    // Without a right output there is no right input either.
                    r = monoIn || monoOut ? l : static_cast<double> (static_cast<float> (in.right[start + i]));
                }
                byFrame.engine.processSample (l, r);
                if (mode == 0)
                {
                    ASSERT_TRUE (sameResult (dl[i], l)) << "frame " << start + i;
                    ASSERT_TRUE (sameResult (dr[i], r)) << "frame " << start + i;
                }
                else
                {
                    ASSERT_TRUE (sameResult (fl[i], static_cast<float> (l))) << "mode " << mode << " frame " << start + i;
                    if (! monoOut)
                        ASSERT_TRUE (sameResult (fr[i], static_cast<float> (r))) << "mode " << mode << " frame " << start + i;
                    else
                        ASSERT_EQ (fr[i], static_cast<float> (in.right[start + i])) << "mode " << mode << " frame " << start + i;
                }
            }
            ASSERT_TRUE (sameState (runningState (byBlock.engine), runningState (byFrame.engine))) << "mode " << mode << " after block " << b;
            start += n;
        }
    }
}

TEST (FastChain, BlocksAllocateNothing)
{
    // Blocks of every kind the chain distinguishes: ramps running, the preamp's sections
    // ramping alone, everything settled, smoothed values moving or still, float and double,
    // mono in and out.
    AmpModel model;
    test::prepareLikeHost (model, 48000.0, withGainFeelGate (7.0, 0.5, 3.0));
    ParameterSnapshot s = withGainFeelGate (7.0, 0.5, 3.0);
    std::vector<double> dl (512), dr (512);
    std::vector<float> fl (512), fr (512);
    std::size_t allocations = 0;
    {
        AllocationTrap::Scope trap;
        for (int block = 0; block < 48; ++block)
        {
            if (block % 6 == 0)
                stepOneControl() (block / 6, s);
            model.setParameters (s);
            for (int i = 0; i < 512; ++i)
            {
                dl[static_cast<std::size_t> (i)] = 0.4 * std::sin (0.03 * (512 * block + i));
                dr[static_cast<std::size_t> (i)] = -dl[static_cast<std::size_t> (i)];
                fl[static_cast<std::size_t> (i)] = static_cast<float> (dl[static_cast<std::size_t> (i)]);
                fr[static_cast<std::size_t> (i)] = static_cast<float> (dr[static_cast<std::size_t> (i)]);
            }
            switch (block % 4)
            {
                case 0: model.engine.processBlock (dl.data(), dr.data(), 512); break;
                case 1: model.engine.processBlock (fl.data(), fr.data(), true, 512); break;
                case 2: model.engine.processBlock (fl.data(), fr.data(), false, 300); break;
                default: model.engine.processBlock (fl.data(), nullptr, true, 77); break;
            }
        }
        trap.disarm();
        allocations = trap.allocations();
    }
    EXPECT_EQ (allocations, 0u);
}

TEST (FastChain, SilenceAfterResetStaysExactlyZero)
{
    for (const auto& sc : scenarios())
    {
        AmpModel model;
        test::prepareLikeHost (model, sc.sampleRate, sc.start);
        FlushDenormals ftz;
        std::vector<double> l (500, 0.0), r (500, 0.0);
        for (int b = 0; b < 40; ++b)
        {
            model.engine.processBlock (l.data(), r.data(), static_cast<int> (l.size()));
            for (std::size_t i = 0; i < l.size(); ++i)
            {
                ASSERT_EQ (l[i], 0.0) << sc.name << " block " << b << " frame " << i;
                ASSERT_EQ (r[i], 0.0) << sc.name << " block " << b << " frame " << i;
            }
        }
    }
}

} // namespace
} // namespace ondrelix
