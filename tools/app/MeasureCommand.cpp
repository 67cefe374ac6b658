/*
 * Measures the loudness of the input files one after another and prints a single report at the
 * end. A file that fails is reported and skipped, while an interruption abandons the whole run
 * without a report.
 */
#include "tools/app/MeasureCommand.h"

#include <iostream>
#include <memory>
#include <optional>

#include "tools/app/Console.h"
#include "tools/audio/Source.h"
#include "tools/render/LoudnessReport.h"
#include "tools/render/Measure.h"
#include "tools/system/Interruption.h"
#include "tools/system/Processors.h"
#include "tools/system/ToolError.h"

namespace vorlanix::tool {

int runMeasure(const MeasureRequest& request)
{
    interruption::install();
    const bool threaded = processorsAvailable() >= 2;
    std::vector<MeasuredFile> files;
    // Keeps the meters alive, because the album result is computed from pointers into these
    // entries.
    std::vector<SourceLoudness> measured;
    int status = kExitSuccess;
    for (const auto& input : request.inputs) {
        try {
            FileSource source(input);
            SourceLoudness m = measureSource(source, request.eachChannel, threaded);
            const StreamInfo& info = source.info();
            // Copies speakers and loudness out of m, so it must come before m is moved away below.
            files.push_back({input == "-" ? std::string("standard input") : input, info.channels, info.sampleRate,
                             m.speakers, m.loudness});
            measured.push_back(std::move(m));
        } catch (const ToolError& error) {
            if (interruption::requested()) throw;
            printError(error.what());
            // Only the first failure sets the exit status; later files are still measured.
            if (status == kExitSuccess) status = error.exitCode();
        }
    }
    std::optional<LoudnessResult> album;
    // The joint result covers only the files that were measured successfully.
    if (request.album && !measured.empty()) {
        std::vector<const LoudnessTap*> taps;
        for (const auto& m : measured) taps.push_back(m.tap.get());
        album = LoudnessTap::joint(taps);
    }
    if (!files.empty()) {
        if (request.json) printMeasurementsJson(std::cout, files, album ? &*album : nullptr, request.eachChannel);
        else printMeasurements(std::cout, files, album ? &*album : nullptr, request.eachChannel);
    }
    std::cout.flush();
    return status;
}

}  // namespace vorlanix::tool
