#include "ChainMath.h"

namespace ondrelix::chainmath::detail
{

namespace
{
constexpr std::int64_t belowKey = (std::int64_t { 1 } << lnCoshSegmentBits) - 1;
constexpr std::int64_t magnitude = ~(std::int64_t { 1 } << 63);
} // namespace

const HotConstants hot {
    { magnitude, magnitude },
    { 1e-6, 1e-6 },
    { 1.0, 1.0 },
    { 0.5, 0.5 },
    { lnCoshTableStart, lnCoshTableStart },
    { lnCoshTableEnd, lnCoshTableEnd },
    { 19.999999999999996, 19.999999999999996 },
    { ln2, ln2 },
    { belowKey, belowKey },
    { lnCoshFirstKey, lnCoshFirstKey },
};

} // namespace ondrelix::chainmath::detail
