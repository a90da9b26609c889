// libFuzzer target: arbitrary bytes as a saved state, through the built module's VST3 client.
//
// The first byte chooses the host's stream: bit 0 whether it offers ISizeableStream, the rest
// the most bytes one read returns (0: all that are asked). The remaining bytes go to a fresh
// instance's IComponent::setState, then to the controller's setComponentState and setState.
// After each call the instance must
//   - have left its state byte for byte as it was when setState refused the block,
//   - save a well-formed state, which a fresh instance loads back to the same bytes,
//   - process a block of noise to finite output within +-16.

#include "Vst3FuzzSupport.h"

using namespace ondrelix::vst3host;
using namespace ondrelix::vst3host::fuzz;

namespace
{

void checkProcesses (Instance& instance, std::uint32_t seed, const char* after)
{
    ONDRELIX_VST3_FUZZ_CHECK (instance.start (48000.0, 128), std::string ("processing does not start after ") + after);
    StereoBlock block (128);
    fillNoise (block, seed);
    const auto result = instance.processor->process (block.reset (128));
    ONDRELIX_VST3_FUZZ_CHECK (result == kResultTrue && outputSound (block, 128),
                              std::string ("a block of noise is refused or comes out non-finite or beyond +-16 after ") + after);
    instance.stop();
}

void checkSavedAndReloads (const Bytes& saved, const char* after)
{
    checkSavedState (saved);
    Instance again (factory());
    ONDRELIX_VST3_FUZZ_CHECK (again.setState (saved) == kResultTrue && again.state() == saved,
                              std::string ("the state saved after ") + after + " does not load back to the same bytes");
}

} // namespace

extern "C" int LLVMFuzzerInitialize (int*, char***)
{
    (void) factory();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;

    const bool sizeable = (data[0] & 1) != 0;
    const auto maxBytesPerRead = (int32) (data[0] >> 1);
    const Bytes bytes (data + 1, data + size);

    Instance instance (factory());
    ONDRELIX_VST3_FUZZ_CHECK (instance.valid(), "no instance");
    const auto before = instance.state();

    const auto result = instance.setState (bytes, sizeable, maxBytesPerRead);
    const auto after = instance.state();

    if (result != kResultTrue)
        ONDRELIX_VST3_FUZZ_CHECK (after == before, "setState refused the block but the state changed");

    checkSavedAndReloads (after, "setState");
    checkProcesses (instance, 1u, "setState");

    MemoryStream stream (bytes);
    stream.sizeable = sizeable;
    stream.maxBytesPerRead = maxBytesPerRead;
    instance.controller->setComponentState (&stream);
    ONDRELIX_VST3_FUZZ_CHECK (instance.state() == after, "the controller's setComponentState changed the component's state");
    checkProcesses (instance, 2u, "the controller's setComponentState");

    stream.position = 0;
    instance.controller->setState (&stream);
    ONDRELIX_VST3_FUZZ_CHECK (instance.state() == after, "the controller's setState changed the component's state");
    checkProcesses (instance, 3u, "the controller's setState");
    return 0;
}
