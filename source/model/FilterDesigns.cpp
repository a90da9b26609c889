// The filter designs: one-pole corners by the bilinear transform, and the cookbook
// shelves and peaks.

#include "FilterDesigns.h"

#include <algorithm>
#include <cmath>

namespace ondrelix
{

namespace
{
constexpr double pi = 3.141592653589793;

// ln 2 / 2: turns a bandwidth in octaves into the cookbook's sinh argument.
constexpr double halfLn2 = 0.34657359027997264;

// sqrt 2: Butterworth Q = 1 / sqrt 2, and the shelf alpha for slope S = 1.
constexpr double sqrt2 = 1.4142135623730951;
} // namespace

// The smoother covers 1 - 1/e of a step in `seconds`. At 48 kHz, 10 ms gives 1 - exp (-1/480),
// about 0.0021. A zero time gives -1/0, exp of -inf is 0, and the coefficient is 1, an instant
// jump.
double onePoleCoeff (double seconds, double fs) noexcept
{
    return 1.0 - std::exp (-1.0 / (seconds * fs));
}

double limitCorner (double f, double fs) noexcept
{
    // Keeps every design off 0 Hz and clear of Nyquist.
    if (f < 1.0)
        return 1.0;

    // At 48 kHz the ceiling is 23520 Hz, so every w0 derived from it stays under pi and its sine
    // stays above 0.
    return std::min (f, 0.49 * fs);
}

//==============================================================================
FirstOrderCoeffs designFirstOrderBilinear (double zeroHz, double poleHz, double gain, double fs) noexcept
{
    // Plain bilinear transform, no prewarping: s = K (1 - z^-1) / (1 + z^-1).
    const double k = 2.0 * fs;
    // The prototype is gain (s + wz) / (s + wp), so DC takes gain wz / wp and Nyquist takes gain.
    // Unwarped corners land below their nominal frequency, more so near Nyquist.
    const double wz = 2.0 * pi * limitCorner (zeroHz, fs);
    const double wp = 2.0 * pi * limitCorner (poleHz, fs);

    FirstOrderCoeffs c {};
    // Both polynomials are divided by wp + k, which leaves the denominator's leading coefficient
    // at 1.
    c.a1 = (wp - k) / (wp + k);
    c.b0 = gain * (wz + k) / (wp + k);
    c.b1 = gain * (wz - k) / (wp + k);
    return c;
}

FirstOrderCoeffs designLowShelfFirstOrder (double centreHz, double g, double fs) noexcept
{
    const double rootG = std::sqrt (g);
    // The zero sits above and the pole below, with gain 1, so DC gets g, high frequencies 1, and
    // the corners' geometric mean is the centre. For g = 4 at 1000 Hz: zero 2000 Hz, pole 500 Hz.
    return designFirstOrderBilinear (centreHz * rootG, centreHz / rootG, 1.0, fs);
}

FirstOrderCoeffs designHighShelfFirstOrder (double centreHz, double g, double fs) noexcept
{
    const double rootG = std::sqrt (g);
    // Mirrored with gain g, so DC gets g times 1 / g, that is 1, and high frequencies get g.
    return designFirstOrderBilinear (centreHz / rootG, centreHz * rootG, g, fs);
}

// DC gets g and high frequencies 1. For a 100 Hz corner and g = 0.25 the zero is at 25 Hz. Once
// cornerHz times g falls below 1 Hz, limitCorner lifts the zero, and DC gets 1 / cornerHz instead
// of g.
FirstOrderCoeffs designLowShelfAtCorner (double cornerHz, double g, double fs) noexcept
{
    // The corner is the pole; the shelf spreads downwards from it.
    return designFirstOrderBilinear (cornerHz * g, cornerHz, 1.0, fs);
}

//==============================================================================
FirstOrderCoeffs designLowPassOnePole (double f, double fs) noexcept
{
    // t = tan (pi f / fs) puts the -3 dB point exactly at f. DC passes at 1 and Nyquist at 0. At f
    // = fs / 4, t = 1, a1 = 0 and b0 = b1 = 0.5.
    const double t = std::tan (pi * limitCorner (f, fs) / fs);

    FirstOrderCoeffs c {};
    c.a1 = (t - 1.0) / (t + 1.0);
    c.b0 = t / (t + 1.0);
    c.b1 = t / (t + 1.0);
    return c;
}

FirstOrderCoeffs designHighPassOnePole (double f, double fs) noexcept
{
    // It has the low-pass's pole, with the zero moved to DC, so DC gives 0 and Nyquist 1.
    const double t = std::tan (pi * limitCorner (f, fs) / fs);

    FirstOrderCoeffs c {};
    c.a1 = (t - 1.0) / (t + 1.0);
    c.b0 = 1.0 / (t + 1.0);
    c.b1 = -1.0 / (t + 1.0);
    return c;
}

//==============================================================================
BiquadCoeffs designPeakBiquad (double f, double gainDb, double bandwidthOct, double fs) noexcept
{
    const double w0 = 2.0 * pi * limitCorner (f, fs) / fs;
    const double c = std::cos (w0);
    const double s = std::sin (w0);
    // The centre gets a squared: 6 dB gives a near 1.41 and a centre gain near 2. At 0 dB, a = 1
    // makes numerator equal denominator, an identity section.
    const double a = std::pow (10.0, gainDb / 40.0);

    // A 0.05-octave floor keeps alpha away from 0.
    const double bw = std::max (0.05, bandwidthOct);
    // A NaN bandwidth also becomes 0.05, because std::max keeps its first argument when the
    // comparison fails. Dividing by s is safe, since limitCorner keeps s above 0.
    const double alpha = s * std::sinh (halfLn2 * bw * w0 / s);
    const double a0 = 1.0 + alpha / a;

    BiquadCoeffs q {};
    q.b0 = (1.0 + alpha * a) / a0;
    q.b1 = -2.0 * c / a0;
    q.b2 = (1.0 - alpha * a) / a0;
    q.a1 = -2.0 * c / a0;
    q.a2 = (1.0 - alpha / a) / a0;
    return q;
}

BiquadCoeffs designLowShelfBiquad (double f, double gainDb, double fs) noexcept
{
    const double w0 = 2.0 * pi * limitCorner (f, fs) / fs;
    const double c = std::cos (w0);
    const double s = std::sin (w0);
    // DC gets a squared, the full gain in dB, and high frequencies 1.
    const double a = std::pow (10.0, gainDb / 40.0);
    // With S = 1 the cookbook's sqrt ((A + 1/A)(1/S - 1) + 2) is sqrt 2 for any gain.
    const double alpha = (s / 2.0) * sqrt2; // shelf slope S = 1
    const double rootA = std::sqrt (a);

    // Every coefficient is divided by a0, leaving the recursion's leading coefficient at 1.
    const double a0 = (a + 1.0) + (a - 1.0) * c + 2.0 * rootA * alpha;

    BiquadCoeffs q {};
    q.b0 = a * ((a + 1.0) - (a - 1.0) * c + 2.0 * rootA * alpha) / a0;
    q.b1 = 2.0 * a * ((a - 1.0) - (a + 1.0) * c) / a0;
    q.b2 = a * ((a + 1.0) - (a - 1.0) * c - 2.0 * rootA * alpha) / a0;
    q.a1 = -2.0 * ((a - 1.0) + (a + 1.0) * c) / a0;
    q.a2 = ((a + 1.0) + (a - 1.0) * c - 2.0 * rootA * alpha) / a0;
    return q;
}

BiquadCoeffs designHighShelfBiquad (double f, double gainDb, double fs) noexcept
{
    const double w0 = 2.0 * pi * limitCorner (f, fs) / fs;
    const double c = std::cos (w0);
    const double s = std::sin (w0);
    // The c terms change sign, putting a squared at Nyquist and 1 at DC.
    const double a = std::pow (10.0, gainDb / 40.0);
    const double alpha = (s / 2.0) * sqrt2; // shelf slope S = 1
    const double rootA = std::sqrt (a);

    const double a0 = (a + 1.0) - (a - 1.0) * c + 2.0 * rootA * alpha;

    BiquadCoeffs q {};
    q.b0 = a * ((a + 1.0) + (a - 1.0) * c + 2.0 * rootA * alpha) / a0;
    q.b1 = -2.0 * a * ((a - 1.0) + (a + 1.0) * c) / a0;
    q.b2 = a * ((a + 1.0) + (a - 1.0) * c - 2.0 * rootA * alpha) / a0;
    q.a1 = 2.0 * ((a - 1.0) - (a + 1.0) * c) / a0;
    q.a2 = ((a + 1.0) - (a - 1.0) * c - 2.0 * rootA * alpha) / a0;
    return q;
}

BiquadCoeffs designLowPassBiquad (double f, double fs) noexcept
{
    const double w0 = 2.0 * pi * limitCorner (f, fs) / fs;
    const double c = std::cos (w0);
    const double s = std::sin (w0);
    // The b sum and 1 + a1 + a2 both equal 2 (1 - c) / a0, so DC passes at exactly 1. At z = -1
    // the b terms cancel to 0.
    const double alpha = s / sqrt2; // Butterworth, Q = 1 / sqrt 2
    const double a0 = 1.0 + alpha;

    BiquadCoeffs q {};
    q.b0 = 0.5 * (1.0 - c) / a0;
    q.b1 = (1.0 - c) / a0;
    q.b2 = q.b0;
    q.a1 = -2.0 * c / a0;
    q.a2 = (1.0 - alpha) / a0;
    return q;
}

BiquadCoeffs designHighPassBiquad (double f, double fs) noexcept
{
    // It has the same Butterworth poles as the low-pass, with both zeros at DC, so DC gives 0 and
    // Nyquist 1.
    const double w0 = 2.0 * pi * limitCorner (f, fs) / fs;
    const double c = std::cos (w0);
    const double s = std::sin (w0);
    const double alpha = s / sqrt2; // Butterworth, Q = 1 / sqrt 2
    const double a0 = 1.0 + alpha;

    BiquadCoeffs q {};
    q.b0 = 0.5 * (1.0 + c) / a0;
    q.b1 = -(1.0 + c) / a0;
    q.b2 = q.b0;
    q.a1 = -2.0 * c / a0;
    q.a2 = (1.0 - alpha) / a0;
    return q;
}

} // namespace ondrelix
