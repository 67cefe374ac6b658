// The format of an output, chosen from its name and its input.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "tools/audio/Formats.h"

namespace vorlanix::tool {

// The libsndfile format for an output: the major format from the target's extension (.wav, .flac, .ogg,
// .opus, .mp3, ... every format libsndfile knows), the input's if it has none; an extensible WAV input
// stays one with `keepLayout`. The subtype is `subtype`, else the input's, else the first that fits of the
// container's codec and the input's width (16 bits for lossy inputs); `note` then says why. Throws
// ToolError (output) for an unknown extension or a format libsndfile cannot write.
struct OutputFormat {
    int format;
    std::string note;  // empty, or why the subtype is not the input's
};
OutputFormat outputFormat(const std::filesystem::path& target, int inputFormat, std::optional<int> subtype,
                          int channels, int sampleRate, bool keepLayout);


}  // namespace vorlanix::tool
