#pragma once

#include "AmpVoicing.h"

namespace ondrelix
{

// The voicing at a position on the gain path: neighbouring points blended, frequencies
// and times geometrically, levels and amounts linearly. With extrapolate set the path
// continues three positions beyond either end.
AmpVoicing voicingAt (double position, bool extrapolate);

} // namespace ondrelix
