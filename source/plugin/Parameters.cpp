/*
 * Describes the eleven controls in one table, builds the processor's float parameters from it, and
 * converts between those parameters and a ParameterSnapshot. createParameterLayout makes one
 * linear parameter per row. Controls looks up the same rows by ID once, so read and setFrom can
 * then work by position. parameterTable, the Control enum and setFrom's value list must keep one
 * order, and setFrom must undo read's conversions.
 */
#include "Parameters.h"

#include <memory>

namespace ondrelix
{

// Rows follow Control order. The fields are ID, display name, minimum, maximum, step, default and
// unit label. Focus's step of 1 keeps it to whole percents.
const std::array<ParameterInfo, numControls> parameterTable { {
    { "input",     "Input",     -24.0f,  24.0f, 0.1f,  0.0, "dB" },
    { "boost",     "Boost",       0.0f,  10.0f, 0.01f, 0.0, ""   },
    { "gain",      "Gain",        0.0f,  10.0f, 0.01f, 5.0, ""   },
    { "character", "Character",   0.0f,  10.0f, 0.01f, 5.0, ""   },
    { "focus",     "Focus",    -100.0f, 100.0f, 1.0f,  0.0, "%"  },
    { "feel",      "Feel",        0.0f,  10.0f, 0.01f, 0.0, ""   },
    { "bass",      "Bass",        0.0f,  10.0f, 0.01f, 5.0, ""   },
    { "mid",       "Mid",         0.0f,  10.0f, 0.01f, 5.0, ""   },
    { "treble",    "Treble",      0.0f,  10.0f, 0.01f, 5.0, ""   },
    { "gate",      "Gate",        0.0f,  10.0f, 0.01f, 0.0, ""   },
    { "volume",    "Volume",    -24.0f,  12.0f, 0.1f,  0.0, "dB" },
} };

// Creation order is the order in which the host and the generic editor list the controls.
juce::AudioProcessorValueTreeState::ParameterLayout createParameterLayout()
{
    juce::AudioProcessorValueTreeState::ParameterLayout layout;

    for (const auto& info : parameterTable)
    {
        const auto attributes = juce::AudioParameterFloatAttributes().withLabel (juce::String (info.label));
        // A skew of 1 keeps the mapping linear: normalised 0.5 on volume's -24 to 12 range is -6
        // dB.
        const juce::NormalisableRange<float> range (info.minimum, info.maximum, info.step, 1.0f);

        layout.add (std::make_unique<juce::AudioParameterFloat> (juce::ParameterID { info.id, 1 },
                                                                 juce::String (info.name),
                                                                 range,
                                                                 static_cast<float> (info.defaultValue),
                                                                 attributes));
    }

    return layout;
}

double currentValue (const juce::RangedAudioParameter& parameter) noexcept
{
    // For example, focus held at 0.685 comes back as -100 + 0.685 × 200 = 37.
    return static_cast<double> (parameter.convertFrom0to1 (parameter.getValue()));
}

Controls::Controls (juce::AudioProcessorValueTreeState& state)
{
    // Slot i gets the parameter of parameterTable[i], which is the Control with value i.
    // operator[] is only right while the table and the enum share one order.
    for (std::size_t i = 0; i < numControls; ++i)
        parameters[i] = state.getParameter (parameterTable[i].id);
}

void Controls::read (ParameterSnapshot& snapshot) const noexcept
{
    const auto value = [this] (Control control) { return currentValue ((*this)[control]); };

    snapshot.inputDb         = value (Control::input);
    snapshot.tiltDb          = 0.0;
    snapshot.gainControl     = value (Control::gain);
    // Tilt and stage tilt offset have no control and are fixed at 0. Character 5 gives no shift,
    // and 0 and 10 give -3 and +3. Focus -100 to 100 becomes -1 to 1, boost 0 to 10 becomes 0 to
    // 40 dB, and feel becomes 0 to 1.
    snapshot.characterShift  = (value (Control::character) - 5.0) * 0.6;
    snapshot.focusAmount     = value (Control::focus) / 100.0;
    snapshot.boostControlDb  = value (Control::boost) * 4.0;
    snapshot.stageTiltOffset = 0.0;
    snapshot.feelAmount      = value (Control::feel) / 10.0;
    snapshot.bassControl     = value (Control::bass);
    snapshot.midControl      = value (Control::mid);
    snapshot.trebleControl   = value (Control::treble);
    snapshot.gateControl     = value (Control::gate);
    snapshot.volumeDb        = value (Control::volume);
}

void Controls::setFrom (const ParameterSnapshot& values) const
{
    // The inverses of read's conversions, in host order.
    const std::array<double, numControls> controlValues {
        values.inputDb,
        values.boostControlDb * 0.25,
        values.gainControl,
        values.characterShift / 0.6 + 5.0,
        values.focusAmount * 100.0,
        values.feelAmount * 10.0,
        values.bassControl,
        values.midControl,
        values.trebleControl,
        values.gateControl,
        values.volumeDb,
    };

    // Each value is normalised before it is sent, so a snapshot taken by read sets each control
    // back to its value, up to float rounding.
    for (std::size_t i = 0; i < numControls; ++i)
        parameters[i]->setValueNotifyingHost (parameters[i]->convertTo0to1 (static_cast<float> (controlValues[i])));
}

} // namespace ondrelix
