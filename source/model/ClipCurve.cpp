#include "ClipCurve.h"

namespace ondrelix
{

} // namespace ondrelix
