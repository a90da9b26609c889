#include "AmpVoicing.h"

namespace ondrelix
{

} // namespace ondrelix
