#pragma once

#include "ParameterSnapshot.h"

#include <vector>

namespace ondrelix
{

// One factory program: a name and the snapshot its control settings produce.
struct FactoryProgram
{
    const char* name;          // static text, never copied; a path program's is the point's own name
    ParameterSnapshot values;  // in readParameters' slot layout
};

// The twelve factory programs in program-index order: "Default", one per point of the gain
// path, then two sounds that have no point of their own. Builds the gain path on first use.
std::vector<FactoryProgram> buildFactoryPrograms();

} // namespace ondrelix
