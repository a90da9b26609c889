#include "FactoryPrograms.h"

#include "GainPath.h"

namespace ondrelix
{

std::vector<FactoryProgram> buildFactoryPrograms()
{
    std::vector<FactoryProgram> list;

    list.push_back ({ "Default", defaultSnapshot });

    const auto& path = gainPath();
    list.reserve (path.size() + 3);

    for (const auto& point : path)
    {
        auto values = defaultSnapshot;
        values.gainControl = point.position;
        list.push_back ({ point.name, values });
    }

    // Two amplifiers that have no point on the path, reached through Focus at one end.
    auto screamer = defaultSnapshot;
    screamer.gainControl = 7.0;
    screamer.focusAmount = 1.0;
    list.push_back ({ "JCM800 + Screamer (7, Focus up)", screamer });

    auto rectifier = defaultSnapshot;
    rectifier.gainControl = 9.0;
    rectifier.focusAmount = -1.0;
    list.push_back ({ "Dual Rectifier (9, Focus down)", rectifier });

    return list;
}

} // namespace ondrelix
