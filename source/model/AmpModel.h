#pragma once

// The control layer: the plug-in's parameter snapshot turned into engine settings along
// the gain path, and the engine that plays them.

#include "AmpEngine.h"
#include "ParameterSnapshot.h"

#include <array>

namespace ondrelix
{

// Effective control value at 0 and at 10 at one tone position (at 5 it is always 5).
struct ToneCurvePoint
{
    double atZero;
    double atTen;
};

using ToneCurve = std::array<ToneCurvePoint, 5>;

extern const std::array<double, 5> toneCurvePositions;
extern const ToneCurve bassCurve;
extern const ToneCurve midCurve;
extern const ToneCurve trebleCurve;

// A tone control mapped through one curve, on segment `segment` of toneCurvePositions
// with weight `weight` inside it.
double toneCurveAt (const ToneCurve& curve, int segment, double weight, double control) noexcept;

// The control layer: turns a parameter snapshot into engine settings and hands changed
// settings to the engine. Owns the engine.
class AmpModel
{
public:
    // Prepares the engine at 44100 Hz and applies the Default snapshot.
    AmpModel();

    // Message thread, on activation: everything that depends on the sample rate, then
    // `snapshot` applied as a change made while inactive, then the running state cleared.
    void prepare (double sampleRate, const ParameterSnapshot& snapshot);

    // Audio thread (and construction/preparation): applies a snapshot; does nothing when
    // it equals the last one applied.
    void setParameters (const ParameterSnapshot& snapshot) noexcept;

    ParameterSnapshot lastSnapshot = defaultSnapshot;
    bool applied = false;
    AmpEngine engine;
};

} // namespace ondrelix
