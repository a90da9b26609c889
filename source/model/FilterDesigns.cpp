#include "FilterDesigns.h"

namespace ondrelix
{

} // namespace ondrelix
