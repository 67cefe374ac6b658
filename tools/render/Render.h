// Rendering one source through one effect instance of the loaded module, as a host does: settings through
// SetProperty, the pin encoding through "Pin Type", PrepareProcessing, Process per block, EndProcessing.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "hosting/Module.h"
#include "tools/audio/Source.h"
#include "tools/render/Profile.h"
#include "tools/render/Report.h"
#include "tools/render/Settings.h"

namespace vorlanix::tool {

struct RenderContext {
    const hosting::Module& module;
    const RenderSettings& settings;
    std::function<void(const std::string&)> trace;    // one line per host message; empty when not tracing
    std::function<void(const std::string&)> warn;     // one line per warning
    std::atomic<std::int64_t>* framesDone = nullptr;  // progress, shared by every job [writing adds, the main thread reads]
    // Reading, processing and writing may run at once on threads of their own (on a machine of two or
    // more processors); the output is the same either way.
    bool parallelStages = false;
    // What the module registers and its pin counts, learnt once for every render; learnt by the render
    // itself when null.
    const ModuleProfile* profile = nullptr;
    // With --loudness: the meters the reading stage feeds with the input and the writing stage with what
    // it writes (set by render), and the input's loudness where a measuring pass found it already.
    LoudnessTap* inputTap = nullptr;
    LoudnessTap* outputTap = nullptr;
    const LoudnessMeasurement* inputMeasured = nullptr;
};

// Refuses (ToolError, usage) settings that name properties the module does not register: one line naming
// the option, the property it needs and what the module offers.
void checkSettings(const RenderSettings& settings, const ModuleProfile& profile);

// Renders `source` into `output` (through a temporary file beside it). Throws ToolError.
//
// Pins carry samples in the chosen encoding. Native and real pins get libsndfile's normalised reals
// (1.0 = full scale); into an integer output they are clipped at full scale and rounded to nearest, ties
// to even (dithered first with --dither), alike in every container, and the clipped ones are counted in a
// warning. Integer pins get the file's integers unscaled at the pin's width (int32: libsndfile's 32-bit
// integers; int16: its 16-bit integers; int8: the top 8 bits of those), so the effect's truncation and
// wrap-around reach the file: outputs are written back at the same width (int8 as 16-bit values times 256).
// Integer pins are refused for an input or output of real samples. The output's levels are those written.
// A source that holds fewer frames than its header promised is rendered as far as it goes, with a warning.
RenderReport render(Source& source, const std::filesystem::path& output, const RenderContext& context);

}  // namespace vorlanix::tool
