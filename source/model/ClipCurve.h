#pragma once

namespace ondrelix
{

// Blend of tanh (share 0) and a hard clip at +-1 (share 1).
double clipCurve (double x, double share) noexcept;

// Antiderivative of clipCurve in x, written so that it cannot overflow; 0 at x = 0.
double clipCurveIntegral (double x, double share) noexcept;

// First-order antiderivative anti-aliasing of clipCurve, with the memory (prev, primed)
// of one stage of one channel or of one channel's power amp.
double clipCurveAdaa (double u, double& prev, bool& primed, double share) noexcept;

} // namespace ondrelix
