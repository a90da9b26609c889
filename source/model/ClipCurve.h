#pragma once

// The clipping curve of every preamp stage and of the power amp, and what its first-order
// anti-aliasing needs of it.

namespace ondrelix
{

// Blend of tanh (share 0) and a hard clip at +-1 (share 1).
double clipCurve (double x, double share) noexcept;

// Antiderivative of clipCurve in x, written so that it cannot overflow; 0 at x = 0.
double clipCurveIntegral (double x, double share) noexcept;

// Inputs closer than this to the previous one take the curve at their midpoint instead of
// the difference quotient of the antiderivative, whose cancellation would blow up.
inline constexpr double adaaMinStep = 1e-6;

// First-order antiderivative anti-aliasing of clipCurve, with the memory (prev, primed)
// of one stage of one channel or of one channel's power amp.
double clipCurveAdaa (double u, double& prev, bool& primed, double share) noexcept;

} // namespace ondrelix
