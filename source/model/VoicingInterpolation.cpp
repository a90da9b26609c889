#include "VoicingInterpolation.h"

namespace ondrelix
{

} // namespace ondrelix
