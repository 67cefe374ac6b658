// The loudness part of the reports: the table under a render's levels (--loudness), the report of the
// `measure` command, and both as JSON (--report json), with the key names of FFmpeg's loudness filters
// (input_i, input_tp, input_lra, input_thresh, output_i, ..., target_offset).
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "tools/render/Measure.h"
#include "tools/render/Report.h"

namespace vorlanix::tool {

// The table of the input's and the output's loudness, the weights, and what normalising did.
void printLoudness(std::ostream& out, const RenderReport& report);

// Renders as JSON: one object for one render, an array of them for several.
void printReportsJson(std::ostream& out, const std::vector<const RenderReport*>& reports);

// What `measure` found of one file.
struct MeasuredFile {
    std::string name;
    int channels = 0;
    int sampleRate = 0;
    std::string speakers;
    LoudnessMeasurement loudness;
};

// The table of every file measured, and of them together (an album) where `album` is given.
void printMeasurements(std::ostream& out, const std::vector<MeasuredFile>& files, const LoudnessResult* album,
                       bool eachChannel);
void printMeasurementsJson(std::ostream& out, const std::vector<MeasuredFile>& files, const LoudnessResult* album,
                           bool eachChannel);

}  // namespace vorlanix::tool
