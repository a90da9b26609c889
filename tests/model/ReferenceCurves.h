#pragma once

// Long-double references of the clipping curve and its antiderivative, written from their
// definitions (tanh blended with a hard clip; ln cosh blended with the hard clip's integral).

#include <cmath>

namespace ondrelix::test
{

inline long double refCurve (long double x, long double s)
{
    const long double hard = x < -1.0L ? -1.0L : (x > 1.0L ? 1.0L : x);
    return (1.0L - s) * std::tanh (x) + s * hard;
}

// ln cosh x straight from its definition (fine in long double for |x| up to ~11000).
inline long double refIntegral (long double x, long double s)
{
    const long double ax = std::fabs (x);
    const long double hard = ax <= 1.0L ? x * x / 2.0L : ax - 0.5L;
    return (1.0L - s) * std::log (std::cosh (x)) + s * hard;
}

} // namespace ondrelix::test
