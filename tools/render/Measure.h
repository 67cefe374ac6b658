// The measuring pass: a source read to its end through the loudness meter, with no render.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "tools/audio/Source.h"
#include "tools/render/LoudnessTap.h"

namespace vorlanix::tool {

struct SourceLoudness {
    LoudnessMeasurement loudness;
    std::unique_ptr<LoudnessTap> tap;  // its meters, for a joint measurement of several sources
    std::string speakers;              // the speakers of the weights (empty: the file names none)
    int sampleRate = 0;
};

// Measures `source` (each channel on its own as well with `eachChannel`), on a second thread where
// `threaded`; `framesDone` (if given) counts the frames read, for progress. Throws ToolError (input).
SourceLoudness measureSource(Source& source, bool eachChannel, bool threaded,
                             std::atomic<std::int64_t>* framesDone = nullptr);

}  // namespace vorlanix::tool
