// ondrelix-render: renders audio through a built VST3 bundle the way a host does.
//
//   ondrelix-render --plugin "Vesk Ondrelix.vst3" --in in.wav --out out.wav
//                   [--rate 48000] [--block 512] [--out-channels 1|2]
//                   [--program N] [--param gain=7.5 --param volume=-6 ...]
//   ondrelix-render --plugin <bundle> --in-sine 110 [--seconds 2] [--level-db -12] --out out.wav
//   ondrelix-render --plugin <bundle> --in-noise [--seconds 2] [--level-db -12] --out out.wav
//   ondrelix-render --plugin <bundle> --in-plucks [--in-channels 2] [--automate] --out out.wav
//   ondrelix-render ... [--block-cycle 512,1,77,1024]
//   ondrelix-render --plugin <bundle> --list
//
// Order of the host calls: load, bus layout, program, parameters, activation (prepareToPlay),
// with a program one empty block and the parameters again, processBlock over consecutive
// blocks, deactivation. Parameters are given in their own units
// and pass through the plug-in's own text-to-value conversion. The output is a 32-bit float
// WAV file at the processing rate with as many channels as the output bus.
//
// --automate sweeps every control over its range, written between blocks as a host's
// automation does (see ControlAutomation.h); --block-cycle makes the blocks' sizes cycle
// through a list, as hosts that follow their device or loop points do. Both, and every
// generated input, give the same bytes for the same arguments.

#include "BundleHost.h"
#include "ControlAutomation.h"
#include "PluckedNotes.h"
#include "WavFiles.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <iostream>
#include <optional>
#include <vector>

namespace
{

struct Options
{
    juce::File plugin;
    juce::File input;
    juce::File output;
    std::optional<double> sineHz;
    bool noise = false;
    bool plucks = false;
    int generatedChannels = 1;
    double seconds = 2.0;
    double levelDb = -12.0;
    std::optional<double> rate;
    int block = 512;
    bool blockGiven = false;
    std::vector<int> blockCycle;
    bool automate = false;
    std::optional<int> outChannels;
    std::optional<int> program;
    juce::StringArray parameters; // "id=value"
    bool list = false;
};

void printUsage()
{
    std::cerr << "usage: ondrelix-render --plugin <bundle.vst3> (--in <file> | --in-sine <Hz> | --in-noise | --in-plucks)\n"
                 "                       --out <file.wav> [--rate <Hz>] [--block <frames> | --block-cycle <frames>,<frames>,...]\n"
                 "                       [--out-channels 1|2] [--program <index>] [--param <id>=<value> ...] [--automate]\n"
                 "                       [--seconds <s>] [--level-db <dBFS>] [--in-channels 1|2]   (generated input)\n"
                 "       ondrelix-render --plugin <bundle.vst3> --list\n";
}

bool fail (const juce::String& message)
{
    std::cerr << "ondrelix-render: " << message << "\n";
    return false;
}

// Strict number parsing: the whole argument must be the number.
bool parseNumber (const juce::String& text, double& value)
{
    const auto trimmed = text.trim();

    if (trimmed.isEmpty() || ! trimmed.containsOnly ("0123456789+-.eE"))
        return false;

    value = trimmed.getDoubleValue();
    return std::isfinite (value);
}

bool parseBlockCycle (const juce::String& text, std::vector<int>& sizes)
{
    sizes.clear();

    for (const auto& item : juce::StringArray::fromTokens (text, ",", ""))
    {
        double size = 0.0;

        if (! parseNumber (item, size) || size < 1.0 || size > 1 << 20 || size != std::floor (size))
            return fail ("--block-cycle wants sizes of at least 1 frame separated by commas, got " + text);

        sizes.push_back ((int) size);
    }

    return ! sizes.empty() || fail ("--block-cycle needs at least one size");
}

bool parseArguments (const juce::StringArray& args, Options& options)
{
    for (int i = 0; i < args.size(); ++i)
    {
        const auto& flag = args[i];
        const auto takesValue = flag != "--in-noise" && flag != "--in-plucks" && flag != "--automate" && flag != "--list";

        if (takesValue && i + 1 >= args.size())
            return fail (flag + " needs a value");

        const auto value = takesValue ? args[++i] : juce::String();
        double number = 0.0;

        auto needNumber = [&] { return parseNumber (value, number) || fail (flag + ": not a number: " + value); };
        auto cwdFile = [&] { return juce::File::getCurrentWorkingDirectory().getChildFile (value); };

        if (flag == "--plugin")             options.plugin = cwdFile();
        else if (flag == "--in")            options.input = cwdFile();
        else if (flag == "--out")           options.output = cwdFile();
        else if (flag == "--in-noise")      options.noise = true;
        else if (flag == "--in-plucks")     options.plucks = true;
        else if (flag == "--automate")      options.automate = true;
        else if (flag == "--list")          options.list = true;
        else if (flag == "--block-cycle")   { if (! parseBlockCycle (value, options.blockCycle)) return false; }
        else if (flag == "--param")         options.parameters.add (value);
        else if (flag == "--in-sine")       { if (! needNumber()) return false; options.sineHz = number; }
        else if (flag == "--seconds")       { if (! needNumber()) return false; options.seconds = number; }
        else if (flag == "--level-db")      { if (! needNumber()) return false; options.levelDb = number; }
        else if (flag == "--rate")          { if (! needNumber()) return false; options.rate = number; }
        else if (flag == "--block")         { if (! needNumber()) return false; options.block = (int) number; options.blockGiven = true; }
        else if (flag == "--in-channels")   { if (! needNumber()) return false; options.generatedChannels = (int) number; }
        else if (flag == "--out-channels")  { if (! needNumber()) return false; options.outChannels = (int) number; }
        else if (flag == "--program")       { if (! needNumber()) return false; options.program = (int) number; }
        else
            return fail ("unknown option " + flag);
    }

    if (options.plugin == juce::File())
        return fail ("--plugin is required");

    if (options.list)
        return true;

    const int sources = (options.input != juce::File() ? 1 : 0) + (options.sineHz ? 1 : 0) + (options.noise ? 1 : 0)
                        + (options.plucks ? 1 : 0);

    if (sources != 1)
        return fail ("give exactly one of --in, --in-sine, --in-noise, --in-plucks");

    if (options.generatedChannels < 1 || options.generatedChannels > 2)
        return fail ("--in-channels must be 1 or 2");

    if (options.generatedChannels != 1 && options.input != juce::File())
        return fail ("--in-channels is for generated input; a file brings its own channels");

    if (options.blockGiven && ! options.blockCycle.empty())
        return fail ("give --block or --block-cycle, not both");

    // Automation overwrites every control from the first block on.
    if (options.automate && (options.program || ! options.parameters.isEmpty()))
        return fail ("--automate moves every control; it takes no --program or --param");

    if (options.output == juce::File())
        return fail ("--out is required");

    if (options.block < 1)
        return fail ("--block must be at least 1");

    if (options.rate && *options.rate <= 0.0)
        return fail ("--rate must be positive");

    if (options.outChannels && (*options.outChannels < 1 || *options.outChannels > 2))
        return fail ("--out-channels must be 1 or 2");

    if (options.seconds <= 0.0)
        return fail ("--seconds must be positive");

    return true;
}

bool loadInput (const Options& options, ondrelix::host::AudioFileContents& input)
{
    if (options.input != juce::File())
    {
        juce::String error;

        if (! ondrelix::host::readAudioFile (options.input, input, error))
            return fail (error);

        if (input.samples.getNumChannels() > 2)
            return fail ("the input has more than two channels");

        return true;
    }

    // Generated input: one channel unless --in-channels says two, at the processing rate
    // (48 kHz unless --rate says otherwise). A second channel differs from the first, which
    // stays the same as in mono.
    input.sampleRate = options.rate.value_or (48000.0);
    const auto length = (int) std::lround (options.seconds * input.sampleRate);
    const auto amplitude = std::pow (10.0, options.levelDb / 20.0);
    input.samples.setSize (options.generatedChannels, length);

    if (options.plucks)
    {
        ondrelix::host::fillWithPluckedNotes (input.samples, input.sampleRate, options.levelDb);
    }
    else if (options.sineHz)
    {
        for (int channel = 0; channel < options.generatedChannels; ++channel)
        {
            // The second channel a fifth above the first.
            const auto hz = *options.sineHz * (channel == 0 ? 1.0 : 1.5);
            const auto step = juce::MathConstants<double>::twoPi * hz / input.sampleRate;
            auto* samples = input.samples.getWritePointer (channel);

            for (int i = 0; i < length; ++i)
                samples[i] = (float) (amplitude * std::sin (step * i));
        }
    }
    else
    {
        juce::Random random (0x4f6e6472); // fixed seed: the same noise on every run

        // The second channel continues the first one's sequence.
        for (int channel = 0; channel < options.generatedChannels; ++channel)
        {
            auto* samples = input.samples.getWritePointer (channel);

            for (int i = 0; i < length; ++i)
                samples[i] = (float) (amplitude * (2.0 * random.nextDouble() - 1.0));
        }
    }

    return true;
}

void listPlugin (juce::AudioPluginInstance& plugin)
{
    const auto description = plugin.getPluginDescription();
    std::cout << description.name << " by " << description.manufacturerName << ", version "
              << description.version << ", category " << description.category << "\n\nParameters:\n";

    for (auto* parameter : plugin.getParameters())
    {
        juce::String id;

        if (auto* hosted = dynamic_cast<juce::HostedAudioProcessorParameter*> (parameter))
            id = hosted->getParameterID();

        std::cout << "  " << parameter->getParameterIndex() << "  " << parameter->getName (64)
                  << "  (VST3 id " << id << ")  default "
                  << parameter->getText (parameter->getDefaultValue(), 64) << " " << parameter->getLabel() << "\n";
    }

    std::cout << "\nPrograms:\n";

    for (int i = 0; i < plugin.getNumPrograms(); ++i)
        std::cout << "  " << i << "  " << plugin.getProgramName (i) << "\n";
}

bool applyParameters (juce::AudioPluginInstance& plugin, const juce::StringArray& settings, bool report)
{
    for (const auto& setting : settings)
    {
        const auto name = setting.upToFirstOccurrenceOf ("=", false, false).trim();
        const auto valueText = setting.fromFirstOccurrenceOf ("=", false, false);
        double value = 0.0;

        if (! setting.contains ("=") || name.isEmpty() || ! parseNumber (valueText, value))
            return fail ("--param wants <id>=<number>, got " + setting);

        auto* parameter = ondrelix::host::findParameter (plugin, name);

        if (parameter == nullptr)
            return fail ("the plug-in has no parameter " + name);

        const auto normalised = ondrelix::host::setParameterValue (*parameter, value);
        const auto shown = parameter->getText (normalised, 64);
        double taken = 0.0;

        // The plug-in snaps to its step and clamps to its range; say so when that moved the value.
        if (report && parseNumber (shown, taken) && std::abs (taken - value) > 1.0e-6 * juce::jmax (1.0, std::abs (value)))
            std::cerr << "ondrelix-render: " << name << " set to " << shown << " (asked for " << valueText << ")\n";
    }

    return true;
}

bool run (const Options& options)
{
    ondrelix::host::AudioFileContents input;

    if (! options.list && ! loadInput (options, input))
        return false;

    const auto rate = options.rate.value_or (input.sampleRate > 0.0 ? input.sampleRate : 48000.0);
    const auto blockSizes = options.blockCycle.empty() ? std::vector<int> { options.block } : options.blockCycle;
    const auto largestBlock = *std::max_element (blockSizes.begin(), blockSizes.end());
    juce::String error;
    auto plugin = ondrelix::host::loadBundle (options.plugin, rate, largestBlock, error);

    if (plugin == nullptr)
        return fail (error);

    if (options.list)
    {
        listPlugin (*plugin);
        return true;
    }

    const auto inChannels = input.samples.getNumChannels();
    const auto outChannels = options.outChannels.value_or (inChannels);

    if (! ondrelix::host::setMainLayout (*plugin, inChannels, outChannels))
        return fail ("the plug-in refuses " + juce::String (inChannels) + " in, " + juce::String (outChannels) + " out");

    if (options.program)
    {
        if (*options.program < 0 || *options.program >= plugin->getNumPrograms())
            return fail ("no program " + juce::String (*options.program) + " (the plug-in has "
                         + juce::String (plugin->getNumPrograms()) + ")");

        plugin->setCurrentProgram (*options.program);
    }

    if (! applyParameters (*plugin, options.parameters, true))
        return false;

    ondrelix::host::ControlAutomation automation;

    if (options.automate)
    {
        if (! automation.attach (*plugin, error))
            return fail (error);

        // The controls' starting values arrive before activation, as a host's do.
        automation.writeAt (0.0);
    }

    juce::AudioBuffer<float> audio (juce::jmax (inChannels, outChannels), input.samples.getNumSamples());
    audio.clear();

    for (int channel = 0; channel < inChannels; ++channel)
        audio.copyFrom (channel, 0, input.samples, channel, 0, input.samples.getNumSamples());

    plugin->setNonRealtime (true);
    ondrelix::host::prepare (*plugin, rate, largestBlock);

    if (options.program)
    {
        // Let the plug-in's report of the program's controls pass before the first block,
        // then set the controls again (see exchangeParameterChanges).
        ondrelix::host::exchangeParameterChanges (*plugin);
        applyParameters (*plugin, options.parameters, false);
    }

    if (options.automate || ! options.blockCycle.empty())
    {
        std::function<void (int)> beforeBlock;

        if (options.automate)
            beforeBlock = [&automation, rate] (int firstSample) { automation.writeAt (firstSample / rate); };

        ondrelix::host::renderInBlockCycle (*plugin, audio, blockSizes, beforeBlock);
    }
    else
    {
        ondrelix::host::renderInBlocks (*plugin, audio, options.block);
    }

    plugin->releaseResources();

    if (! ondrelix::host::writeFloatWav (options.output, audio, outChannels, rate, error))
        return fail (error);

    return true;
}

} // namespace

int main (int argc, char* argv[])
{
    const juce::ScopedJuceInitialiser_GUI juce;

    juce::StringArray args;

    for (int i = 1; i < argc; ++i)
        args.add (juce::String::fromUTF8 (argv[i]));

    Options options;

    if (args.isEmpty() || args.contains ("--help") || args.contains ("-h"))
    {
        printUsage();
        return args.isEmpty() ? 2 : 0;
    }

    if (! parseArguments (args, options))
    {
        printUsage();
        return 2;
    }

    return run (options) ? 0 : 1;
}
