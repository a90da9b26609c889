#pragma once

// What the fuzz targets through the built module share: the module loaded once per process,
// the failure path, a block of noise through an instance, and the checks on a saved state.
// They link nothing of the plug-in: the module is loaded as a host loads it, so what is
// fuzzed is the real VST3 client and everything behind it.

#include "Vst3ModuleHost.h"
#include "Vst3StateLayout.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace ondrelix::vst3host::fuzz
{

[[noreturn]] inline void fail (const std::string& what)
{
    std::fprintf (stderr, "\n*** fuzz check failed: %s\n", what.c_str());
    std::fflush (stderr);
    std::abort();
}

// The message is built only when the check fails.
#define ONDRELIX_VST3_FUZZ_CHECK(condition, message)   \
    do                                                 \
    {                                                  \
        if (! (condition))                             \
            ::ondrelix::vst3host::fuzz::fail (message); \
    } while (false)

/** The factory of the module named by ONDRELIX_VST3_MODULE, or else of the one this target
    was built beside, loaded on the first call (each target's LLVMFuzzerInitialize, so that
    libFuzzer sees the module's coverage counters from the start) and exited at exit. */
inline IPluginFactory& factory()
{
    static const LoadedModule& loaded = []() -> const LoadedModule&
    {
        static LoadedModule module;
        const char* fromEnvironment = std::getenv ("ONDRELIX_VST3_MODULE");
        std::string error;

        if (! module.load (fromEnvironment != nullptr ? fromEnvironment : ONDRELIX_VST3_BINARY, error))
            fail ("the module does not load: " + error);

        return module;
    }();

    return *loaded.factory;
}

/** Whether every sample the call produced is finite and within +-16. */
inline bool outputSound (const StereoBlock& block, int32 frames)
{
    for (const auto& channel : block.output)
        for (int32 i = 0; i < frames; ++i)
            if (! (std::abs (channel[(std::size_t) i]) <= 16.0f))
                return false;

    return true;
}

inline void fillNoise (StereoBlock& block, std::uint32_t seed)
{
    block.fillInput ([&seed] (int, int64)
    {
        seed = seed * 1664525u + 1013904223u;
        return (float) (seed >> 8) / 8388608.0f - 1.0f;
    });
}

/** A component state as the plug-in saves it: a processor block with its magic, its length
    and a closing zero, then a trailer holding the private tree in its one valid form. */
inline void checkSavedState (const Bytes& state)
{
    ONDRELIX_VST3_FUZZ_CHECK (state.size() > trailerTail + 8 + 29 + 9 && sizeField (state) == 29,
                              "saved state of " + std::to_string (state.size()) + " bytes without a 29-byte private tree");
    const auto tree = Bytes (state.end() - (std::ptrdiff_t) (trailerTail + 29), state.end() - (std::ptrdiff_t) trailerTail);
    ONDRELIX_VST3_FUZZ_CHECK (tree == bypassTree (true) || tree == bypassTree (false), "saved private tree in another form");
    ONDRELIX_VST3_FUZZ_CHECK (std::string (state.end() - 15, state.end()) == magic, "saved state without the magic at its end");

    const auto part = processorPartOf (state);
    ONDRELIX_VST3_FUZZ_CHECK (std::all_of (state.begin() + (std::ptrdiff_t) part.size(), state.begin() + (std::ptrdiff_t) part.size() + 8,
                                           [] (std::uint8_t b) { return b == 0; }),
                              "saved trailer does not open with eight zero bytes");
    ONDRELIX_VST3_FUZZ_CHECK (part.size() > 9 && std::string (part.begin(), part.begin() + 4) == "VC2!" && part.back() == 0,
                              "saved processor block without its magic or closing zero");
    const auto length = std::uint32_t (part[4]) | (std::uint32_t (part[5]) << 8) | (std::uint32_t (part[6]) << 16) | (std::uint32_t (part[7]) << 24);
    ONDRELIX_VST3_FUZZ_CHECK (length == part.size() - 9, "saved processor block whose length field is not its size minus 9");
}

} // namespace ondrelix::vst3host::fuzz
