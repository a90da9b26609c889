#include <juce_events/juce_events.h>

#include <gtest/gtest.h>

// The processor's parameter state starts a timer, so JUCE's message manager lives on the
// test thread (the host's message thread) for the whole run.
int main (int argc, char** argv)
{
    ::testing::InitGoogleTest (&argc, argv);
    const juce::ScopedJuceInitialiser_GUI juceInitialiser;
    return RUN_ALL_TESTS();
}
