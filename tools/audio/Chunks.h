// The chunks of a WAV file that an engineer relies on besides its samples, strings and broadcast chunk: cue
// points and their labels (`cue `, `LIST` of type `adtl`), sampler loops and instrument data (`smpl`, `inst`),
// and the XML of location recorders and of audio definitions (`iXML`, `axml`), carried as they are from WAV to
// WAV; and the cue points and instrument data that libsndfile reads and writes, for the other containers.
#pragma once

#include <sndfile.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vorlanix::tool {

struct RiffChunk {
    std::string id;                   // four characters
    std::vector<unsigned char> body;  // without the id and size; a LIST's begins with its type
};

struct Chunks {
    std::vector<RiffChunk> riff;            // of a RIFF WAV file, in its order
    std::shared_ptr<const SF_CUES> cues;    // as libsndfile reads them (with their labels), if any
    std::shared_ptr<const SF_INSTRUMENT> instrument;  // as libsndfile reads it, if any
};

// The chunks of the file open as `file` at `path` (empty for a stream: only what libsndfile reads).
Chunks readChunks(SNDFILE* file, const std::string& path, int format);

// The name of a chunk in notes: "cue", "LIST adtl", "iXML".
std::string chunkName(const RiffChunk& chunk);
// Whether a chunk describes the input's channels (the tracks of iXML, the audio definitions of axml), so
// that it no longer describes outputs that repeat them.
bool describesChannels(const RiffChunk& chunk);
// Whether libsndfile carries what a chunk holds into other containers (cue points, labels, instrument).
bool carriedByLibsndfile(const RiffChunk& chunk);

// Appends `chunks` to the finished RIFF WAV file open on `descriptor` (for reading and writing), starting at
// `start`, and makes its RIFF size say so. Gives false where the file is no RIFF file or would pass 4 GiB.
bool appendRiffChunks(int descriptor, std::int64_t start, const std::vector<RiffChunk>& chunks);

}  // namespace vorlanix::tool
