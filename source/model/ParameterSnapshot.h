#pragma once

namespace ondrelix
{

// The thirteen values read from the parameters once per block, in the units the control
// layer reads them. A factory program stores its values in the same layout.
struct ParameterSnapshot
{
    double inputDb;         // dB
    double tiltDb;          // dB, always 0 from the parameters
    double gainControl;     // path position 0..10
    double characterShift;  // positions, (character - 5) * 0.6
    double focusAmount;     // focus / 100
    double boostControlDb;  // boost * 4, dB
    double stageTiltOffset; // always 0 from the parameters
    double feelAmount;      // feel / 10
    double bassControl;     // 0..10
    double midControl;      // 0..10
    double trebleControl;   // 0..10
    double gateControl;     // 0..10, 0 = gate off
    double volumeDb;        // dB
};

// The snapshot of every parameter at its default: the "Default" program's values.
inline constexpr ParameterSnapshot defaultSnapshot { 0, 0, 5, 0, 0, 0, 0, 0, 5, 5, 5, 0, 0 };

} // namespace ondrelix
