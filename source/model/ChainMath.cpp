// The constant pairs of the chain's hottest code, kept out of the compiler's sight
// (ChainMath.h says why).

#include "ChainMath.h"

#include "ClipCurve.h"

namespace ondrelix::chainmath::detail
{

namespace
{
constexpr std::int64_t belowKey = (std::int64_t { 1 } << lnCoshSegmentBits) - 1;
constexpr std::int64_t magnitude = ~(std::int64_t { 1 } << 63);
} // namespace

const HotConstants hot {
    { magnitude, magnitude },
    { adaaMinStep, adaaMinStep },
    { 1.0, 1.0 },
    { 0.5, 0.5 },
    { lnCoshTableStart, lnCoshTableStart },
    { lnCoshTableEnd, lnCoshTableEnd },
    { 19.999999999999996, 19.999999999999996 },
    { ln2, ln2 },
    { belowKey, belowKey },
    { lnCoshFirstKey, lnCoshFirstKey },
    { { 1.0, 1.0 },
      { 1.0, 1.0 },
      { 1.0 / 2.0, 1.0 / 2.0 },
      { 1.0 / 6.0, 1.0 / 6.0 },
      { 1.0 / 24.0, 1.0 / 24.0 },
      { 1.0 / 120.0, 1.0 / 120.0 },
      { 1.0 / 720.0, 1.0 / 720.0 },
      { 1.0 / 5040.0, 1.0 / 5040.0 },
      { 1.0 / 40320.0, 1.0 / 40320.0 } },
    { 0.25, 1.0 },
    { 1.151292546497023, 2.302585092994046 }, // ln 10 / 2, ln 10
    { 1.0 / 64.0, 1.0 / 64.0 },
    { 1.0 / 32.0, 1.0 / 32.0 },
};

} // namespace ondrelix::chainmath::detail
