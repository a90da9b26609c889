#pragma once

#include "ParameterSnapshot.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <cstddef>

namespace ondrelix
{

// The eleven controls in host order, which is also their order in parameterTable.
enum class Control : std::size_t { input, boost, gain, character, focus, feel, bass, mid, treble, gate, volume };

inline constexpr std::size_t numControls = 11;

// One continuous control as the host sees it: a linear range with a step, the framework's
// own value-to-text and text-to-value conversions, and a label.
struct ParameterInfo
{
    const char* id;
    const char* name;
    float minimum;
    float maximum;
    float step;
    double defaultValue;
    const char* label;
};

// The one place that names the controls: their IDs, names, ranges, steps and labels.
extern const std::array<ParameterInfo, numControls> parameterTable;

// The processor's parameters, created in table order.
juce::AudioProcessorValueTreeState::ParameterLayout createParameterLayout();

// A parameter's current value in its own unit: snapped to its step, clamped to its range.
double currentValue (const juce::RangedAudioParameter& parameter) noexcept;

// The eleven parameters of one processor, looked up by ID once and then reached by position.
class Controls
{
public:
    explicit Controls (juce::AudioProcessorValueTreeState& state);

    // Audio thread and preparation: the controls as the model reads them. Lock-free,
    // allocation-free, no lookup by ID.
    void read (ParameterSnapshot& snapshot) const noexcept;

    // Message thread: every control set to the program's value, the host told of each, also
    // where the value does not change, so that a program always sets all eleven.
    void setFrom (const ParameterSnapshot& values) const;

    juce::RangedAudioParameter& operator[] (Control control) const noexcept
    {
        return *parameters[static_cast<std::size_t> (control)];
    }

    const std::array<juce::RangedAudioParameter*, numControls>& all() const noexcept { return parameters; }

private:
    std::array<juce::RangedAudioParameter*, numControls> parameters {};
};

} // namespace ondrelix
