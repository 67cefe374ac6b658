/*
 * Turns a filled RenderReport into text: a heading with the render's shape, then one row per
 * output that sets its levels beside those of an input channel, then the loudness. printReport
 * only reads the report. Each level goes through formatDb for its number and through bar, which
 * takes its lengths from barCells, for its drawing; padded keeps rows and header in line.
 */
#include "tools/render/Report.h"

#include "tools/render/LoudnessReport.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ostream>

namespace vorlanix::tool {

namespace {

constexpr double kBarFloorDb = -60.0;
constexpr int kBarWidth = 20;  // 3 dB per character

int barCells(double db)
{
    // Written as a negated comparison so that NaN, like minus infinity, gives an empty bar and
    // never reaches lround.
    if (!(db > kBarFloorDb)) return 0;
    if (db >= 0.0) return kBarWidth;
    // Rounded to the nearest cell: -30 dB gives 30 / 60 * 20 = 10 cells, and -0.5 dB already fills
    // all 20.
    return static_cast<int>(std::lround((db - kBarFloorDb) / -kBarFloorDb * kBarWidth));
}

// '#' up to the RMS level, '+' from there to the peak, '!' at the end if the peak is above full scale.
std::string bar(const Level& level)
{
    const int rms = barCells(level.rmsDb());
    const int peak = barCells(level.peakDb());
    std::string cells(kBarWidth, ' ');
    // Only cells below the peak are filled, so the RMS part can never run past it.
    for (int i = 0; i < peak; ++i) cells[static_cast<std::size_t>(i)] = i < rms ? '#' : '+';
    if (level.peakDb() > 0.0) cells.back() = '!';
    return '[' + cells + ']';
}

std::string padded(const std::string& text, std::size_t width, bool right)
{
    if (text.size() >= width) return text;
    const std::string fill(width - text.size(), ' ');
    return right ? fill + text : text + fill;
}

}  // namespace

bool overflowsFloats(const RenderReport& report, std::size_t k)
{
    // The least magnitude that rounds to infinity as a float: FLT_MAX and half of its last step.
    constexpr double kRoundsToInfinity = 0x1.ffffffp+127;
    // Compared in double, where the bound is exact; a tie at it rounds to even, hence to infinity.
    return report.floats32 && k < report.after.size() && report.after[k].peak() >= kRoundsToInfinity;
}

std::string formatDb(double db)
{
    // Minus infinity and NaN are spelt out here, so their text does not depend on the C library.
    if (std::isinf(db) && db < 0) return "-inf";
    if (std::isnan(db)) return "nan";
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", db);
    return text;
}

void printReport(std::ostream& out, const RenderReport& report)
{
    const int outputs = report.outputs;
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.3f",
                  report.sampleRate > 0 ? static_cast<double>(report.frames) / report.sampleRate : 0.0);
    out << report.input << " -> " << report.output << '\n'
        << "  " << report.channels << (report.channels == 1 ? " channel" : " channels");
    if (report.repeats) {
        out << " x " << report.repetitions << (report.repetitions == 1 ? " repetition" : " repetitions") << " =";
    } else {
        out << " ->";
    }
    out << ' ' << outputs << (outputs == 1 ? " output" : " outputs") << ", " << report.sampleRate << " Hz, " << report.frames
        << " frames (" << seconds << " s), pins " << encodingInfo(report.pins).name << ", block "
        << report.block << ", written as " << report.outputFormat << '\n';

    // Starts at the length of the heading "output", so short or absent names still leave room for
    // it.
    std::size_t nameWidth = 6;
    for (const auto& name : report.pinNames) nameWidth = std::max(nameWidth, name.size());
    // 16 is the width of a pair in the rows: 6 for the number before, 4 for " -> ", 6 for the one
    // after. The bars take two more than kBarWidth for their brackets.
    out << "  " << padded("output", nameWidth, false) << "  " << padded("input", 5, true) << "  "
        << padded("peak dBFS", 16, false) << "  " << padded("rms dBFS", 16, false) << "  "
        << padded("before", kBarWidth + 2, false) << " after\n";
    // With 2 channels repeated 3 times, output 5 stands beside channel 5 % 2 = 1. Without repeats,
    // output 2 of a 2-channel input gets -1, shown as "-" with blank input levels.
    for (int k = 0; k < outputs; ++k) {
        // The gain's outputs repeat its channels; any other effect's output k stands beside input k, if any.
        const int channel = report.repeats ? k % report.channels : k < report.channels ? k : -1;
        // Must outlive `before`, which refers to it when the output has no input channel.
        const Level silent;
        const Level& before = channel >= 0 ? report.before[static_cast<std::size_t>(channel)] : silent;
        const Level& after = report.after[static_cast<std::size_t>(k)];
        const std::string name =
            static_cast<std::size_t>(k) < report.pinNames.size() ? report.pinNames[static_cast<std::size_t>(k)] : "";
        const std::string beforePeak = channel >= 0 ? formatDb(before.peakDb()) : "",
                          beforeRms = channel >= 0 ? formatDb(before.rmsDb()) : "";
        out << "  " << padded(name, nameWidth, false) << "  "
            << padded(channel >= 0 ? std::to_string(channel) : "-", 5, true) << "  " << padded(beforePeak, 6, true)
            << " -> "
            << padded(overflowsFloats(report, static_cast<std::size_t>(k)) ? "+inf" : formatDb(after.peakDb()), 6, false) << "  " << padded(beforeRms, 6, true) << " -> "
            << padded(formatDb(after.rmsDb()), 6, false) << "  " << bar(before) << ' ' << bar(after) << '\n';
    }
    out << "  (bars: # rms, + peak, from -60 to 0 dBFS; ! above full scale)\n";
    printLoudness(out, report);
}

}  // namespace vorlanix::tool
