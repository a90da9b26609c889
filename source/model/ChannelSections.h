#pragma once

// The filter sections of one channel, listed once. The channel's members, its reset, the
// check that its state is finite, the block layout of the chain and the test probes all
// follow from these lists, so a section added here is stored, cleared, checked, laid out
// and inspected without a second edit; only its design and its place in the chain are
// written by hand.
//
// Each entry is X (name, stepsEveryFrame). A section that does not step on every frame
// runs only while its preamp stage runs (the first stage's share of the tone stack only
// while there is a first stage), so a ramp pending there may outlast the others.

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

#include <cstddef>
#include <vector>

namespace ondrelix
{

// One preamp stage of one channel.
struct StageState
{
#define ONDRELIX_DECLARE_SECTION(name, everyFrame) RampedFirstOrder name;
    ONDRELIX_STAGE_SECTIONS (ONDRELIX_DECLARE_SECTION)
#undef ONDRELIX_DECLARE_SECTION
    double adaaPrev = 0.0;
    bool adaaPrimed = false;
    double prevDry = 0.0; // previous dry input while the stage serves as the fractional stage
};

// One channel's running state: its filter sections, four stages, power-amp memory.
struct ChannelState
{
    ChannelState();

#define ONDRELIX_DECLARE_SECTION(name, everyFrame) RampedFirstOrder name;
    ONDRELIX_FIRST_ORDER_SECTIONS (ONDRELIX_DECLARE_SECTION)
#undef ONDRELIX_DECLARE_SECTION
#define ONDRELIX_DECLARE_SECTION(name, everyFrame) RampedBiquad name;
    ONDRELIX_BIQUAD_SECTIONS (ONDRELIX_DECLARE_SECTION)
#undef ONDRELIX_DECLARE_SECTION
    std::vector<StageState> stages; // exactly numStages, allocated by the constructor
    double powerAmpPrev = 0.0;
    bool powerAmpPrimed = false;
};

// Calls fn (name, section) for each section of a channel outside its stages, in the order
// of the lists; Channel is ChannelState, const or not.
template <typename Channel, typename Fn>
void forEachChannelSection (Channel& ch, Fn&& fn)
{
#define ONDRELIX_VISIT_SECTION(name, everyFrame) fn (#name, ch.name);
    ONDRELIX_FIRST_ORDER_SECTIONS (ONDRELIX_VISIT_SECTION)
    ONDRELIX_BIQUAD_SECTIONS (ONDRELIX_VISIT_SECTION)
#undef ONDRELIX_VISIT_SECTION
}

// Calls fn (stage, name, section) for each section of each stage, stage by stage.
template <typename Channel, typename Fn>
void forEachStageSection (Channel& ch, Fn&& fn)
{
    for (std::size_t k = 0; k < ch.stages.size(); ++k)
    {
#define ONDRELIX_VISIT_SECTION(name, everyFrame) fn (static_cast<int> (k), #name, ch.stages[k].name);
        ONDRELIX_STAGE_SECTIONS (ONDRELIX_VISIT_SECTION)
#undef ONDRELIX_VISIT_SECTION
    }
}

} // namespace ondrelix
