#pragma once

// What a host must find in the plug-in: identity, the parameter table, the factory programs
// and the VST3 identifiers. Every suite that checks the plug-in from outside reads them here:
// the in-process processor, the built bundle, the Windows module and the model chain. Written
// out from what the host is promised, never taken from the plug-in's own tables, so that a
// slip in those shows up as a failing test. Plain C++17 without JUCE or the VST3 SDK, so that
// the module test builds for Windows with MinGW as well.

#include <cstdint>
#include <string>

namespace ondrelix::facts
{

inline constexpr const char* pluginName = "Vesk Ondrelix";
inline constexpr const char* vendor = "Pelloran";
inline constexpr const char* version = "0.1.0";
inline constexpr const char* category = "Fx";

struct ParameterRow
{
    const char* id;
    const char* name;
    double minimum;
    double maximum;
    double step;
    double defaultValue;
    const char* label;
    int decimals;
};

// In host order.
inline constexpr ParameterRow parameterTable[] = {
    { "input",     "Input",     -24.0,  24.0, 0.1,  0.0, "dB", 1 },
    { "boost",     "Boost",       0.0,  10.0, 0.01, 0.0, "",   2 },
    { "gain",      "Gain",        0.0,  10.0, 0.01, 5.0, "",   2 },
    { "character", "Character",   0.0,  10.0, 0.01, 5.0, "",   2 },
    { "focus",     "Focus",    -100.0, 100.0, 1.0,  0.0, "%",  0 },
    { "feel",      "Feel",        0.0,  10.0, 0.01, 0.0, "",   2 },
    { "bass",      "Bass",        0.0,  10.0, 0.01, 5.0, "",   2 },
    { "mid",       "Mid",         0.0,  10.0, 0.01, 5.0, "",   2 },
    { "treble",    "Treble",      0.0,  10.0, 0.01, 5.0, "",   2 },
    { "gate",      "Gate",        0.0,  10.0, 0.01, 0.0, "",   2 },
    { "volume",    "Volume",    -24.0,  12.0, 0.1,  0.0, "dB", 1 },
};

inline constexpr int numParameters = 11;
static_assert (sizeof (parameterTable) / sizeof (parameterTable[0]) == numParameters);

struct ProgramRow
{
    const char* name;
    double gain;  // the Gain control the program sets
    double focus; // the Focus control, in %; every other control goes to its default
};

inline constexpr ProgramRow programTable[] = {
    { "Default",                          5.0,    0.0 },
    { "1 JC-120",                         1.0,    0.0 },
    { "2 Twin Reverb",                    2.0,    0.0 },
    { "3 Deluxe Reverb",                  3.0,    0.0 },
    { "4 Tweed Bassman",                  4.0,    0.0 },
    { "5 JTM45",                          5.0,    0.0 },
    { "6 Plexi",                          6.0,    0.0 },
    { "7 JCM800",                         7.0,    0.0 },
    { "8.5 Mark IIC+",                    8.5,    0.0 },
    { "10 5150",                         10.0,    0.0 },
    { "JCM800 + Screamer (7, Focus up)",  7.0,  100.0 },
    { "Dual Rectifier (9, Focus down)",   9.0, -100.0 },
};

inline constexpr int numPrograms = 12;
static_assert (sizeof (programTable) / sizeof (programTable[0]) == numPrograms);

/** A four-character code as the big-endian number of its ASCII bytes. */
constexpr std::uint32_t fourCharCode (const char (&code)[5])
{
    return (std::uint32_t (std::uint8_t (code[0])) << 24) | (std::uint32_t (std::uint8_t (code[1])) << 16)
         | (std::uint32_t (std::uint8_t (code[2])) << 8) | std::uint32_t (std::uint8_t (code[3]));
}

inline constexpr std::uint32_t manufacturerCode = fourCharCode ("Mrlu");
inline constexpr std::uint32_t pluginCode = fourCharCode ("Rn4v");

// The framework's fixed first two words of each class identifier.
inline constexpr std::uint32_t componentClassWords[4] = { 0xABCDEF01u, 0x9182FAEBu, manufacturerCode, pluginCode };
inline constexpr std::uint32_t controllerClassWords[4] = { 0xABCDEF01u, 0x1234ABCDu, manufacturerCode, pluginCode };
inline constexpr std::uint32_t compatibilityClassWords[4] = { 0xABCDEF01u, 0xC0DEF00Du, manufacturerCode, pluginCode };

struct FactoryClassRow
{
    const std::uint32_t (&words)[4];
    const char* category;
    const char* subcategories;
};

// In the order the factory lists them.
inline constexpr FactoryClassRow factoryClasses[] = {
    { componentClassWords,     "Audio Module Class",         "Fx" },
    { controllerClassWords,    "Component Controller Class", "Fx" },
    { compatibilityClassWords, "Plugin Compatibility Class", "" },
};

inline constexpr int numFactoryClasses = 3;
static_assert (sizeof (factoryClasses) / sizeof (factoryClasses[0]) == numFactoryClasses);

// The version of the SDK interfaces the module is compiled against (the copy inside JUCE
// 7.0.5), which every class reports.
inline constexpr const char* sdkVersion = "VST 3.7.2";

// What the compatibility class answers: the module replaces no earlier classes.
inline constexpr const char* compatibilityJson = "[]";

inline constexpr std::uint32_t bypassParamId = fourCharCode ("byps");  // 0x62797073
inline constexpr std::uint32_t programParamId = fourCharCode ("prst"); // 0x70727374

/** The VST3 identifier of a parameter ID string: h = 31 h + c over the characters, modulo
    2^32, with the top bit cleared. Worked in 64 bits and reduced at each step, so it shares
    no overflow behaviour with a 32-bit implementation. */
inline std::uint32_t vst3ParamId (const std::string& id)
{
    std::uint64_t h = 0;

    for (const unsigned char c : id)
        h = (h * 31u + c) % 0x100000000ull;

    return std::uint32_t (h % 0x80000000ull);
}

/** The normalised value of a control value on a linear range. */
constexpr double normalised (const ParameterRow& row, double value)
{
    return (value - row.minimum) / (row.maximum - row.minimum);
}

} // namespace ondrelix::facts
