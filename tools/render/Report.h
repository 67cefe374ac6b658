// The report of a render: its shape, the levels of every input channel and output, and the table that shows
// them after every render.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "tools/render/LoudnessTap.h"
#include "tools/render/Normalize.h"
#include "tools/render/Settings.h"
#include "tools/samples/Levels.h"

namespace vorlanix::tool {

struct RenderReport {
    std::string input;
    std::string output;
    int channels = 0;     // of the input, and the effect's input pins
    int repetitions = 1;  // of every channel, for an effect that registers "Num Repetitions"
    bool repeats = true;  // whether it does: its outputs are then channels x repetitions, output k of channel k % C
    int outputs = 0;      // the effect's output pins, and the output's channels
    int sampleRate = 0;
    std::int64_t frames = 0;  // as written [writing]
    PinEncoding pins = PinEncoding::Native;
    int block = 0;
    std::string outputFormat;            // e.g. "WAV pcm16"
    std::vector<std::string> pinNames;   // of every output, as the effect names them
    std::vector<Level> before;           // per input channel [processing, or reading where it measures them]
    std::vector<Level> after;            // per output pin, as written (after clipping and rounding) [processing]
    std::vector<std::int64_t> clipped;   // per output pin: values clipped at full scale [processing]
    bool floats32 = false;               // the output holds 32-bit floats: a peak past their range is infinity
    // With --loudness (or --normalize): the input's loudness and that of what was written, and the
    // speakers the channel weights come from (empty: the file names none).
    std::optional<LoudnessMeasurement> inputLoudness, outputLoudness;
    std::string inputSpeakers, outputSpeakers;
    // With --normalize: the target, the gain and what set it.
    struct Normalizing {
        NormalizeTarget target;
        NormalizeDecision decision;
        bool album = false;  // one gain for every input, from their joint loudness
    };
    std::optional<Normalizing> normalize;
};

// Whether output k's samples went past the range of 32-bit floats, where the file holds infinity.
bool overflowsFloats(const RenderReport& report, std::size_t k);

void printReport(std::ostream& out, const RenderReport& report);

// "-6.0" or "-inf", for levels in dBFS.
std::string formatDb(double db);

}  // namespace vorlanix::tool
