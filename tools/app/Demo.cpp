/*
 * Synthesises a short multichannel test signal in memory and renders it through the loaded module
 * with fixed example settings. The signal is built whole before rendering and handed over as a
 * source, so no input file is needed. The run loads the module, installs the signal handlers,
 * prints the description, renders, then prints the report. The description repeats the tones and
 * gains as text, so it must be changed together with them.
 */
#include "tools/app/Demo.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <ostream>
#include <vector>

#include "tools/app/Console.h"
#include "tools/app/ModuleLocation.h"
#include "tools/audio/Formats.h"
#include "tools/render/Render.h"
#include "tools/system/Interruption.h"
#include "tools/system/StandardStreams.h"
#include "tools/system/ToolError.h"

namespace vorlanix::tool {

namespace {

constexpr int kRate = 48000;
constexpr double kSeconds = 3.0;
constexpr double kFadeSeconds = 0.01;

struct Tone {
    double frequency;
    double levelDb;
};
constexpr Tone kTones[] = {{220.0, -6.0}, {330.0, -12.0}, {440.0, -3.0}, {660.0, -20.0}};
// Follows the table's length, but the gains in demoSettings name channels 0 to 3 by hand.
constexpr int kChannels = static_cast<int>(std::size(kTones));

}  // namespace

std::unique_ptr<Source> demoSignal()
{
    const auto frames = static_cast<std::size_t>(kRate * kSeconds);
    // 48000 x 0.01 gives a fade of 480 frames.
    const auto fade = static_cast<double>(kRate) * kFadeSeconds;
    std::vector<double> samples(frames * kChannels);
    for (std::size_t j = 0; j < frames; ++j) {
        const double t = static_cast<double>(j) / kRate;
        // Rises from 0 at frame 0 to 1 at frame 480 and falls back to 0 at the last frame, 143999,
        // so the signal starts and ends without a click.
        const double envelope =
            std::min({1.0, static_cast<double>(j) / fade, static_cast<double>(frames - 1 - j) / fade});
        for (int c = 0; c < kChannels; ++c) {
            // Decibels to linear amplitude: -6 dB gives about 0.501, -20 dB gives 0.1.
            const double amplitude = std::pow(10.0, kTones[c].levelDb / 20.0);
            samples[j * kChannels + static_cast<std::size_t>(c)] =
                envelope * amplitude * std::sin(2.0 * std::numbers::pi * kTones[c].frequency * t);
        }
    }
    return std::make_unique<MemorySource>("demo signal", kChannels, kRate, std::move(samples));
}

RenderSettings demoSettings()
{
    RenderSettings settings;
    settings.gains = {
        {0, -6.0, true, "0=-6dB"},
        {1, 0.5, false, "1=0.5"},
        {2, -1.0, false, "2=-1"},
        {3, 9.0, true, "3=9dB"},
    };
    settings.repetitions = 2;
    settings.subtype = parseSubtype("pcm16");
    return settings;
}

std::string demoDescription()
{
    return "demo: 4 channels of tones (220 Hz -6 dBFS, 330 Hz -12, 440 Hz -3, 660 Hz -20), 3 s at 48000 Hz;\n"
           "      gains 0=-6dB 1=0.5 2=-1 (inverted) 3=+9dB, 2 repetitions";
}

int runDemo(const DemoRequest& request)
{
    const auto module = loadModule(modulePath(request.module));
    interruption::install();
    const RenderSettings settings = [&] {
        RenderSettings s = demoSettings();
        s.trace = request.trace;
        return s;
    }();
    auto source = demoSignal();
    // Chosen from the output's name, so that the text never mixes with audio written to standard
    // output.
    std::ostream& out = messages(request.output);
    out << demoDescription() << "\n\n";
    const RenderContext context{*module, settings, tracer(request.trace, "", out), warner(""), nullptr};
    const RenderReport report = render(*source, request.output, context);
    printReport(out, report);
    out << "\nwrote " << outputName(request.output) << '\n';
    return kExitSuccess;
}

}  // namespace vorlanix::tool
