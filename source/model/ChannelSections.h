#pragma once

// The chain's filter sections, listed once. Each has one coefficient ramp, which serves
// both channels (ChainCoefficients), and the running state of both channels side by side
// (ChainState). Their members, the reset, the check that the state is finite, the
// chain's stepping and the test probes all follow from these lists, so a section added
// here is stored, cleared, checked, stepped and inspected without a second edit; only its
// design and its place in the chain are written by hand.
//
// Each entry is X (name, stepsEveryFrame). A section that does not step on every frame
// runs only while its preamp stage runs (the first stage's share of the tone stack only
// while there is a first stage), so a ramp pending there may outlast the others.

#include "ChannelPair.h"
#include "FilterSections.h"
#include "StageCascade.h"

#define ONDRELIX_FIRST_ORDER_SECTIONS(X) \
    X (tiltA, true)                      \
    X (tiltB, true)                      \
    X (tight1, true)                     \
    X (tight2, true)                     \
    X (bright, true)                     \
    X (presence, true)                   \
    X (dcBlocker, true)                  \
    X (highLift, true)                   \
    X (outputOnePole, true)

#define ONDRELIX_BIQUAD_SECTIONS(X) \
    X (midHump, true)               \
    X (preBass, false)              \
    X (preMid, false)               \
    X (preTreble, false)            \
    X (postBass, true)              \
    X (postMid, true)               \
    X (postTreble, true)            \
    X (lowResonance, true)          \
    X (outputLowPass1, true)        \
    X (outputLowPass2, true)

// The two first-order sections of every preamp stage, which step only while it runs.
#define ONDRELIX_STAGE_SECTIONS(X) \
    X (couplingHighPass, false)    \
    X (interstageLowPass, false)

#include <array>
#include <cstddef>

namespace ondrelix
{

// What a coefficient update designs: one ramp per section, for both channels.
struct StageCoefficients
{
#define ONDRELIX_DECLARE_SECTION(name, everyFrame) FirstOrderRamp name;
    ONDRELIX_STAGE_SECTIONS (ONDRELIX_DECLARE_SECTION)
#undef ONDRELIX_DECLARE_SECTION
};

struct ChainCoefficients
{
    using FirstOrderSection = FirstOrderRamp;
    using BiquadSection = BiquadRamp;

#define ONDRELIX_DECLARE_SECTION(name, everyFrame) FirstOrderRamp name;
    ONDRELIX_FIRST_ORDER_SECTIONS (ONDRELIX_DECLARE_SECTION)
#undef ONDRELIX_DECLARE_SECTION
#define ONDRELIX_DECLARE_SECTION(name, everyFrame) BiquadRamp name;
    ONDRELIX_BIQUAD_SECTIONS (ONDRELIX_DECLARE_SECTION)
#undef ONDRELIX_DECLARE_SECTION
    std::array<StageCoefficients, numStages> stages;
};

// What the chain remembers from frame to frame, both channels side by side (lane 0 left,
// lane 1 right): one preamp stage's filters and curve memory, ...
struct StageState
{
#define ONDRELIX_DECLARE_SECTION(name, everyFrame) FirstOrderStateOf<Pair> name;
    ONDRELIX_STAGE_SECTIONS (ONDRELIX_DECLARE_SECTION)
#undef ONDRELIX_DECLARE_SECTION
    Pair adaaPrev {};           // the curve's previous input, read only once primed
    bool adaaPrimed[2] {};
    Pair prevDry {};            // previous dry input while the stage serves as the fractional stage
};

// ... and the whole chain's: its filter sections, four stages and the power amp's curve.
struct ChainState
{
    using FirstOrderSection = FirstOrderStateOf<Pair>;
    using BiquadSection = BiquadStateOf<Pair>;

#define ONDRELIX_DECLARE_SECTION(name, everyFrame) FirstOrderStateOf<Pair> name;
    ONDRELIX_FIRST_ORDER_SECTIONS (ONDRELIX_DECLARE_SECTION)
#undef ONDRELIX_DECLARE_SECTION
#define ONDRELIX_DECLARE_SECTION(name, everyFrame) BiquadStateOf<Pair> name;
    ONDRELIX_BIQUAD_SECTIONS (ONDRELIX_DECLARE_SECTION)
#undef ONDRELIX_DECLARE_SECTION
    std::array<StageState, numStages> stages;
    Pair powerAmpPrev {};
    bool powerAmpPrimed[2] {};
};

// Calls fn (name, section) for each section outside the stages, in the order of the lists;
// Sections is ChainCoefficients or ChainState, const or not.
template <typename Sections, typename Fn>
void forEachSection (Sections& sections, Fn&& fn)
{
#define ONDRELIX_VISIT_SECTION(name, everyFrame) fn (#name, sections.name);
    ONDRELIX_FIRST_ORDER_SECTIONS (ONDRELIX_VISIT_SECTION)
    ONDRELIX_BIQUAD_SECTIONS (ONDRELIX_VISIT_SECTION)
#undef ONDRELIX_VISIT_SECTION
}

// Calls fn (stage, name, section) for each section of each stage, stage by stage.
template <typename Sections, typename Fn>
void forEachStageSection (Sections& sections, Fn&& fn)
{
    for (int k = 0; k < numStages; ++k)
    {
#define ONDRELIX_VISIT_SECTION(name, everyFrame) fn (k, #name, sections.stages[static_cast<std::size_t> (k)].name);
        ONDRELIX_STAGE_SECTIONS (ONDRELIX_VISIT_SECTION)
#undef ONDRELIX_VISIT_SECTION
    }
}

} // namespace ondrelix
