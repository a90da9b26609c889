#pragma once

// The clipping curve with first-order anti-aliasing on both channels at once, for the
// preamp stages and the power amp, with the work it can carry over from earlier samples.
// Private to the engine's processing source.

#include "ChainMath.h"
#include "ChainMemo.h"
#include "ClipCurve.h"

#include <cmath>

namespace ondrelix::chain
{
namespace
{

inline double curveIntegral (double x, double share) noexcept
{
#if ONDRELIX_EXACT_MATH
    return clipCurveIntegral (x, share);
#else
    return chainmath::clipCurveIntegralPair (both (x), share)[0];
#endif
}

// The lane-by-lane form of curveAdaaPair for one lane, on that lane's memo entries.
struct LaneMemo
{
    double integralKey, integralShare, integralValue;
    double midpointKey, midpointShare, midpointValue;
};

inline double curveAdaaLane (double u, double prev, bool& primed, double share, LaneMemo& m) noexcept
{
    if (! primed)
    {
        primed = true;
        return clipCurve (u, share);
    }
    const double d = u - prev;
    if (std::fabs (d) > adaaMinStep)
    {
        const double atPrev = sameBits (m.integralKey, prev) && sameBits (m.integralShare, share) ? m.integralValue : curveIntegral (prev, share);
        const double atU = curveIntegral (u, share);
        m.integralKey = u;
        m.integralShare = share;
        m.integralValue = atU;
        return (atU - atPrev) / d;
    }
    const double mid = (u + prev) / 2.0;
    if (! (sameBits (m.midpointKey, mid) && sameBits (m.midpointShare, share)))
    {
        m.midpointKey = mid;
        m.midpointShare = share;
        m.midpointValue = clipCurve (mid, share);
    }
    return m.midpointValue;
}

// The lane-by-lane branch of curveAdaaPair (a lane unprimed, or the lanes on different
// branches, or a midpoint not seen before), out of the way of the common ones.
[[gnu::noinline]] inline Pair curveAdaaLanes (Pair u, Pair& prev, bool (&primed)[2], double share, CurveMemo& memo) noexcept
{
    LaneMemo m0 { memo.integral.key[0], memo.integral.key2[0], memo.integral.value[0],
                  memo.midpoint.key[0], memo.midpoint.key2[0], memo.midpoint.value[0] };
    LaneMemo m1 { memo.integral.key[1], memo.integral.key2[1], memo.integral.value[1],
                  memo.midpoint.key[1], memo.midpoint.key2[1], memo.midpoint.value[1] };
    const double y0 = curveAdaaLane (u[0], prev[0], primed[0], share, m0);
    const double y1 = curveAdaaLane (u[1], prev[1], primed[1], share, m1);
    memo.integral = { pairOf (m0.integralKey, m1.integralKey), pairOf (m0.integralShare, m1.integralShare),
                      pairOf (m0.integralValue, m1.integralValue) };
    memo.midpoint = { pairOf (m0.midpointKey, m1.midpointKey), pairOf (m0.midpointShare, m1.midpointShare),
                      pairOf (m0.midpointValue, m1.midpointValue) };
    prev = u;
    return pairOf (y0, y1);
}

// clipCurveAdaa on both lanes, with the memory (prev, primed) of one curve of each channel
// and the companions of that memory (CurveMemo). When both lanes are primed and move by
// more than the midpoint limit (nearly every sample of a signal), both antiderivatives
// are taken in one go and the one at the previous input is carried over from the sample
// that took it; when both stand still at a remembered midpoint (silence), the curve there
// is reused; otherwise each lane takes its own branch.
inline Pair curveAdaaPair (Pair u, Pair& prev, bool (&primed)[2], const chainmath::ClipShare& clipShare, CurveMemo& memo) noexcept
{
    const double share = clipShare.share;
    const Pair d = u - prev;
    const bool bothPrimed = primed[0] && primed[1];
    const int moved = chainmath::laneBits (chainmath::greater (chainmath::absolute (d), chainmath::detail::hot.adaaMinStep));

    if (bothPrimed && moved == 3)
    {
#if ! ONDRELIX_EXACT_MATH
        // The quotient is taken as a product with 1 / d, which is ready long before the
        // antiderivative is.
        const Pair inverse = chainmath::detail::hot.one / d;
#endif
        const Pair atU = chainmath::clipCurveIntegralPair (u, clipShare);
        const PairBits have = chainmath::sameBitsLanes (memo.integral.key, prev) & chainmath::sameBitsLanes (memo.integral.key2, clipShare.hardWeight);
        Pair atPrev = memo.integral.value;
        if (chainmath::laneBits (have) != 3)
            atPrev = select (have, atPrev, chainmath::clipCurveIntegralPair (prev, clipShare));
        memo.integral = { u, clipShare.hardWeight, atU };
        prev = u;
#if ONDRELIX_EXACT_MATH
        return (atU - atPrev) / d;
#else
        return (atU - atPrev) * inverse;
#endif
    }

    if (bothPrimed && moved == 0)
    {
        const Pair mid = (u + prev) / 2.0;
        const PairBits have = chainmath::sameBitsLanes (memo.midpoint.key, mid) & chainmath::sameBitsLanes (memo.midpoint.key2, clipShare.hardWeight);
        if (chainmath::laneBits (have) == 3)
        {
            prev = u;
            return memo.midpoint.value;
        }
    }

    return curveAdaaLanes (u, prev, primed, share, memo);
}

} // namespace
} // namespace ondrelix::chain
