#pragma once

// The built-in gain path: its points in order of position, each a complete voicing.

#include "AmpVoicing.h"

#include <vector>

namespace ondrelix
{

// One row of the built-in voicing table; exists only while the path is built.
struct VoicingDefinition
{
    const char* name; // static text whose leading number is the row's position
    AmpVoicing voicing;
};

// One point of the gain path. The name is the table's own static text, never a copy.
struct PathPoint
{
    double position;
    const char* name;
    AmpVoicing voicing;
};

// Builds the gain path from the built-in table. Only gainPath's first use calls it.
std::vector<PathPoint> buildVoicingPath();

// The module's gain path: built once, thread-safely, on first use; read-only afterwards.
const std::vector<PathPoint>& gainPath();

} // namespace ondrelix
