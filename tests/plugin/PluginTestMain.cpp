#include <juce_events/juce_events.h>

#include <gtest/gtest.h>

// The processor's parameter state starts a timer and the editor needs the message thread,
// so JUCE is initialised on the test thread for the whole run.
int main (int argc, char** argv)
{
    ::testing::InitGoogleTest (&argc, argv);
    const juce::ScopedJuceInitialiser_GUI juceInitialiser;
    return RUN_ALL_TESTS();
}
