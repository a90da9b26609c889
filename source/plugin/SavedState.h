#pragma once

#include "Parameters.h"

#include <juce_audio_processors/juce_audio_processors.h>

namespace ondrelix
{

// The processor's block: its parameter tree ("VeskOndrelix", one "PARAM" element with "id" and
// "value" per control) as XML in the framework's binary wrapper. Message thread.
void writeState (juce::AudioProcessorValueTreeState& parameters, juce::MemoryBlock& destData);

// Message thread. A block that is damaged, oversized or not ours changes nothing; a readable
// one sets the controls it names, and every control it does not name keeps its value.
void restoreState (juce::AudioProcessorValueTreeState& parameters, const Controls& controls, const void* data, int sizeInBytes);

} // namespace ondrelix
