#pragma once

// The filter designs that the coefficient update and the gate use.

#include "FilterSections.h"

namespace ondrelix
{

// The fraction by which a one-pole smoother with a time constant of `seconds` moves
// towards its target in one sample at fs.
double onePoleCoeff (double seconds, double fs) noexcept;

// Every design frequency passes this: below 1 Hz it is 1 Hz, above 0.49 fs it is 0.49 fs.
double limitCorner (double f, double fs) noexcept;

// First-order designs by the bilinear transform without prewarping.
FirstOrderCoeffs designFirstOrderBilinear (double zeroHz, double poleHz, double gain, double fs) noexcept;
FirstOrderCoeffs designLowShelfFirstOrder (double centreHz, double g, double fs) noexcept;
FirstOrderCoeffs designHighShelfFirstOrder (double centreHz, double g, double fs) noexcept;
FirstOrderCoeffs designLowShelfAtCorner (double cornerHz, double g, double fs) noexcept;

// Prewarped one-pole sections.
FirstOrderCoeffs designLowPassOnePole (double f, double fs) noexcept;
FirstOrderCoeffs designHighPassOnePole (double f, double fs) noexcept;

// Second-order sections after the audio-EQ cookbook.
BiquadCoeffs designPeakBiquad (double f, double gainDb, double bandwidthOct, double fs) noexcept;
BiquadCoeffs designLowShelfBiquad (double f, double gainDb, double fs) noexcept;
BiquadCoeffs designHighShelfBiquad (double f, double gainDb, double fs) noexcept;
BiquadCoeffs designLowPassBiquad (double f, double fs) noexcept;
BiquadCoeffs designHighPassBiquad (double f, double fs) noexcept;

} // namespace ondrelix
