/*
 * Checks the filter coefficient designers against long-double references built inside the test.
 * Helpers in the anonymous namespace evaluate a section's transfer function on the unit circle,
 * read exact DC and Nyquist gains from coefficient sums, and scale tolerances by how nearly each
 * denominator cancels. The tests first pin down limitCorner's clamp to [1 Hz, 0.49 fs] and show
 * that every designer applies it before any arithmetic. They then check first-order shelves
 * against their unprewarped bilinear analog prototypes, one-pole and Butterworth sections at their
 * prewarped corners, and peak and shelf biquads for centre gain, plateaus and bandwidth. Last,
 * each coefficient is compared with a direct long-double formula, using referenceCorner so the
 * reference sees the same clamped frequency as the designer.
 */
#include "FilterDesigns.h"
#include "FilterSections.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <functional>
#include <string>
#include <vector>

using namespace ondrelix;

namespace
{
using LD = long double;
using Complex = std::complex<LD>;

// Pi to long-double precision, so reference phases and tangents are not limited by double
// rounding.
const LD piL = 3.141592653589793238462643383279502884L;

// 20 log10 (1 / sqrt 2): a Butterworth or one-pole corner.
const LD cornerDb = -3.0102999566398119521L;

// z^-1 on the unit circle, e^(-j 2 pi f / fs); for example f = fs / 4 gives -j.
Complex zInverse (LD f, LD fs) { return std::polar (1.0L, -2.0L * piL * f / fs); }

// Evaluates (b0 + b1 z^-1) / (1 + a1 z^-1), with a0 normalised to one. Each double coefficient is
// promoted to long double first, so the reference's own rounding stays far below the test
// tolerances.
Complex response (const FirstOrderCoeffs& c, LD f, LD fs)
{
    const Complex zi = zInverse (f, fs);
    return (LD (c.b0) + LD (c.b1) * zi) / (1.0L + LD (c.a1) * zi);
}

// The same evaluation for a biquad: a second-order numerator over a second-order denominator, with
// a0 taken as one.
Complex response (const BiquadCoeffs& c, LD f, LD fs)
{
    const Complex zi = zInverse (f, fs);
    return (LD (c.b0) + LD (c.b1) * zi + LD (c.b2) * zi * zi) / (1.0L + LD (c.a1) * zi + LD (c.a2) * zi * zi);
}

// Exact values at z = 1 and z = -1, straight from the coefficient sums.
LD gainAtDc (const FirstOrderCoeffs& c)       { return (LD (c.b0) + LD (c.b1)) / (1.0L + LD (c.a1)); }
// At z = -1 the odd powers of z^-1 change sign, so b1 and a1 are subtracted.
LD gainAtNyquist (const FirstOrderCoeffs& c)  { return (LD (c.b0) - LD (c.b1)) / (1.0L - LD (c.a1)); }
LD gainAtDc (const BiquadCoeffs& c)           { return (LD (c.b0) + LD (c.b1) + LD (c.b2)) / (1.0L + LD (c.a1) + LD (c.a2)); }
LD gainAtNyquist (const BiquadCoeffs& c)      { return (LD (c.b0) - LD (c.b1) + LD (c.b2)) / (1.0L - LD (c.a1) + LD (c.a2)); }

// The sums above lose digits when the denominator nearly cancels (a pole close to z = 1 or
// z = -1): allow for the coefficients' own rounding scaled by that cancellation.
LD dcTolerance (const FirstOrderCoeffs& c)      { return 1.0e-14L / std::abs (1.0L + LD (c.a1)); }
// For example, a1 = 0.999 puts the pole near z = -1, leaves a Nyquist denominator of 0.001, and so
// widens the tolerance to 1e-11.
LD nyquistTolerance (const FirstOrderCoeffs& c) { return 1.0e-14L / std::abs (1.0L - LD (c.a1)); }
LD dcTolerance (const BiquadCoeffs& c)          { return 1.0e-14L / std::abs (1.0L + LD (c.a1) + LD (c.a2)); }
LD nyquistTolerance (const BiquadCoeffs& c)     { return 1.0e-14L / std::abs (1.0L - LD (c.a1) + LD (c.a2)); }

// A response of exactly zero gives log10 (0), which is minus infinity.
template <typename Coeffs>
LD magnitudeDb (const Coeffs& c, LD f, LD fs) { return 20.0L * std::log10 (std::abs (response (c, f, fs))); }

// Converts decibels to an amplitude ratio: +6 dB gives about 1.995 and -6 dB about 0.501.
LD dbToGain (LD db) { return std::pow (10.0L, db / 20.0L); }

// Applies the clamp that limitCorner is expected to apply. Anything below 1 Hz becomes 1 Hz and
// anything above 0.49 fs becomes 0.49 fs, so 30000 Hz at 48 kHz becomes 23520 Hz.
LD referenceCorner (LD f, LD fs)
{
    const LD top = 0.49L * fs;
    return f < 1.0L ? 1.0L : (f > top ? top : f);
}

// EXPECT_EQ on doubles demands identical bits, so two designs must agree exactly, not just
// closely. This is how the tests show that an input is clamped before any arithmetic uses it.
void expectSame (const FirstOrderCoeffs& a, const FirstOrderCoeffs& b)
{
    EXPECT_EQ (a.a1, b.a1);
    EXPECT_EQ (a.b0, b.b0);
    EXPECT_EQ (a.b1, b.b1);
}

void expectSame (const BiquadCoeffs& a, const BiquadCoeffs& b)
{
    EXPECT_EQ (a.a1, b.a1);
    EXPECT_EQ (a.a2, b.a2);
    EXPECT_EQ (a.b0, b.b0);
    EXPECT_EQ (a.b1, b.b1);
    EXPECT_EQ (a.b2, b.b2);
}

// Any NaN or infinity in a coefficient fails here by name, before the near-comparisons that
// follow.
void expectFinite (const BiquadCoeffs& c)
{
    for (double v : { c.a1, c.a2, c.b0, c.b1, c.b2 })
        EXPECT_TRUE (std::isfinite (v));
}

void expectFinite (const FirstOrderCoeffs& c)
{
    for (double v : { c.a1, c.b0, c.b1 })
        EXPECT_TRUE (std::isfinite (v));
}

// The analog prototype gain (s + wz) / (s + wp) at s = j w.
LD analogFirstOrderMagnitude (LD zeroHz, LD poleHz, LD gain, LD w)
{
    // Here w is already in rad/s, while the zero and pole are given in Hz and are converted by 2
    // pi.
    const Complex s (0.0L, w);
    return std::abs (gain * (s + 2.0L * piL * zeroHz) / (s + 2.0L * piL * poleHz));
}

// The three rates that every swept test loops over.
const double sampleRates[] = { 44100.0, 48000.0, 96000.0 };
} // namespace

//==============================================================================
TEST (LimitCorner, KeepsDesignsOffZeroAndClearOfNyquist)
{
    // Each row gives an input frequency, a rate and the exact expected output. Values inside [1,
    // 0.49 fs], both bounds included, must pass through unchanged.
    struct Case { double f, fs, expected; };
    const Case cases[] = {
        { 0.5, 48000.0, 1.0 },       // below 1 Hz: 1 Hz
        { 0.0, 48000.0, 1.0 },
        { -50.0, 48000.0, 1.0 },
        { 0.999, 44100.0, 1.0 },
        { 1.0, 48000.0, 1.0 },
        { 1.5, 48000.0, 1.5 },
        { 1000.0, 48000.0, 1000.0 },
        { 23520.0, 48000.0, 23520.0 },
        { 30000.0, 48000.0, 23520.0 }, // 0.49 x 48000
        { 24000.0, 48000.0, 23520.0 },
        { 1.0e9, 44100.0, 21609.0 },   // 0.49 x 44100
        { 20000.0, 96000.0, 20000.0 },
        { 100.0, 150.0, 73.5 },        // a tiny sample rate still limits
    };

    for (const auto& c : cases)
        EXPECT_EQ (limitCorner (c.f, c.fs), c.expected) << c.f << " Hz at " << c.fs;
}

TEST (LimitCorner, EveryDesignUsesTheLimitedFrequency)
{
    // 0.5 Hz is designed as 1 Hz, 30000 Hz at 48 kHz as 23520 Hz.
    const double fs = 48000.0;

    // Each pair holds an input and what the clamp should turn it into; -3 Hz, like 0.5 Hz, must
    // become 1 Hz.
    for (const auto& pair : { std::make_pair (0.5, 1.0), std::make_pair (30000.0, 23520.0), std::make_pair (-3.0, 1.0) })
    {
        SCOPED_TRACE (pair.first);
        const double f = pair.first, limited = pair.second;
        expectSame (designLowPassOnePole (f, fs), designLowPassOnePole (limited, fs));
        expectSame (designHighPassOnePole (f, fs), designHighPassOnePole (limited, fs));
        expectSame (designLowShelfAtCorner (f, 1.0, fs), designLowShelfAtCorner (limited, 1.0, fs));
        // The same frequency goes into both of the first two arguments, so the results match only
        // if each argument is clamped.
        expectSame (designFirstOrderBilinear (f, f, 2.0, fs), designFirstOrderBilinear (limited, limited, 2.0, fs));
        expectSame (designPeakBiquad (f, 6.0, 1.0, fs), designPeakBiquad (limited, 6.0, 1.0, fs));
        expectSame (designLowShelfBiquad (f, 6.0, fs), designLowShelfBiquad (limited, 6.0, fs));
        expectSame (designHighShelfBiquad (f, 6.0, fs), designHighShelfBiquad (limited, 6.0, fs));
        expectSame (designLowPassBiquad (f, fs), designLowPassBiquad (limited, fs));
        expectSame (designHighPassBiquad (f, fs), designHighPassBiquad (limited, fs));
    }
}

//==============================================================================
// First-order shelves: the bilinear transform without prewarping maps the analog frequency
// 2 fs tan (w T / 2) onto w, so the digital magnitude must equal the prototype's there.
struct ShelfCase
{
    // The case label, shown through SCOPED_TRACE when an expectation fails.
    const char* name;
    // Called as design (f, g, fs) with g as a linear gain, not in dB.
    std::function<FirstOrderCoeffs (double, double, double)> design;
    // zero, pole and gain of the prototype
    std::function<void (LD, LD, LD&, LD&, LD&)> prototype;
    // The shelf's nominal level at DC for linear gain g; nyquistGain below gives the level at
    // Nyquist.
    LD (*dcGain) (LD g);
    LD (*nyquistGain) (LD g);
};

// The centred shelves put the zero and the pole a factor sqrt g either side of f, and the
// at-corner shelf keeps the pole at f and moves the zero to f g. For example, a centred low shelf
// at 1000 Hz with g = 4 gets its zero at 2000 Hz and its pole at 500 Hz, so its DC level z / p is
// 4.
const ShelfCase shelfCases[] = {
    { "low shelf, centred", designLowShelfFirstOrder,
      [] (LD f, LD g, LD& z, LD& p, LD& k) { z = f * std::sqrt (g); p = f / std::sqrt (g); k = 1.0L; },
      [] (LD g) { return g; }, [] (LD) { return 1.0L; } },
    { "high shelf, centred", designHighShelfFirstOrder,
      [] (LD f, LD g, LD& z, LD& p, LD& k) { z = f / std::sqrt (g); p = f * std::sqrt (g); k = g; },
      [] (LD) { return 1.0L; }, [] (LD g) { return g; } },
    { "low shelf at corner", designLowShelfAtCorner,
      [] (LD f, LD g, LD& z, LD& p, LD& k) { z = f * g; p = f; k = 1.0L; },
      [] (LD g) { return g; }, [] (LD) { return 1.0L; } },
};

TEST (FirstOrderShelves, MatchTheirAnalogPrototypeAndPlateaus)
{
    const double freqs[] = { 40.0, 120.0, 1000.0, 3000.0, 9000.0 };
    const double gainsDb[] = { -24.0, -6.0, -1.5, 3.0, 6.0, 12.0 };

    for (const auto& shelf : shelfCases)
        for (double fs : sampleRates)
            for (double f : freqs)
                for (double db : gainsDb)
                {
                    SCOPED_TRACE (std::string (shelf.name) + " " + std::to_string (f) + " Hz " + std::to_string (db) + " dB at " + std::to_string (fs));
                    // For example, -6 dB gives g of about 0.501.
                    const double g = std::pow (10.0, db / 20.0);
                    const auto c = shelf.design (f, g, fs);
                    expectFinite (c);

                    LD z, p, k;
                    shelf.prototype (f, g, z, p, k);
                    // This is true when clamping moved the zero or the pole. The at-corner shelf
                    // at 9000 Hz and +12 dB puts its zero near 35800 Hz, above 0.49 x 44100 =
                    // 21609 Hz.
                    const bool limited = referenceCorner (z, fs) != z || referenceCorner (p, fs) != p;
                    // The prototype is rebuilt from the clamped zero and pole, because the
                    // designers clamp each corner on its own, as EachCornerIsLimitedOnItsOwn
                    // checks.
                    z = referenceCorner (z, fs);
                    p = referenceCorner (p, fs);

                    // Plateaus of the prototype: k z / p at DC, k at infinity (Nyquist).
                    EXPECT_NEAR (double (gainAtDc (c)), double (k * z / p), double (dcTolerance (c) * k * z / p));
                    // Without prewarping, z = -1 maps to infinite analog frequency, where (s + wz)
                    // / (s + wp) tends to one and leaves just k. Both tolerances are scaled by the
                    // expected value, so they act as relative tolerances.
                    EXPECT_NEAR (double (gainAtNyquist (c)), double (k), double (nyquistTolerance (c) * k));

                    // With no corner limited these are the shelf's two levels.
                    if (! limited)
                    {
                        // Only an unclamped corner leaves z / p and k at the nominal levels;
                        // clamping one corner shifts a plateau away from g.
                        EXPECT_NEAR (double (gainAtDc (c)), double (shelf.dcGain (g)), double (dcTolerance (c) * shelf.dcGain (g)));
                        EXPECT_NEAR (double (gainAtNyquist (c)), double (shelf.nyquistGain (g)), double (nyquistTolerance (c) * shelf.nyquistGain (g)));
                    }

                    for (LD probe : { 0.1L, 0.5L, 1.0L, 2.0L, 5.0L })
                    {
                        const LD fd = probe * f;
                        // Probes at or past Nyquist are skipped, because tan (pi fd / fs) becomes
                        // infinite or wraps there.
                        if (fd >= 0.5L * fs)
                            continue;
                        // The analog frequency that s = 2 fs (1 - z^-1) / (1 + z^-1) maps onto fd;
                        // for example fd = fs / 4 gives 2 fs tan (pi / 4) = 2 fs rad/s.
                        const LD analogW = 2.0L * fs * std::tan (piL * fd / fs);
                        const LD expected = analogFirstOrderMagnitude (z, p, k, analogW);
                        // Relative tolerance of 1e-11, so deep cuts are held to the same
                        // proportion as boosts.
                        EXPECT_NEAR (double (std::abs (response (c, fd, fs))), double (expected), 1.0e-11 * double (expected));
                    }
                }
}

TEST (FirstOrderShelves, CentredShelvesSitHalfwayAtTheirCentreAtLowFrequencies)
{
    // Without prewarping the centre moves a little; well below Nyquist it is where it
    // should be: half the shelf's dB at the centre.
    const double fs = 96000.0;
    for (double db : { -12.0, 6.0, 12.0 })
    {
        const double g = std::pow (10.0, db / 20.0);
        // At 200 Hz and 96 kHz, tan (x) / x with x = pi f / fs is about 1 + x^2 / 3, roughly
        // 1.00001. The centre therefore shifts only slightly, and the test asks for half the dB
        // within 1e-3 dB.
        EXPECT_NEAR (double (magnitudeDb (designLowShelfFirstOrder (200.0, g, fs), 200.0L, fs)), db / 2.0, 1.0e-3);
        EXPECT_NEAR (double (magnitudeDb (designHighShelfFirstOrder (200.0, g, fs), 200.0L, fs)), db / 2.0, 1.0e-3);
    }
}

TEST (FirstOrderShelves, UnityGainPassesTheSignalUnchanged)
{
    const FirstOrderCoeffs designs[] = {
        designLowShelfFirstOrder (1000.0, 1.0, 48000.0),
        designHighShelfFirstOrder (2500.0, 1.0, 44100.0),
        designLowShelfAtCorner (120.0, 1.0, 48000.0),
        designLowShelfAtCorner (30000.0, 1.0, 48000.0),
    };

    for (const auto& c : designs)
    {
        // Unity gain must give b0 = 1 and b1 = a1 exactly, so the numerator and denominator are
        // the same polynomial. One row asks for 30000 Hz, which is also clamped.
        EXPECT_EQ (c.b0, 1.0);
        EXPECT_EQ (c.b1, c.a1); // zero on the pole

        // The coefficients go through FirstOrderRamp and stepSection, with setTarget (c, 0) called
        // once and advanceRamp called before every sample. The output must then equal the input
        // bit for bit for all 2000 samples.
        FirstOrderRamp ramp;
        ramp.setTarget (c, 0);
        FirstOrderState state;
        std::uint32_t seed = 12345;
        for (int n = 0; n < 2000; ++n)
        {
            // A linear congruential generator gives a repeatable pseudo-random input.
            seed = seed * 1664525u + 1013904223u;
            // seed >> 8 is below 2^24, so dividing by 2^24 gives [0, 1), and scaling and shifting
            // gives [-1, 1).
            const double x = (double (seed >> 8) / double (1u << 24)) * 2.0 - 1.0;
            ramp.advanceRamp();
            ASSERT_EQ (stepSection (ramp.coeffs, state, x), x) << "sample " << n;
        }
    }
}

TEST (FirstOrderShelves, EachCornerIsLimitedOnItsOwn)
{
    // zero, pole and gain are the prototype's values after clamping, in Hz, and fs is the rate
    // used for the design.
    struct Case { const char* name; FirstOrderCoeffs c; LD zero, pole, gain, fs; };
    const Case cases[] = {
        // zero at 0.5 Hz -> 1 Hz, pole at 2 Hz untouched
        { "low shelf 1 Hz, -12 dB", designLowShelfFirstOrder (1.0, 0.25, 48000.0), 1.0L, 2.0L, 1.0L, 48000.0L },
        // zero at 15000 Hz, pole at 30000 -> 23520 Hz
        { "high shelf 21213 Hz, +6 dB", designHighShelfFirstOrder (21213.203435596428, 2.0, 48000.0), 15000.0L, 23520.0L, 2.0L, 48000.0L },
        // pole at 30000 -> 23520 Hz, zero at 15000 Hz untouched
        { "low shelf at 30000 Hz, g 0.5", designLowShelfAtCorner (30000.0, 0.5, 48000.0), 15000.0L, 23520.0L, 1.0L, 48000.0L },
        // zero at 0.4 Hz -> 1 Hz
        { "low shelf at 4 Hz, g 0.1", designLowShelfAtCorner (4.0, 0.1, 48000.0), 1.0L, 4.0L, 1.0L, 48000.0L },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // Substituting s = k (1 - z^-1) / (1 + z^-1) into gain (s + wz) / (s + wp) and dividing
        // through by (wp + k) gives the three expected coefficients below.
        const LD k = 2.0L * c.fs, wz = 2.0L * piL * c.zero, wp = 2.0L * piL * c.pole;
        EXPECT_NEAR (c.c.a1, double ((wp - k) / (wp + k)), 1.0e-13);
        EXPECT_NEAR (c.c.b0, double (c.gain * (wz + k) / (wp + k)), 1.0e-12);
        EXPECT_NEAR (c.c.b1, double (c.gain * (wz - k) / (wp + k)), 1.0e-12);
    }
}

//==============================================================================
TEST (OnePoleSections, CornerDcAndNyquist)
{
    const double freqs[] = { 5.0, 20.0, 80.0, 1000.0, 5000.0, 12000.0, 20000.0 };

    for (double fs : sampleRates)
        for (double f : freqs)
        {
            SCOPED_TRACE (std::to_string (f) + " Hz at " + std::to_string (fs));
            const auto lp = designLowPassOnePole (f, fs);
            const auto hp = designHighPassOnePole (f, fs);
            expectFinite (lp);
            expectFinite (hp);

            // Prewarped: exactly -3.01 dB at the corner.
            EXPECT_NEAR (double (magnitudeDb (lp, f, fs)), double (cornerDb), 1.0e-9);
            // With the tan prewarp, the corner lands exactly on 20 log10 (1 / sqrt 2) for both
            // filters.
            EXPECT_NEAR (double (magnitudeDb (hp, f, fs)), double (cornerDb), 1.0e-9);

            EXPECT_NEAR (double (gainAtDc (lp)), 1.0, double (dcTolerance (lp)));
            // b0 - b1 is the numerator at z = -1. Exact zero needs b0 and b1 to be the same
            // double.
            EXPECT_EQ (lp.b0 - lp.b1, 0.0); // a zero exactly at Nyquist
            EXPECT_EQ (hp.b0 + hp.b1, 0.0); // a zero exactly at DC
            EXPECT_NEAR (double (gainAtNyquist (hp)), 1.0, double (nyquistTolerance (hp)));

            // The low-pass and the high-pass are power-complementary: their squared
            // magnitudes add to one at every frequency.
            for (LD probe : { 0.3L, 1.0L, 3.0L })
            {
                const LD fd = probe * f;
                if (fd >= 0.5L * fs)
                    continue;
                // std::norm is the squared magnitude; at the corner each term is 1/2, and the sum
                // must be one at every probe.
                const LD sum = std::norm (response (lp, fd, fs)) + std::norm (response (hp, fd, fs));
                EXPECT_NEAR (double (sum), 1.0, 1.0e-12);
            }
        }
}

//==============================================================================
TEST (ButterworthBiquads, CornerDcNyquistAndMaximallyFlatShape)
{
    const double freqs[] = { 20.0, 80.0, 1000.0, 9000.0, 16000.0, 20000.0 };

    for (double fs : sampleRates)
        for (double f : freqs)
        {
            SCOPED_TRACE (std::to_string (f) + " Hz at " + std::to_string (fs));
            const auto lp = designLowPassBiquad (f, fs);
            const auto hp = designHighPassBiquad (f, fs);
            expectFinite (lp);
            expectFinite (hp);

            EXPECT_NEAR (double (magnitudeDb (lp, f, fs)), double (cornerDb), 1.0e-9);
            EXPECT_NEAR (double (magnitudeDb (hp, f, fs)), double (cornerDb), 1.0e-9);
            EXPECT_NEAR (double (gainAtDc (lp)), 1.0, double (dcTolerance (lp)));
            EXPECT_NEAR (double (gainAtNyquist (hp)), 1.0, double (nyquistTolerance (hp)));
            // The Butterworth low-pass has its zeros at z = -1 and the high-pass at z = 1, so
            // these gains must be near zero.
            EXPECT_NEAR (double (gainAtNyquist (lp)), 0.0, double (nyquistTolerance (lp)));
            EXPECT_NEAR (double (gainAtDc (hp)), 0.0, double (dcTolerance (hp)));

            // Second-order Butterworth through the prewarped bilinear transform:
            // |H|^2 = 1 / (1 + r^4) for the low-pass, r^4 / (1 + r^4) for the high-pass,
            // with r = tan (pi f' / fs) / tan (pi f / fs).
            for (LD probe : { 0.1L, 0.5L, 2.0L, 4.0L })
            {
                const LD fd = probe * f;
                if (fd >= 0.5L * fs)
                    continue;
                // r compares the prewarped analog frequencies; at the corner r = 1, so each filter
                // has |H|^2 = 1/2.
                const LD r = std::tan (piL * fd / fs) / std::tan (piL * f / fs);
                const LD r4 = r * r * r * r;
                // Tied to the low-pass DC tolerance, which widens for low corners where the poles
                // crowd z = 1, as with 20 Hz at 96 kHz.
                const double tol = double (10.0L * dcTolerance (lp));
                EXPECT_NEAR (double (std::norm (response (lp, fd, fs))), double (1.0L / (1.0L + r4)), tol);
                EXPECT_NEAR (double (std::norm (response (hp, fd, fs))), double (r4 / (1.0L + r4)), tol);
            }
        }
}

//==============================================================================
TEST (PeakBiquad, CentreGainPlateausAndBandwidth)
{
    struct Case { double f, gainDb, bandwidth, fs; };
    const Case cases[] = {
        { 800.0, 6.0, 1.5, 48000.0 },     // mid hump
        { 700.0, -6.0, 1.2, 44100.0 },
        { 500.0, 12.0, 1.0, 96000.0 },
        { 120.0, 3.0, 2.0, 48000.0 },
        { 90.0, -15.0, 0.7, 48000.0 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (std::to_string (c.f) + " Hz " + std::to_string (c.gainDb) + " dB " + std::to_string (c.bandwidth) + " oct");
        const auto q = designPeakBiquad (c.f, c.gainDb, c.bandwidth, c.fs);
        expectFinite (q);

        // The centre must hit the requested gain in dB, to within 1e-9.
        EXPECT_NEAR (double (magnitudeDb (q, c.f, c.fs)), c.gainDb, 1.0e-9);
        // A peak leaves both ends of the band at unity.
        EXPECT_NEAR (double (gainAtDc (q)), 1.0, double (dcTolerance (q)));
        EXPECT_NEAR (double (gainAtNyquist (q)), 1.0, double (nyquistTolerance (q)));

        // The bandwidth is measured between the half-gain (in dB) points; well below Nyquist
        // the digital design keeps it to within a hundredth of an octave.
        auto offHalf = [&] (LD f) { return magnitudeDb (q, f, c.fs) - LD (c.gainDb) / 2.0L; };
        // Bisects on a logarithmic scale, using the geometric mean, for where the response crosses
        // half the peak's dB. The two ends must lie on opposite sides of that level: for a boost,
        // 1 Hz sits near 0 dB, below the half level, while the centre sits above it. After 200
        // steps it returns the lower end.
        auto edge = [&] (LD lo, LD hi)
        {
            const bool loSign = offHalf (lo) > 0;
            for (int k = 0; k < 200; ++k)
            {
                const LD mid = std::sqrt (lo * hi);
                ((offHalf (mid) > 0) == loSign ? lo : hi) = mid;
            }
            return lo;
        };
        // The lower edge is searched between 1 Hz and the centre, and the upper edge between the
        // centre and Nyquist.
        const LD lower = edge (1.0L, c.f);
        const LD upper = edge (c.f, 0.5L * c.fs);
        // log2 of the edge ratio is the bandwidth in octaves.
        EXPECT_NEAR (double (std::log2 (upper / lower)), c.bandwidth, 0.01);
    }
}

TEST (PeakBiquad, ZeroOrNegativeBandwidthUsesAFloorOfOneTwentiethOctave)
{
    const double fs = 48000.0, f = 1000.0;
    // Zero and negative bandwidths must give exactly the 0.05-octave design.
    const auto floor = designPeakBiquad (f, 6.0, 0.05, fs);
    expectSame (designPeakBiquad (f, 6.0, 0.0, fs), floor);
    expectSame (designPeakBiquad (f, 6.0, -2.0, fs), floor);

    // The floor is a real, narrow band: 0.05 octave between the half-gain points.
    const LD w0 = 2.0L * piL * f / fs;
    // alpha is the bandwidth term sin w0 sinh (ln 2 / 2 x BW x w0 / sin w0) for BW = 0.05.
    const LD alpha = std::sin (w0) * std::sinh (std::log (2.0L) / 2.0L * 0.05L * w0 / std::sin (w0));
    // a is the square root of the linear gain, 10^(dB / 40).
    const LD a = std::pow (10.0L, 6.0L / 40.0L);
    EXPECT_NEAR (floor.b0, double ((1.0L + alpha * a) / (1.0L + alpha / a)), 1.0e-14);
    EXPECT_NEAR (floor.a2, double ((1.0L - alpha / a) / (1.0L + alpha / a)), 1.0e-14);
    EXPECT_NEAR (double (magnitudeDb (floor, f, fs)), 6.0, 1.0e-8);
    // A tenth of an octave up is well past the half-gain edge, which sits near 0.025 octave from
    // the centre for a 0.05-octave band, so the response must be under 3 dB there.
    EXPECT_LT (double (magnitudeDb (floor, f * std::pow (2.0L, 0.1L), fs)), 3.0);
}

//==============================================================================
TEST (ShelfBiquads, PlateausAndHalfGainAtTheCorner)
{
    const double freqs[] = { 120.0, 220.0, 800.0, 2000.0, 6000.0 };
    const double gainsDb[] = { -12.0, -3.0, 2.0, 6.0, 15.0 };

    for (double fs : sampleRates)
        for (double f : freqs)
            for (double db : gainsDb)
            {
                SCOPED_TRACE (std::to_string (f) + " Hz " + std::to_string (db) + " dB at " + std::to_string (fs));
                const auto low = designLowShelfBiquad (f, db, fs);
                const auto high = designHighShelfBiquad (f, db, fs);
                expectFinite (low);
                expectFinite (high);

                // The low shelf carries the gain at DC and unity at Nyquist; the high shelf does
                // the reverse.
                EXPECT_NEAR (double (gainAtDc (low)), double (dbToGain (db)), double (dcTolerance (low) * dbToGain (db)));
                EXPECT_NEAR (double (gainAtNyquist (low)), 1.0, double (nyquistTolerance (low)));
                EXPECT_NEAR (double (gainAtDc (high)), 1.0, double (dcTolerance (high)));
                EXPECT_NEAR (double (gainAtNyquist (high)), double (dbToGain (db)), double (nyquistTolerance (high) * dbToGain (db)));

                // Both shelves sit at exactly half their dB at the corner frequency.
                EXPECT_NEAR (double (magnitudeDb (low, f, fs)), db / 2.0, 1.0e-9);
                EXPECT_NEAR (double (magnitudeDb (high, f, fs)), db / 2.0, 1.0e-9);

                // Slope S = 1: the steepest shelf without overshoot, so the response stays
                // between its plateaus.
                for (LD probe : { 0.05L, 0.25L, 0.5L, 2.0L, 4.0L })
                {
                    const LD fd = probe * f;
                    if (fd >= 0.5L * fs)
                        continue;
                    // The band between 0 dB and db is widened by 1e-9 dB for rounding; for
                    // example, db = -12 allows [-12 - 1e-9, 1e-9].
                    const LD lo = std::min (0.0L, LD (db)) - 1.0e-9L, hi = std::max (0.0L, LD (db)) + 1.0e-9L;
                    EXPECT_GE (magnitudeDb (low, fd, fs), lo);
                    EXPECT_LE (magnitudeDb (low, fd, fs), hi);
                    EXPECT_GE (magnitudeDb (high, fd, fs), lo);
                    EXPECT_LE (magnitudeDb (high, fd, fs), hi);
                }
            }
}

TEST (CookbookBiquads, ZeroDbGivesUnity)
{
    const BiquadCoeffs designs[] = {
        designPeakBiquad (800.0, 0.0, 1.5, 48000.0),
        designPeakBiquad (20000.0, 0.0, 0.0, 44100.0),
        designLowShelfBiquad (220.0, 0.0, 48000.0),
        designLowShelfBiquad (15000.0, 0.0, 96000.0),
        designHighShelfBiquad (2000.0, 0.0, 48000.0),
        designHighShelfBiquad (20.0, 0.0, 44100.0),
    };

    for (const auto& q : designs)
    {
        // At 0 dB a = 1, so each design's numerator must equal its denominator exactly. The second
        // row also takes the bandwidth floor near the clamp limit.
        EXPECT_EQ (q.b0, 1.0);
        EXPECT_EQ (q.b1, q.a1);
        EXPECT_EQ (q.b2, q.a2);
    }
}

//==============================================================================
// The coefficients themselves against a long-double reading of the cookbook, written the
// other way round: unnormalised numerator and denominator first, one division at the end.
struct RawBiquad { LD b0, b1, b2, a0, a1, a2; };

// Each raw term is divided by a0 and compared within 2e-14 times (1 + |value|). Coefficients near
// zero therefore get an absolute 2e-14, and larger ones a relative 2e-14.
void expectNormalisedNear (const BiquadCoeffs& q, const RawBiquad& r)
{
    const double tol = 2.0e-14;
    EXPECT_NEAR (q.b0, double (r.b0 / r.a0), tol * (1.0 + std::abs (double (r.b0 / r.a0))));
    EXPECT_NEAR (q.b1, double (r.b1 / r.a0), tol * (1.0 + std::abs (double (r.b1 / r.a0))));
    EXPECT_NEAR (q.b2, double (r.b2 / r.a0), tol * (1.0 + std::abs (double (r.b2 / r.a0))));
    EXPECT_NEAR (q.a1, double (r.a1 / r.a0), tol * (1.0 + std::abs (double (r.a1 / r.a0))));
    EXPECT_NEAR (q.a2, double (r.a2 / r.a0), tol * (1.0 + std::abs (double (r.a2 / r.a0))));
}

TEST (CookbookBiquads, CoefficientsMatchALongDoubleReference)
{
    struct Case { double f, gainDb, bandwidth, fs; };
    const Case cases[] = {
        { 800.0, 6.0, 1.5, 48000.0 }, { 60.0, -9.0, 1.2, 44100.0 }, { 5000.0, 12.0, 0.3, 96000.0 },
        { 0.5, 3.0, 1.0, 48000.0 },   { 30000.0, 4.0, 2.0, 48000.0 }, { 18000.0, -20.0, 3.0, 44100.0 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (std::to_string (c.f) + " Hz " + std::to_string (c.gainDb) + " dB at " + std::to_string (c.fs));
        // Uses the clamped corner, so the 0.5 Hz and 30000 Hz rows check the clamp as well as the
        // formulas.
        const LD w0 = 2.0L * piL * referenceCorner (c.f, c.fs) / c.fs;
        const LD cw = std::cos (w0), sw = std::sin (w0);
        // a is the square root of the linear gain, as the cookbook shelves and peak expect.
        const LD a = std::pow (10.0L, LD (c.gainDb) / 40.0L);

        const LD peakAlpha = sw * std::sinh (std::log (2.0L) / 2.0L * LD (c.bandwidth) * w0 / sw);
        expectNormalisedNear (designPeakBiquad (c.f, c.gainDb, c.bandwidth, c.fs),
                              { 1.0L + peakAlpha * a, -2.0L * cw, 1.0L - peakAlpha * a, 1.0L + peakAlpha / a, -2.0L * cw, 1.0L - peakAlpha / a });

        const LD beta = 2.0L * std::sqrt (a) * sw / std::sqrt (2.0L); // 2 sqrt(A) alpha, S = 1
        expectNormalisedNear (designLowShelfBiquad (c.f, c.gainDb, c.fs),
                              { a * ((a + 1) - (a - 1) * cw + beta), 2 * a * ((a - 1) - (a + 1) * cw), a * ((a + 1) - (a - 1) * cw - beta),
                                (a + 1) + (a - 1) * cw + beta, -2 * ((a - 1) + (a + 1) * cw), (a + 1) + (a - 1) * cw - beta });
        // The high shelf's terms differ from the low shelf's in the sign of each (a - 1) cw or (a
        // + 1) cw term and in the sign of the middle coefficients.
        expectNormalisedNear (designHighShelfBiquad (c.f, c.gainDb, c.fs),
                              { a * ((a + 1) + (a - 1) * cw + beta), -2 * a * ((a - 1) + (a + 1) * cw), a * ((a + 1) + (a - 1) * cw - beta),
                                (a + 1) - (a - 1) * cw + beta, 2 * ((a - 1) - (a + 1) * cw), (a + 1) - (a - 1) * cw - beta });

        // sin w0 / sqrt 2 is alpha = sin w0 / (2 Q) with Q = 1 / sqrt 2, the Butterworth value.
        const LD bwAlpha = sw / std::sqrt (2.0L);
        expectNormalisedNear (designLowPassBiquad (c.f, c.fs),
                              { (1 - cw) / 2, 1 - cw, (1 - cw) / 2, 1 + bwAlpha, -2 * cw, 1 - bwAlpha });
        expectNormalisedNear (designHighPassBiquad (c.f, c.fs),
                              { (1 + cw) / 2, -(1 + cw), (1 + cw) / 2, 1 + bwAlpha, -2 * cw, 1 - bwAlpha });
    }
}

TEST (FirstOrderDesigns, CoefficientsMatchALongDoubleReference)
{
    struct Case { double f, fs; };
    const Case cases[] = { { 5.0, 48000.0 }, { 80.0, 44100.0 }, { 1000.0, 48000.0 }, { 15000.0, 96000.0 }, { 0.5, 48000.0 }, { 30000.0, 48000.0 } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (std::to_string (c.f) + " Hz at " + std::to_string (c.fs));
        // Prewarped t = tan (pi fc / fs), shared by both filters, so they share a1. For example fc
        // = fs / 4 gives t = 1, a1 = 0, low-pass b0 = b1 = 0.5, high-pass b0 = 0.5 and high-pass
        // b1 = -0.5.
        const LD t = std::tan (piL * referenceCorner (c.f, c.fs) / c.fs);
        const auto lp = designLowPassOnePole (c.f, c.fs);
        const auto hp = designHighPassOnePole (c.f, c.fs);
        // For t >= 0 every expected value lies within [-1, 1], so a fixed absolute tolerance of
        // 1e-15 is used.
        EXPECT_NEAR (lp.a1, double ((t - 1) / (t + 1)), 1.0e-15);
        EXPECT_NEAR (lp.b0, double (t / (t + 1)), 1.0e-15);
        EXPECT_NEAR (lp.b1, double (t / (t + 1)), 1.0e-15);
        EXPECT_NEAR (hp.a1, double ((t - 1) / (t + 1)), 1.0e-15);
        EXPECT_NEAR (hp.b0, double (1 / (t + 1)), 1.0e-15);
        EXPECT_NEAR (hp.b1, double (-1 / (t + 1)), 1.0e-15);
    }
}
