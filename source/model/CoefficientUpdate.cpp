#include "AmpEngine.h"

namespace ondrelix
{

} // namespace ondrelix
