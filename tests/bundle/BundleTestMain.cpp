#include <gtest/gtest.h>
#include <juce_events/juce_events.h>

// JUCE's message manager lives on this thread for the whole run: the host's calls into the
// bundle are made from it, as a DAW makes them from its message thread.
int main (int argc, char** argv)
{
    testing::InitGoogleTest (&argc, argv);
    const juce::ScopedJuceInitialiser_GUI juceInitialiser;
    return RUN_ALL_TESTS();
}
