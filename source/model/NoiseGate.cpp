#include "NoiseGate.h"

namespace ondrelix
{

} // namespace ondrelix
