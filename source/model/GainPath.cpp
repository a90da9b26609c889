#include "GainPath.h"

#include <cstdlib>

namespace ondrelix
{

namespace
{
// Output low-pass corner by position: the cleaner amplifiers stay open, the
// higher-gain ones are darkened more and more.
double outputCornerForPosition (double position) noexcept
{
    if (position <= 3.0)  return 20000.0;
    if (position <= 4.0)  return 16000.0;
    if (position <= 5.0)  return 14000.0;
    if (position <= 6.0)  return 11000.0;
    if (position <= 7.0)  return 10000.0;
    return 9000.0;
}

bool startsWithDigit (const char* text) noexcept
{
    return text != nullptr && text[0] >= '0' && text[0] <= '9';
}
} // namespace

std::vector<PathPoint> buildVoicingPath()
{
    // Field order as in AmpVoicing. Each row's leading number is its place on the path.
    // The output low-pass corner written here is replaced by the position rule below.
    const VoicingDefinition rows[] = {
        { "1 JC-120",
          { 0.0, 0.0, 40.0, -3.0, 6.0,                        // input gain, tilt, tight freq, depth, slope
            800.0, 0.0, 1.5, 3000.0, 3.0,                     // mid hump freq, gain, bandwidth; bright freq, gain
            0.0, 0.0, 2.0, 5.0, 100.0,                        // boost; compressor threshold, ratio, attack, release
            -100.0, 50.0, 20.0, 80.0,                         // gate threshold, release, hold, range
            1.0, 0.0, 0.0, 1.0, 0.0, 20.0, 12000.0,           // stages, preamp gain, tilt, clip share, bias, coupling HP, interstage LP
            220.0, 1.0, 500.0, -2.0, 1.5, 1000.0, 4.0,        // bass freq, gain; mid freq, gain, bandwidth; treble freq, gain
            0.0, 0.0,                                         // presence, tone-stack split
            -12.0, 0.0, 150.0, 0.0, 0.0,                      // power-amp drive, sag amount, sag recovery, bias, bias shift
            0.0, 0.0,                                         // low resonance, high lift
            20000.0, 12, true, 0.0 } },                       // output low-pass freq, slope; level normalise; output level
        { "2 Twin Reverb",
          { 0.0, 0.0, 60.0, -6.0, 6.0,
            800.0, 0.0, 1.5, 3000.0, 3.0,
            0.0, 0.0, 2.0, 5.0, 100.0,
            -100.0, 50.0, 20.0, 80.0,
            2.0, 2.0, 0.0, 0.0, 0.1, 40.0, 12000.0,
            220.0, 2.0, 500.0, -3.0, 1.5, 800.0, 3.0,
            2.0, 1.0,
            3.0, 0.15, 150.0, 0.0, 0.0,
            0.0, 0.0,
            20000.0, 12, true, 0.0 } },
        { "3 Deluxe Reverb",
          { 0.0, 0.0, 70.0, -6.0, 6.0,
            800.0, 0.0, 1.5, 3000.0, 2.0,
            0.0, 0.0, 2.0, 5.0, 100.0,
            -100.0, 50.0, 20.0, 80.0,
            2.0, 10.0, 0.0, 0.0, 0.15, 40.0, 12000.0,
            220.0, 1.0, 500.0, -2.0, 1.5, 800.0, 2.0,
            1.0, 1.0,
            9.0, 0.4, 200.0, 0.0, 0.0,
            0.0, 0.0,
            20000.0, 12, true, 0.0 } },
        { "4 Tweed Bassman",
          { 0.0, 0.0, 70.0, -8.0, 6.0,
            700.0, 1.0, 1.5, 2000.0, 2.0,
            0.0, 0.0, 2.0, 5.0, 100.0,
            -100.0, 50.0, 20.0, 80.0,
            2.0, 14.0, 0.0, 0.1, 0.3, 50.0, 12000.0,
            180.0, 2.0, 500.0, 1.0, 1.5, 1000.0, 1.0,
            2.0, 0.0,
            13.0, 0.5, 200.0, 0.0, 0.0,
            0.0, 0.0,
            16000.0, 12, true, 0.0 } },
        { "5 JTM45",
          { 0.0, 0.0, 80.0, -9.0, 6.0,
            800.0, 2.0, 1.5, 2000.0, 3.0,
            0.0, 0.0, 2.0, 5.0, 100.0,
            -100.0, 50.0, 20.0, 80.0,
            2.0, 22.0, 0.0, 0.15, 0.25, 60.0, 12000.0,
            180.0, 1.0, 600.0, 2.0, 1.5, 1000.0, 2.0,
            3.0, 0.0,
            14.0, 0.5, 150.0, 0.0, 0.0,
            0.0, 0.0,
            14000.0, 12, true, 0.0 } },
        { "6 Plexi",
          { 0.0, 0.0, 100.0, -12.0, 6.0,
            900.0, 3.0, 1.5, 2000.0, 5.0,
            0.0, 0.0, 2.0, 5.0, 100.0,
            -100.0, 50.0, 20.0, 80.0,
            3.0, 30.0, 0.0, 0.2, 0.25, 70.0, 12000.0,
            150.0, 0.0, 700.0, 3.0, 1.5, 1100.0, 3.0,
            4.0, 0.0,
            16.0, 0.4, 150.0, 0.0, 0.0,
            0.0, 0.0,
            11000.0, 12, true, 0.0 } },
        { "7 JCM800",
          { 0.0, 0.0, 120.0, -15.0, 6.0,
            900.0, 4.0, 1.5, 2000.0, 4.0,
            0.0, 0.0, 2.0, 5.0, 100.0,
            -100.0, 50.0, 20.0, 80.0,
            3.0, 38.0, 0.0, 0.3, 0.2, 80.0, 12000.0,
            150.0, 0.0, 700.0, 2.0, 1.5, 1300.0, 4.0,
            5.0, 0.0,
            12.0, 0.3, 150.0, 0.0, 0.0,
            0.0, 0.0,
            10000.0, 12, true, 0.0 } },
        { "8.5 Mark IIC+",
          { 0.0, 0.0, 300.0, -24.0, 6.0,
            700.0, 6.0, 1.5, 2000.0, 0.0,
            0.0, 0.0, 2.0, 5.0, 100.0,
            -100.0, 50.0, 20.0, 80.0,
            4.0, 52.0, 0.0, 0.4, 0.15, 100.0, 9000.0,
            120.0, -3.0, 650.0, -6.0, 1.2, 2000.0, 4.0,
            4.0, 0.0,
            10.0, 0.2, 150.0, 0.0, 0.0,
            0.0, 0.0,
            9000.0, 12, true, 0.0 } },
        { "10 5150",
          { 0.0, 0.0, 250.0, -24.0, 6.0,
            800.0, 6.0, 1.5, 2500.0, 4.0,
            0.0, 0.0, 2.0, 5.0, 100.0,
            -100.0, 50.0, 20.0, 80.0,
            4.0, 64.0, 0.0, 0.55, 0.15, 90.0, 9000.0,
            120.0, 2.0, 600.0, -3.0, 1.5, 2000.0, 4.0,
            6.0, 0.0,
            8.0, 0.2, 150.0, 0.0, 0.0,
            0.0, 0.0,
            9000.0, 12, true, 0.0 } },
    };

    std::vector<PathPoint> path;
    path.reserve (sizeof (rows) / sizeof (rows[0]));

    for (const auto& row : rows)
    {
        if (! startsWithDigit (row.name))
            continue;

        // The leading number, read as far as it goes ("8.5 Mark IIC+" is 8.5).
        const double position = std::atof (row.name);
        path.push_back ({ position, row.name, row.voicing });
        path.back().voicing.outputLowPassFreq = outputCornerForPosition (position);
    }

    return path;
}

const std::vector<PathPoint>& gainPath()
{
    // Built on first use; C++11 makes the initialisation thread-safe, and a throw leaves it
    // unbuilt so the next call tries again.
    static const std::vector<PathPoint> path = buildVoicingPath();
    return path;
}

} // namespace ondrelix
