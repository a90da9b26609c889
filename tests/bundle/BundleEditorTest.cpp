// The plug-in's window. Needs an X display: CTest runs this suite under xvfb-run.
//
// The bundle's editor lives in the plug-in's own copy of the framework and reaches the host
// only as an embedded native view, so its inside is checked on the same processor made
// in-process: the generic editor with one row per control, in host order. The bundle's view
// must open, attach to a host window and report the same size as that editor.

#include "BundleTestSupport.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <algorithm>
#include <cstdio>

namespace facts = ondrelix::facts;
using namespace ondrelix::bundletest;

namespace
{

template <typename ComponentType>
std::vector<ComponentType*> descendantsOfType (juce::Component& root)
{
    std::vector<ComponentType*> found;

    for (auto* child : root.getChildren())
    {
        if (auto* typed = dynamic_cast<ComponentType*> (child))
            found.push_back (typed);

        const auto below = descendantsOfType<ComponentType> (*child);
        found.insert (found.end(), below.begin(), below.end());
    }

    return found;
}

int topInside (juce::Component& root, juce::Component& c)
{
    return root.getLocalArea (&c, c.getLocalBounds()).getY();
}

struct EmbeddedWindow
{
    bool found = false;
    int width = 0, height = 0;
};

/** A viewable window below the host's top-level window that another X client made: the
    plug-in's own editor window, embedded by the host. X.Org gives each client its own range
    of resource IDs; the bits above the 21 of the resource mask tell the client apart. */
EmbeddedWindow findEmbeddedWindow (::Window topLevel)
{
    EmbeddedWindow result;
    auto* display = XOpenDisplay (nullptr);

    if (display == nullptr)
        return result;

    const auto clientOf = [] (::Window w) { return (unsigned long) w >> 21; };

    std::vector<::Window> pending { topLevel };

    while (! pending.empty() && ! result.found)
    {
        const auto window = pending.back();
        pending.pop_back();

        ::Window root = 0, parent = 0, *children = nullptr;
        unsigned int count = 0;

        if (XQueryTree (display, window, &root, &parent, &children, &count) == 0)
            continue;

        for (unsigned int i = 0; i < count; ++i)
        {
            XWindowAttributes attributes {};

            if (clientOf (children[i]) != clientOf (topLevel)
                && XGetWindowAttributes (display, children[i], &attributes) != 0
                && attributes.map_state == IsViewable)
            {
                result = { true, attributes.width, attributes.height };
                break;
            }

            pending.push_back (children[i]);
        }

        if (children != nullptr)
            XFree (children);
    }

    XCloseDisplay (display);
    return result;
}

void pumpMessages (int milliseconds)
{
    juce::MessageManager::getInstance()->runDispatchLoopUntil (milliseconds);
}

/** Runs the message loop until the plug-in's window shows inside the host's window at the
    given size, for at most five seconds (a loaded machine maps windows late). */
EmbeddedWindow waitForEmbeddedWindow (juce::Component& hostWindow, int width, int height)
{
    EmbeddedWindow embedded;

    for (int waited = 0; waited < 5000; waited += 50)
    {
        pumpMessages (50);

        if (auto* peer = hostWindow.getPeer())
            embedded = findEmbeddedWindow ((::Window) (juce::pointer_sized_uint) peer->getNativeHandle());

        if (embedded.found && embedded.width == width && embedded.height == height)
            break;
    }

    return embedded;
}

std::string fixed (double value, int decimals)
{
    char text[32];
    std::snprintf (text, sizeof (text), "%.*f", decimals, value);
    return text;
}

TEST (InProcessEditor, IsTheGenericEditorWithOneRowPerControlInHostOrder)
{
    const auto processor = makeInProcess();
    ASSERT_TRUE (processor->hasEditor());

    for (int opening = 0; opening < 2; ++opening)
    {
        SCOPED_TRACE (opening == 0 ? "first opening" : "reopened");
        std::unique_ptr<juce::AudioProcessorEditor> editor (processor->createEditorIfNeeded());
        ASSERT_NE (editor, nullptr);
        EXPECT_NE (dynamic_cast<juce::GenericAudioProcessorEditor*> (editor.get()), nullptr);
        EXPECT_GT (editor->getWidth(), 0);
        EXPECT_GT (editor->getHeight(), 0);

        // The generic editor lays its rows out in a tree view that makes row components only
        // for visible rows: make it tall enough for all of them, as a user resizing it would.
        editor->setSize (editor->getWidth(), 1000);

        // Every control is a slider row: its name, the slider, its value text, its unit.
        const auto sliders = descendantsOfType<juce::Slider> (*editor);
        ASSERT_EQ (sliders.size(), (size_t) facts::numParameters);

        const auto labels = descendantsOfType<juce::Label> (*editor);
        std::vector<std::pair<int, juce::Label*>> names;

        for (auto* label : labels)
            for (const auto& row : facts::parameterTable)
                if (label->getText() == row.name)
                    names.emplace_back (topInside (*editor, *label), label);

        std::sort (names.begin(), names.end());
        ASSERT_EQ (names.size(), (size_t) facts::numParameters);

        std::vector<std::pair<int, juce::Slider*>> rowsOfSliders;

        for (auto* slider : sliders)
            rowsOfSliders.emplace_back (topInside (*editor, *slider), slider);

        std::sort (rowsOfSliders.begin(), rowsOfSliders.end());

        for (int i = 0; i < facts::numParameters; ++i)
        {
            const auto& row = facts::parameterTable[i];
            const auto rowTop = names[(size_t) i].first;
            SCOPED_TRACE (row.name);
            EXPECT_EQ (names[(size_t) i].second->getText(), row.name) << "row " << i;

            // The slider of row i sits beside the name of row i, not in another row, and moves
            // the normalised value over the whole range, starting at the default.
            auto* slider = rowsOfSliders[(size_t) i].second;
            EXPECT_LT (std::abs (rowsOfSliders[(size_t) i].first - rowTop), 20);
            EXPECT_EQ (slider->getMinimum(), 0.0);
            EXPECT_EQ (slider->getMaximum(), 1.0);
            EXPECT_NEAR (slider->getValue(), facts::normalised (row, row.defaultValue), 1.0e-7);

            // The same row shows the default's text with the step's decimals, and the unit.
            juce::StringArray rowTexts;

            for (auto* label : labels)
                if (std::abs (topInside (*editor, *label) - rowTop) < 20)
                    rowTexts.add (label->getText());

            EXPECT_TRUE (rowTexts.contains (fixed (row.defaultValue, row.decimals))) << rowTexts.joinIntoString ("|");

            if (*row.label != 0)
            {
                EXPECT_TRUE (rowTexts.contains (row.label)) << rowTexts.joinIntoString ("|");
            }
        }
    }
}

TEST (BundleEditor, OpensAttachedToAHostWindowAtTheGenericEditorsSize)
{
    const auto plugin = loadPlugin();
    ASSERT_NE (plugin, nullptr);
    ASSERT_TRUE (plugin->hasEditor());

    std::unique_ptr<juce::AudioProcessorEditor> editor (plugin->createEditorIfNeeded());
    ASSERT_NE (editor, nullptr);

    juce::Component window;
    window.setOpaque (true);
    window.addAndMakeVisible (*editor);
    window.setSize (editor->getWidth(), editor->getHeight());
    window.addToDesktop (0);
    window.setVisible (true);
    const auto embedded = waitForEmbeddedWindow (window, editor->getWidth(), editor->getHeight());

    EXPECT_TRUE (editor->isShowing());
    EXPECT_GT (editor->getWidth(), 0);
    EXPECT_GT (editor->getHeight(), 0);

    // The plug-in's own window sits inside the host's, shown, at the editor's size.
    EXPECT_TRUE (embedded.found);
    EXPECT_EQ (embedded.width, editor->getWidth());
    EXPECT_EQ (embedded.height, editor->getHeight());

    const auto processor = makeInProcess();
    std::unique_ptr<juce::AudioProcessorEditor> reference (processor->createEditorIfNeeded());
    ASSERT_NE (reference, nullptr);
    EXPECT_EQ (editor->getWidth(), reference->getWidth());
    EXPECT_EQ (editor->getHeight(), reference->getHeight());
    reference.reset();

    // The host can close the window and open it again.
    window.removeChildComponent (editor.get());
    editor.reset();
    pumpMessages (200);
    EXPECT_FALSE (findEmbeddedWindow ((::Window) (juce::pointer_sized_uint) window.getPeer()->getNativeHandle()).found)
        << "the plug-in's window outlives its editor";

    editor.reset (plugin->createEditorIfNeeded());
    ASSERT_NE (editor, nullptr);
    window.addAndMakeVisible (*editor);
    EXPECT_TRUE (waitForEmbeddedWindow (window, editor->getWidth(), editor->getHeight()).found);
    EXPECT_TRUE (editor->isShowing());

    window.removeChildComponent (editor.get());
    editor.reset();
    window.removeFromDesktop();
    pumpMessages (100);
}

} // namespace

// A window on a bare X server (no window manager) meets atoms that do not exist yet; Xlib's
// default error handler ends the process on the first such error. JUCE installs a tolerant
// handler and Xlib's thread support only inside a JUCEApplication, which a test is not, so
// this main does both before anything opens the display. The host and the plug-in's copy of
// the framework each open their own display connection from their own message threads.
int main (int argc, char** argv)
{
    XInitThreads();
    XSetErrorHandler ([] (Display*, XErrorEvent*) { return 0; });

    testing::InitGoogleTest (&argc, argv);
    const juce::ScopedJuceInitialiser_GUI juceInitialiser;
    return RUN_ALL_TESTS();
}
