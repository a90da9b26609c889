#include "AmpModel.h"

namespace ondrelix
{

} // namespace ondrelix
