#pragma once

// Two doubles side by side, the left channel in lane 0 and the right one in lane 1: the
// form in which the engine keeps the running state of both channels and steps them
// together. A vector type of GCC and clang, so arithmetic on a pair is arithmetic on each
// lane, rounded exactly as on that lane alone; with a double, the double serves both lanes.

namespace ondrelix
{

using Pair = double __attribute__ ((vector_size (16)));

inline Pair pairOf (double left, double right) noexcept { return Pair { left, right }; }
inline Pair both (double v) noexcept { return Pair { v, v }; }

} // namespace ondrelix
