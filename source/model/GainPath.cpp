#include "GainPath.h"

namespace ondrelix
{

} // namespace ondrelix
