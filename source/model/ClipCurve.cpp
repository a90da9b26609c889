// The clipping curve and its antiderivative on one value, for the coefficient update and
// for the chain's values at a bias and its lane-by-lane branches.

#include "ClipCurve.h"

#include "Clamp.h"

#include <algorithm>
#include <cmath>

namespace ondrelix
{

namespace
{
constexpr double ln2 = 0.6931471805599453;
} // namespace

double clipCurve (double x, double share) noexcept
{
    return (1.0 - share) * std::tanh (x) + share * clampToRange (x, -1.0, 1.0);
}

double clipCurveIntegral (double x, double share) noexcept
{
    const double ax = std::fabs (x);
    // ln cosh x, written so that large |x| cannot overflow.
    const double lnCosh = ax + std::log1p (std::exp (-2.0 * ax)) - ln2;
    // Antiderivative of the hard clip: x^2 / 2 inside +-1, continued linearly outside.
    const double hardClip = ax <= 1.0 ? x * x / 2.0 : ax - 0.5;
    return (1.0 - share) * lnCosh + share * hardClip;
}

double clipCurveAdaa (double u, double& prev, bool& primed, double share) noexcept
{
    if (! primed)
    {
        prev = u;
        primed = true;
        return clipCurve (u, share);
    }

    const double d = u - prev;
    const double y = std::fabs (d) > adaaMinStep
                         ? (clipCurveIntegral (u, share) - clipCurveIntegral (prev, share)) / d
                         : clipCurve ((u + prev) / 2.0, share);
    prev = u;
    return y;
}

} // namespace ondrelix
