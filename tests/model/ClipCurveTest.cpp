// The preamp and power-amp clipping curve, its antiderivative and the first-order
// antiderivative anti-aliasing, checked against long-double references.

#include "ClipCurve.h"

#include "ReferenceCurves.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace ondrelix
{
namespace
{

using ld = long double;
using test::refCurve;
using test::refIntegral;

const std::vector<double> shares { 0.0, 0.1, 0.25, 0.5, 0.55, 0.9, 1.0 };
const std::vector<double> inputs { -40.0, -7.5, -2.0, -1.0, -0.999, -0.3, -1e-7, 0.0,
                                   1e-9, 0.2, 0.75, 1.0, 1.0000001, 1.7, 3.0, 12.0, 300.0 };

TEST (ClipCurve, MatchesBlendOfTanhAndHardClip)
{
    for (double s : shares)
        for (double x : inputs)
        {
            const double expected = static_cast<double> (refCurve (x, s));
            EXPECT_NEAR (clipCurve (x, s), expected, 4e-16 + 2e-16 * std::fabs (expected)) << "x " << x << " share " << s;
        }
}

TEST (ClipCurve, EndsArePureTanhAndPureHardClip)
{
    for (double x : inputs)
    {
        EXPECT_EQ (clipCurve (x, 0.0), std::tanh (x)) << x;
        const double hard = x < -1.0 ? -1.0 : (x > 1.0 ? 1.0 : x);
        EXPECT_EQ (clipCurve (x, 1.0), hard) << x;
    }
}

TEST (ClipCurve, IsOddAndBoundedByOne)
{
    for (double s : shares)
        for (double x : inputs)
        {
            EXPECT_EQ (clipCurve (-x, s), -clipCurve (x, s));
            EXPECT_LE (std::fabs (clipCurve (x, s)), 1.0);
        }
}

TEST (ClipCurveIntegral, MatchesLnCoshAndHardClipAntiderivative)
{
    for (double s : shares)
        for (double x : inputs)
        {
            const ld expected = refIntegral (x, s);
            EXPECT_NEAR (clipCurveIntegral (x, s), static_cast<double> (expected),
                         1e-15 + 4e-16 * std::fabs (static_cast<double> (expected)))
                << "x " << x << " share " << s;
        }
}

TEST (ClipCurveIntegral, ZeroAtZeroAndEven)
{
    for (double s : shares)
    {
        EXPECT_EQ (clipCurveIntegral (0.0, s), 0.0);
        for (double x : inputs)
            EXPECT_EQ (clipCurveIntegral (-x, s), clipCurveIntegral (x, s));
    }
}

TEST (ClipCurveIntegral, HardClipPieces)
{
    EXPECT_EQ (clipCurveIntegral (0.5, 1.0), 0.125);
    EXPECT_EQ (clipCurveIntegral (1.0, 1.0), 0.5);
    EXPECT_EQ (clipCurveIntegral (-3.0, 1.0), 2.5);
    // Continuous where the two pieces meet.
    EXPECT_NEAR (clipCurveIntegral (std::nextafter (1.0, 2.0), 1.0), 0.5, 1e-15);
}

TEST (ClipCurveIntegral, DoesNotOverflowForHugeInputs)
{
    // cosh overflows a double near 710; the integral must stay |x| - ln 2.
    for (double x : { 800.0, -1e5, 1e300 })
    {
        const double y = clipCurveIntegral (x, 0.0);
        ASSERT_TRUE (std::isfinite (y)) << x;
        EXPECT_NEAR (y, std::fabs (x) - 0.6931471805599453, std::fabs (x) * 1e-15) << x;
    }
}

TEST (ClipCurveIntegral, DerivativeIsTheCurve)
{
    // Central difference of the long-double-free implementation, step 1e-5: the curve's
    // second derivative is bounded, so the error is of order h^2 plus cancellation.
    const double h = 1e-5;
    for (double s : shares)
        for (double x : { -5.0, -1.5, -0.5, 0.1, 0.8, 2.5, 9.0 })
        {
            const double slope = (clipCurveIntegral (x + h, s) - clipCurveIntegral (x - h, s)) / (2.0 * h);
            EXPECT_NEAR (slope, static_cast<double> (refCurve (x, s)), 1e-9) << "x " << x << " share " << s;
        }
}

// ---------------------------------------------------------------------------------------

TEST (ClipCurveAdaa, FirstCallAfterResetReturnsTheCurveAndPrimes)
{
    for (double s : shares)
    {
        double prev = 123.0; // stale value: must not be read while unprimed
        bool primed = false;
        const double u = 0.7;
        EXPECT_EQ (clipCurveAdaa (u, prev, primed, s), clipCurve (u, s));
        EXPECT_TRUE (primed);
        EXPECT_EQ (prev, u);
    }
}

TEST (ClipCurveAdaa, PrimedAtZeroStepToTwo)
{
    // (F(2) - F(0)) / 2: ln cosh 2 / 2 for tanh, (2 - 0.5) / 2 for the hard clip, and
    // their average for the half-and-half blend.
    struct Case
    {
        double share;
        double expected;
    };
    const Case cases[] { { 0.0, 0.6625013736789322 }, { 1.0, 0.75 }, { 0.5, 0.7062506868394661 } };

    for (const auto& c : cases)
    {
        double prev = 0.0;
        bool primed = true;
        const double y = clipCurveAdaa (2.0, prev, primed, c.share);
        EXPECT_NEAR (y, c.expected, 2.0 * std::numeric_limits<double>::epsilon() * c.expected) << c.share;
        EXPECT_NEAR (y, static_cast<double> ((refIntegral (2.0L, c.share) - refIntegral (0.0L, c.share)) / 2.0L), 2e-16);
        EXPECT_EQ (prev, 2.0);
        EXPECT_TRUE (primed);
    }
}

TEST (ClipCurveAdaa, SmallStepsTakeTheMidpoint)
{
    struct Step
    {
        double prev;
        double u;
    };
    // |d| of exactly 1e-6 or less: the curve at the midpoint, no division.
    const Step steps[] { { 0.0, 1e-6 }, { 0.0, -1e-6 }, { 0.4, 0.4 }, { 0.4, 0.4000003 }, { -2.0, -2.0000005 } };
    for (double s : shares)
        for (const auto& step : steps)
        {
            ASSERT_LE (std::fabs (step.u - step.prev), 1e-6);
            double prev = step.prev;
            bool primed = true;
            EXPECT_EQ (clipCurveAdaa (step.u, prev, primed, s), clipCurve ((step.u + step.prev) / 2.0, s)) << step.u;
            EXPECT_EQ (prev, step.u);
        }

    // Just above the limit the difference quotient takes over.
    double prev = 0.0;
    bool primed = true;
    const double u = 2e-6;
    const double y = clipCurveAdaa (u, prev, primed, 0.0);
    // ln cosh of 2e-6 cancels badly in double; the quotient is good to about 1e-10 only.
    EXPECT_NEAR (y, static_cast<double> (refIntegral (u, 0.0L) / u), 2e-10);
    EXPECT_NE (y, clipCurve (u / 2.0, 0.0));
}

TEST (ClipCurveAdaa, ConstantInputGivesTheCurveFromTheSecondSample)
{
    for (double s : shares)
        for (double u : { -3.0, -0.2, 0.0, 0.65, 1.4 })
        {
            double prev = 0.0;
            bool primed = false;
            clipCurveAdaa (u, prev, primed, s);
            for (int i = 0; i < 4; ++i)
                EXPECT_EQ (clipCurveAdaa (u, prev, primed, s), clipCurve (u, s));
        }
}

TEST (ClipCurveAdaa, LargerStepsAreTheMeanOfTheCurveOverTheStep)
{
    std::mt19937_64 rng (7);
    std::uniform_real_distribution<double> dist (-6.0, 6.0);
    for (double s : shares)
        for (int i = 0; i < 400; ++i)
        {
            const double a = dist (rng);
            const double b = dist (rng);
            if (std::fabs (b - a) <= 1e-6)
                continue;
            double prev = a;
            bool primed = true;
            const double y = clipCurveAdaa (b, prev, primed, s);
            const ld expected = (refIntegral (b, s) - refIntegral (a, s)) / (static_cast<ld> (b) - static_cast<ld> (a));
            EXPECT_NEAR (y, static_cast<double> (expected), 1e-14 / std::fabs (b - a) + 1e-15);
            // The mean of a curve bounded by 1 is bounded by 1.
            EXPECT_LE (std::fabs (y), 1.0 + 1e-12);
            EXPECT_EQ (prev, b);
        }
}

TEST (ClipCurveAdaa, HardClipInsideTheLinearRangeIsTheMidpoint)
{
    // With share 1 and both inputs inside +-1, (u^2/2 - p^2/2) / (u - p) = (u + p) / 2.
    double prev = -0.5;
    bool primed = true;
    EXPECT_NEAR (clipCurveAdaa (0.75, prev, primed, 1.0), 0.125, 1e-16);
}

TEST (ClipCurveAdaa, StaysFiniteForHugeSteps)
{
    double prev = -1e6;
    bool primed = true;
    const double y = clipCurveAdaa (1e6, prev, primed, 0.0);
    EXPECT_TRUE (std::isfinite (y));
    EXPECT_NEAR (y, 0.0, 1e-9);
}

} // namespace
} // namespace ondrelix
