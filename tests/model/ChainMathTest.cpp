// The chain's own vectorised elementary functions (exp, 10^x, ln cosh) against long double, over dense sweeps of
// the ranges the chain feeds them (and the rest of their domains more sparsely): at most
// one unit in the last place of the double result, lane by lane, whatever the other lane
// holds. Both builds test them; only the default build runs the chain on them.

#include "ChainMath.h"
#include "ClipCurve.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace ondrelix
{
namespace
{

using chainmath::Pair;
using ld = long double;

// One unit in the last place of a double of the magnitude of y.
ld ulpOf (ld y)
{
    const ld a = std::fabs (y);
    if (a < static_cast<ld> (std::numeric_limits<double>::min()))
        return static_cast<ld> (std::numeric_limits<double>::denorm_min());
    int e = 0;
    std::frexp (a, &e); // a = m 2^e, m in [0.5, 1)
    return std::ldexp (1.0L, e - 53);
}

struct Sweep
{
    double from;
    double to;
    int points;
};

// Every point of each sweep, and its neighbours one double away; the other lane holds the
// sweep run backwards, so the two lanes always differ.
std::vector<double> arguments (const std::vector<Sweep>& sweeps)
{
    std::vector<double> xs;
    for (const auto& s : sweeps)
        for (int i = 0; i <= s.points; ++i)
        {
            const double x = s.from + (s.to - s.from) * static_cast<double> (i) / static_cast<double> (s.points);
            xs.push_back (x);
            if (i > 0)
                xs.push_back (std::nextafter (x, -HUGE_VAL));
            if (i < s.points)
                xs.push_back (std::nextafter (x, HUGE_VAL));
        }
    return xs;
}

struct ErrorReport
{
    double worstUlp = 0.0;
    double worstAt = 0.0;
    double worstLibraryUlp = 0.0;
};

// library: the C library's way to the same value, for comparison where its result is of
// the size of the function's (libraryFrom: smallest magnitude of argument to compare at).
ErrorReport measure (const std::vector<double>& xs, Pair (*fast) (Pair), double (*library) (double), ld (*exact) (ld),
                     double libraryFrom = 0.0)
{
    ErrorReport r;
    const std::size_t n = xs.size();
    for (std::size_t i = 0; i < n; ++i)
    {
        const double x0 = xs[i];
        const double x1 = xs[n - 1 - i];
        const Pair y = fast (chainmath::pairOf (x0, x1));
        for (int lane = 0; lane < 2; ++lane)
        {
            const double x = lane == 0 ? x0 : x1;
            const ld want = exact (static_cast<ld> (x));
            const double ulps = static_cast<double> (std::fabs (static_cast<ld> (y[lane]) - want) / ulpOf (want));
            if (! (ulps <= r.worstUlp))
            {
                r.worstUlp = ulps;
                r.worstAt = x;
            }
        }
        if (std::fabs (x0) < libraryFrom)
            continue;
        const ld want = exact (static_cast<ld> (x0));
        const double libUlps = static_cast<double> (std::fabs (static_cast<ld> (library (x0)) - want) / ulpOf (want));
        r.worstLibraryUlp = std::max (r.worstLibraryUlp, libUlps);
    }
    return r;
}

std::string describe (const ErrorReport& r)
{
    std::ostringstream os;
    os.precision (17);
    os << r.worstUlp << " ulp at " << r.worstAt << " (C library: " << r.worstLibraryUlp << " ulp)";
    return os.str();
}

Pair expFast (Pair x) { return chainmath::detail::expFast (x); }
Pair lnCoshFast (Pair x) { return chainmath::detail::lnCoshFast (x); }
Pair exp10Fast (Pair x) { return chainmath::detail::exp10Fast (x); }
double exp10Library (double x) { return std::pow (10.0, x); }
double expLibrary (double x) { return std::exp (x); }
// The chain's straightforward form, as clipCurveIntegral takes it (for comparison only).
double lnCoshLibrary (double x) { return clipCurveIntegral (x, 0.0); }
ld expExact (ld x) { return std::exp (x); }
ld lnCoshExact (ld x)
{
    // 2 sinh^2 (x/2) = cosh x - 1 without cancellation near 0.
    const ld s = std::sinh (x / 2);
    return std::log1p (2 * s * s);
}
ld exp10Exact (ld x) { return std::pow (10.0L, x); }

TEST (ChainMath, ExpIsWithinOneUlp)
{
    // The chain takes exp of -2|x| (curve inputs up to a few hundred), of -x/4 (sag) and of
    // -x (bias shift), x >= 0.
    const auto xs = arguments ({ { -40.0, 0.0, 800000 },
                                 { -1e-3, 1e-3, 200000 },
                                 { -0.36, 0.36, 200000 },
                                 { -708.0, 709.7, 300000 } });
    const ErrorReport r = measure (xs, expFast, expLibrary, expExact);
    EXPECT_LE (r.worstUlp, 1.0) << describe (r);
    RecordProperty ("exp", describe (r));
}

TEST (ChainMath, LnCoshIsWithinOneUlp)
{
    // The curves' antiderivative: dense over the table's segments (eight per octave from
    // 2^-8 to 20, each boundary with its neighbours), the series below and the line above.
    std::vector<Sweep> sweeps { { 0.0, 24.0, 1200000 }, { 19.9, 20.1, 20000 }, { -6.0, 0.0, 200000 } };
    for (double octave = 0.00390625; octave < 20.0; octave *= 2.0)
        for (int s = 0; s <= 8; ++s)
        {
            const double boundary = octave * (1.0 + s / 8.0);
            sweeps.push_back ({ boundary - 1e-9 * boundary, boundary + 1e-9 * boundary, 20 });
        }
    auto xs = arguments (sweeps);
    // Down to where ln cosh x = x^2 / 2 is still a normal double.
    for (double x = 1e-150; x < 0.01; x *= 1.0007)
        xs.push_back (x);
    // (The straightforward form's rounding of ln 2 swamps small results; compare from 0.5.)
    const ErrorReport r = measure (xs, lnCoshFast, lnCoshLibrary, lnCoshExact, 0.5);
    EXPECT_LE (r.worstUlp, 1.0) << describe (r);
    RecordProperty ("ln cosh", describe (r));
}

TEST (ChainMath, PowerOfTenIsWithinOneUlp)
{
    // The chain takes 10^x of gains in dB / 20: the compressor, sag and bias-shift gains.
    const auto xs = arguments ({ { -6.0, 6.0, 400000 }, { -1e-3, 1e-3, 50000 }, { -307.0, 308.0, 100000 } });
    const ErrorReport r = measure (xs, exp10Fast, exp10Library, exp10Exact);
    EXPECT_LE (r.worstUlp, 1.0) << describe (r);
    RecordProperty ("exp10", describe (r));
}

TEST (ChainMath, EdgesOfTheDomains)
{
    using chainmath::pairOf;
    const double inf = HUGE_VAL;
    const double nan = std::numeric_limits<double>::quiet_NaN();

    // Exact values where they exist.
    EXPECT_EQ (expFast (pairOf (0.0, -0.0))[0], 1.0);
    EXPECT_EQ (expFast (pairOf (0.0, -0.0))[1], 1.0);
    EXPECT_EQ (lnCoshFast (pairOf (0.0, -0.0))[0], 0.0);
    EXPECT_EQ (lnCoshFast (pairOf (0.0, -0.0))[1], 0.0);
    EXPECT_EQ (exp10Fast (pairOf (0.0, 1.0))[0], 1.0);
    EXPECT_EQ (exp10Fast (pairOf (2.0, -1.0))[0], 100.0);

    // Beyond the ends: 0 below (where the result would be subnormal), infinity above, NaN kept.
    const Pair e = expFast (pairOf (-800.0, 800.0));
    EXPECT_EQ (e[0], 0.0);
    EXPECT_EQ (e[1], inf);
    const Pair e2 = expFast (pairOf (-inf, nan));
    EXPECT_EQ (e2[0], 0.0);
    EXPECT_TRUE (std::isnan (e2[1]));
    const Pair t = exp10Fast (pairOf (-400.0, 400.0));
    EXPECT_EQ (t[0], 0.0);
    EXPECT_EQ (t[1], inf);
    EXPECT_TRUE (std::isnan (exp10Fast (pairOf (nan, 0.0))[0]));
    EXPECT_TRUE (std::isnan (lnCoshFast (pairOf (nan, 0.0))[0]));
    EXPECT_EQ (lnCoshFast (pairOf (inf, -inf))[0], inf);
    EXPECT_EQ (lnCoshFast (pairOf (inf, -inf))[1], inf);
    EXPECT_EQ (lnCoshFast (pairOf (1e300, 30.0))[0], 1e300);

    // Results stay normal down to the lowest argument that is computed.
    EXPECT_GE (expFast (pairOf (-708.0, 0.0))[0], std::numeric_limits<double>::min());
    EXPECT_GE (exp10Fast (pairOf (-307.3, 0.0))[0], std::numeric_limits<double>::min());
}

TEST (ChainMath, CurveIntegralOnPairsMatchesTheScalarCurve)
{
    // In the exact build the pair version makes the same calls as clipCurveIntegral, so the
    // same bits. In the default build both it and the scalar curve stay within a few units in
    // the last place of max (|x|, 1) (the scalar one takes ln cosh x as
    // |x| + log1p (e^-2|x|) - ln 2, whose rounding near 0 is that of ln 2).
    for (double share : { 0.0, 0.15, 0.55, 1.0 })
        for (double x = -30.0; x <= 30.0; x += 0.000731)
        {
            const Pair p = chainmath::clipCurveIntegralPair (chainmath::pairOf (x, -x), share);
            const double want = clipCurveIntegral (x, share);
#if ONDRELIX_EXACT_MATH
            ASSERT_EQ (p[0], want) << x << " share " << share;
            ASSERT_EQ (p[1], want) << x << " share " << share;
#else
            const ld exactLnCosh = std::log (std::cosh (static_cast<ld> (x)));
            const ld hard = std::fabs (x) <= 1.0 ? 0.5L * x * x : std::fabs (static_cast<ld> (x)) - 0.5L;
            const ld exact = (1.0L - share) * exactLnCosh + share * hard;
            const ld scale = ulpOf (std::max (1.0L, static_cast<ld> (std::fabs (x))));
            ASSERT_LE (std::fabs (static_cast<ld> (p[0]) - exact), 4.0L * scale) << x << " share " << share;
            ASSERT_LE (std::fabs (static_cast<ld> (want) - exact), 4.0L * scale) << x << " share " << share;
            ASSERT_EQ (p[0], p[1]) << x << " share " << share;
#endif
        }
}

} // namespace
} // namespace ondrelix
