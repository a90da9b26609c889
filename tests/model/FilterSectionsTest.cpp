/*
 * Typed tests check a coefficient ramp attached to first-order and biquad filter sections. A local
 * Section template joins RampedCoeffs with one channel's state and steps the ramp before each
 * filter step. Each Kind struct supplies coefficient member pointers, state readers, three
 * coefficient sets and a long-double direct-form-I reference. The fixture adds exact
 * field-by-field comparisons, an identity coefficient set and a warmed-up section. The tests cover
 * the idle identity, accuracy against the reference, immediate and ramped installation through
 * setTarget, retargeting mid-ramp, clearState, and one shared ramp driving a Pair of states bit
 * for bit like two separate sections.
 */
#include "ChannelPair.h"
#include "FilterSections.h"
#include "SameBits.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

using namespace ondrelix;

namespace
{
// A coefficient ramp with one channel's state, stepped as the chain steps a section: the
// ramp's step first, then the filter step on the coefficients it reached.
template <typename Coeffs, typename State>
struct Section : RampedCoeffs<Coeffs>
{
    // For FirstOrderState this is a single `state` member and for BiquadState `state1` and
    // `state2`, as the Kind readers below show.
    State state;

    // The ramp advances before the filter step. So the first sample after setTarget already uses
    // the first increment, and the last sample of an n-step ramp uses the target itself; both are
    // checked below.
    double process (double x) noexcept
    {
        this->advanceRamp();
        // stepSection is called by coefficient and state type, and the last test calls the same
        // name with a Pair state to filter both channels at once.
        return stepSection (this->coeffs, state, x);
    }

    // Value-initialising replaces only the filter memory; coeffs, target, delta and rampRemaining
    // from RampedCoeffs are left as they were.
    void clearState() noexcept { state = State {}; }
};

// What the typed tests need to know about each section kind: its coefficient fields, its
// states, two unrelated coefficient sets and a long-double direct-form-I reference.
struct FirstOrderKind
{
    using Section = ::Section<FirstOrderCoeffs, FirstOrderState>;
    using PairState = FirstOrderStateOf<Pair>;
    using Coeffs = FirstOrderCoeffs;
    // Member pointers let every test walk the coefficients generically. expectCoeffsIdentical and
    // identical compare only the fields listed here, so a field left out goes unchecked.
    static constexpr std::array<double Coeffs::*, 3> fields { &Coeffs::a1, &Coeffs::b0, &Coeffs::b1 };

    // A leaky low-pass and a high shelf, numbers chosen so that the ramp's additions round.
    static Coeffs first()  { return { -0.9371, 0.0314159, 0.0314159 }; }
    static Coeffs second() { return { -0.27, 1.73, -1.1 }; }
    // A third set unrelated to the first two, used as the destination when a test needs a target
    // that neither warmedUp nor an earlier ramp has touched.
    static Coeffs third()  { return { 0.123456789, 0.7, 0.33 }; }

    // States are returned in a fixed order so they compare by vector equality with lane() taken
    // from a PairState.
    static std::vector<double> states (const Section& s) { return { s.state.state }; }
    // Lane c of the paired state, with 0 matched against the left section and 1 against the right
    // in the last test, in the same order as states().
    static std::vector<double> lane (const PairState& s, int c) { return { s.state[c] }; }

    // y[n] = b0 x[n] + b1 x[n-1] - a1 y[n-1] from zero history, so a1 enters with a minus sign:
    // with first() the feedback multiplies y[n-1] by +0.9371.
    static std::vector<long double> directForm (const Coeffs& c, const std::vector<double>& x)
    {
        std::vector<long double> y (x.size());
        long double x1 = 0, y1 = 0;
        for (std::size_t n = 0; n < x.size(); ++n)
        {
            // Each coefficient is widened before multiplying, so the whole sum is formed in long
            // double instead of being rounded to double term by term.
            y[n] = (long double) c.b0 * x[n] + (long double) c.b1 * x1 - (long double) c.a1 * y1;
            x1 = x[n];
            // History keeps the double input and the unrounded long-double output, so reference
            // error does not build up through the feedback.
            y1 = y[n];
        }
        return y;
    }
};

// Plays the same role as FirstOrderKind, for second-order sections.
struct BiquadKind
{
    using Section = ::Section<BiquadCoeffs, BiquadState>;
    using PairState = BiquadStateOf<Pair>;
    using Coeffs = BiquadCoeffs;
    // Five coefficients; a1 and a2 are the feedback terms, subtracted in directForm below.
    static constexpr std::array<double Coeffs::*, 5> fields { &Coeffs::a1, &Coeffs::a2, &Coeffs::b0, &Coeffs::b1, &Coeffs::b2 };

    // A resonant peak and a low-pass, stable, with awkward decimals.
    static Coeffs first()  { return { -1.8712, 0.9023, 1.0311, -1.8712, 0.8712 }; }
    static Coeffs second() { return { -1.1429805, 0.4128016, 0.0674553, 0.1349105, 0.0674553 }; }
    static Coeffs third()  { return { 0.31, 0.17, 0.9, -0.4, 0.05 }; }

    static std::vector<double> states (const Section& s) { return { s.state.state1, s.state.state2 }; }
    static std::vector<double> lane (const PairState& s, int c) { return { s.state1[c], s.state2[c] }; }

    // y[n] = b0 x[n] + b1 x[n-1] + b2 x[n-2] - a1 y[n-1] - a2 y[n-2] from zero history. The
    // section under test need not use this form, so agreement is checked to a relative tolerance,
    // not exactly.
    static std::vector<long double> directForm (const Coeffs& c, const std::vector<double>& x)
    {
        std::vector<long double> y (x.size());
        long double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
        for (std::size_t n = 0; n < x.size(); ++n)
        {
            y[n] = (long double) c.b0 * x[n] + (long double) c.b1 * x1 + (long double) c.b2 * x2
                 - (long double) c.a1 * y1 - (long double) c.a2 * y2;
            // The older value shifts first, so x2 takes the old x1 before x1 is overwritten; the
            // same order holds for y.
            x2 = x1; x1 = x[n];
            y2 = y1; y1 = y[n];
        }
        return y;
    }
};

// Deterministic noise in [-1, 1). Each step is a 32-bit multiply-and-add that wraps modulo 2^32
// through unsigned overflow. The same seed always yields the same sequence, so separate calls with
// one seed feed identical inputs.
std::vector<double> noise (std::size_t count, std::uint32_t seed)
{
    std::vector<double> x (count);
    for (auto& v : x)
    {
        seed = seed * 1664525u + 1013904223u;
        // seed >> 8 keeps the top 24 bits, which a double holds exactly. Dividing by 2^24 gives
        // [0, 1); for example the largest value, 2^24 - 1, maps to 1 - 2^-23.
        v = (double (seed >> 8) / double (1u << 24)) * 2.0 - 1.0;
    }
    return x;
}

// Fixture shared by both kinds. Its helpers are static, and the tests reach them through this->
// because the fixture is a dependent base of each test.
template <typename Kind>
class RampedSection : public ::testing::Test
{
protected:
    using Section = typename Kind::Section;
    using Coeffs = typename Kind::Coeffs;

    // EXPECT_EQ per field means exact equality with no tolerance, and every differing field is
    // reported, not only the first.
    static void expectCoeffsIdentical (const Coeffs& actual, const Coeffs& expected)
    {
        for (auto f : Kind::fields)
            EXPECT_EQ (actual.*f, expected.*f);
    }

    // The same exact comparison returned as a bool without reporting. A NaN field makes the sets
    // differ, because NaN == NaN is false.
    static bool identical (const Coeffs& a, const Coeffs& b)
    {
        for (auto f : Kind::fields)
            if (! (a.*f == b.*f))
                return false;
        return true;
    }

    static void expectStatesZero (const Section& s)
    {
        for (double v : Kind::states (s))
            EXPECT_EQ (v, 0.0);
    }

    // All fields are zeroed, then b0 is set to 1. With no other terms the section passes its input
    // through unchanged, which is what a default-constructed Section must hold.
    static Coeffs identity()
    {
        Coeffs c {};
        std::memset (&c, 0, sizeof (c));
        c.b0 = 1.0;
        return c;
    }

    // A section that has filtered something, so its states are not zero.
    static Section warmedUp (const Coeffs& c)
    {
        Section s;
        // Length 0 installs c at once, so the 64 samples of seed-99 noise are filtered at fixed
        // coefficients and the returned copy has no ramp pending.
        s.setTarget (c, 0);
        for (double x : noise (64, 99))
            s.process (x);
        return s;
    }
};

using Kinds = ::testing::Types<FirstOrderKind, BiquadKind>;

// Gives the typed suite readable names; any kind other than FirstOrderKind is reported as Biquad.
class KindNames
{
public:
    template <typename T>
    static std::string GetName (int)
    {
        return std::is_same<T, FirstOrderKind>::value ? "FirstOrder" : "Biquad";
    }
};

TYPED_TEST_SUITE (RampedSection, Kinds, KindNames);
} // namespace

//==============================================================================
TYPED_TEST (RampedSection, StartsIdleAtTheIdentity)
{
    typename TypeParam::Section s;
    this->expectCoeffsIdentical (s.coeffs, this->identity());
    this->expectCoeffsIdentical (s.target, this->identity());
    EXPECT_EQ (s.rampRemaining, 0);
    this->expectStatesZero (s);

    // The default section must pass its input through exactly: b0 = 1 with zero states gives y = x
    // bit for bit for all 500 samples.
    for (double x : noise (500, 7))
        ASSERT_EQ (s.process (x), x);
}

TYPED_TEST (RampedSection, FiltersLikeADirectFormReference)
{
    // Each of the three coefficient sets runs in a fresh section, so no state carries over between
    // them.
    for (const auto& c : { TypeParam::first(), TypeParam::second(), TypeParam::third() })
    {
        typename TypeParam::Section s;
        s.setTarget (c, 0);

        std::vector<double> x = noise (2000, 3);
        x[0] = 1.0; // an impulse at the front, then noise
        // The reference filters the same double inputs, so only the arithmetic differs between the
        // two.
        const auto expected = TypeParam::directForm (c, x);

        for (std::size_t n = 0; n < x.size(); ++n)
        {
            const double y = s.process (x[n]);
            // The tolerance grows with the output: 1e-12 absolute near zero and 1e-12 relative for
            // large values; an expected 3.0 allows 4e-12.
            ASSERT_NEAR (y, double (expected[n]), 1.0e-12 * (1.0 + std::abs (double (expected[n])))) << "sample " << n;
        }
    }
}

TYPED_TEST (RampedSection, SilenceStaysExactlyZero)
{
    typename TypeParam::Section s;
    // A pending 100-step ramp moves the coefficients while the input is zero. With zero states
    // every product is zero, so the output must stay exactly 0.0 during the ramp and after it
    // ends.
    s.setTarget (TypeParam::first(), 0);
    s.setTarget (TypeParam::second(), 100);

    for (int n = 0; n < 300; ++n)
        ASSERT_EQ (s.process (0.0), 0.0);
}

TYPED_TEST (RampedSection, ZeroOrNegativeLengthInstallsAtOnce)
{
    // A length of zero and negative lengths must all mean immediate installation.
    for (std::int32_t length : { 0, -1, -480 })
    {
        auto s = this->warmedUp (TypeParam::first());
        const auto statesBefore = TypeParam::states (s);
        // target and delta are captured to show that immediate installation writes only coeffs and
        // rampRemaining.
        const auto targetBefore = s.target;
        const auto deltaBefore = s.delta;

        s.setTarget (TypeParam::second(), length);
        this->expectCoeffsIdentical (s.coeffs, TypeParam::second());
        EXPECT_EQ (s.rampRemaining, 0);
        // The states survive the change: the coefficients are swapped with no reset.
        EXPECT_EQ (TypeParam::states (s), statesBefore);
        this->expectCoeffsIdentical (s.target, targetBefore);
        this->expectCoeffsIdentical (s.delta, deltaBefore);

        // With rampRemaining at 0, a following step must not move the coefficients.
        s.process (0.5);
        this->expectCoeffsIdentical (s.coeffs, TypeParam::second());
    }
}

TYPED_TEST (RampedSection, RampLandsExactlyOnTargetAfterNSteps)
{
    // 240 is 5 ms at 48 kHz.
    for (std::int32_t n : { 1, 2, 3, 7, 240, 441, 1000 })
    {
        SCOPED_TRACE (n);
        auto s = this->warmedUp (TypeParam::first());
        const auto start = s.coeffs;
        const auto goal = TypeParam::second();

        // setTarget only records the goal. delta is (goal - start) / n per field; for example, b0
        // going from 0.2 to 1.0 over n = 4 adds 0.2 each step.
        s.setTarget (goal, n);
        EXPECT_EQ (s.rampRemaining, n);
        this->expectCoeffsIdentical (s.coeffs, start); // nothing moves before a sample is processed
        this->expectCoeffsIdentical (s.target, goal);

        for (auto f : TypeParam::fields)
            EXPECT_EQ (s.delta.*f, (goal.*f - start.*f) / double (n));

        const auto x = noise (std::size_t (n) + 50, 11);

        // After k + 1 processed samples, n - 1 - k steps remain. The loop stops one sample before
        // the end.
        for (std::int32_t k = 0; k < n - 1; ++k)
        {
            s.process (x[std::size_t (k)]);
            ASSERT_EQ (s.rampRemaining, n - 1 - k);
        }

        // One step short: one delta away, up to the additions' rounding.
        for (auto f : TypeParam::fields)
        {
            // Repeated addition of delta rounds, so the gap before the last step is only near one
            // delta. The tolerance scales with the total distance moved.
            const double away = goal.*f - s.coeffs.*f;
            EXPECT_NEAR (away, s.delta.*f, 1.0e-13 * (1.0 + std::abs (goal.*f - start.*f)));
        }

        // The last step must land exactly on goal and not on start plus n additions of delta, so
        // the rounding built up by the additions is dropped.
        s.process (x[std::size_t (n - 1)]);
        EXPECT_EQ (s.rampRemaining, 0);
        this->expectCoeffsIdentical (s.coeffs, goal);

        // Fifty further samples after the ramp leave the coefficients untouched.
        for (std::size_t k = std::size_t (n); k < x.size(); ++k)
            s.process (x[k]);

        EXPECT_EQ (s.rampRemaining, 0);
        this->expectCoeffsIdentical (s.coeffs, goal);
    }
}

TYPED_TEST (RampedSection, TheFirstSampleAlreadyUsesTheFirstIncrement)
{
    // From silence, an impulse returns b0 as it stands after the first step.
    typename TypeParam::Section s;
    s.setTarget (TypeParam::first(), 0);
    const auto start = s.coeffs;
    s.setTarget (TypeParam::second(), 4);

    // start equals first(), which the zero-length setTarget installed. One step adds a quarter of
    // the b0 distance, and from zero states an impulse outputs exactly that b0.
    const double step = (TypeParam::second().b0 - start.b0) / 4.0;
    EXPECT_EQ (s.process (1.0), start.b0 + step);

    // A one-sample ramp filters its only sample with the target itself.
    typename TypeParam::Section t;
    t.setTarget (TypeParam::first(), 0);
    t.setTarget (TypeParam::third(), 1);
    // With rampRemaining 1, the single step sets the coefficients to the target, so the impulse
    // returns third().b0 exactly.
    EXPECT_EQ (t.process (1.0), TypeParam::third().b0);
}

TYPED_TEST (RampedSection, OutputDuringARampUsesTheCoefficientsOfEachStep)
{
    // Follow the ramp one sample at a time: each output equals that of a section fixed at the
    // coefficients the ramp has reached, fed with the same states.
    auto s = this->warmedUp (TypeParam::first());
    s.setTarget (TypeParam::third(), 16);
    const auto x = noise (24, 5);

    for (double v : x)
    {
        // The copy carries the same states, coefficients, target, delta and ramp count as s.
        typename TypeParam::Section fixed = s;
        // Advance the copy's coefficients by hand, then filter without a ramp.
        if (fixed.rampRemaining > 0)
        {
            // One ramp step done by hand: delta is added to each field.
            for (auto f : TypeParam::fields)
                fixed.coeffs.*f += fixed.delta.*f;
            // On the last step the sums are replaced by the target, as the ramp does.
            if (fixed.rampRemaining == 1)
                fixed.coeffs = fixed.target;
        }
        // With rampRemaining at 0 the copy's process skips the ramp and filters at exactly the
        // coefficients set by hand.
        fixed.rampRemaining = 0;

        // Outputs, coefficients and states are compared on every sample, which pins the order:
        // ramp step first, filter step second.
        ASSERT_EQ (s.process (v), fixed.process (v));
        this->expectCoeffsIdentical (s.coeffs, fixed.coeffs);
        EXPECT_EQ (TypeParam::states (s), TypeParam::states (fixed));
    }
}

TYPED_TEST (RampedSection, NewTargetMidRampRestartsFromWhereItStands)
{
    auto s = this->warmedUp (TypeParam::first());
    s.setTarget (TypeParam::second(), 100);

    // After 37 of 100 steps the coefficients lie partway along the ramp, matching neither end.
    for (int k = 0; k < 37; ++k)
        s.process (0.25);

    const auto reached = s.coeffs;
    EXPECT_FALSE (this->identical (reached, TypeParam::first()));
    EXPECT_FALSE (this->identical (reached, TypeParam::second()));

    // Retargeting restarts from the reached coefficients, with a full count and a delta recomputed
    // from them, not from the old start.
    s.setTarget (TypeParam::third(), 100);
    EXPECT_EQ (s.rampRemaining, 100); // a full ramp again
    this->expectCoeffsIdentical (s.coeffs, reached);
    this->expectCoeffsIdentical (s.target, TypeParam::third());

    for (auto f : TypeParam::fields)
        EXPECT_EQ (s.delta.*f, (TypeParam::third().*f - reached.*f) / 100.0);

    // Ninety-nine steps leave one, and the hundredth lands exactly on third().
    for (int k = 0; k < 99; ++k)
        s.process (0.25);

    EXPECT_EQ (s.rampRemaining, 1);
    s.process (0.25);
    EXPECT_EQ (s.rampRemaining, 0);
    this->expectCoeffsIdentical (s.coeffs, TypeParam::third());
}

TYPED_TEST (RampedSection, ImmediateInstallationStopsARamp)
{
    auto s = this->warmedUp (TypeParam::first());
    // After 10 of 50 steps, a zero-length setTarget replaces the running ramp.
    s.setTarget (TypeParam::second(), 50);

    for (int k = 0; k < 10; ++k)
        s.process (-0.5);

    const auto oldTarget = s.target;
    const auto oldDelta = s.delta;
    s.setTarget (TypeParam::third(), 0);

    EXPECT_EQ (s.rampRemaining, 0);
    this->expectCoeffsIdentical (s.coeffs, TypeParam::third());
    this->expectCoeffsIdentical (s.target, oldTarget); // left behind, never read
    this->expectCoeffsIdentical (s.delta, oldDelta);

    // With rampRemaining at 0, the stale delta is not applied, so 100 samples leave third() in
    // place.
    for (int k = 0; k < 100; ++k)
        s.process (0.125);

    this->expectCoeffsIdentical (s.coeffs, TypeParam::third());
}

TYPED_TEST (RampedSection, ClearStateKeepsTheRampRunning)
{
    auto s = this->warmedUp (TypeParam::first());
    s.setTarget (TypeParam::second(), 30);

    // Twelve of 30 steps are done, so 18 remain when the state is cleared.
    for (int k = 0; k < 12; ++k)
        s.process (0.75);

    const auto coeffs = s.coeffs;
    const auto target = s.target;
    const auto delta = s.delta;
    // Only the filter memory is cleared; the ramp fields are checked below to be untouched.
    s.clearState();

    this->expectStatesZero (s);
    EXPECT_EQ (s.rampRemaining, 18);
    this->expectCoeffsIdentical (s.coeffs, coeffs);
    this->expectCoeffsIdentical (s.target, target);
    this->expectCoeffsIdentical (s.delta, delta);

    // From cleared states, silence in gives silence out while the ramp carries on.
    for (int k = 0; k < 18; ++k)
        ASSERT_EQ (s.process (0.0), 0.0);

    // The 18 remaining steps run on silence and still finish exactly on second().
    EXPECT_EQ (s.rampRemaining, 0);
    this->expectCoeffsIdentical (s.coeffs, TypeParam::second());
}

// setTarget alone moves nothing. Until process runs, coeffs stay at the start and all 64 steps
// remain, even across clearState.
TYPED_TEST (RampedSection, AnUnprocessedSectionKeepsItsRamp)
{
    auto s = this->warmedUp (TypeParam::first());
    const auto start = s.coeffs;
    s.setTarget (TypeParam::second(), 64);
    s.clearState();

    EXPECT_EQ (s.rampRemaining, 64);
    this->expectCoeffsIdentical (s.coeffs, start);
}

TYPED_TEST (RampedSection, OneRampServesAPairOfStatesAsTwoChannelsOfTheirOwn)
{
    // The chain's way: one ramp stepped once per frame, both channels' states side by side.
    // Each lane must come out bit for bit as a channel with its own ramp and state would.
    RampedCoeffs<typename TypeParam::Coeffs> shared;
    // pair holds both channels' states. shared has no state and is stepped by hand with
    // advanceRamp, which Section::process does internally.
    typename TypeParam::PairState pair;
    typename TypeParam::Section left, right;
    // All three ramps get the same two setTarget calls, so they start and advance identically. The
    // casts give the braced list one pointer type, which the range-for's initializer_list needs.
    for (auto* r : { &shared, static_cast<RampedCoeffs<typename TypeParam::Coeffs>*> (&left),
                     static_cast<RampedCoeffs<typename TypeParam::Coeffs>*> (&right) })
    {
        r->setTarget (TypeParam::first(), 0);
        r->setTarget (TypeParam::third(), 40);
    }

    const auto xl = noise (100, 21);
    const auto xr = noise (100, 22);
    for (std::size_t n = 0; n < xl.size(); ++n)
    {
        // One ramp step per frame, then one stepSection call filters both lanes with the same
        // coefficients.
        shared.advanceRamp();
        const Pair y = stepSection (shared.coeffs, pair, pairOf (xl[n], xr[n]));
        // Compared with bits::same and no tolerance: each lane must match what a separate
        // single-channel section returns.
        ASSERT_TRUE (bits::same (y[0], left.process (xl[n]))) << "sample " << n;
        ASSERT_TRUE (bits::same (y[1], right.process (xr[n]))) << "sample " << n;
    }
    // After 100 frames, each lane's states equal the matching single-channel section's, and the
    // 40-step ramp has finished on third().
    EXPECT_EQ (TypeParam::lane (pair, 0), TypeParam::states (left));
    EXPECT_EQ (TypeParam::lane (pair, 1), TypeParam::states (right));
    EXPECT_EQ (shared.rampRemaining, 0);
    this->expectCoeffsIdentical (shared.coeffs, TypeParam::third());
}
