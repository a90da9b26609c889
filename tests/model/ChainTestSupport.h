#pragma once

// Shared fixtures of the chain and control-layer suites: the factory programs' snapshots,
// snapshots with every control at an end of its range, and an engine whose filters and
// scalars are made transparent so that single steps of the chain can be computed by hand.

#include "AmpEngine.h"
#include "ParameterSnapshot.h"
#include "PluginFacts.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace ondrelix::test
{

struct NamedSnapshot
{
    std::string name;
    ParameterSnapshot snapshot;
};

inline ParameterSnapshot withGain (double gain, double focus = 0.0)
{
    ParameterSnapshot s = defaultSnapshot;
    s.gainControl = gain;
    s.focusAmount = focus;
    return s;
}

// The twelve factory programs as the snapshot holds them (Focus as a fraction of full scale).
inline std::vector<NamedSnapshot> factoryProgramSnapshots()
{
    std::vector<NamedSnapshot> list;

    for (const auto& row : facts::programTable)
        list.push_back ({ row.name, withGain (row.gain, row.focus / 100.0) });

    return list;
}

// Each control at each end of its range (in the units of the snapshot), the rest at the
// defaults; then all controls at their hottest and at their coldest together.
inline std::vector<NamedSnapshot> controlEndSnapshots()
{
    struct Range
    {
        const char* name;
        double ParameterSnapshot::*slot;
        double low;
        double high;
    };
    const Range ranges[] {
        { "input", &ParameterSnapshot::inputDb, -24.0, 24.0 },
        { "gain", &ParameterSnapshot::gainControl, 0.0, 10.0 },
        { "character", &ParameterSnapshot::characterShift, -3.0, 3.0 },
        { "focus", &ParameterSnapshot::focusAmount, -1.0, 1.0 },
        { "boost", &ParameterSnapshot::boostControlDb, 0.0, 40.0 },
        { "feel", &ParameterSnapshot::feelAmount, 0.0, 1.0 },
        { "bass", &ParameterSnapshot::bassControl, 0.0, 10.0 },
        { "mid", &ParameterSnapshot::midControl, 0.0, 10.0 },
        { "treble", &ParameterSnapshot::trebleControl, 0.0, 10.0 },
        { "gate", &ParameterSnapshot::gateControl, 0.0, 10.0 },
        { "volume", &ParameterSnapshot::volumeDb, -24.0, 12.0 },
    };

    std::vector<NamedSnapshot> out;
    ParameterSnapshot hottest = defaultSnapshot;
    ParameterSnapshot coldest = defaultSnapshot;
    for (const auto& r : ranges)
    {
        ParameterSnapshot lo = defaultSnapshot;
        lo.*r.slot = r.low;
        out.push_back ({ std::string (r.name) + " min", lo });
        ParameterSnapshot hi = defaultSnapshot;
        hi.*r.slot = r.high;
        out.push_back ({ std::string (r.name) + " max", hi });
        hottest.*r.slot = r.high;
        coldest.*r.slot = r.low;
    }
    out.push_back ({ "all max", hottest });
    out.push_back ({ "all min", coldest });
    ParameterSnapshot hotDown = hottest;
    hotDown.focusAmount = -1.0;
    hotDown.characterShift = -3.0;
    out.push_back ({ "all max, focus and character min", hotDown });
    return out;
}

// How the chain that ships must agree with ReferenceChain<double>: bit for bit where both run
// the C math library (the ONDRELIX_EXACT_MATH build); with the chain's own elementary
// functions, within 1e-6 on the float sample that the host receives.
inline ::testing::AssertionResult chainAgrees (double shipped, double reference)
{
#if ONDRELIX_EXACT_MATH
    std::uint64_t a, b;
    std::memcpy (&a, &shipped, sizeof a);
    std::memcpy (&b, &reference, sizeof b);
    if (a == b)
        return ::testing::AssertionSuccess();
#else
    const double floatError = std::fabs (static_cast<double> (static_cast<float> (shipped)) - static_cast<double> (static_cast<float> (reference)));
    if (floatError <= 1e-6)
        return ::testing::AssertionSuccess();
#endif
    std::ostringstream os;
    os.precision (17);
    os << "shipped " << shipped << ", reference " << reference;
    return ::testing::AssertionFailure() << os.str();
}

inline FirstOrderCoeffs identityOf (const FirstOrderRamp&) { return identityFirstOrder; }
inline BiquadCoeffs identityOf (const BiquadRamp&) { return identityBiquad; }

inline void setSmoothed (AmpEngine& e, SmoothedIndex i, double value)
{
    e.smoothedParam (i).current = value;
    e.smoothedParam (i).target = value;
}

// A prepared engine with every filter section at the identity, no ramp running, unity
// gains, one tanh stage at 0 dB, no bias, sag or bias shift, a compressor that stays at
// exactly 0 dB below 0 dBFS, and the gate's gain not applied. Tests change what they need.
inline void makeTransparent (AmpEngine& e, double sampleRate = 48000.0)
{
    e.prepare (sampleRate);
    forEachSection (e.coefficients, [] (const char*, auto& s) { s.setTarget (identityOf (s), 0); });
    forEachStageSection (e.coefficients, [] (int, const char*, auto& s) { s.setTarget (identityOf (s), 0); });

    setSmoothed (e, SmoothedIndex::inputGain, 1.0);
    setSmoothed (e, SmoothedIndex::boostGain, 1.0);
    setSmoothed (e, SmoothedIndex::stageCount, 1.0);
    setSmoothed (e, SmoothedIndex::stageBaseDb, 0.0);
    setSmoothed (e, SmoothedIndex::stageTilt, 0.0);
    setSmoothed (e, SmoothedIndex::clipShare, 0.0);
    setSmoothed (e, SmoothedIndex::stageBias, 0.0);
    setSmoothed (e, SmoothedIndex::sagAmount, 0.0);
    setSmoothed (e, SmoothedIndex::powerAmpDrive, 1.0);
    setSmoothed (e, SmoothedIndex::powerAmpBias, 0.0);
    setSmoothed (e, SmoothedIndex::biasShiftAmount, 0.0);
    setSmoothed (e, SmoothedIndex::levelGain, 1.0);
    setSmoothed (e, SmoothedIndex::outputGain, 1.0);

    e.settings.compThresholdDb = 0.0;
    e.settings.compRatio = 2.0;
    e.compMakeupDb = 0.0;
    e.gateEnabled = false;
    e.reset();
}

} // namespace ondrelix::test
