#pragma once

// Test signals a host may send, generated block by block into preallocated float channels,
// and a small deterministic generator for everything a scenario decides at random. Shared
// by the realtime suites and the fuzz targets; nothing here allocates.

#include <cmath>
#include <cstdint>
#include <limits>

namespace ondrelix::hosttest
{

// xorshift64*: fast, deterministic on every platform, seedable with any non-zero value.
class Random
{
public:
    explicit Random (std::uint64_t seed) noexcept : state (seed != 0 ? seed : 0x9e3779b97f4a7c15ull) {}

    std::uint64_t next() noexcept
    {
        state ^= state >> 12;
        state ^= state << 25;
        state ^= state >> 27;
        return state * 0x2545f4914f6cdd1dull;
    }

    // 0 .. limit - 1 (limit > 0).
    int below (int limit) noexcept
    {
        return static_cast<int> (next() % static_cast<std::uint64_t> (limit));
    }

    // Uniform in [0, 1).
    double unit() noexcept
    {
        return static_cast<double> (next() >> 11) * (1.0 / 9007199254740992.0);
    }

    bool oneIn (int n) noexcept { return below (n) == 0; }

private:
    std::uint64_t state;
};

enum class SignalKind
{
    noise,     // uniform white noise at the level, full scale at level 1
    dc,        // a constant at the level
    silence,   // exact zeros
    impulses,  // one sample at the level every 1000 samples, zeros between
    sine,      // about 110 Hz at 44.1 kHz
    denormals, // subnormal floats of random sign
    faults,    // noise at the level with, every 300 samples, a NaN, an infinity or 1e30 of either sign
    count
};

inline const char* signalName (SignalKind kind) noexcept
{
    switch (kind)
    {
        case SignalKind::noise:     return "noise";
        case SignalKind::dc:        return "dc";
        case SignalKind::silence:   return "silence";
        case SignalKind::impulses:  return "impulses";
        case SignalKind::sine:      return "sine";
        case SignalKind::denormals: return "denormals";
        case SignalKind::faults:    return "faults";
        case SignalKind::count:     break;
    }

    return "?";
}

// Writes n samples of the signal; `position` counts samples across blocks so that impulses
// and the sine continue where the previous block stopped.
inline void fillSignal (SignalKind kind, float level, float* out, int n, Random& random, std::int64_t& position) noexcept
{
    constexpr double twoPi = 6.283185307179586476925286766559;
    constexpr double radiansPerSample = twoPi * 110.0 / 44100.0;

    for (int i = 0; i < n; ++i, ++position)
    {
        float value = 0.0f;

        switch (kind)
        {
            case SignalKind::noise:     value = level * static_cast<float> (2.0 * random.unit() - 1.0); break;
            case SignalKind::dc:        value = level; break;
            case SignalKind::silence:   value = 0.0f; break;
            case SignalKind::impulses:  value = position % 1000 == 0 ? level : 0.0f; break;
            case SignalKind::sine:      value = level * static_cast<float> (std::sin (radiansPerSample * static_cast<double> (position % 400000))); break;
            case SignalKind::denormals: value = (random.next() & 1u) != 0 ? 1.0e-40f : -1.0e-40f; break;
            case SignalKind::faults:
            {
                static constexpr float faults[] = { std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                                                    -std::numeric_limits<float>::infinity(), 1.0e30f, -1.0e30f };
                value = position % 300 == 0 ? faults[random.below (5)] : level * static_cast<float> (2.0 * random.unit() - 1.0);
                break;
            }
            case SignalKind::count:     break;
        }

        out[i] = value;
    }
}

} // namespace ondrelix::hosttest
