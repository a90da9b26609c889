#include "ProcessorTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#if JUCE_LINUX
    #include <cstring>
    #include <dlfcn.h>
#endif

using namespace ondrelix::plugintest;
namespace facts = ondrelix::facts;

namespace
{

struct EditorRow
{
    int y;
    std::string name;
    std::string label;
    std::string value;
};

void collectSliders (juce::Component& component, std::vector<juce::Slider*>& sliders)
{
    for (auto* child : component.getChildren())
    {
        if (auto* slider = dynamic_cast<juce::Slider*> (child))
            sliders.push_back (slider);

        collectSliders (*child, sliders);
    }
}

std::string labelText (juce::Component* component)
{
    auto* label = dynamic_cast<juce::Label*> (component);
    return label != nullptr ? label->getText().toStdString() : "<not a label>";
}

// The generic editor's rows: a name label, a unit label and a control whose value label
// sits beside the slider. Rows are sorted top to bottom as the user sees them.
std::vector<EditorRow> rowsOf (juce::AudioProcessorEditor& editor)
{
    std::vector<juce::Slider*> sliders;
    collectSliders (editor, sliders);

    std::vector<EditorRow> rows;

    for (auto* slider : sliders)
    {
        auto* control = slider->getParentComponent();
        auto* row = control != nullptr ? control->getParentComponent() : nullptr;

        if (row == nullptr || row->getNumChildComponents() < 3 || control->getNumChildComponents() < 2)
            continue;

        rows.push_back ({ editor.getLocalPoint (row, juce::Point<int>()).y,
                          labelText (row->getChildComponent (0)),
                          labelText (row->getChildComponent (1)),
                          labelText (control->getChildComponent (1)) });
    }

    std::sort (rows.begin(), rows.end(), [] (const EditorRow& a, const EditorRow& b) { return a.y < b.y; });
    return rows;
}

void expectElevenRowsInTableOrder (juce::AudioProcessorEditor& editor)
{
    // Tall enough for every row to be laid out at once.
    editor.setSize (editor.getWidth(), 11 * 40 + 40);

    const auto rows = rowsOf (editor);
    ASSERT_EQ (rows.size(), static_cast<std::size_t> (facts::numParameters));

    const char* defaultTexts[] = { "0.0", "0.00", "5.00", "5.00", "0", "0.00", "5.00", "5.00", "5.00", "0.00", "0.0" };

    for (std::size_t i = 0; i < rows.size(); ++i)
    {
        EXPECT_EQ (rows[i].name, facts::parameterTable[i].name) << i;
        EXPECT_EQ (rows[i].label, facts::parameterTable[i].label) << i;
        EXPECT_EQ (rows[i].value, defaultTexts[i]) << i;
    }
}

// A host runs with its own X error handler. Without one, Xlib ends the process on the first
// protocol error, such as a window-manager property that a bare virtual server does not
// know; the test installs a tolerant handler the way a host would.
void tolerateXErrors()
{
#if JUCE_LINUX
    using Handler = int (*) (void*, void*);
    using SetHandler = Handler (*) (Handler);

    if (void* x11 = dlopen ("libX11.so.6", RTLD_NOW))
    {
        if (void* symbol = dlsym (x11, "XSetErrorHandler"))
        {
            SetHandler setHandler = nullptr;
            std::memcpy (&setHandler, &symbol, sizeof setHandler);
            setHandler ([] (void*, void*) { return 0; });
        }
    }
#endif
}

bool displayAvailable()
{
    const char* display = std::getenv ("DISPLAY");
    return display != nullptr && *display != '\0'
           && juce::Desktop::getInstance().getDisplays().getPrimaryDisplay() != nullptr;
}

#define ONDRELIX_REQUIRE_DISPLAY()                                                               \
    if (! displayAvailable())                                                                    \
        GTEST_SKIP() << "no X display: run under xvfb-run -a (the CTest command does so)";

} // namespace

TEST (Editor, GenericEditorOpensWithTheElevenControlsInTableOrder)
{
    ONDRELIX_REQUIRE_DISPLAY()

    OndrelixProcessor processor;
    ASSERT_TRUE (processor.hasEditor());

    std::unique_ptr<juce::AudioProcessorEditor> editor (processor.createEditorIfNeeded());
    ASSERT_NE (editor, nullptr);
    EXPECT_NE (dynamic_cast<juce::GenericAudioProcessorEditor*> (editor.get()), nullptr);
    EXPECT_EQ (processor.getActiveEditor(), editor.get());
    EXPECT_EQ (&editor->processor, &processor);

    // On screen as a host would show it.
    tolerateXErrors();
    editor->addToDesktop (juce::ComponentPeer::windowHasTitleBar | juce::ComponentPeer::windowIsResizable);
    editor->setVisible (true);
    EXPECT_NE (editor->getPeer(), nullptr);
    EXPECT_GT (editor->getWidth(), 0);
    EXPECT_GT (editor->getHeight(), 0);

    // The host may resize it.
    EXPECT_TRUE (editor->isResizable());
    editor->setSize (520, 300);
    EXPECT_EQ (editor->getWidth(), 520);
    EXPECT_EQ (editor->getHeight(), 300);

    expectElevenRowsInTableOrder (*editor);

    editor->removeFromDesktop();
}

TEST (Editor, ClosingAndReopeningMakesANewEditor)
{
    ONDRELIX_REQUIRE_DISPLAY()

    OndrelixProcessor processor;
    setControl (processor, "gain", 7.3f);

    auto* first = processor.createEditorIfNeeded();
    ASSERT_NE (first, nullptr);
    EXPECT_EQ (processor.createEditorIfNeeded(), first); // the open one is reused

    delete first; // the host closes the window
    EXPECT_EQ (processor.getActiveEditor(), nullptr);

    std::unique_ptr<juce::AudioProcessorEditor> second (processor.createEditorIfNeeded());
    ASSERT_NE (second, nullptr);
    EXPECT_EQ (processor.getActiveEditor(), second.get());

    second->setSize (second->getWidth(), 11 * 40 + 40);
    const auto rows = rowsOf (*second);
    ASSERT_EQ (rows.size(), 11u);
    EXPECT_EQ (rows[2].name, "Gain");
    EXPECT_EQ (rows[2].value, "7.30"); // the new editor shows the current value

    // Every call of createEditor itself builds another object.
    std::unique_ptr<juce::AudioProcessorEditor> a (processor.createEditor());
    std::unique_ptr<juce::AudioProcessorEditor> b (processor.createEditor());
    EXPECT_NE (a.get(), b.get());
    EXPECT_NE (a.get(), second.get());
}
