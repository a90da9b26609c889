#pragma once

// The per-sample chain's elementary functions on a pair of doubles, the left and the right
// channel side by side: exp, 10^x and ln cosh (the tanh curve's antiderivative), and from
// them the clipping curve's antiderivative.
//
// By default they are this file's own branch-free versions, which run both lanes in one go
// (SSE2 on x86-64, the baseline of every machine the plug-in ships to; any GCC or clang
// target works through the compilers' vector extension). Their error, measured against long
// double over dense sweeps of the ranges the chain uses, stays below one unit in the last
// place (ChainMathTest). With ONDRELIX_EXACT_MATH each lane calls the C math library
// instead, so that the chain is bit-identical to a straightforward evaluation of it;
// arithmetic on a pair rounds exactly as the same arithmetic on each lane.
//
// The reduction and the minimax coefficients of exp (also behind 10^x) are those of Sun's
// fdlibm:
//   Copyright (C) 1993 by Sun Microsystems, Inc. All rights reserved.
//   Developed at SunSoft, a Sun Microsystems, Inc. business.
//   Permission to use, copy, modify, and distribute this software is freely granted,
//   provided that this notice is preserved.

#include "ChannelPair.h"
#include "LnCoshTable.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__) || defined(_M_X64)
    #include <emmintrin.h>
    #define ONDRELIX_CHAIN_SSE2 1
#else
    #define ONDRELIX_CHAIN_SSE2 0
#endif

#ifndef ONDRELIX_EXACT_MATH
    #define ONDRELIX_EXACT_MATH 0
#endif

namespace ondrelix::chainmath
{

using ondrelix::both;
using ondrelix::Pair;
using ondrelix::pairOf;
using PairBits = std::int64_t __attribute__ ((vector_size (16)));
using PairUnsigned = std::uint64_t __attribute__ ((vector_size (16)));


// Lanes where mask is all ones take a, the others b.
inline Pair select (PairBits mask, Pair a, Pair b) noexcept
{
    return (Pair) (((PairBits) a & mask) | ((PairBits) b & ~mask));
}

namespace detail
{
// The constant pairs of the hottest code, defined in ChainMath.cpp, out of the compiler's
// sight: a pair of equal constants in view is built from a scalar with a shuffle at each
// use, where one out of sight is taken from memory by the instruction that needs it.
struct alignas (16) HotConstants
{
    PairBits magnitudeBits; // all bits but the sign
    Pair adaaMinStep;       // 1e-6, the anti-aliasing's midpoint limit
    Pair one;
    Pair half;
    Pair lnCoshTableStart;
    Pair lnCoshTableEnd;
    Pair lnCoshLastInTable; // the double below the table's end
    Pair ln2;
    PairBits lnCoshBelowKey; // the mantissa bits below a segment's key
    PairBits lnCoshFirstKey;
    Pair inverseFactorial[9]; // 1 / k!, k = 0 to 8
    // The envelopes' gains (lane 0 the sag, lane 1 the bias shift, ChainGains.h):
    Pair envelopeRate;            // a in e^(-a x): 1/4, 1
    Pair envelopeExponentScale;   // ln 10 / 2 (the sag's square root), ln 10
    Pair envelopeLargestStep;     // of a (x - x0) for the series: 1/64
    Pair envelopeLargestExponent; // of the exponent's step for the series: 1/32
};
extern const HotConstants hot;
} // namespace detail

inline Pair absolute (Pair x) noexcept
{
    return (Pair) ((PairBits) x & detail::hot.magnitudeBits);
}

// Comparisons as lane masks (0 or all ones per lane).
inline PairBits less (Pair a, Pair b) noexcept { return (PairBits) (a < b); }
inline PairBits lessEqual (Pair a, Pair b) noexcept { return (PairBits) (a <= b); }
inline PairBits greater (Pair a, Pair b) noexcept { return (PairBits) (a > b); }
inline PairBits isNumber (Pair a) noexcept { return (PairBits) (a == a); }

// The lesser and the greater of two pairs lane by lane; a NaN in x gives bound.
inline Pair atLeast (Pair x, Pair bound) noexcept
{
#if ONDRELIX_CHAIN_SSE2
    return (Pair) _mm_max_pd ((__m128d) x, (__m128d) bound);
#else
    return select ((PairBits) (x > bound), x, bound);
#endif
}

inline Pair atMost (Pair x, Pair bound) noexcept
{
#if ONDRELIX_CHAIN_SSE2
    return (Pair) _mm_min_pd ((__m128d) x, (__m128d) bound);
#else
    return select ((PairBits) (x < bound), x, bound);
#endif
}

// A lane mask as two bits: 1 for the left lane, 2 for the right.
inline int laneBits (PairBits mask) noexcept
{
#if ONDRELIX_CHAIN_SSE2
    return _mm_movemask_pd ((__m128d) mask);
#else
    return (mask[0] != 0 ? 1 : 0) | (mask[1] != 0 ? 2 : 0);
#endif
}

// Lanes whose 64 bits are identical in a and b (NaNs included, +0 and -0 apart).
inline PairBits sameBitsLanes (Pair a, Pair b) noexcept
{
#if ONDRELIX_CHAIN_SSE2
    const __m128i halves = _mm_cmpeq_epi32 ((__m128i) a, (__m128i) b);
    return (PairBits) _mm_and_si128 (halves, _mm_shuffle_epi32 (halves, _MM_SHUFFLE (2, 3, 0, 1)));
#else
    std::uint64_t x[2], y[2];
    std::memcpy (x, &a, sizeof x);
    std::memcpy (y, &b, sizeof y);
    return PairBits { x[0] == y[0] ? -1 : 0, x[1] == y[1] ? -1 : 0 };
#endif
}

namespace detail
{
// exp: 2^k e^r with r = x - k ln 2 in two parts (ln2Hi has trailing zeros, so k ln2Hi is
// exact), e^r from a rational form of r with a minimax polynomial.
inline constexpr double invLn2 = 1.44269504088896338700e+00;
inline constexpr double ln2Hi = 6.93147180369123816490e-01;
inline constexpr double ln2Lo = 1.90821492927058770002e-10;
inline constexpr double expP1 = 1.66666666666666019037e-01;
inline constexpr double expP2 = -2.77777777770155933842e-03;
inline constexpr double expP3 = 6.61375632143793436117e-05;
inline constexpr double expP4 = -1.65339022054652515390e-06;
inline constexpr double expP5 = 4.13813679705723846039e-08;
inline constexpr double ln2 = 0.6931471805599453;

// 1.5 * 2^52: adding it rounds a double of magnitude below 2^51 to an integer, which then
// sits in the low bits of the sum.
inline constexpr double roundingShifter = 6755399441055744.0;

// Results below 2^-1021 would need a subnormal scale; the audio thread flushes those to
// zero anyway.
inline constexpr double expLowest = -708.0;
inline constexpr double expHighest = 709.78;

// 10^x = 2^k 10^r with r = x - k log10(2) (log10Of2Hi has trailing zeros), and 10^r = e^w
// with w = r ln 10 carried to twice the precision of a double.
inline constexpr double log2Of10 = 3.321928094887362;
inline constexpr double log10Of2Hi = 3.01029995663611771306e-01;
inline constexpr double log10Of2Lo = 3.69423907715893078616e-13;
inline constexpr double ln10 = 2.302585092994046;
inline constexpr double ln10Tail = -2.1707562233822494e-16; // ln 10 - ln10
inline constexpr double ln10Hi = 2.3025850653648376;       // ln10 in two 26-bit halves
inline constexpr double ln10Lo = 2.762920825460924e-08;
inline constexpr double veltkampSplitter = 134217729.0; // 2^27 + 1
inline constexpr double exp10Lowest = -307.3;
inline constexpr double exp10Highest = 308.25;

// e^(hi - lo), |hi - lo| <= ln 2 / 2 (a little more is fine), lo small.
inline Pair expCore (Pair hi, Pair lo) noexcept
{
    const Pair r = hi - lo;
    const Pair t = r * r;
    const Pair c = r - t * (expP1 + t * (expP2 + t * (expP3 + t * (expP4 + t * expP5))));
    return 1.0 - ((lo - (r * c) / (2.0 - c)) - hi);
}

// y * 2^k, where kShifted is k + roundingShifter; y within [0.5, 2), the result normal.
inline Pair scaleByPowerOfTwo (Pair y, Pair kShifted) noexcept
{
    // The low bits of kShifted hold k (two's complement); shifted into the exponent field
    // they add k to y's exponent.
    return (Pair) ((PairBits) y + ((PairBits) kShifted << 52));
}

// clampToRange on both lanes, with its rule for NaN (lo; outsideRange puts it back).
inline Pair clampToRange (Pair x, double lo, double hi) noexcept { return atMost (atLeast (x, both (lo)), both (hi)); }

// Beyond the range: 0 below, infinity above, NaN kept; nothing to do on nearly every call.
inline Pair outsideRange (Pair x, Pair y, double lo, double hi) noexcept
{
    const PairBits inside = (PairBits) (x >= both (lo)) & (PairBits) (x <= both (hi));
    if (laneBits (inside) == 3)
        return y;
    y = select (less (x, both (lo)), both (0.0), y);
    y = select (greater (x, both (hi)), both (HUGE_VAL), y);
    return select (isNumber (x), y, x);
}

inline Pair expFast (Pair x) noexcept
{
    const Pair xc = clampToRange (x, expLowest, expHighest);
    const Pair kShifted = xc * invLn2 + roundingShifter;
    const Pair k = kShifted - roundingShifter;
    const Pair hi = xc - k * ln2Hi;
    const Pair lo = k * ln2Lo;
    return outsideRange (x, scaleByPowerOfTwo (expCore (hi, lo), kShifted), expLowest, expHighest);
}

inline Pair exp10Fast (Pair x) noexcept
{
    const Pair xc = clampToRange (x, exp10Lowest, exp10Highest);
    const Pair kShifted = xc * log2Of10 + roundingShifter;
    const Pair k = kShifted - roundingShifter;
    const Pair r1 = xc - k * log10Of2Hi; // exact
    const Pair r2 = k * log10Of2Lo;
    // hi + e = r1 ln10 exactly (Dekker's product).
    const Pair hi = r1 * ln10;
    const Pair split = r1 * veltkampSplitter;
    const Pair r1Hi = split - (split - r1);
    const Pair r1Lo = r1 - r1Hi;
    const Pair e = ((r1Hi * ln10Hi - hi) + r1Hi * ln10Lo + r1Lo * ln10Hi) + r1Lo * ln10Lo;
    // w = (r1 - r2) ln 10 = hi - lo.
    const Pair lo = r2 * ln10 - (e + r1 * ln10Tail);
    return outsideRange (x, scaleByPowerOfTwo (expCore (hi, lo), kShifted), exp10Lowest, exp10Highest);
}

// ln cosh x: below 2^-8 its series, with x^2 carried exactly; up to 20 the polynomial of
// |x|'s segment (sixteen per octave, LnCoshTable.h) in Estrin's scheme, its constant term
// in two parts; from 20 on |x| - ln 2, as log1p (e^-2|x|) no longer reaches a hundredth of
// a unit in the last place there.
inline constexpr double lnCoshTableStart = 0.00390625; // 2^-8
inline constexpr double lnCoshTableEnd = 20.0;
inline constexpr int lnCoshSegmentBits = 48;                     // 52 mantissa bits less the four that pick the segment
inline constexpr std::int64_t lnCoshFirstKey = (1023 - 8) * 16; // exponent and four leading mantissa bits of 2^-8

inline Pair lnCoshSeries (Pair a) noexcept
{
    const Pair t = a * a;
    const Pair split = a * veltkampSplitter;
    const Pair aHi = split - (split - a);
    const Pair aLo = a - aHi;
    const Pair tLo = ((aHi * aHi - t) + 2.0 * aHi * aLo) + aLo * aLo; // t + tLo = a^2 exactly
    return 0.5 * t + (0.5 * tLo + t * t * (-1.0 / 12.0 + t * (1.0 / 45.0 - t * (17.0 / 2520.0))));
}

// Inlined by force: called out of line from the curve with anti-aliasing, it costs the
// pairs kept around the call a spill on every sample.
[[gnu::always_inline]] inline Pair lnCoshFast (Pair x) noexcept
{
    static_assert (lnCoshDegree == 8, "the evaluation below is written for degree 8");
    const Pair a = absolute (x);
    // The key of a's segment: its exponent and four leading mantissa bits, counted from the
    // table's start; a is held to the table first (the series and the line take over beyond
    // it), and its key becomes the segment's offset in the table in bytes.
    const PairBits bits = (PairBits) atMost (atLeast (a, hot.lnCoshTableStart), hot.lnCoshLastInTable);
    constexpr int rowBytesLog2 = 4; // rows of lnCoshDegree + 2 = 10 doubles: 80 bytes, 5 * 16
    static_assert (sizeof (lnCoshTable[0]) == 5 << rowBytesLog2, "the offset below assumes 80-byte rows");
    const PairBits key = (PairBits) ((PairUnsigned) bits >> lnCoshSegmentBits) - hot.lnCoshFirstKey;
    const PairBits offset = (key << (rowBytesLog2 + 2)) + (key << rowBytesLog2);
    const char* table = reinterpret_cast<const char*> (lnCoshTable);
    const double* c = reinterpret_cast<const double*> (table + offset[0]);
    const double* d = reinterpret_cast<const double*> (table + offset[1]);
    const auto coeff = [c, d] (int i) noexcept { return Pair { c[i], d[i] }; };

    // r from the segment's start (the bits below the key cleared), exactly.
    const Pair r = a - (Pair) ((PairBits) a & ~hot.lnCoshBelowKey);
    const Pair r2 = r * r;
    const Pair r4 = r2 * r2;
    // c1 r, the largest term after c0, is added last but one, to what the others sum to.
    const Pair p23 = coeff (3) + coeff (4) * r;
    const Pair p45 = coeff (5) + coeff (6) * r;
    const Pair p67 = coeff (7) + coeff (8) * r;
    const Pair q0 = p23 + p45 * r2;
    const Pair q1 = p67 + coeff (9) * r2;
    const Pair rest = coeff (1) + (q0 + q1 * r4) * r2; // c0 low part + c2 r^2 + ... + c8 r^8
    Pair y = coeff (0) + (coeff (2) * r + rest);

    const PairBits tiny = less (a, hot.lnCoshTableStart);
    if (laneBits (tiny) != 0)
        y = select (tiny, lnCoshSeries (a), y);
    return select (less (a, hot.lnCoshTableEnd), y, a - hot.ln2);
}
} // namespace detail

inline Pair expPair (Pair x) noexcept
{
#if ONDRELIX_EXACT_MATH
    return Pair { std::exp (x[0]), std::exp (x[1]) };
#else
    return detail::expFast (x);
#endif
}

// 10^x, as the chain's std::pow (10.0, x).
inline Pair exp10Pair (Pair x) noexcept
{
#if ONDRELIX_EXACT_MATH
    return Pair { std::pow (10.0, x[0]), std::pow (10.0, x[1]) };
#else
    return detail::exp10Fast (x);
#endif
}

// 10^x on one value, as the chain takes it.
inline double powerOfTen (double x) noexcept
{
#if ONDRELIX_EXACT_MATH
    return std::pow (10.0, x);
#else
    return exp10Pair (both (x))[0];
#endif
}

// ln cosh x, which clipCurveIntegral writes as |x| + log1p (e^-2|x|) - ln 2.
inline Pair lnCoshPair (Pair x) noexcept
{
#if ONDRELIX_EXACT_MATH
    const Pair ax = absolute (x);
    const Pair e = -2.0 * ax;
    const Pair l = Pair { std::log1p (std::exp (e[0])), std::log1p (std::exp (e[1])) };
    return ax + l - detail::ln2;
#else
    return detail::lnCoshFast (x);
#endif
}

// A clip share s with its weights as pairs, taken once per sample for all the curves.
struct ClipShare
{
    double share;
    Pair hardWeight; // s
    Pair tanhWeight; // 1 - s

    explicit ClipShare (double s) noexcept : share (s), hardWeight (both (s)), tanhWeight (both (1.0 - s)) {}
};

// clipCurveIntegral on both lanes, in the same operations: (1 - s) ln cosh x + s h(x).
inline Pair clipCurveIntegralPair (Pair x, const ClipShare& s) noexcept
{
#if ! ONDRELIX_EXACT_MATH
    // (1 - 0) ln cosh x + 0 h(x) is ln cosh x for every finite x; the power amp's curve and
    // the pure tanh voicings skip the hard clip.
    if (s.share == 0.0)
        return detail::lnCoshFast (x);
#endif
    const Pair ax = absolute (x);
    const Pair lnCosh = lnCoshPair (x);
    const Pair hardClip = select (lessEqual (ax, detail::hot.one), x * x * detail::hot.half, ax - detail::hot.half);
    return s.tanhWeight * lnCosh + s.hardWeight * hardClip;
}

inline Pair clipCurveIntegralPair (Pair x, double share) noexcept { return clipCurveIntegralPair (x, ClipShare (share)); }

// Small arguments, for the envelopes' step from one sample to the next: 1 - e^-t for |t| up
// to 1/64 and e^z for |z| up to 1/32, by their series (the first omitted term stays below
// 2^-60 of the result).
inline Pair oneMinusExpOfMinusSmall (Pair t) noexcept
{
    const Pair* f = detail::hot.inverseFactorial;
    const Pair t2 = t * t;
    const Pair t4 = t2 * t2;
    const Pair a = f[1] - t * f[2];
    const Pair b = f[3] - t * f[4];
    const Pair c = f[5] - t * f[6];
    const Pair d = f[7] - t * f[8];
    return t * ((a + b * t2) + (c + d * t2) * t4);
}

inline Pair expOfSmall (Pair z) noexcept
{
    const Pair* f = detail::hot.inverseFactorial;
    const Pair z2 = z * z;
    const Pair z4 = z2 * z2;
    const Pair a = z + z2 * f[2];
    const Pair b = f[3] + z * f[4];
    const Pair c = f[5] + z * f[6];
    const Pair d = f[7] + z * f[8];
    return f[0] + (a + z2 * z * (b + c * z2 + d * z4));
}

} // namespace ondrelix::chainmath

// The chain's own code (the Chain*.h headers) names the pairs and their helpers without
// their namespace.
namespace ondrelix::chain
{
using chainmath::both;
using chainmath::Pair;
using chainmath::PairBits;
using chainmath::pairOf;
using chainmath::powerOfTen;
using chainmath::select;
} // namespace ondrelix::chain
